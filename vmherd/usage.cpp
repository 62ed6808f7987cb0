/*
 * Answers the command-line options that only ask about the program, so that they can be served
 * without running a job. find_info_request scans the arguments and returns a small value saying
 * what was asked; the caller then prints the usage constant or the version text, or checks the
 * named job file. Nothing here prints, opens a file or keeps state between calls.
 */
#include "usage.h"

#include <cstring>

#include "vmherd_version.h"

// A raw string literal: line breaks, indentation and quotes reach the user exactly as typed, so
// the columns must be aligned by hand. The text must not contain a closing parenthesis directly
// followed by a double quote, since that ends the literal. The extern declaration in usage.h gives
// this const pointer external linkage; without that include it would be local to this file.
const char* const VMHERD_USAGE =
    R"(Usage: vmherd [OPTION]...
Runs one job of a volunteer-computing project inside a VirtualBox machine.

The volunteer's client starts vmherd in the task's slot directory, which holds the
job's files and the client runtime's files. vmherd creates or reuses the machine
through VBoxManage, starts it headless and supervises it once a second: it reports
CPU time and progress to the client, obeys suspend, resume, quit and abort,
checkpoints with snapshots, and passes on what the guest leaves in "shared/".
Apart from the first three options it is not meant to be started by hand.

Options:
  -h, --help            print this text and exit; touches no file
  --version             print the program's and the client runtime's versions and
                        exit; touches no file
  --check-job [FILE]    read a job file (default "vbox_job.xml") as the driver does
                        and report, one line each: unknown elements, values out of
                        range, names that are not plain file names, settings that
                        contradict each other or have no effect, files the job
                        names that are missing beside it. Exit 0 when clean, 1 when
                        not. Touches no hypervisor and writes nothing.
  --memory_size_mb MB   memory of the machine, over the job file's value
  --nthreads N          virtual processors (at most 32; 0 takes the client's count)
  --trickle SECONDS     send a "cpu_time" trickle every SECONDS of elapsed time
  --vmimage N           use the disk image "vm_image_N.vdi"
  --register_only       create and register the machine, then stop
Other arguments are ignored: the client may pass its own.

Slot files it reads:
  vbox_job.xml          the job description
  vm_image.vdi          the guest's disk image
  vm_cache.vdi          a second disk, with <enable_cache_disk>
  vm_isocontext.iso     a DVD image, with <enable_isocontextualization>
  init_data.xml         the client's description of the task
  vbox_checkpoint.xml   progress of an earlier run of the task
  shared/               the folder the guest shares, with <enable_shared_directory>:
                        progress, heartbeat, completion, temporary-exit and trickle
                        files and intermediate uploads

Slot files it writes:
  stderr.txt            its log: what it did and why a run failed
  vbox_checkpoint.xml   elapsed and CPU time at the last checkpoint, forwarded ports
  vbox_webapi.xml, vbox_remote_desktop.xml
                        the forwarded ports, for the client
  vbox_trace.txt, vbox_replay.txt
                        the VBoxManage commands it ran, with and without output
  vm_floppy_N.img       the floppy channel, with <enable_floppyio>
  orvex_finish_called, orvex_temporary_exit
                        how the task ended, for the client

Exit status: 0 when the job succeeded, else the status the client records; with
--check-job, 0 when the job file is clean and 1 when it is not.
)";

std::string vmherd_version_text() {
    return std::string("vmherd ") + VMHERD_VERSION + "\nclient runtime " + ORVEX_RUNTIME_VERSION +
           " (" + ORVEX_API_VERSION_TAG + ")\n";
}

// Stops at the first match, so "--version --help" asks for the version. Other arguments are
// skipped without knowing which take a value, so "-h" counts even right after an option that
// expects one.
INFO_REQUEST find_info_request(int argc, char** argv) {
    INFO_REQUEST r;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            r.kind = INFO_REQUEST::Kind::HELP;
            return r;
        }
        if (!strcmp(argv[i], "--version")) {
            r.kind = INFO_REQUEST::Kind::VERSION;
            return r;
        }
        if (!strcmp(argv[i], "--check-job")) {
            r.kind = INFO_REQUEST::Kind::CHECK_JOB;
            r.job_file = "vbox_job.xml";
            // A following argument that starts with a dash is taken as another option, not as the
            // file. "--check-job my.xml" gives "my.xml", while "--check-job --version" keeps the
            // default name and is still a job check.
            if (i + 1 < argc && argv[i + 1][0] != '-') r.job_file = argv[i + 1];
            return r;
        }
    }
    return r;
}

// SPDX-License-Identifier: Apache-2.0
#include "usage.h"

#include <algorithm>
#include <vector>

#include "str_util.h"
#include "vmherd_version.h"

namespace {

// Every option, once: "--help" and the man page are made from this table, and a
// test holds docs/jobs.md to it.
const VMHERD_OPTION OPTIONS[] = {
    {"--help", "", "print this text and exit; touches no file", "-h"},
    {"--version", "",
     "print the program's and the client runtime's versions and\nexit; touches no file"},
    {"--check-job", "[FILE]",
     "read a job file (default \"vbox_job.xml\") as the driver does\n"
     "and report, one line each: unknown elements, values out of\n"
     "range, names that are not plain file names, settings that\n"
     "contradict each other or have no effect, files the job\n"
     "names that are missing beside it. Exit 0 when clean, 1 when\n"
     "not. Touches no hypervisor and writes nothing."},
    {"--hypervisor", "NAME",
     "the controller that runs the machine: \"vboxmanage\"\n"
     "(VirtualBox, the default) or \"qemu\" (QEMU); over the job\n"
     "file's <hypervisor>"},
    {"--qemu-dir", "DIR", "with QEMU: the folder of qemu-system-x86_64 and qemu-img\n"
                          "(default: found on PATH)"},
    {"--accel", "NAME", "with QEMU: \"kvm\" (hardware acceleration) or \"tcg\"\n"
                        "(emulation); default kvm when /dev/kvm is usable, else tcg"},
    {"--memory_size_mb", "MB", "memory of the machine, over the job file's value"},
    {"--nthreads", "N", "virtual processors (at most 32; 0 takes the client's count)"},
    {"--trickle", "SECONDS", "send a \"cpu_time\" trickle every SECONDS of elapsed time"},
    {"--vmimage", "N", "use the disk image \"vm_image_N.vdi\""},
    {"--register_only", "", "create and register the machine, then stop"},
};

// Width of the left-hand part of the option list: option heads are padded to it and the help text
// starts behind it. The widest head now, "  --memory_size_mb MB  ", takes 23 characters and so
// still shares a line with its help.
constexpr size_t HELP_COLUMN = 24;

const char* const INTRODUCTION =
    R"(Usage: vmherd [OPTION]...
Runs one job of a volunteer-computing project inside a virtual machine.

The volunteer's client starts vmherd in the task's slot directory, which holds the
job's files and the client runtime's files. vmherd creates or reuses the machine
through VBoxManage (VirtualBox), or QEMU with --hypervisor qemu, starts it headless
and supervises it once a second: it reports CPU time and progress to the client,
obeys suspend, resume, quit and abort, checkpoints with snapshots, and passes on
what the guest leaves in "shared/".
Apart from --help, --version and --check-job it is not meant to be started by
hand; run so without a client, it says on the terminal how it ended.

Options:
)";

const char* const SLOT_FILES =
    R"(Other arguments are ignored: the client may pass its own. One that is close to an
option above is named in a warning.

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
                        the hypervisor commands it ran, with and without output
  vm_floppy_N.img       the floppy channel, with <enable_floppyio>
  orvex_finish_called, orvex_temporary_exit
                        how the task ended, for the client

Exit status: a finish exits with its code modulo 256 (0 when the job succeeded;
finish -108 exits 148); a temporary exit exits 0 and the client starts the task
again later. With --check-job, 0 when the job file is clean and 1 when it is not.
)";


}  // namespace

const std::vector<VMHERD_OPTION>& vmherd_options() {
    // Built from the table on the first call and kept until the program ends, so callers may hold
    // on to the reference. The entries are pointers to string literals, which live just as long.
    static const std::vector<VMHERD_OPTION> all(std::begin(OPTIONS), std::end(OPTIONS));
    return all;
}

// Joins the introduction, one block for each table entry in table order, and the list of slot
// files. A new option needs only its row in OPTIONS to show up here.
std::string vmherd_usage() {
    std::string text = INTRODUCTION;
    for (const VMHERD_OPTION& o : OPTIONS) {
        // An alias goes before the name, as in "  -h, --help"; a null alias adds nothing.
        std::string head = std::string("  ") + (o.alias ? std::string(o.alias) + ", " : "") + o.name;
        // An option without a value must hold "" and not null, because the first character is read
        // here unchecked.
        if (*o.value) head += std::string(" ") + o.value;
        // These two spaces count towards the width, so even a head that exactly fills the column
        // stays apart from its help text.
        head += "  ";
        // A long head takes a line of its own.
        if (head.size() > HELP_COLUMN) head += "\n" + std::string(HELP_COLUMN, ' ');
        // Pads a short head with spaces: "  --nthreads N  " has 16 characters and gets 8 more. The
        // max keeps resize from cutting a long head, which already ends in its own line break and
        // indentation.
        head.resize(std::max(head.size(), HELP_COLUMN), ' ');
        text += head;
        // Copied character by character so that each line break in the help is followed by the
        // indentation. The table's texts therefore carry no indentation themselves and do not end
        // in a line break.
        for (const char* p = o.help; *p; p++) {
            text += *p;
            if (*p == '\n') text += std::string(HELP_COLUMN, ' ');
        }
        text += '\n';
    }
    return text + SLOT_FILES;
}

std::string vmherd_version_text() {
    // Starting with a std::string makes the whole chain string concatenation; two plain literals
    // cannot be joined with +.
    return std::string("vmherd ") + VMHERD_VERSION + "\nclient runtime " + ORVEX_RUNTIME_VERSION +
           " (" + ORVEX_API_VERSION_TAG + ")\n";
}

// Compares the argument's name with each option and keeps the closest. "--nthread" is one letter
// short of "--nthreads" and gets that as its answer, while a name three or more edits from every
// option gets an empty string.
std::string nearest_option(const std::string& arg) {
    // Only long options are considered: "-x", a plain word or a bare "--" gives no suggestion.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) return "";
    // "--name=value" is not a form vmherd reads, but its name can still be a typo.
    std::string name = arg.substr(0, arg.find('='));
    std::string best;
    // Larger than a real distance, so the first option compared becomes the first candidate.
    size_t best_d = SIZE_MAX;
    for (const VMHERD_OPTION& o : OPTIONS) {
        // A correctly spelled name ends the search. Alone it needs no hint, but "--nthreads=4"
        // returns "--nthreads", since the name is right and only the form is not read.
        if (name == o.name) return arg == name ? "" : o.name;
        size_t d = edit_distance(name, o.name);
        // Strictly smaller, so of two equally close options the one earlier in the table is kept.
        if (d < best_d) {
            best_d = d;
            best = o.name;
        }
    }
    // Two edits is a typo; more is somebody else's option.
    return best_d <= 2 ? best : "";
}

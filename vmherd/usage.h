// What vmherd says about itself: the usage text (also the source of the man page),
// the versions, and the options that only ask for them.
#pragma once

#include <string>

// The text of "--help".
extern const char* const VMHERD_USAGE;
// The text of "--version": the program's and the client runtime's versions.
[[nodiscard]] std::string vmherd_version_text();

// An option that asks vmherd about itself instead of running a job.
struct INFO_REQUEST {
    enum class Kind { NONE, HELP, VERSION, CHECK_JOB };
    Kind kind = Kind::NONE;
    std::string job_file;  // CHECK_JOB
};
// The first of "--help", "-h", "--version", "--check-job [FILE]" in argv[1..];
// NONE when none is there (the client never passes them).
[[nodiscard]] INFO_REQUEST find_info_request(int argc, char** argv);

// SPDX-License-Identifier: Apache-2.0
// vmherd-report [-o report.html] [--details N] FILE|DIR...
// Turns task logs ("stderr.txt") into one page that shows what happened.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report.h"

namespace {

// Turns command-line arguments into options and a list of paths, then has collect_inputs find the
// logs and write_report build the page. Arguments are checked in full before any log is looked
// for. The exit status is 2 for a refused command line, 1 when collecting or writing fails, and 0
// after success or a request for help.
int usage() {
    fprintf(stderr,
            "usage: vmherd-report [-o report.html] [--details N] FILE|DIR...\n"
            "  Reads each \"stderr.txt\" (folders are searched for them) and writes one HTML page.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    report::Options o;
    o.progress = isatty(STDERR_FILENO) != 0;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "-o" || a == "--output") && i + 1 < argc) {
            o.output = argv[++i];
        } else if (a == "--details" && i + 1 < argc) {
            char* end = nullptr;
            long n = strtol(argv[++i], &end, 10);
            // "12x" leaves *end at 'x' and is refused.
            if (!end || *end || n < 0) return usage();
            o.details = static_cast<size_t>(n);
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            // An -o or --details with no value after it also ends up here; a lone "-" is taken as
            // a path.
            return usage();
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty()) return usage();
    std::string error;
    std::vector<report::Input> inputs = report::collect_inputs(paths, error);
    if (!error.empty() || report::write_report(inputs, o, error) != 0) {
        fprintf(stderr, "vmherd-report: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "vmherd-report: wrote %s (%zu task%s)\n", o.output.c_str(), inputs.size(),
            inputs.size() == 1 ? "" : "s");
    return 0;
}

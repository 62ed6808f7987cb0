// SPDX-License-Identifier: Apache-2.0
#include "diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/runtime_fixture.h"
#include "error_numbers.h"

namespace fs = std::filesystem;

namespace {

// A gtest assertion that fails in the child would not be counted by the parent, so a failed check
// ends the child with its own code and the parent sees that number instead of 0. Codes differ
// within a test to show which check failed. _exit skips exit handlers and stdio flushing, and the
// do/while form keeps the macro a single statement.
#define CHILD_CHECK(cond, code) \
    do {                        \
        if (!(cond)) _exit(code); \
    } while (0)

TEST(Diagnostics, AppendsToTheSlotsStderrAndLeavesTheArchive) {
    SlotDir slot;
    spit("stderr.txt", "earlier run\n");
    spit("stderr.old", "archive\n");
    int st = run_in_child([] {
        CHILD_CHECK(orvex_init_diagnostics(ORVEX_DIAG_DEFAULTS) == 0, 10);
        // The caller passes only the defaults; the DIAG_TASK bit has to be added by the init call
        // itself.
        CHILD_CHECK(diagnostics_state().flags == ORVEX_DIAG_DEFAULTS + DIAG_TASK, 11);
        // "earlier run\n" is 12 bytes, so the size is taken before this run writes its first line.
        CHILD_CHECK(diagnostics_state().stderr_start_size == 12, 12);
        fprintf(stderr, "this run\n");
        // The defaults redirect stderr only, so this text must not create stdout.txt.
        printf("to the terminal\n");
    });
    EXPECT_EQ(exit_code(st), 0);
    EXPECT_EQ(slurp("stderr.txt"), "earlier run\nthis run\n");
    EXPECT_EQ(slurp("stderr.old"), "archive\n");
    EXPECT_FALSE(fs::exists("stdout.txt"));
}

TEST(Diagnostics, ArchiveAndOverwriteFlags) {
    SlotDir slot;
    spit("stderr.txt", "earlier run\n");
    spit("stdout.txt", "earlier out\n");
    int st = run_in_child([] {
        // Archiving has to come before the overwrite, or stderr.old would receive an already
        // emptied file. The stdout flag without its overwrite twin appends.
        int flags = DIAG_ARCHIVE_STDERR | DIAG_REDIRECT_STDERR_OVERWRITE | DIAG_REDIRECT_STDOUT;
        CHILD_CHECK(orvex_init_diagnostics(flags) == 0, 10);
        fprintf(stderr, "fresh\n");
        printf("more out\n");
        // A stream that goes to a file is normally fully buffered, so the text may not reach
        // stdout.txt unless it is flushed before the child ends.
        fflush(stdout);
    });
    EXPECT_EQ(exit_code(st), 0);
    EXPECT_EQ(slurp("stderr.txt"), "fresh\n");
    EXPECT_EQ(slurp("stderr.old"), "earlier run\n");
    EXPECT_EQ(slurp("stdout.txt"), "earlier out\nmore out\n");
}

TEST(Diagnostics, InvalidRequests) {
    SlotDir slot;
    int st = run_in_child([] {
        // Append and overwrite for the same stream contradict each other and are refused.
        CHILD_CHECK(diagnostics_init(DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDERR_OVERWRITE, "a", "b") ==
                        ERR_INVALID_PARAM, 10);
        // Even a refused request leaves diagnostics initialized, which is why the next init fails
        // until orvex_finish_diag is called.
        CHILD_CHECK(diagnostics_is_initialized(), 11);
        CHILD_CHECK(orvex_init_diagnostics(0) == ERR_INVALID_PARAM, 12);
        orvex_finish_diag();
        CHILD_CHECK(!diagnostics_is_initialized(), 13);
        CHILD_CHECK(diagnostics_init(DIAG_REDIRECT_STDOUT | DIAG_REDIRECT_STDOUT_OVERWRITE, "a", "b") ==
                        ERR_INVALID_PARAM, 14);
        orvex_finish_diag();
        // The same call with flags 0 failed above only because diagnostics were active; after the
        // finish it succeeds once, and its repeat is refused again.
        CHILD_CHECK(orvex_init_diagnostics(0) == 0, 15);
        CHILD_CHECK(orvex_init_diagnostics(0) == ERR_INVALID_PARAM, 16);
    });
    EXPECT_EQ(exit_code(st), 0);
}

TEST(Diagnostics, LogThatCannotBeOpenedLeavesTheStream) {
    SlotDir slot;
    // A directory with the log's name makes opening it for writing fail whatever the user's
    // permissions are, root included.
    fs::create_directory("stderr.txt");
    int st = run_in_child([] {
        CHILD_CHECK(orvex_init_diagnostics(ORVEX_DIAG_DEFAULTS) == ERR_FOPEN, 10);
        // freopen closes its stream even when the new file cannot be opened, so this catches an
        // init that loses stderr on the way to ERR_FOPEN.
        CHILD_CHECK(fprintf(stderr, "still here\n") > 0, 11);
    });
    EXPECT_EQ(exit_code(st), 0);
}

TEST(Diagnostics, PerUserFolder) {
    SlotDir slot;
    // Only the parent folders are made here; the ORVEX folder below them must come from the init
    // call.
    fs::create_directories("home/Library/Application Support");
    std::string home = slot.path() + "/home";
    int st = run_in_child([&] {
        // Set inside the child so that the test process keeps its own HOME.
        setenv("HOME", home.c_str(), 1);
        CHILD_CHECK(orvex_init_diagnostics(ORVEX_DIAG_DEFAULTS | DIAG_PER_USER_DIR) == 0, 10);
        fprintf(stderr, "per user\n");
    });
    EXPECT_EQ(exit_code(st), 0);
    EXPECT_EQ(slurp(home + "/Library/Application Support/ORVEX/stderr.txt"), "per user\n");
    EXPECT_FALSE(fs::exists("stderr.txt"));
}

TEST(Diagnostics, ClientValuesFromInitData) {
    // The proxy is reported as "name:port" only if use_http_proxy is present, so the second case
    // gives an empty string. In the third, the later port "x" does not replace 80. The last case
    // has everything on one line and yields nothing, since tags are matched line by line.
    struct Case {
        const char* init_data;
        const char* proxy;
        const char* orvex_dir;
    } cases[] = {
        {"<app_init_data>\n<orvex_dir>/var/lib/orvex</orvex_dir>\n<proxy_info>\n<use_http_proxy/>\n"
         "<http_server_name>proxy.example</http_server_name>\n<http_server_port>3128</http_server_port>\n"
         "</proxy_info>\n</app_init_data>\n",
         "proxy.example:3128", "/var/lib/orvex"},
        {"<app_init_data>\n<http_server_name>proxy.example</http_server_name>\n"
         "<http_server_port>3128</http_server_port>\n</app_init_data>\n",
         "", ""},
        {"<app_init_data>\n<use_http_proxy/>\n<http_server_name>h</http_server_name>\n"
         "<http_server_port>80</http_server_port>\n<http_server_port>x</http_server_port>\n</app_init_data>\n",
         "h:80", ""},
        // Lines after the end tag are not read.
        {"<app_init_data>\n</app_init_data>\n<orvex_dir>/late</orvex_dir>\n", "", ""},
        {"<app_init_data><orvex_dir>/one/line</orvex_dir><use_http_proxy/></app_init_data>", "", ""},
    };
    for (const auto& c : cases) {
        SlotDir slot;
        spit("init_data.xml", c.init_data);
        // No redirect flag is given, so this can run in the test process without losing gtest's
        // own output.
        ASSERT_EQ(diagnostics_init(DIAG_TASK, "stdout", "stderr"), 0);
        EXPECT_STREQ(diagnostics_state().orvex_proxy, c.proxy) << c.init_data;
        EXPECT_STREQ(diagnostics_state().orvex_dir, c.orvex_dir) << c.init_data;
        // Without this the init of the next case would return ERR_INVALID_PARAM.
        orvex_finish_diag();
    }
    SlotDir empty;
    EXPECT_EQ(diagnostics_init(DIAG_TASK, "stdout", "stderr"), 0) << "a missing file is no error";
    orvex_finish_diag();
}

TEST(SignalCatcher, FatalSignalsWriteTheReportAndExit193) {
    struct Case {
        int sig;
        const char* line;
    } cases[] = {
        {SIGSEGV, "SIGSEGV: segmentation violation\n"},
        {SIGABRT, "SIGABRT: abort called\n"},
        {SIGILL, "SIGILL: illegal instruction\n"},
        {SIGBUS, "SIGBUS: bus error\n"},
        {SIGSYS, "SIGSYS: system call given invalid argument\n"},
    };
    for (const auto& c : cases) {
        SlotDir slot;
        int st = run_in_child([&] {
            CHILD_CHECK(orvex_init_diagnostics(ORVEX_DIAG_DEFAULTS) == 0, 10);
            raise(c.sig);
            // Reached only if the handler returns, and then 50 instead of 193 shows it.
            _exit(50);
        });
        EXPECT_EQ(exit_code(st), 193) << c.line;
        std::string log = slurp("stderr.txt");
        // rfind with position 0 can match only at the start, so this means "the log begins with
        // the signal's line".
        ASSERT_EQ(log.rfind(c.line, 0), 0u) << log;
        for (const char* part :
             {"\nCrashed executable name: ", "test_api\n", "built using ORVEX library version 7.7.0\n",
              "Machine type ", "-bit executable)\n", "System version: Linux "}) {
            EXPECT_NE(log.find(part), std::string::npos) << part << " in " << log;
        }
        // The last match must lie exactly its own 12 bytes before the end, so nothing may follow
        // the closing line.
        EXPECT_EQ(log.size() - log.rfind("\nExiting...\n"), strlen("\nExiting...\n")) << log;
    }
}

TEST(SignalCatcher, SystemVersionFromThePropertyList) {
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>ProductBuildVersion</key>\n\t<string>9L31a</string>\n"
        "\t<key>ProductName</key>\n\t<string>Mac OS X</string>\n"
        "\t<key>ProductVersion</key>\n\t<string>10.5.8</string>\n</dict>\n</plist>\n";
    // A line needs both the version and the build, each with a closed string element; one key
    // alone or a cut-off value gives none. The order of the keys does not matter, as the overlong
    // case has the version first.
    struct Case {
        std::string text;
        std::string line;  // empty: no line
    } cases[] = {
        {plist, "System version: Macintosh OS 10.5.8 build 9L31a\n"},
        {"<key>ProductVersion</key><string>10.6</string>", ""},
        {"<key>ProductBuildVersion</key><string>10A432</string>", ""},
        {"<key>ProductVersion</key><string>10.6", ""},
        // An overlong value is cut, never copied past its buffer.
        {"<key>ProductVersion</key><string>" + std::string(100, '9') +
             "</string><key>ProductBuildVersion</key><string>b</string>",
         "System version: Macintosh OS " + std::string(63, '9') + " build b\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[128] = "untouched";
        // The longest expected line is 29 + 63 + 9 = 101 characters, so it fits in out with its
        // terminator.
        bool ok = diagnostics_system_version_line(c.text.c_str(), out, sizeof out);
        EXPECT_EQ(ok, !c.line.empty()) << c.text;
        if (ok) {
            EXPECT_EQ(std::string(out), c.line);
        }
    }
}

TEST(SignalCatcher, SigpipeAndSighupAreSurvived) {
    SlotDir slot;
    int st = run_in_child([] {
        CHILD_CHECK(orvex_init_diagnostics(ORVEX_DIAG_DEFAULTS) == 0, 10);
        int fds[2];
        CHILD_CHECK(pipe(fds) == 0, 11);
        close(fds[0]);
        // With the read end closed the write raises SIGPIPE. The handler returns, and the write
        // then fails with -1 instead of ending the process.
        CHILD_CHECK(write(fds[1], "x", 1) == -1, 12);
        orvex_catch_signal(SIGHUP);
        // Replaces the usual 193, so the 3 seen by the parent proves that the unknown signal 99
        // ended the child and SIGHUP did not.
        diagnostics_set_signal_exit_code(3);
        orvex_catch_signal(99);
    });
    EXPECT_EQ(exit_code(st), 3);
    std::string log = slurp("stderr.txt");
    EXPECT_EQ(log.rfind("SIGPIPE: write on a pipe with no reader\n"
                        "SIGHUP: terminal line hangup\n"
                        "unknown signal 99\n", 0), 0u) << log;
}

TEST(SignalCatcher, IgnoredSignalsStayIgnored) {
    int st = run_in_child([] {
        // A disposition of "ignore" found at install time must be kept, while SIGSEGV, still at
        // its default, gets the handler.
        signal(SIGPIPE, SIG_IGN);
        CHILD_CHECK(orvex_install_signal_handlers() == 0, 10);
        struct sigaction sa;
        sigaction(SIGPIPE, nullptr, &sa);
        CHILD_CHECK(sa.sa_handler == SIG_IGN, 11);
        sigaction(SIGSEGV, nullptr, &sa);
        CHILD_CHECK(sa.sa_handler == orvex_catch_signal, 12);
    });
    EXPECT_EQ(exit_code(st), 0);
}

}  // namespace

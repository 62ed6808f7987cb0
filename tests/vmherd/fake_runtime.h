// SPDX-License-Identifier: Apache-2.0
// A recording runtime seam: status flags to set, init data to hand out, and every
// report, trickle and upload the code under test sends, in order.
#pragma once

#include <string>
#include <vector>

#include "error_numbers.h"
#include "init_data.h"
#include "vm_runtime.h"

namespace drivertest {

// Stands in for the client side of VMHERD_RUNTIME in memory. A test sets public fields before or
// between calls; the overrides hand those back and append what they were given to vectors that the
// test reads afterwards. Plain events go through note() into one list of strings, which keeps
// their order, while reports, trickles and addresses have typed lists of their own. status()
// returns a reference, so the test and the code under test share one flags object.
class FakeRuntime : public VMHERD_RUNTIME {
public:
    ORVEX_STATUS flags;
    std::vector<std::string> calls;
    bool standalone = false;
    bool checkpoint_due = false;
    int trickle_rc = 0;
    int upload_rc = 0;
    int upload_status_rc = ERR_NOT_FOUND;  // no answer yet
    int aux_rc = 0;
    APP_INIT_DATA next_init_data;  // what a re-read yields
    struct Trickle {
        std::string variety, text;
    };
    std::vector<Trickle> trickles;
    struct Report {
        double cpu, checkpoint_cpu, fraction;
        int pid;
        double sent, received;
    };
    std::vector<Report> reports, aux_reports;
    std::vector<std::string> urls, addrs;

    void note(const std::string& s) { calls.push_back(s); }
    // Compares whole strings, so an upload is found as "upload_file(a)" with its name, not as
    // "upload_file".
    int count(const std::string& s) const {
        int n = 0;
        for (const auto& c : calls) n += c == s;
        return n;
    }

    ORVEX_STATUS& status() override { return flags; }
    bool is_standalone() override { return standalone; }
    int parse_init_data_file() override {
        note("parse_init_data");
        return 0;
    }
    void get_init_data(APP_INIT_DATA& aid) override { aid = next_init_data; }
    int report_app_status(double c, double cc, double f) override {
        // This call carries no pid or traffic; zeros fill those fields so that both kinds of
        // report share one struct.
        reports.push_back({c, cc, f, 0, 0, 0});
        return 0;
    }
    int report_app_status_aux(double c, double cc, double f, int pid, double s,
                              double r) override {
        aux_reports.push_back({c, cc, f, pid, s, r});
        return aux_rc;
    }
    bool time_to_checkpoint() override { return checkpoint_due; }
    int checkpoint_completed() override {
        note("checkpoint_completed");
        // One set flag gives one checkpoint: a test that wants another must set checkpoint_due
        // again.
        checkpoint_due = false;
        return 0;
    }
    int send_trickle_up(const char* variety, const char* text) override {
        trickles.push_back({variety, text});
        return trickle_rc;
    }
    int upload_file(std::string& name) override {
        note("upload_file(" + name + ")");
        return upload_rc;
    }
    int upload_status(std::string& name) override {
        note("upload_status(" + name + ")");
        return upload_status_rc;
    }
    void web_graphics_url(const char* url) override { urls.push_back(url); }
    void remote_desktop_addr(const char* addr) override { addrs.push_back(addr); }
    int write_graphics_status(double, double, double) override {
        note("graphics_status");
        return 0;
    }
};

// For code that must be given a runtime it never consults.
inline VMHERD_RUNTIME& idle_runtime() {
    // One object serves the whole program, so what it records adds up across tests.
    static FakeRuntime rt;
    return rt;
}

}  // namespace drivertest

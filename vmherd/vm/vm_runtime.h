// SPDX-License-Identifier: Apache-2.0
// What a controller and the driver take from the client runtime, behind one seam so
// tests can watch it. The production form (the driver's) forwards to the runtime.
#pragma once

#include <string>

#include "api.h"
#include "init_data.h"

class VMHERD_RUNTIME {
public:
    virtual ~VMHERD_RUNTIME() = default;
    virtual ORVEX_STATUS& status() = 0;
    virtual bool is_standalone() = 0;
    virtual int parse_init_data_file() = 0;
    virtual void get_init_data(APP_INIT_DATA& aid) = 0;
    virtual int report_app_status(double cpu_time, double checkpoint_cpu_time,
                                  double fraction_done) = 0;
    virtual int report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                      double fraction_done, int other_pid, double bytes_sent,
                                      double bytes_received) = 0;
    virtual bool time_to_checkpoint() = 0;
    virtual int checkpoint_completed() = 0;
    virtual int send_trickle_up(const char* variety, const char* text) = 0;
    virtual int upload_file(std::string& name) = 0;
    virtual int upload_status(std::string& name) = 0;
    virtual void web_graphics_url(const char* url) = 0;
    virtual void remote_desktop_addr(const char* addr) = 0;
    virtual int write_graphics_status(double cpu_time, double elapsed_time,
                                      double fraction_done) = 0;
};

// Is the client newer than major.minor.release?
bool is_orvex_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);

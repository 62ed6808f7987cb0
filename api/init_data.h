// SPDX-License-Identifier: Apache-2.0
// The client's initialisation record, read from the slot's "init_data.xml".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "hostinfo.h"
#include "prefs.h"
#include "proxy_info.h"

#define INIT_DATA_FILE "init_data.xml"

// Everything in the record that copies as a plain value.
struct APP_INIT_VALUES {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char orvex_dir[1024];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;               // 0: watch the heartbeat instead
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;    // element "global_preferences"
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    std::vector<std::string> app_files;
    double checkpoint_period;
    int shm_key;                  // -1: the mapped file
    double wu_cpu_time;
};

class APP_INIT_DATA : public APP_INIT_VALUES {
public:
    char* project_preferences;    // owned malloc'd copy of the element, or null

    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();

    // Neither releases project_preferences (it becomes null) nor empties app_files.
    void clear();
};

// 0, or ERR_XML_SYNTAX / the failure of a nested record; fields read before a
// failure keep their values.
[[nodiscard]] int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Writes the record as parse_init_data_file reads it. 0 or ERR_FWRITE.
[[nodiscard]] int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);

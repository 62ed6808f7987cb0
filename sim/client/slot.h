// SPDX-License-Identifier: Apache-2.0
// Preparing a slot directory the way a client does before it starts a task,
// and reading what the task leaves there when it ends.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/channels.h"
#include "init_data.h"

namespace clientsim {

enum class ShmKind {
    mmap_file,  // "orvex_mmap_file", `shm_key` -1
    sysv,       // a System V segment, its key as `shm_key`
    none,       // no block at all (the task finds none and runs standalone)
};

// A record with the values a fresh job would get (progress share 0 to 1, a
// result and workunit name, version 7.7.0).
APP_INIT_DATA default_init_data();

struct SlotOptions {
    std::string dir;                 // created when missing
    std::string template_dir;        // its files are copied in first (may be empty)
    ShmKind shm = ShmKind::mmap_file;
    int shm_key = 0;                 // sysv: 0 picks a free key
    size_t mmap_size = kBlockSize;   // a shorter file shows how a task treats one
    int client_pid = 0;              // passed as `client_pid`; 0: the task watches heartbeats
    // Logical name -> path of the real file; each becomes a link file in the slot.
    std::vector<std::pair<std::string, std::string>> links;
    bool write_init_data = true;     // false: no "init_data.xml" at all
    // The record to write. When `init_data_file` is given, or the template has
    // an "init_data.xml", that file is read instead; either way `shm_key` and
    // `client_pid` are set by the stand-in.
    APP_INIT_DATA init_data = default_init_data();
    std::string init_data_file;
    // Upload answers: a logical name listed here gets this status; others get 0
    // when the file is there and ERR_FILE_MISSING when not.
    std::map<std::string, int> upload_status;
    std::string upload_dir;          // uploaded files are copied here (empty: not kept)
};

// Builds the slot and creates the channel block. 0, or a negative code with
// `error` saying what failed. `aid` receives the record as written.
[[nodiscard]] int prepare_slot(const SlotOptions& opts, ChannelBlock& block, APP_INIT_DATA& aid,
                               std::string& error);
[[nodiscard]] int write_init_data(const std::string& path, const APP_INIT_DATA& aid);
[[nodiscard]] int read_init_data(const std::string& path, APP_INIT_DATA& aid);
[[nodiscard]] int write_link_file(const std::string& path, const std::string& target);

// "orvex_finish_called" and "orvex_temporary_exit" as the task left them.
struct ExitFiles {
    bool finish_called = false;
    int finish_status = 0;
    bool finish_has_message = false;
    std::string finish_message;
    bool finish_notice = false;

    bool temporary_exit = false;
    int temporary_delay = 0;
    bool temporary_has_reason = false;
    std::string temporary_reason;
    bool temporary_notice = false;

    std::string finish_raw, temporary_raw;  // whole files as read
};

// Reads both files; with `remove`, deletes them afterwards so that the next
// start of the task begins clean.
ExitFiles read_exit_files(const std::string& dir, bool remove);

struct UploadAnswer {
    std::string name;       // logical name
    std::string path;       // the file it resolved to
    int status = 0;
    double size = -1;       // -1: not there
};

// Answers every upload request file in the slot: writes "orvex_ufs_" + name
// with the status and removes the request. The caller then sends
// "<upload_file_status/>".
std::vector<UploadAnswer> answer_uploads(const std::string& dir, const SlotOptions& opts);

}  // namespace clientsim

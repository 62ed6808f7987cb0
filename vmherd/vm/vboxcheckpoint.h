// SPDX-License-Identifier: Apache-2.0
// The program's own progress across task restarts ("vbox_checkpoint.xml" in the
// slot directory) and the two files that publish the forwarded ports.
#pragma once

#include <string>

class VBOX_CHECKPOINT {
public:
    double elapsed_time = 0;
    double cpu_time = 0;
    int webapi_port = 0;
    int remote_desktop_port = 0;

    VBOX_CHECKPOINT() = default;
    ~VBOX_CHECKPOINT() = default;
    void clear();
    // 0, ERR_FOPEN (no file: first execution) or ERR_XML_SYNTAX; values read
    // before a syntax error stay in the record. Start-up may ignore it: the
    // record then keeps its zeros or what was read.
    int parse();
    // Replaces "vbox_checkpoint.xml" atomically and creates "vbox_webapi.xml"
    // and "vbox_remote_desktop.xml" once per slot. 0, or the first failure
    // (ERR_FOPEN, ERR_FWRITE, ERR_FSYNC, ERR_RENAME); a failed write leaves the
    // previous file intact.
    int write();
    int update(double elapsed_time, double cpu_time);
};

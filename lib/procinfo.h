// SPDX-License-Identifier: Apache-2.0
// Process table of the host, process-tree CPU time and control of the task's
// descendants. The table comes from /proc on Linux and from `ps` on macOS.
#pragma once

#include <map>
#include <string>
#include <vector>

struct PROCINFO {
    int pid = 0;
    int parentid = 0;
    double swap_size = 0;         // virtual size, bytes
    double working_set_size = 0;  // resident size, bytes
    unsigned long page_fault_count = 0;
    double user_time = 0;         // all CPU time of the process, seconds
    double kernel_time = 0;       // always 0: the sources give one total
    char command[256] = {};
    bool scanned = false;
    std::vector<int> children;

    void clear() { *this = PROCINFO(); }
};

using PROC_MAP = std::map<int, PROCINFO>;

// 0, ERR_FOPEN when the process list cannot be read, ERR_GETS when it is empty.
[[nodiscard]] int procinfo_setup(PROC_MAP& table);
void find_children(PROC_MAP& table);
void procinfo_app(PROCINFO& total, std::vector<int>* pids, PROC_MAP& table, char* graphics_name);
void add_child_totals(PROCINFO& total, PROC_MAP& table, PROC_MAP::iterator parent);
double process_tree_cpu_time(int pid);
void get_descendants(int pid, std::vector<int>& pids);
bool any_process_exists(std::vector<int>& pids);
void kill_all(std::vector<int>& pids);
void kill_descendants(int child_pid);
void suspend_or_resume_descendants(bool resume);

// The two table sources, reachable on every platform so both can be tested.
// Lines of "ps -axcopid,ppid,rss,vsz,pagein,time,command" (with its header):
// 0, or ERR_GETS when the output has no header line. Does not call find_children.
[[nodiscard]] int procinfo_parse_ps(const std::string& output, PROC_MAP& table);
// One /proc/PID/stat line; false when it is not one.
bool procinfo_parse_stat(const std::string& line, PROCINFO& p);
// Reads every PID/stat below `proc_root`; 0 or ERR_FOPEN. Does not call find_children.
[[nodiscard]] int procinfo_read_proc(const char* proc_root, PROC_MAP& table);
// Reads `pid` and its descendants only, through the kernel's per-thread children lists:
// 0, ERR_NOT_FOUND when `pid` is not there, ERR_FOPEN when there are no such lists.
// Does not call find_children.
[[nodiscard]] int procinfo_read_tree(const char* proc_root, int pid, PROC_MAP& table);

// SPDX-License-Identifier: Apache-2.0
#include "procinfo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "util.h"

#ifdef __APPLE__
#include "process.h"
#endif

namespace {

// Takes a length because the source need not end there: the stat parser passes a slice from the
// middle of its line. A name too long for the field is cut, and the result is always terminated.
void copy_command(PROCINFO& p, const char* s, size_t len) {
    len = std::min(len, sizeof p.command - 1);
    memcpy(p.command, s, len);
    p.command[len] = 0;
}

// emplace leaves an existing entry alone, so the first row seen for a pid wins over later
// duplicates.
void insert_first(PROC_MAP& table, const PROCINFO& p) { table.emplace(p.pid, p); }

// Files under /proc report a size of 0, so the whole-file helpers read nothing.
bool read_proc_file(const char* path, std::string& out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n;
    do {
        // A single read, so at most 4095 bytes are taken; that is ample for a stat line, but this
        // is no general file reader.
        n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    // An empty file counts as a failure, and `out` then keeps its former content.
    if (n <= 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

// A children list may be empty or longer than one read; false only when it cannot be opened.
bool read_children_list(const std::string& path, std::string& out) {
    UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error end alike: whatever arrived before is kept and used.
        if (n <= 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

// Drops everything up to the first newline as the heading; output without a newline gives
// ERR_GETS. Rows are then added until one does not parse, and those already added stay.
int procinfo_parse_ps(const std::string& output, PROC_MAP& table) {
    size_t pos = output.find('\n');
    if (pos == std::string::npos) return ERR_GETS;
    pos++;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        // The last row may lack its newline.
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(pos, end - pos);
        pos = end + 1;

        PROCINFO p;
        // `consumed` starts at 0 because sscanf does not count %n in its result; a value still 0
        // means the scan never got as far as the command.
        int rss_kb, vsz_kb, minutes, consumed = 0;
        unsigned long pageins;
        double seconds;
        if (sscanf(line.c_str(), "%d%d%d%d%lu%d:%lf %n", &p.pid, &p.parentid, &rss_kb, &vsz_kb,
                   &pageins, &minutes, &seconds, &consumed) < 7 ||
            consumed == 0) {
            break;
        }
        const char* cmd = line.c_str() + consumed;
        size_t len = strlen(cmd);
        while (len && line[consumed + len - 1] == '\r') len--;
        if (len == 0) break;
        copy_command(p, cmd, len);
        p.working_set_size = rss_kb * 1024.;
        p.swap_size = vsz_kb * 1024.;
        p.page_fault_count = pageins;
        // A time of 1:30.50 gives 1 * 60 + 30.5 = 90.5 seconds.
        p.user_time = minutes * 60 + seconds;
        insert_first(table, p);
    }
    return 0;
}

// Fills `p` only when the whole line has parsed; on false it is untouched.
bool procinfo_parse_stat(const std::string& line, PROCINFO& p) {
    // The name sits in parentheses and may itself hold blanks and parentheses.
    size_t open = line.find('(');
    // Searching from the right finds the true end of the name: in "42 (a) b) S 1" the name is "a)
    // b", where the first closing parenthesis would give "a" and shift every later field.
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    int pid;
    if (sscanf(line.c_str(), "%d", &pid) != 1) return false;

    // Fields after the name, numbered as in proc(5): 3 state, 4 ppid, 12 majflt,
    // 14 utime, 15 stime, 23 vsize (bytes), 24 rss (pages).
    char state;
    int ppid;
    unsigned long majflt, utime, stime, vsize;
    long rss;
    // The %*s items are skipped and not counted, so 7 means that every wanted field was read.
    if (sscanf(line.c_str() + close + 1,
               " %c %d %*s %*s %*s %*s %*s %*s %*s %lu %*s %lu %lu %*s %*s %*s %*s %*s %*s "
               "%*s %lu %ld",
               &state, &ppid, &majflt, &utime, &stime, &vsize, &rss) != 7) {
        return false;
    }
    static const long ticks = sysconf(_SC_CLK_TCK);
    static const long page = sysconf(_SC_PAGESIZE);
    p.clear();
    p.pid = pid;
    p.parentid = ppid;
    copy_command(p, line.c_str() + open + 1, close - open - 1);
    p.page_fault_count = majflt;
    // User and system time are joined here and kernel_time stays 0, so callers that add both
    // fields count nothing twice. With 100 ticks a second, utime 250 and stime 50 give 3 seconds.
    p.user_time = static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);
    p.kernel_time = 0;
    p.swap_size = static_cast<double>(vsize);
    p.working_set_size = static_cast<double>(rss) * static_cast<double>(page > 0 ? page : 4096);
    return true;
}

int procinfo_read_proc(const char* proc_root, PROC_MAP& table) {
    if (!is_dir(proc_root)) return ERR_FOPEN;
    DirScanner dir(proc_root);
    std::string name, path, line;
    while (dir.scan(name)) {
        // The numeric entries are the processes. The cast matters because isdigit is undefined for
        // negative char values.
        if (!isdigit(static_cast<unsigned char>(name[0]))) continue;
        path.assign(proc_root).append("/").append(name).append("/stat");
        // A process may end between the listing and the read; it is simply absent.
        if (!read_proc_file(path.c_str(), line)) continue;
        PROCINFO p;
        if (procinfo_parse_stat(line, p)) insert_first(table, p);
    }
    return 0;
}

// Walks down from `pid` with an explicit stack, adding rows but not the links between them;
// find_children does that afterwards. Only a missing root gives ERR_NOT_FOUND. After an error the
// table may hold part of the tree.
int procinfo_read_tree(const char* proc_root, int pid, PROC_MAP& table) {
    std::string root(proc_root), line;
    std::vector<int> todo{pid};
    while (!todo.empty()) {
        const int p = todo.back();
        todo.pop_back();
        const std::string dir = root + "/" + std::to_string(p);
        PROCINFO info;
        if (!read_proc_file((dir + "/stat").c_str(), line) || !procinfo_parse_stat(line, info)) {
            if (p == pid) return ERR_NOT_FOUND;
            continue;  // ended meanwhile
        }
        // A pid can be queued twice; skipping known ones also guarantees that the walk ends.
        if (table.count(p)) continue;
        insert_first(table, info);
        // Children are listed per thread; any thread may have started one.
        if (!is_dir((dir + "/task").c_str())) return ERR_FOPEN;
        DirScanner tasks(dir + "/task");
        std::string tid;
        bool listed = false;
        while (tasks.scan(tid)) {
            // A thread may end before its list is read. One readable list, even an empty one, is
            // enough to show that the kernel offers them.
            if (!read_children_list(dir + "/task/" + tid + "/children", line)) continue;
            listed = true;
            const char* c = line.c_str();
            char* end = nullptr;
            // strtol leaves `end` at `c` when no number is left, which stops the loop: "12 15 "
            // queues 12 and 15.
            for (long child = strtol(c, &end, 10); end != c; child = strtol(c, &end, 10)) {
                if (child > 0 && child <= INT_MAX) todo.push_back(static_cast<int>(child));
                c = end;
            }
        }
        if (!listed) return ERR_FOPEN;  // a kernel without the children lists
    }
    return 0;
}

// Clears the table first, which also discards a partial tree from an earlier attempt, and links
// the children once all rows are in.
int procinfo_setup(PROC_MAP& table) {
    table.clear();
#ifdef __APPLE__
    Command cmd("env");
    // env -i gives ps an empty environment, so locale settings cannot change the number format the
    // parser expects.
    cmd.args({"-i", "ps", "-axcopid,ppid,rss,vsz,pagein,time,command"});
    CommandResult res;
    if (run_command(cmd, 60, res) != 0) return ERR_FOPEN;
    int retval = procinfo_parse_ps(res.output, table);
#else
    int retval = procinfo_read_proc("/proc", table);
#endif
    if (retval) return retval;
    find_children(table);
    return 0;
}

// Needs empty `children` lists: it appends, so a second call on the same table would list each
// child twice. A process whose parent is not in the table is simply linked to nothing.
void find_children(PROC_MAP& table) {
    for (auto& [pid, p] : table) {
        // The kernel's own process may name itself as parent.
        if (p.parentid == pid) continue;
        auto parent = table.find(p.parentid);
        if (parent != table.end()) parent->second.children.push_back(pid);
    }
}

// Adds the CPU time of the processes below `parent` to `total`, depth first; the parent's own
// share must already be in.
void add_child_totals(PROCINFO& total, PROC_MAP& table, PROC_MAP::iterator parent) {
    for (int child_pid : parent->second.children) {
        auto it = table.find(child_pid);
        if (it == table.end()) continue;
        PROCINFO& child = it->second;
        if (child.scanned) return;
        total.kernel_time += child.kernel_time;
        total.user_time += child.user_time;
        // Marked before descending, so parent links that form a loop cannot recurse forever.
        child.scanned = true;
        // Memory is the largest single process, not a sum.
        total.swap_size = std::max(total.swap_size, child.swap_size);
        total.working_set_size = std::max(total.working_set_size, child.working_set_size);
        add_child_totals(total, table, it);
    }
}

// The caller sets total.pid, and sums are added to what `total` already holds; `pids` may be null.
// Memory of the matched processes is summed, then raised to that of a larger descendant: a root of
// 100 MB with a child of 300 MB gives 300, not 400.
void procinfo_app(PROCINFO& total, std::vector<int>* pids, PROC_MAP& table, char* /*graphics_name*/) {
    for (auto it = table.begin(); it != table.end(); ++it) {
        PROCINFO& p = it->second;
        bool counted = p.pid == total.pid ||
                       (pids && std::find(pids->begin(), pids->end(), p.pid) != pids->end());
        if (!counted) continue;
        total.kernel_time += p.kernel_time;
        total.user_time += p.user_time;
        total.swap_size += p.swap_size;
        total.working_set_size += p.working_set_size;
        p.scanned = true;
        add_child_totals(total, table, it);
    }
}

// Returns seconds, and 0 when the tables cannot be read.
double process_tree_cpu_time(int pid) {
    PROC_MAP table;
#ifdef __APPLE__
    if (procinfo_setup(table)) return 0;
#else
    // Reading only the tree keeps the measurement cheap on a host with many processes;
    // the whole table is the fallback where the kernel does not list children.
    if (pid <= 0 || procinfo_read_tree("/proc", pid, table) == 0) {
        // The tree reader leaves the rows unlinked, and without links only the root would be
        // counted; procinfo_setup links its own.
        find_children(table);
    } else if (procinfo_setup(table)) {
        return 0;
    }
#endif
    PROCINFO total;
    total.pid = pid;
    procinfo_app(total, nullptr, table, nullptr);
    return total.user_time + total.kernel_time;
}

namespace {

// Lists a parent ahead of its children and leaves out `pid` itself. If 10 has children 20 and 30,
// and 20 has 25, the result is 20, 25, 30.
void descend(PROC_MAP& table, int pid, std::vector<int>& pids) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.scanned) return;
    it->second.scanned = true;
    // Copy: the recursion does not change `children`, but keep the loop independent of it.
    const std::vector<int> children = it->second.children;
    for (int child : children) {
        pids.push_back(child);
        descend(table, child, pids);
    }
}

}  // namespace

// An unreadable table gives an empty list, which looks the same as having no descendants.
void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP table;
    if (procinfo_setup(table)) return;
    descend(table, pid, pids);
}

bool any_process_exists(std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;
        int status;
        // For a child of ours this is 0 while it runs and its pid once when it has ended, which
        // also reaps it and uses up its exit status; later calls give -1.
        if (waitpid(pid, &status, WNOHANG) != -1) return true;
    }
    return false;
}

void kill_all(std::vector<int>& pids) {
    // 0 and negative ids would address whole process groups.
    for (int pid : pids)
        if (pid > 0) kill(pid, SIGTERM);
}

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    // Taken before any signal: once the child ends, its own children get another parent and could
    // no longer be found from our pid.
    get_descendants(getpid(), descendants);
    if (child_pid == 0) {
        kill_all(descendants);
        return;
    }
    if (child_pid > 0) kill(child_pid, SIGTERM);
    // Looks up to ten times with a pause after each, and returns early once nothing is left to
    // wait for.
    for (int i = 0; i < 10; i++) {
        if (!any_process_exists(descendants)) return;
        orvex_sleep(1);
    }
    kill_all(descendants);
    // A second listing catches processes started during the wait.
    get_descendants(getpid(), descendants);
    kill_all(descendants);
}

// Works on one snapshot, so a process started after the listing is not signalled. SIGSTOP cannot
// be caught or ignored.
void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    for (int pid : descendants)
        if (pid > 0) kill(pid, resume ? SIGCONT : SIGSTOP);
}

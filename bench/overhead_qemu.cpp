// SPDX-License-Identifier: Apache-2.0
// What watching a real machine costs: vmherd supervises a steady job in a QEMU
// guest (the image of scripts/guest-image.sh) in real time under the client
// stand-in. Reports vmherd's own CPU time (a pass is one QMP round trip and spawns
// nothing) beside the floor program's in the same window, its peak memory, and the
// CPU time it reported against QEMU's own.
// Usage: bench_overhead_qemu IMAGE_DIR [SECONDS]   (default 60)
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "supervision.h"

using namespace bench;

namespace {

// The kernel's process events (needs the right to listen to them: root); -1 without.
int listen_to_processes() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    // Netlink header, connector header and operation lie back to back in one buffer. The alignas
    // lets the nlmsghdr be overlaid on the char array, and the zero fill leaves the fields not set
    // below at 0.
    alignas(nlmsghdr) char msg[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* nl = reinterpret_cast<nlmsghdr*>(msg);
    nl->nlmsg_len = sizeof msg;
    nl->nlmsg_type = NLMSG_DONE;
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
    cn->id = {CN_IDX_PROC, CN_VAL_PROC};
    cn->len = sizeof(proc_cn_mcast_op);
    proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    memcpy(cn->data, &op, sizeof op);
    // The bind comes before the send, so the socket is already in the group when the kernel starts
    // reporting. A short send counts as a failure too, and every failure ends in -1.
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
                    send(fd, msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The processes (not threads) that `parent` starts: its tool runs.
EventCounter::Counting processes_started_by(pid_t parent) {
    // The pid is captured by value because the closure is used after this call has returned.
    return [parent](const char* buf, size_t len) {
        long n = 0;
        // One buffer can hold several messages, so the loop goes from header to header and stops
        // when less than a header is left.
        for (size_t at = 0; at + NLMSG_HDRLEN <= len;) {
            nlmsghdr nl;
            memcpy(&nl, buf + at, sizeof nl);
            // A length below the header size could keep the position from advancing, and one past
            // the end would lead the reads out of the buffer. Either ends the count for this
            // buffer.
            if (nl.nlmsg_len < NLMSG_HDRLEN || at + nl.nlmsg_len > len) break;
            const char* body = buf + at + NLMSG_HDRLEN;
            cn_msg cn;
            memcpy(&cn, body, sizeof cn);
            proc_event ev{};
            // Only a message long enough to hold the event through its fork member is looked at; a
            // shorter one adds nothing.
            if (nl.nlmsg_len >= NLMSG_HDRLEN + sizeof cn + offsetof(proc_event, event_data) + sizeof ev.event_data.fork) {
                // The cap at sizeof ev keeps a payload longer than this struct from overflowing
                // it.
                memcpy(&ev, body + sizeof cn, std::min<size_t>(cn.len, sizeof ev));
                const auto& f = ev.event_data.fork;
                // A new process leads its own thread group, so its pid equals its tgid, while a
                // new thread carries the tgid of its process. If vmherd is 500, child 620 with
                // tgid 620 counts, and thread 621 with tgid 500 does not.
                if (ev.what == proc_event::PROC_EVENT_FORK && f.parent_tgid == parent && f.child_pid == f.child_tgid) n++;
            }
            // Messages start on 4-byte boundaries: after one of 77 bytes the next begins 80 bytes
            // on.
            at += NLMSG_ALIGN(nl.nlmsg_len);
        }
        return n;
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s IMAGE_DIR [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string image = std::string(argv[1]) + "/vm_image.vdi";
    double seconds = argc > 2 ? atof(argv[2]) : 60;
    if (seconds <= 0) seconds = 60;
    const std::string bin = ORVEX_BIN_DIR;

    std::string tmpl = (std::filesystem::temp_directory_path() / "vmherd-qemu-overhead-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 3;
    const std::string root = tmpl, slot = root + "/slot", job = root + "/job";
    std::filesystem::create_directories(job);
    std::error_code ec;
    std::filesystem::copy_file(image, job + "/vm_image.vdi", ec);
    if (ec) {
        fprintf(stderr, "no guest image at %s\n", image.c_str());
        return 3;
    }
    spit(job + "/vbox_job.xml",
         "<vbox_job>\n  <os_name>Linux26_64</os_name>\n  <memory_size_mb>128</memory_size_mb>\n"
         "  <hypervisor>qemu</hypervisor>\n  <enable_shared_directory>1</enable_shared_directory>\n"
         // The guest's network runs through a second process (passt); its eth0 stays
         // down, so nothing is sent anywhere.
         "  <enable_network>1</enable_network>\n"
         "  <copy_to_shared>job.sh</copy_to_shared>\n"
         "  <fraction_done_filename>progress</fraction_done_filename>\n"
         "  <heartbeat_filename>heartbeat</heartbeat_filename>\n"
         "  <completion_trigger_file>completion</completion_trigger_file>\n</vbox_job>\n");
    // A steady guest: a heartbeat every ten seconds, some work in between.
    spit(job + "/job.sh",
         "n=0\nwhile true; do\n  n=$((n + 1))\n  date +%s | share-put heartbeat\n"
         "  echo \"0.$((n % 100))\" | share-put progress\n"
         "  i=0; while [ $i -lt 3000 ]; do i=$((i + 1)); done\n  sleep 10\ndone\n");
    unsetenv("ORVEX_TEST_CLOCK_SCALE");
    unsetenv("ORVEX_TEST_CLOCK_START");

    const std::string events = root + "/events.jsonl", client = bin + "/orvex-client-sim";
    std::vector<std::string> args = {client, "--slot", slot, "--template", job, "--events", events,
                                     "--no-live", "--task-output", root + "/task.out", "--", bin + "/vmherd"};
    pid_t client_pid = spawn(args);
    if (client_pid <= 0) return 3;
    // The floor program runs through the same window, so both figures see one host load.
    Floor floor(bin);
    pid_t machine = 0, helper = 0;
    auto stop = [&](int status) {
        floor.stop();
        kill(client_pid, SIGTERM);
        waitpid(client_pid, nullptr, 0);
        if (machine > 0) kill(machine, SIGKILL);  // detached: it outlives vmherd
        if (helper > 0) kill(helper, SIGKILL);
        sleep_for(0.5);
        std::filesystem::remove_all(root, ec);
        return status;
    };

    if (!wait_for_loop(slot, 120)) return stop(1);
    pid_t vmherd = vmherd_pid(events);
    std::string dir;
    for (const auto& e : std::filesystem::directory_iterator(slot, ec))
        if (e.path().filename().string().rfind("orvex_", 0) == 0 && e.is_directory()) dir = e.path().string();
    machine = atoi(slurp(dir + "/qemu.pid").c_str());
    helper = atoi(slurp(dir + "/passt.pid").c_str());
    if (vmherd <= 0 || machine <= 0) {
        fprintf(stderr, "cannot find vmherd (%d) or QEMU (%d)\n", vmherd, machine);
        return stop(1);
    }

    if (floor.pid() <= 0) return stop(1);
    EventCounter spawns(listen_to_processes(), processes_started_by(vmherd));
    Window window(vmherd, floor.pid());
    Reported rep0 = last_reported(events);
    sleep_for(seconds);
    Reported rep1 = fresh_report(events);
    double machine_cpu = process_cpu(machine) + (helper > 0 ? process_cpu(helper) : 0);
    window.end();
    long tool_runs = spawns.count();

    double passes_per_min = static_cast<double>(rep1.events - rep0.events) / window.wall * 60;
    printf("window                      %.1f s of real time, steady job in a QEMU guest\n", window.wall);
    print_cpu_and_memory(window, 0.6, 6);
    if (spawns.ok())
        printf("tool runs                   %.1f per minute (processes vmherd started; target: none per pass);\n",
               static_cast<double>(tool_runs) / window.wall * 60);
    else
        printf("tool runs                   not counted (no access to the kernel's process events);\n");
    printf("                            %.1f passes (status reports) per minute\n", passes_per_min);
    printf("machine processes           %d per task (QEMU%s)\n", helper > 0 ? 2 : 1,
           helper > 0 ? " and its network helper, passt" : "");
    print_accounting(rep1.cpu, helper > 0 ? "QEMU + passt CPU time" : "QEMU process CPU time", machine_cpu);
    return stop(0);
}

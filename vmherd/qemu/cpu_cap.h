// SPDX-License-Identifier: Apache-2.0
// The machine's CPU cap: the cgroup CPU controller when the host lets vmherd write
// one, else a SIGSTOP/SIGCONT duty cycle on a small thread of its own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qemu {

enum class CPU_CAP_METHOD { NONE, CGROUP_V2, CGROUP_V1, DUTY_CYCLE };

class CPU_CAP {
public:
    // `cgroup_root` is where the host mounts its cgroups ("/sys/fs/cgroup").
    explicit CPU_CAP(std::string cgroup_root);
    ~CPU_CAP();
    CPU_CAP(const CPU_CAP&) = delete;
    CPU_CAP& operator=(const CPU_CAP&) = delete;

    // Caps the process `pid` at `percent` of each of its `vcpus`; 100 lifts the cap.
    // The cgroup is named `group_name` under the CPU controller.
    // The first call chooses the method and logs it. 0, or an error code.
    [[nodiscard]] int apply(int pid, int percent, int vcpus, const std::string& group_name);
    // While held (the client's suspend, a snapshot, a power-off) the duty cycle leaves
    // the process running; a cgroup cap needs no hold.
    void hold(bool on);
    // Ends the duty cycle (process left running) and removes the group: the one
    // made here, else the group named `group_name` if there is one of this user's.
    void remove(const std::string& group_name = "");
    CPU_CAP_METHOD method() const { return method_; }
    const std::string& group_path() const { return group_; }

private:
    CPU_CAP_METHOD choose(const std::string& group_name);
    int write_limit(int percent, int vcpus);
    void cycle();
    void stop_thread();

    std::string root_;
    std::string group_;
    CPU_CAP_METHOD method_ = CPU_CAP_METHOD::NONE;

    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    int pid_ = 0;
    int percent_ = 100;
    bool held_ = false;
    bool quit_ = false;
};

}  // namespace qemu

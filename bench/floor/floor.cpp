// SPDX-License-Identifier: Apache-2.0
// The floor under vmherd's own CPU time: what any supervisor built like it pays for
// doing nothing. A thread sleeps 0.1 s in a loop, a 10 Hz interval timer signals the
// main thread, and the main thread passes once a second. Runs until killed.
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<unsigned long> ticks{0};

void on_alarm(int) {}

}  // namespace

int main() {
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);

    sigset_t alrm, old;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &old);  // the signal is the main thread's
    std::thread([] {
        const timespec tenth = {0, 100000000};
        for (;;) {
            nanosleep(&tenth, nullptr);
            ticks.fetch_add(1, std::memory_order_relaxed);
        }
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    struct itimerval every = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &every, nullptr);

    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        next.tv_sec += 1;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        (void)ticks.load(std::memory_order_relaxed);
    }
}

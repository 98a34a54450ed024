// How much parallel work the library may start, and for how large a job.
//
// A job splits over threads only when each would get at least
// `min_bytes_each` bytes: starting a thread costs tens of microseconds, which
// a small image never earns back. Parallel work never changes a byte of
// output or a message: every split is merged back in input order, and a
// failure is reported as the single-threaded run would report it.
#pragma once

#include <cstdint>
#include <thread>

struct pm_thread_policy {
    unsigned max_threads = 2;
    std::uint64_t min_bytes_each = std::uint64_t{4} << 20;
};

// The policy in force: up to two threads (one on a single processor) for
// jobs of at least 4 MiB a thread.
pm_thread_policy pm_threads();
// Replaces the policy; for tests, which force one thread, or threads on tiny
// inputs, to show that both give the same result.
void pm_set_threads(const pm_thread_policy& policy);
// The number of threads to use for a job of `bytes` bytes: 1 when the job is
// too small to split, else at most max_threads.
unsigned pm_threads_for(std::uint64_t bytes);

// Runs `beside` on a thread of its own and `here` on the calling one, and
// returns when both are done. Where no thread can be started, for whatever
// reason (no thread left, no memory for its state), `beside` runs after
// `here`, on the calling thread: slower, never different. Neither may throw:
// each keeps its own failure for the caller to report in order.
template <typename Beside, typename Here>
void pm_run_pair(Beside&& beside, Here&& here) noexcept {
    std::thread worker;
    try {
        worker = std::thread(beside);
    } catch (...) {
        here();
        beside();
        return;
    }
    here();
    worker.join();
}

// Parallel work: how many threads a job gets, and the one way a thread starts.
//
// A job splits over threads only when each would get at least the settings'
// `min_bytes_each` bytes (pm_settings.h, where tests and the fuzz target
// force one thread, or threads on tiny inputs, to show that both give the
// same result). Parallel work never changes a byte of output or a message:
// every split is merged back in input order, and a failure is reported as
// the single-threaded run would report it.
#pragma once

#include <cstdint>
#include <exception>
#include <thread>

// The number of threads to use for a job of `bytes` bytes: 1 when the job is
// too small to split, else at most the settings' max_threads.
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

// The same for work that may throw: both run to their end, then a failure of
// `here` is rethrown before one of `beside`, as when `here` runs first (for
// a top half beside a bottom one).
template <typename Beside, typename Here>
void pm_run_pair_in_order(Beside&& beside, Here&& here) {
    std::exception_ptr here_failure, beside_failure;
    pm_run_pair(
        [&]() noexcept {
            try {
                beside();
            } catch (...) {
                beside_failure = std::current_exception();
            }
        },
        [&]() noexcept {
            try {
                here();
            } catch (...) {
                here_failure = std::current_exception();
            }
        });
    if (here_failure) std::rethrow_exception(here_failure);
    if (beside_failure) std::rethrow_exception(beside_failure);
}

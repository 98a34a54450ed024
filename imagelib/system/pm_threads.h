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
#include <memory>
#include <pthread.h>
#include <type_traits>
#if defined(TOXWD_HAVE_THREAD_PLACEMENT)
#include <sched.h>
#endif

// The number of threads to use for a job of `bytes` bytes: 1 when the job is
// too small to split, else at most the settings' max_threads.
unsigned pm_threads_for(std::uint64_t bytes);

class pm_arena;

// A thread started by pm_thread_start, which must stay where it is until
// pm_thread_join returns.
struct pm_thread {
    pthread_t handle{};
    void (*run)(void*) noexcept = nullptr;
    void* work = nullptr;
    pm_arena* arena = nullptr;  // the arena in force where it was started, in force on it too
#if defined(TOXWD_HAVE_THREAD_PLACEMENT)
    cpu_set_t allowed{};  // the processors to take back once started
    bool placed = false;
#endif
};

// Starts run(work) on a new thread; false when none can be started.
bool pm_thread_start(pm_thread& thread, void (*run)(void*) noexcept, void* work) noexcept;
void pm_thread_join(pm_thread& thread) noexcept;

// Runs `beside` on a thread of its own and `here` on the calling one, and
// returns when both are done. Where no thread can be started, for whatever
// reason (no thread left, no memory for its state), `beside` runs after
// `here`, on the calling thread: slower, never different. Neither may throw:
// each keeps its own failure for the caller to report in order.
template <typename Beside, typename Here>
void pm_run_pair(Beside&& beside, Here&& here) noexcept {
    using work = std::decay_t<Beside>;
    // The thread's state, its own copy of the work as std::thread makes: where
    // that cannot be had, no thread starts.
    std::unique_ptr<work> copy;
    try {
        copy = std::make_unique<work>(beside);
    } catch (...) {
    }
    pm_thread thread;
    if (!copy || !pm_thread_start(
                     thread, [](void* w) noexcept { (*static_cast<work*>(w))(); }, copy.get())) {
        here();
        beside();
        return;
    }
    here();
    pm_thread_join(thread);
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

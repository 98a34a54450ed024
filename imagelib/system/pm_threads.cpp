#include "imagelib/system/pm_threads.h"

#include <algorithm>
#include <optional>

#include "imagelib/system/pm_mem.h"
#include "imagelib/system/pm_settings.h"

unsigned pm_threads_for(std::uint64_t bytes) {
    const pm_settings& settings = pm_settings_in_force();
    if (settings.max_threads <= 1) return 1;
    const std::uint64_t each = std::max<std::uint64_t>(settings.min_bytes_each, 1);
    const std::uint64_t fit = bytes / each;
    return fit < 2 ? 1 : static_cast<unsigned>(std::min<std::uint64_t>(fit, settings.max_threads));
}

namespace {

void* thread_main(void* state) {
    pm_thread& thread = *static_cast<pm_thread*>(state);
#if defined(TOXWD_HAVE_THREAD_PLACEMENT)
    if (thread.placed) sched_setaffinity(0, sizeof thread.allowed, &thread.allowed);
#endif
    // Blocks this thread takes come from its starter's arena (pm_mem.h), in
    // the address space its starter's run already holds.
    std::optional<pm_arena_scope> in_force;
    if (thread.arena != nullptr) in_force.emplace(*thread.arena);
    thread.run(thread.work);
    return nullptr;
}

#if defined(TOXWD_HAVE_THREAD_PLACEMENT)
// A new thread is queued on its creator's processor. Where the creator goes on
// working, as it does here, the thread waits there until the scheduler moves
// it, milliseconds later on a machine of two processors (0.4 to 4.3 ms
// measured, against 0.4 to 0.6 ms started elsewhere). So it starts on
// another of the processors this process may use, and takes back all of
// them once running. False, with `attr` unchanged, where there is no other.
bool place_elsewhere(pm_thread& thread, pthread_attr_t& attr) {
    if (sched_getaffinity(0, sizeof thread.allowed, &thread.allowed) != 0) return false;
    const int here = sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &thread.allowed)) return false;
    cpu_set_t elsewhere = thread.allowed;
    CPU_CLR(here, &elsewhere);
    return CPU_COUNT(&elsewhere) > 0 && pthread_attr_setaffinity_np(&attr, sizeof elsewhere, &elsewhere) == 0;
}
#endif

}  // namespace

bool pm_thread_start(pm_thread& thread, void (*run)(void*) noexcept, void* work) noexcept {
    thread.run = run;
    thread.work = work;
    thread.arena = pm_arena_in_force();
#if defined(TOXWD_HAVE_THREAD_PLACEMENT)
    thread.placed = false;
    pthread_attr_t attr;
    if (pm_settings_in_force().thread_placement && pthread_attr_init(&attr) == 0) {
        thread.placed = place_elsewhere(thread, attr);
        const bool started = thread.placed && pthread_create(&thread.handle, &attr, thread_main, &thread) == 0;
        pthread_attr_destroy(&attr);
        if (started) return true;
        thread.placed = false;
    }
#endif
    return pthread_create(&thread.handle, nullptr, thread_main, &thread) == 0;
}

void pm_thread_join(pm_thread& thread) noexcept { pthread_join(thread.handle, nullptr); }

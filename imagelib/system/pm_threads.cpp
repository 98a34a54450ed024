#include "imagelib/system/pm_threads.h"

#include <algorithm>
#include <thread>

namespace {

pm_thread_policy& current() {
    static pm_thread_policy policy = [] {
        pm_thread_policy p;
        if (std::thread::hardware_concurrency() == 1) p.max_threads = 1;
        return p;
    }();
    return policy;
}

}  // namespace

pm_thread_policy pm_threads() { return current(); }

void pm_set_threads(const pm_thread_policy& policy) { current() = policy; }

unsigned pm_threads_for(std::uint64_t bytes) {
    const pm_thread_policy& policy = current();
    if (policy.max_threads <= 1) return 1;
    const std::uint64_t each = std::max<std::uint64_t>(policy.min_bytes_each, 1);
    const std::uint64_t fit = bytes / each;
    return fit < 2 ? 1 : static_cast<unsigned>(std::min<std::uint64_t>(fit, policy.max_threads));
}

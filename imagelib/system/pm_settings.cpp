/*
 * Holds one settings record for all threads, without a lock: change it only while no other thread
 * reads it.
 */
#include "imagelib/system/pm_settings.h"

#include <algorithm>
#include <thread>

namespace {

pm_settings& current() {
    static pm_settings settings;
    return settings;
}

}  // namespace

unsigned pm_threads_available() { return std::thread::hardware_concurrency() == 1 ? 1 : 2; }

const pm_settings& pm_settings_in_force() { return current(); }

pm_settings pm_set_settings(const pm_settings& settings) {
    // A copy, as the next line overwrites the record.
    const pm_settings before = current();
    current() = settings;
    current().cpu = std::min(settings.cpu, pm_cpu_available());
    return before;
}

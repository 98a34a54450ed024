#include "imagelib/system/pm_settings.h"

#include <algorithm>

namespace {

pm_settings& current() {
    static pm_settings settings;
    return settings;
}

}  // namespace

const pm_settings& pm_settings_in_force() { return current(); }

pm_settings pm_set_settings(const pm_settings& settings) {
    const pm_settings before = current();
    current() = settings;
    current().cpu = std::min(settings.cpu, pm_cpu_available());
    return before;
}

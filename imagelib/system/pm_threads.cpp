#include "imagelib/system/pm_threads.h"

#include <algorithm>

#include "imagelib/system/pm_settings.h"

unsigned pm_threads_for(std::uint64_t bytes) {
    const pm_settings& settings = pm_settings_in_force();
    if (settings.max_threads <= 1) return 1;
    const std::uint64_t each = std::max<std::uint64_t>(settings.min_bytes_each, 1);
    const std::uint64_t fit = bytes / each;
    return fit < 2 ? 1 : static_cast<unsigned>(std::min<std::uint64_t>(fit, settings.max_threads));
}

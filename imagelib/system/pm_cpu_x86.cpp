// Compiled only for x86 targets with SSE2, which every such processor then has.
#include "imagelib/system/pm_cpu.h"

pm_cpu_level pm_cpu_available() {
    static const pm_cpu_level level = __builtin_cpu_supports("ssse3") ? pm_cpu_level::ssse3 : pm_cpu_level::sse2;
    return level;
}

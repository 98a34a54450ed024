// Compiled only for x86 targets with SSE2, which every such processor then has.
#include "imagelib/system/pm_cpu.h"

namespace {

pm_cpu_level ask_processor() {
    // The compiler's checks include the system's saving of the 32- and
    // 64-byte registers and of the masks.
#if defined(TOXWD_HAVE_AVX512)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"))
        return pm_cpu_level::avx512;
#endif
#if defined(TOXWD_HAVE_AVX2)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return pm_cpu_level::avx2;
#endif
    if (__builtin_cpu_supports("ssse3")) return pm_cpu_level::ssse3;
    return pm_cpu_level::sse2;
}

}  // namespace

pm_cpu_level pm_cpu_available() {
    static const pm_cpu_level level = ask_processor();
    return level;
}

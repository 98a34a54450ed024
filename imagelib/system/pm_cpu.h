// What the processor can do, as far as the library's kernels care: the one
// place that asks. Builds for x86 with SSE2 ask the processor once
// (pm_cpu_x86.cpp); every other build has the portable kernels only
// (pm_cpu_portable.cpp).
#pragma once

// Each level includes the ones before it.
enum class pm_cpu_level {
    none,    // the portable loops
    sse2,    // 16-byte compares and moves
    ssse3,   // byte shuffles and multiply-adds
    avx2,    // 32-byte compares and shuffles, with BMI2's bit gathers (pext, pdep)
    avx512,  // 64-byte compares, byte permutes and compression (AVX-512 F, BW, VBMI, VBMI2)
};

// The highest level this processor runs; asked once.
pm_cpu_level pm_cpu_available();

inline const char* pm_cpu_level_name(pm_cpu_level level) {
    switch (level) {
        case pm_cpu_level::none:
            return "none";
        case pm_cpu_level::sse2:
            return "sse2";
        case pm_cpu_level::ssse3:
            return "ssse3";
        case pm_cpu_level::avx2:
            return "avx2";
        case pm_cpu_level::avx512:
            return "avx512";
    }
    return "?";
}

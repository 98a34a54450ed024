// What the processor can do, as far as the library's kernels care: the one
// place that asks. Builds for x86 with SSE2 ask the processor once
// (pm_cpu_x86.cpp); every other build has the portable kernels only
// (pm_cpu_portable.cpp).
#pragma once

#include <array>
#include <cstddef>

// Each level includes the ones before it.
enum class pm_cpu_level {
    none,    // the portable loops
    sse2,    // 16-byte compares and moves
    ssse3,   // byte shuffles and multiply-adds
    avx2,    // 32-byte compares and shuffles, with BMI2's bit gathers (pext, pdep)
    avx512,  // 64-byte compares, byte permutes and compression (AVX-512 F, BW, VBMI, VBMI2)
};

inline constexpr std::size_t pm_cpu_levels = 5;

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

// Each part's kernels: one record of functions per level, every record
// complete. The portable record is the first; each level's is the one below
// it with the fields the level has its own version of put in by `raise`
// (called as raise(level, record)), so a level without its own version of a
// field runs the level below's. A pass takes its level's record once, where
// it starts.
template <typename Kernels, typename Raise>
constexpr std::array<Kernels, pm_cpu_levels> pm_kernel_tables(const Kernels& portable, Raise raise) {
    std::array<Kernels, pm_cpu_levels> tables{portable, portable, portable, portable, portable};
    for (std::size_t level = 1; level < pm_cpu_levels; ++level) {
        tables[level] = tables[level - 1];
        raise(static_cast<pm_cpu_level>(level), tables[level]);
    }
    return tables;
}

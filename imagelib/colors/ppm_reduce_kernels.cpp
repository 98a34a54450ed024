// The reducer's records of kernels, one per processor level.
#include "imagelib/colors/ppm_reduce_kernels.h"

namespace {

// The fields each level has its own version of.
constexpr void raise_reduce_kernels([[maybe_unused]] pm_cpu_level level, [[maybe_unused]] reduce_kernels& k) {
#if defined(TOXWD_HAVE_AVX2)
    if (level == pm_cpu_level::avx2) k = {reduce_tally_rgb8_avx2, reduce_reach_of_avx2, reduce_nearest_of_avx2};
#endif
}

}  // namespace

const reduce_kernels& reduce_kernels_for(pm_cpu_level level) {
    static constexpr auto tables =
        pm_kernel_tables(reduce_kernels{reduce_tally_rgb8, reduce_reach_of, reduce_nearest_of}, raise_reduce_kernels);
    return tables[static_cast<std::size_t>(level)];
}

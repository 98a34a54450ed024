// The reducer's loops that have versions for processor levels, one record
// per level (pm_kernel_tables), each complete: a pass takes its level's
// record once, where it starts. Level none's record, the portable loops, is
// the reference for every other; the others are the same loops compiled for
// the level's instructions, so they give the same results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/pnm/pnm_cursor.h"
#include "imagelib/system/pm_cpu.h"

// A walk over rows [first, end) of 8-bit colour, and the tables it fills
// (ppm_reduce_histogram.cpp).
struct reduce_rgb8_tally;
using reduce_tally_walk = void (*)(pnm_cursor& cursor, std::uint64_t first, std::uint64_t end,
                                   reduce_rgb8_tally& tally);

// Samples of 8 bits or fewer: squared distances below 2^18 fit 32 bits.
// A box of the colour cube, from lo to hi on each axis.
struct reduce_box {
    int lo[3], hi[3];
};
// Of `n` entries, samples r[j], g[j], b[j]: each one's least squared
// distance from the box into near[j], and the least of their greatest
// distances from it (`bound`). Entries whose least distance is at most the
// bound (`count` of them) are those that can be nearest to a point of the
// box.
struct reduce_reach {
    std::int32_t bound;
    std::uint32_t count;
};
using reduce_reach_fn = reduce_reach (*)(const reduce_box& box, const std::uint16_t* r, const std::uint16_t* g,
                                         const std::uint16_t* b, std::size_t n, std::int32_t* near);
// Of `n` entries, the index of the nearest to (cr, cg, cb), the first of
// the least distance; `distance` holds n distances.
using reduce_nearest_fn = std::uint32_t (*)(const std::uint16_t* r, const std::uint16_t* g, const std::uint16_t* b,
                                            std::uint32_t n, int cr, int cg, int cb, std::int32_t* distance);

struct reduce_kernels {
    reduce_tally_walk tally_rgb8;  // the histogram's walk over 8-bit colour
    reduce_reach_fn reach;         // which entries a box of the nearest-entry grid lists
    reduce_nearest_fn nearest;     // the nearest entry of a list
};

const reduce_kernels& reduce_kernels_for(pm_cpu_level level);

// The versions, each file's own.
void reduce_tally_rgb8(pnm_cursor& cursor, std::uint64_t first, std::uint64_t end, reduce_rgb8_tally& tally);
reduce_reach reduce_reach_of(const reduce_box& box, const std::uint16_t* r, const std::uint16_t* g,
                             const std::uint16_t* b, std::size_t n, std::int32_t* near);
std::uint32_t reduce_nearest_of(const std::uint16_t* r, const std::uint16_t* g, const std::uint16_t* b, std::uint32_t n,
                                int cr, int cg, int cb, std::int32_t* distance);
#if defined(TOXWD_HAVE_AVX2)
void reduce_tally_rgb8_avx2(pnm_cursor& cursor, std::uint64_t first, std::uint64_t end, reduce_rgb8_tally& tally);
reduce_reach reduce_reach_of_avx2(const reduce_box& box, const std::uint16_t* r, const std::uint16_t* g,
                                  const std::uint16_t* b, std::size_t n, std::int32_t* near);
std::uint32_t reduce_nearest_of_avx2(const std::uint16_t* r, const std::uint16_t* g, const std::uint16_t* b,
                                     std::uint32_t n, int cr, int cg, int cb, std::int32_t* distance);
#endif

// The span converters that have versions for processor levels, one record
// per level (pm_kernel_tables), each complete: a dump's plan takes its
// level's record once and picks from it. The portable converters in
// row_converters.cpp are the record of level none, the reference for every
// other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/system/pm_cpu.h"
#include "xwd/xwd.h"

struct xwd_row_kernels {
    // DirectColor words 0x00RRGGBB, most significant byte first, from 8-bit
    // RGB at maxval 255.
    xwd_span_converter direct_rgb8_full;
    // The same from 16-bit RGB at maxval 65535, each sample scaled to
    // s * 255 / 65535 rounded down.
    xwd_span_converter direct_rgb16_full;
};

const xwd_row_kernels& xwd_row_kernels_for(pm_cpu_level level);

// Vector parts of those converters. Each converts a leading part of the
// span and returns how many pixels it did; the portable loop does the
// rest, so a kernel may stop early. Compiled for x86 targets with SSE2
// alone (TOXWD_HAVE_SSE2).
#if defined(TOXWD_HAVE_SSE2)
std::size_t xwd_ssse3_direct_rgb8(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dest);
std::size_t xwd_ssse3_direct_rgb16_full(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dest);
#endif

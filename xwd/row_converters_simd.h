// Row converters that use instructions not every processor of the family
// has. Each converts a leading part of the span and returns how many pixels
// it did; the caller's plain loop does the rest, so a kernel may stop early.
// Compiled for x86 targets with SSE2 alone (TOXWD_HAVE_SSE2); the processor
// level in force (pm_settings.h) says whether a plan takes them.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(TOXWD_HAVE_SSE2)
// DirectColor words 0x00RRGGBB, most significant byte first, from 8-bit
// samples already in 0..255.
std::size_t xwd_ssse3_direct_rgb8(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dest);
// The same from 16-bit samples at maxval 65535, each scaled to s * 255 / 65535
// rounded down.
std::size_t xwd_ssse3_direct_rgb16_full(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dest);
#endif

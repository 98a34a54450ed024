// Row converters that use instructions not every processor of the family
// has. Each converts a leading part of the span and returns how many pixels
// it did; the caller's plain loop does the rest, so a kernel may stop early
// (and one built for another processor does nothing). Whether the
// processor has SSSE3 is pnm_ssse3_supported.
#pragma once

#include <cstddef>
#include <cstdint>

// DirectColor words 0x00RRGGBB, most significant byte first, from 8-bit
// samples already in 0..255.
std::size_t xwd_ssse3_direct_rgb8(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dest);
// The same from 16-bit samples at maxval 65535, each scaled to s * 255 / 65535
// rounded down.
std::size_t xwd_ssse3_direct_rgb16_full(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dest);

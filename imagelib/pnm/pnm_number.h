// Decimal numbers, as headers and plain rasters write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "imagelib/pnm/pnm.h"
#include "imagelib/pnm/pnm_input.h"

// Every number read is exact up to this value and reads as a value above it
// (below 2^32) when it is larger: no limit a number is checked against (a
// dimension, a maxval) is higher, so a number above a limit still compares
// above it, and 32 bits hold every value.
inline constexpr std::uint32_t pnm_number_ceiling = pnm_max_dimension;
static_assert(pnm_max_maxval <= pnm_number_ceiling);

// `value` followed by one more decimal digit, saturated as above.
inline constexpr std::uint32_t pnm_number_append(std::uint32_t value, unsigned digit) {
    return value > pnm_number_ceiling / 10 ? pnm_number_ceiling + 1 : value * 10 + digit;
}

// Plain raster numbers of up to this many digits are read by the fast steps,
// which need no saturation; a sample above the largest of them is reported
// by its place rather than its value.
inline constexpr unsigned pnm_plain_fast_digits = 8;
inline constexpr std::uint32_t pnm_plain_number_limit = 99999999;
static_assert(pnm_plain_number_limit < pnm_number_ceiling);

// Messages show at most this many digits of a number, then "...".
inline constexpr std::size_t pnm_number_shown_digits = 24;

struct pnm_number {
    std::uint32_t value = 0;   // saturated as pnm_number_append does
    std::uint64_t offset = 0;  // input offset of the first digit
    std::string digits;        // as written, for messages; empty when none were read
};

// Reads the decimal digits at the input's next byte (none when it is no
// digit). With a `stop_above`, reading stops just after the digit that takes
// the value above it, so that an endless number ends the run early.
pnm_number pnm_read_number(pnm_input& in, std::uint32_t stop_above = std::numeric_limits<std::uint32_t>::max());

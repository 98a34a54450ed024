// The plain reader's block steps, one record per processor level
// (pm_kernel_tables), each complete: a read takes its level's record once
// and calls its steps wherever the byte loop stands outside a number. Each
// step takes whole tokens from 64-byte blocks and stops, returning where,
// at anything it does not take, which the byte loop then reads and reports.
// Level none's record, the portable loops, is the reference for every other.
#pragma once

#include <cstdint>

#include "imagelib/pnm/pnm_scan.h"
#include "imagelib/system/pm_cpu.h"

// Takes P1 pixels from p on while `room` bytes of output are left beyond
// s.out: whole blocks of digits and white space that end inside the current
// row of `width` pixels.
using pnm_bits_step = const std::uint8_t* (*)(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest,
                                              std::uint64_t room, std::uint32_t width, pnm_bit_state& s);
// Takes samples from p on, which is not inside a number, storing them from
// dest[count] on, up to sample `total`, none above maxval; there is room
// for sample `total` - 1 or for a sample per byte from p to e, whichever
// is fewer.
using pnm_samples_step = const std::uint8_t* (*)(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest,
                                                 std::uint64_t& count, std::uint64_t total, std::uint32_t maxval);

struct pnm_plain_kernels {
    pnm_bits_step bits;          // P1 pixels, 8 to a byte
    pnm_samples_step samples8;   // samples of maxval 255 or less, a byte each
    pnm_samples_step samples16;  // samples above 255, two bytes each, most significant first
};

const pnm_plain_kernels& pnm_plain_kernels_for(pm_cpu_level level);
// Steps that take nothing: the byte loop reads every byte (a check on the
// steps, and what a read without blocks uses).
const pnm_plain_kernels& pnm_plain_kernels_bytes();

// Byte classes and decimal numbers of plain rasters, 64 bytes or 8 digits at
// a time, for the plain reader's fast paths.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// TOXWD_HAVE_SSE2 is set by the build for x86 targets with SSE2, where the
// x86 kernels are compiled; the plain reader's records of kernels
// (pnm_plain_kernels.h) say which of them each processor level uses.
#if defined(TOXWD_HAVE_SSE2)
#include <emmintrin.h>
#endif

// Bit i of each mask describes byte i of a 64-byte block.
struct pnm_byte_masks {
    std::uint64_t digit;   // '0' to '9'
    std::uint64_t binary;  // '0' or '1'
    std::uint64_t one;     // '1'
    std::uint64_t space;   // space, tab, LF, VT, FF, CR
};

inline pnm_byte_masks pnm_classify64_portable(const std::uint8_t* p) {
    pnm_byte_masks m{0, 0, 0, 0};
    for (int i = 0; i < 64; ++i) {
        const unsigned c = p[i];
        m.digit |= std::uint64_t{c - '0' < 10u} << i;
        m.space |= std::uint64_t{c == ' ' || c - '\t' < 5u} << i;
        m.one |= std::uint64_t{c == '1'} << i;
        m.binary |= std::uint64_t{(c | 1u) == '1'} << i;
    }
    return m;
}

// The mask of bits 0 to n - 1 (all 64 for n of 64 or more).
constexpr std::uint64_t pnm_bits_below(unsigned n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// The numbers a vector block step takes from a 64-byte block (the AVX2 and
// AVX-512 kernels'), from the block's masks, bit i for byte i: its digits
// and white space, the digits of the block before, and the bytes where the
// value of the digits up to them (the last three) is above maxval or 255,
// in this block and the one before. A number is taken at the white space
// that ends it, its value being in the byte before. The step stops after
// this block at a byte that is neither digit nor white space, at a number of
// four digits or more or above maxval (neither is taken), and at the
// `wanted`-th number, the raster's last (`wanted` at least 1).
struct pnm_block_take {
    std::uint64_t ends;  // the white space after each number taken
    bool stop;
};
inline pnm_block_take pnm_block_numbers(std::uint64_t digit, std::uint64_t space, std::uint64_t before_digit,
                                        std::uint64_t above, std::uint64_t before_above, std::uint64_t wanted) {
    const std::uint64_t other = ~(digit | space);
    const unsigned usable = other == 0 ? 64 : static_cast<unsigned>(std::countr_zero(other));
    // Digits k bytes before each byte.
    auto digit_before = [&](unsigned k) { return digit << k | before_digit >> (64 - k); };
    // White space after a digit: the end of a number.
    std::uint64_t ends = space & digit_before(1) & pnm_bits_below(usable);
    const std::uint64_t bad =
        ends & ((digit_before(2) & digit_before(3) & digit_before(4)) | above << 1 | before_above >> 63);
    bool stop = usable < 64;
    if (bad != 0) {
        ends &= pnm_bits_below(static_cast<unsigned>(std::countr_zero(bad)));
        stop = true;
    }
    if (ends != 0 && static_cast<std::uint64_t>(std::popcount(ends)) >= wanted) {
        // Once a raster: its last numbers, up to the wanted-th end.
        std::uint64_t last = ends;
        for (std::uint64_t k = 1; k < wanted; ++k) last &= last - 1;
        ends &= pnm_bits_below(static_cast<unsigned>(std::countr_zero(last)) + 1);
        stop = true;
    }
    return {ends, stop};
}

// State of the P1 reader: the current row and column, and the row's
// unfinished byte, pixel j of it in bit 7 - j for j < col % 8.
struct pnm_bit_state {
    std::uint64_t row = 0;
    std::uint32_t col = 0;
    std::uint64_t out = 0;
    unsigned acc = 0;
};

#if defined(TOXWD_HAVE_SSE2)
// The digits and the white space among 16 bytes, each byte all ones or zero.
struct pnm_classes16 {
    __m128i digit;
    __m128i space;
};

inline pnm_classes16 pnm_classify16_sse2(__m128i b) {
    // Unsigned range checks: x - low <= span  <=>  min(x - low, span) == x - low.
    const __m128i d = _mm_sub_epi8(b, _mm_set1_epi8('0'));
    const __m128i c = _mm_sub_epi8(b, _mm_set1_epi8('\t'));
    return {_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d),
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(c, _mm_set1_epi8(4)), c), _mm_cmpeq_epi8(b, _mm_set1_epi8(' ')))};
}

// 16 bytes' compare results as 16 bits, byte i in bit i.
inline std::uint64_t pnm_bits16(__m128i bytes) {
    return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(bytes))};
}

inline pnm_byte_masks pnm_classify64_sse2(const std::uint8_t* p) {
    pnm_byte_masks m{0, 0, 0, 0};
    const __m128i one = _mm_set1_epi8('1');
    for (int j = 0; j < 4; ++j) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
        const pnm_classes16 c = pnm_classify16_sse2(b);
        const __m128i is_binary = _mm_cmpeq_epi8(_mm_or_si128(b, _mm_set1_epi8(1)), one);
        const int shift = 16 * j;
        m.digit |= pnm_bits16(c.digit) << shift;
        m.space |= pnm_bits16(c.space) << shift;
        m.one |= pnm_bits16(_mm_cmpeq_epi8(b, one)) << shift;
        m.binary |= pnm_bits16(is_binary) << shift;
    }
    return m;
}
#endif

// The 4 or 8 bytes at p as a little-endian number, the first byte lowest,
// whatever the machine's byte order.
template <typename Word>
inline Word pnm_load_le(const std::uint8_t* p) {
    Word w = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&w, p, sizeof w);
    } else {
        for (std::size_t i = sizeof w; i-- > 0;) w = static_cast<Word>(w << 8 | p[i]);
    }
    return w;
}

// The value of the `len` decimal digits (1 to 8) at p; the 8 bytes at p must
// be readable. Multiplications combine digit pairs, then pairs of pairs, then
// quadruples; up to four digits (every 8-bit sample) need only the first two.
inline std::uint32_t pnm_decimal8(const std::uint8_t* p, unsigned len) {
    if (len <= 4) {
        std::uint32_t w = pnm_load_le<std::uint32_t>(p);
        w = (w & 0x0F0F0F0Fu) << (32 - 8 * len);
        w = (w * 10 + (w >> 8)) & 0x00FF00FFu;
        return (w * 100 + (w >> 16)) & 0xFFFFu;
    }
    std::uint64_t v = pnm_load_le<std::uint64_t>(p);
    // The first digit in the lowest byte; moved up so that the digits fill
    // the top `len` bytes and zeros stand in front of them.
    v = (v & 0x0F0F0F0F0F0F0F0Full) << (64 - 8 * len);
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
    v = (v * 10000 + (v >> 32)) & 0x00000000FFFFFFFFull;
    return static_cast<std::uint32_t>(v);
}

#if defined(TOXWD_HAVE_SSE2)
// Takes 8-bit samples (maxval at most 255) from p on, which is not inside a
// number, up to four per step, while 16 bytes can be read and four samples
// are still wanted. Stores them from dest[count] on, where there is room up
// to sample `total` or for a sample per byte from p to e, whichever is
// fewer: the raster's store, which ends at its last sample, is no bigger
// (nothing is written past it, nor read past e). Stops, returning where,
// at anything it does not take: a byte that is neither digit nor white
// space, a number of more than three digits, a sample above maxval. Only
// for processors with SSSE3 (pm_cpu_level::ssse3).
const std::uint8_t* pnm_ssse3_samples8(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest,
                                       std::uint64_t& count, std::uint64_t total, std::uint32_t maxval);

#if defined(TOXWD_HAVE_AVX2)
// The same for processors with AVX2 and BMI2 (pm_cpu_level::avx2), 64 bytes
// a step, while 64 bytes can be read.
const std::uint8_t* pnm_avx2_samples8(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest,
                                      std::uint64_t& count, std::uint64_t total, std::uint32_t maxval);

// Takes P1 pixels from 64-byte blocks of digits and white space while 64
// bytes can be read and `room` bytes of output are left beyond s.out, at
// least 16: whole blocks inside the current row of `width` pixels, and in
// the block where it ends, the row's pixels but its last. Returns where it
// stopped. For processors with AVX2 and BMI2.
const std::uint8_t* pnm_avx2_bits(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest, std::uint64_t room,
                                  std::uint32_t width, pnm_bit_state& s);

#if defined(TOXWD_HAVE_AVX512)
// pnm_avx2_samples8 for processors with AVX-512 F, BW, VBMI and VBMI2
// (pm_cpu_level::avx512), 64 bytes a step in one register.
const std::uint8_t* pnm_avx512_samples8(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest,
                                        std::uint64_t& count, std::uint64_t total, std::uint32_t maxval);
#endif
#endif
#endif

// Plain rasters 64 bytes a step, for processors with AVX2 and BMI2: two
// 32-byte compares classify a block into bit masks of digits and white
// space; the masks find every number's first and last digit; the values of
// all numbers of up to three digits are computed at once, one in the byte of
// each number's last digit; pext gathers those bytes into the samples.
// Compiled only for x86 targets with SSE2 (the build's TOXWD_HAVE_SSE2); its
// functions carry their own target, so the rest of the program runs on any
// x86 processor.
#include "imagelib/pnm/pnm_scan.h"

#include <array>
#include <bit>
#include <cstring>
#include <immintrin.h>

#define TOXWD_AVX2 __attribute__((target("avx2,bmi2")))

namespace {

// 32 bytes' compare results as 32 bits, byte i in bit i.
TOXWD_AVX2 inline std::uint64_t bits32(__m256i bytes) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes))};
}

// Each byte all ones where x is a digit, where it is white space.
TOXWD_AVX2 inline __m256i digit_bytes(__m256i x) {
    const __m256i d = _mm256_sub_epi8(x, _mm256_set1_epi8('0'));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
}
TOXWD_AVX2 inline __m256i space_bytes(__m256i x) {
    const __m256i c = _mm256_sub_epi8(x, _mm256_set1_epi8('\t'));
    return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(c, _mm256_set1_epi8(4)), c),
                           _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')));
}

// The 32 bytes of `x` moved up by N places, the last N of `before` in front.
template <int N>
TOXWD_AVX2 inline __m256i after(__m256i before, __m256i x) {
    return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(before, x, 0x21), 16 - N);
}

// Every number of a 32-byte half, as far as up to three digits go: in the
// byte of each digit, the value of the digits up to it (the last three of
// them, modulo 256), and whether that is above maxval or 255. The bytes
// before the half come from `before_digits`, the digit values (zero where no
// digit) of the previous half.
struct half_values {
    __m256i value;
    std::uint64_t above;
};

TOXWD_AVX2 inline half_values values_of(__m256i digits, __m256i before_digits, __m256i before_is_digit,
                                        __m256i is_digit, __m256i limit) {
    const __m256i tens = after<1>(before_digits, digits);
    const __m256i hundreds = _mm256_and_si256(after<2>(before_digits, digits), after<1>(before_is_digit, is_digit));
    // Times ten and a hundred by table: digits are below 16.
    const __m256i times10 = _mm256_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0, 0, 10, 20, 30, 40,
                                             50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0);
    const __m256i times100 = _mm256_setr_epi8(0, 100, -56, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 100, -56,
                                              -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0);
    const __m256i low = _mm256_add_epi8(digits, _mm256_shuffle_epi8(times10, tens));  // at most 99
    const __m256i high = _mm256_shuffle_epi8(times100, hundreds);                     // 255 for 300 and more
    const __m256i value = _mm256_add_epi8(low, high);
    const __m256i saturated = _mm256_adds_epu8(low, high);
    // Above 255 where the saturated sum differs from the wrapped one (or 255
    // stands for 300 and more); above maxval where the minimum is not the value.
    const __m256i wrapped = _mm256_xor_si256(_mm256_cmpeq_epi8(saturated, value), _mm256_set1_epi8(-1));
    const __m256i too_big = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(-1));
    const __m256i above_limit =
        _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(value, limit), value), _mm256_set1_epi8(-1));
    return {value, bits32(_mm256_or_si256(_mm256_or_si256(wrapped, too_big), above_limit))};
}

// For each 8 bits, the 8 bytes they pick: 0xFF where the bit is set.
constexpr std::array<std::uint64_t, 256> byte_masks = [] {
    std::array<std::uint64_t, 256> masks{};
    for (unsigned bits = 0; bits < 256; ++bits)
        for (unsigned i = 0; i < 8; ++i)
            if ((bits >> i) & 1u) masks[bits] |= std::uint64_t{0xFF} << (8 * i);
    return masks;
}();

// The bytes of `values` (8 bytes, the first lowest) at the set bits of
// `picked` (8 bits), stored from dest on; returns how many. Whole writes 8
// bytes, the ones past the samples to be overwritten by the next gather;
// otherwise only the samples are written, for the raster's last ones.
template <bool Whole>
TOXWD_AVX2 inline unsigned gather_bytes(std::uint64_t values, unsigned picked, std::uint8_t* dest) {
    const std::uint64_t packed = _pext_u64(values, byte_masks[picked]);
    const auto taken = static_cast<unsigned>(std::popcount(picked));
    std::memcpy(dest, &packed, Whole ? 8 : taken);
    return taken;
}

// A block's samples: at most 32 (a digit and white space each), and the
// last gather writes 8 bytes from its first sample on.
constexpr std::uint64_t block_room = 32 + 8;

// Bits 0 to 7 of each byte in the opposite order.
inline std::uint64_t reverse_bits_of_bytes(std::uint64_t x) {
    x = (x >> 1 & 0x5555555555555555ull) | (x & 0x5555555555555555ull) << 1;
    x = (x >> 2 & 0x3333333333333333ull) | (x & 0x3333333333333333ull) << 2;
    return (x >> 4 & 0x0F0F0F0F0F0F0F0Full) | (x & 0x0F0F0F0F0F0F0F0Full) << 4;
}

// The samples of a block whose numbers end at the white space `ends`, each
// number's value in the byte before its end (`before_value` the last half's
// before the block): stored from dest on. Whole gathers may write 8 bytes
// past the samples, where at least block_room samples are still wanted.
TOXWD_AVX2 inline unsigned store_block(__m256i before_value, __m256i value0, __m256i value1, std::uint64_t ends,
                                       std::uint8_t* dest, bool whole) {
    alignas(32) std::uint64_t words[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), after<1>(before_value, value0));
    _mm256_store_si256(reinterpret_cast<__m256i*>(words + 4), after<1>(value0, value1));
    unsigned n = 0;
    if (whole) {
        for (unsigned j = 0; j < 8; ++j)
            n += gather_bytes<true>(words[j], static_cast<unsigned>(ends >> (8 * j)) & 0xFFu, dest + n);
    } else {
        for (unsigned j = 0; j < 8; ++j)
            n += gather_bytes<false>(words[j], static_cast<unsigned>(ends >> (8 * j)) & 0xFFu, dest + n);
    }
    return n;
}

// P1 pixels not yet written, the first lowest: `have` of them, from output
// byte `out` on.
struct pending_pixels {
    std::uint64_t bits;
    unsigned have;
    std::uint64_t out;

    // The pixels of `taken` bits of a block (`ones` its '1's), written a
    // half at a time: have <= 7 + 32, the whole bytes written, the rest kept.
    TOXWD_AVX2 void add(std::uint64_t ones, std::uint64_t taken, std::uint8_t* dest) {
        for (unsigned half = 0; half < 2; ++half) {
            const std::uint64_t half_binary = (taken >> (32 * half)) & 0xFFFFFFFFull;
            bits |= _pext_u64(ones >> (32 * half), half_binary) << have;
            have += static_cast<unsigned>(std::popcount(half_binary));
            const std::uint64_t bytes = reverse_bits_of_bytes(bits);
            std::memcpy(dest + out, &bytes, 8);
            out += have / 8;
            bits >>= 8 * (have / 8);
            have %= 8;
        }
    }
};

}  // namespace

// Blocks follow each other at a fixed stride, so no load waits for the
// block before it to be worked out: a number that runs on into the next
// block is completed there from the bytes carried over. A number is taken at
// the white space that ends it, its value being in the byte before.
TOXWD_AVX2 const std::uint8_t* pnm_avx2_samples8(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest,
                                                 std::uint64_t& count, std::uint64_t total, std::uint32_t maxval) {
    const __m256i limit = _mm256_set1_epi8(static_cast<char>(maxval));
    const __m256i zero_char = _mm256_set1_epi8('0');
    // From the block before: its second half's digit values, digit bytes and
    // values, and its masks. p is not inside a number: nothing before it.
    __m256i before_digits = _mm256_setzero_si256();
    __m256i before_is_digit = _mm256_setzero_si256();
    __m256i before_value = _mm256_setzero_si256();
    std::uint64_t before_digit = 0;
    std::uint64_t before_above = 0;
    // Where the byte loop may go on: never inside a number, nothing before it
    // left untaken.
    const std::uint8_t* resume = p;
    // A local count stays in a register: stores to dest could otherwise alias it.
    std::uint64_t n = count;
    // Each number takes two bytes at least, so dest has room for a sample per
    // two bytes read and the 8 bytes the last gather writes, unless the
    // raster ends within them: there, no byte past its last sample is written.
    while (e - p >= 64) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i is_digit0 = digit_bytes(x0);
        const __m256i is_digit1 = digit_bytes(x1);
        const std::uint64_t digit = bits32(is_digit0) | bits32(is_digit1) << 32;
        const std::uint64_t space = bits32(space_bytes(x0)) | bits32(space_bytes(x1)) << 32;
        const __m256i d0 = _mm256_and_si256(_mm256_sub_epi8(x0, zero_char), is_digit0);
        const __m256i d1 = _mm256_and_si256(_mm256_sub_epi8(x1, zero_char), is_digit1);
        const half_values v0 = values_of(d0, before_digits, before_is_digit, is_digit0, limit);
        const half_values v1 = values_of(d1, d0, is_digit0, is_digit1, limit);
        const std::uint64_t above = v0.above | v1.above << 32;
        const auto [ends, stop] = pnm_block_numbers(digit, space, before_digit, above, before_above, total - n);
        if (ends != 0) {
            n += store_block(before_value, v0.value, v1.value, ends, dest + n, total - n >= block_room);
            resume = p + (64 - std::countl_zero(ends));
        }
        if (stop) break;
        // Without a branch: whether a number runs on is as good as random.
        resume = (digit >> 63) != 0 ? resume : p + 64;
        before_digits = d1;
        before_is_digit = is_digit1;
        before_value = v1.value;
        before_digit = digit;
        before_above = above;
        p += 64;
    }
    count = n;
    return resume;
}

TOXWD_AVX2 const std::uint8_t* pnm_avx2_bits(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest,
                                             std::uint64_t room, std::uint32_t width, pnm_bit_state& s) {
    pending_pixels pending{reverse_bits_of_bytes(s.acc) & pnm_bits_below(s.col & 7), s.col & 7, s.out};
    std::uint32_t col = s.col;
    const __m256i one = _mm256_set1_epi8('1');
    // A block writes at most 8 bytes, in two 8-byte stores.
    while (e - p >= 64 && room - (pending.out - s.out) >= 16) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const std::uint64_t ones = bits32(_mm256_cmpeq_epi8(x0, one)) | bits32(_mm256_cmpeq_epi8(x1, one)) << 32;
        const std::uint64_t binary = bits32(_mm256_cmpeq_epi8(_mm256_or_si256(x0, _mm256_set1_epi8(1)), one)) |
                                     bits32(_mm256_cmpeq_epi8(_mm256_or_si256(x1, _mm256_set1_epi8(1)), one)) << 32;
        const std::uint64_t space = bits32(space_bytes(x0)) | bits32(space_bytes(x1)) << 32;
        if ((binary | space) != ~std::uint64_t{0}) break;
        // Where the row ends in this block, its pixels but the last, which
        // the byte loop takes to end the row: it is called a byte at a time
        // until then, so stopping short of the block would cost a call a byte.
        std::uint64_t taken = binary;
        unsigned advance = 64;
        const bool row_ends = width - col <= static_cast<unsigned>(std::popcount(binary));
        if (row_ends) {
            const unsigned before_last = width - col - 1;
            if (before_last == 0) break;
            advance =
                static_cast<unsigned>(std::countr_zero(_pdep_u64(std::uint64_t{1} << (before_last - 1), binary))) + 1;
            taken &= pnm_bits_below(advance);
        }
        pending.add(ones, taken, dest);
        col += static_cast<std::uint32_t>(std::popcount(taken));
        p += advance;
        if (row_ends) break;
    }
    s.out = pending.out;
    s.col = col;
    s.acc = static_cast<unsigned>(reverse_bits_of_bytes(pending.bits & pnm_bits_below(pending.have)) & 0xFFu);
    return p;
}

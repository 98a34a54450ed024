// Plain rasters 64 bytes a step in one register, for processors with AVX-512
// (F, BW, VBMI and VBMI2) and BMI2: compares give the masks of digits and
// white space directly; byte permutes bring each digit the one or two before
// it, across the edge with the block before; the values of all numbers of up
// to three digits are computed at once, one in the byte of each number's last
// digit; one compression packs those bytes into the samples. The steps and
// their stops are those of the AVX2 kernel (pnm_scan_avx2.cpp), which the
// tests compare with reading byte by byte.
// Compiled only for x86-64 targets whose compiler has these instructions (the
// build's TOXWD_HAVE_AVX512); its functions carry their own target, so the
// rest of the program runs on any x86 processor.
#include "imagelib/pnm/pnm_scan.h"

#include <bit>
#include <immintrin.h>

#define TOXWD_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,avx2,bmi2")))

namespace {

// The 64 bytes of `x` moved up by N places, the last N of `before` in front.
template <int N>
TOXWD_AVX512 inline __m512i after(__m512i before, __m512i x) {
    alignas(64) static constexpr auto index = [] {
        struct {
            unsigned char bytes[64];
        } table{};
        // Bytes 0 to 63 pick from `before`, 64 to 127 from `x`.
        for (int i = 0; i < 64; ++i) table.bytes[i] = static_cast<unsigned char>(64 + i - N);
        return table;
    }();
    return _mm512_permutex2var_epi8(before, _mm512_load_si512(index.bytes), x);
}

// Ten and a hundred times each digit, the table repeated in every 16-byte
// lane; 255 stands for 300 and more.
struct digit_lane_tables {
    alignas(64) unsigned char times10[64];
    alignas(64) unsigned char times100[64];
};
constexpr digit_lane_tables make_lane_tables() {
    digit_lane_tables t{};
    for (int i = 0; i < 64; ++i) {
        const int digit = i % 16;
        t.times10[i] = static_cast<unsigned char>(digit < 10 ? 10 * digit : 0);
        t.times100[i] = static_cast<unsigned char>(digit < 3 ? 100 * digit : digit < 10 ? 255 : 0);
    }
    return t;
}
constexpr digit_lane_tables lane_tables = make_lane_tables();

// A block's digits and white space, their values (`d`, zero where no
// digit), and in the byte of each digit the value of the digits up to it
// (the last three, modulo 256) with whether that is above maxval or 255.
// The digit two bytes before counts where the byte before is a digit too;
// the block before gives its digit values and digits.
struct block_values {
    std::uint64_t digit, space, above;
    __m512i d, value;
};

TOXWD_AVX512 inline block_values values_of(const std::uint8_t* p, __m512i before_digits, std::uint64_t before_digit,
                                           __m512i limit) {
    const __m512i zero_char = _mm512_set1_epi8('0');
    // Times ten and a hundred by table, in each 16-byte lane: digits are below 16.
    const __m512i times10 = _mm512_load_si512(lane_tables.times10);
    const __m512i times100 = _mm512_load_si512(lane_tables.times100);
    const __m512i x = _mm512_loadu_si512(p);
    block_values b;
    b.digit = _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, zero_char), _mm512_set1_epi8(9));
    b.space = _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('\t')), _mm512_set1_epi8(4)) |
              _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(' '));
    b.d = _mm512_maskz_sub_epi8(b.digit, x, zero_char);
    const __m512i tens = after<1>(before_digits, b.d);
    const __m512i hundreds = _mm512_maskz_mov_epi8(b.digit << 1 | before_digit >> 63, after<2>(before_digits, b.d));
    const __m512i low = _mm512_add_epi8(b.d, _mm512_shuffle_epi8(times10, tens));  // at most 99
    const __m512i high = _mm512_shuffle_epi8(times100, hundreds);                  // 255 for 300 and more
    b.value = _mm512_add_epi8(low, high);
    b.above = _mm512_cmpneq_epi8_mask(_mm512_adds_epu8(low, high), b.value) |
              _mm512_cmpeq_epi8_mask(high, _mm512_set1_epi8(-1)) | _mm512_cmpgt_epu8_mask(b.value, limit);
    return b;
}

}  // namespace

// Blocks follow each other at a fixed stride, as in the AVX2 kernel: a number
// that runs on into the next block is completed there from the bytes carried
// over, and taken at the white space that ends it, its value being in the
// byte before.
TOXWD_AVX512 const std::uint8_t* pnm_avx512_samples8(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest,
                                                     std::uint64_t& count, std::uint64_t total, std::uint32_t maxval) {
    const __m512i limit = _mm512_set1_epi8(static_cast<char>(maxval));
    // From the block before: its digit values and values, and its masks. p
    // is not inside a number: nothing before it.
    __m512i before_digits = _mm512_setzero_si512();
    __m512i before_value = _mm512_setzero_si512();
    std::uint64_t before_digit = 0;
    std::uint64_t before_above = 0;
    // Where the byte loop may go on: never inside a number, nothing before it
    // left untaken.
    const std::uint8_t* resume = p;
    // A local count stays in a register: stores to dest could otherwise alias it.
    std::uint64_t n = count;
    // The samples of a block are stored with a mask, never past the last: the
    // caller's room of a sample per byte read is all they need.
    while (e - p >= 64) {
        const block_values b = values_of(p, before_digits, before_digit, limit);
        const auto [ends, stop] = pnm_block_numbers(b.digit, b.space, before_digit, b.above, before_above, total - n);
        if (ends != 0) {
            const unsigned taken = static_cast<unsigned>(std::popcount(ends));
            const __m512i samples = _mm512_maskz_compress_epi8(ends, after<1>(before_value, b.value));
            _mm512_mask_storeu_epi8(dest + n, pnm_bits_below(taken), samples);
            n += taken;
            resume = p + (64 - std::countl_zero(ends));
        }
        if (stop) break;
        // Without a branch: whether a number runs on is as good as random.
        resume = (b.digit >> 63) != 0 ? resume : p + 64;
        before_digits = b.d;
        before_value = b.value;
        before_digit = b.digit;
        before_above = b.above;
        p += 64;
    }
    count = n;
    return resume;
}

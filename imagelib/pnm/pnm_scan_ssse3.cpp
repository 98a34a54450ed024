// Up to four 8-bit samples converted per shuffle. A table indexed by which
// of 12 bytes are digits says where the whole numbers among them are; one
// shuffle lines their digits up in 32-bit lanes, two multiply-adds weigh
// them, one compare checks them against maxval.
// Compiled only for x86 targets with SSE2 (the build's TOXWD_HAVE_SSE2).
#include "imagelib/pnm/pnm_scan.h"

#include <array>
#include <bit>
#include <cstring>
#include <tmmintrin.h>

namespace {

constexpr unsigned window = 12;           // bytes described by the table's index
constexpr std::uint8_t zero_byte = 0x80;  // a shuffle index that yields 0

struct step {
    std::array<std::uint8_t, 16> shuffle;  // lane j: 0, hundreds, tens, units of number j
    std::uint8_t numbers;                  // whole numbers of 1 to 3 digits, at most 4
    std::uint8_t advance;                  // bytes taken: through the last number's white space
};

// For every pattern of digits (1) and white space (0) among 12 bytes: the
// numbers that end, white space after them, within the 12 bytes. It stops at
// a number of more than three digits, which the caller takes another way.
struct step_table {
    std::array<step, 1u << window> steps{};
    // The advances and counts again, alone: 4 KiB each that stay in the
    // first-level cache, for the chains of steps (where the next starts,
    // where its samples go) that wait on them.
    std::array<std::uint8_t, 1u << window> advance{};
    std::array<std::uint8_t, 1u << window> numbers{};
    step_table() {
        for (unsigned mask = 0; mask < (1u << window); ++mask) {
            step& s = steps[mask];
            s.shuffle.fill(zero_byte);
            unsigned i = 0;
            unsigned taken = 0;
            while (i < window && s.numbers < 4) {
                if (((mask >> i) & 1u) == 0) {
                    ++i;
                    continue;
                }
                const unsigned start = i;
                while (i < window && ((mask >> i) & 1u) != 0) ++i;
                if (i == window || i - start > 3) {
                    i = start;
                    break;
                }
                for (unsigned k = 0; k < i - start; ++k)
                    s.shuffle[4 * s.numbers + 3 - k] = static_cast<std::uint8_t>(i - 1 - k);
                ++s.numbers;
                ++i;  // the white space after the number
                taken = i;
            }
            // With no whole number, white space up to the first digit.
            if (s.numbers == 0) taken = i;
            s.advance = static_cast<std::uint8_t>(taken);
            advance[mask] = s.advance;
            numbers[mask] = s.numbers;
        }
    }
};

// One step at p: the numbers of the 12 bytes whose digit pattern chose `s`
// converted, checked and stored at dest (4 bytes written, s.numbers of them
// samples). False, with nothing counted, when one is above maxval.
__attribute__((target("ssse3"))) inline bool convert_step(const step& s, const std::uint8_t* p, std::uint8_t* dest,
                                                          __m128i limit) {
    const __m128i weights = _mm_set1_epi32(0x010A6400);  // bytes 0, 100, 10, 1
    const __m128i pack = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
    const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.shuffle.data()));
    const __m128i lined_up = _mm_shuffle_epi8(d, shuffle);
    const __m128i values = _mm_madd_epi16(_mm_maddubs_epi16(lined_up, weights), _mm_set1_epi16(1));
    const unsigned above = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(values, limit))));
    if ((above & ((1u << s.numbers) - 1)) != 0) return false;
    // Bytes past the step's numbers are overwritten by the next step's.
    const std::int32_t packed = _mm_cvtsi128_si32(_mm_shuffle_epi8(values, pack));
    std::memcpy(dest, &packed, 4);
    return true;
}

constexpr unsigned pattern = (1u << window) - 1;

// Where a run of steps stands: the next byte, and the samples stored.
struct samples_at {
    const std::uint8_t* p;
    std::uint64_t count;
};

// Whole 64-byte blocks, classified at once; the steps then only shift the
// block's digit mask, so each waits for the step before it just to learn
// where it starts, not for its bytes to be loaded and classified. Steps read
// 16 bytes from up to 52 bytes in, and store 4 bytes of samples: `dest` has
// room for a sample per input byte left, and at least 72 are. `done` is set
// when it stopped at something it does not take, or with fewer than four
// samples wanted.
__attribute__((target("ssse3"))) samples_at take_blocks(const step_table& table, samples_at at, const std::uint8_t* e,
                                                        std::uint8_t* dest, std::uint64_t total, __m128i limit,
                                                        bool& done) {
    // A local count stays in a register: stores to dest could otherwise alias it.
    const std::uint8_t* p = at.p;
    std::uint64_t n = at.count;
    while (e - p >= 72) {
        const pnm_byte_masks m = pnm_classify64_sse2(p);
        const std::uint64_t other = ~(m.digit | m.space);
        const unsigned usable = other == 0 ? 64 : static_cast<unsigned>(std::countr_zero(other));
        unsigned pos = 0;
        while (pos + window <= usable && total - n >= 4) {
            const unsigned index = static_cast<unsigned>(m.digit >> pos) & pattern;
            const unsigned advance = table.advance[index];
            if (advance == 0) break;
            const unsigned numbers = table.numbers[index];
            if (numbers != 0) {
                if (!convert_step(table.steps[index], p + pos, dest + n, limit)) break;
                n += numbers;
            }
            pos += advance;
        }
        if (pos + window <= usable || usable < 64 || total - n < 4) {  // stopped, or a byte it does not take is near
            done = true;
            return {p + pos, n};
        }
        p += pos;
    }
    return {p, n};
}

// The last bytes a window at a time; here only as many bytes as samples are
// stored.
__attribute__((target("ssse3"))) samples_at take_tail(const step_table& table, samples_at at, const std::uint8_t* e,
                                                      std::uint8_t* dest, std::uint64_t total, __m128i limit) {
    const std::uint8_t* p = at.p;
    std::uint64_t n = at.count;
    std::uint8_t samples[4];
    while (e - p >= 16 && total - n >= 4) {
        const pnm_classes16 c = pnm_classify16_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const unsigned digits = static_cast<unsigned>(pnm_bits16(c.digit)) & pattern;
        const unsigned spaces = static_cast<unsigned>(pnm_bits16(c.space)) & pattern;
        if ((digits | spaces) != pattern) break;  // a byte that belongs to neither
        const step& s = table.steps[digits];
        if (s.advance == 0) break;
        if (s.numbers != 0) {
            if (!convert_step(s, p, samples, limit)) break;
            std::memcpy(dest + n, samples, s.numbers);
            n += s.numbers;
        }
        p += s.advance;
    }
    return {p, n};
}

}  // namespace

__attribute__((target("ssse3"))) const std::uint8_t* pnm_ssse3_samples8(const std::uint8_t* p, const std::uint8_t* e,
                                                                        std::uint8_t* dest, std::uint64_t& count,
                                                                        std::uint64_t total, std::uint32_t maxval) {
    static const step_table table;
    const __m128i limit = _mm_set1_epi32(static_cast<int>(maxval));
    bool done = false;
    samples_at at = take_blocks(table, {p, count}, e, dest, total, limit, done);
    if (!done) at = take_tail(table, at, e, dest, total, limit);
    count = at.count;
    return at.p;
}

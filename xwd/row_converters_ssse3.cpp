// DirectColor words from 8-bit RGB with one shuffle per four pixels, and
// from full-range 16-bit RGB with four shuffles and a compare per four, for
// processors with SSSE3; the plain converter in row_converters.cpp is the
// reference and the fallback.
// Compiled only for x86 targets with SSE2 (the build's TOXWD_HAVE_SSE2).
#include "xwd/row_kernels.h"

#include <tmmintrin.h>

__attribute__((target("ssse3"))) std::size_t xwd_ssse3_direct_rgb8(const std::uint8_t* s, std::size_t k,
                                                                   std::uint8_t* d) {
    // Pixel j's R, G, B (bytes 3j..3j+2 of a 12-byte group) become bytes
    // 4j+1..4j+3 of its word; byte 4j, the word's top, is 0 (index 0x80).
    const __m128i spread = _mm_setr_epi8(-128, 0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11);
    std::size_t i = 0;
    // Each load takes 16 bytes of which 12 are used: the last four pixels
    // of the span go the plain way, so no load reaches past its end.
    for (; i + 22 <= k; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i + 12));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i + 24));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i + 36));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), _mm_shuffle_epi8(a, spread));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i + 16), _mm_shuffle_epi8(b, spread));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i + 32), _mm_shuffle_epi8(c, spread));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i + 48), _mm_shuffle_epi8(e, spread));
    }
    for (; i + 6 <= k; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i)), spread));
    return i;
}

__attribute__((target("ssse3"))) std::size_t xwd_ssse3_direct_rgb16_full(const std::uint8_t* s, std::size_t k,
                                                                         std::uint8_t* d) {
    // Of two pixels' 12 bytes, the high bytes of R, G, B to bytes 1-3 and
    // 5-7, and the low bytes likewise; the rest 0. The second pair's
    // shuffles fill bytes 8-15.
    const __m128i high_first =
        _mm_setr_epi8(-128, 0, 2, 4, -128, 6, 8, 10, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i low_first =
        _mm_setr_epi8(-128, 1, 3, 5, -128, 7, 9, 11, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i high_second =
        _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 2, 4, -128, 6, 8, 10);
    const __m128i low_second =
        _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, 1, 3, 5, -128, 7, 9, 11);
    const __m128i ones = _mm_set1_epi8(-1);
    std::size_t i = 0;
    // The second load reads 4 bytes past the 24 used: the span's last
    // pixel goes the plain way.
    for (; i + 5 <= k; i += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 6 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 6 * i + 12));
        const __m128i high = _mm_or_si128(_mm_shuffle_epi8(a, high_first), _mm_shuffle_epi8(b, high_second));
        const __m128i low = _mm_or_si128(_mm_shuffle_epi8(a, low_first), _mm_shuffle_epi8(b, low_second));
        // s * 255 / 65535 rounded down is high - 1 where low < high, else
        // high: low < high exactly where max(low, high) != low.
        const __m128i low_below = _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(low, high), low), ones);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), _mm_add_epi8(high, low_below));
    }
    return i;
}

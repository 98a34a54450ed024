// DirectColor words from 8-bit RGB with one shuffle per four pixels, for
// processors with SSSE3; the plain converter in row_converters.cpp is the
// reference and the fallback.
#include "xwd/row_converters_simd.h"

#if defined(TOXWD_HAVE_SSE2) && (defined(__x86_64__) || defined(__i386__))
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

bool xwd_ssse3_supported() { return __builtin_cpu_supports("ssse3"); }

#else

std::size_t xwd_ssse3_direct_rgb8(const std::uint8_t*, std::size_t, std::uint8_t*) { return 0; }

bool xwd_ssse3_supported() { return false; }

#endif

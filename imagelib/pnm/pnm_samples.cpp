#include <algorithm>
#include <bit>
#include <cstring>

#include "imagelib/pnm/pnm_internal.h"
#include "imagelib/system/pm_bytes.h"

std::size_t pnm_find_sample_above(pnm_sample_form form, unsigned maxval, const std::uint8_t* p, std::size_t n) {
    if (form == pnm_sample_form::bits) return n;
    if (!pnm_is_wide(form)) {
        // The maximum first, in a loop that vectorises; the search only when
        // something is wrong.
        std::uint8_t top = 0;
        for (std::size_t i = 0; i < n; ++i) top = std::max(top, p[i]);
        if (top <= maxval) return n;
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] > maxval) return i;
        return n;
    }
    std::uint16_t top = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // A 2-byte load with its bytes swapped: shifts and a max that the
        // compiler keeps in vector registers, half again as fast as
        // assembling each sample from two byte loads.
        for (std::size_t i = 0; i + 1 < n; i += 2) {
            std::uint16_t v;
            std::memcpy(&v, p + i, 2);
            top = std::max(top, static_cast<std::uint16_t>(v << 8 | v >> 8));
        }
    } else {
        for (std::size_t i = 0; i + 1 < n; i += 2)
            top = std::max(top, static_cast<std::uint16_t>(pm_load_big16(p + i)));
    }
    if (top <= maxval) return n;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        if (pm_load_big16(p + i) > maxval) return i;
    return n;
}

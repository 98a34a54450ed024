// Sample layout: a shape's sample form and sizes, and the samples of a
// raster above its maxval.
#include <algorithm>
#include <bit>
#include <cstring>

#include "imagelib/pnm/pnm_internal.h"
#include "imagelib/system/pm_bytes.h"

void pnm_set_shape(pnm_shape& img, pnm_family family, std::uint32_t width, std::uint32_t height, unsigned maxval) {
    img.family = family;
    img.width = width;
    img.height = height;
    img.maxval = maxval;
    const bool wide = maxval > 255;
    switch (family) {
        case pnm_family::bilevel:
            img.form = pnm_sample_form::bits;
            break;
        case pnm_family::grey:
            img.form = wide ? pnm_sample_form::grey16 : pnm_sample_form::grey8;
            break;
        case pnm_family::colour:
            img.form = wide ? pnm_sample_form::rgb16 : pnm_sample_form::rgb8;
            break;
    }
    img.row_bytes = pnm_span_bytes(img.form, width);
    if (__builtin_mul_overflow(img.row_bytes, std::uint64_t{height}, &img.raster_bytes)) img.raster_bytes = UINT64_MAX;
}

std::uint64_t pnm_span_bytes(pnm_sample_form form, std::uint64_t pixels) {
    switch (form) {
        case pnm_sample_form::bits:
            return (pixels + 7) / 8;
        case pnm_sample_form::grey8:
            return pixels;
        case pnm_sample_form::grey16:
            return pixels * 2;
        case pnm_sample_form::rgb8:
            return pixels * 3;
        case pnm_sample_form::rgb16:
            return pixels * 6;
    }
    return 0;
}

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

bool pnm_samples_can_exceed(const pnm_image& img) {
    switch (img.form) {
        case pnm_sample_form::bits:
            return false;
        case pnm_sample_form::grey8:
        case pnm_sample_form::rgb8:
            return img.maxval < 255;
        case pnm_sample_form::grey16:
        case pnm_sample_form::rgb16:
            return img.maxval < 65535;
    }
    return true;
}

// Span converters: one tight loop per pair of raster sample form and pixel format,
// chosen once per dump; the row walk then only calls the one chosen. Those
// with versions for processor levels come from the level's record of
// kernels (row_kernels.h).
#include <bit>
#include <cstring>
#include <string>

#include "imagelib/system/pm.h"
#include "imagelib/system/pm_bytes.h"
#include "imagelib/system/pm_settings.h"
#include "xwd/row_kernels.h"
#include "xwd/xwd.h"

namespace {

using converter = xwd_span_converter;

// s * limit / maxval, rounded down, for every sample value.
std::vector<std::uint16_t> scale_table(unsigned maxval, std::uint32_t limit) {
    std::vector<std::uint16_t> t(maxval + 1u);
    for (std::uint64_t s = 0; s <= maxval; ++s) t[s] = static_cast<std::uint16_t>(s * limit / maxval);
    return t;
}

// DirectColor words 0x00RRGGBB, most significant byte first, from 8-bit
// samples already in 0..255. On a little-endian machine four pixels come from
// three 4-byte loads: each word, shifted up a byte, lies in memory as 0, R, G, B.
void direct_rgb8_copy(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 4 <= k; i += 4) {
            std::uint32_t a, b, c;
            std::memcpy(&a, s + 3 * i, 4);
            std::memcpy(&b, s + 3 * i + 4, 4);
            std::memcpy(&c, s + 3 * i + 8, 4);
            const std::uint32_t word[4] = {(a & 0xFFFFFFu) << 8, (a >> 24 | (b & 0xFFFFu) << 8) << 8,
                                           (b >> 16 | (c & 0xFFu) << 16) << 8, (c >> 8) << 8};
            std::memcpy(d + 4 * i, word, 16);
        }
    }
    for (; i < k; ++i) {
        d[4 * i] = 0;
        d[4 * i + 1] = s[3 * i];
        d[4 * i + 2] = s[3 * i + 1];
        d[4 * i + 3] = s[3 * i + 2];
    }
}

#if defined(TOXWD_HAVE_SSE2)
void direct_rgb8_copy_ssse3(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const std::size_t done = xwd_ssse3_direct_rgb8(s, k, d);
    direct_rgb8_copy(s + 3 * done, k - done, d + 4 * done, plan);
}
#endif

void direct_rgb8(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const std::uint16_t* lut = plan.scale.data();
    for (std::size_t i = 0; i < k; ++i) {
        d[4 * i] = 0;
        d[4 * i + 1] = static_cast<std::uint8_t>(lut[s[3 * i]]);
        d[4 * i + 2] = static_cast<std::uint8_t>(lut[s[3 * i + 1]]);
        d[4 * i + 3] = static_cast<std::uint8_t>(lut[s[3 * i + 2]]);
    }
}

void direct_rgb16(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const std::uint16_t* lut = plan.scale.data();
    for (std::size_t i = 0; i < k; ++i, s += 6, d += 4) {
        d[0] = 0;
        d[1] = static_cast<std::uint8_t>(lut[pm_load_big16(s)]);
        d[2] = static_cast<std::uint8_t>(lut[pm_load_big16(s + 2)]);
        d[3] = static_cast<std::uint8_t>(lut[pm_load_big16(s + 4)]);
    }
}

// A full-range 16-bit sample s = 256 h + l scaled to 8 bits, s * 255 / 65535
// rounded down, is floor(s / 257) = h - (h - l) / 257: h when l >= h, else
// h - 1. No table, no division, two bytes and a comparison.
inline std::uint8_t level8_of_full16(const std::uint8_t* p) { return static_cast<std::uint8_t>(p[0] - (p[1] < p[0])); }

void direct_rgb16_full(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    for (std::size_t i = 0; i < k; ++i, s += 6, d += 4) {
        d[0] = 0;
        d[1] = level8_of_full16(s);
        d[2] = level8_of_full16(s + 2);
        d[3] = level8_of_full16(s + 4);
    }
}

#if defined(TOXWD_HAVE_SSE2)
void direct_rgb16_full_ssse3(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const std::size_t done = xwd_ssse3_direct_rgb16_full(s, k, d);
    direct_rgb16_full(s + 6 * done, k - done, d + 4 * done, plan);
}
#endif

void direct_grey16_full(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    for (std::size_t i = 0; i < k; ++i, d += 4) {
        const std::uint8_t v = level8_of_full16(s + 2 * i);
        d[0] = 0;
        d[1] = v;
        d[2] = v;
        d[3] = v;
    }
}

void grey16_full_to8(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    for (std::size_t i = 0; i < k; ++i) d[i] = level8_of_full16(s + 2 * i);
}

template <bool Wide>
void direct_grey(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const std::uint16_t* lut = plan.scale.data();
    for (std::size_t i = 0; i < k; ++i, d += 4) {
        auto v = static_cast<std::uint8_t>(lut[Wide ? pm_load_big16(s + 2 * i) : s[i]]);
        d[0] = 0;
        d[1] = v;
        d[2] = v;
        d[3] = v;
    }
}

// Raster bits are 1 = black; black is word 0, white 0x00FFFFFF.
void direct_bits(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    for (std::size_t i = 0; i < k; ++i, d += 4) {
        std::uint8_t v = ((s[i >> 3] >> (7 - (i & 7))) & 1u) ? 0 : 255;
        d[0] = 0;
        d[1] = v;
        d[2] = v;
        d[3] = v;
    }
}

// Bilevel StaticGray pixels are the raster's bits (1 = black); the unused low
// bits of a row's last byte are cleared.
void grey_bits(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    std::size_t n = (k + 7) / 8;
    std::memcpy(d, s, n);
    if (k % 8 != 0) d[n - 1] &= static_cast<std::uint8_t>(0xFF00u >> (k % 8));
}

// One byte per pixel: 1 for black, 0 for white.
void index_bits(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    for (std::size_t i = 0; i < k; ++i) d[i] = (s[i >> 3] >> (7 - (i & 7))) & 1u;
}

// Greys already at the dump's levels and slot width.
template <std::size_t Bytes>
void grey_copy(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    std::memcpy(d, s, k * Bytes);
}

// Greys through the scaling table into slots of Bpp bits.
template <bool Wide, std::uint32_t Bpp>
void grey_map(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const std::uint16_t* lut = plan.scale.data();
    auto level = [&](std::size_t i) -> unsigned { return lut[Wide ? pm_load_big16(s + 2 * i) : s[i]]; };
    if constexpr (Bpp == 16) {
        for (std::size_t i = 0; i < k; ++i) {
            pm_store_big16(d + 2 * i, level(i));
        }
    } else if constexpr (Bpp == 8) {
        for (std::size_t i = 0; i < k; ++i) d[i] = static_cast<std::uint8_t>(level(i));
    } else if constexpr (Bpp == 4) {
        for (std::size_t i = 0; i + 1 < k; i += 2) d[i / 2] = static_cast<std::uint8_t>(level(i) << 4 | level(i + 1));
        if (k % 2 != 0) d[k / 2] = static_cast<std::uint8_t>(level(k - 1) << 4);
    } else {
        static_assert(Bpp == 1);
        std::memset(d, 0, (k + 7) / 8);
        for (std::size_t i = 0; i < k; ++i) d[i >> 3] |= static_cast<std::uint8_t>(level(i) << (7 - (i & 7)));
    }
}

template <bool Wide>
converter grey_map_for(std::uint32_t bpp) {
    switch (bpp) {
        case 1:
            return grey_map<Wide, 1>;
        case 4:
            return grey_map<Wide, 4>;
        case 8:
            return grey_map<Wide, 8>;
        case 16:
            return grey_map<Wide, 16>;
    }
    pm_cannot_happen("no grey slot of " + std::to_string(bpp) + " bits");
}

converter pick_direct(xwd_plan& plan, pnm_sample_form form, unsigned maxval) {
    const xwd_row_kernels& kernels = xwd_row_kernels_for(pm_settings_in_force().cpu);
    if ((form == pnm_sample_form::rgb8 && maxval == 255) || (form == pnm_sample_form::rgb16 && maxval == 65535))
        return form == pnm_sample_form::rgb8 ? kernels.direct_rgb8_full : kernels.direct_rgb16_full;
    if (form == pnm_sample_form::grey16 && maxval == 65535) return direct_grey16_full;
    if (form != pnm_sample_form::bits) plan.scale = scale_table(maxval, 255);
    switch (form) {
        case pnm_sample_form::rgb8:
            return direct_rgb8;
        case pnm_sample_form::rgb16:
            return direct_rgb16;
        case pnm_sample_form::grey8:
            return direct_grey<false>;
        case pnm_sample_form::grey16:
            return direct_grey<true>;
        case pnm_sample_form::bits:
            return direct_bits;
    }
    return nullptr;
}

// Greys, as StaticGray or as PseudoColor over the same grey map.
converter pick_grey(xwd_plan& plan, pnm_sample_form form, unsigned maxval, std::uint32_t sample_limit) {
    const std::uint32_t bpp = plan.header.bits_per_pixel;
    if (form == pnm_sample_form::bits) return bpp == 1 ? grey_bits : index_bits;
    const bool wide = pnm_is_wide(form);
    if (maxval == sample_limit && bpp == (wide ? 16u : 8u)) return wide ? grey_copy<2> : grey_copy<1>;
    if (wide && maxval == 65535 && sample_limit == 255 && bpp == 8) return grey16_full_to8;
    plan.scale = scale_table(maxval, sample_limit);
    return wide ? grey_map_for<true>(bpp) : grey_map_for<false>(bpp);
}

}  // namespace

const xwd_row_kernels& xwd_row_kernels_for(pm_cpu_level level) {
    static constexpr auto tables =
        pm_kernel_tables(xwd_row_kernels{direct_rgb8_copy, direct_rgb16_full},
                         []([[maybe_unused]] pm_cpu_level at, [[maybe_unused]] xwd_row_kernels& k) {
#if defined(TOXWD_HAVE_SSE2)
                             if (at == pm_cpu_level::ssse3) {
                                 k.direct_rgb8_full = direct_rgb8_copy_ssse3;
                                 k.direct_rgb16_full = direct_rgb16_full_ssse3;
                             }
#endif
                         });
    return tables[static_cast<std::size_t>(level)];
}

void xwd_pick_converter(xwd_plan& plan, const pnm_image& image, std::uint32_t sample_limit) {
    if (plan.header.visual_class == static_cast<std::uint32_t>(visual_mode::direct_color))
        plan.convert = pick_direct(plan, image.form, image.maxval);
    else
        plan.convert = pick_grey(plan, image.form, image.maxval, sample_limit);
}

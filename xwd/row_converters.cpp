// Span converters: one tight loop per pair of raster layout and pixel format,
// chosen once per dump; the row walk then only calls the one chosen.
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "xwd/xwd.h"

namespace {

using converter = xwd_span_converter;

// s * limit / maxval, rounded down, for every sample value.
std::vector<std::uint16_t> scale_table(unsigned maxval, std::uint32_t limit) {
    std::vector<std::uint16_t> t(maxval + 1u);
    for (std::uint64_t s = 0; s <= maxval; ++s) t[s] = static_cast<std::uint16_t>(s * limit / maxval);
    return t;
}

inline unsigned sample16(const std::uint8_t* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// DirectColor words 0x00RRGGBB, most significant byte first, from 8-bit
// samples already in 0..255. On a little-endian machine four pixels come from
// three 4-byte loads: each word, shifted up a byte, lies in memory as 0, R, G, B.
bool direct_rgb8_copy(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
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
    return false;
}

bool direct_rgb8(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const std::uint16_t* lut = plan.scale.data();
    for (std::size_t i = 0; i < k; ++i) {
        d[4 * i] = 0;
        d[4 * i + 1] = static_cast<std::uint8_t>(lut[s[3 * i]]);
        d[4 * i + 2] = static_cast<std::uint8_t>(lut[s[3 * i + 1]]);
        d[4 * i + 3] = static_cast<std::uint8_t>(lut[s[3 * i + 2]]);
    }
    return false;
}

bool direct_rgb16(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const std::uint16_t* lut = plan.scale.data();
    for (std::size_t i = 0; i < k; ++i, s += 6, d += 4) {
        d[0] = 0;
        d[1] = static_cast<std::uint8_t>(lut[sample16(s)]);
        d[2] = static_cast<std::uint8_t>(lut[sample16(s + 2)]);
        d[3] = static_cast<std::uint8_t>(lut[sample16(s + 4)]);
    }
    return false;
}

template <bool Wide>
bool direct_gray(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const std::uint16_t* lut = plan.scale.data();
    for (std::size_t i = 0; i < k; ++i, d += 4) {
        auto v = static_cast<std::uint8_t>(lut[Wide ? sample16(s + 2 * i) : s[i]]);
        d[0] = 0;
        d[1] = v;
        d[2] = v;
        d[3] = v;
    }
    return false;
}

// Raster bits are 1 = black; black is word 0, white 0x00FFFFFF.
bool direct_bits(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    for (std::size_t i = 0; i < k; ++i, d += 4) {
        std::uint8_t v = ((s[i >> 3] >> (7 - (i & 7))) & 1u) ? 0 : 255;
        d[0] = 0;
        d[1] = v;
        d[2] = v;
        d[3] = v;
    }
    return false;
}

// Bilevel StaticGray pixels are the raster's bits (1 = black); the unused low
// bits of a row's last byte are cleared.
bool gray_bits(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    std::size_t n = (k + 7) / 8;
    std::memcpy(d, s, n);
    if (k % 8 != 0) d[n - 1] &= static_cast<std::uint8_t>(0xFF00u >> (k % 8));
    return false;
}

// One byte per pixel: 1 for black, 0 for white.
bool index_bits(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    for (std::size_t i = 0; i < k; ++i) d[i] = (s[i >> 3] >> (7 - (i & 7))) & 1u;
    return false;
}

// Greys already at the dump's levels and slot width.
template <std::size_t Bytes>
bool gray_copy(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan&) {
    std::memcpy(d, s, k * Bytes);
    return false;
}

// Greys through the scaling table into slots of Bpp bits.
template <bool Wide, std::uint32_t Bpp>
bool gray_map(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const std::uint16_t* lut = plan.scale.data();
    auto level = [&](std::size_t i) -> unsigned { return lut[Wide ? sample16(s + 2 * i) : s[i]]; };
    if constexpr (Bpp == 16) {
        for (std::size_t i = 0; i < k; ++i) {
            unsigned v = level(i);
            d[2 * i] = static_cast<std::uint8_t>(v >> 8);
            d[2 * i + 1] = static_cast<std::uint8_t>(v);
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
    return false;
}

template <bool Wide>
converter gray_map_for(std::uint32_t bpp) {
    switch (bpp) {
        case 1: return gray_map<Wide, 1>;
        case 4: return gray_map<Wide, 4>;
        case 8: return gray_map<Wide, 8>;
        case 16: return gray_map<Wide, 16>;
    }
    throw std::logic_error("no grey slot of " + std::to_string(bpp) + " bits");
}

// Whether any of the `k` PseudoColor pixels at d (8 or 16 bits) is all ones:
// the last position of a full colormap, or a colour missing from the table.
bool any_all_ones(const std::uint8_t* d, std::size_t k, std::uint32_t bpp) {
    if (bpp == 8) return std::memchr(d, 0xFF, k) != nullptr;
    unsigned both = 0;
    for (std::size_t i = 0; i < k; ++i) both |= (d[2 * i] & d[2 * i + 1]) == 0xFF;
    return both != 0;
}

// Positions come from the direct table, one or two bytes each, stored one
// above the position; keys are made four pixels at a time. A colour missing
// from the table (stored 0) comes out as a pixel of all ones.
template <typename Position, std::uint32_t Bpp>
bool pseudo_rgb8(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const auto* pos = reinterpret_cast<const Position*>(plan.table->positions.data);
    std::size_t i = 0;
    if constexpr (Bpp == 8) {
        // The stored bytes as they are, then one pass that vectorises takes
        // 1 from each and notes a 0 (cheaper than a subtraction per lookup).
        for (std::uint32_t key[4]; i + 4 <= k; i += 4) {
            ppm_keys_rgb8x4(s + 3 * i, key);
            for (int j = 0; j < 4; ++j) d[i + j] = static_cast<std::uint8_t>(pos[key[j]]);
        }
        for (; i < k; ++i) d[i] = static_cast<std::uint8_t>(pos[ppm_key_rgb8(s + 3 * i)]);
        std::uint8_t zero = 0;
        for (i = 0; i < k; ++i) {
            zero |= static_cast<std::uint8_t>(d[i] == 0);
            d[i] = static_cast<std::uint8_t>(d[i] - 1);
        }
        return zero != 0;
    } else {
        for (; i < k; ++i) {
            const unsigned v = pos[ppm_key_rgb8(s + 3 * i)] - 1u;
            d[2 * i] = static_cast<std::uint8_t>(v >> 8);
            d[2 * i + 1] = static_cast<std::uint8_t>(v);
        }
        return any_all_ones(d, k, Bpp);
    }
}

// 16-bit samples: the hash, unless every colour fits 8 bits and the table is
// direct; the position goes out in one or two bytes. A colour missing from
// the table (ppm_not_found) comes out as a pixel of all ones.
template <bool Direct, std::uint32_t Bpp>
bool pseudo_rgb16(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const xwd_plan& plan) {
    const colorhash_table& t = *plan.table;
    for (std::size_t i = 0; i < k; ++i, s += 6) {
        std::uint32_t v;
        if constexpr (Direct)
            v = ppm_lookupcolor(t, {static_cast<std::uint16_t>(sample16(s)), static_cast<std::uint16_t>(sample16(s + 2)),
                                    static_cast<std::uint16_t>(sample16(s + 4))});
        else
            v = ppm_lookup_key48(t, ppm_key_rgb16(s));
        if constexpr (Bpp == 8) {
            d[i] = static_cast<std::uint8_t>(v);
        } else {
            d[2 * i] = static_cast<std::uint8_t>(v >> 8);
            d[2 * i + 1] = static_cast<std::uint8_t>(v);
        }
    }
    return any_all_ones(d, k, Bpp);
}

converter pick_direct(xwd_plan& plan, pnm_layout layout) {
    if (layout == pnm_layout::rgb8 && plan.maxval == 255) return direct_rgb8_copy;
    if (layout != pnm_layout::bits) plan.scale = scale_table(plan.maxval, 255);
    switch (layout) {
        case pnm_layout::rgb8: return direct_rgb8;
        case pnm_layout::rgb16: return direct_rgb16;
        case pnm_layout::gray8: return direct_gray<false>;
        case pnm_layout::gray16: return direct_gray<true>;
        case pnm_layout::bits: return direct_bits;
    }
    return nullptr;
}

converter pick_pseudo_colour(const xwd_plan& plan, pnm_layout layout) {
    const bool one_byte = plan.header.bits_per_pixel == 8;
    const colorhash_table& t = *plan.table;
    if (layout == pnm_layout::rgb8) {
        if (t.wide_positions) return one_byte ? pseudo_rgb8<std::uint16_t, 8> : pseudo_rgb8<std::uint16_t, 16>;
        return one_byte ? pseudo_rgb8<std::uint8_t, 8> : pseudo_rgb8<std::uint8_t, 16>;
    }
    if (t.present.data != nullptr) return one_byte ? pseudo_rgb16<true, 8> : pseudo_rgb16<true, 16>;
    return one_byte ? pseudo_rgb16<false, 8> : pseudo_rgb16<false, 16>;
}

// Greys, as StaticGray or as PseudoColor over the same grey map.
converter pick_grey(xwd_plan& plan, pnm_layout layout, std::uint32_t sample_limit) {
    const std::uint32_t bpp = plan.header.bits_per_pixel;
    if (layout == pnm_layout::bits) return bpp == 1 ? gray_bits : index_bits;
    const bool wide = pnm_is_wide(layout);
    if (plan.maxval == sample_limit && bpp == (wide ? 16u : 8u)) return wide ? gray_copy<2> : gray_copy<1>;
    plan.scale = scale_table(plan.maxval, sample_limit);
    return wide ? gray_map_for<true>(bpp) : gray_map_for<false>(bpp);
}

}  // namespace

void xwd_check_colours(const xwd_plan& plan, const pnm_image& image, const std::uint8_t* s, const std::uint8_t* d,
                       std::size_t k, std::uint64_t y, std::uint64_t x) {
    const colorhash_table& t = *plan.table;
    const std::uint32_t bpp = plan.header.bits_per_pixel;
    for (std::size_t i = 0; i < k; ++i) {
        if (bpp == 8 ? d[i] != 0xFF : (d[2 * i] & d[2 * i + 1]) != 0xFF) continue;
        std::uint32_t v;
        if (image.layout == pnm_layout::rgb8)
            v = ppm_lookupcolor(t, {s[3 * i], s[3 * i + 1], s[3 * i + 2]});
        else
            v = ppm_lookupcolor(t, {static_cast<std::uint16_t>(sample16(s + 6 * i)),
                                    static_cast<std::uint16_t>(sample16(s + 6 * i + 2)),
                                    static_cast<std::uint16_t>(sample16(s + 6 * i + 4))});
        if (v == ppm_not_found)
            pnm_fail_changed(image, "the colour at row " + std::to_string(y + 1) + ", column " +
                                        std::to_string(x + i + 1) + " was not there when the colours were counted");
    }
}

void xwd_plan_rows(xwd_plan& plan, pnm_layout layout, std::uint32_t sample_limit) {
    if (plan.header.visual_class == static_cast<std::uint32_t>(visual_mode::direct_color))
        plan.convert = pick_direct(plan, layout);
    else if (plan.map == xwd_map::image_colours)
        plan.convert = pick_pseudo_colour(plan, layout);
    else
        plan.convert = pick_grey(plan, layout, sample_limit);
}

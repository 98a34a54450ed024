// Pixel rows: the raster is walked in spans of at most pnm_span_pixels
// pixels, each converted in one tight loop straight into the output buffer.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "xwd/xwd.h"

enum class xwd_row_kind : int {
    direct_rgb8, direct_rgb16, direct_gray8, direct_gray16, direct_bits,
    gray_bits,                     // bilevel StaticGray: the raster's own bits
    index_bits,                    // bilevel PseudoColor: a byte per pixel
    gray_copy,                     // greys already at the dump's depth and slot width
    gray_map,                      // greys through the scaling table
    pseudo_rgb8, pseudo_rgb16,
};

namespace {

using row_kind = xwd_row_kind;

struct row_plan {
    row_kind kind;
    std::vector<std::uint16_t> scale;  // sample -> output level, maxval + 1 entries
};

// s * limit / maxval, rounded down, for every sample value.
std::vector<std::uint16_t> scale_table(unsigned maxval, std::uint32_t limit) {
    std::vector<std::uint16_t> t(maxval + 1u);
    for (std::uint64_t s = 0; s <= maxval; ++s) t[s] = static_cast<std::uint16_t>(s * limit / maxval);
    return t;
}

row_plan plan_rows(const xwd_format& f, const pnm_image& img) {
    row_plan plan{};
    const pnm_layout L = img.layout;
    if (f.mode == visual_mode::direct_color) {
        plan.scale = scale_table(img.maxval, 255);
        switch (L) {
            case pnm_layout::rgb8: plan.kind = row_kind::direct_rgb8; break;
            case pnm_layout::rgb16: plan.kind = row_kind::direct_rgb16; break;
            case pnm_layout::gray8: plan.kind = row_kind::direct_gray8; break;
            case pnm_layout::gray16: plan.kind = row_kind::direct_gray16; break;
            case pnm_layout::bits: plan.kind = row_kind::direct_bits; break;
        }
        return plan;
    }
    if (f.mode == visual_mode::pseudo_color && f.source == xwd_source::colour) {
        plan.kind = L == pnm_layout::rgb8 ? row_kind::pseudo_rgb8 : row_kind::pseudo_rgb16;
        return plan;
    }
    // Greys, as StaticGray or as PseudoColor over the same grey map.
    if (L == pnm_layout::bits) {
        plan.kind = f.bits_per_pixel == 1 ? row_kind::gray_bits : row_kind::index_bits;
        return plan;
    }
    const std::uint32_t sample_bits = pnm_is_wide(L) ? 16 : 8;
    if (img.maxval == f.sample_limit && f.bits_per_pixel == sample_bits) {
        plan.kind = row_kind::gray_copy;
    } else {
        plan.kind = row_kind::gray_map;
        plan.scale = scale_table(img.maxval, f.sample_limit);
    }
    return plan;
}

inline unsigned sample16(const std::uint8_t* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// Writes `k` pixel words 0x00VVVVVV or 0x00RRGGBB, most significant byte first.
void direct_rgb8(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const std::uint16_t* lut, bool identity) {
    if (identity) {
        std::size_t i = 0;
        if constexpr (std::endian::native == std::endian::little) {
            // A key holds R, G, B in its low bytes; shifted up, its bytes
            // are 0, R, G, B in memory.
            for (std::uint32_t key[4]; i + 4 <= k; i += 4) {
                ppm_keys_rgb8x4(s + 3 * i, key);
                for (int j = 0; j < 4; ++j) {
                    const std::uint32_t word = key[j] << 8;
                    std::memcpy(d + 4 * (i + static_cast<std::size_t>(j)), &word, 4);
                }
            }
        }
        for (; i < k; ++i) {
            d[4 * i] = 0;
            d[4 * i + 1] = s[3 * i];
            d[4 * i + 2] = s[3 * i + 1];
            d[4 * i + 3] = s[3 * i + 2];
        }
        return;
    }
    for (std::size_t i = 0; i < k; ++i) {
        d[4 * i] = 0;
        d[4 * i + 1] = static_cast<std::uint8_t>(lut[s[3 * i]]);
        d[4 * i + 2] = static_cast<std::uint8_t>(lut[s[3 * i + 1]]);
        d[4 * i + 3] = static_cast<std::uint8_t>(lut[s[3 * i + 2]]);
    }
}

void direct_rgb16(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const std::uint16_t* lut) {
    for (std::size_t i = 0; i < k; ++i, s += 6, d += 4) {
        d[0] = 0;
        d[1] = static_cast<std::uint8_t>(lut[sample16(s)]);
        d[2] = static_cast<std::uint8_t>(lut[sample16(s + 2)]);
        d[3] = static_cast<std::uint8_t>(lut[sample16(s + 4)]);
    }
}

template <bool Wide>
void direct_gray(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const std::uint16_t* lut) {
    for (std::size_t i = 0; i < k; ++i, d += 4) {
        auto v = static_cast<std::uint8_t>(lut[Wide ? sample16(s + 2 * i) : s[i]]);
        d[0] = 0;
        d[1] = v;
        d[2] = v;
        d[3] = v;
    }
}

// Raster bits are 1 = black; black is word 0, white 0x00FFFFFF.
void direct_bits(const std::uint8_t* s, std::size_t k, std::uint8_t* d) {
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
void gray_bits(const std::uint8_t* s, std::size_t k, std::uint8_t* d) {
    std::size_t n = (k + 7) / 8;
    std::memcpy(d, s, n);
    if (k % 8 != 0) d[n - 1] &= static_cast<std::uint8_t>(0xFF00u >> (k % 8));
}

// One byte per pixel: 1 for black, 0 for white.
void index_bits(const std::uint8_t* s, std::size_t k, std::uint8_t* d) {
    for (std::size_t i = 0; i < k; ++i) d[i] = (s[i >> 3] >> (7 - (i & 7))) & 1u;
}

template <bool Wide>
void gray_map(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const std::uint16_t* lut, std::uint32_t bpp) {
    auto level = [&](std::size_t i) -> unsigned { return lut[Wide ? sample16(s + 2 * i) : s[i]]; };
    switch (bpp) {
        case 16:
            for (std::size_t i = 0; i < k; ++i) {
                unsigned v = level(i);
                d[2 * i] = static_cast<std::uint8_t>(v >> 8);
                d[2 * i + 1] = static_cast<std::uint8_t>(v);
            }
            break;
        case 8:
            for (std::size_t i = 0; i < k; ++i) d[i] = static_cast<std::uint8_t>(level(i));
            break;
        case 4:
            for (std::size_t i = 0; i + 1 < k; i += 2) d[i / 2] = static_cast<std::uint8_t>(level(i) << 4 | level(i + 1));
            if (k % 2 != 0) d[k / 2] = static_cast<std::uint8_t>(level(k - 1) << 4);
            break;
        case 1:
            std::memset(d, 0, (k + 7) / 8);
            for (std::size_t i = 0; i < k; ++i) d[i >> 3] |= static_cast<std::uint8_t>(level(i) << (7 - (i & 7)));
            break;
    }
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
// from the table (stored 0) comes out as a pixel of all ones. True when some
// pixel is all ones.
template <typename Position>
bool pseudo_rgb8(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const Position* pos, std::uint32_t bpp) {
    std::size_t i = 0;
    if (bpp == 8) {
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
    }
    for (; i < k; ++i) {
        const unsigned v = pos[ppm_key_rgb8(s + 3 * i)] - 1u;
        d[2 * i] = static_cast<std::uint8_t>(v >> 8);
        d[2 * i + 1] = static_cast<std::uint8_t>(v);
    }
    return any_all_ones(d, k, bpp);
}

// 16-bit samples: the hash, unless every colour fits 8 bits and the table is
// direct; the position goes out in one or two bytes. A colour missing from
// the table (ppm_not_found) comes out as a pixel of all ones. True when some
// pixel is all ones.
template <bool Direct, std::uint32_t Bpp>
bool pseudo_rgb16(const std::uint8_t* s, std::size_t k, std::uint8_t* d, const colorhash_table& t) {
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

// A span with pixels of all ones: ends the run at the first whose colour is
// not in the table. (In a raster read again from its file, the file has
// changed since the colours were counted.)
void check_colours(const pnm_image& image, const colorhash_table& t, const std::uint8_t* s, const std::uint8_t* d,
                   std::size_t k, std::uint32_t bpp, std::uint64_t y, std::uint64_t x) {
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

}  // namespace

xwd_rows xwd_prepare_rows(const xwd_format& format, const pnm_image& image, const colorhash_table* table) {
    xwd_rows rows;
    rows.format = &format;
    rows.image = &image;
    rows.table = table;
    row_plan plan = plan_rows(format, image);
    rows.kind = plan.kind;
    rows.scale = std::move(plan.scale);
    rows.cursor = pnm_cursor_open(image);
    return rows;
}

void xwd_write_rows(pm_out& out, xwd_rows& rows) {
    const xwd_format& format = *rows.format;
    const pnm_image& image = *rows.image;
    const colorhash_table* table = rows.table;
    pnm_cursor& cursor = rows.cursor;
    const std::uint32_t bits_per_pixel = format.bits_per_pixel;
    const std::uint16_t* lut = rows.scale.data();
    const bool identity8 = image.maxval == 255;
    const std::uint64_t width = static_cast<std::uint64_t>(image.width);
    const std::uint64_t height = static_cast<std::uint64_t>(image.height);
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; x += pnm_span_pixels) {
            const std::size_t k = static_cast<std::size_t>(std::min(pnm_span_pixels, width - x));
            const std::uint8_t* s = pnm_take(cursor, static_cast<std::size_t>(pnm_span_bytes(image.layout, k)));
            const std::size_t n = (k * bits_per_pixel + 7) / 8;
            std::uint8_t* d = pm_space(out, n);
            bool all_ones = false;
            switch (rows.kind) {
                case row_kind::direct_rgb8: direct_rgb8(s, k, d, lut, identity8); break;
                case row_kind::direct_rgb16: direct_rgb16(s, k, d, lut); break;
                case row_kind::direct_gray8: direct_gray<false>(s, k, d, lut); break;
                case row_kind::direct_gray16: direct_gray<true>(s, k, d, lut); break;
                case row_kind::direct_bits: direct_bits(s, k, d); break;
                case row_kind::gray_bits: gray_bits(s, k, d); break;
                case row_kind::index_bits: index_bits(s, k, d); break;
                case row_kind::gray_copy: std::memcpy(d, s, n); break;
                case row_kind::gray_map:
                    if (pnm_is_wide(image.layout))
                        gray_map<true>(s, k, d, lut, bits_per_pixel);
                    else
                        gray_map<false>(s, k, d, lut, bits_per_pixel);
                    break;
                case row_kind::pseudo_rgb8:
                    if (table->wide_positions)
                        all_ones = pseudo_rgb8(s, k, d, reinterpret_cast<const std::uint16_t*>(table->positions.data),
                                               bits_per_pixel);
                    else
                        all_ones = pseudo_rgb8(s, k, d, table->positions.data, bits_per_pixel);
                    break;
                case row_kind::pseudo_rgb16:
                    if (table->present.data != nullptr)
                        all_ones = bits_per_pixel == 8 ? pseudo_rgb16<true, 8>(s, k, d, *table)
                                                       : pseudo_rgb16<true, 16>(s, k, d, *table);
                    else
                        all_ones = bits_per_pixel == 8 ? pseudo_rgb16<false, 8>(s, k, d, *table)
                                                       : pseudo_rgb16<false, 16>(s, k, d, *table);
                    break;
            }
            // Pixels of all ones are checked one by one: a colour missing from
            // the table is never written.
            if (all_ones) check_colours(image, *table, s, d, k, bits_per_pixel, y, x);
            pm_commit(out, n);
        }
    }
}

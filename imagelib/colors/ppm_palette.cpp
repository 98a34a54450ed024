// The palette: its colours, and each pixel's position among them, recorded or
// looked up as the raster is read again.
#include <utility>

#include "imagelib/colors/ppm_colors_internal.h"

ppm_palette::ppm_palette(ppm_color_list colours, unsigned position_bytes, pm_block positions)
    : colours_(std::move(colours)), position_bytes_(position_bytes), positions_(std::move(positions)) {}

ppm_palette::ppm_palette(ppm_color_list colours, unsigned position_bytes, colorhash_table table)
    : colours_(std::move(colours)), position_bytes_(position_bytes), table_(std::move(table)) {}

namespace {

// The span's pixels through the direct table, 8-bit samples: the key is the
// three bytes as they lie.
template <unsigned Bytes>
std::size_t look_up_direct(const ppm_colour_table& table, const std::uint8_t* span, std::size_t pixels,
                           std::uint8_t* dest) {
    const std::uint16_t* entries = ppm_direct_entries(table);
    std::uint32_t last_key = ~std::uint32_t{0};
    unsigned entry = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t key = ppm_key_rgb8(span + 3 * i);
        if (key != last_key) {
            entry = entries[key];
            if (entry == 0) return i;
            last_key = key;
        }
        ppm_store_position<Bytes>(dest, i, entry - ppm_direct_present);
    }
    return pixels;
}

// The span's pixels through the hash, 8-bit samples or 16-bit (`Wide`).
template <unsigned Bytes, bool Wide>
std::size_t look_up_hashed(const ppm_colour_table& table, const std::uint8_t* span, std::size_t pixels,
                           std::uint8_t* dest) {
    std::uint64_t last_key = ~std::uint64_t{0};
    std::uint32_t position = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* px = span + (Wide ? 6 : 3) * i;
        const std::uint64_t key = Wide ? ppm_key_rgb16(px) : ppm_key48({px[0], px[1], px[2]});
        if (key != last_key) {
            position = ppm_lookup_key48(table, key);
            if (position == ppm_not_found) return i;
            last_key = key;
        }
        ppm_store_position<Bytes>(dest, i, position);
    }
    return pixels;
}

// 16-bit samples in a direct table, which holds 8-bit colours alone: one at
// a time, any sample over 255 not there.
template <unsigned Bytes>
std::size_t look_up_wide_in_direct(const colorhash_table& table, const std::uint8_t* span, std::size_t pixels,
                                   std::uint8_t* dest) {
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* px = span + 6 * i;
        const ppm_color c{static_cast<std::uint16_t>(pm_load_big16(px)),
                          static_cast<std::uint16_t>(pm_load_big16(px + 2)),
                          static_cast<std::uint16_t>(pm_load_big16(px + 4))};
        const std::uint32_t position = ppm_lookupcolor(table, c);
        if (position == ppm_not_found) return i;
        ppm_store_position<Bytes>(dest, i, position);
    }
    return pixels;
}

template <unsigned Bytes>
std::size_t look_up_in(const colorhash_table& table, const std::uint8_t* span, std::size_t pixels, bool wide,
                       std::uint8_t* dest) {
    const ppm_colour_table* t = table.get();
    if (t == nullptr) return 0;
    if (t->direct.data != nullptr)
        return wide ? look_up_wide_in_direct<Bytes>(table, span, pixels, dest)
                    : look_up_direct<Bytes>(*t, span, pixels, dest);
    return wide ? look_up_hashed<Bytes, true>(*t, span, pixels, dest)
                : look_up_hashed<Bytes, false>(*t, span, pixels, dest);
}

}  // namespace

std::size_t ppm_palette::look_up(const std::uint8_t* span, std::size_t pixels, bool wide, std::uint8_t* dest) const {
    return position_bytes_ == 1 ? look_up_in<1>(table_, span, pixels, wide, dest)
                                : look_up_in<2>(table_, span, pixels, wide, dest);
}

#include "imagelib/colors/ppm_colors.h"

#include <utility>

#include "imagelib/colors/ppm_colors_internal.h"
#include "imagelib/system/pm.h"

namespace {
std::uint64_t positions_affordable = std::uint64_t{256} << 20;
}  // namespace

std::uint64_t ppm_positions_affordable() { return positions_affordable; }
void ppm_set_positions_affordable(std::uint64_t bytes) { positions_affordable = bytes; }

std::optional<ppm_palette> ppm_computepalette(pnm_image& image, int limit, unsigned position_bytes, int* count) {
    if (position_bytes != 1 && position_bytes != 2) pm_cannot_happen("positions take 1 or 2 bytes");
    if (position_bytes == 1 && limit > 256) pm_cannot_happen("one byte holds 256 positions");
    ppm_palette palette;
    palette.position_bytes = position_bytes;
    const std::size_t max_colours = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    const std::uint64_t pixels = ppm_image_pixels(image);
    std::uint8_t* out = image.held.data;
    if (out == nullptr) {
        // The raster stays in its file. Its positions take a block of their
        // own, a third of the raster or less, where that is affordable and
        // can be had; otherwise only the colours are counted, and the rows
        // are made from the file again (no positions).
        const std::uint64_t bytes = pixels * position_bytes;
        if (bytes > ppm_positions_affordable() ||
            !pm_block_resize(palette.own_positions, static_cast<std::size_t>(bytes))) {
            palette.own_positions = pm_block{};
            if (ppm_map_colours(image, max_colours, palette.colours, nullptr, 0) != pixels) return std::nullopt;
            *count = static_cast<int>(palette.colours.size());
            return palette;
        }
        out = palette.own_positions.data;
    }
    // Over a held raster, each position is written after its pixel was read
    // and never beyond it; the raster is put back if the colours do not fit,
    // and is the palette's if they do.
    const std::uint64_t done = ppm_map_colours(image, max_colours, palette.colours, out, position_bytes);
    if (done != pixels) {
        if (out == image.held.data)
            ppm_restore_raster(out, done, position_bytes, image.form == pnm_sample_form::rgb16, palette.colours);
        return std::nullopt;
    }
    if (out == image.held.data) palette.own_positions = std::move(image.held);
    palette.positions = out;
    *count = static_cast<int>(palette.colours.size());
    return palette;
}

colorhash_table ppm_colorhisttocolorhash(const ppm_color_list& colours, int count) {
    bool narrow = true;
    for (int i = 0; i < count; ++i) {
        const ppm_color& c = colours[static_cast<std::size_t>(i)];
        if ((c.r | c.g | c.b) > 255) narrow = false;
    }
    colorhash_table table;
    if (narrow && static_cast<std::size_t>(count) <= ppm_direct_colours) {
        if (!ppm_make_direct(table)) pm_fail_memory(nullptr, "a colour table needs", ppm_direct_bytes);
        std::uint16_t* entries = ppm_direct_entries(table);
        for (int i = 0; i < count; ++i) {
            const ppm_color& c = colours[static_cast<std::size_t>(i)];
            entries[ppm_key_rgb8(c.r, c.g, c.b)] =
                static_cast<std::uint16_t>(ppm_direct_present + static_cast<unsigned>(i));
        }
        return table;
    }
    table = ppm_make_hash(static_cast<std::uint64_t>(count));
    for (int i = 0; i < count; ++i) {
        const ppm_color& c = colours[static_cast<std::size_t>(i)];
        const std::uint64_t key = ppm_key48(c);
        ppm_hash_insert(table, key, ppm_hash_slot(table, key), static_cast<std::uint32_t>(i));
    }
    return table;
}

#include "imagelib/colors/ppm_colors.h"

#include <utility>

#include "imagelib/colors/ppm_colors_internal.h"
#include "imagelib/system/pm.h"
#include "imagelib/system/pm_settings.h"

colorhash_table::colorhash_table() = default;
colorhash_table::colorhash_table(ppm_colour_table table)
    : table_(std::make_unique<ppm_colour_table>(std::move(table))) {}
colorhash_table::colorhash_table(colorhash_table&&) noexcept = default;
colorhash_table& colorhash_table::operator=(colorhash_table&&) noexcept = default;
colorhash_table::~colorhash_table() = default;

bool ppm_positions_block(std::uint64_t bytes, std::uint64_t affordable, pm_block& block) {
    // Every byte is written: a fresh block is taken dense, from the run's
    // pages where it fits there.
    return bytes <= affordable && bytes <= SIZE_MAX &&
           (block.data == nullptr ? pm_block_dense(block, static_cast<std::size_t>(bytes))
                                  : pm_block_resize(block, static_cast<std::size_t>(bytes)));
}

std::optional<ppm_color_list> ppm_computecolorhist(const pnm_image& image, int limit, int* count) {
    ppm_color_list colours;
    const std::size_t max_colours = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    if (ppm_map_colours(image, max_colours, colours, nullptr, 0) != ppm_image_pixels(image)) return std::nullopt;
    *count = static_cast<int>(colours.size());
    return colours;
}

std::optional<ppm_palette> ppm_computepalette(pnm_image& image, int limit, unsigned position_bytes, int* count) {
    if (position_bytes != 1 && position_bytes != 2) pm_cannot_happen("positions take 1 or 2 bytes");
    if (position_bytes == 1 && limit > 256) pm_cannot_happen("one byte holds 256 positions");
    const std::size_t max_colours = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    const std::uint64_t pixels = ppm_image_pixels(image);
    ppm_color_list colours;
    pm_block positions;
    std::uint8_t* out = image.held.data;
    if (out == nullptr) {
        // The raster stays in its file. Its positions take a block of their
        // own, a third of the raster or less, where that is affordable and
        // can be had; otherwise only the colours are counted, and the rows
        // are looked up in the count's table as the file is read again.
        if (!ppm_positions_block(pixels * position_bytes, pm_settings_in_force().positions_affordable, positions)) {
            ppm_colour_table table;
            if (ppm_map_colours(image, max_colours, colours, nullptr, 0, &table) != pixels) return std::nullopt;
            *count = static_cast<int>(colours.size());
            return ppm_palette(std::move(colours), position_bytes, colorhash_table(std::move(table)));
        }
        out = positions.data;
    }
    // Over a held raster, each position is written after its pixel was read
    // and never beyond it; the raster is put back if the colours do not fit,
    // and is the palette's if they do.
    const std::uint64_t done = ppm_map_colours(image, max_colours, colours, out, position_bytes);
    if (done != pixels) {
        if (out == image.held.data)
            ppm_restore_raster(out, done, position_bytes, image.form == pnm_sample_form::rgb16, colours);
        return std::nullopt;
    }
    if (out == image.held.data) positions = std::move(image.held);
    *count = static_cast<int>(colours.size());
    return ppm_palette(std::move(colours), position_bytes, std::move(positions));
}

colorhash_table ppm_colorhisttocolorhash(const ppm_color_list& colours, int count) {
    bool narrow = true;
    for (int i = 0; i < count; ++i) {
        const ppm_color& c = colours[static_cast<std::size_t>(i)];
        if ((c.r | c.g | c.b) > 255) narrow = false;
    }
    ppm_colour_table table;
    if (narrow && static_cast<std::size_t>(count) <= ppm_direct_colours) {
        if (!ppm_make_direct(table)) pm_fail_memory(nullptr, "a colour table needs", ppm_direct_bytes);
        std::uint16_t* entries = ppm_direct_entries(table);
        for (int i = 0; i < count; ++i) {
            const ppm_color& c = colours[static_cast<std::size_t>(i)];
            entries[ppm_key_rgb8(c.r, c.g, c.b)] =
                static_cast<std::uint16_t>(ppm_direct_present + static_cast<unsigned>(i));
        }
        return colorhash_table(std::move(table));
    }
    table = ppm_make_hash(static_cast<std::uint64_t>(count));
    for (int i = 0; i < count; ++i) {
        const ppm_color& c = colours[static_cast<std::size_t>(i)];
        const std::uint64_t key = ppm_key48(c);
        ppm_hash_insert(table, key, ppm_hash_slot(table, key), static_cast<std::uint32_t>(i));
    }
    return colorhash_table(std::move(table));
}

std::uint32_t ppm_lookupcolor(const colorhash_table& table, const ppm_color& c) {
    const ppm_colour_table* t = table.get();
    if (t == nullptr) return ppm_not_found;
    if (t->direct.data != nullptr) {
        if ((c.r | c.g | c.b) > 255) return ppm_not_found;
        const unsigned entry = ppm_direct_entries(*t)[ppm_key_rgb8(c.r, c.g, c.b)];
        return entry != 0 ? entry - ppm_direct_present : ppm_not_found;
    }
    return ppm_lookup_key48(*t, ppm_key48(c));
}

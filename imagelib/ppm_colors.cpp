/*
 * Collects an image's distinct colours into a list, and builds the table that leads from a colour
 * back to its place in that list. Counting uses a temporary table of its own, which is dropped on
 * return, so callers build the lookup table from the list in a second step. Both steps pick
 * between a direct and a hashed table, the first by the image's layout and the second by the
 * colour values themselves. Both forms share one type, and lookups tell them apart by whether the
 * direct pointer is set.
 */
#include "imagelib/ppm_colors.h"

#include <algorithm>
#include <cstdlib>

#include "imagelib/pm.h"

// The direct table comes from calloc, so it must go back through free, not delete[].
void colorhash_table::free_deleter::operator()(std::uint32_t* p) const { std::free(p); }

namespace {

constexpr std::size_t direct_entries = std::size_t{1} << 24;

colorhash_table make_direct() {
    colorhash_table table;
    // calloc hands out fresh zero pages: only the pages that colours land on
    // cost anything.
    table.direct.reset(static_cast<std::uint32_t*>(std::calloc(direct_entries, sizeof(std::uint32_t))));
    // 2^24 entries of 4 bytes each.
    if (!table.direct) pm_error("out of memory: the colour table needs 64 MiB");
    return table;
}

// At least twice as many slots as entries, and never fewer than 16, so an empty slot always
// remains to end a probe. For 1000 entries bits becomes 11: 2048 slots, mask 2047, and shift 53 to
// keep the top 11 bits of the hash product.
colorhash_table make_hash(std::uint64_t entries) {
    colorhash_table table;
    int bits = 4;
    while ((std::uint64_t{1} << bits) < 2 * entries) ++bits;
    table.keys.assign(std::size_t{1} << bits, hash_empty);
    table.positions.assign(std::size_t{1} << bits, 0);
    table.mask = (std::uint64_t{1} << bits) - 1;
    table.shift = 64 - bits;
    return table;
}

// Inserts a key that is not yet present.
void hash_insert(colorhash_table& table, std::uint64_t key, std::uint32_t position) {
    // Takes the next free slot, wrapping at the end, in the same order as ppm_lookup_key48
    // searches; the two must stay in step.
    std::uint64_t slot = ppm_hash_slot(table, key);
    while (table.keys[slot] != hash_empty) slot = (slot + 1) & table.mask;
    table.keys[slot] = key;
    table.positions[slot] = position;
}

// Each cast keeps the low 16 bits, so key 0x000100020003 gives {1, 2, 3}.
ppm_color color_of_key48(std::uint64_t key) {
    return {static_cast<std::uint16_t>(key >> 32), static_cast<std::uint16_t>(key >> 16), static_cast<std::uint16_t>(key)};
}

}  // namespace

// *count is written only on success. A limit of zero or less allows no colours, so the first pixel
// already yields nothing.
std::optional<colorhist_vector> ppm_computecolorhist(const pnm_image& image, int limit, int* count) {
    colorhist_vector colors;
    const std::uint64_t width = static_cast<std::uint64_t>(image.width);
    const std::uint64_t rows = static_cast<std::uint64_t>(image.height);
    const std::size_t max_colors = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    pnm_cursor cursor = pnm_cursor_open(image);
    if (image.layout == pnm_layout::rgb8) {
        colorhash_table table = make_direct();
        std::uint32_t* seen = table.direct.get();
        // No 24-bit key has this value, so the first pixel is never taken for a repeat. Runs of
        // one colour then skip the table.
        std::uint32_t last = ~0u;
        for (std::uint64_t y = 0; y < rows; ++y) {
            for (std::uint64_t x = 0; x < width; x += pnm_span_pixels) {
                std::size_t k = static_cast<std::size_t>(std::min(pnm_span_pixels, width - x));
                const std::uint8_t* p = pnm_take(cursor, k * 3);
                for (std::size_t i = 0; i < k; ++i, p += 3) {
                    std::uint32_t key = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
                    if (key == last) continue;
                    last = key;
                    if (seen[key] != 0) continue;
                    // Tested only for a new colour, before it is added: with limit 256, exactly
                    // 256 colours pass and the 257th gives up.
                    if (colors.size() == max_colors) return std::nullopt;
                    colors.push_back({p[0], p[1], p[2]});
                    // The size after the push is the position + 1, which leaves 0 to mean unseen.
                    seen[key] = static_cast<std::uint32_t>(colors.size());
                }
            }
        }
    } else if (image.layout == pnm_layout::rgb16) {
        colorhash_table table = make_hash(max_colors + 1);
        std::uint64_t last = hash_empty;
        for (std::uint64_t y = 0; y < rows; ++y) {
            for (std::uint64_t x = 0; x < width; x += pnm_span_pixels) {
                std::size_t k = static_cast<std::size_t>(std::min(pnm_span_pixels, width - x));
                const std::uint8_t* p = pnm_take(cursor, k * 6);
                for (std::size_t i = 0; i < k; ++i, p += 6) {
                    std::uint64_t key = ppm_key_rgb16(p);
                    if (key == last) continue;
                    last = key;
                    if (ppm_lookup_key48(table, key) != ppm_not_found) continue;
                    if (colors.size() == max_colors) return std::nullopt;
                    // Here the position is stored as it is, so it is taken before the push.
                    hash_insert(table, key, static_cast<std::uint32_t>(colors.size()));
                    colors.push_back(color_of_key48(key));
                }
            }
        }
    } else {
        pm_error("%s: colour counting needs a colour image", image.name.c_str());
    }
    *count = static_cast<int>(colors.size());
    return colors;
}

// count must not exceed the vector's size, and the colours must be distinct, as hash_insert does
// not look for an existing key.
colorhash_table ppm_colorhisttocolorhash(const colorhist_vector& colors, int count) {
    bool narrow = true;
    for (int i = 0; i < count; ++i) {
        const ppm_color& c = colors[static_cast<std::size_t>(i)];
        // The OR exceeds 255 exactly when at least one component does.
        if ((c.r | c.g | c.b) > 255) narrow = false;
    }
    // A 16-bit image whose colours all happen to be small also gets the direct table, so the
    // layout alone does not tell which form a caller holds.
    colorhash_table table = narrow ? make_direct() : make_hash(static_cast<std::uint64_t>(count));
    for (int i = 0; i < count; ++i) {
        const ppm_color& c = colors[static_cast<std::size_t>(i)];
        if (narrow)
            table.direct[static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 | c.b] =
                static_cast<std::uint32_t>(i) + 1;
        else
            hash_insert(table, static_cast<std::uint64_t>(c.r) << 32 | static_cast<std::uint64_t>(c.g) << 16 | c.b,
                        static_cast<std::uint32_t>(i));
    }
    return table;
}

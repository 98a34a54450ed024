// Counting an image's colours and recording each pixel's position among them.
#include "imagelib/colors/ppm_colors_internal.h"

#include <algorithm>
#include <exception>

#include "imagelib/system/pm.h"
#include "imagelib/system/pm_bytes.h"
#include "imagelib/system/pm_threads.h"

namespace {

ppm_color colour_of_key48(std::uint64_t key) {
    return {static_cast<std::uint16_t>(key >> 32), static_cast<std::uint16_t>(key >> 16),
            static_cast<std::uint16_t>(key)};
}

// The pixels counted in the hash before the direct table takes over. An
// image of more colours than the direct table holds usually shows them
// within its first pixels, and is then refused in a hash that stays in the
// cache, before the direct table, whose first touch of each page costs a
// page fault, is ever touched.
constexpr std::uint64_t first_pixels = 16384;

// Rows of a raster of 8-bit samples counted through the hash, then the
// direct tables: its colours in order of first appearance, and the pixels
// mapped. After the first pixels, a colour is looked for in `known`: this
// count's own direct table, where a new colour is entered, or one of the
// colours another count met first, which it only reads; a colour not there
// is then looked for, and entered, in the hash, until so many pixels are
// that the count takes a direct table of its own.
struct direct_count {
    ppm_colour_table first;  // the hash, for the first pixels and the colours `known` lacks
    ppm_colour_table own;    // the direct table
    const std::uint16_t* known = nullptr;
    std::uint64_t unknown_pixels = 0;  // pixels found in the hash after a miss in `known`
    bool direct = false;               // the direct tables are filled in and in use
    ppm_color_list colours;
    std::uint64_t done = 0;
    std::uint64_t last_key = ~std::uint64_t{0};  // the previous pixel's colour in the hash, and its position
    std::uint32_t last_position = 0;
};

// Takes the count's hash; false when it cannot be had.
bool make_first_table(direct_count& c, std::size_t limit) {
    try {
        c.first = ppm_make_hash(limit);
    } catch (const pm_stop& stop) {
        if (stop.kind != pm_failure::memory) throw;
        return false;
    }
    return true;
}

// Enters a count's colours in a direct table, each as 256 + its position.
void enter_colours(const ppm_color_list& colours, ppm_colour_table& table) {
    std::uint16_t* entries = ppm_direct_entries(table);
    for (std::size_t n = 0; n < colours.size(); ++n)
        entries[ppm_key_rgb8(colours[n].r, colours[n].g, colours[n].b)] =
            static_cast<std::uint16_t>(ppm_direct_present + n);
}

// The position of 8-bit colour `c` among a count's colours, or -1.
int direct_position(const direct_count& count, const ppm_color& c) {
    if (!count.direct) {
        const std::uint32_t position = ppm_lookup_key48(count.first, ppm_key48(c));
        return position != ppm_not_found ? static_cast<int>(position) : -1;
    }
    const unsigned entry = count.known[ppm_key_rgb8(c.r, c.g, c.b)];
    if (entry != 0) return static_cast<int>(entry - ppm_direct_present);
    if (count.known == ppm_direct_entries(count.own)) return -1;
    const std::uint32_t position = ppm_lookup_key48(count.first, ppm_key48(c));
    return position != ppm_not_found ? static_cast<int>(position) : -1;
}

// Maps the k pixels at p through the hash (with Record, pixel i's position
// to o[i]); returns the pixels done, fewer than k at a colour over `limit`.
template <bool Record>
std::size_t map_first_pixels(direct_count& c, const std::uint8_t* p, std::size_t k, std::size_t limit,
                             std::uint8_t* o) {
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint64_t key = ppm_key48({p[3 * i], p[3 * i + 1], p[3 * i + 2]});
        if (key != c.last_key) {
            const std::uint64_t slot = ppm_hash_slot(c.first, key);
            std::uint32_t position = ppm_lookup_key48_from(c.first, key, slot);
            if (position == ppm_not_found) {
                if (c.colours.size() == limit) return i;
                position = static_cast<std::uint32_t>(c.colours.size());
                ppm_hash_insert(c.first, key, slot, position);
                c.colours.push_back({p[3 * i], p[3 * i + 1], p[3 * i + 2]});
            }
            c.last_key = key;
            c.last_position = position;
        }
        if constexpr (Record) o[i] = static_cast<std::uint8_t>(c.last_position);
    }
    return k;
}

// k pixels through the hash, and once the first pixels are done, their
// colours handed over and entered in the direct table, which takes over.
// Returns whether the pixels fitted `limit` colours.
template <bool Record>
bool count_first_pixels(direct_count& c, const std::uint8_t* p, std::size_t k, std::size_t limit, std::uint8_t* o) {
    const std::size_t taken = map_first_pixels<Record>(c, p, k, limit, o);
    c.done += taken;
    if (taken < k) return false;
    if (c.done >= first_pixels) {
        // A count on a thread of its own had its table taken before the thread started.
        if (c.own.direct.data == nullptr && !ppm_make_direct(c.own))
            pm_fail_memory(nullptr, "a colour table needs", ppm_direct_bytes);
        enter_colours(c.colours, c.own);
        c.known = ppm_direct_entries(c.own);
        c.direct = true;
    }
    return true;
}

// Pixels of colours met after the known ones, past which a count enters all
// its colours in its own table and looks only there: a half whose colours
// are mostly its own then takes the fast path again, for the price of the
// pages its colours land on.
constexpr std::uint64_t unknown_pixels_to_own = 4096;

std::uint16_t* take_own_table(direct_count& c) {
    enter_colours(c.colours, c.own);
    c.known = ppm_direct_entries(c.own);
    return ppm_direct_entries(c.own);
}

// The direct table's entry for a colour `known` lacks, from the hash; a new
// colour is entered there. 0 when it would be one over `limit`.
unsigned unknown_colour(direct_count& c, const std::uint8_t* px, std::size_t limit) {
    ++c.unknown_pixels;
    const std::uint64_t key = ppm_key48({px[0], px[1], px[2]});
    const std::uint64_t slot = ppm_hash_slot(c.first, key);
    std::uint32_t position = ppm_lookup_key48_from(c.first, key, slot);
    if (position == ppm_not_found) {
        if (c.colours.size() == limit) return 0;
        position = static_cast<std::uint32_t>(c.colours.size());
        ppm_hash_insert(c.first, key, slot, position);
        c.colours.push_back({px[0], px[1], px[2]});
    }
    return ppm_direct_present + position;
}

// k pixels through the direct table; returns whether they fitted `limit`.
template <bool Record>
bool count_span_direct(direct_count& c, const std::uint8_t* p, std::size_t k, std::size_t limit, std::uint8_t* o) {
    const std::uint16_t* table = c.known;
    std::uint16_t* own = ppm_direct_entries(c.own);
    std::size_t i = 0;
    for (;;) {
        if (table != own && c.unknown_pixels >= unknown_pixels_to_own) table = take_own_table(c);
        for (; i + 8 <= k; i += 8) {
            std::uint32_t key[8];
            ppm_keys_rgb8x4(p + 3 * i, key);
            ppm_keys_rgb8x4(p + 3 * i + 12, key + 4);
            unsigned v[8];
            for (int j = 0; j < 8; ++j) v[j] = table[key[j]];
            // Every colour present has bit 8 set: one test for all eight.
            if ((v[0] & v[1] & v[2] & v[3] & v[4] & v[5] & v[6] & v[7] & ppm_direct_present) == 0) break;
            if constexpr (Record)
                for (int j = 0; j < 8; ++j) o[i + j] = static_cast<std::uint8_t>(v[j]);
        }
        if (i == k) break;
        // One of the next eight pixels (or one of the span's last) is not
        // known: met after the known colours, or new.
        for (std::size_t end = std::min(i + 8, k); i < end; ++i) {
            const std::uint32_t one = ppm_key_rgb8(p + 3 * i);
            unsigned v = table[one];
            if (v == 0 && table != own) {
                v = unknown_colour(c, p + 3 * i, limit);
                if (v == 0) {
                    c.done += i;
                    return false;
                }
            }
            if (v == 0) {
                if (c.colours.size() == limit) {
                    c.done += i;
                    return false;
                }
                v = ppm_direct_present + static_cast<unsigned>(c.colours.size());
                own[one] = static_cast<std::uint16_t>(v);
                c.colours.push_back({p[3 * i], p[3 * i + 1], p[3 * i + 2]});
            }
            if constexpr (Record) o[i] = static_cast<std::uint8_t>(v);
        }
    }
    c.done += k;
    return true;
}

// Up to 256 colours of 8-bit samples: after the first pixels, through the
// direct table, which one load both finds a colour in and says whether it
// is new. Almost every pixel meets a colour already seen: pixels go four at
// a time with one branch, and one by one only when one of the four is new.
// With `Record`, the position of the count's pixel i goes to out[i]; out may
// be the raster itself, as each position is stored after its pixel was read
// and never beyond it. Counts rows first_row to end_row - 1 through
// `cursor`; returns whether all their pixels fitted `limit` colours.
template <bool Record>
bool count_rgb8_direct(pnm_cursor& cursor, std::uint64_t first_row, std::uint64_t end_row, std::size_t limit,
                       direct_count& c, std::uint8_t* out) {
    return pnm_each_span_of_rows(cursor, first_row, end_row,
                                 [&](const std::uint8_t* p, std::size_t k, std::uint64_t, std::uint64_t) {
                                     std::uint8_t* o = Record ? out + c.done : nullptr;
                                     return c.direct ? count_span_direct<Record>(c, p, k, limit, o)
                                                     : count_first_pixels<Record>(c, p, k, limit, o);
                                 });
}

// The whole raster through the direct table, on one thread: the pixels done,
// all of them or those before the first colour over `limit`. With `table`,
// the table that holds every colour counted goes there: the direct table once
// it took over, else the hash.
template <bool Record>
std::uint64_t map_rgb8_direct(const pnm_image& image, std::size_t limit, ppm_color_list& colours, std::uint8_t* out,
                              ppm_colour_table* table = nullptr) {
    direct_count c;
    c.first = ppm_make_hash(limit);
    pnm_cursor cursor = pnm_cursor_open(image);
    count_rgb8_direct<Record>(cursor, 0, image.height, limit, c, out);
    colours = std::move(c.colours);
    if (table != nullptr) *table = c.direct ? std::move(c.own) : std::move(c.first);
    return c.done;
}

// Both halves of a split count, and what each came to.
struct split_count {
    pnm_cursor top_cursor, bottom_cursor;
    direct_count top, bottom;
    ppm_colour_table shared;  // the colours of the top half's first pixels, which both halves read
    bool top_fits = false, bottom_fits = false;
    std::exception_ptr top_failure, bottom_failure;
};

// Takes, before the second thread starts, all the split count needs: room
// for every colour list, the bottom half's cursor and all the tables.
// False when any cannot be had.
bool take_split_resources(split_count& s, std::uint64_t split_row, std::size_t limit) {
    try {
        s.top.colours.reserve(limit);
        s.bottom.colours.reserve(limit);
        s.bottom_cursor = pnm_cursor_open_part(s.top_cursor, split_row);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const pm_stop& stop) {
        if (stop.kind != pm_failure::memory) throw;
        return false;
    }
    return make_first_table(s.top, limit) && make_first_table(s.bottom, limit) && ppm_make_direct(s.shared) &&
           ppm_make_direct(s.top.own) && ppm_make_direct(s.bottom.own);
}

// The first rows of the top half, at least the first pixels, through the
// hash alone; returns whether they fitted `limit` colours.
bool count_first_rows(split_count& s, const pnm_image& image, std::uint64_t split_row, std::size_t limit,
                      std::uint8_t* out) {
    const std::uint64_t rows = std::min<std::uint64_t>(split_row, (first_pixels + image.width - 1) / image.width);
    direct_count& c = s.top;
    return pnm_each_span_of_rows(s.top_cursor, 0, rows,
                                 [&](const std::uint8_t* p, std::size_t k, std::uint64_t, std::uint64_t) {
                                     const std::size_t taken = map_first_pixels<true>(c, p, k, limit, out + c.done);
                                     c.done += taken;
                                     return taken == k;
                                 });
}

// After the first rows, both halves look colours up in the table of the
// colours the top met in them, which neither changes. The bottom half
// numbers them as the top does, so its positions need renumbering only when
// both halves then meet colours of their own; an image whose colours all
// show early needs none, and its colours' pages are touched once, not once
// a half.
void share_first_colours(split_count& s) {
    enter_colours(s.top.colours, s.shared);
    for (direct_count* half : {&s.top, &s.bottom}) {
        half->known = ppm_direct_entries(s.shared);
        half->direct = true;
    }
    s.bottom.colours = s.top.colours;  // within the room reserved
}

// Counts the rest of the top half here and the bottom half on a thread of
// its own; each half's failure is kept for the caller to weigh.
void count_halves(split_count& s, const pnm_image& image, std::uint64_t split_row, std::size_t limit,
                  std::uint8_t* out) {
    const std::uint64_t first_rows = s.top.done / image.width;
    pm_run_pair(
        [&]() noexcept {
            try {
                s.bottom_fits = count_rgb8_direct<true>(s.bottom_cursor, split_row, image.height, limit, s.bottom,
                                                        out + split_row * image.width);
            } catch (...) {
                s.bottom_failure = std::current_exception();
            }
        },
        [&]() noexcept {
            try {
                s.top_fits = count_rgb8_direct<true>(s.top_cursor, first_rows, split_row, limit, s.top, out);
            } catch (...) {
                s.top_failure = std::current_exception();
            }
        });
}

// Appends to `colours` (the top half's) the bottom half's colours it lacks,
// in the order the bottom met them; renumber[n] is then the position of the
// bottom's colour n, and `same` says whether no position changed. False when
// together they do not fit `limit`.
bool merge_colours(const direct_count& top, const direct_count& bottom, std::size_t limit, ppm_color_list& colours,
                   std::uint8_t* renumber, bool& same) {
    same = true;
    for (std::size_t n = 0; n < bottom.colours.size(); ++n) {
        const ppm_color& c = bottom.colours[n];
        int position = direct_position(top, c);
        if (position < 0) {
            if (colours.size() == limit) return false;
            position = static_cast<int>(colours.size());
            colours.push_back(c);
        }
        renumber[n] = static_cast<std::uint8_t>(position);
        same = same && position == static_cast<int>(n);
    }
    return true;
}

// Puts positions `from` to `end` - 1 of `out` through `renumber`, half of
// them on each of two threads.
void renumber_positions(std::uint8_t* out, std::uint64_t from, std::uint64_t end, const std::uint8_t* renumber) {
    auto renumber_range = [&](std::uint64_t first, std::uint64_t last) noexcept {
        for (std::uint64_t i = first; i < last; ++i) out[i] = renumber[out[i]];
    };
    const std::uint64_t middle = from + (end - from) / 2;
    pm_run_pair([&]() noexcept { renumber_range(middle, end); }, [&]() noexcept { renumber_range(from, middle); });
}

// The same over two threads, each counting half of the rows and recording
// positions into its own part of `out`, which is not the raster, once the
// top half's first rows are counted here and their colours shared. The halves
// are then merged as one walk from the top would have met the colours: the
// second half's colours that the first lacks follow the first's, in the
// order the second met them, and the second half's positions are renumbered
// to match. Whatever stopped either half, the outcome is the one thread's: a
// failure in the first half is reported; else, when the colours the second
// half met before it stopped overflow `limit` together with the first's, the
// colours do not fit; else the second half's failure is reported. The file's
// status is compared once both halves are done, as one walk would at its
// end. All the tables, and room for every colour list, are taken before
// the second thread starts, which then allocates nothing: where they cannot
// be had the count runs on one thread, so the outcome never depends on what
// a thread could allocate, nor on when. Returns the pixels done: all of them,
// or fewer when the colours do not fit.
std::uint64_t map_rgb8_direct_split(const pnm_image& image, std::size_t limit, ppm_color_list& colours,
                                    std::uint8_t* out) {
    const std::uint64_t split_row = image.height / 2;
    const std::uint64_t split_pixel = split_row * image.width;
    split_count s;
    s.top_cursor = pnm_cursor_open(image);
    if (!take_split_resources(s, split_row, limit)) {
        s.bottom = direct_count{};
        s.shared = ppm_colour_table{};
        s.top.own = ppm_colour_table{};
        if (s.top.first.slots.data == nullptr) s.top.first = ppm_make_hash(limit);
        count_rgb8_direct<true>(s.top_cursor, 0, image.height, limit, s.top, out);
        colours = std::move(s.top.colours);
        return s.top.done;
    }
    if (!count_first_rows(s, image, split_row, limit, out)) {
        colours = std::move(s.top.colours);
        return s.top.done;
    }
    share_first_colours(s);
    count_halves(s, image, split_row, limit, out);
    if (s.top_failure) std::rethrow_exception(s.top_failure);
    colours = std::move(s.top.colours);
    if (!s.top_fits) return s.top.done;
    std::uint8_t renumber[256];
    bool same = true;
    if (!merge_colours(s.top, s.bottom, limit, colours, renumber, same)) return split_pixel;
    if (s.bottom_failure) std::rethrow_exception(s.bottom_failure);
    // With the colour that stopped it, the second half met more than `limit`
    // colours, those the first handed over among them: together they cannot
    // fit either.
    if (!s.bottom_fits) return split_pixel + s.bottom.done;
    pnm_check_unchanged(image);
    if (!same) renumber_positions(out, split_pixel, ppm_image_pixels(image), renumber);
    return ppm_image_pixels(image);
}

// Any number of colours, 8-bit (Wide false) or 16-bit samples, through the
// hash. Pixels go in groups: the group's slots are worked out and fetched
// into the cache first (each slot's key and its position, which lie apart),
// then looked up, so a table larger than the cache
// waits for memory once a group rather than once a pixel; a pixel of the
// colour before it is not looked up at all. With Bytes 1 or 2, pixel i's
// position goes to out[Bytes * i], most significant byte first; Bytes 0 only
// counts. Returns as map_rgb8_direct does, and hands over its table the same way.
template <unsigned Bytes, bool Wide>
std::uint64_t map_hashed(const pnm_image& image, std::size_t limit, ppm_color_list& colours, std::uint8_t* out,
                         ppm_colour_table* hand_over = nullptr) {
    constexpr std::size_t group = 16;
    ppm_colour_table table = ppm_make_hash(std::min<std::uint64_t>(limit, ppm_image_pixels(image)));
    const std::uint64_t* words = ppm_hash_words(table);
    const std::uint32_t* positions = ppm_hash_positions(table);
    std::uint64_t last = ~std::uint64_t{0};  // no colour
    std::uint32_t last_position = 0;
    std::uint64_t done = 0;
    pnm_each_span(image, [&](const std::uint8_t* p, std::size_t k, std::uint64_t, std::uint64_t) {
        std::uint8_t* o = Bytes != 0 ? out + Bytes * done : nullptr;
        std::uint64_t key[group], slot[group];
        for (std::size_t start = 0; start < k; start += group) {
            const std::size_t n = std::min(group, k - start);
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint8_t* px = p + (Wide ? 6 : 3) * (start + j);
                key[j] = Wide ? ppm_key_rgb16(px) : ppm_key48({px[0], px[1], px[2]});
                slot[j] = ppm_hash_slot(table, key[j]);
                __builtin_prefetch(words + slot[j]);
                __builtin_prefetch(positions + slot[j]);
            }
            for (std::size_t j = 0; j < n; ++j) {
                if (key[j] != last) {
                    std::uint32_t position = ppm_lookup_key48_from(table, key[j], slot[j]);
                    if (position == ppm_not_found) {
                        if (colours.size() == limit) {
                            done += start + j;
                            return false;
                        }
                        position = static_cast<std::uint32_t>(colours.size());
                        ppm_hash_insert(table, key[j], slot[j], position);
                        colours.push_back(colour_of_key48(key[j]));
                    }
                    last = key[j];
                    last_position = position;
                }
                ppm_store_position<Bytes>(o, start + j, last_position);
            }
        }
        done += k;
        return true;
    });
    if (hand_over != nullptr) *hand_over = std::move(table);
    return done;
}

}  // namespace

std::uint64_t ppm_map_colours(const pnm_image& image, std::size_t limit, ppm_color_list& colours, std::uint8_t* out,
                              unsigned bytes, ppm_colour_table* table) {
    const bool wide = image.form == pnm_sample_form::rgb16;
    if (image.form != pnm_sample_form::rgb8 && !wide) pm_fail(pm_text::counting_needs_colour, image.name.c_str());
    if (!wide && limit <= 256 && (out == nullptr || bytes == 1)) {
        if (out == nullptr) return map_rgb8_direct<false>(image, limit, colours, out, table);
        // Halves on two threads when the positions do not overwrite the
        // raster (the second half would overwrite what the first has yet to read).
        if (out != image.held.data && image.height >= 2 && pm_threads_for(image.raster_bytes) >= 2)
            return map_rgb8_direct_split(image, limit, colours, out);
        return map_rgb8_direct<true>(image, limit, colours, out);
    }
    if (out == nullptr)
        return wide ? map_hashed<0, true>(image, limit, colours, out, table)
                    : map_hashed<0, false>(image, limit, colours, out, table);
    if (bytes == 1)
        return wide ? map_hashed<1, true>(image, limit, colours, out)
                    : map_hashed<1, false>(image, limit, colours, out);
    return wide ? map_hashed<2, true>(image, limit, colours, out) : map_hashed<2, false>(image, limit, colours, out);
}

// From the last pixel back: pixel j's samples cover only positions of pixels
// after it, which are back already.
void ppm_restore_raster(std::uint8_t* raster, std::uint64_t done, unsigned bytes, bool wide,
                        const ppm_color_list& colours) {
    for (std::uint64_t j = done; j-- > 0;) {
        const std::size_t position = bytes == 1 ? raster[j] : pm_load_big16(raster + 2 * j);
        const ppm_color& c = colours[position];
        if (wide) {
            std::uint8_t* px = raster + 6 * j;
            const std::uint16_t v[3] = {c.r, c.g, c.b};
            for (int s = 0; s < 3; ++s) pm_store_big16(px + 2 * s, v[s]);
        } else {
            std::uint8_t* px = raster + 3 * j;
            px[0] = static_cast<std::uint8_t>(c.r);
            px[1] = static_cast<std::uint8_t>(c.g);
            px[2] = static_cast<std::uint8_t>(c.b);
        }
    }
}

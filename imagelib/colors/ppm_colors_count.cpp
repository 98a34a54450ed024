// Counting an image's colours and recording each pixel's position among them.
#include "imagelib/colors/ppm_colors_internal.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "imagelib/system/pm.h"
#include "imagelib/system/pm_threads.h"

namespace {

ppm_color colour_of_key48(std::uint64_t key) {
    return {static_cast<std::uint16_t>(key >> 32), static_cast<std::uint16_t>(key >> 16), static_cast<std::uint16_t>(key)};
}

// The colours of the first pixels, up to 256 of 8-bit samples, in a small
// hash that stays in the cache. An image of more colours than that usually
// shows them within its first pixels, and is then refused before the direct
// table, whose first touch of each page costs a page fault, is ever made.
struct first_colours {
    static constexpr unsigned bits = 9;  // 512 slots for at most 256 colours
    static constexpr std::uint32_t mask = (1u << bits) - 1;
    std::uint32_t words[1u << bits] = {};  // key + 1, 0 when empty
    std::uint8_t positions[1u << bits] = {};
    std::uint32_t last = ~0u;  // the previous pixel's key and position
    unsigned last_position = 0;
};
constexpr std::uint64_t first_colours_pixels = 16384;

// The slot that holds `key`, or the empty one where it would go. At most 256
// keys in 512 slots: a probe run is never longer than 256, whatever the colours.
inline std::uint32_t first_colours_slot(const first_colours& f, std::uint32_t key) {
    std::uint32_t slot = (key * 0x9E3779B1u) >> (32 - first_colours::bits);
    while (f.words[slot] != 0 && f.words[slot] != key + 1) slot = (slot + 1) & first_colours::mask;
    return slot;
}

// Maps the k pixels at p through the small hash (with Record, pixel i's
// position to o[i]); returns the pixels done, fewer than k at a colour over
// `limit`.
template <bool Record>
std::size_t map_first_colours(first_colours& f, const std::uint8_t* p, std::size_t k, std::size_t limit,
                              ppm_color_list& colours, std::uint8_t* o) {
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint32_t key = ppm_key_rgb8(p + 3 * i);
        if (key != f.last) {
            const std::uint32_t slot = first_colours_slot(f, key);
            if (f.words[slot] == 0) {
                if (colours.size() == limit) return i;
                f.words[slot] = key + 1;
                f.positions[slot] = static_cast<std::uint8_t>(colours.size());
                colours.push_back({p[3 * i], p[3 * i + 1], p[3 * i + 2]});
            }
            f.last = key;
            f.last_position = f.positions[slot];
        }
        if constexpr (Record) o[i] = static_cast<std::uint8_t>(f.last_position);
    }
    return k;
}

// The colours the top half of a raster met in its first pixels, handed to
// the bottom half before it starts. The bottom half numbers them as the top
// does, so its positions need renumbering only when both halves then meet
// colours of their own; an image whose colours all show early needs none.
struct first_colours_handoff {
    std::mutex lock;
    std::condition_variable given;
    bool ready = false;
    ppm_color_list colours;

    // Hands over `c`, or nothing where it cannot be copied (the halves then
    // merge as without it); with room reserved for it, it always can be.
    // Only the first call counts.
    void give(const ppm_color_list& c) noexcept {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (ready) return;
            try {
                colours = c;
            } catch (...) {
                colours.clear();
            }
            ready = true;
        }
        given.notify_all();
    }
    // The colours handed over, once they are; they do not change after.
    const ppm_color_list& take() {
        std::unique_lock<std::mutex> hold(lock);
        given.wait(hold, [this] { return ready; });
        return colours;
    }
};

// Rows of a raster of 8-bit samples counted through the direct table: its
// colours in order of first appearance, and the pixels mapped. `hand_to`
// receives the colours once the first pixels are counted.
struct direct_count {
    first_colours first;
    pm_block block;  // the direct table, made after the first pixels
    ppm_color_list colours;
    std::uint64_t done = 0;
    first_colours_handoff* hand_to = nullptr;
    bool direct = false;  // the direct table is filled in and in use
};

// Starts a count from the colours another count met first, numbered as there.
void start_from(direct_count& c, const ppm_color_list& given) {
    c.colours = given;
    for (std::size_t n = 0; n < given.size(); ++n) {
        const std::uint32_t key = ppm_key_rgb8(given[n].r, given[n].g, given[n].b);
        const std::uint32_t slot = first_colours_slot(c.first, key);
        c.first.words[slot] = key + 1;
        c.first.positions[slot] = static_cast<std::uint8_t>(n);
    }
}

inline std::uint16_t* direct_table(const direct_count& c) {
    return c.direct ? pm_block_array<std::uint16_t>(c.block) : nullptr;
}

// The position of 8-bit colour `key` among a count's colours, or -1.
int direct_position(const direct_count& c, std::uint32_t key) {
    if (const std::uint16_t* table = direct_table(c); table != nullptr) return table[key] != 0 ? table[key] - 256 : -1;
    const std::uint32_t slot = first_colours_slot(c.first, key);
    return c.first.words[slot] != 0 ? c.first.positions[slot] : -1;
}

// k pixels through the small hash, and once the first pixels are done, their
// colours handed over and entered in the direct table, which takes over.
// Returns whether the pixels fitted `limit` colours.
template <bool Record>
bool count_first_pixels(direct_count& c, const std::uint8_t* p, std::size_t k, std::size_t limit, std::uint8_t* o) {
    const std::size_t taken = map_first_colours<Record>(c.first, p, k, limit, c.colours, o);
    c.done += taken;
    if (taken < k) return false;
    if (c.done >= first_colours_pixels) {
        if (c.hand_to != nullptr) c.hand_to->give(c.colours);
        // A count on a thread of its own had its table taken before the thread started.
        if (c.block.data == nullptr && !pm_block_sparse(c.block, ppm_direct_entries * 2))
            pm_fail_memory(nullptr, "a colour table needs", ppm_direct_entries * 2);
        c.direct = true;
        for (std::size_t n = 0; n < c.colours.size(); ++n)
            direct_table(c)[ppm_key_rgb8(c.colours[n].r, c.colours[n].g, c.colours[n].b)] = static_cast<std::uint16_t>(256 + n);
    }
    return true;
}

// k pixels through the direct table; returns whether they fitted `limit`.
template <bool Record>
bool count_span_direct(direct_count& c, const std::uint8_t* p, std::size_t k, std::size_t limit, std::uint8_t* o) {
    std::uint16_t* table = direct_table(c);
    std::size_t i = 0;
    for (;;) {
        std::uint32_t key[4];
        for (; i + 4 <= k; i += 4) {
            ppm_keys_rgb8x4(p + 3 * i, key);
            const unsigned v0 = table[key[0]], v1 = table[key[1]], v2 = table[key[2]], v3 = table[key[3]];
            // Every colour present has bit 8 set: one test for all four.
            if ((v0 & v1 & v2 & v3 & 0x100u) == 0) break;
            if constexpr (Record) {
                o[i] = static_cast<std::uint8_t>(v0);
                o[i + 1] = static_cast<std::uint8_t>(v1);
                o[i + 2] = static_cast<std::uint8_t>(v2);
                o[i + 3] = static_cast<std::uint8_t>(v3);
            }
        }
        if (i == k) break;
        // One of the next four pixels (or one of the span's last) is new.
        for (std::size_t end = std::min(i + 4, k); i < end; ++i) {
            const std::uint32_t one = ppm_key_rgb8(p + 3 * i);
            unsigned v = table[one];
            if (v == 0) {
                if (c.colours.size() == limit) {
                    c.done += i;
                    return false;
                }
                v = 256u + static_cast<unsigned>(c.colours.size());
                table[one] = static_cast<std::uint16_t>(v);
                c.colours.push_back({p[3 * i], p[3 * i + 1], p[3 * i + 2]});
            }
            if constexpr (Record) o[i] = static_cast<std::uint8_t>(v);
        }
    }
    c.done += k;
    return true;
}

// Up to 256 colours of 8-bit samples: after the first pixels, a direct table
// indexed by the colour's 24 bits holds 256 + its position, 0 for a colour
// not seen yet, so one load both finds the colour and says whether it is new.
// Almost every pixel meets a colour already seen: pixels go four at a time
// with one branch, and one by one only when one of the four is new. With
// `Record`, the position of the count's pixel i goes to out[i]; out may be the
// raster itself, as each position is stored after its pixel was read and
// never beyond it. Counts rows first_row to end_row - 1 through `cursor`;
// returns whether all their pixels fitted `limit` colours.
template <bool Record>
bool count_rgb8_direct(pnm_cursor& cursor, std::uint64_t first_row, std::uint64_t end_row, std::size_t limit,
                       direct_count& c, std::uint8_t* out) {
    return pnm_each_span_of_rows(cursor, first_row, end_row, [&](const std::uint8_t* p, std::size_t k, std::uint64_t, std::uint64_t) {
        std::uint8_t* o = Record ? out + c.done : nullptr;
        return direct_table(c) == nullptr ? count_first_pixels<Record>(c, p, k, limit, o)
                                          : count_span_direct<Record>(c, p, k, limit, o);
    });
}

// The whole raster through the direct table, on one thread: the pixels done,
// all of them or those before the first colour over `limit`.
template <bool Record>
std::uint64_t map_rgb8_direct(const pnm_image& image, std::size_t limit, ppm_color_list& colours, std::uint8_t* out) {
    direct_count c;
    pnm_cursor cursor = pnm_cursor_open(image);
    count_rgb8_direct<Record>(cursor, 0, image.height, limit, c, out);
    colours = std::move(c.colours);
    return c.done;
}

// Both halves of a split count, and what each came to.
struct split_count {
    pnm_cursor top_cursor, bottom_cursor;
    direct_count top, bottom;
    first_colours_handoff handoff;
    bool top_fits = false, bottom_fits = false;
    std::exception_ptr top_failure, bottom_failure;
};

// Takes, before the second thread starts, all the split count needs: room
// for every colour list, the bottom half's cursor and both halves' tables.
// False when any cannot be had.
bool take_split_resources(split_count& s, std::uint64_t split_row, std::size_t limit) {
    try {
        s.top.colours.reserve(limit);
        s.bottom.colours.reserve(limit);
        s.handoff.colours.reserve(limit);
        s.bottom_cursor = pnm_cursor_open_part(s.top_cursor, split_row);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const pm_stop& stop) {
        if (stop.kind != pm_failure::memory) throw;
        return false;
    }
    return pm_block_sparse(s.top.block, ppm_direct_entries * 2) && pm_block_sparse(s.bottom.block, ppm_direct_entries * 2);
}

// Counts the top half here and the bottom half on a thread of its own,
// which starts from the colours the top hands over; each half's failure is
// kept for the caller to weigh.
void count_halves(split_count& s, const pnm_image& image, std::uint64_t split_row, std::size_t limit, std::uint8_t* out) {
    pm_run_pair(
        [&]() noexcept {
            try {
                start_from(s.bottom, s.handoff.take());
                s.bottom_fits = count_rgb8_direct<true>(s.bottom_cursor, split_row, image.height, limit, s.bottom,
                                                        out + split_row * image.width);
            } catch (...) {
                s.bottom_failure = std::current_exception();
            }
        },
        [&]() noexcept {
            try {
                s.top.hand_to = &s.handoff;
                s.top_fits = count_rgb8_direct<true>(s.top_cursor, 0, split_row, limit, s.top, out);
                s.handoff.give(s.top.colours);  // a top half of fewer pixels than the first
            } catch (...) {
                s.handoff.give({});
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
        int position = direct_position(top, ppm_key_rgb8(c.r, c.g, c.b));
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
// positions into its own part of `out`, which is not the raster. The halves
// are then merged as one walk from the top would have met the colours: the
// second half's colours that the first lacks follow the first's, in the
// order the second met them, and the second half's positions are renumbered
// to match. Whatever stopped either half, the outcome is the one thread's: a
// failure in the first half is reported; else, when the colours the second
// half met before it stopped overflow `limit` together with the first's, the
// colours do not fit; else the second half's failure is reported. The file's
// status is compared once both halves are done, as one walk would at its
// end. Both halves' tables, and room for every colour list, are taken before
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
        s.bottom.block = pm_block{};
        count_rgb8_direct<true>(s.top_cursor, 0, image.height, limit, s.top, out);
        colours = std::move(s.top.colours);
        return s.top.done;
    }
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

// Pixel i's position to out[Bytes * i], most significant byte first; nothing
// when Bytes is 0.
template <unsigned Bytes>
inline void store_position(std::uint8_t* out, std::size_t i, std::uint32_t position) {
    if constexpr (Bytes == 1) {
        out[i] = static_cast<std::uint8_t>(position);
    } else if constexpr (Bytes == 2) {
        out[2 * i] = static_cast<std::uint8_t>(position >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(position);
    }
}

// Any number of colours, 8-bit (Wide false) or 16-bit samples, through the
// hash. Pixels go in groups: the group's slots are worked out and fetched
// into the cache first, then looked up, so a table larger than the cache
// waits for memory once a group rather than once a pixel; a pixel of the
// colour before it is not looked up at all. With Bytes 1 or 2, pixel i's
// position goes to out[Bytes * i], most significant byte first; Bytes 0 only
// counts. Returns as map_rgb8_direct does.
template <unsigned Bytes, bool Wide>
std::uint64_t map_hashed(const pnm_image& image, std::size_t limit, ppm_color_list& colours, std::uint8_t* out) {
    constexpr std::size_t group = 16;
    colorhash_table table = ppm_make_hash(std::min<std::uint64_t>(limit, ppm_image_pixels(image)));
    const std::uint64_t* words = ppm_hash_words(table);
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
                store_position<Bytes>(o, start + j, last_position);
            }
        }
        done += k;
        return true;
    });
    return done;
}

}  // namespace

std::uint64_t ppm_map_colours(const pnm_image& image, std::size_t limit, ppm_color_list& colours, std::uint8_t* out,
                          unsigned bytes) {
    const bool wide = image.form == pnm_sample_form::rgb16;
    if (image.form != pnm_sample_form::rgb8 && !wide)
        pm_fail(pm_text::counting_needs_colour, image.name.c_str());
    if (!wide && limit <= 256 && (out == nullptr || bytes == 1)) {
        if (out == nullptr) return map_rgb8_direct<false>(image, limit, colours, out);
        // Halves on two threads when the positions do not overwrite the
        // raster (the second half would overwrite what the first has yet to read).
        if (out != image.held.data && image.height >= 2 && pm_threads_for(image.raster_bytes) >= 2)
            return map_rgb8_direct_split(image, limit, colours, out);
        return map_rgb8_direct<true>(image, limit, colours, out);
    }
    if (out == nullptr) return wide ? map_hashed<0, true>(image, limit, colours, out) : map_hashed<0, false>(image, limit, colours, out);
    if (bytes == 1) return wide ? map_hashed<1, true>(image, limit, colours, out) : map_hashed<1, false>(image, limit, colours, out);
    return wide ? map_hashed<2, true>(image, limit, colours, out) : map_hashed<2, false>(image, limit, colours, out);
}

// From the last pixel back: pixel j's samples cover only positions of pixels
// after it, which are back already.
void ppm_restore_raster(std::uint8_t* raster, std::uint64_t done, unsigned bytes, bool wide,
                    const ppm_color_list& colours) {
    for (std::uint64_t j = done; j-- > 0;) {
        const std::size_t position = bytes == 1 ? raster[j] : static_cast<std::size_t>(raster[2 * j]) << 8 | raster[2 * j + 1];
        const ppm_color& c = colours[position];
        if (wide) {
            std::uint8_t* px = raster + 6 * j;
            const std::uint16_t v[3] = {c.r, c.g, c.b};
            for (int s = 0; s < 3; ++s) {
                px[2 * s] = static_cast<std::uint8_t>(v[s] >> 8);
                px[2 * s + 1] = static_cast<std::uint8_t>(v[s]);
            }
        } else {
            std::uint8_t* px = raster + 3 * j;
            px[0] = static_cast<std::uint8_t>(c.r);
            px[1] = static_cast<std::uint8_t>(c.g);
            px[2] = static_cast<std::uint8_t>(c.b);
        }
    }
}

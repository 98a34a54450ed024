#include "imagelib/colors/ppm_colors.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "imagelib/system/pm.h"
#include "imagelib/system/pm_threads.h"

namespace {

constexpr std::size_t direct_entries = std::size_t{1} << 24;

// 256 bits from the system. getentropy where the C library has it, else
// /dev/urandom, else whatever varies between runs (time, process, address),
// which still differs from run to run though a patient local user could guess it.
void system_seed(std::uint64_t seed[4]) {
#if defined(__GLIBC__) || defined(__APPLE__) || defined(__OpenBSD__) || defined(__FreeBSD__)
    if (::getentropy(seed, 4 * sizeof seed[0]) == 0) return;
#endif
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, seed, 4 * sizeof seed[0]);
        ::close(fd);
        if (n == static_cast<ssize_t>(4 * sizeof seed[0])) return;
    }
    seed[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed[1] = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    seed[2] = static_cast<std::uint64_t>(::getpid());
    seed[3] = reinterpret_cast<std::uintptr_t>(&seed);
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Two generators seeded from different halves of the seed, XORed: the key
// depends on all 256 bits.
ppm_hash_key draw_key() {
    std::uint64_t seed[4] = {};
    system_seed(seed);
    std::uint64_t a = seed[0] ^ seed[2];
    std::uint64_t b = seed[1] ^ seed[3];
    ppm_hash_key key;
    key.mask = splitmix64(a) ^ splitmix64(b);
    key.multiplier = (splitmix64(a) ^ splitmix64(b)) | 1u;
    return key;
}

pm_block make_block(std::size_t bytes) {
    pm_block block;
    if (!pm_block_resize(block, bytes))
        pm_fail_memory(nullptr, "a colour table", bytes);
    return block;
}

// An empty table with room for `entries` keys at a load of at most one half.
colorhash_table make_hash(std::uint64_t entries) {
    colorhash_table table;
    int bits = 4;
    while ((std::uint64_t{1} << bits) < 2 * entries) ++bits;
    const std::uint64_t slots = std::uint64_t{1} << bits;
    const std::uint64_t bytes = slots * (sizeof(std::uint64_t) + sizeof(std::uint32_t));
    if (bits > 40 || bytes > SIZE_MAX || !pm_block_resize(table.slots, static_cast<std::size_t>(bytes)))
        pm_fail_memory(nullptr, "a colour table", bytes);
    table.mask = slots - 1;
    table.shift = 64 - bits;
    table.hash = ppm_hash_key_for_run();
    return table;
}

// Inserts a key that is not yet present, from its slot on.
void hash_insert(colorhash_table& table, std::uint64_t key, std::uint64_t slot, std::uint32_t position) {
    std::uint64_t* words = ppm_hash_words(table);
    while (words[slot] != 0) slot = (slot + 1) & table.mask;
    words[slot] = key | ppm_hash_occupied;
    ppm_hash_positions(table)[slot] = position;
}

std::uint64_t image_pixels(const pnm_image& image) {
    return std::uint64_t{image.width} * std::uint64_t{image.height};
}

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
struct colour_seed {
    std::mutex lock;
    std::condition_variable given;
    bool ready = false;
    ppm_color_list colours;

    // Hands over `c`, or nothing where it cannot be copied (the halves then
    // merge as without a seed); with room reserved for it, it always can be.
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
// colours in order of first appearance, and the pixels mapped. `seed_to`
// receives the colours once the first pixels are counted.
struct direct_count {
    first_colours first;
    pm_block block;  // the direct table, made after the first pixels
    ppm_color_list colours;
    std::uint64_t done = 0;
    colour_seed* seed_to = nullptr;
    bool direct = false;  // the direct table is filled in and in use
};

// Starts a count from the colours another count met first, numbered as there.
void start_from(direct_count& c, const ppm_color_list& seed) {
    c.colours = seed;
    for (std::size_t n = 0; n < seed.size(); ++n) {
        const std::uint32_t key = ppm_key_rgb8(seed[n].r, seed[n].g, seed[n].b);
        const std::uint32_t slot = first_colours_slot(c.first, key);
        c.first.words[slot] = key + 1;
        c.first.positions[slot] = static_cast<std::uint8_t>(n);
    }
}

inline std::uint16_t* direct_table(const direct_count& c) {
    return c.direct ? reinterpret_cast<std::uint16_t*>(c.block.data) : nullptr;
}

// The position of 8-bit colour `key` among a count's colours, or -1.
int direct_position(const direct_count& c, std::uint32_t key) {
    if (const std::uint16_t* table = direct_table(c); table != nullptr) return table[key] != 0 ? table[key] - 256 : -1;
    const std::uint32_t slot = first_colours_slot(c.first, key);
    return c.first.words[slot] != 0 ? c.first.positions[slot] : -1;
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
        if (direct_table(c) == nullptr) {
            const std::size_t taken = map_first_colours<Record>(c.first, p, k, limit, c.colours, o);
            c.done += taken;
            if (taken < k) return false;
            if (c.done >= first_colours_pixels) {
                if (c.seed_to != nullptr) c.seed_to->give(c.colours);
                // A count on a thread of its own had its table taken before the thread started.
                if (c.block.data == nullptr && !pm_block_sparse(c.block, direct_entries * 2))
                    pm_fail_memory(nullptr, "a colour table", direct_entries * 2);
                c.direct = true;
                for (std::size_t n = 0; n < c.colours.size(); ++n)
                    direct_table(c)[ppm_key_rgb8(c.colours[n].r, c.colours[n].g, c.colours[n].b)] = static_cast<std::uint16_t>(256 + n);
            }
            return true;
        }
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
    pnm_cursor top_cursor = pnm_cursor_open(image);
    pnm_cursor bottom_cursor;
    direct_count top, bottom;
    colour_seed seed;
    bool split = true;
    try {
        top.colours.reserve(limit);
        bottom.colours.reserve(limit);
        seed.colours.reserve(limit);
        bottom_cursor = pnm_cursor_open_part(top_cursor, split_row);
    } catch (const std::bad_alloc&) {
        split = false;
    } catch (const pm_stop& stop) {
        if (stop.kind != pm_failure::memory) throw;
        split = false;
    }
    split = split && pm_block_sparse(top.block, direct_entries * 2) && pm_block_sparse(bottom.block, direct_entries * 2);
    if (!split) {
        bottom.block = pm_block{};
        count_rgb8_direct<true>(top_cursor, 0, image.height, limit, top, out);
        colours = std::move(top.colours);
        return top.done;
    }
    bool bottom_fits = false, top_fits = false;
    std::exception_ptr bottom_failure, top_failure;
    pm_run_pair(
        [&]() noexcept {
            try {
                start_from(bottom, seed.take());
                bottom_fits = count_rgb8_direct<true>(bottom_cursor, split_row, image.height, limit, bottom, out + split_pixel);
            } catch (...) {
                bottom_failure = std::current_exception();
            }
        },
        [&]() noexcept {
            try {
                top.seed_to = &seed;
                top_fits = count_rgb8_direct<true>(top_cursor, 0, split_row, limit, top, out);
                seed.give(top.colours);  // a top half of fewer pixels than the first
            } catch (...) {
                seed.give({});
                top_failure = std::current_exception();
            }
        });
    if (top_failure) std::rethrow_exception(top_failure);
    colours = std::move(top.colours);
    if (!top_fits) return top.done;
    std::uint8_t renumber[256];
    bool same = true;
    for (std::size_t n = 0; n < bottom.colours.size(); ++n) {
        const ppm_color& c = bottom.colours[n];
        int position = direct_position(top, ppm_key_rgb8(c.r, c.g, c.b));
        if (position < 0) {
            if (colours.size() == limit) return split_pixel;  // together they do not fit
            position = static_cast<int>(colours.size());
            colours.push_back(c);
        }
        renumber[n] = static_cast<std::uint8_t>(position);
        same = same && position == static_cast<int>(n);
    }
    if (bottom_failure) std::rethrow_exception(bottom_failure);
    // With the colour that stopped it, the second half met more than `limit`
    // colours, the first's seed among them: together they cannot fit either.
    if (!bottom_fits) return split_pixel + bottom.done;
    pnm_check_unchanged(image);
    if (!same) {
        auto renumber_range = [&](std::uint64_t from, std::uint64_t to) noexcept {
            for (std::uint64_t i = from; i < to; ++i) out[i] = renumber[out[i]];
        };
        const std::uint64_t end = image_pixels(image);
        const std::uint64_t middle = split_pixel + (end - split_pixel) / 2;
        pm_run_pair([&]() noexcept { renumber_range(middle, end); }, [&]() noexcept { renumber_range(split_pixel, middle); });
    }
    return image_pixels(image);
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
    colorhash_table table = make_hash(std::min<std::uint64_t>(limit, image_pixels(image)));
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
                        hash_insert(table, key[j], slot[j], position);
                        colours.push_back(colour_of_key48(key[j]));
                    }
                    last = key[j];
                    last_position = position;
                }
                const std::size_t i = start + j;
                if constexpr (Bytes == 1) {
                    o[i] = static_cast<std::uint8_t>(last_position);
                } else if constexpr (Bytes == 2) {
                    o[2 * i] = static_cast<std::uint8_t>(last_position >> 8);
                    o[2 * i + 1] = static_cast<std::uint8_t>(last_position);
                }
            }
        }
        done += k;
        return true;
    });
    return done;
}

// Counts, and with `out` records positions of `bytes` bytes: the pixels done.
std::uint64_t map_colours(const pnm_image& image, std::size_t limit, ppm_color_list& colours, std::uint8_t* out,
                          unsigned bytes) {
    const bool wide = image.form == pnm_sample_form::rgb16;
    if (image.form != pnm_sample_form::rgb8 && !wide)
        pm_error(pm_failure::usage, "%s: colour counting needs a colour image", image.name.c_str());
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

// Puts back the first `done` pixels of a raster that map_colours overwrote
// with their positions. From the last pixel back: pixel j's samples cover only
// positions of pixels after it, which are back already.
void restore_raster(std::uint8_t* raster, std::uint64_t done, unsigned bytes, bool wide,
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

}  // namespace

namespace {
std::uint64_t positions_affordable = std::uint64_t{256} << 20;
}  // namespace

std::uint64_t ppm_positions_affordable() { return positions_affordable; }
void ppm_set_positions_affordable(std::uint64_t bytes) { positions_affordable = bytes; }

ppm_hash_key ppm_hash_key_for_run() {
    static const ppm_hash_key key = draw_key();
    return key;
}

std::uint64_t ppm_hash_probes(const colorhash_table& table) {
    const std::uint64_t* words = ppm_hash_words(table);
    std::uint64_t probes = 0;
    for (std::uint64_t slot = 0; slot <= table.mask && words != nullptr; ++slot) {
        const std::uint64_t word = words[slot];
        if (word != 0) probes += ((slot - ppm_hash_slot(table, word & ~ppm_hash_occupied)) & table.mask) + 1;
    }
    return probes;
}

std::optional<ppm_color_list> ppm_computecolorhist(const pnm_image& image, int limit, int* count) {
    ppm_color_list colours;
    const std::size_t max_colours = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    if (map_colours(image, max_colours, colours, nullptr, 0) != image_pixels(image)) return std::nullopt;
    *count = static_cast<int>(colours.size());
    return colours;
}

std::optional<ppm_palette> ppm_computepalette(pnm_image& image, int limit, unsigned position_bytes, int* count) {
    if (position_bytes != 1 && position_bytes != 2) throw std::logic_error("positions take 1 or 2 bytes");
    if (position_bytes == 1 && limit > 256) throw std::logic_error("one byte holds 256 positions");
    ppm_palette palette;
    palette.position_bytes = position_bytes;
    const std::size_t max_colours = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    const std::uint64_t pixels = image_pixels(image);
    std::uint8_t* out = image.held.data;
    if (out == nullptr) {
        // The raster stays in its file. Its positions take a block of their
        // own, a third of the raster or less, where that is affordable and
        // can be had; otherwise only the colours are counted, and the rows
        // are made from the file again (no positions).
        const std::uint64_t bytes = pixels * position_bytes;
        if (bytes <= ppm_positions_affordable() && pm_block_resize(palette.own_positions, static_cast<std::size_t>(bytes))) {
            out = palette.own_positions.data;
        } else {
            palette.own_positions = pm_block{};
            if (map_colours(image, max_colours, palette.colours, nullptr, 0) != pixels) return std::nullopt;
            *count = static_cast<int>(palette.colours.size());
            return palette;
        }
    }
    const std::uint64_t done = map_colours(image, max_colours, palette.colours, out, position_bytes);
    if (done != pixels) {
        if (out == image.held.data)
            restore_raster(image.held.data, done, position_bytes, image.form == pnm_sample_form::rgb16, palette.colours);
        return std::nullopt;
    }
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
    if (!narrow) {
        colorhash_table table = make_hash(static_cast<std::uint64_t>(count));
        for (int i = 0; i < count; ++i) {
            const ppm_color& c = colours[static_cast<std::size_t>(i)];
            const std::uint64_t key = ppm_key48(c);
            hash_insert(table, key, ppm_hash_slot(table, key), static_cast<std::uint32_t>(i));
        }
        return table;
    }
    colorhash_table table;
    table.wide_positions = count >= 256;
    table.present = make_block(direct_entries / 8);
    table.positions = make_block(direct_entries * (table.wide_positions ? 2 : 1));
    auto* wide = reinterpret_cast<std::uint16_t*>(table.positions.data);
    for (int i = 0; i < count; ++i) {
        const ppm_color& c = colours[static_cast<std::size_t>(i)];
        std::uint32_t key = ppm_key_rgb8(c.r, c.g, c.b);
        ppm_set_bit(table.present.data, key);
        if (table.wide_positions)
            wide[key] = static_cast<std::uint16_t>(i + 1);  // the 65536th colour stores 0
        else
            table.positions.data[key] = static_cast<std::uint8_t>(i + 1);
    }
    return table;
}

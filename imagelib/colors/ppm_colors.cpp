#include "imagelib/colors/ppm_colors.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include "imagelib/system/pm.h"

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
    if (!pm_block_resize(block, bytes)) pm_fail_memory(nullptr, "a colour table", bytes);
    return block;
}

colorhash_table make_hash(std::uint64_t entries) {
    colorhash_table table;
    int bits = 4;
    while ((std::uint64_t{1} << bits) < 2 * entries) ++bits;
    table.keys.assign(std::size_t{1} << bits, hash_empty);
    table.slot_positions.assign(std::size_t{1} << bits, 0);
    table.mask = (std::uint64_t{1} << bits) - 1;
    table.shift = 64 - bits;
    table.hash = ppm_hash_key_for_run();
    return table;
}

// Inserts a key that is not yet present.
void hash_insert(colorhash_table& table, std::uint64_t key, std::uint32_t position) {
    std::uint64_t slot = ppm_hash_slot(table, key);
    while (table.keys[slot] != hash_empty) slot = (slot + 1) & table.mask;
    table.keys[slot] = key;
    table.slot_positions[slot] = position;
}

ppm_color color_of_key48(std::uint64_t key) {
    return {static_cast<std::uint16_t>(key >> 32), static_cast<std::uint16_t>(key >> 16), static_cast<std::uint16_t>(key)};
}

// 8-bit colours: a bit per possible colour. Almost every pixel meets a colour
// already seen, so pixels are tested four at a time with one branch, and
// one by one only when one of the four is new.
bool count_rgb8(const pnm_image& image, std::size_t max_colors, colorhist_vector& colors) {
    pm_block bitmap = make_block(direct_entries / 8);
    std::uint8_t* bits = bitmap.data;
    auto seen = [bits](std::uint32_t key) { return ppm_bit(bits, key); };
    return pnm_each_span(image, [&](const std::uint8_t* p, std::size_t k, std::uint64_t, std::uint64_t) {
        std::size_t i = 0;
        for (;;) {
            std::uint32_t key[4];
            while (i + 4 <= k) {
                ppm_keys_rgb8x4(p + 3 * i, key);
                if (seen(key[0]) & seen(key[1]) & seen(key[2]) & seen(key[3])) {
                    i += 4;
                    continue;
                }
                break;
            }
            if (i == k) return true;
            // One of the next four pixels (or one of the span's last) is new.
            for (std::size_t end = std::min(i + 4, k); i < end; ++i) {
                const std::uint32_t one = ppm_key_rgb8(p + 3 * i);
                if (seen(one)) continue;
                if (colors.size() == max_colors) return false;
                ppm_set_bit(bits, one);
                colors.push_back({p[3 * i], p[3 * i + 1], p[3 * i + 2]});
            }
        }
    });
}

bool count_rgb16(const pnm_image& image, std::size_t max_colors, colorhist_vector& colors) {
    colorhash_table table = make_hash(max_colors + 1);
    std::uint64_t last = hash_empty;
    return pnm_each_span(image, [&](const std::uint8_t* p, std::size_t k, std::uint64_t, std::uint64_t) {
        for (std::size_t i = 0; i < k; ++i, p += 6) {
            std::uint64_t key = ppm_key_rgb16(p);
            if (key == last) continue;
            last = key;
            if (ppm_lookup_key48(table, key) != ppm_not_found) continue;
            if (colors.size() == max_colors) return false;
            hash_insert(table, key, static_cast<std::uint32_t>(colors.size()));
            colors.push_back(color_of_key48(key));
        }
        return true;
    });
}

}  // namespace

ppm_hash_key ppm_hash_key_for_run() {
    static const ppm_hash_key key = draw_key();
    return key;
}

std::uint64_t ppm_hash_probes(const colorhash_table& table) {
    std::uint64_t probes = 0;
    for (std::uint64_t slot = 0; slot < table.keys.size(); ++slot) {
        const std::uint64_t key = table.keys[slot];
        if (key != hash_empty) probes += ((slot - ppm_hash_slot(table, key)) & table.mask) + 1;
    }
    return probes;
}

std::optional<colorhist_vector> ppm_computecolorhist(const pnm_image& image, int limit, int* count) {
    colorhist_vector colors;
    const std::size_t max_colors = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    bool fits;
    if (image.layout == pnm_layout::rgb8)
        fits = count_rgb8(image, max_colors, colors);
    else if (image.layout == pnm_layout::rgb16)
        fits = count_rgb16(image, max_colors, colors);
    else
        pm_error(pm_failure::usage, "%s: colour counting needs a colour image", image.name.c_str());
    if (!fits) return std::nullopt;
    *count = static_cast<int>(colors.size());
    return colors;
}

colorhash_table ppm_colorhisttocolorhash(const colorhist_vector& colors, int count) {
    bool narrow = true;
    for (int i = 0; i < count; ++i) {
        const ppm_color& c = colors[static_cast<std::size_t>(i)];
        if ((c.r | c.g | c.b) > 255) narrow = false;
    }
    if (!narrow) {
        colorhash_table table = make_hash(static_cast<std::uint64_t>(count));
        for (int i = 0; i < count; ++i) {
            const ppm_color& c = colors[static_cast<std::size_t>(i)];
            hash_insert(table, ppm_key48(c), static_cast<std::uint32_t>(i));
        }
        return table;
    }
    colorhash_table table;
    table.wide_positions = count >= 256;
    table.present = make_block(direct_entries / 8);
    table.positions = make_block(direct_entries * (table.wide_positions ? 2 : 1));
    auto* wide = reinterpret_cast<std::uint16_t*>(table.positions.data);
    for (int i = 0; i < count; ++i) {
        const ppm_color& c = colors[static_cast<std::size_t>(i)];
        std::uint32_t key = ppm_key_rgb8(c.r, c.g, c.b);
        ppm_set_bit(table.present.data, key);
        if (table.wide_positions)
            wide[key] = static_cast<std::uint16_t>(i + 1);  // the 65536th colour stores 0
        else
            table.positions.data[key] = static_cast<std::uint8_t>(i + 1);
    }
    return table;
}

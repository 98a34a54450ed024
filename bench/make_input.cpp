// Writes one benchmark input image, made of pseudo-random samples from a fixed
// seed, so every run of the benchmark converts the same bytes.
//
//   make_input KIND WIDTH HEIGHT FILE
//
// KIND: p4 (raw bilevel), p5 (raw grey, maxval 255), p6 (raw colour, every
// pixel random: millions of colours), p6-200 (raw colour, 200 colours),
// p6-16 (raw colour, maxval 65535), p6-16-collide (raw colour, maxval 65535,
// 65536 colours cycling, each key r << 32 | g << 16 | b a multiple of
// 2971215073: all of them share one slot under a fixed multiplicative hash by
// 2^64 / golden ratio, the colour table's worst case), p1, p2, p3 (plain forms of p4, p5, p6;
// samples separated by one space, lines of at most 70 characters).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint64_t state = 0x9E3779B97F4A7C15ull;

std::uint64_t next_random() {
    // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
}

void fill_random(std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t r = next_random();
        std::memcpy(p + i, &r, 8);
    }
    for (; i < n; ++i) p[i] = static_cast<std::uint8_t>(next_random());
}

void put(std::FILE* f, const void* p, std::size_t n) {
    if (std::fwrite(p, 1, n, f) != n) {
        std::perror("make_input: write");
        std::exit(1);
    }
}

// Plain samples, one space apart, lines kept within 70 characters.
struct plain_writer {
    std::FILE* f;
    std::string line;
    void sample(unsigned v) {
        char text[8];
        int n = std::snprintf(text, sizeof text, "%u", v);
        if (!line.empty() && line.size() + 1 + static_cast<std::size_t>(n) > 70) flush();
        if (!line.empty()) line += ' ';
        line.append(text, static_cast<std::size_t>(n));
    }
    void flush() {
        line += '\n';
        put(f, line.data(), line.size());
        line.clear();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_input KIND WIDTH HEIGHT FILE\n");
        return 2;
    }
    const std::string kind = argv[1];
    const std::uint64_t w = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t h = std::strtoull(argv[3], nullptr, 10);
    std::FILE* f = std::fopen(argv[4], "wb");
    if (f == nullptr || w == 0 || h == 0) {
        std::perror("make_input");
        return 1;
    }
    std::vector<std::uint8_t> row;
    char header[64];
    auto header_for = [&](const char* magic, unsigned maxval) {
        int n = maxval != 0
                    ? std::snprintf(header, sizeof header, "%s\n%llu %llu\n%u\n", magic,
                                    static_cast<unsigned long long>(w), static_cast<unsigned long long>(h), maxval)
                    : std::snprintf(header, sizeof header, "%s\n%llu %llu\n", magic, static_cast<unsigned long long>(w),
                                    static_cast<unsigned long long>(h));
        put(f, header, static_cast<std::size_t>(n));
    };

    if (kind == "p4" || kind == "p5" || kind == "p6" || kind == "p6-16") {
        std::uint64_t row_bytes = kind == "p4" ? (w + 7) / 8 : kind == "p5" ? w : kind == "p6" ? 3 * w : 6 * w;
        header_for(kind == "p4" ? "P4" : kind == "p5" ? "P5" : "P6", kind == "p4" ? 0 : kind == "p6-16" ? 65535 : 255);
        row.resize(row_bytes);
        for (std::uint64_t y = 0; y < h; ++y) {
            fill_random(row.data(), row.size());
            // Pad bits after the last pixel of a P4 row are left random: a
            // reader must ignore them.
            put(f, row.data(), row.size());
        }
    } else if (kind == "p6-16-collide") {
        header_for("P6", 65535);
        row.resize(6 * w);
        std::uint64_t j = 0;
        for (std::uint64_t y = 0; y < h; ++y) {
            for (std::uint64_t x = 0; x < w; ++x, j = (j + 1) % 65536) {
                const std::uint64_t key = (j + 1) * 2971215073ull;
                for (int b = 0; b < 6; ++b)
                    row[6 * x + static_cast<std::uint64_t>(b)] = static_cast<std::uint8_t>(key >> (40 - 8 * b));
            }
            put(f, row.data(), row.size());
        }
    } else if (kind == "p6-200") {
        std::uint8_t palette[200][3];
        fill_random(&palette[0][0], sizeof palette);
        header_for("P6", 255);
        row.resize(3 * w);
        std::vector<std::uint8_t> pick(w);
        for (std::uint64_t y = 0; y < h; ++y) {
            fill_random(pick.data(), pick.size());
            for (std::uint64_t x = 0; x < w; ++x) std::memcpy(&row[3 * x], palette[pick[x] % 200], 3);
            put(f, row.data(), row.size());
        }
    } else if (kind == "p1" || kind == "p2" || kind == "p3") {
        const std::uint64_t per_pixel = kind == "p3" ? 3 : 1;
        header_for(kind == "p1" ? "P1" : kind == "p2" ? "P2" : "P3", kind == "p1" ? 0 : 255);
        plain_writer out{f, {}};
        row.resize(w * per_pixel);
        for (std::uint64_t y = 0; y < h; ++y) {
            fill_random(row.data(), row.size());
            for (std::uint8_t v : row) out.sample(kind == "p1" ? (v & 1u) : v);
        }
        if (!out.line.empty()) out.flush();
    } else {
        std::fprintf(stderr, "make_input: unknown kind %s\n", kind.c_str());
        return 2;
    }
    if (std::fclose(f) != 0) {
        std::perror("make_input: close");
        return 1;
    }
    return 0;
}

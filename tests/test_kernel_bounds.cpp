// Every vector kernel at the ends of its buffers: the text it reads and the
// samples or words it writes each end at a page no access may touch, for
// sizes of whole 4 KiB and 2 MiB pages, a byte either side, and around each
// kernel's block size. A kernel that reads or writes one byte too many
// faults here in any build. Each kernel runs where the processor has its
// level; the test says which ran and which did not.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "guarded.h"
#include "imagelib/pnm/pnm_scan.h"
#include "imagelib/system/pm_cpu.h"
#include "xwd/row_converters_simd.h"

namespace {

constexpr std::size_t small_page = 4096;
constexpr std::size_t huge_page = std::size_t{2} << 20;

// Sizes at whole pages and a byte either side, in units of `unit` bytes
// (rounded), and every count up to past two 64-byte blocks.
std::vector<std::size_t> boundary_counts(std::size_t unit) {
    std::vector<std::size_t> counts;
    for (std::size_t n = 1; n <= 140; ++n) counts.push_back(n);
    for (std::size_t bytes : {small_page, 3 * small_page, huge_page}) {
        const std::size_t at = bytes / unit;
        for (std::size_t n : {at - 1, at, at + 1}) counts.push_back(n);
    }
    return counts;
}

// Levels whose kernels ran, and those that did not, said once per test.
struct levels_report {
    std::string ran, not_run;
    void add(pm_cpu_level level, bool run) {
        std::string& list = run ? ran : not_run;
        const std::string name = pm_cpu_level_name(level);
        if (list.find(name) != std::string::npos) return;
        if (!list.empty()) list += ' ';
        list += name;
    }
    void tell(const char* what) const {
        ::testing::Test::RecordProperty("levels_run", ran);
        ::testing::Test::RecordProperty("levels_not_run", not_run);
        std::printf("%s: kernels run at %s; not run (the processor lacks them or the build has none): %s\n", what,
                    ran.empty() ? "no level" : ran.c_str(), not_run.empty() ? "none" : not_run.c_str());
    }
};

bool runs_here(pm_cpu_level level) { return level <= pm_cpu_available(); }

// ---- plain 8-bit samples ----------------------------------------------------

using samples_kernel = const std::uint8_t* (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint64_t&,
                                               std::uint64_t, std::uint32_t);
struct samples_step {
    pm_cpu_level level;
    samples_kernel take;
};

std::vector<samples_step> sample_kernels() {
    std::vector<samples_step> all;
#if defined(TOXWD_HAVE_SSE2)
    all.push_back({pm_cpu_level::ssse3, pnm_ssse3_samples8});
#if defined(TOXWD_HAVE_AVX2)
    all.push_back({pm_cpu_level::avx2, pnm_avx2_samples8});
#if defined(TOXWD_HAVE_AVX512)
    all.push_back({pm_cpu_level::avx512, pnm_avx512_samples8});
#endif
#endif
#endif
    return all;
}

// Plain text of `samples` with white space of every kind between them,
// ending right after the last digit or (`space_after`) with one space.
std::string plain_text(const std::vector<std::uint8_t>& samples, bool space_after, std::mt19937& rng) {
    static const char* const separators[] = {" ", " ", " ", "\n", "  ", "\t", "\r\n"};
    std::string text;
    text.reserve(samples.size() * 4 + 1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i != 0) text += separators[rng() % std::size(separators)];
        text += std::to_string(samples[i]);
    }
    if (space_after) text += ' ';
    return text;
}

// Reads `text` into `dest` as the plain reader does: the kernel wherever it
// takes samples, a number by hand wherever it stops. Returns how many
// samples it stored and how many of them the kernel took.
struct read_counts {
    std::uint64_t stored = 0, by_kernel = 0;
};
read_counts read_samples(samples_kernel take, const guarded_buffer& text, std::uint8_t* dest, std::uint64_t total) {
    const std::uint8_t* p = text.begin();
    const std::uint8_t* e = text.end();
    read_counts n;
    while (n.stored < total && p < e) {
        const std::uint64_t before = n.stored;
        p = take(p, e, dest, n.stored, total, 255);
        n.by_kernel += n.stored - before;
        if (n.stored == total) break;
        while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
        if (p == e) break;
        unsigned value = 0;
        while (p < e && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
        dest[n.stored++] = static_cast<std::uint8_t>(value);
    }
    return n;
}

// The raster's last samples written up to the end of the store, the text's
// last byte the end of what is read; and a part of a raster whose store
// has room for a sample per byte of text, as the reader grows it before the
// raster's end.
TEST(KernelBounds, PlainSamplesEndAtTheGuard) {
    std::mt19937 rng(34);
    levels_report report;
    std::vector<samples_step> kernels;
    for (const samples_step& k : sample_kernels()) {
        report.add(k.level, runs_here(k.level));
        if (runs_here(k.level)) kernels.push_back(k);
    }
    if (kernels.empty()) {
        report.tell("plain 8-bit samples");
        return;
    }
    for (std::size_t total : boundary_counts(1)) {
        std::vector<std::uint8_t> samples(total);
        for (auto& s : samples) s = static_cast<std::uint8_t>(rng());
        for (bool space_after : {false, true}) {
            const guarded_buffer text(plain_text(samples, space_after, rng));
            // The first part of the text, cut after white space, with a store
            // of a sample per byte and one more (the reader's least).
            const std::size_t cut = text.size() / 2 + 1;
            std::string head(reinterpret_cast<const char*>(text.begin()), cut);
            head.erase(head.find_last_of(" \t\n\r") + 1);
            const guarded_buffer part(head);
            for (const samples_step& k : kernels) {
                const std::string what = std::string(pm_cpu_level_name(k.level)) + ", " + std::to_string(total) +
                                         " samples" + (space_after ? ", a space after" : "");
                guarded_buffer dest(total);
                const read_counts n = read_samples(k.take, text, dest.data(), total);
                ASSERT_EQ(n.stored, total) << what;
                ASSERT_EQ(std::memcmp(dest.begin(), samples.data(), total), 0) << what;
                // The kernel did the work: the hand loop only bridges its stops.
                if (total >= 1000) {
                    EXPECT_GT(n.by_kernel, total * 9 / 10) << what;
                }

                const std::size_t room = std::min<std::size_t>(total, part.size() + 1);
                guarded_buffer part_dest(room);
                const read_counts m = read_samples(k.take, part, part_dest.data(), total);
                ASSERT_LE(m.stored, room) << what << ", part";
                ASSERT_EQ(std::memcmp(part_dest.begin(), samples.data(), m.stored), 0) << what << ", part";
            }
        }
    }
    report.tell("plain 8-bit samples");
}

// ---- plain bits --------------------------------------------------------------

#if defined(TOXWD_HAVE_AVX2)
// Reads a P1 raster of `width` x `height` as the reader does: the kernel
// where it takes pixels, the rest a byte at a time. Returns the bytes stored.
std::uint64_t read_bits(const guarded_buffer& text, guarded_buffer& dest, std::uint32_t width, std::uint64_t height,
                        std::uint64_t& by_kernel) {
    const std::uint8_t* p = text.begin();
    const std::uint8_t* e = text.end();
    pnm_bit_state s;
    while (p < e) {
        const std::uint32_t col = s.col;
        const std::uint64_t row = s.row;
        p = pnm_avx2_bits(p, e, dest.data(), dest.size() - s.out, width, s);
        by_kernel += s.col - col;
        EXPECT_EQ(s.row, row) << "the kernel ends no row";
        if (p == e) break;
        const unsigned c = *p++;
        if ((c | 1u) != '1') continue;
        s.acc |= (c & 1u) << (7 - (s.col & 7));
        ++s.col;
        if ((s.col & 7) == 0 || s.col == width) {
            dest.data()[s.out++] = static_cast<std::uint8_t>(s.acc);
            s.acc = 0;
            if (s.col == width) {
                s.col = 0;
                if (++s.row == height) break;
            }
        }
    }
    return s.out;
}
#endif

TEST(KernelBounds, PlainBitsEndAtTheGuard) {
    levels_report report;
#if defined(TOXWD_HAVE_AVX2)
    if (!runs_here(pm_cpu_level::avx2)) {
        report.add(pm_cpu_level::avx2, false);
        report.tell("plain bits");
        return;
    }
    report.add(pm_cpu_level::avx2, true);
    std::mt19937 rng(1);
    // Rasters of whole pages in rows of 64 bytes and of one byte, single
    // rows a byte either side, and every width up to past a block.
    struct shape {
        std::uint32_t width;
        std::uint64_t height;
    };
    std::vector<shape> shapes;
    for (std::size_t bytes : {small_page, huge_page}) {
        shapes.push_back({512, bytes / 64});
        shapes.push_back({8, bytes});
        for (std::size_t n : {bytes - 1, bytes + 1}) shapes.push_back({static_cast<std::uint32_t>(8 * n - 3), 1});
    }
    for (std::uint32_t w = 1; w <= 70; ++w) shapes.push_back({w, 3});
    for (const shape& sh : shapes) {
        const std::uint64_t row_bytes = (sh.width + 7) / 8;
        for (bool spaced : {false, true}) {
            if (spaced && sh.width * sh.height > (std::uint64_t{1} << 20)) continue;  // the packed form suffices
            std::string text;
            std::vector<std::uint8_t> expected(row_bytes * sh.height);
            for (std::uint64_t y = 0; y < sh.height; ++y) {
                for (std::uint32_t x = 0; x < sh.width; ++x) {
                    const unsigned bit = rng() & 1u;
                    expected[y * row_bytes + x / 8] |= static_cast<std::uint8_t>(bit << (7 - x % 8));
                    text += static_cast<char>('0' + bit);
                    if (spaced) text += (x + 1) % 35 == 0 ? '\n' : ' ';
                }
            }
            const guarded_buffer in(text);
            guarded_buffer dest(expected.size());
            std::uint64_t by_kernel = 0;
            const std::string what =
                std::to_string(sh.width) + " x " + std::to_string(sh.height) + (spaced ? ", spaced" : ", packed");
            ASSERT_EQ(read_bits(in, dest, sh.width, sh.height, by_kernel), expected.size()) << what;
            ASSERT_EQ(std::memcmp(dest.begin(), expected.data(), expected.size()), 0) << what;
            if (sh.width >= 512) {
                EXPECT_GT(by_kernel, sh.width * sh.height * 9 / 10) << what;
            }
        }
    }
#endif
    report.tell("plain bits");
}

// ---- DirectColor rows ------------------------------------------------------

#if defined(TOXWD_HAVE_SSE2)
using row_kernel = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*);
#endif

// Rows of 8- and 16-bit RGB whose samples and words each end at a guard:
// every pixel the kernel converts is the word the format rule gives, and it
// leaves the plain loop only the last few.
TEST(KernelBounds, DirectColorRowsEndAtTheGuard) {
    levels_report report;
#if defined(TOXWD_HAVE_SSE2)
    report.add(pm_cpu_level::ssse3, runs_here(pm_cpu_level::ssse3));
    if (runs_here(pm_cpu_level::ssse3)) {
        std::mt19937 rng(2);
        struct converter {
            row_kernel convert;
            std::size_t sample_bytes;
            std::size_t most_left;  // pixels a kernel leaves to the plain loop
        };
        for (const converter& c :
             {converter{xwd_ssse3_direct_rgb8, 1, 5}, converter{xwd_ssse3_direct_rgb16_full, 2, 4}}) {
            const std::size_t pixel_bytes = 3 * c.sample_bytes;
            std::vector<std::size_t> counts = boundary_counts(pixel_bytes);
            for (std::size_t n : boundary_counts(4)) counts.push_back(n);  // the words at whole pages
            for (std::size_t pixels : counts) {
                std::string samples(pixels * pixel_bytes, '\0');
                for (auto& b : samples) b = static_cast<char>(rng());
                const guarded_buffer src(samples);
                guarded_buffer dest(4 * pixels);
                const std::size_t done = c.convert(src.begin(), pixels, dest.data());
                const std::string what =
                    std::to_string(8 * c.sample_bytes) + "-bit, " + std::to_string(pixels) + " pixels";
                ASSERT_LE(done, pixels) << what;
                ASSERT_GE(done + c.most_left, pixels) << what;
                for (std::size_t i = 0; i < 3 * done; ++i) {
                    const auto* s = reinterpret_cast<const unsigned char*>(samples.data()) + i * c.sample_bytes;
                    const unsigned level = c.sample_bytes == 1 ? s[0] : (s[0] * 256u + s[1]) * 255u / 65535u;
                    const std::size_t pixel = i / 3;
                    ASSERT_EQ(dest.begin()[4 * pixel], 0) << what << ", pixel " << pixel;
                    ASSERT_EQ(dest.begin()[4 * pixel + 1 + i % 3], level) << what << ", sample " << i;
                }
            }
        }
    }
#endif
    report.tell("DirectColor rows");
}

}  // namespace

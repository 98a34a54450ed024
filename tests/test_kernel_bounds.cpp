// Every kernel at the ends of its buffers: the text it reads and the
// samples or words it writes each end at a page no access may touch, for
// sizes of whole 4 KiB and 2 MiB pages, a byte either side, and around each
// kernel's block size. A kernel that reads or writes one byte too many
// faults here in any build. Each part's record of kernels is taken at every
// level the processor has, the portable record always among them, and every
// field of it is run where it differs from the level below's (a level
// without its own version of a field has the one below's). The test says
// which levels ran and which did not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guarded.h"
#include "imagelib/colors/ppm_reduce_kernels.h"
#include "imagelib/pnm/pnm_plain_kernels.h"
#include "imagelib/system/pm_cpu.h"
#include "xwd/row_kernels.h"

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

// The levels this processor runs, lowest (the portable kernels) first;
// the others are said once per test as not run.
struct levels_report {
    std::string ran, not_run;
    std::vector<pm_cpu_level> levels() {
        std::vector<pm_cpu_level> run;
        for (std::size_t i = 0; i < pm_cpu_levels; ++i) {
            const auto level = static_cast<pm_cpu_level>(i);
            const bool here = level <= pm_cpu_available();
            std::string& list = here ? ran : not_run;
            if (!list.empty()) list += ' ';
            list += pm_cpu_level_name(level);
            if (here) run.push_back(level);
        }
        return run;
    }
    void tell(const char* what) const {
        ::testing::Test::RecordProperty("levels_run", ran);
        ::testing::Test::RecordProperty("levels_not_run", not_run);
        std::printf("%s: kernels run at %s; not run (the processor lacks them): %s\n", what,
                    ran.empty() ? "no level" : ran.c_str(), not_run.empty() ? "none" : not_run.c_str());
    }
};

// A record's fields, each with its name: the test runs every one. A field
// added to a record and not listed here stops this file compiling.
template <typename Kernels, typename Field>
struct named_field {
    const char* name;
    Field Kernels::*field;
};

// A field's versions at `levels`, each at the lowest level that has it.
template <typename Kernels, typename Field>
std::vector<std::pair<pm_cpu_level, Field>> versions(const std::vector<pm_cpu_level>& levels,
                                                     const Kernels& (*kernels_for)(pm_cpu_level),
                                                     Field Kernels::*field) {
    std::vector<std::pair<pm_cpu_level, Field>> own;
    for (pm_cpu_level level : levels) {
        const Field f = kernels_for(level).*field;
        if (own.empty() || own.back().second != f) own.emplace_back(level, f);
    }
    return own;
}

// ---- plain samples ---------------------------------------------------------

const named_field<pnm_plain_kernels, pnm_samples_step> sample_fields[] = {
    {"8-bit samples", &pnm_plain_kernels::samples8},
    {"16-bit samples", &pnm_plain_kernels::samples16},
};
static_assert(sizeof(pnm_plain_kernels) ==
                  sizeof(pnm_bits_step) + sizeof sample_fields / sizeof sample_fields[0] * sizeof(pnm_samples_step),
              "every field of the plain reader's record is run here");

// Plain text of `samples` with white space of every kind between them,
// ending right after the last digit or (`space_after`) with one space.
std::string plain_text(const std::vector<std::uint16_t>& samples, bool space_after, std::mt19937& rng) {
    static const char* const separators[] = {" ", " ", " ", "\n", "  ", "\t", "\r\n"};
    std::string text;
    text.reserve(samples.size() * 6 + 1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i != 0) text += separators[rng() % std::size(separators)];
        text += std::to_string(samples[i]);
    }
    if (space_after) text += ' ';
    return text;
}

// The samples as the raster holds them: a byte each, or two, most
// significant first.
std::vector<std::uint8_t> raster_of(const std::vector<std::uint16_t>& samples, bool wide) {
    std::vector<std::uint8_t> raster;
    for (std::uint16_t v : samples) {
        if (wide) raster.push_back(static_cast<std::uint8_t>(v >> 8));
        raster.push_back(static_cast<std::uint8_t>(v));
    }
    return raster;
}

// Reads `text` into `dest` as the plain reader does: the step wherever it
// takes samples, a number by hand wherever it stops. Returns how many
// samples it stored and how many of them the step took.
struct read_counts {
    std::uint64_t stored = 0, by_kernel = 0;
};
read_counts read_samples(pnm_samples_step take, bool wide, std::uint32_t maxval, const guarded_buffer& text,
                         std::uint8_t* dest, std::uint64_t total) {
    const std::uint8_t* p = text.begin();
    const std::uint8_t* e = text.end();
    read_counts n;
    while (n.stored < total && p < e) {
        const std::uint64_t before = n.stored;
        p = take(p, e, dest, n.stored, total, maxval);
        n.by_kernel += n.stored - before;
        if (n.stored == total) break;
        while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
        if (p == e) break;
        unsigned value = 0;
        while (p < e && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
        if (wide) {
            dest[2 * n.stored] = static_cast<std::uint8_t>(value >> 8);
            dest[2 * n.stored + 1] = static_cast<std::uint8_t>(value);
        } else {
            dest[n.stored] = static_cast<std::uint8_t>(value);
        }
        ++n.stored;
    }
    return n;
}

// The raster's last samples written up to the end of the store, the text's
// last byte the end of what is read; and a part of a raster whose store
// has room for a sample per byte of text, as the reader grows it before the
// raster's end. Every level's steps must store the samples written, as the
// portable ones do.
TEST(KernelBounds, PlainSamplesEndAtTheGuard) {
    std::mt19937 rng(34);
    levels_report report;
    const std::vector<pm_cpu_level> levels = report.levels();
    for (const auto& [name, field] : sample_fields) {
        const bool wide = field == &pnm_plain_kernels::samples16;
        const std::uint32_t maxval = wide ? 65535 : 255;
        const std::size_t sample_bytes = wide ? 2 : 1;
        for (std::size_t total : boundary_counts(sample_bytes)) {
            std::vector<std::uint16_t> samples(total);
            for (auto& v : samples) v = static_cast<std::uint16_t>(rng() % (maxval + 1));
            const std::vector<std::uint8_t> raster = raster_of(samples, wide);
            for (bool space_after : {false, true}) {
                const guarded_buffer text(plain_text(samples, space_after, rng));
                // The first part of the text, cut after white space, with a
                // store of a sample per byte and one more (the reader's least).
                const std::size_t cut = text.size() / 2 + 1;
                std::string head(reinterpret_cast<const char*>(text.begin()), cut);
                head.erase(head.find_last_of(" \t\n\r") + 1);
                const guarded_buffer part(head);
                for (const auto& [level, take] : versions(levels, pnm_plain_kernels_for, field)) {
                    const std::string what = std::string(name) + " at " + pm_cpu_level_name(level) + ", " +
                                             std::to_string(total) + " samples" +
                                             (space_after ? ", a space after" : "");
                    guarded_buffer dest(raster.size());
                    const read_counts n = read_samples(take, wide, maxval, text, dest.data(), total);
                    ASSERT_EQ(n.stored, total) << what;
                    ASSERT_EQ(std::memcmp(dest.begin(), raster.data(), raster.size()), 0) << what;
                    // The step did the work: the hand loop only bridges its stops.
                    if (total >= 1000) {
                        EXPECT_GT(n.by_kernel, total * 9 / 10) << what;
                    }

                    const std::size_t room = std::min<std::size_t>(total, part.size() + 1);
                    guarded_buffer part_dest(room * sample_bytes);
                    const read_counts m = read_samples(take, wide, maxval, part, part_dest.data(), total);
                    ASSERT_LE(m.stored, room) << what << ", part";
                    ASSERT_EQ(std::memcmp(part_dest.begin(), raster.data(), m.stored * sample_bytes), 0)
                        << what << ", part";
                }
            }
        }
    }
    report.tell("plain samples");
}

// ---- plain bits --------------------------------------------------------------

// Reads a P1 raster of `width` x `height` as the reader does: the step where
// it takes pixels, the rest a byte at a time. Returns the bytes stored.
std::uint64_t read_bits(pnm_bits_step step, const guarded_buffer& text, guarded_buffer& dest, std::uint32_t width,
                        std::uint64_t height, std::uint64_t& by_kernel) {
    const std::uint8_t* p = text.begin();
    const std::uint8_t* e = text.end();
    pnm_bit_state s;
    while (p < e) {
        const std::uint32_t col = s.col;
        const std::uint64_t row = s.row;
        p = step(p, e, dest.data(), dest.size() - s.out, width, s);
        by_kernel += s.col - col;
        EXPECT_EQ(s.row, row) << "the step ends no row";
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

TEST(KernelBounds, PlainBitsEndAtTheGuard) {
    levels_report report;
    const std::vector<pm_cpu_level> levels = report.levels();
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
            for (const auto& [level, step] : versions(levels, pnm_plain_kernels_for, &pnm_plain_kernels::bits)) {
                guarded_buffer dest(expected.size());
                std::uint64_t by_kernel = 0;
                const std::string what = std::string(pm_cpu_level_name(level)) + ", " + std::to_string(sh.width) +
                                         " x " + std::to_string(sh.height) + (spaced ? ", spaced" : ", packed");
                ASSERT_EQ(read_bits(step, in, dest, sh.width, sh.height, by_kernel), expected.size()) << what;
                ASSERT_EQ(std::memcmp(dest.begin(), expected.data(), expected.size()), 0) << what;
                // Most pixels by the step: it leaves the block where a row
                // ends to the byte loop.
                if (sh.width >= 512) {
                    EXPECT_GT(by_kernel, sh.width * sh.height * 3 / 4) << what;
                }
            }
        }
    }
    report.tell("plain bits");
}

// ---- DirectColor rows ------------------------------------------------------

const named_field<xwd_row_kernels, xwd_span_converter> row_fields[] = {
    {"8-bit RGB", &xwd_row_kernels::direct_rgb8_full},
    {"16-bit RGB", &xwd_row_kernels::direct_rgb16_full},
};
static_assert(sizeof(xwd_row_kernels) == sizeof row_fields / sizeof row_fields[0] * sizeof(xwd_span_converter),
              "every field of the row converters' record is run here");

// Rows of full-range 8- and 16-bit RGB whose samples and words each end at
// a guard: every pixel is the word the format rule gives, at every level.
TEST(KernelBounds, DirectColorRowsEndAtTheGuard) {
    levels_report report;
    const std::vector<pm_cpu_level> levels = report.levels();
    std::mt19937 rng(2);
    const xwd_plan plan;  // the full-range converters need no table
    for (const auto& [name, field] : row_fields) {
        const std::size_t sample_bytes = field == &xwd_row_kernels::direct_rgb8_full ? 1 : 2;
        const std::size_t pixel_bytes = 3 * sample_bytes;
        std::vector<std::size_t> counts = boundary_counts(pixel_bytes);
        for (std::size_t n : boundary_counts(4)) counts.push_back(n);  // the words at whole pages
        for (std::size_t pixels : counts) {
            std::string samples(pixels * pixel_bytes, '\0');
            for (auto& b : samples) b = static_cast<char>(rng());
            const guarded_buffer src(samples);
            for (const auto& [level, convert] : versions(levels, xwd_row_kernels_for, field)) {
                guarded_buffer dest(4 * pixels);
                convert(src.begin(), pixels, dest.data(), plan);
                const std::string what =
                    std::string(name) + " at " + pm_cpu_level_name(level) + ", " + std::to_string(pixels) + " pixels";
                for (std::size_t i = 0; i < 3 * pixels; ++i) {
                    const auto* s = reinterpret_cast<const unsigned char*>(samples.data()) + i * sample_bytes;
                    const unsigned level8 = sample_bytes == 1 ? s[0] : (s[0] * 256u + s[1]) * 255u / 65535u;
                    const std::size_t pixel = i / 3;
                    ASSERT_EQ(dest.begin()[4 * pixel], 0) << what << ", pixel " << pixel;
                    ASSERT_EQ(dest.begin()[4 * pixel + 1 + i % 3], level8) << what << ", sample " << i;
                }
            }
        }
    }
    report.tell("DirectColor rows");
}

// ---- nearest colormap entries ---------------------------------------------

// The histogram's walk (tally_rgb8) is run at every level by the reduce
// tests, on whole photographs; the list loops run here.
static_assert(sizeof(reduce_kernels) == sizeof(reduce_tally_walk) + sizeof(reduce_reach_fn) + sizeof(reduce_nearest_fn),
              "every field of the reducer's record is run here or in the reduce tests");

// A list of n entries' samples, each array ending at a guard, as do the
// distances the loops write.
struct guarded_list {
    guarded_buffer r, g, b, scratch;
    explicit guarded_list(std::size_t n, std::mt19937& rng) : r(2 * n), g(2 * n), b(2 * n), scratch(4 * n) {
        for (guarded_buffer* axis : {&r, &g, &b})
            for (std::size_t j = 0; j < n; ++j) sample(*axis)[j] = static_cast<std::uint16_t>(rng() % 256);
    }
    static std::uint16_t* sample(guarded_buffer& axis) { return reinterpret_cast<std::uint16_t*>(axis.data()); }
    std::int32_t* distances() { return reinterpret_cast<std::int32_t*>(scratch.data()); }
};

// Lists of every length up to past a few vector steps and at whole pages of
// samples and of distances: each level's loops give what the distances
// worked out one by one give.
TEST(KernelBounds, ColormapListsEndAtTheGuard) {
    levels_report report;
    const std::vector<pm_cpu_level> levels = report.levels();
    std::mt19937 rng(3);
    std::vector<std::size_t> counts = boundary_counts(2);
    for (std::size_t n : boundary_counts(4)) counts.push_back(n);
    for (std::size_t n : counts) {
        guarded_list list(n, rng);
        const std::uint16_t *r = guarded_list::sample(list.r), *g = guarded_list::sample(list.g),
                            *b = guarded_list::sample(list.b);
        reduce_box box;
        for (int k = 0; k < 3; ++k) {
            box.lo[k] = static_cast<int>(rng() % 248);
            box.hi[k] = box.lo[k] + 7;
        }
        const int point[3] = {static_cast<int>(rng() % 256), static_cast<int>(rng() % 256),
                              static_cast<int>(rng() % 256)};
        // One by one: each entry's least distance from the box, the bound,
        // and the first nearest entry to the point.
        std::vector<std::int32_t> near(n);
        std::int32_t bound = INT32_MAX, least = INT32_MAX;
        std::uint32_t nearest = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const int v[3] = {r[j], g[j], b[j]};
            std::int32_t in = 0, out = 0, to_point = 0;
            for (int k = 0; k < 3; ++k) {
                const int gap = std::max({box.lo[k] - v[k], v[k] - box.hi[k], 0});
                const int far = std::max(v[k] - box.lo[k], box.hi[k] - v[k]);
                in += gap * gap, out += far * far, to_point += (v[k] - point[k]) * (v[k] - point[k]);
            }
            near[j] = in;
            bound = std::min(bound, out);
            if (to_point < least) least = to_point, nearest = static_cast<std::uint32_t>(j);
        }
        const auto count = static_cast<std::uint32_t>(
            std::count_if(near.begin(), near.end(), [&](std::int32_t d) { return d <= bound; }));
        for (const auto& [level, reach] : versions(levels, reduce_kernels_for, &reduce_kernels::reach)) {
            const std::string what = std::string(pm_cpu_level_name(level)) + ", " + std::to_string(n) + " entries";
            const reduce_reach got = reach(box, r, g, b, n, list.distances());
            ASSERT_EQ(got.bound, bound) << what;
            ASSERT_EQ(got.count, count) << what;
            ASSERT_EQ(std::memcmp(list.distances(), near.data(), 4 * n), 0) << what;
        }
        for (const auto& [level, find] : versions(levels, reduce_kernels_for, &reduce_kernels::nearest)) {
            const std::string what = std::string(pm_cpu_level_name(level)) + ", " + std::to_string(n) + " entries";
            ASSERT_EQ(find(r, g, b, static_cast<std::uint32_t>(n), point[0], point[1], point[2], list.distances()),
                      nearest)
                << what;
        }
    }
    report.tell("colormap lists");
}

}  // namespace

// The colour table of 16-bit colours: no choice of colours makes it slow, and
// colours keep their numbers in order of first appearance.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "imagelib/colors/ppm_colors.h"
#include "imagelib/colors/ppm_colors_internal.h"
#include "support.h"

namespace {

// Multiples of 2971215073 (a Fibonacci number) nearly vanish when multiplied
// by 2^64 / golden ratio: under that fixed multiplicative hash every one of
// these keys has the same home slot, so linear probing turns quadratic.
constexpr std::uint64_t colliding_step = 2971215073ull;

ppm_color colour_of(std::uint64_t key) {
    return {static_cast<std::uint16_t>(key >> 32), static_cast<std::uint16_t>(key >> 16),
            static_cast<std::uint16_t>(key)};
}

ppm_color_list colliding_colours(std::size_t n) {
    ppm_color_list colours;
    for (std::uint64_t j = 1; j <= n; ++j) colours.push_back(colour_of(j * colliding_step));
    return colours;
}

// Slots a lookup of every colour in the hash visits, summed: the table's
// whole cost, which the keys' choice should not be able to drive up.
std::uint64_t probes(const ppm_colour_table& table) {
    const std::uint64_t* words = ppm_hash_words(table);
    std::uint64_t sum = 0;
    for (std::uint64_t slot = 0; slot <= table.mask && words != nullptr; ++slot) {
        const std::uint64_t word = words[slot];
        if (word != 0) sum += ((slot - ppm_hash_slot(table, word & ~ppm_hash_occupied)) & table.mask) + 1;
    }
    return sum;
}

TEST(ColourTable, KeysThatShareASlotUnderAFixedHashCostFewProbes) {
    const std::size_t n = 65536;
    const ppm_color_list colours = colliding_colours(n);
    // The fixture is what it claims: one home slot for all under the fixed hash
    // the table used to have (2^17 slots for 65536 colours).
    std::set<std::uint64_t> fixed_slots;
    for (const ppm_color& c : colours) fixed_slots.insert((ppm_key48(c) * 0x9E3779B97F4A7C15ull) >> (64 - 17));
    ASSERT_EQ(fixed_slots.size(), 1u);

    const colorhash_table table = ppm_colorhisttocolorhash(colours, static_cast<int>(n));
    // Linear probing at load 1/2 expects 1.5 probes a lookup; with the fixed
    // hash these keys needed n / 2 on average.
    const double mean_probes = static_cast<double>(probes(*table.get())) / static_cast<double>(n);
    EXPECT_LT(mean_probes, 3.0);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(ppm_lookupcolor(table, colours[i]), i) << i;
    EXPECT_EQ(ppm_lookupcolor(table, colour_of((n + 1) * colliding_step)), ppm_not_found);
}

TEST(ColourTable, CollidingColoursMakeTheSameDumpAtEveryDepthAndFromAPipe) {
    // 256 x 256 pixels cycling through 4096 colliding colours, and the same
    // image with one more colour than depth 12 holds.
    struct depth_case {
        std::size_t colours;
        int depth;
        std::uint32_t visual;
    };
    for (const depth_case& c : {depth_case{4096, 12, 3}, depth_case{4096, 16, 3}, depth_case{4097, 12, 5}}) {
        std::vector<unsigned> rgb;
        const ppm_color_list colours = colliding_colours(c.colours);
        for (std::size_t p = 0; p < 256 * 256; ++p) {
            const ppm_color& col = colours[p % c.colours];
            rgb.insert(rgb.end(), {col.r, col.g, col.b});
        }
        const std::string image = make_ppm(256, 256, 65535, rgb, false);
        for (feed how : {feed::file, feed::pipe}) {
            run_result r = run_toxwd({"-quiet", "-pseudodepth", std::to_string(c.depth)}, image, how);
            ASSERT_EQ(r.status, 0) << r.err;
            dump_view d = parse_dump(r.out);
            ASSERT_EQ(d.field[f_visual_class], c.visual);
            if (c.visual != 3) continue;
            ASSERT_EQ(d.colours.size(), c.colours);
            for (std::size_t i = 0; i < c.colours; ++i) {
                ASSERT_EQ(d.colours[i].red, colours[i].r) << i;
                ASSERT_EQ(d.colours[i].green, colours[i].g) << i;
                ASSERT_EQ(d.colours[i].blue, colours[i].b) << i;
            }
            // Two bytes a pixel: the colour's number, in order of first appearance.
            ASSERT_EQ(d.rows.size(), std::size_t{2} * 256 * 256);
            for (std::size_t p = 0; p < 256 * 256; ++p) ASSERT_EQ(be16(d.rows, 2 * p), p % c.colours) << "pixel " << p;
        }
    }
}

}  // namespace

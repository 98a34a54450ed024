// Converters that use instructions chosen at run time must give the dump the
// plain loops give, for every span length around their group sizes and for
// rows longer than a span; and the dump must hold what the format says.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "harness/inprocess.h"
#include "xwd/xwd.h"

namespace {

std::string random_ppm(unsigned width, unsigned height, std::mt19937& rng) {
    std::string s = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (std::uint64_t i = 0; i < std::uint64_t{3} * width * height; ++i) s += static_cast<char>(rng() & 0xFF);
    return s;
}

run_result convert(const std::string& input, bool simd) {
    xwd_use_simd(simd);
    run_result r = run_inprocess({"-directcolor"}, input, feed::file);
    xwd_use_simd(true);
    return r;
}

TEST(RowConverters, SimdAndPlainGiveTheSameDirectColorDump) {
    std::mt19937 rng(7);
    // Every length up to past two groups of 16 pixels and a tail of 6, then
    // rows of more than one span (spans are 16384 pixels, or 24 with small
    // buffers).
    std::vector<unsigned> widths;
    for (unsigned w = 1; w <= 40; ++w) widths.push_back(w);
    widths.insert(widths.end(), {16383, 16384, 16385, 16406});
    for (unsigned width : widths) {
        const std::string input = random_ppm(width, 2, rng);
        const run_result plain = convert(input, false);
        const run_result simd = convert(input, true);
        ASSERT_EQ(plain.status, 0) << width << ": " << plain.err;
        ASSERT_EQ(simd.status, 0) << width << ": " << simd.err;
        ASSERT_TRUE(plain.out == simd.out) << "width " << width;
        // Each pixel is the word 0x00RRGGBB, most significant byte first:
        // the dump ends with the raster's last row as 0, R, G, B.
        const std::size_t row = std::size_t{4} * width;
        const std::string last_row = simd.out.substr(simd.out.size() - row);
        const std::string samples = input.substr(input.size() - std::size_t{3} * width);
        for (unsigned x = 0; x < width; ++x) {
            ASSERT_EQ(last_row[4 * x], '\0') << width << ", " << x;
            ASSERT_EQ(last_row.substr(4 * x + 1, 3), samples.substr(3 * x, 3)) << width << ", " << x;
        }
    }
}

}  // namespace

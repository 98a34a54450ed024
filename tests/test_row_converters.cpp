// The converters of every processor level this one has must give the dump
// the portable ones give, for every span length around their group sizes
// and for rows longer than a span; and the dump must hold what the format
// says.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "harness/inprocess.h"
#include "imagelib/system/pm_settings.h"
#include "xwd/xwd.h"

namespace {

// Random samples; at maxval 65535, every byte pair with its high byte equal
// to, one above and one below its low byte turns up, where scaling to 8 bits
// turns.
std::string random_ppm(unsigned width, unsigned height, unsigned maxval, std::mt19937& rng) {
    std::string s =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
    const std::uint64_t samples = std::uint64_t{3} * width * height;
    for (std::uint64_t i = 0; i < samples; ++i) {
        const auto high = static_cast<char>(rng() & 0xFF);
        s += high;
        if (maxval == 65535) s += static_cast<char>(high + static_cast<char>(rng() % 3) - 1);
    }
    return s;
}

// The 8-bit level a dump shows for sample `i` of a raster, as the format
// rule says: s * 255 / maxval, rounded down.
unsigned level(const std::string& samples, std::size_t i, unsigned maxval) {
    if (maxval == 255) return static_cast<unsigned char>(samples[i]);
    const unsigned s =
        static_cast<unsigned char>(samples[2 * i]) * 256u + static_cast<unsigned char>(samples[2 * i + 1]);
    return s * 255u / 65535u;
}

run_result convert(const std::string& input, pm_cpu_level at) {
    pm_settings settings;
    settings.cpu = at;
    const pm_settings_scope level(settings);
    return run_inprocess({"-directcolor"}, input, feed::file);
}

TEST(RowConverters, EveryLevelGivesThePortableDirectColorDump) {
    std::mt19937 rng(7);
    // Every length up to past two groups of 16 pixels and a tail of 6, then
    // rows of more than one span (spans are 16384 pixels, or 24 with small
    // buffers).
    std::vector<unsigned> widths;
    for (unsigned w = 1; w <= 40; ++w) widths.push_back(w);
    widths.insert(widths.end(), {16383, 16384, 16385, 16406});
    for (unsigned maxval : {255u, 65535u}) {
        for (unsigned width : widths) {
            const std::string input = random_ppm(width, 2, maxval, rng);
            const run_result plain = convert(input, pm_cpu_level::none);
            const std::string what = "maxval " + std::to_string(maxval) + ", width " + std::to_string(width);
            ASSERT_EQ(plain.status, 0) << what << ": " << plain.err;
            for (int level = 1; level <= static_cast<int>(pm_cpu_available()); ++level) {
                const auto at = static_cast<pm_cpu_level>(level);
                const run_result r = convert(input, at);
                ASSERT_EQ(r.status, 0) << what << " at " << pm_cpu_level_name(at) << ": " << r.err;
                ASSERT_TRUE(plain.out == r.out) << what << " at " << pm_cpu_level_name(at);
            }
            // Each pixel is the word 0x00RRGGBB, most significant byte
            // first: the dump ends with the raster's last row.
            const std::size_t row = std::size_t{4} * width;
            const std::string last_row = plain.out.substr(plain.out.size() - row);
            const std::string samples = input.substr(input.size() - std::size_t{3} * width * (maxval == 255 ? 1 : 2));
            for (unsigned x = 0; x < width; ++x) {
                ASSERT_EQ(last_row[4 * x], '\0') << what << ", " << x;
                for (unsigned c = 0; c < 3; ++c)
                    ASSERT_EQ(static_cast<unsigned char>(last_row[4 * x + 1 + c]), level(samples, 3 * x + c, maxval))
                        << what << ", pixel " << x << ", component " << c;
            }
        }
    }
}

}  // namespace

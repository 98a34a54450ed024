// The PNM reader, in process: every form, the header's syntax, and the ways
// input can be wrong.
#include <gtest/gtest.h>

#include <string>

#include "imagelib/system/pm.h"
#include "imagelib/pnm/pnm.h"
#include "support.h"

namespace {


TEST(Reader, PlainAndRawFormsDeliverTheSameRaster) {
    const std::vector<int> bits = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0};  // 10 x 2
    const std::vector<unsigned> grey = {0, 7, 15, 3, 9, 12};
    const std::vector<unsigned> grey16 = {0, 1000, 65535, 256, 255, 1};
    const std::vector<unsigned> rgb = {1, 2, 3, 200, 100, 0, 255, 255, 255, 0, 0, 0};
    struct twin {
        std::string plain, raw;
        int plain_code, raw_code;
        pnm_layout layout;
        std::string expect;
    };
    const twin twins[] = {
        {make_pbm(10, 2, bits, true), make_pbm(10, 2, bits, false), PBM_FORMAT, RPBM_FORMAT, pnm_layout::bits,
         std::string("\xB2\xC0\x4E\x00", 4)},
        {make_pgm(3, 2, 15, grey, true), make_pgm(3, 2, 15, grey, false), PGM_FORMAT, RPGM_FORMAT, pnm_layout::gray8,
         std::string("\x00\x07\x0F\x03\x09\x0C", 6)},
        {make_pgm(3, 2, 65535, grey16, true), make_pgm(3, 2, 65535, grey16, false), PGM_FORMAT, RPGM_FORMAT,
         pnm_layout::gray16, std::string("\x00\x00\x03\xE8\xFF\xFF\x01\x00\x00\xFF\x00\x01", 12)},
        {make_ppm(2, 2, 255, rgb, true), make_ppm(2, 2, 255, rgb, false), PPM_FORMAT, RPPM_FORMAT, pnm_layout::rgb8,
         std::string("\x01\x02\x03\xC8\x64\x00\xFF\xFF\xFF\x00\x00\x00", 12)},
    };
    for (const twin& t : twins) {
        for (source from : both_sources) {
            read_outcome p = read_image(t.plain, from);
            read_outcome r = read_image(t.raw, from);
            ASSERT_TRUE(p.ok) << p.error;
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(p.format, t.plain_code);
            EXPECT_EQ(r.format, t.raw_code);
            EXPECT_EQ(p.layout, t.layout);
            EXPECT_EQ(p.raster, t.expect);
            EXPECT_EQ(r.raster, t.expect) << "raw form, code " << std::hex << t.raw_code;
            EXPECT_EQ(p.width, r.width);
            EXPECT_EQ(p.maxval, r.maxval);
        }
    }
}

TEST(Reader, AcceptsTheSyntaxThatTheFormatsAllow) {
    struct syntax_case {
        const char* what;
        std::string input;
        std::string raster;
    };
    const syntax_case cases[] = {
        {"comments in every header gap", "P2#a\n#b\n2#c\n 1#d\n3#e\n0 3", std::string("\x00\x03", 2)},
        {"CR LF line ends", "P2\r\n2 1\r\n3\r\n1\r\n2\r\n", std::string("\x01\x02", 2)},
        {"tabs and form feeds", "P2\t2\f1\v3\t1\t2", std::string("\x01\x02", 2)},
        {"no final newline", "P3 1 1 9 1 2 3", std::string("\x01\x02\x03", 3)},
        {"unseparated P1 digits", "P1 10 1 1000000001", std::string("\x80\x40", 2)},
        {"P1 digits across lines", "P1 3 2\n1\n0\n1 0\n1\n1", std::string("\xA0\x60", 2)},
        {"leading zeros in samples", "P2 2 1 255 0007 000255", std::string("\x07\xFF", 2)},
        {"raw header ends in a comment line", "P5 2 1 255#x\n\x01\x02", std::string("\x01\x02", 2)},
        {"raw sample that looks like white space", "P5 2 1 255\n\n\n", std::string("\n\n", 2)},
        {"trailing data after the raster", "P5 2 1 255\nabP5 9 9 255\n", std::string("ab", 2)},
        {"a second image after a plain one", "P2 1 1 9 4\nP2 1 1 9 5\n", std::string("\x04", 1)},
    };
    for (const auto& c : cases) {
        for (source from : both_sources) {
            read_outcome r = read_image(c.input, from);
            ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
            EXPECT_EQ(r.raster, c.raster) << c.what;
        }
    }
}

TEST(Reader, RejectsMalformedInputWithAPreciseMessage) {
    struct bad_case {
        std::string input;
        std::string message;  // after "toxwd: img: "
    };
    const bad_case cases[] = {
        {"", "empty input: expected a PBM, PGM, PPM or PAM image"},
        {"P", "bad magic number: not a PBM, PGM, PPM or PAM image"},
        {"P8 1 1 1\n", "bad magic number: not a PBM, PGM, PPM or PAM image"},
        {"\x89PNG\r\n", "bad magic number: not a PBM, PGM, PPM or PAM image"},
        {"P5", "header ends before the width (byte offset 2)"},
        {"P5 x 1 255\n", "width: expected a number at byte offset 3, found 'x'"},
        {"P5 -1 1 255\n", "width: expected a number at byte offset 3, found '-'"},
        {"P5 1 1 25x\n", "maxval: unexpected 'x' after the number at byte offset 9"},
        {"P5 99999999999 1 255\n", "width at byte offset 3 is too large: the limit is 2147483647"},
        {"P5 2147483648 1 255\n", "width at byte offset 3 is too large: the limit is 2147483647"},
        {"P5 0 1 255\n", "width is 0: a window dump cannot show an empty image"},
        {"P4 1 0\n", "height is 0: a window dump cannot show an empty image"},
        {"P5 1 1 0\n", "maxval 0 is out of range: it must be 1 to 65535"},
        {"P6 1 1 65536\n", "maxval 65536 is out of range: it must be 1 to 65535"},
        {"P5 2 2 255\n\x01\x02\x03", "truncated raster: the input ends at byte offset 14, in row 2 of 2"},
        {"P6 1 1 255", "truncated raster: the input ends at byte offset 10, in row 1 of 1"},
        {"P5 2 2 255\n", "truncated raster: the input ends at byte offset 11, in row 1 of 2"},
        {"P5 3 1 200\n\x01\xC9\x02", "sample 201 exceeds maxval 200 at row 1, column 2"},
        {std::string("P6 2 1 1000\n\x00\x01\x00\x02\x00\x03\x00\x04\x03\xE9\x00\x00", 24), "sample 1001 exceeds maxval 1000 at row 1, column 2"},
        {"P2 2 2 15 1 2 3 16", "sample 16 exceeds maxval 15 at row 2, column 2"},
        {"P2 1 1 15 99999999999999", "sample at byte offset 10 exceeds maxval 15 (row 1, column 1)"},
        {"P2 2 1 15 1 x", "unexpected 'x' in the raster at byte offset 12 (row 1, column 2)"},
        {"P3 2 1 15 1 2 3 4 5", "truncated raster: the input ends at byte offset 19, in row 1 of 1"},
        {"P1 3 1 102", "unexpected '2' in the raster at byte offset 9 (row 1, column 3)"},
        {"P1 3 2 101 1", "truncated raster: the input ends at byte offset 12, in row 2 of 2"},
    };
    for (const auto& c : cases) {
        for (source from : both_sources) {
            read_outcome r = read_image(c.input, from);
            EXPECT_FALSE(r.ok) << c.input;
            EXPECT_EQ(r.error, "toxwd: img: " + c.message) << "input: " << c.input;
        }
    }
}

TEST(Reader, HugeClaimsOverATinyBodyFailFastWithoutAllocating) {
    const char* claims[] = {"P4 2147483647 2147483647\nabc", "P5 2147483647 2147483647 255\nabc",
                            "P6 2147483647 2147483647 65535\nabc", "P3 2147483647 2147483647 255\n1 2 3\n",
                            "P1 100000 100000\n0101"};
    for (const char* claim : claims) {
        for (source from : both_sources) {
            read_outcome r = read_image(claim, from);
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.error.find("truncated raster"), std::string::npos) << claim << ": " << r.error;
            // The input buffer and the store's first huge page, not the claim.
            EXPECT_LE(r.peak_mapped, max_mapped_for_a_tiny_input) << claim;
        }
    }
}

}  // namespace

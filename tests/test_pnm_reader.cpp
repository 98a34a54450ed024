// The PNM and PAM reader, in process: every form, the header's syntax, and
// the ways input can be wrong; where both formats test the same behaviour,
// one table holds the rows of both.
#include <gtest/gtest.h>

#include <string>

#include "imagelib/system/pm.h"
#include "imagelib/pnm/pnm.h"
#include "support.h"

namespace {

// Each image is built twice from the same samples, once as text and once as raw bytes, and both
// results are held against a raster written out by hand rather than only against each other, so a
// mistake common to both paths still shows.
TEST(Reader, PlainAndRawFormsDeliverTheSameRaster) {
    const std::vector<int> bits = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0};  // 10 x 2
    const std::vector<unsigned> grey = {0, 7, 15, 3, 9, 12};
    const std::vector<unsigned> grey16 = {0, 1000, 65535, 256, 255, 1};
    const std::vector<unsigned> rgb = {1, 2, 3, 200, 100, 0, 255, 255, 255, 0, 0, 0};
    // The two codes differ because the reported format keeps plain and raw apart, while the sample
    // form and the raster bytes depend only on the image.
    struct twin {
        std::string plain, raw;
        int plain_code, raw_code;
        pnm_sample_form form;
        std::string expect;
    };
    // Bits are packed first pixel highest and each row is padded to a whole byte: the first row,
    // 10110010 11, gives B2 C0, and the second, 01001110 00, gives 4E 00. Samples above 8 bits
    // take two bytes, high byte first, so 1000 becomes 03 E8. Smaller maxvals are not scaled: 15
    // stays 0F. The explicit lengths are needed because a zero byte would otherwise end the
    // string.
    const twin twins[] = {
        {make_pbm(10, 2, bits, true), make_pbm(10, 2, bits, false), PBM_FORMAT, RPBM_FORMAT, pnm_sample_form::bits,
         std::string("\xB2\xC0\x4E\x00", 4)},
        {make_pgm(3, 2, 15, grey, true), make_pgm(3, 2, 15, grey, false), PGM_FORMAT, RPGM_FORMAT,
         pnm_sample_form::grey8, std::string("\x00\x07\x0F\x03\x09\x0C", 6)},
        {make_pgm(3, 2, 65535, grey16, true), make_pgm(3, 2, 65535, grey16, false), PGM_FORMAT, RPGM_FORMAT,
         pnm_sample_form::grey16, std::string("\x00\x00\x03\xE8\xFF\xFF\x01\x00\x00\xFF\x00\x01", 12)},
        {make_ppm(2, 2, 255, rgb, true), make_ppm(2, 2, 255, rgb, false), PPM_FORMAT, RPPM_FORMAT,
         pnm_sample_form::rgb8, std::string("\x01\x02\x03\xC8\x64\x00\xFF\xFF\xFF\x00\x00\x00", 12)},
    };
    for (const twin& t : twins) {
        for (source from : both_sources) {
            read_outcome p = read_image(t.plain, from);
            read_outcome r = read_image(t.raw, from);
            // A failed read ends the test here, before its other fields are compared.
            ASSERT_TRUE(p.ok) << p.error;
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(p.format, t.plain_code);
            EXPECT_EQ(r.format, t.raw_code);
            EXPECT_EQ(p.form, t.form);
            EXPECT_EQ(p.raster, t.expect);
            EXPECT_EQ(r.raster, t.expect) << "raw form, code " << std::hex << t.raw_code;
            EXPECT_EQ(p.width, r.width);
            EXPECT_EQ(p.maxval, r.maxval);
        }
    }
}

// Each input must be accepted and give exactly the listed raster, so a header that ends one byte
// early or late shows up as shifted samples.
TEST(Reader, AcceptsTheSyntaxThatTheFormatsAllow) {
    struct syntax_case {
        const char* what;
        std::string input;
        std::string raster;
    };
    // P1 digits need no space between them: 1000000001 is ten pixels, packed as 80 40. In a raw
    // file one white-space byte ends the header, so of the three newlines after 255 the last two
    // are samples of value 10; a comment's own newline can be that byte. Reading stops once width
    // times height samples are in, whatever follows. The GRAYSCALE_ALPHA pixel "ab" leaves only
    // "a" in the raster, without its alpha byte.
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
        {"PAM: any order, comments and blank lines",
         "P7\n# made by hand\nTUPLTYPE GRAYSCALE\n\nMAXVAL 9\n   \nDEPTH 1\n#\nHEIGHT 1\nWIDTH 2\nENDHDR\n\x01\x09",
         "\x01\x09"},
        {"PAM: blanks around keywords and values, CR LF line ends",
         "P7 \r\n\tWIDTH\t2 \r\n HEIGHT   1\r\nDEPTH 3\r\nMAXVAL 255\r\nTUPLTYPE  RGB \t\r\nENDHDR\r\nabcdef",
         "abcdef"},
        {"PAM: leading zeros", "P7\nWIDTH 0002\nHEIGHT 01\nDEPTH 001\nMAXVAL 000255\nENDHDR\nxy", "xy"},
        {"PAM: raster bytes that look like header text", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\n#",
         "\n#"},
        {"PAM: data after the raster",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\nabP7\n", "a"},
    };
    for (const auto& c : cases) {
        for (source from : both_sources) {
            read_outcome r = read_image(c.input, from);
            ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
            EXPECT_EQ(r.raster, c.raster) << c.what;
        }
    }
}

// The size a header claims must not be trusted before the bytes arrive: the failure has to be the
// missing data, with little memory mapped on the way.
TEST(Reader, HugeClaimsOverATinyBodyFailFastWithoutAllocating) {
    // The body's bytes are all 1, which fits even maxval 1, so no sample can fail the range check
    // before the data runs out.
    auto pam = [](const std::string& depth, const std::string& maxval, const std::string& type) {
        return "P7\nWIDTH 2147483647\nHEIGHT 2147483647\nDEPTH " + depth + "\nMAXVAL " + maxval + "\nTUPLTYPE " + type +
               "\nENDHDR\n\1\1\1";
    };
    // 2147483647 squared is about 2^62 pixels; at 8 bytes each, as for RGB_ALPHA with maxval
    // 65535, the raster would need about 2^65 bytes, more than 64 bits can count. A product that
    // wrapped could pass for a small size.
    const std::string claims[] = {
        "P4 2147483647 2147483647\nabc",
        "P5 2147483647 2147483647 255\nabc",
        "P6 2147483647 2147483647 65535\nabc",
        "P3 2147483647 2147483647 255\n1 2 3\n",
        "P1 100000 100000\n0101",
        pam("1", "1", "BLACKANDWHITE"),
        pam("1", "65535", "GRAYSCALE"),
        pam("4", "65535", "RGB_ALPHA"),
        pam("2", "1", "BLACKANDWHITE_ALPHA"),
        pam("3", "65535", "RGB"),
        pam("1", "255", "BLACKANDWHITE"),
        pam("4", "255", "CMYK"),
        pam("5", "65535", "CMYK_ALPHA"),
    };
    for (const std::string& claim : claims) {
        for (source from : both_sources) {
            read_outcome r = read_image(claim, from);
            EXPECT_FALSE(r.ok);
            // The kind matters as much as the failure: refusing the dimensions as too large would
            // not pass.
            EXPECT_EQ(r.kind, pm_failure::truncated) << claim << ": " << r.error;
            // The input buffer and the store's first huge page, not the claim.
            EXPECT_LE(r.peak_mapped, max_mapped_for_a_tiny_input) << claim;
        }
    }
}

}  // namespace

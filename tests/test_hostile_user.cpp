// What a user who means harm, or only makes a mistake, can do with names,
// headers, descriptors and files, and the true message each gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Every escape reads back to one text, and no name can reorder or break the
// line a terminal shows.
TEST(HostileUser, NamesAreEscapedSoThatEveryLineReadsBackOneWay) {
    struct name_case {
        std::string name;
        std::string shown;
    };
    const name_case names[] = {
        {"back\\slash", "back\\\\slash"},
        {"a\\nb", "a\\\\nb"},                                         // not the same as a newline
        {"a\nb", "a\\nb"},
        {"\\x1b", "\\\\x1b"},
        {"rlo\xe2\x80\xaegpj.exe", "rlo\\u202egpj.exe"},              // U+202E
        {"lrm\xe2\x80\x8e rlm\xe2\x80\x8f", "lrm\\u200e rlm\\u200f"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        {"bom\xef\xbb\xbf", "bom\\ufeff"},
        // Neighbours of those that are ordinary text stay as they are.
        {"\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe",
         "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe"},
    };
    for (const auto& n : names) {
        run_result r = run_toxwd({temp_dir() + "/missing " + n.name}, "", feed::none);
        EXPECT_EQ(r.status, 1) << n.shown;
        EXPECT_EQ(r.err, "toxwd: " + temp_dir() + "/missing " + n.shown + ": No such file or directory\n");
    }
    // Header text goes through the same escaper.
    run_result r = run_toxwd(
        {}, "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE A\\B\xe2\x80\xae\nENDHDR\n\x01", feed::pipe);
    EXPECT_EQ(r.err, "toxwd: stdin: PAM header line 6: tuple type 'A\\\\B\\u202e' is not supported: it must be "
                     "BLACKANDWHITE, GRAYSCALE, RGB or CMYK, each with or without _ALPHA\n");
}

// Blanks after a tuple type are not part of it, however many; blanks inside
// a value and its length still count.
TEST(HostileUser, TrailingBlanksDoNotCountTowardTheTupleTypeLimit) {
    const std::string head = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n";
    const std::string too_long =
        "toxwd: stdin: PAM header line 6: TUPLTYPE is too long: no tuple type this reader knows is longer than 64 "
        "characters\n";
    std::string escaped_tabs;
    for (int i = 0; i < 54; ++i) escaped_tabs += "\\t";
    struct tupltype_case {
        std::string line;   // after "TUPLTYPE "
        std::string error;  // empty: the image is read
    };
    const tupltype_case cases[] = {
        {"GRAYSCALE" + std::string(56, ' '), ""},
        {"GRAYSCALE" + std::string(1000, ' '), ""},
        {"GRAYSCALE" + std::string(30, '\t') + std::string(30, ' ') + "\r", ""},
        {std::string(64, 'X'), "toxwd: stdin: PAM header line 6: tuple type '" + std::string(64, 'X') +
                                   "' is not supported: it must be BLACKANDWHITE, GRAYSCALE, RGB or CMYK, each with "
                                   "or without _ALPHA\n"},
        {std::string(64, 'X') + std::string(10, ' '), "toxwd: stdin: PAM header line 6: tuple type '" +
                                                          std::string(64, 'X') +
                                                          "' is not supported: it must be BLACKANDWHITE, GRAYSCALE, "
                                                          "RGB or CMYK, each with or without _ALPHA\n"},
        {std::string(65, 'X'), too_long},
        {"GRAYSCALE" + std::string(55, ' ') + "X", too_long},
        {"GRAYSCALE" + std::string(54, '\t') + "X", "toxwd: stdin: PAM header line 6: tuple type 'GRAYSCALE" +
                                                        escaped_tabs + "X' is not supported: it must be BLACKANDWHITE, "
                                                                       "GRAYSCALE, RGB or CMYK, each with or without "
                                                                       "_ALPHA\n"},
    };
    for (const auto& c : cases) {
        run_result r = run_toxwd({}, head + "TUPLTYPE " + c.line + "\nENDHDR\n\x10\x20", feed::pipe);
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << c.line.size() << ": " << r.err;
            EXPECT_EQ(r.err, "");
            dump_view d = parse_dump(r.out);
            EXPECT_EQ(d.rows, std::string("\x10\x20", 2));
        } else {
            EXPECT_EQ(r.status, 1) << c.line.size();
            EXPECT_EQ(r.err, c.error) << c.line.size();
        }
    }
}

// The commonest wrong inputs are named from their first bytes; anything else
// stays a bad magic number. From a file and from a pipe alike.
TEST(HostileUser, OtherFormatsAreNamed) {
    const std::string other = ", not a PBM, PGM, PPM or PAM image: convert it to one of those first\n";
    const std::string bad_magic = ": bad magic number: not a PBM, PGM, PPM or PAM image\n";
    const std::string dump_be = std::string("\0\0\0\x71\0\0\0\x07", 8) + std::string(120, '\0');
    const std::string dump_le = std::string("\x71\0\0\0\x07\0\0\0", 8) + std::string(120, '\0');
    struct format_case {
        std::string bytes;
        std::string message;  // after "toxwd: <name>"
    };
    const format_case cases[] = {
        {std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), ": this is a PNG image" + other},
        {std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11), ": this is a JPEG image" + other},
        {"GIF89a\x01\0\x01\0", ": this is a GIF image" + other},
        {"GIF87a", ": this is a GIF image" + other},
        {std::string("II*\0\x08\0\0\0", 8), ": this is a TIFF image" + other},
        {std::string("MM\0*\0\0\0\x08", 8), ": this is a TIFF image" + other},
        {"BM\x36\0\0\0\0\0", ": this is a BMP image" + other},
        {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), ": this is a WebP image" + other},
        {"%PDF-1.7\n", ": this is a PDF document" + other},
        {"%!PS-Adobe-3.0\n", ": this is a PostScript document" + other},
        {dump_be, ": this is already an X window dump\n"},
        {dump_le, ": this is already an X window dump\n"},
        // Near misses.
        {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), bad_magic},
        {"\x89PNG\r\n", bad_magic},
        {"GIF8", bad_magic},
        {std::string("\0\0\0\x10\0\0\0\x07", 8), bad_magic},  // version 7, but no header is that small
        {"B", bad_magic},
        {"P8\n1 1\n", bad_magic},
        {"hello, world\n", bad_magic},
    };
    for (const auto& c : cases) {
        const std::string path = temp_file(c.bytes, "wrong input");
        run_result r = run_toxwd({path}, "", feed::none);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, "toxwd: " + path + c.message);
        r = run_toxwd({}, c.bytes, feed::pipe);
        EXPECT_EQ(r.err, "toxwd: stdin" + c.message);
    }
    // A dump of ours, fed back in.
    run_result dump = run_toxwd({}, make_pgm(3, 2, 255, {1, 2, 3, 4, 5, 6}, false), feed::pipe);
    ASSERT_EQ(dump.status, 0) << dump.err;
    run_result again = run_toxwd({}, dump.out, feed::file);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "toxwd: stdin: this is already an X window dump\n");
}

// A colour image of 300 colours: the run tells of its colours and falls back
// to DirectColor, so it writes to standard error as well as output.
std::string many_colours() {
    std::vector<unsigned> rgb;
    for (unsigned i = 0; i < 300; ++i) rgb.insert(rgb.end(), {i % 256, i / 256 * 100, 7});
    return make_ppm(20, 15, 255, rgb, false);
}

// Standard descriptors closed, read-only, or open on the input file: the
// input never stands in for a standard stream, nothing is written into it,
// and each case ends with its true message.
TEST(HostileUser, StandardDescriptorsClosedOrOnTheInputGetTheirTrueMessage) {
    const std::string image = many_colours();
    const std::string reference_path = temp_file(image, "on-the-input");
    const run_result reference = run_toxwd({reference_path}, "", feed::none);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string told =
        "toxwd: computing colormap...\ntoxwd: Too many colors - proceeding to write a 24-bit DirectColor\n"
        "toxwd: dump file.  If you want PseudoColor, try doing a 'tintcut 255'.\n";
    struct descriptor_case {
        std::string redirects;  // after the command; "F" stands for the image's path
        bool named;             // the image is the file argument, else standard input
        int status;
        std::string err;        // standard error, unless it is redirected; "F" as above
        bool dump;              // standard output holds the dump (the image is named in these)
    };
    const descriptor_case cases[] = {
        {">&-", true, 1, "toxwd: standard output is closed\n", false},
        {">&-", false, 1, "toxwd: standard output is closed\n", false},
        {"1<F", true, 1, told + "toxwd: error writing the dump: Bad file descriptor\n", false},
        {"1<>F", true, 1, "toxwd: F: standard output is this file: the dump would overwrite the image it is made from\n",
         false},
        {">>F", true, 1, "toxwd: F: standard output is this file: the dump would overwrite the image it is made from\n",
         false},
        {"2<>F", true, 1, "", false},
        {"2<>F", false, 1, "", false},
        {"2>>F", true, 1, "", false},
        {"2<F", true, 0, "", true},
        {"2>&-", true, 0, "", true},
        {"<&-", true, 0, told, true},
        {"<&-", false, 1, "toxwd: stdin: standard input is closed: there is no image to read\n", false},
        {"<&- 2>&-", true, 0, "", true},
    };
    auto with_path = [](std::string text, const std::string& path) {
        for (std::size_t at; (at = text.find('F')) != std::string::npos;) text.replace(at, 1, path);
        return text;
    };
    for (const auto& c : cases) {
        const std::string path = temp_file(image, "on-the-input");
        const std::string what = c.redirects + (c.named ? " named" : " on standard input");
        const std::string command = "exec " + std::string(TOXWD_BINARY) + (c.named ? " " + path : " <" + path) +
                                    " " + with_path(c.redirects, path);
        const run_result r = run_program({"/bin/sh", "-c", command}, "", feed::none);
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, with_path(c.err, path)) << what;
        if (c.dump) {
            EXPECT_TRUE(r.out == reference.out) << what << ": a dump of " << r.out.size() << " bytes";
        } else {
            EXPECT_EQ(r.out, "") << what;
        }
        EXPECT_EQ(read_file(path), image) << what;
        std::remove(path.c_str());
    }
}

}  // namespace

// What a user who means harm, or only makes a mistake, can do with names,
// headers, descriptors and files, and the true message each gets.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/inprocess.h"
#include "harness/input_fault.h"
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
        {"a\\nb", "a\\\\nb"},  // not the same as a newline
        {"a\nb", "a\\nb"},
        {"\\x1b", "\\\\x1b"},
        {"rlo\xe2\x80\xaegpj.exe", "rlo\\u202egpj.exe"},  // U+202E
        {"lrm\xe2\x80\x8e rlm\xe2\x80\x8f", "lrm\\u200e rlm\\u200f"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        {"bom\xef\xbb\xbf", "bom\\ufeff"},
        {"alm\xd8\x9c"
         "1",
         "alm\\u061c1"},  // the Arabic letter mark
        // Neighbours of those that are ordinary text stay as they are.
        {"\xd8\x9b\xd8\x9d", "\xd8\x9b\xd8\x9d"},
        {"\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe",
         "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe"},
    };
    for (const auto& n : names) {
        run_result r = run_toxwd({temp_dir() + "/missing " + n.name}, "", feed::none);
        EXPECT_EQ(r.status, 1) << n.shown;
        const std::string missing = temp_dir() + "/missing " + n.shown;
        EXPECT_EQ(r.err, failure_line(pm_text::cannot_open, missing.c_str(), std::strerror(ENOENT)) + "\n");
    }
    // Header text goes through the same escaper.
    run_result r = run_toxwd({}, "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE A\\B\xe2\x80\xae\nENDHDR\n\x01",
                             feed::pipe);
    EXPECT_EQ(r.err, failure_line(pm_text::pam_tupltype_unsupported, "stdin", 6u, "A\\\\B\\u202e") + "\n");
    // A zero byte in it too: the line goes on past it.
    r = run_toxwd({}, std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAY\0SCALE\nENDHDR\n\x01", 67),
                  feed::pipe);
    EXPECT_EQ(r.err, failure_line(pm_text::pam_tupltype_unsupported, "stdin", 6u, "GRAY\\x00SCALE") + "\n");
}

// Blanks after a tuple type are not part of it, however many; blanks inside
// a value and its length still count.
TEST(HostileUser, TrailingBlanksDoNotCountTowardTheTupleTypeLimit) {
    const std::string head = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n";
    const std::string too_long = failure_line(pm_text::pam_tupltype_too_long, "stdin", 6u, std::size_t{64}) + "\n";
    auto unsupported = [](const std::string& shown) {
        return failure_line(pm_text::pam_tupltype_unsupported, "stdin", 6u, shown.c_str()) + "\n";
    };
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
        {std::string(64, 'X'), unsupported(std::string(64, 'X'))},
        {std::string(64, 'X') + std::string(10, ' '), unsupported(std::string(64, 'X'))},
        {std::string(65, 'X'), too_long},
        {"GRAYSCALE" + std::string(55, ' ') + "X", too_long},
        {"GRAYSCALE" + std::string(54, '\t') + "X", unsupported("GRAYSCALE" + escaped_tabs + "X")},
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
    const std::string bad_magic, already_dump = "an X window dump";
    const std::string dump_be = std::string("\0\0\0\x71\0\0\0\x07", 8) + std::string(120, '\0');
    const std::string dump_le = std::string("\x71\0\0\0\x07\0\0\0", 8) + std::string(120, '\0');
    struct format_case {
        std::string bytes;
        std::string what;  // the format named; empty: a bad magic number
    };
    const format_case cases[] = {
        {std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), "a PNG image"},
        {std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11), "a JPEG image"},
        {"GIF89a\x01\0\x01\0", "a GIF image"},
        {"GIF87a", "a GIF image"},
        {std::string("II*\0\x08\0\0\0", 8), "a TIFF image"},
        {std::string("MM\0*\0\0\0\x08", 8), "a TIFF image"},
        {std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18), "a BMP image"},
        {std::string("BM\x1a\0\0\0\0\0\0\0\x1a\0\0\0\x0c\0\0\0", 18), "a BMP image"},
        {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "a WebP image"},
        {"%PDF-1.7\n", "a PDF document"},
        {"%!PS-Adobe-3.0\n", "a PostScript document"},
        {dump_be, already_dump},
        {dump_le, already_dump},
        // Near misses.
        {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), bad_magic},
        {"\x89PNG\r\n", bad_magic},
        {"GIF8", bad_magic},
        {std::string("\0\0\0\x10\0\0\0\x07", 8), bad_magic},  // version 7, but no header is that small
        {"B", bad_magic},
        {"BM", bad_magic},
        {"BMW service history\n", bad_magic},
        {std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x29\0\0\0", 18), bad_magic},  // no such info header
        {"%!\n", bad_magic},
        {"%!ruby -w\nputs 1\n", bad_magic},
        {"P8\n1 1\n", bad_magic},
        {"hello, world\n", bad_magic},
    };
    for (const auto& c : cases) {
        const std::string path = temp_file(c.bytes, "wrong input");
        run_result r = run_toxwd({path}, "", feed::none);
        auto line = [&](const char* name) {
            return (c.what.empty()           ? failure_line(pm_text::bad_magic, name)
                    : c.what == already_dump ? failure_line(pm_text::already_dump, name)
                                             : failure_line(pm_text::other_format, name, c.what.c_str())) +
                   "\n";
        };
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, line(path.c_str()));
        r = run_toxwd({}, c.bytes, feed::pipe);
        EXPECT_EQ(r.err, line("stdin"));
    }
    // A dump of ours, fed back in.
    run_result dump = run_toxwd({}, make_pgm(3, 2, 255, {1, 2, 3, 4, 5, 6}, false), feed::pipe);
    ASSERT_EQ(dump.status, 0) << dump.err;
    run_result again = run_toxwd({}, dump.out, feed::file);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, failure_line(pm_text::already_dump, "stdin") + "\n");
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
        "toxwd: dump file.  If you want PseudoColor, try doing a 'tintcut 255'.\n"
        "toxwd: Or use -colors 256: the image reduced to 256 colours chosen for it, as PseudoColor.\n";
    struct descriptor_case {
        std::string redirects;  // after the command; "F" stands for the image's path
        bool named;             // the image is the file argument, else standard input
        int status;
        std::string err;  // standard error, unless it is redirected; "F" as above
        bool dump;        // standard output holds the dump (the image is named in these)
    };
    const std::string closed_output = failure_line(pm_text::output_closed) + "\n";
    const std::string into_input = failure_line(pm_text::output_into_input, "F") + "\n";
    const descriptor_case cases[] = {
        {">&-", true, 1, closed_output, false},
        {">&-", false, 1, closed_output, false},
        {"1<F", true, 1, told + failure_line(pm_text::dump_write_error, std::strerror(EBADF)) + "\n", false},
        {"1<>F", true, 1, into_input, false},
        {">>F", true, 1, into_input, false},
        {"2<>F", true, 1, "", false},
        {"2<>F", false, 1, "", false},
        {"2>>F", true, 1, "", false},
        // Runs that end before the input is opened say nothing there either.
        {">&- 2<>F", true, 1, "", false},
        {">&- 2<>F", false, 1, "", false},
        {"-bogus 2<>F", true, 1, "", false},
        {"-bogus 2<>F", false, 1, "", false},
        {"F 2>>F", true, 1, "", false},
        {"2<F", true, 0, "", true},
        {"2>&-", true, 0, "", true},
        {"<&-", true, 0, told, true},
        {"<&-", false, 1, failure_line(pm_text::input_closed, "stdin") + "\n", false},
        {"<&- 2>&-", true, 0, "", true},
    };
    auto with_path = [](std::string text, const std::string& path) {
        // From past each replacement: the path itself may hold an F.
        for (std::size_t at = 0; (at = text.find('F', at)) != std::string::npos; at += path.size())
            text.replace(at, 1, path);
        return text;
    };
    for (const auto& c : cases) {
        const std::string path = temp_file(image, "on-the-input");
        const std::string what = c.redirects + (c.named ? " named" : " on standard input");
        const std::string command = "exec " + std::string(TOXWD_BINARY) + (c.named ? " " + path : " <" + path) + " " +
                                    with_path(c.redirects, path);
        const run_result r = run_child({"/bin/sh", "-c", command});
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

// A file holding several images one after another: the first is converted,
// and the user is told that the others are not; bytes after the image that
// begin no image, and -quiet, give no notice. From a file (the bytes after
// the raster, read once) and from a pipe (the bytes already read).
TEST(HostileUser, ImagesAfterTheFirstAreNotDroppedWithoutAWord) {
    const std::string first = make_pgm(3, 2, 255, {1, 2, 3, 4, 5, 6}, false);
    const std::string grey16 = make_pgm(3, 2, 1000, {1, 2, 3, 4, 5, 6}, false);
    const std::string plain = make_pgm(3, 2, 255, {1, 2, 3, 4, 5, 6}, true);
    const std::string pam =
        "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x01\x02\x03\x04\x05\x06";
    const std::string pam_alpha =
        "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x05\xff";
    const std::string bits = make_pbm(3, 2, {1, 0, 1, 0, 1, 0}, false);
    // From a pipe, more than the reader's buffer: the raster's last read
    // brings the bytes after it.
    const std::string big = "P5 600 500 255\n" + std::string(600 * 500, '\x11');
    const std::string big_colour = "P6 400 250 255\n" + std::string(400 * 250 * 3, '\x22');
    struct following_case {
        std::string what;
        std::string image;  // the first image
        std::string after;  // what follows it
        bool notice;
        // From a pipe only the bytes the raster's last read brought are
        // looked at, so what a long run of white space hides is seen from a
        // file alone (a build with tiny buffers reads 150 bytes at a time).
        bool file_only = false;
    };
    const following_case cases[] = {
        {"raw grey, then another", first, first, true},
        {"16-bit grey, then a bilevel one", grey16, bits, true},
        {"bilevel, then a PAM", bits, pam, true},
        {"plain, then a line end and a plain one", plain, "\n" + plain, true},
        {"PAM, then a PAM", pam, pam, true},
        {"PAM converted while read, then a raw one", pam_alpha, first, true},
        {"raw grey, blank lines, then another", first, "\n\n\r\n" + first, true},
        {"raw grey of 300 KB, then another", big, first, true},
        {"raw colour of 300 KB, then a line end and another", big_colour, "\n" + first, true},
        {"raw grey, then a line end", first, "\n", false},
        {"raw grey, then text", first, "Produced by a scanner\n", false},
        {"raw grey, then P8", first, "P8\n3 2\n", false},
        {"raw grey, 40 line ends, then another", first, std::string(40, '\n') + first, true},
        {"plain, 40 blanks, then a plain one", plain, std::string(40, ' ') + plain, true},
        {"raw grey of 300 KB, 5000 blanks, then another", big, std::string(5000, ' ') + first, true, true},
        {"raw grey, then P5 without white space", first, "P5x", false},
        {"raw grey, then nothing", first, "", false},
    };
    for (const auto& c : cases) {
        const run_result alone = run_toxwd({"-quiet"}, c.image, feed::pipe);
        ASSERT_EQ(alone.status, 0) << c.what << ": " << alone.err;
        for (feed how : {feed::file, feed::pipe}) {
            if (c.file_only && how == feed::pipe) continue;
            const std::string what = c.what + (how == feed::file ? " (file)" : " (pipe)");
            run_result r = run_toxwd({}, c.image + c.after, how);
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            const std::string notice = "toxwd: stdin: only the first of several images is converted\n";
            EXPECT_EQ(r.err.find(notice) != std::string::npos, c.notice) << what << ": " << r.err;
            EXPECT_TRUE(r.out == alone.out) << what;
            r = run_toxwd({"-quiet"}, c.image + c.after, how);
            EXPECT_EQ(r.err, "") << what;
        }
    }
}

// A file of several images on standard input, read by one command after
// another (a shell loop): each run converts the next image, since each
// leaves the shared offset just after its own, and the run after the last
// finds the input empty. Rasters kept in the file, read by the plain reader,
// converted while read, and held at the end of a large read-ahead.
TEST(HostileUser, AShellLoopOverStandardInputConvertsEveryImage) {
    const std::string grey = make_pgm(3, 2, 255, {1, 2, 3, 4, 5, 6}, false);
    const std::string colour = make_ppm(2, 1, 255, {1, 2, 3, 4, 5, 6}, false);
    const std::string plain = make_pgm(3, 2, 255, {1, 2, 3, 4, 5, 6}, true);
    const std::string bits = make_pbm(3, 2, {1, 0, 1, 0, 1, 0}, false);
    const std::string pam_alpha =
        "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x05\xff";
    const std::string big = "P5 600 500 255\n" + std::string(600 * 500, '\x11');
    struct loop_case {
        std::string what;
        std::vector<std::string> images;
        std::string between;  // after each image
    };
    const loop_case cases[] = {
        {"raw images", {grey, colour, bits}, ""},
        {"plain images on lines of their own", {plain, plain, grey}, "\n"},
        {"a converted PAM, then raw ones", {pam_alpha, grey, pam_alpha}, ""},
        {"a large raster, then a plain one", {big, plain}, "\n\n"},
        {"one image", {grey}, ""},
        // Any amount of white space between images, and after the last.
        {"raw images, 17 line ends after each", {grey, colour}, std::string(17, '\n')},
        {"raw images, 40 line ends after each", {grey, grey}, std::string(40, '\n')},
        {"plain images, 40 blanks after each", {plain, plain}, std::string(40, ' ')},
        {"a converted PAM, 5000 blanks after it", {pam_alpha, grey}, std::string(5000, ' ')},
        {"raw images, more white space than a read takes", {grey, plain}, std::string(300000, '\t')},
    };
    const std::string dir = temp_dir();
    for (const auto& c : cases) {
        std::string file;
        for (const auto& image : c.images) file += image + c.between;
        const std::string input = temp_file(file, "several");
        const std::string command = "cd " + dir + " && i=1; while " + TOXWD_BINARY +
                                    " -quiet > loop$i.xwd; do i=$((i+1)); done < " + input + "; echo $i";
        const run_result r = run_child({"/bin/sh", "-c", command});
        EXPECT_EQ(r.out, std::to_string(c.images.size() + 1) + "\n") << c.what;
        EXPECT_EQ(r.err, failure_line(pm_text::empty_input, "stdin") + "\n") << c.what;
        for (std::size_t i = 0; i < c.images.size(); ++i) {
            const run_result alone = run_toxwd({"-quiet"}, c.images[i], feed::file);
            ASSERT_EQ(alone.status, 0) << c.what;
            const std::string dump = dir + "/loop" + std::to_string(i + 1) + ".xwd";
            EXPECT_TRUE(read_file(dump) == alone.out) << c.what << ": image " << i + 1;
            std::remove(dump.c_str());
        }
        std::remove((dir + "/loop" + std::to_string(c.images.size() + 1) + ".xwd").c_str());
        std::remove(input.c_str());
    }
}

// A file rewritten in place while its dump is written, with samples as valid
// as the old ones (so reading them again cannot tell), is reported: its
// modification time differs from the one it had when its raster was first
// read, or, when the rewrite put that time back, its status change time moved
// with nothing else that moves it. In every layout whose rows are read from
// the file again (a PseudoColor dump's rows come from the one pass that
// counted the colours).
TEST(HostileUser, AFileRewrittenWithValidSamplesIsReported) {
    struct rewrite_case {
        std::string what;
        std::string head;
        std::string pixel, new_pixel;  // every pixel before; rows 901 on after
        std::uint64_t width;
        std::vector<std::string> args;
    };
    const std::string c16 = std::string("\x01\x00\x02\x00\x03\x00", 6);
    const rewrite_case cases[] = {
        {"8-bit grey, StaticGray", "P5 4000 1000 255\n", std::string(1, '\0'), "\x80", 4000, {}},
        {"8-bit grey, DirectColor", "P5 4000 1000 255\n", std::string(1, '\0'), "\x80", 4000, {"-directcolor"}},
        {"16-bit grey, StaticGray depth 16",
         "P5 2000 1000 65535\n",
         std::string(2, '\0'),
         "\x80\x00",
         2000,
         {"-pseudodepth", "16"}},
        {"8-bit colour, DirectColor", "P6 2000 1000 255\n", "\x01\x02\x03", "\x04\x05\x06", 2000, {"-directcolor"}},
        {"16-bit colour, DirectColor",
         "P6 1000 1000 65535\n",
         c16,
         std::string("\x00\x10\x00\x20\x00\x30", 6),
         1000,
         {"-directcolor"}},
    };
    for (const auto& c : cases) {
        const std::uint64_t row_bytes = c.width * c.pixel.size();
        std::string raster;
        for (std::uint64_t i = 0; i < c.width * 1000; ++i) raster += c.pixel;
        // The new samples are in the image from the start: a colour among
        // those counted.
        raster.replace(0, c.new_pixel.size(), c.new_pixel);
        const std::string path = temp_file(c.head + raster);
        // Times well in the past, so that a write a moment later cannot fall
        // within the same tick of the file system's clock.
        const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        for (const bool put_back : {false, true}) {
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
            auto change = [&] {
                // Past the file system clock's tick of the times just set.
                if (put_back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const int fd = ::open(path.c_str(), O_WRONLY);
                std::string bytes;
                for (std::uint64_t i = 0; i < c.width * 100; ++i) bytes += c.new_pixel;
                const off_t at = static_cast<off_t>(c.head.size() + 900 * row_bytes);
                const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
                ::close(fd);
                if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot change " + path);
                if (put_back && ::utimensat(AT_FDCWD, path.c_str(), old_times, 0) != 0)
                    throw std::runtime_error("cannot set the times of " + path);
            };
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "-quiet");
            args.push_back(path);
            // The full pipe holds the converter back, early in its rows, while
            // the file changes.
            child_options how;
            how.output_pipe = true;
            how.keep_head = 0;
            how.hook_after = 256 << 10;
            how.hook = [&](pid_t) { change(); };
            const child_result r = run_child(toxwd_argv(args), how);
            const std::string what = c.what + (put_back ? ", its time put back" : "");
            EXPECT_EQ(r.status, 1) << what;
            // The samples stay valid: only the file's times tell.
            EXPECT_EQ(
                r.err,
                failure_line(put_back ? pm_text::changed_status_time : pm_text::changed_time, path.c_str()) + "\n")
                << what;
        }
        std::remove(path.c_str());
    }
}

// What happens to a file without touching its raster's bytes is no change:
// a rename over its name (how careful programs save), its own rename, its
// removal, a new link, new permissions, bytes appended after the raster. Each
// moves the file's status change time, an append its size and modification
// time too; the dump is the whole dump of the image, as without them.
TEST(HostileUser, WhatLeavesTheRasterAsItWasIsNoChange) {
    struct untouched_case {
        std::string what;
        std::function<void(const std::string& path)> act;
    };
    const untouched_case cases[] = {
        {"a rename over it",
         [](const std::string& path) {
             const std::string other = temp_file("P5 1 1 255\n\x07");
             if (std::rename(other.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename");
         }},
        {"its own rename",
         [](const std::string& path) {
             if (std::rename(path.c_str(), (path + ".moved").c_str()) != 0) throw std::runtime_error("cannot rename");
         }},
        {"its removal", [](const std::string& path) { std::remove(path.c_str()); }},
        {"a new link",
         [](const std::string& path) {
             if (::link(path.c_str(), (path + ".link").c_str()) != 0) throw std::runtime_error("cannot link");
         }},
        {"new permissions", [](const std::string& path) { ::chmod(path.c_str(), 0400); }},
        {"an append after the raster",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
             const ssize_t n = ::write(fd, "P5 1 1 255\n\x07", 12);
             ::close(fd);
             if (n != 12) throw std::runtime_error("cannot append");
         }},
    };
    std::string image = "P5 4000 1000 255\n";
    for (int i = 0; i < 4000 * 1000; ++i) image += static_cast<char>(i % 251);
    for (const auto& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-quiet"}, std::vector<std::string>{"-quiet", "-directcolor"}}) {
            const std::string path = temp_file(image);
            const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
            std::vector<std::string> argv = args;
            argv.push_back(path);
            const child_result whole = run_child(toxwd_argv(argv));
            ASSERT_EQ(whole.status, 0) << whole.err;
            child_options how;
            how.output_pipe = true;
            how.hook_after = 256 << 10;
            how.hook = [&](pid_t) { c.act(path); };
            const child_result r = run_child(toxwd_argv(argv), how);
            const std::string what = c.what + (args.size() > 1 ? ", DirectColor" : ", StaticGray");
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_TRUE(r.out == whole.out) << what;
            std::remove(path.c_str());
            std::remove((path + ".link").c_str());
            std::remove((path + ".moved").c_str());
        }
    }
}

// A read error while the rows are written, for a raster kept in its file,
// comes after part of the dump has gone out: the line says how much, and
// that much is exactly what standard output holds, a prefix of the dump.
TEST(HostileUser, AReadErrorDuringTheRowsSaysHowMuchOfTheDumpWasWritten) {
    const std::string head = "P5 2000 1000 255\n";
    std::string image = head;
    for (int i = 0; i < 2000 * 1000; ++i) image += static_cast<char>(i % 251);
    const run_result whole = run_inprocess({"-quiet"}, image, feed::file);
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (const std::uint64_t at : {std::uint64_t{1500000}, std::uint64_t{1999999}}) {
        pm_fault_file file;
        pm_fault fault;
        fault.pass = 0;  // maxval 255: the rows' pass is the only one
        fault.offset = head.size() + at;
        fault.error = EIO;
        file.faults.push_back(fault);
        const run_result r = run_inprocess({"-quiet"}, image, feed::file, true, &file);
        ASSERT_TRUE(file.faults[0].struck) << at;
        EXPECT_EQ(r.status, 1) << at;
        EXPECT_GT(r.out.size(), 0u) << at;
        EXPECT_LT(r.out.size(), whole.out.size()) << at;
        EXPECT_TRUE(whole.out.compare(0, r.out.size(), r.out) == 0) << at;
        EXPECT_EQ(r.err, failure_line(pm_text::read_error, "stdin", std::strerror(EIO)) +
                             pm_format(pm_text::after_written, static_cast<unsigned long long>(r.out.size())) + "\n")
            << at;
    }
}

}  // namespace

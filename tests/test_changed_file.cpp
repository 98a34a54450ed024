// A raw raster in a regular file is read again by every pass after the first;
// nothing a later pass reads is trusted. A file that changes under the reader
// ends the run with "the file changed while it was being read" and one line
// saying what changed, never with a crash, a sample above maxval that indexes
// past a table, or a PseudoColor pixel whose colour is not in the colormap.
// Standard output that is the input file itself is refused before anything
// is written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver/program.h"
#include "harness/dump_check.h"
#include "imagelib/system/pm.h"
#include "support.h"

namespace {

void overwrite(const std::string& path, std::uint64_t at, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 ||
        ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot change " + path);
    ::close(fd);
}

std::string repeat(const std::string& unit, std::size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
}

// Every case: a 1000-row image in a file; after the first part of the dump
// has been read, rows 901 on are overwritten (or the file is cut short); the
// run must end with status 1 and exactly the expected line.
TEST(ChangedFile, ChangesWhileTheDumpIsWrittenEndTheRunWithOneLine) {
    struct change_case {
        std::string what;
        std::string head;   // the header
        std::string pixel;  // every pixel of the raster
        std::uint64_t width;
        std::vector<std::string> args;
        std::string new_pixel;  // what rows 901 on become; empty: cut the file there
        std::uint64_t cut_at =
            0;  // for a cut: the file's new size, counted from the raster's start; 0: cut in the header
        unsigned value = 0, maxval = 0;  // for a change: the sample the run finds at row 901, column 1
    };
    const std::string c16a = std::string("\x01\x00\x02\x00\x03\x00", 6);
    const change_case cases[] = {
        {"16-bit grey, maxval 300, DirectColor",
         "P5 2000 1000 300\n",
         std::string("\x00\x64", 2),
         2000,
         {"-directcolor"},
         "\xFF\xFF",
         0,
         65535,
         300},
        {"16-bit grey, maxval 300, StaticGray depth 16",
         "P5 2000 1000 300\n",
         std::string("\x01\x2C", 2),
         2000,
         {"-pseudodepth", "16"},
         "\x01\x2D",
         0,
         301,
         300},
        {"8-bit grey, maxval 200, DirectColor",
         "P5 4000 1000 200\n",
         "\x07",
         4000,
         {"-directcolor"},
         "\xFF",
         0,
         255,
         200},
        {"8-bit grey, maxval 200, StaticGray", "P5 4000 1000 200\n", "\x07", 4000, {}, "\xC9", 0, 201, 200},
        {"8-bit colour, maxval 200, DirectColor",
         "P6 2000 1000 200\n",
         "\x01\x02\x03",
         2000,
         {"-directcolor"},
         "\x01\x02\xFA",
         0,
         250,
         200},
        {"16-bit colour, maxval 1000, DirectColor",
         "P6 1000 1000 1000\n",
         c16a,
         1000,
         {"-directcolor"},
         std::string("\x00\x00\x03\xE9\x00\x00", 6),
         0,
         1001,
         1000},
        {"8-bit grey cut short in row 901", "P5 4000 1000 255\n", "\x07", 4000, {}, "", 900 * 4000},
        {"8-bit grey cut short in its header", "P5 4000 1000 255\n", "\x07", 4000, {"-directcolor"}, "", 0},
    };
    for (const auto& c : cases) {
        const std::uint64_t row_bytes = c.width * c.pixel.size();
        const std::string path = temp_file(c.head + repeat(c.pixel, static_cast<std::size_t>(c.width * 1000)));
        const std::uint64_t raster = c.head.size();
        auto change = [&] {
            if (!c.new_pixel.empty()) {
                overwrite(path, raster + 900 * row_bytes, repeat(c.new_pixel, static_cast<std::size_t>(c.width * 100)));
            } else {
                const off_t size = c.cut_at == 0 ? 5 : static_cast<off_t>(raster + c.cut_at);
                if (::truncate(path.c_str(), size) != 0) throw std::runtime_error("truncate failed");
            }
        };
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-quiet");
        args.push_back(path);
        // The pipe holds the converter back, so it is early in its rows when
        // the file changes.
        const child_result r =
            run_child(toxwd_argv(args),
                      {.output_pipe = true, .keep_head = 0, .hook_after = 256 << 10, .hook = [&](pid_t) { change(); }});
        using ull = unsigned long long;
        const std::string line =
            !c.new_pixel.empty() ? failure_line(pm_text::changed_sample, path.c_str(), c.value, 901ull, 1ull, c.maxval)
            : c.cut_at == 0      ? failure_line(pm_text::changed_ends_in_header, path.c_str(), 5ull)
                                 : failure_line(pm_text::changed_ends_in_raster, path.c_str(),
                                                static_cast<ull>(raster + c.cut_at), 901ull, 1000u);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, line + "\n") << c.what;
        EXPECT_GE(r.out_bytes, 256u << 10) << c.what;
        std::remove(path.c_str());
    }
}

// A colormapped colour image is read once, its colours counted and every
// pixel's position recorded, before the first byte of the dump: a change to
// the file while the dump is written is never seen, and the dump is whole.
TEST(ChangedFile, PseudoColorRowsComeFromTheOneReadingBeforeTheDump) {
    struct once_case {
        std::string what;
        std::string head;
        std::string pixel;
        std::uint64_t width;
        std::vector<std::string> args;
        std::string new_pixel;
    };
    const std::string c16a = std::string("\x01\x00\x02\x00\x03\x00", 6);
    const once_case cases[] = {
        {"8-bit, maxval 200 (the reader's check, then the count)",
         "P6 2000 1000 200\n",
         "\x01\x02\x03",
         2000,
         {},
         "\x01\xC9\x03"},
        {"8-bit, depth 8", "P6 2000 1000 255\n", "\x01\x02\x03", 2000, {}, "\x10\x20\x30"},
        {"8-bit, depth 16", "P6 2000 1000 255\n", "\x01\x02\x03", 2000, {"-pseudodepth", "16"}, "\x10\x20\x30"},
        {"16-bit", "P6 1000 1000 65535\n", c16a, 1000, {}, std::string("\x00\x10\x00\x20\x00\x30", 6)},
    };
    for (const auto& c : cases) {
        const std::string image = c.head + repeat(c.pixel, static_cast<std::size_t>(c.width * 1000));
        const std::string path = temp_file(image);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-quiet");
        const run_result before = run_toxwd(args, image);
        args.push_back(path);
        const child_result r = run_child(
            toxwd_argv(args), {.output_pipe = true, .keep_head = 0, .hook_after = 256 << 10, .hook = [&](pid_t) {
                                   overwrite(path, c.head.size() + 900 * c.width * c.pixel.size(),
                                             repeat(c.new_pixel, static_cast<std::size_t>(c.width * 100)));
                               }});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        // The whole dump of the image as it was; named after the file, not "stdin".
        EXPECT_EQ(r.out_bytes, before.out.size() + path.size() - 5) << c.what;
        std::remove(path.c_str());
    }
}

// Standard output opened on the very file being read (as `1<>file` or
// `>>file` do) is refused before anything is read or written.
TEST(ChangedFile, StandardOutputThatIsTheInputFileIsRefused) {
    struct shell_case {
        std::string redirect;  // how standard output is opened on the file
        bool named;            // the file is named, rather than standard input
    };
    const shell_case cases[] = {{"1<>", true}, {">>", true}, {"1<>", false}, {">>", false}};
    std::string image = "P5 1000 1000 300\n" + repeat(std::string("\x01\x2C", 2), 1000000);
    for (const auto& c : cases) {
        const std::string path = temp_file(image);
        const std::string input = c.named ? " " + path : " < " + path;
        run_result r =
            run_child({"/bin/sh", "-c", std::string(TOXWD_BINARY) + " -directcolor" + input + " " + c.redirect + path});
        const std::string what = c.redirect + (c.named ? " named" : " stdin");
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, failure_line(pm_text::output_into_input, c.named ? path.c_str() : "stdin") + "\n") << what;
        EXPECT_EQ(read_file(path), image) << what;
        std::remove(path.c_str());
    }
}

// In process, the file changes exactly as a given pass begins: every pass
// after the first checks what it reads; changes that stay valid give a
// well-formed dump.
run_result run_changing(const std::vector<std::string>& args, const std::string& image, pm_fault_file& file) {
    std::vector<std::string> all = {"-quiet"};
    all.insert(all.end(), args.begin(), args.end());
    return run_inprocess(all, image, feed::file, true, &file);
}

TEST(ChangedFile, EachPassChecksWhatItReads) {
    auto put = [](std::uint64_t at, std::string bytes) {
        return [at, bytes](std::vector<std::uint8_t>& file) {
            std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        };
    };
    // 4 x 3 images; rasters start at byte 11 ("P5 4 3 200\n" and the like).
    const std::string grey200 = "P5 4 3 200\n" + std::string(12, '\x05');
    const std::string rgb200 = "P6 4 3 200\n" + repeat("\x05\x06\x07", 12);
    const std::string rgb255 = "P6 4 3 255\n" + repeat("\x05\x06\x07", 12);
    // Three colours, one more than depth 1 allows: DirectColor reads the file again.
    const std::string three = repeat("\x05\x06\x07", 10) + "\x01\x02\x03\x08\x09\x0A";
    const std::string rgb200_three = "P6 4 3 200\n" + three, rgb255_three = "P6 4 3 255\n" + three;
    struct pass_case {
        std::string what;
        std::string image;
        std::vector<std::string> args;
        int before_pass;
        std::uint64_t at;
        std::string bytes;
        std::string error;  // empty: a well-formed dump of the changed image
    };
    const pass_case cases[] = {
        {"grey: the reader's own pass finds the input at fault",
         grey200,
         {},
         0,
         11 + 5,
         "\xFF",
         failure_line(pm_text::sample_above_maxval, "stdin", 255u, 200u, 2ull, 2ull)},
        {"grey: the rows' pass",
         grey200,
         {},
         1,
         11 + 5,
         "\xFF",
         failure_line(pm_text::changed_sample, "stdin", 255u, 2ull, 2ull, 200u)},
        {"grey: the rows' pass, DirectColor",
         grey200,
         {"-directcolor"},
         1,
         11 + 11,
         "\xC9",
         failure_line(pm_text::changed_sample, "stdin", 201u, 3ull, 4ull, 200u)},
        {"colour: the colour count's pass",
         rgb200,
         {},
         1,
         11 + 3,
         "\xFF",
         failure_line(pm_text::changed_sample, "stdin", 255u, 1ull, 2ull, 200u)},
        {"colour: the fallback's rows' pass",
         rgb200_three,
         {"-pseudodepth", "1"},
         2,
         11 + 35,
         "\xFF",
         failure_line(pm_text::changed_sample, "stdin", 255u, 3ull, 4ull, 200u)},
        {"colour: a new colour before the count's pass", rgb255, {}, 0, 11 + 12, "\x01", ""},
        {"colour: cut short before the fallback's rows' pass",
         rgb255_three,
         {"-pseudodepth", "1"},
         1,
         0,
         "",
         failure_line(pm_text::changed_ends_in_raster, "stdin", 23ull, 2ull, 3u)},
        {"grey: a valid change between passes", grey200, {}, 1, 11 + 5, "\xC8", ""},
        {"colour: a known colour between passes", rgb200, {"-directcolor"}, 1, 11, "\x01\x02\x03", ""},
    };
    for (const auto& c : cases) {
        pm_fault_file file;
        pm_fault change;
        change.pass = c.before_pass;
        if (c.bytes.empty())
            change.change = [](std::vector<std::uint8_t>& bytes) { bytes.resize(23); };
        else
            change.change = put(c.at, c.bytes);
        file.faults.push_back(change);
        run_result r = run_changing(c.args, c.image, file);
        EXPECT_TRUE(file.faults[0].struck) << c.what;
        if (c.error.empty()) {
            dump_request request;
            request.direct = !c.args.empty();
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(run_check(r, request), "") << c.what;
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err, c.error + "\n") << c.what;
        }
    }
}

// Every pass after the first compares the file with what the pass before it
// found, not only with the file as first read: bytes appended during one
// pass (which leave the raster as it was) hide no rewrite during the next.
// A rewrite whose modification time is put back (utime) still moves the
// status change time, which nothing can set back; what else moves that time
// (a rename, new permissions, a new link) leaves the file as it was. The
// checks are called as two passes call them, on a raster kept in its file.
TEST(ChangedFile, EachPassComparesTheFileWithThePassBefore) {
    pm_set_program(toxwd_program());
    const std::string head = "P5 1000 100 255\n";
    const std::string image = head + std::string(1000 * 100, '\x05');
    auto append = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        const ssize_t n = ::write(fd, "\n", 1);
        ::close(fd);
        if (n != 1) throw std::runtime_error("cannot append to " + path);
    };
    auto rewrite = [&](const std::string& path) { overwrite(path, head.size() + 500, "\x06"); };
    // The rewrite, its modification time then put back as it was.
    auto rewrite_unseen = [&](const std::string& path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
        rewrite(path);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set times");
    };
    using act = std::function<void(const std::string&)>;
    const act nothing = [](const std::string&) {};
    struct pass_case {
        std::string what;
        act first, second;  // during the first pass, during the second
        const char* error;  // the row of the failure; null: none
        int failing_pass;   // the check that fails, 1 or 2
    };
    const pass_case cases[] = {
        {"an append, then a rewrite", append, rewrite, pm_text::changed_time, 2},
        {"a rewrite with its time put back", rewrite_unseen, nothing, pm_text::changed_status_time, 1},
        {"an append, then a rewrite with its time put back", append, rewrite_unseen, pm_text::changed_status_time, 2},
        {"new permissions, then a rewrite with its time put back",
         [](const std::string& path) { ::chmod(path.c_str(), 0400); }, rewrite_unseen, pm_text::changed_status_time, 2},
        {"an append, then another", append, append, nullptr, 0},
        {"a rename, then new permissions",
         [](const std::string& path) {
             if (std::rename(path.c_str(), (path + ".moved").c_str()) != 0) throw std::runtime_error("cannot rename");
         },
         [](const std::string& path) { ::chmod((path + ".moved").c_str(), 0400); }, nullptr, 0},
        {"a new link", [](const std::string& path) { ::link(path.c_str(), (path + ".link").c_str()); }, nothing,
         nullptr, 0},
    };
    for (const pass_case& c : cases) {
        const std::string path = temp_file(image);
        pm_file file = pm_openr(path.c_str());
        int cols, rows, format;
        unsigned maxval;
        const pnm_image img = pnm_readpnm(file, &cols, &rows, &maxval, &format);
        ASSERT_NE(img.file, nullptr) << c.what << ": the raster is kept in its file";
        std::string failure;
        int failed_pass = 0;
        int pass = 0;
        for (const act& during : {c.first, c.second}) {
            ++pass;
            // Past the file system clock's tick in which the file was made.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            during(path);
            try {
                pnm_check_unchanged(img);
            } catch (const pm_stop& stop) {
                failure = stop.message;
                failed_pass = pass;
                break;
            }
        }
        if (c.error == nullptr) {
            EXPECT_EQ(failure, "") << c.what;
        } else {
            EXPECT_EQ(failure, failure_line(c.error, path.c_str())) << c.what;
            EXPECT_EQ(failed_pass, c.failing_pass) << c.what;
        }
        for (const char* suffix : {"", ".moved", ".link"}) std::remove((path + suffix).c_str());
    }
}

}  // namespace

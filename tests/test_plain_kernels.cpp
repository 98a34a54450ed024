// The plain reader's ways through the same text: one byte at a time, and in
// blocks by each scan kernel. Every way must give the run the byte-for-byte
// same dump, or the same message, as reading byte by byte: over the fixtures
// and their damaged forms, numbers of every length at every place in a
// 64-byte block, long text, and the fuzz corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "imagelib/pnm/pnm_input.h"
#include "imagelib/system/pm_settings.h"
#include "harness/inprocess.h"

namespace {

std::vector<std::string> files_in(const char* folder) {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(folder)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> all;
    for (const auto& p : paths) {
        std::ifstream f(p, std::ios::binary);
        all.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return all;
}

// How one run reads: byte by byte, or in blocks at a processor level. Each
// with its blocks guarded, so that a held raster of whole pages ends where
// its mapping does, and the first byte past it faults.
pm_settings reading(pm_cpu_level level, bool blocks) {
    pm_settings way;
    way.cpu = level;
    way.plain_blocks = blocks;
    way.guard_pages = true;
    return way;
}
const pm_settings byte_by_byte = reading(pm_cpu_level::none, false);

std::string way_name(const pm_settings& way) { return way.plain_blocks ? pm_cpu_level_name(way.cpu) : "bytes"; }

// Byte by byte, and in blocks at every level this processor has.
std::vector<pm_settings> ways_to_compare() {
    std::vector<pm_settings> ways{byte_by_byte};
    for (int level = 0; level <= static_cast<int>(pm_cpu_available()); ++level)
        ways.push_back(reading(static_cast<pm_cpu_level>(level), true));
    return ways;
}
const std::vector<pm_settings> every_way = ways_to_compare();

// Says which ways the runs took, so that a run on an emulated or another
// processor shows the levels it tested.
void tell_ways() {
    std::string ways;
    for (const pm_settings& way : every_way) {
        if (!ways.empty()) ways += ' ';
        ways += way_name(way);
    }
    ::testing::Test::RecordProperty("plain_text_read_at", ways);
    std::printf("plain text read at: %s\n", ways.c_str());
}

run_result run_way(const pm_settings& way, const std::string& input, feed how,
                   const std::vector<std::string>& args = {}) {
    const pm_settings_scope reading(way);
    return run_inprocess(args, input, how);
}

// Runs `input` every way and checks each against reading byte by byte.
// Returns 1 when the runs made a dump, 0 when they failed alike, -1 when
// they differ, so callers can see that their cases were not all failures.
int expect_same_every_way(const std::string& input, const std::string& what, feed how = feed::file,
                          const std::vector<std::string>& args = {}) {
    const run_result reference = run_way(byte_by_byte, input, how, args);
    for (const pm_settings& way : every_way) {
        const run_result r = run_way(way, input, how, args);
        const std::string label = what + " (" + way_name(way) + ")";
        EXPECT_EQ(r.status, reference.status) << label;
        EXPECT_EQ(r.err, reference.err) << label;
        EXPECT_TRUE(r.out == reference.out) << label << ": the dumps differ";
        if (r.status != reference.status || r.err != reference.err || r.out != reference.out) return -1;
    }
    return reference.status == 0 ? 1 : 0;
}

bool is_plain(const std::string& s) { return s.size() > 2 && s[0] == 'P' && s[1] >= '1' && s[1] <= '3'; }

// A plain image of `count` samples, each written with exactly `digits`
// digits (zeros in front) where its value allows, the raster starting
// `shift` bytes into a 64-byte block of the input.
std::string numbers_image(char magic, unsigned maxval, unsigned digits, unsigned shift, unsigned count,
                          std::mt19937& rng) {
    const unsigned channels = magic == '3' ? 3 : 1;
    const unsigned width = count / channels;
    std::string s = std::string("P") + magic + "\n" + std::to_string(width) + " 1\n";
    if (magic != '1') s += std::to_string(maxval) + "\n";
    while (s.size() % 64 != shift % 64) s += ' ';
    for (unsigned i = 0; i < width * channels; ++i) {
        std::string token = std::to_string(rng() % (maxval + 1));
        if (token.size() < digits) token.insert(0, digits - token.size(), '0');
        s += token;
        s += (i % 7 == 6) ? "\n" : (i % 5 == 4 ? "\t " : " ");
    }
    return s;
}

TEST(PlainKernels, FixturesAndTheirDamagedForms) {
    int dumps = 0;
    for (const std::string& image : files_in(TOXWD_FIXTURES)) {
        if (!is_plain(image)) continue;
        const std::string head = image.substr(0, 2);
        dumps += expect_same_every_way(image, head);
        dumps += expect_same_every_way(image, head + " through a pipe", feed::pipe);
        dumps += expect_same_every_way(image + "trailing text 1 2 3", head + " with more after it");
        for (std::size_t cut = 0; cut < image.size(); ++cut)
            expect_same_every_way(image.substr(0, cut), head + " cut to " + std::to_string(cut));
        for (std::size_t at = 0; at < image.size(); ++at) {
            for (char c : {'x', '9', ' ', '#'}) {
                std::string changed = image;
                changed[at] = c;
                expect_same_every_way(changed, head + " with " + c + " at " + std::to_string(at));
            }
        }
    }
    EXPECT_GE(dumps, 9);
}

// Every number length, from one digit to longer than the block step takes,
// at every offset of a 64-byte block; at eight of the offsets, the image also
// with a sample above maxval, a stray byte and a cut, each at a random place.
TEST(PlainKernels, NumbersOfEveryLengthAtEveryBlockOffset) {
    std::mt19937 rng(20261216);
    int dumps = 0;
    for (char magic : {'1', '2', '3'}) {
        for (unsigned maxval : {1u, 255u, 65535u}) {
            if (magic == '1' && maxval != 1) continue;
            for (unsigned digits : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
                for (unsigned shift = 0; shift < 64; ++shift) {
                    const std::string image = numbers_image(magic, maxval, digits, shift, 48, rng);
                    const std::string what = std::string("P") + magic + " maxval " + std::to_string(maxval) + ", " +
                                             std::to_string(digits) + " digits, shift " + std::to_string(shift);
                    dumps += expect_same_every_way(image, what, feed::file);
                    if (shift % 8 != digits % 8) continue;  // the errors at eight offsets a length
                    const std::size_t at = image.size() / 2 + rng() % (image.size() / 2);
                    const std::size_t gap = image.find_first_of(" \t\n", at);
                    if (magic != '1') {
                        std::string above = image;
                        const std::string extra = std::to_string(maxval + 1);
                        above.insert(gap, extra);
                        above.insert(gap, 1, ' ');
                        expect_same_every_way(above, what + ", a sample above maxval", feed::file);
                    }
                    std::string stray = image;
                    stray[at] = 'z';
                    expect_same_every_way(stray, what + ", a stray byte", feed::file);
                    expect_same_every_way(image.substr(0, at), what + ", cut", feed::file);
                }
            }
        }
    }
    EXPECT_GT(dumps, 1000);
}

// What can stand at one place of a raster: each kind of white space, a
// comment, a stray byte, a number of every length from one digit to nine
// ending there, a sample one above maxval, and the end of the input.
struct raster_event {
    std::string name;
    std::string text;  // "" with `cut`: the input ends here
    bool cut = false;
};

std::vector<raster_event> events_for(char magic, unsigned maxval) {
    std::vector<raster_event> events;
    for (char space : {' ', '\t', '\n', '\v', '\f', '\r'})
        events.push_back({"white space " + std::to_string(static_cast<int>(space)), std::string(1, space) + "1 "});
    events.push_back({"a comment", "# comment 1 2\n1 "});
    events.push_back({"a stray byte", "x "});
    events.push_back({"the end of the input", "", true});
    if (magic == '1') {
        events.push_back({"a 2", "2 "});
        events.push_back({"digits without space", "0110 "});
        return events;
    }
    for (unsigned digits = 1; digits <= 9; ++digits)
        events.push_back({std::to_string(digits) + " digits", std::string(digits - 1, '1') + "0 "});
    events.push_back({"a sample above maxval", std::to_string(maxval + 1) + " "});
    return events;
}

// Each event at every offset of a 64-byte block (so of a 32-byte one too),
// counted from where the raster starts, two blocks in: the block steps
// begin at the raster, then go on in steps of whole blocks or less.
TEST(PlainKernels, EveryEventAtEveryBlockOffset) {
    std::mt19937 rng(26);
    int dumps = 0;
    int failures = 0;
    for (char magic : {'1', '2', '3'}) {
        for (unsigned maxval : {1u, 255u, 65535u}) {
            if ((magic == '1') != (maxval == 1)) continue;
            for (const raster_event& event : events_for(magic, maxval)) {
                for (unsigned offset = 0; offset < 64; ++offset) {
                    std::string raster;
                    const std::size_t at = 128 + offset;
                    auto token = [&] {
                        const unsigned limit = std::min(maxval, 999u);
                        return std::to_string(rng() % (limit + 1)) + (rng() % 4 == 0 ? "\n" : " ");
                    };
                    while (raster.size() + 5 < at) raster += token();
                    raster.append(at - raster.size(), ' ');
                    raster += event.text;
                    while (!event.cut && raster.size() < at + 200) raster += token();
                    // Samples in the raster as written, so that most images are whole.
                    std::size_t samples = 0;
                    bool in_number = false;
                    for (char c : raster) {
                        const bool digit = c >= '0' && c <= '9';
                        samples += digit && !in_number;
                        in_number = digit;
                    }
                    // Rows that end at many places of a block, and P1 rows of
                    // 32 pixels that fill whole blocks.
                    const std::size_t width = magic == '1' ? (offset % 2 == 0 ? 32 : 37) : magic == '2' ? 13 : 7;
                    const std::size_t height = std::max<std::size_t>(1, samples / (width * (magic == '3' ? 3 : 1)));
                    std::string head =
                        std::string("P") + magic + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
                    if (magic != '1') head += std::to_string(maxval) + "\n";
                    const std::string what = head.substr(0, 2) + " maxval " + std::to_string(maxval) + ", " +
                                             event.name + " at offset " + std::to_string(offset);
                    const int made = expect_same_every_way(head + raster, what);
                    dumps += made == 1;
                    failures += made == 0;
                }
            }
        }
    }
    // Both kinds of outcome were compared, not only one.
    EXPECT_GT(dumps, 500);
    EXPECT_GT(failures, 500);
}

// Text that takes many refills of the input buffer, with the raster ending at
// the end of the text, before trailing white space, and before other text.
TEST(PlainKernels, ManyRefills) {
    std::mt19937 rng(7);
    for (char magic : {'2', '3'}) {
        for (unsigned maxval : {255u, 65535u}) {
            const std::string image = numbers_image(magic, maxval, 0, 0, 30000, rng);
            const std::string what = std::string("P") + magic + " maxval " + std::to_string(maxval);
            EXPECT_EQ(expect_same_every_way(image, what), 1);
            EXPECT_EQ(expect_same_every_way(image + "\n\n   \n", what + " and white space"), 1);
            EXPECT_EQ(expect_same_every_way(image + "P2 1 1 1 1\n", what + " and another image"), 1);
            std::string late = image;
            late[late.size() - 100] = '-';
            EXPECT_EQ(expect_same_every_way(late, what + " with a stray byte near the end"), 0);
        }
    }
    tell_ways();
}

// Damage on either side of the edges between the input's buffers, where a
// number may be split by a refill: every way fails alike, with the stray
// byte's offset in its message. A second image starting just past an edge
// is left unread, as elsewhere.
TEST(PlainKernels, DamageAtTheEdgesOfTheInputsBuffers) {
    std::mt19937 rng(26);
    const std::size_t buffer = pnm_input_buffer_size;
    struct image_case {
        char magic;
        unsigned maxval;
    };
    for (const image_case& c :
         {image_case{'1', 1}, image_case{'2', 255}, image_case{'3', 255}, image_case{'2', 65535}}) {
        // At least two bytes a sample: the text runs past the second edge.
        const std::string image = numbers_image(c.magic, c.maxval, 0, 0, static_cast<unsigned>(buffer + 300), rng);
        const std::string what = std::string("P") + c.magic + " maxval " + std::to_string(c.maxval);
        ASSERT_GT(image.size(), 2 * buffer + 2) << what;
        EXPECT_EQ(expect_same_every_way(image, what), 1);
        const std::string second = "P2 1 1 1 1\n";
        const std::string padded = image + std::string(buffer - image.size() % buffer + 1, '\n') + second;
        EXPECT_EQ(expect_same_every_way(padded, what + " and a second image past an edge"), 1);
        for (const std::size_t edge : {buffer, 2 * buffer}) {
            for (const std::size_t at : {edge - 1, edge, edge + 1}) {
                const std::string where = what + ", at " + std::to_string(at);
                std::string letter = image;
                letter[at] = 'x';
                EXPECT_EQ(expect_same_every_way(letter, where + ": a letter"), 0);
                const run_result r = run_way(byte_by_byte, letter, feed::file);
                EXPECT_NE(r.err.find(std::to_string(at)), std::string::npos) << where << ": " << r.err;
                std::string large = image;
                large.replace(at, 1, "99999999999");
                EXPECT_EQ(expect_same_every_way(large, where + ": a large number"), 0);
                // Before the number there, which would end the raster complete if it were the last.
                std::string cut = image.substr(0, at);
                while (!cut.empty() && cut.back() >= '0' && cut.back() <= '9') cut.pop_back();
                EXPECT_EQ(expect_same_every_way(cut, where + ": the file's end"), 0);
            }
        }
    }
    tell_ways();
}

// Rasters of whole 4 KiB and 2 MiB pages, and a byte (or the least the form
// allows: a sample, a pixel) either side: the held raster's store is then
// exactly the raster, and ends where its mapping does. Plain text of every
// form, and raw rasters whose rows the DirectColor converters take.
TEST(PlainKernels, RastersOfWholePages) {
    struct page_case {
        char magic;
        std::uint32_t width, height;
        unsigned maxval;
    };
    const page_case cases[] = {
        // 8-bit grey: a page, a byte either side, 2 MiB and a byte either side
        {'2', 64, 64, 255},
        {'2', 4095, 1, 255},
        {'2', 4097, 1, 255},
        {'2', 2048, 1024, 255},
        {'2', 49, 42799, 255},
        {'2', 3, 699051, 200},
        // 8-bit colour: three pages, a pixel either side, six 2 MiB pages
        {'3', 64, 64, 255},
        {'3', 4095, 1, 255},
        {'3', 4097, 1, 99},
        {'3', 1024, 2048, 255},
        // 16-bit grey: a page and a sample either side, a 2 MiB page
        {'2', 2048, 1, 65535},
        {'2', 2047, 1, 1000},
        {'2', 2049, 1, 65535},
        {'2', 1024, 1024, 65535},
        // bits: a page in rows of 64 bytes, single rows a byte either side, a 2 MiB page
        {'1', 512, 64, 1},
        {'1', 32760, 1, 1},
        {'1', 32776, 1, 1},
        {'1', 8192, 2048, 1},
        // raw grey and colour, 8- and 16-bit, at whole pages and either side
        {'5', 64, 64, 255},
        {'5', 4097, 1, 255},
        {'5', 2048, 1024, 255},
        {'6', 64, 64, 255},
        {'6', 4095, 1, 255},
        {'6', 1024, 2048, 255},
        {'6', 64, 32, 65535},
        {'6', 2049, 1, 65535},
        {'6', 1024, 1024, 65535},
    };
    std::mt19937 rng(4096);
    for (const page_case& c : cases) {
        const unsigned channels = c.magic == '3' || c.magic == '6' ? 3 : 1;
        const std::uint64_t samples = std::uint64_t{c.width} * c.height * channels;
        std::string image =
            std::string("P") + c.magic + "\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n";
        if (c.magic != '1') image += std::to_string(c.maxval) + "\n";
        image.reserve(image.size() + samples * (c.magic == '1' ? 1 : 4));
        for (std::uint64_t i = 0; i < samples; ++i) {
            const unsigned v = c.magic == '1' ? rng() & 1u : rng() % (c.maxval + 1);
            if (c.magic == '5' || c.magic == '6') {
                if (c.maxval > 255) image += static_cast<char>(v >> 8);
                image += static_cast<char>(v);
            } else if (c.magic == '1') {
                image += static_cast<char>('0' + v);  // P1 digits need no white space
            } else {
                image += std::to_string(v);
                image += i % 16 == 15 ? '\n' : ' ';
            }
        }
        const bool raw = c.magic >= '4';
        const std::string what = std::string("P") + c.magic + " " + std::to_string(c.width) + "x" +
                                 std::to_string(c.height) + " maxval " + std::to_string(c.maxval);
        EXPECT_EQ(expect_same_every_way(image, what), 1)
            << what << ": " << run_way(byte_by_byte, image, feed::file).err;
        if (raw || (c.width == 2048 && c.height == 1024)) {
            EXPECT_EQ(expect_same_every_way(image, what + " through a pipe", feed::pipe), 1);
        }
        if (c.magic == '6' || c.magic == '3') {
            EXPECT_EQ(expect_same_every_way(image, what + ", DirectColor", feed::pipe, {"-directcolor"}), 1);
        }
    }
    tell_ways();
}

TEST(PlainKernels, FuzzCorpus) {
    for (const std::string& entry : files_in(TOXWD_FUZZ_CORPUS)) {
        // The corpus's first byte chooses the run's options; the image follows.
        if (entry.size() < 2 || !is_plain(entry.substr(1))) continue;
        expect_same_every_way(entry.substr(1), "corpus entry " + entry.substr(1, 2));
    }
}

}  // namespace

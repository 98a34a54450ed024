// The reader's input: bytes in memory read as a regular file take the same
// kept-in-file path as a file on disk, and faults injected at a chosen byte
// of a chosen pass (a read error, the file cut short or changed) end the run
// with the line that names them, exactly there and not before.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagelib/pnm/pnm.h"
#include "imagelib/system/pm.h"
#include "harness/input_fault.h"
#include "harness/inprocess.h"
#include "support.h"

namespace {

// 4 x 3 greyscale, maxval 200: the raster is bytes 11 to 22, 4 bytes a row.
// Every sample can exceed maxval, so the reader itself walks the file once
// (pass 0) before the rows are written (pass 1).
const std::string grey200 = "P5 4 3 200\n" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");

TEST(Input, MemoryReadAsARegularFileStaysInTheFile) {
    for (const pm_input_kind kind : {pm_input_kind::regular_file, pm_input_kind::stream}) {
        const bool regular = kind == pm_input_kind::regular_file;
        pm_file in = pm_openr_input(
            pm_input_memory(reinterpret_cast<const std::uint8_t*>(grey200.data()), grey200.size(), kind), "img");
        int cols, rows, format;
        unsigned maxval;
        const pnm_image img = pnm_readpnm(in, &cols, &rows, &maxval, &format);
        EXPECT_EQ(img.data() == nullptr, regular);
        EXPECT_EQ(img.file != nullptr, regular);
        EXPECT_EQ(img.passes, regular ? 1 : 0);
        std::string raster;
        pnm_cursor c = pnm_cursor_open(img);
        for (std::uint32_t y = 0; y < img.height; ++y)
            raster.append(reinterpret_cast<const char*>(pnm_take(c, img.row_bytes)), img.row_bytes);
        EXPECT_EQ(raster, grey200.substr(11)) << (regular ? "regular" : "stream");
        EXPECT_EQ(std::vector<int>({cols, rows, format, static_cast<int>(maxval)}),
                  std::vector<int>({4, 3, RPGM_FORMAT, 200}));
    }
}

TEST(Input, FaultsStrikeAtTheirPassAndByte) {
    struct fault_case {
        std::string what;
        feed how;
        int pass;
        std::uint64_t offset;
        std::function<void(std::vector<std::uint8_t>&)> change;
        int errno_value;
        std::string error;  // empty: a well-formed dump
    };
    auto put = [](std::size_t at, std::uint8_t byte) {
        return [at, byte](std::vector<std::uint8_t>& bytes) { bytes[at] = byte; };
    };
    auto cut = [](std::size_t at) { return [at](std::vector<std::uint8_t>& bytes) { bytes.resize(at); }; };
    const std::string read_eio = failure_line(pm_text::read_error, "stdin", std::strerror(EIO));
    const fault_case cases[] = {
        {"read error in the header", feed::pipe, pm_fault_reading, 5, nullptr, EIO, read_eio},
        {"read error in a held raster", feed::pipe, pm_fault_reading, 15, nullptr, EIO, read_eio},
        {"read error in the reader's own pass", feed::file, 0, 11, nullptr, EIO, read_eio},
        {"read error inside the rows' pass", feed::file, 1, 19, nullptr, EIO, read_eio},
        {"cut short inside the rows' pass", feed::file, 1, 17, cut(17), 0,
         failure_line(pm_text::changed_ends_in_raster, "stdin", 17ull, 2ull, 3u)},
        {"changed ahead of the rows' pass", feed::file, 1, 19, put(20, 0xFF), 0,
         failure_line(pm_text::changed_sample, "stdin", 255u, 3ull, 2ull, 200u)},
        // Bytes the pass has read already are not read again: a dump of what it read.
        {"changed behind the rows' pass", feed::file, 1, 19, put(12, 0xFF), 0, ""},
        {"changed in the reader's own pass", feed::file, 0, 19, put(20, 0xFF), 0,
         failure_line(pm_text::sample_above_maxval, "stdin", 255u, 200u, 3ull, 2ull)},
    };
    const run_result unchanged = run_inprocess({"-quiet"}, grey200, feed::file);
    ASSERT_EQ(unchanged.status, 0) << unchanged.err;
    for (const auto& c : cases) {
        pm_fault_file file;
        pm_fault fault;
        fault.pass = c.pass;
        fault.offset = c.offset;
        fault.change = c.change;
        fault.error = c.errno_value;
        file.faults.push_back(fault);
        const run_result r = run_inprocess({"-quiet"}, grey200, c.how, true, &file);
        EXPECT_TRUE(file.faults[0].struck) << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(r.out, unchanged.out) << c.what;
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err, c.error + "\n") << c.what;
            EXPECT_EQ(r.out, "") << c.what;
        }
    }
}

}  // namespace

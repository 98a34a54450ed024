// Every failure carries its kind, so tests elsewhere may check the kind and
// leave the words alone; the words themselves are checked here, once, one
// row for each way a run can fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "harness/inprocess.h"
#include "imagelib/system/pm.h"
#include "harness/input_fault.h"
#include "support.h"

namespace {

// Feeds the converter one bad input for each kind of failure and checks the exit status, the exact
// standard error text and the kind that come back. The table of failure texts is then checked on
// its own, followed by the out-of-memory lines and the formatter, which are called directly
// without a run. The kind is found from a row's own text, so the tests that compare words and
// those that compare kinds rely on the same table. This helper turns a kind into a word, so that a
// failed comparison is readable.
const char* kind_name(pm_failure kind) {
    switch (kind) {
        case pm_failure::none:
            return "none";
        case pm_failure::malformed:
            return "malformed";
        case pm_failure::truncated:
            return "truncated";
        case pm_failure::beyond_limit:
            return "beyond_limit";
        case pm_failure::changed_file:
            return "changed_file";
        case pm_failure::io:
            return "io";
        case pm_failure::memory:
            return "memory";
        case pm_failure::usage:
            return "usage";
    }
    return "?";
}

TEST(Failures, EachKindHasItsLine) {
    // An 11-byte header and 12 samples of 5. With a maxval below 255 the samples must be checked
    // before rows are written, so the file is read twice and a fault at pass 1 has a read to
    // strike.
    const std::string grey200 = "P5 4 3 200\n" + std::string(12, '\x05');
    struct failure_case {
        std::vector<std::string> args;
        std::string input;
        feed how;
        int fault_pass;  // a read error (when fault_error) or a cut at this pass
        // Counted from the start of the file, header included: 13 is the third raster byte of
        // grey200, and 0 leaves nothing at all.
        std::uint64_t fault_offset;
        int fault_error;  // 0: cut the file short at the offset
        pm_failure kind;
        std::string line;
    };
    // Matches no pass used in the table; such rows run without a fault file.
    const int none = -2;
    const failure_case cases[] = {
        {{},
         "P9 1 1\n",
         feed::pipe,
         none,
         0,
         0,
         pm_failure::malformed,
         "toxwd: stdin: bad magic number: not a PBM, PGM, PPM or PAM image"},
        {{},
         "P5 2 2 255\n\x01\x02\x03",
         feed::pipe,
         none,
         0,
         0,
         pm_failure::truncated,
         "toxwd: stdin: truncated raster: the input ends at byte offset 14, in row 2 of 2"},
        {{},
         "P5 2",
         feed::pipe,
         none,
         0,
         0,
         pm_failure::truncated,
         "toxwd: stdin: header ends before the height (byte offset 4)"},
        {{},
         "P5 2147483648 1 255\n",
         feed::pipe,
         none,
         0,
         0,
         pm_failure::beyond_limit,
         "toxwd: stdin: width at byte offset 3 is too large: the limit is 2147483647"},
        {{},
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE " + std::string(100, 'X') + "\nENDHDR\n\x01",
         feed::pipe,
         none,
         0,
         0,
         pm_failure::beyond_limit,
         "toxwd: stdin: PAM header line 6: TUPLTYPE is too long: no tuple type this reader knows is longer than 64 "
         "characters"},
        {{},
         grey200,
         feed::file,
         1,
         0,
         0,
         pm_failure::changed_file,
         "toxwd: stdin: the file changed while it was being read: it now ends at byte offset 0, before its raster"},
        {{}, grey200, feed::file, 1, 13, EIO, pm_failure::io, "toxwd: stdin: read error: Input/output error"},
        {{"/nonexistent/image.pgm"},
         "",
         feed::none,
         none,
         0,
         0,
         pm_failure::io,
         "toxwd: /nonexistent/image.pgm: No such file or directory"},
        {{"-pseudodepth", "17"},
         grey200,
         feed::pipe,
         none,
         0,
         0,
         pm_failure::usage,
         "toxwd: -pseudodepth 17: the pseudo depth must be 1 to 16; -help lists every option\n"
         "usage: toxwd [-pseudodepth n] [-directcolor] [pnmfile]"},
    };
    for (const auto& c : cases) {
        pm_fault_file file;
        if (c.fault_pass != none) {
            pm_fault fault;
            fault.pass = c.fault_pass;
            fault.offset = c.fault_offset;
            fault.error = c.fault_error;
            if (c.fault_error == 0) {
                const std::size_t at = static_cast<std::size_t>(c.fault_offset);
                // The offset is captured by value because the function is called during the run,
                // after this block's locals are gone.
                fault.change = [at](std::vector<std::uint8_t>& bytes) { bytes.resize(at); };
            }
            file.faults.push_back(fault);
        }
        const run_result r = run_inprocess(c.args, c.input, c.how, true, c.fault_pass != none ? &file : nullptr);
        EXPECT_EQ(r.status, 1) << c.line;
        // Compares the whole of standard error, so an extra line fails too; the usage row holds
        // two lines.
        EXPECT_EQ(r.err, c.line + "\n");
        EXPECT_STREQ(kind_name(r.kind), kind_name(c.kind)) << c.line;
    }
}

// The table of failures: each row one line, with a kind, found by its words.
TEST(Failures, EveryRowIsOneLineWithAKind) {
    std::set<std::string> names, texts;
    for (const pm_failure_row& row : pm_failure_rows) {
        EXPECT_NE(row.kind, pm_failure::none) << row.name;
        EXPECT_EQ(std::string(row.text).find('\n'), std::string::npos) << row.name;
        // Looks up the row's own pointer, not a copy of its words.
        EXPECT_EQ(pm_failure_kind(row.text), row.kind) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(texts.insert(row.text).second) << row.name;
    }
    // Words that are not a row's, even the same words, carry no kind.
    const std::string copy = pm_text::bad_magic;
    // The copy has the same characters at another address, so the lookup goes by address: a text
    // passed through a std::string loses its kind.
    EXPECT_EQ(pm_failure_kind(copy.c_str()), pm_failure::none);
}

// One shape for every out-of-memory line, with or without a name and a need.
TEST(Failures, OutOfMemoryLines) {
    const pm_stop plain = pm_memory_failure();
    const pm_stop named = pm_memory_failure("img");
    // The need is above 4294967295, so a count squeezed into 32 bits would print a different
    // number.
    const pm_stop needs = pm_memory_failure("img", "holding the raster needs", 123456789012ull);
    const pm_stop table = pm_memory_failure(nullptr, "a colour table needs", 4096);
    EXPECT_EQ(plain.message, "toxwd: out of memory");
    EXPECT_EQ(named.message, "toxwd: img: out of memory");
    EXPECT_EQ(needs.message, "toxwd: img: out of memory: holding the raster needs 123456789012 bytes");
    EXPECT_EQ(table.message, "toxwd: out of memory: a colour table needs 4096 bytes");
    for (const pm_stop& s : {plain, named, needs, table}) {
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.kind, pm_failure::memory);
    }
}

// Messages are never cut, however long what they quote.
TEST(Failures, TheFormatterHasNoLengthLimit) {
    const std::string long_text(5000, 'x');
    EXPECT_EQ(pm_format("<%s|%d>", long_text.c_str(), 42), "<" + long_text + "|42>");
    try {
        pm_fail(pm_text::dump_write_error, long_text.c_str());
        FAIL() << "pm_fail returned";
    } catch (const pm_stop& stop) {
        // True only when the message ends with the whole quoted text. If the text were cut, find
        // would give npos, and adding 5000 would wrap round to 4999.
        EXPECT_EQ(stop.message.size(), stop.message.find(long_text) + long_text.size());
        EXPECT_EQ(stop.kind, pm_failure::io);
    }
}

}  // namespace

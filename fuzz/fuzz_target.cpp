// Fuzz target: the whole conversion, in process, on arbitrary bytes.
//
// The first byte chooses how the run is made; the rest is the image:
//   bits 0-3  pseudo depth - 1 (depth 1..16)
//   bit 4     -directcolor
//   bit 5     the image is a regular file rather than a stream; the file
//             may change, end or fail to read inside a pass over it
//   bit 6     the input is named "-" on the command line
//   bit 7     extended form: bit 0 is -indexed, bits 1-3 pick the depth
//             (0: no -pseudodepth option, the default 8; else 1, 2, 4, 9,
//             12, 15 or 16), and bit 4 is -colors N instead of
//             -directcolor, with N and -nodither drawn from the input's hash
// A run either yields a dump that passes dump_check, or fails with status 1,
// one line "toxwd: ..." and no output at all (run_check). Anything else aborts.
// A run without faults, or whose faults are all read errors, is made again
// with the colour count's split over two threads forced, even for the
// smallest image, the kernels of a processor level the input's hash picks
// in turn (from reading byte by byte up to the processor's own), and the
// same faults: its status, output and messages must be the first run's,
// byte for byte. (A change to the file strikes at one moment, which two
// threads reading at once may meet on either side.)
//
// A regular file is changed as a file on disk may be by another process: a
// plan drawn from a hash of the input picks up to four faults, each in a pass
// (the first read from the start, or one of the passes over a raster kept in
// the file) and at a byte of the file where it strikes when that pass reaches
// it, so inside the pass, between two of its reads: a stretch overwritten
// (with 0xFF, with zeros, with its own bytes moved, or with a low bit
// flipped), the file cut short, or the read failing with EIO. A stream may
// end early or fail to read in the same way while it is read. Whatever the
// fault, the run must still end in a well-formed dump or in one line; output
// before the failure is allowed only when the line says that the file changed
// while it was being read, or that a file could not be read.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness/inprocess.h"
#include "imagelib/system/pm_settings.h"

namespace {

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
    std::abort();
}

// The faults' plan: a small generator seeded by the input.
struct pass_changes {
    std::uint64_t state = 0;
    std::uint64_t next() {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Changes the file's bytes as `what` (3 to 7) says.
void change_file(std::vector<std::uint8_t>& file, pass_changes& plan, std::uint64_t what) {
    const std::uint64_t size = file.size();
    if (size == 0) return;
    const std::uint64_t at = plan.next() % size;
    const std::uint64_t length =
        std::min<std::uint64_t>(1 + plan.next() % 64 + (plan.next() % 4 == 0 ? size : 0), size - at);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    switch (what) {
        case 3:
            std::fill(bytes.begin(), bytes.end(), 0xFF);
            break;
        case 4:
            break;  // zeros
        case 5:
        case 6: {
            // this stretch with a low bit flipped, or the bytes from elsewhere
            const std::uint64_t from = what == 5 ? at : plan.next() % size;
            const std::uint64_t n = std::min<std::uint64_t>(length, size - from);
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(from), n, bytes.begin());
            if (what == 5)
                for (auto& b : bytes) b ^= 1;
            break;
        }
        case 7:
            file.resize(static_cast<std::size_t>(at));
            return;
    }
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t how = data[0];
    ++data;
    --size;
    dump_request request;
    static const int extended_depths[8] = {8, 1, 2, 4, 9, 12, 15, 16};
    const bool extended = (how & 0x80) != 0;
    request.depth = extended ? extended_depths[(how >> 1) & 7] : 1 + (how & 15);
    const bool reduce = extended && (how & 0x10) != 0;
    request.direct = !reduce && (how & 0x10) != 0;
    request.indexed = extended && (how & 1) != 0;
    const bool depth_given = !extended || ((how >> 1) & 7) != 0;

    std::uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a of the whole input
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;

    std::vector<std::string> args = {"-quiet"};
    if (depth_given) args.insert(args.end(), {"-pseudodepth", std::to_string(request.depth)});
    if (request.indexed) args.push_back("-indexed");
    if (request.direct) args.push_back("-directcolor");
    if (reduce) {
        // A count that fits the depth given, or one that sets the depth.
        static const int counts[8] = {2, 3, 7, 16, 256, 300, 4096, 65536};
        int n = counts[hash % 8];
        if (depth_given && n > (1 << request.depth)) n = 1 << request.depth;
        while (!depth_given && (1 << request.depth) < n) ++request.depth;
        request.colours = n;
        args.insert(args.end(), {"-colors", std::to_string(n)});
        if ((hash >> 8) & 1) args.push_back("-nodither");
    }
    if (how & 0x40) args.push_back("-");

    const bool file = (how & 0x20) != 0;
    pass_changes changes;
    changes.state = hash ^ how;
    // The faults: each in the first read or in one of the (at most three)
    // passes over a raster kept in the file (the reader's check, the colour
    // count, the rows), at a byte of the file; a quarter of them as the pass
    // begins. A stream is read once, so only the first read's faults reach it.
    pm_fault_file faults;
    const std::uint64_t fault_count = changes.next() % 5;
    bool read_errors_only = true;
    for (std::uint64_t i = 0; i < fault_count; ++i) {
        pm_fault f;
        f.pass = file ? static_cast<int>(changes.next() % 4) - 1 : pm_fault_reading;
        f.offset = changes.next() % 4 == 0 ? 0 : changes.next() % (size + 1);
        const std::uint64_t what = changes.next() % 7;
        if (what == 0)
            f.error = EIO;
        else if (what == 1)
            f.change = [](std::vector<std::uint8_t>& bytes) { bytes.resize(bytes.size() / 2); };
        else
            f.change = [&changes, what](std::vector<std::uint8_t>& bytes) { change_file(bytes, changes, what + 1); };
        read_errors_only = read_errors_only && f.error != 0;
        faults.faults.push_back(f);
    }
    pm_fault_file same_faults = faults;  // before any strikes
    run_result r = run_inprocess(args, std::string(reinterpret_cast<const char*>(data), size),
                                 file ? feed::file : feed::pipe, false, &faults);
    // Output before this failure is allowed: the file changed, or could not
    // be read, under a pass that was already writing.
    const bool changed = r.status == 1 && r.kind == pm_failure::changed_file;
    const bool read_error = r.status == 1 && r.read_failed;
    if (changed && !file) finding("a stream reported as a changed file: " + r.err);
    const std::string written = r.out;  // for the two threads' run, which must write the same
    if ((changed || read_error) && file) r.out.clear();
    const std::string wrong = run_check(r, request);
    if (!wrong.empty()) finding(wrong);
    if (read_errors_only) {
        pm_settings split = pm_settings_in_force();
        split.max_threads = 2;
        split.min_bytes_each = 1;
        // And the kernels of another processor level, taken in turn by the
        // input's hash: reading byte by byte, or each level this processor has.
        const auto ways = static_cast<std::uint64_t>(pm_cpu_available()) + 2;
        const std::uint64_t way = (hash >> 16) % ways;
        split.plain_blocks = way != 0;
        split.cpu = way == 0 ? pm_cpu_level::none : static_cast<pm_cpu_level>(way - 1);
        const pm_settings_scope scope(split);
        const run_result t =
            run_inprocess(args, std::string(reinterpret_cast<const char*>(data), size), file ? feed::file : feed::pipe,
                          false, fault_count == 0 ? nullptr : &same_faults);
        if (t.status != r.status || t.err != r.err || t.out != written)
            finding(std::string("two threads at level ") + (way == 0 ? "bytes" : pm_cpu_level_name(split.cpu)) +
                    " differ from one at the processor's own: status " + std::to_string(t.status) + " against " +
                    std::to_string(r.status) + ", " + t.err + " against " + r.err);
    }
    return 0;
}

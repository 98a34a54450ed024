// Fuzz target: the whole conversion, in process, on arbitrary bytes.
//
// The first byte chooses how the run is made; the rest is the image:
//   bits 0-3  pseudo depth - 1 (depth 1..16)
//   bit 4     -directcolor
//   bit 5     the image is a regular file (unnamed) rather than a stream
//   bit 6     the input is named "-" on the command line
//   bit 7     extended form: bit 0 is -indexed, bits 1-3 pick the depth
//             (0: no -pseudodepth option, the default 8; else 1, 2, 4, 9,
//             12, 15 or 16)
// A run either yields a dump that passes dump_check, or fails with status 1,
// one line "toxwd: ..." and no output at all. Anything else aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver/run.h"
#include "fuzz/anon_file.h"
#include "fuzz/dump_check.h"
#include "imagelib/pm.h"
#include "imagelib/pm_out.h"

namespace {

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
    std::abort();
}

pm_file regular_file(const std::uint8_t* data, std::size_t size) {
    int fd = anonymous_file();
    if (fd < 0) finding("cannot make an unnamed file (descriptor leak?)");
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) finding("cannot fill the unnamed file");
        done += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    pm_file f;
    f.fd = fd;
    f.owns_fd = true;
    return f;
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
    request.direct = (how & 0x10) != 0;
    request.indexed = extended && (how & 1) != 0;

    std::vector<std::string> args = {"toxwd", "-quiet"};
    if (!extended || ((how >> 1) & 7) != 0) args.insert(args.end(), {"-pseudodepth", std::to_string(request.depth)});
    if (request.indexed) args.push_back("-indexed");
    if (request.direct) args.push_back("-directcolor");
    if (how & 0x40) args.push_back("-");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pm_file input = (how & 0x20) ? regular_file(data, size) : pm_openr_memory(data, size, "stdin");
    std::vector<std::uint8_t> dump;
    // One output buffer for all runs, as a process has: making a fresh
    // buffer per run would take most of the fuzzing time.
    static pm_out out = pm_out_memory(nullptr);
    out.capture = &dump;
    out.used = 0;
    out.total = 0;
    try {
        if (toxwd_run(static_cast<int>(args.size()), argv.data(), out, &input) != 0) finding("run returned non-zero");
    } catch (const pm_stop& stop) {
        if (stop.status != 1) finding("failure with status " + std::to_string(stop.status));
        if (stop.message.rfind("toxwd: ", 0) != 0 || stop.message.size() <= 7) finding("bad message: " + stop.message);
        if (stop.message.find('\n') != std::string::npos) finding("message of more than one line: " + stop.message);
        if (!dump.empty()) finding("partial dump of " + std::to_string(dump.size()) + " bytes before: " + stop.message);
        return 0;
    }
    std::string wrong = dump_check(dump, request);
    if (!wrong.empty()) finding("malformed dump: " + wrong);
    return 0;
}

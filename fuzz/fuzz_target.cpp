// Fuzz target: the whole conversion, in process, on arbitrary bytes.
//
// The first byte chooses how the run is made; the rest is the image:
//   bits 0-3  pseudo depth - 1 (depth 1..16)
//   bit 4     -directcolor
//   bit 5     the image is a regular file (a memfd) rather than a stream
//   bit 6     the input is named "-" on the command line
//   bit 7     extended form: bit 0 is -indexed, bits 1-3 pick the depth
//             (0: no -pseudodepth option, the default 8; else 1, 2, 4, 9,
//             12, 15 or 16)
// A run either yields a dump that passes dump_check, or fails with status 1,
// one line "toxwd: ..." and no output at all (run_check). Anything else aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/inprocess.h"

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

    std::vector<std::string> args = {"-quiet"};
    if (!extended || ((how >> 1) & 7) != 0) args.insert(args.end(), {"-pseudodepth", std::to_string(request.depth)});
    if (request.indexed) args.push_back("-indexed");
    if (request.direct) args.push_back("-directcolor");
    if (how & 0x40) args.push_back("-");

    const run_result r = run_inprocess(args, std::string(reinterpret_cast<const char*>(data), size),
                                       (how & 0x20) ? feed::file : feed::pipe, false);
    const std::string wrong = run_check(r, request);
    if (!wrong.empty()) {
        std::fprintf(stderr, "fuzz finding: %s\n", wrong.c_str());
        std::abort();
    }
    return 0;
}

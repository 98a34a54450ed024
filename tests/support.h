// Test helpers: running the toxwd binary and taking dumps apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harness/dump_check.h"
#include "imagelib/pnm/pnm.h"
#include "harness/inprocess.h"

// Runs the built toxwd with `args`, `input` on standard input.
run_result run_toxwd(const std::vector<std::string>& args, const std::string& input = "", feed how = feed::file);
// Runs any program; stdout to `stdout_path` when it is not empty.
run_result run_program(const std::vector<std::string>& argv, const std::string& input = "", feed how = feed::file,
                       const std::string& stdout_path = "");

// In a forked child: replaces the process with argv[0] run with `argv` (exit
// status 127 when it cannot be started).
[[noreturn]] void exec_program(const std::vector<std::string>& argv);
// The built toxwd followed by `args`.
std::vector<std::string> toxwd_argv(const std::vector<std::string>& args);

// A new file in a per-process temporary folder holding `contents`.
std::string temp_file(const std::string& contents, const std::string& name = "");
std::string temp_dir();
// The whole contents of a file (empty when it cannot be read); files whose
// size reads as 0, as in /proc, are read to their end.
std::string read_file(const std::string& path);

std::uint32_t be32(const std::string& s, std::size_t at);
std::uint16_t be16(const std::string& s, std::size_t at);

struct dump_entry {
    std::uint32_t pixel;
    std::uint16_t red, green, blue;
    std::uint8_t flags, pad;
};

// A dump taken apart by the header's own description of it; `field` is
// indexed by dump_field (f_header_size, ...).
struct dump_view {
    std::vector<std::uint32_t> field;   // the 25 header fields
    std::string name;
    std::vector<dump_entry> colors;
    std::string rows;                   // everything after the colormap
};
// Fails the test (by throwing, which GoogleTest reports with the reason) when
// `dump` is too short for the header, name and colormap it describes.
dump_view parse_dump(const std::string& dump);

// The reader, in process: what it delivers from `bytes` (named "img" in
// messages), read from memory like a pipe or from a regular file.
enum class source { memory, file };
inline constexpr source both_sources[] = {source::memory, source::file};
struct read_outcome {
    bool ok = false;
    std::string error;                  // the failure line, when not ok
    int width = 0, height = 0, format = 0;
    unsigned maxval = 0;
    pnm_layout layout{};
    bool kept_in_file = false;          // the raster stays in its file
    std::vector<std::string> notes;     // what the reader noticed
    std::string raster;                 // the compact raster, as readers see it
    std::size_t peak_mapped = 0;        // most bytes of memory blocks mapped while reading
};
read_outcome read_image(const std::string& bytes, source from);
// What reading a few bytes may map, whatever the header claims: the input
// buffer and a raster store's first block, a huge page each, with room to spare.
inline constexpr std::size_t max_mapped_for_a_tiny_input = std::size_t{8} << 20;

// Image builders: raw and plain PNM from sample values.
std::string make_pbm(int w, int h, const std::vector<int>& bits, bool plain);          // 1 = black
std::string make_pgm(int w, int h, unsigned maxval, const std::vector<unsigned>& s, bool plain);
std::string make_ppm(int w, int h, unsigned maxval, const std::vector<unsigned>& rgb, bool plain);

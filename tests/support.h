// Test helpers: running the toxwd binary and taking dumps apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// How the input reaches the program's standard input.
enum class feed { file, pipe, none };

// Runs the built toxwd with `args`, `input` on standard input.
run_result run_toxwd(const std::vector<std::string>& args, const std::string& input = "", feed how = feed::file);
// Runs any program; stdout to `stdout_path` when it is not empty.
run_result run_program(const std::vector<std::string>& argv, const std::string& input = "", feed how = feed::file,
                       const std::string& stdout_path = "");

// A new file in a per-process temporary folder holding `contents`.
std::string temp_file(const std::string& contents, const std::string& name = "");
std::string temp_dir();

std::uint32_t be32(const std::string& s, std::size_t at);
std::uint16_t be16(const std::string& s, std::size_t at);

struct dump_entry {
    std::uint32_t pixel;
    std::uint16_t red, green, blue;
    std::uint8_t flags, pad;
};

// A dump taken apart by the header's own description of it.
struct dump_view {
    std::vector<std::uint32_t> field;   // the 25 header fields, 0-based
    std::string name;
    std::vector<dump_entry> colors;
    std::string rows;                   // everything after the colormap
    bool ok = false;
};
dump_view parse_dump(const std::string& dump);

// Header field numbers (0-based) by name, for readable assertions.
enum field_index : int {
    f_header_size, f_file_version, f_pixmap_format, f_pixmap_depth, f_pixmap_width, f_pixmap_height, f_xoffset,
    f_byte_order, f_bitmap_unit, f_bitmap_bit_order, f_bitmap_pad, f_bits_per_pixel, f_bytes_per_line,
    f_visual_class, f_red_mask, f_green_mask, f_blue_mask, f_bits_per_rgb, f_colormap_entries, f_ncolors,
    f_window_width, f_window_height, f_window_x, f_window_y, f_window_bdrwidth
};

// Image builders: raw and plain PNM from sample values.
std::string make_pbm(int w, int h, const std::vector<int>& bits, bool plain);          // 1 = black
std::string make_pgm(int w, int h, unsigned maxval, const std::vector<unsigned>& s, bool plain);
std::string make_ppm(int w, int h, unsigned maxval, const std::vector<unsigned>& rgb, bool plain);

// Test helpers: running the toxwd binary and taking dumps apart.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include "harness/dump_check.h"
#include "imagelib/pnm/pnm.h"
#include "harness/inprocess.h"

// How a test starts a child process: what it reads, where its output goes and
// what it runs under. Every field has the plain default, so callers name only
// what they need: run_child(argv, {.how = feed::pipe, .input = image}).
struct child_options {
    // Standard input: /dev/null (feed::none), a regular file (feed::file) or a
    // pipe the test writes into as fast as the child reads (feed::pipe). Its
    // bytes are `input`, or the file at `input_path`; a pipe then carries
    // `generated_bytes` more, repeating `pattern`.
    feed how = feed::none;
    std::string input{};
    std::string input_path{};
    std::uint64_t generated_bytes = 0;
    std::string pattern = std::string(1, '\0');
    // Standard output: a file (at `stdout_path`, kept, when given), or a pipe
    // the test reads as the child writes.
    bool output_pipe = false;
    std::string stdout_path{};
    // Of the output, `out` keeps the first `keep_head` bytes and `tail` the
    // last `keep_tail`; `out_bytes` counts them all.
    std::uint64_t keep_head = UINT64_MAX;
    std::uint64_t keep_tail = 0;
    // The pipe's reader goes away after this many bytes; the child ignores
    // SIGPIPE, so its write fails instead of killing it.
    std::uint64_t read_at_most = UINT64_MAX;
    // With output through a pipe: called with the child's process id once
    // `hook_after` bytes have arrived, before the rest is read; the full pipe
    // holds the child back meanwhile.
    std::uint64_t hook_after = UINT64_MAX;
    std::function<void(pid_t)> hook{};
    // Pipes left non-blocking at both ends, as another process may leave
    // them; `slow` makes the test's side write and read in small pieces with
    // pauses, so the child meets a full and an empty pipe many times.
    bool nonblocking_input = false;
    bool nonblocking_output = false;
    bool slow = false;
    // The child's address-space limit.
    rlim_t address_space = RLIM_INFINITY;
    // The file run, when argv[0] is not its path.
    std::string program{};
};

struct child_result : run_result {
    std::string tail;                 // the last keep_tail bytes of the output
    std::uint64_t out_bytes = 0;      // every byte of the output
    std::uint64_t fed = 0;            // bytes written into the input pipe: what the child took, and what
                                      // the pipe held when it stopped reading
    std::uint64_t peak_resident = 0;  // the child's peak resident set, bytes
};

// Runs argv[0] (a path; or `program`) with `argv` as a child process and waits for it.
child_result run_child(const std::vector<std::string>& argv, const child_options& options = {});
// The built toxwd with `args`, `input` on standard input.
run_result run_toxwd(const std::vector<std::string>& args, const std::string& input = "", feed how = feed::file);
// The built toxwd followed by `args`.
std::vector<std::string> toxwd_argv(const std::vector<std::string>& args);

// The line a failure shows: the program's name and the words of its row in
// imagelib/system/pm_failures.h with `args`, so tests name the row rather
// than repeat its words.
[[gnu::format(printf, 1, 2)]] std::string failure_line(const char* text, ...);
// The whole of standard error after a usage error: the line of `text` (a
// usage row) with its pointer to -help, then the usage line; newlines included.
[[gnu::format(printf, 1, 2)]] std::string usage_error(const char* text, ...);

// A stream named "img" over `bytes`, which must outlive it; it reads like a pipe.
pm_file memory_file(const std::string& bytes);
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
    std::vector<std::uint32_t> field;  // the 25 header fields
    std::string name;
    std::vector<dump_entry> colours;
    std::string rows;  // everything after the colormap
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
    std::string error;                   // the failure line, when not ok
    pm_failure kind = pm_failure::none;  // and its kind
    int width = 0, height = 0, format = 0;
    unsigned maxval = 0;
    pnm_sample_form form{};
    bool kept_in_file = false;       // the raster stays in its file
    std::vector<std::string> notes;  // what the reader noticed
    std::string raster;              // the compact raster, as readers see it
    std::size_t peak_mapped = 0;     // most bytes of memory blocks mapped while reading
};
read_outcome read_image(const std::string& bytes, source from);
// What reading a few bytes may map, whatever the header claims: the input
// buffer and a raster store's first block, a huge page each, with room to spare.
inline constexpr std::size_t max_mapped_for_a_tiny_input = std::size_t{8} << 20;

// Image builders: raw and plain PNM, and PAM, from sample values.
std::string make_pbm(int w, int h, const std::vector<int>& bits, bool plain);  // 1 = black
std::string make_pgm(int w, int h, unsigned maxval, const std::vector<unsigned>& s, bool plain);
std::string make_ppm(int w, int h, unsigned maxval, const std::vector<unsigned>& rgb, bool plain);
// The PAM header lines, in the usual order; no TUPLTYPE line when `tupltype` is empty.
std::string pam_header(int w, int h, int depth, unsigned maxval, const std::string& tupltype);
// A PAM image: the header, then the samples, big-endian above maxval 255.
std::string make_pam(int w, int h, int depth, unsigned maxval, const std::string& tupltype,
                     const std::vector<unsigned>& s);

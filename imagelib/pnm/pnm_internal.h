// Pieces of the PNM reader shared between its source files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>

#include "imagelib/pnm/pnm.h"
#include "imagelib/pnm/pnm_input.h"

// Reads a raw raster that starts at the input's next byte: kept in a regular
// file (checked completely first), held otherwise.
void pnm_read_raw_raster(pnm_input& in, pnm_image& img);

// Whether a raw raster stays in its file, given the input's kind and size,
// the file position after every byte read so far, and whether a read met the
// file's end there: only in a regular file whose size covers what was read,
// and is what was read when the end was met. Files whose size reads as 0, or
// as less or more than they hold (procfs, sysfs, some FUSE file systems), are
// read as streams.
bool pnm_raster_stays_in_file(pm_input_kind kind, std::optional<std::uint64_t> size, std::uint64_t bytes_read,
                              bool end_seen);

// Reads a PAM image whose magic number has been read: the header, then (after
// `check_header`, when given) the raster into the compact form of the family
// it belongs to.
void pnm_read_pam(pnm_input& in, pnm_image& img, const pnm_header_check& check_header);

// Parses a plain (P1, P2, P3) raster into a held compact raster.
void pnm_read_plain(pnm_input& in, pnm_image& img);

// Adds a line to the image's notes (an alpha channel dropped, say): the
// program decides whether to show them.
[[gnu::format(printf, 2, 3)]] void pnm_note(pnm_image& img, const char* format, ...);

// Ends the run for an input whose first bytes `c0` and `c1` (c < 0 past its
// end) are no PNM or PAM magic number, naming the format when they show
// another one.
[[noreturn]] void pnm_fail_bad_magic(pnm_input& in, int c0, int c1);

// Bytes of a pipe read past a raster's end, so that a following image's
// magic number arrives with the raster's last piece.
inline constexpr std::size_t pnm_following_look_ahead = 16;
static_assert(pnm_input_buffer_size > pnm_following_look_ahead, "a read of the input buffer reaches past a raster");

// Adds a note when the bytes after the image just read and the white space
// after it begin another image: from a regular file (the raster kept in it
// or not) the bytes after the image, read on past any amount of white
// space; otherwise only bytes `in` has already read, never waiting for more.
// A regular file's position is then left just after the image and the
// white space after it, where the next image would begin, so that the next
// command reading the same open file (a shell loop over standard input)
// reads that image, or finds the file's end.
void pnm_note_following_image(pnm_input& in, pnm_image& img);

// The identity of the file behind `input`, opened by `path` (empty when it
// was not opened by a name); not known for an input without a descriptor.
pnm_file_identity pnm_identify(const pm_input& input, const std::string& path);

// A byte as messages show it: 'x', byte 0x0a, or the end of the input (c < 0).
std::string pnm_describe_byte(int c);
// The raster ends early, in `row` (counted from 0); the input ends at `end_offset`.
[[noreturn]] void pnm_fail_truncated(const pnm_image& img, std::uint64_t row, std::uint64_t end_offset);
// Whether the image's samples can exceed its maxval: not when maxval is the
// largest its sample size holds.
bool pnm_samples_can_exceed(const pnm_image& img);
// A sample above maxval found `bad` bytes into the `n` bytes at p, which
// start `start` bytes into the raster. In the raster as first read, it is the
// input's fault; read again from the file, the file has changed.
[[noreturn]] void pnm_fail_sample_at(const pnm_image& img, const std::uint8_t* p, std::size_t bad, std::uint64_t start,
                                     bool read_again);
// A sample above maxval at `row` and `column` (counted from 0).
[[noreturn]] void pnm_fail_sample(const pnm_image& img, unsigned value, std::uint64_t row, std::uint64_t column);

// Index of the first byte of the first sample above maxval in `n` bytes of
// whole samples, or n when there is none.
std::size_t pnm_find_sample_above(pnm_sample_form form, unsigned maxval, const std::uint8_t* p, std::size_t n);

// Pieces of the PNM reader shared between its source files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/pnm.h"
#include "imagelib/pnm_input.h"

// Reads a raw raster of `raster_bytes` bytes that starts at the input's next
// byte: kept in a regular file (checked completely first), held otherwise.
void pnm_read_raw_raster(pnm_input& in, pnm_image& img, std::uint64_t raster_bytes);

// Reads a PAM image whose magic number has been read: the header, then the
// raster into the compact form of the family it belongs to.
void pnm_read_pam(pnm_input& in, pnm_image& img);

// Parses a plain (P1, P2, P3) raster into a held compact raster.
void pnm_read_plain(pnm_input& in, pnm_image& img, std::uint64_t raster_bytes);

// Index of the first byte of the first sample above maxval in `n` bytes of
// whole samples, or n when there is none.
std::size_t pnm_find_sample_above(pnm_layout layout, unsigned maxval, const std::uint8_t* p, std::size_t n);

// Anonymous mappings, the pages under every block (pm_mem.h): made, moved,
// advised and given back, and the bytes mapped counted for pm_mapped_peak.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pm_map {

std::size_t page_size();
// Bytes of the pages that hold `bytes` (no more than SIZE_MAX - a page).
std::size_t whole_pages(std::size_t bytes);

// A fresh mapping of `bytes` zero bytes, or null. With `guard`, it is
// followed by a page no access may touch.
std::uint8_t* fresh(std::size_t bytes, bool guard);
void release(std::uint8_t* data, std::size_t bytes, bool guard);
// The mapping grown or shrunk to `new_size`, holding its first bytes; the
// rest reads as zero. Null, with the old one unchanged, when there is no room.
std::uint8_t* moved(std::uint8_t* data, std::size_t old_size, std::size_t new_size, bool guard);

// Advises huge pages for the range, or ordinary ones (also where huge pages
// are the system's default). Advice only: a system without it keeps its own.
void advise(std::uint8_t* data, std::size_t bytes, bool huge);
// Gives the range's pages (whole pages) back to the system, so that they
// read as zero again and no longer count as used; false where that cannot be
// done, the bytes left as they were.
bool give_back(std::uint8_t* data, std::size_t bytes);

// Counts a change of the bytes mapped from `old_size` to `new_size`.
void account(std::size_t old_size, std::size_t new_size);

}  // namespace pm_map

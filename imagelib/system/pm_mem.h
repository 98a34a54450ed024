// Large blocks of memory: rasters, colour tables and I/O buffers.
//
// Blocks are mapped from the system directly and marked for transparent huge
// pages. Fresh memory is paid for by a page fault at its first touch, and on
// virtual machines a fault costs tens of microseconds: with huge pages there
// is one per 2 MiB instead of one per 4 KiB. Pages are committed only when
// first written, so the memory in use still grows with what is stored, not
// with the size of the block. Where the system has no huge pages or cannot
// move a mapping, blocks are ordinary anonymous mappings, copied to grow.
#pragma once

#include <cstddef>
#include <cstdint>

struct pm_block {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // The most bytes its users asked for: they touch no byte beyond, so
    // those still read as zero when the mapping is used again.
    std::size_t asked = 0;
    bool huge_pages = false;  // advised to take them: worth keeping when given back
    bool carved = false;      // part of a huge page shared with other blocks
    bool guarded = false;     // followed by a page no access may touch (pm_settings.h)

    pm_block() = default;
    pm_block(const pm_block&) = delete;
    pm_block& operator=(const pm_block&) = delete;
    pm_block(pm_block&& other) noexcept
        : data(other.data),
          size(other.size),
          asked(other.asked),
          huge_pages(other.huge_pages),
          carved(other.carved),
          guarded(other.guarded) {
        other.data = nullptr;
        other.size = 0;
        other.asked = 0;
        other.huge_pages = false;
        other.carved = false;
        other.guarded = false;
    }
    pm_block& operator=(pm_block&& other) noexcept;
    ~pm_block();
};

// The block's bytes from `offset` on as an array of T (const T to read).
// Blocks come from whole pages or the allocator, aligned for any scalar.
template <class T>
T* pm_block_array(const pm_block& block, std::size_t offset = 0) {
    return reinterpret_cast<T*>(block.data + offset);
}

// The size of a huge page: one page fault brings all of it in.
inline constexpr std::size_t pm_huge_page_size = std::size_t{2} << 20;

// Makes the block hold at least `bytes`, keeping the contents up to the smaller
// of the old and new sizes; new bytes read as zero. Its user touches no
// byte from `bytes` on. Blocks of half a huge page
// or more are rounded up to whole huge pages: a part page would be served
// 4 KiB at a time, and 128 faults cost more than one huge page. False, with the block unchanged, when the system
// has no room for it.
bool pm_block_resize(pm_block& block, std::size_t bytes);

// A fresh block of `bytes` zero bytes for data touched here and there (a
// table indexed by a key), on ordinary pages: a scattered handful of entries
// then costs a few 4 KiB pages, where huge pages would commit 2 MiB for each.
// False when the system has no room for it.
bool pm_block_sparse(pm_block& block, std::size_t bytes);

// A fresh block of `bytes` zero bytes for data touched all over, on huge
// pages from 32 KiB up: one huge page costs far less to fault in than the
// 4 KiB pages it replaces, and a huge page given back is kept for the next
// such block, cleared. Blocks of up to half a huge page are carved from one
// shared page, and larger ones where it has room, so that a run's tables and
// buffers fault in one page between them, not one each. False when the
// system has no room for it.
bool pm_block_dense(pm_block& block, std::size_t bytes);

// The most bytes of blocks mapped at once since the last reset (at first,
// since the start): what a reader really took, whatever its input claimed.
std::size_t pm_mapped_peak();
void pm_mapped_peak_reset();

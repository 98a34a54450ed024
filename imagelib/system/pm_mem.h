// Large blocks of memory: rasters, colour tables and I/O buffers.
//
// Fresh memory is paid for by a page fault at its first touch, and on
// virtual machines a fault costs tens of microseconds. Two things keep the
// faults few:
//
// - Huge pages (pm_settings' `huge_pages`): mappings are advised to take
//   them, one fault per 2 MiB instead of one per 4 KiB. Pages are committed
//   only when first written, so the memory in use still grows with what is
//   stored, not with the size of a block.
// - The run's arena (pm_settings' `arena`): a run's stages take their tables
//   and buffers one or a few at a time, each used for a stage and given back.
//   An arena reserves a few huge pages once and hands out the blocks of up to
//   a huge page from them in order, as a stack: a stage's tables go on top,
//   or in a gap that blocks given back left under one still held, and come
//   off when it ends, so the next stage's land on pages already faulted in,
//   and cost clearing the bytes used before, not a fault each.
//   Larger blocks, growing buffers and guarded blocks are mappings of their
//   own, moved by the system to grow.
//
// An arena belongs to a run, not to the process: the run puts one in force
// for its thread as it does its settings (pm_arena_scope), the earlier one
// back at its end, and the library's calls keep their signatures and take
// the arena in force. A run gives back every block it took, so an arena
// ends empty, and its pages go with it. A worker thread (pm_threads.h) takes
// from the arena in force where it was started, under the arena's lock: a
// split's second thread then needs no address space its run does not
// already hold, and where one thread converts under a memory limit, two do.
// A block knows its arena and goes back to it from any thread; an arena
// lasts until its owner and its last block are gone. Where no arena is in
// force, each block is a mapping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct pm_arena_state;

struct pm_block {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // The most bytes its users asked for: they touch no byte beyond, so
    // only those need clearing when its memory is used again.
    std::size_t asked = 0;
    pm_arena_state* arena = nullptr;  // the arena it was taken from, or null for a mapping of its own
    bool guarded = false;             // followed by a page no access may touch (pm_settings.h)

    pm_block() = default;
    pm_block(const pm_block&) = delete;
    pm_block& operator=(const pm_block&) = delete;
    pm_block(pm_block&& other) noexcept
        : data(other.data), size(other.size), asked(other.asked), arena(other.arena), guarded(other.guarded) {
        other.data = nullptr;
        other.size = 0;
        other.asked = 0;
        other.arena = nullptr;
        other.guarded = false;
    }
    pm_block& operator=(pm_block&& other) noexcept;
    ~pm_block();
};

// The block's bytes from `offset` on as an array of T (const T to read).
// Blocks come from whole pages or an arena, aligned for any scalar.
template <class T>
T* pm_block_array(const pm_block& block, std::size_t offset = 0) {
    return reinterpret_cast<T*>(block.data + offset);
}

// The size of a huge page: one page fault brings all of it in.
inline constexpr std::size_t pm_huge_page_size = std::size_t{2} << 20;

// Makes the block hold at least `bytes`, keeping the contents up to the
// smaller of the old and new sizes; new bytes read as zero. Its user touches
// no byte from `bytes` on. An empty block becomes a mapping of its own; with
// huge pages, blocks of half a huge page or more are rounded up to whole huge
// pages (a part page would be served 4 KiB at a time, and 128 faults cost
// more than one huge page). A block of an arena grows in place on top of its
// arena, else moves with its contents. False, with the block unchanged, when
// the system has no room for it.
bool pm_block_resize(pm_block& block, std::size_t bytes);

// A fresh block of `bytes` zero bytes for data touched here and there (a
// table indexed by a key), on ordinary pages: a scattered handful of entries
// then costs a few 4 KiB pages, where huge pages would commit 2 MiB for each.
// False when the system has no room for it.
bool pm_block_sparse(pm_block& block, std::size_t bytes);

// A fresh block of `bytes` zero bytes for data touched all over: from the
// arena in force up to a huge page, else a mapping of its own. False when
// the system has no room for it.
bool pm_block_dense(pm_block& block, std::size_t bytes);

// The most bytes of blocks mapped at once since the last reset (at first,
// since the start): what a reader really took, whatever its input claimed.
// An arena counts the pages up to its top block, whole.
std::size_t pm_mapped_peak();
void pm_mapped_peak_reset();

// A run's arena. Nothing is reserved until its first block; at its end its
// pages go back to the system once its last block has (a block may outlive
// it, as a worker's tables handed to the thread that joins it do).
class pm_arena {
public:
    pm_arena() = default;
    ~pm_arena();
    pm_arena(const pm_arena&) = delete;
    pm_arena& operator=(const pm_arena&) = delete;

    // Its state, made at the first call (null where that memory cannot be
    // had); threads that share the arena may make that call at once.
    pm_arena_state* state() noexcept;

private:
    std::atomic<pm_arena_state*> state_{nullptr};
};

// The arena in force on this thread for one scope, the earlier one back at
// its end.
class pm_arena_scope {
public:
    explicit pm_arena_scope(pm_arena& arena) noexcept;
    ~pm_arena_scope();
    pm_arena_scope(const pm_arena_scope&) = delete;
    pm_arena_scope& operator=(const pm_arena_scope&) = delete;

private:
    pm_arena* saved_;
};

// The arena in force on this thread, or null.
pm_arena* pm_arena_in_force() noexcept;

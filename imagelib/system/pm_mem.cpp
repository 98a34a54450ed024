#include "imagelib/system/pm_mem.h"

#include <algorithm>
#include <cstring>

#include "imagelib/system/pm_arena_ops.h"
#include "imagelib/system/pm_mem_map.h"
#include "imagelib/system/pm_settings.h"

namespace {

void unmap(const pm_block& block) {
    if (block.data == nullptr) return;
    if (block.arena != nullptr) {
        pm_arena_give_back(*block.arena, block);
        return;
    }
    pm_map::release(block.data, block.size, block.guarded);
    pm_map::account(block.size, 0);
}

// The size a mapping of `bytes` takes, or 0 where it cannot be had: with
// huge pages, from half a huge page up, whole huge pages.
std::size_t mapping_size(std::size_t bytes) {
    if (!pm_settings_in_force().huge_pages || bytes < pm_huge_page_size / 2) return bytes;
    const std::size_t rounded = (bytes + pm_huge_page_size - 1) & ~(pm_huge_page_size - 1);
    return rounded < bytes ? 0 : rounded;
}

bool resize_mapping(pm_block& block, std::size_t bytes) {
    const std::size_t asked = bytes;
    bytes = mapping_size(bytes);
    if (bytes == 0) {
        if (asked != 0) return false;
        block = pm_block{};
        return true;
    }
    if (bytes != block.size) {
        // A fresh block is guarded as the settings say, a grown one as it was.
        const bool guard = block.data == nullptr ? pm_settings_in_force().guard_pages : block.guarded;
        std::uint8_t* p =
            block.data == nullptr ? pm_map::fresh(bytes, guard) : pm_map::moved(block.data, block.size, bytes, guard);
        if (p == nullptr) return false;
        // A block shrunk and grown again keeps the page that held its last
        // byte, with what it held past that byte before the shrink.
        if (block.data != nullptr && bytes > block.size)
            std::memset(p + block.asked, 0, pm_map::whole_pages(block.asked) - block.asked);
        // Not for a guarded block, whose pages must stay of one kind up to its
        // guard for it to move whole.
        if (!guard) pm_map::advise(p, bytes, pm_settings_in_force().huge_pages);
        pm_map::account(block.size, bytes);
        block.data = p;
        block.size = bytes;
        block.guarded = guard;
    }
    block.asked = std::min(std::max(block.asked, asked), bytes);
    return true;
}

// A block of an arena: smaller stays where it is; larger grows in place where
// its arena has room, else moves to a dense block (on the arena in force, or
// a mapping of its own) with the bytes it asked for.
bool resize_in_arena(pm_block& block, std::size_t bytes) {
    if (bytes == 0) {
        block = pm_block{};
        return true;
    }
    if (bytes <= block.size) {
        pm_arena_shrink(*block.arena, block, bytes);
        return true;
    }
    if (pm_arena_grow(*block.arena, block, bytes)) return true;
    pm_block moved;
    if (!pm_block_dense(moved, bytes)) return false;
    std::memcpy(moved.data, block.data, block.asked);
    block = std::move(moved);
    return true;
}

}  // namespace

pm_block& pm_block::operator=(pm_block&& other) noexcept {
    if (this != &other) {
        unmap(*this);
        data = other.data;
        size = other.size;
        asked = other.asked;
        arena = other.arena;
        guarded = other.guarded;
        other.data = nullptr;
        other.size = 0;
        other.asked = 0;
        other.arena = nullptr;
        other.guarded = false;
    }
    return *this;
}

pm_block::~pm_block() { unmap(*this); }

bool pm_block_resize(pm_block& block, std::size_t bytes) {
    return block.arena != nullptr ? resize_in_arena(block, bytes) : resize_mapping(block, bytes);
}

bool pm_block_sparse(pm_block& block, std::size_t bytes) {
    std::uint8_t* p = pm_map::fresh(bytes, false);
    if (p == nullptr) return false;
    pm_map::advise(p, bytes, false);
    block = pm_block{};
    pm_map::account(0, bytes);
    block.data = p;
    block.size = bytes;
    block.asked = bytes;
    return true;
}

bool pm_block_dense(pm_block& block, std::size_t bytes) {
    const pm_settings& settings = pm_settings_in_force();
    pm_arena* arena = settings.arena && bytes > 0 && bytes <= pm_huge_page_size ? pm_arena_in_force() : nullptr;
    pm_arena_state* state = arena != nullptr ? arena->state() : nullptr;
    if (std::uint8_t* data = state != nullptr ? pm_arena_take(*state, bytes) : nullptr) {
        block = pm_block{};
        block.data = data;
        block.size = bytes;
        block.asked = bytes;
        block.arena = state;
        return true;
    }
    pm_block fresh;
    // Faulting in a huge page costs about what eight 4 KiB faults do.
    const bool round = settings.huge_pages && bytes >= pm_huge_page_size / 64 && bytes < pm_huge_page_size / 2;
    if (!pm_block_resize(fresh, round ? pm_huge_page_size / 2 : bytes)) return false;
    fresh.asked = bytes;  // the rounding is not the caller's
    block = std::move(fresh);
    return true;
}

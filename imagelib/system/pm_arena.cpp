#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "imagelib/system/pm_arena_ops.h"
#include "imagelib/system/pm_mem.h"
#include "imagelib/system/pm_mem_map.h"
#include "imagelib/system/pm_settings.h"

namespace {

// Huge pages reserved by an arena: a page is committed when first written,
// but the address space is taken at once, and a memory limit counts it. Two
// hold a photograph's whole reduction (beyond, blocks are mappings of their
// own); more would leave less room for the raster under a limit.
constexpr std::size_t reserved_pages = 2;
constexpr std::size_t reserved_bytes = reserved_pages * pm_huge_page_size;
// Blocks start on cache lines, so that two threads' blocks never share one.
constexpr std::size_t alignment = 64;
// Blocks held at once; a run holds a dozen or so.
constexpr std::size_t most_blocks = 32;

std::size_t room_for(std::size_t bytes) { return (bytes + alignment - 1) & ~(alignment - 1); }

thread_local pm_arena* in_force = nullptr;

}  // namespace

struct pm_arena_state {
    struct extent {
        std::size_t offset, end;
    };
    std::mutex lock;
    std::uint8_t* base = nullptr;  // the reserved pages, once a block is taken
    bool unreserved = false;       // reserving failed: no block is taken
    bool huge = false;             // advised huge pages: given back, they are kept
    std::size_t top = 0;           // the end of the highest block held
    std::size_t dirty = 0;         // bytes from the start that blocks may have written
    std::size_t counted = 0;       // bytes counted as mapped: the pages up to the top
    std::size_t holders = 1;       // the owner and each block held
    std::size_t count = 0;
    extent blocks[most_blocks];  // the blocks held, in order of offset

    bool reserve();
    void move_top();
    // Clears the bytes from `from` to `to` that a block may have written.
    void clear(std::size_t from, std::size_t to) {
        if (from < std::min(to, dirty)) std::memset(base + from, 0, std::min(to, dirty) - from);
        dirty = std::max(dirty, to);
    }
    // The index of the block, or `count`.
    std::size_t find(const pm_block& block) const {
        const auto offset = static_cast<std::size_t>(block.data - base);
        std::size_t i = count;
        while (i-- > 0 && blocks[i].offset != offset) {
        }
        return i < count ? i : count;
    }
    // Where the block at `i` may grow to: the next block, or the reserve's end.
    std::size_t limit(std::size_t i) const { return i + 1 < count ? blocks[i + 1].offset : reserved_bytes; }
    // Drops a holder; true when it was the last, and the arena must go.
    bool let_go() { return --holders == 0; }
    ~pm_arena_state() {
        if (base != nullptr) pm_map::release(base, reserved_bytes, false);
        pm_map::account(counted, 0);
    }
};

// Maps the pages on a huge page boundary, so that each can be a huge page.
bool pm_arena_state::reserve() {
    if (base != nullptr || unreserved) return base != nullptr;
    unreserved = true;
    std::uint8_t* p = pm_map::fresh(reserved_bytes + pm_huge_page_size, false);
    if (p == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const std::size_t lead = (pm_huge_page_size - address % pm_huge_page_size) % pm_huge_page_size;
    if (lead != 0) pm_map::release(p, lead, false);
    pm_map::release(p + lead + reserved_bytes, pm_huge_page_size - lead, false);
    base = p + lead;
    huge = pm_settings_in_force().huge_pages;
    pm_map::advise(base, reserved_bytes, huge);
    unreserved = false;
    return true;
}

// The top follows the highest block: the pages up to it count as mapped, and
// without huge pages those above it go back to the system.
void pm_arena_state::move_top() {
    top = count == 0 ? 0 : blocks[count - 1].end;
    const std::size_t unit = huge ? pm_huge_page_size : pm_map::page_size();
    const std::size_t pages = (top + unit - 1) / unit * unit;
    if (!huge && pages < counted && pm_map::give_back(base + pages, counted - pages)) dirty = std::min(dirty, pages);
    pm_map::account(counted, pages);
    counted = pages;
}

// A block goes in the lowest gap that blocks given back left under others,
// else on top: a stage's tables that outlive those taken before them (the
// histogram does) would otherwise keep the top, and the pages faulted in,
// growing with each stage.
std::uint8_t* pm_arena_take(pm_arena_state& arena, std::size_t bytes) {
    const std::lock_guard<std::mutex> hold(arena.lock);
    if (arena.count == most_blocks || !arena.reserve()) return nullptr;
    const std::size_t room = room_for(bytes);
    std::size_t at = 0, i = 0;
    for (; i < arena.count && arena.blocks[i].offset - at < room; ++i) at = arena.blocks[i].end;
    if (reserved_bytes - at < bytes) return nullptr;
    std::copy_backward(arena.blocks + i, arena.blocks + arena.count, arena.blocks + arena.count + 1);
    arena.blocks[i] = {at, std::min(at + room, reserved_bytes)};
    ++arena.count;
    ++arena.holders;
    arena.clear(at, at + bytes);
    if (i + 1 == arena.count) arena.move_top();
    return arena.base + at;
}

void pm_arena_give_back(pm_arena_state& arena, const pm_block& block) {
    bool last = false;
    {
        const std::lock_guard<std::mutex> hold(arena.lock);
        const std::size_t i = arena.find(block);
        if (i == arena.count) return;  // not a block of this arena: nothing to give back
        std::copy(arena.blocks + i + 1, arena.blocks + arena.count, arena.blocks + i);
        if (--arena.count == i) arena.move_top();
        last = arena.let_go();
    }
    if (last) delete &arena;
}

bool pm_arena_grow(pm_arena_state& arena, pm_block& block, std::size_t bytes) {
    const std::lock_guard<std::mutex> hold(arena.lock);
    const std::size_t i = arena.find(block);
    if (i == arena.count) return false;
    pm_arena_state::extent& e = arena.blocks[i];
    const std::size_t limit = arena.limit(i);
    if (bytes > limit - e.offset) return false;
    arena.clear(e.offset + block.asked, e.offset + bytes);
    e.end = std::max(e.end, std::min(e.offset + room_for(bytes), limit));
    if (i + 1 == arena.count) arena.move_top();
    block.size = bytes;
    block.asked = bytes;
    return true;
}

void pm_arena_shrink(pm_arena_state& arena, pm_block& block, std::size_t bytes) {
    const std::lock_guard<std::mutex> hold(arena.lock);
    block.size = bytes;
    block.asked = std::min(block.asked, bytes);
    const std::size_t i = arena.find(block);
    if (i == arena.count) return;
    arena.blocks[i].end = arena.blocks[i].offset + room_for(bytes);
    if (i + 1 == arena.count) arena.move_top();
}

pm_arena_state* pm_arena::state() noexcept {
    pm_arena_state* current = state_.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    // Two threads may both find no state: one made state is kept, the other
    // given back.
    pm_arena_state* made = new (std::nothrow) pm_arena_state;
    if (made == nullptr) return nullptr;
    if (state_.compare_exchange_strong(current, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return made;
    delete made;
    return current;
}

pm_arena::~pm_arena() {
    pm_arena_state* const state = state_.load(std::memory_order_acquire);
    if (state == nullptr) return;
    bool last = false;
    {
        const std::lock_guard<std::mutex> hold(state->lock);
        last = state->let_go();
    }
    if (last) delete state;
}

pm_arena_scope::pm_arena_scope(pm_arena& arena) noexcept : saved_(in_force) { in_force = &arena; }
pm_arena_scope::~pm_arena_scope() { in_force = saved_; }

pm_arena* pm_arena_in_force() noexcept { return in_force; }

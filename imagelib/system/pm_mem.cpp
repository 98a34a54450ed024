#include "imagelib/system/pm_mem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "imagelib/system/pm_settings.h"

// TOXWD_HAVE_MREMAP and TOXWD_HAVE_MADV_HUGEPAGE come from the build's
// configure-time checks (and are never set in a portable build).

namespace {

// Bytes of blocks mapped now, and the most at any time since the last reset;
// threads that count colours map blocks at the same time.
std::atomic<std::size_t> mapped_now{0};
std::atomic<std::size_t> mapped_peak{0};

void account(std::size_t old_size, std::size_t new_size) {
    const std::size_t now = mapped_now.fetch_add(new_size - old_size) + (new_size - old_size);  // modulo 2^n
    std::size_t peak = mapped_peak.load();
    while (now > peak && !mapped_peak.compare_exchange_weak(peak, now)) {
    }
}

// Huge pages given back, kept for the next block of their size. A run's
// stages (read buffers, the colour histogram, the colormap's tables, the
// lookups) take a table of a huge page each, one after another: a page
// already faulted in costs clearing what its last user asked for, where a
// fresh one costs a fault and the kernel's zeroing of all of it. At most
// four are kept, so that the process holds at most 8 MiB beyond its blocks;
// they count as given back.
class spare_pages {
public:
    bool keep(const pm_block& block) {
        if (block.size != pm_huge_page_size || !block.huge_pages || block.guarded) return false;
        return keep(block.data, block.asked);
    }
    bool keep(std::uint8_t* data, std::size_t asked) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (count_ == limit) return false;
        kept_[count_++] = {data, asked};
        return true;
    }
    // A kept page, every byte zero, or null.
    std::uint8_t* take(std::size_t size) {
        if (size != pm_huge_page_size) return nullptr;
        page page;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (count_ == 0) return nullptr;
            page = kept_[--count_];
        }
        std::memset(page.data, 0, page.asked < size ? page.asked : size);
        return page.data;
    }

private:
    struct page {
        std::uint8_t* data = nullptr;
        std::size_t asked = 0;
    };
    static constexpr std::size_t limit = 4;
    std::mutex lock_;
    page kept_[limit];
    std::size_t count_ = 0;
};
spare_pages spares;

std::size_t page_size() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}
// Bytes of the pages that hold `bytes` (no more than SIZE_MAX - a page).
std::size_t whole_pages(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

// With `guard`, the mapping is followed by a page no access may touch.
void* map_fresh(std::size_t bytes, bool guard = false) {
    if (!guard) return ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes > SIZE_MAX - 2 * page_size()) return MAP_FAILED;
    const std::size_t whole = whole_pages(bytes);
    void* p = ::mmap(nullptr, whole + page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && ::mprotect(static_cast<std::uint8_t*>(p) + whole, page_size(), PROT_NONE) != 0) {
        ::munmap(p, whole + page_size());
        return MAP_FAILED;
    }
    return p;
}

void unmap_fresh(std::uint8_t* data, std::size_t bytes, bool guard) {
    ::munmap(data, guard ? whole_pages(bytes) + page_size() : bytes);
}

// Huge pages carved into dense blocks: a run's stages take tables and
// buffers one or a few at a time, and each huge page faulted in costs a
// tenth of a millisecond on a virtual machine. A block goes in the first
// gap that holds it, in any page held, so that room given back is used
// again; bytes an earlier block used are cleared as they are carved again.
// A page with no blocks is kept for the next, one at most: another goes
// back (to the kept huge pages). Pages held count as mapped whole.
class carved_pages {
public:
    // A block of `bytes`, from a page held or, with `new_page`, a new one.
    // Null where none has room (the caller maps its own).
    std::uint8_t* carve(std::size_t bytes, bool new_page) {
        const std::size_t room = (bytes + alignment - 1) & ~(alignment - 1);
        const std::lock_guard<std::mutex> hold(lock_);
        for (page& p : pages_)
            if (p.mapping.data != nullptr)
                if (std::uint8_t* block = place(p, room, bytes)) return block;
        if (!new_page) return nullptr;
        for (page& p : pages_)
            if (p.mapping.data == nullptr)
                return pm_block_resize(p.mapping, pm_huge_page_size) ? place(p, room, bytes) : nullptr;
        return nullptr;
    }
    void give_back(const std::uint8_t* block) {
        const std::lock_guard<std::mutex> hold(lock_);
        for (page& p : pages_) {
            const std::uint8_t* data = p.mapping.data;
            if (data == nullptr || block < data || block >= data + pm_huge_page_size) continue;
            const auto offset = static_cast<std::size_t>(block - data);
            std::size_t i = 0;
            while (i < p.count && p.blocks[i].offset != offset) ++i;
            if (i == p.count) return;  // not a block of this page: nothing to give back
            std::copy(p.blocks + i + 1, p.blocks + p.count, p.blocks + i);
            if (--p.count == 0)
                for (page& other : pages_)
                    if (&other != &p && other.mapping.data != nullptr && other.count == 0) {
                        // Kept for the next block of its size, cleared as far as blocks wrote.
                        p.mapping.asked = p.dirty;
                        p = page{};
                        break;
                    }
            return;
        }
    }

private:
    struct extent {
        std::size_t offset, size;
    };
    static constexpr std::size_t most_blocks = 16;
    struct page {
        pm_block mapping;       // a huge page, or none
        std::size_t dirty = 0;  // bytes from the start that blocks may have written
        std::size_t count = 0;
        extent blocks[most_blocks];  // in order of offset
    };
    // The block in the first gap of `p` that holds `room`, or null.
    static std::uint8_t* place(page& p, std::size_t room, std::size_t bytes) {
        if (p.count == most_blocks) return nullptr;
        std::size_t at = 0, i = 0;
        for (; i < p.count && p.blocks[i].offset - at < room; ++i) at = p.blocks[i].offset + p.blocks[i].size;
        if (pm_huge_page_size - at < room) return nullptr;
        std::copy_backward(p.blocks + i, p.blocks + p.count, p.blocks + p.count + 1);
        p.blocks[i] = {at, room};
        ++p.count;
        std::uint8_t* block = p.mapping.data + at;
        if (at < p.dirty) std::memset(block, 0, std::min(p.dirty - at, bytes));
        p.dirty = std::max(p.dirty, at + room);
        return block;
    }
    static constexpr std::size_t alignment = 64;
    std::mutex lock_;
    page pages_[8];
};
carved_pages shared_pages;

void unmap(const pm_block& block) {
    if (block.data == nullptr) return;
    if (block.carved) {
        shared_pages.give_back(block.data);
        return;
    }
    if (!spares.keep(block)) unmap_fresh(block.data, block.size, block.guarded);
    account(block.size, 0);
}

// A bigger or smaller mapping holding the old one's first bytes. Where the
// system can move page tables, no byte is copied. Elsewhere the kept bytes are
// copied into a fresh mapping a huge page at a time, and each piece of the old
// mapping is given back once copied: the memory in use peaks near the old
// size plus one piece, not twice the old size. The fresh mapping's other
// pages stay untouched (zero).
void* remap(std::uint8_t* data, std::size_t old_size, std::size_t new_size, bool guard) {
#if defined(TOXWD_HAVE_MREMAP)
    if (!guard) return ::mremap(data, old_size, new_size, MREMAP_MAYMOVE);
    // A guarded mapping moves whole, its guard opened for the move (a
    // mapping of two kinds of page does not move) and set again at its new end.
    if (new_size > SIZE_MAX - 2 * page_size()) return MAP_FAILED;
    const std::size_t old_whole = whole_pages(old_size);
    const std::size_t new_whole = whole_pages(new_size);
    if (::mprotect(data + old_whole, page_size(), PROT_READ | PROT_WRITE) != 0) return MAP_FAILED;
    void* p = ::mremap(data, old_whole + page_size(), new_whole + page_size(), MREMAP_MAYMOVE);
    std::uint8_t* guard_page = (p == MAP_FAILED ? data + old_whole : static_cast<std::uint8_t*>(p) + new_whole);
    // A shrunk block's guard was one of its pages: cleared, so that growing
    // again finds zeros there.
    ::madvise(guard_page, page_size(), MADV_DONTNEED);
    ::mprotect(guard_page, page_size(), PROT_NONE);
    return p;
#else
    void* p = map_fresh(new_size, guard);
    if (p == MAP_FAILED) return p;
    auto* dest = static_cast<std::uint8_t*>(p);
    const std::size_t keep = old_size < new_size ? old_size : new_size;
    std::size_t done = 0;
    while (done < keep) {
        const std::size_t n = keep - done < pm_huge_page_size ? keep - done : pm_huge_page_size;
        std::memcpy(dest + done, data + done, n);
        ::munmap(data + done, n);  // piece starts are page-aligned
        done += n;
    }
    // What a shrink leaves of the old mapping, from the first page not
    // already given back.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t rest = (done + page - 1) / page * page;
    if (rest < old_size) ::munmap(data + rest, old_size - rest);
    if (guard) ::munmap(data + whole_pages(old_size), page);
    return p;
#endif
}

}  // namespace

pm_block& pm_block::operator=(pm_block&& other) noexcept {
    if (this != &other) {
        unmap(*this);
        data = other.data;
        size = other.size;
        asked = other.asked;
        huge_pages = other.huge_pages;
        carved = other.carved;
        guarded = other.guarded;
        other.guarded = false;
        other.data = nullptr;
        other.size = 0;
        other.asked = 0;
        other.huge_pages = false;
        other.carved = false;
    }
    return *this;
}

pm_block::~pm_block() { unmap(*this); }

bool pm_block_resize(pm_block& block, std::size_t bytes) {
    if (block.carved) {
        // Smaller stays where it is; larger moves to a dense block (carved
        // again while it fits, else a mapping of its own).
        if (bytes <= block.size) {
            if (bytes == 0) {
                block = pm_block{};
            } else {
                block.size = bytes;
                block.asked = std::min(block.asked, bytes);
            }
            return true;
        }
        pm_block moved;
        if (!pm_block_dense(moved, bytes)) return false;
        std::memcpy(moved.data, block.data, block.asked);
        moved.asked = std::max(moved.asked, block.asked);
        block = std::move(moved);
        return true;
    }
    const std::size_t asked = bytes;
    if (bytes >= pm_huge_page_size / 2) {
        const std::size_t rounded = (bytes + pm_huge_page_size - 1) & ~(pm_huge_page_size - 1);
        if (rounded < bytes) return false;
        bytes = rounded;
    }
    if (bytes == block.size) {
        block.asked = std::max(block.asked, asked);
        return true;
    }
    if (bytes == 0) {
        block = pm_block{};
        return true;
    }
    // A fresh block is guarded as the settings say, a grown one as it was.
    const bool guard = block.data == nullptr ? pm_settings_in_force().guard_pages : block.guarded;
    void* p = nullptr;
    if (block.data == nullptr && !guard) p = spares.take(bytes);
    if (p == nullptr) {
        p = block.data == nullptr ? map_fresh(bytes, guard) : remap(block.data, block.size, bytes, guard);
        if (p == MAP_FAILED) return false;
#if defined(TOXWD_HAVE_MADV_HUGEPAGE)
        // Advice only: a system without huge pages keeps the normal ones. Not
        // for a guarded block, whose pages must stay of one kind up to its
        // guard for it to move whole.
        if (!guard) ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    }
    account(block.size, bytes);
    block.data = static_cast<std::uint8_t*>(p);
    block.asked = std::min(std::max(block.asked, asked), bytes);
    block.size = bytes;
    block.huge_pages = true;
    block.guarded = guard;
    return true;
}

bool pm_block_sparse(pm_block& block, std::size_t bytes) {
    void* p = map_fresh(bytes);
    if (p == MAP_FAILED) return false;
#if defined(TOXWD_HAVE_MADV_HUGEPAGE)
    // Also where huge pages are the system's default.
    ::madvise(p, bytes, MADV_NOHUGEPAGE);
#endif
    block = pm_block{};
    account(0, bytes);
    block.data = static_cast<std::uint8_t*>(p);
    block.size = bytes;
    block.asked = bytes;
    return true;
}

bool pm_block_dense(pm_block& block, std::size_t bytes) {
    // Up to half a page, carved (from a new page where none held has room);
    // up to a page, carved where one held has room.
    if (bytes >= pm_huge_page_size / 64 && bytes <= pm_huge_page_size) {
        if (std::uint8_t* data = shared_pages.carve(bytes, bytes <= pm_huge_page_size / 2)) {
            block = pm_block{};
            block.data = data;
            block.size = bytes;
            block.asked = bytes;
            block.carved = true;
            return true;
        }
    }
    pm_block fresh;
    // Faulting in a huge page costs about what eight 4 KiB faults do.
    const std::size_t whole =
        bytes < pm_huge_page_size / 64 || bytes >= pm_huge_page_size / 2 ? bytes : pm_huge_page_size / 2;
    if (!pm_block_resize(fresh, whole)) return false;
    fresh.asked = bytes;  // the rounding is not the caller's
    block = std::move(fresh);
    return true;
}

std::size_t pm_mapped_peak() { return mapped_peak.load(); }
void pm_mapped_peak_reset() { mapped_peak.store(mapped_now.load()); }

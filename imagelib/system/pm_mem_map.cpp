#include "imagelib/system/pm_mem_map.h"

#include <atomic>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "imagelib/system/pm_mem.h"

// TOXWD_HAVE_MREMAP and TOXWD_HAVE_MADV_HUGEPAGE come from the build's
// configure-time checks (and are never set in a portable build).

namespace {

// Bytes of blocks mapped now, and the most at any time since the last reset;
// threads that count colours map blocks at the same time.
std::atomic<std::size_t> mapped_now{0};
std::atomic<std::size_t> mapped_peak{0};

}  // namespace

namespace pm_map {

std::size_t page_size() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

std::size_t whole_pages(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

std::uint8_t* fresh(std::size_t bytes, bool guard) {
    if (guard && bytes > SIZE_MAX - 2 * page_size()) return nullptr;
    const std::size_t whole = guard ? whole_pages(bytes) + page_size() : bytes;
    void* p = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* data = static_cast<std::uint8_t*>(p);
    if (guard && ::mprotect(data + whole - page_size(), page_size(), PROT_NONE) != 0) {
        ::munmap(p, whole);
        return nullptr;
    }
    return data;
}

void release(std::uint8_t* data, std::size_t bytes, bool guard) {
    ::munmap(data, guard ? whole_pages(bytes) + page_size() : bytes);
}

// Where the system can move page tables, no byte is copied. Elsewhere the
// kept bytes are copied into a fresh mapping a huge page at a time, and each
// piece of the old mapping is given back once copied: the memory in use
// peaks near the old size plus one piece, not twice the old size. The fresh
// mapping's other pages stay untouched (zero).
std::uint8_t* moved(std::uint8_t* data, std::size_t old_size, std::size_t new_size, bool guard) {
#if defined(TOXWD_HAVE_MREMAP)
    if (!guard) {
        void* p = ::mremap(data, old_size, new_size, MREMAP_MAYMOVE);
        return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }
    if (new_size > SIZE_MAX - 2 * page_size()) return nullptr;
    // A guarded mapping moves whole, its guard opened for the move (a
    // mapping of two kinds of page does not move) and set again at its new end.
    const std::size_t old_whole = whole_pages(old_size);
    const std::size_t new_whole = whole_pages(new_size);
    if (::mprotect(data + old_whole, page_size(), PROT_READ | PROT_WRITE) != 0) return nullptr;
    void* p = ::mremap(data, old_whole + page_size(), new_whole + page_size(), MREMAP_MAYMOVE);
    std::uint8_t* guard_page = (p == MAP_FAILED ? data + old_whole : static_cast<std::uint8_t*>(p) + new_whole);
    // A shrunk block's guard was one of its pages: cleared, so that growing
    // again finds zeros there.
    ::madvise(guard_page, page_size(), MADV_DONTNEED);
    ::mprotect(guard_page, page_size(), PROT_NONE);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
#else
    std::uint8_t* dest = fresh(new_size, guard);
    if (dest == nullptr) return nullptr;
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
    const std::size_t rest = whole_pages(done);
    if (rest < old_size) ::munmap(data + rest, old_size - rest);
    if (guard) ::munmap(data + whole_pages(old_size), page_size());
    return dest;
#endif
}

void advise([[maybe_unused]] std::uint8_t* data, [[maybe_unused]] std::size_t bytes, [[maybe_unused]] bool huge) {
#if defined(TOXWD_HAVE_MADV_HUGEPAGE)
    ::madvise(data, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#endif
}

bool give_back([[maybe_unused]] std::uint8_t* data, [[maybe_unused]] std::size_t bytes) {
#if defined(TOXWD_HAVE_MADV_HUGEPAGE)
    // Linux's MADV_DONTNEED: a private anonymous page reads as zero afterwards.
    return bytes == 0 || ::madvise(data, bytes, MADV_DONTNEED) == 0;
#else
    return false;
#endif
}

void account(std::size_t old_size, std::size_t new_size) {
    const std::size_t now = mapped_now.fetch_add(new_size - old_size) + (new_size - old_size);  // modulo 2^n
    std::size_t peak = mapped_peak.load();
    while (now > peak && !mapped_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace pm_map

std::size_t pm_mapped_peak() { return mapped_peak.load(); }
void pm_mapped_peak_reset() { mapped_peak.store(mapped_now.load()); }

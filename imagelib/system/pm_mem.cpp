#include "imagelib/system/pm_mem.h"

#include <sys/mman.h>

namespace {

// Bytes of blocks mapped now, and the most at any time since the last reset.
std::size_t mapped_now = 0;
std::size_t mapped_peak = 0;

void account(std::size_t old_size, std::size_t new_size) {
    mapped_now = mapped_now - old_size + new_size;
    if (mapped_now > mapped_peak) mapped_peak = mapped_now;
}

void unmap(std::uint8_t* data, std::size_t size) {
    if (data != nullptr) {
        ::munmap(data, size);
        account(size, 0);
    }
}

}  // namespace

pm_block& pm_block::operator=(pm_block&& other) noexcept {
    if (this != &other) {
        unmap(data, size);
        data = other.data;
        size = other.size;
        other.data = nullptr;
        other.size = 0;
    }
    return *this;
}

pm_block::~pm_block() { unmap(data, size); }

bool pm_block_resize(pm_block& block, std::size_t bytes) {
    if (bytes >= pm_huge_page_size / 2) {
        const std::size_t rounded = (bytes + pm_huge_page_size - 1) & ~(pm_huge_page_size - 1);
        if (rounded < bytes) return false;
        bytes = rounded;
    }
    if (bytes == block.size) return true;
    if (bytes == 0) {
        unmap(block.data, block.size);
        block.data = nullptr;
        block.size = 0;
        return true;
    }
    void* p;
    if (block.data == nullptr)
        p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    else
        p = ::mremap(block.data, block.size, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
    // Advice only: a system without huge pages keeps the normal ones.
    ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    account(block.size, bytes);
    block.data = static_cast<std::uint8_t*>(p);
    block.size = bytes;
    return true;
}

std::size_t pm_mapped_peak() { return mapped_peak; }
void pm_mapped_peak_reset() { mapped_peak = mapped_now; }

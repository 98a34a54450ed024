#include "imagelib/system/pm_mem.h"

#include <sys/mman.h>

namespace {

void unmap(std::uint8_t* data, std::size_t size) {
    if (data != nullptr) ::munmap(data, size);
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
    block.data = static_cast<std::uint8_t*>(p);
    block.size = bytes;
    return true;
}

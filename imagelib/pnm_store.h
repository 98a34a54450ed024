// A raster held in memory that grows with the bytes actually read, up to the
// size the header announced, and never beyond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imagelib/pm.h"

struct pnm_store {
    std::uint8_t* data = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t limit = 0;   // the complete raster's size
    const char* name = "";

    pnm_store() = default;
    pnm_store(const pnm_store&) = delete;
    pnm_store& operator=(const pnm_store&) = delete;
    ~pnm_store() { std::free(data); }

    // Makes room for `wanted` bytes in all (at most `limit`), growing
    // geometrically so the number of reallocations stays small. Large blocks
    // are remapped rather than copied by the allocator.
    void reserve(std::uint64_t wanted) {
        if (wanted > limit) wanted = limit;
        if (wanted <= capacity) return;
        std::uint64_t grown = capacity < (std::uint64_t{1} << 20) ? (std::uint64_t{1} << 20) : capacity * 2;
        if (grown < wanted) grown = wanted;
        if (grown > limit) grown = limit;
        if (grown > SIZE_MAX) pm_error("%s: out of memory: the raster needs %llu bytes", name,
                                       static_cast<unsigned long long>(grown));
        void* p = std::realloc(data, static_cast<std::size_t>(grown));
        if (p == nullptr)
            pm_error("%s: out of memory: holding the raster needs %llu bytes", name,
                     static_cast<unsigned long long>(grown));
        data = static_cast<std::uint8_t*>(p);
        capacity = grown;
    }

    std::uint8_t* release() {
        std::uint8_t* p = data;
        data = nullptr;
        return p;
    }
};

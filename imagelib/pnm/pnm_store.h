// A raster held in memory that grows with the bytes actually read, up to the
// size the header announced, and never beyond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "imagelib/system/pm.h"
#include "imagelib/system/pm_mem.h"
#include "imagelib/pnm/pnm.h"

// The first block a held raster gets; each growth doubles it. Tiny in a
// TOXWD_SMALL_BUFFERS build so that small images grow it many times.
#if defined(TOXWD_SMALL_BUFFERS)
inline constexpr std::uint64_t pnm_store_first_size = 64;
#else
inline constexpr std::uint64_t pnm_store_first_size = std::uint64_t{2} << 20;
#endif
static_assert(pnm_store_first_size > 0, "a held raster grows by doubling");

struct pnm_store {
    pm_block block;
    std::uint8_t* data = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t limit = 0;  // the complete raster's size
    const char* name = "";

    // An empty store for the raster of `img`.
    explicit pnm_store(const pnm_image& img) : limit(img.raster_bytes), name(img.name.c_str()) {}

    // Makes room for `wanted` bytes in all (at most `limit`), growing
    // geometrically from one huge page so the number of remappings stays
    // small; remapping moves page tables, not bytes.
    void reserve(std::uint64_t wanted) {
        if (wanted > limit) wanted = limit;
        if (wanted <= capacity) return;
        std::uint64_t grown = capacity < pnm_store_first_size ? pnm_store_first_size : capacity * 2;
        if (grown < wanted) grown = wanted;
        if (grown > limit) grown = limit;
        if (grown > SIZE_MAX || !pm_block_resize(block, static_cast<std::size_t>(grown)))
            pm_fail_memory(name, "holding the raster needs", limit);
        data = block.data;
        capacity = grown;
    }

    // The complete raster becomes the image's.
    void hand_to(pnm_image& img) { img.held = std::move(block); }
};

// The arena's side of blocks (pm_mem.h), for the blocks' own calls. Each
// takes the arena's lock: a block goes back to its arena from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/system/pm_mem.h"

// `bytes` zero bytes on top of the arena, or null where it has no room.
std::uint8_t* pm_arena_take(pm_arena_state& arena, std::size_t bytes);
// Gives back a block of the arena; its bytes are cleared when taken again.
void pm_arena_give_back(pm_arena_state& arena, const pm_block& block);
// Grows the block to `bytes` where it is (within its room, or on top of the
// arena), the bytes past what it asked reading as zero; false where it must
// move.
bool pm_arena_grow(pm_arena_state& arena, pm_block& block, std::size_t bytes);
// Shrinks the block to `bytes` (more than zero) where it is.
void pm_arena_shrink(pm_arena_state& arena, pm_block& block, std::size_t bytes);

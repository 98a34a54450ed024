// Blocks and the run's arena: blocks of up to a huge page stack on the arena
// in force and come off in order; whatever an earlier block wrote, a new one
// reads as zero and a grown one keeps what it held; larger blocks, and all
// blocks outside an arena, are mappings of their own; a block the system has
// no room for is refused, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>

#include <unistd.h>

#include "imagelib/system/pm_mem.h"
#include "imagelib/system/pm_settings.h"

namespace {

bool all_of(const std::uint8_t* from, const std::uint8_t* to, std::uint8_t value) {
    return std::all_of(from, to, [value](std::uint8_t b) { return b == value; });
}
bool all_zero(const pm_block& block) { return all_of(block.data, block.data + block.size, 0); }

pm_settings with_huge_pages(bool huge) {
    pm_settings settings = pm_settings_in_force();
    settings.huge_pages = huge;
    return settings;
}

// Blocks stack in the order taken, one above the other. One given back
// under a block held leaves a gap that the next block that fits takes; one
// that does not goes on top. Given back, the top blocks come off, and the
// gaps under them with them.
TEST(Arena, BlocksStackAndGapsAreTakenAgain) {
    pm_arena arena;
    const pm_arena_scope in_force(arena);
    pm_block a, b, c;
    ASSERT_TRUE(pm_block_dense(a, 1000));
    ASSERT_TRUE(pm_block_dense(b, 100 << 10));
    ASSERT_TRUE(pm_block_dense(c, 3000));
    ASSERT_NE(a.arena, nullptr);
    EXPECT_EQ(b.arena, a.arena);
    EXPECT_EQ(b.data, a.data + 1024);  // on cache lines
    EXPECT_EQ(c.data, b.data + (100 << 10));
    std::uint8_t* const gap = b.data;
    b = pm_block{};
    pm_block d, e;
    ASSERT_TRUE(pm_block_dense(d, 200 << 10));
    ASSERT_TRUE(pm_block_dense(e, 60 << 10));
    EXPECT_EQ(d.data, c.data + 3008) << "too large for the gap: on top";
    EXPECT_EQ(e.data, gap) << "in the gap";
    d = pm_block{};
    c = pm_block{};
    e = pm_block{};
    pm_block f;
    ASSERT_TRUE(pm_block_dense(f, 150 << 10));
    EXPECT_EQ(f.data, gap) << "the blocks above `a` came off";
}

// Every way a block is taken again over bytes written before, with huge
// pages (kept, cleared by the arena) and without (given back to the system):
// fresh blocks read as zero, and grown ones keep their contents with zeros
// past them.
TEST(Arena, BytesUsedBeforeReadAsZero) {
    for (const bool huge : {true, false}) {
        const pm_settings_scope settings(with_huge_pages(huge));
        pm_arena arena;
        const pm_arena_scope in_force(arena);
        for (const std::size_t first : {std::size_t{100}, std::size_t{40} << 10, pm_huge_page_size}) {
            {
                pm_block x, y;
                ASSERT_TRUE(pm_block_dense(x, first));
                ASSERT_TRUE(pm_block_dense(y, 70 << 10));
                std::memset(x.data, 0xA5, x.size);
                std::memset(y.data, 0x5A, y.size);
            }
            pm_block kept;
            ASSERT_TRUE(pm_block_dense(kept, 3000));
            EXPECT_TRUE(all_zero(kept)) << huge << " " << first;
            std::memset(kept.data, 7, kept.size);
            // Shrunk, then grown in place on top, then past what was written.
            ASSERT_TRUE(pm_block_resize(kept, 1000));
            ASSERT_TRUE(pm_block_resize(kept, 1500));
            ASSERT_TRUE(pm_block_resize(kept, 90 << 10));
            EXPECT_NE(kept.arena, nullptr);
            EXPECT_TRUE(all_of(kept.data, kept.data + 1000, 7)) << huge << " " << first;
            EXPECT_TRUE(all_of(kept.data + 1000, kept.data + kept.size, 0)) << huge << " " << first;
            std::memset(kept.data, 9, kept.size);
        }
    }
}

// A block under another moves to grow, with its contents, on the arena or
// to a mapping of its own past a huge page; the room it leaves reads as zero
// when taken again.
TEST(Arena, BlocksUnderOthersMoveToGrow) {
    pm_arena arena;
    const pm_arena_scope in_force(arena);
    for (const std::size_t grown : {std::size_t{600} << 10, std::size_t{3} << 20}) {
        pm_block block, above;
        ASSERT_TRUE(pm_block_dense(block, 40 << 10));
        ASSERT_TRUE(pm_block_dense(above, 100));
        std::memset(block.data, 7, block.size);
        std::uint8_t* const was = block.data;
        ASSERT_TRUE(pm_block_resize(block, grown));
        EXPECT_NE(block.data, was);
        EXPECT_EQ(block.arena != nullptr, grown <= pm_huge_page_size) << grown;
        EXPECT_TRUE(all_of(block.data, block.data + (40 << 10), 7)) << grown;
        EXPECT_TRUE(all_of(block.data + (40 << 10), block.data + grown, 0)) << grown;
        block = pm_block{};
        above = pm_block{};
        pm_block again;
        ASSERT_TRUE(pm_block_dense(again, 40 << 10));
        EXPECT_EQ(again.data, was);
        EXPECT_TRUE(all_zero(again));
    }
}

// Which blocks are the arena's: dense ones of up to a huge page, under an
// arena in force with the arena on; all others are mappings, zero too.
TEST(Arena, LargerBlocksAndBlocksOutsideAnArenaAreMappings) {
    pm_block outside;
    ASSERT_TRUE(pm_block_dense(outside, 1000));
    EXPECT_EQ(outside.arena, nullptr);
    pm_arena arena;
    const pm_arena_scope in_force(arena);
    struct kind {
        std::size_t bytes;
        bool dense, arena_on, in_arena;
    } const kinds[] = {
        {pm_huge_page_size, true, true, true},
        {pm_huge_page_size + 1, true, true, false},
        {100 << 10, true, false, false},
        {100 << 10, false, true, false},  // resize: a mapping to grow
        {std::size_t{5} << 20, false, true, false},
    };
    for (const kind& k : kinds) {
        pm_settings settings = pm_settings_in_force();
        settings.arena = k.arena_on;
        const pm_settings_scope scope(settings);
        pm_block block;
        ASSERT_TRUE(k.dense ? pm_block_dense(block, k.bytes) : pm_block_resize(block, k.bytes));
        EXPECT_EQ(block.arena != nullptr, k.in_arena) << k.bytes;
        EXPECT_GE(block.size, k.bytes);
        EXPECT_TRUE(all_zero(block)) << k.bytes;
    }
}

// An arena counts as mapped the pages up to its top block, whole: huge
// pages with them on, else 4 KiB ones, which come back with the block.
TEST(Arena, CountsThePagesUpToItsTop) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (const bool huge : {true, false}) {
        const pm_settings_scope settings(with_huge_pages(huge));
        pm_arena arena;
        const pm_arena_scope in_force(arena);
        pm_mapped_peak_reset();
        const std::size_t before = pm_mapped_peak();
        {
            pm_block block;
            ASSERT_TRUE(pm_block_dense(block, 5 * page + 1));
            EXPECT_EQ(pm_mapped_peak() - before, huge ? pm_huge_page_size : 6 * page);
        }
        pm_mapped_peak_reset();
        EXPECT_EQ(pm_mapped_peak(), before) << "given back, the pages no longer count";
    }
}

// Two threads taking from one arena at once get blocks of their own, each
// reading as zero and keeping what its thread wrote.
TEST(Arena, TwoThreadsTakeFromOneArena) {
    pm_arena arena;
    const pm_arena_scope in_force(arena);
    bool ok[2] = {true, true};
    auto churn = [&arena](std::uint8_t mark, bool& good) {
        const pm_arena_scope mine(arena);
        for (int round = 0; round < 200; ++round) {
            pm_block a, b;
            const std::size_t bytes = std::size_t{1000} * static_cast<std::size_t>(1 + round % 50);
            if (!pm_block_dense(a, bytes) || !pm_block_dense(b, bytes)) {
                good = false;
                return;
            }
            good = good && a.arena != nullptr && all_zero(a) && all_zero(b);
            std::memset(a.data, mark, a.size);
            std::memset(b.data, mark, b.size);
            good = good && pm_block_resize(a, bytes + 5000) && all_of(a.data, a.data + bytes, mark);
            good = good && all_of(b.data, b.data + b.size, mark);
        }
    };
    std::thread other([&] { churn(0x11, ok[1]); });
    churn(0x22, ok[0]);
    other.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
}

// A block may outlive its arena's owner (a thread's arena, here) and go
// back later from another thread; the arena goes with the last of them.
TEST(Arena, ABlockOutlivesItsArenasOwner) {
    pm_block taken;
    std::thread worker([&taken] {
        pm_arena own;
        const pm_arena_scope in_force(own);
        if (pm_block_dense(taken, 50 << 10)) std::memset(taken.data, 3, taken.size);
    });
    worker.join();
    ASSERT_NE(taken.arena, nullptr);
    EXPECT_TRUE(all_of(taken.data, taken.data + taken.size, 3));
    ASSERT_TRUE(pm_block_resize(taken, 60 << 10));  // on top of that arena still
    EXPECT_TRUE(all_of(taken.data + (50 << 10), taken.data + taken.size, 0));
    taken = pm_block{};
}

#if !defined(TOXWD_SANITIZED)
// In a child whose address space has room for a few mappings more, not for an
// arena's reservation: a small block is a mapping, and a large one refused.
// Exits 0 when so.
[[noreturn]] void blocks_under_a_tight_limit() {
    rlimit now{};
    ::getrlimit(RLIMIT_AS, &now);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (4 << 20);
    const rlimit lower{limit, now.rlim_max};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &lower) != 0) std::_Exit(2);
    pm_arena fresh;
    const pm_arena_scope in_force(fresh);
    pm_block small, large;
    const bool mapped = pm_block_dense(small, 1000) && small.arena == nullptr && all_zero(small);
    std::_Exit(mapped && !pm_block_dense(large, 64 << 20) ? 0 : 1);
}
#endif

// A block the system cannot give is refused and the block left as it was;
// where the arena's pages cannot be reserved, blocks are mappings.
TEST(Arena, AFailureToMapRefusesTheBlock) {
    pm_arena arena;
    const pm_arena_scope in_force(arena);
    pm_block block;
    ASSERT_TRUE(pm_block_dense(block, 1000));
    std::memset(block.data, 7, block.size);
    const std::size_t too_many = SIZE_MAX - (std::size_t{8} << 20);  // more than any address space holds
    EXPECT_FALSE(pm_block_resize(block, too_many));
    EXPECT_EQ(block.size, 1000u);
    EXPECT_TRUE(all_of(block.data, block.data + block.size, 7));
    pm_block none;
    EXPECT_FALSE(pm_block_dense(none, too_many));
    EXPECT_FALSE(pm_block_resize(none, too_many));
    EXPECT_EQ(none.data, nullptr);
#if !defined(TOXWD_SANITIZED)
    EXPECT_EXIT(blocks_under_a_tight_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

// A guarded block keeps its guard through growing and shrinking: it keeps
// the bytes it held, pages it did not have read as zero (a shrunk block's
// old pages too, the one its guard took among them), and the first byte
// past its pages faults. Where blocks are copied to grow or shrink, only
// the bytes it held are kept, so only those are checked.
void write_at(volatile std::uint8_t* p) { *p = 1; }

TEST(Blocks, GuardedBlocksFaultAtTheirFirstByteOutOfBounds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pm_settings settings = pm_settings_in_force();
    settings.guard_pages = true;
    const pm_settings_scope guarded(settings);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    pm_block block;
    const auto whole_pages = [page](std::size_t n) { return (n + page - 1) / page * page; };
    std::size_t held = 0;       // bytes set, from the start
    std::size_t least_end = 0;  // the fewest pages the block has had since
    for (std::size_t bytes : {3 * page, std::size_t{1000}, std::size_t{3} << 20, 5 * page, pm_huge_page_size}) {
        ASSERT_TRUE(pm_block_resize(block, bytes));
        ASSERT_TRUE(block.guarded);
        const std::size_t end = whole_pages(block.size);
        least_end = std::min(least_end, end);
        const std::size_t still = std::min(held, block.size);
        EXPECT_TRUE(all_of(block.data, block.data + still, 7)) << bytes;
        EXPECT_TRUE(all_of(block.data + least_end, block.data + end, 0)) << bytes;
        std::memset(block.data, 7, block.size);
        held = block.size;
        least_end = end;
        EXPECT_DEATH(write_at(block.data + end), "") << bytes;
    }
}

// Mappings grow and shrink with their contents, zeros past them.
TEST(Blocks, MappingsGrowWithTheirContents) {
    for (const bool huge : {true, false}) {
        const pm_settings_scope settings(with_huge_pages(huge));
        pm_block block;
        ASSERT_TRUE(pm_block_resize(block, 1000));
        std::memset(block.data, 7, 1000);
        for (const std::size_t bytes : {pm_huge_page_size, std::size_t{3} << 20, std::size_t{500}, pm_huge_page_size})
            ASSERT_TRUE(pm_block_resize(block, bytes));
        EXPECT_TRUE(all_of(block.data, block.data + 500, 7)) << huge;
        EXPECT_TRUE(all_of(block.data + 500, block.data + block.size, 0)) << huge;
    }
}

}  // namespace

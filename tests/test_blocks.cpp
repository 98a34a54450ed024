// Blocks given back are taken again by later ones: whatever the last user
// wrote, a new block reads as zero, and a grown one keeps what it held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <unistd.h>

#include "imagelib/system/pm_mem.h"
#include "imagelib/system/pm_settings.h"

namespace {

bool all_zero(const pm_block& block) {
    return std::all_of(block.data, block.data + block.size, [](std::uint8_t b) { return b == 0; });
}

TEST(Blocks, TakenAgainReadAsZero) {
    struct use {
        std::size_t first, second;
        bool dense;
    } const uses[] = {
        {40 << 10, 40 << 10, true},                     // small tables, carved from a shared page
        {1 << 20, 1 << 20, true},                       // one huge page
        {pm_huge_page_size, 100, true},                 // a whole page, then a small table
        {100, pm_huge_page_size, true},                 // a small table, then a whole page
        {pm_huge_page_size, pm_huge_page_size, false},  // buffers through resize
        {pm_huge_page_size - 1, 3 << 20, false},        // a page, then two
    };
    for (const use& u : uses) {
        // Two at once, then both given back: both kept pages are written all over.
        for (int round = 0; round < 2; ++round) {
            pm_block a, b;
            ASSERT_TRUE(u.dense ? pm_block_dense(a, u.first) : pm_block_resize(a, u.first));
            ASSERT_TRUE(u.dense ? pm_block_dense(b, u.first) : pm_block_resize(b, u.first));
            std::memset(a.data, 0xA5, u.first);
            std::memset(b.data, 0x5A, u.first);
        }
        pm_block c;
        ASSERT_TRUE(u.dense ? pm_block_dense(c, u.second) : pm_block_resize(c, u.second));
        EXPECT_GE(c.size, u.second);
        EXPECT_TRUE(all_zero(c)) << u.first << " then " << u.second;
    }
}

TEST(Blocks, GrowingKeepsTheContentsAndZeroesTheRest) {
    pm_block used;
    ASSERT_TRUE(pm_block_resize(used, pm_huge_page_size));
    std::memset(used.data, 0xFF, pm_huge_page_size);
    used = pm_block{};  // kept for the next
    pm_block block;
    ASSERT_TRUE(pm_block_resize(block, 1000));
    std::memset(block.data, 7, 1000);
    ASSERT_TRUE(pm_block_resize(block, pm_huge_page_size));
    ASSERT_TRUE(pm_block_resize(block, 2 * pm_huge_page_size));
    EXPECT_TRUE(std::all_of(block.data, block.data + 1000, [](std::uint8_t b) { return b == 7; }));
    EXPECT_TRUE(std::all_of(block.data + 1000, block.data + block.size, [](std::uint8_t b) { return b == 0; }));
}

// Small dense blocks share a huge page: a block carved over bytes an earlier
// one wrote (in a gap, or in a page emptied) reads as zero.
TEST(Blocks, CarvedBlocksShareAPageAndReadAsZero) {
    pm_block a, b;
    ASSERT_TRUE(pm_block_dense(a, 100 << 10));
    ASSERT_TRUE(pm_block_dense(b, 200 << 10));
    EXPECT_LT(static_cast<std::size_t>(b.data > a.data ? b.data - a.data : a.data - b.data), pm_huge_page_size);
    std::memset(a.data, 0xFF, a.size);
    std::memset(b.data, 0xFF, b.size);
    a = pm_block{};
    // One in the gap `a` left, one beyond `b`.
    pm_block c, gap;
    ASSERT_TRUE(pm_block_dense(gap, 60 << 10));
    ASSERT_TRUE(pm_block_dense(c, 300 << 10));
    for (const pm_block* block : {&gap, &c}) {
        EXPECT_TRUE(all_zero(*block)) << block->size;
        std::memset(block->data, 0xFF, block->size);
    }
    b = pm_block{};
    c = pm_block{};
    gap = pm_block{};
    // The page is empty and carved again from its start.
    for (std::size_t bytes : {std::size_t{50} << 10, std::size_t{1} << 20}) {
        pm_block d;
        ASSERT_TRUE(pm_block_dense(d, bytes));
        EXPECT_TRUE(all_zero(d)) << bytes;
        std::memset(d.data, 0xFF, d.size);
    }
}

// A carved block that grows moves (carved again, or to pages of its own)
// with its contents; one that shrinks and grows again reads zero past what
// it kept.
TEST(Blocks, CarvedBlocksGrowWithTheirContents) {
    for (std::size_t grown : {std::size_t{600} << 10, std::size_t{3} << 20}) {
        pm_block block;
        ASSERT_TRUE(pm_block_dense(block, 40 << 10));
        std::memset(block.data, 7, block.size);
        ASSERT_TRUE(pm_block_resize(block, 30 << 10));
        ASSERT_TRUE(pm_block_resize(block, grown));
        ASSERT_GE(block.size, grown);
        EXPECT_TRUE(std::all_of(block.data, block.data + (30 << 10), [](std::uint8_t v) { return v == 7; }));
        EXPECT_TRUE(std::all_of(block.data + (30 << 10), block.data + grown, [](std::uint8_t v) { return v == 0; }))
            << grown;
    }
}

void write_at(volatile std::uint8_t* p) { *p = 1; }

// A guarded block keeps its guard through growing and shrinking: it keeps
// the bytes it held, pages it did not have read as zero (a shrunk block's
// old pages too, the one its guard took among them), and the first byte
// past its pages faults. Where blocks are copied to grow or shrink, only
// the bytes it held are kept, so only those are checked.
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
        EXPECT_TRUE(std::all_of(block.data, block.data + still, [](std::uint8_t v) { return v == 7; })) << bytes;
        EXPECT_TRUE(std::all_of(block.data + least_end, block.data + end, [](std::uint8_t v) { return v == 0; }))
            << bytes;
        std::memset(block.data, 7, block.size);
        held = block.size;
        least_end = end;
        EXPECT_DEATH(write_at(block.data + end), "") << bytes;
    }
}

}  // namespace

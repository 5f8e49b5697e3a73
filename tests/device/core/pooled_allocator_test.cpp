#include "device/core/zvka_pooled_allocator.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/taking_turns.h"

namespace ZVK {
namespace {

// Gives the blocks' addresses, in the order in which they went back.
std::vector<void*> fill(PooledAllocator& pool, size_t count) {
    std::vector<PooledAllocator::Block> blocks;
    std::vector<void*> addresses;
    while (blocks.size() < count) blocks.push_back(pool.take(32));
    for (const auto& block : blocks) {
        addresses.push_back(block.memory);
        pool.giveBack(block);
    }
    return addresses;
}

TEST(PooledAllocator, KeepsUpToItsCapacity) {
    BlockPools pools;
    fill(pools.encoders, 20);
    fill(pools.accelerationStructureBuilders, 20);
    fill(pools.blitDispatchContexts, 3);
    EXPECT_EQ(pools.encoders.cachedCount(), 8u);
    EXPECT_EQ(pools.accelerationStructureBuilders.cachedCount(), 16u);

    pools.shrink(0.1f);
    EXPECT_EQ(pools.encoders.cachedCount(), 8u);
    EXPECT_EQ(pools.accelerationStructureBuilders.cachedCount(), 15u);
    pools.shrink(-1);
    EXPECT_EQ(pools.encoders.cachedCount(), 0u);
    EXPECT_EQ(pools.blitDispatchContexts.cachedCount(), 3u);
}

// Blocks go to different threads: none may share a line, or the line next to it, with another block.
TEST(PooledAllocator, BlocksKeepToLinesOfTheirOwn) {
    PooledAllocator pool;
    std::vector<PooledAllocator::Block> blocks;
    for (const size_t size : {1, 40, 127, 129, 960}) {
        blocks.push_back(pool.take(size));
        const auto* bytes = static_cast<const uint8_t*>(blocks.back().memory);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 128, 0u) << size;
        // Zero-filled to the end of its last span, which no other block reaches into.
        const size_t spanEnd = (size + 127) / 128 * 128;
        for (size_t i = 0; i < spanEnd; ++i) ASSERT_EQ(bytes[i], 0) << size << " " << i;
    }
    for (const auto& block : blocks) pool.giveBack(block);
}

TEST(PooledAllocator, FreesTheOldestAndHandsOutTheNewest) {
    PooledAllocator pool;
    const std::vector<void*> addresses = fill(pool, 5);
    pool.shrink(0.5f);
    ASSERT_EQ(pool.cachedCount(), 3u);
    EXPECT_EQ(fill(pool, 3), (std::vector{addresses[4], addresses[3], addresses[2]}));
}

TEST(PooledAllocator, HandsAThreadTheBlockThatItGaveBackItself) {
    PooledAllocator pool;
    const PooledAllocator::Block theirs = pool.take(32), mine = pool.take(32);
    PooledAllocator::Block taken;
    takeTurns([&] { pool.giveBack(theirs); }, [&] { pool.giveBack(mine); }, [&] { taken = pool.take(32); });
    ASSERT_EQ(taken.memory, theirs.memory);  // though this thread's is the newer
    pool.giveBack(taken);                    // now the newest, and this thread's as well
    EXPECT_EQ(pool.take(32).memory, theirs.memory);

    // A thread that gave none back gets the newest.
    pool.giveBack(theirs);
    std::thread([&] { taken = pool.take(32); }).join();
    EXPECT_EQ(taken.memory, theirs.memory);
    pool.giveBack(taken);
    EXPECT_EQ(pool.cachedCount(), 2u);
}

// A thread that starts after another has ended is often given the same system id; it still gave nothing back.
TEST(PooledAllocator, AThreadDoesNotCountWhatAnEndedThreadGaveBackAsItsOwn) {
    PooledAllocator pool;
    const PooledAllocator::Block ended = pool.take(32), newest = pool.take(32);
    std::thread([&] { pool.giveBack(ended); }).join();
    pool.giveBack(newest);
    for (int round = 0; round < 4; ++round) {  // more than one later thread, in case the first gets a fresh id
        PooledAllocator::Block taken;
        std::thread([&] { taken = pool.take(32); }).join();
        EXPECT_EQ(taken.memory, newest.memory);
        pool.giveBack(taken);
    }
}

TEST(PooledAllocator, ServesTypesOfDifferentSizesAndDestroysThem) {
    using Large = std::array<uint64_t, 100>;
    PooledAllocator pool;
    const auto witness = std::make_shared<int>();
    pool.make<std::shared_ptr<int>>(witness);
    EXPECT_EQ(witness.use_count(), 1);

    auto large = pool.make<Large>();
    EXPECT_GE(large.get_deleter().block.size, sizeof(Large));
    const void* address = large.get();
    large.reset();
    EXPECT_EQ(pool.make<int>().get(), address);
}

}  // namespace
}  // namespace ZVK

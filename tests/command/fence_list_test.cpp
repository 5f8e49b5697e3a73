/*
 * Compares fence lists with sorted-set behaviour, first on fixed numbers, then on random ones
 * mirrored in a std::set while four threads draw on one group pool.
 */
#include "command/zvka_fence_list.h"

#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "device/core/zvka_fence_group_pool.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// The vector is sized from count() first because copyFences writes through a raw pointer and is
// given no length.
std::vector<uint16_t> fencesOf(const FenceList& list) {
    std::vector<uint16_t> fences(list.count());
    list.copyFences(fences.data());
    return fences;
}

TEST(FenceList, HoldsEachFenceOnceInAscendingOrder) {
    FenceGroupPool pool;
    FenceList list(pool), other(pool);
    for (const uint16_t fence : {65535, 5, 1029, 5, 40001}) list.insertFence(fence);
    EXPECT_THAT(fencesOf(list), ElementsAre(5, 1029, 40001, 65535));
    EXPECT_TRUE(list.contains(1029));
    // 5, 1029 (1024 + 5) and 2053 (2048 + 5) are equal modulo 1024, so a lookup comparing just the
    // low ten bits would wrongly find 2053.
    EXPECT_FALSE(list.contains(2053));

    for (const uint16_t fence : {40000, 8000, 5}) other.insertFence(fence);
    list.merge(other);
    EXPECT_THAT(fencesOf(list), ElementsAre(5, 1029, 8000, 40000, 40001, 65535));
    // Merging must leave its argument unchanged, even though 5 was in both lists.
    EXPECT_THAT(fencesOf(other), ElementsAre(5, 8000, 40000));
}

TEST(FenceList, ThreadsShareOnePoolAndGetEmptyGroups) {
    // Declared before the threads, so the jthread destructors join before the pool they reference
    // is destroyed.
    FenceGroupPool pool;
    std::vector<std::jthread> threads;
    for (unsigned seed = 0; seed < 4; ++seed) {
        threads.emplace_back([&pool, seed] {
            std::mt19937 random(seed);
            FenceList list(pool);
            for (int round = 0; round < 50; ++round) {
                std::set<uint16_t> model;
                // The set's insert returns an iterator to the element even for a duplicate, so
                // repeats reach the list too.
                for (int i = 0; i < 20; ++i) list.insertFence(*model.insert(static_cast<uint16_t>(random())).first);
                EXPECT_THAT(fencesOf(list), ElementsAreArray(model));
                // The next round starts with a new model, so a fence surviving this call would
                // fail its comparison.
                list.clear();
            }
        });
    }
}

}  // namespace
}  // namespace ZVK

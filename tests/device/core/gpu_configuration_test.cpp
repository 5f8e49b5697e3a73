/*
 * Checks the core counts derived from a GPU's masks, the data buffer sizes that follow from the
 * cores and clusters, and the resource record built for a pool. The first two tests work from
 * plain values alone. The last two run on the fixture that resets the platform, which matters for
 * the caching mask, since it is read from a preference and an environment variable.
 */
#include "device/core/zvka_hw_resource_pools.h"
#include "device/core/zvks_gpu_configuration.h"
#include "fresh_process.h"
#include "kernel/connection.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using ResourcePools = FreshProcessTest;

TEST(GPUConfiguration, CountsEnabledCores) {
    const struct {
        // The second mask counts when the first is zero: in the first row 0xFFFF is ignored and 8
        // cores are found, not 16.
        CoreMask first, second;
        // The largest cluster is counted within the given clusters, but the enabled cores over the
        // whole mask. With 0xFF01 and one cluster of 8, the cluster holds 1 core and the total is
        // 9. In the straddling row, bits 60 to 69 take 4 cores from the low word and 3 from the
        // high one, which makes 7.
        uint32_t clusters, perCluster, largest, enabled;
    } cases[] = {
        {{0x0F0F}, {0xFFFF}, 2, 8, 4, 8},
        {{0xFFFF}, {}, 2, 8, 8, 16},
        {{}, {0xFF}, 1, 8, 8, 8},
        {{0xF000000000000001, 0x7}, {}, 7, 10, 7, 8},  // the last cluster straddles the two words
        {{0xFF01}, {}, 1, 8, 1, 9},
        {{0xFF}, {}, 0, 8, 0, 8},
        {{0, 0x3}, {}, 0xFFFFFFFF, 200, 2, 2},
    };
    for (const auto& row : cases) {
        const GPUConfiguration gpu({.coreMask = {row.first.low, row.first.high},
                                    .fallbackCoreMask = {row.second.low, row.second.high},
                                    .clusterCount = row.clusters,
                                    .coresPerCluster = row.perCluster});
        EXPECT_EQ(gpu.maxEnabledCoresPerCluster, row.largest) << &row - cases;
        EXPECT_EQ(gpu.enabledCores, row.enabled) << &row - cases;
    }
}

TEST(DataBufferParams, FollowTheCoresAndClusters) {
    const DataBufferParamsTable params = dataBufferParamsFor(GPUConfiguration({.coreCount = 10, .clusterCount = 2}));
    const std::map<unsigned, uint64_t> unusual{{7, 786432}, {8, 1048576}, {10, 75648}, {19, 1024},  {20, 64},
                                               {31, 36928}, {33, 15360},  {35, 75648}, {37, 36928}, {38, 75648},
                                               {40, 36928}, {41, 75648},  {43, 36928}};
    for (unsigned pool = 0; pool < params.size(); ++pool) {
        EXPECT_EQ(params[pool].size, unusual.contains(pool) ? unusual.at(pool) : 32768) << pool;
    }
    // Without a cluster count, pool 10 comes to 36224 bytes instead of the 75648 above.
    EXPECT_EQ(dataBufferParamsFor(GPUConfiguration({.coreCount = 10}))[10].size, 3456u + 32768);
}

TEST_F(ResourcePools, RecordsHoldWhatTheFrameworkExpects) {
    const struct {
        unsigned pool;
        uint64_t size, caching, flags, protection, classWord;
    } cases[] = {
        {0, 32768, 0, 0, 0, 0x8000000},
        {3, 32768, 0x400, 0, 0, 0x4808000000},
        {6, 32768, 0x400, 0x8000, 0, 0x48000000},
        {7, 0xC0000, 0x400, 0, 0, 0x8000000},
        {14, 32768, 0x400, 0x8000, 0, 0x28000000},
        {22, 32768, 0x400, 0, 0, 0x4008000000},
        {33, 15360, 0, 0, 0, 0x8000000},
        {37, 36928, 0x400, 0, 1, 0x8000000},
        {38, 75648, 0x400, 0, 3, 0x18000000},
        {43, 36928, 0x400, 0, 7, 0x8000000},
    };
    for (const auto& row : cases) {
        // The second word carries just the low 16 bits of the size: 75648 is 0x12780, so 0x2780
        // goes in. Words not named here stay zero.
        std::array<uint64_t, 13> expected{row.caching << 32, 0x100010000 | (row.size & 0xFFFF),
                                          row.flags << 32 | 0x01000101, row.protection};
        expected[9] = row.size;
        expected[11] = row.classWord;
        // The mask 0x1 has the bit of pool 0 alone, yet pool 33 also expects a caching field of 0.
        const KervoResourceArgs args = resourcePoolArgs(row.pool, row.size, 0x1);
        EXPECT_EQ(loadUnaligned<decltype(expected)>(&args), expected) << row.pool;
    }
}

TEST_F(ResourcePools, TheEnvironmentOverridesThePreference) {
    const auto expectMask = [](uint64_t mask) {
        return standardErrorOf([&] { EXPECT_EQ(dataBufferCachingMask(), mask); });
    };
    EXPECT_EQ(expectMask(~uint64_t{0}), "");

    // Only the low 32 bits of the preference survive, so 0x100800000AB becomes 0x800000AB. The
    // unreadable variable does not stand in its way.
    Platform::settings().preferences["dataBufferCachingOverride"] = 0x100'8000'00AB;
    Platform::setEnvironmentVariable("ZVK_DATA_BUFFER_CACHING_OVERRIDE", "junk");
    EXPECT_THAT(expectMask(0x800000AB),
                testing::EndsWith("ZVK: preference forcing the following data buffer classes to use cacheable memory: "
                                  "0x00000000800000AB\n"));

    Platform::setEnvironmentVariable("ZVK_DATA_BUFFER_CACHING_OVERRIDE", "0");
    EXPECT_EQ(expectMask(0),
              "ZVK: environment variable forcing the following data buffer classes to use cacheable memory: "
              "0x0000000000000000\n");
}

}  // namespace
}  // namespace ZVK

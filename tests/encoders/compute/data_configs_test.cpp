/*
 * Pins the numbers that a GPU's core and cluster counts give for context switch sizes and for the
 * per-pool configurations of compute data buffers. The first test fixes the sizes for two clusters
 * of five cores. The second holds a literal table of pool configurations for that same shape under
 * both command encodings, and reuses the compute size 42880 in its argument pools. The third
 * varies the shape and compares with the ten-core result as reference, so it shows which fields
 * may change while the second shows that the reference itself is right.
 */
#include <gmock/gmock.h>

#include "device/core/zvks_gpu_configuration.h"
#include "encoders/compute/zvka_compute_context.h"
#include "hardware/zvka_context_switch_sizes.h"

namespace ZVK {
namespace {

// Ten cores in two clusters: five per cluster.
GPUConfiguration tenCoresInTwoClusters() {
    GPUConfiguration gpu;
    gpu.coreCount = 10;
    gpu.clusterCount = 2;
    return gpu;
}

TEST(ContextSwitchSizesTest, FollowTheCoreCounts) {
    // The cluster count comes first, then the cores in one cluster, not the total of ten.
    const ContextSwitchSizes sizes(2, 5);
    EXPECT_EQ(sizes.fragment, 1920u);           // (((5 * 96 + 367) & ~31) + 127 & ~127) * 2 + 128
    EXPECT_EQ(sizes.compute, 42880u);           // ((5 * 3584 + 1792) * 2 + 3583) & ~127
    EXPECT_EQ(sizes.vertexStateOffset, 1920u);  // (2 * 640 + 671) & ~127
    EXPECT_EQ(sizes.vertex, 4160u);             // 2 * 192 + 1856 + 1920
}

// Classic contexts configure the pools of compute work; the fourth generation's also those of the blits that its
// compute encoder carries.
TEST(ComputeDataBufferConfigsTest, EveryPoolAndItsProtectedForms) {
    struct Row {
        unsigned pool;
        DataBufferConfig config;
        bool blitsOnly = false;
    };
    const DataBufferConfig stream{8192, 512, 28, 1}, plain{8192, 0, 0, 1}, fragment{8192, 0, 0, 4};
    // The compute context switch size for this shape plus 8192, so 51072, which is also the
    // 10-core row of the next test.
    const DataBufferConfig arguments{42880 + 8192, 512, 0, 1};
    const Row rows[] = {
        {0, {8192, 1664, 16, 1}, true},
        {3, plain},
        {4, fragment, true},
        {5, plain},
        {6, fragment, true},
        {10, arguments},
        {11, fragment, true},
        {13, {8192, 0, 12, 1}},
        {14, fragment, true},
        {18, plain, true},
        {19, plain, true},
        {20, {64, 0, 0, 1}},
        {22, stream},
        {26, stream},
        {27, stream},
        {29, {8192, 0, 0, 21}},
        {30, plain, true},
        {31, plain, true},
        {32, plain, true},
        {33, stream},
        {34, stream},
        {35, arguments},
        {36, fragment, true},
        {37, plain, true},
        {38, arguments},
        {39, fragment, true},
        {40, plain, true},
        {41, arguments},
        {42, fragment, true},
        {43, plain, true},
    };
    for (CommandEncoding encoding : {CommandEncoding::Classic, CommandEncoding::Next}) {
        SCOPED_TRACE(encoding == CommandEncoding::Classic ? "classic" : "fourth generation");
        const DataBufferConfigs configs = computeDataBufferConfigs(tenCoresInTwoClusters(), encoding);
        // Must start all false: the loop over the rows sets only the pools it checks, and the rest
        // must turn out unconfigured.
        std::array<bool, kDataBufferPoolCount> listed{};
        for (const Row& row : rows) {
            // Skipped before the pool is marked as listed, so under the classic encoding the final
            // loop demands that a blit pool has usage 0.
            if (row.blitsOnly && encoding == CommandEncoding::Classic) continue;
            SCOPED_TRACE(row.pool);
            listed[row.pool] = true;
            const DataBufferConfig& config = configs[row.pool];
            EXPECT_EQ(config.minimumFree, row.config.minimumFree);
            EXPECT_EQ(config.prefetchReserve, row.config.prefetchReserve);
            EXPECT_EQ(config.linkReserve, row.config.linkReserve);
            EXPECT_EQ(config.usage, row.config.usage);
        }
        for (unsigned pool = 0; pool < kDataBufferPoolCount; ++pool) {
            // A pool missing from the rows counts as unconfigured by its usage alone; its other
            // fields are not checked.
            EXPECT_TRUE(listed[pool] || configs[pool].usage == 0) << "pool " << pool;
        }
    }
}

// Only the argument pool and its protected forms take their size from the GPU; each encoder works it out from its own.
TEST(ComputeDataBufferConfigsTest, TheArgumentPoolsFollowEachGPU) {
    struct Row {
        uint32_t cores, clusters;
        uint64_t argumentPoolSize;  // (((cores / clusters) * 3584 + 1792) * clusters + 3583 & ~127) + 8192
    };
    // The division drops the remainder: 30 cores in 4 clusters count as 7 each, so (7 * 3584 +
    // 1792) * 4 = 107520, which rounds to 110976, and 8192 more makes 119168.
    const Row rows[] = {{32, 4, 133504}, {30, 4, 119168}, {1, 1, 17024}, {10, 2, 51072}};
    for (CommandEncoding encoding : {CommandEncoding::Classic, CommandEncoding::Next}) {
        // Taken anew for each encoding, because the two configure different sets of pools.
        const DataBufferConfigs reference = computeDataBufferConfigs(tenCoresInTwoClusters(), encoding);
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.cores << " cores in " << row.clusters << " clusters");
            GPUConfiguration gpu;
            gpu.coreCount = row.cores;
            gpu.clusterCount = row.clusters;
            const DataBufferConfigs configs = computeDataBufferConfigs(gpu, encoding);
            for (unsigned pool = 0; pool < kDataBufferPoolCount; ++pool) {
                SCOPED_TRACE(pool);
                // The same four pools that use `arguments` in the table of the test above; the two
                // lists must change together.
                const bool isArgumentPool = pool == 10 || pool == 35 || pool == 38 || pool == 41;
                EXPECT_EQ(configs[pool].minimumFree,
                          isArgumentPool ? row.argumentPoolSize : reference[pool].minimumFree);
                EXPECT_EQ(configs[pool].prefetchReserve, reference[pool].prefetchReserve);
                EXPECT_EQ(configs[pool].linkReserve, reference[pool].linkReserve);
                EXPECT_EQ(configs[pool].usage, reference[pool].usage);
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

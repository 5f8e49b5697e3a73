/*
 * Checks how rasterization rates turn into a warp from screen to physical pixels, first as plain
 * arithmetic through computeWarpFactors, then through maps made on a device. A map is observed
 * from three sides: its size and coordinate queries, the tables in its GPU allocation, and the
 * parameter block it copies into a buffer. The expected words rest on one relation: within a tile,
 * physical = screen / factor + offset, where a full tile has 32 physical pixels. Table positions
 * are literals, so a change of layout has to be repeated here.
 */
#include "resources/zvka_rate_map.h"

#include <gmock/gmock.h>

#include "resources/zvka_warp_factors.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

using Rates = std::vector<float>;

TEST(WarpFactors, FollowTheSamplingMode) {
    Rates thirtyTwoOnes(32, 1);
    // Per tile, 1000 pixels at rate 1 fill 31 tiles of 32, which is 992, and leave 8 for the last:
    // 8 / 32 = 0.25. That tile still takes 32 physical pixels, hence 1024.
    std::vector<double> lastOneShort(32, 1);
    lastOneShort.back() = 0.25;
    const struct {
        Rates samples;
        uint32_t screen;
        RateSampling sampling;
        std::vector<double> factors;
        uint32_t physical;
    } rows[] = {
        {thirtyTwoOnes, 1000, RateSampling::PerTile, lastOneShort, 1024},
        {{0.5f, 0, 1}, 160, RateSampling::PerTile, {2, 2, 1}, 96},
        {{1}, 100, RateSampling::Interpolated, {1, 1, 1, 1}, 100},
        // 37 pixels need 19 physical ones; no size from there below 32 gives whole 32nds.
        {{0.5f, 0.5f}, 100, RateSampling::Interpolated, {63.0 / 32, 37.0 / 32}, 64},
        // 20 pixels at rate 0.5 need 10; of 10 and 16, which both give whole 32nds, the larger is taken.
        {{0.5f - 1.0f / 256}, 84, RateSampling::Interpolated, {2, 20.0 / 16}, 48},
        {Rates(101, 0.5f), 101, RateSampling::PerPixel, {2, 37.0 / 19}, 51},
    };
    for (const auto& row : rows) {
        const std::span<const float> layers[] = {row.samples};
        const std::optional<WarpFactors> result = computeWarpFactors(layers, row.screen, row.sampling);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->factors, row.factors);
        EXPECT_EQ(result->physicalLength, row.physical);
    }
}

class RateMap : public Testing::DeviceFixture {
protected:
    Ref<NVXRasterizationRateMap> make(const NVXRasterizationRateMapDescriptor& descriptor) {
        return device().newRasterizationRateMapWithDescriptor(descriptor);
    }

    static Testing::Record gpuBytes(const NVXRasterizationRateMap& map, uint64_t address, size_t size) {
        const Heap::Allocation& block = ZVKW9XFamilyRasterizationRateMap::implOf(map).gpuAllocation;
        // The address is absolute and must lie inside the map's allocation, because the block's
        // base is subtracted to get an index into its bytes.
        const auto bytes = block.bytes().subspan(address - block.gpuAddress(), size);
        return {{bytes.begin(), bytes.end()}};
    }

    static Testing::Record gpuTables(const NVXRasterizationRateMap& map) {
        return gpuBytes(map, ZVKW9XFamilyRasterizationRateMap::implOf(map).tablesAddress(), 0x6000);
    }

    Testing::Record parameters(const NVXRasterizationRateMap& map) {
        const Ref<NVXBuffer> buffer = device().newBufferWithLength(24624 + 4, {});
        map.copyParameterDataToBuffer(*buffer, 4);
        const auto* bytes = static_cast<const uint8_t*>(buffer->contents()) + 4;
        return {{bytes, bytes + 24624}};
    }
};

TEST_F(RateMap, TablesHoldTheStatedWords) {
    // Tiles of 40, 64 and 32 screen pixels, starting at 0, 40 and 104.
    const Rates rates = {0.8f, 0.5f, 1};
    const auto map = make({.screenSize = {136, 96, 1},
                           .layers = {{Rates(5, 1), Rates(3, 1)}, {rates, Rates(3, 0.5f)}},
                           .skipSampleValidationAndApplySampleAtTileGranularity = true});
    ASSERT_TRUE(map);
    EXPECT_EQ(map->physicalSizeForLayer(7), (NVXSize{96, 96, 1}));
    EXPECT_EQ(ZVKW9XFamilyRasterizationRateMap::implOf(*map).maxFactorCode, 4);

    constexpr uint32_t kFields = 0x3F3F03FF;
    const Testing::Record gpu = gpuTables(*map);
    // The GPU table keeps the inverse of a factor in 24 bits: tile 0 has 40 / 32 = 1.25, and 2^24
    // / 1.25 cut to an integer is 13421772.
    EXPECT_EQ(gpu.at<uint32_t>(0x1000), 13421772u);
    // Tile 1 starts at screen 40 and physical 32 with factor 2, so its offset is 32 - 40 / 2 = 12,
    // kept in 256ths.
    EXPECT_EQ(gpu.at<uint64_t>(0x1008), uint64_t{12 * 256} << 32 | 0x7FFFFF);
    // Tile 2 starts at screen 104 and physical 64 with factor 1: its offset of -40 is stored in
    // 24-bit two's complement.
    EXPECT_EQ(gpu.at<uint32_t>(0x1014), 0xFFFFFFu & -40 * 256);
    EXPECT_EQ(gpu.at<uint32_t>(0x3800) & kFields, 40u << 16);
    EXPECT_EQ(gpu.at<uint32_t>(0x3800 + 12) & kFields, 48u << 24 | 16u << 16 | 3);
    EXPECT_EQ(gpu.at<uint32_t>(0x5000 + 4) & kFields, 16u << 16);

    const Testing::Record cpu = parameters(*map);
    EXPECT_EQ(cpu.at<float>(4104 + 8), 2);
    EXPECT_EQ(cpu.at<float>(4104 + 12), 12);
    EXPECT_EQ(cpu.at<uint32_t>(12312 + 12), 16u);
    EXPECT_EQ(cpu.at<uint32_t>(12312 + 20), 12u * 256 << 8 | 255);
    // 50 / 2 + 12 = 37. In y, three tiles over 96 pixels get 32 each, so the rate of 0.5 has no
    // effect and 70 stays 70.
    EXPECT_FLOAT_EQ(map->physicalCoordinate({50, 70}, 1).x, 37);
    EXPECT_FLOAT_EQ(map->physicalCoordinate({50, 70}, 1).y, 70);
}

TEST_F(RateMap, ParameterCopyWritesOnlyInsideTheBuffer) {
    const auto map = make({.screenSize = {64, 64, 1}, .layers = {{{1}, {1}}}});
    ASSERT_TRUE(map);
    constexpr uint64_t kLength = 24624 + 8;
    // Offset 8 ends the copy exactly at the length. The last offset is 2^64 - 8: with 24624 added
    // it wraps to 24616, which a check of the plain sum would accept.
    const std::pair<uint64_t, bool> cases[] = {{8, true}, {9, false}, {kLength, false}, {~uint64_t{0} - 7, false}};
    for (const auto& [offset, fits] : cases) {
        // The buffer uses this memory in place and ends 64 bytes before the vector does, so an
        // overrun shows up in the 0xCD bytes.
        std::vector<uint8_t> memory(kLength + 64, 0xCD);
        const Ref<NVXBuffer> buffer = device().newBufferWithBytesNoCopy(memory.data(), kLength, {}, {});
        map->copyParameterDataToBuffer(*buffer, offset);
        EXPECT_TRUE(std::all_of(memory.begin() + kLength, memory.end(), [](uint8_t b) { return b == 0xCD; })) << offset;
        EXPECT_EQ(memory[8] != 0xCD, fits) << offset;
    }
    // Nothing of a private buffer can be reached.
    map->copyParameterDataToBuffer(*device().newBufferWithLength(kLength, NVXResourceOptions::StorageModePrivate), 0);
}

TEST_F(RateMap, CoordinatesAreMonotonicAndSurviveARoundTrip) {
    const auto map = make({.screenSize = {1920, 1080, 1}, .layers = {{{0.1f, 1, 0.3f}, {1, 0.2f}}}});
    ASSERT_TRUE(map);
    NVXCoordinate2D last{-1, -1};
    for (int step = 0; step < 1080; ++step) {
        const NVXCoordinate2D screen{1.775f * static_cast<float>(step), static_cast<float>(step)};
        const NVXCoordinate2D physical = map->physicalCoordinate(screen, 0), back = map->screenCoordinate(physical, 0);
        EXPECT_TRUE(physical.x > last.x && physical.y > last.y);
        EXPECT_NEAR(back.x, screen.x, 0.05);
        EXPECT_NEAR(back.y, screen.y, 0.05);
        last = physical;
    }
    EXPECT_LE(last.x, map->physicalSizeForLayer(0).width);
    // The checks above would also hold for a map that reduces nothing.
    EXPECT_LT(map->physicalSizeForLayer(0).width, 1500u);
}

TEST_F(RateMap, LargestScreenStaysInsideEachTable) {
    const auto map = make({.screenSize = {16384, 16384, 1}, .layers = {{{1}, {1}}}});
    ASSERT_TRUE(map);
    EXPECT_EQ(gpuTables(*map).at<uint32_t>(0x4800) & 0x3FF, 0u);
    EXPECT_EQ(gpuTables(*map).at<uint32_t>(0x47FC) & 0x3FF, 1022u);
    // 16384 pixels make 512 tiles of 32, numbered 0 to 511. Entry 512 is the last that fits: its 8
    // bytes end at 20520 + 4104 = 24624.
    EXPECT_EQ(parameters(*map).at<float>(20520 + 512 * 8), 1);
}

TEST_F(RateMap, MutableMapIsFilledByAResetThatFits) {
    const NVXRasterizationRateLayerDescriptor half{{0.5f}, {0.5f}};
    // In order: three layers, a width one past 16384, a single sample for 64 pixels with
    // interpolation off, an axis without samples, and three tiles where 64 pixels hold two.
    const NVXRasterizationRateMapDescriptor refused[] = {
        {.screenSize = {64, 64, 1}, .layers = {half, half, half}},
        {.screenSize = {16385, 64, 1}, .layers = {half}},
        {.screenSize = {64, 64, 1}, .layers = {half}, .skipSampleValidationAndInterpolation = true},
        {.screenSize = {64, 64, 1}, .layers = {{{}, {1}}}},
        {.screenSize = {64, 64, 1},
         .layers = {{Rates(3, 1), {1}}},
         .skipSampleValidationAndApplySampleAtTileGranularity = true},
    };
    const auto map = make({.screenSize = {200, 100, 1}, .layers = {half}, .mutability = NVXRateMapMutability::Mutable});
    const WarpFunction& warp = ZVKW9XFamilyRasterizationRateMap::implOf(*map);
    for (const auto& descriptor : refused) {
        EXPECT_FALSE(make(descriptor));
        map->resetUsingDescriptor(descriptor);
    }
    EXPECT_EQ(map->screenSize(), (NVXSize{200, 100, 1}));
    EXPECT_EQ(warp.maxFactorCode, 201);

    map->resetUsingDescriptor({.screenSize = {126, 63, 1}, .layers = {half}});
    EXPECT_EQ(map->physicalSizeForLayer(0), (NVXSize{64, 32, 1}));
    // A reset has to rewrite the parameter block in GPU memory along with the values the map
    // copies out, so both are compared whole.
    EXPECT_EQ(gpuBytes(*map, warp.gpuAllocation.gpuAddress() + 0x6100, 24624).bytes, parameters(*map).bytes);
}

}  // namespace
}  // namespace ZVK

/*
 * Checks how viewports, scissors and depth ranges become clip regions and the bins of a raster
 * token. A test sets the inputs, calls updateClipRegions, and then reads the regions, the
 * yes-or-no answers derived from them, and the token that the context was built on. The update
 * also tells whether the emitted state changed and marks the dirty word if so, which is why
 * several tests update twice. The second fixture adds a rasterization rate map, with which each
 * viewport yields one region for each layer.
 */
#include "encoders/render/zvka_clip_rect_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "encoders/render/zvka_render_dirty_bits.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

using Token = PPPEncoderGen5::RasterToken;

constexpr uint64_t kEnabled = 0x80000000;

// The bins of a region, by the raster token's definition: columns in the first word, rows in the second.
uint64_t binsOf(uint32_t firstColumn, uint32_t lastColumn, uint32_t firstRow, uint32_t lastRow) {
    // The row word is put together in 32 bits and widened before the shift by 32, which would
    // otherwise overflow its type. Columns 0 to 1 and rows 1 to 2 give 0x0001000280000001.
    return kEnabled | firstColumn << 16 | lastColumn | uint64_t{firstRow << 16 | lastRow} << 32;
}

class ClipRects : public ::testing::Test {
protected:
    // The context writes into the fixture's token, so two contexts made in one test overwrite each
    // other's words.
    ClipRectContextGen3 make(uint32_t width = 256, uint32_t height = 128) { return {width, height, nullptr, token}; }

    Token token;
    // Tests set this back to 0 before an update whose own bits they want to see.
    uint64_t dirty = 0;
};

TEST_F(ClipRects, RoundsViewportsOutwardAndKeepsThemOnTheScreen) {
    // Viewports are origin then size; rectangles are left, right, top, bottom, with the far edges
    // exclusive. In the first row x runs from 10.5 to 110.7 and widens to 10 and 111, and y from
    // 20.25 to 70.25 widens to 20 and 71. A NaN in either axis empties both, and 1e12 saturates
    // instead of wrapping.
    const struct {
        NVXViewport viewport;
        ClipRect rectangle;
    } cases[] = {
        {{10.5, 20.25, 100.2, 50.0}, {10, 111, 20, 71}},
        {{300, 0, -100, 10}, {200, 300, 0, 10}},  // a negative width runs leftwards
        {{-50, -1, 100, 0.5}, {0, 50, 0, 0}},
        {{NAN, 5, 10, 10}, {0, 0, 0, 0}},
        {{5, 5, 10, NAN}, {0, 0, 0, 0}},
        {{1e12, 0, 1, 1}, {UINT32_MAX, UINT32_MAX, 0, 1}},
    };
    for (const auto& [viewport, rectangle] : cases) {
        ClipRectContextGen3 context(1u << 31, 1u << 31, nullptr, token);
        context.setViewports({&viewport, 1}, false);
        // The scissor reaches as far as its type allows, so the region compared below is the
        // rounded viewport alone.
        context.setScissors(std::vector<NVXScissorRect>{{0, 0, UINT32_MAX, UINT32_MAX}});
        context.updateClipRegions(dirty);
        EXPECT_EQ(context.region(0), rectangle) << viewport.originX << " " << viewport.width;
    }
}

TEST_F(ClipRects, ClipsTheViewportByItsScissorIntoBins) {
    ClipRectContextGen3 context = make();
    EXPECT_TRUE(context.updateClipRegions(dirty));
    // Bins are 32 pixels on a side and the last one is inclusive: 256 by 128 pixels are columns 0
    // to 7 and rows 0 to 3.
    EXPECT_EQ(token.viewportWords[0], binsOf(0, 7, 0, 3));
    EXPECT_EQ(context.region(0), (ClipRect{0, 256, 0, 128}));
    EXPECT_FALSE(context.updateClipRegions(dirty));
    EXPECT_TRUE(context.isTileAligned());
    EXPECT_TRUE(context.canUseScissorConfigReg());
    EXPECT_FALSE(context.anyPartialScreenClip());

    const NVXViewport viewport{0, 32, 64, 64};
    context.setViewports({&viewport, 1}, false);
    dirty = 0;
    EXPECT_TRUE(context.updateClipRegions(dirty));
    EXPECT_EQ(context.region(0), (ClipRect{0, 64, 32, 96}));
    EXPECT_EQ(token.viewportWords[0], binsOf(0, 1, 1, 2));
    EXPECT_EQ(dirty, RenderDirty::kRasterToken);
    EXPECT_TRUE(context.isTileAligned());
    // Alignment to tiles is not enough for the register: the region must also cover the whole
    // screen.
    EXPECT_FALSE(context.canUseScissorConfigReg());
    EXPECT_TRUE(context.anyPartialScreenClip());

    // A scissor that misses the viewport leaves an empty region at the viewport's edge.
    context.setScissors(std::vector<NVXScissorRect>{{100, 10, 20, 200}});
    dirty = 0;
    EXPECT_TRUE(context.updateClipRegions(dirty));
    // The scissor spans x 100 to 120 and y 10 to 210. Its left edge is pulled back to the
    // viewport's right edge, 64, while y keeps the viewport's 32 to 96.
    EXPECT_EQ(context.region(0), (ClipRect{64, 64, 32, 96}));
    // An empty region zeroes both bin ranges whatever its edges are, which is the same value as
    // binsOf(0, 0, 0, 0).
    EXPECT_EQ(token.viewportWords[0], kEnabled);
    EXPECT_FALSE(context.isTileAligned());

    dirty = 0;
    EXPECT_FALSE(context.updateClipRegions(dirty));
    EXPECT_EQ(dirty, 0u);
}

TEST_F(ClipRects, ASingleScissorServesEveryViewportAndMissingOnesClipEverything) {
    ClipRectContextGen3 context = make();
    const std::vector<NVXViewport> viewports{{0, 0, 256, 128}, {0, 0, 100, 100}, {50, 50, 100, 50}};
    context.setViewports(viewports, false);
    context.setScissors(std::vector<NVXScissorRect>{{10, 20, 30, 40}});
    context.updateClipRegions(dirty);
    EXPECT_EQ(context.regionCount(), 3u);
    EXPECT_EQ(context.region(0), (ClipRect{10, 40, 20, 60}));
    EXPECT_EQ(context.region(1), (ClipRect{10, 40, 20, 60}));
    // The viewport starts at x 50, beyond the scissor's right edge at 40, so the width collapses
    // at 50; y is the overlap of 50 to 100 with 20 to 60.
    EXPECT_EQ(context.region(2), (ClipRect{50, 50, 50, 60}));
    // The header holds the last index, one less than the count.
    EXPECT_EQ(Token::kLastViewport.get(token.header), 2u);

    ClipRectContextGen3 other = make();
    other.setViewports(viewports, false);
    // With more than one scissor the sharing stops: the second viewport takes its own, and the
    // third, having none, is clipped to nothing.
    other.setScissors(std::vector<NVXScissorRect>{{0, 0, 256, 128}, {0, 0, 64, 64}});
    other.updateClipRegions(dirty);
    EXPECT_EQ(other.region(1), (ClipRect{0, 64, 0, 64}));
    EXPECT_TRUE(other.region(2).isEmpty());
}

TEST_F(ClipRects, DepthClampNarrowsOnlyWhenItIsOn) {
    ClipRectContextGen3 context = make();
    context.updateClipRegions(dirty);
    const NVXViewport viewport{0, 0, 256, 128, 0.25, 0.5};
    context.setViewports({&viewport, 1}, false);
    // The rectangle equals the default one and the depth range is ignored while clamping is off,
    // so nothing emitted changes.
    EXPECT_FALSE(context.updateClipRegions(dirty));
    EXPECT_EQ(context.depthRange(0), DepthRange{});
    EXPECT_TRUE(context.canUseScissorConfigReg());
    EXPECT_TRUE(context.isTileAligned());

    context.isDepthClamped = true;
    EXPECT_TRUE(context.updateClipRegions(dirty));  // the emitted range changes
    EXPECT_EQ(context.depthRange(0), (DepthRange{0.25f, 0.5f}));
    // The rectangle still covers the screen; the narrowed depth range alone turns these three
    // answers round.
    EXPECT_FALSE(context.canUseScissorConfigReg());
    EXPECT_TRUE(context.anyPartialScreenClip());
    EXPECT_FALSE(context.isTileAligned());

    // Under the native conventions clip space begins at -1.
    const NVXViewport native{0, 0, 256, 128, 0, 1};
    context.setViewports({&native, 1}, true);
    context.updateClipRegions(dirty);
    // The near end moves one whole depth extent below the viewport's near value: 0 - (1 - 0) = -1.
    // The far end stays.
    EXPECT_EQ(context.depthRange(0), (DepthRange{-1.0f, 1.0f}));
    EXPECT_FALSE(context.canUseScissorConfigReg());
}

TEST_F(ClipRects, KeepsSixteenRegions) {
    ClipRectContextGen3 context = make();
    const std::vector<NVXViewport> viewports(20, NVXViewport{0, 0, 64, 64});
    context.setViewports(viewports, false);
    context.setScissors(std::vector<NVXScissorRect>(20, NVXScissorRect{0, 0, 32, 32}));
    context.updateClipRegions(dirty);
    EXPECT_EQ(context.regionCount(), 16u);
    EXPECT_EQ(Token::kLastViewport.get(token.header), 15u);
    EXPECT_EQ(context.region(15), (ClipRect{0, 32, 0, 32}));
}

class ClipRectsWithRateMap : public Testing::DeviceFixture {
protected:
    // Two layers at full rate: physical pixels are screen pixels.
    Ref<NVXRasterizationRateMap> makeMap() {
        const NVXRasterizationRateLayerDescriptor layer{{1}, {1}};
        return device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {layer, layer}});
    }

    Token token;
    uint64_t dirty = 0;
};

TEST_F(ClipRectsWithRateMap, RepeatsEachRectangleForEveryLayerUpToSixteen) {
    const Ref<NVXRasterizationRateMap> map = makeMap();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->layerCount(), 2u);
    ClipRectContextGen3 context(256, 128, map.get(), token);
    context.updateClipRegions(dirty);
    EXPECT_EQ(context.regionCount(), 2u);
    EXPECT_EQ(context.region(1), (ClipRect{0, 256, 0, 128}));

    std::vector<NVXViewport> viewports;
    for (unsigned index = 0; index < 9; ++index) viewports.push_back({double(index), 0, 10, 10});
    context.setViewports(viewports, false);
    context.setScissors(std::vector<NVXScissorRect>{{0, 0, 256, 128}});
    context.updateClipRegions(dirty);
    // Nine viewports would take eighteen: the first sixteen stay, in the counts and in the token.
    EXPECT_EQ(context.regionCount(), 16u);
    EXPECT_EQ(Token::kLastViewport.get(token.header), 15u);
    for (uint32_t region = 0; region < 16; ++region) {
        // Copies of one viewport lie side by side, so regions 0 and 1 belong to viewport 0 and
        // region 15 is the second layer of viewport 7. Viewport 8 gets no region.
        const uint32_t x = region / 2;
        EXPECT_EQ(context.region(region), (ClipRect{x, x + 10, 0, 10})) << region;
    }
}

// Each layer's copy of a viewport clamps depth to that viewport's range, in the native conventions too.
TEST_F(ClipRectsWithRateMap, EveryLayerOfAViewportClampsToItsDepthRange) {
    const Ref<NVXRasterizationRateMap> map = makeMap();
    ASSERT_TRUE(map);
    ClipRectContextGen3 context(256, 128, map.get(), token);
    context.isDepthClamped = true;
    const std::vector<NVXViewport> viewports{{0, 0, 10, 10, 0, 1}, {0, 0, 10, 10, 0.5, 0.75}};
    for (const bool native : {false, true}) {
        SCOPED_TRACE(native);
        context.setViewports(viewports, native);
        context.updateClipRegions(dirty);
        ASSERT_EQ(context.regionCount(), 4u);
        const DepthRange first = native ? DepthRange{-1, 1} : DepthRange{0, 1};
        // In native conventions the near end is 0.5 - (0.75 - 0.5) = 0.25.
        const DepthRange second = native ? DepthRange{0.25f, 0.75f} : DepthRange{0.5f, 0.75f};
        for (uint32_t region = 0; region < 4; ++region)
            EXPECT_EQ(context.depthRange(region), region < 2 ? first : second) << region;
    }
}

// The one scissor that serves viewports added after an update is mapped for each copy's own layer, as the scissor
// given with them is: layers of different rates clip each copy of a viewport alike whether or not an update came
// between.
TEST_F(ClipRectsWithRateMap, TheOneScissorIsMappedForTheLayerOfEachViewportAddedLater) {
    // The layers differ only in the second horizontal sample, so the scissor below lies in the
    // right half of the screen, at x 140 to 240.
    const NVXRasterizationRateLayerDescriptor full{{1, 1}, {1, 1}}, half{{1, 0.5f}, {1, 1}};
    const Ref<NVXRasterizationRateMap> map =
        device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {full, half}});
    ASSERT_TRUE(map);
    const std::vector<NVXViewport> viewports(3, NVXViewport{0, 0, 256, 128, 0, 1});
    ClipRectContextGen3 context(256, 128, map.get(), token);
    context.setScissors(std::vector<NVXScissorRect>{{.x = 140, .y = 8, .width = 100, .height = 64}});
    // Two viewports go through an update first, so that the third is added when the scissor has
    // already been mapped once.
    context.setViewports(std::span(viewports).first(2), false);
    context.updateClipRegions(dirty);
    context.setViewports(viewports, false);
    context.updateClipRegions(dirty);
    ASSERT_EQ(context.regionCount(), 6u);
    // The scissor's corners in each layer's physical pixels, a half rounding down.
    const auto physical = [&](float x, float y, uint32_t layer) {
        // Subtracting a half before rounding up sends 10.5 to 10 and 10.6 to 11.
        const NVXCoordinate2D point = map->physicalCoordinate({x, y}, layer);
        return std::pair(uint32_t(std::ceil(point.x - 0.5f)), uint32_t(std::ceil(point.y - 0.5f)));
    };
    for (uint32_t layer = 0; layer < 2; ++layer) {
        const auto [x0, y0] = physical(140, 8, layer);
        const auto [x1, y1] = physical(240, 72, layer);
        for (uint32_t viewport = 0; viewport < 3; ++viewport)
            EXPECT_EQ(context.region(viewport * 2 + layer), (ClipRect{x0, x1, y0, y1})) << viewport << " " << layer;
    }
    EXPECT_NE(context.region(0), context.region(1));  // the layers map the scissor differently
}
}  // namespace
}  // namespace ZVK

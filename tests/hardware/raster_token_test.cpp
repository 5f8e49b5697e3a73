/*
 * Checks a token that setViewports fills and emit writes out as bytes. Setting the viewports
 * updates the count in the header, the records and the overlap flag, leaving other header and flag
 * bits alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hardware/zvka_raster_token.h"
#include "support/zvks_bytes.h"

namespace ZVK::PPPEncoderGen5 {
namespace {

using Viewports = std::vector<ViewportImpl<double>>;

TEST(RasterToken, EmitsOnlyTheViewportsInUse) {
    RasterToken token{.header = 0xFFFFFFFF, .viewportWords = {11, 22, 33}, .flags = 0x81};
    token.setViewports(Viewports{{0, 0, 1920, 1080, 0, 1}, {-100, 0, -100, 10, 0.75, 0.25}});
    ASSERT_EQ(token.emittedSize(), 72u);

    std::vector<uint8_t> bytes(80, 0xEE);
    token.emit(bytes.data());
    // Bits 12 to 15 hold the count less one. Two of the three viewport words follow, then the
    // flags at 20 and the records at 24: 4 + 2 x 8 + 4 + 2 x 24 = 72 bytes.
    EXPECT_EQ(loadUnaligned<uint32_t>(&bytes[0]), 0xFFFF1FFFu);
    EXPECT_EQ(loadUnaligned<uint64_t>(&bytes[12]), 22u);
    EXPECT_EQ(loadUnaligned<uint32_t>(&bytes[20]), 0x80u);
    EXPECT_EQ(loadUnaligned<ViewportRecord>(&bytes[24]), (ViewportRecord{960, 960, 540, -540, 0, 1}));
    // Offset, then scale, for each axis: x is -100 - 50 = -150 with scale -50, y has its scale
    // negated, and depth runs from 0.75 by -0.5.
    EXPECT_EQ(loadUnaligned<ViewportRecord>(&bytes[48]), (ViewportRecord{-150, -50, 5, -5, 0.75, -0.5}));
    EXPECT_EQ(bytes[72], 0xEE);
}

TEST(RasterToken, OverlapIsStrictAndIgnoresDirection) {
    const std::pair<Viewports, bool> cases[] = {
        {{{0, 0, 100, 100}, {50, 50, 100, 100}}, true},
        {{{0, 0, 100, 100}, {100, 0, 100, 100}}, false},
        {{{0, 0, 100, 100}, {50, 100, 100, 100}}, false},
        {{{200, 0, -100, 100}, {0, 0, 10, 10}, {150, 50, 10, -10}}, true},
        {{{200, 0, -100, 100}, {200, 0, 10, 10}}, false},
    };
    // Shared by the cases, so a flag left from an overlap must be cleared by the next one.
    RasterToken token;
    for (const auto& [viewports, overlaps] : cases) {
        EXPECT_EQ(token.setViewports(viewports), overlaps);
        EXPECT_EQ(token.flags, uint32_t{overlaps});
    }
}

TEST(RasterToken, Extremes) {
    RasterToken token;
    token.setViewports(Viewports(17, {0, NAN, 1e39, 1, 0, 1}));
    EXPECT_EQ(token.emittedSize(), 520u);
    // Seventeen viewports are cut to 16. The scale is half the largest float, not infinity.
    EXPECT_EQ(token.viewportRecords[15].xScale, 1.7014117e38f);
    EXPECT_TRUE(std::isnan(token.viewportRecords[15].yOffset));

    token.header = 0;
    token.flags = 1;
    EXPECT_FALSE(token.setViewports({}));
    // No viewports wrap the count field to 15, and the old records stay.
    EXPECT_EQ(token.header, 0xF000u);
    EXPECT_EQ(token.flags, 0u);
    EXPECT_EQ(token.viewportRecords[0].xScale, 1.7014117e38f);
}

}  // namespace
}  // namespace ZVK::PPPEncoderGen5

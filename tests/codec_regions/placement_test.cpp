/*
 * Checks the byte offsets at which a macroblock's compressed slot and its header lie, for each way
 * of laying out a level. Small helpers build a codec from a sample count and a slot size and place
 * a level with it. Each table row then names a macroblock by column and row, and expectOffsets
 * compares the computed offsets with the listed ones. Level sizes are in pixels, while columns and
 * rows count macroblocks.
 */
#include <gtest/gtest.h>

#include "codec_regions/zvks_macroblock_placement.h"

namespace ZVK {
namespace {

using Placement = MacroblockPlacement;

// More samples give a smaller macroblock, 16x16, 16x8 or 8x8 pixels for one, two or four, so that
// it holds 256 samples in each case.
Placement::Codec codecOf(unsigned samples, uint32_t slotBytes) {
    return {
        .width = samples == 4 ? 8u : 16u, .height = samples == 1 ? 16u : 8u, .headerBytes = 8, .slotBytes = slotBytes};
}

Placement twiddled(unsigned samples, uint32_t slotBytes, uint32_t width, uint32_t height) {
    return Placement::twiddled(codecOf(samples, slotBytes), width, height);
}

Placement tiled(unsigned samples, uint32_t slotBytes, uint32_t width, uint32_t height) {
    return Placement::tiled(codecOf(samples, slotBytes), width, height);
}

// The tile size must match the slot size of the codec it is used with: pages(7, 7) is 128x128
// pixels, or 8x8 single-sample macroblocks, whose 256-byte slots fill the 16384-byte page exactly.
zvksTwiddledBlockInfo pages(uint8_t widthLog2, uint8_t heightLog2, uint8_t widthAlignLog2 = 0) {
    return {.pageSize = 16384,
            .pagesPerTile = 1,
            .tileWidthLog2 = widthLog2,
            .tileHeightLog2 = heightLog2,
            .widthAlignLog2 = widthAlignLog2};
}

// Unwraps the result, so it suits only layouts that are accepted; the refusal test calls pageTiled
// directly.
Placement paged(unsigned samples, uint32_t slotBytes, uint32_t width, uint32_t height, zvksTwiddledBlockInfo info) {
    return Placement::pageTiled(codecOf(samples, slotBytes), width, height, info).value();
}

struct Example {
    Placement placement;
    uint32_t column, row;
    uint64_t data;
    // When left out, only the data offset of the example is checked.
    std::optional<uint64_t> headers{};
};

void expectOffsets(std::initializer_list<Example> examples) {
    for (const Example& e : examples) {
        // All rows fail at the same source line, so the index tells which one it was.
        SCOPED_TRACE(testing::Message() << "example " << &e - examples.begin());
        EXPECT_EQ(e.placement.macroblockDataOffset(e.column, e.row), e.data);
        if (e.headers) {
            EXPECT_EQ(e.placement.macroblockMetadataOffset(e.column, e.row), *e.headers);
        }
    }
}

// Column and row bits alternate, column first, until the shorter side runs out. Column 13 (1101),
// row 2 (10) of a 19x3 level gives 9 from the low pairs plus 48 from the two spare column bits:
// index 57, hence 57 * 2048 and 57 * 8.
TEST(MacroblockPlacement, TwiddledLevels) {
    expectOffsets({
        {twiddled(1, 256, 300, 200), 9, 10, 51456, 1608},
        {twiddled(1, 2048, 300, 40), 13, 2, 116736, 456},
        {twiddled(1, 256, 16, 17), 0, 1, 256, 8},
        {twiddled(1, 256, 5, 3), 0, 0, 0, 0},
        {twiddled(4, 256, 100, 30), 12, 3, 14848, 464},
        {twiddled(4, 256, 8, 100), 0, 12, 3072, 96},
        {twiddled(4, 256, 1920, 1080), 239, 134, 54397 * 256, 435176},
        // With two samples the slots take the row bit first, and the headers the column bit.
        {twiddled(2, 256, 80, 24), 4, 2, 5120, 192},
        {twiddled(2, 512, 64, 32), 1, 0, 1024, 8},
        {twiddled(2, 512, 128, 16), 4, 1, 4608, 80},
    });
}

// Slots are grouped in 16384-byte tiles, but headers stay interleaved over the whole level. In the
// first row a tile is 8x8 slots and the level three tiles wide, so (9, 10) is slot 9 of tile 4:
// 65536 + 2304. Its header is still number 201.
TEST(MacroblockPlacement, TiledLevels) {
    expectOffsets({
        {tiled(1, 256, 300, 200), 9, 10, 67840, 1608},
        {tiled(1, 512, 300, 200), 9, 10, 119296, 1608},
        {tiled(1, 1024, 300, 200), 18, 0, 69632},
        {tiled(1, 2048, 300, 200), 13, 9, 23 * 16384 + 3 * 2048, 1688},
        {tiled(1, 4096, 64, 64), 3, 1, 28672},
        {tiled(2, 256, 200, 72), 12, 8, 57344},
        {tiled(2, 512, 256, 128), 5, 9, 83456, 1176},
        {tiled(2, 1024, 128, 40), 5, 3, 23552},
        {tiled(2, 2048, 128, 64), 5, 6, 110592},
        {tiled(4, 256, 200, 100), 9, 5, 25344},
        {tiled(4, 1024, 512, 256), 13, 10, 35 * 16384 + 9 * 1024, 1736},
        {tiled(4, 2048, 100, 40), 7, 3, 96256},
        // Lossy slots of 8-bit pixels.
        {tiled(1, 128, 512, 256), 17, 8, 3 * 16384 + 128},
        {tiled(2, 128, 256, 256), 9, 20, 51456},
        {tiled(4, 128, 256, 256), 17, 9, 49536, 3096},
    });
}

// A reshaped tile keeps its slot count: at 22 pixels high, the 2x4 tile becomes 4x2, and (9, 1) is
// slot 3 of tile 2, or 19 * 2048. With rounding, 40 pixels become 64, four tiles of 16, so row 2
// starts tile 4 instead of 3.
TEST(MacroblockPlacement, PageTiledLevels) {
    expectOffsets({
        {paged(1, 256, 300, 200, pages(7, 7)), 9, 10, 67840, 1608},
        {paged(1, 2048, 1000, 90, pages(5, 6)), 40, 3, 339968, 2640},
        {paged(2, 256, 200, 300, pages(6, 7)), 5, 20, 86528},
        {paged(4, 256, 200, 100, pages(6, 6)), 24, 12, 122880, 3840},
        // Narrow and short levels reshape the tile.
        {paged(1, 2048, 250, 22, pages(5, 6)), 9, 1, 38912, 152},
        {paged(2, 1024, 12, 600, pages(5, 6)), 0, 37, 37888},
        {paged(2, 1024, 600, 6, pages(5, 6)), 20, 0, 20480},
        {paged(4, 256, 32, 300, pages(6, 6)), 3, 37, 38656},
        {paged(4, 256, 300, 32, pages(6, 6)), 37, 3, 39680},
        // Levels that do not reach a tile are interleaved as a whole.
        {paged(1, 1024, 20, 30, pages(6, 6)), 1, 1, 3072, 24},
        {paged(2, 1024, 20, 20, pages(5, 6)), 1, 2, 6144},
        // Depth formats round rows up to 32 pixels only when both sides reach that.
        {paged(4, 4096, 40, 32, pages(4, 4, 5)), 0, 2, 4 * 16384},
        {paged(4, 1024, 16, 100, pages(5, 5, 5)), 0, 8, 16384},
        {paged(1, 1024, 16, 275, pages(6, 6, 5)), 0, 17, 17408},
    });
}

// Slots lie in plain rows a given number of bytes apart, 3 * 7168 + 5 * 1024 in the first example,
// while headers remain interleaved. The last stride needs more than 32 bits.
TEST(MacroblockPlacement, SharedSurfaces) {
    const Placement::Codec large{.width = 32, .height = 32, .headerBytes = 32, .slotBytes = 1152};
    expectOffsets({
        {Placement::strided(codecOf(1, 1024), 100, 60, 7168).value(), 5, 3, 26624, 216},
        {Placement::strided(codecOf(1, 896), 100, 60, 6272).value(), 5, 3, 23296, 216},
        {Placement::strided(large, 40, 300, 5000).value(), 1, 6, 31152, 416},
        {Placement::strided(large, 100, 70, uint64_t{1} << 32).value(), 3, 2, (uint64_t{2} << 32) + 3456, 416},
    });
}

TEST(MacroblockPlacement, RefusesLayoutsThatCannotHoldTheSlots) {
    // Seven slots of 1024 bytes need 7168 bytes per row, one more than given.
    EXPECT_FALSE(Placement::strided(codecOf(1, 1024), 100, 60, 7167));
    EXPECT_FALSE(Placement::pageTiled(codecOf(1, 1024), 8, 2000, pages(6, 6)));
}

}  // namespace
}  // namespace ZVK

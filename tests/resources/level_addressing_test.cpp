// The level layout, the tiling converters and the macroblock placement must agree on every level of a mip chain.
#include <gtest/gtest.h>

#include <set>

#include "codec_regions/zvks_macroblock_placement.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture_core.h"
#include "texture_access/zvks_compressed_route.h"
#include "texture_access/zvks_converter.h"

namespace ZVK {
namespace {

using enum NVXPixelFormat;
using enum ZVKHardwareTextureMemoryOrder;

// Plain and Pages both ask for the twiddled order, and Pages also allows the sparse NPOT layout.
// Tiles asks for the tiled order.
enum class Arrangement { Plain, Pages, Tiles };

// Lays out a full mip chain for every size and arrangement and hands each texture to `check`. Only
// the layout is computed, with a null first argument to the texture, so the checks supply their
// own memory.
template <class Check>
void forEachChain(NVXPixelFormat format, ZVKTextureCompressionSettings settings, Check check) {
    // Many sides lie just above a power of two, such as 259, 257, 129 and 33, where rounding up
    // matters most. The long, narrow sizes reach levels where one side is already 1 while the
    // other still shrinks.
    const std::pair<uint32_t, uint32_t> sizes[] = {{259, 131}, {321, 257}, {64, 1100},
                                                   {1100, 67}, {129, 515}, {33, 17}};
    for (const auto& [width, height] : sizes) {
        for (Arrangement arrangement : {Arrangement::Plain, Arrangement::Pages, Arrangement::Tiles}) {
            // Lossy compression is checked with the tiled order only.
            if (settings.isLossy() && arrangement != Arrangement::Tiles) continue;
            // `check` runs inside this scope, so a failure deep in a helper still names its
            // format, size and arrangement.
            SCOPED_TRACE(testing::Message() << "format " << toUnderlying(format) << ", " << width << " x " << height
                                            << ", arrangement " << toUnderlying(arrangement));
            TextureParameters parameters{.pixelFormat = format, .compressionSettings = settings};
            parameters.usage = NVXTextureUsage::ShaderRead;
            parameters.width = width;
            parameters.height = height;
            // The longer side decides the length: 1100 halves down to 1 in 11 levels.
            parameters.mipmapLevelCount = parameters.levelCount = fullMipChainLength(std::max(width, height));
            parameters.requestedOrder = arrangement == Arrangement::Tiles ? Tiled : Twiddled;
            parameters.allowSparseNPOT = arrangement == Arrangement::Pages;
            const Texture texture(nullptr, parameters);
            ASSERT_TRUE(texture.valid);
            check(texture);
        }
    }
}

// Measures a level by the distance to the next one, padding included. For the last level this asks
// for the offset one past the chain, so getLevelOffset() has to answer for that index too.
uint64_t levelBytes(const Texture& texture, uint32_t level) {
    return texture.getLevelOffset(AddressingView::Memory, level + 1) -
           texture.getLevelOffset(AddressingView::Memory, level);
}

// Fills a level with ones; overlaps and strays both leave too few of them in the level's own bytes.
void expectElementsFit(const Texture& texture, uint32_t level) {
    const auto converter = getTwiddleFunc(texture.pixelFormat, texture.elementBytes(), 1).value();
    // Rows are counted in blocks, so a BC1 level 259 texels wide has 65 blocks of 8 bytes, or 520
    // bytes a row.
    const size_t bytesPerRow = texture.widthInBlocks(level) * texture.elementBytes();
    const std::vector<uint8_t> client(bytesPerRow * texture.heightInBlocks(level), 1);
    const Region2D region{0, 0, texture.levelWidth(level), texture.levelHeight(level)};
    const size_t size = levelBytes(texture, level);
    // Four times the level's size, so an element placed a little too far lands in this vector and
    // shows up as missing from the count, rather than damaging other memory.
    std::vector<uint8_t> texels(4 * size);

    if (texture.isLevelTiled(level)) {
        converter.convertTiles2D(texels.data(), {texture.width, level}, region, {client.data(), bytesPerRow});
    } else {
        // The addressing shape comes from the base level dimensions that the texture reports for
        // this level, in blocks, and not from the level's own width and height.
        const TileShape addressing = TileShape::covering(texture.getAddressingBaseLevelWidthInBlocks(level),
                                                         texture.getAddressingBaseLevelHeightInBlocks(level));
        const zvksTwiddledBlockInfo* pages = texture.sparseNPOT ? &texture.sparseNPOTRecords[0] : nullptr;
        converter.convert2D(texels.data(), {region.width, region.height, addressing, pages}, region,
                            {client.data(), bytesPerRow});
    }
    // Each client byte should arrive at a place of its own. If two 4-byte elements shared one, the
    // count would be 4 too low.
    EXPECT_EQ(std::count(texels.data(), texels.data() + size, 1), std::ssize(client)) << "level " << level;
}

void expectMacroblocksFit(const Texture& texture, uint32_t level) {
    const CompressedRoute route =
        findCompressedRoute2D({texture.pixelFormat, texture.memoryOrder, texture.compressionSettings}).value();
    const auto& codec = *findMacroblockCodec(route.layout, 1, route.storeRaw, route.subblockOrder, route.footprint);
    const uint32_t width = texture.levelWidth(level), height = texture.levelHeight(level);
    // Picks the placement by the same properties that expectElementsFit goes by. The order
    // matters, as the page records are read only for a level that is not tiled.
    const MacroblockPlacement placement =
        texture.isLevelTiled(level) ? MacroblockPlacement::tiled(codec, width, height)
        : texture.sparseNPOT
            ? MacroblockPlacement::pageTiled(codec, width, height, texture.sparseNPOTRecords[0]).value()
            : MacroblockPlacement::twiddled(codec, width, height);

    std::set<uint64_t> slots, headers;
    // Multiplying instead of dividing includes the partly covered last row: with macroblocks 16
    // high, a level of 33 gets rows 0, 1 and 2.
    for (uint32_t row = 0; row * codec.height < height; ++row) {
        for (uint32_t column = 0; column * codec.width < width; ++column) {
            // insert() reports false for an offset already in the set, which means that two
            // macroblocks share a slot.
            ASSERT_TRUE(slots.insert(placement.macroblockDataOffset(column, row)).second);
            ASSERT_TRUE(headers.insert(placement.macroblockMetadataOffset(column, row)).second);
        }
    }
    // The set is sorted, so its last entry is the highest offset, and adding one slot gives the
    // end of the data. Headers are measured in the same way against the first metadata plane.
    EXPECT_LE(*slots.rbegin() + codec.slotBytes, levelBytes(texture, level)) << "level " << level;
    EXPECT_LE(*headers.rbegin() + codec.headerBytes, levelBytes(texture.compressionMetadata->metadataPlanes[0], level))
        << "level " << level;
}

TEST(LevelAddressing, ElementsNeitherOverlapNorLeaveTheirLevel) {
    // Covers elements of 1, 2, 4 and 8 bytes and blocks of 8 and 16. The 5x4 blocks add a width
    // that is no power of two.
    for (NVXPixelFormat format : {R8Unorm, RG8Unorm, Depth32Float, RGBA16Float, BC1_RGBA, BC7_RGBA, ASTC_5x4_Unorm}) {
        forEachChain(format, ZVKTextureCompressionSettings::off(), [](const Texture& texture) {
            for (uint32_t level = 0; level < texture.mipmapLevelCount; ++level) expectElementsFit(texture, level);
        });
    }
}

TEST(LevelAddressing, MacroblocksNeitherOverlapNorLeaveTheirLevel) {
    const auto check = [](const Texture& texture) {
        // Without compressed levels the loop would run zero times and the test would pass without
        // checking anything.
        ASSERT_TRUE(texture.hasCompressedLevels());
        for (uint32_t level = 0; level < texture.compressedLevelCount(); ++level) expectMacroblocksFit(texture, level);
    };
    for (NVXPixelFormat format : {R8Unorm, RG8Unorm, RGBA8Unorm, RGBA16Float, RGBA32Float}) {
        forEachChain(format, {}, check);
        forEachChain(format, {.footprint = ZVKTextureFootprint::Lossy50}, check);
    }
    // Depth and stencil formats run with the default settings only, without the lossy footprint.
    for (NVXPixelFormat format : {Stencil8, Depth16Unorm, Depth32Float}) forEachChain(format, {}, check);
}

}  // namespace
}  // namespace ZVK

/*
 * Checks where texture data lies in memory by building texture cores from shape descriptions and
 * comparing their offsets, sizes, strides and addresses with numbers worked out by hand. A chain
 * of calls on a Shape sets format, order, compression or sparseness, and build() turns the result
 * into the Texture under test. Most cases need no backing memory, so their addresses count from
 * zero. The later tests cover sparse textures: which tier a shape gets, how large its tiles are,
 * what its residency map holds and where the mip tail begins. Level offset lists carry one entry
 * more than there are levels, the last being the end of the chain.
 */
#include <gtest/gtest.h>

#include "hardware/zvka_image_state.h"
#include "tests/resources/texture_core_support.h"

namespace ZVK::TextureTesting {
namespace {

using enum NVXPixelFormat;
using enum NVXTextureType;

TEST(TextureLayout, TwiddledLevelsArePaddedToPowersOfTwo) {
    // Level 0 pads to 128 x 128 pixels of 4 bytes, 65536 in all, and each level after it takes a
    // quarter. The levels of 3 and 1 pixels would need 64 bytes or less, but no level takes under
    // 128.
    EXPECT_EQ(levelOffsets(Shape(100, 100).twiddled().mipmapped().build()),
              (Offsets{0, 65536, 81920, 86016, 87040, 87296, 87424, 87552}));
    EXPECT_EQ(Shape(1, 1).twiddled().build().totalSize, 128u);
    // The sides pad to 8 x 4, and three samples of 4 bytes take the room of four, 16 bytes.
    EXPECT_EQ(Shape(5, 3).twiddled().samples(3).build().totalSize, 8u * 4 * 16);
}

TEST(TextureLayout, TiledLevelsDeriveTheirTilesFromLevelZero) {
    const Texture wide = Shape(200, 100).mipmapped().build();
    // A tile is 64 x 64 pixels here, 16384 bytes. Level 0 takes 4 x 2 of them; level 1, of 100 x
    // 50, is lower than a tile and is twiddled at 128 x 64 instead.
    EXPECT_TRUE(wide.isLevelTiled(0));
    EXPECT_FALSE(wide.isLevelTiled(1));
    EXPECT_EQ(wide.getLevelOffset(kGPU, 2), 8 * 16384u + 128 * 64 * 4);

    // Level 1 needs four tiles, and is given five.
    EXPECT_EQ(Shape(192, 192).mipmapped().build().getLevelOffset(kGPU, 2), (9 + 5) * 16384u);

    // Block counts round up: 129 blocks become 65, 33 and 17.
    const Texture blocks = Shape(516, 516, BC3_RGBA).mipmapped().build();
    // A 16-byte block makes tiles of 32 x 32 blocks, so the 33 blocks of level 2 still exceed one
    // tile.
    EXPECT_TRUE(blocks.isLevelTiled(2));
    // Level 3 has 64 pixels, 16 blocks, but its size follows the derived count of 17, which pads
    // to 32.
    EXPECT_EQ(blocks.getLevelOffset(kGPU, 4) - blocks.getLevelOffset(kGPU, 3), 32u * 32 * 16);
    EXPECT_EQ(blocks.getAddressingBaseLevelWidthInBlocks(2), 33u);
    // Halving 17 upwards gives 9, which pads to 16.
    EXPECT_EQ(blocks.getAddressingBaseLevelWidthInBlocks(4), 16u);
}

TEST(TextureLayout, LossyLevelsTakeHalf) {
    const Texture texture = Shape(256, 128, R8Unorm).mipmapped().compressed(Footprint::Lossy50).build();
    // Levels 0 to 3 are stored at half size, down to 32 x 16 pixels: 512 bytes become 256. Level
    // 4, of 16 x 8, keeps its 128 bytes.
    ASSERT_EQ(texture.compressedLevelCount(), 4u);
    EXPECT_TRUE(texture.isLevelTiled(0));
    EXPECT_EQ(levelOffsets(texture), (Offsets{0, 16384, 20480, 21504, 21760, 21888, 22016, 22144, 22272, 22400}));
    // Halved, this level takes 8192 bytes, less than one 16384-byte page, while the 256 x 128
    // level above fills a page exactly.
    EXPECT_FALSE(Shape(128, 128, R8Unorm).mipmapped().compressed(Footprint::Lossy50).build().isLevelTiled(0));
}

TEST(TextureLayout, PageTilesLeaveOutUnusedPages) {
    // 5 x 4 and 3 x 2 tiles. Level 2, of 75 x 64, would take two and is twiddled into as many.
    const Texture texture = Shape(300, 256).pageTiled().mipmapped().build();
    ASSERT_TRUE(texture.sparseNPOT);
    // Twenty tiles of 16384 bytes end at 327680, and six more at 425984. From level 2 on, levels
    // are twiddled and padded, so 75 x 64 takes 128 x 64 x 4 = 32768 bytes.
    EXPECT_EQ(levelOffsets(texture, kMemory),
              (Offsets{0, 327680, 425984, 458752, 466944, 468992, 469504, 469632, 469760, 469888}));
    // The GPU offset is that of level 0 padded to 512 x 256, so it differs from the offset in
    // memory, where the unused pages are left out.
    EXPECT_EQ(texture.getLevelOffset(kGPU, 1), 512u * 256 * 4);
    // The chain ends at 469888, which rounds up to 29 pages.
    EXPECT_EQ(texture.totalSizeView1, 29 * 16384u);
    EXPECT_EQ(texture.getBaseAlignment(), 16384u);

    // The tiles of level 1, of 32 x 600, become 32 x 128.
    const Texture tall = Shape(64, 1200).pageTiled().mipmapped().build();
    // Level 0 takes 19 tiles, as 1200 / 64 rounds up. Level 1 needs five of its taller tiles for
    // 600 rows.
    EXPECT_EQ(tall.getLevelOffset(kMemory, 2), (19 + 5) * 16384u);

    // Two samples of 16 bytes make 32 per pixel. The total passes 32 bits, hence the wide literal.
    EXPECT_EQ(Shape(16000, 16000, RGBA32Float).samples(2).pageTiled().build().totalSizeView1, 16000ull * 16000 * 32);
}

TEST(TextureLayout, OnlyLargeOddTexturesArePageTiled) {
    // Each shape fails in its own way. For instance, 256 x 256 has nothing to pad, 1000 x 63 is
    // one row short of a tile, and 100 x 100 has room for a 64 x 64 depth tile but not for a 128 x
    // 128 stencil tile.
    for (const Shape& shape : {Shape(256, 256), Shape(50, 50), Shape(1000, 63), Shape(100, 100, Depth32Stencil8),
                               Shape(20000, 1).typed(Type1D), Shape(300, 256).sparse(16384)}) {
        EXPECT_FALSE(shape.pageTiled().build().sparseNPOT) << shape.width << " x " << shape.height;
    }
    const zvksTwiddledBlockInfo record = Shape(300, 300, R16Unorm).pageTiled().build().sparseNPOTRecords[0];
    // 16384 bytes hold 2^13 elements of 2 bytes, split into 2^6 across and 2^7 down.
    EXPECT_EQ(record.tileShape(), (TileShape{6, 7}));
    EXPECT_EQ(record.pagesPerTile, 1);
    EXPECT_EQ(Shape(300, 300, ASTC_4x4_Unorm).typed(TypeCube).pageTiled().build().sparseNPOTRecords[0].paddedAddressing,
              2);
}

// A page holds 2^k elements of each plane; the width takes the smaller half of k.
TEST(TextureLayout, EachPlaneAndLayerKindHasItsOwnPageTiles) {
    const Texture depthStencil = Shape(300, 300, Depth32Stencil8).pageTiled().build();
    ASSERT_TRUE(depthStencil.sparseNPOT);
    // Depth has 4 bytes and so 2^12 elements to a page, stencil 1 byte and 2^14. Both planes pad
    // the width of 300 to 2^9.
    for (const auto& [plane, bytes, tileLog2] : {std::tuple(0, 4u, 6u), std::tuple(1, 1u, 7u)}) {
        const zvksTwiddledBlockInfo& record = depthStencil.sparseNPOTRecords[plane];
        EXPECT_EQ(std::tuple(record.bytesPerElement, record.tileShape(), record.pagesPerTile, record.widthLog2),
                  std::tuple(bytes, (TileShape{tileLog2, tileLog2}), 1, 9))
            << plane;
    }

    // Faces count as layers, so two cubes make 12, and a volume counts its depth.
    const std::pair<Shape, uint16_t> layers[] = {
        {Shape(300, 300), 1},
        {Shape(300, 300).typed(TypeCube), 6},
        {Shape(300, 300).typed(TypeCubeArray, 2), 12},
        {Shape(300, 300).typed(Type2DArray, 3), 3},
        {Shape(300, 300).volume(5), 5},
    };
    for (const auto& [shape, count] : layers) {
        EXPECT_EQ(shape.pageTiled().build().sparseNPOTRecords[0].depthOrLayers, count) << count;
    }
}

TEST(TextureLayout, SizesAndAlignments) {
    struct Case {
        Shape shape;
        uint64_t size, alignment;
    };
    // The last row of a linear texture ends with its pixels, hence 2 * 64 + 40, but layers round 3
    // * 64 up to 256. A second plane starts on a 16384-byte boundary. A mip chain of 22144 bytes
    // rounds up to 32768 once it is repeated per layer. Lossy62 stores each 16 x 16 block in 640
    // of its 1024 bytes. The last sparse case takes 8 bytes for each of the 2048 pages in a layer.
    const Case cases[] = {
        {Shape(10, 3).pitch(64), 2 * 64 + 40, 16},
        {Shape(10, 3).pitch(64).typed(Type2DArray, 2), 2 * 256, 128},
        {Shape(40000, 1).typed(TypeTextureBuffer), 160000, 16},
        {Shape(10, 3, BGR10_XR_A8_2Plane), 16384 + 2 * 16 + 10, 16},
        {Shape(8, 8).typed(Type2DArray, 3), 3 * 256, 128},
        {Shape(64, 64).mipmapped(), 22144, 128},
        {Shape(64, 64).mipmapped().typed(Type2DArray, 3), 3 * 32768, 16384},
        {Shape(64, 64).typed(TypeCubeArray, 2), 12 * 16384, 16384},
        {Shape(8, 8).volume(5), 5 * 256, 128},
        {Shape(64, 64).compressed(), 16384 + 128, 128},
        {Shape(64, 64, Depth32Stencil8).compressed(), 32768 + 4096 + 128, 128},
        {Shape(33, 17).compressed(Footprint::Lossy62), 3 * 2 * 640 + 128, 128},
        {Shape(256, 256).sparse(65536).typed(TypeCube), 6 * 2048, 65536},
        {Shape(2048, 4096).sparse(16384).typed(Type2DArray, 3), 3 * 2048 * 8, 16384},
    };
    for (const Case& c : cases) {
        const Texture texture = c.shape.build();
        // The streamed difference is the index of the failing case in the table.
        EXPECT_EQ(texture.totalSize, c.size) << &c - cases;
        EXPECT_EQ(texture.getBaseAlignment(), c.alignment) << &c - cases;
    }
}

TEST(TextureLayout, RowPitches) {
    EXPECT_EQ(Shape(3, 2, YUY2_RGB).used(NVXTextureUsage::ShaderRead).build().getStride(kMemory), 16u);
    // A requested linear order keeps rows tight at 3 * 2 bytes, while the texture buffer below
    // rounds the same row up to 16.
    EXPECT_EQ(Shape(3, 2, RG8Unorm).with(&Shape::requestedOrder, Order::Linear).build().getStride(kMemory), 6u);
    EXPECT_EQ(Shape(3, 1, RG8Unorm).typed(TypeTextureBuffer).build().getStride(kMemory), 16u);
    // This texture is not linear, so it has no row pitch to report.
    EXPECT_EQ(Shape(64, 64).build().getStride(kGPU), 0u);

    const Texture buffer = Shape(40000, 1).typed(TypeTextureBuffer).build();
    EXPECT_EQ(buffer.getStride(kMemory), 160000u);
    // In memory the buffer is one long row, but the hardware is given rows of 4096 bytes, or 1024
    // pixels.
    EXPECT_EQ(buffer.getHardwareStride(), 4096u);

    const Texture tiles = Shape(33, 17, RG10X12Unorm).compressed(Footprint::Lossy50).build();
    // 33 pixels reach into three blocks of 16, each stored in 384 bytes. The hardware stride
    // counts the blocks, not the bytes.
    EXPECT_EQ(tiles.getStride(kMemory), 3 * 384u);
    EXPECT_EQ(tiles.getHardwareStride(), 3u);
}

TEST(TextureLayout, AddressesOfSlicesLevelsAndPlanes) {
    Texture cubes = Shape(64, 64).mipmapped().typed(TypeCubeArray, 2).build();
    std::vector<uint8_t> memory(cubes.totalSizeView1);
    // Before bind there is no CPU address to give. Afterwards CPU and GPU addresses use the same
    // offset from their own base.
    EXPECT_EQ(cubes.getCPUPtr(7, 1), nullptr);
    cubes.bind(memory.data(), 0x100000);
    EXPECT_EQ(cubes.getGPUVirtualAddress(7, 1), 0x100000u + 7 * 32768 + 16384);
    EXPECT_EQ(cubes.getCPUPtr(7, 1), &memory[7 * 32768 + 16384]);
    // A layer of a cube array is a whole cube here, six faces of 32768 bytes.
    EXPECT_EQ(cubes.getGPULayerSize(), 6 * 32768u);

    // Each depth slice carries its own chain of 256 + 3 * 128 = 640 bytes, so level 1 of slice 3
    // lies 256 bytes into the fourth chain.
    EXPECT_EQ(Shape(8, 8).volume(8).mipmapped().build().getGPUVirtualAddress(0, 1, 3), 3 * 640u + 256);
    // The stencil plane begins at the next 16384-byte boundary after depth, and its 64-byte layers
    // round up to 128.
    EXPECT_EQ(Shape(8, 8, Depth32Stencil8).typed(Type2DArray, 3).build().getGPUVirtualAddress(2, 0, 0, 1),
              16384u + 2 * 128);
    EXPECT_EQ(Shape(256, 256).sparse(16384).typed(TypeCubeArray, 2).build().getGPUVirtualAddress(7), 7 * 2048u);
    EXPECT_EQ(Shape(256, 256).sparse(16384).volume(4).build().getGPUVirtualAddress(0, 0, 3), 3 * 2048u);
}

// A linear cube has no mip chain to size its faces by: like the layers of a linear array, each face takes its rows,
// rounded to 128 bytes, and a layered pass, storing and loading, steps from face to face by as much.
TEST(TextureLayout, LinearCubesGiveEachFaceItsOwnRows) {
    using Memory = PBEStateEncoderGen8::StateFields::Memory;
    constexpr uint64_t kFaceBytes = 256;  // 3 rows of 64 bytes
    const Texture cube = Shape(10, 3).pitch(64).typed(TypeCube).build();
    EXPECT_EQ(cube.totalSize, 6 * kFaceBytes);
    for (uint32_t face = 0; face < 6; ++face) {
        EXPECT_EQ(cube.getGPUVirtualAddress(face), face * kFaceBytes) << face;
        const auto attachment = cube.attachmentPBEState({.slice = face});
        // The field holds the address in units, so it is scaled back before comparing.
        EXPECT_EQ(Memory::kAddress.get(attachment.memory) * kImageAddressUnit, face * kFaceBytes) << face;
    }
    const auto layered = cube.attachmentPBEState({.renderTargetArrayLength = 6});
    // The stride is stored in units of 128 bytes, less one: 256 bytes become 1.
    EXPECT_EQ(ImageExtensionWord::kLayerStrideMinusOne.get(layered.extension), kFaceBytes / 128 - 1);
    // The load reads the cube as an array of its faces, so its third word has to be read, and step as the store does.
    const ImageStateFields load = encodeAttachmentImageState(cube.hardwareImage(), 0);
    EXPECT_TRUE(ImageStateFields::Memory::kExtended.get(load.memory));
    EXPECT_EQ(ImageExtensionWord::kLayerStrideMinusOne.get(load.extension), kFaceBytes / 128 - 1);
    EXPECT_EQ(ImageExtensionWord::kLastLayer.get(load.extension), 5u);

    const Texture cubes = Shape(10, 3).pitch(64).typed(TypeCubeArray, 2).build();
    EXPECT_EQ(cubes.totalSize, 12 * kFaceBytes);
    EXPECT_EQ(cubes.getGPUVirtualAddress(7), 7 * kFaceBytes);
    const ImageStateFields loads = encodeAttachmentImageState(cubes.hardwareImage(), 0);
    EXPECT_EQ(ImageExtensionWord::kLayerStrideMinusOne.get(loads.extension), kFaceBytes / 128 - 1);
    // The load sees both cubes as one array of 12 faces, so the last index is 11.
    EXPECT_EQ(ImageExtensionWord::kLastLayer.get(loads.extension), 11u);
}

// Each level must have room for its blocks before the next begins.
TEST(TextureLayout, NoLevelIsSmallerThanItsContents) {
    for (NVXPixelFormat format : {R8Unorm, R16Unorm, Depth32Float, RGBA16Float, BC1_RGBA, ASTC_10x6_Unorm}) {
        for (uint32_t width = 1; width < 5000; width = width * 3 + 1) {
            for (uint32_t height = 2; height < 5000; height = height * 5 / 2) {
                const Shape shape = Shape(width, height, format).mipmapped();
                // The three builds start from the same shape, so each size is checked in its
                // default, twiddled and page-tiled layout.
                for (const Texture& texture : {shape.build(), shape.twiddled().build(), shape.pageTiled().build()}) {
                    const Offsets offsets = levelOffsets(texture, kMemory);
                    // Reading level + 1 is valid for the last level too, because the offsets end
                    // with the end of the chain.
                    for (uint32_t level = 0; level < texture.mipChainLength; ++level) {
                        ASSERT_GE(offsets[level + 1] - offsets[level], uint64_t{texture.widthInBlocks(level)} *
                                                                           texture.heightInBlocks(level) *
                                                                           texture.elementBytes())
                            << uint64_t(format) << ": " << width << " x " << height << ", level " << level;
                    }
                    ASSERT_LE(offsets.back(), texture.totalSizeView1);
                }
            }
        }
    }
}

TEST(TextureLayout, CompressedSurfacePlanesLieWhereTheSurfaceHasThem) {
    const Ref<Sarvel> surface = SarvelCreate(videoSurface(322, 130, true));
    const Texture texture = Shape(322, 130, YCbCr8_420_2Plane).on(surface).compressed().build();
    ASSERT_TRUE(texture.valid && texture.isInterchange());
    const auto header = [&](int plane) {
        return SarvelGetBaseAddressOfCompressedTileHeaderRegionOfPlane(surface.get(), plane);
    };
    const auto data = [&](int plane) { return SarvelGetBaseAddressOfPlane(surface.get(), plane); };

    // Nothing is bound, so the address of plane 1 is its distance from plane 0, which the surface
    // gives as a difference of two pointers.
    EXPECT_EQ(texture.getGPUVirtualAddress(0, 3, 0, 1), uint64_t(data(1) - data(0)));
    EXPECT_EQ(texture.getMetadataDistance(kMemory), uint64_t(header(0) - data(0)));
    EXPECT_EQ(texture.compressionMetadata->planeSpacing, uint64_t(header(1) - header(0)));
    EXPECT_LE(texture.totalSizeView1, SarvelGetAllocSize(surface.get()));
    // At 4:2:0 the second plane is 161 elements wide, which reaches into an eleventh block of 16.
    EXPECT_EQ(texture.getHardwareStride(1), 11u);
}

TEST(SparseTexture, Tiers) {
    struct Case {
        Shape shape;
        SparseTier tier;
        Order order;
        uint32_t pageSize, tileWidth, tileHeight;
    };
    const Shape writable = Shape(256, 256).used(NVXTextureUsage::ShaderWrite);
    // The same writable shape gets a page table through sparse() and a residency map through
    // placed(), where the page size comes out as 16384 even when 65536 is asked for. Without
    // shader writes, the placed BC1 texture keeps a page table. Lossy50 doubles the tile to 128 x
    // 64, since half of its 32768 bytes fill one page.
    const Case cases[] = {
        {writable.sparse(65536), SparseTier::PageTable, Order::Twiddled, 65536, 128, 128},
        {Shape(256, 256, BC1_RGBA).placed(16384), SparseTier::PageTable, Order::Twiddled, 16384, 256, 128},
        {writable.placed(65536), SparseTier::ResidencyMap, Order::Tiled, 16384, 64, 64},
        // 64 x 32 blocks of 4 x 4 pixels.
        {Shape(1024, 1024, BC1_RGBA).used(NVXTextureUsage::ShaderWrite).placed(16384), SparseTier::ResidencyMap,
         Order::Tiled, 16384, 256, 128},
        {writable.placed(65536).compressed(Footprint::Lossy50), SparseTier::ResidencyMap, Order::Tiled, 16384, 128, 64},
        // A footprint asked for where shader writes refuse compression leaves every level at its full size.
        {writable.placed(65536).with(&Shape::compressionSettings, {.footprint = Footprint::Lossy50}),
         SparseTier::ResidencyMap, Order::Tiled, 16384, 64, 64},
        {Shape(256, 1).typed(Type1D).placed(65536), SparseTier::ResidencyMap, Order::Tiled, 16384, 64, 64},
        {Shape(256, 1).typed(TypeTextureBuffer).placed(65536), SparseTier::ResidencyMap, Order::Linear, 16384, 64, 64},
    };
    for (const Case& c : cases) {
        const Texture t = c.shape.build();
        EXPECT_EQ(std::tuple(t.sparseTier, t.memoryOrder, t.sparsePageSize, t.sparseTileWidth, t.sparseTileHeight),
                  std::tuple(c.tier, c.order, c.pageSize, c.tileWidth, c.tileHeight))
            << &c - cases;
        EXPECT_EQ(t.residencyTexture != nullptr, c.tier == SparseTier::ResidencyMap);
        // A residency map's tile is what one 16 KiB page of the level holds.
        if (c.tier == SparseTier::ResidencyMap) {
            const uint64_t blocks = uint64_t{t.sparseTileWidth / t.blockWidth} * (t.sparseTileHeight / t.blockHeight);
            const bool isStoredLossy = t.hasCompressedLevels() && t.compressionSettings.isLossy();
            // The shift by one fits because the lossy case in the table is Lossy50; another ratio
            // would need another factor.
            EXPECT_EQ(blocks * t.elementBytes() >> isStoredLossy, 16384u) << &c - cases;
        }
    }
}

// The pages of every level above the tail are mapped with level 0's tile. Where level 0 is stored lossy, so is each of
// those levels: one at least a page's tile in both directions is at least a macroblock in both, whatever its samples.
TEST(SparseTexture, LevelsAboveTheTailOfALossyResidencyMapTextureAreStoredLossy) {
    int lossyTextures = 0;
    for (const NVXPixelFormat format : {R8Unorm, R16Unorm, RGBA8Unorm, RG32Float, RGBA32Float}) {
        for (const uint32_t samples : {1u, 2u, 4u, 8u}) {
            for (uint32_t width = 1; width < 5000; width = width * 3 / 2 + 1) {
                for (uint32_t height = 1; height < 5000; height = height * 5 / 3 + 1) {
                    Shape shape = Shape(width, height, format).used(NVXTextureUsage::ShaderWrite);
                    if (samples > 1) shape = shape.samples(samples);
                    const Texture t = shape.mipmapped().placed(16384).compressed(Footprint::Lossy75).build();
                    // Many shapes in the sweep are too small or end up in another tier. They are
                    // skipped, and the count after the loops makes sure that enough remain for the
                    // test to mean something.
                    if (!t.valid || t.sparseTier != SparseTier::ResidencyMap || !t.hasCompressedLevels()) continue;
                    ++lossyTextures;
                    // The tail may begin past the last level, so it is capped at the length of the
                    // chain.
                    const uint32_t tail = std::min(t.firstMipInTail(true), t.mipChainLength);
                    ASSERT_GE(t.compressedLevelCount(), tail)
                        << uint64_t(format) << ", " << samples << " samples, " << width << " x " << height;
                }
            }
        }
    }
    EXPECT_GT(lossyTextures, 1000);
}

TEST(SparseTexture, ResidencyMapHasATexelForEachTile) {
    const Texture texture = Shape(288, 96).used(NVXTextureUsage::ShaderWrite).mipmapped().placed(16384).build();
    const Texture& map = *texture.residencyTexture;
    // Tiles of 64 x 64 round 288 x 96 up to 5 x 2 texels, and a width of 5 makes three levels: 5,
    // 2 and 1.
    EXPECT_EQ(std::tuple(map.pixelFormat, map.width, map.height, map.levelCount), std::tuple(R8Uint, 5u, 2u, 3u));
    // Tiles of 256 x 128 pixels.
    const Texture blocks = Shape(1024, 1024, BC1_RGBA).used(NVXTextureUsage::ShaderWrite).placed(16384).build();
    EXPECT_EQ(std::tuple(blocks.residencyTexture->width, blocks.residencyTexture->height), std::tuple(4u, 8u));
    // The share of the map that the texture really covers: 288 of 320 pixels across, 96 of 128
    // down.
    EXPECT_EQ(map.residencyCoverage, (std::array{0.9f, 0.75f}));

    // The slices of a volume count towards the map's levels.
    const Texture volume =
        Shape(256, 64).volume(40).used(NVXTextureUsage::ShaderWrite).mipmapped().placed(16384).build();
    const Texture& volumeMap = *volume.residencyTexture;
    // Tiles are one slice deep, so the map keeps the depth of 40, and that, not the width of 4,
    // gives six levels.
    EXPECT_EQ(std::tuple(volumeMap.width, volumeMap.height, volumeMap.depth, volumeMap.levelCount),
              std::tuple(4u, 1u, 40u, 6u));

    const Texture buffer = Shape(40000, 1).typed(TypeTextureBuffer).placed(16384).build();
    EXPECT_EQ(buffer.residencyTexture->pixelFormat, RGBA32Uint);
    EXPECT_EQ(buffer.residencyTexture->bytesPerRow, 256u * 16);
}

TEST(SparseTexture, MipTail) {
    const Texture square = Shape(256, 256).mipmapped().sparse(65536).build();
    // Pages hold 128 x 128 pixels, so level 1 fills one and level 2, of 64 x 64, is the first that
    // does not.
    EXPECT_EQ(square.firstMipInTail(false), 2u);
    EXPECT_EQ(square.tailSize(false, true), 65536u);
    // Four pages of level 0 and one of level 1 come first, then levels 2 and 3 within the tail.
    EXPECT_EQ(square.getLevelOffset(kGPU, 4), 5 * 65536u + 16384 + 4096);
    // With no smaller level, the answer is one past the last level.
    EXPECT_EQ(Shape(256, 256).sparse(65536).build().firstMipInTail(false), 1u);

    // Levels 1 and 2 fill pages, but are lower than a tile.
    const Texture flat = Shape(1024, 64).volume(8).mipmapped().sparse(16384).build();
    // With true, a level must be at least a tile of 64 x 64 in both directions, which level 1, of
    // 512 x 32, is not. With false, filling a page is enough, and level 3 is the first that falls
    // short.
    EXPECT_EQ(flat.firstMipInTail(true), 1u);
    EXPECT_EQ(flat.firstMipInTail(false), 3u);
    // Depth halves too: level 1 has four slices of 65536 bytes, level 2 has two of 16384, and the
    // rest share one page.
    EXPECT_EQ(flat.tailSize(true, false), 4 * 65536u + 2 * 16384 + 16384);

    const Texture firstTier = Shape(256, 256).used(NVXTextureUsage::ShaderWrite).mipmapped().placed(65536).build();
    // Both sizes are two pages, first in the 65536 bytes asked for, then in the 16384 this tier
    // works with.
    EXPECT_EQ(firstTier.tailSize(true, false), 2 * 65536u);
    EXPECT_EQ(firstTier.tailSize(true, true), 2 * 16384u);

    // A texture that is not sparse has no tail to map.
    EXPECT_EQ(Shape(256, 256).mipmapped().build().tailSize(true, false), 0u);
}

TEST(SparseTexture, ElementsWithoutWholeBytesHaveNoTail) {
    const Ref<Sarvel> surface = SarvelCreate({.planes = {{64, 64, 2, 0, SarvelAddressFormat::Twiddled}}});
    const Texture texture = Shape(64, 64, R10Packed).on(surface).mipmapped().sparse(16384).build();
    ASSERT_TRUE(texture.valid);
    // The tail begins past level 0 even though its size is reported as zero, so callers must not
    // take the level alone as a sign of a tail.
    EXPECT_EQ(texture.firstMipInTail(true), 1u);
    EXPECT_EQ(texture.tailSize(true, false), 0u);
}

TEST(SparseTexture, OffsetsWithinTheTail) {
    MipTailGeometry tail{.firstTailLevel = 1, .width = 66, .height = 66, .block = {4, 4}, .elementBytes = 16};
    // Levels before the tail give zero, just as its first level does.
    EXPECT_EQ(get_level_offset_within_tail(0, tail), 0u);
    EXPECT_EQ(get_level_offset_within_tail(1, tail), 0u);
    // Levels 1 to 4 are 33, 16, 8 and 4 pixels wide, so 9, 4, 2 and 1 blocks. The 9 pad to 16 and
    // take 16 * 16 * 16 = 4096 bytes; the last two levels are raised to 128.
    EXPECT_EQ(get_level_offset_within_tail(5, tail), 4096u + 256 + 128 + 128);
    tail.powerOfTwoLevels = true;
    // Now the sides come from the padded base and are 16, 8, 4 and 2 blocks, so level 2 takes 8 *
    // 8 * 16 = 1024 bytes instead of 256.
    EXPECT_EQ(get_level_offset_within_tail(5, tail), 4096u + 1024 + 256 + 128);
}

}  // namespace
}  // namespace ZVK::TextureTesting

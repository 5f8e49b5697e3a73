#include "encoders/blit/zvka_blit_sparse_geometry.h"

#include "encoders/blit/zvka_blit_sparse_context.h"

#include <gmock/gmock.h>

#include <set>

#include "tests/resources/texture_core_support.h"

namespace {

using namespace ZVK;
using testing::ElementsAre;

constexpr uint32_t k16K = 16384;

// A row of 4096 16-byte elements, on 16 KiB pages, with all its 13 levels.
SparsePageTableGeometry::Shape longRow() {
    return {.pageSize = k16K,
            .width = 4096,
            .height = 1,
            .blockWidth = 1,
            .blockHeight = 1,
            .elementBytes = 16,
            .levelCount = 13};
}

SparseInputsRequest requestFor(const SparsePageTableGeometry::Shape& shape, uint32_t level, uint32_t slice,
                               std::array<uint32_t, 4> region, bool clip = true, uint32_t requestedPageSize = k16K) {
    const SparsePageTableGeometry geometry(shape);
    return {.pageSize = shape.pageSize,
            .width = shape.width,
            .height = shape.height,
            .blockWidth = shape.blockWidth,
            .blockHeight = shape.blockHeight,
            .elementBytes = shape.elementBytes,
            .levelCount = shape.levelCount,
            .hardwareTailLevel = geometry.hardwareTailLevel(),
            .apiTailLevel = geometry.apiTailLevel(requestedPageSize),
            .slice = slice,
            .level = level,
            .isASTC = false,
            .x = region[0],
            .y = region[1],
            .regionWidth = region[2],
            .regionHeight = region[3],
            .clip = clip};
}

ZVKSparseTextureConstInputs inputsFor(const SparseInputsRequest& request) {
    ZVKSparseTextureConstInputs record{};
    zvkCalcSparseInputs(request, record);
    return record;
}

std::pair<uint64_t, uint64_t> regionBytes(const ZVKSparseTextureConstInputs& record) {
    uint64_t start = 0, end = 0;
    get_sstt_gpu_va_region_offset(record, &start, &end);
    return {start, end};
}

TEST(SparseGeometry, ALongRowOwnsFourTwoAndOneEntriesAndATailOfTwoPages) {
    const SparsePageTableGeometry geometry(longRow());
    EXPECT_EQ(geometry.blocksPerPageLog2(), 10u);
    EXPECT_EQ(geometry.hardwareTailLevel(), 3u);
    EXPECT_EQ(geometry.apiTailLevel(k16K), 0u);  // a single row is lower than any tile
    EXPECT_THAT((std::array{geometry.entriesBefore(1), geometry.entriesBefore(2), geometry.entriesBefore(3)}),
                ElementsAre(4u, 6u, 7u));
    // Levels 3 to 12 hold 8192, 4096, ... 16 bytes, the smallest four rounded up to 128.
    EXPECT_EQ(geometry.tailSize(), 16640u);
    EXPECT_TRUE(geometry.hasTwoTailPages());
    EXPECT_EQ(geometry.entriesPerSlice(), 256u);
}

TEST(SparseGeometry, ATailOfTwoPagesAddsAnXBitAndAColumnToClippedRequests) {
    const ZVKSparseTextureConstInputs clipped = inputsFor(requestFor(longRow(), 5, 1, {0, 0, 1, 1}));
    // Level 5 lies in the tail, whose shape is that of level 3: 512 blocks in a tile of 1024 x 1.
    EXPECT_EQ(clipped.baseIndex, 256u + 7u);
    EXPECT_EQ(clipped.xBits, 1u);
    EXPECT_EQ(clipped.yBits, 0u);
    EXPECT_EQ(clipped.tileWidthLog2, 10u);
    EXPECT_EQ(clipped.tileHeightLog2, 0u);
    EXPECT_EQ(clipped.width, 2u);
    EXPECT_EQ(clipped.height, 1u);
    // Entry 263 is the eighth of the second group, which starts 2 KiB in.
    EXPECT_EQ(regionBytes(clipped), (std::pair<uint64_t, uint64_t>(4 * (512 + 7), 4 * (512 + 8) + 4)));

    const ZVKSparseTextureConstInputs placed = inputsFor(requestFor(longRow(), 5, 0, {1, 0, 1, 1}, false));
    EXPECT_EQ(placed.originX, 1u);
    EXPECT_EQ(placed.width, 1u);  // an unclipped request is taken as it stands
}

TEST(SparseGeometry, ASingleLevelTextureHasNoTail) {
    SparsePageTableGeometry::Shape shape = longRow();
    shape.levelCount = 1;
    const SparsePageTableGeometry geometry(shape);
    EXPECT_EQ(geometry.hardwareTailLevel(), 1u);
    EXPECT_EQ(geometry.tailSize(), 0u);
    EXPECT_EQ(geometry.entriesPerSlice(), 256u);
    // A row is lower than a tile, so the level is the API's tail and a request covers it whole.
    const ZVKSparseTextureConstInputs record = inputsFor(requestFor(shape, 0, 2, {1, 0, 2, 1}));
    EXPECT_EQ(record.baseIndex, 512u);
    EXPECT_EQ(record.xBits, 2u);  // four tiles of 1024 x 1, and no tail column
    EXPECT_EQ(record.originX, 0u);
    EXPECT_EQ(record.width, 4u);
}

TEST(SparseGeometry, SquareTilesGoXFirstAndOddOnesAreTwiceAsWideAsHigh) {
    struct Row {
        uint32_t elementBytes, tileWidth, tileHeight;
        bool xFirst;
    };
    for (const Row& row : {Row{4, 6, 6, true}, Row{8, 6, 5, false}, Row{16, 5, 5, true}, Row{2, 7, 6, false}}) {
        const SparsePageTableGeometry::Shape shape{.pageSize = k16K,
                                                   .width = 1024,
                                                   .height = 1024,
                                                   .blockWidth = 1,
                                                   .blockHeight = 1,
                                                   .elementBytes = row.elementBytes,
                                                   .levelCount = 1};
        const ZVKSparseTextureConstInputs record = inputsFor(requestFor(shape, 0, 0, {0, 0, 1, 1}));
        EXPECT_EQ(record.tileWidthLog2, row.tileWidth) << row.elementBytes;
        EXPECT_EQ(record.tileHeightLog2, row.tileHeight) << row.elementBytes;
        EXPECT_EQ(record.xFirst, row.xFirst) << row.elementBytes;
        EXPECT_EQ(record.xBits, 10 - row.tileWidth);
        EXPECT_EQ(record.yBits, 10 - row.tileHeight);
    }
}

// A chain cut short before any level fits in a page puts the packed tail at level 1, before the API's tail at level 2:
// as where halved levels begin the tail early, the API's tail stands for the packed one. A clipped request at either
// level takes the packed tail whole, and the run of tail pages that an unclipped request names is kept as given; cut
// to a part of level 1's tiles, a request for the whole tail would leave most of its pages out.
TEST(SparseGeometry, APackedTailBeforeTheAPIsTailIsTakenWholeAtEitherLevel) {
    // 766 x 69 blocks of 16 bytes on 64 KiB pages, three levels: 2 MiB, 512 KiB and 128 KiB, none within a page.
    const SparsePageTableGeometry::Shape shape{.pageSize = 65536,
                                               .width = 3061,
                                               .height = 274,
                                               .blockWidth = 4,
                                               .blockHeight = 4,
                                               .elementBytes = 16,
                                               .levelCount = 3};
    const SparsePageTableGeometry geometry(shape);
    ASSERT_EQ(geometry.hardwareTailLevel(), 1u);
    ASSERT_EQ(geometry.apiTailLevel(65536), 2u);  // level 2 is 32 blocks high, below a tile of 64 x 64
    EXPECT_EQ(geometry.tailSize(), 655360u);
    struct Case {
        uint32_t level;
        std::array<uint32_t, 4> region;
        bool clip;
        std::array<uint32_t, 4> expected;  // origin and size in tiles
    };
    const Case cases[] = {
        // Level 1 is 383 x 35 blocks, 6 x 1 tiles, and a tail of many pages adds its second column.
        {1, {0, 0, 2, 1}, true, {0, 0, 7, 1}},
        {2, {0, 0, 1, 1}, true, {0, 0, 7, 1}},
        {2, {5, 0, 4, 1}, false, {5, 0, 4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        const ZVKSparseTextureConstInputs record = inputsFor(requestFor(shape, c.level, 0, c.region, c.clip, 65536));
        EXPECT_EQ(record.baseIndex, 32u);  // level 0 owns 2^(10 + 7 - 12) entries
        EXPECT_EQ(record.xBits, 4u);       // 9 - 6, and one for the tail's second page
        EXPECT_EQ(record.yBits, 0u);
        EXPECT_EQ((std::array{record.originX, record.originY, record.width, record.height}), c.expected);
    }
}

TEST(SparseGeometry, ANarrowTallLevelRescalesTheRegionAndRoundsItsEndUp) {
    // 65 x 1024 elements of 4 bytes: level 1 is 32 wide, so its tile becomes 32 x 128 in place of 64 x 64, while
    // the power-of-two extents still put it before the API's tail.
    const SparsePageTableGeometry::Shape shape{.pageSize = k16K,
                                               .width = 65,
                                               .height = 1024,
                                               .blockWidth = 1,
                                               .blockHeight = 1,
                                               .elementBytes = 4,
                                               .levelCount = 11};
    ASSERT_EQ(SparsePageTableGeometry(shape).apiTailLevel(k16K), 2u);
    const ZVKSparseTextureConstInputs record = inputsFor(requestFor(shape, 1, 0, {0, 1, 1, 2}));
    EXPECT_EQ(record.tileWidthLog2, 5u);
    EXPECT_EQ(record.tileHeightLog2, 7u);
    // Rows 64 to 191 lie in the first two tiles of 128 rows; the level is one tile wide.
    EXPECT_EQ(record.originX, 0u);
    EXPECT_EQ(record.originY, 0u);
    EXPECT_EQ(record.width, 1u);
    EXPECT_EQ(record.height, 2u);
    EXPECT_EQ(record.xBits, 0u);
    EXPECT_EQ(record.yBits, 2u);
    EXPECT_EQ(record.baseIndex, 32u);  // level 0 has 2^(7 + 10 - 12) entries

    // Beyond the level, nothing is left.
    const ZVKSparseTextureConstInputs outside = inputsFor(requestFor(shape, 1, 0, {3, 20, 2, 2}));
    EXPECT_EQ(outside.width * outside.height, 0u);
}

TEST(SparseGeometry, EntriesInterleaveTheCoordinatesAndLieInGroupsOf256) {
    ZVKSparseTextureConstInputs record{};
    record.xBits = 3;
    record.yBits = 1;
    record.xFirst = 1;
    // Bits from 0: x0, y0, x1, x2.
    EXPECT_EQ(get_pte_offset(record, 0b101, 1, 0), 0b1011u);
    EXPECT_EQ(get_pte_offset(record, 0b110, 1, 0), 0b1110u);
    record.xFirst = 0;
    EXPECT_EQ(get_pte_offset(record, 0b110, 1, 0), 0b1101u);  // y0, x0, x1, x2

    record.baseIndex = 255;
    EXPECT_EQ(get_pte_offset(record, 0, 0, 0), 255u);
    EXPECT_EQ(get_pte_offset(record, 0, 1, 0), 512u);  // index 256 starts the second group, 2 KiB on
    EXPECT_EQ(pageTableEntryOffset(256), 2048u);
}

TEST(SparseGeometry, EveryTileOfEveryLevelAndSliceHasAnEntryOfItsOwn) {
    for (const uint32_t elementBytes : {4u, 8u}) {
        const SparsePageTableGeometry::Shape shape{.pageSize = k16K,
                                                   .width = 1000,
                                                   .height = 700,
                                                   .blockWidth = 1,
                                                   .blockHeight = 1,
                                                   .elementBytes = elementBytes,
                                                   .levelCount = 10};
        const SparsePageTableGeometry geometry(shape);
        std::set<uint64_t> offsets;
        size_t tiles = 0;
        for (uint32_t slice = 0; slice < 3; ++slice) {
            for (uint32_t level = 0; level <= geometry.hardwareTailLevel(); ++level) {
                const ZVKSparseTextureConstInputs record =
                    inputsFor(requestFor(shape, level, slice, {0, 0, 0xFFFF, 0xFFFF}));
                for (uint32_t y = 0; y < record.height; ++y) {
                    for (uint32_t x = 0; x < record.width; ++x) {
                        const uint32_t entry = get_pte_offset(record, uint16_t(x), uint16_t(y), 0);
                        offsets.insert(entry);
                        ++tiles;
                        // Inside the slice's own entries.
                        const uint32_t index = (entry & 0xFF) + (entry >> 9 << 8);
                        EXPECT_GE(index, geometry.entriesPerSlice() * slice);
                        EXPECT_LT(index, geometry.entriesPerSlice() * (slice + 1));
                    }
                }
                const auto [start, end] = regionBytes(record);
                EXPECT_EQ((end - start) % 4, 0u);
                EXPECT_GE(end - start, 4u);
            }
        }
        EXPECT_EQ(offsets.size(), tiles) << elementBytes;
        EXPECT_GT(tiles, 3u * 100);
    }
}

using TextureTesting::Shape;

TEST(SparseTail, LevelsOfTheTailLieAtRoundedOffsetsAndThosePastOnePageInTheSecondEntry) {
    Texture texture = Shape(4096, 1, NVXPixelFormat::RGBA32Float).sparse(k16K).mipmapped().build();
    ASSERT_TRUE(texture.valid);
    texture.gpuAddress = 0x40'0000'0000;
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(texture);
    ASSERT_EQ(geometry.hardwareTailLevel(), 3u);

    struct Row {
        uint32_t level;
        uint32_t entry;
        uint32_t offset;
    };
    // 8192, 4096, 2048, 1024, 512, 256, then four levels of 128 bytes; a level before the tail gets the tail's start.
    for (const Row& row : {Row{2, 7, 0}, Row{3, 7, 0}, Row{4, 7, 8192}, Row{5, 7, 12288}, Row{10, 7, 16256},
                           Row{11, 8, 0}, Row{12, 8, 128}}) {
        uint32_t offset = 99, lowOffset = 99;
        const uint64_t entry = BlitUtil::CalcSparseBlockCompressedMiptailParams(texture, 1, row.level, offset);
        EXPECT_EQ(entry, texture.gpuAddress + 4 * (256 * 2 + row.entry)) << row.level;
        EXPECT_EQ(offset, row.offset) << row.level;
        EXPECT_EQ(BlitDispatchContextGen2::CalcLowASTCMipParams(texture, 1, row.level, &lowOffset), entry);
        EXPECT_EQ(lowOffset, offset);
    }
}

TEST(SparseTail, ATextureWithoutPagesGivesTheLevelOfTheSliceAskedFor) {
    Texture texture = Shape(64, 64).typed(NVXTextureType::Type2DArray, 3).mipmapped().build();
    ASSERT_TRUE(texture.valid);
    texture.gpuAddress = 0x40'0000'0000;
    uint32_t offset = 99;
    EXPECT_EQ(BlitUtil::CalcSparseBlockCompressedMiptailParams(texture, 2, 1, offset),
              texture.getGPUVirtualAddress(2, 1));
    EXPECT_NE(texture.getGPUVirtualAddress(2, 1), texture.getGPUVirtualAddress(0, 1));
    EXPECT_EQ(offset, 0u);
}

}  // namespace

namespace {

using TextureTesting::Footprint;

// The page table has an entry for each page of the layout, in the order the layout lays the pages out: a level
// begins at the entry of the page that holds its first byte, a level of the packed tail lies in the tail's page at
// its offset in the layout. A lossy level takes half its bytes, so its pages and those after it come sooner.
TEST(SparseLossyLevels, EachLevelBeginsAtTheEntryOfThePageThatTheLayoutPutsItIn) {
    struct Case {
        Shape shape;
        uint32_t pageSize;
        uint32_t entriesPerSlice, firstTailLevel;
    };
    const Shape big = Shape(4096, 4096).mipmapped();
    const Case cases[] = {
        // Halved: levels of 512, 128, 32, 8 and 2 pages, then the tail from level 5 (128 x 128, 32 KiB).
        {big.sparse(65536).compressed(Footprint::Lossy50), 65536, 768, 5},
        {big.sparse(65536).compressed(Footprint::Lossy75), 65536, 768, 5},
        // Whole: 1024, 256, 64, 16, 4 and 1 pages, the tail from level 6.
        {big.sparse(65536).compressed(), 65536, 1536, 6},
        {big.sparse(65536), 65536, 1536, 6},
        {Shape(1000, 700).mipmapped().sparse(16384).compressed(Footprint::Lossy50), 16384, 256, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        Texture texture = c.shape.build();
        ASSERT_TRUE(texture.valid);
        ASSERT_EQ(texture.sparseTier, SparseTier::PageTable);
        texture.gpuAddress = 0x40'0000'0000;
        const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(texture);
        const uint32_t tail = geometry.hardwareTailLevel();
        EXPECT_EQ(geometry.entriesPerSlice(), c.entriesPerSlice);
        EXPECT_EQ(tail, c.firstTailLevel);
        // Eight bytes of table for each entry of a slice: the table holds every entry the geometry names.
        EXPECT_EQ(uint64_t{geometry.entriesPerSlice()} * 8, texture.getPlaneSize(AddressingView::GPU, 0, false));
        for (uint32_t level = 1; level <= tail; ++level) {
            EXPECT_EQ(uint64_t{geometry.entriesBefore(level)} * c.pageSize,
                      texture.getLevelOffset(AddressingView::GPU, level))
                << level;
        }
        for (uint32_t level = tail; level < texture.mipChainLength; ++level) {
            const uint64_t at = texture.getLevelOffset(AddressingView::GPU, level);
            uint32_t offset = 99;
            const uint64_t entry = BlitUtil::CalcSparseBlockCompressedMiptailParams(texture, 0, level, offset);
            EXPECT_EQ(entry, texture.gpuAddress + pageTableEntryOffset(static_cast<uint32_t>(at / c.pageSize)))
                << level;
            EXPECT_EQ(offset, at % c.pageSize) << level;
            EXPECT_LT(entry, texture.gpuAddress + texture.getPlaneSize(AddressingView::GPU, 0, false)) << level;
        }
    }
}

}  // namespace

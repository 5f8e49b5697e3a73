#include "command/zvka_sparse_texture_mapping.h"

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <nuvra/nuvra.h>

#include "resources/zvka_texture.h"
#include "support/zvks_bytes.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

struct PageRun {
    uint32_t first, count, target;
    friend bool operator==(const PageRun&, const PageRun&) = default;
};

void PrintTo(const PageRun& run, std::ostream* out) {
    *out << "{" << run.first << ", " << run.count << ", " << run.target << "}";
}

struct WrittenRecord {
    uint32_t kind, size, firstResource, secondResource;
    std::vector<uint32_t> firstWords;
    std::vector<PageRun> runs;
};

WrittenRecord readRecord(std::span<const uint8_t> bytes) {
    const auto word = [&](size_t offset) { return loadUnaligned<uint32_t>(&bytes[offset]); };
    WrittenRecord record{word(0), word(4), word(8), word(12), {}, {}};
    for (uint32_t i = 0; i < word(16); ++i) {
        const size_t entry = kMappingRecordHeaderBytes + kMappingEntryBytes * i;
        record.firstWords.push_back(word(entry));
        record.runs.push_back({word(entry + 4), word(entry + 8), word(entry + 12)});
    }
    return record;
}

// A 2D level of `tilesAcross` x `tilesDown` page tiles, from page `levelBase` of its only layer.
SparseLevelPages level2D(SparsePageArrangement arrangement, uint64_t tilesAcross, uint64_t tilesDown,
                         uint64_t levelBase = 0) {
    SparseLevelPages pages;
    pages.arrangement = arrangement;
    pages.tilesAcross = pages.rowLength = tilesAcross;
    pages.tilesDown = tilesDown;
    pages.sparsePagesAcross = (tilesAcross + arrangement.across - 1) / arrangement.across;
    pages.sparsePagesDown = (tilesDown + arrangement.down - 1) / arrangement.down;
    pages.levelBase = levelBase;
    pages.endLayer = 1;
    return pages;
}

constexpr SparsePageArrangement kSquare64{2, 2, 65536};
constexpr SparsePageArrangement kPage16{1, 1, 16384};

WrittenRecord update(const SparseLevelPages& pages, NVXRegion region, uint32_t heapOffset, bool map = true) {
    const auto window =
        SparsePageWindow::clamp(pages, region.origin.x, region.origin.y, region.size.width, region.size.height);
    const uint64_t maxEntries = maxUpdateEntries(pages, window);
    std::vector<uint8_t> bytes(SparseMappingRecordWriter::sizeFor(maxEntries), 0xAB);
    SparseMappingRecordWriter writer(bytes.data(), kUpdateMappingRecordKind, maxEntries, 7, 9);
    writeUpdateEntries(pages, window, map, heapOffset, writer);
    writer.finish();
    return readRecord(bytes);
}

// The bytes of the record that copies `sourceWindow` of `source` to `destinationWindow` of `destination`, in a buffer
// of the size that the bound on its entries gives, filled with 0xAB before; and that bound.
struct CopyRecordBytes {
    uint64_t maxEntries;
    std::vector<uint8_t> bytes;
};
CopyRecordBytes copyRecord(const SparseLevelPages& source, const SparsePageWindow& sourceWindow,
                           const SparseLevelPages& destination, const SparsePageWindow& destinationWindow) {
    CopyRecordBytes record{maxCopyEntries(source, sourceWindow, destination), {}};
    record.bytes.assign(SparseMappingRecordWriter::sizeFor(record.maxEntries), 0xAB);
    SparseMappingRecordWriter writer(record.bytes.data(), kCopyMappingRecordKind, record.maxEntries, 3, 4);
    writeCopyEntries(source, sourceWindow, destination, destinationWindow, writer);
    writer.finish();
    return record;
}

TEST(SparseTextureMapping, SquarePagesMapTheirQuartersInMortonOrder) {
    // One 64 KiB sparse page of 2 x 2 tiles from heap offset 3: heap pages 12, 13 above 14, 15.
    const WrittenRecord one = update(level2D(kSquare64, 8, 8, 5), {{0, 0, 0}, {1, 1, 1}}, 3);
    EXPECT_EQ(one.kind, 16u);
    EXPECT_EQ(one.size, 20u + 16 * 4);
    EXPECT_EQ(one.firstResource, 7u);
    EXPECT_EQ(one.secondResource, 9u);
    EXPECT_THAT(one.firstWords, ElementsAre(1, 1));
    EXPECT_THAT(one.runs, ElementsAre(PageRun{12, 2, 5}, PageRun{14, 2, 8 + 5}));

    // Three tiles across: the last run of each page row is one page. Within the 4 x 2 block of two sparse pages the
    // heap pages interleave column bit, row bit, column bit: (2, 0) is 4 and (2, 1) is 6.
    const WrittenRecord odd = update(level2D(kSquare64, 3, 2), {{0, 0, 0}, {2, 1, 1}}, 0, false);
    EXPECT_THAT(odd.firstWords, ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(odd.runs, ElementsAre(PageRun{0, 2, 0}, PageRun{4, 1, 2}, PageRun{2, 2, 3}, PageRun{6, 1, 5}));
}

TEST(SparseTextureMapping, SmallPagesMapARowAtATime) {
    const WrittenRecord rows = update(level2D(kPage16, 4, 4), {{1, 1, 0}, {3, 2, 1}}, 10);
    EXPECT_EQ(rows.size, 20u + 16 * 6);
    EXPECT_THAT(rows.runs, ElementsAre(PageRun{10, 3, 4 + 1}, PageRun{13, 3, 8 + 1}));

    // Clamped to the level: of a region that starts at column 3 only one column is left.
    const WrittenRecord clamped = update(level2D(kPage16, 4, 4), {{3, 3, 0}, {UINT64_MAX, UINT64_MAX, 1}}, 0);
    EXPECT_THAT(clamped.runs, ElementsAre(PageRun{0, 1, 12 + 3}));
}

TEST(SparseTextureMapping, LayersAndRowsPastTheTilesAdvanceTheHeap) {
    // Two layers 100 pages apart; the second sparse-page row has one page row left of its two.
    SparseLevelPages pages = level2D(kSquare64, 2, 3);
    pages.layerPages = 100;
    pages.firstLayer = 1;
    pages.endLayer = 3;
    const WrittenRecord record = update(pages, {{0, 0, 0}, {1, 2, 1}}, 0);
    EXPECT_EQ(record.size, 20u + 16 * 2 * 4 * 2);
    EXPECT_THAT(record.runs, ElementsAre(PageRun{0, 2, 100}, PageRun{2, 2, 102}, PageRun{4, 2, 104},  // layer 1
                                         PageRun{8, 2, 200}, PageRun{10, 2, 202}, PageRun{12, 2, 204}));
}

TEST(SparseTextureMapping, EveryPageTileOfALevelMapsOnceToItsOwnHeapPage) {
    // Applied to a model page table, the runs of a whole odd-sized level map each of its page tiles exactly once, to
    // a heap page of its own inside the sparse pages that the operation names.
    for (const NVXSparsePageSize size :
         {NVXSparsePageSize::Size16, NVXSparsePageSize::Size64, NVXSparsePageSize::Size256}) {
        const SparsePageArrangement arrangement = sparsePageArrangement(size, false, false).value();
        SCOPED_TRACE(arrangement.sparsePageBytes);
        const SparseLevelPages pages = level2D(arrangement, 7, 5, 3);
        constexpr uint32_t kHeapOffset = 2;
        const WrittenRecord record =
            update(pages, {{0, 0, 0}, {pages.sparsePagesAcross, pages.sparsePagesDown, 1}}, kHeapOffset);

        std::map<uint32_t, uint32_t> heapPageOfTile;
        std::set<uint32_t> heapPages;
        for (const PageRun& run : record.runs) {
            for (uint32_t i = 0; i < run.count; ++i) {
                EXPECT_TRUE(heapPageOfTile.emplace(run.target + i, run.first + i).second) << "tile " << run.target + i;
                EXPECT_TRUE(heapPages.insert(run.first + i).second) << "heap page " << run.first + i;
            }
        }
        const uint32_t tilesPerSparsePage = arrangement.across * arrangement.down;
        const auto sparsePages = static_cast<uint32_t>(pages.sparsePagesAcross * pages.sparsePagesDown);
        std::set<uint32_t> expectedTiles;
        for (uint32_t row = 0; row < 5; ++row) {
            for (uint32_t column = 0; column < 7; ++column) expectedTiles.insert(3 + row * 7 + column);
        }
        std::set<uint32_t> mappedTiles;
        for (const auto& [tile, heapPage] : heapPageOfTile) mappedTiles.insert(tile);
        EXPECT_EQ(mappedTiles, expectedTiles);
        EXPECT_GE(*heapPages.begin(), kHeapOffset * tilesPerSparsePage);
        EXPECT_LT(*heapPages.rbegin(), (kHeapOffset + sparsePages) * tilesPerSparsePage);
    }
}

TEST(SparseTextureMapping, CopiesPairRowsWhileBothLevelsHaveThem) {
    const SparseLevelPages source = level2D(kSquare64, 8, 8, 40);
    SparseLevelPages destination = level2D(kSquare64, 6, 3, 7);
    destination.layerPages = 50;
    destination.firstLayer = destination.endLayer = 2;
    ++destination.endLayer;
    const auto sourceWindow = SparsePageWindow::clamp(source, 1, 0, 2, 4);
    const auto destinationWindow = SparsePageWindow::clamp(destination, 2, 1, 2, 4);
    const auto [maxEntries, bytes] = copyRecord(source, sourceWindow, destination, destinationWindow);
    EXPECT_EQ(maxEntries, 8u);
    const WrittenRecord record = readRecord(bytes);
    EXPECT_EQ(record.kind, 17u);
    // Source columns 2 to 6, destination columns 4 to 6: runs of two. The destination has one page row from row 2.
    EXPECT_THAT(record.runs, ElementsAre(PageRun{40 + 2, 2, 2 * 6 + 100 + 7 + 4}));
    EXPECT_THAT(std::span(bytes).subspan(36), testing::Each(0));
}

// A packed level keeps two page tiles of a column in each page. Copied tile by tile onto a level of whole page tiles,
// each destination tile takes the page that holds its source tile; copied back, each destination page takes the page
// of the first tile of the copy that lies in it. Either way the record has room for an entry per tile.
TEST(SparseTextureMapping, CopiesBetweenPackedAndWholeTileLevelsPairTheirTiles) {
    SparseLevelPages packed = level2D(kPage16, 1, 16, 40);
    packed.rowShift = 1;
    packed.levelEnd = 48;
    const SparseLevelPages whole = level2D(kPage16, 1, 16, 100);
    const auto runs = [](const SparseLevelPages& source, const SparseLevelPages& destination, uint64_t y) {
        const auto [maxEntries, bytes] = copyRecord(source, SparsePageWindow::clamp(source, 0, y, 1, 4), destination,
                                                    SparsePageWindow::clamp(destination, 0, 0, 1, 4));
        EXPECT_EQ(maxEntries, 4u);
        return readRecord(bytes).runs;
    };
    // Source tiles 0 to 3 lie in pages 40, 40, 41, 41.
    EXPECT_THAT(runs(packed, whole, 0), ElementsAre(PageRun{40, 1, 100}, PageRun{40, 2, 101}, PageRun{41, 1, 103}));
    // Source tiles 1 to 4 onto destination tiles 0 to 3, in pages 40, 40, 41, 41.
    EXPECT_THAT(runs(whole, packed, 1), ElementsAre(PageRun{101, 1, 40}, PageRun{103, 1, 41}));
}

class QueueSparseMapping : public Testing::DeviceFixture {
protected:
    // `descriptor` as a private, shader-writable texture placed in sparse pages of `pageSize`.
    static NVXTextureDescriptor sparse(NVXTextureDescriptor descriptor,
                                       NVXSparsePageSize pageSize = NVXSparsePageSize::Size16) {
        descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
        descriptor.usage = NVXTextureUsage::ShaderWrite;
        descriptor.placementSparsePageSize = pageSize;
        return descriptor;
    }
    // Whether `texture` was made, with sparse pages of the first tier and its tail from `tailLevel`.
    static testing::AssertionResult isSparseWithTailFrom(const Ref<NVXTexture>& texture, uint64_t tailLevel) {
        if (!texture) return testing::AssertionFailure() << "no texture";
        if (texture->sparseTextureTier() != NVXTextureSparseTier::Tier1)
            return testing::AssertionFailure() << "tier " << static_cast<int>(texture->sparseTextureTier());
        if (texture->firstMipmapInTail() != tailLevel)
            return testing::AssertionFailure() << "tail from level " << texture->firstMipmapInTail();
        return testing::AssertionSuccess();
    }
    Ref<NVXTexture> residencyMapTexture(NVXSparsePageSize pageSize) {
        const NVXTextureDescriptor descriptor = sparse(
            {.width = 512, .height = 256, .mipmapLevelCount = 10, .compressionType = NVXTextureCompressionType::Lossy},
            pageSize);
        Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        EXPECT_EQ(texture->sparseTextureTier(), NVXTextureSparseTier::Tier1);
        return texture;
    }
    // A texture with layers (the slices of an array, the faces of a cube) and sparse pages of 16 KiB, 256 rows high.
    Ref<NVXTexture> layeredTexture(NVXTextureType type, uint64_t width, uint64_t levels, uint64_t arrayLength = 1) {
        Ref<NVXTexture> texture = device().newTextureWithDescriptor(sparse({.textureType = type,
                                                                            .width = width,
                                                                            .height = 256,
                                                                            .mipmapLevelCount = levels,
                                                                            .arrayLength = arrayLength}));
        EXPECT_TRUE(texture);
        return texture;
    }
    // Commits the mapping calls made on `queue` and reads the kernel records of its submission, in order.
    std::vector<WrittenRecord> commitRecords(NVX4CommandQueue& queue) {
        queue.commit({});
        std::vector<WrittenRecord> records;
        for (const auto& record : takeSubmission().kernelRecords) records.push_back(readRecord(record.record.bytes));
        return records;
    }
    // One map, or one copy, on a queue of its own, and the one kernel record it leaves (an empty record, and a
    // failure, when it leaves another number of them).
    WrittenRecord mapOnce(NVXTexture& texture, const NVX4UpdateSparseTextureMappingOperation& operation) {
        const auto queue = device().newNVX4CommandQueue();
        queue->updateTextureMappings(&texture, nullptr, std::span(&operation, 1));
        return theOneRecord(*queue);
    }
    WrittenRecord copyOnce(NVXTexture& source, NVXTexture& destination,
                           const NVX4CopySparseTextureMappingOperation& operation) {
        const auto queue = device().newNVX4CommandQueue();
        queue->copyTextureMappings(&source, &destination, std::span(&operation, 1));
        return theOneRecord(*queue);
    }
    WrittenRecord theOneRecord(NVX4CommandQueue& queue) {
        std::vector<WrittenRecord> records = commitRecords(queue);
        EXPECT_EQ(records.size(), 1u);
        return records.size() == 1 ? records.front() : WrittenRecord{};
    }
    // The 16 KiB pages that one layer of `texture`'s levels spans.
    static uint32_t layerPagesOf(const NVXTexture& texture) {
        return static_cast<uint32_t>(
            divideRoundingUp(ZVKW9XFamilyTexture::implOf(texture).getMipmapSize(AddressingView::GPU), uint64_t{16384}));
    }
};

TEST_F(QueueSparseMapping, ResidencyMapTexturesGetKernelRecordsAtTheNextCommit) {
    const Ref<NVXTexture> texture = residencyMapTexture(NVXSparsePageSize::Size64);
    const Texture& core = ZVKW9XFamilyTexture::implOf(*texture);
    const uint64_t tilesAcross = (512 + core.sparseTileWidth - 1) / core.sparseTileWidth;
    const auto queue = device().newNVX4CommandQueue();

    // Mode 2, a level past the tail and a slice that the texture lacks are skipped, and so are a level and a slice
    // one past 32 bits, which do not wrap round to level or slice 0. An entry names a heap page in 32 bits: a map whose
    // pages would run past them is skipped too, rather than taking the heap's first pages. Each sparse page here is
    // four pages of the heap.
    constexpr uint64_t kLastFittingOffset = (uint64_t{1} << 30) - 1;
    const std::array<NVX4UpdateSparseTextureMappingOperation, 9> operations{{
        {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .heapOffset = 3},
        {.mode = NVXSparseMappingMode{2}, .textureRegion = {{0, 0, 0}, {1, 1, 1}}},
        {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .textureLevel = core.firstMipInTail(true) + 1u},
        {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .textureSlice = 1},
        {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .textureLevel = uint64_t{1} << 32},
        {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .textureSlice = uint64_t{1} << 32},
        {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .heapOffset = kLastFittingOffset + 1},
        {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .heapOffset = uint64_t{1} << 32},
        {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .heapOffset = kLastFittingOffset},
    }};
    queue->updateTextureMappings(texture.get(), nullptr, operations);
    const std::vector<WrittenRecord> records = commitRecords(*queue);
    ASSERT_EQ(records.size(), 2u);
    const WrittenRecord record = records[0];
    EXPECT_EQ(record.kind, 16u);
    EXPECT_EQ(record.firstResource, 0u);
    EXPECT_EQ(record.secondResource, static_cast<KervoNuvraTexture&>(*texture).resourceID());
    EXPECT_THAT(record.runs, ElementsAre(PageRun{12, 2, 0}, PageRun{14, 2, static_cast<uint32_t>(tilesAcross)}));
    // The last four pages that 32 bits can name.
    EXPECT_THAT(records[1].runs,
                ElementsAre(PageRun{0xFFFFFFFC, 2, 0}, PageRun{0xFFFFFFFE, 2, static_cast<uint32_t>(tilesAcross)}));
}

// A texture made with the first three levels of its chain lays the whole chain out: its tail lies past them, and its
// last level is mapped at the pages that follow its first two.
TEST_F(QueueSparseMapping, TheLastLevelOfAPartialChainMapsItsOwnPages) {
    const Ref<NVXTexture> texture =
        device().newTextureWithDescriptor(sparse({.width = 512, .height = 256, .mipmapLevelCount = 3}));
    ASSERT_EQ(texture->sparseTextureTier(), NVXTextureSparseTier::Tier1);
    // Four-byte pixels in 16 KiB tiles of 64 x 64: level 3, 64 x 32, is the first one lower than a tile.
    EXPECT_EQ(texture->firstMipmapInTail(), 3u);
    // Levels 0 and 1 hold 8 x 4 and 4 x 2 tiles.
    EXPECT_THAT(mapOnce(*texture, {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .textureLevel = 2, .heapOffset = 5}).runs,
                ElementsAre(PageRun{5, 1, 32 + 8}));
}

// Page-table mappings are blit commands of the queue's mapping encoder, residency maps records for the kernel: the
// records end the open command and lie between the two, whole.
TEST_F(QueueSparseMapping, KernelRecordsFollowTheMappingEncodersCommand) {
    const Ref<NVXTexture> pageTable =
        device().newTextureWithDescriptor({.width = 512,
                                           .height = 256,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size64});
    ASSERT_EQ(pageTable->sparseTextureTier(), NVXTextureSparseTier::Tier2);
    const auto heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 1 << 22,
                                        .maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::Size64});
    const Ref<NVXTexture> residencyMap = residencyMapTexture(NVXSparsePageSize::Size64);
    const auto queue = device().newNVX4CommandQueue();
    const std::array<NVX4UpdateSparseTextureMappingOperation, 1> operations{
        {{.textureRegion = {{0, 0, 0}, {1, 1, 1}}}}};
    queue->updateTextureMappings(pageTable.get(), heap.get(), operations);
    queue->updateTextureMappings(residencyMap.get(), nullptr, operations);
    queue->updateTextureMappings(pageTable.get(), heap.get(), operations);
    queue->commit({});

    const Testing::Submission submission = takeSubmission();
    EXPECT_EQ(submission.commands.size(), 2u);
    ASSERT_EQ(submission.kernelRecords.size(), 1u);
    EXPECT_EQ(submission.kernelRecords[0].commandsBefore, 1u);
    EXPECT_EQ(readRecord(submission.kernelRecords[0].record.bytes).kind, 16u);
}

TEST_F(QueueSparseMapping, CopiesNeedTexturesOfOnePageSize) {
    const Ref<NVXTexture> source = residencyMapTexture(NVXSparsePageSize::Size64);
    const Ref<NVXTexture> same = residencyMapTexture(NVXSparsePageSize::Size64);
    const Ref<NVXTexture> smaller = residencyMapTexture(NVXSparsePageSize::Size16);
    const auto queue = device().newNVX4CommandQueue();
    const std::array<NVX4CopySparseTextureMappingOperation, 1> operations{{{.sourceRegion = {{0, 0, 0}, {1, 1, 1}}}}};
    queue->copyTextureMappings(source.get(), smaller.get(), operations);
    queue->copyTextureMappings(source.get(), same.get(), operations);
    const WrittenRecord record = theOneRecord(*queue);
    EXPECT_EQ(record.kind, 17u);
    EXPECT_EQ(record.firstResource, static_cast<KervoNuvraTexture&>(*source).resourceID());
    EXPECT_EQ(record.secondResource, static_cast<KervoNuvraTexture&>(*same).resourceID());
    // Both page rows of the one 2 x 2 sparse page, two pages each.
    const auto tilesAcross = static_cast<uint32_t>((512 + ZVKW9XFamilyTexture::implOf(*source).sparseTileWidth - 1) /
                                                   ZVKW9XFamilyTexture::implOf(*source).sparseTileWidth);
    EXPECT_THAT(record.runs, ElementsAre(PageRun{0, 2, 0}, PageRun{tilesAcross, 2, tilesAcross}));
}

// A view's levels are its memory's from its first level on, and so are their pages: 512 x 256 of four-byte pixels on
// 16 KiB pages has 8 x 4 tiles at level 0, then 4 x 2, and its tail at level 3.
TEST_F(QueueSparseMapping, AViewMapsThePagesOfItsMemorysLevels) {
    const Ref<NVXTexture> texture = residencyMapTexture(NVXSparsePageSize::Size16);
    ASSERT_EQ(texture->firstMipmapInTail(), 3u);
    const Ref<NVXTexture> fromOne =
        texture->newTextureViewWithPixelFormat(texture->pixelFormat(), NVXTextureType::Type2D, {1, 9}, {0, 1});
    ASSERT_TRUE(fromOne);
    const auto queue = device().newNVX4CommandQueue();
    const std::array<NVX4UpdateSparseTextureMappingOperation, 2> updates{{
        {.textureRegion = {{0, 0, 0}, {1, 2, 1}}, .textureLevel = 0, .heapOffset = 5},
        {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .textureLevel = 3},  // past the tail
    }};
    queue->updateTextureMappings(fromOne.get(), nullptr, updates);
    // The view's level 2 is the tail, as the texture's level 3 is.
    const std::array<NVX4CopySparseTextureMappingOperation, 1> copies{
        {{.sourceRegion = {{0, 0, 0}, {1, 1, 1}}, .sourceLevel = 2, .destinationLevel = 3}}};
    queue->copyTextureMappings(fromOne.get(), texture.get(), copies);
    const std::vector<WrittenRecord> records = commitRecords(*queue);
    ASSERT_EQ(records.size(), 2u);
    const WrittenRecord update = records[0];
    EXPECT_EQ(update.kind, 16u);
    EXPECT_THAT(update.runs, ElementsAre(PageRun{5, 1, 32}, PageRun{6, 1, 32 + 4}));
    const WrittenRecord copy = records[1];
    EXPECT_EQ(copy.kind, 17u);
    // Levels 0 to 2 hold 32, 8 and 2 pages: the tail's first page is the same on both sides.
    EXPECT_THAT(copy.runs, ElementsAre(PageRun{42, 1, 42}));
}

// A nil texture, on either side of a copy, maps nothing, and the queue's later mappings still reach the kernel.
TEST_F(QueueSparseMapping, ANilTextureMapsNothing) {
    const Ref<NVXTexture> texture = residencyMapTexture(NVXSparsePageSize::Size64);
    const auto queue = device().newNVX4CommandQueue();
    const std::array<NVX4UpdateSparseTextureMappingOperation, 1> updates{{{.textureRegion = {{0, 0, 0}, {1, 1, 1}}}}};
    const std::array<NVX4CopySparseTextureMappingOperation, 1> copies{{{.sourceRegion = {{0, 0, 0}, {1, 1, 1}}}}};
    queue->updateTextureMappings(nullptr, nullptr, updates);
    queue->copyTextureMappings(nullptr, texture.get(), copies);
    queue->copyTextureMappings(texture.get(), nullptr, copies);
    queue->copyTextureMappings(nullptr, nullptr, copies);
    queue->updateTextureMappings(texture.get(), nullptr, updates);
    EXPECT_EQ(theOneRecord(*queue).kind, 16u);
}

// A view of later slices names its slices from its first one: its slice 0 is the memory's slice 1 here, whose pages lie
// one layer on, in updates and on either side of a copy.
TEST_F(QueueSparseMapping, AViewOfLaterSlicesMapsThePagesOfItsMemorysSlices) {
    const Ref<NVXTexture> texture = layeredTexture(NVXTextureType::Type2DArray, 512, 10, 3);
    ASSERT_TRUE(texture);
    ASSERT_EQ(texture->sparseTextureTier(), NVXTextureSparseTier::Tier1);
    const Ref<NVXTexture> fromOne =
        texture->newTextureViewWithPixelFormat(texture->pixelFormat(), NVXTextureType::Type2DArray, {0, 10}, {1, 2});
    ASSERT_TRUE(fromOne);
    // A view of the view's second slice is the memory's third.
    const Ref<NVXTexture> fromTwo =
        fromOne->newTextureViewWithPixelFormat(texture->pixelFormat(), NVXTextureType::Type2DArray, {0, 10}, {1, 1});
    ASSERT_TRUE(fromTwo);
    // Four-byte pixels of 512 x 256 in 16 KiB tiles of 64 x 64: a layer of the ten levels spans this many pages.
    const uint32_t layerPages = layerPagesOf(*texture);
    const auto queue = device().newNVX4CommandQueue();
    const std::array<NVX4UpdateSparseTextureMappingOperation, 1> update{
        {{.textureRegion = {{1, 0, 0}, {1, 1, 1}}, .textureSlice = 0, .heapOffset = 5}}};
    queue->updateTextureMappings(fromOne.get(), nullptr, update);
    queue->updateTextureMappings(fromTwo.get(), nullptr, update);
    const std::array<NVX4CopySparseTextureMappingOperation, 1> copy{
        {{.sourceRegion = {{0, 0, 0}, {1, 1, 1}}, .sourceSlice = 1, .destinationSlice = 0}}};
    queue->copyTextureMappings(fromOne.get(), texture.get(), copy);
    const std::vector<WrittenRecord> records = commitRecords(*queue);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_THAT(records[0].runs, ElementsAre(PageRun{5, 1, layerPages + 1}));
    EXPECT_THAT(records[1].runs, ElementsAre(PageRun{5, 1, 2 * layerPages + 1}));
    EXPECT_THAT(records[2].runs, ElementsAre(PageRun{2 * layerPages, 1, 0}));
}

TEST_F(QueueSparseMapping, APlainViewOfOneSliceMapsThePagesOfThatSlice) {
    const Ref<NVXTexture> texture = layeredTexture(NVXTextureType::Type2DArray, 512, 10, 3);
    ASSERT_TRUE(texture);
    // Two-dimensional, so it has no layers of its own: its pages lie in the memory's third layer all the same.
    const Ref<NVXTexture> plain =
        texture->newTextureViewWithPixelFormat(texture->pixelFormat(), NVXTextureType::Type2D, {0, 10}, {2, 1});
    ASSERT_TRUE(plain);
    EXPECT_THAT(mapOnce(*plain, {.textureRegion = {{1, 0, 0}, {1, 1, 1}}, .textureSlice = 0, .heapOffset = 5}).runs,
                ElementsAre(PageRun{5, 1, 2 * layerPagesOf(*texture) + 1}));
}

TEST_F(QueueSparseMapping, ACopyBetweenPlainViewsOfCubeFacesTakesThePagesOfThoseFaces) {
    const Ref<NVXTexture> cube = layeredTexture(NVXTextureType::TypeCube, 256, 9);
    ASSERT_TRUE(cube);
    // Faces are spaced by the cube's stride on both sides, though neither view has faces of its own.
    const Ref<NVXTexture> faceFour =
        cube->newTextureViewWithPixelFormat(cube->pixelFormat(), NVXTextureType::Type2D, {0, 9}, {4, 1});
    const Ref<NVXTexture> faceOne =
        cube->newTextureViewWithPixelFormat(cube->pixelFormat(), NVXTextureType::Type2D, {0, 9}, {1, 1});
    ASSERT_TRUE(faceFour && faceOne);
    const uint32_t facePages = layerPagesOf(*cube);
    EXPECT_THAT(copyOnce(*faceFour, *faceOne, {.sourceRegion = {{0, 0, 0}, {1, 1, 1}}}).runs,
                ElementsAre(PageRun{4 * facePages, 1, facePages}));
}

// A volume's layers are its depth slices: an operation names a run of them, cut at the texture's depth, while its
// tail, as deep as the level, is mapped from the first slice whatever the origin. Four-byte pixels of 256 x 256 in
// 16 KiB tiles of 64 x 64: levels 0 to 2 hold 16, 4 and 1 pages, the tail one more, so a slice spans 22.
TEST_F(QueueSparseMapping, AVolumeMapsItsDepthSlicesAndItsTailFromTheFirst) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(sparse(
        {.textureType = NVXTextureType::Type3D, .width = 256, .height = 256, .depth = 8, .mipmapLevelCount = 9}));
    ASSERT_TRUE(isSparseWithTailFrom(texture, 3u));
    const auto queue = device().newNVX4CommandQueue();
    const std::array<NVX4UpdateSparseTextureMappingOperation, 4> updates{{
        {.textureRegion = {{0, 0, 2}, {1, 1, 3}}, .heapOffset = 5},
        {.textureRegion = {{0, 0, 6}, {1, 1, 5}}, .heapOffset = 5},  // slices 6 and 7
        {.textureRegion = {{0, 0, 5}, {9, 9, 1}}, .textureLevel = 3, .heapOffset = 7},
        {.textureRegion = {{1, 1, 4}, {1, 1, 1}}, .textureLevel = 1},
    }};
    queue->updateTextureMappings(texture.get(), nullptr, updates);
    const std::vector<WrittenRecord> records = commitRecords(*queue);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_THAT(records[0].runs, ElementsAre(PageRun{5, 1, 2 * 22}, PageRun{6, 1, 3 * 22}, PageRun{7, 1, 4 * 22}));
    // Sized for the two slices that the texture has.
    EXPECT_EQ(records[1].size, 20u + 16 * 2);
    EXPECT_THAT(records[1].runs, ElementsAre(PageRun{5, 1, 6 * 22}, PageRun{6, 1, 7 * 22}));
    EXPECT_THAT(records[2].runs, ElementsAre(PageRun{7, 1, 16 + 4 + 1}));
    // Level 1 has 2 x 2 tiles from page 16.
    EXPECT_THAT(records[3].runs, ElementsAre(PageRun{0, 1, 4 * 22 + 16 + 1 * 2 + 1}));
}

// A volume keeps each depth slice's tail in that slice's own pages, after its larger levels: a tail several slices
// deep maps, and copies, the tail pages of each slice, and never the first pages of the next slice's level 0.
// Four-byte pixels of 256 x 256 in 16 KiB tiles of 64 x 64 and sixteen slices: a slice spans 22 pages, levels 0 to 2
// taking 16, 4 and 1. With 16 KiB pages the tail starts at level 3 (two slices deep), in each slice's last page; with
// 64 KiB pages at level 2 (four slices deep), in its last two pages, and each slice's tail takes one sparse page of the
// heap.
TEST_F(QueueSparseMapping, AVolumesTailMapsAndCopiesThePagesOfEachSlicesOwnTail) {
    constexpr uint32_t kSlicePages = 22;
    const struct {
        NVXSparsePageSize pageSize;
        uint32_t tailLevel, slices, firstTailPage, tailPages, heapPagesPerSlice;
    } cases[] = {{NVXSparsePageSize::Size16, 3, 2, 21, 1, 1}, {NVXSparsePageSize::Size64, 2, 4, 20, 2, 4}};
    for (const auto& shape : cases) {
        SCOPED_TRACE(shape.tailLevel);
        const NVXTextureDescriptor descriptor = sparse(
            {.textureType = NVXTextureType::Type3D, .width = 256, .height = 256, .depth = 16, .mipmapLevelCount = 9},
            shape.pageSize);
        const Ref<NVXTexture> source = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> destination = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(destination);
        ASSERT_TRUE(isSparseWithTailFrom(source, shape.tailLevel));
        const auto queue = device().newNVX4CommandQueue();
        const std::array<NVX4UpdateSparseTextureMappingOperation, 1> map{
            {{.textureRegion = {{0, 0, 0}, {9, 9, 1}}, .textureLevel = shape.tailLevel, .heapOffset = 100}}};
        const std::array<NVX4CopySparseTextureMappingOperation, 1> copy{{{.sourceRegion = {{0, 0, 0}, {9, 9, 1}},
                                                                          .sourceLevel = shape.tailLevel,
                                                                          .destinationLevel = shape.tailLevel}}};
        queue->updateTextureMappings(source.get(), nullptr, map);
        queue->copyTextureMappings(source.get(), destination.get(), copy);
        const std::vector<WrittenRecord> records = commitRecords(*queue);
        ASSERT_EQ(records.size(), 2u);

        std::vector<PageRun> maps, copies;
        for (uint32_t slice = 0; slice < shape.slices; ++slice) {
            const uint32_t tail = slice * kSlicePages + shape.firstTailPage;
            maps.push_back({(100 + slice) * shape.heapPagesPerSlice, shape.tailPages, tail});
            copies.push_back({tail, shape.tailPages, tail});
        }
        EXPECT_THAT(records[0].runs, ElementsAreArray(maps));
        EXPECT_THAT(records[1].runs, ElementsAreArray(copies));
    }
}

// A volume whose tail is one slice deep keeps that whole tail in its first slice, as a flat texture of the slice's
// shape does: both size a map of the tail by the tail's sparse pages, two of 64 KiB here (level 2 and the packed
// levels 3 to 8, each rounded to one), and map its two 16 KiB pages from page 20 of the slice.
TEST_F(QueueSparseMapping, AVolumesTailOneSliceDeepMapsAsAFlatTexturesTail) {
    for (const auto type : {NVXTextureType::Type2D, NVXTextureType::Type3D}) {
        SCOPED_TRACE(static_cast<int>(type));
        const Ref<NVXTexture> texture =
            device().newTextureWithDescriptor(sparse({.textureType = type,
                                                      .width = 256,
                                                      .height = 256,
                                                      .depth = type == NVXTextureType::Type3D ? 4u : 1u,
                                                      .mipmapLevelCount = 9},
                                                     NVXSparsePageSize::Size64));
        ASSERT_TRUE(isSparseWithTailFrom(texture, 2u));
        const WrittenRecord record =
            mapOnce(*texture, {.textureRegion = {{0, 0, 0}, {2, 1, 1}}, .textureLevel = 2, .heapOffset = 3});
        // One layer, 4 x 1 pages in each of the two sparse pages.
        EXPECT_EQ(record.size, 20u + 16 * 8);
        EXPECT_THAT(record.runs, ElementsAre(PageRun{12, 2, 20}));
    }
}

// A layer's tail ends where the next layer begins, though the tail's size, counted on the level sizes rounded up to
// powers of two, may be larger than the pages that the layer keeps for it. Four-byte pixels of 1000 x 130 with
// 64 KiB pages: a layer spans 71 pages and its tail, from level 2, the last three; the tail's size is three sparse
// pages, six of 16 KiB. Neither a map nor a copy of one layer's tail reaches into the next layer's level 0, in an
// array or in a volume whose tail is one slice deep, nor past the last page of a texture without layers.
TEST_F(QueueSparseMapping, ALayersTailEndsWhereTheNextLayerBegins) {
    constexpr uint32_t kLayerPages = 71, kTailPage = 68;
    for (const auto type : {NVXTextureType::Type2DArray, NVXTextureType::Type3D, NVXTextureType::Type2D}) {
        SCOPED_TRACE(static_cast<int>(type));
        const bool isArray = type == NVXTextureType::Type2DArray;
        const NVXTextureDescriptor descriptor = sparse({.textureType = type,
                                                        .width = 1000,
                                                        .height = 130,
                                                        .depth = type == NVXTextureType::Type3D ? 2u : 1u,
                                                        .mipmapLevelCount = 10,
                                                        .arrayLength = isArray ? 3u : 1u},
                                                       NVXSparsePageSize::Size64);
        const Ref<NVXTexture> source = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> destination = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(destination);
        ASSERT_TRUE(isSparseWithTailFrom(source, 2u));
        ASSERT_EQ(layerPagesOf(*source), kLayerPages);
        const uint32_t slice = isArray ? 1 : 0;
        const auto queue = device().newNVX4CommandQueue();
        const std::array<NVX4UpdateSparseTextureMappingOperation, 1> map{
            {{.textureRegion = {{0, 0, 0}, {9, 1, 1}}, .textureLevel = 2, .textureSlice = slice, .heapOffset = 5}}};
        const std::array<NVX4CopySparseTextureMappingOperation, 1> copy{
            {{.sourceRegion = {{0, 0, 0}, {9, 1, 1}}, .sourceLevel = 2, .sourceSlice = slice, .destinationLevel = 2}}};
        queue->updateTextureMappings(source.get(), nullptr, map);
        queue->copyTextureMappings(source.get(), destination.get(), copy);
        const std::vector<WrittenRecord> records = commitRecords(*queue);
        ASSERT_EQ(records.size(), 2u);

        const uint32_t tail = slice * kLayerPages + kTailPage;
        const WrittenRecord& mapped = records[0];
        // Still sized by the tail's three sparse pages, 4 x 1 pages each.
        EXPECT_EQ(mapped.size, 20u + 16 * 12);
        EXPECT_THAT(mapped.runs, ElementsAre(PageRun{20, 3, tail}));
        EXPECT_THAT(records[1].runs, ElementsAre(PageRun{tail, 3, kTailPage}));
    }
}

// A tail may begin inside a page: four-byte pixels of 130 x 130 on 16 KiB pages keep 9 tiles at level 0 and 5 at
// level 1, then level 2 (32 x 32, 4 KiB) from page 14 with the levels below it packed behind it, so the tail, from
// level 3, begins a quarter into page 14 and ends inside it, and a layer spans 15 pages. A map of the tail names the
// page that holds it, in every layer that the map reaches, and a copy takes that page too: never a page of the next
// layer's level 0, never one past the texture, and never a run of no pages.
TEST_F(QueueSparseMapping, ATailThatBeginsInsideAPageMapsThatPage) {
    constexpr uint32_t kLayerPages = 15, kTailPage = 14;
    const struct {
        NVXTextureType type;
        uint32_t depth, arrayLength, slice, tailLayers;
    } cases[] = {{NVXTextureType::Type2D, 1, 1, 0, 1},
                 {NVXTextureType::Type2DArray, 1, 3, 1, 1},
                 {NVXTextureType::TypeCube, 1, 1, 4, 1},
                 {NVXTextureType::TypeCubeArray, 1, 2, 7, 1},
                 {NVXTextureType::Type3D, 16, 1, 0, 2}};
    for (const auto& shape : cases) {
        SCOPED_TRACE(static_cast<int>(shape.type));
        const NVXTextureDescriptor descriptor = sparse({.textureType = shape.type,
                                                        .width = 130,
                                                        .height = 130,
                                                        .depth = shape.depth,
                                                        .mipmapLevelCount = 8,
                                                        .arrayLength = shape.arrayLength});
        const Ref<NVXTexture> source = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> destination = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(destination);
        ASSERT_TRUE(isSparseWithTailFrom(source, 3u));
        const bool hasLayers = shape.type != NVXTextureType::Type2D;
        if (hasLayers) {
            ASSERT_EQ(layerPagesOf(*source), kLayerPages);
        }
        const auto queue = device().newNVX4CommandQueue();
        const std::array<NVX4UpdateSparseTextureMappingOperation, 2> maps{{
            {.textureRegion = {{0, 0, 0}, {9, 9, 1}}, .textureLevel = 3, .textureSlice = shape.slice, .heapOffset = 5},
            {.textureRegion = {{0, 0, 0}, {9, 9, 1}}, .textureLevel = 2, .textureSlice = shape.slice, .heapOffset = 9},
        }};
        const std::array<NVX4CopySparseTextureMappingOperation, 1> copy{{{.sourceRegion = {{0, 0, 0}, {9, 9, 1}},
                                                                          .sourceLevel = 3,
                                                                          .sourceSlice = shape.slice,
                                                                          .destinationLevel = 3}}};
        queue->updateTextureMappings(source.get(), nullptr, maps);
        queue->copyTextureMappings(source.get(), destination.get(), copy);
        const std::vector<WrittenRecord> records = commitRecords(*queue);
        ASSERT_EQ(records.size(), 3u);

        const uint32_t firstLayer = shape.type == NVXTextureType::Type3D ? 0 : shape.slice;
        std::vector<PageRun> tail, copies;
        for (uint32_t layer = firstLayer; layer < firstLayer + shape.tailLayers; ++layer) {
            tail.push_back({5 + (layer - firstLayer), 1, layer * kLayerPages + kTailPage});
            copies.push_back({layer * kLayerPages + kTailPage, 1, (layer - firstLayer) * kLayerPages + kTailPage});
        }
        EXPECT_THAT(records[0].runs, ElementsAreArray(tail));
        // Level 2 is one tile, in the same page.
        EXPECT_THAT(records[1].runs, ElementsAre(PageRun{9, 1, firstLayer * kLayerPages + kTailPage}));
        EXPECT_THAT(records[2].runs, ElementsAreArray(copies));
    }
}

// The last level above the tail may be narrower or shorter than a tile while the level-0 size, rounded up to a power
// of two, still gives it whole tiles: four-byte pixels of 130 x 4096 on 16 KiB pages keep 3 x 64 tiles at level 0 and
// 80 at level 1, then level 2 (32 x 1024) packed as 8 pages from page 272, before the tail at 280; a layer spans 283
// pages. Its page tiles, one across and 16 down (16 across for 4096 x 130), would run through the tail into the next
// layer and past the texture. The level is interleaved over its own 32 x 1024, so a page holds 16384 / (32 x 4) = 128
// of its rows, the rows of two tiles (of 1024 x 32, 128 columns). A map or a copy names the page that holds each tile
// of the operation, once, with the heap page of the operation's first tile in it, and no page past the level.
TEST_F(QueueSparseMapping, ALevelNarrowerThanATileMapsThePagesThatHoldItsTiles) {
    constexpr uint32_t kLayerPages = 283, kLevelPage = 272;
    const struct {
        NVXTextureType type;
        uint64_t width, height;
        uint32_t slice;
    } shapes[] = {{NVXTextureType::Type2D, 130, 4096, 0},
                  {NVXTextureType::Type2D, 4096, 130, 0},
                  {NVXTextureType::Type2DArray, 130, 4096, 1}};
    // Tiles along the level's long side, from `first`; runs of {heap page, pages, page within the level}.
    const struct {
        uint32_t first, count;
        std::vector<PageRun> runs;
    } maps[] = {{0, 99, {{5, 1, 0}, {7, 1, 1}, {9, 1, 2}, {11, 1, 3}, {13, 1, 4}, {15, 1, 5}, {17, 1, 6}, {19, 1, 7}}},
                {1, 1, {{5, 1, 0}}},
                {2, 4, {{5, 1, 1}, {7, 1, 2}}},
                {1, 3, {{5, 2, 0}}},
                {15, 5, {{5, 1, 7}}}};
    // From `first` to `to`: runs of {source page, pages, destination page}, both within the level.
    const struct {
        uint32_t first, count, to;
        std::vector<PageRun> runs;
    } copies[] = {{0, 99, 0, {{0, 8, 0}}}, {2, 2, 4, {{1, 1, 2}}}, {1, 1, 1, {{0, 1, 0}}}, {6, 4, 0, {{3, 2, 0}}}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.width << " x " << shape.height << " slice " << shape.slice);
        const bool isArray = shape.type == NVXTextureType::Type2DArray;
        const NVXTextureDescriptor descriptor = sparse({.textureType = shape.type,
                                                        .width = shape.width,
                                                        .height = shape.height,
                                                        .mipmapLevelCount = 13,
                                                        .arrayLength = isArray ? 2u : 1u});
        const Ref<NVXTexture> source = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> destination = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(destination);
        ASSERT_TRUE(isSparseWithTailFrom(source, 3u));
        if (isArray) {
            ASSERT_EQ(layerPagesOf(*source), kLayerPages);
        }
        const bool down = shape.width < shape.height;
        const auto along = [down](uint32_t first, uint32_t count) {
            return down ? NVXRegion{{0, first, 0}, {1, count, 1}} : NVXRegion{{first, 0, 0}, {count, 1, 1}};
        };
        const uint32_t level = shape.slice * kLayerPages + kLevelPage;
        for (const auto& map : maps) {
            SCOPED_TRACE(testing::Message() << "map of " << map.count << " from " << map.first);
            const WrittenRecord record = mapOnce(*source, {.textureRegion = along(map.first, map.count),
                                                           .textureLevel = 2,
                                                           .textureSlice = shape.slice,
                                                           .heapOffset = 5});
            std::vector<PageRun> expected;
            for (const PageRun& run : map.runs) expected.push_back({run.first, run.count, level + run.target});
            EXPECT_THAT(record.runs, ElementsAreArray(expected));
            EXPECT_LE(record.runs.size() * kMappingEntryBytes + kMappingRecordHeaderBytes, record.size);
        }
        for (const auto& copy : copies) {
            SCOPED_TRACE(testing::Message() << "copy of " << copy.count << " from " << copy.first << " to " << copy.to);
            const NVXRegion to = along(copy.to, 1);
            const WrittenRecord record = copyOnce(*source, *destination,
                                                  {.sourceRegion = along(copy.first, copy.count),
                                                   .sourceLevel = 2,
                                                   .sourceSlice = shape.slice,
                                                   .destinationOrigin = to.origin,
                                                   .destinationLevel = 2});
            std::vector<PageRun> expected;
            for (const PageRun& run : copy.runs) {
                expected.push_back({level + run.first, run.count, kLevelPage + run.target});
            }
            EXPECT_THAT(record.runs, ElementsAreArray(expected));
            EXPECT_LE(record.runs.size() * kMappingEntryBytes + kMappingRecordHeaderBytes, record.size);
        }
    }
}

// A volume keeps such a level in each depth slice: of 130 x 2048 x 2, level 2 (32 x 512) lies in 4 pages from page 136
// of a slice, 128 of its rows in each. A map of depth slice 1 names the pages of that slice.
TEST_F(QueueSparseMapping, AVolumesLevelNarrowerThanATileMapsThePagesThatHoldItsTiles) {
    constexpr uint32_t kLevelPage = 136;
    const Ref<NVXTexture> volume = device().newTextureWithDescriptor(sparse(
        {.textureType = NVXTextureType::Type3D, .width = 130, .height = 2048, .depth = 2, .mipmapLevelCount = 12}));
    ASSERT_TRUE(isSparseWithTailFrom(volume, 3u));
    const uint32_t slice1 = layerPagesOf(*volume) + kLevelPage;
    const auto map = [&](uint64_t first, uint64_t count) {
        return mapOnce(*volume, {.textureRegion = {{0, first, 1}, {1, count, 1}}, .textureLevel = 2, .heapOffset = 5})
            .runs;
    };
    EXPECT_THAT(map(1, 1), ElementsAre(PageRun{5, 1, slice1}));
    EXPECT_THAT(map(0, 99), ElementsAre(PageRun{5, 1, slice1}, PageRun{7, 1, slice1 + 1}, PageRun{9, 1, slice1 + 2},
                                        PageRun{11, 1, slice1 + 3}));
}

// The pages that the runs of a record pair, one by one: {first page, target page}.
std::vector<std::pair<uint32_t, uint32_t>> pagePairs(const std::vector<PageRun>& runs) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const PageRun& run : runs) {
        for (uint32_t i = 0; i < run.count; ++i) pairs.emplace_back(run.first + i, run.target + i);
    }
    return pairs;
}

// A short level keeps the columns of two page tiles in each page: of 4096 x 130, level 2 (1024 x 32, 16 tiles across)
// lies in 8 pages from page 272. Level 1 of 2048 x 2048 is 16 x 16 whole tiles from page 1024. Copied along a row onto
// whole tiles, each tile takes the page that holds its source tile, so that no two pages of a run follow each other
// on both sides; copied back, each page takes the page of its first tile. The record has room for an entry per tile.
TEST_F(QueueSparseMapping, ACopyAlongAShortLevelHasRoomForAnEntryPerTile) {
    const auto make = [&](uint64_t width, uint64_t height, uint64_t levels) {
        return device().newTextureWithDescriptor(
            sparse({.width = width, .height = height, .mipmapLevelCount = levels}));
    };
    const Ref<NVXTexture> shortLevel = make(4096, 130, 13);
    const Ref<NVXTexture> wholeTiles = make(2048, 2048, 12);
    ASSERT_TRUE(shortLevel && wholeTiles);
    ASSERT_EQ(shortLevel->sparseTextureTier(), NVXTextureSparseTier::Tier1);
    ASSERT_EQ(wholeTiles->sparseTextureTier(), NVXTextureSparseTier::Tier1);
    constexpr uint32_t kShortLevel = 272, kRow3 = 1024 + 3 * 16;

    std::vector<std::pair<uint32_t, uint32_t>> onto, back;
    for (uint32_t tile = 0; tile < 16; ++tile) {
        onto.emplace_back(kShortLevel + tile / 2, kRow3 + tile);
        if (tile % 2 == 0) back.emplace_back(kRow3 + tile, kShortLevel + tile / 2);
    }
    const WrittenRecord copied = copyOnce(*shortLevel, *wholeTiles,
                                          {.sourceRegion = {{0, 0, 0}, {16, 1, 1}},
                                           .sourceLevel = 2,
                                           .destinationOrigin = {0, 3, 0},
                                           .destinationLevel = 1});
    EXPECT_THAT(pagePairs(copied.runs), ElementsAreArray(onto));
    EXPECT_GE(copied.size, SparseMappingRecordWriter::sizeFor(16));
    const WrittenRecord copiedBack = copyOnce(
        *wholeTiles, *shortLevel, {.sourceRegion = {{0, 3, 0}, {16, 1, 1}}, .sourceLevel = 1, .destinationLevel = 2});
    EXPECT_THAT(pagePairs(copiedBack.runs), ElementsAreArray(back));
    EXPECT_GE(copiedBack.size, SparseMappingRecordWriter::sizeFor(8));
}

// A block-compressed level narrower than a tile in its blocks is laid out over the width that the hardware addresses
// it by, level 0's rounded up to a power of two, which no level above the tail is narrower than a tile by: its pages
// are its tile rows. BC1 of 400 x 16384 (100 x 4096 blocks, tiles of 64 x 32 blocks) keeps 2 x 128 tiles at level 0;
// level 1 (50 x 2048 blocks) is too narrow to be tiled, and lies twiddled over 64 x 2048 blocks from page 256, one
// tile row of 64 x 32 blocks in each page.
TEST_F(QueueSparseMapping, ABlockCompressedLevelTooNarrowToBeTiledMapsItsTileRows) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        sparse({.pixelFormat = NVXPixelFormat::BC1_RGBA, .width = 400, .height = 16384, .mipmapLevelCount = 15}));
    ASSERT_TRUE(isSparseWithTailFrom(texture, 2u));
    EXPECT_THAT(mapOnce(*texture, {.textureRegion = {{0, 3, 0}, {1, 2, 1}}, .textureLevel = 1, .heapOffset = 5}).runs,
                ElementsAre(PageRun{5, 1, 256 + 3}, PageRun{6, 1, 256 + 4}));
}

// A lossy level keeps half its bytes, so a page holds a tile of 128 x 64 of its four-byte pixels, while the tail
// starts where a level is narrower than a tile of their full size, 64 x 64. Of 100 x 4096, level 0 is too narrow to
// be tiled and lies twiddled over 128 x 4096 in 64 pages, a tile row in each; level 1 (50 x 2048) lies over 64 x 2048
// in 16 pages from page 64, the rows of two tiles in each, and takes the heap page of the first tile in each page.
TEST_F(QueueSparseMapping, ALossyLevelNarrowerThanItsTileMapsThePagesThatHoldItsTiles) {
    const Ref<NVXTexture> texture =
        device().newTextureWithDescriptor(sparse({.width = 100,
                                                  .height = 4096,
                                                  .mipmapLevelCount = 13,
                                                  .compressionType = NVXTextureCompressionType::Lossy,
                                                  .compressionFootprint = NVXTextureCompressionFootprint::Half}));
    ASSERT_TRUE(isSparseWithTailFrom(texture, 2u));
    const auto map = [&](uint64_t level, uint64_t first, uint64_t count) {
        return mapOnce(*texture,
                       {.textureRegion = {{0, first, 0}, {9, count, 1}}, .textureLevel = level, .heapOffset = 5})
            .runs;
    };
    EXPECT_THAT(map(0, 62, 9), ElementsAre(PageRun{5, 1, 62}, PageRun{6, 1, 63}));
    std::vector<PageRun> level1;
    for (uint32_t page = 0; page < 16; ++page) level1.push_back({5 + 2 * page, 1, 64 + page});
    EXPECT_THAT(map(1, 0, 99), ElementsAreArray(level1));
    EXPECT_THAT(map(1, 3, 2), ElementsAre(PageRun{5, 2, 65}));
}

// A footprint on a texture that shader writes keep uncompressed leaves its pixels whole: a page holds 64 x 64 of them,
// two across a level 100 wide, so tile (1, 0) is page 1.
TEST_F(QueueSparseMapping, AFootprintOnAnUncompressedTextureKeepsWholePixelTiles) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        sparse({.width = 100, .height = 4096, .compressionFootprint = NVXTextureCompressionFootprint::Half}));
    ASSERT_TRUE(isSparseWithTailFrom(texture, 1u));
    EXPECT_THAT(mapOnce(*texture, {.textureRegion = {{1, 0, 0}, {1, 1, 1}}}).runs, ElementsAre(PageRun{0, 1, 1}));
}

// A page tile is counted in pixels: one of eight-byte blocks of 4 x 4 pixels on 16 KiB pages holds 64 x 32 blocks,
// 256 x 128 pixels, so level 0 of 1024 x 1024 is 4 x 8 tiles, and tile (1, 1) is page 5.
TEST_F(QueueSparseMapping, ABlockCompressedTexturesTilesArePixels) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        sparse({.pixelFormat = NVXPixelFormat::BC1_RGBA, .width = 1024, .height = 1024, .mipmapLevelCount = 11}));
    ASSERT_TRUE(texture);
    ASSERT_EQ(texture->sparseTextureTier(), NVXTextureSparseTier::Tier1);
    const NVXSize tile = device().sparseTileSizeWithTextureType(NVXTextureType::Type2D, NVXPixelFormat::BC1_RGBA, 1);
    ASSERT_EQ(std::pair(tile.width, tile.height), std::pair(uint64_t{256}, uint64_t{128}));

    EXPECT_THAT(mapOnce(*texture, {.textureRegion = {{1, 1, 0}, {1, 1, 1}}}).runs, ElementsAre(PageRun{0, 1, 5}));
    std::vector<PageRun> rows;
    for (uint32_t row = 0; row < 8; ++row) rows.push_back({row * 4, 4, row * 4});
    EXPECT_THAT(mapOnce(*texture, {.textureRegion = {{0, 0, 0}, {99, 99, 1}}}).runs, ElementsAreArray(rows));
}

// A texture buffer is one texel high, so its only level is its tail, which lies in its rows of texels: 40000 texels
// of four bytes in 10 pages, 1000 in one. Counted on the width rounded up to a power of two the tail would take 16
// pages and 1; a map and a copy of it take the pages that the texels lie in, and none past them.
TEST_F(QueueSparseMapping, ATextureBuffersTailIsThePagesOfItsTexels) {
    for (const auto& [width, pages] : {std::pair<uint64_t, uint32_t>{40000, 10}, {1000, 1}}) {
        SCOPED_TRACE(width);
        const NVXTextureDescriptor descriptor{.textureType = NVXTextureType::TypeTextureBuffer,
                                              .width = width,
                                              .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                              .placementSparsePageSize = NVXSparsePageSize::Size16};
        const Ref<NVXTexture> source = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> destination = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(destination);
        ASSERT_TRUE(isSparseWithTailFrom(source, 0u));
        const auto queue = device().newNVX4CommandQueue();
        const std::array<NVX4UpdateSparseTextureMappingOperation, 1> map{
            {{.textureRegion = {{0, 0, 0}, {99, 9, 1}}, .heapOffset = 5}}};
        const std::array<NVX4CopySparseTextureMappingOperation, 1> copy{{{.sourceRegion = {{0, 0, 0}, {99, 9, 1}}}}};
        queue->updateTextureMappings(source.get(), nullptr, map);
        queue->copyTextureMappings(source.get(), destination.get(), copy);
        const std::vector<WrittenRecord> records = commitRecords(*queue);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_THAT(records[0].runs, ElementsAre(PageRun{5, pages, 0}));
        EXPECT_THAT(records[1].runs, ElementsAre(PageRun{0, pages, 0}));
    }
}

// A view of a sparse texture finds its tail where the texture does: from the level that the texture's own page size
// puts there, not the smaller pages in which the kernel tracks residency. A view of the levels from the tail on maps
// and copies its level 0 as the texture does its tail, in a texture whose size is not a whole number of pages and in
// one whose size is: 1000 x 130 from level 2 keeps three pages from page 68, 512 x 512 from level 3 two from 84.
TEST_F(QueueSparseMapping, AViewFromTheTailMapsItAsItsTextureDoes) {
    const std::tuple<uint64_t, uint64_t, uint32_t, PageRun> shapes[] = {{1000, 130, 2, {20, 3, 68}},
                                                                        {512, 512, 3, {20, 2, 84}}};
    for (const auto& [width, height, tailLevel, run] : shapes) {
        SCOPED_TRACE(width);
        const NVXTextureDescriptor descriptor =
            sparse({.width = width, .height = height, .mipmapLevelCount = 10}, NVXSparsePageSize::Size64);
        const Ref<NVXTexture> source = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> destination = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(source && destination);
        ASSERT_EQ(source->firstMipmapInTail(), tailLevel);
        const NVXRange levels{tailLevel, 10 - tailLevel}, slices{0, 1};
        const Ref<NVXTexture> sourceView =
            source->newTextureViewWithPixelFormat(source->pixelFormat(), NVXTextureType::Type2D, levels, slices);
        const Ref<NVXTexture> destinationView =
            destination->newTextureViewWithPixelFormat(source->pixelFormat(), NVXTextureType::Type2D, levels, slices);
        ASSERT_TRUE(sourceView && destinationView);
        const auto queue = device().newNVX4CommandQueue();
        for (const bool throughViews : {false, true}) {
            SCOPED_TRACE(throughViews);
            const uint32_t level = throughViews ? 0 : tailLevel;
            const std::array<NVX4UpdateSparseTextureMappingOperation, 1> map{
                {{.textureRegion = {{0, 0, 0}, {9, 1, 1}}, .textureLevel = level, .heapOffset = 5}}};
            const std::array<NVX4CopySparseTextureMappingOperation, 1> copy{
                {{.sourceRegion = {{0, 0, 0}, {9, 1, 1}}, .sourceLevel = level, .destinationLevel = level}}};
            queue->updateTextureMappings(throughViews ? sourceView.get() : source.get(), nullptr, map);
            queue->copyTextureMappings(throughViews ? sourceView.get() : source.get(),
                                       throughViews ? destinationView.get() : destination.get(), copy);
            const std::vector<WrittenRecord> records = commitRecords(*queue);
            ASSERT_EQ(records.size(), 2u);
            EXPECT_THAT(records[0].runs, ElementsAre(run));
            EXPECT_THAT(records[1].runs, ElementsAre(PageRun{run.target, run.count, run.target}));
        }
    }
}

// The tail lies in one row of pages, as many as its size takes, whatever the width of its level in page tiles: a
// copy of it takes the pages that a map of it gives. Four-byte pixels in 64 x 64 tiles: 16 x 4096 is one tile across
// and 4096 x 16 sixty-four, and both tails, from level 0, span 22 pages of 16 KiB.
TEST_F(QueueSparseMapping, ACopyOfTheTailTakesThePagesThatAMapOfItGives) {
    const auto queue = device().newNVX4CommandQueue();
    const std::tuple<uint64_t, uint64_t, NVXSparsePageSize> shapes[] = {{16, 4096, NVXSparsePageSize::Size16},
                                                                        {4096, 16, NVXSparsePageSize::Size256}};
    for (const auto& [width, height, pageSize] : shapes) {
        SCOPED_TRACE(width);
        const NVXTextureDescriptor descriptor =
            sparse({.width = width, .height = height, .mipmapLevelCount = 8}, pageSize);
        const Ref<NVXTexture> source = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> destination = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(destination);
        ASSERT_TRUE(isSparseWithTailFrom(source, 0u));
        const std::array<NVX4UpdateSparseTextureMappingOperation, 1> map{{{.textureRegion = {{0, 0, 0}, {64, 1, 1}}}}};
        const std::array<NVX4CopySparseTextureMappingOperation, 1> copy{{{.sourceRegion = {{0, 0, 0}, {64, 1, 1}}}}};
        queue->updateTextureMappings(source.get(), nullptr, map);
        queue->copyTextureMappings(source.get(), destination.get(), copy);
        const std::vector<WrittenRecord> records = commitRecords(*queue);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_THAT(records[0].runs, ElementsAre(PageRun{0, 22, 0}));
        EXPECT_THAT(records[1].runs, ElementsAre(PageRun{0, 22, 0}));
    }
}

// The queue's mapping work under every list size and with each pool buffer refused in turn: the GPU work reaches only
// listed memory, the kernel records are never lost, and a single refused buffer loses no mapping.
TEST_F(QueueSparseMapping, MappingWorkHoldsUnderPressure) {
    const NVXTextureDescriptor descriptor{.width = 512,
                                          .height = 256,
                                          .mipmapLevelCount = 10,
                                          .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                          .placementSparsePageSize = NVXSparsePageSize::Size64};
    const Ref<NVXTexture> first = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> second = device().newTextureWithDescriptor(descriptor);
    ASSERT_EQ(first->sparseTextureTier(), NVXTextureSparseTier::Tier2);
    const auto heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 1 << 24,
                                        .maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::Size64});
    const Ref<NVXTexture> residencyMap = residencyMapTexture(NVXSparsePageSize::Size64);
    std::vector<NVX4UpdateSparseTextureMappingOperation> updates;
    for (uint64_t i = 0; i < 8; ++i) {
        updates.push_back({.textureRegion = {{i % 4, i / 4, 0}, {1, 1, 1}}, .textureLevel = i % 3, .heapOffset = i});
    }
    updates.push_back({.mode = NVXSparseMappingMode::Unmap, .textureRegion = {{0, 0, 0}, {2, 2, 1}}});
    const std::array<NVX4CopySparseTextureMappingOperation, 2> copies{{
        {.sourceRegion = {{0, 0, 0}, {2, 2, 1}}},
        {.sourceRegion = {{0, 0, 0}, {1, 1, 1}}, .sourceLevel = 1, .destinationLevel = 1},
    }};
    const auto encode = [&] {
        const auto queue = device().newNVX4CommandQueue();
        queue->updateTextureMappings(first.get(), heap.get(), updates);
        queue->updateTextureMappings(second.get(), heap.get(), updates);
        queue->updateTextureMappings(residencyMap.get(), nullptr, updates);
        queue->copyTextureMappings(first.get(), second.get(), copies);
        queue->updateTextureMappings(first.get(), heap.get(), updates);
        queue->commit({});
        const Testing::Submission submission = takeSubmission();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // The residency map's operations on levels 0 to 2 that it has, each a record of its own.
        EXPECT_EQ(submission.kernelRecords.size(), 5u);
        size_t launches = 0;
        for (const Testing::Command& command : submission.commands) {
            if (!command.isSkipped) launches += command.stream.launches.size();
        }
        return launches;
    };
    const size_t all = encode();
    ASSERT_GT(all, 0u);
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(testing::Message() << "pressure " << setting);
        applyPressure(setting);
        const size_t launches = encode();
        failPooledBuffer(0);
        if (setting >= 64) {
            EXPECT_EQ(launches, all);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// What a submission of mapping requests came to: its commands, those skipped, the launches of the others, and the
// skipped commands reported.
struct MappingOutcome {
    size_t commands = 0, skipped = 0, launches = 0, reports = 0;

    static MappingOutcome of(const Testing::Submission& submission, const std::string& said) {
        MappingOutcome outcome{.commands = submission.commands.size()};
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) {
                ++outcome.skipped;
            } else {
                outcome.launches += command.stream.launches.size();
            }
        }
        for (size_t at = said.find("the command is skipped"); at != std::string::npos;
             at = said.find("the command is skipped", at + 1))
            ++outcome.reports;
        return outcome;
    }
};

// Mapping requests under a resource list too short for them, one tile each onto a placement heap: a request that no
// fresh command can hold is lost in the command that lost the one before it, and does not begin one of its own.
// Sparse textures share allocations (their page tables are carved from larger blocks), so whether a fresh command
// can hold a request depends on the block of its texture's page table, not on how many textures it names.
TEST_F(QueueSparseMapping, MappingRequestsThatNoFreshCommandHoldsBeginNoCommandForEach) {
    const NVXTextureDescriptor descriptor{.width = 512,
                                          .height = 256,
                                          .mipmapLevelCount = 10,
                                          .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                          .placementSparsePageSize = NVXSparsePageSize::Size64};
    const auto heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 1 << 24,
                                        .maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::Size64});
    std::vector<Ref<NVXTexture>> textures;
    for (int i = 0; i < 40; ++i) textures.push_back(device().newTextureWithDescriptor(descriptor));
    ASSERT_EQ(textures[0]->sparseTextureTier(), NVXTextureSparseTier::Tier2);

    const auto map = [&](const std::vector<NVXTexture*>& targets) {
        testing::internal::CaptureStderr();
        const auto queue = device().newNVX4CommandQueue();
        for (size_t i = 0; i < targets.size(); ++i) {
            const NVX4UpdateSparseTextureMappingOperation operation{.textureRegion = {{0, 0, 0}, {1, 1, 1}},
                                                                    .heapOffset = i};
            queue->updateTextureMappings(targets[i], heap.get(), std::span(&operation, 1));
        }
        queue->commit({});
        const Testing::Submission submission = takeSubmission();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return MappingOutcome::of(submission, said);
    };
    const auto each = [&](size_t count, const std::function<NVXTexture*(size_t)>& target) {
        std::vector<NVXTexture*> targets;
        for (size_t i = 0; i < count; ++i) targets.push_back(target(i));
        return targets;
    };
    const auto one = [&](size_t) { return textures[0].get(); };

    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        {
            SCOPED_TRACE("one texture");
            const MappingOutcome two = map(each(2, one)), forty = map(each(40, one));
            if (two.launches == 0) {
                EXPECT_EQ(forty.commands, two.commands);
                EXPECT_EQ(forty.skipped, two.skipped);
                EXPECT_EQ(forty.reports, two.reports);
            } else {
                EXPECT_EQ(forty.launches, 40u);
                EXPECT_EQ(forty.skipped, 0u);
            }
        }
        {
            SCOPED_TRACE("a texture of its own each");
            // Each request that a command of its own holds is held among the others too, also after a run of
            // requests that no command holds: those come first, then the ones held, then the rest of those lost.
            std::vector<NVXTexture*> held, lost;
            for (const Ref<NVXTexture>& texture : textures)
                (map({texture.get()}).launches == 1 ? held : lost).push_back(texture.get());
            std::vector<NVXTexture*> order(lost.begin(), lost.begin() + lost.size() / 2);
            order.insert(order.end(), held.begin(), held.end());
            order.insert(order.end(), lost.begin() + lost.size() / 2, lost.end());
            size_t lostRuns = 0;
            for (size_t i = 0; i < order.size(); ++i) {
                const bool isLost = std::ranges::find(lost, order[i]) != lost.end();
                lostRuns += isLost && (i == 0 || std::ranges::find(lost, order[i - 1]) == lost.end());
            }
            // Each run of lost requests costs two commands, skipped and reported, whatever its length (and the first
            // command is skipped unreported where its opening alone fills the list).
            const MappingOutcome forty = map(order);
            EXPECT_EQ(forty.launches, held.size());
            EXPECT_LE(forty.reports, 2 * lostRuns);
            EXPECT_LE(forty.skipped, 2 * lostRuns + 1);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

class EncoderSparseMapping : public Testing::DeviceFixture {
protected:
    // A 1024 x 1024 RGBA8 texture of 11 levels, in a sparse heap of 16 KiB pages.
    Ref<NVXTexture> newSparseTexture() {
        _heap = device().newHeapWithDescriptor(
            {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
        return _heap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                .width = 1024,
                                                .height = 1024,
                                                .mipmapLevelCount = 11,
                                                .resourceOptions = NVXResourceOptions::StorageModePrivate});
    }
    // Commits what `encode` encodes into a command buffer of its own; the submission runs only what it lists.
    template <class Encode>
    MappingOutcome commitEncoded(const Encode& encode) {
        if (!_queue) _queue = device().newCommandQueue();
        testing::internal::CaptureStderr();
        const auto commandBuffer = _queue->commandBuffer();
        encode(*commandBuffer);
        commandBuffer->commit();
        const Testing::Submission submission = takeSubmission();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return MappingOutcome::of(submission, said);
    }
    enum Request { CounterRead, IndirectMapping, CountersReset };
    // Commits `requests` on one blit encoder: counter reads into `counters`, indirect mappings from `arguments` and
    // counter resets, each over the same corner of `texture`.
    MappingOutcome commitRequests(NVXTexture& texture, NVXBuffer& counters, NVXBuffer& arguments,
                                  std::initializer_list<Request> requests) {
        return commitEncoded([&](NVXCommandBuffer& commandBuffer) {
            const auto encoder = commandBuffer.blitCommandEncoder();
            for (const Request request : requests) {
                switch (request) {
                    case CounterRead:
                        encoder->getTextureAccessCounters(&texture, NVXRegionMake2D(0, 0, 64, 64), 0, 0, false,
                                                          &counters, 0);
                        break;
                    case IndirectMapping:
                        encoder->updateTextureMapping(&texture, NVXSparseMappingMode::Map, &arguments, 0);
                        break;
                    case CountersReset:
                        encoder->resetTextureAccessCounters(&texture, NVXRegionMake2D(0, 0, 64, 64), 0, 0);
                        break;
                }
            }
            encoder->endEncoding();
        });
    }

private:
    Ref<NVXHeap> _heap;
    Ref<NVXCommandQueue> _queue;
};

// The same on the encoders that map a sparse heap's texture, the blit and the resource-state encoders: 40 requests
// that no fresh command holds take the commands and reports of 2.
TEST_F(EncoderSparseMapping, MappingRequestsThatNoFreshCommandHoldsBeginNoCommandForEach) {
    const Ref<NVXTexture> texture = newSparseTexture();
    ASSERT_TRUE(texture);
    const auto map = [&](bool resourceState, int calls) {
        return commitEncoded([&](NVXCommandBuffer& commandBuffer) {
            const auto encode = [&](auto encoder) {
                for (int i = 0; i < calls; ++i) {
                    encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map,
                                                  NVXRegionMake2D((i % 16) * 64, (i / 16) * 64, 64, 64), 0, 0);
                }
                encoder->endEncoding();
            };
            if (resourceState) {
                encode(commandBuffer.resourceStateCommandEncoder());
            } else {
                encode(commandBuffer.blitCommandEncoder());
            }
        });
    };
    for (const bool resourceState : {false, true}) {
        SCOPED_TRACE(resourceState ? "resource-state encoder" : "blit encoder");
        for (uint32_t entries = 1; entries <= 24; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries");
            shrinkResourceList(entries);
            const MappingOutcome two = map(resourceState, 2), forty = map(resourceState, 40);
            if (two.launches == 0) {
                EXPECT_EQ(forty.commands, two.commands);
                EXPECT_EQ(forty.skipped, two.skipped);
                EXPECT_EQ(forty.reports, two.reports);
            } else {
                EXPECT_EQ(forty.launches, 40 * two.launches / 2);
                EXPECT_EQ(forty.skipped, 0u);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A counter read lists the buffer that it writes beside the texture: a plain mapping request after counter reads that
// no fresh command holds, which needs one entry less, still gets a fresh command and runs as it would alone, whether
// the reads write into one buffer or into a new one each.
TEST_F(EncoderSparseMapping, AMappingRequestGetsAFreshCommandAfterCounterReadsThatNoneHolds) {
    const Ref<NVXTexture> texture = newSparseTexture();
    ASSERT_TRUE(texture);
    const auto newBuffer = [&] { return device().newBufferWithLength(65536, NVXResourceOptions::StorageModeShared); };
    const Ref<NVXBuffer> one = newBuffer();
    std::vector<Ref<NVXBuffer>> buffers;
    using Request = std::function<void(NVXBlitCommandEncoder&)>;
    const Request counterReads[] = {
        [&](NVXBlitCommandEncoder& e) {
            e.getTextureAccessCounters(texture.get(), NVXRegionMake2D(0, 0, 64, 64), 0, 0, false, one.get(), 0);
        },
        [&](NVXBlitCommandEncoder& e) {
            e.getTextureAccessCounters(texture.get(), NVXRegionMake2D(0, 0, 64, 64), 0, 0, false,
                                       buffers.emplace_back(newBuffer()).get(), 0);
        },
    };
    bool seenLost = false;
    for (size_t kind = 0; kind < std::size(counterReads); ++kind) {
        for (uint32_t entries = 1; entries <= 24; ++entries) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << entries << " entries");
            shrinkResourceList(entries);
            const auto encode = [&](int lost, bool withMapping) {
                return commitEncoded([&](NVXCommandBuffer& commandBuffer) {
                    const auto encoder = commandBuffer.blitCommandEncoder();
                    for (int i = 0; i < lost; ++i) counterReads[kind](*encoder);
                    if (withMapping) {
                        encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map,
                                                      NVXRegionMake2D(64, 64, 64, 64), 0, 0);
                    }
                    encoder->endEncoding();
                });
            };
            const MappingOutcome alone = encode(0, true), between = encode(4, false), both = encode(4, true);
            EXPECT_EQ(both.launches - between.launches, alone.launches);
            seenLost = seenLost || (alone.launches != 0 && between.skipped != 0);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost);
}

// An indirect mapping request lists the buffer that it reads beside the texture: a counters reset after a counter read
// and an indirect mapping still gets a fresh command, and runs as it does after the counter read alone. The mapping
// after a counter read runs wherever it runs alone, also where the read is lost: the read's input record leaves no
// buffer for the commands after it to list.
TEST_F(EncoderSparseMapping, ACountersResetGetsAFreshCommandAfterIndirectMappingsThatNoneHolds) {
    const Ref<NVXTexture> texture = newSparseTexture();
    ASSERT_TRUE(texture);
    const auto counters = device().newBufferWithLength(65536, NVXResourceOptions::StorageModeShared);
    const auto arguments = device().newBufferWithLength(4096, NVXResourceOptions::StorageModeShared);
    const auto launches = [&](std::initializer_list<Request> requests) {
        return commitRequests(*texture, *counters, *arguments, requests).launches;
    };
    bool seenLost = false;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const size_t afterRead = launches({CounterRead, CountersReset}) - launches({CounterRead});
        const size_t lost = launches({CounterRead, IndirectMapping});
        EXPECT_EQ(launches({CounterRead, IndirectMapping, CountersReset}) - lost, afterRead);
        const size_t read = launches({CounterRead});
        EXPECT_EQ(lost - read, launches({IndirectMapping}));
        seenLost = seenLost || (afterRead != 0 && read == 0);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost);
}

// A request after lost ones is judged by the entries it needs, its input record's buffer and an indirect mapping's
// arguments buffer included: after two lost counter reads an indirect mapping, which needs one entry less, gets a fresh
// command and runs as it does alone; after two lost requests that need as many entries as it does, an indirect mapping
// or a counters reset is given up with no command or report of its own, and so is a reset after two lost mappings.
TEST_F(EncoderSparseMapping, ARequestAfterLostOnesIsJudgedByTheEntriesItNeeds) {
    const Ref<NVXTexture> texture = newSparseTexture();
    ASSERT_TRUE(texture);
    const auto counters = device().newBufferWithLength(65536, NVXResourceOptions::StorageModeShared);
    const auto arguments = device().newBufferWithLength(4096, NVXResourceOptions::StorageModeShared);
    const auto encode = [&](std::initializer_list<Request> requests) {
        return commitRequests(*texture, *counters, *arguments, requests);
    };
    bool seenRunAfterLostReads = false, seenGivenUp = false;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const MappingOutcome reads = encode({CounterRead, CounterRead}), mapping = encode({IndirectMapping});
        EXPECT_EQ(encode({CounterRead, CounterRead, IndirectMapping}).launches - reads.launches, mapping.launches);
        seenRunAfterLostReads = seenRunAfterLostReads || (reads.launches == 0 && mapping.launches != 0);
        if (mapping.launches != 0 || encode({CountersReset}).launches != 0) continue;
        seenGivenUp = true;
        const auto expectNoMore = [](const MappingOutcome& before, const MappingOutcome& after) {
            EXPECT_EQ(after.commands, before.commands);
            EXPECT_EQ(after.reports, before.reports);
        };
        expectNoMore(encode({CountersReset, CountersReset}), encode({CountersReset, CountersReset, IndirectMapping}));
        expectNoMore(encode({IndirectMapping, IndirectMapping}),
                     encode({IndirectMapping, IndirectMapping, CountersReset}));
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenRunAfterLostReads);
    EXPECT_TRUE(seenGivenUp);
}

}  // namespace
}  // namespace ZVK

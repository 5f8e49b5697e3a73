#include <nuvra/blit_encoder.h>
#include <nuvra/resource_state_encoder.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "base/host_memory.h"
#include "compiler/compiler_core.h"
#include "encoders/blit/zvka_blit_sparse_context.h"
#include "encoders/blit/zvka_blit_texture_dispatch.h"
#include "hardware/zvka_compute_command.h"
#include "kervo/heap.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "resources/zvka_texture.h"
#include "support/zvks_math.h"
#include "tests/command/command_fixture.h"
#include "tests/encoders/blit/blit_context_fixture.h"
#include "tests/encoders/blit/driver_program_key.h"
#include "tests/encoders/blit/paged_texture.h"
#include "tests/encoders/common/sparse_copy_resources.h"

namespace {

using testing::AnyOf;
using testing::Pair;
using Testing::Size3;
using Type = BlitDispatchContextGen2::eZVKSparseTextureDispatchType;
using Inputs = ZVKSparseTextureConstInputs;

constexpr uint32_t kSparseSync = 0x60028102, kSparseSyncAfterUpdates = 0x6002C102;

// RGBA8 textures of 1024 x 1024 on 16 KiB pages have tiles of 64 x 64 pixels: 16 x 16 of them at level 0.
class SparseMapping : public BlitContextFixture<BlitCommandFixture, BlitDispatchContextGen2> {
protected:
    SparseMapping() {
        heap = newSparseHeap();
        texture = newSparseTexture(*heap);
        beginResourceStateBlits();
    }
    // As a resource-state encoder holds them, on a new command buffer.
    void beginResourceStateBlits() { beginBlits({.host = BlitDispatchContext::Host::ResourceStateEncoder}); }

    Ref<NVXHeap> newSparseHeap() {
        return device().newHeapWithDescriptor(
            {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    }
    static Ref<NVXTexture> newSparseTexture(NVXHeap& from, uint32_t levels = 11) {
        return from.newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                              .width = 1024,
                                              .height = 1024,
                                              .mipmapLevelCount = levels,
                                              .resourceOptions = NVXResourceOptions::StorageModePrivate});
    }
    // An ordinary texture of the sparse texture's shape, for copies between the two.
    Ref<NVXTexture> newPlainTexture() {
        return device().newTextureWithDescriptor(
            {.pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 1024, .height = 1024, .mipmapLevelCount = 11});
    }
    static const Texture& coreOf(const Ref<NVXTexture>& object) { return ZVKTexture::implOf(*object); }

    // Where the next record goes, while its pool keeps its buffer.
    uint64_t nextRecord() { return alignUp(context->allocator.getGPUAddress(Pool::SparseInputs), 8); }

    void map(const Ref<NVXTexture>& target, NVXRegion region, uint32_t level = 0, uint32_t slice = 0) {
        blits->sparseTexture({.texture = *target, .region = region, .level = level, .slice = slice});
    }

    static Inputs recordAt(const Testing::Submission& submission, uint64_t address) {
        const Testing::Record bytes = submission.read(address, sizeof(Inputs));
        Inputs record;
        std::memcpy(&record, bytes.bytes.data(), sizeof record);
        return record;
    }
    uint32_t barrier() { return CDMWord::barrier(core().constants().hasMultipleNonCoherentL2s); }
    // Leaves the current command no room in its stream, which cannot grow.
    void fillTheStream() {
        DataBufferAllocator& pools = context->allocator;
        while (pools.bytesLeft(Pool::ComputeStream) >= sizeof(uint32_t)) {
            ASSERT_TRUE(pools.zvkaReserveCDMTokenSpace(Pool::ComputeStream, sizeof(uint32_t)));
            pools.write(Pool::ComputeStream, barrier());
        }
    }
    // A buffer copy in a command whose stream then has no room left.
    void copyIntoAFullStream() {
        const Ref<NVXBuffer> from = newBuffer(4096), to = newBuffer(4096);
        blits->blitCDMBuffer({.destination = *to,
                              .destinationAddress = to->gpuAddress(),
                              .source = from.get(),
                              .sourceAddress = from->gpuAddress(),
                              .length = 256});
        fillTheStream();
    }
    static std::vector<Size3> gridsOf(const Testing::Command& command) {
        std::vector<Size3> grids;
        for (const Testing::Launch& launch : command.stream.launches) grids.push_back(launch.grid);
        return grids;
    }
    // The stream's words other than launches.
    static std::vector<uint32_t> wordsOf(const Testing::Command& command) {
        std::vector<uint32_t> words;
        for (const Testing::StreamRecord& record : command.stream.records) {
            if (record.kind != Testing::RecordKind::Launch) words.push_back(record.words.at(0));
        }
        return words;
    }

    // A 256 x 256 x 64 volume of nine levels whose pages are placed in a heap of 16 KiB pages.
    Ref<NVXTexture> newPlacementVolume() {
        return device().newTextureWithDescriptor({.textureType = NVXTextureType::Type3D,
                                                  .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                  .width = 256,
                                                  .height = 256,
                                                  .depth = 64,
                                                  .mipmapLevelCount = 9,
                                                  .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                  .placementSparsePageSize = NVXSparsePageSize::Size16});
    }

    // Runs `encode` on fresh blits once with a pool of each class that fills after `bytesFree` bytes and whose next
    // buffer is refused, for every such fill up to 8 KiB, and hands each submission to `check`.
    template <class Encode, class Check>
    void withEachPoolThatCannotGrow(const Encode& encode, const Check& check) {
        const DataBufferConfigs configs = BlitUSCStateLoader::dataBufferConfigs(core().gpu());
        for (unsigned pool = 0; pool < kLogicalPoolCount; ++pool) {
            if (configs[pool].usage == 0) continue;
            for (uint64_t bytesFree = 0; bytesFree <= 8192; bytesFree += 16) {
                SCOPED_TRACE(testing::Message() << "pool " << pool << " free " << bytesFree);
                beginResourceStateBlits();
                narrowPoolClassBuffer(pool, bytesFree);
                failPoolClassBuffer(pool, 2, 1);
                encode();
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                check(commitAll());
            }
        }
    }

    // A 256 x 256 volume of nine levels on the sparse heap.
    Ref<NVXTexture> newSparseVolume(uint32_t depth) {
        return heap->newTextureWithDescriptor({.textureType = NVXTextureType::Type3D,
                                               .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                               .width = 256,
                                               .height = 256,
                                               .depth = depth,
                                               .mipmapLevelCount = 9,
                                               .resourceOptions = NVXResourceOptions::StorageModePrivate});
    }

    Ref<NVXHeap> heap;
    Ref<NVXTexture> texture;
};

TEST_F(SparseMapping, DisjointMapsShareOneDispatchAndCountTheirTilesTogether) {
    const uint64_t first = nextRecord();
    map(texture, NVXRegionMake2D(0, 0, 2, 1));
    map(texture, NVXRegionMake2D(4, 4, 1, 3));
    EXPECT_EQ(blits->batchCount(), 2u);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    ASSERT_EQ(command.stream.launches.size(), 1u);
    EXPECT_EQ(command.stream.launches[0].grid, (Size3{32, 32, 2}));
    EXPECT_EQ(command.stream.launches[0].threadgroup, (Size3{32, 32, 1}));
    EXPECT_THAT(wordsOf(command), ElementsAre(barrier(), kSparseSyncAfterUpdates, CDMWord::kEnd));
    EXPECT_EQ(command.body.at<uint8_t>(598), 1u);

    const Inputs one = recordAt(submission, first), two = recordAt(submission, first + sizeof(Inputs));
    const Texture& core = coreOf(texture);
    const auto* sparse = static_cast<ZVK::SparseTextureHeap*>(heap.get());
    for (const Inputs& record : {one, two}) {
        EXPECT_EQ(record.pageTable, core.gpuAddress);
        EXPECT_EQ(record.secondAddress, sparse->sparsePageQueueAddress());
        EXPECT_EQ(record.isMap, 1u);
        EXPECT_EQ(record.elementBytes, 4u);
        EXPECT_EQ(record.threadsPerElement, 16u);
    }
    EXPECT_EQ(std::tuple(two.originX, two.originY, two.width, two.height), std::tuple(4u, 4u, 1u, 3u));
    // The first record names the counter, which starts at 0xFFFFFFFF and holds the batch's tiles.
    ASSERT_NE(one.tileCounter, 0u);
    EXPECT_EQ(two.tileCounter, 0u);
    EXPECT_EQ(submission.read(one.tileCounter, 8).at<uint64_t>(0), 0xFFFFFFFFull | uint64_t{2 + 3} << 32);
    EXPECT_EQ(command.usageOf(sparse->sparsePagesResource()._res.gpuAddress), ResourceUsage::kReadWrite);
    EXPECT_EQ(command.usageOf(sparse->sparseQueueResource()._res.gpuAddress), ResourceUsage::kReadWrite);
    EXPECT_EQ(command.usageOf(core.gpuAddress), ResourceUsage::kReadWrite);
}

// A view's levels are those of its memory from its first level on: a request through it edits the entries of the
// memory's level, with that level's tile counts, and the tail is where the memory has it. Levels of 1024 x 1024 RGBA8
// on 16 KiB pages own 256, 64, 16, 4 and 1 entries; level 5 starts the tail.
TEST_F(SparseMapping, ARequestThroughALevelViewEditsTheLevelOfItsMemory) {
    struct Case {
        uint64_t firstLevel, levelCount, level;
        std::optional<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> expected;  // base index, x and y bits, width
    };
    const Case cases[] = {
        {2, 3, 0, std::tuple(320u, 2u, 2u, 1u)},
        {2, 3, 2, std::tuple(340u, 0u, 0u, 1u)},
        {4, 7, 1, std::tuple(341u, 0u, 0u, 1u)},  // the tail, whole
        {4, 7, 2, std::nullopt},                  // past the tail
        {2, 3, 3, std::nullopt},                  // past the view
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "view of levels " << c.firstLevel << " to "
                                        << c.firstLevel + c.levelCount - 1 << ", its level " << c.level);
        const Ref<NVXTexture> view = texture->newTextureViewWithPixelFormat(
            NVXPixelFormat::RGBA8Unorm, NVXTextureType::Type2D, {c.firstLevel, c.levelCount}, {0, 1});
        ASSERT_TRUE(view);
        beginResourceStateBlits();
        const uint64_t first = nextRecord();
        map(view, NVXRegionMake2D(0, 0, 1, 1), static_cast<uint32_t>(c.level));
        const Testing::Submission submission = commitAll();
        if (!c.expected) {
            EXPECT_EQ(launchesThatRun(submission), 0u);
            continue;
        }
        ASSERT_EQ(launchesThatRun(submission), 1u);
        const Inputs record = recordAt(submission, first);
        EXPECT_EQ(std::tuple(record.baseIndex, record.xBits, record.yBits, record.width), *c.expected);
        EXPECT_EQ(record.pageTable, coreOf(texture).gpuAddress);
    }
}

// A move names a level of each side's view: the destination's entries are those of its memory's level too.
TEST_F(SparseMapping, AMoveThroughLevelViewsMovesTheLevelsOfTheirMemory) {
    const Ref<NVXTexture> other = newSparseTexture(*heap);
    const Ref<NVXTexture> from =
        texture->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Unorm, NVXTextureType::Type2D, {2, 3}, {0, 1});
    const Ref<NVXTexture> to =
        other->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Unorm, NVXTextureType::Type2D, {1, 3}, {0, 1});
    ASSERT_TRUE(from && to);
    const uint64_t first = nextRecord();
    blits->sparseTexture({.texture = *from,
                          .region = NVXRegionMake2D(0, 0, 1, 1),
                          .level = 1,
                          .destination = to.get(),
                          .destinationLevel = 2});
    const Testing::Submission submission = commitAll();
    ASSERT_GT(launchesThatRun(submission), 0u);
    const Inputs source = recordAt(submission, first);
    const Inputs destination = recordAt(submission, source.destinationRecord);
    // Memory level 3 of both: after 256 + 64 + 16 entries, with 1 and 1 bits.
    EXPECT_EQ(std::tuple(source.baseIndex, source.xBits, source.yBits), std::tuple(336u, 1u, 1u));
    EXPECT_EQ(std::tuple(destination.baseIndex, destination.xBits, destination.yBits), std::tuple(336u, 1u, 1u));
    EXPECT_EQ(source.secondAddress, coreOf(other).gpuAddress);
}

// The indirect arguments name a level that the program finds in the memory's geometry, which is handed no first
// level: through a view that starts past level 0 nothing is mapped, where a view from level 0 maps.
TEST_F(SparseMapping, AnIndirectMappingThroughAViewPastLevelZeroMapsNothing) {
    const Ref<NVXBuffer> arguments = newBuffer(256);
    const Ref<NVXTexture> fromZero =
        texture->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Unorm, NVXTextureType::Type2D, {0, 3}, {0, 1});
    const Ref<NVXTexture> fromTwo =
        texture->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Unorm, NVXTextureType::Type2D, {2, 3}, {0, 1});
    ASSERT_TRUE(fromZero && fromTwo);
    blits->sparseTextureIndirect(*fromTwo, *arguments, 0, NVXSparseMappingMode::Map);
    blits->sparseTextureIndirect(*fromZero, *arguments, 0, NVXSparseMappingMode::Map);
    EXPECT_EQ(launchesThatRun(commitAll()), 1u);
}

TEST_F(SparseMapping, AMapOfTilesThatTheBatchCoversStartsAnotherAfterABarrier) {
    map(texture, NVXRegionMake2D(0, 0, 2, 2));
    map(texture, NVXRegionMake2D(1, 1, 1, 1));
    blits->sparseTexture({.texture = *texture,
                          .region = NVXRegionMake2D(1, 1, 1, 1),
                          .mode = NVXSparseMappingMode::Unmap});  // another kind
    const Testing::Command command = commitAll().commands.at(0);
    EXPECT_THAT(gridsOf(command), ElementsAre(Size3{32, 32, 1}, Size3{32, 32, 1}, Size3{32, 32, 1}));
    EXPECT_THAT(wordsOf(command), ElementsAre(barrier(), barrier(), barrier(), kSparseSyncAfterUpdates, CDMWord::kEnd));
}

TEST_F(SparseMapping, TexturesOfDifferentHeapsNeverShareABatch) {
    const Ref<NVXHeap> other = newSparseHeap();
    const Ref<NVXTexture> elsewhere = newSparseTexture(*other);
    map(texture, NVXRegionMake2D(0, 0, 1, 1));
    map(elsewhere, NVXRegionMake2D(0, 0, 1, 1));
    map(elsewhere, NVXRegionMake2D(5, 0, 1, 1));
    EXPECT_THAT(gridsOf(commitAll().commands.at(0)), ElementsAre(Size3{32, 32, 1}, Size3{32, 32, 2}));
}

TEST_F(SparseMapping, ScatteredRangesFillTheSetAfterThirtyTwoWhileAdjacentOnesMerge) {
    // Tiles at even coordinates have entries 4 apart; tiles in the order of their entries touch one another.
    uint32_t scattered = 0;
    for (uint32_t y = 0; y < 16; y += 2) {
        for (uint32_t x = 0; x < 16 && scattered < 33; x += 2) {
            if (x >= 8 || y >= 8) map(texture, NVXRegionMake2D(x, y, 1, 1)), ++scattered;
        }
    }
    for (uint32_t entry = 0; entry < 64; ++entry) {
        uint32_t x = 0, y = 0;
        for (uint32_t bit = 0; bit < 4; ++bit) {
            x |= (entry >> (2 * bit) & 1) << bit;
            y |= (entry >> (2 * bit + 1) & 1) << bit;
        }
        map(texture, NVXRegionMake2D(x, y, 1, 1));
    }
    EXPECT_THAT(gridsOf(commitAll().commands.at(0)), ElementsAre(Size3{32, 32, 32}, Size3{32, 32, 65}));
}

// The textures are compressed, so each move copies the headers of its 128 x 128 pixels: 8 x 8 macroblocks.
TEST_F(SparseMapping, AMoveWhoseRangesOverlapRunsAloneAndEachTakesItsHeadersAlong) {
    ASSERT_TRUE(coreOf(texture).hasCompressedLevels());
    ASSERT_EQ(coreOf(texture).getMacroblockDimensions().width, 16u);
    const Ref<NVXTexture> other = newSparseTexture(*heap);
    const auto move = [&](const Ref<NVXTexture>& to, NVXOrigin at, uint32_t x = 0) {
        blits->sparseTexture({.texture = *texture,
                              .region = NVXRegionMake2D(x, 0, 2, 2),
                              .destination = to.get(),
                              .destinationOrigin = at});
    };
    const uint64_t first = nextRecord();
    move(texture, {1, 1, 0});  // within one texture, onto itself
    EXPECT_FALSE(blits->isBatchOpen());
    move(other, {0, 0, 0});
    move(other, {4, 0, 0}, 4);
    const Testing::Submission submission = commitAll();
    EXPECT_THAT(gridsOf(submission.commands.at(0)),
                ElementsAre(Size3{32, 32, 1}, Size3{8, 8, 1}, Size3{8, 8, 1}, Size3{8, 8, 1}, Size3{32, 32, 2}));

    const Inputs record = recordAt(submission, first);
    EXPECT_EQ(record.isMove, 1u);
    EXPECT_EQ(record.secondAddress, coreOf(texture).gpuAddress);
    const Inputs destination = recordAt(submission, record.destinationRecord);
    EXPECT_EQ(std::tuple(destination.originX, destination.originY, destination.width, destination.height),
              std::tuple(1u, 1u, 2u, 2u));
    EXPECT_EQ(destination.pageTable, 0u);
}

TEST_F(SparseMapping, CountersOfEachDepthSliceFollowThoseOfTheSliceBefore) {
    const Ref<NVXTexture> volume =
        heap->newTextureWithDescriptor({.textureType = NVXTextureType::Type3D,
                                        .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                        .width = 256,
                                        .height = 256,
                                        .depth = 4,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(volume && coreOf(volume).isSparse());
    const Ref<NVXBuffer> counters = newBuffer(4096);
    const uint64_t first = nextRecord();
    blits->sparseTexture({.texture = *volume,
                          .region = {{0, 0, 1}, {2, 3, 2}},
                          .countersBuffer = counters.get(),
                          .countersBufferOffset = 64});
    blits->sparseTexture({.texture = *volume, .region = NVXRegionMake2D(0, 0, 1, 1), .resetCounters = true});
    EXPECT_EQ(blits->batchType(), Type::Counters);

    const Testing::Submission submission = commitAll();
    const Testing::Command& command = submission.commands.at(0);
    // Three slices' records in one batch, whose grid is the largest region.
    EXPECT_THAT(gridsOf(command), ElementsAre(Size3{2, 3, 3}));
    EXPECT_THAT(wordsOf(command), ElementsAre(kSparseSync, barrier(), kSparseSync, CDMWord::kEnd));
    const Inputs one = recordAt(submission, first), two = recordAt(submission, first + sizeof(Inputs));
    EXPECT_EQ(one.secondAddress, counters->gpuAddress() + 64);
    EXPECT_EQ(two.secondAddress, counters->gpuAddress() + 64 + 2 * 3 * 4);
    EXPECT_NE(one.baseIndex, two.baseIndex);
    EXPECT_EQ(recordAt(submission, first + 2 * sizeof(Inputs)).resetCounters, 1u);
    EXPECT_EQ(command.usageOf(counters->gpuAddress()), ResourceUsage::kReadWrite);
}

// A request that finds no memory for the store of its batch is reported as what it is: a read or reset of access
// counters changes no mapping.
TEST_F(SparseMapping, WithoutMemoryToBatchACounterRequestIsReportedAsOne) {
    const Ref<NVXBuffer> counters = newBuffer(4096);
    const std::pair<const char*, BlitDispatchContextGen2::SparseTextureRequest> requests[] = {
        {"read", {.texture = *texture, .region = NVXRegionMake2D(0, 0, 2, 2), .countersBuffer = counters.get()}},
        {"reset", {.texture = *texture, .region = NVXRegionMake2D(0, 0, 2, 2), .resetCounters = true}},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        beginResourceStateBlits();
        testing::internal::CaptureStderr();
        Platform::failZeroedAllocation(1);
        blits->sparseTexture(request);
        Platform::failZeroedAllocation(0);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(said, testing::HasSubstr("*** no memory to batch sparse mappings; the access-counter request is "
                                             "left out"));
        EXPECT_THAT(said, testing::Not(testing::HasSubstr("the mapping is left out")));
        EXPECT_EQ(launchesThatRun(commitAll()), 0u);
    }
}

TEST_F(SparseMapping, RequestsPastTheTailLevelOrForTexturesWithoutPagesDoNothing) {
    const uint32_t apiTail = static_cast<uint32_t>(texture->firstMipmapInTail());
    ASSERT_LT(apiTail + 1, 11u);
    map(texture, NVXRegionMake2D(0, 0, 1, 1), apiTail + 1);
    map(texture, NVXRegionMake2D(0, 0, 1, 1), 11);
    const Ref<NVXTexture> plain =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 64, .height = 64});
    map(plain, NVXRegionMake2D(0, 0, 1, 1));
    EXPECT_TRUE(commitAll().commands.empty());
}

// A slice or level that either texture lacks would edit entries past its page table, or move tiles into a level that
// is not there; the whole 64-bit value counts, so one past 32 bits does not wrap to a slice or level that exists.
TEST_F(SparseMapping, RequestsForSlicesOrLevelsThatATextureLacksDoNothing) {
    ASSERT_EQ(coreOf(texture).getNumSlices(), 1u);
    const Ref<NVXTexture> other = newSparseTexture(*heap), fewer = newSparseTexture(*heap, 4);
    const Ref<NVXBuffer> counters = newBuffer(4096);
    constexpr uint64_t kPast32Bits = uint64_t{1} << 32;
    const NVXRegion region = NVXRegionMake2D(0, 0, 2, 2);
    const auto move = [&](NVXTexture& from, NVXTexture& to, uint64_t slice, uint64_t toSlice, uint64_t toLevel) {
        blits->sparseTexture({.texture = from,
                              .region = region,
                              .level = 0,
                              .slice = slice,
                              .destination = &to,
                              .destinationLevel = toLevel,
                              .destinationSlice = toSlice});
    };
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"map slice 1", [&] { map(texture, region, 0, 1); }},
        {"map slice 7", [&] { map(texture, region, 0, 7); }},
        {"map slice 2^32",
         [&] { blits->sparseTexture({.texture = *texture, .region = region, .level = 0, .slice = kPast32Bits}); }},
        {"map level 2^32",
         [&] { blits->sparseTexture({.texture = *texture, .region = region, .level = kPast32Bits, .slice = 0}); }},
        {"unmap slice 1",
         [&] {
             blits->sparseTexture(
                 {.texture = *texture, .region = region, .level = 0, .slice = 1, .mode = NVXSparseMappingMode::Unmap});
         }},
        {"counters of slice 1",
         [&] {
             blits->sparseTexture(
                 {.texture = *texture, .region = region, .level = 0, .slice = 1, .countersBuffer = counters.get()});
         }},
        {"move from slice 1", [&] { move(*texture, *other, 1, 0, 0); }},
        {"move to slice 1", [&] { move(*other, *texture, 0, 1, 0); }},
        {"move to slice 2^32", [&] { move(*other, *texture, 0, kPast32Bits, 0); }},
        {"move to level 9 of 4", [&] { move(*texture, *fewer, 0, 0, 9); }},
        {"move to level 2^32", [&] { move(*texture, *other, 0, 0, kPast32Bits); }},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        beginResourceStateBlits();
        request();
        EXPECT_TRUE(commitAll().commands.empty());
    }
}

// Tile coordinates are 64-bit too. One past 32 bits lies past the level and is clipped as such, where its low bits
// would name a tile near the level's start: level 0 has 16 x 16 tiles.
TEST_F(SparseMapping, TileCoordinatesPast32BitsAreClippedWhole) {
    constexpr uint64_t kPast32Bits = uint64_t{1} << 32;
    struct Case {
        const char* name;
        NVXRegion region;
        std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> record;  // origin and size, clipped
    };
    const Case cases[] = {
        {"from x 2^32", {{kPast32Bits, 0, 0}, {1, 1, 1}}, {16, 0, 0, 1}},
        {"from y 2^32 + 2", {{0, kPast32Bits + 2, 0}, {1, 1, 1}}, {0, 16, 1, 0}},
        {"2^32 + 1 wide", {{3, 0, 0}, {kPast32Bits + 1, 1, 1}}, {3, 0, 13, 1}},
        {"2^32 + 2 high", {{0, 5, 0}, {1, kPast32Bits + 2, 1}}, {0, 5, 1, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginResourceStateBlits();
        const uint64_t first = nextRecord();
        map(texture, c.region);
        ASSERT_EQ(nextRecord() - first, sizeof(Inputs));
        const Inputs record = recordAt(commitAll(), first);
        EXPECT_EQ(std::tuple(record.originX, record.originY, record.width, record.height), c.record);
    }
}

// The headers that a move takes along are found in pixels, 64 to a tile here and 16 to a macroblock: a source past
// 32 bits of them has no headers to copy, and a destination there is not the level's first macroblock.
TEST_F(SparseMapping, TheHeadersOfAMovePast32BitsOfPixelsAreTakenWhole) {
    ASSERT_EQ(coreOf(texture).getMacroblockDimensions().width, 16u);
    const Ref<NVXTexture> other = newSparseTexture(*heap);
    constexpr uint64_t kTilesTo32Bits = uint64_t{1} << 26;
    const auto headerCopies = [](const Testing::Submission& submission) {
        size_t copies = 0;
        for (const Testing::Command& command : submission.commands) {
            for (const Testing::Launch& launch : command.stream.launches) copies += launch.grid == Size3{8, 8, 1};
        }
        return copies;
    };

    blits->sparseTexture({.texture = *texture,
                          .region = NVXRegionMake2D(kTilesTo32Bits, 0, 2, 2),
                          .destination = other.get(),
                          .destinationOrigin = {0, 0, 0}});
    EXPECT_EQ(headerCopies(commitAll()), 0u);

    beginResourceStateBlits();
    const uint64_t from = context->allocator.getGPUAddress(Pool::ShaderData);
    blits->sparseTexture({.texture = *texture,
                          .region = NVXRegionMake2D(0, 0, 2, 2),
                          .destination = other.get(),
                          .destinationOrigin = {kTilesTo32Bits, 0, 0}});
    const uint64_t to = context->allocator.getGPUAddress(Pool::ShaderData);
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(headerCopies(submission), 1u);
    // The argument block begins with the source's and the destination's level 0 in macroblocks: 64 x 64 each.
    const Testing::Record bytes = submission.read(from, to - from);
    std::vector<uint32_t> words(bytes.bytes.size() / 4);
    std::memcpy(words.data(), bytes.bytes.data(), words.size() * 4);
    const std::array<uint32_t, 4> levelSizes{64, 64, 64, 64};
    const auto block = std::search(words.begin(), words.end(), levelSizes.begin(), levelSizes.end());
    ASSERT_LE(block + 9, words.end());
    // Source x and y, then destination x = 2^26 x 64 / 16 and y.
    EXPECT_EQ(std::tuple(block[4], block[5], block[6], block[7]), std::tuple(0u, 0u, 1u << 28, 0u));
}

// A volume's depth range is cut to the planes of its level, on either side of a move.
TEST_F(SparseMapping, AVolumesDepthRangeIsCutToThePlanesOfItsLevel) {
    const auto newVolume = [&] {
        return heap->newTextureWithDescriptor({.textureType = NVXTextureType::Type3D,
                                               .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                               .width = 256,
                                               .height = 256,
                                               .depth = 4,
                                               .resourceOptions = NVXResourceOptions::StorageModePrivate});
    };
    const Ref<NVXTexture> volume = newVolume(), other = newVolume();
    ASSERT_TRUE(volume && other && coreOf(volume).isSparse());
    const uint32_t entriesPerPlane = SparsePageTableGeometry::of(coreOf(volume)).entriesPerSlice();
    struct Case {
        const char* name;
        NVXRegion region;
        NVXTexture* destination;
        uint64_t destinationZ;
        std::vector<uint32_t> planes;  // whose entries the records edit, in order
    };
    const Case cases[] = {
        {"map planes 3 to 5", {{0, 0, 3}, {1, 1, 3}}, nullptr, 0, {3}},
        {"map planes from 5", {{0, 0, 5}, {1, 1, 1}}, nullptr, 0, {}},
        {"map 2^32 planes", {{0, 0, 2}, {1, 1, uint64_t{1} << 32}}, nullptr, 0, {2, 3}},
        {"move planes 0 and 1 to 3 and 4", {{0, 0, 0}, {1, 1, 2}}, other.get(), 3, {0}},
        {"move to the last plane there is", {{0, 0, 0}, {1, 1, 2}}, other.get(), ~uint64_t{0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginResourceStateBlits();
        const uint64_t first = nextRecord();
        blits->sparseTexture({.texture = *volume,
                              .region = c.region,
                              .level = 0,
                              .slice = 0,
                              .destination = c.destination,
                              .destinationOrigin = {0, 0, c.destinationZ}});
        EXPECT_EQ(nextRecord() - first, c.planes.size() * sizeof(Inputs));
        const Testing::Submission submission = commitAll();
        for (size_t i = 0; i < c.planes.size(); ++i) {
            const Inputs record = recordAt(submission, first + i * sizeof(Inputs));
            EXPECT_EQ(record.baseIndex, c.planes[i] * entriesPerPlane) << "record " << i;
            if (c.destination) {
                EXPECT_EQ(recordAt(submission, record.destinationRecord).baseIndex,
                          (c.destinationZ + i) * entriesPerPlane);
            }
        }
    }
}

TEST_F(SparseMapping, ALevelInTheTailMapsTheWholeTail) {
    const uint32_t apiTail = static_cast<uint32_t>(texture->firstMipmapInTail());
    const uint64_t first = nextRecord();
    map(texture, NVXRegionMake2D(3, 3, 1, 1), apiTail);
    const Testing::Submission submission = commitAll();
    const Inputs record = recordAt(submission, first);
    // 1024 >> level pixels in tiles of 64: the region covers the level, whatever was asked.
    const uint32_t tiles = std::max(1024u >> apiTail, 64u) / 64;
    EXPECT_EQ(std::tuple(record.originX, record.originY, record.width, record.height),
              std::tuple(0u, 0u, tiles, tiles));
    EXPECT_THAT(gridsOf(submission.commands.at(0)), ElementsAre(Size3{32, 32, 1}));
}

// A texture made with only the first levels of its chain still lays the whole chain out, and its page table has
// the whole chain's entries: each level that the texture has maps entries of its own.
class PartialChainMapping : public SparseMapping {
protected:
    Ref<NVXTexture> newPartialTexture(NVXSparsePageSize pageSize, uint32_t width, uint32_t height, uint32_t levels) {
        sparseHeaps.push_back(device().newHeapWithDescriptor(
            {.type = NVXHeapType::Sparse, .size = 16 * 1024 * 1024, .sparsePageSize = pageSize}));
        return sparseHeaps.back()->newTextureWithDescriptor(
            {.pixelFormat = NVXPixelFormat::RGBA8Unorm,
             .width = width,
             .height = height,
             .mipmapLevelCount = levels,
             .resourceOptions = NVXResourceOptions::StorageModePrivate});
    }
    // The entries of a record's region, from the page table's start.
    static std::set<uint32_t> entriesOf(const Inputs& record) {
        std::set<uint32_t> entries;
        for (uint32_t y = 0; y < record.height; ++y) {
            for (uint32_t x = 0; x < record.width; ++x)
                entries.insert(get_pte_offset(record, uint16_t(x), uint16_t(y), 0));
        }
        return entries;
    }
    static std::set<uint32_t> range(uint32_t first, uint32_t end) {
        std::set<uint32_t> entries;
        for (uint32_t entry = first; entry < end; ++entry) entries.insert(entry);
        return entries;
    }
    std::vector<Ref<NVXHeap>> sparseHeaps;
};

// Counters of the API's tail level are those of that level, which the caller's buffer has room for: the whole levels
// after it would write theirs over them, so they are only reset, and only when that is asked for.
TEST_F(PartialChainMapping, CountersOfTheAPITailAreNeverOverwrittenByTheWholeLevelsAfterIt) {
    const Ref<NVXTexture> partial = newPartialTexture(NVXSparsePageSize::Size16, 1024, 64, 3);
    ASSERT_TRUE(partial && coreOf(partial).isSparse());
    ASSERT_EQ(partial->firstMipmapInTail(), 1u);
    const Ref<NVXBuffer> counters = newBuffer(4096);
    struct Case {
        const char* name;
        bool reset, toBuffer;
        std::vector<uint64_t> outputs;  // of each record, from the buffer's start, or ~0 for none
    };
    const Case cases[] = {
        {"read", false, true, {0}},
        {"read and reset", true, true, {0, ~uint64_t{0}}},
        {"reset", true, false, {~uint64_t{0}, ~uint64_t{0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginResourceStateBlits();
        const uint64_t first = nextRecord();
        blits->sparseTexture({.texture = *partial,
                              .region = NVXRegionMake2D(0, 0, 1, 1),
                              .level = 1,
                              .slice = 0,
                              .resetCounters = c.reset,
                              .countersBuffer = c.toBuffer ? counters.get() : nullptr});
        ASSERT_EQ(nextRecord() - first, c.outputs.size() * sizeof(Inputs));
        const Testing::Submission submission = commitAll();
        for (size_t i = 0; i < c.outputs.size(); ++i) {
            const Inputs record = recordAt(submission, first + i * sizeof(Inputs));
            EXPECT_EQ(record.secondAddress, c.outputs[i] == ~uint64_t{0} ? 0 : counters->gpuAddress() + c.outputs[i]);
            EXPECT_EQ(record.resetCounters, c.reset ? 1u : 0u);
            EXPECT_EQ(record.wholeLevel, i == 0 ? 0u : 1u);
        }
    }
}

TEST_F(PartialChainMapping, EachLevelMapsTheEntriesThatTheWholeChainGivesIt) {
    // 1024 x 1024 four-byte pixels on 64 KiB pages: tiles of 128 x 128, levels of 4 MiB, 1 MiB, 256 KiB, 64 KiB and
    // then 16 KiB, where the tail begins: past the three levels that the texture has.
    const Ref<NVXTexture> partial = newPartialTexture(NVXSparsePageSize::Size64, 1024, 1024, 3);
    ASSERT_TRUE(partial && coreOf(partial).isSparse());
    ASSERT_EQ(coreOf(partial).sparsePageSize, 65536u);
    EXPECT_EQ(partial->firstMipmapInTail(), 4u);

    const uint64_t first = nextRecord();
    for (uint32_t level = 0; level < 3; ++level) map(partial, NVXRegionMake2D(0, 0, 8 >> level, 8 >> level), level);
    map(partial, NVXRegionMake2D(0, 0, 1, 1), 3);  // a level that the texture does not have
    const Testing::Submission submission = commitAll();

    // Levels 0, 1 and 2 own 64, 16 and 4 entries.
    const std::array expected{range(0, 64), range(64, 80), range(80, 84)};
    for (uint32_t level = 0; level < 3; ++level) {
        const Inputs record = recordAt(submission, first + level * sizeof(Inputs));
        EXPECT_EQ(record.wholeLevel, 0u) << level;
        EXPECT_EQ(entriesOf(record), expected[level]) << level;
    }
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_THAT(gridsOf(submission.commands[0]), ElementsAre(Size3{32, 32, 3}));
}

// The fourth generation's queue maps page-table textures with placement requests: they count the levels as maps do.
TEST_F(PartialChainMapping, PlacementRequestsMapEachLevelIntoEntriesOfItsOwn) {
    const Ref<NVXTexture> placed =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                           .width = 1024,
                                           .height = 1024,
                                           .mipmapLevelCount = 3,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size64});
    ASSERT_TRUE(placed && coreOf(placed).isSparse());
    ASSERT_EQ(coreOf(placed).sparsePageSize, 65536u);
    EXPECT_EQ(placed->firstMipmapInTail(), 4u);

    constexpr uint64_t kHeap = 0x12'3450'0000;
    const uint64_t first = nextRecord();
    for (uint32_t level = 1; level < 3; ++level) {
        blits->sparseTexture({.texture = *placed,
                              .region = NVXRegionMake2D(0, 0, 4 >> (level - 1), 4 >> (level - 1)),
                              .level = level,
                              .placement = true,
                              .heapAddress = kHeap + (level - 1) * 16 * 65536});
    }
    const Testing::Submission submission = commitAll();
    const Inputs one = recordAt(submission, first), two = recordAt(submission, first + sizeof(Inputs));
    EXPECT_EQ(entriesOf(one), range(64, 80));
    EXPECT_EQ(entriesOf(two), range(80, 84));
    EXPECT_EQ(std::tuple(one.isMap, two.isMap), std::tuple(1u, 1u));
    EXPECT_EQ(two.placementEntry, 0xC0000000u | static_cast<uint32_t>((kHeap + 16 * 65536) >> 14));
    EXPECT_THAT(gridsOf(submission.commands.at(0)), ElementsAre(Size3{4, 4, 1}, Size3{2, 2, 1}));
}

TEST_F(PartialChainMapping, TheAPITailMapsEachLevelOfItThatTheTextureHas) {
    // 1024 x 64 four-byte pixels on 16 KiB pages: tiles of 64 x 64. Level 1 is 32 high, lower than a tile, so the
    // API's tail begins there; level 2 still fills a page, so the page table's tail begins at level 3. Mapping level
    // 1 maps level 2 too, whole.
    const Ref<NVXTexture> partial = newPartialTexture(NVXSparsePageSize::Size16, 1024, 64, 3);
    ASSERT_TRUE(partial && coreOf(partial).isSparse());
    EXPECT_EQ(partial->firstMipmapInTail(), 1u);

    const uint64_t first = nextRecord();
    map(partial, NVXRegionMake2D(0, 0, 1, 1), 1);
    const Testing::Submission submission = commitAll();

    // Level 0 owns 16 entries, level 1 four (in tiles of 128 x 32) and level 2 one.
    const Inputs one = recordAt(submission, first), two = recordAt(submission, first + sizeof(Inputs));
    EXPECT_EQ(entriesOf(one), range(16, 20));
    EXPECT_EQ(std::tuple(one.tileWidthLog2, one.tileHeightLog2, one.wholeLevel), std::tuple(7u, 5u, 0u));
    EXPECT_EQ(entriesOf(two), range(20, 21));
    EXPECT_EQ(two.wholeLevel, 1u);
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_THAT(gridsOf(submission.commands[0]), ElementsAre(Size3{32, 32, 2}));
}

// The tail's levels are mapped as one, and the packed tail's entry holds every level from it on whatever a view
// shows: a view that shows only the tail's first level maps the memory's whole tail, as the memory itself does.
TEST_F(PartialChainMapping, AViewOfPartOfTheTailMapsTheWholeTailOfItsMemory) {
    // As above, with the whole chain: the API's tail is level 1, the page table's level 3.
    const Ref<NVXTexture> memory = newPartialTexture(NVXSparsePageSize::Size16, 1024, 64, 11);
    ASSERT_TRUE(memory && coreOf(memory).isSparse());
    ASSERT_EQ(coreOf(memory).firstMipInTail(true), 1u);
    ASSERT_EQ(coreOf(memory).firstMipInTail(false), 3u);
    const Ref<NVXTexture> firstTwo =
        memory->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Unorm, NVXTextureType::Type2D, {0, 2}, {0, 1});
    ASSERT_TRUE(firstTwo);
    for (const Ref<NVXTexture>& through : {memory, firstTwo}) {
        SCOPED_TRACE(through == memory ? "the memory" : "a view of levels 0 and 1");
        beginResourceStateBlits();
        const uint64_t first = nextRecord();
        map(through, NVXRegionMake2D(0, 0, 1, 1), 1);
        ASSERT_EQ(nextRecord() - first, 3 * sizeof(Inputs));
        const Testing::Submission submission = commitAll();
        // Level 1 owns entries 16 to 19, level 2 entry 20 and the packed tail entry 21.
        const std::array expected{range(16, 20), range(20, 21), range(21, 22)};
        for (uint32_t i = 0; i < 3; ++i) {
            const Inputs record = recordAt(submission, first + i * sizeof(Inputs));
            EXPECT_EQ(entriesOf(record), expected[i]) << i;
            EXPECT_EQ(record.wholeLevel, i == 0 ? 0u : 1u) << i;
        }
        EXPECT_THAT(gridsOf(submission.commands.at(0)), ElementsAre(Size3{32, 32, 3}));
    }
}

// The levels after the tail's first go whole to the destination's levels of the same number in its memory: a move of
// the tail onto the tail of a view that starts one level further down moves each level onto its own, as a move
// between the memories does.
TEST_F(PartialChainMapping, ATailMovedOntoAViewsTailMovesEachLevelOntoItsOwn) {
    // As above, with the whole chain: the API's tail is level 1, the page table's level 3.
    const Ref<NVXTexture> source = newPartialTexture(NVXSparsePageSize::Size16, 1024, 64, 11);
    const Ref<NVXTexture> memory = newPartialTexture(NVXSparsePageSize::Size16, 1024, 64, 11);
    ASSERT_TRUE(source && memory);
    ASSERT_EQ(coreOf(memory).firstMipInTail(true), 1u);
    const Ref<NVXTexture> fromOne =
        memory->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Unorm, NVXTextureType::Type2D, {1, 10}, {0, 1});
    ASSERT_TRUE(fromOne);
    struct Case {
        const char* name;
        const Ref<NVXTexture>& to;
        uint32_t level;  // the destination's tail, as it counts its levels
    };
    for (const Case& c : {Case{"onto the memory", memory, 1}, Case{"onto a view from level 1", fromOne, 0}}) {
        SCOPED_TRACE(c.name);
        beginResourceStateBlits();
        const uint64_t first = nextRecord();
        blits->sparseTexture({.texture = *source,
                              .region = NVXRegionMake2D(0, 0, 1, 1),
                              .level = 1,
                              .destination = c.to.get(),
                              .destinationLevel = c.level});
        ASSERT_EQ(nextRecord() - first, 3 * sizeof(Inputs));
        const Testing::Submission submission = commitAll();
        // Levels 1 and 2 and the packed tail start at entries 16, 20 and 21 on both sides.
        std::vector<std::pair<uint32_t, uint32_t>> bases;
        for (uint32_t i = 0; i < 3; ++i) {
            const Inputs record = recordAt(submission, first + i * sizeof(Inputs));
            bases.emplace_back(record.baseIndex, recordAt(submission, record.destinationRecord).baseIndex);
        }
        EXPECT_THAT(bases, ElementsAre(Pair(16u, 16u), Pair(20u, 20u), Pair(21u, 21u)));
    }
}

// A move of the API's tail takes each of its levels whole, onto the destination's whole level, whatever region and
// origin it names; the compression headers go with the pages, all of them and to where the pages go.
TEST_F(PartialChainMapping, AMoveOfTheTailTakesTheHeadersOfEachWholeLevelAlong) {
    // 1024 x 64 four-byte pixels on 16 KiB pages, as above: the API's tail is level 1 (512 x 32), after it level 2
    // (256 x 16) has pages of its own. Both levels have headers, in macroblocks of 16 x 16 pixels.
    const Ref<NVXTexture> source = newPartialTexture(NVXSparsePageSize::Size16, 1024, 64, 11);
    const Ref<NVXTexture> target = newPartialTexture(NVXSparsePageSize::Size16, 1024, 64, 11);
    ASSERT_TRUE(source && target);
    ASSERT_EQ(coreOf(source).firstMipInTail(true), 1u);
    ASSERT_EQ(coreOf(target).compressedLevelCount(), 3u);
    ASSERT_EQ(coreOf(target).getMacroblockDimensions().width, 16u);
    ASSERT_EQ(coreOf(target).getMacroblockDimensions().height, 16u);

    const uint64_t first = nextRecord();
    const uint64_t blocksFrom = context->allocator.getGPUAddress(Pool::ShaderData);
    blits->sparseTexture({.texture = *source,
                          .region = NVXRegionMake2D(0, 0, 1, 1),
                          .level = 1,
                          .destination = target.get(),
                          .destinationOrigin = {1, 0, 0},
                          .destinationLevel = 1});
    const Testing::Submission submission = commitAll();
    // The pages of level 1 go whole, in its four tiles of 128 x 32, onto the destination's from its first tile.
    const Inputs record = recordAt(submission, first), destination = recordAt(submission, record.destinationRecord);
    EXPECT_EQ(std::tuple(record.originX, record.width, record.height), std::tuple(0u, 4u, 1u));
    EXPECT_EQ(std::tuple(destination.originX, destination.originY, destination.width), std::tuple(0u, 0u, 4u));

    const auto headers = [](const Ref<NVXTexture>& of, uint32_t level) {
        return coreOf(of).compressionMetadata->metadataPlanes[0].getGPUVirtualAddress(0, level, 0);
    };
    struct Copy {
        uint32_t level;
        Size3 grid;
        std::array<uint32_t, 8> words;  // the sizes of both levels, then the source's and destination's origins
        bool operator==(const Copy&) const = default;
    };
    std::vector<Copy> copies;
    for (const Testing::Command& command : submission.commands) {
        for (const Testing::Launch& launch : command.stream.launches) {
            const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
            ASSERT_TRUE(program);
            for (uint32_t level = 0; level < 3; ++level) {
                if (!program->loads(headers(source, level)) || !program->loads(headers(target, level))) continue;
                std::optional<uint64_t> block;
                for (uint64_t at = blocksFrom; at < blocksFrom + 2048; at += 4) {
                    if (program->loads(at)) block = at;
                }
                ASSERT_TRUE(block);
                Copy copy{level, launch.grid, {}};
                std::memcpy(copy.words.data(), submission.read(*block, sizeof copy.words).bytes.data(),
                            sizeof copy.words);
                copies.push_back(copy);
            }
        }
    }
    EXPECT_THAT(copies, ElementsAre(Copy{1, {32, 2, 1}, {32, 2, 32, 2, 0, 0, 0, 0}},
                                    Copy{2, {16, 1, 1}, {16, 1, 16, 1, 0, 0, 0, 0}}));
}

// The GPU finds the entries of an indirect mapping from the geometry that the parameter block gives, so the block
// describes the chain as direct requests count it.
TEST_F(PartialChainMapping, AnIndirectMappingDescribesTheChainThatTheLayoutHolds) {
    // As above: 1024 x 1024 four-byte pixels on 64 KiB pages, three of the eleven levels shown.
    const Ref<NVXTexture> partial = newPartialTexture(NVXSparsePageSize::Size64, 1024, 1024, 3);
    ASSERT_TRUE(partial && coreOf(partial).isSparse());
    const Ref<NVXBuffer> arguments = newBuffer(256);

    const uint64_t block = alignUp(context->allocator.getGPUAddress(Pool::ShaderData), 8);
    blits->sparseTextureIndirect(*partial, *arguments, 16, NVXSparseMappingMode::Map);
    const Testing::Submission submission = commitAll();
    const Testing::Record bytes = submission.read(block, 80);
    ASSERT_EQ(bytes.bytes.size(), 80u);
    const auto word = [&](size_t index) {
        uint32_t value = 0;
        std::memcpy(&value, bytes.bytes.data() + 4 * index, sizeof value);
        return value;
    };
    uint64_t pageTable = 0;
    std::memcpy(&pageTable, bytes.bytes.data() + 72, sizeof pageTable);
    ASSERT_EQ(pageTable, coreOf(partial).gpuAddress);

    // Page size, width, height, E, then the level count, F and A over the eleven levels in memory; the tail packs
    // levels 4 to 10: 16384 + 4096 + 1024 + 256 + three levels rounded up to 128 bytes.
    EXPECT_EQ(std::tuple(word(0), word(1), word(2), word(6)), std::tuple(65536u, 1024u, 1024u, 4u));
    EXPECT_EQ(std::tuple(word(7), word(8), word(9), word(10)), std::tuple(11u, 4u, 4u, 22144u));
    EXPECT_EQ(std::tuple(word(11), word(14), word(15)), std::tuple(0u, 1u, 0u));
}

// A copy of mappings between placement textures runs alone. Within one level of one texture its order is set by
// where the destination starts or ends in the source, and such a copy runs as one group of 32 x 32 threads with
// 4096 more bytes of group memory, the only way that its reads come before its writes.
TEST_F(SparseMapping, APlacementCopyOntoItsOwnEntriesRunsAsOneOrderedGroup) {
    const auto newPlaced = [&] {
        return device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                  .width = 1024,
                                                  .height = 1024,
                                                  .mipmapLevelCount = 11,
                                                  .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                  .placementSparsePageSize = NVXSparsePageSize::Size16});
    };
    const Ref<NVXTexture> placed = newPlaced(), other = newPlaced();
    const auto apiTail = static_cast<uint32_t>(placed->firstMipmapInTail());
    struct Case {
        const char* name;
        const Ref<NVXTexture>& to;
        NVXRegion region;
        NVXOrigin at;
        uint32_t level;
        uint8_t order;
        Size3 grid, threadgroup;
    };
    const Case cases[] = {
        {"destination starts inside", placed, NVXRegionMake2D(0, 0, 2, 2), {1, 1, 0}, 0, 1, {32, 32, 1}, {32, 32, 1}},
        {"destination ends inside", placed, NVXRegionMake2D(1, 1, 2, 2), {0, 0, 0}, 0, 2, {32, 32, 1}, {32, 32, 1}},
        {"disjoint", placed, NVXRegionMake2D(0, 0, 2, 2), {8, 8, 0}, 0, 0, {2, 2, 1}, {2, 2, 1}},
        {"other texture", other, NVXRegionMake2D(0, 0, 2, 2), {1, 1, 0}, 0, 0, {2, 2, 1}, {2, 2, 1}},
        {"tail level", other, NVXRegionMake2D(0, 0, 1, 1), {0, 0, 0}, apiTail, 0, {1, 1, 1}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginResourceStateBlits();
        const uint64_t first = nextRecord();
        blits->sparseTexture({.texture = *placed,
                              .region = c.region,
                              .level = c.level,
                              .slice = 0,
                              .destination = c.to.get(),
                              .destinationOrigin = c.at,
                              .destinationLevel = c.level,
                              .placement = true});
        const Testing::Submission submission = commitAll();
        const Testing::Command& command = submission.commands.at(0);
        ASSERT_EQ(command.stream.launches.size(), 1u);
        EXPECT_EQ(command.stream.launches[0].grid, c.grid);
        EXPECT_EQ(command.stream.launches[0].threadgroup, c.threadgroup);
        EXPECT_THAT(wordsOf(command), ElementsAre(barrier(), kSparseSyncAfterUpdates, CDMWord::kEnd));
        EXPECT_EQ(command.body.at<uint8_t>(598), 1u);
        const Inputs record = recordAt(submission, first);
        EXPECT_EQ(record.overlapOrder, c.order);
        EXPECT_EQ(record.isMove, 1u);
        EXPECT_EQ(record.isAPITailLevel, c.level == apiTail ? 1u : 0u);
        EXPECT_EQ(record.secondAddress, coreOf(c.to).gpuAddress);
        EXPECT_EQ(record.pageTable, coreOf(placed).gpuAddress);
        ASSERT_NE(record.destinationRecord, 0u);
        const Inputs destination = recordAt(submission, record.destinationRecord);
        EXPECT_EQ(std::tuple(destination.originX, destination.originY, destination.width, destination.height),
                  std::tuple(uint32_t(c.at.x), uint32_t(c.at.y), uint32_t(c.region.size.width),
                             uint32_t(c.region.size.height)));
        EXPECT_EQ(destination.isMap, 1u);
        EXPECT_EQ(destination.threadsPerElement, 16u);
        EXPECT_EQ(command.usageOf(coreOf(c.to).gpuAddress), ResourceUsage::kReadWrite);
    }
}

TEST_F(SparseMapping, PlacementRequestsRunAloneAndPointEntriesAtTheHeap) {
    const Ref<NVXTexture> placed =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                           .width = 1024,
                                           .height = 1024,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_TRUE(placed && coreOf(placed).isSparse());
    constexpr uint64_t kHeap = 0x12'3456'C000;
    const uint64_t first = nextRecord();
    blits->sparseTexture(
        {.texture = *placed, .region = NVXRegionMake2D(1, 0, 2, 3), .placement = true, .heapAddress = kHeap});
    blits->sparseTexture({.texture = *placed,
                          .region = NVXRegionMake2D(8, 8, 1, 1),
                          .mode = NVXSparseMappingMode::Unmap,
                          .placement = true});
    EXPECT_FALSE(blits->isBatchOpen());

    const Testing::Submission submission = commitAll();
    const Testing::Command& command = submission.commands.at(0);
    EXPECT_THAT(gridsOf(command), ElementsAre(Size3{2, 3, 1}, Size3{1, 1, 1}));
    EXPECT_EQ(command.stream.launches[0].threadgroup, (Size3{2, 3, 1}));
    EXPECT_THAT(wordsOf(command), ElementsAre(barrier(), barrier(), kSparseSyncAfterUpdates, CDMWord::kEnd));
    const Inputs map = recordAt(submission, first), unmap = recordAt(submission, first + sizeof(Inputs));
    EXPECT_EQ(map.placementEntry, 0xC0000000u | static_cast<uint32_t>(kHeap / 16384));
    EXPECT_EQ(map.placementPages, coreOf(placed).sparsePageSize / 16384);
    EXPECT_EQ(map.isMap, 1u);
    EXPECT_EQ(std::tuple(map.originX, map.width, map.height), std::tuple(1u, 2u, 3u));
    EXPECT_EQ(unmap.placementEntry, 0u);
    EXPECT_EQ(unmap.isMap, 0u);
}

// The metadata of a move is copied without a barrier after each dispatch; every depth slice's dispatch is in the
// command that holds the first.
TEST_F(SparseMapping, AMoveCopiesItsHeadersWithoutBarriersBetweenThem) {
    const Ref<NVXTexture> other = newSparseTexture(*heap);
    blits->sparseTexture({.texture = *texture,
                          .region = NVXRegionMake2D(0, 0, 2, 2),
                          .destination = other.get(),
                          .destinationOrigin = {}});
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const std::vector<Testing::StreamRecord>& records = submission.commands[0].stream.records;
    size_t copies = 0;
    for (const Testing::Launch& launch : submission.commands[0].stream.launches) {
        if (launch.grid != Size3{8, 8, 1}) continue;
        ++copies;
        ASSERT_LT(launch.record + 1, records.size());
        EXPECT_NE(records[launch.record + 1].kind, Testing::RecordKind::Barrier);
    }
    EXPECT_EQ(copies, 1u);
}

// A volume's move goes one depth slice at a time, and each slice's headers go where its pages go: to the destination's
// depth planes, copied once.
TEST_F(SparseMapping, AVolumesMoveCopiesEachSlicesHeadersOnceToItsDestinationPlane) {
    const auto volume = [&] {
        return heap->newTextureWithDescriptor({.textureType = NVXTextureType::Type3D,
                                               .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                               .width = 256,
                                               .height = 256,
                                               .depth = 8,
                                               .resourceOptions = NVXResourceOptions::StorageModePrivate});
    };
    const Ref<NVXTexture> source = volume(), destination = volume();
    ASSERT_TRUE(source && destination && coreOf(source).compressionMetadata && coreOf(destination).compressionMetadata);
    // Two tiles of 64 pixels are 8 macroblocks of 16 each way; depth planes 1 and 2 move to planes 4 and 5.
    blits->sparseTexture({.texture = *source,
                          .region = {{0, 0, 1}, {2, 2, 2}},
                          .destination = destination.get(),
                          .destinationOrigin = {0, 0, 4}});
    const Testing::Submission submission = commitAll();
    const auto headers = [](const Ref<NVXTexture>& texture, uint32_t plane) {
        return coreOf(texture).compressionMetadata->metadataPlanes[0].getGPUVirtualAddress(0, 0, plane);
    };
    // For each copy, the source plane and the destination plane that it reads and writes.
    std::vector<std::pair<uint32_t, uint32_t>> copies;
    for (const Testing::Command& command : submission.commands) {
        ASSERT_FALSE(command.isSkipped);
        for (const Testing::Launch& launch : command.stream.launches) {
            if (launch.grid != Size3{8, 8, 1}) continue;
            const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
            ASSERT_TRUE(program);
            std::pair<uint32_t, uint32_t> planes{99, 99};
            for (uint32_t plane = 0; plane < 8; ++plane) {
                if (program->loads(headers(source, plane))) planes.first = plane;
                if (program->loads(headers(destination, plane))) planes.second = plane;
            }
            copies.push_back(planes);
        }
    }
    EXPECT_THAT(copies, ElementsAre(Pair(1u, 4u), Pair(2u, 5u)));
}

// A volume's tail goes one depth slice of its first level at a time; the smaller levels after it have fewer slices,
// and a slice that a level does not reach has no headers there to copy.
TEST_F(SparseMapping, AVolumesTailMoveCopiesTheHeadersOfTheSlicesThatEachLevelHas) {
    const Ref<NVXTexture> source = newSparseVolume(64), destination = newSparseVolume(64);
    ASSERT_TRUE(source && destination && coreOf(destination).compressionMetadata);
    // The tail starts at level 3 (32 x 32 x 8); level 4 (16 x 16 x 4) is the last with compression headers.
    const Texture& core = coreOf(source);
    ASSERT_EQ(core.firstMipInTail(true), 3u);
    ASSERT_EQ(coreOf(destination).firstMipInTail(false), 3u);
    ASSERT_EQ(core.compressedLevelCount(), 5u);
    blits->sparseTexture({.texture = *source,
                          .region = {{0, 0, 0}, {1, 1, 1}},
                          .level = 3,
                          .destination = destination.get(),
                          .destinationOrigin = {},
                          .destinationLevel = 3});
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    const Texture& headers = coreOf(destination).compressionMetadata->metadataPlanes[0];
    // For each copy, the level and depth plane that it writes.
    std::vector<std::pair<uint32_t, uint32_t>> copies;
    for (const Testing::Launch& launch : command.stream.launches) {
        const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
        ASSERT_TRUE(program);
        for (uint32_t level = 3; level < 5; ++level) {
            for (uint32_t plane = 0; plane < 8; ++plane) {
                if (program->loads(headers.getGPUVirtualAddress(0, level, plane))) copies.emplace_back(level, plane);
            }
        }
    }
    EXPECT_THAT(copies,
                ElementsAre(Pair(3u, 0u), Pair(4u, 0u), Pair(3u, 1u), Pair(4u, 1u), Pair(3u, 2u), Pair(4u, 2u),
                            Pair(3u, 3u), Pair(4u, 3u), Pair(3u, 4u), Pair(3u, 5u), Pair(3u, 6u), Pair(3u, 7u)));
}

// Headers go to the level that the pages go to, which a move may name apart from its source level.
TEST_F(SparseMapping, AMoveToAnotherLevelCopiesTheHeadersToThatLevel) {
    const Ref<NVXTexture> other = newSparseTexture(*heap);
    ASSERT_TRUE(coreOf(texture).compressionMetadata && coreOf(other).compressionMetadata);
    const uint64_t blocksFrom = context->allocator.getGPUAddress(Pool::ShaderData);
    blits->sparseTexture({.texture = *texture,
                          .region = NVXRegionMake2D(0, 0, 2, 2),
                          .level = 1,
                          .destination = other.get(),
                          .destinationOrigin = {},
                          .destinationLevel = 0});
    const Testing::Submission submission = commitAll();
    const auto headers = [](const Ref<NVXTexture>& of, uint32_t level) {
        return coreOf(of).compressionMetadata->metadataPlanes[0].getGPUVirtualAddress(0, level, 0);
    };
    // For each copy, the source level and the destination level that it reads and writes.
    std::vector<std::pair<uint32_t, uint32_t>> copies;
    for (const Testing::Command& command : submission.commands) {
        for (const Testing::Launch& launch : command.stream.launches) {
            if (launch.grid != Size3{8, 8, 1}) continue;
            const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
            ASSERT_TRUE(program);
            std::pair<uint32_t, uint32_t> levels{99, 99};
            for (uint32_t level = 0; level < 4; ++level) {
                if (program->loads(headers(texture, level))) levels.first = level;
                if (program->loads(headers(other, level))) levels.second = level;
            }
            copies.push_back(levels);
            // The sizes in macroblocks of 16 pixels: level 1 of the source, level 0 of the destination.
            std::optional<uint64_t> block;
            for (uint64_t at = blocksFrom; at < blocksFrom + 1024; at += 4) {
                if (program->loads(at)) block = at;
            }
            ASSERT_TRUE(block);
            std::array<uint32_t, 4> sizes{};
            std::memcpy(sizes.data(), submission.read(*block, sizeof sizes).bytes.data(), sizeof sizes);
            EXPECT_THAT(sizes, ElementsAre(32u, 32u, 64u, 64u));
        }
    }
    EXPECT_THAT(copies, ElementsAre(Pair(1u, 0u)));
}

// A three-dimensional tail of a placement texture: each depth slice takes the heap's tiles after the slice before.
TEST_F(SparseMapping, EachDepthSliceOfAPlacementTailMapsTheNextTilesOfTheHeap) {
    const Ref<NVXTexture> volume = newPlacementVolume();
    ASSERT_TRUE(volume && coreOf(volume).isSparse());
    const auto apiTail = static_cast<uint32_t>(volume->firstMipmapInTail());
    const uint32_t depth = std::max(64u >> apiTail, 1u);
    constexpr uint64_t kHeap = 0x12'3456'C000;
    const uint64_t first = nextRecord();
    blits->sparseTexture({.texture = *volume,
                          .region = NVXRegionMake2D(0, 0, 1, 1),
                          .level = apiTail,
                          .placement = true,
                          .heapAddress = kHeap});
    const Testing::Submission submission = commitAll();
    const uint64_t pageSize = coreOf(volume).sparsePageSize;
    for (uint32_t slice = 0; slice < depth; ++slice) {
        const Inputs record = recordAt(submission, first + slice * sizeof(Inputs));
        EXPECT_EQ(record.placementEntry, 0xC0000000u | static_cast<uint32_t>((kHeap + slice * pageSize) / 16384))
            << slice;
    }
    EXPECT_GE(depth, 2u);
}

// A run through a volume's tail goes, in each depth plane, only through the levels that have that plane: the smaller
// levels have fewer planes, and entries kept for the others are no tiles of the texture. RGBA8 on 16 KiB pages, 1024 x
// 64 x 8: the API's tail begins at level 1 (4 planes, tile 3 its last), level 2 (2 planes) owns one page and the packed
// tail of levels 3 on (1 plane) one. Each plane takes the heap's pages after those that the planes before it mapped.
TEST_F(SparseMapping, APlacementRunThroughAVolumesTailMapsOnlyTheLevelsThatHaveEachPlane) {
    const Ref<NVXTexture> volume =
        device().newTextureWithDescriptor({.textureType = NVXTextureType::Type3D,
                                           .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                           .width = 1024,
                                           .height = 64,
                                           .depth = 8,
                                           .mipmapLevelCount = 11,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_TRUE(volume && coreOf(volume).isSparse());
    ASSERT_EQ(coreOf(volume).firstMipInTail(true), 1u);
    ASSERT_EQ(SparsePageTableGeometry::of(coreOf(volume)).hardwareTailLevel(), 3u);
    const uint32_t perPlane = SparsePageTableGeometry::of(coreOf(volume)).entriesPerSlice();
    constexpr uint64_t kHeap = 0x12'3456'C000;
    const uint64_t first = nextRecord();
    blits->sparseTexture({.texture = *volume,
                          .region = NVXRegionMake2D(3, 0, 3, 1),
                          .level = 1,
                          .placement = true,
                          .heapAddress = kHeap});
    // Levels 1, 2 and the tail start at entries 16, 20 and 21 of a plane.
    const std::vector<uint32_t> bases{16, 20, 21, perPlane + 16, perPlane + 20, 2 * perPlane + 16, 3 * perPlane + 16};
    ASSERT_EQ(nextRecord() - first, bases.size() * sizeof(Inputs));
    const Testing::Submission submission = commitAll();
    EXPECT_EQ(launchesThatRun(submission), bases.size());
    for (size_t i = 0; i < bases.size(); ++i) {
        const Inputs record = recordAt(submission, first + i * sizeof(Inputs));
        EXPECT_EQ(record.baseIndex, bases[i]) << i;
        EXPECT_EQ(record.placementEntry, 0xC0000000u | static_cast<uint32_t>((kHeap + i * 16384) / 16384)) << i;
    }
}

// The depth slices of a placement tail that would take tiles past the heap's end map nothing: those before them do.
TEST_F(SparseMapping, DepthSlicesOfAPlacementTailPastTheHeapsEndMapNothing) {
    const Ref<NVXTexture> volume = newPlacementVolume();
    ASSERT_TRUE(volume && coreOf(volume).isSparse());
    const auto apiTail = static_cast<uint32_t>(volume->firstMipmapInTail());
    ASSERT_GE(std::max(64u >> apiTail, 1u), 3u);
    constexpr uint64_t kHeap = 0x12'3456'C000;
    const uint64_t pageSize = coreOf(volume).sparsePageSize;
    const uint64_t first = nextRecord();
    blits->sparseTexture({.texture = *volume,
                          .region = NVXRegionMake2D(0, 0, 1, 1),
                          .level = apiTail,
                          .placement = true,
                          .heapAddress = kHeap,
                          .heapEnd = kHeap + 2 * pageSize});
    EXPECT_EQ(nextRecord() - first, 2 * sizeof(Inputs));
    const Testing::Submission submission = commitAll();
    EXPECT_EQ(launchesThatRun(submission), 2u);
    EXPECT_EQ(recordAt(submission, first + sizeof(Inputs)).placementEntry,
              0xC0000000u | static_cast<uint32_t>((kHeap + pageSize) / 16384));
}

// A placement map of the tail maps a run of tiles: the region's x is the first and its width the count. The run goes on
// from each level of the tail into the next, each level taking the part that falls into its own tiles, from its first
// tile for every level after the one the run starts in, and each tile the heap page after the one before.
TEST_F(SparseMapping, APlacementTailRunMapsThePartOfItThatFallsIntoEachLevel) {
    struct Piece {
        uint32_t baseIndex, originX, originY, heapPage;
    };
    struct Case {
        const char* name;
        uint32_t width, height, levels, first, count;
        std::vector<Piece> pieces;
    };
    // RGBA8 on 16 KiB pages, tiles of 64 x 64. At 1024 x 64, level 1 (512 x 32) is lower than a tile, so the API's tail
    // begins there; levels 0, 1 and 2 own 16, 4 and 1 pages and the tail of levels 3 to 10 (6,016 bytes) one. At
    // 256 x 64, levels 1 and 2 own a page each, and a run from tile 1 starts in level 2.
    const Case cases[] = {
        {"wide", 1024, 64, 11, 3, 3, {{16, 3, 0, 0}, {20, 0, 0, 1}, {21, 0, 0, 2}}},
        {"tall", 64, 1024, 11, 3, 3, {{16, 0, 3, 0}, {20, 0, 0, 1}, {21, 0, 0, 2}}},
        {"from the second level", 256, 64, 9, 1, 2, {{5, 0, 0, 0}}},
    };
    constexpr uint64_t kHeap = 0x12'3456'C000, kPage = 16384;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ref<NVXTexture> placed =
            device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                               .width = c.width,
                                               .height = c.height,
                                               .mipmapLevelCount = c.levels,
                                               .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                               .placementSparsePageSize = NVXSparsePageSize::Size16});
        ASSERT_TRUE(placed && coreOf(placed).sparseTier == SparseTier::PageTable);
        ASSERT_EQ(coreOf(placed).firstMipInTail(true), 1u);
        beginResourceStateBlits();
        const uint64_t first = nextRecord();
        blits->sparseTexture({.texture = *placed,
                              .region = NVXRegionMake2D(c.first, 0, c.count, 1),
                              .level = 1,
                              .placement = true,
                              .heapAddress = kHeap});
        ASSERT_EQ(nextRecord() - first, c.pieces.size() * sizeof(Inputs));
        const Testing::Submission submission = commitAll();
        EXPECT_EQ(launchesThatRun(submission), c.pieces.size());
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const Piece& piece = c.pieces[i];
            const Inputs record = recordAt(submission, first + i * sizeof(Inputs));
            EXPECT_EQ(record.baseIndex, piece.baseIndex) << i;
            EXPECT_EQ(std::tuple(record.originX, record.originY, record.width, record.height),
                      std::tuple(piece.originX, piece.originY, 1u, 1u))
                << i;
            EXPECT_EQ(record.placementEntry,
                      0xC0000000u | static_cast<uint32_t>((kHeap + piece.heapPage * kPage) / 16384))
                << i;
        }
    }
}

// With a short resource list, placement requests go on in fresh commands: each command lists what its maps touch.
TEST_F(SparseMapping, PlacementRequestsListTheirTexturesInTheCommandThatMapsThem) {
    shrinkResourceList(40);
    std::vector<Ref<NVXTexture>> textures;
    for (int i = 0; i < 50; ++i) {
        textures.push_back(device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                              .width = 1024,
                                                              .height = 1024,
                                                              .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                              .placementSparsePageSize = NVXSparsePageSize::Size16}));
        ASSERT_TRUE(textures.back());
    }
    beginResourceStateBlits();
    for (const Ref<NVXTexture>& target : textures) {
        blits->sparseTexture({.texture = *target,
                              .region = NVXRegionMake2D(0, 0, 1, 1),
                              .placement = true,
                              .heapAddress = 0x12'3456'C000});
    }
    const Testing::Submission submission = commitAll();
    EXPECT_GE(submission.commands.size(), 2u);
    size_t launches = 0;
    for (const Testing::Command& command : submission.commands) {
        EXPECT_FALSE(command.isSkipped);
        launches += command.stream.launches.size();
    }
    EXPECT_EQ(launches, textures.size());
    for (const Ref<NVXTexture>& target : textures) {
        bool listed = false;
        for (const Testing::Command& command : submission.commands)
            listed |= command.usageOf(coreOf(target).gpuAddress).has_value();
        EXPECT_TRUE(listed);
    }
}

// A request that the open command cannot list goes on in a fresh command; that command holds the request's mappings,
// so it ends with the word that orders later work after them, even when the request is the last of the encoder.
TEST_F(SparseMapping, ACommandThatMapsAfterARestartEndsWithTheSyncWord) {
    constexpr size_t kTextures = 16;
    shrinkResourceList(24);
    std::vector<Ref<NVXTexture>> heapBacked, placed;
    for (size_t i = 0; i < kTextures; ++i) {
        heapBacked.push_back(newSparseTexture(*heap));
        placed.push_back(device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                            .width = 1024,
                                                            .height = 1024,
                                                            .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                            .placementSparsePageSize = NVXSparsePageSize::Size16}));
        ASSERT_TRUE(heapBacked.back() && placed.back());
    }
    bool restarted = false;
    for (const bool placement : {false, true}) {
        for (size_t requests = 1; requests <= kTextures; ++requests) {
            beginResourceStateBlits();
            for (size_t i = 0; i < requests; ++i) {
                blits->sparseTexture({.texture = placement ? *placed[i] : *heapBacked[i],
                                      .region = NVXRegionMake2D(0, 0, 1, 1),
                                      .placement = placement,
                                      .heapAddress = placement ? uint64_t{0x12'3456'C000} : 0});
            }
            const Testing::Submission submission = commitAll();
            restarted |= submission.commands.size() > 1;
            const std::string where =
                std::string(placement ? "placement" : "heap-backed") + ", " + std::to_string(requests) + " requests";
            for (const Testing::Command& command : submission.commands) {
                EXPECT_FALSE(command.isSkipped) << where;
                if (command.stream.launches.empty()) continue;
                const std::vector<uint32_t> words = wordsOf(command);
                ASSERT_GE(words.size(), 2u) << where;
                EXPECT_THAT(std::vector(words.end() - 2, words.end()),
                            ElementsAre(kSparseSyncAfterUpdates, CDMWord::kEnd))
                    << where;
            }
        }
    }
    EXPECT_TRUE(restarted);
}

// One request of each kind, in an order that sends each down its own path: a heap map, a placement map, a move with
// its header copy, counters, a placement copy, an indirect mapping, a low-level copy and a tail with whole levels.
class SparseRequestMix : public SparseMapping {
protected:
    SparseRequestMix()
        : other(newSparseTexture(*heap)),
          placed(device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                    .width = 1024,
                                                    .height = 1024,
                                                    .mipmapLevelCount = 11,
                                                    .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                    .placementSparsePageSize = NVXSparsePageSize::Size16})),
          plain(device().newTextureWithDescriptor(
              {.pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 1024, .height = 1024, .mipmapLevelCount = 11})),
          counters(newBuffer(4096)),
          arguments(newBuffer(256)),
          tail(SparsePageTableGeometry::of(coreOf(texture)).hardwareTailLevel() + 1),
          requests{
              [this] { map(texture, NVXRegionMake2D(0, 0, 2, 2)); },
              [this] {
                  blits->sparseTexture({.texture = *placed,
                                        .region = NVXRegionMake2D(0, 0, 1, 1),
                                        .placement = true,
                                        .heapAddress = 0x12'3456'C000});
              },
              [this] {
                  blits->sparseTexture({.texture = *texture,
                                        .region = NVXRegionMake2D(4, 4, 2, 2),
                                        .destination = other.get(),
                                        .destinationOrigin = {4, 4, 0}});
              },
              [this] {
                  blits->sparseTexture({.texture = *texture,
                                        .region = NVXRegionMake2D(0, 0, 2, 2),
                                        .countersBuffer = counters.get(),
                                        .countersBufferOffset = 64});
              },
              [this] {
                  blits->sparseTexture({.texture = *placed,
                                        .region = NVXRegionMake2D(0, 0, 2, 2),
                                        .destination = placed.get(),
                                        .destinationOrigin = {1, 1, 0},
                                        .placement = true});
              },
              [this] { blits->sparseTextureIndirect(*texture, *arguments, 16, NVXSparseMappingMode::Map); },
              [this] {
                  blits->blitCDMSparseASTCLowMips(*plain, coreOf(plain), 0, tail, *texture, coreOf(texture), 0, tail);
              },
              // The tail, with the levels after it that have pages of their own.
              [this] { map(other, NVXRegionMake2D(0, 0, 1, 1), coreOf(other).firstMipInTail(true)); },
          } {}

    void run(size_t from, size_t to) {
        for (size_t index = from; index < to; ++index) requests[index]();
    }

    const Ref<NVXTexture> other, placed, plain;
    const Ref<NVXBuffer> counters, arguments;
    const uint32_t tail;
    const std::vector<std::function<void()>> requests;
};

// Every sparse path, with the kernel's list shrunk to each size: each command lists what it reaches (the submission
// check), and ends with the sparse sync word; from the size that holds each request's resources, nothing is dropped.
TEST_F(SparseRequestMix, EveryPathListsWhatItsCommandReachesWithAShortList) {
    for (uint32_t entries = 1; entries <= 48; ++entries) {
        shrinkResourceList(entries);
        beginResourceStateBlits();
        run(0, requests.size());
        const Testing::Submission submission = commitAll();
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped || command.stream.launches.empty()) continue;
            // Each command that holds sparse work ends with the word that orders what follows after it.
            const std::vector<uint32_t> words = wordsOf(command);
            EXPECT_THAT(std::vector(words.end() - std::min<size_t>(words.size(), 2), words.end()),
                        ElementsAre(AnyOf(kSparseSync, kSparseSyncAfterUpdates), CDMWord::kEnd))
                << entries << " entries";
        }
        if (entries >= 21) {
            EXPECT_EQ(launchesThatRun(submission), 9u) << entries << " entries";
        }
    }
}

// A request whose pools are refused in its command and again in the fresh one is dropped, and the command it leaves
// open is skipped. A refused pool leaves that command's list failed, so each request after it goes on in a fresh
// command of its own: none of them is lost with the dropped one.
TEST_F(SparseRequestMix, RequestsAfterOneThatIsRefusedTwiceStillRun) {
    bool reached = false;
    for (size_t refused = 0; refused < requests.size(); ++refused) {
        beginResourceStateBlits();
        run(0, refused);
        const size_t before = launchesThatRun(commitAll());
        beginResourceStateBlits();
        run(refused + 1, requests.size());
        const size_t after = launchesThatRun(commitAll());
        for (uint64_t nth = 1; nth <= 16; ++nth) {
            for (const uint64_t count : {2u, 8u}) {
                beginResourceStateBlits();
                run(0, refused);
                blits->endPreviousBlitCommand(false);
                failPooledBuffer(nth, count);
                requests[refused]();
                failPooledBuffer(0);
                reached |= context->isCommandOpen() && context->command().skip;
                run(refused + 1, requests.size());
                EXPECT_GE(launchesThatRun(commitAll()), before + after)
                    << "request " << refused << " refused from the " << nth << "th buffer on, " << count << " times";
            }
        }
    }
    EXPECT_TRUE(reached);
}

// A pool of any class that fills early in the mix and cannot grow costs no request: each one that finds no room goes
// on in a fresh command, whichever of its pools gave out and wherever among its allocations.
TEST_F(SparseRequestMix, APoolOfAnyClassThatCannotGrowCostsNoRequest) {
    beginResourceStateBlits();
    run(0, requests.size());
    const size_t all = launchesThatRun(commitAll());
    withEachPoolThatCannotGrow(
        [&] { run(0, requests.size()); },
        [&](const Testing::Submission& submission) { EXPECT_EQ(launchesThatRun(submission), all); });
}

// A map batch that cannot start in the open command starts in a fresh one: the command that it leaves, which holds only
// counter reads, says at its end that no page table changed.
TEST_F(SparseMapping, OnlyACommandThatMapsEndsSayingThatPageTablesChanged) {
    const Ref<NVXBuffer> counters = newBuffer(4096);
    const auto pool = static_cast<uint32_t>(Pool::ShaderData);
    bool reached = false;
    for (uint64_t bytesFree = 0; bytesFree <= 4096; bytesFree += 8) {
        SCOPED_TRACE(testing::Message() << "free " << bytesFree);
        beginResourceStateBlits();
        narrowPoolClassBuffer(pool, bytesFree);
        failPoolClassBuffer(pool, 2, 1);
        blits->sparseTexture({.texture = *texture,
                              .region = NVXRegionMake2D(0, 0, 2, 2),
                              .countersBuffer = counters.get(),
                              .countersBufferOffset = 64});
        map(texture, NVXRegionMake2D(4, 4, 2, 2));
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        const Testing::Submission submission = commitAll();
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped || command.stream.launches.empty()) continue;
            const std::vector<Size3> grids = gridsOf(command);
            const bool maps = std::ranges::any_of(grids, [](const Size3& grid) { return grid[0] == 32; });
            reached |= !maps && submission.commands.size() > 1;
            const std::vector<uint32_t> words = wordsOf(command);
            ASSERT_GE(words.size(), 2u);
            EXPECT_EQ(words[words.size() - 2], maps ? kSparseSyncAfterUpdates : kSparseSync);
        }
    }
    EXPECT_TRUE(reached);
}

// Only a command that edits page tables carries the kernel's sparse ordering; a copy in the next one does not.
TEST_F(SparseMapping, OnlyACommandThatMapsIsMarkedAsEditingPageTables) {
    map(texture, NVXRegionMake2D(0, 0, 1, 1));
    blits->endPreviousBlitCommand(false);
    const Ref<NVXTexture> plain = newPlainTexture();
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(coreOf(texture));
    blits->blitCDMSparseASTCLowMips(*plain, coreOf(plain), 0, geometry.hardwareTailLevel() + 1, *texture,
                                    coreOf(texture), 0, geometry.hardwareTailLevel() + 1);
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    constexpr size_t kFlag = offsetof(ZVKComputeCommandRec, updatesSparseMappings);
    EXPECT_EQ(submission.commands[0].body.at<uint8_t>(kFlag), 1u);
    EXPECT_EQ(submission.commands[1].body.at<uint8_t>(kFlag), 0u);
}

TEST_F(SparseMapping, ALowLevelCopyResolvesTheTailEntryInOneThread) {
    const Ref<NVXTexture> plain = newPlainTexture();
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(coreOf(texture));
    blits->blitCDMSparseASTCLowMips(*plain, coreOf(plain), 0, geometry.hardwareTailLevel() + 1, *texture,
                                    coreOf(texture), 0, geometry.hardwareTailLevel() + 1);
    const Testing::Command command = commitAll().commands.at(0);
    EXPECT_THAT(gridsOf(command), ElementsAre(Size3{1, 1, 1}));
    EXPECT_THAT(wordsOf(command), ElementsAre(barrier(), kSparseSync, CDMWord::kEnd));
    EXPECT_EQ(command.usageOf(coreOf(texture).gpuAddress), ResourceUsage::kRead);
    EXPECT_EQ(command.usageOf(coreOf(plain).gpuAddress), ResourceUsage::kReadWrite);
}

TEST_F(SparseMapping, AnIndirectMappingReadsItsArgumentsFromTheBuffer) {
    const Ref<NVXBuffer> arguments = newBuffer(256);
    blits->sparseTextureIndirect(*texture, *arguments, 16, NVXSparseMappingMode::Unmap);
    const Testing::Command command = commitAll().commands.at(0);
    ASSERT_EQ(command.stream.launches.size(), 1u);
    EXPECT_EQ(command.stream.launches[0].grid, (Size3{32, 16, 1}));
    EXPECT_EQ(command.stream.launches[0].threadgroup, (Size3{32, 16, 1}));
    EXPECT_THAT(wordsOf(command), ElementsAre(barrier(), kSparseSyncAfterUpdates, CDMWord::kEnd));
    EXPECT_EQ(command.usageOf(arguments->gpuAddress()), ResourceUsage::kRead);
}

// The copy's program says which sides lie in a mip tail: a side at an offset inside its tail page sets its own bit,
// and a side that is not sparse, or lies at the start of its page, sets none. Both bits share one offset.
TEST_F(SparseMapping, ALowLevelCopyAsksForTheProgramOfTheSidesAtAnOffsetInTheirTail) {
    const Ref<NVXTexture> plain = newPlainTexture();
    const Ref<NVXTexture> other = newSparseTexture(*heap);
    const uint32_t tail = SparsePageTableGeometry::of(coreOf(texture)).hardwareTailLevel();
    std::vector<uint32_t> keys;
    compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
        if (request.token() != _ZVCStreamToken::BlitCompute) return;
        const std::optional<Platform::CompilerCore::KeyData> key = Testing::driverProgramKey(request);
        ASSERT_TRUE(key);
        keys.push_back(key->record(_ZVCRecordType::BlitCompute)[0]);
        reply.binary = Platform::CompilerCore::compileDriverProgram(*key).write();
    });
    const struct {
        const Ref<NVXTexture>& destination;
        uint32_t destinationLevel;
        const Ref<NVXTexture>& source;
        uint32_t sourceLevel;
        uint32_t value;
    } copies[] = {
        {plain, tail + 1, texture, tail + 1, 0x200F05},
        {texture, tail + 1, plain, tail + 1, 0x100F05},
        {texture, tail, texture, tail, 0xF05},
        {other, tail + 1, texture, tail + 1, 0x300F05},
    };
    std::vector<uint32_t> expected;
    for (const auto& copy : copies) {
        blits->blitCDMSparseASTCLowMips(*copy.destination, coreOf(copy.destination), 0, copy.destinationLevel,
                                        *copy.source, coreOf(copy.source), 0, copy.sourceLevel);
        expected.push_back(copy.value);
    }
    compiler().intercept(nullptr);
    EXPECT_EQ(keys, expected);
    const Testing::Submission submission = commitAll();
    size_t launches = 0;
    for (const Testing::Command& command : submission.commands) launches += command.stream.launches.size();
    EXPECT_EQ(launches, std::size(copies));
}

// A copy of a tail level through a view copies the block of its memory's level. BC1 of 256 x 256 on 16 KiB pages packs
// levels 1 to 8 into its tail, so level 1 lies at its start and level 7 well inside: a view of levels 6 to 8 names
// level 7 as its level 1, which each copy's program must find at an offset, on the side of the view.
TEST_F(SparseMapping, ATailCopyThroughALevelViewCopiesTheLevelOfItsMemory) {
    const NVXTextureDescriptor descriptor{.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                          .width = 256,
                                          .height = 256,
                                          .mipmapLevelCount = 9,
                                          .resourceOptions = NVXResourceOptions::StorageModePrivate};
    const Ref<NVXTexture> sparse = heap->newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> plain = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(sparse && plain);
    ASSERT_EQ(SparsePageTableGeometry::of(coreOf(sparse)).hardwareTailLevel(), 1u);
    const Ref<NVXTexture> view =
        sparse->newTextureViewWithPixelFormat(NVXPixelFormat::BC1_RGBA, NVXTextureType::Type2D, {6, 3}, {0, 1});
    const Ref<NVXBuffer> rows = newBuffer(4096);
    ASSERT_TRUE(view && rows);
    std::vector<uint32_t> keys;
    compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
        if (request.token() != _ZVCStreamToken::BlitCompute) return;
        const std::optional<Platform::CompilerCore::KeyData> key = Testing::driverProgramKey(request);
        ASSERT_TRUE(key);
        keys.push_back(key->record(_ZVCRecordType::BlitCompute)[0]);
        reply.binary = Platform::CompilerCore::compileDriverProgram(*key).write();
    });
    const auto commandBuffer = newCommandBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
    const NVXSize one{1, 1, 1};
    encoder->copyFromTexture(view.get(), 0, 1, {0, 0, 0}, one, plain.get(), 0, 7, {0, 0, 0});
    encoder->copyFromTexture(plain.get(), 0, 7, {0, 0, 0}, one, view.get(), 0, 1, {0, 0, 0});
    encoder->copyFromTexture(view.get(), 0, 1, {0, 0, 0}, one, rows.get(), 0, 8, 8);
    encoder->copyFromBuffer(rows.get(), 0, 8, 8, one, view.get(), 0, 1, {0, 0, 0});
    encoder->endEncoding();
    compiler().intercept(nullptr);
    // Each program is compiled once, when first asked for.
    EXPECT_THAT(keys, ElementsAre(0x200F05u, 0x100F05u));
    EXPECT_EQ(launchesThatRun(commit(commandBuffer)), 4u);
}

// A fixture for copies between a sparse texture's mip tail and plain textures. The back end is chosen once per
// fixture, so a test of each back end is a test of its own.
class TailCopy : public SparseMapping {
protected:
    // A compressed sparse texture whose tail begins past level 0, on the back end asked for.
    Ref<NVXTexture> newCompressedSparseTexture(bool computeShader) {
        if (computeShader) {
            auto setting = makeRef<NVXDictionary>();
            setting->set("EnableVSLBlit", NVXValue(1));
            Platform::settings().mainBundle.info["ZVKDriverSetting"] = NVXValue(setting);
        }
        return heap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                               .width = 256,
                                               .height = 256,
                                               .mipmapLevelCount = 9,
                                               .resourceOptions = NVXResourceOptions::StorageModePrivate});
    }
    // A compressed texture of one level, 16 x 16 blocks.
    Ref<NVXTexture> newWideTexture() {
        return device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                                  .width = 64,
                                                  .height = 64,
                                                  .resourceOptions = NVXResourceOptions::StorageModePrivate});
    }
    // One block, in a chain that no view reaches.
    Ref<NVXTexture> newOneBlockTexture() {
        return device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                                  .width = 4,
                                                  .height = 4,
                                                  .mipmapLevelCount = 2,
                                                  .resourceOptions = NVXResourceOptions::StorageModePrivate});
    }
    // What a blit encoder's copies do on a command buffer of their own: the launches that run, and the reports.
    struct Carried {
        size_t launches;
        std::string reports;
    };
    Carried encodeAlone(const std::function<void(NVXBlitCommandEncoder&)>& copies) {
        const auto alone = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = alone->blitCommandEncoder();
        testing::internal::CaptureStderr();
        copies(*encoder);
        encoder->endEncoding();
        const std::string reports = testing::internal::GetCapturedStderr();
        return {launchesThatRun(commit(alone)), reports};
    }
};

// A copy between a sparse texture's tail and a plain volume reaches the depth plane that it names on the volume's side,
// in both directions; plane 0 stays untouched. The back end is chosen once, so each has a test of its own.
class VolumeTailCopy : public TailCopy {
protected:
    void expectEachCopyReachesThePlaneItNames(bool computeShader) {
        const Ref<NVXTexture> sparse = newCompressedSparseTexture(computeShader);
        // Level 3 is one block of 2 x 2 texels, in 2 planes.
        const Ref<NVXTexture> volume =
            device().newTextureWithDescriptor({.textureType = NVXTextureType::Type3D,
                                               .pixelFormat = NVXPixelFormat::BC1_RGBA,
                                               .width = 16,
                                               .height = 16,
                                               .depth = 16,
                                               .mipmapLevelCount = 5,
                                               .resourceOptions = NVXResourceOptions::StorageModePrivate});
        ASSERT_TRUE(sparse && volume);
        ASSERT_FALSE(coreOf(sparse).blitTextureViewAllowed(7));
        const uint64_t planeZero = coreOf(volume).getGPUVirtualAddress(0, 3, 0);
        const uint64_t planeOne = coreOf(volume).getGPUVirtualAddress(0, 3, 1);
        compiler().startLog();
        const auto commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
        encoder->copyFromTexture(sparse.get(), 0, 7, {0, 0, 0}, {2, 2, 1}, volume.get(), 0, 3, {0, 0, 1});
        encoder->copyFromTexture(volume.get(), 0, 3, {0, 0, 1}, {2, 2, 1}, sparse.get(), 0, 7, {0, 0, 0});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_EQ(launchesThatRun(submission), 2u);
        // The compute-shader back end copies with a program of its own.
        EXPECT_EQ(compiler().requests(_ZVCStreamToken::UberBlit).empty(), !computeShader);
        // Of the volume's planes, those that the copies are handed.
        std::vector<uint64_t> planes;
        for (const Testing::Command& command : submission.commands) {
            for (const auto& launch : command.stream.launches) {
                const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
                if (!program) continue;
                for (const auto& [reg, value] : program->uniforms) {
                    const std::optional<uint64_t> address = program->pairAt(reg);
                    if (address && (*address == planeZero || *address == planeOne)) planes.push_back(*address);
                }
            }
        }
        EXPECT_THAT(planes, ElementsAre(planeOne, planeOne));
    }
};

TEST_F(VolumeTailCopy, EachCopyReachesThePlaneItNames) {
    ASSERT_NO_FATAL_FAILURE(expectEachCopyReachesThePlaneItNames(false));
}

TEST_F(VolumeTailCopy, OnTheComputeShaderBackEndEachCopyReachesThePlaneItNames) {
    ASSERT_NO_FATAL_FAILURE(expectEachCopyReachesThePlaneItNames(true));
}

// A copy between a level of a sparse texture before its tail and a level that no view reaches finds no tail entry for
// the sparse side: it is reported and left out, in both directions, rather than reading or writing the tail's first
// level. The back end is chosen once, so each has a test of its own.
class TailCopyBeforeTheTail : public TailCopy {
protected:
    void expectTheCopiesAreLeftOut(bool computeShader) {
        const Ref<NVXTexture> sparse = newCompressedSparseTexture(computeShader);
        const Ref<NVXTexture> plain = newOneBlockTexture();
        ASSERT_TRUE(sparse && plain);
        ASSERT_GT(SparsePageTableGeometry::of(coreOf(sparse)).hardwareTailLevel(), 0u);
        ASSERT_FALSE(coreOf(plain).blitTextureViewAllowed(0));
        const Carried carried = encodeAlone([&](NVXBlitCommandEncoder& encoder) {
            encoder.copyFromTexture(sparse.get(), 0, 0, {64, 64, 0}, {4, 4, 1}, plain.get(), 0, 0, {0, 0, 0});
            encoder.copyFromTexture(plain.get(), 0, 0, {0, 0, 0}, {4, 4, 1}, sparse.get(), 0, 0, {64, 64, 0});
        });
        EXPECT_EQ(carried.launches, 0u);
        EXPECT_THAT(carried.reports, testing::HasSubstr("before its mip tail"));
    }
};

TEST_F(TailCopyBeforeTheTail, TheCopiesAreLeftOut) { ASSERT_NO_FATAL_FAILURE(expectTheCopiesAreLeftOut(false)); }

TEST_F(TailCopyBeforeTheTail, OnTheComputeShaderBackEndTheCopiesAreLeftOut) {
    ASSERT_NO_FATAL_FAILURE(expectTheCopiesAreLeftOut(true));
}

// The tail's program is handed where each level starts and no region, so a tail copy that names a block other than
// its level's first, on the plain side or on the sparse one, is reported and left out in both directions; the same
// copies at the level's start are carried. The back end is chosen once, so each has a test of its own.
class TailCopyAwayFromTheLevelStart : public TailCopy {
protected:
    void expectOnlyTheCopiesAtTheStartAreCarried(bool computeShader) {
        const Ref<NVXTexture> sparse = newCompressedSparseTexture(computeShader);
        const Ref<NVXTexture> wide = newWideTexture();
        const Ref<NVXTexture> block = newOneBlockTexture();
        ASSERT_TRUE(sparse && wide && block);
        const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(coreOf(sparse));
        ASSERT_EQ(geometry.hardwareTailLevel(), 1u);
        ASSERT_FALSE(coreOf(sparse).blitTextureViewAllowed(7));
        ASSERT_TRUE(coreOf(sparse).blitTextureViewAllowed(1));
        ASSERT_FALSE(coreOf(block).blitTextureViewAllowed(0));
        struct Row {
            const char* name;
            NVXTexture* tailSide;
            uint32_t tailLevel;
            NVXOrigin tailOrigin;
            NVXTexture* plainSide;
            NVXOrigin plainOrigin;
            size_t launches;
        };
        const Row rows[] = {
            {"plain side at block (2, 2)", sparse.get(), 7, {0, 0, 0}, wide.get(), {8, 8, 0}, 0},
            {"plain side at block (1, 0)", sparse.get(), 7, {0, 0, 0}, wide.get(), {4, 0, 0}, 0},
            {"sparse side at block (2, 2)", sparse.get(), 1, {8, 8, 0}, block.get(), {0, 0, 0}, 0},
            {"sparse side at block (0, 1)", sparse.get(), 1, {0, 4, 0}, block.get(), {0, 0, 0}, 0},
            {"plain side at its start", sparse.get(), 7, {0, 0, 0}, wide.get(), {0, 0, 0}, 2},
            {"sparse side at its start", sparse.get(), 1, {0, 0, 0}, block.get(), {0, 0, 0}, 2},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Carried carried = encodeAlone([&](NVXBlitCommandEncoder& encoder) {
                encoder.copyFromTexture(row.tailSide, 0, row.tailLevel, row.tailOrigin, {4, 4, 1}, row.plainSide, 0, 0,
                                        row.plainOrigin);
                encoder.copyFromTexture(row.plainSide, 0, 0, row.plainOrigin, {4, 4, 1}, row.tailSide, 0, row.tailLevel,
                                        row.tailOrigin);
            });
            EXPECT_EQ(carried.launches, row.launches);
            if (row.launches == 0) {
                EXPECT_THAT(carried.reports, testing::HasSubstr("only the first block of each level"));
            } else {
                EXPECT_THAT(carried.reports, testing::Not(testing::HasSubstr("left out")));
            }
        }
    }
};

TEST_F(TailCopyAwayFromTheLevelStart, OnlyTheCopiesAtTheStartAreCarried) {
    ASSERT_NO_FATAL_FAILURE(expectOnlyTheCopiesAtTheStartAreCarried(false));
}

TEST_F(TailCopyAwayFromTheLevelStart, OnTheComputeShaderBackEndOnlyTheCopiesAtTheStartAreCarried) {
    ASSERT_NO_FATAL_FAILURE(expectOnlyTheCopiesAtTheStartAreCarried(true));
}

// The hardware passes hand the tail's program one offset into the tail page, the destination's where it has one: a copy
// between two tail levels that lie at different non-zero offsets would read or write the wrong bytes on one side, so
// it is reported and left out; at one offset on both sides it is carried. The compute-shader program takes an offset
// for each side and carries both. The back end is chosen once, so each has a test of its own.
class TailCopyBetweenTwoOffsets : public TailCopy {
protected:
    void expectEachCopyIsCarriedOnlyWhereTheProgramReachesBothSides(bool computeShader) {
        const Ref<NVXTexture> first = newCompressedSparseTexture(computeShader);
        const Ref<NVXTexture> second = newCompressedSparseTexture(computeShader);
        ASSERT_TRUE(first && second);
        const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(coreOf(first));
        ASSERT_EQ(geometry.hardwareTailLevel(), 1u);
        const uint64_t pageSize = coreOf(first).sparsePageSize;
        ASSERT_NE(geometry.bytesBeforeInTail(7) % pageSize, 0u);
        ASSERT_NE(geometry.bytesBeforeInTail(7) % pageSize, geometry.bytesBeforeInTail(8) % pageSize);
        const struct {
            const char* copy;
            uint32_t sourceLevel, destinationLevel;
            bool carried;
        } rows[] = {
            {"level 8 onto level 8", 8, 8, true},
            {"level 7 onto level 8", 7, 8, computeShader},
            {"level 8 onto level 7", 8, 7, computeShader},
            {"level 1, at no offset, onto level 8", 1, 8, true},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.copy);
            const Carried carried = encodeAlone([&](NVXBlitCommandEncoder& encoder) {
                encoder.copyFromTexture(first.get(), 0, row.sourceLevel, {0, 0, 0}, {1, 1, 1}, second.get(), 0,
                                        row.destinationLevel, {0, 0, 0});
            });
            EXPECT_EQ(carried.launches, row.carried ? 1u : 0u);
            if (row.carried) {
                EXPECT_THAT(carried.reports, testing::Not(testing::HasSubstr("left out")));
            } else {
                EXPECT_THAT(carried.reports, testing::HasSubstr("different offsets"));
            }
        }
    }
};

TEST_F(TailCopyBetweenTwoOffsets, EachCopyIsCarriedOnlyWhereTheProgramReachesBothSides) {
    ASSERT_NO_FATAL_FAILURE(expectEachCopyIsCarriedOnlyWhereTheProgramReachesBothSides(false));
}

TEST_F(TailCopyBetweenTwoOffsets, OnTheComputeShaderBackEndEachCopyIsCarried) {
    ASSERT_NO_FATAL_FAILURE(expectEachCopyIsCarriedOnlyWhereTheProgramReachesBothSides(true));
}

// A tail copy that is left out leaves the encoder's other work as it was: as its first blit, its last, or between two
// buffer copies, the commands hold the words and launches of the same buffer copies without it. The back end is chosen
// once, so each has a test of its own; the compute-shader program carries copies between two offsets.
class TailCopyThatIsLeftOut : public TailCopy {
protected:
    void expectTheOtherWorkIsAsItWas(bool computeShader) {
        const Ref<NVXTexture> sparse = newCompressedSparseTexture(computeShader);
        const Ref<NVXTexture> second = newCompressedSparseTexture(computeShader);
        const Ref<NVXTexture> wide = newWideTexture(), block = newOneBlockTexture();
        const Ref<NVXBuffer> from = newBuffer(4096), to = newBuffer(4096);
        ASSERT_TRUE(sparse && second && wide && block);
        using Encoder = NVXBlitCommandEncoder;
        struct Copy {
            const char* copy;
            std::function<void(Encoder&)> encode;
            bool leftOutOnThisBackEnd;
        };
        const Copy copies[] = {
            {"before the tail",
             [&](Encoder& e) {
                 e.copyFromTexture(sparse.get(), 0, 0, {64, 64, 0}, {4, 4, 1}, block.get(), 0, 0, {});
             },
             true},
            {"away from the level's start",
             [&](Encoder& e) {
                 e.copyFromTexture(sparse.get(), 0, 7, {}, {4, 4, 1}, wide.get(), 0, 0, {8, 8, 0});
             },
             true},
            {"between two offsets",
             [&](Encoder& e) {
                 e.copyFromTexture(sparse.get(), 0, 7, {}, {1, 1, 1}, second.get(), 0, 8, {});
             },
             !computeShader},
        };
        struct Place {
            const char* place;
            bool before, after;
        };
        const Place places[] = {{"first", false, true}, {"last", true, false}, {"middle", true, true}};
        const auto encode = [&](const Place& place, const Copy* copy) {
            const auto commandBuffer = newCommandBuffer();
            const Ref<Encoder> encoder = commandBuffer->blitCommandEncoder();
            if (place.before) encoder->copyFromBuffer(from.get(), 0, to.get(), 0, 256);
            if (copy) copy->encode(*encoder);
            if (place.after) encoder->copyFromBuffer(from.get(), 256, to.get(), 256, 256);
            encoder->endEncoding();
            return commit(commandBuffer);
        };
        for (const auto& copy : copies) {
            if (!copy.leftOutOnThisBackEnd) continue;
            for (const auto& place : places) {
                SCOPED_TRACE(testing::Message() << "a copy " << copy.copy << ", as the " << place.place << " blit");
                const Testing::Submission alone = encode(place, nullptr);
                testing::internal::CaptureStderr();
                const Testing::Submission with = encode(place, &copy);
                EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("left out"));
                EXPECT_EQ(launchesThatRun(with), launchesThatRun(alone));
                ASSERT_EQ(with.commands.size(), alone.commands.size());
                for (size_t i = 0; i < alone.commands.size(); ++i) {
                    EXPECT_THAT(wordsOf(with.commands[i]), testing::ElementsAreArray(wordsOf(alone.commands[i])));
                    EXPECT_EQ(with.commands[i].resources.size(), alone.commands[i].resources.size());
                }
            }
        }
    }
};

TEST_F(TailCopyThatIsLeftOut, TheOtherWorkIsAsItWas) { ASSERT_NO_FATAL_FAILURE(expectTheOtherWorkIsAsItWas(false)); }

TEST_F(TailCopyThatIsLeftOut, OnTheComputeShaderBackEndTheOtherWorkIsAsItWas) {
    ASSERT_NO_FATAL_FAILURE(expectTheOtherWorkIsAsItWas(true));
}

// The six copies of the shared table, on each back end of the classic encoder; the back end is chosen once, so each
// has a test of its own.
class SparseCopyResources : public TailCopy {
protected:
    void expectEachCommandThatCopiesListsTheHeapResources(bool computeShader) {
        const Ref<NVXTexture> sparse = newCompressedSparseTexture(computeShader);
        const Ref<NVXTexture> wide = newWideTexture();
        const Ref<NVXTexture> block = newOneBlockTexture();
        const Ref<NVXBuffer> rows = newBuffer(65536);
        ASSERT_TRUE(sparse && wide && block && rows);
        ASSERT_FALSE(coreOf(sparse).blitTextureViewAllowed(7));
        Testing::expectEachCommandThatCopiesListsTheHeapResources<NVXBlitCommandEncoder>(
            {heap.get(), sparse.get(), wide.get(), block.get(), rows.get()},
            {.shrinkResourceList = [&](uint32_t entries) { shrinkResourceList(entries); },
             .run =
                 [&](const std::function<void(NVXBlitCommandEncoder&)>& encode) {
                     const auto commandBuffer = newCommandBuffer();
                     const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
                     encode(*encoder);
                     encoder->endEncoding();
                     return commit(commandBuffer);
                 },
             .fullResourceList = HxKernel::kDefaultResourceListCapacity});
    }
};

TEST_F(SparseCopyResources, EachCommandThatCopiesListsTheHeapResources) {
    ASSERT_NO_FATAL_FAILURE(expectEachCommandThatCopiesListsTheHeapResources(false));
}

TEST_F(SparseCopyResources, OnTheComputeShaderBackEndEachCommandThatCopiesListsTheHeapResources) {
    ASSERT_NO_FATAL_FAILURE(expectEachCommandThatCopiesListsTheHeapResources(true));
}

// A pool that cannot grow moves an indirect mapping into a fresh command; the mappings before it stay where they are.
TEST_F(SparseMapping, AnIndirectMappingThatFindsNoRoomGoesOnInAFreshCommand) {
    const Ref<NVXBuffer> arguments = newBuffer(256);
    constexpr size_t kMappings = 400;
    blits->sparseTextureIndirect(*texture, *arguments, 16, NVXSparseMappingMode::Map);
    failAllocation(1);
    for (size_t i = 1; i < kMappings; ++i) {
        blits->sparseTextureIndirect(*texture, *arguments, 16, NVXSparseMappingMode::Map);
    }
    const Testing::Submission submission = commitAll();
    EXPECT_GE(submission.commands.size(), 2u);
    size_t launches = 0;
    for (const Testing::Command& command : submission.commands) {
        EXPECT_FALSE(command.isSkipped);
        launches += command.stream.launches.size();
    }
    EXPECT_EQ(launches, kMappings);
}

// A pool that cannot grow moves a low-level copy into a fresh command too.
TEST_F(SparseMapping, ALowLevelCopyThatFindsNoRoomGoesOnInAFreshCommand) {
    const Ref<NVXTexture> plain = newPlainTexture();
    const uint32_t level = SparsePageTableGeometry::of(coreOf(texture)).hardwareTailLevel() + 1;
    const auto copy = [&] {
        blits->blitCDMSparseASTCLowMips(*plain, coreOf(plain), 0, level, *texture, coreOf(texture), 0, level);
    };
    constexpr size_t kCopies = 400;
    copy();
    failAllocation(1);
    for (size_t i = 1; i < kCopies; ++i) copy();
    const Testing::Submission submission = commitAll();
    EXPECT_GE(submission.commands.size(), 2u);
    size_t launches = 0;
    for (const Testing::Command& command : submission.commands) {
        EXPECT_FALSE(command.isSkipped);
        launches += command.stream.launches.size();
    }
    EXPECT_EQ(launches, kCopies);
}

// A low-level copy of a sparse texture that finds no room goes on in a fresh command, which touches the sparse
// texture as the copy's first command would have: it ends with the sparse sync word too.
TEST_F(SparseMapping, ALowLevelCopyMovedIntoAFreshCommandEndsItWithTheSyncWord) {
    ASSERT_NO_FATAL_FAILURE(copyIntoAFullStream());
    const Ref<NVXTexture> plain = newPlainTexture();
    const uint32_t level = SparsePageTableGeometry::of(coreOf(texture)).hardwareTailLevel() + 1;
    failPooledBuffer(1);
    blits->blitCDMSparseASTCLowMips(*plain, coreOf(plain), 0, level, *texture, coreOf(texture), 0, level);
    failPooledBuffer(0);
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    const Testing::Command& copy = submission.commands[1];
    EXPECT_FALSE(copy.isSkipped);
    EXPECT_THAT(gridsOf(copy), ElementsAre(Size3{1, 1, 1}));
    EXPECT_THAT(wordsOf(copy), ElementsAre(barrier(), kSparseSync, CDMWord::kEnd));
}

// A low-level copy that is left out leaves no trace, wherever it comes in the encoder: the commands hold the words,
// launches and resources of the same blits without it, so none ends with the sparse sync word that it would have asked
// for, and a mapping's batch keeps its place and its word.
TEST_F(SparseMapping, ALowLevelCopyThatIsLeftOutLeavesTheNextCommandAlone) {
    const uint32_t tail = SparsePageTableGeometry::of(coreOf(texture)).hardwareTailLevel();
    const Ref<NVXBuffer> from = newBuffer(4096), to = newBuffer(4096);
    const auto copyBuffer = [&] {
        blits->blitCDMBuffer({.destination = *to,
                              .destinationAddress = to->gpuAddress(),
                              .source = from.get(),
                              .sourceAddress = from->gpuAddress(),
                              .length = 256});
    };
    const auto mapTiles = [&] { map(texture, NVXRegionMake2D(0, 0, 2, 2)); };
    struct Row {
        const char* name;
        std::function<void()> before, after;
    };
    const Row rows[] = {
        {"as the first blit", nullptr, copyBuffer},
        {"as the last blit, in the open command", copyBuffer, nullptr},
        {"after a mapping whose batch is open", mapTiles, copyBuffer},
    };
    const auto encode = [&](const Row& row, bool withTheCopy) {
        beginResourceStateBlits();
        if (row.before) row.before();
        if (withTheCopy) {
            testing::internal::CaptureStderr();
            blits->blitCDMSparseASTCLowMips(*texture, coreOf(texture), 0, tail + 2, *texture, coreOf(texture), 0,
                                            tail + 1);
            EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("different offsets"));
        }
        if (row.after) row.after();
        return commitAll();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Testing::Submission alone = encode(row, false), with = encode(row, true);
        ASSERT_EQ(with.commands.size(), alone.commands.size());
        for (size_t i = 0; i < alone.commands.size(); ++i) {
            const Testing::Command &expected = alone.commands[i], &copy = with.commands[i];
            EXPECT_THAT(wordsOf(copy), testing::ElementsAreArray(wordsOf(expected)));
            EXPECT_THAT(wordsOf(copy), testing::Not(testing::Contains(kSparseSync)));
            EXPECT_EQ(gridsOf(copy), gridsOf(expected));
            EXPECT_EQ(copy.resources.size(), expected.resources.size());
            EXPECT_EQ(copy.usageOf(coreOf(texture).gpuAddress), expected.usageOf(coreOf(texture).gpuAddress));
        }
    }
}

// So does a texture blit into a sparse texture.
TEST_F(SparseMapping, ATextureBlitMovedIntoAFreshCommandEndsItWithTheSyncWord) {
    ASSERT_NO_FATAL_FAILURE(copyIntoAFullStream());
    const BlitRegion region{.width = 64, .height = 64};
    const std::array<uint8_t, 4> pattern{1, 2, 3, 4};
    failPooledBuffer(1);
    blits->blitCDM(
        {.destinationResources = *texture, .destination = &coreOf(texture), .region = &region, .pattern = pattern});
    failPooledBuffer(0);
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    const Testing::Command& fill = submission.commands[1];
    EXPECT_FALSE(fill.isSkipped);
    EXPECT_THAT(gridsOf(fill), ElementsAre(Size3{64, 64, 1}));
    EXPECT_THAT(wordsOf(fill), ElementsAre(kSparseSync, CDMWord::kEnd));
}

// A request after a dependent blit whose barrier finds no room in the command ends the command there: the blit before
// it stays, and the request goes on in a fresh command, which follows all that came before.
TEST_F(SparseMapping, ARequestWhoseBarrierFindsNoRoomLeavesTheBlitBeforeItInItsCommand) {
    ASSERT_NO_FATAL_FAILURE(copyIntoAFullStream());
    failPooledBuffer(1);
    map(texture, NVXRegionMake2D(0, 0, 2, 2));
    failPooledBuffer(0);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    for (const Testing::Command& command : submission.commands) EXPECT_FALSE(command.isSkipped);
    EXPECT_THAT(gridsOf(submission.commands[0]), ElementsAre(Size3{16, 1, 1}));
    EXPECT_THAT(gridsOf(submission.commands[1]), ElementsAre(Size3{32, 32, 1}));
}

// A move places its destination record and its header copy while its batch waits for its dispatch: they take their
// room beside the batch's, so that a pool which cannot grow moves them into a fresh command and never fails the
// dispatch of the records already in the batch.
TEST_F(SparseMapping, AMoveLeavesItsBatchTheRoomForItsDispatch) {
    const Ref<NVXTexture> other = newSparseTexture(*heap);
    const Ref<NVXTexture> placed =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                           .width = 1024,
                                           .height = 1024,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size16});
    // Each move maps 2 x 2 tiles and copies their headers in one 8 x 8 dispatch; the second joins the first's batch.
    constexpr uint64_t kLastRoom = 4096;
    for (const uint32_t moves : {1u, 2u}) {
        for (uint64_t room = 0; room <= kLastRoom; room += 8) {
            beginResourceStateBlits();
            // A placement request before them has every pool in use, and leaves no batch open.
            blits->sparseTexture(
                {.texture = *placed, .region = NVXRegionMake2D(0, 0, 1, 1), .placement = true, .heapAddress = 1 << 14});
            DataBufferAllocator& pools = context->allocator;
            const uint64_t left = pools.bytesLeft(Pool::ShaderData);
            ASSERT_GT(left, kLastRoom);
            ASSERT_TRUE(pools.allocate(Pool::ShaderData, left - room).cpuAddress);
            failPooledBuffer(1);
            for (uint32_t move = 0; move < moves; ++move) {
                blits->sparseTexture({.texture = *texture,
                                      .region = NVXRegionMake2D(4 * move, 4 * move, 2, 2),
                                      .destination = other.get(),
                                      .destinationOrigin = {4 * move, 4 * move, 0}});
            }
            const Testing::Submission submission = commitAll();
            failPooledBuffer(0);

            uint32_t records = 0, copies = 0;
            for (const Testing::Command& command : submission.commands) {
                EXPECT_FALSE(command.isSkipped) << moves << " moves, room " << room;
                // Each command that a move's work lies in, a header copy's fresh one included, ends with the sync.
                const std::vector<uint32_t> words = wordsOf(command);
                EXPECT_THAT(std::vector(words.end() - std::min<size_t>(words.size(), 2), words.end()),
                            ElementsAre(AnyOf(kSparseSync, kSparseSyncAfterUpdates), CDMWord::kEnd))
                    << moves << " moves, room " << room;
                for (const Size3& grid : gridsOf(command)) {
                    if (grid[0] == 32 && grid[1] == 32) records += grid[2];
                    copies += grid == Size3{8, 8, 1};
                }
            }
            EXPECT_EQ(std::pair(records, copies), std::pair(moves, moves)) << moves << " moves, room " << room;
        }
    }
}

// A copy after an open batch launches the batch, then writes its sync word: a stream that keeps only the batch's room
// ends the command with the batch dispatched, and the copy goes on in a fresh one.
TEST_F(SparseMapping, TheSyncWordBeforeACopyLeavesTheBatchItsRoom) {
    map(texture, NVXRegionMake2D(0, 0, 2, 2));
    ASSERT_TRUE(blits->isBatchOpen());
    // The stream keeps the batch's room and less than a word more.
    DataBufferAllocator& pools = context->allocator;
    const uint64_t kept = pools.reservedBytes(Pool::ComputeStream);
    ASSERT_GT(kept, 0u);
    while (pools.bytesLeft(Pool::ComputeStream) >= kept + sizeof(uint32_t)) {
        ASSERT_TRUE(pools.zvkaReserveCDMTokenSpace(Pool::ComputeStream, sizeof(uint32_t), {}, Reservation::Extend));
        pools.write(Pool::ComputeStream, barrier());
    }
    const Ref<NVXTexture> plain = newPlainTexture();
    const uint32_t level = SparsePageTableGeometry::of(coreOf(texture)).hardwareTailLevel() + 1;
    failPooledBuffer(1);
    blits->blitCDMSparseASTCLowMips(*plain, coreOf(plain), 0, level, *texture, coreOf(texture), 0, level);
    const Testing::Submission submission = commitAll();
    failPooledBuffer(0);

    ASSERT_EQ(submission.commands.size(), 2u);
    for (const Testing::Command& command : submission.commands) EXPECT_FALSE(command.isSkipped);
    EXPECT_THAT(gridsOf(submission.commands[0]), ElementsAre(Size3{32, 32, 1}));
    EXPECT_THAT(gridsOf(submission.commands[1]), ElementsAre(Size3{1, 1, 1}));
}

// A blit that touches a sparse texture after mappings of its command waits for them: the word that says page tables
// changed follows the launch of a mapping batch that is still open, never precedes it. An open batch of counter reads,
// which changes no page table, keeps its place after the word.
TEST_F(SparseMapping, ABlitAfterAnOpenBatchSyncsAfterTheBatchHasMapped) {
    const Ref<NVXTexture> plain = newPlainTexture();
    const Ref<NVXBuffer> counters = newBuffer(4096);
    const uint32_t level = SparsePageTableGeometry::of(coreOf(texture)).hardwareTailLevel() + 1;
    const BlitRegion region{.width = 64, .height = 64};
    const std::array<uint8_t, 4> pattern{1, 2, 3, 4};
    const auto copy = [&] {
        blits->blitCDMSparseASTCLowMips(*plain, coreOf(plain), 0, level, *texture, coreOf(texture), 0, level);
    };
    const auto fill = [&] {
        blits->blitCDM(
            {.destinationResources = *texture, .destination = &coreOf(texture), .region = &region, .pattern = pattern});
    };
    const auto readCounters = [&] {
        blits->sparseTexture(
            {.texture = *texture, .region = NVXRegionMake2D(0, 0, 2, 2), .countersBuffer = counters.get()});
    };
    constexpr uint32_t kLaunch = 0;
    const uint32_t b = barrier();
    struct Case {
        const char* name;
        std::vector<std::function<void()>> after;  // the map
        std::vector<uint32_t> sequence;
    };
    const Case cases[] = {
        {"low-level copy", {copy}, {kLaunch, b, kSparseSyncAfterUpdates, kLaunch, b, kSparseSync, CDMWord::kEnd}},
        {"texture fill", {fill}, {kLaunch, b, kSparseSyncAfterUpdates, kLaunch, kSparseSync, CDMWord::kEnd}},
        {"copy after counter reads",
         {readCounters, copy},
         {kLaunch, b, kSparseSync, kSparseSyncAfterUpdates, kLaunch, b, kLaunch, b, kSparseSync, CDMWord::kEnd}},
    };
    for (const Case& test : cases) {
        beginResourceStateBlits();
        map(texture, NVXRegionMake2D(0, 0, 2, 2));
        ASSERT_TRUE(blits->isBatchOpen());
        for (const std::function<void()>& step : test.after) step();
        const Testing::Submission submission = commitAll();
        ASSERT_EQ(submission.commands.size(), 1u) << test.name;
        std::vector<uint32_t> sequence;
        for (const Testing::StreamRecord& record : submission.commands[0].stream.records) {
            sequence.push_back(record.kind == Testing::RecordKind::Launch ? kLaunch : record.words.at(0));
        }
        EXPECT_EQ(sequence, test.sequence) << test.name;
    }
}

// The word that orders later work after a command's mappings closes the command even when its stream is full and
// cannot grow: the command keeps its mappings, and work that comes after them goes on in a fresh command.
class FullStreamSparseSync : public SparseMapping {
protected:
    FullStreamSparseSync()
        : placed(device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                    .width = 1024,
                                                    .height = 1024,
                                                    .mipmapLevelCount = 11,
                                                    .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                    .placementSparsePageSize = NVXSparsePageSize::Size16})) {}

    // A placement map, dispatched at once, in a command whose stream then has no room left.
    void mapIntoAFullStream() {
        blits->sparseTexture({.texture = *placed,
                              .region = NVXRegionMake2D(1, 0, 2, 3),
                              .placement = true,
                              .heapAddress = 0x12'3456'C000});
        fillTheStream();
    }
    void expectTheMapClosed(const Testing::Command& command) {
        EXPECT_FALSE(command.isSkipped);
        EXPECT_THAT(gridsOf(command), ElementsAre(Size3{2, 3, 1}));
        const std::vector<uint32_t> words = wordsOf(command);
        ASSERT_GE(words.size(), 2u);
        EXPECT_THAT(std::vector(words.end() - 2, words.end()), ElementsAre(kSparseSyncAfterUpdates, CDMWord::kEnd));
    }

    Ref<NVXTexture> placed;
};

TEST_F(FullStreamSparseSync, AtTheEndOfTheCommand) {
    ASSERT_TRUE(placed && coreOf(placed).isSparse());
    mapIntoAFullStream();
    failPooledBuffer(1);
    blits->endPreviousBlitCommand(false);
    failPooledBuffer(0);
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    expectTheMapClosed(submission.commands[0]);
}

TEST_F(FullStreamSparseSync, BeforeACopyThatReadsTheMappedPages) {
    ASSERT_TRUE(placed && coreOf(placed).isSparse());
    mapIntoAFullStream();
    const Ref<NVXTexture> plain = newPlainTexture();
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(coreOf(texture));
    failPooledBuffer(1);
    blits->blitCDMSparseASTCLowMips(*plain, coreOf(plain), 0, geometry.hardwareTailLevel() + 1, *texture,
                                    coreOf(texture), 0, geometry.hardwareTailLevel() + 1);
    failPooledBuffer(0);
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    expectTheMapClosed(submission.commands[0]);
    EXPECT_FALSE(submission.commands[1].isSkipped);
    EXPECT_THAT(gridsOf(submission.commands[1]), ElementsAre(Size3{1, 1, 1}));
}

// An open batch has its launch and barrier reserved; the word before a later copy must not take that room.
TEST_F(FullStreamSparseSync, BeforeACopyWhileABatchIsOpen) {
    map(texture, NVXRegionMake2D(0, 0, 2, 1));
    ASSERT_TRUE(blits->isBatchOpen());
    DataBufferAllocator& pools = context->allocator;
    // Fill the stream up to the batch's own room.
    while (pools.bytesLeft(Pool::ComputeStream) >= pools.reservedBytes(Pool::ComputeStream) + sizeof(uint32_t)) {
        ASSERT_TRUE(pools.zvkaReserveCDMTokenSpace(Pool::ComputeStream, sizeof(uint32_t), {}, Reservation::Extend));
        pools.write(Pool::ComputeStream, barrier());
    }
    const Ref<NVXTexture> plain = newPlainTexture();
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(coreOf(texture));
    failPooledBuffer(1);
    blits->blitCDMSparseASTCLowMips(*plain, coreOf(plain), 0, geometry.hardwareTailLevel() + 1, *texture,
                                    coreOf(texture), 0, geometry.hardwareTailLevel() + 1);
    failPooledBuffer(0);
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    const Testing::Command& first = submission.commands[0];
    EXPECT_FALSE(first.isSkipped);
    EXPECT_THAT(gridsOf(first), ElementsAre(Size3{32, 32, 1}));
    const std::vector<uint32_t> words = wordsOf(first);
    ASSERT_GE(words.size(), 2u);
    EXPECT_THAT(std::vector(words.end() - 2, words.end()), ElementsAre(kSparseSyncAfterUpdates, CDMWord::kEnd));
    EXPECT_FALSE(submission.commands[1].isSkipped);
    EXPECT_THAT(gridsOf(submission.commands[1]), ElementsAre(Size3{1, 1, 1}));
}

// A command whose stream got no buffer, neither at its start nor when it ends, is skipped: it ends without writing a
// word anywhere. Refusing a buffer of the stream's pool and the GPU allocation of the one that replaces it finds such a
// start.
TEST_F(FullStreamSparseSync, NotWrittenWhenTheStreamHasNoBuffer) {
    DataBufferAllocator& pools = context->allocator;
    bool reached = false;
    for (uint64_t nth = 1; nth <= 8 && !reached; ++nth) {
        for (uint64_t mth = 1; mth <= 8 && !reached; ++mth) {
            pools.retireBuffer(Pool::ComputeStream);
            failPoolClassBuffer(toUnderlying(Pool::ComputeStream), nth);
            failAllocation(mth);
            blits->beginComputePassIfNeeded();
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            failAllocation(0);
            reached = pools.bytesLeft(Pool::ComputeStream) == 0;
            if (!reached) blits->endPreviousBlitCommand(false);
        }
    }
    ASSERT_TRUE(reached);
    blits->setupSparseStateForCompute(&coreOf(texture), nullptr);
    failPooledBuffer(1);
    blits->endPreviousBlitCommand(false);
    failPooledBuffer(0);
    const Testing::Submission submission = commitAll();
    ASSERT_FALSE(submission.commands.empty());
    EXPECT_TRUE(submission.commands.back().isSkipped);
}

class ResourceStateEncoder : public CommandFixture {
protected:
    // A 512x512 texture whose pages a table of its own maps, in a sparse heap that the fixture keeps.
    Ref<NVXTexture> newPagedTexture() {
        Testing::PagedTexture paged = Testing::newPagedTexture(device());
        heaps.push_back(paged.heap);
        return paged.texture;
    }
    // A texture of the same size whose pages only a residency map follows: it has no page table.
    Ref<NVXTexture> newResidencyTexture() {
        return device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                  .width = 512,
                                                  .height = 512,
                                                  .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                  .usage = NVXTextureUsage::ShaderWrite,
                                                  .placementSparsePageSize = NVXSparsePageSize::Size16});
    }

    // A private placement heap of 1 MiB, for the requests that map a texture's pages onto a heap's.
    Ref<NVXHeap> newPlacementHeap() {
        return device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                               .size = 1024 * 1024,
                                               .resourceOptions = NVXResourceOptions::StorageModePrivate});
    }
    // The state-load program of the one launch of a submission that holds one command, or null (with the failure
    // said) where it holds something else.
    static const Testing::StateLoadProgram* onlyLaunchProgram(const Testing::Submission& submission) {
        EXPECT_EQ(submission.commands.size(), 1u);
        if (submission.commands.size() != 1) return nullptr;
        const Testing::Command& command = submission.commands[0];
        EXPECT_EQ(command.stream.launches.size(), 1u);
        if (command.stream.launches.size() != 1) return nullptr;
        return command.stream.programAt(command.stream.launches[0].stateLoadProgram);
    }
    // Every request record among what a program is handed: the uniforms that pair into an address the submission
    // holds a record at.
    static std::vector<Inputs> recordsLoadedBy(const Testing::Submission& submission,
                                               const Testing::StateLoadProgram& program) {
        std::vector<Inputs> records;
        for (const auto& [reg, value] : program.uniforms) {
            const std::optional<uint64_t> address = program.pairAt(reg);
            if (!address || *address == 0) continue;
            try {
                const Testing::Record bytes = submission.read(*address, sizeof(Inputs));
                Inputs record;
                std::memcpy(&record, bytes.bytes.data(), sizeof record);
                records.push_back(record);
            } catch (const std::out_of_range&) {
            }
        }
        return records;
    }

private:
    std::vector<Ref<NVXHeap>> heaps;
};

TEST_F(ResourceStateEncoder, EndsWithItsWorkCommittedAndNothingWhenItHadNone) {
    auto commandBuffer = newCommandBuffer();
    Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
    ASSERT_TRUE(encoder);
    encoder->updateTextureMappings(nullptr, NVXSparseMappingMode::Map, nullptr, nullptr, nullptr, 0);
    // Without a texture there is nothing to map.
    encoder->updateTextureMapping(nullptr, NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, 1, 1), 0, 0);
    encoder->endEncoding();
    encoder->endEncoding();  // only the base ends again
    EXPECT_TRUE(commit(commandBuffer).commands.empty());
}

TEST_F(ResourceStateEncoder, MapsInACommandOfItsOwnStageWithItsFences) {
    const Ref<NVXTexture> texture = newPagedTexture();
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    auto commandBuffer = newCommandBuffer();
    Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
    encoder->waitForFence(waited.get());
    encoder->updateFence(updated.get());
    const std::array regions{NVXRegionMake2D(0, 0, 1, 1), NVXRegionMake2D(3, 3, 2, 2)};
    const std::array<uint64_t, 2> levels{0, 0}, slices{0, 0};
    encoder->updateTextureMappings(texture.get(), NVXSparseMappingMode::Map, regions.data(), levels.data(),
                                   slices.data(), 2);
    encoder->endEncoding();

    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.record.at<uint32_t>(188), InternalStage::kResourceState);
    ASSERT_EQ(command.stream.launches.size(), 1u);
    EXPECT_EQ(command.stream.launches[0].grid, (Size3{32, 32, 2}));
    EXPECT_THAT(command.fences.waitsBeforeFirst, ElementsAre(static_cast<KervoNuvraFence&>(*waited)._fenceIndex));
    EXPECT_THAT(command.fences.updatesAfterFirst, ElementsAre(static_cast<KervoNuvraFence&>(*updated)._fenceIndex));
    // The end writes the fence table, and the device learns of it.
    EXPECT_TRUE(core().telemetry().usage().has(TelemetryFeature::Fences));
}

// Without memory for its block there is no encoder and nothing is thrown; the mappings of the encoder before it stay,
// and the command buffer is free for the next one.
TEST_F(ResourceStateEncoder, WithoutMemoryForItsBlockThereIsNoEncoderAndEarlierMappingsStay) {
    const Ref<NVXTexture> texture = newPagedTexture();
    const auto commandBuffer = newCommandBuffer();
    const auto map = [&](NVXResourceStateCommandEncoder& encoder, uint64_t x) {
        encoder.updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(x, 0, 1, 1), 0, 0);
    };
    const Ref<NVXResourceStateCommandEncoder> first = commandBuffer->resourceStateCommandEncoder();
    map(*first, 0);
    first->endEncoding();

    Platform::failZeroedAllocation(1);
    Ref<NVXResourceStateCommandEncoder> refused;
    EXPECT_NO_THROW(refused = commandBuffer->resourceStateCommandEncoder());
    EXPECT_FALSE(refused);
    EXPECT_EQ(commandBuffer->currentCommandEncoder(), nullptr);

    const Ref<NVXResourceStateCommandEncoder> next = commandBuffer->resourceStateCommandEncoder();
    ASSERT_TRUE(next);
    map(*next, 2);
    next->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Completed);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(launchesThatRun(submission), 2u);
}

// Without memory for the store that batches its mappings a request is left out and said so, and the encoder goes on:
// the next request, with memory back, is mapped alone.
TEST_F(ResourceStateEncoder, WithoutMemoryToBatchMappingsARequestIsLeftOutAndReported) {
    const Ref<NVXTexture> texture = newPagedTexture();
    const auto commandBuffer = newCommandBuffer();
    const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
    ASSERT_TRUE(encoder);
    testing::internal::CaptureStderr();
    Platform::failZeroedAllocation(1);
    encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, 3, 1), 0, 0);
    Platform::failZeroedAllocation(0);
    const std::string said = testing::internal::GetCapturedStderr();
    encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(4, 0, 1, 1), 0, 0);
    encoder->endEncoding();

    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const Testing::StateLoadProgram* program = onlyLaunchProgram(submission);
    ASSERT_TRUE(program);
    std::vector<uint32_t> widths;
    for (const Inputs& record : recordsLoadedBy(submission, *program)) widths.push_back(record.width);
    EXPECT_THAT(widths, testing::Contains(1u));
    EXPECT_THAT(widths, testing::Not(testing::Contains(3u)));
    EXPECT_THAT(said, testing::HasSubstr("*** no memory to batch sparse mappings; the mapping is left out"));
}

// The refusal is said only where a mapping is lost by it: a request for a level the texture lacks, or for no plane of
// a volume, maps nothing anyway, and a command buffer that renders nothing means to lose its work.
TEST_F(ResourceStateEncoder, WithoutMemoryToBatchMappingsOnlyALostMappingIsReported) {
    const Ref<NVXTexture> plane = newPagedTexture();
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 1024 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_TRUE(heap);
    const Ref<NVXTexture> volume =
        heap->newTextureWithDescriptor({.textureType = NVXTextureType::Type3D,
                                        .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                        .width = 256,
                                        .height = 256,
                                        .depth = 4,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(volume && ZVKTexture::implOf(*volume).isSparse());
    const struct {
        const char* name;
        NVXTexture* texture;
        bool rendersNothing;
        uint64_t level;
        NVXRegion region;
        bool reported;
    } rows[] = {
        {"a mapping", plane.get(), false, 0, NVXRegionMake2D(0, 0, 3, 1), true},
        {"of a level past the chain", plane.get(), false, 99, NVXRegionMake2D(0, 0, 3, 1), false},
        {"in a command buffer that renders nothing", plane.get(), true, 0, NVXRegionMake2D(0, 0, 3, 1), false},
        {"of a volume's planes", volume.get(), false, 0, {{0, 0, 1}, {2, 2, 2}}, true},
        {"of no plane of a volume", volume.get(), false, 0, {{0, 0, 1}, {2, 2, 0}}, false},
    };
    for (const auto& row : rows) {
        const auto commandBuffer = newCommandBuffer();
        static_cast<KervoCommandBufferBase&>(*commandBuffer).setSkipRender(row.rendersNothing);
        const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        ASSERT_TRUE(encoder);
        testing::internal::CaptureStderr();
        Platform::failZeroedAllocation(1);
        encoder->updateTextureMapping(row.texture, NVXSparseMappingMode::Map, row.region, row.level, 0);
        Platform::failZeroedAllocation(0);
        const std::string said = testing::internal::GetCapturedStderr();
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty()) << row.name;
        EXPECT_EQ(said.find("no memory to batch sparse mappings") != std::string::npos, row.reported) << row.name;
        // A request that lost the store is left out whole, each plane of a volume with the first.
        EXPECT_EQ(launchesThatRun(submission), 0u) << row.name;
    }
}

// Placement requests write their entries from their own record and are never batched: without memory for the store
// that batches the other requests they still map, and nothing is said.
TEST_F(ResourceStateEncoder, WithoutMemoryToBatchMappingsAPlacementRequestStillMaps) {
    const Ref<NVXTexture> placed =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                           .width = 1024,
                                           .height = 1024,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size16});
    const Ref<NVXHeap> heap = newPlacementHeap();
    ASSERT_TRUE(placed && heap);
    const auto commandBuffer = newCommandBuffer();
    const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
    ASSERT_TRUE(encoder);
    testing::internal::CaptureStderr();
    Platform::failZeroedAllocation(1);
    encoder->updateTextureMapping(placed.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, 2, 1), 0, 0,
                                  heap.get(), 0);
    Platform::failZeroedAllocation(0);
    const std::string said = testing::internal::GetCapturedStderr();
    encoder->endEncoding();

    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(launchesThatRun(submission), 1u);
    EXPECT_THAT(said, testing::Not(testing::HasSubstr("no memory to batch")));
}

// An encoder released without any end leaves the command it had open to nothing; the next encoder runs whole. Fences
// that the released encoder was to update are then updated by nothing, which is reported, whether or not its work had
// reached a command yet.
TEST_F(ResourceStateEncoder, AnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole) {
    const Ref<NVXTexture> texture = newPagedTexture();
    const Ref<NVXFence> fence = device().newFence();
    const auto map = [&](NVXResourceStateCommandEncoder& encoder, uint64_t width) {
        encoder.updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, width, 1), 0, 0);
    };
    for (const auto& [maps, updates] : {std::pair(true, false), std::pair(false, true), std::pair(true, true)}) {
        SCOPED_TRACE(testing::Message() << (maps ? "released after a map" : "released with nothing encoded")
                                        << (updates ? ", updating a fence" : ""));
        const auto commandBuffer = newCommandBuffer();
        Platform::takeRecordedEvents();
        {
            const Ref<NVXResourceStateCommandEncoder> released = commandBuffer->resourceStateCommandEncoder();
            if (maps) map(*released, 1);
            if (updates) released->updateFence(fence.get());
        }
        const auto reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), updates ? 1u : 0u);
        if (updates) {
            EXPECT_THAT(reports[0].message, testing::HasSubstr("so are the fence updates that were to follow it"));
        }
        const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        map(*encoder, 2);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);

        EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Completed);
        if (const Ref<NVXError> error = commandBuffer->error()) ADD_FAILURE() << error->localizedDescription();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(launchesThatRun(submission), 1u);
    }
}

// Once ended the encoder has no block: what the application still asks of it is misuse, reported under its call and
// ignored, as the blit encoder's is. A second end only ends the base again.
TEST_F(ResourceStateEncoder, ACallAfterTheEndIsReportedUnderItsMethodAndIgnored) {
    const Ref<NVXTexture> texture = newPagedTexture(), other = newPagedTexture();
    const Ref<NVXFence> fence = device().newFence();
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(4096, {});
    const Ref<NVXHeap> heap = newPlacementHeap();
    const NVXRegion region = NVXRegionMake2D(0, 0, 1, 1);
    const uint64_t level = 0, slice = 0;
    using Call = std::function<void(NVXResourceStateCommandEncoder&)>;
    const std::vector<std::pair<std::string, Call>> calls = {
        {"updateFence", [&](auto& e) { e.updateFence(fence.get()); }},
        {"waitForFence", [&](auto& e) { e.waitForFence(fence.get()); }},
        {"barrierAfterQueueStages", [&](auto& e) { e.barrierAfterQueueStages(NVXStages::Blit, NVXStages::Blit); }},
        {"updateTextureMapping",
         [&](auto& e) { e.updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, region, 0, 0); }},
        {"updateTextureMappings",
         [&](auto& e) {
             e.updateTextureMappings(texture.get(), NVXSparseMappingMode::Map, &region, &level, &slice, 1);
         }},
        {"updateTextureMapping",
         [&](auto& e) {
             e.updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, region, 0, 0, heap.get(), 0);
         }},
        {"updateTextureMapping",
         [&](auto& e) { e.updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, buffer.get(), 0); }},
        {"moveTextureMappingsFromTexture",
         [&](auto& e) {
             e.moveTextureMappingsFromTexture(texture.get(), 0, 0, {0, 0, 0}, {1, 1, 1}, other.get(), 0, 0, {0, 0, 0});
         }},
    };
    for (const auto& [method, call] : calls) {
        SCOPED_TRACE(method);
        const auto commandBuffer = newCommandBuffer();
        const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        encoder->endEncoding();
        Platform::takeRecordedEvents();
        call(*encoder);
        encoder->endEncoding();
        const std::vector<Platform::FailureReport> reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].method, method);
        EXPECT_NE(reports[0].line, 0u);
        EXPECT_EQ(reports[0].message, "the encoder has ended; the call is ignored");
        EXPECT_TRUE(commit(commandBuffer).commands.empty());
    }
}

// The API's levels and slices are 64-bit: one past 32 bits names no level or slice, rather than level or slice 0.
TEST_F(ResourceStateEncoder, ALevelOrSlicePast32BitsMapsNothing) {
    const Ref<NVXTexture> texture = newPagedTexture(), other = newPagedTexture();
    ASSERT_TRUE(texture && other);
    constexpr uint64_t kPast32Bits = uint64_t{1} << 32;
    const NVXRegion region = NVXRegionMake2D(0, 0, 1, 1);
    const std::pair<const char*, std::function<void(NVXResourceStateCommandEncoder&)>> cases[] = {
        {"map level",
         [&](auto& encoder) {
             encoder.updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, region, kPast32Bits, 0);
         }},
        {"map slice",
         [&](auto& encoder) {
             encoder.updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, region, 0, kPast32Bits);
         }},
        {"move from slice",
         [&](auto& encoder) {
             encoder.moveTextureMappingsFromTexture(texture.get(), kPast32Bits, 0, {0, 0, 0}, {1, 1, 1}, other.get(), 0,
                                                    0, {0, 0, 0});
         }},
        {"move to level",
         [&](auto& encoder) {
             encoder.moveTextureMappingsFromTexture(texture.get(), 0, 0, {0, 0, 0}, {1, 1, 1}, other.get(), 0,
                                                    kPast32Bits, {0, 0, 0});
         }},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        const auto commandBuffer = newCommandBuffer();
        const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        request(*encoder);
        encoder->endEncoding();
        EXPECT_TRUE(commit(commandBuffer).commands.empty());
    }
}

// A request with a heap and range offset is a placement request whatever backs the texture, as every mapping of a
// fourth-generation queue is: on a texture bound to a sparse heap it still runs, map and unmap alike.
TEST_F(ResourceStateEncoder, APlacementRequestOnATextureOfASparseHeapRuns) {
    const Ref<NVXTexture> paged = newPagedTexture();
    const Ref<NVXHeap> placement = newPlacementHeap();
    ASSERT_TRUE(paged && placement);
    for (const NVXSparseMappingMode mode : {NVXSparseMappingMode::Map, NVXSparseMappingMode::Unmap}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto commandBuffer = newCommandBuffer();
        const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        encoder->updateTextureMapping(paged.get(), mode, NVXRegionMake2D(0, 0, 1, 1), 0, 0, placement.get(), 0);
        encoder->endEncoding();
        EXPECT_EQ(launchesThatRun(commit(commandBuffer)), 1u);
    }
}

// A placement map whose run of tiles would end past its heap is dropped, as one onto no placement heap is: its entries
// would point at memory that any other resource may hold. A run that ends on the heap's last page maps.
TEST_F(ResourceStateEncoder, APlacementMapThatRunsPastItsHeapMapsNothing) {
    const Ref<NVXTexture> placed =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                           .width = 1024,
                                           .height = 1024,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size64});
    const Ref<NVXHeap> heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 4 * 1024 * 1024,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(placed && heap);
    ASSERT_EQ(ZVKTexture::implOf(*placed).sparsePageSize, 65536u);  // 64 pages in the heap
    struct Case {
        uint64_t offset, width;
        size_t launches;
    };
    const Case cases[] = {{63, 1, 1}, {62, 2, 1}, {64, 1, 0}, {63, 2, 0}, {1000, 1, 0}, {uint64_t{1} << 48, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tiles from " << c.offset << ", " << c.width << " of them");
        const auto commandBuffer = newCommandBuffer();
        const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        encoder->updateTextureMapping(placed.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, c.width, 1), 0, 0,
                                      heap.get(), c.offset);
        encoder->endEncoding();
        EXPECT_EQ(launchesThatRun(commit(commandBuffer)), c.launches);
    }
}

// A placement map points the entries at the heap's pages from the given range offset on, counted in the texture's
// pages; an unmap points them nowhere, whatever offset it is given, and so does a mode that is neither, which has no
// heap range to point them at.
TEST_F(ResourceStateEncoder, APlacementMapPointsAtTheHeapPagesOfItsRangeOffset) {
    const Ref<NVXTexture> placed =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                           .width = 1024,
                                           .height = 1024,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size64});
    const Ref<NVXHeap> heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 4 * 1024 * 1024,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(placed && heap);
    const uint32_t pageSize = ZVKTexture::implOf(*placed).sparsePageSize;
    ASSERT_NE(pageSize, 0u);
    const uint64_t heapStart = static_cast<KervoNuvraHeap&>(*heap).resource()->gpuAddress();
    constexpr uint64_t kRangeOffset = 3;
    struct Case {
        NVXSparseMappingMode mode;
        uint32_t placementEntry;
    };
    for (const Case& test : {Case{NVXSparseMappingMode::Map,
                                  0xC0000000u | static_cast<uint32_t>((heapStart + kRangeOffset * pageSize) / 16384)},
                             Case{NVXSparseMappingMode::Unmap, 0}, Case{static_cast<NVXSparseMappingMode>(2), 0}}) {
        SCOPED_TRACE(static_cast<int>(test.mode));
        const auto commandBuffer = newCommandBuffer();
        const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        encoder->updateTextureMapping(placed.get(), test.mode, NVXRegionMake2D(0, 0, 1, 1), 0, 0, heap.get(),
                                      kRangeOffset);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        const Testing::StateLoadProgram* program = onlyLaunchProgram(submission);
        ASSERT_TRUE(program);
        // The request's record is the one among what the program loads that names the texture's page table.
        std::vector<Inputs> records;
        for (const Inputs& record : recordsLoadedBy(submission, *program)) {
            if (record.pageTable == ZVKTexture::implOf(*placed).gpuAddress) records.push_back(record);
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].isMap, test.mode == NVXSparseMappingMode::Map);
        EXPECT_EQ(records[0].placementEntry, test.placementEntry);
    }
}

// An indirect mapping hands its program the mode as the direct forms take it: a mode that is not a map unmaps.
TEST_F(ResourceStateEncoder, AnIndirectMappingTakesAModeThatIsNotAMapAsAnUnmap) {
    const Ref<NVXTexture> texture = newPagedTexture();
    const Ref<NVXBuffer> arguments = newBuffer(256);
    ASSERT_TRUE(texture && arguments);
    const uint64_t pageTable = ZVKTexture::implOf(*texture).gpuAddress;
    for (const auto& [mode, expected] :
         {std::pair{NVXSparseMappingMode::Map, 0u}, std::pair{NVXSparseMappingMode::Unmap, 1u},
          std::pair{static_cast<NVXSparseMappingMode>(2), 1u}}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto commandBuffer = newCommandBuffer();
        const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        encoder->updateTextureMapping(texture.get(), mode, arguments.get(), 16);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        const Testing::StateLoadProgram* program = onlyLaunchProgram(submission);
        ASSERT_TRUE(program);
        // The parameter block: sixteen words, then the page queue's and the page table's addresses.
        std::vector<uint32_t> modes;
        for (const auto& [reg, value] : program->uniforms) {
            const std::optional<uint64_t> address = program->pairAt(reg);
            if (!address || *address == 0) continue;
            try {
                const Testing::Record bytes = submission.read(*address, 80);
                uint64_t table = 0;
                uint32_t word = 0;
                std::memcpy(&table, bytes.bytes.data() + 72, sizeof table);
                std::memcpy(&word, bytes.bytes.data() + 44, sizeof word);
                if (table == pageTable) modes.push_back(word);
            } catch (const std::out_of_range&) {
            }
        }
        EXPECT_THAT(modes, ElementsAre(expected));
    }
}

// The arguments of an indirect mapping may lie anywhere in their buffer, past 4 GiB too.
TEST_F(ResourceStateEncoder, AnIndirectMappingReadsItsArgumentsAtTheirWholeOffset) {
    const Ref<NVXTexture> texture = newPagedTexture();
    constexpr uint64_t kOffset = (uint64_t{1} << 32) + 16;
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(kOffset + 4096, {});
    ASSERT_TRUE(texture && arguments);
    const std::function<void(ZVKW9XFamilyCommandBuffer&)> encoders[] = {
        [&](ZVKW9XFamilyCommandBuffer& commandBuffer) {
            const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer.resourceStateCommandEncoder();
            encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, arguments.get(), kOffset);
            encoder->endEncoding();
        },
        [&](ZVKW9XFamilyCommandBuffer& commandBuffer) {
            const Ref<NVXBlitCommandEncoder> encoder = commandBuffer.blitCommandEncoder();
            encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, arguments.get(), kOffset);
            encoder->endEncoding();
        },
    };
    for (size_t i = 0; i < std::size(encoders); ++i) {
        SCOPED_TRACE(i);
        const auto commandBuffer = newCommandBuffer();
        encoders[i](*commandBuffer);
        const Testing::Submission submission = commit(commandBuffer);
        const Testing::StateLoadProgram* program = onlyLaunchProgram(submission);
        ASSERT_TRUE(program);
        EXPECT_TRUE(program->loads(arguments->gpuAddress() + kOffset));
        EXPECT_FALSE(program->loads(arguments->gpuAddress() + 16));
    }
}

// A counter read with nowhere to write the counters and no reset asked has nothing to do: it must not be taken for a
// map, which would take pages from the heap. A reset alone still runs.
TEST_F(ResourceStateEncoder, ACounterReadWithoutABufferOrAResetMapsNothing) {
    const Ref<NVXTexture> texture = newPagedTexture();
    ASSERT_TRUE(texture);
    for (const bool reset : {false, true}) {
        const auto commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
        encoder->getTextureAccessCounters(texture.get(), NVXRegionMake2D(0, 0, 2, 2), 0, 0, reset, nullptr, 0);
        encoder->endEncoding();
        EXPECT_EQ(launchesThatRun(commit(commandBuffer)), reset ? 1u : 0u) << "reset " << reset;
    }
}

// Access counters may be written anywhere in their buffer, past 4 GiB too: the records that the counter program reads
// name the buffer at the whole offset.
TEST_F(ResourceStateEncoder, AccessCountersAreWrittenAtTheirWholeOffset) {
    const Ref<NVXTexture> texture = newPagedTexture();
    constexpr uint64_t kOffset = (uint64_t{1} << 32) + 64;
    const Ref<NVXBuffer> counters = device().newBufferWithLength(kOffset + 4096, {});
    ASSERT_TRUE(texture && counters);
    const auto commandBuffer = newCommandBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
    encoder->getTextureAccessCounters(texture.get(), NVXRegionMake2D(0, 0, 2, 2), 0, 0, false, counters.get(), kOffset);
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    const Testing::StateLoadProgram* program = onlyLaunchProgram(submission);
    ASSERT_TRUE(program);
    // Whatever the program is handed that holds a request record.
    std::vector<uint64_t> named;
    for (const Inputs& record : recordsLoadedBy(submission, *program)) named.push_back(record.secondAddress);
    EXPECT_THAT(named, testing::Contains(counters->gpuAddress() + kOffset));
    EXPECT_THAT(named, testing::Not(testing::Contains(counters->gpuAddress() + 64)));
}

// The program reads its region, level and slice, eight 32-bit words, at the offset: a mapping whose words do not lie
// wholly within the buffer, whatever the encoder and however far past it (or wrapped round into it) they lie, maps
// nothing, and the command lists nothing for it.
TEST_F(ResourceStateEncoder, AnIndirectMappingWhoseArgumentsLiePastItsBufferMapsNothing) {
    const Ref<NVXTexture> texture = newPagedTexture();
    const Ref<NVXBuffer> arguments = newBuffer(256);
    ASSERT_TRUE(texture && arguments);
    const struct {
        uint64_t offset;
        bool runs;
    } cases[] = {{0, true},
                 {224, true},
                 {225, false},
                 {256, false},
                 {uint64_t{1} << 32, false},
                 {(uint64_t{1} << 32) + 16, false},
                 {~uint64_t{0} - 7, false}};
    for (const bool blitEncoder : {true, false}) {
        for (const auto& [offset, runs] : cases) {
            const auto commandBuffer = newCommandBuffer();
            Platform::takeRecordedEvents();
            if (blitEncoder) {
                const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
                encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, arguments.get(), offset);
                encoder->endEncoding();
            } else {
                const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
                encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, arguments.get(), offset);
                encoder->endEncoding();
            }
            // A mapping that is left out is told of, as the request returns nothing that could say so.
            const std::vector<Platform::LogLine> log = Platform::takeRecordedEvents().log;
            EXPECT_EQ(std::ranges::any_of(log,
                                          [](const Platform::LogLine& line) {
                                              return line.text.find(
                                                         "indirect mapping arguments would be read past "
                                                         "the end of their buffer") != std::string::npos;
                                          }),
                      !runs)
                << blitEncoder << " " << offset;
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_EQ(launchesThatRun(submission), runs ? 1u : 0u) << blitEncoder << " " << offset;
            for (const Testing::Command& command : submission.commands) {
                EXPECT_EQ(command.usageOf(arguments->gpuAddress()),
                          runs ? std::optional<uint32_t>(ResourceUsage::kRead) : std::nullopt)
                    << blitEncoder << " " << offset;
            }
        }
    }
}

// The counters of a 2 x 2 region are four 32-bit words: a read whose words would run past the buffer's end, or whose
// offset is so large that the end wraps, writes into memory that the buffer does not hold, and is left out.
TEST_F(ResourceStateEncoder, ACounterReadThatDoesNotFitItsBufferIsLeftOut) {
    const Ref<NVXTexture> texture = newPagedTexture();
    const Ref<NVXBuffer> counters = newBuffer(32);
    ASSERT_TRUE(texture && counters);
    const struct {
        uint64_t offset;
        bool runs;
    } cases[] = {{0, true}, {16, true}, {20, false}, {32, false}, {~uint64_t{0} - 7, false}};
    for (const auto& [offset, runs] : cases) {
        const auto commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
        encoder->getTextureAccessCounters(texture.get(), NVXRegionMake2D(0, 0, 2, 2), 0, 0, false, counters.get(),
                                          offset);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_EQ(launchesThatRun(submission), runs ? 1u : 0u) << offset;
        if (!runs) continue;
        const Testing::StateLoadProgram* program = onlyLaunchProgram(submission);
        ASSERT_TRUE(program) << offset;
        std::vector<uint64_t> named;
        for (const Inputs& record : recordsLoadedBy(submission, *program)) named.push_back(record.secondAddress);
        EXPECT_THAT(named, testing::Contains(counters->gpuAddress() + offset)) << offset;
    }
}

// A residency-map texture's memory holds its texels, with pages that the kernel maps: it has no page table that the
// sparse programs could edit, so every request that would write entries at its address is dropped.
TEST_F(ResourceStateEncoder, LeavesTheMemoryOfTexturesWithoutAPageTableAlone) {
    const Ref<NVXTexture> residency = newResidencyTexture();
    ASSERT_EQ(residency->sparseTextureTier(), NVXTextureSparseTier::Tier1);
    const Ref<NVXTexture> paged = newPagedTexture();
    ASSERT_EQ(paged->sparseTextureTier(), NVXTextureSparseTier::Tier2);
    const Ref<NVXHeap> placement = newPlacementHeap();
    ASSERT_TRUE(placement);
    const Ref<NVXBuffer> arguments = newBuffer(256);

    const NVXRegion region = NVXRegionMake2D(0, 0, 1, 1);
    const std::vector<std::pair<const char*, std::function<void(NVXResourceStateCommandEncoder&)>>> requests{
        {"placement map",
         [&](auto& encoder) {
             encoder.updateTextureMapping(residency.get(), NVXSparseMappingMode::Map, region, 0, 0, placement.get(), 0);
         }},
        {"placement unmap",
         [&](auto& encoder) {
             encoder.updateTextureMapping(residency.get(), NVXSparseMappingMode::Unmap, region, 0, 0, nullptr, 0);
         }},
        {"map",
         [&](auto& encoder) {
             encoder.updateTextureMapping(residency.get(), NVXSparseMappingMode::Map, region, 0, 0);
         }},
        {"indirect map",
         [&](auto& encoder) {
             encoder.updateTextureMapping(residency.get(), NVXSparseMappingMode::Map, arguments.get(), 0);
         }},
        {"move from it",
         [&](auto& encoder) {
             encoder.moveTextureMappingsFromTexture(residency.get(), 0, 0, {0, 0, 0}, {1, 1, 1}, paged.get(), 0, 0,
                                                    {0, 0, 0});
         }},
        {"move into it",
         [&](auto& encoder) {
             encoder.moveTextureMappingsFromTexture(paged.get(), 0, 0, {0, 0, 0}, {1, 1, 1}, residency.get(), 0, 0,
                                                    {0, 0, 0});
         }},
    };
    for (const auto& [name, request] : requests) {
        auto commandBuffer = newCommandBuffer();
        Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        request(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty()) << name;
        EXPECT_TRUE(submission.commands.empty()) << name;
    }
}

// Maps and unmaps without a heap range take pages from, and give them back to, the texture's sparse heap. A texture
// whose pages are placed from explicit heap ranges has no such heap, and no page queue that the program could use:
// those requests are dropped, while its placement requests still run.
TEST_F(ResourceStateEncoder, ATextureWithoutASparseHeapTakesNoPagesFromOne) {
    const Ref<NVXTexture> placed =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                           .width = 512,
                                           .height = 512,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_EQ(placed->sparseTextureTier(), NVXTextureSparseTier::Tier2);
    const Ref<NVXHeap> placement = newPlacementHeap();
    ASSERT_TRUE(placement);
    const Ref<NVXBuffer> arguments = newBuffer(256);
    const NVXRegion region = NVXRegionMake2D(0, 0, 2, 2);
    const std::vector<std::tuple<const char*, std::function<void(NVXResourceStateCommandEncoder&)>, size_t>> requests{
        {"map",
         [&](auto& encoder) { encoder.updateTextureMapping(placed.get(), NVXSparseMappingMode::Map, region, 0, 0); },
         0},
        {"unmap",
         [&](auto& encoder) { encoder.updateTextureMapping(placed.get(), NVXSparseMappingMode::Unmap, region, 0, 0); },
         0},
        {"indirect map",
         [&](auto& encoder) {
             encoder.updateTextureMapping(placed.get(), NVXSparseMappingMode::Map, arguments.get(), 0);
         },
         0},
        {"placement map",
         [&](auto& encoder) {
             encoder.updateTextureMapping(placed.get(), NVXSparseMappingMode::Map, region, 0, 0, placement.get(), 0);
         },
         1},
    };
    for (const auto& [name, request, launches] : requests) {
        auto commandBuffer = newCommandBuffer();
        Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        request(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty()) << name;
        EXPECT_EQ(launchesThatRun(submission), launches) << name;
    }
}

// A view shares its texture's memory and page table: mapping through it maps the texture's pages, and a view of a
// residency-map texture has no table either.
TEST_F(ResourceStateEncoder, MapsThroughAViewOnlyWhereItsTextureHasAPageTable) {
    const Ref<NVXTexture> paged = newPagedTexture();
    const Ref<NVXTexture> residency = newResidencyTexture();
    struct Case {
        const char* name;
        const Ref<NVXTexture>& texture;
        size_t launches;
    };
    for (const Case& row :
         {Case{"view of a page-table texture", paged, 1}, Case{"view of a residency map", residency, 0}}) {
        const Ref<NVXTexture> view = row.texture->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Uint);
        ASSERT_TRUE(view) << row.name;
        auto commandBuffer = newCommandBuffer();
        Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
        encoder->updateTextureMapping(view.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, 1, 1), 0, 0);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty()) << row.name;
        size_t launches = 0;
        for (const Testing::Command& command : submission.commands) launches += command.stream.launches.size();
        EXPECT_EQ(launches, row.launches) << row.name;
    }
}

// A command buffer that renders nothing skips its commands and takes no samples, and means to: nothing is lost.
TEST_F(ResourceStateEncoder, ACommandBufferThatRendersNothingReportsNoSamplesLost) {
    const Ref<NVXTexture> texture = newPagedTexture();
    Ref<NVXError> error;
    const Ref<NVXCounterSampleBuffer> samples = device().newCounterSampleBufferWithLength(32, "", &error);
    ASSERT_TRUE(texture && samples);
    const auto commandBuffer = newCommandBuffer();
    static_cast<KervoCommandBufferBase&>(*commandBuffer).setSkipRender(true);
    NVXResourceStatePassDescriptor pass;
    pass.sampleBufferAttachments[0] = {samples, CounterSampleRec::kNone, 3};
    Platform::takeRecordedEvents();
    const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoderWithDescriptor(pass);
    encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, 1, 1), 0, 0);
    encoder->endEncoding();
    EXPECT_THAT(Platform::takeRecordedEvents().log, testing::IsEmpty());
    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_TRUE(std::ranges::all_of(submission.commands, &Testing::Command::isSkipped));
}

// The end sample goes to the encoder's last command, which cannot take it when its list has no room for the sample
// buffer; no later command of this encoder comes, so under every list size the samples are either taken by a command
// that runs or reported lost at the end.
TEST_F(ResourceStateEncoder, AnEndSampleThatNoCommandTakesIsReportedLost) {
    const Ref<NVXTexture> texture = newPagedTexture();
    Ref<NVXError> error;
    const Ref<NVXCounterSampleBuffer> samples = device().newCounterSampleBufferWithLength(32, "", &error);
    ASSERT_TRUE(texture && samples);
    size_t lostFromARunningCommand = 0;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const auto commandBuffer = newCommandBuffer();
        NVXResourceStatePassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, CounterSampleRec::kNone, 3};
        Platform::takeRecordedEvents();
        const Ref<NVXResourceStateCommandEncoder> encoder =
            commandBuffer->resourceStateCommandEncoderWithDescriptor(pass);
        encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, 1, 1), 0, 0);
        encoder->endEncoding();
        bool lost = false;
        for (const Platform::LogLine& line : Platform::takeRecordedEvents().log) {
            lost |= line.text.find(
                        "the counter samples of a resource state encoder found no command to take "
                        "them; they are lost") != std::string::npos;
        }
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        bool taken = false, runs = false;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            runs = true;
            taken |= command.body.at<CounterSampleRec>(offsetof(ZVKComputeCommandRec, counterSample)).endIndex == 3;
        }
        EXPECT_EQ(lost, !taken);
        lostFromARunningCommand += lost && runs;
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    // Some list holds the map's command but not the sample buffer.
    EXPECT_GT(lostFromARunningCommand, 0u);
}

}  // namespace

namespace {

// The pages and queue of a sparse texture that a blit writes: read by render and vertex-stage blits, written by a
// compute blit only when it says that it writes them. A sparse texture that a blit reads has them read.
TEST_F(SparseMapping, EachBlitPassListsTheSparseResourcesOfWhatItTouchesWithItsOwnUsage) {
    const auto* sparse = static_cast<ZVK::SparseTextureHeap*>(heap.get());
    const Ref<NVXTexture> plain = newPlainTexture();
    ASSERT_TRUE(plain);
    struct Case {
        const char* name;
        std::function<void()> list;
        uint32_t usage;  // of the pages and the queue
    };
    const Case cases[] = {
        {"render", [&] { blits->bindFast2DResources(*texture, plain.get()); }, ResourceUsage::kFragmentRead},
        {"render read", [&] { blits->bindFast2DResources(*plain, texture.get()); }, ResourceUsage::kFragmentRead},
        {"vertex stage", [&] { blits->bindTAResources(*texture, plain.get()); }, ResourceUsage::kRead},
        {"vertex stage read", [&] { blits->bindTAResources(*plain, texture.get()); }, ResourceUsage::kRead},
        {"compute", [&] { EXPECT_TRUE(blits->bindComputeResources(*texture, plain.get())); }, ResourceUsage::kRead},
        {"compute writing them", [&] { EXPECT_TRUE(blits->bindComputeResources(*texture, plain.get(), true)); },
         ResourceUsage::kReadWrite},
        {"compute read", [&] { EXPECT_TRUE(blits->bindComputeResources(*plain, texture.get(), true)); },
         ResourceUsage::kRead},
    };
    KervoResourceList& list = context->kernelResourceList;
    const auto usageOf = [&](const KervoNuvraResource& resource) {
        for (uint32_t entry = list.segmentStart(); entry < list.entryCount(); ++entry) {
            if (list.entries()[entry].allocation == resource._res.info.allocation) return list.entries()[entry].usage;
        }
        return 0u;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list.startNextCommand();
        c.list();
        EXPECT_EQ(usageOf(sparse->sparsePagesResource()), c.usage);
        EXPECT_EQ(usageOf(sparse->sparseQueueResource()), c.usage);
    }
}

// A texture smaller than a page is all tail: level 0 stands for the whole chain, whose levels share the slice's first
// entry, and a request for a later level does nothing.
TEST_F(SparseMapping, ATextureSmallerThanAPageHasItsTailAtLevelZero) {
    const Ref<NVXTexture> small =
        heap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                        .width = 32,
                                        .height = 32,
                                        .mipmapLevelCount = 6,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(small);
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(coreOf(small));
    EXPECT_EQ(geometry.hardwareTailLevel(), 0u);
    EXPECT_EQ(coreOf(small).firstMipInTail(true), 0u);
    EXPECT_EQ(geometry.entriesPerSlice(), 256u);
    EXPECT_EQ(geometry.tailSize(), 4096u + 1024u + 256u + 128u + 128u + 128u);
    uint32_t offset = 99;
    EXPECT_EQ(BlitUtil::CalcSparseBlockCompressedMiptailParams(coreOf(small), 0, 2, offset), coreOf(small).gpuAddress);
    EXPECT_EQ(offset, 5120u);
    uint32_t offset2 = 99;
    EXPECT_EQ(BlitDispatchContextGen2::CalcLowASTCMipParams(coreOf(small), 0, 2, &offset2), coreOf(small).gpuAddress);
    EXPECT_EQ(offset2, 5120u);
    const uint64_t first = nextRecord();
    map(small, NVXRegionMake2D(3, 3, 5, 5), 0);
    map(small, NVXRegionMake2D(0, 0, 1, 1), 1);
    const Testing::Submission submission = commitAll();
    const Inputs record = recordAt(submission, first);
    EXPECT_EQ(
        std::tuple(record.originX, record.originY, record.width, record.height, record.baseIndex, record.wholeLevel),
        std::tuple(0u, 0u, 1u, 1u, 0u, uint8_t{0}));
    EXPECT_THAT(gridsOf(submission.commands.at(0)), ElementsAre(Size3{32, 32, 1}));
}

// A row of 4096 elements of 16 bytes is in the API's tail from level 0, and levels 1 to 3 have entries of their own:
// an unmap of level 0 on the second slice unmaps each of them whole there, 256 entries after the first slice's.
TEST_F(SparseMapping, TheTailOfASecondSliceUnmapsTheWholeLevelsOfThatSlice) {
    const Ref<NVXHeap> big = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 16 * 1024 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    const Ref<NVXTexture> row =
        big->newTextureWithDescriptor({.textureType = NVXTextureType::Type2DArray,
                                       .pixelFormat = NVXPixelFormat::RGBA32Float,
                                       .width = 4096,
                                       .height = 1,
                                       .mipmapLevelCount = 13,
                                       .arrayLength = 2,
                                       .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(row);
    EXPECT_EQ(coreOf(row).firstMipInTail(true), 0u);
    EXPECT_EQ(coreOf(row).firstMipInTail(false), 3u);
    const uint64_t first = nextRecord();
    blits->sparseTexture({.texture = *row,
                          .region = NVXRegionMake2D(1, 0, 1, 1),
                          .level = 0,
                          .slice = 1,
                          .mode = NVXSparseMappingMode::Unmap});
    const Testing::Submission submission = commitAll();
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint8_t>> got;
    for (int i = 0; i < 4; ++i) {
        const Inputs r = recordAt(submission, first + i * sizeof(Inputs));
        got.emplace_back(r.baseIndex, r.originX, r.width, r.height, r.wholeLevel);
    }
    EXPECT_THAT(got, ElementsAre(std::tuple(256u, 0u, 4u, 1u, uint8_t{0}), std::tuple(260u, 0u, 2u, 1u, uint8_t{1}),
                                 std::tuple(262u, 0u, 1u, 1u, uint8_t{1}), std::tuple(263u, 0u, 2u, 1u, uint8_t{1})));
    EXPECT_THAT(gridsOf(submission.commands.at(0)), ElementsAre(Size3{32, 32, 4}));
}

}  // namespace

namespace {

// A view of later slices holds its memory's page table from its first slice on: a copy between it and its memory
// is onto its own entries where the view's slice is the memory's, and is ordered as such.
TEST_F(SparseMapping, APlacementCopyBetweenASliceViewAndItsMemoryIsOrderedWhereTheirEntriesMeet) {
    const Ref<NVXTexture> array =
        device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DArray,
                                           .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                           .width = 1024,
                                           .height = 1024,
                                           .mipmapLevelCount = 11,
                                           .arrayLength = 2,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_TRUE(array);
    const Ref<NVXTexture> second =
        array->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Unorm, NVXTextureType::Type2DArray, {0, 11}, {1, 1});
    ASSERT_TRUE(second);
    struct Case {
        const char* name;
        const Ref<NVXTexture>& from;
        uint64_t fromSlice;
        const Ref<NVXTexture>& to;
        NVXRegion region;
        NVXOrigin at;
        uint8_t order;
        Size3 grid;
    };
    const Case cases[] = {
        {"into the view, starting inside", array, 1, second, NVXRegionMake2D(0, 0, 2, 2), {1, 1, 0}, 1, {32, 32, 1}},
        {"out of the view, ending inside", second, 0, array, NVXRegionMake2D(1, 1, 2, 2), {0, 0, 0}, 2, {32, 32, 1}},
        {"the memory's other slice", array, 0, second, NVXRegionMake2D(0, 0, 2, 2), {1, 1, 0}, 0, {2, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginResourceStateBlits();
        const uint64_t first = nextRecord();
        blits->sparseTexture({.texture = *c.from,
                              .region = c.region,
                              .slice = c.fromSlice,
                              .destination = c.to.get(),
                              .destinationOrigin = c.at,
                              .destinationSlice = c.to == array ? 1u : 0u,
                              .placement = true});
        const Testing::Submission submission = commitAll();
        EXPECT_EQ(recordAt(submission, first).overlapOrder, c.order);
        ASSERT_EQ(submission.commands.at(0).stream.launches.size(), 1u);
        EXPECT_EQ(submission.commands.at(0).stream.launches[0].grid, c.grid);
    }
}

}  // namespace

// A texture stored lossy keeps half the bytes of each compressed level, so a page of 64 KiB holds 256 x 128 of its
// four-byte pixels where a lossless one holds 128 x 128, and the levels after it come sooner. Each request names the
// entry of the page that the GPU reads the tile from: the level's first page in the layout plus the tile's element
// index in the twiddled order (x first) times the element's bytes, in pages; the tail is the page that holds the
// level where it begins. Every entry lies inside the page table.
namespace {

uint64_t twiddledIndex(uint32_t x, uint32_t y) {
    uint64_t index = 0;
    for (uint32_t bit = 0; bit < 16; ++bit) {
        index |= uint64_t{x >> bit & 1} << (2 * bit) | uint64_t{y >> bit & 1} << (2 * bit + 1);
    }
    return index;
}

TEST_F(SparseMapping, ALossyTexturesRequestsNameThePagesThatItsLayoutHoldsTheTilesIn) {
    constexpr uint32_t kPage = 65536, kTile = 128;
    const Ref<NVXHeap> pages = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size64});
    ASSERT_TRUE(pages);
    for (const auto footprint : {NVXTextureCompressionFootprint::Half, NVXTextureCompressionFootprint::Lossless}) {
        const bool lossy = footprint != NVXTextureCompressionFootprint::Lossless;
        SCOPED_TRACE(lossy);
        const Ref<NVXTexture> big = pages->newTextureWithDescriptor(
            {.pixelFormat = NVXPixelFormat::RGBA8Unorm,
             .width = 4096,
             .height = 4096,
             .mipmapLevelCount = 13,
             .resourceOptions = NVXResourceOptions::StorageModePrivate,
             .compressionType = lossy ? NVXTextureCompressionType::Lossy : NVXTextureCompressionType::Lossless,
             .compressionFootprint = footprint});
        ASSERT_TRUE(big);
        const Texture& core = coreOf(big);
        ASSERT_TRUE(core.hasCompressedLevels());
        const uint32_t apiTail = core.firstMipInTail(true);
        ASSERT_EQ(apiTail, 6u);  // the first level narrower than a tile of 128 x 128
        const uint32_t elementBytes = lossy ? 2 : 4;
        const uint64_t tableBytes = core.getPlaneSize(AddressingView::GPU, 0, false);
        EXPECT_EQ(tableBytes, lossy ? 6144u : 12288u);

        struct Tile {
            uint32_t level, x, y;
        };
        const Tile tiles[] = {{0, 0, 16}, {0, 31, 31}, {1, 3, 5}, {1, 15, 15}, {4, 1, 1}};
        const uint64_t first = nextRecord();
        std::vector<uint64_t> expected;
        for (const Tile& tile : tiles) {
            map(big, NVXRegionMake2D(tile.x, tile.y, 1, 1), tile.level);
            const uint64_t byte = core.getLevelOffset(AddressingView::GPU, tile.level) +
                                  twiddledIndex(tile.x * kTile, tile.y * kTile) * elementBytes;
            expected.push_back(byte / kPage);
        }
        map(big, NVXRegionMake2D(0, 0, 1, 1), apiTail);
        // The tail begins at level 5 (128 x 128, 32 KiB) when halved, at level 6 otherwise.
        expected.push_back(core.getLevelOffset(AddressingView::GPU, lossy ? 5 : 6) / kPage);
        EXPECT_EQ(expected.back(), lossy ? 682u : 1365u);

        const Testing::Submission submission = commitAll();
        for (size_t i = 0; i < expected.size(); ++i) {
            const Inputs record = recordAt(submission, first + i * sizeof(Inputs));
            EXPECT_EQ(4 * uint64_t{get_pte_offset(record, 0, 0, 0)},
                      pageTableEntryOffset(static_cast<uint32_t>(expected[i])))
                << i;
            uint64_t start = 0, end = 0;
            get_sstt_gpu_va_region_offset(record, &start, &end);
            EXPECT_LE(end, tableBytes) << i;
        }
        beginResourceStateBlits();
    }
}

// A 4096 x 4096 lossy texture of 13 levels on 64 KiB pages: its halved levels pack its tail from level 5, before the
// API's tail level 6, into one page, and levels 0 to 8 carry compression headers.
NVXTextureDescriptor lossyTailDescriptor() {
    return {.pixelFormat = NVXPixelFormat::RGBA8Unorm,
            .width = 4096,
            .height = 4096,
            .mipmapLevelCount = 13,
            .resourceOptions = NVXResourceOptions::StorageModePrivate,
            .compressionType = NVXTextureCompressionType::Lossy,
            .compressionFootprint = NVXTextureCompressionFootprint::Half};
}

// The same texture placed in explicit heap ranges.
Ref<NVXTexture> lossyPlacedTexture(NVXDevice& device) {
    NVXTextureDescriptor descriptor = lossyTailDescriptor();
    descriptor.placementSparsePageSize = NVXSparsePageSize::Size64;
    return device.newTextureWithDescriptor(descriptor);
}

// A map of the API's tail maps the run of the packed tail's page, which lies at the tail's entry.
TEST_F(SparseMapping, APlacementMapOfALossyTexturesTailMapsThePackedTailsPage) {
    const Ref<NVXTexture> placed = lossyPlacedTexture(device());
    ASSERT_TRUE(placed && coreOf(placed).sparseTier == SparseTier::PageTable);
    ASSERT_EQ(coreOf(placed).firstMipInTail(true), 6u);
    constexpr uint64_t kHeap = 0x12'3456'0000;
    const uint64_t first = nextRecord();
    blits->sparseTexture({.texture = *placed,
                          .region = NVXRegionMake2D(0, 0, 1, 1),
                          .level = 6,
                          .placement = true,
                          .heapAddress = kHeap});
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    ASSERT_THAT(gridsOf(submission.commands[0]), ElementsAre(Size3{1, 1, 1}));
    const Inputs record = recordAt(submission, first);
    // Levels of 512, 128, 32, 8 and 2 pages come before it.
    EXPECT_EQ(record.baseIndex, 682u);
    EXPECT_EQ(std::tuple(record.originX, record.width, record.height), std::tuple(0u, 1u, 1u));
    EXPECT_EQ(record.placementEntry, 0xC0000000u | static_cast<uint32_t>(kHeap / 16384));
}

// Level 5 lies in the packed tail's page, but to the caller it is a level before the tail, of one tile of 128 x 128
// pixels: a placement request names its tiles, which are cut to the level, and does not take them as tail pages. Taken
// as given, four tiles would point the tail's one entry at four heap pages in turn, unmap it four times, or copy it
// into four entries of the other texture. A copy's destination record is cut to its own level too.
TEST_F(SparseMapping, APlacementRequestOnALossyTexturesPackedLevelBeforeTheAPIsTailIsCutToTheLevel) {
    const Ref<NVXTexture> placed = lossyPlacedTexture(device()), other = lossyPlacedTexture(device());
    ASSERT_TRUE(placed && coreOf(placed).sparseTier == SparseTier::PageTable && other);
    ASSERT_EQ(coreOf(placed).firstMipInTail(true), 6u);
    const auto region = [](const Inputs& record) {
        return std::tuple(record.originX, record.originY, record.width, record.height);
    };
    struct Case {
        const char* name;
        NVXSparseMappingMode mode;
        NVXTexture* destination;
        uint64_t heapAddress;
    };
    const Case cases[] = {{"map", NVXSparseMappingMode::Map, nullptr, 0x12'3456'0000},
                          {"unmap", NVXSparseMappingMode::Unmap, nullptr, 0},
                          {"copy", NVXSparseMappingMode::Map, other.get(), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginResourceStateBlits();
        const uint64_t first = nextRecord();
        blits->sparseTexture({.texture = *placed,
                              .region = NVXRegionMake2D(0, 0, 2, 2),
                              .level = 5,
                              .mode = c.mode,
                              .destination = c.destination,
                              .destinationLevel = 5,
                              .placement = true,
                              .heapAddress = c.heapAddress});
        const Testing::Submission submission = commitAll();
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_THAT(gridsOf(submission.commands[0]), ElementsAre(Size3{1, 1, 1}));
        const Inputs record = recordAt(submission, first);
        EXPECT_EQ(record.baseIndex, 682u);
        EXPECT_EQ(region(record), std::tuple(0u, 0u, 1u, 1u));
        if (!c.destination) continue;
        ASSERT_NE(record.destinationRecord, 0u);
        const Inputs destination = recordAt(submission, record.destinationRecord);
        EXPECT_EQ(destination.baseIndex, 682u);
        EXPECT_EQ(region(destination), std::tuple(0u, 0u, 1u, 1u));
    }
}

// The same texture in a sparse heap.
Ref<NVXTexture> lossyTailTextureIn(NVXHeap& pages) { return pages.newTextureWithDescriptor(lossyTailDescriptor()); }

// The (source level, destination level) pairs whose compression headers a launch of the submission reads and writes,
// in launch order.
std::vector<std::pair<uint32_t, uint32_t>> headerCopiesIn(const Testing::Submission& submission, NVXTexture& source,
                                                          NVXTexture& destination) {
    const auto headers = [](NVXTexture& of, uint32_t level) {
        return ZVKTexture::implOf(of).compressionMetadata->metadataPlanes[0].getGPUVirtualAddress(0, level, 0);
    };
    std::vector<std::pair<uint32_t, uint32_t>> copies;
    for (const Testing::Command& command : submission.commands) {
        for (const Testing::Launch& launch : command.stream.launches) {
            const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
            EXPECT_TRUE(program);
            if (!program) continue;
            for (uint32_t level = 0; level < 9; ++level) {
                for (uint32_t target = 0; target < 9; ++target) {
                    if (program->loads(headers(source, level)) && program->loads(headers(destination, target)))
                        copies.emplace_back(level, target);
                }
            }
        }
    }
    return copies;
}

// A move of a lossy texture's tail moves the pages of its packed tail, which begins at level 5, before the API's
// tail level 6: the headers of every level in those pages go along, level 5's included.
TEST_F(SparseMapping, AMoveOfALossyTexturesTailTakesTheHeadersOfThePackedTailsLevels) {
    const Ref<NVXHeap> pages = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size64});
    const Ref<NVXTexture> source = lossyTailTextureIn(*pages), destination = lossyTailTextureIn(*pages);
    ASSERT_TRUE(source && destination && coreOf(destination).compressionMetadata);
    ASSERT_EQ(coreOf(source).firstMipInTail(true), 6u);
    ASSERT_EQ(coreOf(destination).compressedLevelCount(), 9u);
    blits->sparseTexture({.texture = *source,
                          .region = NVXRegionMake2D(0, 0, 1, 1),
                          .level = 6,
                          .destination = destination.get(),
                          .destinationOrigin = {},
                          .destinationLevel = 6});
    EXPECT_THAT(headerCopiesIn(commitAll(), *source, *destination),
                ElementsAre(Pair(5u, 5u), Pair(6u, 6u), Pair(7u, 7u), Pair(8u, 8u)));
}

// The tail's record takes each packed level whole, whatever region and origin the move names; so do the headers of
// level 5, which the packed tail holds though it comes before the API's tail level. A region from the second tile
// would find no macroblock of level 5 (128 x 128 pixels) if it were taken as given.
TEST_F(SparseMapping, AMoveOfALossyTexturesTailTakesThePackedLevelsBeforeTheAPIsTailWhole) {
    const Ref<NVXHeap> pages = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size64});
    const Ref<NVXTexture> source = lossyTailTextureIn(*pages), destination = lossyTailTextureIn(*pages);
    ASSERT_TRUE(source && destination && coreOf(destination).compressionMetadata);
    ASSERT_EQ(coreOf(source).firstMipInTail(true), 6u);
    for (const uint32_t level : {5u, 6u}) {
        SCOPED_TRACE(level);
        beginResourceStateBlits();
        blits->sparseTexture({.texture = *source,
                              .region = NVXRegionMake2D(1, 0, 1, 1),
                              .level = level,
                              .destination = destination.get(),
                              .destinationOrigin = {1, 0, 0},
                              .destinationLevel = level});
        EXPECT_THAT(headerCopiesIn(commitAll(), *source, *destination),
                    ElementsAre(Pair(5u, 5u), Pair(6u, 6u), Pair(7u, 7u), Pair(8u, 8u)));
    }
}

// The parameter block gives the program one element size for every level; a lossy texture's levels hold twice the
// elements to a page, so the program would name other entries than the direct path does. Its indirect mapping is
// left out, where a lossless texture of the same shape maps.
TEST_F(SparseMapping, AnIndirectMappingOfALossyTextureMapsNothing) {
    const Ref<NVXHeap> pages = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size64});
    const Ref<NVXBuffer> arguments = newBuffer(256);
    for (const bool lossy : {true, false}) {
        SCOPED_TRACE(lossy);
        const Ref<NVXTexture> compressed = pages->newTextureWithDescriptor(
            {.pixelFormat = NVXPixelFormat::RGBA8Unorm,
             .width = 4096,
             .height = 4096,
             .mipmapLevelCount = 13,
             .resourceOptions = NVXResourceOptions::StorageModePrivate,
             .compressionType = lossy ? NVXTextureCompressionType::Lossy : NVXTextureCompressionType::Lossless,
             .compressionFootprint = lossy ? NVXTextureCompressionFootprint::Half : NVXTextureCompressionFootprint{}});
        ASSERT_TRUE(compressed && coreOf(compressed).compressionMetadata);
        ASSERT_EQ(coreOf(compressed).compressionSettings.isLossy(), lossy);
        beginResourceStateBlits();
        blits->sparseTextureIndirect(*compressed, *arguments, 16, NVXSparseMappingMode::Map);
        EXPECT_EQ(launchesThatRun(commitAll()), lossy ? 0u : 1u);
    }
}

}  // namespace

// A placement map of a volume's level above its tail: one record per depth plane of the region, each plane's tiles
// taking the heap pages after those of the planes before it.
TEST_F(SparseMapping, EachDepthPlaneOfAPlacementMapTakesTheHeapPagesAfterThePlanesBefore) {
    const Ref<NVXTexture> volume = newPlacementVolume();
    ASSERT_TRUE(volume && coreOf(volume).isSparse());
    ASSERT_GT(volume->firstMipmapInTail(), 0u);
    constexpr uint64_t kHeap = 0x12'3456'C000;
    const uint64_t pageSize = coreOf(volume).sparsePageSize;
    const uint32_t entriesPerPlane = SparsePageTableGeometry::of(coreOf(volume)).entriesPerSlice();
    const uint64_t first = nextRecord();
    blits->sparseTexture(
        {.texture = *volume, .region = {{1, 0, 2}, {2, 1, 3}}, .level = 0, .placement = true, .heapAddress = kHeap});
    ASSERT_EQ(nextRecord() - first, 3 * sizeof(Inputs));
    const Testing::Submission submission = commitAll();
    EXPECT_EQ(launchesThatRun(submission), 3u);
    for (uint32_t plane = 0; plane < 3; ++plane) {
        const Inputs record = recordAt(submission, first + plane * sizeof(Inputs));
        EXPECT_EQ(record.baseIndex, (2 + plane) * entriesPerPlane) << plane;
        EXPECT_EQ(record.originX, 1u) << plane;
        EXPECT_EQ(record.width, 2u) << plane;
        EXPECT_EQ(record.placementEntry, 0xC0000000u | static_cast<uint32_t>((kHeap + 2 * plane * pageSize) / 16384))
            << plane;
    }
}

// A volume's requests go one depth plane at a time, so each plane may find the list full or a pool that cannot grow on
// its own. One request of each kind on volumes, with no two in a row that share a batch: a map, counters and a move
// of planes, a tail, a placement map of planes and of a tail, an unmap of a tail and a placement copy of planes. With
// the kernel's list at any size the mix runs what each runs alone, and a pool of any class that fills anywhere in the
// mix and cannot grow costs no request.
TEST_F(SparseMapping, VolumeRequestsLoseNoPlaneToAShortListOrAPoolThatCannotGrow) {
    const Ref<NVXTexture> volume = newSparseVolume(8), other = newSparseVolume(8), placed = newPlacementVolume();
    ASSERT_TRUE(volume && other && placed && coreOf(volume).isSparse() && coreOf(placed).isSparse());
    const Ref<NVXBuffer> counters = newBuffer(65536);
    const uint32_t tail = coreOf(volume).firstMipInTail(true), placedTail = coreOf(placed).firstMipInTail(true);
    constexpr uint64_t kHeap = 0x12'3456'C000;
    const std::vector<BlitDispatchContextGen2::SparseTextureRequest> requests{
        {.texture = *volume, .region = {{0, 0, 0}, {2, 2, 8}}},
        {.texture = *volume, .region = {{0, 0, 0}, {2, 2, 8}}, .countersBuffer = counters.get()},
        {.texture = *volume,
         .region = {{0, 0, 0}, {2, 2, 4}},
         .destination = other.get(),
         .destinationOrigin = {0, 0, 3}},
        {.texture = *volume, .region = {{0, 0, 0}, {1, 1, 1}}, .level = tail},
        {.texture = *placed, .region = {{0, 0, 0}, {2, 2, 6}}, .placement = true, .heapAddress = kHeap},
        {.texture = *placed,
         .region = NVXRegionMake2D(0, 0, 1, 1),
         .level = placedTail,
         .placement = true,
         .heapAddress = kHeap},
        {.texture = *other, .region = {{0, 0, 0}, {1, 1, 1}}, .level = tail, .mode = NVXSparseMappingMode::Unmap},
        {.texture = *placed,
         .region = {{0, 0, 0}, {2, 2, 4}},
         .destination = placed.get(),
         .destinationOrigin = {0, 0, 5},
         .placement = true},
    };
    const auto launchesOf = [&](size_t from, size_t to) {
        beginResourceStateBlits();
        for (size_t index = from; index < to; ++index) blits->sparseTexture(requests[index]);
        return launchesThatRun(commitAll());
    };
    for (uint32_t entries = 1; entries <= 48; ++entries) {
        shrinkResourceList(entries);
        size_t alone = 0;
        for (size_t index = 0; index < requests.size(); ++index) alone += launchesOf(index, index + 1);
        EXPECT_GE(launchesOf(0, requests.size()), alone) << entries << " entries";
    }
    shrinkResourceList(512);

    const size_t all = launchesOf(0, requests.size());
    withEachPoolThatCannotGrow(
        [&] {
            for (const auto& request : requests) blits->sparseTexture(request);
        },
        // A batch that a pool's new buffer cuts in two runs as two launches.
        [&](const Testing::Submission& submission) { EXPECT_GE(launchesThatRun(submission), all); });
}

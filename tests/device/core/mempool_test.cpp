#include <atomic>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include <gmock/gmock.h>

#include "device/core/zvka_device.h"
#include "device/core/zvka_sparse_table_heap.h"
#include "device/core/zvka_state_pools.h"
#include "kernel/page.h"
#include "resources/zvka_buffer.h"
#include "runtime/resource_list.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using Region = SparsePageSource::Region;

constexpr uint32_t kTile = 32768;
constexpr uint64_t kPage = 256 * 1024, kTileBytes = 7 * kPage, kGiB = 1 << 30;

// What a sparse pool has asked for, with a page table through which to see its buffer as the GPU would.
struct SparseModel {
    static constexpr uint64_t kBufferAddress = 0x40'0000'0000;

    uint64_t readAt(uint64_t address) const {
        const uint64_t offset = address - kBufferAddress;
        return loadUnaligned<uint64_t>(pages.at(offset / kPage) + offset % kPage);
    }

    std::vector<uint64_t> heapTiles() const {
        std::vector<uint64_t> tiles;
        for (const HxHostMemory& heap : heaps) tiles.push_back(heap.size() / kTileBytes);
        return tiles;
    }

    uint64_t bufferLength = 0;
    std::vector<HxHostMemory> heaps;
    std::map<uint64_t, uint8_t*> pages;
    std::vector<Region> lastRegions;
    bool committed = true;
    bool refusesHeaps = false;
};

class ModelSource final : public SparsePageSource {
public:
    explicit ModelSource(SparseModel& model) : _model(model) {}

    std::optional<uint64_t> createBuffer(uint64_t length) override {
        _model.bufferLength = length;
        return SparseModel::kBufferAddress;
    }

    std::optional<PageHeap> createHeap(uint64_t size) override {
        if (_model.refusesHeaps) return std::nullopt;
        _model.committed = false;
        const auto number = static_cast<uint32_t>(_model.heaps.size());
        return PageHeap{number, _model.heaps.emplace_back(size).bytes()};
    }

    void updateMappings(const PageHeap& heap, std::span<const Region> regions) override {
        _model.lastRegions.assign(regions.begin(), regions.end());
        for (const Region& region : regions) {
            EXPECT_LE((region.heapPage + region.pageCount) * kPage, _model.heaps[heap.number].size());
            for (uint64_t i = 0; i < region.pageCount; ++i) {
                uint8_t* page = heap.cpuAddress + (region.heapPage + i) * kPage;
                EXPECT_TRUE(_model.pages.emplace(region.bufferPage + i, page).second);
            }
        }
    }

    void commitResidency() override { _model.committed = true; }

private:
    SparseModel& _model;
};

class MempoolTest : public Testing::DeviceFixture {
protected:
    // Takes indices one by one, and keeps them.
    std::vector<uint32_t> take(Mempool& pool, size_t count) {
        std::vector<uint32_t> indices;
        while (indices.size() < count) indices.push_back(_held.emplace_back(pool.allocate()).index);
        return indices;
    }

    bool switchToSparse() { return images.switchToSparseBacking(std::make_unique<ModelSource>(model)); }

    SparseModel model;
    StatePools pools{Device::of(device()).object()};
    Mempool& images = pools.imageStates;

private:
    std::vector<RangeAllocation> _held;
};

TEST_F(MempoolTest, GrowsByDoublingAndKeepsEveryTable) {
    EXPECT_EQ(images.usedCount(), 0u);
    EXPECT_EQ(take(images, 15).back(), 15u);
    EXPECT_EQ(images.count(), 16u);
    for (size_t table = 0; table < 3; ++table) images.write<uint64_t>(15, 100 + table, table);

    const RangeAllocation run = images.allocate(20);
    EXPECT_EQ(run.index, 16u);
    EXPECT_EQ(images.count(), 64u);
    EXPECT_EQ(images.usedCount(), 36u);
    EXPECT_EQ(pools.epoch.value(), 2u);
    for (size_t table = 0; table < 3; ++table) EXPECT_EQ(images.read<uint64_t>(15, table), 100 + table);
}

TEST_F(MempoolTest, ShadowEntriesSurviveGrowth) {
    Mempool& tensors = pools.tensorStates;
    take(tensors, 15);
    storeUnaligned<uint64_t>(tensors.lockEntries().shadow(15), 77);
    EXPECT_THAT(take(tensors, 1), ElementsAre(16));
    EXPECT_EQ(loadUnaligned<uint64_t>(tensors.lockEntries().shadow(15)), 77u);
}

TEST_F(MempoolTest, ReservedIndicesAreOnlyHandedOutByName) {
    Mempool& pool = pools.pipelines;
    pool.reserve(std::vector<uint64_t>{5, 0, 2, 5, 40});
    EXPECT_EQ(pool.count(), 64u);
    EXPECT_EQ(pool.highWaterMark(), 40u);
    EXPECT_EQ(pool.allocate(1, 5).index, 5u);
    EXPECT_THAT(take(pool, 4), ElementsAre(1, 3, 4, 41));

    testing::internal::CaptureStderr();
    pool.reserve(std::vector<uint64_t>{42});
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr(":reserve: *** reserve() must be called before any allocation takes place"));
    EXPECT_THAT(take(pool, 1), ElementsAre(42));
}

// An index that the caller names without having reserved it is still never handed out to anyone else.
TEST_F(MempoolTest, ANamedIndexLeavesTheFreeList) {
    Mempool& pool = pools.accelerationStructures;
    EXPECT_THAT(take(pool, 2), ElementsAre(1, 2));
    const RangeAllocation named = pool.allocate(1, 4);
    EXPECT_EQ(named.index, 4u);
    EXPECT_THAT(take(pool, 13), ElementsAre(3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));
}

// A named index is the caller's for good: a replay may name one reserved index for two objects that live at once, and
// neither gives it back as it goes, so that no other object is handed it while the replay still names it.
TEST_F(MempoolTest, ANamedIndexIsNeverGivenBack) {
    Mempool& pool = pools.pipelines;
    pool.reserve(std::vector<uint64_t>{2});
    for (int named = 0; named < 2; ++named) {
        const RangeAllocation first = pool.allocate(1, 2), second = pool.allocate(1, 2);
        EXPECT_EQ(first.index, 2u);
        EXPECT_EQ(second.index, 2u);
    }
    EXPECT_EQ(pool.highWaterMark(), 2u);
    EXPECT_THAT(take(pool, 3), ElementsAre(1, 3, 4));
}

TEST_F(MempoolTest, IndicesThatCannotExistAreRefused) {
    Mempool& pool = pools.pipelines;
    pool.reserve(std::vector<uint64_t>{1, uint64_t{1} << 32});
    EXPECT_EQ(pool.count(), 0u);
    EXPECT_TRUE(pool.allocate(1, 31));
    EXPECT_FALSE(pool.allocate(1, 32));
    EXPECT_FALSE(pool.allocate(2, 31));
    EXPECT_FALSE(pool.allocate(1, (uint64_t{1} << 32) + 1));
    EXPECT_EQ(pool.count(), 32u);
    EXPECT_EQ(pool.highWaterMark(), 31u);
}

// A table too large to come out of a shared block, so that its creation can be refused.
class RefusedReservation : public MempoolTest {
protected:
    // A pool of 32 entries, grown before the reservation or not, whose growth for the reservation is refused.
    Mempool& refusedPool(bool grownBefore, const std::vector<uint64_t>& reserved) {
        _held.clear();
        _pool.emplace(Device::of(device()).object(), MempoolLayout{.initialCount = 32, .entryBytes = {8}}, pools.epoch);
        if (grownBefore) {
            EXPECT_TRUE(_pool->growToInitialCount());
        }
        failAllocation(1);
        _pool->reserve(reserved);
        return *_pool;
    }

    // Takes indices one by one, and keeps them while the pool lives.
    std::vector<uint32_t> take(Mempool& pool, size_t count) {
        std::vector<uint32_t> indices;
        while (indices.size() < count) indices.push_back(_held.emplace_back(pool.allocate()).index);
        return indices;
    }

private:
    std::optional<Mempool> _pool;
    std::vector<RangeAllocation> _held;
};

TEST_F(RefusedReservation, KeepsTheReservedIndicesForTheirNames) {
    const std::vector<uint64_t> reserved{2, 5, 5000};
    for (const bool grownBefore : {false, true}) {
        for (const bool namedFirst : {false, true}) {
            SCOPED_TRACE(testing::Message() << "grown before " << grownBefore << ", named first " << namedFirst);
            Mempool& pool = refusedPool(grownBefore, reserved);
            const auto takeByName = [&] {
                for (const uint64_t index : reserved) EXPECT_EQ(pool.allocate(1, index).index, index);
            };
            if (namedFirst) takeByName();

            std::vector<RangeAllocation> held;
            for (int i = 0; i < 5100; ++i) {
                held.push_back(pool.allocate());
                ASSERT_TRUE(held.back());
                EXPECT_THAT(reserved, testing::Not(testing::Contains(held.back().index)));
            }
            if (!namedFirst) takeByName();
            // Named first, the reserved index splits the free range, and the smaller part above it goes first.
            EXPECT_EQ(pool.highWaterMark(), namedFirst ? 8191u : 5103u);
        }
    }
}

// The reservation stands as though its table had been made: it is the only one, and it is the high-water mark.
TEST_F(RefusedReservation, IsTheOnlyReservation) {
    Mempool& pool = refusedPool(true, {5000});
    EXPECT_EQ(pool.highWaterMark(), 5000u);
    testing::internal::CaptureStderr();
    pool.reserve(std::vector<uint64_t>{6000});
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("reserve() must be called before any allocation takes place"));
    std::vector<uint32_t> taken = take(pool, 6000);
    EXPECT_THAT(taken, testing::Not(testing::Contains(5000u)));
    EXPECT_THAT(taken, testing::Contains(6000u));
}

// A growth whose new indices are all reserved yields none, and the pool grows on.
TEST_F(RefusedReservation, AGrowthThatFreesNothingGrowsAgain) {
    std::vector<uint64_t> reserved(5000);
    std::iota(reserved.begin(), reserved.end(), 1);
    Mempool& pool = refusedPool(true, reserved);
    ASSERT_EQ(pool.count(), 32u);
    EXPECT_THAT(take(pool, 2), ElementsAre(5001, 5002));
    EXPECT_EQ(pool.count(), 8192u);
}

// A run that begins in the table and ends on a reserved index beyond it grows the pool as the index alone would.
TEST_F(RefusedReservation, ARunThatReachesAReservedIndexGrowsForIt) {
    Mempool& pool = refusedPool(true, {31, 32, 5000});
    EXPECT_EQ(pool.allocate(2, 31).index, 31u);
    const std::vector<uint32_t> taken = take(pool, 70);
    EXPECT_THAT(taken, testing::Not(testing::Contains(32u)));
    EXPECT_THAT(taken, testing::Not(testing::Contains(0u)));
}

TEST_F(MempoolTest, TheSamplerPoolNeverGrows) {
    Mempool& pool = pools.samplerStates;
    pool.reserve(std::vector<uint64_t>{1, 5000});
    EXPECT_EQ(pool.highWaterMark(), 1u);
    EXPECT_EQ(take(pool, 1022).back(), 1023u);
    EXPECT_FALSE(pool.allocate());
    EXPECT_EQ(pool.count(), 1024u);
}

// Encoders tell the hardware of the sampler table again whenever the allocation count moves, and give it the table's
// size from the highest index handed out. A refused allocation counts, as every call does, but never moves that size:
// not when the pool is exhausted, nor for a named index beyond the table.
TEST_F(MempoolTest, ARefusedSamplerCountsButLeavesTheTableSize) {
    Mempool& pool = pools.samplerStates;
    take(pool, 1000);
    const uint32_t size = pool.usedCount(), calls = pool.allocationCount();
    EXPECT_FALSE(pool.allocate(1, 5000));
    EXPECT_EQ(pool.usedCount(), size);
    take(pool, 1024 - size);
    EXPECT_EQ(pool.usedCount(), 1024u);
    EXPECT_FALSE(pool.allocate());
    EXPECT_EQ(pool.usedCount(), 1024u);
    EXPECT_EQ(pool.allocationCount(), calls + 1 + (1024 - size) + 1);
}

TEST_F(MempoolTest, AFailedTableLeavesThePoolAsItWas) {
    take(images, 1);
    images.write<uint64_t>(1, 9);
    failAllocation(2);
    EXPECT_FALSE(images.allocate(3000));
    EXPECT_EQ(images.count(), 16u);
    EXPECT_EQ(pools.epoch.value(), 1u);
    EXPECT_EQ(images.allocate(3000).index, 2u);
    EXPECT_EQ(images.read<uint64_t>(1), 9u);
}

TEST_F(MempoolTest, TablesAreListedOncePerGrowth) {
    NVXResourceList list;
    std::array<ChunkInfo, 3> chunks;
    ASSERT_TRUE(pools.growToInitialCounts());
    EXPECT_TRUE(images.addToResourceList(chunks, &list));
    EXPECT_FALSE(images.addToResourceList(chunks, &list));

    const RangeAllocation run = images.allocate(100);
    EXPECT_TRUE(images.addToResourceList(chunks, &list));
    EXPECT_EQ(list.count(), 6u);
    EXPECT_EQ(chunks[kImageExtraTable].buffer->length(), 128u * 8);
    EXPECT_EQ(chunks[kImageExtraTable].buffer->bufferResourceInfo(), 0x31u);
    EXPECT_EQ(chunks[kImageExtraTable].buffer->gpuAddress(), chunks[kImageExtraTable].gpuAddress);
}

TEST_F(MempoolTest, TheSparseSwitchKeepsEverySlot) {
    constexpr uint64_t kEntryBytes[] = {24, 24, 8};
    const RangeAllocation run = images.allocate(kTile + 10);
    for (size_t table = 0; table < 3; ++table) {
        for (const uint32_t slot : {1u, kTile - 1, kTile + 5}) images.write<uint64_t>(slot, slot * 4 + table, table);
    }
    NVXResourceList list;
    std::array<ChunkInfo, 3> chunks;
    images.addToResourceList(chunks, nullptr);
    const uint32_t epoch = pools.epoch.value();

    ASSERT_TRUE(switchToSparse());
    EXPECT_NE(pools.epoch.value(), epoch);
    EXPECT_EQ(model.bufferLength, 7 * kGiB);
    EXPECT_TRUE(model.committed);
    EXPECT_TRUE(images.addToResourceList(chunks, &list));
    EXPECT_FALSE(images.addToResourceList(chunks, &list));
    EXPECT_EQ(list.count(), 0u);
    for (size_t table = 0; table < 3; ++table) {
        EXPECT_FALSE(chunks[table].buffer);
        EXPECT_EQ(chunks[table].gpuAddress, SparseModel::kBufferAddress + table * 3 * kGiB);
        for (const uint32_t slot : {1u, kTile - 1, kTile + 5}) {
            EXPECT_EQ(images.read<uint64_t>(slot, table), slot * 4 + table);
            EXPECT_EQ(model.readAt(chunks[table].gpuAddress + slot * kEntryBytes[table]), slot * 4 + table);
        }
    }
}

TEST_F(MempoolTest, SparseHeapsDoubleAndALargeRequestGetsItsOwn) {
    ASSERT_TRUE(switchToSparse());
    const RangeAllocation firstTile = images.allocate(kTile - 1);
    EXPECT_THAT(model.heapTiles(), ElementsAre(1));
    EXPECT_THAT(take(images, 1), ElementsAre(kTile));
    EXPECT_THAT(model.heapTiles(), ElementsAre(1, 2));

    EXPECT_TRUE(images.allocate(1, 2 * kTile));
    EXPECT_THAT(model.lastRegions, ElementsAre(Region{7, 6, 3}, Region{10, 12288 + 6, 3}, Region{13, 24576 + 2, 1}));
    EXPECT_TRUE(images.allocate(1, 22 * kTile));
    EXPECT_THAT(model.lastRegions,
                ElementsAre(Region{0, 9, 60}, Region{60, 12288 + 9, 60}, Region{120, 24576 + 3, 20}));
    for (const uint32_t tile : {38, 52}) EXPECT_TRUE(images.allocate(1, tile * kTile));
    EXPECT_THAT(model.heapTiles(), ElementsAre(1, 2, 20, 4, 8, 16, 16));
    EXPECT_FALSE(images.allocate(2, (1 << 27) - 1));
}

// Sparse backing takes an index named beyond the count, and no later growth hands it out again.
TEST_F(MempoolTest, ASparseIndexNamedBeyondTheCountStaysTaken) {
    ASSERT_TRUE(switchToSparse());
    take(images, 1);
    const RangeAllocation named = images.allocate(1, 100);
    EXPECT_EQ(named.index, 100u);
    EXPECT_THAT(take(images, 120), testing::Not(testing::Contains(100u)));
    EXPECT_FALSE(images.allocate(1, uint64_t{1} << 63));
}

TEST_F(MempoolTest, SparseBackingSurvivesRunningOutOfHeaps) {
    take(images, 1);
    model.refusesHeaps = true;
    EXPECT_FALSE(switchToSparse());
    EXPECT_FALSE(images.isSparse());

    model.refusesHeaps = false;
    ASSERT_TRUE(switchToSparse());
    model.refusesHeaps = true;
    EXPECT_FALSE(images.allocate(kTile));
    model.refusesHeaps = false;
    EXPECT_EQ(images.allocate(kTile).index, 2u);
}

TEST_F(MempoolTest, AReservationMapsItsSparseTiles) {
    ASSERT_TRUE(switchToSparse());
    images.reserve(std::vector<uint64_t>{kTile});
    EXPECT_TRUE(images.lockEntries().contains(2 * kTile - 1));
    EXPECT_FALSE(images.lockEntries().contains(2 * kTile));
}

TEST_F(MempoolTest, ThreadsNeverShareAnIndex) {
    const auto churn = [&](uint64_t thread) {
        std::mt19937 random(thread);
        std::vector<RangeAllocation> runs(40);
        for (int round = 0; round < 400; ++round) {
            RangeAllocation& run = runs[random() % runs.size()];
            for (uint32_t i = 0; i < run.size; ++i) {
                ASSERT_EQ(images.read<uint64_t>(run.index + i), thread << 32 | run.index);
            }
            run = images.allocate(1 + random() % 5);
            ASSERT_TRUE(run);
            for (uint32_t i = 0; i < run.size; ++i) images.write(run.index + i, thread << 32 | run.index);
        }
    };
    // Encoders read the count without the lock while the pool grows: it never goes back, and the tables behind it are
    // already there.
    std::atomic<bool> churning = true;
    uint32_t lastSeen = 0, shrinks = 0, unbacked = 0;
    std::jthread reader([&] {
        while (churning) {
            const uint32_t seen = images.count();
            shrinks += seen < lastSeen;
            unbacked += seen && !images.lockEntries().contains(seen - 1);
            lastSeen = seen;
        }
    });
    {
        std::vector<std::jthread> threads;
        for (uint64_t thread = 0; thread < 4; ++thread) threads.emplace_back(churn, thread);
    }
    churning = false;
    reader.join();
    EXPECT_EQ(shrinks, 0u);
    EXPECT_EQ(unbacked, 0u);
    const uint32_t count = images.count();
    EXPECT_GE(count, lastSeen);
    EXPECT_EQ(images.allocate(count - 1).index, 1u);
    EXPECT_EQ(images.count(), count);
}

}  // namespace
}  // namespace ZVK

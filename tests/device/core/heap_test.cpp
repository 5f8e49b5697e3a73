/*
 * Exercises the heap that carves small allocations out of larger chunks, and the internal buffers
 * that grow on demand. The heap tests follow a block from request to chunk: header and rounding,
 * growth of the chunks, reuse of free blocks, and the shrinking that drops empty chunks. An
 * allocation gives its block back when it is destroyed or overwritten, so the tests hold on to
 * whatever must stay in place. Offsets are measured from the start of the chunk, because the
 * addresses themselves vary.
 */
#include "device/core/zvka_heap.h"

#include <random>
#include <thread>

#include <gmock/gmock.h>

#include "base/events.h"
#include "base/sources.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_device_internal_buffer.h"
#include "device/core/zvka_signpost.h"
#include "kernel/allocation.h"
#include "resources/zvka_buffer.h"
#include "testing/death_tests.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

using testing::_;
using testing::ElementsAre;
using testing::IsEmpty;
using Words = std::array<uint64_t, 13>;

constexpr uint64_t kKiB = 1024;

// The bit cast compiles only while the record is exactly 13 words long, so a change of its size
// shows up at build time.
Words creationRecordOf(const KervoNuvraResource& resource) {
    return std::bit_cast<Words>(resource._res.info.allocation->creationRecord());
}

// Chunks come in the order they were made, which lets a caller read the newest size from the back.
std::vector<uint64_t> chunkSizesInKiB(const Heap& heap) {
    std::vector<uint64_t> sizes;
    heap.forEachResource([&](const KervoNuvraBareResource& chunk) { sizes.push_back(chunk.size() / kKiB); });
    return sizes;
}

// Also checks that the CPU and GPU addresses lie equally far into the chunk.
uint64_t offsetInChunk(const Heap::Allocation& allocation) {
    const uint64_t offset = allocation.gpuAddress() - allocation.resource()->gpuAddress();
    EXPECT_EQ(allocation.cpuAddress(), allocation.resource()->cpuAddress() + offset);
    return offset;
}

class HeapTest : public Testing::DeviceFixture {
protected:
    // Declared before the heaps, which are built from it: members are initialised in order of
    // declaration.
    KervoNuvraDevice& object = Device::of(device()).object();
    W9X::HeapSet heaps{object};
};

TEST_F(HeapTest, DataAndCodeHeapsDifferInHeaderGuardAndPlace) {
    // A block is the request plus a 32-byte header, rounded up to 64: 100 + 32 gives 192, where
    // the second block starts. A request for nothing still gets a block of its own.
    const auto first = heaps.generic.allocateImpl(100), second = heaps.generic.allocateImpl(0);
    EXPECT_EQ(offsetInChunk(first), 32u);
    EXPECT_EQ(offsetInChunk(second), 192u + 32);
    EXPECT_EQ(first.resource()->label(), "ZVKHeap without guard");
    EXPECT_EQ(creationRecordOf(*first.resource()),
              (Words{0, 0x1'0001'0001, 0x0100'0101, 0, 0, 0, 0, 0, 0, 0x10000, 0, 0x18'0800'0000, 0}));

    // Code blocks need 128 bytes beyond the request, so the first request fills a 64 KiB chunk
    // exactly. The second is one byte longer, needs 65537, and gets a large chunk of 80 KiB.
    const auto whole = heaps.code.allocateImpl(64 * kKiB - 128),
               large = heaps.indirectCode.allocateImpl(64 * kKiB - 127);
    EXPECT_EQ(offsetInChunk(whole), 64u);
    EXPECT_EQ(whole.resource()->label(), "ZVKHeap with guard");
    EXPECT_EQ(creationRecordOf(*whole.resource()),
              (Words{0, 0x1'0001'0001, 0x8000'0100'0101, 0, 0, 0, 0, 0, 0, 0x10000, 0, 0x18'3800'0000, 0}));
    EXPECT_EQ(large.resource()->label(), "ZVKHeap with guard (large)");
    EXPECT_EQ(large.resource()->size(), 80 * kKiB);
    // Three chunks exist by now, one in each of three heaps, but the version has reached only 1.
    EXPECT_EQ(heaps.version.value(), 1u);
}

TEST_F(HeapTest, ChunksGrowGeometricallyAndLargeOnesDoNotCount) {
    std::vector<Heap::Allocation> held;
    held.push_back(heaps.generic.allocateImpl(64 * kKiB - 32));
    // Too big for the next block of a 64 KiB chunk, this gets a chunk of its own size and leaves
    // the growth where it was: the next ordinary chunk is 256 KiB.
    held.push_back(heaps.generic.allocateImpl(112 * kKiB - 32));
    // Each request fills a chunk of the size before, so that only a grown one has room left.
    for (uint64_t size = 64; chunkSizesInKiB(heaps.generic).size() < 8; size = chunkSizesInKiB(heaps.generic).back()) {
        held.push_back(heaps.generic.allocateImpl(size * kKiB - 32));
    }
    // Growth is fourfold up to 4096 KiB, then twofold, and stops at 16384 KiB.
    EXPECT_THAT(chunkSizesInKiB(heaps.generic), ElementsAre(64, 112, 256, 1024, 4096, 8192, 16384, 16384));

    // Keeps the allocation in the 64 KiB chunk alone, so that every other chunk is empty when the
    // heap shrinks.
    held.resize(1);
    heaps.shrink();
    EXPECT_THAT(chunkSizesInKiB(heaps.generic), ElementsAre(64));
}

TEST_F(HeapTest, FreeBlocksAreReusedSmallestFirstAndNeverMerged) {
    Heap& heap = heaps.generic;
    // With their headers the four blocks take 128, 2048, 4096 and 2112 bytes, and so start at 0,
    // 128, 2176 and 6272 and end at 8384.
    auto small = heap.allocateImpl(128 - 32), largestSmall = heap.allocateImpl(2048 - 32);
    auto bigger = heap.allocateImpl(4096 - 32), smallestLarge = heap.allocateImpl(2112 - 32);
    for (Heap::Allocation* allocation : {&small, &largestSmall, &bigger, &smallestLarge}) *allocation = {};

    std::vector<Heap::Allocation> held;
    const auto blockOffset = [&](uint64_t size) {
        // Taking the header off the request makes the block exactly the given size, and taking it
        // off the offset gives the start of the block. The allocation is held so that the next
        // call cannot reuse it.
        return offsetInChunk(held.emplace_back(heap.allocateImpl(size - 32))) - 32;
    };
    EXPECT_EQ(blockOffset(4160), 8384u);  // the four neighbours together would have held it
    // The 128-byte block is too small, so the 2048-byte one is split. Its remaining 1856 bytes
    // start at 320 and are taken whole further down.
    EXPECT_EQ(blockOffset(192), 128u);
    EXPECT_EQ(blockOffset(64), 0u);
    EXPECT_EQ(blockOffset(64), 64u);
    EXPECT_EQ(blockOffset(1856), 320u);
    EXPECT_EQ(blockOffset(64), 12544u);  // first fit: the latest remainder heads the large list
}

TEST_F(HeapTest, ThreadsKeepTheirBytesAndEverythingShrinksAway) {
    const auto churn = [&](uint8_t thread) {
        // The thread's number is the seed as well as the fill byte, so each thread repeats its own
        // sequence on every run.
        std::mt19937 random(thread);
        std::vector<Heap::Allocation> held(30);
        for (int round = 0; round < 200; ++round) {
            Heap::Allocation& allocation = held[random() % held.size()];
            // Checked just before the block is replaced, when other threads have had time to write
            // over it. An allocation still empty passes with 0 bytes.
            ASSERT_EQ(uint64_t(std::ranges::count(allocation.bytes(), thread)), allocation.size());
            allocation = heaps.code.allocateCopyOf(std::vector(random() % 5000, thread));
            if (round % 50 == 0) heaps.shrink();
        }
    };
    {
        // Leaving this scope joins the threads, whose allocations are gone by then, so the last
        // shrink finds only empty chunks.
        std::vector<std::jthread> threads;
        for (uint8_t thread = 1; thread <= 4; ++thread) threads.emplace_back(churn, thread);
    }
    heaps.shrink();
    EXPECT_THAT(chunkSizesInKiB(heaps.code), IsEmpty());
}

TEST_F(HeapTest, ToolsHearOfChunks) {
    Platform::startRecordingEvents();
    signpost_logging_enabled = true;
    // The allocation is a temporary that dies with this statement, which leaves the chunk empty
    // for the shrink below.
    const std::string address = std::to_string(heaps.generic.allocateImpl(1).resource()->gpuAddress());
    heaps.shrink();
    // Switched off only after the shrink, which is what reports the destruction.
    signpost_logging_enabled = false;

    const auto signposts = Platform::takeRecordedEvents().signposts;
    ASSERT_EQ(signposts.size(), 2u);
    EXPECT_EQ(signposts[0].name, "ZVK Heap Resource");
    const std::string packed = std::to_string(low32(device().registryID()));
    EXPECT_THAT(signposts[0].values,
                ElementsAre(_, "ZVKHeap without guard", "65536", packed, "0", _, address, "Create"));
    EXPECT_EQ(signposts[1].values.back(), "Destroy");
}

TEST_F(HeapTest, RunningOutOfMemoryEndsTheProcess) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    failAllocation(1);
    // The message gives the size of the block, 100 + 32 rounded up to 192, and not that of the
    // chunk.
    EXPECT_DEATH((void)heaps.generic.allocateImpl(100),
                 "Failed to allocate heap of size 192, reason: failed to create KervoResourceRef");
}

using InternalBufferTest = HeapTest;

TEST_F(InternalBufferTest, OnlyGrowsUntilItIsPurged) {
    auto bounce = DeviceInternalBuffer::depthRWBounceBuffer(object);
    const Ref<ZVKBuffer> first = bounce.getBufferInfo(1000);
    EXPECT_EQ(creationRecordOf(*first),
              (Words{0, 0x1'0001'0001, 0x0100'0101, 0, 0, 0, 0, 0, 0, 1000, 0, 0x8'1800'0000, 0}));
    EXPECT_EQ(first->_res.kind, KervoResourceKind::Buffer);
    EXPECT_EQ(bounce.getBufferInfo(500), first);
    EXPECT_EQ(bounce.getBufferInfo(1000), first);
    EXPECT_EQ(bounce.getBufferInfo(2000)->length(), 2000u);

    failAllocation(1);
    // One failure is armed but both calls come back empty: the buffer stays failed until it is
    // purged.
    EXPECT_FALSE(bounce.getBufferInfo(3000));
    EXPECT_FALSE(bounce.getBufferInfo(3000));
    bounce.purge();
    // After a purge the size starts over, so the length is 10 and not the earlier 2000.
    EXPECT_EQ(bounce.getBufferInfo(10)->length(), 10u);

    EXPECT_EQ(DeviceInternalBuffer::framebufferSharedBuffer(object, 10).getBufferInfo(64)->length(), 656u);
}

}  // namespace
}  // namespace ZVK

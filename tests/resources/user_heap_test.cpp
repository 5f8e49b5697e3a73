/*
 * Exercises the three kinds of heap an application can make: automatic ones that choose offsets
 * themselves, placement ones where the caller chooses, and sparse ones that hand out pages through
 * a queue in shared memory. Sizes asked for are rounded up to whole pages, and the tests use
 * uneven sizes to make that visible. Besides the results of the calls, they look at the record
 * given to the kernel, the words of the page queue and the events sent to tools.
 */
#include "resources/zvka_user_heap.h"

#include <gmock/gmock.h>

#include "base/events.h"
#include "base/settings.h"
#include "device/core/zvka_resource_info.h"
#include "device/core/zvka_signpost.h"
#include "kernel/allocation.h"
#include "kernel/connection.h"
#include "testing/device_fixture.h"

namespace {

constexpr auto kShared = NVXResourceOptions::StorageModeShared;
constexpr uint64_t kKiB = 1024;

using UserHeap = Testing::DeviceFixture;

TEST_F(UserHeap, AutomaticHeapFillsAndFrees) {
    const auto heap = device().newHeapWithDescriptor({.size = 20 * kKiB, .resourceOptions = kShared});
    // 20 KiB rounds up to 32 KiB.
    ASSERT_EQ(heap->size(), 32 * kKiB);
    auto first = heap->newBufferWithLength(20 * kKiB, kShared);
    ASSERT_TRUE(first);
    // A second 20 KiB would need 40 of the 32 KiB. The call after it fails for another reason: an
    // automatic heap takes no offset from the caller, not even 0.
    EXPECT_FALSE(heap->newBufferWithLength(20 * kKiB, kShared));
    EXPECT_FALSE(heap->newBufferWithLength(16, kShared, 0));
    // The first buffer ends at 20 KiB, and the next multiple of 8 KiB is 24 KiB.
    EXPECT_EQ(heap->newBufferWithDescriptor({.length = 16, .alignment = 8 * kKiB})->heapOffset(), 24 * kKiB);

    first.reset();
    const NVXTextureDescriptor image{.pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 64, .height = 64};
    const auto texture = heap->newTextureWithDescriptor(image);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->heap(), heap.get());
    // With both buffers gone, the used size is that of the texture alone, exactly as the device
    // predicts it.
    EXPECT_EQ(heap->usedSize(), device().heapTextureSizeAndAlignWithDescriptor(image).size);
}

TEST_F(UserHeap, PlacementHeapAliasesAndTellsTheKernelItsPages) {
    // Must be set before the heap is made: the descriptor asks for no hazard tracking, and this
    // setting overrides it.
    Platform::setEnvironmentVariable("NVX_COMPAT_TRACKED_HEAP", "1");
    const auto heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 100 * kKiB,
                                        .resourceOptions = NVXResourceOptions::HazardTrackingModeUntracked,
                                        .maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::Size64});
    EXPECT_EQ(heap->hazardTrackingMode(), NVXHazardTrackingMode::Tracked);
    // The ranges overlap on purpose: bytes 0 to 1023 and 512 to 1023. A placement heap accepts
    // this, and both buffers see the same memory.
    const auto low = heap->newBufferWithLength(1024, kShared, 0), high = heap->newBufferWithLength(512, kShared, 512);
    EXPECT_EQ(high->contents(), static_cast<uint8_t*>(low->contents()) + 512);

    const auto allocation = kernel().connections().front()->addressSpace().allocationAt(low->gpuAddress());
    // The record is copied as raw bytes, and the numbers passed to at() are byte offsets into it.
    const Testing::Record record{{allocation->creationRecord().begin(), allocation->creationRecord().end()}};
    EXPECT_EQ(record.at<uint64_t>(8), 0x100010001u);
    EXPECT_EQ(record.at<uint64_t>(16), 0x1000101u);
    // The requested size stays as it was given, 100 KiB. With pages of 64 KiB it takes two of
    // them, so the rounded size further down is 128 KiB.
    EXPECT_EQ(record.at<uint64_t>(40), 100 * kKiB);
    EXPECT_EQ(record.at<uint32_t>(48), 64 * kKiB);
    EXPECT_EQ(record.at<uint64_t>(72), 128 * kKiB);
    // Rounding this size up would pass the end of 64 bits. Creation has to fail rather than go on
    // with a small wrapped size.
    EXPECT_FALSE(device().newHeapWithDescriptor({.size = UINT64_MAX}));
}

TEST_F(UserHeap, SparseHeapQueuesItsPagesAndMayGoBeforeItsTextures) {
    auto heap = staticRefCast<ZVKW9XFamilySparseHeap>(device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 1000 * kKiB, .sparsePageSize = NVXSparsePageSize::Size64}));
    // 1000 KiB rounds up to 16 pages of 64 KiB.
    EXPECT_EQ(heap->currentAllocatedSize(), 1024 * kKiB);
    EXPECT_FALSE(heap->newBufferWithLength(16, {}));

    auto* queue = static_cast<uint32_t*>(static_cast<void*>(heap->sparseQueueResource()._res.cpuAddress));
    // The queue is a ring: the read position, the write position, the capacity, then the entries.
    // All 16 pages start out free, so the write position is 16, in a ring twice that long.
    EXPECT_THAT(std::vector(queue, queue + 3), testing::ElementsAre(0, 16, 32));
    // Entries count in units of 16 KiB, so a 64 KiB page spans four units and must start at a
    // multiple of four.
    EXPECT_EQ(queue[3] % 4, 0u);
    // The first page starts less than one page into the memory. The subtraction is unsigned, so a
    // page before the start would give a huge value and fail too.
    EXPECT_LT((uint64_t{queue[3]} << 14) - heap->sparsePagesResource()._res.gpuAddress, 64 * kKiB);
    // Word 18 is entry 15, the last page, 15 * 4 units after the first.
    EXPECT_EQ(queue[18], queue[3] + 15 * 4);
    EXPECT_EQ(heap->usedSize(), 0u);
    // Positions that have wrapped: from 30 to 3 in a ring of 32 are 5 free pages, which leaves 16
    // - 5 = 11 in use.
    queue[0] = 30, queue[1] = 3;
    EXPECT_EQ(heap->usedSize(), 11 * 64 * kKiB);

    const NVXTextureDescriptor image{.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                     .width = 512,
                                     .height = 512,
                                     .resourceOptions = NVXResourceOptions::StorageModePrivate};
    const auto kept = heap->newTextureWithDescriptor(image);
    ASSERT_TRUE(kept && heap->newTextureWithDescriptor(image));
    const auto view = kept->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Unorm);
    EXPECT_EQ(heap->resources().size(), 3u);
    heap.reset();
    // The texture and its view outlive the heap, so they must report no heap instead of a pointer
    // to a destroyed one.
    EXPECT_FALSE(kept->heap() || view->heap());
}

// A sparse heap's pages are private whatever the descriptor's storage mode, with its cache mode and hazard tracking;
// a heap of four pages has a queue of eight entries, which takes one system page.
TEST_F(UserHeap, SparseHeapPagesArePrivateAndASmallQueueTakesOnePage) {
    const auto heap = staticRefCast<ZVKW9XFamilySparseHeap>(
        device().newHeapWithDescriptor({.type = NVXHeapType::Sparse,
                                        .size = 64 * kKiB,
                                        .resourceOptions = kShared | NVXResourceOptions::CPUCacheModeWriteCombined |
                                                           NVXResourceOptions::HazardTrackingModeUntracked}));
    ASSERT_TRUE(heap);
    EXPECT_EQ(heap->resourceOptions(), NVXResourceOptions::StorageModePrivate |
                                           NVXResourceOptions::CPUCacheModeWriteCombined |
                                           NVXResourceOptions::HazardTrackingModeUntracked);
    EXPECT_EQ(heap->currentAllocatedSize(), 64 * kKiB);
    const auto* queue = static_cast<const uint32_t*>(static_cast<void*>(heap->sparseQueueResource()._res.cpuAddress));
    EXPECT_THAT(std::vector(queue, queue + 3), testing::ElementsAre(0, 4, 8));
    // Three words and eight entries are 44 bytes, which still cost a whole page of 16 KiB.
    EXPECT_EQ(heap->sparseQueueResource()._res.info.resourceSize, 16 * kKiB);
}

// Tools hear of a heap when it is made, when they ask again for the live resources, and when it goes.
TEST_F(UserHeap, ToolsHearOfAHeapFromItsCreationToItsEnd) {
    NVXDevice& owner = device();
    Platform::startRecordingEvents();
    ZVK::signpost_logging_enabled = true;
    auto heap = owner.newHeapWithDescriptor({.type = NVXHeapType::Placement, .size = 20 * kKiB});
    ASSERT_TRUE(heap);
    heap->setLabel("mine");
    KervoNuvraBareResource& memory = *static_cast<ZVKW9XFamilyHeap&>(*heap).resource();
    // These values are turned into strings while the heap is alive, because the memory they are
    // read from goes with it.
    const std::string address = std::to_string(memory.gpuAddress());
    const std::string object = std::to_string(reinterpret_cast<uintptr_t>(&memory));
    const std::string identifier = std::to_string(memory._res.globalTraceObjectID);
    const std::string packed = std::to_string(ZVK::packedResourceInfo(memory));
    memory.emitResourceInfoTraceEvent();
    heap.reset();
    // The switch is global and would otherwise stay on for tests that run later in the same
    // process.
    ZVK::signpost_logging_enabled = false;

    const auto signposts = Platform::takeRecordedEvents().signposts;
    ASSERT_EQ(signposts.size(), 3u);
    EXPECT_EQ(signposts[0].name, "Nuvra Heap Resource");
    // The label is still empty here, as it was set after creation. The size is 20 KiB rounded up
    // to 32768 bytes.
    EXPECT_THAT(signposts[0].values,
                testing::ElementsAre(identifier, "", "32768", packed, "0", object, "Create", address));
    for (const auto& [signpost, action] : {std::pair{&signposts[1], "Echo"}, {&signposts[2], "Destroy"}}) {
        EXPECT_EQ(signpost->name, "Nuvra Heap Resource");
        EXPECT_THAT(signpost->values,
                    testing::ElementsAre(identifier, "mine", "32768", packed, "0", object, action, address));
    }
}

}  // namespace

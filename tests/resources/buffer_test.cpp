/*
 * Checks how buffers are created, placed, shared, marked and reported by the driver. The tests
 * create them through the device, from a heap or through the internal initializers, then look at
 * addresses, sizes, resource flags and the bytes that the GPU's address space shows. Which way a
 * buffer takes depends mainly on its length: below a page it is placed inside a parent allocation,
 * and from a page on it gets its own. The later tests cover the signposts and telemetry that
 * creation leaves behind.
 */
#include "resources/zvka_buffer.h"

#include <gmock/gmock.h>
#include <nuvra/sarvel.h>

#include "base/events.h"
#include "base/settings.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_signpost.h"
#include "device/core/zvka_telemetry.h"
#include "kernel/allocation.h"
#include "kervo/device.h"
#include "kervo/heap.h"
#include "support/zvks_bytes.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

using testing::_;
using testing::ElementsAre;
using enum NVXResourceOptions;

constexpr uint64_t kPage = 16384;
// The pinning tests count on nothing else being mapped at this address.
constexpr uint64_t kFreeAddress = 0x70'0000'0000;

// Reads eight bytes at offset 88 of the record that the buffer's allocation was created with. The
// load is an unaligned one because the record is addressed by bytes.
uint64_t driverWordOf(const ZVKBuffer& buffer) {
    return loadUnaligned<uint64_t>(&buffer._res.info.allocation->creationRecord()[88]);
}

class BufferTest : public Testing::DeviceFixture {
protected:
    KervoNuvraDevice& object() { return Device::of(device()).object(); }
    ZVKATelemetry& telemetry() { return Device::of(device()).telemetry(); }

    // The cast lets a null result through, which the tests for refused descriptors rely on.
    Ref<ZVKBuffer> make(const NVXBufferDescriptor& descriptor) {
        return staticRefCast<ZVKBuffer>(device().newBufferWithDescriptor(descriptor));
    }

    // An empty `parent` leaves its address and size at zero, which asks for a pinned buffer with
    // no parent.
    Ref<ZVKBuffer> makePinned(uint64_t address, uint64_t length, NVXRange parent) {
        return make({.length = length,
                     .pinnedGPUAddress = address,
                     .parentGPUAddress = parent.location,
                     .parentGPUSize = parent.length});
    }

    // The heap is a single linear page, small enough for a test to exceed. A failed init is
    // recorded here but does not stop the caller.
    Ref<KervoNuvraHeap> makeHeap(NVXHeapType type) {
        const auto heap = makeRef<KervoNuvraHeap>();
        EXPECT_TRUE(heap->initWithDevice(object(), kPage, None, {KervoNewResourceData::linear(kPage)}, {.type = type}));
        return heap;
    }

    // Looks the address up in the GPU's address space instead of using contents(), so it shows
    // what is really mapped there. An unmapped range turns into a word that makes the comparison
    // fail legibly.
    std::string seenByGPU(uint64_t address, uint64_t length) {
        const uint8_t* bytes = object().deviceRef()->addressSpace().bytesAt(address, length);
        return bytes ? std::string(bytes, bytes + length) : "unmapped";
    }
};

TEST_F(BufferTest, LessThanAPageIsSuballocated) {
    // One byte takes up a slot of 256, so the second buffer starts 256 bytes after the first. It
    // ends 16639 bytes past the first buffer's start, so the parent has to be larger than one
    // page.
    const auto first = make({.length = 1, .alignment = 0}), second = make({.length = kPage - 1});
    EXPECT_NE(first->parentGPUAddress(), 0u);
    EXPECT_EQ(second->gpuAddress(), first->gpuAddress() + 256);
    EXPECT_EQ(make({.length = 1, .alignment = 4096})->gpuAddress() % 4096, 0u);

    // At exactly one page the parent disappears. One byte more is rounded up to 32768 allocated
    // bytes, while the resource keeps the 16385 that were asked for.
    const auto whole = make({.length = kPage}), rounded = make({.length = kPage + 1});
    EXPECT_EQ(whole->parentGPUAddress(), 0u);
    EXPECT_EQ(rounded->allocatedSize(), 2 * kPage);
    EXPECT_EQ(rounded->_res.length, kPage + 1);
    EXPECT_EQ(rounded->_res.kind, KervoResourceKind::Buffer);
}

TEST_F(BufferTest, OnlyTheSuballocatorHearsThatPrivateMemoryIsFilledByTheCPU) {
    const auto small = make({.length = 1, .storageMode = NVXStorageMode::Private});
    // The parent is created just before the small buffer, so its trace ID is one lower. The small
    // buffer has to be the first of its kind here, or no new parent would come right before it.
    NVXResource& primary = *object().memoryInfo().resourceWithGlobalID(small->globalTraceObjectID() - 1);
    EXPECT_EQ(primary.resourceOptions(), StorageModePrivate | CPUInitialized);
    EXPECT_EQ(make({.length = kPage, .storageMode = NVXStorageMode::Private})->resourceOptions(), StorageModePrivate);
}

TEST_F(BufferTest, APreferenceDisablesSuballocationExceptInAPinnedParent) {
    Platform::settings().preferences["DisableDriverSuballocation"] = true;
    EXPECT_EQ(staticRefCast<ZVKBuffer>(device().newBufferWithLength(1, None))->parentGPUAddress(), 0u);
    // A buffer with a pinned parent has to lie inside it, so the preference does not apply.
    EXPECT_EQ(makePinned(kFreeAddress + 256, 1, {kFreeAddress, kPage})->parentGPUAddress(), kFreeAddress);
}

TEST_F(BufferTest, PinnedBuffersLieWhereTheyAreToldAndInsideTheirParent) {
    const NVXRange parent{kFreeAddress, 2 * kPage};
    EXPECT_EQ(makePinned(kFreeAddress, 1, {})->gpuAddress(), kFreeAddress);
    // The last 256 bytes of the parent just fit, and the next line goes over by a single byte.
    EXPECT_EQ(makePinned(parent.end() - 256, 256, parent)->gpuAddress(), parent.end() - 256);
    EXPECT_FALSE(makePinned(parent.end() - 256, 257, parent));
    EXPECT_FALSE(makePinned(kFreeAddress - kPage, 1, parent));
    // The address is 2^64 - 16384, so the end wraps to 1. A check of the wrapped end against the
    // parent's end would accept it.
    EXPECT_FALSE(makePinned(0 - kPage, kPage + 1, parent));
    // Address 0 counts as not pinned: the buffer is still made, but not in the parent that was
    // named.
    EXPECT_NE(makePinned(0, 1, parent)->parentGPUAddress(), kFreeAddress);

    // With the parent's allocation failing, the buffer still has to appear at the pinned address,
    // now as an allocation of its own, hence the parent size of 0.
    failAllocation(1);
    const auto fallback = makePinned(kFreeAddress + kPage, 1, parent);
    EXPECT_EQ(fallback->gpuAddress(), kFreeAddress + kPage);
    EXPECT_EQ(fallback->parentGPUSize(), 0u);
}

TEST_F(BufferTest, ImpossibleBuffersAreNil) {
    EXPECT_FALSE(device().newBufferWithLength(0, None));
    // Adding 16383 to round this length up to a page wraps, and masking the result gives 0, so the
    // overflow has to be caught beforehand.
    EXPECT_FALSE(device().newBufferWithLength(UINT64_MAX, None));
    EXPECT_FALSE(device().newBufferWithSarvel(nullptr));
    // A whole page cannot be served from an existing parent, so it surely meets the failing
    // allocation.
    failAllocation(1);
    EXPECT_FALSE(device().newBufferWithLength(kPage, None));
}

TEST_F(BufferTest, BytesAreCopiedOrLent) {
    char text[] = "bytes";
    const auto copy = device().newBufferWithBytes(text, 5, None);
    const auto described = make({.length = 4, .contents = text});
    // Adds up the lengths instead of setting a flag, so a second call to the deallocator would
    // show as 10.
    uint64_t givenBack = 0;
    auto lent = staticRefCast<ZVKBuffer>(
        device().newBufferWithBytesNoCopy(text, 5, None, [&](void*, uint64_t length) { givenBack += length; }));
    // Changed after all three buffers exist: the copies keep the old letter and the lent buffer
    // shows the new one.
    text[0] = 'B';
    EXPECT_EQ(seenByGPU(copy->gpuAddress(), 5), "bytes");
    EXPECT_EQ(seenByGPU(described->gpuAddress(), 4), "byte");
    EXPECT_EQ(seenByGPU(lent->gpuAddress(), 5), "Bytes");
    EXPECT_EQ(lent->bufferResourceInfo(), 0b10u);
    EXPECT_EQ(make({.length = 5, .contents = text, .noCopy = true})->contents(), text);
    // Dropping the last reference is what hands the memory back, so the count is checked after
    // this line.
    lent.reset();
    EXPECT_EQ(givenBack, 5u);
}

TEST_F(BufferTest, SurfacesRangesAndSparseAddresses) {
    const Ref<Sarvel> surface = SarvelCreate({.planes = {{.width = 64, .height = 64}}});
    const auto shared = make({.sarvel = surface});
    EXPECT_EQ(shared->contents(), SarvelGetBaseAddress(surface.get()));
    EXPECT_EQ(shared->bufferResourceInfo(), 0b100u);

    char front[] = "ab", back[] = "cd";
    // Two separate host arrays become one continuous GPU range, so the second array starts at
    // offset 2.
    const auto ranges = make({.length = 4, .addressRanges = {{uintptr_t(front), 2}, {uintptr_t(back), 2}}});
    EXPECT_EQ(seenByGPU(ranges->gpuAddress() + 2, 2), "cd");

    const auto sparse = make({.length = 100'000, .placementSparsePageSize = NVXSparsePageSize::Size64});
    // 100000 bytes need two pages of 65536, and the allocation adds 16 bytes for each page, 131104
    // in all. With 16 KiB pages it takes seven, giving 114688 + 112 = 114800.
    EXPECT_EQ(sparse->allocatedSize(), 2 * 65536 + 32u);
    EXPECT_EQ(driverWordOf(*sparse), uint64_t{1} << 49);
    // A code that names no size counts as 16 KiB pages.
    const auto unnamed = device().newBufferWithLength(100'000, {}, NVXSparsePageSize::None);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->allocatedSize(), 7 * 16384 + 7 * 16u);
}

TEST_F(BufferTest, EachHeapRoadNeedsItsKindOfHeap) {
    const auto automatic = makeHeap(NVXHeapType::Automatic), placement = makeHeap(NVXHeapType::Placement);
    const auto first = makeRef<ZVKBuffer>(), second = makeRef<ZVKBuffer>(), placed = makeRef<ZVKBuffer>();
    // The && keeps the order fixed, so the second buffer comes after the first and gets offset
    // 256.
    ASSERT_TRUE(first->initWithHeap(*automatic, {1}) && second->initWithHeap(*automatic, {1}));
    EXPECT_EQ(second->heapOffset(), 256u);
    EXPECT_EQ(second->bufferResourceInfo(), 0b1000u);
    ASSERT_TRUE(placed->initWithHeap(*placement, {1}, 512));
    EXPECT_EQ(placed->_res.gpuAddress, placement->resource()->gpuAddress() + 512);

    // The heap has one page and two slots are taken, so another whole page cannot fit. The other
    // refusals mix up the calls: an automatic heap takes no offset, a placement heap needs one,
    // and 128 is refused where 512 was accepted.
    EXPECT_FALSE(makeRef<ZVKBuffer>()->initWithHeap(*automatic, {kPage}));
    EXPECT_FALSE(makeRef<ZVKBuffer>()->initWithHeap(*automatic, {1}, 512));
    EXPECT_FALSE(makeRef<ZVKBuffer>()->initWithHeap(*placement, {1}));
    EXPECT_FALSE(makeRef<ZVKBuffer>()->initWithHeap(*placement, {1}, 128));
}

TEST_F(BufferTest, TheDriversOwnBuffersAreMarked) {
    const auto tracked = makeRef<ZVKBuffer>(), small = makeRef<ZVKBuffer>(), large = makeRef<ZVKBuffer>();
    const auto samples = makeRef<ZVKBuffer>();
    ASSERT_TRUE(tracked->initInternalBufferWithDevice(object(), 1, None, InternalBufferType{9}));
    ASSERT_TRUE(small->initUntrackedInternalBufferWithDevice(object(), 1, None));
    ASSERT_TRUE(large->initUntrackedInternalBufferWithDevice(object(), kPage, None));
    ASSERT_TRUE(samples->initCounterSampleBufferWithDevice(object(), 8, None));

    EXPECT_EQ(tracked->bufferResourceInfo(), 0x11u);
    EXPECT_EQ(driverWordOf(*tracked), uint64_t{1} << 35);
    // The untracked initializer sets bit 36 on top of the bit 35 that the tracked one sets. The
    // word is read from the buffer of a full page, since the small one lies in a parent.
    EXPECT_EQ(driverWordOf(*large), uint64_t{3} << 35);
    EXPECT_EQ(driverWordOf(*samples), uint64_t{1} << 37);
    EXPECT_NE(small->parentGPUAddress(), 0u);
    EXPECT_TRUE(small->_res.isDriverInternal);
    EXPECT_FALSE(samples->_res.isDriverInternal);
}

TEST_F(BufferTest, ToolsHearOfCreationEchoAndDestruction) {
    auto buffer = makeRef<ZVKBuffer>();
    KervoNuvraDevice& owner = object();
    Platform::startRecordingEvents();
    signpost_logging_enabled = true;
    // A length of 0 fails and must leave no signpost, which the count of three below confirms.
    makeRef<ZVKBuffer>()->initInternalBufferWithDevice(owner, 0, None);
    ASSERT_TRUE(buffer->initInternalBufferWithDevice(owner, 7, StorageModePrivate | CPUCacheModeWriteCombined));
    // Saved now, because the Destroy signpost is checked after the buffer is gone.
    const std::string address = std::to_string(buffer->gpuAddress());
    // Set after creation, so Create carries an empty label while Echo and Destroy carry this one.
    buffer->setLabel("mine");
    buffer->emitResourceInfoTraceEvent();
    buffer.reset();
    // The flag is global, so it is cleared again before other tests create buffers.
    signpost_logging_enabled = false;

    const auto signposts = Platform::takeRecordedEvents().signposts;
    ASSERT_EQ(signposts.size(), 3u);
    // The shift binds tighter than the |, so the low 32 bits hold the registry ID and the constant
    // lies above them. The uint64_t is needed because the shifted constant does not fit in 32
    // bits.
    const std::string packed = std::to_string(low32(owner.registryID()) | uint64_t{0x1'0002} << 32);
    EXPECT_EQ(signposts[0].name, "Nuvra Buffer Resource");
    EXPECT_THAT(signposts[0].values, ElementsAre(_, "", "7", packed, "1", _, "Create", address));
    EXPECT_EQ(signposts[1].name, "ZVK Internal Buffer Resource");
    EXPECT_THAT(signposts[1].values, ElementsAre(_, "mine", "7", packed, "1", _, "Echo", address));
    EXPECT_THAT(signposts[2].values, ElementsAre(_, "mine", "7", packed, "1", _, "Destroy", address));
}

TEST_F(BufferTest, TelemetryCountsRequestsOrSuccessesByRoad) {
    char byte = 0;
    // Requests of length 0 are mixed with valid ones to tell counters of requests from counters of
    // successes.
    device().newBufferWithLength(0, StorageModeManaged);
    device().newBufferWithBytes(&byte, 0, StorageModePrivate);
    device().newBufferWithBytesNoCopy(&byte, 1, None, {});
    make({.length = 1, .placementSparsePageSize = NVXSparsePageSize::Size16});
    make({.length = 0});
    // Checked before the first untracked buffer, so the flag seen at the end can only come from
    // that request.
    EXPECT_FALSE(telemetry().usage().has(TelemetryFeature::UntrackedResource));
    make({.length = 1, .resourceOptions = HazardTrackingModeUntracked, .storageMode = NVXStorageMode::Private});
    EXPECT_TRUE(telemetry().usage().has(TelemetryFeature::UntrackedResource));

    // Gathered into one list, so a mismatch prints all five counters together.
    std::vector<uint64_t> counts;
    for (uint8_t counter = 5; counter <= 9; ++counter) counts.push_back(telemetry().valueOf(TelemetryCount{counter}));
    EXPECT_THAT(counts, ElementsAre(1, 2, 1, 1, 1));
}

}  // namespace
}  // namespace ZVK

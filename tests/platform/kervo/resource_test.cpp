/*
 * Checks how driver resources get, share and give back memory: small buffers, heaps, textures,
 * lent and sparse memory, the resource pool and a device's command memory. A typical test makes a
 * resource through the fixture, looks up its GPU address with bytesAt and compares the result with
 * the CPU pointer, so the mapping itself is tested. A refused request shows as a null reference.
 * The pool and command memory tests tell objects apart by identifier or address, and depend on the
 * order in which threads give back and take.
 */
#include <nuvra/sarvel.h>

#include <cstring>
#include <functional>
#include <thread>

#include "kervo/command_memory.h"
#include "tests/platform/kervo/kervo_fixture.h"
#include "tests/support/taking_turns.h"

namespace {

using Resource = KervoFixture;

TEST_F(Resource, KeepsTheDeviceAliveUnlessTheDeviceOwnsIt) {
    const auto buffer = newSmallBuffer(16);
    const Weak<KervoNuvraDevice> weakDevice = device;
    device.reset();
    EXPECT_EQ(weakDevice.lock().get(), buffer->device());
    // A device that owns the buffer must not be held by it in turn, or neither would ever be
    // freed. Giving up that reference, the last one, destroys the device at once.
    buffer->setOwnedByDevice();
    EXPECT_FALSE(weakDevice.lock());
}

TEST_F(Resource, TheCreationRecordIsKeptAndDecidesOnTheAperture) {
    KervoResourceArgs args{KervoNewResourceData::linear(4096), 0x38};
    // The flags come back at bytes 20 and 21 of the record, low byte first: 0x8000 reads as 0,
    // 0x80. A resource made from these arguments must also get an address below 4 GiB.
    args.data.flags = 0x8000;
    const auto code = make<KervoNuvraBareResource>(kShared, args);
    EXPECT_LT(code->gpuAddress(), uint64_t{1} << 32);
    const HxCreationRecord& record = code->_res.info.allocation->creationRecord();
    EXPECT_EQ(std::vector(record.begin() + 8, record.begin() + 22),
              (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0x80}));
    EXPECT_EQ(record[88], 0x38);
}

TEST_F(Resource, SmallBuffersShareAnAllocationAtTheirOwnAddresses) {
    auto first = newSmallBuffer(100);
    // An alignment of 300 is not a power of two, so rounding up with a bit mask would give a wrong
    // address. One byte less than a page is still served here; a whole page is refused below.
    const auto second = newSmallBuffer(kHxPageSize - 1, 300);
    EXPECT_EQ(first->resourceID(), second->resourceID());
    EXPECT_EQ(second->gpuAddress() % 300, 0u);
    EXPECT_GE(second->gpuAddress(), first->gpuAddress() + 100);
    EXPECT_EQ(bytesAt(second->gpuAddress(), second->length()), second->contents());
    EXPECT_FALSE(newSmallBuffer(kHxPageSize));

    const uint64_t address = first->gpuAddress();
    // Filled so that the zero read further down shows that clearing reaches the last byte, 99,
    // when the memory is used again.
    std::memset(first->contents(), 0xFF, 100);
    first.reset();
    first = newSmallBuffer(100);
    EXPECT_EQ(first->gpuAddress(), address);
    EXPECT_EQ(static_cast<uint8_t*>(first->contents())[99], 0);
}

TEST_F(Resource, EmptyPrimaryBuffersAreReleased) {
    std::vector<Ref<BareBuffer>> buffers;
    while (allocationsMade() < 3) buffers.push_back(newSmallBuffer(16000));
    // The count falls as allocations are released. Of the three that become empty here one is
    // kept, and it takes the purge to release that one too.
    buffers.clear();
    EXPECT_EQ(allocationsMade(), 1u);
    device->KervoNuvraDevice::_purgeDevice();
    EXPECT_EQ(allocationsMade(), 0u);
}

TEST_F(Resource, ANamedParentIsPinnedAndItsRangesAreExclusive) {
    constexpr NVXRange kParent{0x30'0000'0000, 65536};
    const auto at = [&](uint64_t offset) {
        return newBufferIn(device->allocBufferSubDataWithLength(256, kShared, offset, kParent));
    };
    const auto first = at(512), last = at(65536 - 256);
    EXPECT_EQ(first->gpuAddress(), kParent.location + 512);
    EXPECT_EQ(bytesAt(kParent.end() - 256, 256), last->contents());
    // First takes bytes 512 to 767, so this one would share its last byte. The next request would
    // end at 65537, one byte past the parent, and overlaps last as well.
    EXPECT_FALSE(at(767));
    EXPECT_FALSE(at(65536 - 255));
}

TEST_F(Resource, AnAutomaticHeapTakesBackWhatGoes) {
    const auto heap = newHeap(NVXHeapType::Automatic, kHxPageSize);
    const auto place = [&](uint64_t length) {
        return newBufferIn(heap->newSubResourceWithLength(length, 256, kShared), heap.get());
    };
    auto first = place(8000);
    const auto second = place(8000);
    EXPECT_EQ(second->heapOffset(), 8192u);
    EXPECT_EQ(bytesAt(heap->resource()->gpuAddress() + 8192), second->contents());
    EXPECT_EQ(heap->usedSize(), 16000u);
    // Second ends at 16192. The next multiple of 256 is 16384, and the page has no 256 bytes left
    // from there.
    EXPECT_FALSE(place(256));

    first.reset();
    // The hole reaches up to second and so includes the alignment gap: 8192 bytes, not 8000.
    EXPECT_EQ(heap->maxAvailableSizeWithAlignment(256), 8192u);
    EXPECT_FALSE(heap->newSubResourceWithLength(1, 1, NVXResourceOptions::StorageModePrivate));
    EXPECT_EQ(place(8192)->heapOffset(), 0u);
}

TEST_F(Resource, PlacedResourcesAliasAndKeepTheirHeap) {
    auto heap = newHeap(NVXHeapType::Placement, kHxPageSize);
    // Captures heap by reference, so it must not be called after the heap is reset below.
    const auto place = [&](uint64_t offset, uint64_t length) {
        return newBufferIn(heap->newSubResourceAtOffset(offset, length, 256, kShared), heap.get());
    };
    const auto whole = place(0, kHxPageSize), part = place(256, 16);
    EXPECT_FALSE(place(8, 16));
    EXPECT_FALSE(place(256, kHxPageSize));
    heap.reset();
    EXPECT_EQ(part->gpuAddress(), whole->gpuAddress() + 256);
    EXPECT_EQ(part->contents(), static_cast<uint8_t*>(whole->contents()) + 256);
    // Through the GPU address too: what one writes, the other reads.
    static_cast<uint8_t*>(whole->contents())[300] = 0x5A;
    EXPECT_EQ(bytesAt(part->gpuAddress(), 16), part->contents());
    // Byte 300 of whole is byte 44 of part, which starts at 256.
    EXPECT_EQ(static_cast<uint8_t*>(bytesAt(part->gpuAddress() + 44))[0], 0x5A);
    EXPECT_EQ(part->heap()->size(), kHxPageSize);
}

TEST_F(Resource, LentMemoryIsGivenBackOnceAfterItsLastView) {
    uint8_t bytes[1024];
    int returns = 0;
    const KervoBufferRequest request{
        .pointer = bytes, .length = 1024, .sysMemSize = 1024, .deallocator = [&](void* pointer, uint64_t length) {
            returns += pointer == bytes && length == 1024;
        }};
    // A buffer that could not be made must leave the memory with its lender: the count is still 0
    // further down.
    kernel.failAllocation(1);
    EXPECT_FALSE(make<BareBuffer>(request, KervoResourceArgs{}));

    auto texture = makeRef<BareTexture>(), view = makeRef<BareTexture>();
    // The buffer is a temporary that dies with this statement, so the texture has to keep the lent
    // memory. Once texture is reset as well, view is all that keeps it.
    ASSERT_TRUE(texture->initWithBuffer(*make<BareBuffer>(request, KervoResourceArgs{}), {}, 256, 64));
    ASSERT_TRUE(view->initWithTexture(*texture, NVXPixelFormat::RGBA8Unorm, NVXTextureType::Type2D, {0, 1}, {0, 1}));
    texture.reset();
    EXPECT_EQ(bytesAt(view->_res.mappedGPUAddress), bytes + 256);
    EXPECT_EQ(view->allocatedSize(), 768u);
    EXPECT_EQ(returns, 0);
    view.reset();
    EXPECT_EQ(returns, 1);
}

TEST_F(Resource, AddressRangesFollowOneAnotherOnTheGPU) {
    uint8_t first[64], second[32];
    const NVXAddressRange ranges[] = {{reinterpret_cast<uint64_t>(first), 64},
                                      {reinterpret_cast<uint64_t>(second), 32}};
    const auto buffer = make<BareBuffer>(ranges, KervoBufferRequest{.length = 96}, KervoResourceArgs{});
    EXPECT_EQ(bytesAt(buffer->gpuAddress() + 63), first + 63);
    EXPECT_EQ(bytesAt(buffer->gpuAddress() + 64), second);
    EXPECT_FALSE(make<BareBuffer>(ranges, KervoBufferRequest{.length = 97}, KervoResourceArgs{}));
}

TEST_F(Resource, AViewTakesItsShapeFromWhatItShows) {
    // Slices are counted as faces: 3 cubes make 18, and a cube view must take them in sixes.
    const NVXTextureDescriptor cubes{.textureType = NVXTextureType::TypeCubeArray,
                                     .width = 64,
                                     .height = 64,
                                     .mipmapLevelCount = 3,
                                     .arrayLength = 3};
    const auto parent = make<BareTexture>(cubes, 1000, KervoResourceArgs{});
    const auto viewOf = [&](NVXRange levels, NVXRange slices) {
        const auto view = makeRef<BareTexture>();
        return view->initWithTexture(*parent, cubes.pixelFormat, cubes.textureType, levels, slices) ? view : nullptr;
    };
    const auto view = viewOf({1, 2}, {6, 12});
    EXPECT_EQ(std::tuple(view->width(), view->mipmapLevelCount(), view->arrayLength()), std::tuple(32u, 2u, 2u));
    // Three levels from level 1 would need level 3, but the last is 2. The next view would end at
    // slice 19 of 18, and the one after it has 5 faces, less than a cube.
    EXPECT_FALSE(viewOf({1, 3}, {0, 6}));
    EXPECT_FALSE(viewOf({0, 1}, {13, 6}));
    EXPECT_FALSE(viewOf({0, 1}, {0, 5}));
}

TEST_F(Resource, ASparseTextureHasMemoryOnlyForMetadataAndResidency) {
    const auto texture = make<BareTexture>(
        NVXTextureDescriptor{.placementSparsePageSize = NVXSparsePageSize::Size64},
        KervoSparseTextureSizes{.dataBytes = 65536, .metadataBytes = 128, .residencyBytes = 32}, KervoResourceArgs{});
    // The three parts start 64 KiB apart although metadata and residency are small: data at 0,
    // metadata at 65536, residency at 131072.
    const uint64_t start = texture->_res.mappedGPUAddress;
    EXPECT_EQ(start % 65536, 0u);
    EXPECT_EQ(bytesAt(start + 65535), nullptr);
    EXPECT_EQ(bytesAt(start + 65536, 128), texture->_res.metadataAddress);
    EXPECT_NE(bytesAt(start + 131072, 32), nullptr);
}

TEST_F(Resource, ASurfaceTextureStartsAtItsPlane) {
    const auto surface = SarvelCreate({.planes = {{.width = 8, .height = 8}, {.width = 4, .height = 4}}});
    const auto texture = make<BareTexture>(NVXTextureDescriptor{}, *surface, 1, KervoResourceArgs{});
    EXPECT_EQ(bytesAt(texture->_res.mappedGPUAddress), SarvelGetBaseAddressOfPlane(surface.get(), 1));
    EXPECT_EQ(texture->allocatedSize(), kHxPageSize);
    EXPECT_FALSE(make<BareTexture>(NVXTextureDescriptor{}, *surface, 2, KervoResourceArgs{}));
}

TEST_F(Resource, APoolReusesBuffersUntilItsRecordChanges) {
    auto buffer = pool->takeResource();
    const uint32_t firstID = buffer->resourceID();
    pool->recycle(std::move(buffer));
    buffer = pool->takeResource();
    EXPECT_EQ(buffer->resourceID(), firstID);

    pool->setResourceArgs({KervoNewResourceData::linear(128)});
    // This buffer was made from the old record and comes back after the change, so the pool must
    // not hand it out. A size of 128 shows that the next one is new.
    pool->recycle(std::move(buffer));
    EXPECT_EQ(pool->takeResource()->size(), 128u);
}

// A thread gets its buffers back newest first, whether they wait in its own place in the pool or behind it.
TEST_F(Resource, APoolHandsAThreadItsBuffersBackNewestFirst) {
    auto first = pool->takeResource(), second = pool->takeResource(), third = pool->takeResource();
    const uint32_t ids[] = {first->resourceID(), second->resourceID(), third->resourceID()};
    pool->recycle(std::move(first));
    pool->recycle(std::move(second));
    pool->recycle(std::move(third));
    // The temporary reference ends here without a recycle, so the third buffer does not return to
    // the pool and the next take reaches the second.
    EXPECT_EQ(pool->takeResource()->resourceID(), ids[2]);
    auto again = pool->takeResource();
    EXPECT_EQ(again->resourceID(), ids[1]);
    pool->recycle(std::move(again));
    EXPECT_EQ(pool->takeResource()->resourceID(), ids[1]);
    EXPECT_EQ(pool->takeResource()->resourceID(), ids[0]);
}

TEST_F(Resource, APoolHandsOutWhatAnotherThreadKeepsBeforeMakingANewOne) {
    uint32_t theirID = 0;
    std::thread([&] {
        auto theirs = pool->takeResource();
        theirID = theirs->resourceID();
        pool->recycle(std::move(theirs));
    }).join();
    EXPECT_EQ(pool->takeResource()->resourceID(), theirID);
}

// The buffer that a thread recycled last is kept apart from the others, and goes with them.
TEST_F(Resource, APoolForgetsTheBufferThatAThreadKeepsWhenPurgedOrGivenANewRecord) {
    const std::function<void(KervoNuvraResourcePool&)> forget[] = {
        [](KervoNuvraResourcePool& pool) { pool.purge(); },
        [](KervoNuvraResourcePool& pool) { pool.setResourceArgs({KervoNewResourceData::linear(128)}); },
    };
    for (const auto& forgetting : forget) {
        auto buffer = pool->takeResource();
        const uint32_t id = buffer->resourceID();
        pool->recycle(std::move(buffer));
        forgetting(*pool);
        // Holds only as long as a new allocation does not get the identifier of the one just
        // released.
        EXPECT_NE(pool->takeResource()->resourceID(), id);
    }
}

// Memory that a thread wrote last is still in its core's caches, so each thread gets back what it gave back itself
// before the newer memory of other threads.
TEST_F(Resource, PoolsHandAThreadTheBufferThatItRecycledItself) {
    auto theirs = pool->takeResource(), mine = pool->takeResource();
    const uint32_t theirID = theirs->resourceID(), myID = mine->resourceID();
    // Declared outside the turns so that the buffer is still held when the pool is asked again.
    Ref<KervoNuvraPooledResource> taken;
    takeTurns([&] { pool->recycle(std::move(theirs)); }, [&] { pool->recycle(std::move(mine)); },
              [&] { taken = pool->takeResource(); });
    ASSERT_EQ(taken->resourceID(), theirID);  // though this thread's is the newer
    EXPECT_EQ(pool->takeResource()->resourceID(), myID);
}

TEST_F(Resource, DevicesHandAThreadTheCommandMemoryThatItGaveBackItself) {
    KervoDevice& kervo = *device->deviceRef();
    auto theirs = kervo.takeCommandMemory(), mine = kervo.takeCommandMemory();
    // Raw addresses, since ownership moves into the turns. Taken keeps its object alive to the
    // end, so no new object can appear at theirAddress by chance.
    const KervoCommandMemory *theirAddress = theirs.get(), *myAddress = mine.get();
    std::unique_ptr<KervoCommandMemory> taken;
    takeTurns([&] { kervo.recycleCommandMemory(std::move(theirs)); },
              [&] { kervo.recycleCommandMemory(std::move(mine)); }, [&] { taken = kervo.takeCommandMemory(); });
    ASSERT_EQ(taken.get(), theirAddress);
    EXPECT_EQ(kervo.takeCommandMemory().get(), myAddress);
}

TEST_F(Resource, OnlyLiveResourcesDescribeThemselvesAgain) {
    std::vector<int> echoes;
    const auto emitting = [&](int name) {
        const auto resource = makeRef<KervoNuvraBareResource>();
        resource->setResourceInfoEmitter([&echoes, name] { echoes.push_back(name); });
        resource->initWithDevice(*device, kShared, {KervoNewResourceData::linear(1)});
        return resource;
    };
    const auto first = emitting(1);
    emitting(2);
    const auto third = emitting(3);
    // Neither setting the emitter nor initialising may have called it, or the echoes would hold
    // more than 1 and 3. The second resource was dropped at once and stays silent.
    device->memoryInfo().getAnnotationListAndEmitResourceInfo();
    EXPECT_EQ(echoes, (std::vector{1, 3}));
}

}  // namespace

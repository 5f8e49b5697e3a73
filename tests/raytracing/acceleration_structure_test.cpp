/*
 * Checks how acceleration structures are created from a device, a buffer, a heap or another
 * structure, and how each is entered in its device's table. The fixture's helpers tie the two
 * sides together: entryOf reads the 64-bit table entry at a structure's resource index, and
 * bufferAddressOf gives the GPU address that the entry should hold. Indices are shared by the
 * software, hardware and heap forms, start at 1 and return to the table when a structure is
 * released, so the tests hold references for as long as an index must stay taken. The last tests
 * work out the sizes for descriptors and place such structures in heaps.
 */
#include <set>

#include <gmock/gmock.h>

#include <nuvra/device.h>
#include <nuvra/heap.h>

#include "device/core/zvka_state_pools.h"
#include "raytracing/zvka_acceleration_structure.h"
#include "testing/device_fixture.h"

namespace {

using Software = ZVKW9XFamilyRayTracingAccelerationStructureSW;
using Hardware = ZVKW9XFamilyRayTracingAccelerationStructure;

class AccelerationStructureTest : public Testing::DeviceFixture {
protected:
    ZVK::Mempool& pool() { return ZVK::accelerationStructurePool(device()); }
    uint64_t entryOf(const NVXAccelerationStructure& structure) {
        return pool().read<uint64_t>(static_cast<uint32_t>(structure.resourceIndex()));
    }
    // The cast is unchecked, so it may be given only structures that really derive from
    // KervoNuvraAccelerationStructure, as those made by the device and its heaps here do.
    static const KervoNuvraAccelerationStructure& backed(const NVXAccelerationStructure& structure) {
        return static_cast<const KervoNuvraAccelerationStructure&>(structure);
    }
    static uint64_t bufferAddressOf(const NVXAccelerationStructure& structure) {
        return backed(structure).backingBuffer()->gpuAddress();
    }
};

TEST_F(AccelerationStructureTest, DeviceStructuresGetDistinctIndicesWhoseEntriesNameTheirBuffers) {
    const Ref<NVXAccelerationStructure> first = device().newAccelerationStructureWithSize(1000);
    const Ref<NVXAccelerationStructure> second = device().newAccelerationStructureWithSize(4096);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->resourceIndex(), 0u);
    EXPECT_NE(second->resourceIndex(), 0u);
    EXPECT_NE(first->resourceIndex(), second->resourceIndex());
    EXPECT_NE(bufferAddressOf(*first), bufferAddressOf(*second));
    // The table entry, the unique identifier and the address of the backing buffer must all be the
    // same number, and the buffer is private when no storage mode is asked for.
    for (const auto* structure : {first.get(), second.get()}) {
        EXPECT_EQ(entryOf(*structure), bufferAddressOf(*structure));
        EXPECT_EQ(structure->accelerationStructureUniqueIdentifier(), bufferAddressOf(*structure));
        EXPECT_EQ(backed(*structure).backingBuffer()->storageMode(), NVXStorageMode::Private);
    }
    EXPECT_EQ(first->size(), 1000u);
    EXPECT_EQ(second->size(), 4096u);
}

TEST_F(AccelerationStructureTest, EntriesSurviveTheTableGrowing) {
    std::vector<Ref<NVXAccelerationStructure>> structures;
    for (int i = 0; i < 40; ++i) structures.push_back(device().newAccelerationStructureWithSize(256));
    // Forty live structures and index 0, which is not given out, need at least 41 entries.
    EXPECT_GE(pool().count(), 41u);
    std::set<uint64_t> indices;
    // The entries are read only after the last structure is made, so one lost while the table grew
    // would show up here. Keeping all the references also stops an index from being used twice.
    for (const auto& structure : structures) {
        ASSERT_TRUE(structure);
        indices.insert(structure->resourceIndex());
        EXPECT_EQ(entryOf(*structure), bufferAddressOf(*structure));
        EXPECT_EQ(structure->accelerationStructureUniqueIdentifier(), bufferAddressOf(*structure));
    }
    EXPECT_EQ(indices.size(), structures.size());
    EXPECT_FALSE(indices.contains(0));
}

TEST_F(AccelerationStructureTest, FreedIndicesReturnAndSuppliedOnesDoNot) {
    const uint64_t reserved[] = {5};
    // Index 5 is set aside for the caller before anything is created. The automatic indices then
    // run from 1 to 4 and have to step over it.
    device().reserveResourceIndicesForResourceType(NVXResourceType::AccelerationStructure, reserved);

    Ref<NVXAccelerationStructure> supplied = device().newAccelerationStructureWithSize(256, 5);
    ASSERT_TRUE(supplied);
    EXPECT_EQ(supplied->resourceIndex(), 5u);
    EXPECT_EQ(entryOf(*supplied), bufferAddressOf(*supplied));

    std::vector<Ref<NVXAccelerationStructure>> low;
    for (uint64_t expected = 1; expected <= 4; ++expected) {
        low.push_back(device().newAccelerationStructureWithSize(256));
        EXPECT_EQ(low.back()->resourceIndex(), expected);
    }
    // The release must come first. Assigning the new structure straight over the old one would
    // create it while index 2 was still taken, and it would get another index.
    low[1] = nullptr;
    low[1] = device().newAccelerationStructureWithSize(256);
    EXPECT_EQ(low[1]->resourceIndex(), 2u);

    supplied = nullptr;
    const Ref<NVXAccelerationStructure> next = device().newAccelerationStructureWithSize(256);
    // Index 5 has been released, but it was supplied by the caller, so the table does not hand it
    // out and goes on to 6.
    EXPECT_EQ(next->resourceIndex(), 6u);
}

TEST_F(AccelerationStructureTest, IndexBeyondTheTableIsRefusedWithNothingWritten) {
    // Growing the table first gives it a count to test against; the index equal to that count is
    // the first one outside.
    ASSERT_TRUE(pool().growToInitialCount());
    const uint32_t count = pool().count();
    EXPECT_FALSE(device().newAccelerationStructureWithSize(256, count));
    // Cut to 32 bits this index would be 0, so it is refused only if the range check looks at the
    // full 64-bit value.
    EXPECT_FALSE(device().newAccelerationStructureWithSize(256, uint64_t{1} << 32));
    EXPECT_EQ(pool().count(), count);
    // The refused requests must have taken no index either, as a mark still at 0 shows.
    EXPECT_EQ(pool().highWaterMark(), 0u);

    const Ref<NVXBuffer> buffer = device().newBufferWithLength(1024, {});
    EXPECT_FALSE(device().newAccelerationStructureWithBuffer(buffer.get(), 0, count + 7));
    EXPECT_FALSE(device().newAccelerationStructureWithBuffer(nullptr, 0));
    // A caller's index inside the table is used as it stands, and the table never hands it out again.
    const Ref<NVXAccelerationStructure> inside = device().newAccelerationStructureWithBuffer(buffer.get(), 0, 9);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->resourceIndex(), 9u);
    std::vector<Ref<NVXAccelerationStructure>> later;
    // Twelve structures are enough for the automatic indices to pass 9: with 9 left out they run
    // from 1 to 13.
    for (int i = 0; i < 12; ++i) {
        later.push_back(device().newAccelerationStructureWithSize(256));
        ASSERT_TRUE(later.back());
        EXPECT_NE(later.back()->resourceIndex(), 9u);
    }
    EXPECT_EQ(entryOf(*inside), buffer->gpuAddress());
}

// Each device has a table of its own: the second device's first structure takes index 1 too, and writes nothing into
// the first device's table.
TEST_F(AccelerationStructureTest, EachDeviceIndexesItsOwnStructures) {
    // This reference keeps the first device alive after createDevice, from which point device()
    // and pool() answer for the second one. It is declared before the structure made on that
    // device, so it is released after it.
    const Ref<NVXDevice> first(&device());
    const Ref<NVXAccelerationStructure> onFirst = first->newAccelerationStructureWithSize(256);
    NVXDevice* const second = createDevice();
    ASSERT_TRUE(onFirst && second && second != first.get());
    const Ref<NVXAccelerationStructure> onSecond = second->newAccelerationStructureWithSize(256);
    ASSERT_TRUE(onSecond);
    EXPECT_EQ(onFirst->resourceIndex(), 1u);
    EXPECT_EQ(onSecond->resourceIndex(), 1u);
    ZVK::Mempool& firstPool = ZVK::accelerationStructurePool(*first);
    EXPECT_NE(&firstPool, &pool());
    // Both structures have index 1, so if the two devices shared a table, the second entry would
    // have replaced the first.
    EXPECT_EQ(firstPool.read<uint64_t>(1), bufferAddressOf(*onFirst));
    EXPECT_EQ(pool().read<uint64_t>(1), bufferAddressOf(*onSecond));
}

TEST_F(AccelerationStructureTest, BufferStructureEntryLeavesOutTheOffsetAndSizeIsTheWholeBuffer) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(4096, {});
    const Ref<NVXAccelerationStructure> structure = device().newAccelerationStructureWithBuffer(buffer.get(), 512);
    ASSERT_TRUE(structure);
    EXPECT_EQ(backed(*structure).bufferOffset(), 512u);
    EXPECT_EQ(backed(*structure).backingBuffer(), buffer.get());
    // The entry is the start of the buffer, not the start plus 512. The offset can be read only
    // from the structure itself, and the size is not reduced by it.
    EXPECT_EQ(entryOf(*structure), buffer->gpuAddress());
    EXPECT_EQ(structure->accelerationStructureUniqueIdentifier(), buffer->gpuAddress());
    EXPECT_EQ(structure->size(), 4096u);
    // The base class refuses an offset past the buffer, and the index goes back.
    EXPECT_FALSE(device().newAccelerationStructureWithBuffer(buffer.get(), 4096));
    const Ref<NVXAccelerationStructure> next = device().newAccelerationStructureWithSize(256);
    EXPECT_EQ(next->resourceIndex(), structure->resourceIndex() + 1);
}

TEST_F(AccelerationStructureTest, AllocationDescriptorChoosesStorageAndIndex) {
    // Without forceResourceIndex the descriptor's 12 is ignored, and the structure takes the first
    // free index, 1.
    const Ref<NVXAccelerationStructure> shared = device().newAccelerationStructureWithSize(
        512, {.storageMode = NVXStorageMode::Shared, .forceResourceIndex = false, .resourceIndex = 12});
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->resourceIndex(), 1u);
    EXPECT_EQ(backed(*shared).backingBuffer()->storageMode(), NVXStorageMode::Shared);
    const Ref<NVXAccelerationStructure> forced =
        device().newAccelerationStructureWithSize(512, {.forceResourceIndex = true, .resourceIndex = 12});
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->resourceIndex(), 12u);
    // The second descriptor names no storage mode, and private is what it gets.
    EXPECT_EQ(backed(*forced).backingBuffer()->storageMode(), NVXStorageMode::Private);
}

TEST_F(AccelerationStructureTest, StructureFromAnotherSharesItsMemoryWithAnIndexOfItsOwn) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(2048, {});
    const Ref<NVXAccelerationStructure> source = device().newAccelerationStructureWithBuffer(buffer.get(), 256);
    auto copy = makeRef<Software>();
    // The new structure takes over the buffer, the offset and the size, but gets an index and a
    // table entry of its own. Both entries then hold the same address.
    ASSERT_TRUE(copy->initWithDevice(device(), backed(*source)));
    EXPECT_NE(copy->resourceIndex(), source->resourceIndex());
    EXPECT_EQ(copy->backingBuffer(), buffer.get());
    EXPECT_EQ(copy->bufferOffset(), 256u);
    EXPECT_EQ(copy->size(), 2048u);
    EXPECT_EQ(entryOf(*copy), buffer->gpuAddress());
}

TEST_F(AccelerationStructureTest, HardwareStructureIsPrivateAlignedAndNamedByItsAddress) {
    auto structure = makeRef<Hardware>();
    ASSERT_TRUE(structure->initWithDevice(device(), 3000));
    const KervoNuvraBuffer& buffer = *structure->backingBuffer();
    EXPECT_EQ(buffer.storageMode(), NVXStorageMode::Private);
    // The length of 3000 is no multiple of 256, so the size is reported as asked while the address
    // is aligned.
    EXPECT_EQ(buffer.gpuAddress() % 256, 0u);
    EXPECT_EQ(structure->size(), 3000u);
    EXPECT_EQ(structure->impl().buffer.gpuAddress, buffer.gpuAddress());
    EXPECT_EQ(structure->accelerationStructureUniqueIdentifier(), buffer.gpuAddress());
    EXPECT_EQ(entryOf(*structure), buffer.gpuAddress());
    EXPECT_FALSE(structure->impl().bvh_state_heap_allocation.directly_assigned);

    const Ref<NVXBuffer> shared = device().newBufferWithLength(1024, {});
    auto over = makeRef<Hardware>();
    // The length is passed in here, so the structure reports 800 and not the buffer's 1024. The
    // structures made by newAccelerationStructureWithBuffer report the whole buffer instead.
    ASSERT_TRUE(over->initWithBuffer(*shared, device(), 800, 0));
    EXPECT_EQ(over->impl().buffer.cpuAddress, shared->contents());
    EXPECT_EQ(over->size(), 800u);
    EXPECT_NE(over->resourceIndex(), structure->resourceIndex());
}

TEST_F(AccelerationStructureTest, PrivatePlacementHeapsHoldStructures) {
    const auto heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Placement, .size = 64 * 1024, .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(heap);
    const Ref<NVXAccelerationStructure> structure = heap->newAccelerationStructureWithSize(1000, 4096);
    ASSERT_TRUE(structure);
    const KervoNuvraBuffer& buffer = *backed(*structure).backingBuffer();
    // The offset in the heap belongs to the buffer. The structure starts at the beginning of that
    // buffer, so its own offset is 0 and its entry is the buffer's address.
    EXPECT_EQ(buffer.heapOffset(), 4096u);
    EXPECT_EQ(buffer.length(), 1000u);
    EXPECT_EQ(backed(*structure).bufferOffset(), 0u);
    EXPECT_EQ(entryOf(*structure), buffer.gpuAddress());

    // The offset and size would fit into the 64 KiB heap, so it is the index 1000 that gets this
    // refused. The next request differs in its offset and in an index inside the table.
    EXPECT_FALSE(heap->newAccelerationStructureWithSize(256, 16384, 1000));
    const Ref<NVXAccelerationStructure> indexed = heap->newAccelerationStructureWithSize(256, 8192, 3);
    ASSERT_TRUE(indexed);
    EXPECT_EQ(indexed->resourceIndex(), 3u);
    EXPECT_FALSE(heap->newAccelerationStructureWithSize(256));  // a placement heap takes only the forms with an offset

    const auto shared = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Placement, .size = 64 * 1024, .resourceOptions = NVXResourceOptions::StorageModeShared});
    // A shared heap is refused even with a valid offset: structures go only into private heaps.
    EXPECT_FALSE(shared->newAccelerationStructureWithSize(1000, 0));
    // The size is returned as given, not rounded up to the alignment of 256.
    EXPECT_EQ(device().heapAccelerationStructureSizeAndAlignWithSize(1000), (NVXSizeAndAlign{1000, 256}));
}

TEST_F(AccelerationStructureTest, AutomaticHeapStructuresShareTheDevicesIndices) {
    // This structure takes an index first, so that one handed out for the heap would collide with
    // it if heaps counted separately.
    const Ref<NVXAccelerationStructure> onDevice = device().newAccelerationStructureWithSize(256);
    const auto heap =
        device().newHeapWithDescriptor({.size = 64 * 1024, .resourceOptions = NVXResourceOptions::StorageModePrivate});
    const Ref<NVXAccelerationStructure> inHeap = heap->newAccelerationStructureWithSize(2000);
    ASSERT_TRUE(inHeap);
    EXPECT_EQ(backed(*inHeap).backingBuffer()->heap(), heap.get());
    EXPECT_NE(inHeap->resourceIndex(), 0u);
    EXPECT_NE(inHeap->resourceIndex(), onDevice->resourceIndex());
    EXPECT_EQ(entryOf(*inHeap), bufferAddressOf(*inHeap));
    EXPECT_FALSE(heap->newAccelerationStructureWithSize(256, 0));  // an automatic heap places by itself

    const auto shared =
        device().newHeapWithDescriptor({.size = 64 * 1024, .resourceOptions = NVXResourceOptions::StorageModeShared});
    EXPECT_FALSE(shared->newAccelerationStructureWithSize(256));
}

// Two geometries of 3 and 2 triangles: five leaves under four inner nodes of two boxes and two links each.
NVXAccelerationStructureDescriptor fiveTriangles(NVXAccelerationStructureUsage usage = {}) {
    NVXAccelerationStructureDescriptor descriptor{.usage = usage};
    // A tree with two links in each inner node has one inner node fewer than it has leaves, which
    // is why 3 + 2 leaves need four.
    descriptor.geometryDescriptors = {{.primitiveCount = 3}, {.primitiveCount = 2}};
    return descriptor;
}

TEST_F(AccelerationStructureTest, RuntimeSizesCountLeavesInnerNodesAndKeyframes) {
    using Kind = NVXAccelerationStructureDescriptor::Kind;
    struct Row {
        const char* what;
        NVXAccelerationStructureDescriptor descriptor;
        NVXAccelerationStructureSizes sizes;
    };
    NVXAccelerationStructureDescriptor motion = fiveTriangles();
    motion.geometryDescriptors = {{.primitiveCount = 2}};
    motion.motionKeyframeCount = 2;
    // Instances count as leaves like triangles: three need two inner nodes, so 128 + 2 x 2 x 32 +
    // 3 x 16 = 304, with scratch 3 x 36 + 2 x 8 = 124. The indirect row is sized by its maximum of
    // 1 and not by its count of 9: 128 + 16 = 144, with scratch 36 and no inner node. An empty
    // descriptor leaves the fixed 128.
    const Row rows[] = {
        // 128 + 4 x 2 x (24 + 8) + 5 x 16; scratch 5 x 36 + 4 x 8, and a refit counter per inner node
        {"triangles", fiveTriangles(), {464, 212, 0}},
        {"refittable", fiveTriangles(NVXAccelerationStructureUsage::Refit), {464, 212, 16}},
        // one inner node with two boxes per keyframe: 128 + 2 x (48 + 8) + 2 x 16
        {"two keyframes", motion, {272, 80, 0}},
        {"instances", {.kind = Kind::Instance, .instanceCount = 3}, {304, 124, 0}},
        {"indirect instances",
         {.kind = Kind::IndirectInstance, .instanceCount = 9, .maxInstanceCount = 1},
         {144, 36, 0}},
        {"empty", {}, {128, 0, 0}},
    };
    for (const Row& row : rows) {
        // Names the row in a failure message, since the comparison has the same source line for
        // every row.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(device().accelerationStructureSizesWithDescriptor(row.descriptor), row.sizes);
    }
    // A heap needs just the first of the three sizes, the 464 bytes of the structure itself;
    // scratch and refit memory are not part of it.
    EXPECT_EQ(device().heapAccelerationStructureSizeAndAlignWithDescriptor(fiveTriangles()),
              (NVXSizeAndAlign{464, 256}));
}

TEST_F(AccelerationStructureTest, HeapsSizeDescriptorStructuresByTheDevice) {
    const auto placement = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Placement, .size = 64 * 1024, .resourceOptions = NVXResourceOptions::StorageModePrivate});
    const Ref<NVXAccelerationStructure> placed =
        placement->newAccelerationStructureWithDescriptor(fiveTriangles(), 4096);
    ASSERT_TRUE(placed);
    EXPECT_EQ(backed(*placed).backingBuffer()->heapOffset(), 4096u);
    // The heap has to get this length from the descriptor, because the caller passes only the
    // offset.
    EXPECT_EQ(backed(*placed).backingBuffer()->length(), 464u);
    EXPECT_EQ(placed->size(), 464u);
    EXPECT_EQ(entryOf(*placed), bufferAddressOf(*placed));
    // The two heap types take opposite forms: a placement heap refuses a descriptor without an
    // offset, and the automatic heap below refuses one with an offset.
    EXPECT_FALSE(placement->newAccelerationStructureWithDescriptor(fiveTriangles()));

    const auto automatic =
        device().newHeapWithDescriptor({.size = 64 * 1024, .resourceOptions = NVXResourceOptions::StorageModePrivate});
    const Ref<NVXAccelerationStructure> inHeap = automatic->newAccelerationStructureWithDescriptor(fiveTriangles());
    ASSERT_TRUE(inHeap);
    EXPECT_EQ(backed(*inHeap).backingBuffer()->heap(), automatic.get());
    EXPECT_EQ(inHeap->size(), 464u);
    EXPECT_FALSE(automatic->newAccelerationStructureWithDescriptor(fiveTriangles(), 0));

    const auto shared = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Placement, .size = 64 * 1024, .resourceOptions = NVXResourceOptions::StorageModeShared});
    EXPECT_FALSE(shared->newAccelerationStructureWithDescriptor(fiveTriangles(), 0));
}

}  // namespace

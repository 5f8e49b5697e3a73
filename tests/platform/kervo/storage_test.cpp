/*
 * Tests the storage behind a command buffer: the resource list of a command, the merging of one
 * storage into another, pool buffers and residency sets. A command runs from beginSegment to
 * endSegment; entries added in between belong to it, and describe turns the segments into a
 * submission whose usages the tests compare. A refused entry or a failed pool buffer sets validity
 * to 0, and a new segment makes it nonzero again. Memory goes back when a storage is destroyed, so
 * several tests reset one and look at what is handed out next.
 */
#include "tests/platform/kervo/kervo_fixture.h"

namespace {

class Storage : public KervoFixture {
protected:
    Ref<KervoNuvraCommandBufferStorage> newStorage() {
        return makeRef<KervoNuvraCommandBufferStorage>(*device, device->hwResourcePoolTable(), true);
    }
    void begin() { storage->beginSegment(storage->reserveKernelCommandSpace(200)); }
    uint32_t add(const Ref<BareBuffer>& buffer, uint32_t usage = 1) { return list.add(buffer->_res.info, usage); }

    // The usage of each resource identifier, command by command.
    using Lists = std::vector<std::map<uint32_t, uint32_t>>;
    Lists submittedLists() {
        HxSubmission submission;
        storage->describe(submission);
        Lists lists;
        for (const HxSegment& segment : submission.segments) {
            auto& usages = lists.emplace_back();
            for (const HxListedResource& listed : segment.resources) {
                // Fails if a command lists the same identifier twice, which a plain assignment
                // into the map would hide.
                EXPECT_TRUE(usages.emplace(listed.resourceID(), listed.usage).second);
            }
        }
        return lists;
    }

    Ref<KervoNuvraCommandBufferStorage> storage = newStorage();
    // Refers into the first storage, so it has to be declared after it and must not be used once a
    // test has reset or replaced storage.
    KervoResourceList& list = *storage->kernelResourceList;
    const Ref<BareBuffer> a = newBuffer(), b = newBuffer(), c = newBuffer();
};

TEST_F(Storage, EachCommandListsAnAllocationOnceWithAllItsUsages) {
    begin();
    EXPECT_EQ(add(a, 1), 0u);
    EXPECT_EQ(add(b, 128), 1u);
    // The repeat finds entry 0 and adds its bits: 1 | 12 = 13. The null resource below adds no
    // entry.
    EXPECT_EQ(add(a, 12), 0u);
    list.add(kKervoNullResourceInfo, 1);
    storage->endSegment();
    begin();
    EXPECT_EQ(add(b, 2), 0u);
    storage->endSegment();
    EXPECT_EQ(submittedLists(), (Lists{{{a->resourceID(), 13}, {b->resourceID(), 128}}, {{b->resourceID(), 2}}}));
}

TEST_F(Storage, LongListsFindTheirRepeats) {
    std::vector<Ref<BareBuffer>> buffers(300);
    for (auto& buffer : buffers) buffer = newBuffer();
    for (int command = 0; command < 2; ++command) {
        begin();
        for (uint32_t i = 0; i < 600; ++i) {
            ASSERT_EQ(add(buffers[i % 300]), i % 300);
            storage->apiResourceList->add(buffers[i % 300].get());
        }
        storage->endSegment();
        // In the reverse order an index left over from the first command would be wrong. The API
        // list spans both commands and still counts 300 objects.
        std::reverse(buffers.begin(), buffers.end());
    }
    EXPECT_EQ(storage->apiResourceList->count(), 300u);
}

TEST_F(Storage, AFullListRefusesNewEntriesUntilTheNextCommand) {
    kernel.setResourceListCapacity(2);
    begin();
    add(a);
    add(b);
    EXPECT_EQ(list.freeCount(), 0u);
    // A repeat needs no new entry, so a full list still takes it and stays valid.
    EXPECT_EQ(add(a), 0u);
    EXPECT_NE(list.validity, 0u);

    ASSERT_TRUE(storage->allocResourceAtIndex(0));
    EXPECT_EQ(list.add(storage->resourceInfo[0].resource->_res.info, 1), kKervoResourceListFull);
    EXPECT_EQ(list.validity, 0u);
    storage->endSegment();

    begin();
    EXPECT_NE(list.validity, 0u);
    EXPECT_EQ(add(c), 0u);
}

TEST_F(Storage, AMergeAddsAllOrNothing) {
    const auto follower = newStorage();
    encodeCommand(*follower, {a.get(), b.get()});
    encodeCommand(*follower, {b.get(), c.get()});

    kernel.setResourceListCapacity(2);
    begin();
    add(a, 2);
    // The follower's two commands name a, b and c together. That is one more than the capacity of
    // 2, so nothing is added; its first command alone, a and b, fits.
    EXPECT_FALSE(KervoResourceListMergeLists(storage.get(), follower.get()));
    EXPECT_EQ(list.count(), 1u);
    EXPECT_NE(list.validity, 0u);
    EXPECT_TRUE(KervoResourceListMerge(storage.get(), follower.get(), follower->segments()[0]));
    storage->endSegment();

    // With no segment open the merge goes into the last command, which may then hold three entries
    // despite the capacity of 2. For a the usages join to 2 | 1 = 3.
    EXPECT_TRUE(KervoResourceListMergeLists(storage.get(), follower.get()));
    EXPECT_EQ(submittedLists(), (Lists{{{a->resourceID(), 3}, {b->resourceID(), 1}, {c->resourceID(), 1}}}));
}

// A residency set is one entry, keyed apart from every allocation: repeats add their usage, a full list refuses it, a
// merge counts it, and sets merged after the last command stay apart there.
TEST_F(Storage, AResidencySetTakesOneEntryOfTheList) {
    HxAddressSpace& space = device->deviceRef()->addressSpace();
    const auto first = makeRef<HxResourceGroup>(space), second = makeRef<HxResourceGroup>(space);
    const auto third = makeRef<HxResourceGroup>(space);
    kernel.setResourceListCapacity(3);
    begin();
    add(a);
    EXPECT_EQ(list.addResidencySet(*first, 21), 1u);
    EXPECT_EQ(list.addResidencySet(*second, 21), 2u);
    EXPECT_EQ(list.addResidencySet(*first, 1), 1u);
    EXPECT_EQ(list.addResidencySet(*third, 21), kKervoResourceListFull);
    EXPECT_EQ(list.validity, 0u);
    storage->endSegment();

    const auto follower = newStorage();
    follower->beginSegment(follower->reserveKernelCommandSpace(200));
    follower->kernelResourceList->addResidencySet(*second, 4);
    follower->kernelResourceList->addResidencySet(*third, 21);
    follower->endSegment();
    kernel.setResourceListCapacity(2);
    begin();
    list.addResidencySet(*third, 1);
    // Second takes the last free entry and third joins the one it has, 1 | 21 = 21, so the merge
    // fits and leaves the list full.
    EXPECT_TRUE(KervoResourceListMergeLists(storage.get(), follower.get()));
    EXPECT_EQ(list.addResidencySet(*first, 1), kKervoResourceListFull);
    storage->endSegment();
    const auto late = newStorage();
    late->beginSegment(late->reserveKernelCommandSpace(200));
    late->kernelResourceList->addResidencySet(*first, 2);
    late->endSegment();
    EXPECT_TRUE(KervoResourceListMergeLists(storage.get(), late.get()));

    const uint32_t a1 = a->resourceID(), s1 = first->resourceID(), s2 = second->resourceID(), s3 = third->resourceID();
    EXPECT_EQ(submittedLists(), (Lists{{{a1, 1}, {s1, 21}, {s2, 21}}, {{s3, 21}, {s2, 4}, {s1, 2}}}));
}

TEST_F(Storage, PoolBuffersAreNotReusedWhileAStorageLinksIntoThem) {
    auto follower = newStorage();
    follower->allocResourceAtIndex(0);
    // A copy, because the next call replaces the entry while the buffer still belongs to the
    // storage.
    const KervoNuvraCommandBufferResourceInfo replaced = follower->resourceInfo[0];
    follower->allocResourceAtIndex(0);
    const uint64_t current = follower->resourceInfo[0].gpuBase;
    EXPECT_EQ(replaced.cpuEnd - replaced.cpuCurrent, 64);
    // The merge must pass on the hold on both buffers, the replaced one too, or destroying the
    // follower would return them to the pool.
    KervoResourceListMergeLists(storage.get(), follower.get());
    follower.reset();

    EXPECT_EQ(bytesAt(replaced.gpuBase, 64), replaced.cpuBase);
    const auto other = pool->takeResource();
    EXPECT_NE(other->gpuAddress(), replaced.gpuBase);
    EXPECT_NE(other->gpuAddress(), current);
    storage.reset();
    EXPECT_EQ(pool->takeResource()->gpuAddress(), current);
}

// A narrowed class starts with a buffer that earlier commands seem to have filled. A buffer taken to replace the
// class's buffer comes whole, as growth counts on, and the narrowing waits for the next buffer that starts the class.
TEST_F(Storage, OnlyTheBufferThatStartsAClassIsNarrowed) {
    const auto freeBytes = [](const KervoNuvraCommandBufferStorage& s) {
        return s.resourceInfo[0].cpuEnd - s.resourceInfo[0].cpuCurrent;
    };
    kernel.narrowPoolClassBuffer(0, 16);
    ASSERT_TRUE(storage->allocResourceAtIndex(0));
    EXPECT_EQ(freeBytes(*storage), 16);
    // This request arrives when the class already has a buffer, so it stays pending through the
    // replacement and applies to the next storage.
    kernel.narrowPoolClassBuffer(0, 16);
    ASSERT_TRUE(storage->allocResourceAtIndex(0));
    EXPECT_EQ(freeBytes(*storage), kPoolBufferSize);
    const auto next = newStorage();
    ASSERT_TRUE(next->allocResourceAtIndex(0));
    EXPECT_EQ(freeBytes(*next), 16);
    ASSERT_TRUE(next->allocResourceAtIndex(0));
    EXPECT_EQ(freeBytes(*next), kPoolBufferSize);
}

TEST_F(Storage, APoolWithoutMemoryFailsTheCommand) {
    begin();
    kernel.failAllocation(1);
    EXPECT_FALSE(storage->allocResourceAtIndex(0));
    EXPECT_EQ(storage->resourceInfo[0].resource, nullptr);
    EXPECT_EQ(list.validity, 0u);
    // One allocation was told to fail, yet the other class is refused too, so the failure stays
    // with the storage.
    EXPECT_FALSE(storage->allocResourceAtIndex(1));
}

TEST_F(Storage, GrowthMovesNothingAndReuseShowsNothing) {
    uint8_t* record = storage->reserveKernelCommandSpace(8);
    *record = 7;
    // Growing to over a megabyte must keep the address, since record is still in use.
    EXPECT_EQ(storage->reserveKernelCommandSpace(1 << 20), record + 8);
    EXPECT_EQ(*record, 7);
    EXPECT_EQ(storage->sidebandBuffer.start, nullptr);
    KervoNuvraCommandBufferStorageAllocSidebandBuffer(storage.get(), 16);
    EXPECT_GE(storage->sidebandBuffer.size(), 16u);
    add(a);

    // Reset before the new storage is made, so that the old memory is free to be used again and
    // leftovers would show: the 7, the sideband buffer and the entry for a.
    storage.reset();
    storage = newStorage();
    EXPECT_EQ(*storage->reserveKernelCommandSpace(8), 0);
    EXPECT_EQ(storage->sidebandBuffer.start, nullptr);
    EXPECT_EQ(storage->kernelResourceList->entryCount(), 0u);
}

TEST_F(Storage, ResidencySetsMergeWithoutRepeatsUpToTheLimit) {
    const auto follower = newStorage();
    const auto newSet = [&] { return make<BareResidencySet>(NVXResidencySetDescriptor{}, KervoResourceArgs{}); };
    for (int i = 0; i < 31; ++i) storage->useResidencySet(*newSet());
    follower->useResidencySet(*storage->residencySets[0]);
    follower->useResidencySet(*newSet());

    KervoNuvraResidencySetList merged = KervoNuvraResidencySetListCreate(storage.get());
    // 31 sets, one repeat and one new set make 32. The set added after this would be the 33rd and
    // is refused, and merged keeps its 32.
    EXPECT_TRUE(KervoNuvraCommandBufferStorageMergeResidencySetList(follower.get(), merged));
    follower->useResidencySet(*newSet());
    EXPECT_FALSE(KervoNuvraCommandBufferStorageMergeResidencySetList(follower.get(), merged));
    KervoNuvraCommandBufferStorageFinalizeResidencySetList(storage.get(), merged);
    EXPECT_EQ(storage->residencySets.size(), 32u);
}

}  // namespace

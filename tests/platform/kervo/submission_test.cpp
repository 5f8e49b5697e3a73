/*
 * Takes command buffers through encoding, commit and completion and checks what the kernel
 * receives, what stays alive meanwhile and how errors come back. A commit turns the storage of a
 * command buffer into a submission; where a test calls record, an observer keeps a copy. Holding
 * completions keeps committed work in flight, so that a test can drop references or write results,
 * and ending the hold lets the work finish before the call returns. Submit has its queue make the
 * command buffers, while Submit4 begins one with an allocator and then hands it to the queue.
 */
#include <cstring>
#include <thread>

#include "tests/platform/kervo/kervo_fixture.h"

namespace {

using Status = NVXCommandBufferStatus;

class Submit : public KervoFixture {
protected:
    // Must be called before the commits that a test wants to see. The copies outlive the
    // submission, but the debug buffer they refer to is still the one that the driver reads.
    void record() {
        kernel.setSubmissionObserver([this](const HxSubmission& submission) { submissions.push_back(submission); });
    }
    Ref<BareQueue> newQueue() { return make<BareQueue>(NVXCommandQueueDescriptor{}, KervoQueueArgs{.flags = 0x1F}); }
    Ref<BareCommandBuffer> newCommandBuffer(NVXCommandBufferDescriptor descriptor = {}) {
        return staticRefCast<BareCommandBuffer>(queue->commandBufferWithDescriptor(descriptor));
    }
    static Ref<BareEncoder> newEncoder(BareCommandBuffer& commandBuffer) {
        const auto encoder = makeRef<BareEncoder>();
        encoder->initWithCommandBuffer(commandBuffer);
        return encoder;
    }

    const Ref<BareQueue> queue = newQueue();
    std::vector<HxSubmission> submissions;
};

TEST_F(Submit, TheObserverSeesCommandsEventsAndArguments) {
    record();
    const auto event = make<KervoNuvraEvent>();
    const auto commandBuffer = newCommandBuffer();
    // The command buffer already exists, yet the submission shows this priority, so it must not be
    // fixed when the command buffer is made.
    queue->setGPUPriority(2, 5);
    encodeCommand(*commandBuffer->commandBufferStorage());
    commandBuffer->parkedEncoder = makeRef<BareEncoder>();
    commandBuffer->encodeSignalEvent(event.get(), 9);
    EXPECT_FALSE(commandBuffer->parkedEncoder);
    commandBuffer->commit();
    commandBuffer->commit();

    ASSERT_EQ(submissions.size(), 1u);
    const HxSubmission& submission = submissions[0];
    EXPECT_EQ(std::tuple(submission.args.priority, submission.args.priorityOffset, submission.queueFlags),
              std::tuple(2u, 5u, 0x1Fu));
    ASSERT_EQ(submission.segments.size(), 2u);
    EXPECT_TRUE(submission.segments[1].isKernelCommands);
    std::array<uint32_t, 6> words;
    // After the 200 bytes of the first command follows the signal record of 24 bytes. Its second
    // word is that length, and the value 9 fills the last two words, low word first.
    ASSERT_EQ(submission.commands.size(), 200 + sizeof words);
    std::memcpy(&words, &submission.commands[200], sizeof words);
    EXPECT_EQ(words, (std::array<uint32_t, 6>{3, 24, event->eventName(), 0, 9, 0}));
    EXPECT_EQ(event->signaledValue(), 9u);
}

TEST_F(Submit, WorkInFlightHoldsObjectsOnlyIfRetainedButAlwaysTheirMemory) {
    for (const bool retained : {true, false}) {
        auto buffer = newBuffer();
        const Weak<BareBuffer> weakBuffer = buffer;
        const uint64_t address = buffer->gpuAddress();
        auto commandBuffer = newCommandBuffer({.retainedReferences = retained});
        encodeCommand(*commandBuffer->commandBufferStorage(), {buffer.get()});
        // Starts as true, so the check after completion also fails if the handler never runs.
        bool heldAtCompletion = true;
        // References are dropped before the handlers run, so even a retained buffer is gone by
        // then.
        commandBuffer->addCompletedHandler([&](NVXCommandBuffer&) { heldAtCompletion = bool(weakBuffer.lock()); });

        kernel.holdCompletions(true);
        commandBuffer->commit();
        EXPECT_EQ(commandBuffer->status(), Status::Committed);
        commandBuffer.reset();
        buffer.reset();
        // The object lives on only if the command buffer retains it; its memory stays mapped in
        // both cases, since the commands may still use the address.
        EXPECT_EQ(bool(weakBuffer.lock()), retained);
        EXPECT_NE(bytesAt(address), nullptr);

        kernel.holdCompletions(false);
        EXPECT_FALSE(heldAtCompletion);
        EXPECT_EQ(bytesAt(address), nullptr);
    }
}

// What the driver keeps for the work stays until the work has completed, whether or not references are retained and
// whether or not the application still holds the command buffer, and no longer.
TEST_F(Submit, WorkInFlightHoldsWhatTheDriverKeptForIt) {
    for (const bool retained : {true, false}) {
        for (const bool letGo : {true, false}) {
            SCOPED_TRACE(testing::Message() << (retained ? "retained" : "unretained")
                                            << (letGo ? ", command buffer let go" : ", command buffer held"));
            auto kept = newBuffer();
            const Weak<BareBuffer> weakKept = kept;
            auto commandBuffer = newCommandBuffer({.retainedReferences = retained});
            encodeCommand(*commandBuffer->commandBufferStorage());
            // Moved in, so that the driver has the last strong reference and weakKept tells
            // exactly when it lets go.
            commandBuffer->commandBufferStorage()->keepUntilCompleted(std::move(kept));

            kernel.holdCompletions(true);
            commandBuffer->commit();
            if (letGo) commandBuffer.reset();
            EXPECT_TRUE(weakKept.lock());
            kernel.holdCompletions(false);
            EXPECT_FALSE(weakKept.lock());
        }
    }
}

TEST_F(Submit, AWaitHoldsBackItsQueueUntilAnotherSignals) {
    const auto event = device->newSharedEvent();
    const auto waiting = newCommandBuffer(), behind = newCommandBuffer();
    waiting->encodeWaitForEvent(event.get(), 2);
    waiting->commit();
    behind->commit();
    // The wait needs 2, so 1 does not end it, and behind, which has no wait of its own, stays
    // blocked in queue order.
    event->setSignaledValue(1);
    EXPECT_EQ(behind->status(), Status::Committed);

    // The signal has to come from another queue: on this one it would stand behind the wait that
    // it is meant to end.
    const auto signalling = newQueue()->commandBufferWithDescriptor({});
    signalling->encodeSignalEvent(event.get(), 2);
    signalling->commit();
    EXPECT_EQ(waiting->status(), Status::Completed);
    EXPECT_EQ(behind->status(), Status::Completed);
}

TEST_F(Submit, RefusedCommandsCompleteWithAnError) {
    const auto open = newCommandBuffer(), stray = newCommandBuffer(), unlucky = newCommandBuffer();
    open->beginSegment(open->commandBufferStorage()->reserveKernelCommandSpace(200));
    stray->commandBufferStorage()->reserveKernelCommandSpace(8);

    // Records whose headers do not fill their command exactly, or lie in the wrong kind of segment.
    const auto overlong = newCommandBuffer(), headerless = newCommandBuffer(), misplaced = newCommandBuffer(),
               hardwareForKernel = newCommandBuffer();
    // Size goes into the header of the record and bytes is what the command really covers, so the
    // two can be made to disagree.
    const auto command = [](BareCommandBuffer& commandBuffer, uint32_t kind, uint32_t size, uint32_t bytes) {
        KervoNuvraCommandBufferStorage& storage = *commandBuffer.commandBufferStorage();
        storage.beginSegment(writeRecord(storage, kind, size, bytes));
        storage.endSegment();
    };
    command(*overlong, 0x00010000, 400, 200);
    command(*headerless, 0x00010000, 4, 200);
    // Here the sizes agree, 16 and 16; the record is refused for its kind, which does not belong
    // in this sort of segment. The next case is the reverse, a 0x00010000 record among kernel
    // commands.
    command(*misplaced, 0x00010002, 16, 16);
    const uint8_t* kernelRecord = writeRecord(*hardwareForKernel->commandBufferStorage(), 0x00010000, 16);
    hardwareForKernel->commandBufferStorage()->beginKernelCommands(kernelRecord);
    hardwareForKernel->commandBufferStorage()->endKernelCommands(kernelRecord + 16);
    // Whole commands, but an encoder is still open: what it holds need not be in them.
    const auto encoding = newCommandBuffer();
    encodeCommand(*encoding->commandBufferStorage());
    const auto stillOpen = newEncoder(*encoding);

    // Unlucky has nothing wrong in it and is the last of the eight to be committed. Its error is
    // the one set here, so it carries the other code.
    kernel.failCall(8, kHxNoMemory);
    size_t index = 0;
    for (const auto& [commandBuffer, code] : {std::pair{open, kHxBadArgument},
                                              {stray, kHxBadArgument},
                                              {overlong, kHxBadArgument},
                                              {headerless, kHxBadArgument},
                                              {misplaced, kHxBadArgument},
                                              {hardwareForKernel, kHxBadArgument},
                                              {encoding, kHxBadArgument},
                                              {unlucky, kHxNoMemory}}) {
        SCOPED_TRACE(index++);
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        EXPECT_EQ(commandBuffer->status(), Status::Error);
        ASSERT_TRUE(commandBuffer->error());
        EXPECT_EQ(commandBuffer->error()->code(), code);
    }
}

TEST_F(Submit, AnEncoderOwnsItsCommandBufferOnlyWhileOpen) {
    auto commandBuffer = newCommandBuffer();
    const Weak<BareCommandBuffer> weak = commandBuffer;
    // Command buffer and open encoder now hold each other. Validating in this state counts as one
    // failure.
    const auto encoder = commandBuffer->parkedEncoder = newEncoder(*commandBuffer);
    EXPECT_EQ(commandBuffer->currentCommandEncoder(), encoder.get());
    commandBuffer->validate();
    EXPECT_EQ(takeFailureCount(), 1u);

    commandBuffer.reset();
    EXPECT_TRUE(weak.lock());
    // Ending gives up the encoder's reference, the last one, so the command buffer is destroyed
    // here although encoder itself lives on.
    encoder->endEncoding();
    EXPECT_FALSE(weak.lock());
}

TEST_F(Submit, TheDriverReadsWhatTheGPULeftInTheDebugBuffer) {
    record();
    const auto commandBuffer = newCommandBuffer({.errorOptions = NVXCommandBufferErrorOption::EncoderExecutionStatus});
    const auto encoder = newEncoder(*commandBuffer);
    encoder->setLabel("only");
    encoder->endEncoding();
    encoder->endEncoding();
    EXPECT_EQ(commandBuffer->commandBufferStorage()->debugEntryCount, 1u);
    commandBuffer->allocDebugBuffer();

    kernel.holdCompletions(true);
    commandBuffer->commit();
    // Plays the GPU's part. It has to happen while completions are held, because the driver reads
    // the entry on completion; 4 in entry 0 becomes Faulted for the first encoder.
    submissions[0].debugBuffer[0] = 4;
    kernel.holdCompletions(false);
    const auto infos = commandBuffer->encoderInfos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(std::tuple(infos[0].label, infos[0].uniqueID, infos[0].errorState),
              std::tuple("only", encoder->globalTraceObjectID(), NVXCommandEncoderErrorState::Faulted));
}

TEST_F(Submit, WhatASubCommandBufferUsesLivesUntilItsParentCompletes) {
    const auto parent = newCommandBuffer();
    parent->setProtectionOptions(3);
    auto sub = parent->newSubCommandBuffer();
    EXPECT_TRUE(sub->ownedByParallelEncoder());
    EXPECT_EQ(sub->protectionOptions(), 3u);
    auto buffer = newBuffer();
    const Weak<BareBuffer> weakBuffer = buffer;
    encodeCommand(*sub->commandBufferStorage(), {buffer.get()});

    // The parent takes over what the sub command buffer retained, so buffer outlives both
    // references dropped here until the commit below completes.
    sub.reset();
    buffer.reset();
    EXPECT_TRUE(weakBuffer.lock());
    parent->commit();
    EXPECT_FALSE(weakBuffer.lock());
}

TEST_F(Submit, ASharedAllocationStaysResidentUntilItsLastBufferLeavesTheSet) {
    record();
    const auto set = make<BareResidencySet>(NVXResidencySetDescriptor{}, KervoResourceArgs{});
    const auto first = newSmallBuffer(16), second = newSmallBuffer(16), passing = newBuffer();
    queue->addResidencySet(set.get());
    const auto residentCount = [&] {
        newCommandBuffer()->commit();
        return submissions.back().residencySets.at(0).size();
    };
    for (const auto& buffer : {first, first, second, passing}) set->addAllocation(buffer.get());
    set->removeAllocation(passing.get());
    // Two objects, first and second, count here: the repeat adds nothing and passing is gone
    // again. To the kernel they are one allocation, and it sees that only after the set is
    // committed.
    EXPECT_EQ(set->allocationCount(), 2u);
    EXPECT_EQ(residentCount(), 0u);
    set->commit();
    EXPECT_EQ(residentCount(), 1u);

    set->removeAllocation(first.get());
    set->commit();
    EXPECT_EQ(residentCount(), 1u);
    set->removeAllAllocations();
    set->commit();
    EXPECT_EQ(residentCount(), 0u);
}

TEST_F(Submit, AResidencyUpdateWithAnUnknownNameChangesNothing) {
    const auto buffer = newBuffer();
    auto gone = newBuffer();
    const uint32_t goneID = gone->resourceID();
    const uint64_t goneGlobalID = gone->globalTraceObjectID();
    gone.reset();
    KervoDevice& kernelDevice = *device->deviceRef();
    KervoResourceGroup group;
    group.create(kernelDevice.addressSpace());
    // The known name comes first, so an update that applied names one by one would leave it behind
    // when it meets the unknown one.
    const uint32_t added[] = {buffer->resourceID(), goneID};
    EXPECT_EQ(group.update(kernelDevice, added, {}), kHxBadArgument);
    EXPECT_TRUE(group.allocations().empty());

    const uint32_t known[] = {buffer->resourceID()};
    ASSERT_EQ(group.update(kernelDevice, known, {}), kHxSuccess);
    const uint64_t removed[] = {buffer->globalTraceObjectID(), goneGlobalID};
    EXPECT_EQ(group.update(kernelDevice, {}, removed), kHxBadArgument);
    EXPECT_EQ(group.allocations().size(), 1u);
}

TEST_F(Submit, FenceIndicesAreReused) {
    auto first = make<KervoNuvraFence>();
    const auto second = make<KervoNuvraFence>();
    EXPECT_EQ(second->_fenceIndex, 1);
    first.reset();
    EXPECT_EQ(make<KervoNuvraFence>()->_fenceIndex, 0);
}

TEST_F(Submit, ThreadsCommitToOneQueueAndWaitForEachOther) {
    constexpr uint64_t kRounds = 200;
    const auto event = device->newSharedEvent();
    const auto buffer = newBuffer();
    EXPECT_FALSE(event->waitUntilSignaledValue(1, 1));
    const auto play = [&] {
        for (uint64_t round = 1; round <= kRounds; ++round) {
            const auto commandBuffer = newCommandBuffer();
            commandBuffer->commandBufferStorage()->allocResourceAtIndex(0);
            encodeCommand(*commandBuffer->commandBufferStorage(), {buffer.get(), newSmallBuffer(8).get()});
            commandBuffer->encodeSignalEvent(event.get(), round);
            commandBuffer->commit();
            commandBuffer->waitUntilCompleted();
        }
    };
    // Declared last, so the threads are joined before the event, buffer and play that they use are
    // destroyed.
    const std::jthread first(play), second(play);
    // Both threads signal the same rising values, so the one that ends last leaves the event at
    // 200 and even a wait with the longest timeout ends.
    EXPECT_TRUE(event->waitUntilSignaledValue(kRounds, UINT64_MAX));
}

class Submit4 : public Submit {
protected:
    Submit4() { allocator->initWithDeviceAndAliasToDevicePools(*device); }

    void commit(const NVX4CommitOptions* options = nullptr) { queue4->commit({{commandBuffer.get()}}, options); }

    const Ref<BareQueue4> queue4 = make<BareQueue4>(nullptr, KervoQueueArgs{});
    const Ref<BareAllocator> allocator = makeRef<BareAllocator>();
    const Ref<BareCommandBuffer4> commandBuffer = make<BareCommandBuffer4>();
};

TEST_F(Submit4, TheAllocatorKeepsPoolBuffersUntilItIsReset) {
    const auto encodeAndCommit = [&] {
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        commandBuffer->commandBufferStorage()->allocResourceAtIndex(0);
        commandBuffer->endCommandBuffer();
        commit();
        return allocationsMade();
    };
    EXPECT_EQ(encodeAndCommit(), 1u);
    // The first pool buffer stays with the allocator after its work has completed, so a second is
    // needed. After the reset they can be used again and the count stays at 2.
    EXPECT_EQ(encodeAndCommit(), 2u);
    EXPECT_GT(allocator->allocatedSize(), 2 * kPoolBufferSize);
    allocator->reset();
    EXPECT_EQ(allocator->allocatedSize(), 0u);
    EXPECT_EQ(encodeAndCommit(), 2u);
}

TEST_F(Submit4, FeedbackFollowsCompletionAndCarriesTheError) {
    std::vector<bool> failed;
    const NVX4CommitOptions options{
        {[&](const NVX4CommitFeedback& feedback) { failed.push_back(bool(feedback.error)); }}};
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    kernel.holdCompletions(true);
    commandBuffer->endCommandBuffer();
    commit(&options);
    // The command buffer has not been begun again, so this commit is an error. Its feedback still
    // comes after that of the first commit, and not while completions are held.
    commit(&options);
    EXPECT_EQ(takeFailureCount(), 1u);
    EXPECT_TRUE(failed.empty());
    kernel.holdCompletions(false);
    EXPECT_EQ(failed, (std::vector{false, true}));
}

TEST_F(Submit4, MappingCommandsGoAheadOfTheNextCommit) {
    record();
    // Needs no commit of its own: the queue sends these commands as a separate submission ahead of
    // the next one.
    encodeCommand(*queue4->mappingCommandBuffer().commandBufferStorage());
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    commandBuffer->endCommandBuffer();
    commit();
    ASSERT_EQ(submissions.size(), 2u);
    EXPECT_EQ(submissions[0].commands.size(), 200u);
    EXPECT_EQ(submissions[1].args.commandBufferTraceID, commandBuffer->globalTraceObjectID());
}

TEST_F(Submit4, BufferMappingsTakeEffectInQueueOrder) {
    constexpr uint64_t kPage = 65536;
    const auto heap = newHeap(NVXHeapType::Placement, 4 * kPage);
    const auto sparse = make<BareBuffer>(
        KervoBufferRequest{
            .length = 8 * kPage, .sysMemSize = 8 * kPage, .placementSparsePageSize = NVXSparsePageSize::Size64},
        KervoResourceArgs{});
    const auto event = device->newSharedEvent();
    queue4->waitForEvent(event.get(), 1);
    // Sparse pages 5, 6 and 7 get heap pages 1, 2 and 3, then page 5 is unmapped again. The last
    // range would need heap pages 3 and 4 of a heap that ends with 3, so it is refused and page 0
    // stays unmapped.
    queue4->updateBufferMappings(sparse.get(), heap.get(),
                                 {{{NVXSparseMappingMode::Map, {5, 3}, 1},
                                   {NVXSparseMappingMode::Unmap, {5, 1}},
                                   {NVXSparseMappingMode::Map, {0, 2}, 3}}});
    queue4->signalEvent(event.get(), 2);
    EXPECT_EQ(bytesAt(sparse->gpuAddress() + 6 * kPage), nullptr);

    // Ends the wait; the mappings and the signal of 2 have run by the time this call returns.
    event->setSignaledValue(1);
    EXPECT_EQ(event->signaledValue(), 2u);
    EXPECT_EQ(bytesAt(sparse->gpuAddress() + 6 * kPage), heap->resource()->cpuAddress() + 2 * kPage);
    EXPECT_EQ(bytesAt(sparse->gpuAddress() + 5 * kPage), nullptr);
    EXPECT_EQ(bytesAt(sparse->gpuAddress()), nullptr) << "that range runs past the heap";
    EXPECT_EQ(takeFailureCount(), 1u);
}

TEST_F(Submit4, BufferMappingsWaitWhileCompletionsAreHeld) {
    constexpr uint64_t kPage = 65536;
    const auto heap = newHeap(NVXHeapType::Placement, kPage);
    const auto sparse = make<BareBuffer>(
        KervoBufferRequest{.length = kPage, .sysMemSize = kPage, .placementSparsePageSize = NVXSparsePageSize::Size64},
        KervoResourceArgs{});
    kernel.holdCompletions(true);
    // No event stands in the way here; held completions alone delay the mapping.
    queue4->updateBufferMappings(sparse.get(), heap.get(), {{{NVXSparseMappingMode::Map, {0, 1}, 0}}});
    EXPECT_EQ(bytesAt(sparse->gpuAddress()), nullptr);
    kernel.holdCompletions(false);
    EXPECT_EQ(bytesAt(sparse->gpuAddress()), heap->resource()->cpuAddress());
}

}  // namespace

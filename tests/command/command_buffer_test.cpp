#include "command/zvka_command_queue.h"
#include "device/core/zvka_pool_decay.h"
#include "tests/command/command_fixture.h"
#include "tests/command/idle_compute_encoder.h"

namespace {

using CommandBuffers = CommandFixture;

// Parks itself, and notes what its command buffer has it do.
struct TestEncoder : IdleComputeEncoder {
    explicit TestEncoder(ZVKW9XFamilyCommandBuffer& owner) : owner(owner), context(owner, this) {
        initWithCommandBuffer(owner);
        context.begin();
    }
    void endEncoding() override {
        owner.setPreviousComputeCommandEncoder(this);
        finishEncoding();
    }
    void deferredEndEncoding() override { context.end(); }
    void reInitWithCommandBuffer(ZVKW9XFamilyCommandBuffer& next, NVXProgramInfoBuffer) override {
        resumeEncoding(next);
    }
    ComputeEncoderClass encoderClass() const override { return kind; }
    bool hasUpdatedFence() const override { return updatedFence; }
    uint32_t substreamCount() const override { return substreams; }
    bool isConcurrent() const override { return concurrent; }
    EncoderCounterSampling& counterSampling() override { return sampling; }
    void insertBarrierForCoalescing() override { steps += "barrier "; }
    void resetDistributionMode() override { steps += "reset "; }
    void mergeCoalescingResourceTracker() override { steps += "merge "; }
    void continueWithDispatchType(bool next) override { concurrent = next; }

    ZVKW9XFamilyCommandBuffer& owner;
    TestContext context;
    ComputeEncoderClass kind = ComputeEncoderClass::Plain;
    bool updatedFence = false, concurrent = false;
    uint32_t substreams = 0;
    EncoderCounterSampling sampling;
    std::string steps;
};

TEST_F(CommandBuffers, ComputePassesCoalesceIntoOneCommandThatEndsAtCommit) {
    using enum NVXDispatchType;
    const auto commandBuffer = newCommandBuffer();
    const auto first = makeRef<TestEncoder>(*commandBuffer);
    first->endEncoding();
    for (NVXDispatchType type : {Concurrent, Concurrent, Serial}) {
        ASSERT_EQ(commandBuffer->computeCommandEncoderWithDispatchType(type), first.get());
        first->endEncoding();
    }
    EXPECT_EQ(first->steps, "barrier reset merge barrier reset ");
    commandBuffer->commandQueue()->setGPUPriority(2);
    EXPECT_EQ(commit(commandBuffer).commands.size(), 1u);
    EXPECT_THAT(Platform::takeRecordedEvents().log.back().text, testing::HasSubstr("priority 0, but"));
}

TEST_F(CommandBuffers, EachObstaclePreventsCoalescing) {
    using Config = EncoderComputeServiceConfigA;
    void (*const obstacles[])(TestEncoder&, Config&) = {
        [](TestEncoder& parked, Config&) { parked.kind = ComputeEncoderClass::Sampled; },
        [](TestEncoder& parked, Config&) { parked.updatedFence = true; },
        [](TestEncoder& parked, Config&) { parked.substreams = 2; },
        [](TestEncoder& parked, Config&) { parked.sampling.endIndex = 0; },
        [](TestEncoder&, Config& config) { config.allowCoalescing = false; },
        [](TestEncoder& parked, Config&) { parked.device()->setDisableComputeEncoderCoalescing(true); },
    };
    for (const auto obstruct : obstacles) {
        const auto commandBuffer = newCommandBuffer();
        const auto parked = makeRef<TestEncoder>(*commandBuffer);
        parked->endEncoding();
        Config config;
        EXPECT_TRUE(commandBuffer->tryCoalescingPreviousComputeCommandEncoderWithConfig(config, {}));
        obstruct(*parked, config);
        EXPECT_FALSE(commandBuffer->tryCoalescingPreviousComputeCommandEncoderWithConfig(config, {}));
    }
}

TEST_F(CommandBuffers, ASecondOpenEncoderIsReportedAndFailsOnlyTheCommit) {
    const auto commandBuffer = newCommandBuffer();
    const auto first = makeRef<TestEncoder>(*commandBuffer);
    commandBuffer->dropResourceGroups({});
    EXPECT_THAT(takeMisuse(), ElementsAre("A command encoder is already encoding to this command buffer"));
    makeRef<TestEncoder>(*commandBuffer)->endEncoding();
    first->deferredEndEncoding();
    commandBuffer->commit();
    EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Error);
    takeProblems();
}

TEST_F(CommandBuffers, AFaultBelongsToTheFirstCoalescedEncoderThatWasNotPassed) {
    using enum NVXCommandEncoderErrorState;
    const auto commandBuffer = newCommandBuffer();
    const uint8_t passed = 1, notPassed = 0;
    commandBuffer->impl().progressMarkers = {
        {&passed, 1, 9}, {&notPassed, 2, 9}, {&notPassed, 3, 9}, {&notPassed, 4, 8}};
    const std::array<uint64_t, 4> words{3, 9 | 3ull << 57, 9 | 1ull << 57, 5 | 2ull << 57 | 31ull << 59};
    const auto statesFrom = [&](std::span<const uint8_t> buffer) {
        std::vector<NVXCommandBufferEncoderInfo> infos{{"", 1}, {"", 2}, {"", 3}, {"", 9}, {"", 4}, {"", 5}};
        commandBuffer->impl().processDebugBufferAndUpdateEncoderInfos(buffer, infos);
        std::vector<NVXCommandEncoderErrorState> states;
        for (const auto& info : infos) states.push_back(info.errorState);
        return states;
    };
    EXPECT_THAT(statesFrom(bytesOf(words)), ElementsAre(Completed, Faulted, Pending, Completed, Completed, Affected));
    EXPECT_THAT(statesFrom(bytesOf(words).first(31)), testing::Each(Completed));
}

TEST_F(CommandBuffers, CommitSizesTheDebugBufferAndPassesFlagsAndDeadline) {
    const auto commandBuffer = newCommandBuffer({.errorOptions = NVXCommandBufferErrorOption::EncoderExecutionStatus});
    makeRef<TestEncoder>(*commandBuffer)->endEncoding();
    for (int i = 0; i < 2; ++i) commandBuffer->computeCommandEncoder()->endEncoding();
    commandBuffer->encodeWaitForEvent(device().newLateEvalEvent().get(), 0, 5);
    commandBuffer->commitWithDeadline(1234);
    const Testing::Submission submission = takeSubmission();
    EXPECT_EQ(commandBuffer->commandBufferStorage()->debugBuffer.size(), 56u);
    EXPECT_EQ(submission.raw.args.deadline, 1234u);
    EXPECT_EQ(submission.raw.queueFlags, 0x1FFFFFFFFu);
    EXPECT_EQ(submission.kernelRecords.at(0).kind, 0x10004u);
    EXPECT_EQ(submission.kernelRecords.at(0).commandsBefore, 1u);
    EXPECT_EQ(queueCreationRecord({.devicePartition = NVXDevicePartition::Second,
                                   .disableCrossQueueHazardTracking = true,
                                   .lockParameterBufferSizeToMax = true})
                  .flags,
              0x1000000001u);
}

TEST_F(CommandBuffers, ActivityIsCountedOnceAndReturnsToZero) {
    const auto live = [this] { return core().decay().commandBuffersInFlight(); };
    auto committed = newCommandBuffer(), abandoned = newCommandBuffer();
    makeRef<TestEncoder>(*abandoned)->endEncoding();
    commit(committed);
    auto allocator = device().newCommandAllocator();
    EXPECT_EQ(allocator->allocatedSize(), 38152u);
    for (int i = 0; i < 2; ++i) device().newCommandBuffer()->beginCommandBufferWithAllocator(allocator.get());
    EXPECT_EQ(live(), 3);
    allocator->reset();
    allocator.reset();
    committed.reset();
    abandoned.reset();
    EXPECT_EQ(live(), 0);
}

TEST_F(CommandBuffers, MachineLearningPassesCarryEventsFencesAndBarriers) {
    const auto allocator = device().newDevicePoolAliasedCommandAllocator();
    const auto commandBuffer = device().newCommandBuffer();
    const auto fence = device().newFence();
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    auto early = commandBuffer->machineLearningCommandEncoder();
    early->endEncodingWithSignalEvent(device().newEvent().get(), device().newEvent().get(), 7, 8);
    const auto encoder = commandBuffer->machineLearningCommandEncoder();
    encoder->waitForFence(fence.get(), {});
    early.reset();
    encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Blit, NVX4VisibilityOptions::ResourceAlias);
    encoder->endEncoding();
    commandBuffer->endCommandBuffer();
    device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});

    const Testing::Submission submission = takeSubmission();
    EXPECT_EQ(submission.raw.queueFlags, 0xEFFFFFFFFu);
    EXPECT_EQ(submission.commands.at(0).body.at<uint64_t>(8), 8u);
    const Testing::Command& command = submission.commands.at(1);
    EXPECT_TRUE(command.isFirst);
    EXPECT_EQ(command.fences.waitsBeforeFirst.size(), 1u);
    EXPECT_THAT((command.record.at<std::array<uint32_t, 6>>(172)), ElementsAre(1, 2, 1, 2, 515, 3));
}

}  // namespace

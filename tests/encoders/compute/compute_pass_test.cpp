#include "tests/encoders/compute/compute_fixture.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/zvka_nvx_counters.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_heap.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "hardware/zvka_compute_command.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_texture.h"
#include "resources/zvka_user_heap.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using Testing::RecordKind;
using Testing::Size3;

constexpr uint32_t kBarrier = 0x60000160, kPlaceholder = 0x60000000;

class ComputePass : public Testing::ComputeFixture {
protected:
    // The device's longest run of launches that no barrier separates.
    uint64_t longestRun() {
        return W9X::Device::of(device()).telemetry().valueOf(TelemetryMax::ConcurrentComputeDispatchCount);
    }
    static void dispatchRun(NVXComputeCommandEncoder& encoder, int count) {
        for (int i = 0; i < count; ++i) encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    }
    static uint32_t index(const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; }
    // A pass of `type` that dispatches `kernel` with what `bind(encoder, 0)` binds, binds what `bind(encoder, 1)` does,
    // splits and runs two commands of `inheriting`, which inherit the pipeline. Gives the submission, of two commands,
    // and the address that driver slot `slot` held after the dispatch, which the commands read.
    template <class Bind>
    std::pair<Testing::Submission, uint64_t> dispatchAndRunInheritingCommandsAfterASplit(
        NVXDispatchType type, NVXComputePipelineState& kernel, NVXIndirectCommandBuffer& inheriting, uint32_t slot,
        Bind&& bind) {
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
        const ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
        encoder->setComputePipelineState(&kernel);
        bind(*encoder, 0);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        const uint64_t address = context.driverTable.buffers.address(slot);
        bind(*encoder, 1);
        encoder->insertSplit();
        encoder->executeCommandsInBuffer(&inheriting, NVXRange{0, 2});
        // The execution places none of the pipeline's programs: its commands read what the dispatch left.
        EXPECT_EQ(context.driverTable.buffers.address(slot), address);
        encoder->endEncoding();
        Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(submission.commands.size(), 2u);
        return {std::move(submission), address};
    }
    // A pass of `kernel` that waits for `waited`, updates `updated` and has dispatched once.
    static Ref<NVXComputeCommandEncoder> beginFencedPass(NVXCommandBuffer& commandBuffer,
                                                         NVXComputePipelineState& kernel, NVXFence& waited,
                                                         NVXFence& updated) {
        Ref<NVXComputeCommandEncoder> encoder = commandBuffer.computeCommandEncoder();
        encoder->waitForFence(&waited);
        encoder->updateFence(&updated);
        encoder->setComputePipelineState(&kernel);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        return encoder;
    }

    // A sample location that tools set after a pass's first dispatch, with or without a dispatch after it, under every
    // list size: `check` gets the encoding's log, how many commands that run took the samples, and whether any command
    // was skipped.
    template <class Check>
    void sweepSamplesSetAfterTheFirstDispatch(Check&& check) {
        using Sample = std::array<uint32_t, 3>;
        const auto kernel = pipeline();
        const auto samples = device().newCounterSampleBufferWithDescriptor(
            {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
        for (const bool dispatchAfter : {false, true}) {
            for (uint32_t entries = 1; entries <= 32; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << entries << " entries" << (dispatchAfter ? ", a dispatch after" : ""));
                shrinkResourceList(entries);
                const auto commandBuffer = queue()->commandBuffer();
                const auto encoder = commandBuffer->computeCommandEncoder();
                encoder->setComputePipelineState(kernel.get());
                encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                testing::internal::CaptureStderr();
                encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 1, 2);
                if (dispatchAfter) encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                encoder->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                const std::string log = testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const size_t taken = std::ranges::count_if(submission.commands, [](const Testing::Command& command) {
                    return !command.isSkipped &&
                           command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample))[2] == 2u;
                });
                const bool skips = std::ranges::any_of(
                    submission.commands, [](const Testing::Command& command) { return command.isSkipped; });
                check(log, taken, skips);
            }
        }
    }
};

TEST_F(ComputePass, SerialLaunchesEachHaveTheirBarrierAndTheStreamEnds) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0, .written = true}}});
    const auto buffer = newBuffer();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->setBuffer(buffer.get(), 16, 0);
    encoder->dispatchThreadgroups({4, 2, 1}, {32, 2, 1});
    encoder->dispatchThreads({100, 3, 1}, {64, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.kind, Testing::CommandKind::Compute);
    EXPECT_FALSE(command.isSkipped);
    EXPECT_EQ(command.record.at<uint32_t>(164), 624u);
    const auto& launches = command.stream.launches;
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].grid, (Size3{128, 4, 1}));
    EXPECT_EQ(launches[0].threadgroup, (Size3{32, 2, 1}));
    EXPECT_EQ(launches[1].grid, (Size3{100, 3, 1}));
    EXPECT_EQ(launches[1].threadgroup, (Size3{64, 1, 1}));
    EXPECT_EQ(kinds(command), (std::vector{RecordKind::Launch, RecordKind::Barrier, RecordKind::Launch,
                                           RecordKind::Barrier, RecordKind::End}));
    EXPECT_EQ(command.stream.recordsOf(RecordKind::Barrier).at(0).words, std::vector{kBarrier});
    EXPECT_EQ(command.usageOf(buffer->gpuAddress()), 3u);
}

TEST_F(ComputePass, ConcurrentLaunchesHaveNoBarrier) {
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
    encoder->setComputePipelineState(kernel.get());
    for (int i = 0; i < 3; ++i) encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.launches().size(), 3u);
    for (const Testing::StreamRecord& barrier : submission.commands[0].stream.recordsOf(RecordKind::Barrier)) {
        // Only the optimisation batch that nothing joined is left, and it asks for nothing.
        EXPECT_EQ(barrier.words, std::vector{kPlaceholder});
    }
}

TEST_F(ComputePass, AThreadgroupAboveThePipelinesLimitEncodesNothing) {
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    const uint64_t limit = kernel->maxTotalThreadsPerThreadgroup();
    encoder->dispatchThreads({4096, 1, 1}, {limit + 1, 1, 1});
    encoder->dispatchThreadgroups({2, 1, 1}, {limit, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    ASSERT_EQ(submission.launches().size(), 1u);
    EXPECT_EQ(submission.launches()[0].threadgroup, (Size3{static_cast<uint32_t>(limit), 1, 1}));
}

TEST_F(ComputePass, AnEmptyPassIsSkippedUnlessItHasFences) {
    const auto fence = device().newFence();
    const auto commandBuffer = queue()->commandBuffer();
    commandBuffer->computeCommandEncoder()->endEncoding();
    commandBuffer->computeCommandEncoderWithDescriptor({.allowCommandEncoderCoalescing = false})->endEncoding();
    const auto fenced = commandBuffer->computeCommandEncoderWithDescriptor({.allowCommandEncoderCoalescing = false});
    fenced->updateFence(fence.get());
    fenced->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    ASSERT_EQ(submission.commands.size(), 3u);
    EXPECT_TRUE(submission.commands[0].isSkipped);
    EXPECT_TRUE(submission.commands[1].isSkipped);
    const Testing::Command& withFence = submission.commands[2];
    EXPECT_FALSE(withFence.isSkipped);
    EXPECT_EQ(kinds(withFence), (std::vector{RecordKind::Barrier, RecordKind::End}));
    EXPECT_EQ(withFence.fences.updatesAfterFirst.size(), 1u);
}

// A concurrent pass opens with a shaping kernel that no dispatch joins: that kernel is no work. The pass is skipped as
// a serial one is, and one that has a fence gets the barrier word and the fence table that a serial one gets. A flush
// is no work either: it orders nothing in a command that holds nothing else.
TEST_F(ComputePass, AnEmptyConcurrentPassIsSkippedOrGetsItsFenceBarrierAsASerialOneDoes) {
    const auto fence = device().newFence();
    enum class Holds { Nothing, Update, Wait, Flush };
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (const Holds holds : {Holds::Nothing, Holds::Update, Holds::Wait, Holds::Flush}) {
            SCOPED_TRACE(testing::Message() << "concurrent " << (type == NVXDispatchType::Concurrent) << ", holds "
                                            << static_cast<int>(holds));
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
            if (holds == Holds::Update) encoder->updateFence(fence.get());
            if (holds == Holds::Wait) encoder->waitForFence(fence.get());
            if (holds == Holds::Flush) encoder->dispatchFlushOnly();
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), 1u);
            const Testing::Command& command = submission.commands[0];
            if (holds == Holds::Nothing || holds == Holds::Flush) {
                EXPECT_TRUE(command.isSkipped);
                continue;
            }
            EXPECT_FALSE(command.isSkipped);
            EXPECT_TRUE(command.stream.launches.empty());
            std::vector<uint32_t> barriers;
            for (const Testing::StreamRecord& record : command.stream.recordsOf(RecordKind::Barrier)) {
                if (record.words != std::vector{kPlaceholder})
                    barriers.insert(barriers.end(), record.words.begin(), record.words.end());
            }
            EXPECT_EQ(barriers, std::vector{kBarrier});
            const auto& fences = command.fences;
            EXPECT_EQ(fences.updatesAfterFirst.size(), holds == Holds::Update ? 1u : 0u);
            EXPECT_EQ(fences.waitsBeforeFirst.size(), holds == Holds::Wait ? 1u : 0u);
        }
    }
}

// A pass's waits are taken by its first command; its updates follow its last work, so every command repeats them.
TEST_F(ComputePass, AnUpdatedFenceFollowsTheWorkOfEveryCommandOfTheEncoder) {
    const auto kernel = pipeline();
    const auto waited = device().newFence(), updated = device().newFence();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = beginFencedPass(*commandBuffer, *kernel, *waited, *updated);
    encoder->insertSplit();
    encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    encoder->insertSplit();
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    ASSERT_EQ(submission.commands.size(), 3u);
    EXPECT_THAT(submission.commands[0].fences.waitsBeforeFirst, ElementsAre(index(waited)));
    for (const Testing::Command& command : submission.commands) {
        EXPECT_FALSE(command.isSkipped);
        EXPECT_THAT(command.fences.updatesAfterFirst, ElementsAre(index(updated)));
    }
    EXPECT_THAT(submission.commands[1].fences.waitsBeforeFirst, testing::IsEmpty());
    EXPECT_THAT(submission.commands[2].fences.waitsBeforeFirst, testing::IsEmpty());
    // The last command holds no launch, only the barrier that orders the update behind the work before it.
    EXPECT_EQ(kinds(submission.commands[2]), (std::vector{RecordKind::Barrier, RecordKind::End}));
    EXPECT_THAT(submission.problems, testing::IsEmpty());
}

// A command whose fence table finds no sideband room is skipped, and said to be, once; the command that goes on with
// the pass takes its waits: nothing of the pass may run before them. A command buffer that takes a used storage asks
// the kernel first for its sideband buffer, so refusing that request and its growth leaves the first table no room.
TEST_F(ComputePass, TheWaitsOfACommandWhoseFenceTableFindsNoRoomGoToTheNext) {
    constexpr std::string_view kReport = "*** a compute command could not hold all of its work; the command is skipped";
    const auto kernel = pipeline();
    const auto waited = device().newFence(), updated = device().newFence();
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = beginFencedPass(*commandBuffer, *kernel, *waited, *updated);
        if (refused) failAllocation(1, 2);
        encoder->insertSplit();
        failAllocation(0);
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const std::string said = testing::internal::GetCapturedStderr();
        const Testing::Submission submission = commit(commandBuffer);

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t reports = 0;
        for (size_t at = said.find(kReport); at != std::string::npos; at = said.find(kReport, at + 1)) ++reports;
        EXPECT_EQ(reports, refused ? 1u : 0u) << said;
        ASSERT_EQ(submission.commands.size(), 2u);
        EXPECT_EQ(submission.commands[0].isSkipped, refused);
        const Testing::Command& second = submission.commands[1];
        EXPECT_FALSE(second.isSkipped);
        EXPECT_EQ(second.stream.launches.size(), 1u);
        if (refused) {
            EXPECT_THAT(second.fences.waitsBeforeFirst, ElementsAre(index(waited)));
        } else {
            EXPECT_THAT(second.fences.waitsBeforeFirst, testing::IsEmpty());
        }
        EXPECT_THAT(second.fences.updatesAfterFirst, ElementsAre(index(updated)));
    }
}

// A pass of fences alone loses nothing when its fence table finds no room: the fences go into a command of their own,
// and no command is said to have lost work. A concurrent command opens with a threadgroup-shaping kernel, which is no
// work of its own, nor is the one that a memory barrier opens again. One that held a dispatch is said to have lost it,
// once.
TEST_F(ComputePass, ACommandOfFencesAloneWhoseTableFindsNoRoomIsNotReportedAsLosingWork) {
    const auto kernel = pipeline();
    const auto waited = device().newFence(), updated = device().newFence();
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent})
        for (const int held : {0, 1, 2})
            for (const bool refused : {false, true}) {
                SCOPED_TRACE(testing::Message() << (type == NVXDispatchType::Serial ? "serial, " : "concurrent, ")
                                                << (held == 2   ? "a dispatch, "
                                                    : held == 1 ? "a barrier, "
                                                                : "fences alone, ")
                                                << refused);
                const bool dispatches = held == 2;
                const auto commandBuffer = queue()->commandBuffer();
                if (refused) failAllocation(1, 2);
                testing::internal::CaptureStderr();
                const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
                encoder->waitForFence(waited.get());
                encoder->updateFence(updated.get());
                if (held == 1) encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
                if (dispatches) {
                    encoder->setComputePipelineState(kernel.get());
                    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                }
                encoder->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                failAllocation(0);
                const std::string said = testing::internal::GetCapturedStderr();

                constexpr std::string_view kReport = "could not hold all of its work";
                size_t reports = 0;
                for (size_t at = said.find(kReport); at != std::string::npos; at = said.find(kReport, at + 1))
                    ++reports;
                EXPECT_EQ(reports, refused && dispatches ? 1u : 0u) << said;
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                ASSERT_EQ(submission.commands.size(), refused ? 2u : 1u);
                EXPECT_EQ(submission.commands[0].isSkipped, refused);
                const Testing::Command& last = submission.commands.back();
                EXPECT_FALSE(last.isSkipped);
                EXPECT_THAT(last.fences.waitsBeforeFirst, ElementsAre(index(waited)));
                EXPECT_THAT(last.fences.updatesAfterFirst, ElementsAre(index(updated)));
            }
}

// So does the start of the pass's counter samples, which that command would have taken.
TEST_F(ComputePass, TheCounterSamplesOfACommandWhoseFenceTableFindsNoRoomGoToTheNext) {
    using Sample = std::array<uint32_t, 3>;
    constexpr size_t kSample = offsetof(ZVKComputeCommandRec, counterSample);
    const auto kernel = pipeline();
    const auto waited = device().newFence();
    const auto samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    constexpr uint32_t kNone = 0xFFFFFFFF;
    // The buffer's identifier, then the start and end indices.
    const auto carries = [&](const Testing::Command& command) {
        const Sample sample = command.body.at<Sample>(kSample);
        if (sample == Sample{kNone, kNone, kNone}) return false;
        EXPECT_NE(sample[0], kNone);
        EXPECT_EQ(sample[1], 3u);
        EXPECT_EQ(sample[2], 7u);
        return true;
    };
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        NVXComputePassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, 3, 7};
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(pass);
        encoder->waitForFence(waited.get());
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        if (refused) failAllocation(1, 2);
        encoder->insertSplit();
        failAllocation(0);
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);

        ASSERT_EQ(submission.commands.size(), 2u);
        EXPECT_EQ(submission.commands[0].isSkipped, refused);
        EXPECT_FALSE(submission.commands[1].isSkipped);
        EXPECT_EQ(carries(submission.commands[0]), !refused);
        EXPECT_EQ(carries(submission.commands[1]), refused);
    }
}

// Samples that tools place after work that ran wait for the command that carries the fences of the skipped last
// command. Commands begun with lists of 64 entries leave the end to ask for sideband room: a refused block skips the
// last command, and a run of eight refusals fails both tries of the one that follows. Then those samples are told lost
// beside the fences, once.
TEST_F(ComputePass, SamplesThatWaitForTheCommandOfTheFencesAreToldLostWithThem) {
    using Sample = std::array<uint32_t, 3>;
    const auto kernel = pipeline();
    const auto updated = device().newFence();
    const auto samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    for (const uint64_t refusals : {1, 8}) {
        SCOPED_TRACE(testing::Message() << refusals << " refusals");
        shrinkResourceList(64);
        NVXComputePassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, 3, 7};
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(pass);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->insertSplit();
        ASSERT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 1, 2));
        encoder->updateFence(updated.get());
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        testing::internal::CaptureStderr();
        failAllocation(1, refusals);
        encoder->endEncoding();
        failAllocation(0);
        const Testing::Submission submission = commit(commandBuffer);
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        bool taken = false;
        for (const Testing::Command& command : submission.commands) {
            const Sample sample = command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample));
            if (!command.isSkipped) taken |= sample[1] == 1 && sample[2] == 2;
        }
        const bool lost = refusals == 8;
        EXPECT_EQ(taken, !lost);
        EXPECT_EQ(log.find("Could not place 1 fences of a compute encoder") != std::string::npos, lost) << log;
        const std::string samplesLost = "the counter samples of a compute encoder found no command to take them";
        EXPECT_EQ(log.find(samplesLost) != std::string::npos, lost) << log;
        EXPECT_EQ(log.find(samplesLost), log.rfind(samplesLost)) << log;
    }
}

// The same loss told twice reads as two: samples whose buffer a full list refused at the end of the command of their
// work wait for a later one, and when the command that carries the fences of the skipped last command cannot run
// either, they are told lost once, not again by the encoder's end.
TEST_F(ComputePass, SamplesLeftWaitingAndLostWithTheCommandOfTheFencesAreToldLostOnce) {
    const auto kernel = pipeline();
    const auto updated = device().newFence();
    const auto samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    const std::string lost = "the counter samples of a compute encoder found no command to take them; they are lost";
    size_t leftWaiting = 0;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        testing::internal::CaptureStderr();
        encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 1, 2);
        encoder->insertSplit();
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        encoder->updateFence(updated.get());
        failAllocation(1, 8);
        encoder->endEncoding();
        failAllocation(0);
        const Testing::Submission submission = commit(commandBuffer);
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const bool waited = log.find("its samples wait for a later command") != std::string::npos;
        const bool fencesLost = log.find("Could not place 1 fences of a compute encoder") != std::string::npos;
        EXPECT_EQ(log.find(lost), log.rfind(lost)) << log;
        if (waited && fencesLost) {
            ++leftWaiting;
            EXPECT_NE(log.find(lost), std::string::npos) << log;
        }
    }
    EXPECT_GT(leftWaiting, 0u) << "no list size leaves the samples waiting";
}

// When every command of the pass is skipped, the command that then carries its updates runs after the same work and
// is the first to run: it takes the pass's counter samples, start and end together, and no skipped command does, nor
// one of its own that a refused buffer passes over.
TEST_F(ComputePass, TheCommandThatCarriesTheUpdatesOfASkippedEndTakesTheSamplesNoCommandTook) {
    using Sample = std::array<uint32_t, 3>;
    constexpr size_t kSample = offsetof(ZVKComputeCommandRec, counterSample);
    constexpr uint32_t kNone = 0xFFFFFFFF;
    const auto kernel = pipeline();
    const auto updated = device().newFence();
    const auto samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    // The refusal comes first, while the pools have no buffer yet for the command of the updates.
    for (const auto& [split, refused] : {std::pair{false, true}, {false, false}, {true, false}}) {
        SCOPED_TRACE(testing::Message() << (split ? "split" : "one command") << (refused ? ", refused once" : ""));
        // Too short for any command of the pass; the command of the updates begins with room again.
        shrinkResourceList(2);
        NVXComputePassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, 3, 7};
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(pass);
        encoder->updateFence(updated.get());
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        if (split) {
            encoder->insertSplit();
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        }
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        testing::internal::CaptureStderr();
        // A buffer refused to the command of the updates leaves it incomplete: a fresh one takes them and the samples.
        if (refused) failAllocation(1, 1);
        encoder->endEncoding();
        failAllocation(0);
        const Testing::Submission submission = commit(commandBuffer);
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_GE(submission.commands.size(), 2u);
        const Testing::Command& last = submission.commands.back();
        ASSERT_FALSE(last.isSkipped);
        EXPECT_TRUE(last.isFirst);
        EXPECT_TRUE(last.stream.launches.empty());
        EXPECT_THAT(last.fences.updatesAfterFirst, ElementsAre(index(updated)));
        const Sample taken = last.body.at<Sample>(kSample);
        EXPECT_NE(taken[0], kNone);
        EXPECT_EQ(taken[1], 3u);
        EXPECT_EQ(taken[2], 7u);
        for (size_t at = 0; at + 1 < submission.commands.size(); ++at) {
            EXPECT_TRUE(submission.commands[at].isSkipped) << at;
            EXPECT_EQ(submission.commands[at].body.at<Sample>(kSample), (Sample{kNone, kNone, kNone})) << at;
        }
        EXPECT_THAT(log, testing::Not(testing::HasSubstr("found no command to take them")));
        EXPECT_THAT(log, testing::Not(testing::HasSubstr("Could not place")));
    }
}

// Samples set after work that ran, in a command that then ends empty, follow that work: a command runs to take them,
// and lists their buffer. An encoder that holds nothing but a sample location runs nothing, and loses nothing.
TEST_F(ComputePass, SamplesSetInACommandThatEndsEmptyAreTakenByACommandThatRuns) {
    using Sample = std::array<uint32_t, 3>;
    constexpr size_t kSample = offsetof(ZVKComputeCommandRec, counterSample);
    constexpr uint32_t kNone = 0xFFFFFFFF;
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}, {.index = 1, .written = true}}});
    const auto samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    const uint64_t backing = static_cast<ZVKNVXCounterSampleBuffer&>(*samples).buffer()->gpuAddress();
    std::vector<Ref<NVXBuffer>> buffers;
    for (int i = 0; i < 8; ++i) buffers.push_back(newBuffer());
    const struct {
        const char* name;
        std::function<void()> pressure;
        std::function<Ref<NVXComputeCommandEncoder>(NVXCommandBuffer&)> encode;
        bool ranWork;
    } cases[] = {
        {"after a split", [] {},
         [&](NVXCommandBuffer& commandBuffer) {
             auto encoder = commandBuffer.computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
             encoder->setComputePipelineState(kernel.get());
             encoder->setBuffer(buffers[0].get(), 0, 0);
             encoder->setBuffer(buffers[1].get(), 0, 1);
             encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
             encoder->insertSplit();
             return encoder;
         },
         true},
        // The barriers after the last dispatch find no room, and go on in a fresh command that holds no launch.
        {"after barriers that moved to a fresh command",
         [] {
             narrowPoolClassBuffer(toUnderlying(Pool::ComputeStream), 704);
             failPoolClassBuffer(toUnderlying(Pool::ComputeStream), 2, 1);
         },
         [&](NVXCommandBuffer& commandBuffer) {
             auto encoder = commandBuffer.computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 2);
             encoder->setComputePipelineState(kernel.get());
             for (size_t i = 0; i < 4; ++i) {
                 encoder->setBuffer(buffers[2 * i].get(), 0, 0);
                 encoder->setBuffer(buffers[2 * i + 1].get(), 0, 1);
                 encoder->dispatchThreadgroups({uint32_t(i + 1), 1, 1}, {32, 1, 1});
             }
             for (int i = 0; i < 3; ++i) encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
             return encoder;
         },
         true},
        {"in an encoder with nothing else", [] {},
         [](NVXCommandBuffer& commandBuffer) { return commandBuffer.computeCommandEncoder(); }, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        test.pressure();
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = test.encode(*commandBuffer);
        EXPECT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 1, 2));
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(log, "");
        std::vector<size_t> taking;
        size_t lastWork = 0;
        for (size_t at = 0; at < submission.commands.size(); ++at) {
            const Testing::Command& command = submission.commands[at];
            if (command.isSkipped) continue;
            if (!command.stream.launches.empty()) lastWork = at;
            const Sample sample = command.body.at<Sample>(kSample);
            if (sample == Sample{kNone, kNone, kNone}) continue;
            taking.push_back(at);
            EXPECT_NE(sample[0], kNone);
            EXPECT_EQ(sample[1], 1u);
            EXPECT_EQ(sample[2], 2u);
            EXPECT_EQ(command.usageOf(backing), ResourceUsage::kCounterSamples);
        }
        if (!test.ranWork) {
            EXPECT_TRUE(taking.empty());
            EXPECT_EQ(launchesThatRun(submission), 0u);
            continue;
        }
        EXPECT_EQ(launchesThatRun(submission), test.name == std::string_view{"after a split"} ? 1u : 4u);
        EXPECT_EQ(taking.size(), 1u);
        if (!taking.empty()) {
            EXPECT_GT(taking[0], lastWork);
        }
    }
    // No command had fences, so the device learns of none.
    EXPECT_FALSE(Device::of(device()).telemetry().usage().has(TelemetryFeature::Fences));
}

// The command that would take them finds no entry of its resource list for anything it must list, and a fresh one
// would find none either: the samples are said to be lost, once.
TEST_F(ComputePass, SamplesThatNoCommandCanTakeAreReportedLost) {
    using Sample = std::array<uint32_t, 3>;
    const auto kernel = pipeline();
    const auto samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->insertSplit();
    EXPECT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 1, 2));
    encoder->endEncoding();
    shrinkResourceList(0);
    testing::internal::CaptureStderr();
    const Testing::Submission submission = commit(commandBuffer);
    const std::string log = testing::internal::GetCapturedStderr();
    shrinkResourceList(64);

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(launchesThatRun(submission), 1u);
    for (const Testing::Command& command : submission.commands) {
        if (command.isSkipped) continue;
        EXPECT_EQ(command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample)),
                  (Sample{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
    }
    ASSERT_FALSE(submission.commands.empty());
    EXPECT_TRUE(submission.commands.back().isSkipped) << "no command was tried for the samples";
    EXPECT_THAT(log, testing::ContainsRegex("the counter samples of a compute encoder found no command to take them"));
    EXPECT_EQ(log.find("found no command"), log.rfind("found no command")) << log;
}

// Every command keeps what was bound, and what the application declared it uses, before the restart.
TEST_F(ComputePass, AFullResourceListRestartsThePassAndKeepsEveryBindingAndDeclaration) {
    shrinkResourceList(40);
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}, {.index = 1, .written = true}, {.index = 2}}});
    const auto written = newBuffer();
    const auto declared = newBuffer();
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor({.size = 64 * 1024});
    const Ref<NVXBuffer> inHeap = heap ? heap->newBufferWithLength(256, heap->resourceOptions()) : nullptr;
    ASSERT_TRUE(inHeap);
    const auto sparseHeap = staticRefCast<ZVKW9XFamilySparseHeap>(
        device().newHeapWithDescriptor({.type = NVXHeapType::Sparse, .size = 64 * 1024}));
    ASSERT_TRUE(sparseHeap);
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->setBuffer(written.get(), 0, 1);
    encoder->useResource(declared.get(), NVXResourceUsage::Write);
    encoder->useHeap(heap.get());
    encoder->useHeap(sparseHeap.get());
    std::vector<Ref<NVXBuffer>> inputs;
    constexpr size_t kDispatches = 60;
    for (size_t i = 0; i < kDispatches; ++i) {
        inputs.push_back(newBuffer());
        encoder->setBuffer(inputs.back().get(), 0, 0);
        encoder->setBytes(&i, sizeof i, 2);
        encoder->dispatchThreadgroups({i + 1, 1, 1}, {32, 1, 1});
    }
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    ASSERT_GT(submission.commands.size(), 2u);
    size_t seen = 0;
    for (const Testing::Command& command : submission.commands) {
        EXPECT_FALSE(command.isSkipped);
        EXPECT_EQ(command.usageOf(written->gpuAddress()), 3u) << "the buffer bound before the restart";
        EXPECT_EQ(command.usageOf(declared->gpuAddress()), 3u);
        EXPECT_EQ(command.usageOf(inHeap->gpuAddress()), 1u);
        EXPECT_EQ(command.usageOf(sparseHeap->sparsePagesResource()._res.gpuAddress), 1u);
        EXPECT_EQ(command.usageOf(sparseHeap->sparseQueueResource()._res.gpuAddress), 1u);
        for (const Testing::Launch& launch : command.stream.launches) {
            EXPECT_EQ(launch.grid[0], 32 * (seen + 1));
            EXPECT_EQ(command.usageOf(inputs.at(seen)->gpuAddress()), 1u);
            ++seen;
        }
    }
    EXPECT_EQ(seen, kDispatches);
}

TEST_F(ComputePass, BandsOfRowsWhenDispatchesAreSplit) {
    Platform::settings().environment["ZVK_COMPUTE_SPLIT_DISPATCH"] = "1";
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({4, 200, 1}, {32, 2, 1});
    encoder->dispatchThreadgroups({1, 64, 1}, {32, 1, 1});
    encoder->dispatchThreadgroups({1, 0, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    std::vector<uint32_t> heights;
    for (const Testing::Launch& launch : submission.launches()) heights.push_back(launch.grid[1]);
    EXPECT_THAT(heights, ElementsAre(128, 128, 128, 16, 64));
}

// A banded dispatch whose band record cannot be made even in a fresh command still reports the bands that it wrote:
// the calls' batch ranges follow each other with no gap, and a call with a band in a command that runs has a range.
// The first calls are of one band, so that the refusal meets the first, the second or the last band of a later call.
TEST_F(ComputePass, BandsWrittenBeforeARecordIsRefusedTwiceKeepTheirBatchRange) {
    Platform::settings().environment["ZVK_COMPUTE_SPLIT_DISPATCH"] = "1";
    constexpr uint32_t kCalls = 160;
    const auto kernel = pipeline();
    for (const uint64_t refusals : {2, 3}) {
        for (uint32_t singleBands = 0; singleBands < 3; ++singleBands) {
            SCOPED_TRACE(testing::Message() << refusals << " refusals after " << singleBands << " single bands");
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(kernel.get());
            // The next buffer that a pool takes is the record pool's second.
            failPooledBuffer(1, refusals);
            std::vector<std::optional<std::pair<uint32_t, uint32_t>>> ranges;
            for (uint32_t call = 0; call < kCalls; ++call) {
                // As wide as the call's number, so that its launches can be told apart; three bands of rows.
                encoder->dispatchThreadgroups({call + 1, call < singleBands ? 1u : 130u, 1}, {1, 1, 1});
                uint32_t first = 0, last = 0;
                if (encoder->commandBatchIdRangeMin(&first, &last)) {
                    ranges.emplace_back(std::pair{first, last});
                } else {
                    ranges.emplace_back();
                }
            }
            encoder->endEncoding();
            failPooledBuffer(0);
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_GT(submission.commands.size(), 1u) << "no record was refused";

            std::vector<uint32_t> ran(kCalls);
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) continue;
                for (const Testing::Launch& launch : command.stream.launches) ++ran.at(launch.grid[0] - 1);
            }
            std::optional<uint32_t> next;
            for (uint32_t call = 0; call < kCalls; ++call) {
                SCOPED_TRACE(call);
                if (!ranges[call]) {
                    EXPECT_EQ(ran[call], 0u) << "bands that run are missing from the range";
                    continue;
                }
                const auto [first, last] = *ranges[call];
                ASSERT_LE(first, last);
                EXPECT_GE(last - first + 1, ran[call]);
                EXPECT_LE(last - first + 1, call < singleBands ? 1u : 3u);
                if (next) {
                    EXPECT_EQ(first, *next) << "a call's work is in no range";
                }
                next = last + 1;
            }
        }
    }
}

// A kernel that reads the record of its dispatch's addresses finds the tools buffer and its grid records there, and
// its grid is not cut into bands.
TEST_F(ComputePass, AKernelGetsTheAddressesOfItsDispatchInOneRecord) {
    Platform::settings().environment["ZVK_COMPUTE_SPLIT_DISPATCH"] = "1";
    constexpr uint64_t kTools = 0x5A5A5A5A00;
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 67}}});
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->setToolsDispatchBufferSPI(kTools, 0);
    encoder->dispatchThreadgroups({4, 200, 1}, {32, 2, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    const auto launches = submission.launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].grid, (Size3{128, 400, 1}));

    // The record is the one place where the tools address is followed by the grid's two vectors, 12 bytes apart.
    std::vector<std::array<uint64_t, 4>> records;
    for (const HxListedResource& listed : submission.commands.at(0).resources) {
        const Testing::Record bytes = submission.read(listed.allocation->gpuAddress(), listed.allocation->size());
        for (size_t at = 0; at + 32 <= bytes.bytes.size(); at += 8) {
            const std::array<uint64_t, 4> words{bytes.at<uint64_t>(at), bytes.at<uint64_t>(at + 8),
                                                bytes.at<uint64_t>(at + 16), bytes.at<uint64_t>(at + 24)};
            if (words[0] == kTools && words[1] != 0 && words[2] == words[1] + 12) records.push_back(words);
        }
    }
    ASSERT_EQ(records.size(), 1u);
    const Testing::Record grid = submission.read(records[0][1], 24);
    EXPECT_EQ((std::array{grid.at<uint32_t>(0), grid.at<uint32_t>(4), grid.at<uint32_t>(8)}),
              (std::array<uint32_t, 3>{4, 200, 1}));
    EXPECT_EQ((std::array{grid.at<uint32_t>(12), grid.at<uint32_t>(16), grid.at<uint32_t>(20)}),
              (std::array<uint32_t, 3>{32, 2, 1}));
    EXPECT_EQ(submission.read(records[0][3], 24).bytes, std::vector<uint8_t>(24)) << "the stage-in region";
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

TEST_F(ComputePass, AStreamThatOutgrowsItsBufferGoesOnThroughALink) {
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    constexpr uint32_t kDispatches = 3000;
    for (uint32_t i = 1; i <= kDispatches; ++i) encoder->dispatchThreadgroups({i, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Stream& stream = submission.commands[0].stream;
    EXPECT_FALSE(stream.recordsOf(Testing::RecordKind::Jump).empty());
    ASSERT_EQ(stream.launches.size(), kDispatches);
    for (uint32_t i = 0; i < kDispatches; ++i) EXPECT_EQ(stream.launches[i].grid[0], 32 * (i + 1));
}

TEST_F(ComputePass, AKernelThatAllowsItGetsAFullerThreadgroup) {
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({100, 100, 1}, {3, 3, 1});
    encoder->dispatchThreads({4096, 1, 1}, {64, 1, 1});
    encoder->endEncoding();
    const auto launches = commit(commandBuffer).launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].grid, (Size3{300, 300, 1})) << "the grid stays, in threads";
    EXPECT_EQ(launches[0].threadgroup[0] * launches[0].threadgroup[1] % 32, 0u);
    EXPECT_GT(launches[0].threadgroup[0] * launches[0].threadgroup[1], 9u);
    EXPECT_EQ(launches[1].threadgroup, (Size3{64, 1, 1}));
}

// The driver fields that describe the threadgroup describe the one the launch runs with: a reshaped (3, 3, 1) becomes
// (8, 4, 1) over a grid of 4096 by 4096 threads, so its totals are 32 and 32, and the division constants are those of
// 32 (shift 4, multiplier ceil(2^20 / 32) - 1) and of 8 (shift 2, multiplier ceil(2^18 / 8) - 1).
TEST_F(ComputePass, AReshapedThreadgroupHasTheTotalsAndDivisionsOfItsNewShape) {
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    ASSERT_EQ(kernel->maxTotalThreadsPerThreadgroup(), 1024u);
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    const ComputeDriverArgumentTable& table = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context().driverTable;
    encoder->setComputePipelineState(kernel.get());
    for (const bool inThreads : {true, false}) {
        SCOPED_TRACE(inThreads ? "threads" : "threadgroups");
        if (inThreads) {
            encoder->dispatchThreads({4096, 4096, 1}, {3, 3, 1});
        } else {
            encoder->dispatchThreadgroups({1366, 1366, 1}, {3, 3, 1});
        }
        EXPECT_EQ(table.threadsPerThreadgroup, (std::array<uint32_t, 3>{8, 4, 1}));
        EXPECT_EQ(table.totalThreadsPerThreadgroup, 32u);
        EXPECT_EQ(table.threadsPerPlane, 32u);
        EXPECT_EQ(table.planeDivision.shift, 4u);
        EXPECT_EQ(table.planeDivision.multiplier, 0x7FFFu);
        EXPECT_EQ(table.rowDivision.shift, 2u);
        EXPECT_EQ(table.rowDivision.multiplier, 0x7FFFu);
    }
    encoder->endEncoding();
    EXPECT_THAT(commit(commandBuffer).problems, testing::IsEmpty());
}

// A kernel that declares a limit above what its registers allow, dispatched with a threadgroup that fills the grid and
// exceeds the core's capacity: the shape has nowhere to grow, and the dispatch must still be encoded.
TEST_F(ComputePass, ADispatchWithALargeDeclaredLimitEnds) {
    const auto kernel = pipeline({.name = "k",
                                  .registerCount = 128,
                                  .maxTotalThreadsPerThreadgroup = 100000,
                                  .allowsThreadgroupSizeOptimization = true});
    ASSERT_TRUE(kernel);
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreads({400, 1, 1}, {400, 1, 1});
    encoder->dispatchThreadgroups({1, 1, 1}, {100, 3, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto launches = submission.launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].grid, (Size3{400, 1, 1}));
    EXPECT_EQ(launches[0].threadgroup, (Size3{400, 1, 1}));
    EXPECT_EQ(launches[1].grid, (Size3{100, 3, 1}));
    EXPECT_EQ(launches[1].threadgroup, (Size3{100, 3, 1}));
}

// The first word of a dispatch's state-load program sizes the local memory of each threadgroup: its threadgroup
// memory and its image block.
TEST_F(ComputePass, ADispatchsProgramTakesTheLocalMemoryOfItsThreadgroup) {
    const auto kernel = pipeline({.name = "k", .threadgroupBuffers = {0}, .imageblockSampleLength = 4});
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->setThreadgroupMemoryLength(300, 0);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->setThreadgroupMemoryLength(0, 0);
    encoder->setImageblockWidth(3, 5);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    const ESLStateLoadEncoderGen1& program =
        ZVKW9XFamilyComputePipeline::implOf(*kernel).getComputeVariant().stateLoad().encoder;
    ASSERT_EQ(program.form(), LoadShaderEmitType::Full);
    const auto launches = submission.launches();
    ASSERT_EQ(launches.size(), 2u);
    struct Expected {
        uint32_t localMemoryUnits, dimensions;  // in 256 bytes; the image block's shape
    };
    // 300 bytes and no image block; then one word per sample over a 4 x 8 block of 16-pixel rows, 256 bytes.
    const Expected expected[] = {{2, 36}, {1, 11}};
    for (size_t i = 0; i < launches.size(); ++i) {
        const auto word = submission.read(launches[i].stateLoadProgram + program.ldShdrOffset(), 4).at<uint32_t>(0);
        EXPECT_EQ(word >> 24, expected[i].localMemoryUnits) << i;
        EXPECT_EQ(word >> 8 & 1, 1u) << i;
        EXPECT_EQ(word >> 10 & 0x3F, expected[i].dimensions) << i;
    }
}

// An image block whose area 32 bits cannot hold has no bytes that the hardware could be given: the size wraps to 0,
// in the driver table as in the program's first word, and the dispatch still goes out.
TEST_F(ComputePass, AnImageBlockBeyondThirtyTwoBitsTakesNoLocalMemory) {
    const auto kernel = pipeline({.name = "k", .imageblockSampleLength = 4});
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->setImageblockWidth(0x80000001, 1);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    const ESLStateLoadEncoderGen1& program =
        ZVKW9XFamilyComputePipeline::implOf(*kernel).getComputeVariant().stateLoad().encoder;
    const auto launches = submission.launches();
    ASSERT_EQ(launches.size(), 1u);
    const auto word = submission.read(launches[0].stateLoadProgram + program.ldShdrOffset(), 4).at<uint32_t>(0);
    EXPECT_EQ(word >> 24, 0u) << "no local memory";
    EXPECT_EQ(word >> 10 & 0x3F, 36u) << "no image block";
}

TEST_F(ComputePass, AKernelWithThreadgroupMemoryKeepsItsThreadgroup) {
    // The shape stays even when no length was set for the threadgroup buffer: the kernel declares one.
    const auto withArgument =
        pipeline({.name = "a", .threadgroupBuffers = {0}, .allowsThreadgroupSizeOptimization = true});
    const auto withStatic =
        pipeline({.name = "s", .threadgroupMemoryLength = 16, .allowsThreadgroupSizeOptimization = true});
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    for (auto* kernel : {withArgument.get(), withStatic.get()}) {
        encoder->setComputePipelineState(kernel);
        encoder->dispatchThreadgroups({100, 100, 1}, {3, 3, 1});
    }
    encoder->endEncoding();
    const auto launches = commit(commandBuffer).launches();
    ASSERT_EQ(launches.size(), 2u);
    for (const auto& launch : launches) EXPECT_EQ(launch.threadgroup, (Size3{3, 3, 1}));
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

TEST_F(ComputePass, MisshapenThreadgroupsAreReported) {
    Platform::startRecordingEvents();
    const auto kernel = pipeline({.name = "k", .needsWholeSIMDGroups = true});
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {30, 1, 1});
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->dispatchThreads({64, 1, 1}, {32, 0, 1});
    encoder->endEncoding();
    EXPECT_EQ(commit(commandBuffer).launches().size(), 2u) << "the empty threadgroup is ignored";
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_THAT(reports[0].message, testing::HasSubstr("30 threads"));
    EXPECT_THAT(reports[1].message, testing::HasSubstr("extent of 0"));
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

TEST_F(ComputePass, ASplitStartsACommandThatNeedsNoSetterAgain) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0, .written = true}}});
    const auto buffer = newBuffer();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->setBuffer(buffer.get(), 0, 0);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->insertSplit();
    encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    encoder->setComputePipelineState(nullptr);
    encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    ASSERT_EQ(submission.commands.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Testing::Command& command = submission.commands[i];
        ASSERT_EQ(command.stream.launches.size(), 1u) << "no launch without a pipeline";
        EXPECT_EQ(command.stream.launches[0].grid[0], 32 * (i + 1));
        EXPECT_EQ(command.usageOf(buffer->gpuAddress()), 3u);
    }
}

// A restart makes the bound kernel's slots resident in the new command as it begins, before any dispatch there: the
// command that an execution then runs in lists them, though commands that inherit only the pipeline bind their own.
TEST_F(ComputePass, ARestartListsTheBoundSlotsBeforeAnyDispatch) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}, {.index = 1, .written = true}}});
    const auto read = newBuffer(), written = newBuffer();
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritPipelineState = true}, 2, {});
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(type == NVXDispatchType::Serial ? "serial" : "concurrent");
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
        encoder->setComputePipelineState(kernel.get());
        encoder->setBuffer(read.get(), 0, 0);
        encoder->setBuffer(written.get(), 0, 1);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->insertSplit();
        encoder->executeCommandsInBuffer(inheriting.get(), NVXRange{0, 2});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 2u);
        const Testing::Command& restarted = submission.commands[1];
        EXPECT_FALSE(restarted.isSkipped);
        EXPECT_EQ(restarted.usageOf(read->gpuAddress()), ResourceUsage::kRead);
        EXPECT_EQ(restarted.usageOf(written->gpuAddress()), ResourceUsage::kReadWrite);
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A kernel that calls a function in a preloaded library, which reads the buffer at index 2 and the texture at 0 through
// the global binding table that each dispatch fills with what is bound then. Commands that inherit the pipeline read
// the table that the last dispatch left, whose address the driver table keeps: after the buffer is bound again and a
// split, the command that calls them lists the table's block and what it names, beside what is bound now.
TEST_F(ComputePass, CommandsThatInheritThePipelineFindTheLastDispatchsGlobalTableListed) {
    constexpr uint32_t kTableSlot = 63, kLinkedIndex = 2;
    const auto kernel = linkedPipeline({.name = "f", .buffers = {{.index = kLinkedIndex}}, .textures = {{.index = 0}}},
                                       {.name = "k", .buffers = {{.index = kLinkedIndex}}, .imports = {"f"}}, true);
    ASSERT_TRUE(kernel);
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritPipelineState = true}, 2, {});
    const auto drawn = newBuffer(), later = newBuffer(), unread = newBuffer();
    const auto drawnTexture = newShaderTexture(), laterTexture = newShaderTexture();
    ASSERT_TRUE(drawnTexture && laterTexture);
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(type == NVXDispatchType::Serial ? "serial" : "concurrent");
        const auto [submission, table] = dispatchAndRunInheritingCommandsAfterASplit(
            type, *kernel, *inheriting, kTableSlot, [&](NVXComputeCommandEncoder& encoder, int turn) {
                // The table copies the addresses of every slot below the one that the library reads.
                encoder.setBuffer(turn ? nullptr : unread.get(), 0, kLinkedIndex - 1);
                encoder.setBuffer((turn ? later : drawn).get(), 0, kLinkedIndex);
                encoder.setTexture((turn ? laterTexture : drawnTexture).get(), 0);
            });
        ASSERT_EQ(submission.commands.size(), 2u);
        ASSERT_NE(table, 0u);
        EXPECT_EQ(submission.read(table, 8 * (kLinkedIndex + 1)).at<uint64_t>(8 * kLinkedIndex), drawn->gpuAddress());
        const Testing::Command& calling = submission.commands[1];
        EXPECT_FALSE(calling.isSkipped);
        EXPECT_TRUE(calling.usageOf(table).has_value());
        EXPECT_EQ(calling.usageOf(drawn->gpuAddress()).value_or(0) & ResourceUsage::kRead, ResourceUsage::kRead);
        EXPECT_TRUE(calling.usageOf(later->gpuAddress()).has_value());
        EXPECT_EQ(calling.usageOf(ZVKTexture::implOf(*drawnTexture).gpuAddress).value_or(0) & ResourceUsage::kRead,
                  ResourceUsage::kRead);
        EXPECT_FALSE(calling.usageOf(unread->gpuAddress()).has_value());
    }

    // A kernel that links to nothing reads no table: its commands after a split list none of it.
    const auto unlinked = pipeline({.name = "u", .buffers = {{.index = kLinkedIndex}}}, true);
    ASSERT_TRUE(unlinked);
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->setBuffer(drawn.get(), 0, kLinkedIndex);
    encoder->setTexture(drawnTexture.get(), 0);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->setBuffer(later.get(), 0, kLinkedIndex);
    encoder->setTexture(laterTexture.get(), 0);
    encoder->setComputePipelineState(unlinked.get());
    encoder->insertSplit();
    encoder->executeCommandsInBuffer(inheriting.get(), NVXRange{0, 2});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 2u);
    EXPECT_FALSE(submission.commands[1].usageOf(drawn->gpuAddress()).has_value());
    EXPECT_FALSE(submission.commands[1].usageOf(ZVKTexture::implOf(*drawnTexture).gpuAddress).has_value());
}

// A kernel that indexes textures at run time reads their states from the section of its argument block whose address
// the driver table keeps: after they are bound again and a split, the command that calls commands inheriting the
// pipeline lists that block and the textures whose states the last dispatch gathered, written ones as written.
TEST_F(ComputePass, CommandsThatInheritThePipelineFindTheTexturesOfTheLastDispatchsBlockListed) {
    constexpr uint32_t kTextureSection = 44, kReadSlot = 0, kWrittenSlot = 1;
    const NVXFunctionDescription indexing{.name = "k"};
    editFunctionReplies(indexing, [](Platform::CompilerCore::Reply& reply) {
        auto& function = Platform::CompilerCore::edit(reply.link.function);
        function.globalReadTexturesLow = 1u << kReadSlot;
        function.globalWrittenTexturesLow = 1u << kWrittenSlot;
    });
    const auto kernel = pipeline(indexing, true);
    compiler().intercept(nullptr);
    ASSERT_TRUE(kernel);
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritPipelineState = true}, 2, {});
    constexpr auto kUsage = NVXTextureUsage::ShaderRead | NVXTextureUsage::ShaderWrite;
    const std::array<Ref<NVXTexture>, 2> read{newShaderTexture(kUsage), newShaderTexture(kUsage)},
        written{newShaderTexture(kUsage), newShaderTexture(kUsage)};
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(type == NVXDispatchType::Serial ? "serial" : "concurrent");
        const auto [submission, section] = dispatchAndRunInheritingCommandsAfterASplit(
            type, *kernel, *inheriting, kTextureSection, [&](NVXComputeCommandEncoder& encoder, int turn) {
                encoder.setTexture(read[turn].get(), kReadSlot);
                encoder.setTexture(written[turn].get(), kWrittenSlot);
            });
        ASSERT_EQ(submission.commands.size(), 2u);
        ASSERT_NE(section, 0u);
        const Testing::Command& calling = submission.commands[1];
        EXPECT_FALSE(calling.isSkipped);
        EXPECT_TRUE(calling.usageOf(section).has_value());
        EXPECT_EQ(calling.usageOf(ZVKTexture::implOf(*read[0]).gpuAddress).value_or(0) & ResourceUsage::kRead,
                  ResourceUsage::kRead);
        EXPECT_EQ(calling.usageOf(ZVKTexture::implOf(*written[0]).gpuAddress).value_or(0) & ResourceUsage::kWrite,
                  ResourceUsage::kWrite);
    }
}

// A kernel that binds nothing itself calls a library function that reads a buffer through the global binding table:
// each dispatch's table holds the buffer bound then, also when only that binding changed, and the command lists it.
TEST_F(ComputePass, TheBuffersThatALinkedFunctionReadsAreListedWithTheDispatch) {
    constexpr uint32_t kTableSlot = 63, kLinkedIndex = 2;
    const auto kernel =
        linkedPipeline({.name = "f", .buffers = {{.index = kLinkedIndex}}}, {.name = "k", .imports = {"f"}});
    ASSERT_TRUE(kernel);
    const auto first = newBuffer(), second = newBuffer();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    const ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
    encoder->setComputePipelineState(kernel.get());
    std::array<uint64_t, 2> tables{};
    for (size_t dispatch = 0; dispatch < 2; ++dispatch) {
        encoder->setBuffer((dispatch ? second : first).get(), 0, kLinkedIndex);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        tables[dispatch] = context.driverTable.buffers.address(kTableSlot);
    }
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    ASSERT_NE(tables[0], 0u);
    ASSERT_NE(tables[1], tables[0]);
    for (size_t dispatch = 0; dispatch < 2; ++dispatch) {
        const NVXBuffer& buffer = *(dispatch ? second : first);
        EXPECT_EQ(submission.read(tables[dispatch], 8 * (kLinkedIndex + 1)).at<uint64_t>(8 * kLinkedIndex),
                  buffer.gpuAddress());
        EXPECT_EQ(command.usageOf(buffer.gpuAddress()).value_or(0) & ResourceUsage::kRead, ResourceUsage::kRead);
    }
}

// The restart lists the spill sizes again; how many threadgroups stay resident is the next dispatch's to say, from
// its own grid, so both commands of a split agree.
TEST_F(ComputePass, ASplitLeavesTheResidentThreadgroupsToTheNextDispatch) {
    const auto kernel = pipeline({.name = "k"});
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({4, 1, 1}, {64, 1, 1});
    encoder->insertSplit();
    encoder->dispatchThreadgroups({4, 1, 1}, {64, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    ASSERT_EQ(submission.commands.size(), 2u);
    constexpr size_t kResident = offsetof(ZVKComputeCommandRec, spill) + offsetof(ZVKSpillDesc, residentThreadgroups);
    const auto resident = [&](size_t i) { return submission.commands[i].body.at<uint32_t>(kResident); };
    EXPECT_NE(resident(0), 0u);
    EXPECT_EQ(resident(1), resident(0));
}

// The device's state tables move between two dispatches of one pass: the second dispatch lists them again, and the
// command records the tables' generation that it lists.
TEST_F(ComputePass, ADispatchAfterTheStateTablesMoveListsThemAgain) {
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});

    StatePools& pools = Device::of(device()).statePools();
    const uint32_t epoch = pools.epoch.value();
    const RangeAllocation held = pools.imageStates.allocate(pools.imageStates.count() + 1);
    ASSERT_TRUE(held);
    ASSERT_NE(pools.epoch.value(), epoch);
    std::array<ChunkInfo, 3> tables{};
    pools.imageStates.addToResourceList(tables, nullptr);

    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    for (const ChunkInfo& table : tables) {
        ASSERT_NE(table.gpuAddress, 0u);
        EXPECT_TRUE(command.usageOf(table.gpuAddress)) << std::hex << table.gpuAddress;
    }
}

// The pass record tells the state loader where the tables of pipelines and of indirect command buffers lie, and the
// command's dispatches read it as it stands when the command runs. A table that moves while the command is encoded and
// that its full list refuses goes to the next command: the first command's record keeps naming what it lists, and the
// record of the command that the second dispatch moves to names the tables as they now lie.
TEST_F(ComputePass, APassRecordNamesOnlyTablesThatItsCommandLists) {
    const auto kernel = pipeline();
    StatePools& pools = Device::of(device()).statePools();
    std::vector<RangeAllocation> held;
    size_t movedOn = 0;
    // Every table that the record names, which `command` must list.
    const auto expectListed = [](const Testing::Submission& submission, uint64_t record,
                                 const Testing::Command& command, bool whole) {
        const Testing::Record words = submission.read(record, 16);
        for (const size_t at : {0, 8}) {
            const uint64_t table = words.at<uint64_t>(at);
            if (!table) {
                EXPECT_FALSE(whole) << "word " << at << " names no table";
                continue;
            }
            EXPECT_TRUE(command.usageOf(table)) << "word " << at << " names " << std::hex << table;
        }
    };
    // Two dispatches with both tables moved between them; the first command, and how many entries it lists.
    const auto run = [&] {
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        const auto recordOf = [&] {
            return static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context().driverTable.buffers.address(
                ComputeSlot::kPassRecord);
        };
        const uint64_t record = recordOf();
        EXPECT_NE(record, 0u);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        // Each pool doubles as it grows, so the sweep below stays short.
        for (Mempool* pool : {&pools.pipelines, &pools.indirectCommandBuffers}) {
            held.push_back(pool->allocate(pool->count() + 1));
            EXPECT_TRUE(held.back());
        }
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        const uint64_t last = recordOf();
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_FALSE(submission.commands.empty());
        const Testing::Command& first = submission.commands.at(0);
        if (!first.isSkipped) expectListed(submission, record, first, false);
        // A dispatch that moved on to a new command finds both tables in its record, and the one before it, which
        // reads the first record, is still in the first command.
        if (last != record && !submission.commands.back().isSkipped) {
            movedOn += !first.isSkipped && first.stream.launches.size() == 1;
            expectListed(submission, last, submission.commands.back(), true);
        }
        return first.resources.size();
    };
    // The first growths stay in allocations that the command already lists: the sweep begins once each growth needs
    // allocations of its own, which the second dispatch adds.
    for (int growth = 0; growth < 3; ++growth) run();
    const size_t whole = run();
    ASSERT_GT(whole, 8u);
    // The lists that hold the first dispatch and some or none of what the second one adds.
    for (size_t entries = whole - 4; entries <= whole; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(static_cast<uint32_t>(entries));
        run();
    }
    shrinkResourceList(512);
    EXPECT_GT(movedOn, 0u);
}

// The command gives the hardware the sampler table's size as far as samplers were handed out: one past the highest
// index, also when a sampler is made between two dispatches of one command, which leaves the state pools' epoch alone.
TEST_F(ComputePass, TheSamplerTableSizeFollowsTheHighestIndexHandedOut) {
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    const Ref<NVXSamplerState> first = device().newSamplerStateWithDescriptor({.supportArgumentBuffers = true});
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    const uint32_t epoch = Device::of(device()).statePools().epoch.value();
    const Ref<NVXSamplerState> second =
        device().newSamplerStateWithDescriptor({.maxAnisotropy = 2, .supportArgumentBuffers = true});
    ASSERT_EQ(Device::of(device()).statePools().epoch.value(), epoch);
    ASSERT_GT(second->resourceIndex(), first->resourceIndex());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.commands[0].body.at<uint32_t>(offsetof(ZVKComputeCommandRec, samplerTableCount)),
              second->resourceIndex() + 1);
}

// Every command keeps the heaps of indirect command buffers resident, also a chunk that one of them gains while the
// pass is encoded: the next dispatch lists it, and the split's command lists both.
TEST_F(ComputePass, TheHeapsOfIndirectCommandBuffersAreResidentInEveryCommand) {
    constexpr uint32_t kDriverUsage = 128;
    W9X::HeapSet& heaps = Device::of(device()).heaps();
    const Heap::Allocation before = heaps.indirectGeneric.allocateZeroed(256);
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    const Heap::Allocation during = heaps.indirectCode.allocateZeroed(1 << 20);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->insertSplit();
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 2u);
    for (const Testing::Command& command : submission.commands) {
        EXPECT_EQ(command.usageOf(before.gpuAddress()).value_or(0) & kDriverUsage, kDriverUsage);
        EXPECT_EQ(command.usageOf(during.gpuAddress()).value_or(0) & kDriverUsage, kDriverUsage);
    }
}

// An index beyond the buffer is refused and reported, one beyond 32 bits too: it is not cut to a valid one.
TEST_F(ComputePass, ASampleLocationNeedsAnIndexWithinTheBuffer) {
    constexpr uint64_t kNone = 0xFFFFFFFF;
    Ref<NVXError> error;
    const Ref<NVXCounterSampleBuffer> samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 8}, &error);
    ASSERT_TRUE(samples);
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), (uint64_t{1} << 32) + 1, kNone));
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 8, kNone));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::AllOf(testing::HasSubstr("Invalid sample index: 4294967297 > 8"),
                               testing::HasSubstr("Invalid sample index: 8 > 8")));
    EXPECT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), kNone, 7));
    encoder->endEncoding();
    commit(commandBuffer);
}

TEST_F(ComputePass, CountersAreSampledOnlyAtTheEndsOfAPass) {
    Platform::startRecordingEvents();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
    EXPECT_EQ(encoder->dispatchType(), NVXDispatchType::Concurrent);
    encoder->sampleCountersInBuffer(nullptr, 0, true);
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(nullptr, 0, 1));
    encoder->endEncoding();
    commit(commandBuffer);
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message,
              "NVXComputeCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this device");
}

// The spill size that a dispatch traces is its pipeline's, with the stack of the libraries that it calls.
TEST_F(ComputePass, TheTracedSpillSizeHoldsTheLinkedStack) {
    constexpr uint32_t kDeviceTraceClass = 128, kSpillSize = 0x103;
    NVXFunctionDescription exported{.name = "f", .spillBytes = 4096};
    exported.type = NVXFunctionType::Visible;
    const auto library =
        device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, "libf"}).get(), nullptr);
    ASSERT_TRUE(library);
    NVXComputePipelineDescriptor descriptor;
    descriptor.computeFunction = device()
                                     .newLibraryWithDescription({{{.name = "k", .spillBytes = 64, .imports = {"f"}}}})
                                     ->newFunctionWithDescriptor({.name = "k"}, nullptr);
    descriptor.preloadedLibraries = {library};
    Ref<NVXError> error;
    const auto kernel =
        device().newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    ASSERT_TRUE(kernel);
    const ComputePipeline& core = ZVKW9XFamilyComputePipeline::implOf(*kernel);
    const uint32_t expected =
        std::max(core.getComputeVariant().stateLoad().spillBytes, core.runtimeState().stackBytes());
    ASSERT_GE(expected, 4096u) << "the library's stack";

    Platform::startTracing();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    commit(commandBuffer);
    std::vector<uint64_t> sizes;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.eventClass == kDeviceTraceClass && event.code == kSpillSize) sizes.push_back(event.arguments[2]);
    }
    EXPECT_EQ(sizes, std::vector<uint64_t>{expected});
}

// A dispatch that finds the list full goes on in a fresh command, and is traced there once, as any launch is.
TEST_F(ComputePass, EachLaunchTracesItsSpillSizeOnceHoweverOftenItsPassRestarts) {
    constexpr uint32_t kDeviceTraceClass = 128, kSpillSize = 0x103;
    constexpr size_t kDispatches = 6;
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}, .spillBytes = 64});
    size_t restarted = 0;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(entries);
        Platform::startTracing();
        shrinkResourceList(entries);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        ASSERT_TRUE(encoder);
        std::vector<Ref<NVXBuffer>> buffers;
        encoder->setComputePipelineState(kernel.get());
        for (size_t i = 0; i < kDispatches; ++i) {
            buffers.push_back(newBuffer());
            encoder->setBuffer(buffers.back().get(), 0, 0);
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        }
        encoder->endEncoding();
        testing::internal::CaptureStderr();
        const Testing::Submission submission = commit(commandBuffer);
        (void)testing::internal::GetCapturedStderr();
        shrinkResourceList(64);
        size_t traced = 0;
        for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents)
            traced += event.eventClass == kDeviceTraceClass && event.code == kSpillSize;
        const size_t ran = launchesThatRun(submission);
        EXPECT_EQ(traced, ran);
        if (ran == kDispatches && submission.commands.size() > 1) ++restarted;
    }
    EXPECT_GT(restarted, 0u) << "no list size restarted the pass";
}

// A command carries the pass's counter samples only when it has both ends of them; the start goes with the first.
TEST_F(ComputePass, ACommandCarriesCounterSamplesOnlyWithBothIndices) {
    const auto kernel = pipeline();
    using Sample = std::array<uint32_t, 3>;
    constexpr uint32_t kNone = 0xFFFFFFFF;
    constexpr size_t kSample = offsetof(ZVKComputeCommandRec, counterSample);
    struct Case {
        uint64_t start, end;
        bool split;
        std::vector<std::array<uint32_t, 2>> expected;  // start and end of each command; none without both
    };
    const Case cases[] = {
        {3, 7, false, {{3, 7}}},
        {3, 5, true, {{3, 5}, {kNone, kNone}}},
        {3, kNVXCounterDontSample, false, {{kNone, kNone}}},
        {kNVXCounterDontSample, 7, false, {{kNone, kNone}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.start << " " << test.end << " " << test.split);
        NVXComputePassDescriptor pass;
        pass.sampleBufferAttachments[0] = {
            device().newCounterSampleBufferWithDescriptor(
                {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr),
            test.start, test.end};
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(pass);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        if (test.split) {
            encoder->insertSplit();
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        ASSERT_EQ(submission.commands.size(), test.expected.size());
        for (size_t i = 0; i < test.expected.size(); ++i) {
            const auto sample = submission.commands[i].body.at<Sample>(kSample);
            const auto [start, end] = test.expected[i];
            if (start == kNone) {
                EXPECT_EQ(sample, (Sample{kNone, kNone, kNone})) << i;
            } else {
                EXPECT_NE(sample[0], kNone) << i;
                EXPECT_EQ(sample[1], start) << i;
                EXPECT_EQ(sample[2], end) << i;
            }
        }
    }
}

// An empty fenced pass whose closing barrier finds no room cannot restart into itself: its command is skipped, and the
// words after it go on in the next one.
TEST_F(ComputePass, AFencedEmptyPassWhoseBarrierFindsNoRoomIsSkipped) {
    // Room for what the pass lists as it begins and for one more stream buffer, but not for a second.
    shrinkResourceList(9);
    const auto fence = device().newFence();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->updateFence(fence.get());
    constexpr size_t kWords = 9000;
    for (size_t i = 0; i < kWords; ++i) encoder->dispatchWaitFlush();
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 2u);
    EXPECT_TRUE(submission.commands[0].isSkipped);
    EXPECT_EQ(submission.commands[0].fences.updatesAfterFirst.size(), 1u);
    const Testing::Command& next = submission.commands[1];
    EXPECT_FALSE(next.isSkipped);
    const std::vector<uint32_t> words = next.stream.words();
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.back(), 0x40000000u);
    EXPECT_GT(words.size(), 1u);
    EXPECT_LT(words.size(), kWords);
}

// A command skipped because its pass failed is reported; an empty one is passed over without a word, even one whose
// begin could not list what it needs: it held nothing to lose. Nor does one that holds ordering alone, as waits and
// flushes moved into fresh commands: what it loses is the fence update that no command could place, reported as such.
TEST_F(ComputePass, OnlyACommandThatLosesWorkIsReportedAsSkipped) {
    const auto fence = device().newFence();
    const auto kernel = pipeline();
    const struct {
        const char* name;
        uint32_t entries;
        bool fenced;
        bool dispatches;
        bool reported;
        const char* alsoReported;
    } cases[] = {
        {"an empty pass", HxKernel::kDefaultResourceListCapacity, false, false, false, nullptr},
        {"an empty pass whose begin finds a list of one entry full", 1, false, false, false, nullptr},
        {"an empty pass whose begin finds a list of four entries full", 4, false, false, false, nullptr},
        {"a fenced pass of waits whose barrier finds no room", 8, true, false, false,
         "Could not place 1 fences of a compute encoder"},
        {"a pass whose dispatch finds a list of four entries full", 4, false, true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shrinkResourceList(c.entries);
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoder();
        if (c.fenced) {
            encoder->updateFence(fence.get());
            for (size_t i = 0; i < 9000; ++i) encoder->dispatchWaitFlush();
        }
        if (c.dispatches) {
            encoder->setComputePipelineState(kernel.get());
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        }
        encoder->endEncoding();
        const std::string reported = testing::internal::GetCapturedStderr();
        const Testing::Submission submission = commit(commandBuffer);
        ASSERT_FALSE(submission.commands.empty());
        EXPECT_TRUE(submission.commands[0].isSkipped);
        EXPECT_EQ(reported.find("*** a compute command could not hold all of its work; the command is skipped") !=
                      std::string::npos,
                  c.reported)
            << reported;
        if (c.alsoReported) {
            EXPECT_NE(reported.find(c.alsoReported), std::string::npos) << reported;
        }
    }
}

// A pass whose stream fills its buffer goes on in a new command. Whatever the size of the list, every dispatch runs,
// or the command that lost one is skipped: a command that runs never misses a dispatch. And a list that has room for a
// dispatch's command has room for every command after it: a buffer that a new command does not read takes no entry.
TEST_F(ComputePass, EveryDispatchOfAPassThatOutgrowsItsStreamRunsOrItsCommandIsSkipped) {
    const auto kernel = pipeline();
    constexpr size_t kDispatches = 3000;
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (uint32_t entries = 4; entries <= 24; ++entries) {
            SCOPED_TRACE(testing::Message()
                         << (type == NVXDispatchType::Serial ? "serial, " : "concurrent, ") << entries << " entries");
            shrinkResourceList(entries);
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
            encoder->setComputePipelineState(kernel.get());
            for (size_t i = 0; i < kDispatches; ++i) encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);

            expectAllOrNoneRan(submission, kDispatches);
        }
    }
}

// Data blocks are rounded up to their alignment, so an empty one takes no room and the next begins where it does.
TEST_F(ComputePass, AnEmptyDataBlockTakesNoRoom) {
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
    for (const auto kind : {ComputeContext::DataKind::General, ComputeContext::DataKind::Protected}) {
        const DataBuffer one = context.allocateDataBuffer(1, kind);
        const DataBuffer empty = context.allocateDataBuffer(0, kind);
        const DataBuffer next = context.allocateDataBuffer(4, kind);
        ASSERT_TRUE(one && empty && next);
        EXPECT_EQ(empty.gpuAddress, one.gpuAddress + 16);
        EXPECT_EQ(next.gpuAddress, empty.gpuAddress);
    }
    encoder->endEncoding();
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {
// The GPU writes a command's counter samples into the buffer that it names: under any list size, a sample location
// that tools set after the pass's first work is taken only by a command that lists that buffer, and samples that no
// command takes are reported.
TEST_F(ComputePass, EveryListSizeListsTheSampleBufferOfEachCommandThatSamples) {
    size_t sampled = 0;
    sweepSamplesSetAfterTheFirstDispatch([&](const std::string& log, size_t taken, bool skips) {
        const bool reported = log.find("Could not list the counter sample buffer") != std::string::npos;
        EXPECT_TRUE(taken > 0 || reported || skips);
        sampled += taken;
    });
    EXPECT_GT(sampled, 0u);
}

// Samples that the last command's full list refuses wait for a later command, and an encoder's end is where none comes:
// the end says they are lost, exactly when no command that runs took them.
TEST_F(ComputePass, AnEndWhoseLastCommandCannotListTheSampleBufferReportsTheSamplesLost) {
    size_t lostInARunningCommand = 0;
    sweepSamplesSetAfterTheFirstDispatch([&](const std::string& log, size_t taken, bool skips) {
        const bool lost =
            log.find("the counter samples of a compute encoder found no command to take them; they are lost") !=
            std::string::npos;
        if (taken > 0) {
            EXPECT_FALSE(lost) << log;
        }
        if (!skips) {
            EXPECT_EQ(lost, taken == 0) << log;
        }
        lostInARunningCommand += lost && !skips;
    });
    EXPECT_GT(lostInARunningCommand, 0u);
}

// Textures bound once, before the first dispatch, are listed with their usage in every command that runs a dispatch:
// after a split, and after each restart that a short list forces.
TEST_F(ComputePass, TexturesBoundOnceAreListedInEveryCommandThatRunsADispatch) {
    const auto kernel =
        pipeline({.name = "k", .buffers = {{.index = 0}}, .textures = {{.index = 0}, {.index = 1, .written = true}}});
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 256;
    const auto read = device().newTextureWithDescriptor(descriptor);
    const auto written = device().newTextureWithDescriptor(descriptor);
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        std::vector<Ref<NVXBuffer>> buffers;
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->setTexture(read.get(), 0);
        encoder->setTexture(written.get(), 1);
        for (int i = 0; i < 6; ++i) {
            encoder->setBuffer(buffers.emplace_back(newBuffer()).get(), 0, 0);
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            if (i == 2) encoder->insertSplit();
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped || command.stream.launches.empty()) continue;
            EXPECT_EQ(command.usageOf(ZVKTexture::implOf(*read).gpuAddress), 1u);
            EXPECT_EQ(command.usageOf(ZVKTexture::implOf(*written).gpuAddress), 3u);
        }
    }
}

// A texture slot that nothing is bound to holds the null image state, which reads the device's null buffer: every
// command that may load it lists that buffer, whatever else the list has room for.
TEST_F(ComputePass, AnUnboundTextureReadsTheNullBufferThatEachCommandLists) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}, .textures = {{.index = 0}}});
    for (const uint32_t entries : {20u, 64u}) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        const auto buffer = newBuffer();
        encoder->setBuffer(buffer.get(), 0, 0);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());

        const uint64_t null = Device::of(device()).nullBuffer()->gpuAddress();
        size_t launches = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches) {
                ++launches;
                const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
                ASSERT_TRUE(program);
                ASSERT_EQ(program->imageStates.size(), 1u);
                // The null image state's second word: bits 4 to 39 of the address in bits 2 to 37, and bit 41.
                EXPECT_EQ(program->imageStates[0][1], ((null >> 2) & 0x3FFFFFFFFC) | 0x20000000000);
                EXPECT_TRUE(command.usageOf(null).has_value());
            }
        }
        EXPECT_EQ(launches, 1u);
    }
}
}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A grid of more threads than 64 bits count keeps as many threadgroups resident as any other grid too large to run at
// once: its count is not taken modulo 2^64. Here (2^22 + 1) x 4,065,217 x 4,327,489 = 2^66 + 1.
TEST_F(ComputePass, AGridPastSixtyFourBitsOfThreadsKeepsTheResidentThreadgroupsOfALargeGrid) {
    const auto kernel = pipeline({.name = "k"});
    const auto residentAfter = [&](NVXSize threads) {
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreads(threads, {64, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_EQ(submission.commands.size(), 1u);
        constexpr size_t kResident =
            offsetof(ZVKComputeCommandRec, spill) + offsetof(ZVKSpillDesc, residentThreadgroups);
        return submission.commands.at(0).body.at<uint32_t>(kResident);
    };
    const uint32_t large = residentAfter({uint64_t{1} << 31, 1, 1});
    EXPECT_GT(large, 1u);
    EXPECT_EQ(residentAfter({(uint64_t{1} << 22) + 1, 4065217, 4327489}), large);
}

// A dispatch tells its spill check the threads of its threadgroup only when its grid is known and not empty. Without
// them a serial encoder sizes the preemption space as a concurrent one does, for 32 groups of any threadgroup: a
// threadgroup of 64 threads in a grid read from memory has them saved as well (16 registers: 128 x 19 x 32 bytes).
TEST_F(ComputePass, ADispatchWithoutAKnownGridSizesPreemptionForAnyThreadgroup) {
    const auto kernel = pipeline({.name = "s", .spillBytes = 4096});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, NVXResourceOptions{});
    struct Case {
        const char* name;
        std::function<void(NVXComputeCommandEncoder&)> dispatch;
        uint32_t groupsPerThreadgroup, residentThreadgroups, preemptionSizeClass;
    };
    const std::vector<Case> cases = {
        // 128 x 19 x 2 bytes; four threadgroups by work.
        {"direct",
         [](auto& e) {
             e.dispatchThreadgroups({4, 1, 1}, {64, 1, 1});
         },
         2, 4, 5},
        {"empty",
         [](auto& e) {
             e.dispatchThreadgroups({0, 1, 1}, {64, 1, 1});
         },
         32, 96, 10},
        {"indirect threadgroups",
         [&](auto& e) {
             e.dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {64, 1, 1});
         },
         32, 96, 10},
        {"indirect threads", [&](auto& e) { e.dispatchThreadsWithIndirectBuffer(arguments.get(), 0); }, 32, 96, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        c.dispatch(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        ASSERT_EQ(submission.commands.size(), 1u);
        const auto& body = submission.commands[0].body;
        const auto field = [&](size_t offset) {
            return body.at<uint32_t>(offsetof(ZVKComputeCommandRec, spill) + offset);
        };
        EXPECT_EQ(field(offsetof(ZVKSpillDesc, groupsPerThreadgroup)), c.groupsPerThreadgroup);
        EXPECT_EQ(field(offsetof(ZVKSpillDesc, residentThreadgroups)), c.residentThreadgroups);
        EXPECT_EQ(field(offsetof(ZVKSpillDesc, preemptionSizeClass)), c.preemptionSizeClass);
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {
// The device keeps the longest run of launches that no barrier separates: a barrier ends a run, and a command's end
// folds the longest of its runs, the one still open included, into the device's maximum.
TEST_F(ComputePass, TheLongestRunOfLaunchesWithoutABarrierReachesTheDeviceAsEachCommandEnds) {
    const auto kernel = pipeline();

    // Each serial launch has its barrier.
    const auto serial = queue()->commandBuffer();
    const auto first = serial->computeCommandEncoder();
    first->setComputePipelineState(kernel.get());
    dispatchRun(*first, 4);
    first->endEncoding();
    commit(serial);
    EXPECT_EQ(longestRun(), 1u);

    const auto concurrent = queue()->commandBuffer();
    const auto second = concurrent->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
    second->setComputePipelineState(kernel.get());
    dispatchRun(*second, 5);
    second->memoryBarrierWithScope(NVXBarrierScope::Buffers);
    EXPECT_EQ(longestRun(), 1u) << "a run reaches the device only as its command ends";
    dispatchRun(*second, 2);
    second->insertSplit();
    EXPECT_EQ(longestRun(), 5u) << "the run before the barrier, not the one the command ended with";
    dispatchRun(*second, 7);
    second->endEncoding();
    commit(concurrent);
    EXPECT_EQ(longestRun(), 7u) << "the run still open at the end";
}

// Inside a section of virtual substreams the barriers are recorded rather than written, and end the runs all the
// same: a serial launch's own barrier and a concurrent memory barrier alike.
TEST_F(ComputePass, BarriersInsideVirtualSubstreamsEndTheRunsOfLaunches) {
    const auto kernel = pipeline();

    const auto serial = queue()->commandBuffer();
    const auto first = serial->computeCommandEncoder();
    first->setComputePipelineState(kernel.get());
    first->beginVirtualSubstream();
    dispatchRun(*first, 4);
    first->nextVirtualSubstream();
    dispatchRun(*first, 2);
    first->endVirtualSubstream();
    first->endEncoding();
    commit(serial);
    EXPECT_EQ(longestRun(), 1u) << "each serial launch has its barrier";

    for (const uint32_t substreams : {0u, 2u}) {
        SCOPED_TRACE(substreams);
        const auto concurrent = queue()->commandBuffer();
        const auto second = concurrent->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, substreams);
        second->setComputePipelineState(kernel.get());
        second->beginVirtualSubstream();
        dispatchRun(*second, 5 + substreams);
        second->memoryBarrierWithScope(NVXBarrierScope::Buffers);
        dispatchRun(*second, 2);
        second->nextVirtualSubstream();
        dispatchRun(*second, 2);
        second->endVirtualSubstream();
        second->endEncoding();
        commit(concurrent);
        EXPECT_EQ(longestRun(), 5u + substreams) << "the run before the barrier, not the four of both after it";
    }
}

// A pass whose only work is what a section of virtual substreams replays, an indirect command execution, or a
// dispatch of one of two coalesced encoders runs, serial or concurrent alike: the shaping kernel that a concurrent
// pass opens with leaves it empty until that work comes, and the work then makes it run.
TEST_F(ComputePass, APassWhoseOnlyWorkIsReplayedExecutedOrCoalescedRuns) {
    const auto kernel = pipeline();
    const auto range = newBuffer();
    const auto icb = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    auto dispatch = [&](NVXComputeCommandEncoder& encoder) {
        encoder.setComputePipelineState(kernel.get());
        encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    };
    struct Case {
        const char* name;
        std::function<void(NVXComputeCommandEncoder&)> first, second;  // a second encoder, coalesced, when set
        size_t launches;                                               // of the application, in the pass's stream
        bool calls;                                                    // into the indirect command buffer
    };
    const Case cases[] = {
        {"replayed section",
         [&](NVXComputeCommandEncoder& encoder) {
             encoder.beginVirtualSubstream();
             dispatch(encoder);
             encoder.endVirtualSubstream();
         },
         {},
         1,
         false},
        {"direct execution",
         [&](NVXComputeCommandEncoder& encoder) {
             encoder.executeCommandsInBuffer(icb.get(), NVXRange{1, 2});
         },
         {},
         0,
         true},
        {"indirect execution",
         [&](NVXComputeCommandEncoder& encoder) { encoder.executeCommandsInBuffer(icb.get(), range.get(), 0); },
         {},
         0,
         true},
        {"execution in a replayed section",
         [&](NVXComputeCommandEncoder& encoder) {
             encoder.beginVirtualSubstream();
             encoder.executeCommandsInBuffer(icb.get(), NVXRange{1, 2});
             encoder.endVirtualSubstream();
         },
         {},
         0,
         true},
        {"empty, then coalesced dispatch", [](NVXComputeCommandEncoder&) {}, dispatch, 1, false},
        {"dispatch, then coalesced empty", dispatch, [](NVXComputeCommandEncoder&) {}, 1, false},
    };
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", concurrent " << (type == NVXDispatchType::Concurrent));
            const auto commandBuffer = queue()->commandBuffer();
            for (const auto* step : {&c.first, &c.second}) {
                if (!*step) continue;
                const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
                (*step)(*encoder);
                encoder->endEncoding();
            }
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), 1u);
            const Testing::Command& command = submission.commands[0];
            EXPECT_FALSE(command.isSkipped);
            size_t launches = 0;
            for (const Testing::Launch& launch : command.stream.launches) launches += launch.grid[0] == 32;
            EXPECT_EQ(launches, c.launches);
            EXPECT_EQ(command.stream.recordsOf(RecordKind::IndirectCall).size() +
                              command.stream.recordsOf(RecordKind::Call).size() !=
                          0,
                      c.calls);
        }
    }
}

// Misuse is reported under the call that the application made, never under the driver's routine that finds it. Each
// case is one call and the message that its report carries.
TEST_F(ComputePass, MisuseIsReportedUnderTheApplicationsCall) {
    const auto kernel = pipeline({.name = "k", .needsWholeSIMDGroups = true});
    const auto arguments = device().newBufferWithLength(64, {});
    const auto draws =
        device().newIndirectCommandBufferWithDescriptor({.commandTypes = NVXIndirectCommandType::Draw}, 2, {});
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritPipelineState = true}, 2, {});
    struct Case {
        const char* call;
        std::function<void(NVXComputeCommandEncoder&)> encode;
        const char* message;
    };
    const Case cases[] = {
        {"dispatchThreadgroups",
         [](auto& e) {
             e.dispatchThreadgroups({1, 1, 1}, {0, 1, 1});
         },
         "extent of 0"},
        {"dispatchThreads",
         [](auto& e) {
             e.dispatchThreads({64, 1, 1}, {32, 0, 1});
         },
         "extent of 0"},
        {"dispatchThreadgroupsWithIndirectBuffer",
         [&](auto& e) {
             e.dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 0});
         },
         "extent of 0"},
        {"dispatchThreadgroups",
         [](auto& e) {
             e.dispatchThreadgroups({1, 1, 1}, {30, 1, 1});
         },
         "30 threads"},
        {"dispatchThreads",
         [](auto& e) {
             e.dispatchThreads({30, 1, 1}, {30, 1, 1});
         },
         "30 threads"},
        {"executeCommandsInBuffer",
         [&](auto& e) {
             e.executeCommandsInBuffer(draws.get(), NVXRange{0, 1});
         },
         "cannot execute render commands"},
        {"executeCommandsInBuffer",
         [&](auto& e) {
             e.setComputePipelineState(nullptr);
             e.executeCommandsInBuffer(inheriting.get(), NVXRange{0, 1});
         },
         "no compute pipeline is bound"},
        {"encodeStartIf",
         [&](auto& e) {
             e.beginVirtualSubstream();
             e.encodeStartIf(arguments.get(), 0, 2, 1);
             e.endVirtualSubstream();
         },
         "control flow inside virtual substreams"},
        {"encodeStartDoWhile",
         [](auto& e) {
             e.beginVirtualSubstream();
             e.encodeStartDoWhile();
             e.endVirtualSubstream();
         },
         "control flow inside virtual substreams"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        SCOPED_TRACE(c.message);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, 2);
        encoder->setComputePipelineState(kernel.get());
        Platform::startRecordingEvents();
        c.encode(*encoder);
        std::vector<std::string> methods;
        for (const Platform::FailureReport& report : Platform::takeRecordedEvents().failureReports) {
            if (report.message.find(c.message) != std::string::npos) methods.push_back(report.method);
        }
        EXPECT_THAT(methods, ElementsAre(c.call));
        encoder->endEncoding();
        commit(commandBuffer);
    }
}

}  // namespace
}  // namespace ZVK

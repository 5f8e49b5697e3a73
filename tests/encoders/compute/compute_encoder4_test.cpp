#include <functional>
#include <map>
#include <optional>
#include <set>

#include <nuvra/acceleration_structure.h>
#include <nuvra/argument_table.h>
#include <nuvra/indirect_command_buffer.h>
#include <nuvra/program_address_table.h>

#include "command/zvka_data_buffer_pools.h"
#include "command/zvka_nvx_counters.h"
#include "command/zvka_resource_usage.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/compute/zvka_compute_encoder4.h"
#include "hardware/zvka_compute_command.h"
#include "kervo/synchronization.h"
#include "tests/encoders/common/pressure_sweep.h"
#include "tests/encoders/common/replaced_state_table.h"
#include "tests/encoders/common/stream_barriers.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace ZVK {
namespace {

using Testing::RecordKind;
using Testing::Size3;

constexpr uint32_t kAllStagesBarrier = 0x600201FE, kBarrier = 0x60000160;

// A 4× multisampled texture, for the hardware blits that end or split a pass.
Ref<NVXTexture> newMultisampleTexture(NVXDevice& device) {
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.sampleCount = 4;
    return device.newTextureWithDescriptor(descriptor);
}

class ComputeEncoder4 : public Testing::ComputeFixture4 {
protected:
    // What the GPU reaches in a command, in order: its indirect calls, its all-stages barrier words, and each launch as
    // `name` calls it.
    template <class Name>
    static std::vector<std::string> reachedIn(const Testing::Command& command, Name&& name) {
        std::vector<std::string> reached;
        for (size_t i = 0; i < command.stream.records.size(); ++i) {
            const Testing::StreamRecord& record = command.stream.records[i];
            if (record.kind == RecordKind::IndirectCall) reached.push_back("call");
            if (record.kind == RecordKind::Barrier && record.words.at(0) == kAllStagesBarrier)
                reached.push_back("barrier");
            if (record.kind != RecordKind::Launch) continue;
            for (const Testing::Launch& launch : command.stream.launches) {
                if (launch.record == i) reached.push_back(name(launch));
            }
        }
        return reached;
    }
    // Encodes one pass of `kernel` in a command buffer of its own, on an allocator of its own, and commits it. A
    // `pressure` holds from the command buffer's begin until the encoder has ended, and is lifted then.
    template <class Encode>
    Testing::Submission commitOwnPass(NVXComputePipelineState& kernel, Encode encode,
                                      const std::function<void()>& pressure = nullptr) {
        const auto ownAllocator = device().newCommandAllocator();
        const auto target = device().newCommandBuffer();
        target->beginCommandBufferWithAllocator(ownAllocator.get());
        if (pressure) pressure();
        {
            const auto encoder = target->computeCommandEncoder();
            encoder->setComputePipelineState(&kernel);
            encode(*encoder);
            encoder->endEncoding();
        }
        if (pressure) Testing::liftPressure(64);
        target->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{target.get()});
        return takeSubmission();
    }
    static std::vector<const Testing::Command*> runningCommands(const Testing::Submission& submission) {
        std::vector<const Testing::Command*> running;
        for (const Testing::Command& command : submission.commands)
            if (!command.isSkipped) running.push_back(&command);
        return running;
    }
    static size_t allStagesWords(const std::vector<const Testing::Command*>& commands) {
        size_t words = 0;
        for (const Testing::Command* command : commands)
            words += std::ranges::count(barrierWords(*command), kAllStagesBarrier);
        return words;
    }
    // The back-facing and front-facing masks of a command record.
    static std::array<uint32_t, 4> barrierMasks(const Testing::Command& command) {
        return {command.record.at<uint32_t>(172), command.record.at<uint32_t>(176), command.record.at<uint32_t>(180),
                command.record.at<uint32_t>(184)};
    }
    static std::vector<uint32_t> barrierWords(const Testing::Command& command) {
        std::vector<uint32_t> words;
        for (const Testing::StreamRecord& record : command.stream.recordsOf(RecordKind::Barrier)) {
            if (record.words != std::vector{0x60000000u})
                words.insert(words.end(), record.words.begin(), record.words.end());
        }
        return words;
    }
};

TEST_F(ComputeEncoder4, DispatchesTakeTheirBuffersFromTheArgumentTable) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const auto [buffer, table, residency] = newTableBoundBuffer();
    commandBuffer->useResidencySet(residency.get());
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setArgumentTable(table.get());
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
    encoder->dispatchThreadsWithIndirectBuffer(buffer->gpuAddress() + 256);
    EXPECT_EQ(encoder->stages(), NVXStages::Dispatch);
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    ASSERT_EQ(submission.commands.size(), 1u);
    const auto launches = submission.launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].grid, (Size3{96, 1, 1}));
    EXPECT_EQ(launches[1].indirectAddress, buffer->gpuAddress() + 256);
    EXPECT_TRUE(barrierWords(submission.commands[0]).empty()) << "its dispatches are concurrent";
}

// Taking the table away leaves a dispatch with none of its bindings; binding it again, or another, gives them back.
TEST_F(ComputeEncoder4, ADispatchAfterTheTableIsTakenAwayReadsNoneOfItsBindings) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const auto [buffer, table, residency] = newTableBoundBuffer();
    const auto [other, otherTable, otherResidency] = newTableBoundBuffer();
    commandBuffer->useResidencySet(residency.get());
    commandBuffer->useResidencySet(otherResidency.get());
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->setArgumentTable(table.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->setArgumentTable(nullptr);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->setArgumentTable(nullptr);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->setArgumentTable(table.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->setArgumentTable(nullptr);
    encoder->setArgumentTable(otherTable.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Stream& stream = submission.commands[0].stream;
    std::vector<std::pair<bool, bool>> reads;  // whether each launch reads the first table's buffer, the second's
    for (const Testing::Launch& launch : stream.launches) {
        const Testing::StateLoadProgram* const program = stream.programAt(launch.stateLoadProgram);
        ASSERT_TRUE(program);
        reads.emplace_back(program->loads(buffer->gpuAddress()), program->loads(other->gpuAddress()));
    }
    EXPECT_THAT(reads, testing::ElementsAre(std::pair{true, false}, std::pair{false, false}, std::pair{false, false},
                                            std::pair{true, false}, std::pair{false, true}));
}

// The shaping kernel that a pass opens with is no work: with nothing else, the pass is skipped, and with a fence it
// runs the barrier word and the fence table alone.
TEST_F(ComputeEncoder4, AnEmptyPassIsSkippedUnlessItHasAFenceWhichGetsABarrier) {
    const auto fence = device().newFence();
    enum class Fence { None, Update, Wait };
    for (const Fence fenced : {Fence::None, Fence::Update, Fence::Wait}) {
        SCOPED_TRACE(testing::Message() << "fence " << static_cast<int>(fenced));
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        if (fenced == Fence::Update) encoder->updateFence(fence.get(), NVXStages::Dispatch);
        if (fenced == Fence::Wait) encoder->waitForFence(fence.get(), NVXStages::Dispatch);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        if (fenced == Fence::None) {
            EXPECT_TRUE(command.isSkipped);
            continue;
        }
        EXPECT_FALSE(command.isSkipped);
        EXPECT_EQ(barrierWords(command), std::vector{kBarrier});
        EXPECT_EQ(command.fences.updatesAfterFirst.size(), fenced == Fence::Update ? 1u : 0u);
        EXPECT_EQ(command.fences.waitsBeforeFirst.size(), fenced == Fence::Wait ? 1u : 0u);
    }
}

// A pass whose only work is an indirect command execution runs it, whichever form its range takes: the shaping kernel
// that the pass opens with, and the one that an indirect range opens behind its patch program, leave the pass empty,
// and the execution does not.
TEST_F(ComputeEncoder4, APassWhoseOnlyWorkIsAnIndirectCommandExecutionRunsIt) {
    const auto ranges = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(ranges->contents())[0] = {0, 2};
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(ranges.get());
    residency->commit();
    for (const bool indirect : {false, true}) {
        SCOPED_TRACE(testing::Message() << "indirect range " << indirect);
        beginNextCommandBuffer();
        commandBuffer->useResidencySet(residency.get());
        const auto encoder = commandBuffer->computeCommandEncoder();
        if (indirect) {
            encoder->executeCommandsInBuffer(commands.get(), ranges->gpuAddress());
        } else {
            encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        EXPECT_FALSE(command.isSkipped);
        EXPECT_EQ(command.stream.recordsOf(RecordKind::ExecutionState).size(), 1u);
        EXPECT_EQ(command.stream.recordsOf(RecordKind::IndirectCall).size() +
                      command.stream.recordsOf(RecordKind::Call).size(),
                  indirect ? 2u : 1u)
            << "an indirect range calls its trampoline, which calls into the buffer";
    }
}

// The fence table is written when the pass ends, and the device learns of it then.
TEST_F(ComputeEncoder4, TheDeviceLearnsOfTheFencesOfAnEncoder) {
    const auto fence = device().newFence();
    const auto kernel = pipeline();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->updateFence(fence.get(), NVXStages::Dispatch);
    encoder->endEncoding();
    ASSERT_EQ(commit().commands.size(), 1u);
    EXPECT_TRUE(Device::of(device()).telemetry().usage().has(TelemetryFeature::Fences));
}

// An encoder released without any end leaves the command it had open to nothing; the next encoder runs whole. Fences
// that the released encoder was to update are then updated by nothing, which is reported.
TEST_F(ComputeEncoder4, AnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole) {
    const auto kernel = pipeline();
    const auto multisampled = newMultisampleTexture(device());
    const auto fence = device().newFence();
    for (const auto& [inBlit, updates] :
         {std::pair(false, false), std::pair(true, false), std::pair(false, true), std::pair(true, true)}) {
        SCOPED_TRACE(testing::Message() << (inBlit ? "released in a hardware blit" : "released after a dispatch")
                                        << (updates ? ", updating a fence" : ""));
        const auto ownAllocator = device().newCommandAllocator();
        const auto target = device().newCommandBuffer();
        target->beginCommandBufferWithAllocator(ownAllocator.get());
        Platform::startRecordingEvents();
        Platform::takeRecordedEvents();
        {
            const auto released = target->computeCommandEncoder();
            released->setComputePipelineState(kernel.get());
            released->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            if (updates) released->updateFence(fence.get(), NVXStages::Dispatch);
            if (inBlit) {
                released->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                          {8, 8, 0});
            }
        }
        const auto reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), updates ? 1u : 0u);
        if (updates) {
            EXPECT_THAT(reports[0].message, testing::HasSubstr("so are the fence updates that were to follow it"));
        }
        const auto encoder = target->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        target->endCommandBuffer();
        std::vector<std::string> errors;
        const NVX4CommitOptions options{{[&](const NVX4CommitFeedback& feedback) {
            if (feedback.error) errors.push_back(feedback.error->localizedDescription());
        }}};
        device().newNVX4CommandQueue()->commit(std::array{target.get()}, &options);
        const Testing::Submission submission = takeSubmission();
        EXPECT_THAT(errors, testing::IsEmpty());
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint32_t> grids;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches) grids.push_back(launch.grid[0]);
        }
        // A blit ends the command that the dispatch was in; only the open one goes.
        if (inBlit) {
            EXPECT_THAT(grids, testing::ElementsAre(32u, 64u));
        } else {
            EXPECT_THAT(grids, testing::ElementsAre(64u));
        }
    }
}

// A command buffer ended and committed while its encoder is still open holds a command without its end: the kernel
// refuses that command buffer, the commit says so, and the command buffers committed with it run whole.
TEST_F(ComputeEncoder4, ACommandBufferCommittedWithAnOpenEncoderIsRefusedAloneInItsCommit) {
    const auto kernel = pipeline();
    for (const bool openFirst : {true, false}) {
        SCOPED_TRACE(openFirst ? "open first" : "open last");
        const auto openAllocator = device().newCommandAllocator(), wholeAllocator = device().newCommandAllocator();
        const auto open = device().newCommandBuffer(), whole = device().newCommandBuffer();
        open->beginCommandBufferWithAllocator(openAllocator.get());
        whole->beginCommandBufferWithAllocator(wholeAllocator.get());
        const auto unended = open->computeCommandEncoder();
        unended->setComputePipelineState(kernel.get());
        unended->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        const auto ended = whole->computeCommandEncoder();
        ended->setComputePipelineState(kernel.get());
        ended->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        ended->endEncoding();
        open->endCommandBuffer();
        whole->endCommandBuffer();
        std::vector<std::string> errors;
        const NVX4CommitOptions options{{[&](const NVX4CommitFeedback& feedback) {
            if (feedback.error) errors.push_back(feedback.error->localizedDescription());
        }}};
        const auto queue = device().newNVX4CommandQueue();
        if (openFirst) {
            queue->commit(std::array{open.get(), whole.get()}, &options);
        } else {
            queue->commit(std::array{whole.get(), open.get()}, &options);
        }
        unended->endEncoding();
        std::vector<uint32_t> grids;
        for (const Testing::Submission& submission : takeSubmissions()) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Testing::Launch& launch : submission.launches()) grids.push_back(launch.grid[0]);
        }
        EXPECT_THAT(grids, testing::ElementsAre(64u));
        EXPECT_THAT(errors, testing::ElementsAre(testing::HasSubstr("refused the command buffer")));
    }
}

// An encoder whose last command is skipped because its fence table finds no room must still release its waiters; when
// even the command that then carries them cannot run, the failure is told. A command of theirs that a refused buffer
// leaves incomplete is written once more in a fresh one: up to four refusals from the start lose nothing, and a fifth
// fails the fresh one too.
TEST_F(ComputeEncoder4, TheUpdateOfASkippedLastCommandReachesOneThatRuns) {
    const auto kernel = pipeline();
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t u = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    for (const uint64_t count : {1, 2, 3, 4, 5}) {
        for (uint64_t nth = 1; nth <= 4; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocations " << nth << "+" << count);
            testing::internal::CaptureStderr();
            const Testing::Submission submission = commitOwnPass(*kernel, [&](NVX4ComputeCommandEncoder& encoder) {
                encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                encoder.updateFence(updated.get(), NVXStages::Dispatch);
                failAllocation(nth, count);
            });
            failAllocation(0);
            const bool told = testing::internal::GetCapturedStderr().find(
                                  "Could not place 1 fences of a compute encoder") != std::string::npos;
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            bool updateRuns = false;
            for (const Testing::Command& command : submission.commands) {
                if (!command.isSkipped) updateRuns |= std::ranges::count(command.fences.updatesAfterFirst, u) != 0;
            }
            EXPECT_NE(updateRuns, told);
            if (count < 5) {
                EXPECT_TRUE(updateRuns);
            }
            if (nth == 1 && count == 5) {
                EXPECT_TRUE(told);
            }
        }
    }
}

// The command that carries the fences of a skipped last command also takes the timestamps that wait for a start and
// holds the word of the aliased barriers. A refused sideband block skips the last command; a run of five refusals
// fails both tries of the command that follows. Then each loss is told, not only the fences'.
TEST_F(ComputeEncoder4, WhatTheCommandOfTheFencesWasToTakeIsToldLostWithThem) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const Ref<NVXFence> updated = device().newFence();
    for (const uint64_t count : {1, 2, 5}) {
        SCOPED_TRACE(testing::Message() << count << " refusals");
        testing::internal::CaptureStderr();
        const Testing::Submission submission = commitOwnPass(*kernel, [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 1);
            encoder.barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Dispatch,
                                            NVX4VisibilityOptions::ResourceAlias);
            encoder.updateFence(updated.get(), NVXStages::Dispatch);
            failAllocation(1, count);
        });
        failAllocation(0);
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t timestamps = 0, barriers = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const auto& list : command.timestamps) timestamps += list.size();
            for (const Testing::StreamRecord& record : command.stream.records)
                barriers += record.kind == RecordKind::Barrier && record.words.at(0) == kAllStagesBarrier;
        }
        const bool lost = count == 5;
        EXPECT_EQ(timestamps, lost ? 0u : 1u);
        EXPECT_EQ(barriers == 0, lost);
        const auto says = [&](const char* text) { return told.find(text) != std::string::npos; };
        EXPECT_EQ(says("Could not place 1 fences of a compute encoder"), lost) << told;
        EXPECT_EQ(says("the timestamps of a compute encoder found no command to take them; they are lost"), lost)
            << told;
        EXPECT_EQ(says("the barriers of a compute encoder found no command to carry them"), lost) << told;
    }
}

TEST_F(ComputeEncoder4, BarriersBetweenEncoderStages) {
    const auto kernel = pipeline();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->barrierAfterEncoderStages(NVXStages::AccelerationStructure, NVXStages::Dispatch, {});
    encoder->barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, {});
    encoder->barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, NVX4VisibilityOptions::ResourceAlias);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(barrierWords(submission.commands[0]), (std::vector{kBarrier, kAllStagesBarrier}));
    EXPECT_EQ(submission.launches().size(), 2u);
}

// At its end the pass takes in the aliased barriers that wait for it, not those that it waits for: those go to the
// synchronising pass after it.
TEST_F(ComputeEncoder4, TheEndFoldsOnlyTheAliasedBarriersAfterThePass) {
    const auto kernel = pipeline();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->barrierAfterStages(NVXStages::Vertex, NVXStages::Fragment, NVX4VisibilityOptions::ResourceAlias);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    ASSERT_FALSE(submission.commands.empty());
    constexpr uint32_t kVertexAndFragment = 8 | 16;
    const Testing::Record& header = submission.commands[0].record;
    EXPECT_EQ(header.at<uint32_t>(188) & kVertexAndFragment, 0u);
    EXPECT_EQ(header.at<uint32_t>(192) & kVertexAndFragment, 0u);
}

// A timestamp table that finds no sideband room costs only its samples: the command's work still runs, and the
// command buffer after it samples as before. The table is the first thing that the pass's end asks the sideband
// buffer for.
TEST_F(ComputeEncoder4, ACommandWhoseTimestampTableFindsNoRoomStillRuns) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    for (const bool refused : {false, true, false}) {
        SCOPED_TRACE(refused);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        if (refused) failAllocation(1, 2);
        testing::internal::CaptureStderr();
        encoder->endEncoding();
        const std::string report = testing::internal::GetCapturedStderr();
        const Testing::Submission submission = commit();
        failAllocation(0);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        EXPECT_FALSE(command.isSkipped);
        EXPECT_EQ(command.stream.launches.size(), 1u);
        EXPECT_EQ(command.timestamps[0].size(), refused ? 0u : 1u);
        EXPECT_EQ(report.find("Could not allocate sideband backing") != std::string::npos, refused) << report;
    }
}

// An end timestamp whose table finds no sideband room is left, as one that its command cannot list, to the command
// that follows at once: it is told lost only where no command takes it, and never both told lost and taken.
TEST_F(ComputeEncoder4, AnEndTimestampWhoseTableFindsNoSidebandRoomIsToldLostOnlyWhereNoCommandTakesIt) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto source = newBuffer(), destination = newBuffer();
    size_t moved = 0;
    for (const auto granularity : {NVX4TimestampGranularity::Relaxed, NVX4TimestampGranularity::Precise}) {
        for (uint64_t nth = 1; nth <= 3; ++nth) {
            for (uint64_t count = 1; count <= 3; ++count) {
                SCOPED_TRACE(testing::Message() << static_cast<int>(granularity) << ", allocation " << nth << " and "
                                                << count - 1 << " after it refused");
                beginNextCommandBuffer();
                const auto encoder = commandBuffer->computeCommandEncoder();
                encoder->copyFromBuffer(source.get(), 0, destination.get(), 0, 64);
                testing::internal::CaptureStderr();
                failAllocation(nth, count);
                encoder->writeTimestampWithGranularity(granularity, heap.get(), 1);
                encoder->fillBuffer(destination.get(), {0, 64}, 7);
                encoder->endEncoding();
                const std::string report = testing::internal::GetCapturedStderr();
                const Testing::Submission submission = commit();
                failAllocation(0);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                size_t taken = 0, atStart = 0;
                for (const Testing::Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    taken += command.timestamps[0].size() + command.timestamps[1].size();
                    atStart += command.timestamps[0].size();
                }
                EXPECT_LE(taken, 1u);
                const bool toldLost = report.find("Could not allocate sideband backing") != std::string::npos ||
                                      report.find("found no command to take them") != std::string::npos;
                EXPECT_NE(taken == 1, toldLost) << report;
                if (atStart == 1 &&
                    report.find("Unable to allocate space required in sideband buffer") != std::string::npos)
                    ++moved;
            }
        }
    }
    EXPECT_GT(moved, 0u);
}

// The GPU writes a command's timestamps into the heap's buffer: under any list size a command that runs lists it, or
// takes no samples and says so.
TEST_F(ComputeEncoder4, EveryListSizeListsTheTimestampBufferOfEachCommandThatSamples) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    size_t sampled = 0, dropped = 0;
    for (uint32_t entries = 1; entries <= 32; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 0);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 1);
        testing::internal::CaptureStderr();
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        dropped += testing::internal::GetCapturedStderr().find("Could not list the timestamp sample buffers") !=
                   std::string::npos;
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Testing::Command& command : submission.commands) {
            sampled += !command.isSkipped &&
                       std::ranges::any_of(command.timestamps, [](const auto& list) { return !list.empty(); });
        }
    }
    EXPECT_GT(sampled, 0u);
    EXPECT_GT(dropped, 0u);
}

TEST_F(ComputeEncoder4, APreciseTimestampEndsThePassWhereItIsTaken) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 1);
    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 4);
    // The pass that the timestamp began has no work yet, so this one is taken at its start.
    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 2);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    ASSERT_EQ(submission.commands.size(), 2u);
    const auto& first = submission.commands[0].timestamps;
    EXPECT_EQ(first[0].size(), 1u);
    EXPECT_EQ(first[0].at(0).index, 0u);
    ASSERT_EQ(first[1].size(), 1u);
    EXPECT_EQ(first[1].at(0).index, 1u);
    const auto& second = submission.commands[1].timestamps;
    ASSERT_EQ(second[0].size(), 1u);
    EXPECT_EQ(second[0].at(0).index, 2u);
    EXPECT_TRUE(second[1].empty());
    EXPECT_EQ(submission.commands[0].stream.launches.size(), 1u);
    EXPECT_EQ(submission.commands[1].stream.launches.size(), 1u);
}

// The proxy that keeps a suspended pass resident is listed by the commands on either side of the suspension, and by
// the blit between them: a command that the resumed one moves its work to lists it no more, so a dispatch there runs
// wherever it runs without the suspension. The kernel reads a table's buffer, so that a short list fills.
TEST_F(ComputeEncoder4, ADispatchAfterASuspensionRunsWhereverItRunsWithoutOne) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto [buffer, table, residency] = newTableBoundBuffer();
    const auto source = newMultisampleTexture(device()), destination = newMultisampleTexture(device());
    residency->addAllocation(source.get());
    residency->addAllocation(destination.get());
    residency->commit();
    using Suspension = std::function<void(NVX4ComputeCommandEncoder&)>;
    const std::pair<const char*, Suspension> suspensions[] = {
        {"none", [](NVX4ComputeCommandEncoder&) {}},
        {"a precise timestamp",
         [&](NVX4ComputeCommandEncoder& encoder) {
             encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0);
         }},
        {"a multisample copy",
         [&](NVX4ComputeCommandEncoder& encoder) { encoder.copyFromTexture(source.get(), destination.get()); }},
    };
    constexpr Size3 kLastGrid{9 * 32, 1, 1};
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        std::optional<size_t> unsuspended;
        for (const auto& [name, suspend] : suspensions) {
            SCOPED_TRACE(testing::Message() << name << ", " << entries << " entries");
            beginNextCommandBuffer();
            commandBuffer->useResidencySet(residency.get());
            shrinkResourceList(entries);
            testing::internal::CaptureStderr();
            {
                const auto encoder = commandBuffer->computeCommandEncoder();
                encoder->setArgumentTable(table.get());
                encoder->setComputePipelineState(kernel.get());
                encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
                suspend(*encoder);
                encoder->dispatchThreadgroups({9, 1, 1}, {32, 1, 1});
                encoder->endEncoding();
            }
            testing::internal::GetCapturedStderr();
            const Testing::Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t ran = 0;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) continue;
                ran += std::ranges::count(command.stream.launches, kLastGrid, &Testing::Launch::grid);
            }
            if (!unsuspended) unsuspended = ran;
            EXPECT_EQ(ran, *unsuspended);
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A command that found no memory at its begin is skipped, and the kernel passes over it: the timestamps taken at its
// start go to the start of the next command of the pass that runs, after the hardware blit that ended it.
TEST_F(ComputeEncoder4, ASkippedCommandHandsItsStartTimestampsOn) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto source = newMultisampleTexture(device()), destination = newMultisampleTexture(device());
    const std::pair<const char*, std::function<void()>> refusals[] = {
        {"a refused pool buffer", [] { failPooledBuffer(1); }},
        {"a refused allocation", [] { failAllocation(1); }},
    };
    for (const auto& [name, refuse] : refusals) {
        SCOPED_TRACE(name);
        const auto ownAllocator = device().newCommandAllocator();
        commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(ownAllocator.get());
        refuse();
        const auto encoder = commandBuffer->computeCommandEncoder();
        failPooledBuffer(0);
        failAllocation(0);
        ASSERT_TRUE(encoder);
        encoder->setComputePipelineState(kernel.get());
        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 0);
        encoder->copyFromTexture(source.get(), destination.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 1);
        encoder->endEncoding();
        const Testing::Submission submission = commit();

        ASSERT_FALSE(submission.commands.empty());
        EXPECT_TRUE(submission.commands[0].isSkipped) << "the refusal no longer reaches the pass's first command";
        std::vector<uint32_t> starts, ends;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const auto& sample : command.timestamps[0]) starts.push_back(sample.index);
            for (const auto& sample : command.timestamps[1]) ends.push_back(sample.index);
        }
        EXPECT_THAT(starts, testing::ElementsAre(0u));
        EXPECT_THAT(ends, testing::ElementsAre(1u));
    }
}

// So does a command whose fence table finds no room, which is skipped as it ends: refusing the second and third
// allocations after the dispatch leaves no room for the table of the command that the precise timestamp ends.
TEST_F(ComputeEncoder4, ACommandWhoseFenceTableFindsNoRoomHandsItsStartTimestampsOn) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto fence = device().newFence();
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        const auto ownAllocator = device().newCommandAllocator();
        commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(ownAllocator.get());
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->waitForFence(fence.get(), NVXStages::Dispatch);
        encoder->setComputePipelineState(kernel.get());
        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 0);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        if (refused) failAllocation(2, 2);
        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 1);
        failAllocation(0);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit();

        ASSERT_EQ(submission.commands.size(), 2u);
        EXPECT_EQ(submission.commands[0].isSkipped, refused) << "the refusal no longer reaches the fence table";
        const Testing::Command& ran = submission.commands[refused ? 1 : 0];
        EXPECT_FALSE(ran.isSkipped);
        ASSERT_EQ(ran.timestamps[0].size(), 1u);
        EXPECT_EQ(ran.timestamps[0][0].index, 0u);
    }
}

// Timestamps asked for before any work go to the start of the pass. A pass that holds nothing else is skipped, and
// the command that stands in for it takes them, each at its own index; with a fence the pass runs and takes them.
TEST_F(ComputeEncoder4, StartTimestampsOfAnOtherwiseEmptyPassAreTakenByTheCommandThatRuns) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto fence = device().newFence();
    enum class Fence { None, Update, Wait };
    for (const Fence fenced : {Fence::None, Fence::Update, Fence::Wait}) {
        SCOPED_TRACE(testing::Message() << "fence " << static_cast<int>(fenced));
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 2);
        if (fenced == Fence::Update) encoder->updateFence(fence.get(), NVXStages::Dispatch);
        if (fenced == Fence::Wait) encoder->waitForFence(fence.get(), NVXStages::Dispatch);
        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 3);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint32_t> starts;
        size_t running = 0, ends = 0, updates = 0, waits = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            ++running;
            EXPECT_TRUE(command.stream.launches.empty());
            for (const auto& sample : command.timestamps[0]) starts.push_back(sample.index);
            ends += command.timestamps[1].size();
            updates += command.fences.updatesAfterFirst.size();
            waits += command.fences.waitsBeforeFirst.size();
        }
        EXPECT_EQ(running, 1u);
        EXPECT_THAT(starts, testing::ElementsAre(2u, 3u));
        EXPECT_EQ(ends, 0u);
        EXPECT_EQ(updates, fenced == Fence::Update ? 1u : 0u);
        EXPECT_EQ(waits, fenced == Fence::Wait ? 1u : 0u);
    }
}

TEST_F(ComputeEncoder4, ACommandBufferTimestampNeedsASlotOfTheHeap) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    commandBuffer->writeTimestampIntoHeap(heap.get(), 4);
    commandBuffer->writeTimestampIntoHeap(heap.get(), 3);
    const Testing::Submission submission = commit();
    ASSERT_EQ(submission.commands.size(), 1u);
    const auto& timestamps = submission.commands[0].timestamps;
    ASSERT_EQ(timestamps[1].size(), 1u);
    EXPECT_EQ(timestamps[1].at(0).index, 3u);
}

TEST_F(ComputeEncoder4, TheFirstAliasedQueueBarrierAloneWritesTheAllStagesBarrier) {
    const auto kernel = pipeline();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    for (int i = 0; i < 2; ++i) {
        encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Dispatch,
                                         NVX4VisibilityOptions::ResourceAlias);
    }
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    ASSERT_FALSE(submission.commands.empty());
    EXPECT_EQ(barrierWords(submission.commands[0]), std::vector{kAllStagesBarrier});
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

TEST_F(ComputeEncoder4, AnAliasedBarrierForLaterWorkGetsASynchronisingPassOfItsOwn) {
    const auto kernel = pipeline();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->barrierAfterStages(NVXStages::Dispatch, NVXStages::Fragment, NVX4VisibilityOptions::ResourceAlias);
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    ASSERT_EQ(submission.commands.size(), 2u);
    EXPECT_EQ(submission.commands[1].stream.launches.size(), 0u);
    EXPECT_EQ(barrierWords(submission.commands[1]), std::vector{kAllStagesBarrier});
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Executions of ranges that lie in memory, whose patch programs the dispatches behind them follow in a batch of their
// own, under every list size and with runs of pool buffers refused: what runs reaches only listed or resident memory,
// and a single refused buffer, or a list that holds the pass's needs, loses no execution.
TEST_F(ComputeEncoder4, IndirectRangesAndTheDispatchesBehindThemHoldUnderPressure) {
    constexpr size_t kExecutions = 8;
    const auto kernel = pipeline();
    const auto buffer = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(buffer->contents())[0] = {1, 2};
    constexpr uint64_t kGridOffset = 64;
    uint32_t* const grid = static_cast<uint32_t*>(buffer->contents()) + kGridOffset / sizeof(uint32_t);
    grid[0] = 2, grid[1] = 1, grid[2] = 1;
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(buffer.get());
    residency->commit();
    // Answers the executions in the commands that run.
    const auto frame = [&] {
        const auto ownAllocator = device().newCommandAllocator();
        const auto target = device().newCommandBuffer();
        target->beginCommandBufferWithAllocator(ownAllocator.get());
        target->useResidencySet(residency.get());
        const auto encoder = target->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        for (size_t i = 0; i < kExecutions / 2; ++i) {
            encoder->dispatchThreadgroupsWithIndirectBuffer(buffer->gpuAddress() + kGridOffset, {32, 1, 1});
            encoder->executeCommandsInBuffer(commands.get(), buffer->gpuAddress());
            encoder->dispatchThreadgroupsWithIndirectBuffer(buffer->gpuAddress() + kGridOffset, {32, 1, 1});
            encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 3});
            if (i == 2)
                encoder->barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch,
                                                   NVX4VisibilityOptions::None);
        }
        encoder->endEncoding();
        target->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{target.get()});
        const Testing::Submission submission = takeSubmission();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t executions = 0;
        for (const Testing::Command& command : submission.commands) {
            if (!command.isSkipped) executions += command.stream.recordsOf(RecordKind::ExecutionState).size();
        }
        return executions;
    };
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const size_t executions = frame();
        if (entries == 64) {
            EXPECT_EQ(executions, kExecutions);
        }
    }
    for (const uint64_t run : {1, 3}) {
        for (uint64_t nth = 1; nth <= 24; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + run - 1 << " refused");
            failPooledBuffer(nth, run);
            const size_t executions = frame();
            failPooledBuffer(0);
            if (run == 1) {
                EXPECT_EQ(executions, kExecutions);
            }
        }
    }
}

// After an indirect range, the dispatches that the driver shapes join a batch whose shaping kernel runs in the patch
// stream behind the patch program. As in the classic encoder, the patch program has no barrier of its own there: the
// end of patching orders both before the executions and the dispatches after them.
TEST_F(ComputeEncoder4, AfterAnIndirectRangeShapedDispatchesJoinABatchBehindThePatchProgram) {
    const auto shaped = pipeline({.name = "s", .allowsThreadgroupSizeOptimization = true});
    const auto buffer = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(buffer->contents())[0] = {0, 2};
    constexpr uint64_t kArgumentsOffset = 64;
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(buffer.get());
    residency->commit();
    commandBuffer->useResidencySet(residency.get());
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->executeCommandsInBuffer(commands.get(), buffer->gpuAddress());
    encoder->setComputePipelineState(shaped.get());
    encoder->dispatchThreadsWithIndirectBuffer(buffer->gpuAddress() + kArgumentsOffset);
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);

    // The range program, the patch program, the shaping kernel; then the dispatch, through the record it writes.
    const std::vector<Testing::Launch>& launches = submission.commands[0].stream.launches;
    ASSERT_EQ(launches.size(), 4u);
    EXPECT_EQ(launches[0].grid, (Size3{1, 1, 1}));
    EXPECT_NE(launches[1].indirectAddress, 0u);
    EXPECT_EQ(launches[2].grid, (Size3{96, 1, 1}));
    EXPECT_EQ(launches[2].threadgroup, (Size3{32, 1, 1}));
    EXPECT_NE(launches[3].indirectAddress, 0u);
    EXPECT_NE(launches[3].indirectAddress, buffer->gpuAddress() + kArgumentsOffset);

    // From the placeholder: the range program, its barrier and the jump into the patch stream; the patch program and
    // the shaping kernel; the end of patching and the jump back.
    const std::vector<Testing::StreamRecord>& all = submission.commands[0].stream.records;
    const auto jump = std::ranges::find(all, RecordKind::Jump, &Testing::StreamRecord::kind);
    ASSERT_GE(all.end() - jump, 8);
    const std::vector<Testing::StreamRecord> records(jump, jump + 8);
    std::vector<RecordKind> found;
    for (const Testing::StreamRecord& record : records) found.push_back(record.kind);
    EXPECT_THAT(found,
                testing::ElementsAre(RecordKind::Jump, RecordKind::Launch, RecordKind::Barrier, RecordKind::Jump,
                                     RecordKind::Launch, RecordKind::Launch, RecordKind::Barrier, RecordKind::Jump));
    EXPECT_EQ(records[2].words.at(0), 0x60000160u);
    EXPECT_EQ(records[6].words.at(0), 0x60000960u);
}

// Commands that inherit buffers take the argument table's addresses, with 0 past its buffer count.
TEST_F(ComputeEncoder4, IndirectCommandsInheritTheArgumentTablesBuffers) {
    const auto kernel = pipeline();
    const auto buffer = newBuffer();
    const auto table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 2}, nullptr);
    table->setAddress(buffer->gpuAddress() + 64, 1);
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritBuffers = true}, 4, {});
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(buffer.get());
    residency->commit();
    commandBuffer->useResidencySet(residency.get());
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setArgumentTable(table.get());
    encoder->setComputePipelineState(kernel.get());
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
    encoder->executeCommandsInBuffer(commands.get(), buffer->gpuAddress());
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());

    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    // One segment: the range program, then both patch programs, before either execution.
    const auto launches = command.stream.launches;
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_EQ(launches[1].grid, (Size3{2, 1, 1}));
    EXPECT_NE(launches[2].indirectAddress, 0u);
    // The patch program whose grid lies in memory has no barrier of its own: the first barrier behind it in its stream
    // is the end of patching.
    const auto& records = command.stream.records;
    const auto barrier = std::find_if(records.begin() + static_cast<ptrdiff_t>(launches[2].record), records.end(),
                                      [](const Testing::StreamRecord& r) { return r.kind == RecordKind::Barrier; });
    ASSERT_NE(barrier, records.end());
    EXPECT_EQ(barrier->words.at(0), 0x60000960u);
    const auto states = command.stream.recordsOf(RecordKind::ExecutionState);
    ASSERT_EQ(states.size(), 2u);
    for (const Testing::StreamRecord& state : states) {
        const Testing::Record program = submission.read(state.target, 16);
        ASSERT_EQ(program.at<uint8_t>(1), 0x99);
        const uint64_t snapshot = uint64_t{program.at<uint32_t>(10)} << 32 | program.at<uint32_t>(2);
        const Testing::Record addresses = submission.read(snapshot, 24);
        EXPECT_EQ(addresses.at<uint64_t>(8), buffer->gpuAddress() + 64);
        EXPECT_EQ(addresses.at<uint64_t>(16), 0u);
    }
}

// The commands find the bound table's buffers, with the 32 driver bytes after them, whatever the table holds, and its
// per-buffer values only where it keeps them: the program loads no address of values that are not there.
TEST_F(ComputeEncoder4, IndirectCommandsInheritTheValuesOnlyOfATableThatKeepsThem) {
    constexpr uint8_t kBuffers = 0x99, kValues = 0xB9;
    const auto kernel = pipeline();
    const auto buffer = newBuffer();
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritBuffers = true}, 4, {});
    const struct {
        const char* name;
        std::optional<NVX4ArgumentTableDescriptor> table;
    } cases[] = {
        {"no table", std::nullopt},
        {"a table with no bindings", NVX4ArgumentTableDescriptor{}},
        {"a table without values", NVX4ArgumentTableDescriptor{.maxBufferBindCount = 4}},
        {"a table with values", NVX4ArgumentTableDescriptor{.maxBufferBindCount = 4, .supportAttributeStrides = true}}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Ref<NVX4ArgumentTable> table;
        if (test.table) {
            table = device().newArgumentTableWithDescriptor(*test.table, nullptr);
            ASSERT_TRUE(table);
            for (uint32_t index = 0; index < test.table->maxBufferBindCount; ++index)
                table->setAddress(buffer->gpuAddress() + 256 * index, 16 * (index + 1), index);
        }
        const Testing::Submission submission = commitOwnPass(*kernel, [&](NVX4ComputeCommandEncoder& encoder) {
            if (table) encoder.setArgumentTable(table.get());
            encoder.executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
        });
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        const auto states = command.stream.recordsOf(RecordKind::ExecutionState);
        ASSERT_EQ(states.size(), 1u);
        // The program's load records, by their first register.
        const Testing::Record program = submission.read(states[0].target, 64);
        std::map<uint8_t, uint64_t> loaded;
        for (size_t at = 0; at < 64 && program.at<uint8_t>(at) == 0x62; at += 16)
            loaded[program.at<uint8_t>(at + 1)] =
                uint64_t{program.at<uint32_t>(at + 10)} << 32 | program.at<uint32_t>(at + 2);
        EXPECT_EQ(loaded.contains(kBuffers), test.table.has_value());
        if (loaded.contains(kBuffers)) {
            const Testing::Record first = submission.read(loaded[kBuffers], 280);
            const uint64_t expected = test.table && test.table->maxBufferBindCount ? buffer->gpuAddress() + 256 : 0;
            EXPECT_EQ(first.at<uint64_t>(8), expected);
            EXPECT_EQ(first.at<uint64_t>(32), 0u);
        }
        const bool keepsValues = test.table && test.table->supportAttributeStrides;
        EXPECT_EQ(loaded.contains(kValues), keepsValues);
        if (keepsValues && loaded.contains(kValues)) {
            const Testing::Record values = submission.read(loaded[kValues], 16);
            EXPECT_THAT((std::array{values.at<uint32_t>(0), values.at<uint32_t>(4), values.at<uint32_t>(8),
                                    values.at<uint32_t>(12)}),
                        testing::ElementsAre(16u, 32u, 48u, 64u));
            EXPECT_TRUE(command.usageOf(loaded[kValues]).has_value());
        }
    }
}

// The all-stages word of an aliased queue barrier orders the work after it behind the work before it: an execution
// after it has its driver programs run behind it, not at the placeholder of an execution before it.
TEST_F(ComputeEncoder4, AnAliasedQueueBarrierEndsTheSegmentOfTheExecutionsBeforeIt) {
    const auto kernel = pipeline();
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 8, {});
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
    encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Dispatch, NVX4VisibilityOptions::ResourceAlias);
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{4, 3});
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];

    // As the GPU reaches them: the first patch program and its call, the barrier word, then the second patch program
    // and its call.
    const std::vector<std::string> reached =
        reachedIn(command, [](const Testing::Launch& launch) { return "patch " + std::to_string(launch.grid[0]); });
    EXPECT_THAT(reached, testing::ElementsAre("patch 1", "call", "barrier", "patch 3", "call"));
}

// The batch that an indirect range opens behind its patch program ends at an aliased queue barrier with the segment: a
// dispatch after the word is shaped by a kernel behind it, and the kernel that ran ahead of it, which no dispatch
// joined, is passed over.
TEST_F(ComputeEncoder4, ADispatchAfterAnAliasedQueueBarrierIsShapedBehindIt) {
    const auto shaped = pipeline({.name = "s", .allowsThreadgroupSizeOptimization = true});
    const auto buffer = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(buffer->contents())[0] = {0, 2};
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(buffer.get());
    residency->commit();
    commandBuffer->useResidencySet(residency.get());
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->executeCommandsInBuffer(commands.get(), buffer->gpuAddress());
    encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Dispatch, NVX4VisibilityOptions::ResourceAlias);
    encoder->setComputePipelineState(shaped.get());
    encoder->dispatchThreadsWithIndirectBuffer(buffer->gpuAddress() + 64);
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];

    // As the GPU reaches them: the range and patch programs, the barrier word, the shaping kernel and the dispatch.
    const std::vector<std::string> reached = reachedIn(command, [](const Testing::Launch& launch) {
        return std::string(launch.grid == Size3{96, 1, 1} ? "shape" : "launch");
    });
    EXPECT_THAT(reached, testing::ElementsAre("launch", "launch", "barrier", "shape", "launch"));
}

// A synchronising word that finds no room moves the pass to a new command, whose beginning opens a batch that the
// word then passes over: the word and the dispatch after it both lie in the new command, the dispatch shaped there by
// a kernel behind the word, and no kernel is left that no dispatch joined. Where even the fresh command cannot begin,
// the word goes on in the one after it; a dispatch that finds no room there either is lost with a report, and one
// that no batch can be opened for reads its own arguments.
TEST_F(ComputeEncoder4, ADispatchAfterASynchronisingWordThatMovesThePassIsShapedBehindIt) {
    const auto plain = pipeline({.name = "p"});
    const auto shaped = pipeline({.name = "s", .allowsThreadgroupSizeOptimization = true});
    const auto arguments = newBuffer();
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(arguments.get());
    residency->commit();
    constexpr int kDirect = 4;
    const auto name = [&](const Testing::Launch& launch) {
        if (launch.indirectAddress)
            return std::string(launch.indirectAddress == arguments->gpuAddress() ? "own" : "shaped");
        return std::string(launch.grid == Size3{96, 1, 1} ? "shape" : "direct");
    };
    size_t moved = 0;
    // The stream's next buffers are refused: once, so that the word goes on in a fresh command, or twice, so that the
    // fresh command is lost as it begins.
    for (const uint64_t refused : {1, 2}) {
        for (int64_t bytesFree = 0; bytesFree <= 1024; bytesFree += 4) {
            SCOPED_TRACE(testing::Message()
                         << bytesFree << " bytes free in the stream's first buffer, " << refused << " refused");
            const auto ownAllocator = device().newCommandAllocator();
            commandBuffer = device().newCommandBuffer();
            narrowPoolClassBuffer(toUnderlying(Pool::ComputeStream), bytesFree);
            failPoolClassBuffer(toUnderlying(Pool::ComputeStream), 2, refused);
            testing::internal::CaptureStderr();
            commandBuffer->beginCommandBufferWithAllocator(ownAllocator.get());
            commandBuffer->useResidencySet(residency.get());
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(plain.get());
            for (int i = 0; i < kDirect; ++i) encoder->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
            static_cast<ZVKW9XFamilyComputeContext_nvxnext&>(*encoder).encodeSyncComputeWithBackFacingBarrierSrcMask(
                {1, 1}, {1, 1});
            encoder->setComputePipelineState(shaped.get());
            encoder->dispatchThreadsWithIndirectBuffer(arguments->gpuAddress());
            encoder->endEncoding();
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            const Testing::Submission submission = commit();
            const bool reported = testing::internal::GetCapturedStderr().find("skipped") != std::string::npos;
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<std::vector<std::string>> running;
            for (const Testing::Command& command : submission.commands) {
                if (!command.isSkipped) running.push_back(reachedIn(command, name));
            }
            ASSERT_FALSE(running.empty());
            size_t direct = 0, words = 0;
            for (size_t c = 0; c < running.size(); ++c) {
                // Each kernel that runs is joined by a dispatch before the next kernel and the command's end.
                bool waiting = false;
                for (const std::string& place : running[c]) {
                    EXPECT_FALSE(waiting && place == "shape")
                        << "command " << c << ": a kernel that no dispatch joined";
                    if (place == "shape") waiting = true;
                    if (place == "shaped") waiting = false;
                    direct += place == "direct";
                    words += place == "barrier";
                }
                EXPECT_FALSE(waiting) << "command " << c << " ends with a kernel that no dispatch joined";
            }
            EXPECT_EQ(words, 1u);
            // A command lost as it began held nothing; one that lost work says so. The word runs ahead of the dispatch
            // after it, which is shaped in its own command by a kernel with no word between the two, or, where no
            // batch could be opened for it, reads its own arguments.
            const std::vector<std::string>& last = running.back();
            ASSERT_FALSE(last.empty());
            if (!reported) {
                EXPECT_EQ(direct, size_t{kDirect});
                // Only a fresh command lost as it began leaves the dispatch without a batch.
                EXPECT_TRUE(last.back() == "shaped" || (refused == 2 && last.back() == "own")) << last.back();
            }
            const auto word = std::find(last.begin(), last.end(), "barrier");
            if (last.back() == "shaped") {
                const auto kernel = std::find(last.rbegin(), last.rend(), "shape");
                ASSERT_NE(kernel, last.rend()) << "the dispatch is shaped by no kernel of its command";
                EXPECT_EQ(std::find(last.rbegin(), kernel, "barrier"), kernel);
                if (word != last.end()) {
                    EXPECT_LT(word - last.begin(), last.rend() - kernel - 1);
                }
            }
            // The word itself moved to the new command.
            if (running.size() > 1 && word != last.end() && std::count(last.begin(), last.end(), "direct") == 0)
                ++moved;
        }
    }
    EXPECT_GE(moved, 1u) << "no word falls at the end of a command";
}

// Each API generation's compute encoders run their own range and patch programs for indirect command execution: the
// device's first compute encoder of each generation compiles the pair, whether it executes any or not, and later ones
// of either generation compile nothing.
TEST_F(ComputeEncoder4, EachGenerationsFirstComputeEncoderMakesItsOwnIndirectExecutionPrograms) {
    compiler().startLog();
    const auto expectCompiled = [&](size_t times) {
        for (const _ZVCStreamToken token :
             {_ZVCStreamToken::IndirectComputeRange, _ZVCStreamToken::IndirectComputePatch})
            EXPECT_EQ(compiler().requests(token).size(), times);
    };
    const auto kernel = pipeline();
    const auto ranges = newBuffer();
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto classicBuffer = queue()->commandBuffer();
        classicBuffer->computeCommandEncoder()->endEncoding();
        (void)ComputeFixture::commit(classicBuffer);
        expectCompiled(round == 0 ? 1 : 2);
        const Testing::Submission fourth = commitOwnPass(*kernel, [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.executeCommandsInBuffer(commands.get(), ranges->gpuAddress());
        });
        EXPECT_THAT(fourth.problems, testing::IsEmpty());
        EXPECT_EQ(fourth.commands.at(0).stream.recordsOf(RecordKind::ExecutionState).size(), 1u);
        expectCompiled(2);
    }
}

// Only commands that inherit the pipeline need a bound one: those that set their own run with none bound, in both
// range forms and both generations, and nothing is reported.
TEST_F(ComputeEncoder4, CommandsThatSetTheirOwnPipelinesRunWithNoPipelineBound) {
    const auto kernel = pipeline();
    const auto ranges = newBuffer();
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    Platform::startRecordingEvents();
    const auto classicBuffer = queue()->commandBuffer();
    const auto classic = classicBuffer->computeCommandEncoder();
    classic->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
    classic->executeCommandsInBuffer(commands.get(), ranges.get(), 0);
    classic->endEncoding();
    const Testing::Submission first = ComputeFixture::commit(classicBuffer);
    const Testing::Submission fourth = commitOwnPass(*kernel, [&](NVX4ComputeCommandEncoder& encoder) {
        encoder.setComputePipelineState(nullptr);
        encoder.executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
        encoder.executeCommandsInBuffer(commands.get(), ranges->gpuAddress());
    });
    for (const Testing::Submission* submission : {&first, &fourth}) {
        EXPECT_THAT(submission->problems, testing::IsEmpty());
        EXPECT_EQ(submission->commands.at(0).stream.recordsOf(RecordKind::ExecutionState).size(), 2u);
    }
    EXPECT_THAT(Platform::takeRecordedEvents().failureReports, testing::IsEmpty());
}

// A list that fills after an execution's range and patch programs are written moves the execution to the next command,
// and the programs with it: each command runs those of its own executions only.
TEST_F(ComputeEncoder4, AnExecutionMovedToTheNextCommandLeavesNoDriverProgramBehind) {
    const auto kernel = pipeline();
    const auto ranges = newBuffer();
    constexpr uint32_t kExecutions = 20;
    size_t restarts = 0;
    for (uint32_t entries = 19; entries <= 56; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        beginNextCommandBuffer();
        std::vector<Ref<NVXIndirectCommandBuffer>> buffers;
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        for (uint32_t i = 0; i < kExecutions; ++i) {
            buffers.push_back(device().newIndirectCommandBufferWithDescriptor(
                {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {}));
            encoder->executeCommandsInBuffer(buffers.back().get(), ranges->gpuAddress() + 8 * i);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        restarts += submission.commands.size() - 1;
        size_t executions = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            const size_t states = command.stream.recordsOf(RecordKind::ExecutionState).size();
            executions += states;
            size_t rangePrograms = 0, patchPrograms = 0;
            for (const Testing::Launch& launch : command.stream.launches) {
                if (launch.indirectAddress) ++patchPrograms;
                if (launch.grid == Size3{1, 1, 1}) ++rangePrograms;
            }
            EXPECT_EQ(rangePrograms, states);
            EXPECT_EQ(patchPrograms, states);
        }
        EXPECT_EQ(executions, kExecutions);
    }
    EXPECT_GT(restarts, 10u);
}

// The encoder builds no acceleration structures: every such call leaves the pass as a lone dispatch would, and the two
// generic BVH queries answer that nothing was encoded.
TEST_F(ComputeEncoder4, AccelerationStructureCallsEncodeNothing) {
    const auto kernel = pipeline();
    const auto buffer = newBuffer();
    const auto structure = device().newAccelerationStructureWithSize(4096);
    const auto other = device().newAccelerationStructureWithSize(4096);
    ASSERT_TRUE(structure && other);
    const NVXAccelerationStructureDescriptor descriptor{};
    NVXAccelerationStructure* const primitives[] = {other.get()};
    const auto encode = [&](NVX4CommandBuffer& target, bool withStructures) {
        const auto encoder = target.computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        if (withStructures) {
            NVX4ComputeCommandEncoder& e = *encoder;
            e.buildAccelerationStructure(structure.get(), descriptor, buffer.get(), 0);
            e.refitAccelerationStructure(structure.get(), descriptor, other.get(), buffer.get(), 0);
            e.refitAccelerationStructure(structure.get(), descriptor, nullptr, buffer.get(), 0, 1);
            e.copyAccelerationStructure(structure.get(), other.get());
            e.copyAndCompactAccelerationStructure(structure.get(), other.get());
            e.writeCompactedAccelerationStructureSize(structure.get(), buffer.get(), 0);
            e.serializePrimitiveAccelerationStructure(structure.get(), buffer.get(), 0);
            e.serializeInstanceAccelerationStructure(structure.get(), primitives, buffer.get(), 0);
            e.deserializePrimitiveAccelerationStructure(structure.get(), buffer.get(), 0);
            e.deserializeInstanceAccelerationStructure(structure.get(), primitives, buffer.get(), 0);
            e.writeSerializedAccelerationStructureSize(structure.get(), buffer.get(), 0);
            e.writeDeserializedAccelerationStructureSize(buffer.get(), 0, buffer.get(), 64);
            e.writeGenericBVHStructureSizesOfAccelerationStructure(structure.get(), buffer.get(), 0);
            e.writeAccelerationStructureSerializationData(structure.get(), buffer.get(), 0);
            e.writeAccelerationStructureTraversalDepth(structure.get(), buffer.get(), 0);
            EXPECT_FALSE(e.writeGenericBVHStructureSizesOfAccelerationStructure(structure.get(), nullptr));
            EXPECT_FALSE(e.writeGenericBVHStructureOfAccelerationStructure(structure.get(), nullptr));
        }
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        EXPECT_EQ(encoder->stages(), NVXStages::Dispatch);
        encoder->endEncoding();
    };
    const auto kindsOf = [](const Testing::Submission& submission) {
        std::vector<RecordKind> kinds;
        EXPECT_EQ(submission.commands.size(), 1u);
        if (!submission.commands.empty())
            for (const Testing::StreamRecord& record : submission.commands[0].stream.records)
                kinds.push_back(record.kind);
        return kinds;
    };

    encode(*commandBuffer, false);
    const Testing::Submission plain = commit();
    const Ref<NVX4CommandBuffer> second = device().newCommandBuffer();
    second->beginCommandBufferWithAllocator(allocator.get());
    encode(*second, true);
    second->endCommandBuffer();
    device().newNVX4CommandQueue()->commit(std::array{second.get()});
    const Testing::Submission withStructures = takeSubmission();

    EXPECT_EQ(kindsOf(withStructures), kindsOf(plain));
    ASSERT_EQ(withStructures.launches().size(), 1u);
    EXPECT_EQ(withStructures.launches()[0].grid, (Size3{64, 1, 1}));
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A restart lists only the pipeline's own memory again; what the next dispatch reads through the driver's slots, the
// new command lists by itself. The decoder checks every address that the second launch loads.
TEST_F(ComputeEncoder4, TheDispatchAfterARestartFindsEverythingItReadsListed) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const auto [buffer, table, residency] = newTableBoundBuffer();
    commandBuffer->useResidencySet(residency.get());
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setArgumentTable(table.get());
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0);
    encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    ASSERT_EQ(submission.commands.size(), 2u);
    ASSERT_EQ(submission.commands[1].stream.launches.size(), 1u);
    EXPECT_EQ(submission.commands[1].stream.launches[0].grid, (Size3{64, 1, 1}));
    EXPECT_TRUE(submission.problems.empty());
}

// As in the classic encoder: a pass that outgrows its stream's buffer goes on in a new command, which lists no buffer
// that it does not read, so that a list with room for one dispatch's command has room for every later one.
TEST_F(ComputeEncoder4, EveryDispatchOfAPassThatOutgrowsItsStreamRuns) {
    const auto kernel = pipeline();
    constexpr size_t kDispatches = 3000;
    // Lists with room for a few commands' entries: the stream's next buffer moves the pass.
    for (const uint32_t entries : {12, 16, 20}) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const Testing::Submission submission = commitOwnPass(*kernel, [](NVX4ComputeCommandEncoder& encoder) {
            for (size_t i = 0; i < kDispatches; ++i) encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        });

        expectAllOrNoneRan(submission, kDispatches);
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// The device is made with dispatches split into bands of rows.
class ComputeEncoder4Split : public Testing::ComputeFixture {
protected:
    Testing::Submission commit() {
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        return takeSubmission();
    }

    struct SplitOption {
        SplitOption() { Platform::settings().environment["ZVK_COMPUTE_SPLIT_DISPATCH"] = "1"; }
    } splitOption;
    Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    Ref<NVX4CommandBuffer> commandBuffer;
};

// Each band of a split dispatch reads its own record: under every list size, a band that a restart moves into the
// next command still finds its record listed there, and no band is lost from a command that runs.
TEST_F(ComputeEncoder4Split, BandsFindTheirRecordsUnderEveryListSize) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const auto [buffer, table, residency] = newTableBoundBuffer();
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        commandBuffer->useResidencySet(residency.get());
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setArgumentTable(table.get());
        encoder->setComputePipelineState(kernel.get());
        for (int i = 0; i < 3; ++i) encoder->dispatchThreadgroups({2, 130, 1}, {32, 2, 1});
        encoder->dispatchThreads({64, 3, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches) {
                if (launch.threadgroup == Size3{32, 1, 1}) {
                    EXPECT_EQ(launch.grid, (Size3{64, 3, 1}));
                    continue;
                }
                // Bands of 64 rows and the last of 2, each of two threadgroups in width, two threads high.
                EXPECT_EQ(launch.threadgroup, (Size3{32, 2, 1}));
                EXPECT_EQ(launch.grid[0], 64u);
                EXPECT_TRUE(launch.grid[1] == 128 || launch.grid[1] == 4) << launch.grid[1];
            }
        }
    }
}

// A dispatch whose threadgroup the pipeline refuses encodes nothing and gives no batch range, also where driver work
// (the shaping kernel behind a barrier) has advanced the sequence since the last range was taken.
void expectNoRangeFromDroppedDispatches(NVX4ComputeCommandEncoder& encoder, NVXComputePipelineState& kernel) {
    constexpr uint64_t kPastWord = uint64_t{1} << 32;
    const uint64_t limit = kernel.maxTotalThreadsPerThreadgroup();
    const NVXSize tooLarge{limit + 1, 1, 1};
    const std::pair<const char*, std::function<void()>> forms[] = {
        {"threadgroups",
         [&] {
             encoder.dispatchThreadgroups({1, 200, 1}, tooLarge);
         }},
        {"threads",
         [&] {
             encoder.dispatchThreads({64, 1, 1}, tooLarge);
         }},
        {"indirect threadgroups", [&] { encoder.dispatchThreadgroupsWithIndirectBuffer(0x10000, tooLarge); }},
        {"an empty threadgroup",
         [&] {
             encoder.dispatchThreadgroups({1, 200, 1}, {0, 1, 1});
         }},
        // A grid past its 32-bit words would run only its low bits.
        {"threadgroups past their word",
         [&] {
             encoder.dispatchThreadgroups({kPastWord + 2, 1, 1}, {32, 1, 1});
         }},
        {"threadgroups whose threads pass their word",
         [&] {
             encoder.dispatchThreadgroups({1, 1, kPastWord / 32}, {1, 1, 32});
         }},
        {"threads past their word",
         [&] {
             encoder.dispatchThreads({1, kPastWord + 64, 1}, {1, 32, 1});
         }},
    };
    encoder.setComputePipelineState(&kernel);
    uint32_t first = 0, last = 0;
    for (const auto& [name, dispatch] : forms) {
        SCOPED_TRACE(name);
        dispatch();
        EXPECT_FALSE(encoder.commandBatchIdRangeMin(&first, &last)) << first << ", " << last;
        encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        ASSERT_TRUE(encoder.commandBatchIdRangeMin(&first, &last));
        EXPECT_LE(first, last);
        encoder.barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, {});
        dispatch();
        EXPECT_FALSE(encoder.commandBatchIdRangeMin(&first, &last)) << first << ", " << last;
    }
    encoder.endEncoding();
}

TEST_F(ComputeEncoder4, ADroppedDispatchGivesNoBatchRange) {
    const auto kernel = pipeline();
    expectNoRangeFromDroppedDispatches(*commandBuffer->computeCommandEncoder(), *kernel);
    EXPECT_EQ(commit().launches().size(), 7u) << "only the dispatch behind each dropped one";
}

TEST_F(ComputeEncoder4Split, ADroppedDispatchGivesNoBatchRange) {
    const auto kernel = pipeline();
    commandBuffer = device().newCommandBuffer();
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    expectNoRangeFromDroppedDispatches(*commandBuffer->computeCommandEncoder(), *kernel);
    EXPECT_EQ(commit().launches().size(), 7u) << "only the dispatch behind each dropped one";
}

// A dispatch that the pipeline refuses, or that has no pipeline, encodes nothing, nor does the execution of no indirect
// commands, of commands that cannot execute, of render commands or of commands that inherit a pipeline that is not
// bound, so the pass still has no work: a precise timestamp
// after it is taken at the pass's start, and does not end the pass. Each form gets an encoder of its own.
void expectDroppedDispatchesLeaveThePassEmpty(NVXDevice& device, NVX4CommandBuffer& commandBuffer,
                                              NVXComputePipelineState& kernel,
                                              const std::function<Testing::Submission()>& commit) {
    const auto heap = device.newCounterHeapWithDescriptor({.count = 16}, nullptr);
    const auto commands = device.newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 2, {});
    const auto unexecutable = device.newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 2, NVXResourceOptions{0x800000});
    const auto draws =
        device.newIndirectCommandBufferWithDescriptor({.commandTypes = NVXIndirectCommandType::Draw}, 2, {});
    const auto inheriting = device.newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritPipelineState = true}, 2, {});
    const NVXSize tooLarge{kernel.maxTotalThreadsPerThreadgroup() + 1, 1, 1};
    const std::function<void(NVX4ComputeCommandEncoder&)> forms[] = {
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.dispatchThreadgroups({1, 200, 1}, tooLarge);
        },
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.dispatchThreads({64, 1, 1}, tooLarge);
        },
        [&](NVX4ComputeCommandEncoder& encoder) { encoder.dispatchThreadgroupsWithIndirectBuffer(0x10000, tooLarge); },
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.dispatchThreadgroups({1, 200, 1}, {0, 1, 1});
        },
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.setComputePipelineState(nullptr);
            encoder.dispatchThreadsWithIndirectBuffer(0x10000);
            encoder.setComputePipelineState(&kernel);
        },
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.executeCommandsInBuffer(commands.get(), NVXRange{0, 0});
        },
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.executeCommandsInBuffer(unexecutable.get(), NVXRange{0, 1});
        },
        [&](NVX4ComputeCommandEncoder& encoder) { encoder.executeCommandsInBuffer(unexecutable.get(), 0x10000); },
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.executeCommandsInBuffer(draws.get(), NVXRange{0, 1});
        },
        [&](NVX4ComputeCommandEncoder& encoder) { encoder.executeCommandsInBuffer(draws.get(), 0x10000); },
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.setComputePipelineState(nullptr);
            encoder.executeCommandsInBuffer(inheriting.get(), NVXRange{0, 1});
            encoder.setComputePipelineState(&kernel);
        },
    };
    for (uint32_t form = 0; form < std::size(forms); ++form) {
        const auto encoder = commandBuffer.computeCommandEncoder();
        encoder->setComputePipelineState(&kernel);
        forms[form](*encoder);
        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), form);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
    }
    const Testing::Submission submission = commit();
    ASSERT_EQ(submission.commands.size(), std::size(forms));
    for (uint32_t form = 0; form < std::size(forms); ++form) {
        SCOPED_TRACE(form);
        const Testing::Command& command = submission.commands[form];
        ASSERT_EQ(command.timestamps[0].size(), 1u);
        EXPECT_EQ(command.timestamps[0].at(0).index, form);
        EXPECT_TRUE(command.timestamps[1].empty());
        EXPECT_EQ(command.stream.launches.size(), 1u);
    }
}

TEST_F(ComputeEncoder4, ADroppedDispatchLeavesThePassWithoutWork) {
    const auto kernel = pipeline();
    expectDroppedDispatchesLeaveThePassEmpty(device(), *commandBuffer, *kernel, [this] { return commit(); });
}

TEST_F(ComputeEncoder4Split, ADroppedDispatchLeavesThePassWithoutWork) {
    const auto kernel = pipeline();
    commandBuffer = device().newCommandBuffer();
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    expectDroppedDispatchesLeaveThePassEmpty(device(), *commandBuffer, *kernel, [this] { return commit(); });
}

// A banded grid of no rows dispatches nothing, and leaves the pass that a precise timestamp resumed without work: the
// next precise timestamp is taken at that pass's start, ahead of the next dispatch, and cuts no empty command.
TEST_F(ComputeEncoder4Split, ATimestampAfterAGridOfNoRowsIsTakenBeforeTheNextDispatch) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    commandBuffer = device().newCommandBuffer();
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0);
    testing::internal::CaptureStderr();
    encoder->dispatchThreadgroups({4, 0, 1}, {32, 1, 1});
    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 1);
    encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 2u);
    const Testing::Command& first = submission.commands[0];
    const Testing::Command& second = submission.commands[1];
    EXPECT_FALSE(first.isSkipped);
    EXPECT_FALSE(second.isSkipped);
    ASSERT_EQ(first.timestamps[1].size(), 1u);
    EXPECT_EQ(first.timestamps[1][0].index, 0u);
    ASSERT_EQ(second.timestamps[0].size(), 1u) << "the timestamp is lost";
    EXPECT_EQ(second.timestamps[0][0].index, 1u);
    EXPECT_TRUE(second.timestamps[1].empty());
    ASSERT_EQ(second.stream.launches.size(), 1u);
    EXPECT_EQ(second.stream.launches[0].grid, (Size3{64, 1, 1}));
}

// What an encoder used stays known after it ends, whether or not it was asked before; a later encoder starts afresh.
TEST_F(ComputeEncoder4, StagesAfterTheEndStillNameWhatTheEncoderUsed) {
    const auto kernel = pipeline();
    const auto buffer = newBuffer();
    const auto first = commandBuffer->computeCommandEncoder();
    first->setComputePipelineState(kernel.get());
    first->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    first->fillBuffer(buffer.get(), {0, 64}, 1);
    first->endEncoding();
    EXPECT_EQ(first->stages(), NVXStages::Dispatch | NVXStages::Blit);

    const auto second = commandBuffer->computeCommandEncoder();
    second->fillBuffer(buffer.get(), {0, 64}, 2);
    EXPECT_EQ(second->stages(), NVXStages::Blit);
    second->endEncoding();
    EXPECT_EQ(second->stages(), NVXStages::Blit);
    commit();
}

// An encoder that has ended has nothing left to encode into: each call the application still makes is reported and
// ignored, and the encoder's work stays as it ended.
TEST_F(ComputeEncoder4, CallsAfterTheEndAreReportedAndIgnored) {
    const auto kernel = pipeline();
    const auto buffer = newBuffer();
    const auto fence = device().newFence();
    const auto table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const NamedCall calls[] = {
        {"setArgumentTable", [&] { encoder->setArgumentTable(table.get()); }},
        {"setComputePipelineState", [&] { encoder->setComputePipelineState(kernel.get()); }},
        {"dispatchThreadgroups",
         [&] {
             encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
         }},
        {"dispatchThreadsWithIndirectBuffer",
         [&] { encoder->dispatchThreadsWithIndirectBuffer(buffer->gpuAddress()); }},
        {"barrierAfterEncoderStages",
         [&] { encoder->barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, {}); }},
        {"updateFence", [&] { encoder->updateFence(fence.get(), NVXStages::Dispatch); }},
        {"fillBuffer",
         [&] {
             encoder->fillBuffer(buffer.get(), {0, 64}, 1);
         }},
        {"commandBatchIdRangeMin",
         [&] {
             uint32_t first = 0, last = 0;
             EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last));
         }},
    };
    expectEachReportedOnce(calls, "has ended");
    EXPECT_EQ(encoder->stages(), NVXStages::Dispatch);
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.launches().size(), 1u);
    EXPECT_EQ(submission.launches()[0].grid, (Size3{32, 1, 1}));
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A dispatch that goes on in a new command is work of that command: a timestamp after it is taken behind it, never at
// the start of the command that holds it.
TEST_F(ComputeEncoder4, ATimestampAfterADispatchThatMovedThePassIsTakenBehindIt) {
    const auto kernel = pipeline();
    constexpr uint32_t kDispatches = 3000;
    const auto heap = device().newCounterHeapWithDescriptor({.count = kDispatches}, nullptr);
    bool moved = false;
    // Lists with room for a few commands' entries: the stream's next buffer moves the pass.
    for (const uint32_t entries : {12, 16, 20}) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const Testing::Submission submission = commitOwnPass(*kernel, [&](NVX4ComputeCommandEncoder& encoder) {
            for (uint32_t i = 0; i < kDispatches; ++i) {
                encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), i);
            }
        });

        expectAllOrNoneRan(submission, kDispatches);
        if (submission.launches().empty()) continue;
        moved = moved || submission.commands.size() > 1;
        // Timestamp i follows dispatch i, so a command's start may take only those of dispatches before it.
        size_t launchesBefore = 0;
        for (size_t c = 0; c < submission.commands.size(); ++c) {
            const Testing::Command& command = submission.commands[c];
            for (const auto& sample : command.timestamps[0])
                EXPECT_LT(sample.index, launchesBefore)
                    << "command " << c << " takes timestamp " << sample.index << " before the dispatch it follows";
            launchesBefore += command.stream.launches.size();
        }
    }
    EXPECT_TRUE(moved) << "no pass outgrew its stream";
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Every kind of work of the encoder under a short resource list or refused pool buffers: nothing crashes, and every
// command that runs reaches only what it lists or what is resident. (Any command of this generation may come first.)
class ComputeEncoder4Pressure : public Testing::ComputeFixture {
protected:
    void SetUp() override {
        Testing::ComputeFixture::SetUp();
        plain = pipeline({.name = "k", .buffers = {{.index = 0}, {.index = 1, .written = true}}});
        shaped = pipeline({.name = "s", .allowsThreadgroupSizeOptimization = true});
        fence = device().newFence();
        heap = device().newCounterHeapWithDescriptor({.count = 64}, nullptr);
        commands = device().newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 8, {});
        for (Ref<NVXBuffer>& buffer : buffers) buffer = newBuffer();
        static_cast<NVXIndirectCommandBufferExecutionRange*>(buffers[3]->contents())[0] = {0, 2};
        for (Ref<NVXTexture>& texture : textures) texture = newMultisampleTexture(device());
        table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
        table->setAddress(buffers[0]->gpuAddress(), 0);
        table->setAddress(buffers[1]->gpuAddress(), 1);
        residency = device().newResidencySetWithDescriptor({}, nullptr);
        for (const Ref<NVXBuffer>& buffer : buffers) residency->addAllocation(buffer.get());
        for (const Ref<NVXTexture>& texture : textures) residency->addAllocation(texture.get());
        residency->commit();
    }

    // The first suspension of the pass is a hardware blit's, or a precise timestamp's.
    void encodeFrameAndCheck(bool blitFirst) {
        const auto allocator = device().newCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        commandBuffer->useResidencySet(residency.get());
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->waitForFence(fence.get(), NVXStages::Dispatch);
        encoder->setArgumentTable(table.get());
        uint32_t timestamp = 0;
        for (int i = 0; i < 3; ++i) {
            encoder->setComputePipelineState(plain.get());
            encoder->dispatchThreadgroups({2, 130, 1}, {32, 1, 1});
            if (blitFirst) encoder->copyFromTexture(textures[1].get(), textures[0].get());
            encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), timestamp++);
            encoder->dispatchThreads({64, 1, 1}, {32, 1, 1});
            encoder->dispatchThreadgroupsWithIndirectBuffer(buffers[2]->gpuAddress(), {32, 1, 1});
            encoder->setComputePipelineState(shaped.get());
            encoder->dispatchThreadsWithIndirectBuffer(buffers[2]->gpuAddress() + 16);
            encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 3});
            encoder->executeCommandsInBuffer(commands.get(), buffers[3]->gpuAddress());
            encoder->barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, {});
            encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Dispatch,
                                             NVX4VisibilityOptions::ResourceAlias);
            encoder->fillBuffer(buffers[1].get(), {0, 256}, 7);
            encoder->copyFromBuffer(buffers[0].get(), 0, buffers[1].get(), 256, 256);
            encoder->copyFromTexture(textures[0].get(), textures[1].get());
            encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), timestamp++);
        }
        encoder->barrierAfterStages(NVXStages::Dispatch, NVXStages::Dispatch, NVX4VisibilityOptions::ResourceAlias);
        encoder->updateFence(fence.get(), NVXStages::Dispatch);
        encoder->endEncoding();
        commandBuffer->resolveCounterHeap(heap.get(), {0, 4}, buffers[1].get(), 1024, nullptr, nullptr);
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        const Testing::Submission submission = takeSubmission();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_FALSE(submission.commands.empty());
    }

    Ref<NVXComputePipelineState> plain, shaped;
    Ref<NVXFence> fence;
    Ref<NVX4CounterHeap> heap;
    Ref<NVXIndirectCommandBuffer> commands;
    std::array<Ref<NVXBuffer>, 4> buffers;
    std::array<Ref<NVXTexture>, 2> textures;
    Ref<NVX4ArgumentTable> table;
    Ref<NVXResidencySet> residency;
};

// The same with dispatches split into bands of rows.
class ComputeEncoder4SplitPressure : public ComputeEncoder4Pressure {
protected:
    struct SplitOption {
        SplitOption() { Platform::settings().environment["ZVK_COMPUTE_SPLIT_DISPATCH"] = "1"; }
    } splitOption;
};

TEST_F(ComputeEncoder4SplitPressure, EveryResourceListSizeAndRunOfRefusedPoolBuffersGivesAWellFormedSubmission) {
    for (uint32_t entries = 1; entries <= 200; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        encodeFrameAndCheck(false);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    for (const uint64_t count : {1, 2, 3, 6}) {
        for (uint64_t nth = 1; nth <= 120; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            failPooledBuffer(nth, count);
            encodeFrameAndCheck(false);
            failPooledBuffer(0);
        }
    }
}

TEST_F(ComputeEncoder4Pressure, EveryResourceListSizeGivesAWellFormedSubmission) {
    for (uint32_t entries = 1; entries <= 200; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        encodeFrameAndCheck(false);
        encodeFrameAndCheck(true);
    }
}

TEST_F(ComputeEncoder4Pressure, EveryRunOfRefusedPoolBuffersGivesAWellFormedSubmission) {
    for (const uint64_t count : {1, 2, 3, 6}) {
        for (uint64_t nth = 1; nth <= 60; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            for (const bool blitFirst : {false, true}) {
                failPooledBuffer(nth, count);
                encodeFrameAndCheck(blitFirst);
                failPooledBuffer(0);
            }
        }
    }
}

// The command that carries the fences of a skipped last command is one of the encoder's commands too: a sampled
// encoder marks it sampled, as it marks every other.
TEST_F(ComputeEncoder4, TheFenceCommandOfASampledEncoderIsMarkedSampled) {
    const auto kernel = pipeline();
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t u = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    size_t fenceCommandsRun = 0;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->sampledComputeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->updateFence(updated.get(), NVXStages::Dispatch);
        testing::internal::CaptureStderr();
        dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
        const Testing::Submission submission = commit();
        testing::internal::GetCapturedStderr();
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            fenceCommandsRun +=
                command.stream.launches.empty() && std::ranges::count(command.fences.updatesAfterFirst, u);
            EXPECT_EQ(command.body.at<EncoderIdentityRec>(offsetof(ZVKComputeCommandRec, encoder)).sampled, 1)
                << "command " << &command - submission.commands.data();
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(fenceCommandsRun, 0u);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Shaped dispatches of the fourth generation between the calls that end the pass and begin another (a hardware
// blit, a precise timestamp, a barrier between encoder stages), wherever a pool buffer is refused: each dispatch that
// reads a shaped record finds a shaping kernel before it, in a command that runs, that writes that record.
TEST_F(ComputeEncoder4, EveryShapedDispatchFindsItsRecordAcrossSuspensionsAndRefusals) {
    const auto shaped = pipeline({.name = "s", .allowsThreadgroupSizeOptimization = true});
    const auto heap = device().newCounterHeapWithDescriptor({.count = 64}, nullptr);
    const auto source = newMultisampleTexture(device()), destination = newMultisampleTexture(device());
    std::vector<Ref<NVXBuffer>> arguments;
    std::set<uint64_t> argumentAddresses;
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    for (int i = 0; i < 8; ++i) {
        arguments.push_back(newBuffer());
        argumentAddresses.insert(arguments.back()->gpuAddress());
        residency->addAllocation(arguments.back().get());
    }
    residency->addAllocation(source.get());
    residency->addAllocation(destination.get());
    residency->commit();
    size_t shapedDispatches = 0;
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 40; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            const auto ownAllocator = device().newCommandAllocator();
            const auto target = device().newCommandBuffer();
            target->beginCommandBufferWithAllocator(ownAllocator.get());
            target->useResidencySet(residency.get());
            const auto encoder = target->computeCommandEncoder();
            encoder->setComputePipelineState(shaped.get());
            failPooledBuffer(nth, count);
            uint32_t timestamp = 0, calls = 0;
            for (int round = 0; round < 4; ++round) {
                for (const Ref<NVXBuffer>& buffer : arguments) {
                    encoder->dispatchThreadsWithIndirectBuffer(buffer->gpuAddress());
                    encoder->dispatchThreadgroupsWithIndirectBuffer(buffer->gpuAddress(), {4, 2, 1});
                    calls += 2;
                }
                switch (round) {
                    case 0: encoder->copyFromTexture(source.get(), destination.get()); break;
                    case 1:
                        encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(),
                                                               timestamp++);
                        break;
                    default: encoder->barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, {});
                }
            }
            encoder->endEncoding();
            failPooledBuffer(0);
            target->endCommandBuffer();
            device().newNVX4CommandQueue()->commit(std::array{target.get()});
            const Testing::Submission submission = takeSubmission();
            EXPECT_THAT(submission.problems, testing::IsEmpty());

            const auto records = shapedRecords(submission, argumentAddresses);
            for (size_t c = 0; c < submission.commands.size(); ++c) {
                const Testing::Command& command = submission.commands[c];
                if (command.isSkipped || command.kind != Testing::CommandKind::Compute) continue;
                for (const Testing::Launch& launch : command.stream.launches) {
                    if (!launch.indirectAddress || argumentAddresses.contains(launch.indirectAddress)) continue;
                    ++shapedDispatches;
                    const auto writer = records.find(launch.indirectAddress);
                    ASSERT_NE(writer, records.end())
                        << "command " << c << ": a dispatch reads a record that no shaping kernel writes";
                    EXPECT_TRUE(writer->second.first < c ||
                                (writer->second.first == c && writer->second.second < launch.record))
                        << "the record's kernel runs after the dispatch that reads it";
                }
            }
        }
    }
    EXPECT_GT(shapedDispatches, 1000u);
}

// What indirect commands load is resident or listed under every list size and with each pool buffer refused in turn.
TEST_F(ComputeEncoder4, TheRecordsThatIndirectCommandsLoadAreListedUnderPressure) {
    const auto kernel = linkedKernel();
    ASSERT_TRUE(kernel);
    const auto bound = newBuffer(), tools = newBuffer();
    const auto commands = recordLoadingCommands(*kernel, *bound, *tools);
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(bound.get());
    residency->addAllocation(tools.get());
    residency->commit();
    size_t executed = 0;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        applyPressure(setting);
        const auto ownAllocator = device().newCommandAllocator();
        const auto target = device().newCommandBuffer();
        target->beginCommandBufferWithAllocator(ownAllocator.get());
        target->useResidencySet(residency.get());
        const auto encoder = target->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 4});
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
        encoder->endEncoding();
        target->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{target.get()});
        const Testing::Submission submission = takeSubmission();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Testing::Command& command : submission.commands) {
            if (!command.isSkipped) executed += command.stream.indirectLaunches.size();
        }
    }
    EXPECT_GT(executed, 150u);
}

// The application may let go of a command buffer while its encoder is open, and end or release the encoder later: the
// encoder's end, and its barrier work for aliased resources, still find the command buffer.
TEST_F(ComputeEncoder4, AnEncoderOutlivingItsCommandBufferEndsOrGoesSafely) {
    const auto kernel = pipeline();
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "ended" : "never ended");
        const auto ownAllocator = device().newCommandAllocator();
        Ref<NVX4CommandBuffer> target = device().newCommandBuffer();
        target->beginCommandBufferWithAllocator(ownAllocator.get());
        Ref<NVX4ComputeCommandEncoder> encoder = target->computeCommandEncoder();
        ASSERT_TRUE(encoder);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->barrierAfterStages(NVXStages::Dispatch, NVXStages::Fragment, NVX4VisibilityOptions::ResourceAlias);
        target.reset();
        if (ends) encoder->endEncoding();
        encoder.reset();
        EXPECT_TRUE(takeSubmissions().empty());
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A command that the pass resumes in after a precise timestamp, lost as it begins, holds nothing: the dispatch after it
// runs in a fresh one, with no report, and the timestamp still reaches a command that runs.
TEST_F(ComputeEncoder4, ACommandLostAsItResumesIsPassedOverInSilence) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    size_t lostCommands = 0;
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 12; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << "+" << count << " refused");
            testing::internal::CaptureStderr();
            const Testing::Submission submission = commitOwnPass(*kernel, [&](NVX4ComputeCommandEncoder& encoder) {
                failPooledBuffer(nth, count);
                encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 1);
                encoder.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            });
            const std::string said = testing::internal::GetCapturedStderr();
            failPooledBuffer(0);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<uint32_t> grids;
            for (const Testing::Launch& launch : submission.launches()) grids.push_back(launch.grid[0]);
            EXPECT_EQ(grids, (std::vector<uint32_t>{32, 64}));
            bool stamped = false;
            for (const Testing::Command& command : submission.commands) {
                lostCommands += command.isSkipped;
                if (command.isSkipped) continue;
                for (const auto& samples : command.timestamps)
                    stamped |= std::ranges::count(samples, 1u, &Testing::TimestampSample::index) != 0;
            }
            EXPECT_TRUE(stamped);
            EXPECT_EQ(said, "");
        }
    }
    EXPECT_GT(lostCommands, 0u);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Timestamp indices of the commands that run, start lists first, then end lists.
std::array<std::vector<uint32_t>, 2> runningTimestamps(const Testing::Submission& submission) {
    std::array<std::vector<uint32_t>, 2> indices;
    for (const Testing::Command& command : submission.commands) {
        if (command.isSkipped) continue;
        for (size_t list = 0; list < indices.size(); ++list)
            for (const auto& sample : command.timestamps[list]) indices[list].push_back(sample.index);
    }
    return indices;
}

// A second precise timestamp finds the pass that the first resumed with nothing encoded, so it waits for the start of
// the next command. When the resumed command is lost as it begins and no work follows, the command that runs in its
// place (for its fences, or for the timestamp alone) takes it there. Whatever pressure comes, each timestamp reaches a
// command that runs, or its loss is reported.
TEST_F(ComputeEncoder4, ATimestampLeftForACommandLostAsItResumesIsTakenOrReported) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto fence = device().newFence();
    const auto target = newBuffer();
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    enum class Work { Dispatch, Execution, Fill };
    const auto encode = [&](bool updates, Work work = Work::Dispatch, const std::function<void()>& beforeEnd = {}) {
        return commitOwnPass(*kernel, [&](NVX4ComputeCommandEncoder& encoder) {
            if (work == Work::Dispatch) encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            if (work == Work::Execution) encoder.executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
            if (work == Work::Fill) encoder.fillBuffer(target.get(), {0, 100}, 7);
            encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 1);
            encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 2);
            if (updates) encoder.updateFence(fence.get(), NVXStages::Dispatch);
            if (beforeEnd) beforeEnd();
        });
    };
    const std::pair<const char*, std::function<void()>> refusals[] = {
        {"the resumed command's scratch buffer refused", [] { failPoolClassBuffer(10, 2); }},
        {"the resumed command's allocation refused", [] { failAllocation(17); }},
        {"the sixteenth pool buffer refused", [] { applyPressure(79); }},
    };
    for (const bool updates : {false, true}) {
        for (const auto& [name, refuse] : refusals) {
            SCOPED_TRACE(testing::Message() << name << (updates ? ", with a fence update" : ""));
            refuse();
            testing::internal::CaptureStderr();
            const Testing::Submission submission = encode(updates);
            const std::string said = testing::internal::GetCapturedStderr();
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            failAllocation(0);
            failPooledBuffer(0);
            shrinkResourceList(64);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_GE(submission.commands.size(), 3u) << "no command runs in place of the lost one";
            if (submission.commands.size() < 3) continue;
            EXPECT_TRUE(submission.commands[1].isSkipped) << "the refusal no longer reaches the resumed command";
            const Testing::Command& last = submission.commands.back();
            EXPECT_FALSE(last.isSkipped);
            EXPECT_EQ(last.usageOf(ZVKTimestampCounterHeap::backingOf(*heap).gpuAddress()),
                      ResourceUsage::kCounterSamples);
            EXPECT_THAT(runningTimestamps(submission),
                        testing::ElementsAre(testing::ElementsAre(2u), testing::ElementsAre(1u)));
            EXPECT_EQ(said, "");
        }
    }
    {
        SCOPED_TRACE("and the command in its place finds no entry of its list");
        failPoolClassBuffer(10, 2);
        testing::internal::CaptureStderr();
        const Testing::Submission submission = encode(false, Work::Dispatch, [] { shrinkResourceList(0); });
        const std::string said = testing::internal::GetCapturedStderr();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        shrinkResourceList(64);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_THAT(runningTimestamps(submission), testing::ElementsAre(testing::IsEmpty(), testing::ElementsAre(1u)));
        EXPECT_THAT(said, testing::HasSubstr("the timestamps of a compute encoder found no command to take them"));
    }

    size_t whole = 0, reported = 0;
    const auto run = [&](const std::string& name, const std::function<void()>& pressure) {
        SCOPED_TRACE(name);
        for (const auto& [updates, work] :
             {std::pair{false, Work::Dispatch}, {true, Work::Dispatch}, {false, Work::Execution}, {true, Work::Fill}}) {
            SCOPED_TRACE(testing::Message() << "work " << int(work) << (updates ? ", with a fence update" : ""));
            pressure();
            testing::internal::CaptureStderr();
            const Testing::Submission submission = encode(updates, work);
            const std::string said = testing::internal::GetCapturedStderr();
            Testing::liftPressure(64);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            auto [starts, ends] = runningTimestamps(submission);
            starts.insert(starts.end(), ends.begin(), ends.end());
            std::ranges::sort(starts);
            const bool taken = starts == std::vector<uint32_t>{1, 2};
            whole += taken;
            reported += !taken && !said.empty();
            EXPECT_TRUE(taken || !said.empty()) << "a timestamp is lost in silence";
        }
    };
    Testing::sweepPressure(run);
    EXPECT_GT(whole, 1000u);
    EXPECT_GT(reported, 0u) << "no pressure reaches a loss any more";
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A command passed over runs none of its stream: the command that runs the dispatch in its place is ordered as the
// one command of an unpressured pass is, by the all-stages word and by the aliased masks facing both ways.
TEST_F(ComputeEncoder4, AnAliasedBarrierOfASkippedCommandOrdersTheCommandThatRunsInItsPlace) {
    constexpr uint32_t kDispatch = 1, kBlit = 2;
    const auto kernel = pipeline();
    size_t moved = 0;
    const auto run = [&](const std::string& name, const std::function<void()>& pressure) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        const Testing::Submission submission = commitOwnPass(
            *kernel,
            [](NVX4ComputeCommandEncoder& encoder) {
                encoder.barrierAfterQueueStages(NVXStages::Blit, NVXStages::Dispatch,
                                                NVX4VisibilityOptions::ResourceAlias);
                encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            },
            pressure);
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto launches = std::ranges::find_if(submission.commands, [](const Testing::Command& command) {
            return !command.isSkipped && !command.stream.launches.empty();
        });
        if (launches == submission.commands.end()) {
            EXPECT_THAT(said, testing::Not(testing::IsEmpty())) << "the dispatch is lost in silence";
            return;
        }
        moved += launches != submission.commands.begin();
        EXPECT_EQ(allStagesWords(runningCommands(submission)), 1u)
            << "the all-stages word runs once, in the command of the dispatch";
        EXPECT_THAT(barrierWords(*launches), testing::Contains(kAllStagesBarrier));
        EXPECT_EQ(barrierMasks(*launches), (std::array{kBlit, kDispatch, kBlit, kDispatch}));
    };
    run("no pressure", [] {});
    Testing::sweepPressure(run);
    EXPECT_GT(moved, 0u) << "no setting moves the dispatch past a skipped command any more";
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A pass that goes on in a fresh command goes on behind its aliased barrier, whatever moves it on and whether the
// barrier's all-stages word moved with it or had run before: the word runs once, and each command from the word's on
// carries the masks of an unpressured pass's one command, facing both ways.
TEST_F(ComputeEncoder4, APassThatGoesOnInAFreshCommandGoesOnBehindItsAliasedBarrier) {
    constexpr uint32_t kDispatch = 1, kBlit = 2;
    constexpr std::array kOrdered{kBlit, kDispatch, kBlit, kDispatch};
    // The second dispatch's kernel is another: the resource list then has one more entry to take.
    const auto kernel = pipeline(), second = pipeline({.name = "second"});
    const auto multisampled = newMultisampleTexture(device());
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto filled = device().newBufferWithLength(256, {});
    using Between = std::function<void(NVX4ComputeCommandEncoder&)>;
    std::vector<std::function<void()>> listSizes, streamRooms;
    // The stream grows as the work after the barrier goes in: its new buffer is one more entry of the list.
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        listSizes.emplace_back([entries] {
            shrinkResourceList(entries);
            narrowPoolClassBuffer(toUnderlying(Pool::ComputeStream), 640);
        });
    }
    // Narrowed from no room for the word to room for both dispatches; the stream's next buffer is refused.
    for (uint64_t free = 0; free <= 1024; free += 4) {
        streamRooms.emplace_back([free] {
            narrowPoolClassBuffer(toUnderlying(Pool::ComputeStream), free);
            failPoolClassBuffer(toUnderlying(Pool::ComputeStream), 2);
        });
    }
    const std::vector<std::function<void()>> noPressure{[] {}};
    const struct {
        const char* cause;
        const std::vector<std::function<void()>>& pressures;
        Between between;
    } causes[] = {
        {"the resource list full", listSizes,
         [&](NVX4ComputeCommandEncoder& encoder) {
             encoder.fillBuffer(filled.get(), {0, 256}, 7);
         }},
        {"the stream full", streamRooms, [](NVX4ComputeCommandEncoder&) {}},
        {"a hardware blit", noPressure,
         [&](NVX4ComputeCommandEncoder& encoder) {
             encoder.copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                     {8, 8, 0});
         }},
        {"a precise timestamp", noPressure,
         [&](NVX4ComputeCommandEncoder& encoder) {
             encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0);
         }},
    };
    size_t wordMoves = 0;
    for (const auto& [cause, pressures, between] : causes) {
        SCOPED_TRACE(cause);
        size_t goesOn = 0;
        for (size_t setting = 0; setting < pressures.size(); ++setting) {
            SCOPED_TRACE(testing::Message() << "setting " << setting);
            testing::internal::CaptureStderr();
            const Testing::Submission submission = commitOwnPass(
                *kernel,
                [&](NVX4ComputeCommandEncoder& encoder) {
                    encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                    encoder.barrierAfterQueueStages(NVXStages::Blit, NVXStages::Dispatch,
                                                    NVX4VisibilityOptions::ResourceAlias);
                    between(encoder);
                    encoder.setComputePipelineState(second.get());
                    encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                },
                pressures[setting]);
            const std::string said = testing::internal::GetCapturedStderr();

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto running = runningCommands(submission);
            size_t launches = 0;
            for (const Testing::Command* command : running) launches += command->stream.launches.size();
            if (launches < 2) {
                EXPECT_THAT(said, testing::Not(testing::IsEmpty())) << "a dispatch is lost in silence";
                continue;
            }
            ASSERT_EQ(allStagesWords(running), 1u);
            const auto word = std::ranges::find_if(running, [](const Testing::Command* command) {
                return std::ranges::count(barrierWords(*command), kAllStagesBarrier) != 0;
            });
            wordMoves += word != running.begin() && running.front()->stream.launches.size() == 1;
            for (auto command = word; command != running.end(); ++command) {
                // A hardware blit's command holds work after the barrier too.
                const bool holdsWork =
                    (*command)->kind != Testing::CommandKind::Compute || !(*command)->stream.launches.empty();
                if (!holdsWork) continue;
                EXPECT_EQ(barrierMasks(**command), kOrdered) << "command " << command - running.begin();
                goesOn += command != word;
            }
        }
        EXPECT_GT(goesOn, 0u) << "no setting moves the pass on after the word any more";
    }
    EXPECT_GT(wordMoves, 0u) << "no setting finds the stream full at the word any more";
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A command buffer's timestamp goes into an encoder of its own, whose end takes it behind the work before it. Where
// that encoder's one dispatch cannot be made, for want of a progress marker's buffer, the encoder holds nothing: the
// timestamp is still taken, in the command that stands in for the empty one, and nothing is reported lost.
TEST_F(ComputeEncoder4, ACommandBufferTimestampIsTakenWhenItsEncoderHoldsNothing) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "marker buffer refused" : "marker buffer given");
        beginNextCommandBuffer();
        if (refused) failPoolClassBuffer(static_cast<uint32_t>(Pool::ProgressMarkers), 1);
        testing::internal::CaptureStderr();
        commandBuffer->writeTimestampIntoHeap(heap.get(), 2);
        const std::string log = testing::internal::GetCapturedStderr();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(log, "");
        size_t taken = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const auto& list : command.timestamps) {
                for (const auto& sample : list) taken += sample.index == 2;
            }
        }
        EXPECT_EQ(taken, 1u) << "the timestamp is lost";
    }
}

// A command whose begin finds no memory is skipped, and one that holds nothing besides is passed over without a word,
// as an empty one is: the timestamp of a command buffer's own encoder, whether or not work came before it, is then
// taken by the command that follows. Under any run of refused allocations it is taken once, or its loss is told.
TEST_F(ComputeEncoder4, ACommandBufferTimestampIsTakenOrToldLostUnderRefusedAllocations) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    for (const bool afterWork : {false, true}) {
        for (uint64_t nth = 1; nth <= 20; ++nth) {
            for (const uint64_t count : {1, 3, 9}) {
                SCOPED_TRACE(testing::Message()
                             << (afterWork ? "after work, " : "") << "allocations " << nth << "+" << count);
                beginNextCommandBuffer();
                if (afterWork) {
                    const auto encoder = commandBuffer->computeCommandEncoder();
                    encoder->setComputePipelineState(kernel.get());
                    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                    encoder->endEncoding();
                }
                failAllocation(nth, count);
                testing::internal::CaptureStderr();
                commandBuffer->writeTimestampIntoHeap(heap.get(), 2);
                const std::string told = testing::internal::GetCapturedStderr();
                failAllocation(0);
                const Testing::Submission submission = commit();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                size_t taken = 0;
                for (const Testing::Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    for (const auto& list : command.timestamps)
                        taken += std::ranges::count(list, 2u, &Testing::TimestampSample::index);
                }
                EXPECT_LE(taken, 1u);
                EXPECT_TRUE(taken == 1 || !told.empty()) << "the timestamp is lost without a word";
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A command lost as it begins holds nothing, and a grid of no rows adds nothing to it: a timestamp after that grid has
// no work of the command to follow, and is taken where the lost command would have ended, by the command that runs in
// its place, for its fences or for the timestamp alone.
TEST_F(ComputeEncoder4Split, ATimestampInACommandLostAsItBeganIsTakenByTheCommandInItsPlace) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto fence = device().newFence();
    for (const bool updates : {false, true}) {
        SCOPED_TRACE(updates ? "with a fence update" : "alone");
        commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        testing::internal::CaptureStderr();
        {
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(kernel.get());
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            // The command that the pass resumes in after the precise timestamp finds no context-save area.
            failPoolClassBuffer(toUnderlying(Pool::ContextState), 1);
            encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 1);
            encoder->dispatchThreadgroups({4, 0, 1}, {32, 1, 1});
            encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 2);
            if (updates) encoder->updateFence(fence.get(), NVXStages::Dispatch);
            encoder->endEncoding();
        }
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 3u);
        EXPECT_TRUE(submission.commands[1].isSkipped) << "the refusal no longer reaches the resumed command";
        EXPECT_EQ(launchesThatRun(submission), 1u);
        EXPECT_THAT(runningTimestamps(submission),
                    testing::ElementsAre(testing::ElementsAre(2u), testing::ElementsAre(1u)))
            << "the timestamp is lost";
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A command buffer's timestamp whose encoder's pass fails as it begins, for want of memory or of room in the resource
// list, and which holds nothing, since its one dispatch finds no buffer for its progress marker: the command is passed
// over with no work lost, and the timestamp is taken in the command that stands in for it. A refused allocation leaves
// that command its memory; a short list may leave it no room, and then the timestamp is said to be lost, and only then.
TEST_F(ComputeEncoder4, ACommandBufferTimestampOfAPassThatFailedEmptyIsTakenOrReportedLost) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    struct Row {
        std::string name;
        std::function<void()> pressure;
        bool mayLose;
    };
    std::vector<Row> rows;
    for (uint64_t nth = 1; nth <= 40; ++nth)
        rows.push_back({"allocation " + std::to_string(nth), [nth] { failAllocation(nth); }, false});
    for (uint32_t entries = 1; entries <= 64; ++entries)
        rows.push_back({std::to_string(entries) + " entries", [entries] { shrinkResourceList(entries); }, true});
    size_t lost = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        beginNextCommandBuffer();
        row.pressure();
        failPoolClassBuffer(static_cast<uint32_t>(Pool::ProgressMarkers), 1);
        testing::internal::CaptureStderr();
        commandBuffer->writeTimestampIntoHeap(heap.get(), 2);
        const std::string log = testing::internal::GetCapturedStderr();
        Testing::liftPressure();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t taken = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const auto& list : command.timestamps) {
                for (const auto& sample : list) taken += sample.index == 2;
            }
        }
        const bool reported = log.find("timestamp") != std::string::npos;
        EXPECT_TRUE(!reported || row.mayLose) << log;
        EXPECT_EQ(taken, reported ? 0u : 1u) << log;
        lost += reported;
    }
    EXPECT_GT(lost, 0u) << "no list is short enough to lose the timestamp";
}

// A timestamp waits in its pass until the command that takes it ends, and the GPU writes it into the heap's buffer:
// work that fills the resource list in between, and so moves the pass into a fresh command, does not cost it its
// place. One recorded after the pass's work is taken at the end of the command that holds the work; those that a
// skipped empty command hands on are taken at the start of the command that begins in its place.
TEST_F(ComputeEncoder4Split, ATimestampKeepsItsCommandWhenLaterWorkFillsTheResourceList) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto fillList = [](NVX4ComputeCommandEncoder& encoder) {
        encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        // Each buffer that the stream grows into takes an entry.
        for (int i = 0; i < 2000; ++i) encoder.barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, {});
    };
    struct Case {
        const char* name;
        std::function<void(NVX4ComputeCommandEncoder&)> encode;
        std::array<std::vector<uint32_t>, 2> taken;  // at the starts and at the ends of the commands that run
    };
    const Case cases[] = {
        {"after the pass's work",
         [&](NVX4ComputeCommandEncoder& encoder) {
             encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
             encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 2);
             fillList(encoder);
         },
         {{{}, {2}}}},
        {"handed on by a skipped empty command",
         [&](NVX4ComputeCommandEncoder& encoder) {
             encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
             encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 1);
             encoder.dispatchThreadgroups({4, 0, 1}, {32, 1, 1});
             encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 2);
             encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 3);
             fillList(encoder);
         },
         {{{2, 3}, {1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        shrinkResourceList(40);
        testing::internal::CaptureStderr();
        {
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(kernel.get());
            c.encode(*encoder);
            encoder->endEncoding();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        shrinkResourceList(64);
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_GT(submission.commands.size(), 2u) << "the list no longer fills";
        EXPECT_EQ(runningTimestamps(submission), c.taken) << "a timestamp is lost";
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A timestamp only asks for an entry of the list: under every list size, work encoded around it runs exactly as it
// does without it. One that waits for the start of a command that held nothing else, when the work after it finds no
// room there, goes on with that work into a fresh command, whose entries the work takes first.
TEST_F(ComputeEncoder4Split, ATimestampNeverCostsTheWorkAroundItItsPlace) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto [buffer, table, residency] = newTableBoundBuffer();
    const auto first = newBuffer();
    const auto second = newBuffer();
    enum class Before { Nothing, Fill, Dispatch };
    struct Case {
        const char* name;
        Before before;
        NVX4TimestampGranularity granularity;
        bool fillsAfter;
    };
    const Case cases[] = {
        {"at the start, before a fill", Before::Nothing, NVX4TimestampGranularity::Relaxed, true},
        {"at the start, before a dispatch", Before::Nothing, NVX4TimestampGranularity::Relaxed, false},
        {"between two fills", Before::Fill, NVX4TimestampGranularity::Relaxed, true},
        {"between a dispatch and a fill", Before::Dispatch, NVX4TimestampGranularity::Relaxed, true},
    };
    const auto launchesThatRun = [&](const Case& c, uint32_t entries, bool withTimestamp) {
        commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        commandBuffer->useResidencySet(residency.get());
        shrinkResourceList(entries);
        testing::internal::CaptureStderr();
        {
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setArgumentTable(table.get());
            encoder->setComputePipelineState(kernel.get());
            if (c.before == Before::Fill) encoder->fillBuffer(first.get(), NVXRange{0, 256}, 1);
            if (c.before == Before::Dispatch) encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            if (withTimestamp) encoder->writeTimestampWithGranularity(c.granularity, heap.get(), 1);
            if (c.fillsAfter) encoder->fillBuffer(second.get(), NVXRange{0, 256}, 2);
            if (!c.fillsAfter) encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
        }
        const std::string said = testing::internal::GetCapturedStderr();
        shrinkResourceList(64);
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t launches = 0;
        for (const Testing::Command& command : submission.commands)
            if (!command.isSkipped) launches += command.stream.launches.size();
        // A timestamp that no command takes is said to be lost.
        const auto taken = runningTimestamps(submission);
        if (withTimestamp && taken[0].empty() && taken[1].empty()) {
            EXPECT_NE(said, "");
        }
        return launches;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries");
            EXPECT_EQ(launchesThatRun(c, entries, true), launchesThatRun(c, entries, false));
        }
    }
}

// As in the classic encoder, misuse is reported under the call that the application made.
TEST_F(ComputeEncoder4, MisuseIsReportedUnderTheApplicationsCall) {
    const auto kernel = pipeline();
    const auto draws =
        device().newIndirectCommandBufferWithDescriptor({.commandTypes = NVXIndirectCommandType::Draw}, 2, {});
    const std::pair<const char*, std::function<void(NVX4ComputeCommandEncoder&)>> cases[] = {
        {"dispatchThreadgroups",
         [](auto& e) {
             e.dispatchThreadgroups({1, 1, 1}, {0, 1, 1});
         }},
        {"dispatchThreadgroupsWithIndirectBuffer",
         [](auto& e) {
             e.dispatchThreadgroupsWithIndirectBuffer(0x10000, {32, 0, 1});
         }},
        {"executeCommandsInBuffer",
         [&](auto& e) {
             e.executeCommandsInBuffer(draws.get(), NVXRange{0, 1});
         }},
    };
    for (const auto& [call, encode] : cases) {
        SCOPED_TRACE(call);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        Platform::startRecordingEvents();
        encode(*encoder);
        const auto reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].method, call) << reports[0].message;
        encoder->endEncoding();
        commit();
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A timestamp after work is taken at the end of the command that holds the work: a precise one ends that command, a
// relaxed one waits for the encoder's end. When that command's list is full, the command that begins right where it
// ends takes the sample at its start, or one of their own does where there is none or it is passed over: a copy's
// buffers leave the commands after it room for the heap's buffer.
TEST_F(ComputeEncoder4, AnEndTimestampThatItsCommandCannotListIsTakenWhereTheNextBegins) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto source = newBuffer(), destination = newBuffer();
    const auto multisampled = newMultisampleTexture(device()), other = newMultisampleTexture(device());
    // The hardware blit after a relaxed one ends the command too; the sample is taken ahead of the blit's command.
    enum class After { PreciseTimestamp, EncoderEnd, HardwareBlit };
    size_t ran = 0;
    for (const After after : {After::PreciseTimestamp, After::EncoderEnd, After::HardwareBlit}) {
        for (uint32_t entries = 1; entries <= 32; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries, case " << static_cast<int>(after));
            shrinkResourceList(entries);
            beginNextCommandBuffer();
            testing::internal::CaptureStderr();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->copyFromBuffer(source.get(), 0, destination.get(), 0, 64);
            encoder->writeTimestampWithGranularity(after == After::PreciseTimestamp ? NVX4TimestampGranularity::Precise
                                                                                    : NVX4TimestampGranularity::Relaxed,
                                                   heap.get(), 1);
            if (after == After::HardwareBlit) encoder->copyFromTexture(multisampled.get(), other.get());
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            const std::string report = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto copied = std::ranges::find_if(submission.commands, [](const Testing::Command& command) {
                return !command.isSkipped && command.kind == Testing::CommandKind::Compute &&
                       !command.stream.launches.empty();
            });
            if (copied == submission.commands.end()) continue;
            ++ran;
            std::vector<uint32_t> taken;
            for (auto command = copied;
                 command != submission.commands.end() && command->kind == Testing::CommandKind::Compute; ++command) {
                if (command->isSkipped) continue;
                if (command != copied)
                    for (const auto& sample : command->timestamps[0]) taken.push_back(sample.index);
                for (const auto& sample : command->timestamps[1]) taken.push_back(sample.index);
            }
            EXPECT_THAT(taken, testing::ElementsAre(1u));
            EXPECT_EQ(report.find("Could not list the timestamp sample buffers"), std::string::npos) << report;
        }
    }
    EXPECT_GT(ran, 2u);
}

// The command that takes at its start what the one before could not list at its end waits, before it starts, for the
// fences and the queue's earlier stages that the open command is given: a wait or a queue barrier given after the
// timestamp must not hold the sample back, so the sample is taken before the command that carries it, whether that one
// holds later work or none.
TEST_F(ComputeEncoder4, AnEndTimestampLeftToTheNextCommandIsTakenAheadOfALaterWait) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto fence = device().newFence();
    const auto source = newBuffer(), destination = newBuffer();
    struct Wait {
        const char* name;
        std::function<void(NVX4ComputeCommandEncoder&)> give;
        std::function<bool(const Testing::Command&)> carries;
    };
    const Wait waits[] = {
        {"fence wait", [&](NVX4ComputeCommandEncoder& e) { e.waitForFence(fence.get(), NVXStages::Dispatch); },
         [](const Testing::Command& c) { return !c.fences.waitsBeforeFirst.empty(); }},
        {"queue barrier",
         [](NVX4ComputeCommandEncoder& e) {
             e.barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Dispatch, NVX4VisibilityOptions::None);
         },
         Testing::carriesBackFacingBarrier},
        {"aliased queue barrier",
         [](NVX4ComputeCommandEncoder& e) {
             e.barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Dispatch, NVX4VisibilityOptions::ResourceAlias);
         },
         Testing::carriesBackFacingBarrier},
    };
    for (const Wait& wait : waits) {
        size_t moved = 0;
        for (const bool workAfter : {false, true}) {
            for (uint32_t entries = 1; entries <= 32; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << wait.name << ", " << entries << " entries, work after " << workAfter);
                shrinkResourceList(entries);
                beginNextCommandBuffer();
                testing::internal::CaptureStderr();
                const auto encoder = commandBuffer->computeCommandEncoder();
                encoder->copyFromBuffer(source.get(), 0, destination.get(), 0, 64);
                encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 1);
                wait.give(*encoder);
                if (workAfter) encoder->fillBuffer(destination.get(), {0, 64}, 7);
                encoder->endEncoding();
                const Testing::Submission submission = commit();
                testing::internal::GetCapturedStderr();
                std::optional<size_t> taker, waiter;
                size_t taken = 0;
                for (size_t i = 0; i < submission.commands.size(); ++i) {
                    const Testing::Command& command = submission.commands[i];
                    if (command.isSkipped) continue;
                    for (const auto& table : {command.timestamps[0], command.timestamps[1]}) {
                        for (const auto& sample : table) {
                            EXPECT_EQ(sample.index, 1u);
                            ++taken;
                            taker = i;
                        }
                    }
                    if (!waiter && wait.carries(command)) waiter = i;
                }
                EXPECT_LE(taken, 1u);
                if (!taker) continue;
                if (!submission.commands[*taker].timestamps[1].empty()) continue;
                ++moved;
                // Taken at the start of a command: that command must not wait for what is given after the sample.
                EXPECT_FALSE(wait.carries(submission.commands[*taker]));
                ASSERT_TRUE(waiter.has_value());
                EXPECT_GT(*waiter, *taker);
            }
        }
        EXPECT_GT(moved, 0u) << wait.name;
    }
}

// This generation's command buffers hold none of their resources: a state table that the pool replaces before the
// encoder ends is held by the command buffer whose dispatch reads it, until that completes and no longer.
TEST_F(ComputeEncoder4, AReplacedStateTableKeepsItsMemoryUntilTheCommandBufferThatReadsItCompletes) {
    const auto kernel = pipeline({.name = "r", .buffers = {{.index = 42}, {.index = 43}, {.index = 46}}});
    std::vector<Ref<NVXTexture>> live;
    Testing::SharedImageStateTable table(device());
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    table.replace(live);
    encoder->endEncoding();
    table.expectNoNewBufferOverIt();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_TRUE(table.aNewBufferTakesIt());
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A grid of no rows has no band to dispatch: the pass has no work yet, so a timestamp after it is taken at the pass's
// start, as it is where nothing was dispatched.
TEST_F(ComputeEncoder4Split, AGridWithNoRowsLeavesTheNextTimestampAtThePassStart) {
    const auto kernel = pipeline({.name = "k"});
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    commandBuffer = device().newCommandBuffer();
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({2, 0, 1}, {32, 1, 1});
    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 0);
    encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.stream.launches.size(), 1u);
    EXPECT_EQ(command.timestamps[0].size(), 1u);
    EXPECT_EQ(command.timestamps[1].size(), 0u);
}

}  // namespace
}  // namespace ZVK

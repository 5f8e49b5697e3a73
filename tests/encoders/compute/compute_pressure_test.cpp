// A frame of compute work under a short resource list: whatever the list holds, nothing crashes, every launch reaches
// only listed or resident memory, and every command that is skipped hands the first-command mark on.
#include <nuvra/indirect_command_buffer.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "command/zvka_data_buffer_pools.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "hardware/zvka_command_records.h"
#include "hardware/zvka_compute_command.h"
#include "kervo/device.h"
#include "kervo/resource.h"
#include "kervo/resource_pool.h"
#include "kervo/synchronization.h"
#include "resources/zvka_buffer.h"
#include "tests/encoders/common/outgrown_image_states.h"
#include "tests/encoders/common/replaced_state_table.h"
#include "tests/encoders/common/running_launches.h"
#include "tests/encoders/common/stream_barriers.h"
#include "tests/encoders/common/work_beside_the_tables.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace ZVK {
namespace {

class ComputePressure : public Testing::ComputeFixture {
protected:
    void SetUp() override {
        Testing::ComputeFixture::SetUp();
        plain = pipeline({.name = "k", .buffers = {{.index = 0}, {.index = 1, .written = true}}});
        shaped = pipeline({.name = "s", .allowsThreadgroupSizeOptimization = true});
        fence = device().newFence();
        condition = newBuffer();
        commands = device().newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 8, {});
        range = newBuffer();
        static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[0] = {0, 2};
    }

    // One frame of every kind of compute work; every command that runs must reach only what it lists.
    void encodeFrameAndCheck() {
        std::vector<Ref<NVXBuffer>> buffers;
        const auto next = [&] { return buffers.emplace_back(newBuffer()).get(); };
        const auto commandBuffer = queue()->commandBuffer();
        for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
            const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(
                {.dispatchType = type, .allowCommandEncoderCoalescing = false});
            encoder->waitForFence(fence.get());
            for (int i = 0; i < 4; ++i) {
                encoder->setComputePipelineState(plain.get());
                encoder->setBuffer(next(), 0, 0);
                encoder->setBuffer(next(), 0, 1);
                encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
                encoder->dispatchThreadgroupsWithIndirectBuffer(next(), 0, {32, 1, 1});
                encoder->setComputePipelineState(shaped.get());
                encoder->dispatchThreadsWithIndirectBuffer(next(), 0);
                encoder->dispatchThreadgroupsWithIndirectBuffer(next(), 16, {8, 4, 1});
                encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 3});
                encoder->executeCommandsInBuffer(commands.get(), range.get(), 0);
                encoder->dispatchThreadsWithIndirectBuffer(next(), 0);
                encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
                encoder->encodeStartIf(condition.get(), 0, 2, 1);
                encoder->setComputePipelineState(plain.get());
                encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                encoder->encodeStartElse();
                encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
                encoder->encodeEndIf();
                encoder->insertSplit();
            }
            encoder->updateFence(fence.get());
            encoder->endEncoding();
        }
        const auto substreams = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, 2);
        substreams->setComputePipelineState(plain.get());
        substreams->beginVirtualSubstream();
        for (int i = 0; i < 8; ++i) {
            substreams->setBuffer(next(), 0, 0);
            substreams->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            if (i % 3 == 2) substreams->nextVirtualSubstream();
        }
        substreams->endVirtualSubstream();
        substreams->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_FALSE(submission.commands.empty());
        // A skipped command hands the mark on, so the first that runs carries it, and no other.
        bool seenRunning = false;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, !seenRunning);
            seenRunning = true;
        }
    }

    // One kind of call of the classic encoder, made again and again; `keep` holds what the calls made.
    using Keep = std::vector<Ref<NVXBuffer>>;
    struct ClassicCall {
        const char* name;
        NVXDispatchType type;
        NVXComputePipelineState* kernel;
        std::function<void(NVXComputeCommandEncoder&, Keep&)> call;
    };

    // Dispatches whose grid comes from memory, each from an argument buffer of its own, in both dispatch types:
    // `indirectKernel` takes its threadgroup size from the call, `shaped` leaves it to the driver.
    std::vector<ClassicCall> dispatchesFromMemory(NVXComputePipelineState* indirectKernel) {
        const auto indirect = [this](NVXComputeCommandEncoder& e, Keep& keep) {
            e.dispatchThreadgroupsWithIndirectBuffer(keep.emplace_back(newBuffer()).get(), 0, {32, 1, 1});
        };
        const auto shapedCall = [this](NVXComputeCommandEncoder& e, Keep& keep) {
            e.dispatchThreadsWithIndirectBuffer(keep.emplace_back(newBuffer()).get(), 0);
        };
        return {
            {"serial indirect", NVXDispatchType::Serial, indirectKernel, indirect},
            {"concurrent indirect", NVXDispatchType::Concurrent, indirectKernel, indirect},
            {"serial shaped", NVXDispatchType::Serial, shaped.get(), shapedCall},
            {"concurrent shaped", NVXDispatchType::Concurrent, shaped.get(), shapedCall},
        };
    }

    // A kind of call that no fresh command holds once the list is short, each from memory of its own; the encoder's
    // dispatch type is the caller's.
    struct LostCall {
        const char* name;
        NVXComputePipelineState* kernel;
        std::function<void(NVXComputeCommandEncoder&, Keep&)> call;
    };

    // Indirect and shaped dispatches and an execution of a range in memory: `indirectKernel` takes its threadgroup
    // size from the call, `shaped` leaves it to the driver.
    std::vector<LostCall> callsLostOnAShortList(NVXComputePipelineState* indirectKernel) {
        return {
            {"indirect", indirectKernel,
             [this](NVXComputeCommandEncoder& e, Keep& keep) {
                 e.dispatchThreadgroupsWithIndirectBuffer(keep.emplace_back(newBuffer()).get(), 0, {32, 1, 1});
             }},
            {"shaped", shaped.get(),
             [this](NVXComputeCommandEncoder& e, Keep& keep) {
                 e.dispatchThreadsWithIndirectBuffer(keep.emplace_back(newBuffer()).get(), 0);
             }},
            {"execution of a range in memory", indirectKernel,
             [this](NVXComputeCommandEncoder& e, Keep& keep) {
                 e.executeCommandsInBuffer(commands.get(), keep.emplace_back(newBuffer()).get(), 0);
             }},
        };
    }

    // The classic encoders that a sweep runs on: both dispatch types, with hardware substreams, and the profilers'
    // encoders, which run each dispatch on a copy of the pipeline's code; the capturing one also records the copies.
    enum class Classic { Serial, Concurrent, Substreams, Sampled, Captured };
    static constexpr Classic kClassicEncoders[] = {Classic::Serial, Classic::Concurrent, Classic::Substreams,
                                                   Classic::Sampled, Classic::Captured};
    static const char* nameOf(Classic kind) {
        constexpr const char* kNames[] = {"serial", "concurrent", "two hardware substreams", "sampled",
                                          "capturing sampled"};
        return kNames[static_cast<int>(kind)];
    }
    Ref<NVXCommandBuffer> commandBufferFor(Classic kind) {
        return queue()->commandBufferWithDescriptor({.captureProgramAddressTable = kind == Classic::Captured});
    }
    Ref<NVXComputeCommandEncoder> encoderOf(NVXCommandBuffer& commandBuffer, Classic kind) {
        if (kind == Classic::Sampled || kind == Classic::Captured)
            return commandBuffer.sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Serial,
                                                                              {ring.data(), ring.size() / 24});
        return commandBuffer.computeCommandEncoderWithDispatchType(
            kind == Classic::Concurrent ? NVXDispatchType::Concurrent : NVXDispatchType::Serial,
            kind == Classic::Substreams ? 2 : 0);
    }

    // A kernel that reads the buffers of slots 0 to 7, and eight buffers to bind there: its dispatches list eight
    // entries of their own.
    struct WideKernel {
        Ref<NVXComputePipelineState> kernel;
        std::vector<Ref<NVXBuffer>> buffers;
        void bindBuffers(NVXComputeCommandEncoder& encoder) const {
            for (uint32_t i = 0; i < buffers.size(); ++i) encoder.setBuffer(buffers[i].get(), 0, i);
        }
    };
    WideKernel wideKernel() {
        WideKernel wide;
        std::vector<NVXShaderBinding> uses;
        for (uint32_t i = 0; i < 8; ++i) {
            uses.push_back({.index = i});
            wide.buffers.push_back(newBuffer());
        }
        wide.kernel = pipeline({.name = "w", .buffers = uses});
        return wide;
    }

    Ref<NVXComputePipelineState> plain, shaped;
    Ref<NVXFence> fence;
    Ref<NVXBuffer> condition, range;
    Ref<NVXIndirectCommandBuffer> commands;
    std::vector<uint8_t> ring = std::vector<uint8_t>(8 * 24);

    // Turns of a dispatch of `narrow` that reads bytes set just before it at slot 2, at `offset` into them, each after
    // one of `wide` when it is given, each from an argument buffer of its own. The bytes are set after the pipeline,
    // or before it with `bytesFirst`.
    struct BytesTurns {
        NVXComputePipelineState* narrow;
        NVXComputePipelineState* wide = nullptr;
        Classic kind = Classic::Serial;
        uint64_t length = 0, offset = 0;
        int turns = 1;
        bool bytesFirst = false;
    };
    // The narrow dispatches that run in a command that is not skipped, and whether any of them reads its bytes
    // elsewhere than where the setters put them. Each must find the bytes it reads listed in its command, and find its
    // own turn's bytes there once the whole submission is encoded, so that no later command wrote over them; the
    // submission has no problems.
    struct BytesOutcome {
        size_t ran = 0;
        bool moved = false;
    };
    BytesOutcome encodeBytesTurns(const BytesTurns& turns, const Ref<NVXBuffer> (&bound)[2]) {
        const auto commandBuffer = commandBufferFor(turns.kind);
        testing::internal::CaptureStderr();
        const auto encoder = encoderOf(*commandBuffer, turns.kind);
        const ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
        const auto slotAddress = [&] { return context.bindings.userTable()->bufferAddresses[2]; };
        encoder->setBuffer(bound[0].get(), 0, 0);
        encoder->setBuffer(bound[1].get(), 0, 1);
        Keep keep;
        std::vector<uint64_t> arguments, read;
        std::vector<std::vector<uint8_t>> expected;
        BytesOutcome outcome;
        for (int turn = 0; turn < turns.turns; ++turn) {
            if (turns.wide) {
                encoder->setComputePipelineState(turns.wide);
                encoder->dispatchThreadgroupsWithIndirectBuffer(keep.emplace_back(newBuffer()).get(), 0, {32, 1, 1});
            }
            NVXBuffer* const buffer = keep.emplace_back(newBuffer()).get();
            arguments.push_back(buffer->gpuAddress());
            // Bytes set first are set while a kernel that does not reach them is bound.
            encoder->setComputePipelineState(turns.bytesFirst ? plain.get() : turns.narrow);
            // Each turn's own, and each byte its own, so that a copy read from the wrong place shows.
            std::vector<uint8_t> bytes(turns.length);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(turn + 1 + 3 * i);
            encoder->setBytes(bytes.data(), bytes.size(), 2);
            if (turns.offset) encoder->setBufferOffset(turns.offset, 2);
            if (turns.bytesFirst) encoder->setComputePipelineState(turns.narrow);
            expected.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(turns.offset), bytes.end());
            const uint64_t set = slotAddress();
            encoder->dispatchThreadgroupsWithIndirectBuffer(buffer, 0, {32, 1, 1});
            // Where the launch reads them: a copy that a later command wrote over would show below.
            read.push_back(slotAddress());
            outcome.moved = outcome.moved || (set != 0 && read.back() != set);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches) {
                const auto turn = std::ranges::find(arguments, launch.indirectAddress);
                if (turn == arguments.end()) continue;
                ++outcome.ran;
                const size_t n = static_cast<size_t>(turn - arguments.begin());
                SCOPED_TRACE(testing::Message() << "the narrow dispatch of turn " << n);
                EXPECT_TRUE(command.usageOf(read[n]).has_value());
                EXPECT_EQ(submission.read(read[n], expected[n].size()).bytes, expected[n]);
            }
        }
        return outcome;
    }
};

TEST_F(ComputePressure, EveryResourceListSizeGivesAWellFormedSubmission) {
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        encodeFrameAndCheck();
    }
}

// A pool buffer refused once, or in a run, fails at most the command that asked for it. Runs of five and six reach
// the begin of a command that a restart opens, whose pass record and threadgroup-optimisation batch are then refused.
TEST_F(ComputePressure, EveryRunOfRefusedPoolBuffersGivesAWellFormedSubmission) {
    for (const uint64_t count : {1, 2, 3, 4, 5, 6}) {
        for (uint64_t nth = 1; nth <= 48; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            failPooledBuffer(nth, count);
            encodeFrameAndCheck();
            failPooledBuffer(0);
        }
    }
}

// When every pool buffer from some point on is refused, a command whose stream has no buffer at all is skipped, and
// the encoder goes on.
TEST_F(ComputePressure, EveryPoolBufferRefusedFromSomePointOnGivesAWellFormedSubmission) {
    for (uint64_t nth = 1; nth <= 16; ++nth) {
        SCOPED_TRACE(testing::Message() << "pool buffers from " << nth << " on refused");
        failPooledBuffer(nth, 1000);
        encodeFrameAndCheck();
        failPooledBuffer(0);
    }
}

// Substream control, a section whose virtual substreams wait across the two substreams, nested loops and the
// progress markers of execution status, in encoders of both dispatch types under every pressure setting.
TEST_F(ComputePressure, SubstreamsBlocksAndProgressMarkersGiveAWellFormedSubmissionUnderEveryPressure) {
    size_t launchesRun = 0;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        applyPressure(setting);
        std::vector<Ref<NVXBuffer>> buffers;
        const auto next = [&] { return buffers.emplace_back(newBuffer()).get(); };
        const auto commandBuffer =
            queue()->commandBufferWithDescriptor({.errorOptions = NVXCommandBufferErrorOption::EncoderExecutionStatus});
        for (int e = 0; e < 3; ++e) {
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(
                e == 1 ? NVXDispatchType::Concurrent : NVXDispatchType::Serial, 2);
            encoder->setComputePipelineState(plain.get());
            const auto launch = [&] {
                encoder->setBuffer(next(), 0, 0);
                encoder->setBuffer(next(), 0, 1);
                encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            };
            launch();
            encoder->setSubstream(1);
            launch();
            encoder->signalProgress(7);
            encoder->setSubstream(0);
            encoder->waitForProgress(7);
            launch();
            encoder->encodeStartWhile(next(), 0, 2, 1);
            launch();
            encoder->encodeStartDoWhile();
            launch();
            encoder->encodeEndDoWhile(next(), 4, 1, 3);
            encoder->encodeEndWhile();
            encoder->beginVirtualSubstream();
            launch();
            const uint64_t first = encoder->nextVirtualSubstream();
            encoder->setSubstream(1);
            launch();
            encoder->waitForVirtualSubstream(first - 1);
            encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
            launch();
            encoder->nextVirtualSubstream();
            encoder->waitForVirtualSubstream(first);
            launch();
            encoder->endVirtualSubstream();
            encoder->setSubstream(1);
            encoder->encodeStartIf(next(), 8, 4, 0);
            launch();
            encoder->encodeStartElse();
            launch();
            encoder->encodeEndIf();
            launch();
            encoder->endEncoding();
        }
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        bool seenRunning = false;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, !seenRunning);
            seenRunning = true;
            launchesRun += command.stream.launches.size();
        }
        failPooledBuffer(0);
    }
    EXPECT_GT(launchesRun, 0u);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// The grids of the launches that run, in order; a progress marker is the one launch of one thread.
std::vector<uint32_t> gridsThatRun(const Testing::Submission& submission) {
    std::vector<uint32_t> grids;
    for (const Testing::Command& command : submission.commands) {
        if (command.isSkipped) continue;
        for (const Testing::Launch& launch : command.stream.launches) grids.push_back(launch.grid[0]);
    }
    return grids;
}

// With execution status each coalesced encoder is followed by a marker whose flag lives in a pool of its own; when
// that pool's buffer is refused, once or for good, the marker is left out and every encoder's work still runs, in
// order. A refusal costs no later marker either: the next one asks for the pool again, and the markers after it share
// the buffer that it gets.
TEST_F(ComputePressure, RefusedProgressMarkerBuffersKeepTheCoalescedWork) {
    const auto kernel = pipeline();
    constexpr uint32_t kMarker = 1;
    struct Case {
        uint64_t nth, count;
        std::vector<uint32_t> runs;
    };
    const Case cases[] = {
        {1, 1, {64, 96, kMarker, 128, kMarker}},
        {1, 2, {64, 96, 128, kMarker}},
        {1, 1000, {64, 96, 128}},
    };
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (const Case& refused : cases) {
            SCOPED_TRACE(testing::Message() << "dispatch type " << int(type) << ", marker buffers " << refused.nth
                                            << " to " << refused.nth + refused.count - 1 << " refused");
            failPoolClassBuffer(uint32_t(Pool::ProgressMarkers), refused.nth, refused.count);
            const auto commandBuffer = queue()->commandBufferWithDescriptor(
                {.errorOptions = NVXCommandBufferErrorOption::EncoderExecutionStatus});
            for (const uint32_t width : {2u, 3u, 4u}) {
                const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
                encoder->setComputePipelineState(kernel.get());
                encoder->dispatchThreadgroups({width, 1, 1}, {32, 1, 1});
                encoder->endEncoding();
            }
            const Testing::Submission submission = commit(commandBuffer);
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(gridsThatRun(submission), refused.runs);
            bool seenRunning = false;
            for (const Testing::Command& command : submission.commands) {
                EXPECT_FALSE(command.isSkipped) << "no command holds work that needs the refused pool";
                EXPECT_EQ(command.isFirst, !seenRunning);
                seenRunning = true;
            }
        }
    }
    // Refusals of any pool's buffers that the first command meets as it begins: it is skipped, and the three
    // encoders' work runs in the next one; with every buffer refused nothing can run.
    for (const uint64_t count : {1, 2, 3, 1000}) {
        for (uint64_t nth = 1; nth <= 5; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            failPooledBuffer(nth, count);
            const auto commandBuffer = queue()->commandBufferWithDescriptor(
                {.errorOptions = NVXCommandBufferErrorOption::EncoderExecutionStatus});
            for (int i = 0; i < 3; ++i) {
                const auto encoder = commandBuffer->computeCommandEncoder();
                encoder->setComputePipelineState(kernel.get());
                encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
                encoder->endEncoding();
            }
            const Testing::Submission submission = commit(commandBuffer);
            failPooledBuffer(0);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const std::vector<uint32_t> runs{64, kMarker, 64, kMarker, 64, kMarker};
            EXPECT_EQ(gridsThatRun(submission), count < 1000 ? runs : std::vector<uint32_t>{});
            bool seenRunning = false;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) continue;
                EXPECT_EQ(command.isFirst, !seenRunning);
                seenRunning = true;
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A section of virtual substreams whose replay buffer is refused for good is lost with its command, which is
// skipped; the work before and after it runs, and the caller's correct calls inside it are taken without a word. One
// refusal costs nothing: the section opens in the next command.
TEST_F(ComputePressure, ASectionWithoutReplayRoomIsLostAloneAndItsCallsStayCorrect) {
    const auto kernel = pipeline();
    Platform::startRecordingEvents();
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (const uint32_t substreams : {0u, 2u}) {
            for (const uint64_t refusals : {1u, 1000u}) {
                SCOPED_TRACE(testing::Message() << "dispatch type " << int(type) << ", " << substreams
                                                << " substreams, " << refusals << " replay buffers refused");
                failPoolClassBuffer(uint32_t(Pool::SubstreamReplay), 1, refusals);
                const auto commandBuffer = queue()->commandBuffer();
                const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type, substreams);
                encoder->setComputePipelineState(kernel.get());
                encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
                encoder->beginVirtualSubstream();
                encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
                EXPECT_EQ(encoder->nextVirtualSubstream(), 1u);
                encoder->waitForVirtualSubstream(0);
                encoder->dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
                encoder->endVirtualSubstream();
                encoder->dispatchThreadgroups({4, 1, 1}, {32, 1, 1});
                encoder->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                const Platform::RecordedEvents events = Platform::takeRecordedEvents();
                EXPECT_THAT(events.failureReports, testing::IsEmpty());
                const auto reportsSkip = [](const Platform::LogLine& line) {
                    return line.text.find("the command is skipped") != std::string::npos;
                };
                EXPECT_EQ(std::ranges::any_of(events.log, reportsSkip), refusals > 1);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const bool lost = refusals > 1;
                const std::vector<uint32_t> runs =
                    lost ? std::vector<uint32_t>{64, 128} : std::vector<uint32_t>{64, 96, 160, 128};
                EXPECT_EQ(gridsThatRun(submission), runs);
                const auto skipped = std::ranges::count_if(submission.commands, &Testing::Command::isSkipped);
                EXPECT_EQ(skipped, lost ? 1 : 0);
                EXPECT_TRUE(std::ranges::find_if(submission.commands, [](const Testing::Command& c) {
                                return !c.isSkipped;
                            })->isFirst);
            }
        }
    }
    // A split in a lost section opens it again in the new command, where what follows is replayed; an encoder that
    // ends with a lost section open is told so, as with any open section.
    for (const bool splits : {true, false}) {
        SCOPED_TRACE(splits ? "split in the section" : "ended in the section");
        failPoolClassBuffer(uint32_t(Pool::SubstreamReplay), 1, 1000);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 2);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->beginVirtualSubstream();
        encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        if (splits) {
            encoder->insertSplit();
            encoder->dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
            encoder->endVirtualSubstream();
            encoder->dispatchThreadgroups({4, 1, 1}, {32, 1, 1});
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const std::vector<uint32_t> runs = splits ? std::vector<uint32_t>{64, 160, 128} : std::vector<uint32_t>{64};
        EXPECT_EQ(gridsThatRun(submission), runs);
        const std::vector<Platform::FailureReport> reports = Platform::takeRecordedEvents().failureReports;
        if (splits) {
            EXPECT_THAT(reports, testing::IsEmpty());
        } else {
            EXPECT_THAT(reports, testing::ElementsAre(
                                     testing::Field(&Platform::FailureReport::message,
                                                    "endEncoding with virtual substreams open; they end here")));
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A replay buffer that comes nearly full moves its section to a fresh buffer, and no later command buffer pays for
// it: however many do so in a row, the pool's buffers keep their size, and every section, pressed or not, runs whole
// in its one command.
TEST_F(ComputePressure, ReplayBuffersHandedOverFullDoNotRaiseThePoolsSize) {
    const auto kernel = pipeline();
    const KervoNuvraResourcePool& replay =
        *static_cast<KervoNuvraDevice&>(device()).hwResourcePools()[toUnderlying(Pool::SubstreamReplay)];
    const uint64_t size = replay.resourceArgs().data.size;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const bool pressed = round < 29;
        if (pressed) narrowPoolClassBuffer(uint32_t(Pool::SubstreamReplay), 0);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, 2);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->beginVirtualSubstream();
        encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
        encoder->nextVirtualSubstream();
        encoder->dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
        encoder->endVirtualSubstream();
        encoder->dispatchThreadgroups({4, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(gridsThatRun(submission), (std::vector<uint32_t>{64, 96, 160, 128}));
        EXPECT_EQ(replay.resourceArgs().data.size, size);
    }
}

// Calls that a section does not take are misuse in it whether or not its command could hold it; the work after the
// section's end runs, past a barrier and a wait on progress signalled before the section.
TEST_F(ComputePressure, ALostSectionRejectsWhatAnyOpenSectionRejects) {
    const auto kernel = pipeline();
    const auto cond = newBuffer();
    Platform::startRecordingEvents();
    const std::pair<const char*, std::function<void(NVXComputeCommandEncoder&)>> calls[] = {
        {"progress is signalled only on substreams, outside virtual substreams",
         [](NVXComputeCommandEncoder& encoder) { encoder.signalProgress(3); }},
        {"progress is awaited only on substreams, outside virtual substreams",
         [](NVXComputeCommandEncoder& encoder) { encoder.waitForProgress(7); }},
        {"virtual substreams are already open; the call is ignored",
         [](NVXComputeCommandEncoder& encoder) { encoder.beginVirtualSubstream(); }},
        {"control flow inside virtual substreams fails the pass",
         [&](NVXComputeCommandEncoder& encoder) {
             encoder.encodeStartIf(cond.get(), 0, 2, 1);
             encoder.encodeEndIf();
         }},
    };
    for (const auto& [message, call] : calls) {
        for (const uint64_t refusals : {0u, 1000u}) {
            SCOPED_TRACE(testing::Message() << message << ", " << refusals << " replay buffers refused");
            if (refusals) failPoolClassBuffer(uint32_t(Pool::SubstreamReplay), 1, refusals);
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 2);
            encoder->setComputePipelineState(kernel.get());
            encoder->signalProgress(7);
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->beginVirtualSubstream();
            encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
            call(*encoder);
            encoder->endVirtualSubstream();
            encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
            encoder->waitForProgress(7);
            encoder->dispatchThreadgroups({4, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            const std::vector<Platform::FailureReport> reports = Platform::takeRecordedEvents().failureReports;
            EXPECT_THAT(reports, testing::Contains(testing::Field(&Platform::FailureReport::message, message)));
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const std::vector<uint32_t> runs = gridsThatRun(submission);
            ASSERT_FALSE(runs.empty());
            EXPECT_EQ(runs.back(), 128u);
        }
    }
}

// A virtual substream keeps the hardware substream that the caller placed it on through every split of its section,
// also where a split finds the section still without room and the next one opens it.
TEST_F(ComputePressure, AVirtualSubstreamKeepsItsPlacementThroughSplitsOfALostSection) {
    const auto kernel = pipeline();
    // The substream that each launch that runs is placed on, by the select word before it.
    const auto placements = [](const Testing::Submission& submission) {
        std::vector<std::pair<uint32_t, uint32_t>> placed;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            uint32_t selected = 0;
            for (size_t i = 0; i < command.stream.records.size(); ++i) {
                for (const uint32_t word : command.stream.records[i].words) {
                    if ((word & ~7u) == 0xA0000000 && (word & 7u) != 0) selected = (word & 7u) - 1;
                }
                for (const Testing::Launch& launch : command.stream.launches) {
                    if (launch.record == i) placed.emplace_back(launch.grid[0], selected);
                }
            }
        }
        return placed;
    };
    for (const uint64_t refusals : {0u, 1000u}) {
        SCOPED_TRACE(testing::Message() << refusals << " replay buffers refused until the second split");
        if (refusals) failPoolClassBuffer(uint32_t(Pool::SubstreamReplay), 1, refusals);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, 2);
        encoder->setComputePipelineState(kernel.get());
        encoder->beginVirtualSubstream();
        encoder->setSubstream(1);
        encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
        encoder->insertSplit();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        encoder->insertSplit();
        encoder->dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
        encoder->endVirtualSubstream();
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        using Placed = std::vector<std::pair<uint32_t, uint32_t>>;
        const Placed expected = refusals ? Placed{{160, 1}} : Placed{{96, 1}, {160, 1}};
        EXPECT_EQ(placements(submission), expected);
    }
}

// Inline bytes longer than any buffer of their pool are refused as a pool's buffer is: the command that the refusal
// moves to is skipped, and the work before the call is kept.
TEST_F(ComputePressure, BytesLongerThanAPoolBufferAreRefusedAndTheWorkGoesOn) {
    for (const uint64_t length : {uint64_t{1} << 16, uint64_t{1} << 20, uint64_t{1} << 24}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> bytes(length, 7);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(plain.get());
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->setBytes(bytes.data(), length, 0);
        encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
        encoder->setBytes(bytes.data(), 16, 0);
        encoder->dispatchThreadgroups({4, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<Testing::Size3> grids;
        for (const Testing::Launch& launch : submission.launches()) grids.push_back(launch.grid);
        EXPECT_EQ(grids, (std::vector<Testing::Size3>{{64, 1, 1}}));
        ASSERT_EQ(submission.commands.size(), 2u);
        EXPECT_FALSE(submission.commands[0].isSkipped);
        EXPECT_TRUE(submission.commands[0].isFirst);
        EXPECT_TRUE(submission.commands[1].isSkipped);
    }
}

// Bytes at an index that names no slot are said under the application's setter as it is called, even when no pool
// buffer could hold them; the call is ignored and costs the pass nothing.
TEST_F(ComputePressure, BytesAtAnIndexPastTheSlotsAreReportedAtTheCallEvenWhenTheyFindNoRoom) {
    const std::vector<uint8_t> bytes(uint64_t{1} << 24, 7);
    for (const uint64_t index : {69u, 70u, 1000u}) {
        for (const uint64_t length : {uint64_t{16}, uint64_t{bytes.size()}}) {
            SCOPED_TRACE(testing::Message() << "index " << index << ", " << length << " bytes");
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(plain.get());
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            Platform::startRecordingEvents();
            encoder->setBytes(bytes.data(), length, index);
            const auto atTheCall = Platform::takeRecordedEvents().failureReports;
            ASSERT_EQ(atTheCall.size(), 1u);
            EXPECT_EQ(atTheCall[0].method, "setBytes");
            EXPECT_EQ(atTheCall[0].message, "Binding index is out of range");
            Platform::startRecordingEvents();
            encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(Platform::takeRecordedEvents().failureReports, testing::IsEmpty());
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<Testing::Size3> grids;
            for (const Testing::Launch& launch : submission.launches()) grids.push_back(launch.grid);
            EXPECT_EQ(grids, (std::vector<Testing::Size3>{{64, 1, 1}, {96, 1, 1}}));
            ASSERT_EQ(submission.commands.size(), 1u);
            EXPECT_FALSE(submission.commands[0].isSkipped);
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// The kernel passes over a skipped command: a barrier that it would have carried must reach the command that runs the
// first dispatch after it.
TEST_F(ComputePressure, TheBarrierOfASkippedCommandReachesOneThatRuns) {
    const auto kernel = pipeline();
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 20; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            failPooledBuffer(nth, count);
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->barrierAfterQueueStages(NVXStages::All, NVXStages::All);
            encoder->setComputePipelineState(kernel.get());
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            failPooledBuffer(0);
            EXPECT_TRUE(Testing::barrierReachesFirstWork(
                submission, [](const Testing::Command& command) { return !command.stream.launches.empty(); }));
        }
    }
}

// An encoder whose last command is skipped (its fence table finds no room, or a pool refuses it) must still release
// its waiters: the update, and the waits before it, reach a command that runs.
TEST_F(ComputePressure, TheFencesOfASkippedLastCommandReachOneThatRuns) {
    const auto kernel = pipeline();
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    const uint16_t w = static_cast<KervoNuvraFence&>(*waited)._fenceIndex;
    const uint16_t u = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    for (const bool atCommit : {true, false}) {
        for (const uint64_t count : {1, 2, 3}) {
            for (uint64_t nth = 1; nth <= 6; ++nth) {
                SCOPED_TRACE(testing::Message()
                             << (atCommit ? "allocations " : "pool buffers ") << nth << "+" << count);
                const auto commandBuffer = queue()->commandBuffer();
                if (!atCommit) failPooledBuffer(nth, count);
                const auto encoder = commandBuffer->computeCommandEncoder();
                encoder->waitForFence(waited.get());
                encoder->updateFence(updated.get());
                encoder->setComputePipelineState(kernel.get());
                encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
                encoder->endEncoding();
                if (atCommit) failAllocation(nth, count);
                const Testing::Submission submission = commit(commandBuffer);
                failAllocation(0);
                failPooledBuffer(0);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                if (std::ranges::none_of(submission.commands, &Testing::Command::isSkipped)) continue;
                // The update follows the waits: a running command that carries it carries them too, or one before it.
                bool waitRuns = false, updateRuns = false;
                for (const Testing::Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    waitRuns |= std::ranges::count(command.fences.waitsBeforeFirst, w) != 0;
                    if (std::ranges::count(command.fences.updatesAfterFirst, u) != 0) {
                        updateRuns = true;
                        EXPECT_TRUE(waitRuns);
                    }
                }
                EXPECT_TRUE(updateRuns);
            }
        }
    }
}

// A dispatch that a full list sends to the next command takes its memory along: the command that it leaves holds none
// of its work, so it reports neither the group of what the dispatch binds nor a range that the dispatch writes.
TEST_F(ComputePressure, ADispatchMovedToTheNextCommandTakesItsGroupsAndWrittenRangesAlong) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    enum class Use { ReadBuffer, WrittenBuffer, Texture, IndirectArguments, ShapedIndirectArguments };
    const auto kernel = pipeline({.name = "g",
                                  .buffers = {{.index = 0}, {.index = 1, .written = true}},
                                  .textures = {{.index = 0}},
                                  .allowsThreadgroupSizeOptimization = true});
    ASSERT_TRUE(kernel);
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    // Large enough to lie in an allocation of its own.
    descriptor.width = descriptor.height = 1024;
    std::vector<Ref<NVXBuffer>> used;
    for (int i = 0; i < 40; ++i) used.push_back(newBuffer());
    // Every pressure with a few resources of the application's, then a roomy list that these fill step by step.
    std::vector<std::pair<uint32_t, size_t>> sweep;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) sweep.emplace_back(setting, 8);
    for (size_t count = 0; count <= used.size(); ++count) sweep.emplace_back(47, count);
    for (const Use use :
         {Use::ReadBuffer, Use::WrittenBuffer, Use::Texture, Use::IndirectArguments, Use::ShapedIndirectArguments}) {
        SCOPED_TRACE(static_cast<int>(use));
        // A written buffer without a group is one of the command's largest written ranges; the others are grouped.
        const bool grouped = use != Use::WrittenBuffer;
        size_t split = 0;
        for (const auto& [setting, count] : sweep) {
            SCOPED_TRACE(testing::Message() << "setting " << setting << " with " << count);
            applyPressure(setting);
            const auto buffer = newBuffer(), other = newBuffer(), otherWritten = newBuffer(),
                       otherArguments = newBuffer();
            const auto texture = device().newTextureWithDescriptor(descriptor);
            const auto otherTexture = device().newTextureWithDescriptor(descriptor);
            NVXResource* const member = use == Use::Texture ? static_cast<NVXResource*>(texture.get()) : buffer.get();
            const Ref<NVXResourceGroup> group = device().newResourceGroupFromResources(std::array{member});
            ASSERT_TRUE(group);
            const auto commandBuffer = queue()->commandBuffer();
            if (grouped) commandBuffer->setResourceGroups(std::array{group.get()});
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, 0);
            encoder->setComputePipelineState(kernel.get());
            for (size_t i = 0; i < count; ++i) encoder->useResource(used[i].get(), NVXResourceUsage::Read);
            // Both dispatches take the same form, the first with resources of their own, the second with the one
            // watched.
            const auto encode = [&](NVXBuffer* read, NVXBuffer* written, NVXTexture* sampled, NVXBuffer* arguments) {
                encoder->setBuffer(read, 0, 0);
                encoder->setBuffer(written, 0, 1);
                encoder->setTexture(sampled, 0);
                if (use == Use::IndirectArguments) {
                    encoder->dispatchThreadgroupsWithIndirectBuffer(arguments, 0, {32, 1, 1});
                } else if (use == Use::ShapedIndirectArguments) {
                    encoder->dispatchThreadsWithIndirectBuffer(arguments, 0);
                } else {
                    encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
                }
            };
            encode(other.get(), otherWritten.get(), otherTexture.get(), otherArguments.get());
            encode(use == Use::ReadBuffer ? buffer.get() : other.get(),
                   use == Use::WrittenBuffer ? buffer.get() : otherWritten.get(),
                   use == Use::Texture ? texture.get() : otherTexture.get(), buffer.get());
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<const Testing::Command*> run;
            for (const Testing::Command& command : submission.commands)
                if (!command.isSkipped && !command.stream.launches.empty()) run.push_back(&command);
            if (run.size() < 2) continue;
            ++split;
            const uint64_t address =
                use == Use::Texture ? texture->kervoResource()._res.gpuAddress : buffer->gpuAddress();
            const auto writes = [&](const Testing::Command& command) {
                for (const auto& range : command.writeRanges)
                    if (range.at<uint64_t>(0) == address) return true;
                return false;
            };
            // The first command ran the first dispatch only; the last one runs the second.
            EXPECT_TRUE(run.front()->resourceGroups.empty());
            EXPECT_FALSE(writes(*run.front()));
            EXPECT_FALSE(run.front()->usageOf(address).has_value());
            EXPECT_EQ(run.back()->resourceGroups.size(), grouped ? 1u : 0u);
            EXPECT_EQ(writes(*run.back()), use == Use::WrittenBuffer);
        }
        EXPECT_GT(split, 0u);
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A command whose beginning is refused a buffer holds nothing: the dispatch that finds it so moves to a fresh one, and
// the lost command is passed over without a report, handing the first-command mark on.
TEST_F(ComputePressure, ACommandLostAsItBeginsIsPassedOverInSilence) {
    size_t lostCommands = 0;
    for (uint32_t poolClass = 0; poolClass < kDataBufferPoolCount; ++poolClass) {
        for (uint64_t nth = 1; nth <= 3; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool class " << poolClass << ", buffer " << nth << " refused");
            const auto commandBuffer = queue()->commandBuffer();
            failPoolClassBuffer(poolClass, nth);
            testing::internal::CaptureStderr();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(plain.get());
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->insertSplit();
            encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
            encoder->insertSplit();
            encoder->dispatchThreadgroups({4, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            const std::string said = testing::internal::GetCapturedStderr();
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<uint32_t> grids;
            for (const Testing::Launch& launch : submission.launches()) grids.push_back(launch.grid[0]);
            EXPECT_EQ(grids, (std::vector<uint32_t>{64, 96, 128}));
            bool seenRunning = false;
            for (const Testing::Command& command : submission.commands) {
                lostCommands += command.isSkipped;
                if (command.isSkipped) continue;
                EXPECT_EQ(command.isFirst, !seenRunning);
                seenRunning = true;
            }
            EXPECT_EQ(said, "");
        }
    }
    // The first, the second and the third command each lose their beginning somewhere in the sweep.
    EXPECT_GE(lostCommands, 3u);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Work that finds the list full moves to a fresh command and leaves its own holding nothing but its end: that command
// is an empty pass, skipped, and the first-command mark goes on to the one that runs the work. Whatever the list holds,
// a compute command that runs has a launch, and a frame that loses nothing says nothing. Each kind of work lists what
// it reaches as it is encoded (a dispatch its two buffers, an execution the device's tables and its command buffer), so
// that the work, not the command's begin, is what finds the list full. A pool whose first buffer has only so much room
// and that cannot grow refuses each step of the work in turn, an execution's blocks after its driver dispatches among
// them: those lie in side streams, which the pass reaches only through the call that a refused execution never writes.
TEST_F(ComputePressure, ACommandWhoseOnlyWorkMovedOnIsSkippedAsAnEmptyPass) {
    constexpr size_t kLaunches = 4;
    std::vector<Ref<NVXBuffer>> buffers;
    for (size_t i = 0; i < 2 * kLaunches; ++i) buffers.push_back(newBuffer());
    const auto encodeDispatches = [&](NVXComputeCommandEncoder& encoder) {
        encoder.setComputePipelineState(plain.get());
        for (size_t i = 0; i < kLaunches; ++i) {
            encoder.setBuffer(buffers[2 * i].get(), 0, 0);
            encoder.setBuffer(buffers[2 * i + 1].get(), 0, 1);
            encoder.dispatchThreadgroups({uint32_t(i + 1), 1, 1}, {32, 1, 1});
        }
    };
    const struct {
        const char* name;
        std::function<void(NVXCommandBuffer&)> encode;
        // Calls after the last launch are lost, and said to be, where the pool never has room again.
        bool endsWithLaunch = true;
    } kinds[] = {
        {"serial dispatches",
         [&](NVXCommandBuffer& commandBuffer) {
             const auto encoder = commandBuffer.computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
             encodeDispatches(*encoder);
             encoder->endEncoding();
         }},
        {"indirect command executions",
         [&](NVXCommandBuffer& commandBuffer) {
             const auto encoder = commandBuffer.computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
             for (size_t i = 0; i < kLaunches; ++i) encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 3});
             encoder->endEncoding();
         }},
        {"indirect command executions of ranges in memory",
         [&](NVXCommandBuffer& commandBuffer) {
             const auto encoder = commandBuffer.computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
             for (size_t i = 0; i < kLaunches; ++i) encoder->executeCommandsInBuffer(commands.get(), range.get(), 0);
             encoder->endEncoding();
         }},
        // A section that its command cannot hold is lost with it, and the commands that the restarts open hold nothing.
        {"serial dispatches in a section of virtual substreams",
         [&](NVXCommandBuffer& commandBuffer) {
             const auto encoder = commandBuffer.computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, 2);
             encoder->beginVirtualSubstream();
             encodeDispatches(*encoder);
             encoder->nextVirtualSubstream();
             encodeDispatches(*encoder);
             encoder->endVirtualSubstream();
             encoder->endEncoding();
         }},
        // Work that is no dispatch may find no room after the last launch. It goes on in a fresh command, which then
        // holds no launch: on two substreams no shaping kernel opens the command either.
        {"concurrent dispatches on substreams, then barriers and progress markers",
         [&](NVXCommandBuffer& commandBuffer) {
             const auto encoder = commandBuffer.computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 2);
             encodeDispatches(*encoder);
             for (int i = 0; i < 3; ++i) {
                 encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
                 encoder->setSubstream(1);
                 encoder->signalProgress(7);
                 encoder->setSubstream(0);
                 encoder->waitForProgress(7);
             }
             encoder->endEncoding();
         },
         false},
        {"serial dispatches, then stage-in regions",
         [&](NVXCommandBuffer& commandBuffer) {
             const auto encoder = commandBuffer.computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
             encodeDispatches(*encoder);
             for (uint64_t width = 1; width <= 6; ++width) encoder->setStageInRegion({{0, 0, 0}, {width, 1, 1}});
             encoder->endEncoding();
         },
         false},
    };
    struct Pressure {
        std::string name;
        std::function<void()> apply;
        bool regrows = true;  // a fresh command finds the room that the work was refused
    };
    std::vector<Pressure> settings;
    for (uint32_t entries = 1; entries <= 64; ++entries)
        settings.push_back({std::to_string(entries) + " entries", [entries] { shrinkResourceList(entries); }});
    const auto narrowed = [&](Pool pool, uint64_t refusedBuffers) {
        for (uint64_t free = 0; free <= 4096; free += 16) {
            settings.push_back({"pool " + std::to_string(toUnderlying(pool)) + " with " + std::to_string(free) +
                                    " bytes free, " + std::to_string(refusedBuffers) + " buffers refused",
                                [pool, free, refusedBuffers] {
                                    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
                                    narrowPoolClassBuffer(toUnderlying(pool), free);
                                    failPoolClassBuffer(toUnderlying(pool), 2, refusedBuffers);
                                },
                                refusedBuffers == 1});
        }
    };
    for (const Pool pool : {Pool::ShaderData, Pool::StateLoadPrograms}) narrowed(pool, 1000);
    for (const Pool pool : {Pool::ShaderData, Pool::ComputeStream}) narrowed(pool, 1);
    for (const auto& kind : kinds) {
        const auto whole = queue()->commandBuffer();
        kind.encode(*whole);
        const size_t launches = launchesThatRun(commit(whole));
        ASSERT_GE(launches, kLaunches) << kind.name;
        for (const Pressure& pressure : settings) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << pressure.name);
            pressure.apply();
            const auto commandBuffer = queue()->commandBuffer();
            testing::internal::CaptureStderr();
            kind.encode(*commandBuffer);
            const Testing::Submission submission = commit(commandBuffer);
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());

            Testing::expectEachRunningCommandLaunchesAndTheFirstIsMarked(submission);
            if (launchesThatRun(submission) == launches && (kind.endsWithLaunch || pressure.regrows)) {
                EXPECT_EQ(said, "");
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A list too short for what a command opens with loses every fresh command as it opens. The pass tries one; later work
// is lost in it, reported once, rather than each call beginning one more command lost the same way.
TEST_F(ComputePressure, APassWhoseFreshCommandCannotOpenLosesItsWorkInItInsteadOfRestartingForEach) {
    const auto indirect = newBuffer();
    const struct {
        const char* name;
        NVXDispatchType type;
        std::function<void(NVXComputeCommandEncoder&)> encode;
    } kinds[] = {
        {"serial dispatch", NVXDispatchType::Serial,
         [&](NVXComputeCommandEncoder& e) {
             e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
         }},
        {"concurrent dispatch", NVXDispatchType::Concurrent,
         [&](NVXComputeCommandEncoder& e) {
             e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
         }},
        {"indirect dispatch", NVXDispatchType::Serial,
         [&](NVXComputeCommandEncoder& e) {
             e.dispatchThreadgroupsWithIndirectBuffer(indirect.get(), 0, {32, 1, 1});
         }},
        {"execution", NVXDispatchType::Concurrent,
         [&](NVXComputeCommandEncoder& e) {
             e.executeCommandsInBuffer(commands.get(), NVXRange{1, 3});
         }},
        {"nest", NVXDispatchType::Serial,
         [&](NVXComputeCommandEncoder& e) {
             e.encodeStartIf(condition.get(), 0, 2, 1);
             e.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
             e.encodeEndIf();
         }},
        {"pipelines in turn", NVXDispatchType::Serial,
         [&](NVXComputeCommandEncoder& e) {
             e.setComputePipelineState(shaped.get());
             e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
             e.setComputePipelineState(plain.get());
             e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
         }},
        {"dispatch then barrier", NVXDispatchType::Serial,
         [&](NVXComputeCommandEncoder& e) {
             e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
             e.memoryBarrierWithScope(NVXBarrierScope::Buffers);
         }},
    };
    shrinkResourceList(1);
    for (const auto& kind : kinds) {
        for (const int repeats : {1, 2, 40}) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << repeats << " repeats");
            const auto commandBuffer = queue()->commandBuffer();
            testing::internal::CaptureStderr();
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(kind.type);
            encoder->setComputePipelineState(plain.get());
            for (int i = 0; i < repeats; ++i) kind.encode(*encoder);
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(submission.commands.size(), 2u);
            EXPECT_TRUE(std::ranges::all_of(submission.commands, &Testing::Command::isSkipped));
            EXPECT_THAT(said, testing::HasSubstr("the command is skipped"));
        }
    }
}

// A pipeline with fewer bindings may fit a fresh command where those of the last did not: the pass tries one again.
TEST_F(ComputePressure, APipelineWithFewerBindingsGetsAFreshCommandAfterThoseThatCouldNotOpen) {
    const WideKernel wide = wideKernel();
    const auto runs = [&](bool wideFirst) {
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
        wide.bindBuffers(*encoder);
        if (wideFirst) {
            encoder->setComputePipelineState(wide.kernel.get());
            for (int i = 0; i < 4; ++i) encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        }
        encoder->setComputePipelineState(shaped.get());
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return std::ranges::count_if(submission.commands, [](const auto& c) { return !c.isSkipped; });
    };
    bool narrowFitsWhereWideCannot = false;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const auto alone = runs(false);
        // The wide dispatches, lost, leave the narrow one to run as it would alone.
        EXPECT_EQ(runs(true), alone);
        narrowFitsWhereWideCannot = narrowFitsWhereWideCannot || alone != 0;
    }
    EXPECT_TRUE(narrowFitsWhereWideCannot);
}

// What the pass learnt of a pipeline that no fresh command can open with holds again when the application sets it
// again, but only for fresh commands: a command that holds the work of another pipeline still runs it.
TEST_F(ComputePressure, APipelineSetAgainAfterAnotherLeavesTheOthersWorkToRun) {
    const WideKernel wide = wideKernel();
    const Testing::Size3 wideGrid{2 * 32, 1, 1}, narrowGrid{3 * 32, 1, 1};
    // The wide and the narrow dispatches that run, in rounds of wide ones and a narrow one.
    const auto runs = [&](int rounds, int wideEach, bool narrow) {
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
        wide.bindBuffers(*encoder);
        for (int round = 0; round < rounds; ++round) {
            encoder->setComputePipelineState(wide.kernel.get());
            for (int i = 0; i < wideEach; ++i) encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            if (!narrow) continue;
            encoder->setComputePipelineState(plain.get());
            encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::pair<size_t, size_t> ran{};
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches) {
                ran.first += launch.grid == wideGrid;
                ran.second += launch.grid == narrowGrid;
            }
        }
        return ran;
    };
    bool narrowRunsWhereWideCannot = false;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        shrinkResourceList(entries);
        if (runs(1, 0, true).second == 0 || runs(1, 1, false).first != 0) continue;
        narrowRunsWhereWideCannot = true;
        for (const auto& [rounds, wideEach] : {std::pair{4, 3}, std::pair{10, 2}}) {
            SCOPED_TRACE(testing::Message()
                         << entries << " entries, " << rounds << " rounds of " << wideEach << " wide dispatches");
            EXPECT_EQ(runs(rounds, wideEach, true).second, static_cast<size_t>(rounds));
        }
    }
    EXPECT_TRUE(narrowRunsWhereWideCannot);
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Slots bound again to fewer resources may fit a fresh command where those bound before did not: the pass tries one
// again. A binding that leaves what the slots hold as it was, or a list too short for any binding, gets none.
TEST_F(ComputePressure, BindingsThatHoldFewerResourcesGetAFreshCommandAfterThoseThatCouldNotOpen) {
    constexpr uint32_t kSlots = 8;
    std::vector<NVXShaderBinding> bufferUses, textureUses;
    for (uint32_t i = 0; i < kSlots; ++i) {
        bufferUses.push_back({.index = i});
        textureUses.push_back({.index = i});
    }
    const auto buffersKernel = pipeline({.name = "wb", .buffers = bufferUses});
    const auto texturesKernel = pipeline({.name = "wt", .textures = textureUses});
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 64;
    std::vector<Ref<NVXBuffer>> buffers;
    std::vector<Ref<NVXTexture>> textures;
    for (uint32_t i = 0; i <= kSlots; ++i) {
        buffers.push_back(newBuffer());
        textures.push_back(device().newTextureWithDescriptor(descriptor));
    }
    const auto bindWide = [&](NVXComputeCommandEncoder& e) {
        for (uint32_t i = 0; i < kSlots; ++i) {
            e.setBuffer(buffers[i].get(), 0, i);
            e.setTexture(textures[i].get(), i);
        }
    };
    const uint32_t word = 7;
    const struct {
        const char* name;
        NVXComputePipelineState* kernel;
        std::function<void(NVXComputeCommandEncoder&)> bindNarrow;
    } kinds[] = {
        {"one buffer", buffersKernel.get(),
         [&](NVXComputeCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) e.setBuffer(buffers[kSlots].get(), 0, i);
         }},
        {"no buffer", buffersKernel.get(),
         [&](NVXComputeCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) e.setBuffer(nullptr, 0, i);
         }},
        {"a range of one buffer", buffersKernel.get(),
         [&](NVXComputeCommandEncoder& e) {
             const std::vector<NVXBuffer*> one(kSlots, buffers[kSlots].get());
             const std::vector<uint64_t> offsets(kSlots, 0);
             e.setBuffers(one, offsets, 0);
         }},
        {"bytes", buffersKernel.get(),
         [&](NVXComputeCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) e.setBytes(&word, sizeof word, i);
         }},
        {"one texture", texturesKernel.get(),
         [&](NVXComputeCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) e.setTexture(textures[kSlots].get(), i);
         }},
        {"no texture", texturesKernel.get(),
         [&](NVXComputeCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) e.setTexture(nullptr, i);
         }},
    };
    const auto running = [](const Testing::Submission& submission) {
        return std::ranges::count_if(submission.commands, [](const auto& c) { return !c.isSkipped; });
    };
    const auto encode = [&](const std::function<void(NVXComputeCommandEncoder&)>& body) {
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
        body(*encoder);
        encoder->endEncoding();
        Testing::Submission submission = commit(commandBuffer);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return submission;
    };
    const auto dispatch = [](NVXComputeCommandEncoder& e) { e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1}); };
    for (const auto& kind : kinds) {
        bool fitsWhereWideCannot = false;
        for (uint32_t entries = 1; entries <= 17; ++entries) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << entries << " entries");
            shrinkResourceList(entries);
            const auto alone = running(encode([&](NVXComputeCommandEncoder& e) {
                e.setComputePipelineState(kind.kernel);
                kind.bindNarrow(e);
                dispatch(e);
            }));
            const auto afterWide = [&](int wideDispatches) {
                return running(encode([&](NVXComputeCommandEncoder& e) {
                    e.setComputePipelineState(kind.kernel);
                    bindWide(e);
                    for (int i = 0; i < wideDispatches; ++i) dispatch(e);
                    kind.bindNarrow(e);
                    dispatch(e);
                }));
            };
            // The wide dispatches, lost, leave the narrow one to run as it would alone.
            EXPECT_EQ(afterWide(1), alone);
            EXPECT_EQ(afterWide(4), alone);
            fitsWhereWideCannot = fitsWhereWideCannot || alone != 0;
        }
        EXPECT_TRUE(fitsWhereWideCannot) << kind.name;
        // Binding before each dispatch, under a list that no binding fits, begins no command per call.
        shrinkResourceList(1);
        for (const int repeats : {2, 40}) {
            SCOPED_TRACE(testing::Message() << kind.name << ", one entry, " << repeats << " repeats");
            const Testing::Submission submission = encode([&](NVXComputeCommandEncoder& e) {
                e.setComputePipelineState(kind.kernel);
                for (int i = 0; i < repeats; ++i) {
                    if (i % 2)
                        bindWide(e);
                    else
                        kind.bindNarrow(e);
                    dispatch(e);
                }
            });
            EXPECT_EQ(submission.commands.size(), 2u);
            EXPECT_EQ(running(submission), 0);
        }
    }
    // Where the slots' resources fill a fresh command exactly, and a dispatch needs one entry more, the pass begins no
    // command for each dispatch either.
    for (uint32_t entries = 1; entries <= 26; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries, the wide dispatches alone");
        shrinkResourceList(entries);
        const auto commandsFor = [&](int repeats) {
            return encode([&](NVXComputeCommandEncoder& e) {
                       e.setComputePipelineState(buffersKernel.get());
                       bindWide(e);
                       for (int i = 0; i < repeats; ++i) dispatch(e);
                   })
                .commands.size();
        };
        EXPECT_EQ(commandsFor(40), commandsFor(2));
    }
    // Slots bound again to what they hold, new offsets, another buffer in place of one, and a slot that the kernel
    // does not read leave a fresh command as full as the last: where the pass begins no command for each dispatch, it
    // begins none for each binding either.
    const Ref<NVXBuffer> spares[] = {newBuffer(), newBuffer()};
    const struct {
        const char* name;
        std::function<void(NVXComputeCommandEncoder&, int)> bindAgain;
    } rebinds[] = {
        {"the same buffers again",
         [&](NVXComputeCommandEncoder& e, int i) {
             bindWide(e);
             e.setBufferOffset(16 * (i % 2), 0);
         }},
        {"another buffer in place of one",
         [&](NVXComputeCommandEncoder& e, int i) { e.setBuffer(spares[i % 2].get(), 0, 0); }},
        {"a slot the kernel does not read",
         [&](NVXComputeCommandEncoder& e, int i) { e.setBuffer(spares[i % 2].get(), 0, 20); }},
    };
    for (const auto& rebind : rebinds) {
        for (uint32_t entries = 1; entries <= 17; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries, " << rebind.name);
            shrinkResourceList(entries);
            const auto commandsFor = [&](bool bindAgain, int repeats) {
                return encode([&](NVXComputeCommandEncoder& e) {
                           e.setComputePipelineState(buffersKernel.get());
                           bindWide(e);
                           for (int i = 0; i < repeats; ++i) {
                               if (bindAgain) rebind.bindAgain(e, i);
                               dispatch(e);
                           }
                       })
                    .commands.size();
            };
            if (commandsFor(false, 40) == commandsFor(false, 2)) {
                EXPECT_EQ(commandsFor(true, 40), commandsFor(true, 2));
            }
        }
    }
    // Bindings that leave the slots holding as many resources but the kernel reading fewer of them, or only what
    // the encoder declared, or buffers of one heap, which take one entry, narrow a fresh command as much: the dispatch
    // runs after the lost ones as it would alone.
    const Ref<NVXBuffer> declared = newBuffer();
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor({.size = 1 << 20}),
                       declaredHeap = device().newHeapWithDescriptor({.size = 1 << 20});
    ASSERT_TRUE(heap && declaredHeap);
    const auto newBufferIn = [](NVXHeap& in) {
        return in.newBufferWithLength(256, NVXResourceOptions::StorageModePrivate);
    };
    std::vector<Ref<NVXBuffer>> inHeap;
    for (uint32_t i = 0; i < kSlots; ++i) inHeap.push_back(newBufferIn(*heap));
    const Ref<NVXBuffer> inDeclaredHeap = newBufferIn(*declaredHeap);
    ASSERT_TRUE(std::ranges::all_of(inHeap, [](const auto& b) { return b != nullptr; }) && inDeclaredHeap);
    const struct {
        const char* name;
        std::function<void(NVXComputeCommandEncoder&)> narrow;
    } narrowings[] = {
        {"moved to slots the kernel does not read",
         [&](NVXComputeCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) {
                 e.setBuffer(buffers[i].get(), 0, kSlots + i);
                 e.setBuffer(buffers[0].get(), 0, i);
             }
         }},
        {"what the encoder declared in place of one",
         [&](NVXComputeCommandEncoder& e) { e.setBuffer(declared.get(), 0, 0); }},
        {"a buffer of the heap that the encoder declared in place of one",
         [&](NVXComputeCommandEncoder& e) { e.setBuffer(inDeclaredHeap.get(), 0, 0); }},
        {"buffers of one heap in place of all",
         [&](NVXComputeCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) e.setBuffer(inHeap[i].get(), 0, i);
         }},
    };
    for (const auto& narrowing : narrowings) {
        bool fitsWhereWideCannot = false;
        for (uint32_t entries = 1; entries <= 19; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries, " << narrowing.name);
            shrinkResourceList(entries);
            const auto runs = [&](int wideDispatches) {
                return running(encode([&](NVXComputeCommandEncoder& e) {
                    e.useResource(declared.get(), NVXResourceUsage::Read);
                    e.useHeap(declaredHeap.get());
                    e.setComputePipelineState(buffersKernel.get());
                    bindWide(e);
                    for (int i = 0; i < wideDispatches; ++i) dispatch(e);
                    narrowing.narrow(e);
                    dispatch(e);
                }));
            };
            const auto alone = runs(0);
            EXPECT_EQ(runs(1), alone);
            EXPECT_EQ(runs(4), alone);
            fitsWhereWideCannot = fitsWhereWideCannot || (alone != 0 && runs(0) != 0);
        }
        EXPECT_TRUE(fitsWhereWideCannot) << narrowing.name;
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// How often the stderr of `text` holds `words`.
size_t occurrences(const std::string& text, std::string_view words) {
    size_t count = 0;
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++count;
    return count;
}

// What one encoder's calls gave under a short list.
struct PressureOutcome {
    size_t commands = 0, skipped = 0, reports = 0;
};

PressureOutcome outcomeOf(const Testing::Submission& submission, const std::string& said) {
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    // A skipped command hands the mark on, so the first that runs carries it, and no other.
    bool seenRunning = false;
    for (const Testing::Command& command : submission.commands) {
        if (command.isSkipped) continue;
        EXPECT_EQ(command.isFirst, !seenRunning);
        seenRunning = true;
    }
    return {submission.commands.size(),
            static_cast<size_t>(std::ranges::count_if(submission.commands, &Testing::Command::isSkipped)),
            occurrences(said, "the command is skipped")};
}

// Calls of one kind that find no room in a fresh command, one after another, lose each call in the command that the
// first of them moved to, whatever each lists of its own and whatever the fresh command's opening leaves free: 40
// calls give as many skipped commands and reports as 2, in both generations, for direct, indirect and shaped
// dispatches and for executions of indirect commands, with counter samples and timestamps taken too, and on the
// profilers' encoder, also where it runs each dispatch on a copy of the pipeline's code, which the dispatch leaves
// bound, and the application sets its pipeline again before each call.
TEST_F(ComputePressure, CallsThatNoFreshCommandHoldsBeginNoCommandForEach) {
    const auto indirectKernel = pipeline({.name = "i"});
    const auto shapedReading =
        pipeline({.name = "r", .buffers = {{.index = 0}}, .allowsThreadgroupSizeOptimization = true});
    const auto bound = newBuffer();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    std::vector<ClassicCall> classic = dispatchesFromMemory(indirectKernel.get());
    classic.insert(
        classic.end(),
        {
            {"serial direct", NVXDispatchType::Serial, plain.get(),
             [&](NVXComputeCommandEncoder& e, Keep& keep) {
                 e.setBuffer(keep.emplace_back(newBuffer()).get(), 0, 0);
                 e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
             }},
            {"concurrent direct", NVXDispatchType::Concurrent, plain.get(),
             [&](NVXComputeCommandEncoder& e, Keep& keep) {
                 e.setBuffer(keep.emplace_back(newBuffer()).get(), 0, 0);
                 e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
             }},
            {"serial shaped, one argument buffer", NVXDispatchType::Serial, shaped.get(),
             [&](NVXComputeCommandEncoder& e, Keep& keep) {
                 if (keep.empty()) keep.push_back(newBuffer());
                 e.dispatchThreadsWithIndirectBuffer(keep[0].get(), 0);
             }},
            {"serial shaped, reading a bound buffer", NVXDispatchType::Serial, shapedReading.get(),
             [&](NVXComputeCommandEncoder& e, Keep& keep) {
                 e.setBuffer(bound.get(), 0, 0);
                 e.dispatchThreadsWithIndirectBuffer(keep.emplace_back(newBuffer()).get(), 0);
             }},
            {"serial execution", NVXDispatchType::Serial, plain.get(),
             [&](NVXComputeCommandEncoder& e, Keep&) {
                 e.executeCommandsInBuffer(commands.get(), NVXRange{1, 3});
             }},
            {"concurrent execution", NVXDispatchType::Concurrent, plain.get(),
             [&](NVXComputeCommandEncoder& e, Keep&) {
                 e.executeCommandsInBuffer(commands.get(), NVXRange{1, 3});
             }},
            {"serial execution of a range", NVXDispatchType::Serial, plain.get(),
             [&](NVXComputeCommandEncoder& e, Keep&) { e.executeCommandsInBuffer(commands.get(), range.get(), 0); }},
        });
    // Counter samples, or the profilers' encoder, which records each dispatch in a ring and takes no batch range.
    enum class Extra { None, Samples, Sampled, Captured };
    std::vector<uint8_t> ring(8 * 24);
    const auto encodeClassic = [&](const auto& kind, Extra extra, int calls) {
        NVXComputePassDescriptor pass;
        pass.dispatchType = kind.type;
        if (extra == Extra::Samples) {
            pass.sampleBufferAttachments[0] = {
                device().newCounterSampleBufferWithDescriptor(
                    {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr),
                3, 7};
        }
        Keep keep;
        const bool captures = extra == Extra::Captured;
        const auto commandBuffer = queue()->commandBufferWithDescriptor({.captureProgramAddressTable = captures});
        testing::internal::CaptureStderr();
        const auto encoder =
            extra == Extra::Sampled || captures
                ? commandBuffer->sampledComputeCommandEncoderWithDispatchType(kind.type, {ring.data(), 8})
                : commandBuffer->computeCommandEncoderWithDescriptor(pass);
        for (int i = 0; i < calls; ++i) {
            if (i == 0 || captures) encoder->setComputePipelineState(kind.kernel);
            kind.call(*encoder, keep);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        return outcomeOf(submission, testing::internal::GetCapturedStderr());
    };
    // The fourth generation leaves the arguments to the application to make resident.
    const TableBoundBuffer arguments = newTableBoundBuffer();
    const struct {
        const char* name;
        NVXComputePipelineState* kernel;
        std::function<void(NVX4ComputeCommandEncoder&)> call;
    } next[] = {
        {"direct", plain.get(),
         [&](NVX4ComputeCommandEncoder& e) {
             e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
         }},
        {"indirect", indirectKernel.get(),
         [&](NVX4ComputeCommandEncoder& e) {
             e.dispatchThreadgroupsWithIndirectBuffer(arguments.buffer->gpuAddress(), {32, 1, 1});
         }},
        {"shaped", shaped.get(),
         [&](NVX4ComputeCommandEncoder& e) { e.dispatchThreadsWithIndirectBuffer(arguments.buffer->gpuAddress()); }},
    };
    const auto encodeNext = [&](const auto& kind, bool timestamps, int calls) {
        const auto allocator = device().newCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        commandBuffer->useResidencySet(arguments.residency.get());
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kind.kernel);
        for (int i = 0; i < calls; ++i) {
            if (timestamps) encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 0);
            kind.call(*encoder);
        }
        encoder->endEncoding();
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        const Testing::Submission submission = takeSubmission();
        return outcomeOf(submission, testing::internal::GetCapturedStderr());
    };
    const auto expectBounded = [](const PressureOutcome& two, const PressureOutcome& forty) {
        EXPECT_EQ(forty.skipped, two.skipped);
        EXPECT_EQ(forty.reports, two.reports);
    };
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        for (const Extra extra : {Extra::None, Extra::Samples, Extra::Sampled, Extra::Captured}) {
            for (const auto& kind : classic) {
                SCOPED_TRACE(testing::Message() << kind.name
                                                << (extra == Extra::Samples    ? ", samples, "
                                                    : extra == Extra::Sampled  ? ", sampled encoder, "
                                                    : extra == Extra::Captured ? ", capturing sampled encoder, "
                                                                               : ", ")
                                                << entries << " entries");
                expectBounded(encodeClassic(kind, extra, 2), encodeClassic(kind, extra, 40));
            }
        }
        for (const bool extra : {false, true}) {
            for (const auto& kind : next) {
                SCOPED_TRACE(testing::Message() << "fourth generation " << kind.name
                                                << (extra ? ", timestamps, " : ", ") << entries << " entries");
                expectBounded(encodeNext(kind, extra, 2), encodeNext(kind, extra, 40));
            }
        }
    }
}

// The tables of the device's states reach a command through its API list; of them only the tables of pipelines and of
// indirect command buffers take kernel entries in every command. Once a pool of states has outgrown the buffer that it
// shares with those, its own buffers must not take entries in every fresh command: a dispatch runs in as short a list
// with 1,400 textures alive as with none, whether or not its kernel reads a texture, on the plain and the profilers'
// encoders of both generations. A kernel that reads the three tables of image states through their slots finds each
// on the kernel list, in the command that a split begins too: it takes an entry for each.
TEST_F(ComputePressure, ADispatchRunsInAsShortAListWhenTheImageStatesHaveOutgrownTheirFirstBuffer) {
    const auto sampling = pipeline({.name = "t", .buffers = {{.index = 0}}, .textures = {{.index = 0}}});
    const auto tables = pipeline({.name = "r", .buffers = {{.index = 0}, {.index = 42}, {.index = 43}, {.index = 46}}});
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 4;
    const auto sampled = device().newTextureWithDescriptor(descriptor);
    enum class Encoder { Serial, Concurrent, Sampled, Captured, Next, SampledNext };
    std::vector<uint8_t> ring(8 * 24);
    const TableBoundBuffer arguments = newTableBoundBuffer();
    // The fourth generation's dispatch, the texture left out: that generation leaves it to the application.
    const auto runsNext = [&](Encoder kind, NVXComputePipelineState* kernel) {
        const auto allocator = device().newCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        commandBuffer->useResidencySet(arguments.residency.get());
        testing::internal::CaptureStderr();
        const auto encoder = kind == Encoder::SampledNext ? commandBuffer->sampledComputeCommandEncoder()
                                                          : commandBuffer->computeCommandEncoder();
        encoder->setArgumentTable(arguments.table.get());
        encoder->setComputePipelineState(kernel);
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        const Testing::Submission submission = takeSubmission();
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return launchesThatRun(submission) == 2;
    };
    // The shortest list in which two dispatches run, or 0 when none up to 40 entries holds them.
    const auto shortestList = [&](Encoder kind, NVXComputePipelineState* kernel) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            shrinkResourceList(entries);
            if (kind == Encoder::Next || kind == Encoder::SampledNext) {
                if (runsNext(kind, kernel)) return entries;
                continue;
            }
            const auto buffer = newBuffer();
            const auto commandBuffer =
                queue()->commandBufferWithDescriptor({.captureProgramAddressTable = kind == Encoder::Captured});
            testing::internal::CaptureStderr();
            const auto encoder =
                kind == Encoder::Sampled || kind == Encoder::Captured
                    ? commandBuffer->sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Serial,
                                                                                  {ring.data(), 8})
                    : commandBuffer->computeCommandEncoderWithDispatchType(
                          kind == Encoder::Concurrent ? NVXDispatchType::Concurrent : NVXDispatchType::Serial, 0);
            encoder->setComputePipelineState(kernel);
            encoder->setBuffer(buffer.get(), 0, 0);
            encoder->setTexture(sampled.get(), 0);
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->insertSplit();
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            if (launchesThatRun(submission) == 2) return entries;
        }
        return 0u;
    };
    const Encoder kinds[] = {Encoder::Serial,   Encoder::Concurrent, Encoder::Sampled,
                             Encoder::Captured, Encoder::Next,       Encoder::SampledNext};
    NVXComputePipelineState* const kernels[] = {plain.get(), sampling.get(), tables.get()};
    std::map<std::pair<Encoder, NVXComputePipelineState*>, uint32_t> before;
    for (const Encoder kind : kinds) {
        for (NVXComputePipelineState* kernel : kernels) {
            const uint32_t shortest = before[std::pair{kind, kernel}] = shortestList(kind, kernel);
            EXPECT_NE(shortest, 0u);
        }
    }
    const auto live = Testing::texturesThatOutgrowTheImageStates(device());
    for (const Encoder kind : kinds) {
        for (NVXComputePipelineState* kernel : kernels) {
            SCOPED_TRACE(testing::Message() << "encoder " << static_cast<int>(kind) << ", kernel "
                                            << std::ranges::find(kernels, kernel) - kernels);
            const uint32_t ownTables = kernel == tables.get() ? 3 : 0;
            EXPECT_EQ(shortestList(kind, kernel), (before[std::pair{kind, kernel}] + ownTables));
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Dispatches of two kernels in turn that no fresh command holds, each from an argument buffer of its own, lose each
// call in the command that the first of them moved to: 40 calls give as many skipped commands and reports as 2, in
// both dispatch types, on the plain encoder and the profilers' encoders alike.
TEST_F(ComputePressure, DispatchesOfTwoKernelsInTurnThatNoFreshCommandHoldsBeginNoCommandForEach) {
    const auto first = pipeline({.name = "i"});
    const auto second = pipeline({.name = "j"});
    std::vector<uint8_t> ring(8 * 24);
    enum class Encoder { Plain, Sampled, Captured };
    const auto encode = [&](Encoder kind, NVXDispatchType type, int calls) {
        const auto commandBuffer =
            queue()->commandBufferWithDescriptor({.captureProgramAddressTable = kind == Encoder::Captured});
        testing::internal::CaptureStderr();
        const auto encoder = kind == Encoder::Plain
                                 ? commandBuffer->computeCommandEncoderWithDispatchType(type, 0)
                                 : commandBuffer->sampledComputeCommandEncoderWithDispatchType(type, {ring.data(), 8});
        Keep keep;
        for (int i = 0; i < calls; ++i) {
            encoder->setComputePipelineState(i % 2 ? second.get() : first.get());
            encoder->dispatchThreadgroupsWithIndirectBuffer(keep.emplace_back(newBuffer()).get(), 0, {32, 1, 1});
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        return outcomeOf(submission, testing::internal::GetCapturedStderr());
    };
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        for (const Encoder kind : {Encoder::Plain, Encoder::Sampled, Encoder::Captured}) {
            for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
                SCOPED_TRACE(testing::Message() << "encoder " << static_cast<int>(kind)
                                                << (type == NVXDispatchType::Serial ? ", serial, " : ", concurrent, ")
                                                << entries << " entries");
                const PressureOutcome two = encode(kind, type, 2), forty = encode(kind, type, 40);
                EXPECT_EQ(forty.skipped, two.skipped);
                EXPECT_EQ(forty.reports, two.reports);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Indirect dispatches of two kernels in turn on the concurrent encoder: one whose code and data take entries of their
// own beside the slots that both read, and one that reads only those slots. What the wide kernel's calls showed of
// fresh commands holds for that kernel alone: every narrow call runs wherever it runs alone, and each wide call that
// no fresh command holds is told lost once, in the command begun for it behind the narrow call that ran. Where neither
// kernel's calls fit, 40 rounds give as many reports as 3.
TEST_F(ComputePressure, ANarrowKernelsDispatchesRunBetweenThoseOfAWideKernelThatNoFreshCommandHolds) {
    const auto wide = pipeline({.name = "w",
                                .buffers = {{.index = 0}, {.index = 1, .written = true}},
                                .constantData = std::vector<uint8_t>(200000),
                                .instructionCount = 200000});
    const Ref<NVXBuffer> bound[] = {newBuffer(), newBuffer()};
    struct Outcome {
        size_t wideRan = 0, narrowRan = 0, reports = 0;
    };
    const auto encode = [&](int rounds, bool withWide, bool withNarrow) {
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        encoder->setBuffer(bound[0].get(), 0, 0);
        encoder->setBuffer(bound[1].get(), 0, 1);
        Keep keep;
        std::vector<uint64_t> wideArguments, narrowArguments;
        const auto dispatch = [&](NVXComputePipelineState* kernel, std::vector<uint64_t>& arguments) {
            NVXBuffer* const buffer = keep.emplace_back(newBuffer()).get();
            arguments.push_back(buffer->gpuAddress());
            encoder->setComputePipelineState(kernel);
            encoder->dispatchThreadgroupsWithIndirectBuffer(buffer, 0, {32, 1, 1});
        };
        for (int round = 0; round < rounds; ++round) {
            if (withWide) dispatch(wide.get(), wideArguments);
            if (withNarrow) dispatch(plain.get(), narrowArguments);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        Outcome outcome{.reports = outcomeOf(submission, testing::internal::GetCapturedStderr()).reports};
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches) {
                outcome.wideRan += std::ranges::count(wideArguments, launch.indirectAddress);
                outcome.narrowRan += std::ranges::count(narrowArguments, launch.indirectAddress);
            }
        }
        return outcome;
    };
    bool narrowRanWhereWideCannot = false, neitherRan = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        const Outcome fewAlone = encode(3, false, true);
        for (const int rounds : {3, 40}) {
            SCOPED_TRACE(testing::Message() << entries << " entries, " << rounds << " rounds");
            const Outcome turns = encode(rounds, true, true);
            const size_t wideAlone = encode(rounds, true, false).wideRan;
            EXPECT_EQ(turns.narrowRan, encode(rounds, false, true).narrowRan);
            EXPECT_EQ(turns.wideRan, wideAlone);
            if (turns.narrowRan == static_cast<size_t>(rounds) && wideAlone == 0) {
                narrowRanWhereWideCannot = true;
                EXPECT_EQ(turns.reports, static_cast<size_t>(rounds));
            }
            if (wideAlone == 0 && fewAlone.narrowRan == 0 && rounds == 40) {
                neitherRan = true;
                EXPECT_EQ(turns.reports, encode(3, true, true).reports);
            }
        }
    }
    EXPECT_TRUE(narrowRanWhereWideCannot);
    EXPECT_TRUE(neitherRan);
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A narrow kernel's dispatch that reads bytes set just before it, after each turn of a wide kernel's dispatch that no
// fresh command holds, runs wherever the same dispatches run without the wide ones, on either encoder, and reads its
// own turn's bytes: the bytes set in a command that is lost wait for the one that goes on with the pass.
TEST_F(ComputePressure, ANarrowDispatchReadingBytesSetBeforeItRunsAfterTurnsOfLostWideOnesWhereItRunsAlone) {
    const auto wide = pipeline({.name = "w",
                                .buffers = {{.index = 0}, {.index = 1, .written = true}},
                                .constantData = std::vector<uint8_t>(200000),
                                .instructionCount = 200000});
    const auto narrow = pipeline({.name = "n", .buffers = {{.index = 0}, {.index = 1, .written = true}, {.index = 2}}});
    const Ref<NVXBuffer> bound[] = {newBuffer(), newBuffer()};
    for (const uint64_t length : {uint64_t{256}, uint64_t{4096}}) {
        for (const Classic kind : {Classic::Serial, Classic::Concurrent}) {
            const auto narrowRan = [&](int turns, bool withWide) {
                return encodeBytesTurns({.narrow = narrow.get(),
                                         .wide = withWide ? wide.get() : nullptr,
                                         .kind = kind,
                                         .length = length,
                                         .turns = turns},
                                        bound)
                    .ran;
            };
            for (uint32_t entries = 1; entries <= 48; ++entries) {
                shrinkResourceList(entries);
                for (const int turns : {1, 4, 12}) {
                    SCOPED_TRACE(testing::Message() << length << " bytes, " << nameOf(kind) << ", " << entries
                                                    << " entries, " << turns << " turns");
                    EXPECT_GE(narrowRan(turns, true), narrowRan(turns, false));
                }
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Narrow dispatches that read bytes set just before each, where a command of its own holds one, all run, on every
// classic encoder, each reading its own bytes at the offset set: a command begun for one of them in a fresh block of
// the pool that holds the copies does not list, for the slot, the block of the command before it. Bytes that the kernel
// may write stay where it writes them.
TEST_F(ComputePressure, EveryNarrowDispatchReadingBytesSetBeforeItRunsWhereEachFitsACommandOfItsOwn) {
    const auto narrow = pipeline({.name = "n", .buffers = {{.index = 0}, {.index = 1, .written = true}, {.index = 2}}});
    const auto writing = pipeline(
        {.name = "m", .buffers = {{.index = 0}, {.index = 1, .written = true}, {.index = 2, .written = true}}});
    const Ref<NVXBuffer> bound[] = {newBuffer(), newBuffer()};
    constexpr int kTurns = 12;
    bool eachRanAlone = false;
    for (const uint64_t length : {uint64_t{256}, uint64_t{4096}}) {
        for (const Classic kind : kClassicEncoders) {
            for (const uint64_t offset : {uint64_t{0}, uint64_t{64}}) {
                for (uint32_t entries = 1; entries <= 48; ++entries) {
                    SCOPED_TRACE(testing::Message() << length << " bytes at " << offset << ", " << nameOf(kind) << ", "
                                                    << entries << " entries");
                    shrinkResourceList(entries);
                    BytesTurns turns{.narrow = narrow.get(), .kind = kind, .length = length, .offset = offset};
                    for (const bool bytesFirst : {false, true}) {
                        EXPECT_FALSE(encodeBytesTurns({.narrow = writing.get(),
                                                       .kind = kind,
                                                       .length = length,
                                                       .offset = offset,
                                                       .turns = kTurns,
                                                       .bytesFirst = bytesFirst},
                                                      bound)
                                         .moved);
                    }
                    if (encodeBytesTurns(turns, bound).ran == 0) continue;
                    eachRanAlone = eachRanAlone || entries == 13;
                    turns.turns = kTurns;
                    EXPECT_EQ(encodeBytesTurns(turns, bound).ran, static_cast<size_t>(kTurns));
                }
            }
        }
    }
    EXPECT_TRUE(eachRanAlone);
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A tools buffer set over bytes takes the slot's address until a new offset moves the slot back into the bytes, also
// where the bytes found no room and wait for the command that goes on with the pass: each dispatch after the offset
// reads its own turn's bytes there.
TEST_F(ComputePressure, ANewOffsetAfterAToolsBufferReadsTheBytesUnderItThoughTheyWaitedForRoom) {
    const auto narrow = pipeline({.name = "n", .buffers = {{.index = 0}, {.index = 1, .written = true}, {.index = 2}}});
    const Ref<NVXBuffer> bound[] = {newBuffer(), newBuffer()};
    const Ref<NVXBuffer> tools = newBuffer();
    constexpr uint64_t kOffset = 64;
    for (const uint64_t refused : {0, 2, 3}) {
        SCOPED_TRACE(testing::Message() << refused << " pool buffers refused");
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoder();
        const ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
        encoder->setBuffer(bound[0].get(), 0, 0);
        encoder->setBuffer(bound[1].get(), 0, 1);
        encoder->setComputePipelineState(narrow.get());
        if (refused) failPooledBuffer(1, refused);
        Keep keep;
        std::vector<uint64_t> arguments, read;
        std::vector<std::vector<uint8_t>> expected;
        for (int turn = 0; turn < 12; ++turn) {
            std::vector<uint8_t> bytes(4096);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(turn + 1 + 3 * i);
            encoder->setBytes(bytes.data(), bytes.size(), 2);
            encoder->setToolsDispatchBufferSPI(tools->gpuAddress(), int64_t{2} - 68);
            encoder->setBufferOffset(kOffset, 2);
            expected.emplace_back(bytes.begin() + kOffset, bytes.end());
            NVXBuffer* const buffer = keep.emplace_back(newBuffer()).get();
            arguments.push_back(buffer->gpuAddress());
            encoder->dispatchThreadgroupsWithIndirectBuffer(buffer, 0, {32, 1, 1});
            read.push_back(context.bindings.userTable()->bufferAddresses[2]);
        }
        failPooledBuffer(0);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        (void)testing::internal::GetCapturedStderr();
        size_t ran = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches) {
                const auto turn = std::ranges::find(arguments, launch.indirectAddress);
                if (turn == arguments.end()) continue;
                ++ran;
                const size_t n = static_cast<size_t>(turn - arguments.begin());
                SCOPED_TRACE(testing::Message() << "the dispatch of turn " << n);
                EXPECT_TRUE(command.usageOf(read[n]).has_value());
                if (command.usageOf(read[n])) {
                    EXPECT_EQ(submission.read(read[n], expected[n].size()).bytes, expected[n]);
                }
            }
        }
        EXPECT_EQ(ran, arguments.size());
    }
}

// Commands that set pipelines of their own may write what they inherit, bytes set before the execution too: a later
// kernel reads what they wrote, where a command begun after the execution lists it, though that command opens in
// another block of the shader-data pool. Without the execution the same turns do take the bytes into that block.
TEST_F(ComputePressure, BytesThatInheritingCommandsMayWriteStayWhereTheyWroteThemThroughARestart) {
    const auto narrow = pipeline({.name = "n", .buffers = {{.index = 0}, {.index = 1, .written = true}, {.index = 2}}});
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritBuffers = true}, 8, {});
    const WideKernel wide = wideKernel();
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        bool placedAgain = false, ran = false;
        for (const bool execute : {false, true}) {
            for (uint32_t entries = 10; entries <= 48; ++entries) {
                SCOPED_TRACE(testing::Message() << (type == NVXDispatchType::Serial ? "serial" : "concurrent") << ", "
                                                << entries << " entries" << (execute ? ", with the execution" : ""));
                shrinkResourceList(entries);
                const auto commandBuffer = queue()->commandBuffer();
                testing::internal::CaptureStderr();
                const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type, 0);
                const ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
                const auto slotAddress = [&] { return context.bindings.userTable()->bufferAddresses[2]; };
                encoder->setComputePipelineState(narrow.get());
                const std::vector<uint8_t> bytes(256, 7);
                encoder->setBytes(bytes.data(), bytes.size(), 2);
                // The commands inherit the bytes where the slot holds them as they run, in the command that holds them.
                if (execute) encoder->executeCommandsInBuffer(inheriting.get(), range.get(), 0);
                const uint64_t set = slotAddress();
                // Wide turns that restart the pass, each with bytes of its own that fill the pool's blocks.
                Keep keep;
                encoder->setComputePipelineState(wide.kernel.get());
                for (int turn = 0; turn < 6; ++turn) {
                    for (const uint32_t slot : {0u, 1u, 3u, 4u, 5u, 6u, 7u})
                        encoder->setBuffer(keep.emplace_back(newBuffer()).get(), 0, slot);
                    const std::vector<uint8_t> more(4096, 9);
                    encoder->setBytes(more.data(), more.size(), 3);
                    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                }
                encoder->setComputePipelineState(narrow.get());
                encoder->setBuffer(keep.emplace_back(newBuffer()).get(), 0, 0);
                NVXBuffer* const arguments = keep.emplace_back(newBuffer()).get();
                encoder->dispatchThreadgroupsWithIndirectBuffer(arguments, 0, {32, 1, 1});
                const uint64_t read = slotAddress();
                encoder->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                (void)testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                if (!execute) {
                    placedAgain = placedAgain || read != set;
                    continue;
                }
                // An execution that no command holds wrote nothing.
                bool executed = false;
                for (const Testing::Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    executed = executed || command.usageOf(range->gpuAddress()).has_value();
                    for (const Testing::Launch& launch : command.stream.launches) {
                        if (launch.indirectAddress != arguments->gpuAddress()) continue;
                        ran = true;
                        EXPECT_TRUE(command.usageOf(read).has_value());
                    }
                }
                if (executed) {
                    EXPECT_EQ(read, set);
                }
            }
        }
        EXPECT_TRUE(placedAgain);
        EXPECT_TRUE(ran);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Once the pools of function tables, of acceleration structures and of tensor states have outgrown the buffer that they
// share with the pipelines' table, a kernel that reads one of their tables through its slot finds the table on the
// kernel list, in its first command and in one that a split begins; while program addresses are captured, the function
// tables that it reads are those of its copy's own pool.
TEST_F(ComputePressure, AKernelReadingAStateTableOfItsOwnBufferFindsItListed) {
    const auto caller = pipeline({.name = "c", .callsFunctionPointers = true});
    std::vector<Ref<NVXVisibleFunctionTable>> tables;
    for (int i = 0; i < 2100; ++i)
        tables.push_back(caller->newVisibleFunctionTableWithDescriptor({.functionCount = 2}));
    std::vector<Ref<NVXTensor>> tensors;
    for (int i = 0; i < 40; ++i)
        tensors.push_back(
            device().newTensorWithDescriptor({.dimensions = {{10}}, .dataType = NVXDataType::Char}, nullptr));
    std::vector<Ref<NVXAccelerationStructure>> structures;
    for (int i = 0; i < 2100; ++i) structures.push_back(device().newAccelerationStructureWithSize(256));
    enum class Encoder { Plain, Sampled, Captured };
    std::vector<uint8_t> ring(8 * 24);
    // The driver slots of the intersection and visible function tables, the acceleration structures and the tensor
    // states.
    constexpr uint32_t kVisibleFunctionTables = 51;
    for (const uint32_t slot : {50u, kVisibleFunctionTables, 59u, 64u}) {
        const auto kernel = pipeline({.name = "t",
                                      .buffers = {{.index = 0}, {.index = slot}},
                                      .callsFunctionPointers = slot == kVisibleFunctionTables});
        for (const Encoder kind : {Encoder::Plain, Encoder::Sampled, Encoder::Captured}) {
            SCOPED_TRACE(testing::Message() << "slot " << slot << ", encoder " << static_cast<int>(kind));
            const auto buffer = newBuffer();
            const auto commandBuffer =
                queue()->commandBufferWithDescriptor({.captureProgramAddressTable = kind == Encoder::Captured});
            testing::internal::CaptureStderr();
            const auto encoder = kind == Encoder::Plain
                                     ? commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, 0)
                                     : commandBuffer->sampledComputeCommandEncoderWithDispatchType(
                                           NVXDispatchType::Serial, {ring.data(), 8});
            encoder->setComputePipelineState(kernel.get());
            encoder->setBuffer(buffer.get(), 0, 0);
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->insertSplit();
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(launchesThatRun(submission), 2u);
        }
    }
}

// The tables that a pool has left when it grew are no longer the device's: a command that a split begins after they
// moved lists those of now for a kernel that reads them, and none of those before, so it lists as much as the first.
TEST_F(ComputePressure, ACommandThatASplitBeginsListsTheStateTablesAsTheyAreNow) {
    const auto kernel = pipeline({.name = "r", .buffers = {{.index = 0}, {.index = 42}, {.index = 43}, {.index = 46}}});
    const auto buffer = newBuffer();
    std::vector<Ref<NVXTexture>> live;
    for (const bool retained : {true, false}) {
        SCOPED_TRACE(retained ? "retained references" : "unretained references");
        Testing::addTexturesThatOutgrowTheImageStates(device(), live, 1400);
        const auto commandBuffer =
            retained ? queue()->commandBuffer() : queue()->commandBufferWithUnretainedReferences();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, 0);
        encoder->setComputePipelineState(kernel.get());
        encoder->setBuffer(buffer.get(), 0, 0);
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        Testing::addTexturesThatOutgrowTheImageStates(device(), live, 2 * live.size());
        encoder->insertSplit();
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 2u);
        EXPECT_EQ(launchesThatRun(submission), 2u);
        EXPECT_EQ(submission.commands[1].resources.size(), submission.commands[0].resources.size());
    }
}

// A command lost as it opened while the driver's batch kernel was bound, behind a command lost as it opened, does not
// show that fresh commands are lost: a concurrent encoder opens a batch at each barrier, and a command that the batch
// moves to lists that kernel's state as well as the application's, where a fresh command for the application's work
// lists only the latter. The dispatch after the barrier runs wherever it runs with a split after the barrier, which
// begins such a fresh command.
TEST_F(ComputePressure, ADispatchAfterABarrierLostAsItsCommandOpenedRunsWhereAFreshCommandHoldsIt) {
    std::vector<NVXShaderBinding> uses;
    for (uint32_t i = 0; i < 8; ++i) uses.push_back({.index = i});
    const auto wide = pipeline({.name = "w", .buffers = uses});
    const auto otherWide = pipeline({.name = "v", .buffers = uses});
    Keep bound;
    for (uint32_t i = 0; i < 8; ++i) bound.push_back(newBuffer());
    const Testing::Size3 lastGrid{6 * 32, 1, 1};
    const auto lastRuns = [&](bool split) {
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 0);
        Keep keep;
        for (uint32_t i = 0; i < 8; ++i) encoder->setBuffer(bound[i].get(), 0, i);
        encoder->setComputePipelineState(wide.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->dispatchThreadgroupsWithIndirectBuffer(keep.emplace_back(newBuffer()).get(), 0, {32, 1, 1});
        encoder->insertSplit();
        NVXResource* const used = keep.emplace_back(newBuffer()).get();
        encoder->useResources({&used, 1}, NVXResourceUsage::Read);
        encoder->setComputePipelineState(otherWide.get());
        encoder->dispatchThreadgroups({4, 1, 1}, {32, 1, 1});
        encoder->dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
        encoder->setComputePipelineState(shaped.get());
        encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
        if (split) encoder->insertSplit();
        encoder->dispatchThreadgroups({6, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t runs = 0;
        for (const Testing::Command& command : submission.commands)
            if (!command.isSkipped)
                for (const Testing::Launch& launch : command.stream.launches) runs += launch.grid == lastGrid;
        return runs;
    };
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        EXPECT_EQ(lastRuns(false), lastRuns(true));
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A state table that its pool has replaced is held by nothing but the commands that read it: its memory goes to no
// other buffer before the command buffer has completed, whether or not that retains references.
TEST_F(ComputePressure, AReplacedStateTableKeepsItsMemoryUntilTheCommandBufferThatReadsItCompletes) {
    const auto kernel = pipeline({.name = "r", .buffers = {{.index = 42}, {.index = 43}, {.index = 46}}});
    std::vector<Ref<NVXTexture>> live;
    for (const bool retained : {true, false}) {
        SCOPED_TRACE(retained ? "retained references" : "unretained references");
        Testing::SharedImageStateTable table(device());
        const auto commandBuffer =
            retained ? queue()->commandBuffer() : queue()->commandBufferWithUnretainedReferences();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, 0);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        table.replace(live);
        encoder->insertSplit();
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        table.expectNoNewBufferOverIt();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(launchesThatRun(submission), 2u);
    }
}

// Indirect dispatches that no fresh command holds leave a direct dispatch, which lists less of its own, to run as it
// would alone.
TEST_F(ComputePressure, ADirectDispatchGetsAFreshCommandAfterIndirectOnesThatNoneHolds) {
    const auto indirectKernel = pipeline({.name = "i"});
    const Testing::Size3 directGrid{5 * 32, 1, 1};
    const auto directRuns = [&](NVXComputePipelineState* kernel, bool samples, int indirectCalls) {
        NVXComputePassDescriptor pass;
        if (samples) {
            pass.sampleBufferAttachments[0] = {
                device().newCounterSampleBufferWithDescriptor(
                    {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr),
                3, 7};
        }
        std::vector<Ref<NVXBuffer>> arguments;
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(pass);
        encoder->setComputePipelineState(kernel);
        for (int i = 0; i < indirectCalls; ++i)
            encoder->dispatchThreadsWithIndirectBuffer(arguments.emplace_back(newBuffer()).get(), 0);
        encoder->dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::pair<size_t, size_t> runs{};  // direct, indirect
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches) {
                runs.first += launch.indirectAddress == 0 && launch.grid == directGrid;
                runs.second += launch.indirectAddress != 0;
            }
        }
        return runs;
    };
    for (NVXComputePipelineState* const kernel : {indirectKernel.get(), shaped.get()}) {
        for (const bool samples : {false, true}) {
            bool runsWhereIndirectOnesCannot = false;
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << (kernel == shaped.get() ? "shaped" : "plain")
                                                << (samples ? ", samples, " : ", ") << entries << " entries");
                shrinkResourceList(entries);
                const size_t alone = directRuns(kernel, samples, 0).first;
                EXPECT_EQ(directRuns(kernel, samples, 1).first, alone);
                const auto afterFour = directRuns(kernel, samples, 4);
                EXPECT_EQ(afterFour.first, alone);
                runsWhereIndirectOnesCannot = runsWhereIndirectOnesCannot || (alone != 0 && afterFour.second == 0);
            }
            EXPECT_TRUE(runsWhereIndirectOnesCannot);
        }
    }
}

// Calls of two kinds that no fresh command holds, taken in turn, begin no command for each either, though one names
// more resources of its own than the other: each kind keeps what its lost call needed.
TEST_F(ComputePressure, CallsOfTwoLostKindsInTurnBeginNoCommandForEach) {
    const auto frame = [&](int pairs) {
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(plain.get());
        for (int i = 0; i < pairs; ++i) {
            encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 3});
            encoder->executeCommandsInBuffer(commands.get(), range.get(), 0);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        return std::pair{outcomeOf(submission, testing::internal::GetCapturedStderr()), launchesThatRun(submission)};
    };
    bool seenLost = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const auto [two, twoRan] = frame(2);
        const auto [twenty, twentyRan] = frame(20);
        if (twoRan != 0) continue;
        seenLost = true;
        EXPECT_EQ(twenty.skipped, two.skipped);
        EXPECT_EQ(twenty.reports, two.reports);
    }
    EXPECT_TRUE(seenLost);
}

// Shaped dispatches that no fresh command holds, bound to wide slots, leave one whose slots hold fewer resources to run
// as it would alone, while the shaping kernel that serves it is bound.
TEST_F(ComputePressure, AShapedDispatchWhoseSlotsHoldFewerGetsAFreshCommandAfterThoseThatNoneHolds) {
    constexpr uint32_t kSlots = 8;
    std::vector<NVXShaderBinding> uses;
    std::vector<Ref<NVXBuffer>> wide;
    for (uint32_t i = 0; i < kSlots; ++i) {
        uses.push_back({.index = i});
        wide.push_back(newBuffer());
    }
    const auto kernel = pipeline({.name = "w", .buffers = uses, .allowsThreadgroupSizeOptimization = true});
    const auto narrow = newBuffer();
    const auto lastRuns = [&](int wideCalls) {
        std::vector<Ref<NVXBuffer>> arguments;
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
        encoder->setComputePipelineState(kernel.get());
        for (uint32_t i = 0; i < kSlots; ++i) encoder->setBuffer(wide[i].get(), 0, i);
        for (int i = 0; i < wideCalls; ++i)
            encoder->dispatchThreadsWithIndirectBuffer(arguments.emplace_back(newBuffer()).get(), 0);
        for (uint32_t i = 0; i < kSlots; ++i) encoder->setBuffer(narrow.get(), 0, i);
        const auto last = newBuffer();
        encoder->dispatchThreadsWithIndirectBuffer(last.get(), 0);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // A shaped launch reads a record that its kernel writes from the arguments: it runs where a command that runs
        // lists the arguments. One that moved on is listed in the command that it left too.
        std::pair<bool, size_t> runs{};  // the last one, the wide ones
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            const auto lists = [&](const NVXBuffer& buffer) {
                return command.usageOf(buffer.gpuAddress()).has_value();
            };
            runs.first = runs.first || lists(*last);
            for (const auto& buffer : arguments) runs.second += lists(*buffer);
        }
        return runs;
    };
    bool runsWhereWideOnesCannot = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const bool alone = lastRuns(0).first;
        EXPECT_EQ(lastRuns(1).first, alone);
        const auto afterFour = lastRuns(4);
        EXPECT_EQ(afterFour.first, alone);
        runsWhereWideOnesCannot = runsWhereWideOnesCannot || (alone && afterFour.second == 0);
    }
    EXPECT_TRUE(runsWhereWideOnesCannot);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Calls of one kind that no fresh command holds leave a later call of that kind, which lists fewer resources of its
// own, to run as it would alone: an indirect dispatch whose arguments a slot of its kernel already holds, one whose
// kernel reads driver slots that now hold fewer, an execution of commands that inherit no bindings, and one whose
// inherited slots, the application's or the driver's, now hold fewer.
TEST_F(ComputePressure, ACallThatListsLessThanTheLostOnesOfItsKindGetsAFreshCommand) {
    constexpr uint32_t kSlots = 8;
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritBuffers = true}, 8, {});
    const auto bound = newBuffer();
    const auto narrow = newBuffer();
    std::vector<Ref<NVXBuffer>> wide;
    for (uint32_t i = 0; i < kSlots; ++i) wide.push_back(newBuffer());
    const auto driverReader =
        pipeline({.name = "d", .buffers = {{.index = 31}, {.index = 32}, {.index = 33}, {.index = 34}}});
    const auto readsDriverSlots =
        pipeline({.name = "r", .buffers = {{.index = 0}, {.index = 1}, {.index = 31}, {.index = 41}}});
    ASSERT_TRUE(readsDriverSlots);
    // Linked code, which reads the tables of its own slots and the third slot that pipelines may fill, for which it
    // brings nothing; the application may bind all three.
    const auto readsTableSlots =
        pipeline({.name = "t", .buffers = {{.index = 0}, {.index = 1}, {.index = 56}, {.index = 58}, {.index = 62}}});
    ASSERT_TRUE(readsTableSlots);
    using Keep = std::vector<Ref<NVXBuffer>>;
    // The executions' rows: the application's slots from 2 on, wide and then narrow, and commands that inherit them.
    const auto bindWide = [&](NVXComputeCommandEncoder& e) {
        for (uint32_t i = 0; i < kSlots; ++i) e.setBuffer(wide[i].get(), 0, 2 + i);
    };
    const auto narrowInherited = [&](NVXComputeCommandEncoder& e) {
        for (uint32_t i = 0; i < kSlots; ++i) e.setBuffer(narrow.get(), 0, 2 + i);
    };
    const auto executeInheriting = [&](NVXComputeCommandEncoder& e, Keep& keep) {
        e.executeCommandsInBuffer(inheriting.get(), keep.emplace_back(newBuffer()).get(), 0);
    };
    const auto executeInheritingLast = [&](NVXComputeCommandEncoder& e, NVXBuffer& last) {
        e.executeCommandsInBuffer(inheriting.get(), &last, 0);
    };
    // Binds the wide state, makes one call that lists more, then the last call, which lists `last` in its command.
    struct Row {
        std::string name;
        std::function<void(NVXComputeCommandEncoder&)> bind;
        std::function<void(NVXComputeCommandEncoder&, Keep&)> wideCall;
        std::function<void(NVXComputeCommandEncoder&)> narrowing;
        std::function<void(NVXComputeCommandEncoder&, NVXBuffer&)> lastCall;
        // A concurrent pass binds the pipeline again behind the driver's kernel, and its tables with it.
        bool serialOnly = false;
    };
    std::vector<Row> cases = {
        {"indirect dispatch reading its arguments from a bound buffer",
         [&](NVXComputeCommandEncoder& e) {
             e.setBuffer(bound.get(), 0, 0);
             e.setBuffer(narrow.get(), 0, 1);
         },
         [&](NVXComputeCommandEncoder& e, Keep& keep) {
             e.dispatchThreadgroupsWithIndirectBuffer(keep.emplace_back(newBuffer()).get(), 0, {32, 1, 1});
         },
         [](NVXComputeCommandEncoder&) {},
         [&](NVXComputeCommandEncoder& e, NVXBuffer& last) {
             // Its arguments lie in the bound buffer; `last` joins the slot that the written one held.
             e.setBuffer(&last, 0, 1);
             e.dispatchThreadgroupsWithIndirectBuffer(bound.get(), 0, {32, 1, 1});
         }},
        {"execution of commands that inherit no bindings", bindWide, executeInheriting,
         [](NVXComputeCommandEncoder&) {},
         [&](NVXComputeCommandEncoder& e, NVXBuffer& last) { e.executeCommandsInBuffer(commands.get(), &last, 0); }},
        {"execution whose inherited slots hold fewer", bindWide, executeInheriting, narrowInherited,
         executeInheritingLast},
        {"execution whose inherited slots hold fewer, with no pipeline bound",
         [&](NVXComputeCommandEncoder& e) {
             e.setComputePipelineState(nullptr);
             bindWide(e);
         },
         executeInheriting, narrowInherited, executeInheritingLast},
        {"indirect dispatch whose kernel's driver slots hold fewer",
         [&](NVXComputeCommandEncoder& e) {
             e.setComputePipelineState(driverReader.get());
             for (uint32_t i = 0; i < 4; ++i) e.setBuffer(wide[i].get(), 0, 31 + i);
         },
         [&](NVXComputeCommandEncoder& e, Keep& keep) {
             e.dispatchThreadgroupsWithIndirectBuffer(keep.emplace_back(newBuffer()).get(), 0, {32, 1, 1});
         },
         [&](NVXComputeCommandEncoder& e) {
             for (uint32_t slot = 31; slot < 35; ++slot) e.setBuffer(narrow.get(), 0, slot);
         },
         [&](NVXComputeCommandEncoder& e, NVXBuffer& last) {
             e.dispatchThreadgroupsWithIndirectBuffer(&last, 0, {32, 1, 1});
         }},
        // The commands inherit the driver's slots after the application's too.
        {"execution whose inherited driver slots hold fewer",
         [&](NVXComputeCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) e.setBuffer(wide[i].get(), 0, i < 4 ? 31 + i : i - 2);
         },
         executeInheriting,
         [&](NVXComputeCommandEncoder& e) {
             for (uint32_t slot = 31; slot < 35; ++slot) e.setBuffer(nullptr, 0, slot);
         },
         executeInheritingLast},
    };
    // A fresh command lists again what the kernel reads of the driver's slots, which the application may bind: the
    // first ones, which commands inherit, and those after them.
    for (const uint32_t slot : {31u, 41u, 56u, 58u, 62u}) {
        const bool tableSlot = slot == 56 || slot == 58;
        NVXComputePipelineState* const reader = slot >= 56 ? readsTableSlots.get() : readsDriverSlots.get();
        cases.push_back({"dispatch whose kernel reads driver slot " + std::to_string(slot) + ", which is emptied",
                         [&, slot, reader](NVXComputeCommandEncoder& e) {
                             e.setComputePipelineState(reader);
                             e.setBuffer(wide[0].get(), 0, 1);
                             e.setBuffer(wide[1].get(), 0, slot);
                         },
                         [&](NVXComputeCommandEncoder& e, Keep& keep) {
                             e.setBuffer(keep.emplace_back(newBuffer()).get(), 0, 0);
                             e.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                         },
                         [slot](NVXComputeCommandEncoder& e) { e.setBuffer(nullptr, 0, slot); },
                         [&](NVXComputeCommandEncoder& e, NVXBuffer& last) {
                             e.setBuffer(&last, 0, 0);
                             e.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                         },
                         tableSlot});
    }
    for (const auto& probe : cases) {
        for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
            if (probe.serialOnly && type == NVXDispatchType::Concurrent) continue;
            bool runsWhereWideOnesCannot = false;
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << probe.name << (type == NVXDispatchType::Serial ? ", serial, " : ", concurrent, ")
                             << entries << " entries");
                shrinkResourceList(entries);
                const auto lastRuns = [&](int wideCalls) {
                    Keep keep;
                    const auto last = newBuffer();
                    const auto commandBuffer = queue()->commandBuffer();
                    testing::internal::CaptureStderr();
                    const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
                    encoder->setComputePipelineState(plain.get());
                    probe.bind(*encoder);
                    for (int i = 0; i < wideCalls; ++i) probe.wideCall(*encoder, keep);
                    probe.narrowing(*encoder);
                    probe.lastCall(*encoder, *last);
                    encoder->endEncoding();
                    const Testing::Submission submission = commit(commandBuffer);
                    outcomeOf(submission, testing::internal::GetCapturedStderr());
                    std::pair<bool, size_t> runs{};  // the last call, the wide ones
                    for (const Testing::Command& command : submission.commands) {
                        if (command.isSkipped) continue;
                        runs.first = runs.first || command.usageOf(last->gpuAddress()).has_value();
                        for (const auto& buffer : keep)
                            runs.second += command.usageOf(buffer->gpuAddress()).has_value();
                    }

                    return runs;
                };
                const bool alone = lastRuns(0).first;
                EXPECT_EQ(lastRuns(1).first, alone);
                const auto afterFour = lastRuns(4);
                EXPECT_EQ(afterFour.first, alone);
                runsWhereWideOnesCannot = runsWhereWideOnesCannot || (alone && afterFour.second == 0);
            }
            EXPECT_TRUE(runsWhereWideOnesCannot) << probe.name;
        }
    }
}

// A call of a kind that no fresh command holds, after a dispatch that ran in a fresh command, ends that command with
// the dispatch in it: only the command that it moves to is lost, and the later calls of its kind are lost there. Each
// dispatch taken in turn with such calls runs.
TEST_F(ComputePressure, ACallOfAKindThatNoFreshCommandHoldsKeepsTheWorkBeforeIt) {
    const auto indirectKernel = pipeline({.name = "i"});
    const std::vector<LostCall> lostKinds = callsLostOnAShortList(indirectKernel.get());
    const Testing::Size3 directGrid{5 * 32, 1, 1};
    struct Outcome {
        size_t directRuns = 0, skipped = 0;
    };
    for (const auto& kind : lostKinds) {
        for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
            // `rounds` times: `before` lost calls, the direct dispatch, `after` lost calls.
            const auto encode = [&](int before, int after, bool direct = true, int rounds = 1) {
                Keep keep;
                const auto commandBuffer = queue()->commandBuffer();
                testing::internal::CaptureStderr();
                const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
                encoder->setComputePipelineState(kind.kernel);
                for (int round = 0; round < rounds; ++round) {
                    for (int i = 0; i < before; ++i) kind.call(*encoder, keep);
                    if (direct) encoder->dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
                    for (int i = 0; i < after; ++i) kind.call(*encoder, keep);
                }
                encoder->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                Outcome outcome;
                bool seenRunning = false;
                for (const Testing::Command& command : submission.commands) {
                    outcome.skipped += command.isSkipped ? 1 : 0;
                    if (command.isSkipped) continue;
                    // Skipped commands hand the first-command mark on to the first that runs.
                    EXPECT_EQ(command.isFirst, !seenRunning);
                    seenRunning = true;
                    for (const Testing::Launch& launch : command.stream.launches)
                        outcome.directRuns += launch.indirectAddress == 0 && launch.grid == directGrid;
                }
                return outcome;
            };
            bool keptWhereTheKindIsLost = false;
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << kind.name << (type == NVXDispatchType::Serial ? ", serial, " : ", concurrent, ")
                             << entries << " entries");
                shrinkResourceList(entries);
                const size_t alone = encode(0, 0).directRuns;
                const Outcome between = encode(2, 2);
                EXPECT_EQ(between.directRuns, alone);
                // Each of ten dispatches, taken in turn with lost calls, runs.
                EXPECT_EQ(encode(1, 0, true, 10).directRuns, 10 * alone);
                // The dispatch between them costs at most the command begun for it and the one that the call after it
                // moves to, not one for each call.
                EXPECT_LE(encode(2, 40).skipped, encode(2, 40, false).skipped + 2);
                keptWhereTheKindIsLost = keptWhereTheKindIsLost || (alone != 0 && between.skipped != 0);
            }
            EXPECT_TRUE(keptWhereTheKindIsLost);
        }
    }
    // A memory barrier before each lost call opens a shaping batch, whose kernel a fresh command may hold alone: that
    // command holds no work, and the lost call after it begins no command of its own.
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << "memory barriers between, " << entries << " entries");
        shrinkResourceList(entries);
        Keep keep;
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        encoder->setComputePipelineState(indirectKernel.get());
        constexpr size_t kPairs = 40;
        for (size_t i = 0; i < kPairs; ++i) {
            encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
            lostKinds[0].call(*encoder, keep);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_LE(std::ranges::count_if(submission.commands, [](const auto& c) { return c.isSkipped; }), kPairs + 1);
    }
    // The fourth generation's executions list their commands' buffers, which its dispatches do not.
    const auto encodeNext = [&](int before, int after) {
        const auto allocator = device().newCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(indirectKernel.get());
        std::vector<Ref<NVXIndirectCommandBuffer>> keep;
        const auto call = [&] {
            keep.push_back(device().newIndirectCommandBufferWithDescriptor(
                {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 8, {}));
            encoder->executeCommandsInBuffer(keep.back().get(), NVXRange{0, 2});
        };
        for (int i = 0; i < before; ++i) call();
        encoder->dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
        for (int i = 0; i < after; ++i) call();
        encoder->endEncoding();
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        const Testing::Submission submission = takeSubmission();
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t runs = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches)
                runs += launch.indirectAddress == 0 && launch.grid == directGrid;
        }
        return runs;
    };
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << "fourth generation, execution, " << entries << " entries");
        shrinkResourceList(entries);
        const size_t alone = encodeNext(0, 0);
        EXPECT_EQ(encodeNext(2, 2), alone);
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A device that cuts tall grids binds an empty split record with every dispatch that goes whole.
class ComputePressureWithSplitRecords : public ComputePressure {
    struct SplitOption {
        SplitOption() { Platform::settings().environment["ZVK_COMPUTE_SPLIT_DISPATCH"] = "1"; }
        ~SplitOption() { Platform::settings().environment.erase("ZVK_COMPUTE_SPLIT_DISPATCH"); }
    } _splitOption;
};

// The empty split record is the dispatch's own: once its pool fills, the record that finds no room moves with the
// dispatch's kind, and calls that no fresh command holds still begin no command for each.
TEST_F(ComputePressureWithSplitRecords, CallsThatNoFreshCommandHoldsBeginNoCommandForEachAsTheirRecordsPoolFills) {
    const auto indirectKernel = pipeline({.name = "i"});
    std::vector<ClassicCall> kinds = dispatchesFromMemory(indirectKernel.get());
    kinds.push_back(
        {"serial threads", NVXDispatchType::Serial, plain.get(), [&](NVXComputeCommandEncoder& e, Keep& keep) {
             e.setBuffer(keep.emplace_back(newBuffer()).get(), 0, 0);
             e.dispatchThreads({64, 1, 1}, {32, 1, 1});
         }});
    std::vector<uint8_t> ring(8 * 24);
    const auto encode = [&](const auto& kind, bool sampled, int calls) {
        Keep keep;
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder =
            sampled ? commandBuffer->sampledComputeCommandEncoderWithDispatchType(kind.type, {ring.data(), 8})
                    : commandBuffer->computeCommandEncoderWithDispatchType(kind.type);
        encoder->setComputePipelineState(kind.kernel);
        for (int i = 0; i < calls; ++i) kind.call(*encoder, keep);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        return outcomeOf(submission, testing::internal::GetCapturedStderr());
    };
    bool seenLost = false;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        shrinkResourceList(entries);
        for (const bool sampled : {false, true}) {
            for (const auto& kind : kinds) {
                SCOPED_TRACE(testing::Message()
                             << kind.name << (sampled ? ", sampled encoder, " : ", ") << entries << " entries");
                // Enough calls to fill more than one buffer of the records' pool.
                const PressureOutcome two = encode(kind, sampled, 2), many = encode(kind, sampled, 600);
                EXPECT_EQ(many.skipped, two.skipped);
                EXPECT_EQ(many.reports, two.reports);
                seenLost = seenLost || two.skipped != 0;
            }
        }
    }
    EXPECT_TRUE(seenLost);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// The sibling paths of the rule above: the work kept between lost calls may be an execution as well as a dispatch,
// the encoder may be the profilers' one, and the command that the lost calls find may be one that a split opened.
// Each kept call runs as often as it does alone.
TEST_F(ComputePressure, WorkBetweenLostCallsRunsOnTheProfilersEncoderAndAfterASplit) {
    const auto indirectKernel = pipeline({.name = "i"});
    std::vector<Ref<NVXIndirectCommandBuffer>> buffersOfCommands;
    std::vector<LostCall> lostKinds = callsLostOnAShortList(indirectKernel.get());
    lostKinds.push_back(
        {"execution of a given range of another buffer", indirectKernel.get(), [&](NVXComputeCommandEncoder& e, Keep&) {
             buffersOfCommands.push_back(device().newIndirectCommandBufferWithDescriptor(
                 {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 8, {}));
             e.executeCommandsInBuffer(buffersOfCommands.back().get(), NVXRange{0, 2});
         }});
    const Testing::Size3 directGrid{5 * 32, 1, 1};
    const struct {
        const char* name;
        std::function<void(NVXComputeCommandEncoder&)> work;
        std::function<size_t(const Testing::Command&)> runs;
        bool keepsTheRangeExecution;  // its calls are told apart from those of the given range's lost kind
    } keptWork[] = {
        {"direct dispatch",
         [](NVXComputeCommandEncoder& e) {
             e.dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
         },
         [&](const Testing::Command& command) {
             return static_cast<size_t>(std::ranges::count_if(command.stream.launches, [&](const auto& launch) {
                 return launch.indirectAddress == 0 && launch.grid == directGrid;
             }));
         },
         true},
        {"execution of a given range",
         [&](NVXComputeCommandEncoder& e) {
             e.executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
         },
         [](const Testing::Command& command) {
             return command.stream.recordsOf(Testing::RecordKind::IndirectCall).size();
         },
         false},
    };
    enum class Split { None, BeforeTheLostCalls, BeforeTheKeptWork };
    for (const bool sampled : {false, true}) {
        for (const Split split : {Split::None, Split::BeforeTheLostCalls, Split::BeforeTheKeptWork}) {
            for (const auto& kept : keptWork) {
                for (size_t k = 0; k < std::size(lostKinds); ++k) {
                    const auto& kind = lostKinds[k];
                    if (!kept.keepsTheRangeExecution && k == 3) continue;
                    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
                        // `rounds` times: `before` lost calls, the kept work, `after` lost calls.
                        const auto runs = [&](int before, int after, int rounds = 1) {
                            Keep keep;
                            std::vector<uint8_t> ring(64 * 24);
                            const auto commandBuffer = sampled
                                                           ? device().newCommandQueue()->commandBufferWithDescriptor(
                                                                 {.captureProgramAddressTable = true})
                                                           : queue()->commandBuffer();
                            testing::internal::CaptureStderr();
                            const auto encoder = sampled ? commandBuffer->sampledComputeCommandEncoderWithDispatchType(
                                                               type, {ring.data(), 64})
                                                         : commandBuffer->computeCommandEncoderWithDispatchType(type);
                            encoder->setComputePipelineState(kind.kernel);
                            for (int round = 0; round < rounds; ++round) {
                                if (split == Split::BeforeTheLostCalls) encoder->insertSplit();
                                for (int i = 0; i < before; ++i) kind.call(*encoder, keep);
                                if (split == Split::BeforeTheKeptWork) encoder->insertSplit();
                                kept.work(*encoder);
                                for (int i = 0; i < after; ++i) kind.call(*encoder, keep);
                            }
                            encoder->endEncoding();
                            const Testing::Submission submission = commit(commandBuffer);
                            testing::internal::GetCapturedStderr();
                            EXPECT_THAT(submission.problems, testing::IsEmpty());
                            size_t count = 0;
                            for (const Testing::Command& command : submission.commands)
                                count += command.isSkipped ? 0 : kept.runs(command);
                            return count;
                        };
                        for (uint32_t entries = 1; entries <= 24; ++entries) {
                            SCOPED_TRACE(testing::Message()
                                         << (sampled ? "sampled, " : "plain, ") << "split " << static_cast<int>(split)
                                         << ", " << kept.name << " between " << kind.name
                                         << (type == NVXDispatchType::Serial ? ", serial, " : ", concurrent, ")
                                         << entries << " entries");
                            shrinkResourceList(entries);
                            const size_t alone = runs(0, 0);
                            EXPECT_EQ(runs(2, 2), alone);
                            EXPECT_EQ(runs(1, 0, 4), 4 * alone);
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A block's condition is read by its predicate, and a section's replay by its jumps, in the command that holds them:
// the commands after it need not list them, and a dispatch after a block or a section runs wherever it runs alone. The
// concurrent encoder's fresh commands list the pipeline as they open, so that a section can be lost as it opens there.
TEST_F(ComputePressure, ADispatchAfterABlockOrASectionRunsWhereverItRunsAlone) {
    using Block = std::function<void(NVXComputeCommandEncoder&)>;
    Keep kept;
    // A dispatch that fills the first command, then `between` with the shaping kernel bound, then a section of four
    // dispatches that each bind a new buffer.
    const auto sectionBehindAFullCommand = [&](Block between) -> Block {
        return [&, between](NVXComputeCommandEncoder& e) {
            e.setBuffer(kept.emplace_back(newBuffer()).get(), 0, 0);
            e.setBuffer(kept.emplace_back(newBuffer()).get(), 0, 1);
            e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            e.setComputePipelineState(shaped.get());
            between(e);
            e.setComputePipelineState(plain.get());
            e.beginVirtualSubstream();
            for (int dispatches = 0; dispatches < 4; ++dispatches) {
                e.setBuffer(kept.emplace_back(newBuffer()).get(), 0, 0);
                e.dispatchThreadgroups({6, 1, 1}, {32, 1, 1});
                if (dispatches == 1) e.nextVirtualSubstream();
            }
            e.endVirtualSubstream();
        };
    };
    const std::vector<std::pair<const char*, Block>> blocks = {
        {"if",
         [&](NVXComputeCommandEncoder& e) {
             e.encodeStartIf(condition.get(), 0, 2, 1);
             e.encodeEndIf();
         }},
        {"while",
         [&](NVXComputeCommandEncoder& e) {
             e.encodeStartWhile(condition.get(), 0, 2, 1);
             e.encodeEndWhile();
         }},
        {"do-while",
         [&](NVXComputeCommandEncoder& e) {
             e.encodeStartDoWhile();
             e.encodeEndDoWhile(condition.get(), 0, 2, 1);
         }},
        {"section of virtual substreams",
         [&](NVXComputeCommandEncoder& e) {
             e.beginVirtualSubstream();
             e.dispatchThreadgroups({6, 1, 1}, {32, 1, 1});
             e.nextVirtualSubstream();
             e.dispatchThreadgroups({6, 1, 1}, {32, 1, 1});
             e.endVirtualSubstream();
         }},
        // Its dispatches are lost in the commands begun for them, which hold the replay buffer as well: that shows
        // nothing of what a dispatch outside a section needs.
        {"section of dispatches binding new buffers, after a full command", sectionBehindAFullCommand([](auto&) {})},
        // Its first dispatch is lost where the section resumes in the command begun for it, after a call of another
        // kind moved to a fresh command: what that dispatch needed is its own, not the call's before it.
        {"section of dispatches binding new buffers, after indirect commands behind a full command",
         sectionBehindAFullCommand([&](NVXComputeCommandEncoder& e) {
             e.executeCommandsInBuffer(commands.get(), NVXRange{1, 3});
         })},
    };
    const auto dispatch = [this](NVXComputeCommandEncoder& e, Keep& keep) {
        e.setBuffer(keep.emplace_back(newBuffer()).get(), 0, 0);
        e.setBuffer(keep.emplace_back(newBuffer()).get(), 0, 1);
        e.dispatchThreadgroups({9, 1, 1}, {32, 1, 1});
    };
    const auto ran = [](const Testing::Submission& submission) {
        return std::ranges::count(submission.launches(), Testing::Size3{9 * 32, 1, 1}, &Testing::Launch::grid);
    };
    for (const Classic kind : kClassicEncoders)
        for (const auto& [name, block] : blocks) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << nameOf(kind) << ", " << name << ", " << entries << " entries");
                shrinkResourceList(entries);
                Keep keep;
                testing::internal::CaptureStderr();
                auto commandBuffer = commandBufferFor(kind);
                auto e = encoderOf(*commandBuffer, kind);
                e->setComputePipelineState(plain.get());
                dispatch(*e, keep);
                e->endEncoding();
                const auto alone = ran(commit(commandBuffer));
                commandBuffer = commandBufferFor(kind);
                e = encoderOf(*commandBuffer, kind);
                e->setComputePipelineState(plain.get());
                block(*e);
                if (kind == Classic::Captured) e->setComputePipelineState(plain.get());
                dispatch(*e, keep);
                e->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                (void)testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                EXPECT_EQ(ran(submission), alone);
            }
        }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A progress marker's flag is read by the marker's own launch alone: the commands after it need not list the flags'
// buffer, and a dispatch that just fits a fresh command runs there whether or not markers ran before it.
TEST_F(ComputePressure, ADispatchAfterAProgressMarkerRunsWhereverItRunsWithoutOne) {
    constexpr uint32_t kEntries = 300;
    const auto ran = [](const Testing::Submission& submission, Testing::Size3 grid) {
        return std::ranges::count(submission.launches(), grid, &Testing::Launch::grid);
    };
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (uint32_t used = kEntries - 30; used <= kEntries; ++used) {
            long long runs[2] = {}, markers = 0;
            for (const bool status : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "dispatch type " << int(type) << ", " << used << " used, status " << status);
                shrinkResourceList(kEntries);
                Keep keep;
                testing::internal::CaptureStderr();
                const auto commandBuffer = queue()->commandBufferWithDescriptor(
                    {.errorOptions = status ? NVXCommandBufferErrorOption::EncoderExecutionStatus
                                            : NVXCommandBufferErrorOption::None});
                // The second encoder is coalesced into the first one's command, and so carries a marker.
                for (const uint32_t width : {2u, 3u}) {
                    const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
                    encoder->setComputePipelineState(plain.get());
                    encoder->dispatchThreadgroups({width, 1, 1}, {32, 1, 1});
                    if (width == 2) {
                        encoder->endEncoding();
                        continue;
                    }
                    encoder->insertSplit();
                    std::vector<NVXResource*> resources;
                    for (uint32_t i = 0; i < used; ++i) resources.push_back(keep.emplace_back(newBuffer()).get());
                    encoder->useResources(resources, NVXResourceUsage::Read);
                    encoder->setBuffer(keep.emplace_back(newBuffer()).get(), 0, 0);
                    encoder->setBuffer(keep.emplace_back(newBuffer()).get(), 0, 1);
                    encoder->dispatchThreadgroups({9, 1, 1}, {32, 1, 1});
                    encoder->endEncoding();
                }
                const Testing::Submission submission = commit(commandBuffer);
                (void)testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                runs[status] = ran(submission, {9 * 32, 1, 1});
                if (status) markers = ran(submission, {1, 1, 1});
            }
            EXPECT_EQ(runs[true], runs[false]) << "dispatch type " << int(type) << ", " << used << " used";
            EXPECT_GE(markers, 1) << "dispatch type " << int(type) << ", " << used << " used";
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Dispatches in sections of virtual substreams that no fresh command holds, behind one that fills the first command,
// are lost in the command that the first of them moved to: 40 give as many skipped commands and reports as 2, on every
// classic encoder, in one section where a virtual substream begins between them, and in sections of their own, also
// where each holds a wait for a substream or a barrier.
TEST_F(ComputePressure, DispatchesOfSectionsThatNoFreshCommandHoldsBeginNoCommandForEach) {
    enum class Shape { OneSection, SectionsOfTheirOwn, SectionsWithAWait, SectionsWithABarrier };
    const auto encode = [&](Classic kind, Shape shape, int calls) {
        Keep kept;
        testing::internal::CaptureStderr();
        const auto commandBuffer = commandBufferFor(kind);
        const auto encoder = encoderOf(*commandBuffer, kind);
        encoder->setComputePipelineState(plain.get());
        encoder->setBuffer(kept.emplace_back(newBuffer()).get(), 0, 0);
        encoder->setBuffer(kept.emplace_back(newBuffer()).get(), 0, 1);
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        const auto dispatch = [&] {
            if (kind == Classic::Captured) encoder->setComputePipelineState(plain.get());
            encoder->setBuffer(kept.emplace_back(newBuffer()).get(), 0, 0);
            encoder->dispatchThreadgroups({6, 1, 1}, {32, 1, 1});
        };
        if (shape == Shape::OneSection) encoder->beginVirtualSubstream();
        for (int i = 0; i < calls; ++i) {
            if (shape == Shape::OneSection) {
                dispatch();
                if (i % 2 == 1) encoder->nextVirtualSubstream();
                continue;
            }
            encoder->beginVirtualSubstream();
            dispatch();
            if (shape == Shape::SectionsWithAWait)
                encoder->waitForVirtualSubstream(encoder->nextVirtualSubstream() - 1);
            if (shape == Shape::SectionsWithABarrier) encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
            encoder->endVirtualSubstream();
        }
        if (shape == Shape::OneSection) encoder->endVirtualSubstream();
        encoder->endEncoding();
        return outcomeOf(commit(commandBuffer), testing::internal::GetCapturedStderr());
    };
    for (const Shape shape :
         {Shape::OneSection, Shape::SectionsOfTheirOwn, Shape::SectionsWithAWait, Shape::SectionsWithABarrier}) {
        for (const Classic kind : kClassicEncoders) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << ", " << nameOf(kind) << ", "
                                                << entries << " entries");
                shrinkResourceList(entries);
                const PressureOutcome two = encode(kind, shape, 2), forty = encode(kind, shape, 40);
                EXPECT_EQ(forty.skipped, two.skipped);
                EXPECT_EQ(forty.reports, two.reports);
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// The fourth generation's calls of every kind, each made three times, leave a dispatch after them its run wherever it
// runs alone; and 40 of any of them give as many skipped commands and reports as 2, on the plain and the profilers'
// encoders. That generation has no blocks, sections or splits; its arguments and ranges are the application's to make
// resident.
TEST_F(ComputePressure, OnTheFourthGenerationADispatchAfterAnyCallRunsWhereverItRunsAlone) {
    const TableBoundBuffer arguments = newTableBoundBuffer();
    arguments.residency->addAllocation(range.get());
    arguments.residency->addAllocation(condition.get());
    arguments.residency->commit();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const NVXGPUAddress indirect = arguments.buffer->gpuAddress();
    using Call = std::function<void(NVX4ComputeCommandEncoder&)>;
    const std::pair<const char*, Call> calls[] = {
        {"direct",
         [](NVX4ComputeCommandEncoder& e) {
             e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
         }},
        {"threads",
         [](NVX4ComputeCommandEncoder& e) {
             e.dispatchThreads({64, 1, 1}, {32, 1, 1});
         }},
        {"indirect",
         [&](NVX4ComputeCommandEncoder& e) {
             e.dispatchThreadgroupsWithIndirectBuffer(indirect, {32, 1, 1});
         }},
        {"shaped",
         [&](NVX4ComputeCommandEncoder& e) {
             e.setComputePipelineState(shaped.get());
             e.dispatchThreadsWithIndirectBuffer(indirect);
             e.setComputePipelineState(plain.get());
         }},
        {"execution",
         [&](NVX4ComputeCommandEncoder& e) {
             e.executeCommandsInBuffer(commands.get(), NVXRange{1, 3});
         }},
        {"execution of a range in memory",
         [&](NVX4ComputeCommandEncoder& e) { e.executeCommandsInBuffer(commands.get(), range->gpuAddress()); }},
        {"barrier between encoder stages",
         [](NVX4ComputeCommandEncoder& e) {
             e.barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, {});
         }},
        {"queue barrier for aliases",
         [](NVX4ComputeCommandEncoder& e) {
             e.barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Dispatch, NVX4VisibilityOptions::ResourceAlias);
         }},
        {"stage barrier",
         [](NVX4ComputeCommandEncoder& e) {
             e.barrierAfterStages(NVXStages::Dispatch, NVXStages::Dispatch, NVX4VisibilityOptions::ResourceAlias);
         }},
        {"fence update", [&](NVX4ComputeCommandEncoder& e) { e.updateFence(fence.get(), NVXStages::Dispatch); }},
        {"fence wait", [&](NVX4ComputeCommandEncoder& e) { e.waitForFence(fence.get(), NVXStages::Dispatch); }},
        {"relaxed timestamp",
         [&](NVX4ComputeCommandEncoder& e) {
             e.writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 1);
         }},
        {"precise timestamp",
         [&](NVX4ComputeCommandEncoder& e) {
             e.writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 2);
         }},
        {"fill",
         [&](NVX4ComputeCommandEncoder& e) {
             e.fillBuffer(condition.get(), {0, 64}, 1);
         }},
        {"copy", [&](NVX4ComputeCommandEncoder& e) { e.copyFromBuffer(condition.get(), 0, condition.get(), 256, 64); }},
        {"copy through the bounce buffer",
         [&](NVX4ComputeCommandEncoder& e) { e.copyFromBuffer(condition.get(), 0, condition.get(), 8, 64); }},
    };
    const auto last = [](NVX4ComputeCommandEncoder& e) { e.dispatchThreadgroups({9, 1, 1}, {32, 1, 1}); };
    // Every command of this generation may come first in a commit, so only the checks of the submission apply.
    const auto encode = [&](bool sampled, const Call& body) {
        const auto allocator = device().newCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        commandBuffer->useResidencySet(arguments.residency.get());
        testing::internal::CaptureStderr();
        const auto encoder =
            sampled ? commandBuffer->sampledComputeCommandEncoder() : commandBuffer->computeCommandEncoder();
        encoder->setArgumentTable(arguments.table.get());
        encoder->setComputePipelineState(plain.get());
        body(*encoder);
        encoder->endEncoding();
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        const Testing::Submission submission = takeSubmission();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return std::pair{submission, PressureOutcome{submission.commands.size(),
                                                     static_cast<size_t>(std::ranges::count_if(
                                                         submission.commands, &Testing::Command::isSkipped)),
                                                     occurrences(said, "the command is skipped")}};
    };
    const auto ran = [](const Testing::Submission& submission) {
        return std::ranges::count(submission.launches(), Testing::Size3{9 * 32, 1, 1}, &Testing::Launch::grid);
    };
    for (const bool sampled : {false, true}) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            shrinkResourceList(entries);
            const auto alone = ran(encode(sampled, last).first);
            for (const auto& [name, call] : calls) {
                SCOPED_TRACE(testing::Message()
                             << (sampled ? "sampled, " : "plain, ") << name << ", " << entries << " entries");
                const auto after = encode(sampled, [&](NVX4ComputeCommandEncoder& e) {
                    for (int i = 0; i < 3; ++i) call(e);
                    last(e);
                });
                EXPECT_EQ(ran(after.first), alone);
                const auto repeated = [&](int times) {
                    return encode(sampled,
                                  [&](NVX4ComputeCommandEncoder& e) {
                                      for (int i = 0; i < times; ++i) call(e);
                                  })
                        .second;
                };
                const PressureOutcome two = repeated(2), forty = repeated(40);
                // A barrier between encoder stages opens a batch for the shaping kernel, in a buffer of its command:
                // a short list moves the pass on once the buffer is full, and the commands that hold only barriers
                // are passed over.
                if (std::string_view(name) != "barrier between encoder stages") {
                    EXPECT_EQ(forty.skipped, two.skipped);
                }
                EXPECT_EQ(forty.reports, two.reports);
            }
        }
    }
}

// Barriers of a concurrent encoder between dispatches that no fresh command holds: each opens a batch of the shaping
// kernel, whose command may be lost as it opens with that kernel bound; the dispatches still begin no command each. 40
// give as many skipped commands and reports as 2, with the barrier before or after each dispatch, of a plain or a
// shaped kernel, on the plain, the profilers' and the capturing encoder. Where fresh commands hold the dispatches, a
// barrier's batch that finds its buffer full moves the pass on, and the command that holds only that batch is passed
// over: nothing is lost, nothing is told lost, and more calls pass over no more such commands.
TEST_F(ComputePressure, ConcurrentDispatchesBetweenBarriersThatNoFreshCommandHoldsBeginNoCommandForEach) {
    enum class Kind { Plain, Sampled, Captured };
    const auto encode = [&](Kind kind, NVXComputePipelineState* kernel, bool barrierFirst, int calls) {
        Keep kept;
        testing::internal::CaptureStderr();
        const auto commandBuffer =
            queue()->commandBufferWithDescriptor({.captureProgramAddressTable = kind == Kind::Captured});
        const auto encoder = kind == Kind::Plain
                                 ? commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 0)
                                 : commandBuffer->sampledComputeCommandEncoderWithDispatchType(
                                       NVXDispatchType::Concurrent, {ring.data(), ring.size() / 24});
        encoder->setComputePipelineState(kernel);
        for (int i = 0; i < calls; ++i) {
            if (barrierFirst) encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
            if (kind == Kind::Captured) encoder->setComputePipelineState(kernel);
            if (kernel == plain.get()) {
                encoder->setBuffer(kept.emplace_back(newBuffer()).get(), 0, 0);
                encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            } else {
                encoder->dispatchThreadsWithIndirectBuffer(kept.emplace_back(newBuffer()).get(), 0);
            }
            if (!barrierFirst) encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
        }
        encoder->endEncoding();
        return outcomeOf(commit(commandBuffer), testing::internal::GetCapturedStderr());
    };
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        for (const Kind kind : {Kind::Plain, Kind::Sampled, Kind::Captured})
            for (NVXComputePipelineState* const kernel : {plain.get(), shaped.get()})
                for (const bool barrierFirst : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "encoder " << static_cast<int>(kind) << ", "
                                                    << (kernel == plain.get() ? "plain" : "shaped") << ", barrier "
                                                    << (barrierFirst ? "first, " : "after, ") << entries << " entries");
                    const PressureOutcome two = encode(kind, kernel, barrierFirst, 2),
                                          forty = encode(kind, kernel, barrierFirst, 40);
                    if (two.reports != 0) {
                        EXPECT_EQ(forty.skipped, two.skipped);
                    } else {
                        EXPECT_EQ(encode(kind, kernel, barrierFirst, 80).skipped, forty.skipped);
                    }
                    EXPECT_EQ(forty.reports, two.reports);
                }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Barriers alone hold no work: however many find no room, nothing is told lost. Each opens a batch for the shaping
// kernel on the concurrent classic encoder and on the fourth generation.
TEST_F(ComputePressure, BarriersAloneAreNeverToldLost) {
    const auto encode = [&](const std::function<void()>& barriers) {
        testing::internal::CaptureStderr();
        barriers();
        return occurrences(testing::internal::GetCapturedStderr(), "the command is skipped");
    };
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        for (const Classic kind : kClassicEncoders) {
            SCOPED_TRACE(testing::Message() << nameOf(kind) << ", " << entries << " entries");
            EXPECT_EQ(encode([&] {
                          const auto commandBuffer = commandBufferFor(kind);
                          const auto encoder = encoderOf(*commandBuffer, kind);
                          encoder->setComputePipelineState(plain.get());
                          for (int i = 0; i < 40; ++i) encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
                          encoder->endEncoding();
                          outcomeOf(commit(commandBuffer), "");
                      }),
                      0u);
        }
        for (const bool sampled : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "fourth generation" << (sampled ? ", sampled, " : ", ") << entries << " entries");
            EXPECT_EQ(encode([&] {
                          const auto allocator = device().newCommandAllocator();
                          const auto commandBuffer = device().newCommandBuffer();
                          commandBuffer->beginCommandBufferWithAllocator(allocator.get());
                          const auto encoder = sampled ? commandBuffer->sampledComputeCommandEncoder()
                                                       : commandBuffer->computeCommandEncoder();
                          encoder->setComputePipelineState(plain.get());
                          for (int i = 0; i < 40; ++i)
                              encoder->barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, {});
                          encoder->endEncoding();
                          commandBuffer->endCommandBuffer();
                          device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
                          EXPECT_THAT(takeSubmission().problems, testing::IsEmpty());
                      }),
                      0u);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A section in a command that has failed stays there for its calls to make room: a call that a fresh command holds,
// of a kernel that binds nothing, runs after dispatches lost in sections wherever it runs after none, inside the last
// section, in a virtual substream begun after them, after the section and in a section of its own that waits.
TEST_F(ComputePressure, ACallThatAFreshCommandHoldsRunsAfterDispatchesLostInSections) {
    const auto bare = pipeline({.name = "b"});
    enum class Shape { OneSection, SectionsOfTheirOwn, SectionsWithAWait, SectionsWithABarrier };
    enum class Call { InTheSection, InANewSubstream, AfterTheSection, InASectionThatWaits };
    const auto ran = [&](Classic kind, Shape shape, Call call, int lost) {
        Keep kept;
        testing::internal::CaptureStderr();
        const auto commandBuffer = commandBufferFor(kind);
        const auto encoder = encoderOf(*commandBuffer, kind);
        encoder->setComputePipelineState(plain.get());
        encoder->setBuffer(kept.emplace_back(newBuffer()).get(), 0, 0);
        encoder->setBuffer(kept.emplace_back(newBuffer()).get(), 0, 1);
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->beginVirtualSubstream();
        for (int i = 0; i < lost; ++i) {
            encoder->setComputePipelineState(plain.get());
            encoder->setBuffer(kept.emplace_back(newBuffer()).get(), 0, 0);
            encoder->dispatchThreadgroups({6, 1, 1}, {32, 1, 1});
            if (shape == Shape::OneSection) {
                if (i % 2 == 1) encoder->nextVirtualSubstream();
                continue;
            }
            if (shape == Shape::SectionsWithAWait)
                encoder->waitForVirtualSubstream(encoder->nextVirtualSubstream() - 1);
            if (shape == Shape::SectionsWithABarrier) encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
            encoder->endVirtualSubstream();
            encoder->beginVirtualSubstream();
        }
        if (call == Call::InANewSubstream) encoder->nextVirtualSubstream();
        if (call == Call::AfterTheSection || call == Call::InASectionThatWaits) encoder->endVirtualSubstream();
        if (call == Call::InASectionThatWaits) {
            encoder->beginVirtualSubstream();
            encoder->waitForVirtualSubstream(encoder->nextVirtualSubstream() - 1);
        }
        encoder->setComputePipelineState(bare.get());
        encoder->dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
        if (call != Call::AfterTheSection) encoder->endVirtualSubstream();
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return std::ranges::count(submission.launches(), Testing::Size3{5 * 32, 1, 1}, &Testing::Launch::grid);
    };
    for (const Shape shape :
         {Shape::OneSection, Shape::SectionsOfTheirOwn, Shape::SectionsWithAWait, Shape::SectionsWithABarrier})
        for (const Call call :
             {Call::InTheSection, Call::InANewSubstream, Call::AfterTheSection, Call::InASectionThatWaits})
            for (const Classic kind : kClassicEncoders)
                for (uint32_t entries = 1; entries <= 40; ++entries) {
                    SCOPED_TRACE(testing::Message()
                                 << "shape " << static_cast<int>(shape) << ", call " << static_cast<int>(call) << ", "
                                 << nameOf(kind) << ", " << entries << " entries");
                    shrinkResourceList(entries);
                    const auto alone = ran(kind, shape, call, 0);
                    // A fresh command holds it from 18 entries, where the dispatches before it are still lost.
                    if (entries >= 18) {
                        EXPECT_EQ(alone, 1);
                    }
                    for (const int lost : {1, 40}) EXPECT_EQ(ran(kind, shape, call, lost), alone) << lost << " lost";
                }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A dispatch beside 40 barriers, before or after them, runs wherever it runs alone, and where it is lost it is told:
// the barriers' batches of the shaping kernel that find no room leave the work of the command as it was.
TEST_F(ComputePressure, ADispatchBesideBarriersIsToldLostWhereverItIsLostAlone) {
    enum class Order { Alone, BarriersAfter, BarriersBefore };
    // Launches of the dispatch, and reports of skipped work.
    const auto encode = [&](int encoder, Order order) {
        Keep kept;
        testing::internal::CaptureStderr();
        const auto body = [&](auto& e, const std::function<void()>& barrier) {
            e.setComputePipelineState(plain.get());
            if (order == Order::BarriersBefore)
                for (int i = 0; i < 40; ++i) barrier();
            if constexpr (requires { e.setBuffer(nullptr, 0, 0); }) {
                e.setBuffer(kept.emplace_back(newBuffer()).get(), 0, 0);
                e.setBuffer(kept.emplace_back(newBuffer()).get(), 0, 1);
            }
            e.dispatchThreadgroups({9, 1, 1}, {32, 1, 1});
            if (order == Order::BarriersAfter)
                for (int i = 0; i < 40; ++i) barrier();
        };
        Testing::Submission submission;
        if (encoder < static_cast<int>(std::size(kClassicEncoders))) {
            const Classic kind = kClassicEncoders[encoder];
            const auto commandBuffer = commandBufferFor(kind);
            const auto e = encoderOf(*commandBuffer, kind);
            body(*e, [&] { e->memoryBarrierWithScope(NVXBarrierScope::Buffers); });
            e->endEncoding();
            submission = commit(commandBuffer);
        } else {
            const auto allocator = device().newCommandAllocator();
            const auto commandBuffer = device().newCommandBuffer();
            commandBuffer->beginCommandBufferWithAllocator(allocator.get());
            const bool sampled = encoder > static_cast<int>(std::size(kClassicEncoders));
            const auto e =
                sampled ? commandBuffer->sampledComputeCommandEncoder() : commandBuffer->computeCommandEncoder();
            body(*e, [&] { e->barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, {}); });
            e->endEncoding();
            commandBuffer->endCommandBuffer();
            device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
            submission = takeSubmission();
        }
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return std::pair{
            std::ranges::count(submission.launches(), Testing::Size3{9 * 32, 1, 1}, &Testing::Launch::grid),
            occurrences(testing::internal::GetCapturedStderr(), "the command is skipped")};
    };
    // The classic encoders, then the fourth generation's plain and sampled ones.
    const int encoders = static_cast<int>(std::size(kClassicEncoders)) + 2;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        for (int encoder = 0; encoder < encoders; ++encoder) {
            const auto [alone, told] = encode(encoder, Order::Alone);
            EXPECT_EQ(told, alone == 0 ? 1u : 0u);
            for (const Order order : {Order::BarriersAfter, Order::BarriersBefore}) {
                SCOPED_TRACE(testing::Message() << (encoder < encoders - 2    ? nameOf(kClassicEncoders[encoder])
                                                    : encoder == encoders - 2 ? "fourth generation"
                                                                              : "fourth generation, sampled")
                                                << ", barriers " << (order == Order::BarriersAfter ? "after" : "before")
                                                << ", " << entries << " entries");
                EXPECT_EQ(encode(encoder, order), std::pair(alone, told));
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

class ClassicComputePools : public Testing::ComputeFixture {};

// A classic command begins with the buffers of the pools that classic compute work writes, and of no other: each other
// buffer would take an entry that a dispatch alone on a fresh command needs, and the dispatch would be lost in a list
// that holds all it reaches. Which pools a command asks for shows where refusing a pool's buffers changes what it
// lists.
TEST_F(ClassicComputePools, ACommandListsOnlyThePoolsThatClassicWorkWrites) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}, {.index = 1, .written = true}}});
    std::vector<uint8_t> ring(8 * 24);
    struct Kind {
        const char* name;
        NVXDispatchType type;
        bool sampled;
    };
    const Kind kinds[] = {{"serial", NVXDispatchType::Serial, false},
                          {"concurrent", NVXDispatchType::Concurrent, false},
                          {"sampled", NVXDispatchType::Serial, true}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const auto listedWith = [&](uint32_t refusedPoolClass) {
            failPoolClassBuffer(refusedPoolClass, 1, 1000);
            const auto a = newBuffer(), b = newBuffer();
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder =
                kind.sampled ? commandBuffer->sampledComputeCommandEncoderWithDispatchType(kind.type, {ring.data(), 8})
                             : commandBuffer->computeCommandEncoderWithDispatchType(kind.type);
            encoder->setComputePipelineState(kernel.get());
            encoder->setBuffer(a.get(), 0, 0);
            encoder->setBuffer(b.get(), 0, 1);
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            // A pool that the work writes, refused, loses the work, and says so.
            if (refusedPoolClass == HxKernel::kNoPoolClass) {
                EXPECT_EQ(launchesThatRun(submission), 1u);
            }
            return submission.commands.empty() ? 0 : submission.commands[0].resources.size();
        };
        const size_t listed = listedWith(HxKernel::kNoPoolClass);
        std::vector<uint32_t> asked;
        testing::internal::CaptureStderr();
        for (uint32_t pool = 0; pool < kDataBufferPoolCount; ++pool) {
            if (listedWith(pool) != listed) asked.push_back(pool);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(asked, (std::vector<uint32_t>{3, 5, 10, 13, 22, 26, 27}));
    }
}

}  // namespace
}  // namespace ZVK
namespace ZVK {
namespace {

// A small buffer may share its allocation with one of the device's tables, which the first dispatch of every command
// lists: a dispatch that writes one costs a fresh command an entry less than one of two buffers of their own, and after
// such a dispatch that no fresh command holds it still runs wherever it runs alone. The sampler table never moves: once
// the tables of pipelines and indirect command buffers have grown into another buffer, it shares its own with others.
TEST_F(ComputePressure, ADispatchIntoABufferBesideTheTablesRunsAfterALostOne) {
    const Ref<NVXBuffer> a = newBuffer(65536), b = newBuffer(65536), c = newBuffer(65536);
    const auto runsAfterALostOne = [&](NVXBuffer& small) {
        Testing::expectAWriteBesideTheTablesRunsAfterLostWork(
            [&](bool lost, bool beside) {
                const auto commandBuffer = queue()->commandBuffer();
                testing::internal::CaptureStderr();
                const auto encoder = commandBuffer->computeCommandEncoder();
                encoder->setComputePipelineState(plain.get());
                const auto dispatch = [&](NVXBuffer* read, NVXBuffer* written) {
                    encoder->setBuffer(read, 0, 0);
                    encoder->setBuffer(written, 0, 1);
                    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                };
                if (lost) dispatch(a.get(), b.get());
                if (beside) dispatch(c.get(), &small);
                encoder->endEncoding();
                commandBuffer->commit();
                Testing::Submission submission = takeSubmission();
                (void)testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                return submission;
            },
            small.gpuAddress());
    };
    {
        SCOPED_TRACE("beside the tables of pipelines");
        runsAfterALostOne(*device().newBufferWithLength(4096, NVXResourceOptions::StorageModeShared));
    }

    StatePools& pools = Device::of(device()).statePools();
    const auto allocationOf = [](Mempool& pool) {
        std::array<ChunkInfo, 1> table;
        (void)pool.addToResourceList(table, nullptr);
        return table[0].buffer->kervoResource().resourceID();
    };
    // Small buffers fill what is left of the sampler table's buffer, so that the others grow elsewhere.
    const uint32_t samplerTable = allocationOf(pools.samplerStates);
    std::vector<Ref<NVXBuffer>> beside;
    for (const uint64_t length : {4096, 256}) {
        while (true) {
            Ref<NVXBuffer> buffer = device().newBufferWithLength(length, NVXResourceOptions::StorageModeShared);
            if (buffer->kervoResource().resourceID() != samplerTable) break;
            beside.push_back(std::move(buffer));
        }
    }
    ASSERT_FALSE(beside.empty());
    std::vector<Ref<NVXIndirectCommandBuffer>> indirectCommandBuffers;
    for (const uint32_t count = pools.indirectCommandBuffers.count(); pools.indirectCommandBuffers.count() == count;) {
        indirectCommandBuffers.push_back(device().newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 1, {}));
    }
    std::vector<Ref<NVXComputePipelineState>> kernels;
    for (const uint32_t count = pools.pipelines.count(); pools.pipelines.count() == count;) {
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction =
            device().newLibraryWithDescription({{{.name = "i"}}})->newFunctionWithDescriptor({.name = "i"}, nullptr);
        descriptor.supportIndirectCommandBuffers = true;
        Ref<NVXError> error;
        kernels.push_back(
            device().newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error));
    }
    ASSERT_NE(allocationOf(pools.pipelines), samplerTable);
    ASSERT_NE(allocationOf(pools.indirectCommandBuffers), samplerTable);
    SCOPED_TRACE("beside the sampler table");
    runsAfterALostOne(*beside.front());
}

// A fresh command lists the bound state as it opens, and the tables only with its first dispatch: where the opening
// alone fills the list, a dispatch into a buffer beside the tables is refused there as one into a buffer of its own is,
// and after such dispatches it begins no command of its own either.
TEST_F(ComputePressure, ADispatchBesideTheTablesThatNoOpeningHoldsBeginsNoCommand) {
    const Ref<NVXBuffer> a = newBuffer(65536), b = newBuffer(65536);
    const Ref<NVXBuffer> beside = device().newBufferWithLength(4096, NVXResourceOptions::StorageModeShared);
    const auto frame = [&](NVXBuffer& last) {
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(plain.get());
        const auto dispatch = [&](NVXBuffer& written) {
            encoder->setBuffer(a.get(), 0, 0);
            encoder->setBuffer(&written, 0, 1);
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        };
        for (int i = 0; i < 5; ++i) dispatch(*b);
        dispatch(last);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        return std::pair{outcomeOf(submission, testing::internal::GetCapturedStderr()), launchesThatRun(submission)};
    };
    bool seenLostAsTheyOpen = false;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const auto [lost, lostRan] = frame(*b);
        const auto [besideLost, besideRan] = frame(*beside);
        if (besideRan != 0) continue;
        EXPECT_EQ(besideLost.skipped, lost.skipped);
        EXPECT_EQ(besideLost.reports, lost.reports);
        seenLostAsTheyOpen = seenLostAsTheyOpen || lost.skipped > 2;
    }
    EXPECT_TRUE(seenLostAsTheyOpen);
}

// The same on every layout of a pass: a command begun for a sectioned dispatch whose opening leaves no entry is refused
// as the section resumes there, before its launch lists the tables, so a dispatch into a buffer beside them begins no
// command of its own after such losses. It still runs wherever it runs alone, also where the opening of the first fresh
// command launched a batch's kernel, which listed the tables: the fresh commands after it may hold the dispatch. A
// counter sample buffer, which every opening lists behind the bound state, changes none of it.
TEST_F(ComputePressure, ADispatchBesideTheTablesRunsAsAloneAfterLostOnesInEveryLayout) {
    enum class Sections { None, EachItsOwn, OneSplitByNext };
    const struct {
        const char* name;
        NVXDispatchType type;
        uint32_t substreams;
        Sections sections;
    } layouts[] = {
        {"serial, no sections", NVXDispatchType::Serial, 0, Sections::None},
        {"concurrent, no sections", NVXDispatchType::Concurrent, 0, Sections::None},
        {"serial, each its own", NVXDispatchType::Serial, 0, Sections::EachItsOwn},
        {"concurrent, each its own", NVXDispatchType::Concurrent, 0, Sections::EachItsOwn},
        {"concurrent on substreams", NVXDispatchType::Concurrent, 2, Sections::EachItsOwn},
        {"serial, one section", NVXDispatchType::Serial, 0, Sections::OneSplitByNext},
    };
    const Ref<NVXBuffer> a = newBuffer(65536), b = newBuffer(65536);
    const Ref<NVXBuffer> beside = device().newBufferWithLength(4096, NVXResourceOptions::StorageModeShared);
    // The sample buffer's own buffer may be bound as well: then it is listed with the slots, and only the batch's
    // kernel can refuse the opening behind them; bound by the last dispatch alone, it costs that one's fresh command no
    // entry behind its slots.
    enum class Samples { None, Attached, AlsoBound, BoundByTheLast };
    for (const auto& layout : layouts)
        for (const auto& [samples, name] : {std::pair{Samples::None, ""},
                                            {Samples::Attached, ", counter samples"},
                                            {Samples::AlsoBound, ", counter samples bound in slot 0"},
                                            {Samples::BoundByTheLast, ", counter samples bound by the last"}}) {
            SCOPED_TRACE(testing::Message() << layout.name << name);
            const bool eachItsOwn = layout.sections == Sections::EachItsOwn;
            const bool oneSection = layout.sections == Sections::OneSplitByNext;
            // `lostOnes` dispatches into `b`, then one into `last` if any.
            const auto frame = [&](int lostOnes, NVXBuffer* last) {
                NVXComputePassDescriptor pass;
                pass.dispatchType = layout.type;
                pass.substreamCount = layout.substreams;
                NVXBuffer *read = a.get(), *lastRead = a.get();
                if (samples != Samples::None) {
                    pass.sampleBufferAttachments[0] = {
                        device().newCounterSampleBufferWithDescriptor(
                            {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr),
                        3, 7};
                    NVXBuffer* const own = pass.sampleBufferAttachments[0].sampleBuffer->buffer();
                    if (samples == Samples::AlsoBound) read = lastRead = own;
                    if (samples == Samples::BoundByTheLast) lastRead = own;
                }
                const auto commandBuffer = queue()->commandBuffer();
                testing::internal::CaptureStderr();
                const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(pass);
                encoder->setComputePipelineState(plain.get());
                const auto dispatch = [&](NVXBuffer* read, NVXBuffer& written) {
                    if (eachItsOwn) encoder->beginVirtualSubstream();
                    encoder->setBuffer(read, 0, 0);
                    encoder->setBuffer(&written, 0, 1);
                    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                    if (eachItsOwn) encoder->endVirtualSubstream();
                    if (oneSection) encoder->nextVirtualSubstream();
                };
                if (oneSection) encoder->beginVirtualSubstream();
                for (int i = 0; i < lostOnes; ++i) dispatch(read, *b);
                if (last) dispatch(lastRead, *last);
                if (oneSection) encoder->endVirtualSubstream();
                encoder->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                return std::pair{outcomeOf(submission, testing::internal::GetCapturedStderr()),
                                 launchesThatRun(submission)};
            };
            bool seenLostAsTheyOpen = false;
            for (uint32_t entries = 1; entries <= 24; ++entries) {
                SCOPED_TRACE(testing::Message() << entries << " entries");
                shrinkResourceList(entries);
                const size_t before = frame(5, nullptr).second, alone = frame(0, beside.get()).second;
                const auto [lost, lostRan] = frame(5, b.get());
                const auto [besideLost, besideRan] = frame(5, beside.get());
                EXPECT_EQ(besideRan - before, alone);
                if (besideRan != lostRan) continue;
                EXPECT_EQ(besideLost.skipped, lost.skipped);
                EXPECT_EQ(besideLost.reports, lost.reports);
                seenLostAsTheyOpen = seenLostAsTheyOpen || (lostRan == 0 && lost.skipped != 0);
            }
            shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
            EXPECT_TRUE(seenLostAsTheyOpen);
        }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A buffer refused to a fresh command while its list has entries left loses that command, and at most the call that
// moved to it: a command after it may be given its buffers, so the calls after it run as they do with none refused.
// Here the first dispatch, into two buffers of their own, is lost on the short lists; the ones after it write two
// small buffers of one allocation, which a fresh command holds.
TEST_F(ComputePressure, ABufferRefusedToAFreshCommandLosesNoCallAfterIt) {
    const Ref<NVXBuffer> read = device().newBufferWithLength(256, {}), written = device().newBufferWithLength(256, {});
    ASSERT_EQ(read->kervoResource().resourceID(), written->kervoResource().resourceID());
    constexpr size_t kLater = 8;
    const auto launches = [&](NVXDispatchType type) {
        const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
        encoder->setComputePipelineState(plain.get());
        const auto dispatch = [&](NVXBuffer* first, NVXBuffer* second) {
            encoder->setBuffer(first, 0, 0);
            encoder->setBuffer(second, 0, 1);
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        };
        dispatch(a.get(), b.get());
        for (size_t i = 0; i < kLater; ++i) dispatch(read.get(), written.get());
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return launchesThatRun(submission);
    };
    bool seenFirstLost = false;
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (uint32_t entries = 1; entries <= 24; ++entries) {
            shrinkResourceList(entries);
            const size_t unrefused = launches(type);
            seenFirstLost = seenFirstLost || unrefused == kLater;
            for (const Pool pool : {Pool::ShaderData, Pool::ContextState}) {
                for (uint64_t nth = 1; nth <= 3; ++nth) {
                    SCOPED_TRACE(testing::Message()
                                 << (type == NVXDispatchType::Serial ? "serial" : "concurrent") << ", " << entries
                                 << " entries, pool " << uint32_t(pool) << "'s buffer " << nth << " refused");
                    failPoolClassBuffer(uint32_t(pool), nth, 1);
                    const size_t refused = launches(type);
                    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                    EXPECT_GE(refused + 1, unrefused);
                }
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenFirstLost);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Every opening of a sampled pass lists the sample buffer, whose own buffer the application may hand to a call as its
// arguments or bind in a slot that an execution inherits: a fresh command then lists nothing more for it. After calls
// lost with a buffer of their own there, such a call runs wherever it runs alone.
TEST_F(ComputePressure, ACallWhoseOwnBufferHoldsTheSamplesRunsAsAloneAfterLostOnes) {
    const Ref<NVXBuffer> read = newBuffer(), written = newBuffer();
    const Ref<NVXIndirectCommandBuffer> inheriting = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritBuffers = true}, 8, {});
    const struct {
        const char* name;
        std::function<void(NVXComputeCommandEncoder&, NVXBuffer&)> call;
    } forms[] = {
        {"threadgroups",
         [](NVXComputeCommandEncoder& e, NVXBuffer& own) {
             e.dispatchThreadgroupsWithIndirectBuffer(&own, 0, {32, 1, 1});
         }},
        {"threads", [](NVXComputeCommandEncoder& e, NVXBuffer& own) { e.dispatchThreadsWithIndirectBuffer(&own, 0); }},
        {"an execution inheriting it", [&](NVXComputeCommandEncoder& e, NVXBuffer& own) {
             e.setBuffer(&own, 0, 2);
             e.executeCommandsInBuffer(inheriting.get(), NVXRange{0, 2});
         }}};
    for (const auto& form : forms)
        for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
            // `lostOnes` calls with a buffer of their own, then one with the sample buffer's.
            const auto launches = [&](int lostOnes, bool last) {
                NVXComputePassDescriptor pass{.dispatchType = type};
                pass.sampleBufferAttachments[0] = {
                    device().newCounterSampleBufferWithDescriptor(
                        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr),
                    3, 7};
                Keep keep;
                const auto commandBuffer = queue()->commandBuffer();
                testing::internal::CaptureStderr();
                const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(pass);
                encoder->setComputePipelineState(plain.get());
                encoder->setBuffer(read.get(), 0, 0);
                encoder->setBuffer(written.get(), 0, 1);
                for (int i = 0; i < lostOnes; ++i) form.call(*encoder, *keep.emplace_back(newBuffer()));
                if (last) form.call(*encoder, *pass.sampleBufferAttachments[0].sampleBuffer->buffer());
                encoder->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                outcomeOf(submission, testing::internal::GetCapturedStderr());
                return launchesThatRun(submission);
            };
            bool seenRunAfterLostOnes = false;
            for (uint32_t entries = 1; entries <= 24; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << form.name << (type == NVXDispatchType::Serial ? ", serial, " : ", concurrent, ")
                             << entries << " entries");
                shrinkResourceList(entries);
                const size_t lost = launches(4, false), alone = launches(0, true);
                EXPECT_EQ(launches(4, true) - lost, alone);
                seenRunAfterLostOnes = seenRunAfterLostOnes || (alone > 0 && lost == 0);
            }
            shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
            EXPECT_TRUE(seenRunAfterLostOnes);
        }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Whether a command of the submission that runs lists the buffer.
bool aRunningCommandLists(const Testing::Submission& submission, const NVXBuffer& buffer) {
    for (const Testing::Command& command : submission.commands)
        if (!command.isSkipped && command.usageOf(buffer.gpuAddress()).has_value()) return true;
    return false;
}

// In a concurrent pass the batch kernel that a fresh command opens with binds the pipeline again behind it, which puts
// linked code's own tables over the application's buffers in their slots. The command listed those buffers as it
// opened: an indirect dispatch lost there needed them, and a later one, with one of the slots emptied and the tables
// back, runs wherever it runs after a split.
TEST_F(ComputePressure, AnIndirectDispatchOfLinkedCodeRunsAfterLostOnesWhereverItRunsAfterASplit) {
    const std::vector<NVXShaderBinding> reads = {{.index = 0}, {.index = 1}, {.index = 56}, {.index = 58}};
    const auto linked = pipeline({.name = "t", .buffers = reads});
    const auto linkedShaped = pipeline({.name = "u", .buffers = reads, .allowsThreadgroupSizeOptimization = true});
    ASSERT_TRUE(linked && linkedShaped);
    const std::vector<Ref<NVXBuffer>> bound = {newBuffer(), newBuffer(), newBuffer()};
    const auto samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    struct Form {
        const char* name;
        NVXComputePipelineState* kernel;
        void (*dispatch)(NVXComputeCommandEncoder&, NVXBuffer& arguments);
    };
    const Form forms[] = {
        {"threadgroups", linked.get(),
         [](NVXComputeCommandEncoder& e, NVXBuffer& a) {
             e.dispatchThreadgroupsWithIndirectBuffer(&a, 0, {32, 1, 1});
         }},
        {"threads, shaped", linkedShaped.get(),
         [](NVXComputeCommandEncoder& e, NVXBuffer& a) { e.dispatchThreadsWithIndirectBuffer(&a, 0); }},
    };
    for (const Form& form : forms) {
        for (const uint32_t emptied : {56u, 58u}) {
            for (const bool withSamples : {false, true}) {
                bool runsAfterLostOnes = false;
                for (uint32_t entries = 1; entries <= 24; ++entries) {
                    SCOPED_TRACE(testing::Message()
                                 << form.name << ", slot " << emptied << " emptied"
                                 << (withSamples ? ", with counter samples, " : ", ") << entries << " entries");
                    shrinkResourceList(entries);
                    // Whether the last dispatch runs, after `lost` dispatches with arguments of their own or a split.
                    const auto lastRuns = [&](int lost, bool split) {
                        Keep keep;
                        const auto last = newBuffer();
                        NVXComputePassDescriptor pass;
                        pass.dispatchType = NVXDispatchType::Concurrent;
                        if (withSamples) pass.sampleBufferAttachments[0] = {samples, 3, 7};
                        const auto commandBuffer = queue()->commandBuffer();
                        testing::internal::CaptureStderr();
                        const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(pass);
                        encoder->setComputePipelineState(form.kernel);
                        encoder->setBuffer(bound[0].get(), 0, 1);
                        encoder->setBuffer(bound[1].get(), 0, 56);
                        encoder->setBuffer(bound[2].get(), 0, 58);
                        for (int i = 0; i < lost; ++i) form.dispatch(*encoder, *keep.emplace_back(newBuffer()));
                        if (split) encoder->insertSplit();
                        encoder->setBuffer(nullptr, 0, emptied);
                        form.dispatch(*encoder, *last);
                        encoder->endEncoding();
                        const Testing::Submission submission = commit(commandBuffer);
                        outcomeOf(submission, testing::internal::GetCapturedStderr());
                        return aRunningCommandLists(submission, *last);
                    };
                    if (!lastRuns(0, true)) continue;
                    EXPECT_TRUE(lastRuns(1, false));
                    EXPECT_TRUE(lastRuns(4, false));
                    runsAfterLostOnes = true;
                }
                EXPECT_TRUE(runsAfterLostOnes);
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A concurrent command's batch kernel puts linked code's own tables back in their slots before any launch of the
// application's, so its opening lists them, not the application's buffers that the slots held: a call moved to such a
// command runs wherever it runs after a split. The last call follows an execution that ran, or opens a coalesced
// encoder that binds the slots again; slot 56 is emptied before it.
TEST_F(ComputePressure, ACallMovedToAConcurrentCommandOfLinkedCodeRunsWhereverItRunsAfterASplit) {
    const auto linked = pipeline({.name = "t", .buffers = {{.index = 0}, {.index = 1}, {.index = 56}, {.index = 58}}});
    ASSERT_TRUE(linked);
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritBuffers = true}, 8, {});
    const std::vector<Ref<NVXBuffer>> bound = {newBuffer(), newBuffer(), newBuffer()};
    const auto bind = [&](NVXComputeCommandEncoder& e) {
        e.setComputePipelineState(linked.get());
        e.setBuffer(bound[0].get(), 0, 1);
        e.setBuffer(bound[1].get(), 0, 56);
        e.setBuffer(bound[2].get(), 0, 58);
    };
    struct Row {
        const char* name;
        bool coalesced;  // the last call opens a second encoder
        void (*call)(NVXComputeCommandEncoder&, NVXIndirectCommandBuffer&, NVXBuffer& own);
    };
    const Row rows[] = {
        {"execution after one that ran", false,
         [](NVXComputeCommandEncoder& e, NVXIndirectCommandBuffer& commands, NVXBuffer& range) {
             e.executeCommandsInBuffer(&commands, &range, 0);
         }},
        {"indirect dispatch of a coalesced encoder", true,
         [](NVXComputeCommandEncoder& e, NVXIndirectCommandBuffer&, NVXBuffer& arguments) {
             e.dispatchThreadgroupsWithIndirectBuffer(&arguments, 0, {32, 1, 1});
         }},
    };
    for (const Row& row : rows) {
        bool runs = false;
        for (uint32_t entries = 1; entries <= 24; ++entries) {
            SCOPED_TRACE(testing::Message() << row.name << ", " << entries << " entries");
            shrinkResourceList(entries);
            const auto lastRuns = [&](bool split) {
                Keep keep;
                const auto last = newBuffer();
                const auto commandBuffer = queue()->commandBuffer();
                testing::internal::CaptureStderr();
                auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
                bind(*encoder);
                if (row.coalesced) {
                    encoder->endEncoding();
                    encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
                    bind(*encoder);
                } else {
                    row.call(*encoder, *inheriting, *keep.emplace_back(newBuffer()));
                }
                if (split) encoder->insertSplit();
                encoder->setBuffer(nullptr, 0, 56);
                row.call(*encoder, *inheriting, *last);
                encoder->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                outcomeOf(submission, testing::internal::GetCapturedStderr());
                return aRunningCommandLists(submission, *last);
            };
            if (!lastRuns(true)) continue;
            EXPECT_TRUE(lastRuns(false));
            runs = true;
        }
        EXPECT_TRUE(runs) << row.name;
    }
}

}  // namespace
}  // namespace ZVK

#include <nuvra/indirect_command_buffer.h>

#include "indirect/zvka_indirect_command_buffer.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace ZVK {
namespace {

using ::testing::ElementsAre;
using Testing::RecordKind;

constexpr uint32_t kEndOfPatching = 0x60000960;
constexpr uint64_t kInheritedEnd = 0x140400A40A42297E;

class ComputeIndirectExecution : public Testing::ComputeFixture {
protected:
    void SetUp() override {
        ComputeFixture::SetUp();
        _kernel = pipeline();
    }

    Ref<NVXIndirectCommandBuffer> commands(bool inheritPipeline = false, bool inheritBuffers = false,
                                           uint64_t count = 16) {
        NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::ConcurrentDispatch,
                                                      .inheritPipelineState = inheritPipeline,
                                                      .inheritBuffers = inheritBuffers,
                                                      .maxKernelBufferBindCount = inheritBuffers ? 0u : 4u};
        return device().newIndirectCommandBufferWithDescriptor(descriptor, count, {});
    }
    static uint64_t sliceAddress(const Ref<NVXIndirectCommandBuffer>& buffer, uint32_t index) {
        const auto& records = *static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).computeRecords();
        return records.addressOf(ComputeCommandLayout::kControlStream, index);
    }

    NVXComputeCommandEncoder& begin(NVXDispatchType type = NVXDispatchType::Serial) {
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(type, 0);
        _encoder->setComputePipelineState(_kernel.get());
        return *_encoder;
    }
    void dispatch(uint32_t width) { _encoder->dispatchThreadgroups({width, 1, 1}, {32, 1, 1}); }
    Testing::Submission finish() {
        _encoder->endEncoding();
        Testing::Submission submission = commit(_commandBuffer);
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        return submission;
    }
    static std::vector<Testing::StreamRecord> of(const Testing::Command& command, RecordKind kind) {
        return command.stream.recordsOf(kind);
    }

    Ref<NVXComputePipelineState> _kernel;
    Ref<NVXCommandBuffer> _commandBuffer;
    Ref<NVXComputeCommandEncoder> _encoder;
};

TEST_F(ComputeIndirectExecution, ADirectRangeRunsItsPatchProgramThenCallsItsFirstCommand) {
    const auto buffer = commands();
    begin();
    dispatch(1);
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{5, 3});
    dispatch(2);
    const Testing::Submission submission = finish();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];

    // The placeholder jumps to the patch stream, which ends in its barrier and a jump back; then the state record and
    // the call into the commands, and the serial barrier that ends the segment.
    EXPECT_THAT(kinds(command),
                ElementsAre(RecordKind::Launch, RecordKind::Barrier, RecordKind::Jump, RecordKind::Launch,
                            RecordKind::Barrier, RecordKind::Jump, RecordKind::ExecutionState, RecordKind::IndirectCall,
                            RecordKind::Barrier, RecordKind::Launch, RecordKind::Barrier, RecordKind::End));
    const std::vector<Testing::Launch>& launches = command.stream.launches;
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_EQ(launches[1].grid, (Testing::Size3{3, 1, 1}));
    EXPECT_EQ(launches[1].threadgroup, (Testing::Size3{3, 1, 1}));
    const std::vector<Testing::StreamRecord> barriers = of(command, RecordKind::Barrier);
    EXPECT_EQ(barriers[1].words[0], kEndOfPatching);
    EXPECT_EQ(of(command, RecordKind::IndirectCall).at(0).target, sliceAddress(buffer, 5));
    // It returns right after the placeholder, into the state record.
    const std::vector<Testing::StreamRecord> jumps = of(command, RecordKind::Jump);
    EXPECT_EQ(jumps[1].target, jumps[0].address + 16);
    EXPECT_EQ(of(command, RecordKind::ExecutionState).at(0).address, jumps[1].target);

    // Neither pipeline nor buffers are inherited: the program loads the driver snapshot alone and ends.
    const Testing::StreamRecord state = of(command, RecordKind::ExecutionState).at(0);
    EXPECT_THAT(std::vector(state.words.begin(), state.words.begin() + 4), ElementsAre(0x10000u, 4u, 0u, 0x40000000u));
    const Testing::Record program = submission.read(state.target, 24);
    EXPECT_EQ(program.at<uint8_t>(0), 0x62);
    EXPECT_EQ(program.at<uint8_t>(1), 0x91);
    EXPECT_EQ(program.at<uint8_t>(8), 0x62);
    EXPECT_EQ(program.at<uint8_t>(9), 0x95);
    EXPECT_EQ(program.at<uint64_t>(16), kInheritedEnd);
    const uint64_t snapshot = uint64_t{program.at<uint32_t>(10)} << 32 | program.at<uint32_t>(2);
    EXPECT_TRUE(command.usageOf(snapshot));
    EXPECT_TRUE(command.usageOf(sliceAddress(buffer, 0)));
}

TEST_F(ComputeIndirectExecution, PatchThreadgroupsHoldAtMostThirtyTwoThreads) {
    const auto buffer = commands(false, false, 100);
    for (const auto& [range, threadgroup] : {std::pair{NVXRange{0, 100}, 32u}, std::pair{NVXRange{99, 1}, 1u}}) {
        begin();
        _encoder->executeCommandsInBuffer(buffer.get(), range);
        const Testing::Submission submission = finish();
        const std::vector<Testing::Launch>& launches = submission.commands.at(0).stream.launches;
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].grid, (Testing::Size3{static_cast<uint32_t>(range.length), 1, 1}));
        EXPECT_EQ(launches[0].threadgroup, (Testing::Size3{threadgroup, 1, 1}));
    }
}

TEST_F(ComputeIndirectExecution, ConcurrentExecutionsShareOnePlaceholderUntilTheNextBarrier) {
    const auto buffer = commands();
    begin(NVXDispatchType::Concurrent);
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{4, 4});
    _encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{8, 1});
    const Testing::Submission submission = finish();
    const Testing::Command& command = submission.commands.at(0);

    // Both patch programs run before the first execution; the third opens a segment of its own.
    std::vector<uint64_t> calls;
    for (const Testing::StreamRecord& call : of(command, RecordKind::IndirectCall)) calls.push_back(call.target);
    EXPECT_THAT(calls, ElementsAre(sliceAddress(buffer, 0), sliceAddress(buffer, 4), sliceAddress(buffer, 8)));
    std::vector<uint32_t> patched;
    for (const Testing::Launch& launch : command.stream.launches) patched.push_back(launch.grid[0]);
    EXPECT_THAT(patched, ElementsAre(2u, 4u, 1u));
    const std::vector<RecordKind> all = kinds(command);
    const auto firstCall = std::find(all.begin(), all.end(), RecordKind::IndirectCall);
    EXPECT_EQ(std::count(all.begin(), firstCall, RecordKind::Launch), 2);
    EXPECT_EQ(of(command, RecordKind::ExecutionState).size(), 3u);
}

TEST_F(ComputeIndirectExecution, AnIndirectRangeGoesThroughTheRangeProgramAndATrampoline) {
    const auto buffer = commands(true, true);
    const auto range = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[1] = {3, 2};
    begin();
    _encoder->setBuffer(range.get(), 0, 0);
    _encoder->executeCommandsInBuffer(buffer.get(), range.get(), 8);
    const Testing::Submission submission = finish();
    const Testing::Command& command = submission.commands.at(0);

    // Range program, its barrier and a jump into the patch stream, the patch program reading its grid from memory, the
    // end of patching; then the state record and the call through the trampoline, which returns.
    EXPECT_THAT(kinds(command), ElementsAre(RecordKind::Jump, RecordKind::Launch, RecordKind::Barrier, RecordKind::Jump,
                                            RecordKind::Launch, RecordKind::Barrier, RecordKind::Jump,
                                            RecordKind::ExecutionState, RecordKind::Call, RecordKind::Call,
                                            RecordKind::Return, RecordKind::Barrier, RecordKind::End));
    const std::vector<Testing::Launch>& launches = command.stream.launches;
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].grid, (Testing::Size3{1, 1, 1}));
    EXPECT_NE(launches[1].indirectAddress, 0u);
    const Testing::Record grid = submission.read(launches[1].indirectAddress, 24);
    EXPECT_EQ(grid.at<uint32_t>(4), 1u);
    EXPECT_EQ(grid.at<uint32_t>(12), 0u);
    EXPECT_TRUE(command.usageOf(range->gpuAddress()));

    // Pipeline and buffers are inherited: the user snapshot, the pipeline record, the driver snapshot and the user
    // values, then a branch into the kernel's own program or the end.
    const Testing::StreamRecord state = of(command, RecordKind::ExecutionState).at(0);
    const Testing::Record program = submission.read(state.target, 64);
    std::vector<uint8_t> opcodes;
    for (size_t record = 0; record < 4; ++record) opcodes.push_back(program.at<uint8_t>(16 * record + 1));
    EXPECT_THAT(opcodes, ElementsAre(0x99, 0xA1, 0x91, 0xB9));
    const uint64_t snapshot = uint64_t{program.at<uint32_t>(10)} << 32 | program.at<uint32_t>(2);
    EXPECT_EQ(submission.read(snapshot, 8).at<uint64_t>(0), range->gpuAddress());
}

// In a concurrent pass the dispatches after an indirect range join a batch whose shaping kernel runs behind the patch
// program, in the patch stream, rather than the batch from before the execution.
TEST_F(ComputeIndirectExecution, AfterAnIndirectRangeShapedDispatchesJoinABatchBehindThePatchProgram) {
    const auto buffer = commands();
    const auto range = newBuffer();
    const auto arguments = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[0] = {0, 2};
    begin(NVXDispatchType::Concurrent);
    _encoder->executeCommandsInBuffer(buffer.get(), range.get(), 0);
    _encoder->setComputePipelineState(pipeline({.name = "s", .allowsThreadgroupSizeOptimization = true}).get());
    _encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), 0);
    const Testing::Submission submission = finish();
    ASSERT_EQ(submission.commands.size(), 1u);

    // The range program, the patch program, the shaping kernel; then the dispatch, through the record it writes.
    const std::vector<Testing::Launch>& launches = submission.commands[0].stream.launches;
    ASSERT_EQ(launches.size(), 4u);
    EXPECT_EQ(launches[0].grid, (Testing::Size3{1, 1, 1}));
    EXPECT_NE(launches[1].indirectAddress, 0u);
    EXPECT_EQ(launches[2].grid, (Testing::Size3{96, 1, 1}));
    EXPECT_EQ(launches[2].threadgroup, (Testing::Size3{32, 1, 1}));
    EXPECT_NE(launches[3].indirectAddress, 0u);
    EXPECT_NE(launches[3].indirectAddress, arguments->gpuAddress());
}

TEST_F(ComputeIndirectExecution, AFullResourceListEncodesTheWholeExecutionAgainInTheNextCommand) {
    shrinkResourceList(40);
    std::vector<Ref<NVXIndirectCommandBuffer>> buffers;
    constexpr uint32_t kExecutions = 30;
    for (int pass = 0; pass < 2; ++pass) {
        const bool serial = pass == 0;
        buffers.clear();
        begin(serial ? NVXDispatchType::Serial : NVXDispatchType::Concurrent);
        for (uint32_t i = 0; i < kExecutions; ++i) {
            buffers.push_back(commands(false, false, 4));
            _encoder->executeCommandsInBuffer(buffers.back().get(), NVXRange{i % 4, 1});
        }
        const Testing::Submission submission = finish();

        ASSERT_GT(submission.commands.size(), 1u);
        uint32_t seen = 0;
        for (const Testing::Command& command : submission.commands) {
            EXPECT_FALSE(command.isSkipped);
            const std::vector<Testing::StreamRecord> calls = of(command, RecordKind::IndirectCall);
            // Each command patches what it calls, and lists the buffers that it calls into.
            EXPECT_EQ(command.stream.launches.size(), calls.size());
            for (const Testing::StreamRecord& call : calls) {
                ASSERT_LT(seen, kExecutions);
                EXPECT_EQ(call.target, sliceAddress(buffers[seen], seen % 4));
                EXPECT_EQ(command.usageOf(call.target), 3u);
                ++seen;
            }
        }
        EXPECT_EQ(seen, kExecutions) << (serial ? "serial" : "concurrent");
    }
}

// The range program reads the caller's range in the command that holds the execution, also after a restart.
TEST_F(ComputeIndirectExecution, TheRangeBufferIsListedInEachCommandThatReadsIt) {
    shrinkResourceList(40);
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(1 << 20, {});
    std::vector<Ref<NVXIndirectCommandBuffer>> buffers;
    constexpr uint32_t kExecutions = 30;
    begin();
    for (uint32_t i = 0; i < kExecutions; ++i) {
        buffers.push_back(commands(false, false, 4));
        _encoder->executeCommandsInBuffer(buffers.back().get(), ranges.get(), 8 * i);
    }
    const Testing::Submission submission = finish();
    ASSERT_GT(submission.commands.size(), 1u);
    for (const Testing::Command& command : submission.commands) {
        if (command.isSkipped || of(command, RecordKind::IndirectCall).empty()) continue;
        const std::optional<uint32_t> usage = command.usageOf(ranges->gpuAddress());
        ASSERT_TRUE(usage.has_value());
        EXPECT_EQ(*usage & 1u, 1u);
    }
}

TEST_F(ComputeIndirectExecution, EmptyOutOfRangeAndUnexecutableExecutionsEncodeNothing) {
    const auto buffer = commands(false, false, 4);
    Platform::startRecordingEvents();
    begin();
    dispatch(1);
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{2, 0});
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{3, 2});
    const auto unexecutable = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 4, NVXResourceOptions{0x800000});
    _encoder->executeCommandsInBuffer(unexecutable.get(), NVXRange{0, 1});
    const Testing::Submission submission = finish();
    EXPECT_THAT(kinds(submission.commands.at(0)),
                ElementsAre(RecordKind::Launch, RecordKind::Barrier, RecordKind::End));
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 1u) << "the empty range is no misuse";
    EXPECT_THAT(reports[0].message, ::testing::HasSubstr("beyond the indirect command buffer"));
}

}  // namespace
}  // namespace ZVK

#include <nuvra/indirect_command_buffer.h>

#include <cinttypes>
#include <functional>

#include "base/text.h"
#include "command/zvka_resource_usage.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_indirect_spill_info.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "kernel/allocation.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "resources/zvka_buffer.h"
#include "support/zvks_bytes.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace ZVK {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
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

    static constexpr uint32_t kSectionExecutions = 12;
    struct SectionOutcome {
        size_t states = 0, skipped = 0;
    };
    // Executions of both range kinds in several virtual substreams, committed with no problem.
    SectionOutcome encodeSection(
        NVXDispatchType type = NVXDispatchType::Concurrent, const std::function<void()>& pressure = [] {}) {
        std::vector<Ref<NVXIndirectCommandBuffer>> buffers;
        for (uint32_t i = 0; i < kSectionExecutions; ++i) buffers.push_back(commands(false, false, 4));
        const auto range = newBuffer();
        static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[0] = {1, 1};
        pressure();
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(type, 2);
        _encoder->setComputePipelineState(_kernel.get());
        _encoder->beginVirtualSubstream();
        for (uint32_t i = 0; i < kSectionExecutions; ++i) {
            if (i % 3 == 2) {
                _encoder->executeCommandsInBuffer(buffers[i].get(), range.get(), 0);
            } else {
                _encoder->executeCommandsInBuffer(buffers[i].get(), NVXRange{i % 4, 1});
            }
            if (i % 4 == 3) _encoder->nextVirtualSubstream();
        }
        _encoder->endVirtualSubstream();
        const Testing::Submission submission = finish();
        SectionOutcome outcome;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) {
                ++outcome.skipped;
            } else {
                outcome.states += of(command, RecordKind::ExecutionState).size();
            }
        }
        // A list too small for the pass's own needs skips its commands; one that holds them loses no execution.
        if (outcome.skipped == 0) {
            EXPECT_EQ(outcome.states, kSectionExecutions);
        }
        return outcome;
    }
    void sectionUnderEveryListSize() {
        for (uint32_t entries = 1; entries <= 64; ++entries) {
            SCOPED_TRACE(entries);
            shrinkResourceList(entries);
            const SectionOutcome outcome = encodeSection();
            if (entries == 64) {
                EXPECT_EQ(outcome.skipped, 0u);
            }
        }
    }

    // Of either dispatch type, with runs of pool buffers refused: where a fresh command can take the work, every
    // execution is replayed once in the commands that run. Refused from some point on, the commands that cannot hold
    // their work are skipped, and the submission stays well formed.
    void sectionUnderRefusedPoolBuffers() {
        for (const NVXDispatchType type : {NVXDispatchType::Concurrent, NVXDispatchType::Serial}) {
            for (const uint64_t run : {1, 3, 1000}) {
                for (uint64_t nth = 1; nth <= 16; ++nth) {
                    SCOPED_TRACE(testing::Message() << "type " << int(type) << ", " << run << " from the " << nth);
                    const SectionOutcome outcome = encodeSection(type, [&] { failPooledBuffer(nth, run); });
                    failPooledBuffer(0);
                    if (run < 1000) {
                        EXPECT_EQ(outcome.states, kSectionExecutions);
                    }
                }
            }
        }
    }

    Ref<NVXComputePipelineState> _kernel;
    Ref<NVXCommandBuffer> _commandBuffer;
    Ref<NVXComputeCommandEncoder> _encoder;
};

// A command's buffers lie in its buffer table, and the command that executes it lists them where the application
// declares them; the check follows the table.
TEST_F(ComputeIndirectExecution, TheCheckRequiresTheBuffersThatTheCommandsBind) {
    const auto buffer = commands();
    const auto bound = device().newBufferWithLength(1 << 20, {});
    const auto command = buffer->indirectComputeCommandAtIndex(1);
    command->setComputePipelineState(_kernel.get());
    command->setKernelBuffer(bound.get(), 64, 2);
    command->concurrentDispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    begin().useResource(bound.get(), NVXResourceUsage::Read);
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{1, 1});
    const Testing::Submission submission = finish();
    ASSERT_FALSE(submission.commands.empty());
    EXPECT_THAT(Testing::decodeWithout(submission, bound->gpuAddress()).problems,
                Contains(HasSubstr("a buffer that an indirect command binds at 0x" +
                                   Platform::format("%" PRIx64, bound->gpuAddress() + 64))));
}

// A command's program loads its driver argument record, its pipeline record and its attribute strides as well as its
// buffer table. The check follows each: what they name must be listed, and each record must lie in its region.
TEST_F(ComputeIndirectExecution, TheCheckFollowsTheRecordsThatTheCommandsLoad) {
    const auto kernel = linkedKernel();
    ASSERT_TRUE(kernel);
    const uint64_t offsetTable = ZVKW9XFamilyComputePipeline::implOf(*kernel).runtimeState().gotAddress();
    ASSERT_NE(offsetTable, 0u);
    const auto bound = newBuffer(), tools = newBuffer();
    const auto buffer = recordLoadingCommands(*kernel, *bound, *tools);
    NVXComputeCommandEncoder& encoder = begin();
    encoder.useResource(bound.get(), NVXResourceUsage::Read);
    encoder.useResource(tools.get(), NVXResourceUsage::Read);
    encoder.executeCommandsInBuffer(buffer.get(), NVXRange{2, 1});
    const Testing::Submission submission = finish();
    ASSERT_FALSE(submission.commands.empty());

    const auto& records = *static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).computeRecords();
    EXPECT_THAT(Testing::decodeWithout(submission, tools->gpuAddress()).problems,
                Contains(HasSubstr(Platform::format("byte 40 of the driver argument record at 0x%" PRIx64,
                                                    records.addressOf(ComputeCommandLayout::kDriverArguments, 2)))));
    EXPECT_THAT(Testing::decodeWithout(submission, offsetTable).problems,
                Contains(HasSubstr("what the pipeline of an indirect command loads")));
    // A program that loads its strides from another region is reported: the first load word of its fourth load record
    // holds the low half of the address.
    uint8_t* const strideLoad = records.at(ComputeCommandLayout::kPrograms, 2) + 4 + 3 * 16 + 2;
    const uint64_t elsewhere = records.addressOf(ComputeCommandLayout::kBufferTables, 2);
    storeUnaligned(strideLoad, static_cast<uint32_t>(elsewhere));
    EXPECT_THAT(Testing::decodeSubmission(submission.raw).problems,
                Contains(HasSubstr(Platform::format(
                    "an attribute stride table at 0x%" PRIx64 " lies in no region of its buffer", elsewhere))));
}

// A kernel whose registers are all taken gives two of them up to temporaries 0 and 1, and its own program then loads
// them through its constant data's address in the next two temporaries, 2 and 3: where the command's program has put
// the address of its driver argument record. The check follows the record that the command loads, not that address.
TEST_F(ComputeIndirectExecution, TheCheckFollowsTheCommandsRecordsWhenItsPipelineReusesTheirTemporaries) {
    NVXFunctionDescription crowded{.name = "crowded"};
    constexpr uint32_t kBuffers = 28;  // with the constant data, all but three register pairs
    for (uint32_t index = 0; index < kBuffers; ++index) crowded.buffers.push_back({.index = index});
    crowded.textures.push_back({.index = 0, .argumentBuffer = kBuffers - 1});
    crowded.constantData.resize(8, 1);
    NVXComputePipelineDescriptor descriptor;
    descriptor.computeFunction = device().newLibraryWithDescription({{crowded}})->newFunctionWithName("crowded");
    descriptor.supportIndirectCommandBuffers = true;
    Ref<NVXError> error;
    const auto kernel =
        device().newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    ASSERT_TRUE(kernel);
    const auto buffer = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = kBuffers}, 2, {});
    const auto bound = newBuffer(), tools = newBuffer();
    const auto command = buffer->indirectComputeCommandAtIndex(1);
    command->setComputePipelineState(kernel.get());
    for (uint32_t index = 0; index < kBuffers; ++index) command->setKernelBuffer(bound.get(), 0, index);
    command->setToolsDispatchBufferSPI(tools->gpuAddress() + 8, 5);
    command->concurrentDispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    begin().useResource(bound.get(), NVXResourceUsage::Read);
    _encoder->useResource(tools.get(), NVXResourceUsage::Read);
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{1, 1});
    const Testing::Submission submission = finish();
    ASSERT_FALSE(submission.commands.empty());

    const auto& records = *static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).computeRecords();
    EXPECT_THAT(Testing::decodeWithout(submission, tools->gpuAddress()).problems,
                Contains(HasSubstr(Platform::format("byte 40 of the driver argument record at 0x%" PRIx64,
                                                    records.addressOf(ComputeCommandLayout::kDriverArguments, 1)))));
}

// A driver argument record holds the stage-in region as six 32-bit values. Two of them side by side can form a value
// that names memory which the command never reaches, and the check must not take them for an address.
TEST_F(ComputeIndirectExecution, TheCheckReadsTheStageInRegionAsValues) {
    const auto kernel = linkedKernel();
    ASSERT_TRUE(kernel);
    const auto bound = newBuffer(), tools = newBuffer(), unlisted = newBuffer();
    const auto buffer = recordLoadingCommands(*kernel, *bound, *tools);
    const uint64_t named = unlisted->gpuAddress() + 64;
    ASSERT_NE(named >> 32, 0u);
    const NVXRegion regions[] = {
        {{named & 0xFFFFFFFF, named >> 32, 0}, {1, 1, 1}},  // origin x and y
        {{0, 0, named & 0xFFFFFFFF}, {named >> 32, 1, 1}},  // origin z and width
        {{0, 0, 0}, {1, named & 0xFFFFFFFF, named >> 32}},  // height and depth
    };
    for (const NVXRegion& region : regions) {
        SCOPED_TRACE(region.size.width);
        buffer->indirectComputeCommandAtIndex(2)->setStageInRegion(region);
        NVXComputeCommandEncoder& encoder = begin();
        encoder.useResource(bound.get(), NVXResourceUsage::Read);
        encoder.useResource(tools.get(), NVXResourceUsage::Read);
        encoder.executeCommandsInBuffer(buffer.get(), NVXRange{2, 1});
        EXPECT_FALSE(finish().commands.empty());
    }
}

// Under every list size and with each pool buffer refused in turn, serial and concurrent, the commands' records and
// what they name are listed in each command that calls them.
TEST_F(ComputeIndirectExecution, TheRecordsThatTheCommandsLoadAreListedUnderPressure) {
    const auto kernel = linkedKernel();
    ASSERT_TRUE(kernel);
    const auto bound = newBuffer(), tools = newBuffer();
    const auto buffer = recordLoadingCommands(*kernel, *bound, *tools);
    size_t executed = 0;
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
            SCOPED_TRACE(setting);
            applyPressure(setting);
            NVXComputeCommandEncoder& encoder = begin(type);
            encoder.useResource(bound.get(), NVXResourceUsage::Read);
            encoder.useResource(tools.get(), NVXResourceUsage::Read);
            dispatch(1);
            encoder.executeCommandsInBuffer(buffer.get(), NVXRange{0, 4});
            dispatch(2);
            encoder.executeCommandsInBuffer(buffer.get(), NVXRange{1, 2});
            const Testing::Submission submission = finish();
            for (const Testing::Command& command : submission.commands) {
                if (!command.isSkipped) executed += command.stream.indirectLaunches.size();
            }
        }
    }
    EXPECT_GT(executed, 300u);
}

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

// The width is compared whole: a range of 65,536 commands, or one past it, is patched in groups of 32 as any other.
// The large buffer inherits its pipeline and buffers, so that each of the commands walked has the fewest records.
TEST_F(ComputeIndirectExecution, PatchThreadgroupsHoldAtMostThirtyTwoThreads) {
    const auto small = commands(false, false, 100), large = commands(true, true, 65541);
    for (const auto& [buffer, range, threadgroup] :
         {std::tuple{small.get(), NVXRange{0, 100}, 32u}, std::tuple{small.get(), NVXRange{99, 1}, 1u},
          std::tuple{large.get(), NVXRange{6, 65535}, 32u}, std::tuple{large.get(), NVXRange{5, 65536}, 32u},
          std::tuple{large.get(), NVXRange{0, 65541}, 32u}}) {
        SCOPED_TRACE(range.length);
        begin();
        _encoder->executeCommandsInBuffer(buffer, range);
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

// The record that both driver programs read (driver buffer 52): the range, the trampoline and grid that the range
// program writes, whether the commands inherit the pipeline and which one, and the patch program's thread limit.
TEST_F(ComputeIndirectExecution, TheExecutionParametersNameTheRangeAndWhatTheCommandsInherit) {
    const uint16_t patchLimit = static_cast<uint16_t>(
        Device::of(device()).driverPipelines().kernel(DriverKernel::IndirectPatch).maxTotalThreadsPerThreadgroup());
    const auto range = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[1] = {3, 2};
    for (const bool inherits : {false, true}) {
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << (inherits ? "inheriting" : "own pipelines") << ", " << (direct ? "direct" : "indirect"));
            const auto buffer = commands(inherits);
            begin();
            if (direct) {
                _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{5, 3});
            } else {
                _encoder->executeCommandsInBuffer(buffer.get(), range.get(), 8);
            }
            const Testing::Submission submission = finish();
            const Testing::Command& command = submission.commands.at(0);
            // The driver snapshot's record in the state-load program; the snapshot begins with driver buffers 35 on.
            const Testing::Record program = submission.read(of(command, RecordKind::ExecutionState).at(0).target, 64);
            size_t at = 0;
            while (at < 64 && program.at<uint8_t>(at + 1) != 0x91) at += 16;
            ASSERT_LT(at, 64u);
            const uint64_t snapshot = uint64_t{program.at<uint32_t>(at + 10)} << 32 | program.at<uint32_t>(at + 2);
            const Testing::Record slots = submission.read(snapshot + (52 - 35) * 8, 16);
            EXPECT_EQ(slots.at<uint64_t>(8),
                      static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).commandsGPUAddress());
            const Testing::Record parameters = submission.read(slots.at<uint64_t>(0), 56);
            EXPECT_EQ(parameters.at<uint32_t>(0), direct ? 5u : 0u);
            EXPECT_EQ(parameters.at<uint32_t>(4), direct ? 7u : 0u);
            EXPECT_EQ(parameters.at<uint64_t>(8), direct ? 0 : range->gpuAddress() + 8);
            EXPECT_EQ(parameters.at<uint8_t>(24), inherits ? 1u : 0u);
            EXPECT_EQ(parameters.at<uint64_t>(32) != 0, inherits);
            EXPECT_EQ(parameters.at<uint16_t>(48), patchLimit);
            EXPECT_EQ(parameters.at<uint32_t>(52), 0u) << "no preemption value was asked for";
            // The patch program rewrites the commands' slices.
            EXPECT_EQ(command.usageOf(sliceAddress(buffer, 5)), 3u);
            if (!direct) {
                // The call goes through the trampoline, and the patch program takes its grid from the record.
                EXPECT_EQ(parameters.at<uint64_t>(16), of(command, RecordKind::Call).at(0).target);
                EXPECT_EQ(parameters.at<uint64_t>(40), command.stream.launches.at(1).indirectAddress);
                // Threads-form arguments that the range program completes: grid width and threadgroup width.
                const Testing::Record grid = submission.read(parameters.at<uint64_t>(40), 24);
                std::vector<uint32_t> words;
                for (size_t word = 0; word < 6; ++word) words.push_back(grid.at<uint32_t>(4 * word));
                EXPECT_THAT(words, ElementsAre(0u, 1u, 1u, 0u, 1u, 1u));
            }
        }
    }
}

// What the commands find of the encoder's driver table, for a buffer that inherits pipeline and buffers: the pipeline
// record holds driver buffers 56, 58 and 62; the user snapshot's first part ends, at offset 248, in the 32 bytes that
// precede the driver buffer addresses. On a queue of priority 2 the parameter record carries the threadgroup memory
// that the preemption check programs.
TEST_F(ComputeIndirectExecution, TheSnapshotsCarryTheDriverTableAsTheCommandsFindIt) {
    for (const uint32_t priority : {0u, 2u}) {
        SCOPED_TRACE(priority);
        const auto buffer = commands(true, true);
        queue()->setGPUPriority(priority);
        begin();
        const auto bound = newBuffer();
        _encoder->setBuffer(bound.get(), 0, 0);
        ComputeDriverArgumentTable& table = static_cast<ZVKW9XFamilyComputeContext&>(*_encoder).context().driverTable;
        constexpr std::array<uint32_t, 3> kPipelineSlots{56, 58, 62};
        for (uint32_t slot : kPipelineSlots) table.buffers.address(slot) = 0xA000'0000'0000 + slot;
        constexpr size_t kTail = offsetof(ComputeDriverArgumentTable, buffers) - 32;
        auto* const bytes = reinterpret_cast<uint8_t*>(&table);
        for (size_t i = 0; i < 32; ++i) bytes[kTail + i] = static_cast<uint8_t>(0xC0 + i);
        _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
        queue()->setGPUPriority(0);
        const Testing::Submission submission = finish();
        const Testing::Command& command = submission.commands.at(0);

        const Testing::Record program = submission.read(of(command, RecordKind::ExecutionState).at(0).target, 64);
        const auto addressOf = [&](uint8_t opcode) {
            for (size_t at = 0; at < 64; at += 16) {
                if (program.at<uint8_t>(at + 1) == opcode)
                    return uint64_t{program.at<uint32_t>(at + 10)} << 32 | program.at<uint32_t>(at + 2);
            }
            ADD_FAILURE() << "no load record " << int{opcode};
            return uint64_t{0};
        };
        const Testing::Record record = submission.read(addressOf(0xA1), 24);
        for (size_t i = 0; i < kPipelineSlots.size(); ++i)
            EXPECT_EQ(record.at<uint64_t>(8 * i), 0xA000'0000'0000 + kPipelineSlots[i]);

        const Testing::Record user = submission.read(addressOf(0x99), 280);
        EXPECT_EQ(user.at<uint64_t>(0), bound->gpuAddress());
        for (size_t i = 0; i < 32; ++i) EXPECT_EQ(user.at<uint8_t>(248 + i), 0xC0 + i) << i;

        const Testing::Record driver = submission.read(addressOf(0x91), 2448);
        const Testing::Record parameters = submission.read(driver.at<uint64_t>((52 - 35) * 8), 56);
        EXPECT_EQ(parameters.at<uint32_t>(52) != 0, priority == 2);
    }
}

// The range record lies at the offset in its buffer: an execution whose record does not lie wholly within the buffer
// runs nothing and lists nothing, as one without a range buffer; one whose record ends at the buffer's end runs.
TEST_F(ComputeIndirectExecution, AnIndirectRangePastItsBufferRunsNothing) {
    const auto buffer = commands();
    const auto range = newBuffer();
    const uint64_t length = range->length();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[length / 8 - 1] = {3, 2};
    for (const uint64_t offset : {length - 8, length - 4, length, ~uint64_t{0} - 3}) {
        SCOPED_TRACE(offset);
        begin();
        dispatch(1);
        _encoder->executeCommandsInBuffer(buffer.get(), range.get(), offset);
        dispatch(2);
        const Testing::Submission submission = finish();
        const Testing::Command& command = submission.commands.at(0);
        const bool runs = offset == length - 8;
        EXPECT_EQ(of(command, RecordKind::ExecutionState).size(), runs ? 1u : 0u);
        EXPECT_EQ(command.usageOf(range->gpuAddress()).has_value(), runs);
        EXPECT_EQ(command.stream.launches.back().grid, (Testing::Size3{64, 1, 1}));
    }
}

// The patch and range programs find the commands at the address that the calls are formed from, which is shifted
// into the aperture window: no driver block of either range kind names the backing memory's unshifted alias.
TEST_F(ComputeIndirectExecution, TheDriverProgramsFindTheCommandsAtTheAddressTheyAreCalledAt) {
    const auto buffer = commands();
    const auto& impl = static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer);
    const uint64_t shifted = impl.commandsGPUAddress(), unshifted = impl.backingBuffer().gpuAddress();
    ASSERT_NE(shifted, unshifted);
    const auto range = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[0] = {1, 1};
    begin();
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{2, 3});
    _encoder->executeCommandsInBuffer(buffer.get(), range.get(), 0);
    const Testing::Submission submission = finish();
    size_t shiftedSeen = 0, unshiftedSeen = 0;
    for (const Testing::Command& command : submission.commands) {
        for (const HxListedResource& listed : command.resources) {
            if (listed.allocation->gpuAddress() == unshifted) continue;  // the commands' own memory
            const Testing::Record memory = submission.read(listed.allocation->gpuAddress(), listed.allocation->size());
            for (size_t at = 0; at + 8 <= memory.bytes.size(); at += 8) {
                shiftedSeen += memory.at<uint64_t>(at) == shifted ? 1 : 0;
                unshiftedSeen += memory.at<uint64_t>(at) == unshifted ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(unshiftedSeen, 0u);
    // One driver table for each of the three driver programs at least.
    EXPECT_GE(shiftedSeen, 3u);
    EXPECT_EQ(of(submission.commands.at(0), RecordKind::IndirectCall).at(0).target, sliceAddress(buffer, 2));
}

// In a concurrent pass the dispatches after an indirect range join a batch whose shaping kernel runs behind the patch
// program, in the patch stream, rather than the batch from before the execution. The barrier that follows the patch
// program, as any concurrent dispatch whose grid lies in memory, writes no word into the patch stream.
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

    // From the placeholder (the pass's own batch before it, which nothing joined, is blanked): the range program, its
    // barrier and the jump into the patch stream; the patch program and the shaping kernel, with no barrier between
    // them, since a barrier in the patch stream writes no word there; the end of patching and the jump back.
    const std::vector<Testing::StreamRecord>& all = submission.commands[0].stream.records;
    const auto jump = std::ranges::find(all, RecordKind::Jump, &Testing::StreamRecord::kind);
    ASSERT_GE(all.end() - jump, 8);
    const std::vector<Testing::StreamRecord> records(jump, jump + 8);
    std::vector<RecordKind> found;
    for (const Testing::StreamRecord& record : records) found.push_back(record.kind);
    EXPECT_THAT(found, ElementsAre(RecordKind::Jump, RecordKind::Launch, RecordKind::Barrier, RecordKind::Jump,
                                   RecordKind::Launch, RecordKind::Launch, RecordKind::Barrier, RecordKind::Jump));
    EXPECT_EQ(records[2].words.at(0), 0x60000160u);
    EXPECT_EQ(records[6].words.at(0), kEndOfPatching);
}

// The driver programs of an execution count in the run of launches that no barrier separates, and a barrier encoded
// into a side stream ends no run. Serial: each of three launches ends a run of 1; the range and patch programs make a
// run of 2 that the barrier behind the execution ends. Concurrent: the pass's own shaping kernel is a run of 1; the
// three launches, the range and patch programs and the shaping kernel behind them make one run of 6.
TEST_F(ComputeIndirectExecution, DriverProgramsCountInTheRunThatNoSideStreamBarrierEnds) {
    const auto buffer = commands();
    const auto range = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[0] = {0, 2};
    const ZVKATelemetry& telemetry = W9X::Device::of(device()).telemetry();
    // The device keeps the largest run, so the smaller comes first.
    for (const auto& [type, longest] :
         {std::pair(NVXDispatchType::Serial, 2u), std::pair(NVXDispatchType::Concurrent, 6u)}) {
        SCOPED_TRACE(int(type));
        begin(type);
        for (int i = 0; i < 3; ++i) dispatch(1);
        _encoder->executeCommandsInBuffer(buffer.get(), range.get(), 0);
        finish();
        EXPECT_EQ(telemetry.valueOf(TelemetryMax::ConcurrentComputeDispatchCount), longest);
    }
}

// In a section each driver program of an execution ends the run of launches that it joins, as the barrier that it
// stands for (concurrent) or that follows it (serial) does. Serial: every run is 1. Concurrent: the launches before the
// execution and its first driver program make one run; an indirect range's patch program runs alone, behind the range
// program's barrier; the two launches after the execution make a run of 2. Each concurrent row has one launch more
// than the row before, so that a run shorter than it should be is not hidden by the device's larger earlier value.
TEST_F(ComputeIndirectExecution, InASectionEachDriverProgramOfAnExecutionEndsTheRunOfLaunches) {
    const auto buffer = commands();
    const auto range = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[0] = {0, 2};
    const ZVKATelemetry& telemetry = W9X::Device::of(device()).telemetry();
    struct Row {
        NVXDispatchType type;
        bool direct;
        uint32_t substreams, launches, longest;
    };
    // The device keeps the largest run, so the smaller come first.
    const Row rows[] = {
        {NVXDispatchType::Serial, true, 0, 3, 1},      {NVXDispatchType::Serial, false, 0, 3, 1},
        {NVXDispatchType::Serial, false, 2, 3, 1},     {NVXDispatchType::Concurrent, true, 0, 3, 4},
        {NVXDispatchType::Concurrent, true, 2, 4, 5},  {NVXDispatchType::Concurrent, false, 0, 5, 6},
        {NVXDispatchType::Concurrent, false, 2, 6, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.type == NVXDispatchType::Serial ? "serial, " : "concurrent, ")
                                        << (row.direct ? "direct, " : "indirect, ") << row.substreams);
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(row.type, row.substreams);
        _encoder->setComputePipelineState(_kernel.get());
        _encoder->beginVirtualSubstream();
        for (uint32_t i = 0; i < row.launches; ++i) dispatch(1);
        if (row.direct) {
            _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        } else {
            _encoder->executeCommandsInBuffer(buffer.get(), range.get(), 0);
        }
        dispatch(1);
        dispatch(1);
        _encoder->endVirtualSubstream();
        finish();
        EXPECT_EQ(telemetry.valueOf(TelemetryMax::ConcurrentComputeDispatchCount), row.longest);
    }
}

// Inside a section of virtual substreams an execution is replayed with its substream: the replayed stream runs its
// patch program, comes back right behind its placeholder and calls the first command. A direct and an indirect range,
// in both dispatch types, one substream waiting for the other.
TEST_F(ComputeIndirectExecution, AnExecutionInAVirtualSubstreamIsReplayedBehindItsPatchProgram) {
    const auto buffer = commands();
    const auto range = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[0] = {6, 2};
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(type == NVXDispatchType::Serial ? "serial" : "concurrent");
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(type, 2);
        _encoder->setComputePipelineState(_kernel.get());
        // A concurrent pass leaves this one's segment open as the section begins.
        _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
        _encoder->beginVirtualSubstream();
        dispatch(1);
        _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{5, 3});
        _encoder->nextVirtualSubstream();
        _encoder->setSubstream(1);
        _encoder->waitForVirtualSubstream(0);
        _encoder->executeCommandsInBuffer(buffer.get(), range.get(), 0);
        dispatch(2);
        _encoder->endVirtualSubstream();
        const Testing::Submission submission = finish();
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];

        // In the order in which the GPU reaches them: the execution before the section; the first dispatch, the direct
        // range's patch program, the call into command 5; then the range program, the patch program reading its grid,
        // the call through the trampoline, and the second dispatch.
        std::vector<RecordKind> reached;
        for (const RecordKind kind : kinds(command)) {
            if (kind == RecordKind::Launch || kind == RecordKind::ExecutionState || kind == RecordKind::IndirectCall ||
                kind == RecordKind::Call)
                reached.push_back(kind);
        }
        EXPECT_THAT(reached,
                    ElementsAre(RecordKind::Launch, RecordKind::ExecutionState, RecordKind::IndirectCall,
                                RecordKind::Launch, RecordKind::Launch, RecordKind::ExecutionState,
                                RecordKind::IndirectCall, RecordKind::Launch, RecordKind::Launch,
                                RecordKind::ExecutionState, RecordKind::Call, RecordKind::Call, RecordKind::Launch));
        const std::vector<Testing::Launch>& launches = command.stream.launches;
        ASSERT_EQ(launches.size(), 6u);
        EXPECT_EQ(launches[0].grid, (Testing::Size3{1, 1, 1}));
        EXPECT_EQ(launches[1].grid, (Testing::Size3{32, 1, 1}));
        EXPECT_EQ(launches[2].grid, (Testing::Size3{3, 1, 1}));
        EXPECT_EQ(launches[3].grid, (Testing::Size3{1, 1, 1}));
        EXPECT_NE(launches[4].indirectAddress, 0u);
        EXPECT_EQ(launches[5].grid, (Testing::Size3{64, 1, 1}));
        const std::vector<Testing::StreamRecord> calls = of(command, RecordKind::IndirectCall);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].target, sliceAddress(buffer, 0));
        EXPECT_EQ(calls[1].target, sliceAddress(buffer, 5));
        // Each execution's state record lies right behind the jump that comes back from its side streams.
        const std::vector<Testing::StreamRecord>& records = command.stream.records;
        for (const Testing::StreamRecord& state : of(command, RecordKind::ExecutionState)) {
            const auto at = std::ranges::find(records, state.address, &Testing::StreamRecord::address);
            ASSERT_NE(at, records.begin());
            EXPECT_EQ(std::prev(at)->kind, RecordKind::Jump);
            EXPECT_EQ(std::prev(at)->target, state.address);
        }
    }
}

// The barrier that begins a section of virtual substreams ends the segment of the executions before it, as any barrier
// does: an execution after the section runs its patch program behind the section's work, not at the placeholder before
// it, where it would rewrite the commands' slices, and read a range, before that work has run.
TEST_F(ComputeIndirectExecution, TheBarrierThatBeginsASectionEndsTheSegmentBeforeIt) {
    const auto buffer = commands();
    for (const uint32_t substreams : {0u, 2u}) {
        SCOPED_TRACE(substreams);
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, substreams);
        _encoder->setComputePipelineState(_kernel.get());
        _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
        _encoder->beginVirtualSubstream();
        dispatch(1);
        _encoder->endVirtualSubstream();
        _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{4, 3});
        const Testing::Submission submission = finish();
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];

        // As the GPU reaches them: the first patch program and its call, the section's dispatch, then the second
        // patch program and its call.
        std::vector<uint32_t> grids;
        for (const Testing::Launch& launch : command.stream.launches) grids.push_back(launch.grid[0]);
        EXPECT_THAT(grids, ElementsAre(1u, 32u, 3u));
        std::vector<RecordKind> reached;
        for (const RecordKind kind : kinds(command)) {
            if (kind == RecordKind::Launch || kind == RecordKind::IndirectCall) reached.push_back(kind);
        }
        EXPECT_THAT(reached, ElementsAre(RecordKind::Launch, RecordKind::IndirectCall, RecordKind::Launch,
                                         RecordKind::Launch, RecordKind::IndirectCall));
    }
}

// A full list in a section replays what it recorded in the old command and records the execution again in the new one.
TEST_F(ComputeIndirectExecution, EveryListSizeKeepsEachExecutionOfASectionOnce) { sectionUnderEveryListSize(); }

// A refused pool buffer in a section fails at most the command that asked for it: the work goes on in a fresh one.
TEST_F(ComputeIndirectExecution, RefusedPoolBuffersKeepEachExecutionOfASectionOnce) {
    sectionUnderRefusedPoolBuffers();
}

// In a concurrent section the driver programs of an execution order the work around them as a barrier would: the phase
// ends before each execution, so that its patch program does not rewrite the slices of a buffer whose commands the
// work before it, an earlier execution of the same commands among it, may still be running.
TEST_F(ComputeIndirectExecution, InAConcurrentSectionEachExecutionBeginsAPhase) {
    const auto buffer = commands();
    _commandBuffer = queue()->commandBuffer();
    _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 2);
    _encoder->setComputePipelineState(_kernel.get());
    _encoder->beginVirtualSubstream();
    dispatch(1);
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{1, 2});
    _encoder->endVirtualSubstream();
    const Testing::Submission submission = finish();
    ASSERT_EQ(submission.commands.size(), 1u);
    // The launches and calls as the GPU reaches them, and the ends of the replay's phases: each phase ends with the
    // barriers of both substreams, the second after the selection of substream 1.
    constexpr RecordKind kPhaseEnd = RecordKind::Substream;
    std::vector<RecordKind> reached;
    for (const Testing::StreamRecord& record : submission.commands[0].stream.records) {
        const bool phaseEnd = record.kind == RecordKind::Substream && record.words.at(0) == 0xA0000002;
        if (record.kind == RecordKind::Launch || record.kind == RecordKind::IndirectCall || phaseEnd)
            reached.push_back(record.kind);
    }
    // The drain before the replay, then the dispatch, the two executions with their patch programs, each phase ended.
    EXPECT_THAT(reached,
                ElementsAre(kPhaseEnd, RecordKind::Launch, kPhaseEnd, RecordKind::Launch, RecordKind::IndirectCall,
                            kPhaseEnd, RecordKind::Launch, RecordKind::IndirectCall, kPhaseEnd));
}

// Where barriers and substream signals take their long forms.
class ComputeIndirectExecutionOnSeveralL2s : public ComputeIndirectExecution {
protected:
    void SetUp() override {
        ComputeIndirectExecution::SetUp();
        _kernel = nullptr;
        ASSERT_TRUE(createDevice(NVXFamilyMember::W9B));
        _kernel = pipeline();
    }
};

TEST_F(ComputeIndirectExecutionOnSeveralL2s, EveryListSizeKeepsEachExecutionOfASectionOnce) {
    sectionUnderEveryListSize();
}

TEST_F(ComputeIndirectExecutionOnSeveralL2s, RefusedPoolBuffersKeepEachExecutionOfASectionOnce) {
    sectionUnderRefusedPoolBuffers();
}

// A part with several command distributors and several non-coherent L2 caches: the state record names the
// distribution over all of them, and every barrier of the executions and their side streams takes the long form, the
// patch stream's own end included.
TEST_F(ComputeIndirectExecutionOnSeveralL2s, ExecutionsWriteTheLongFormOfEveryBarrier) {
    const auto buffer = commands();
    const auto range = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[0] = {1, 2};
    constexpr uint32_t kBarrier = 0x6000017C, kPatched = 0x6000097C;
    const std::vector<uint32_t> serial{kBarrier, kPatched, kBarrier, kBarrier, kPatched, kBarrier, kBarrier};
    // One segment: the range stream's end and the end of patching; a barrier writes no word into the patch stream.
    const std::vector<uint32_t> concurrent{kBarrier, kPatched};
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(int(type));
        begin(type);
        dispatch(1);
        _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{5, 3});
        _encoder->executeCommandsInBuffer(buffer.get(), range.get(), 0);
        dispatch(2);
        const Testing::Submission submission = finish();
        const Testing::Command& command = submission.commands.at(0);
        const std::vector<Testing::StreamRecord> states = of(command, RecordKind::ExecutionState);
        ASSERT_EQ(states.size(), 2u);
        for (const Testing::StreamRecord& state : states) EXPECT_EQ(state.words.at(3), 0xC0000000u);
        std::vector<uint32_t> barriers;
        for (const Testing::StreamRecord& barrier : of(command, RecordKind::Barrier))
            barriers.insert(barriers.end(), barrier.words.begin(), barrier.words.end());
        EXPECT_EQ(barriers, type == NVXDispatchType::Serial ? serial : concurrent);
    }
}

// Commands that inherit the pipeline run with its scratch: an execution traces the size that a dispatch of that
// pipeline traces, the pipeline's spill size.
TEST_F(ComputeIndirectExecution, AnInheritingExecutionTracesItsPipelinesSpillSize) {
    constexpr uint32_t kDeviceTraceClass = 128, kSpillSize = 0x103;
    _kernel = pipeline({.name = "s", .spillBytes = 4096});
    const auto buffer = commands(true);
    Platform::startTracing();
    begin();
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
    dispatch(1);
    finish();
    std::vector<uint64_t> sizes;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.eventClass == kDeviceTraceClass && event.code == kSpillSize) sizes.push_back(event.arguments[2]);
    }
    EXPECT_EQ(sizes, (std::vector<uint64_t>{4096, 4096}));
}

// Commands that inherit the pipeline spill as its launches do: the command gets scratch for the pipeline's spill size
// with no launch of that pipeline in it (4,096 bytes a thread are 128 KiB a group, class 10; 16 registers, 97 slots).
TEST_F(ComputeIndirectExecution, AnInheritingExecutionGetsScratchForItsPipelinesSpills) {
    _kernel = pipeline({.name = "s", .spillBytes = 4096});
    const auto buffer = commands(true);
    begin();
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
    const Testing::Submission submission = finish();
    ASSERT_EQ(submission.commands.size(), 1u);
    constexpr size_t kSlots = offsetof(ZVKComputeCommandRec, spill) + offsetof(ZVKSpillDesc, slotsPerClass);
    std::array<uint32_t, kSpillSizeClassCount> expected{};
    expected[10] = 97;
    EXPECT_EQ((submission.commands[0].body.at<std::array<uint32_t, kSpillSizeClassCount>>(kSlots)), expected);
}

// Commands that set their own pipelines may run any pipeline made for indirect command buffers, so the command that
// executes them takes the largest needs of all, each of them: a state-load program's scratch passes on where no
// pipeline spills (256 bytes a thread are 8 KiB a group, class 5).
TEST_F(ComputeIndirectExecution, CommandsThatSetTheirPipelinesTakeTheLargestStateLoadScratch) {
    ZVK::Device::of(device()).indirectSpillInfo().with(
        IndirectSpillInfo::Stage::Compute, [](SpillInfoGen2& info) { info.checkSpillParamsForCompute(0, 256, 16, 0); });
    const auto buffer = commands(false);
    begin();
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
    const Testing::Submission submission = finish();
    ASSERT_EQ(submission.commands.size(), 1u);
    constexpr size_t kStateLoadClass =
        offsetof(ZVKComputeCommandRec, spill) + offsetof(ZVKSpillDesc, stateLoadSizeClass);
    EXPECT_EQ(submission.commands[0].body.at<uint32_t>(kStateLoadClass), 5u);
}

// Tracing reports the scratch of every execution whose commands spill, not only of the one that made it grow.
TEST_F(ComputeIndirectExecution, EachExecutionWithScratchReportsItsSpillSize) {
    constexpr uint32_t kDeviceTraceClass = 128, kSpillSize = 0x103;
    _kernel = pipeline({.name = "s", .spillBytes = 4096});
    const auto buffer = commands(true);
    Platform::startTracing();
    begin();
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{1, 1});
    finish();
    size_t reports = 0;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.eventClass == kDeviceTraceClass && event.code == kSpillSize) {
            EXPECT_NE(event.arguments[2], 0u);
            ++reports;
        }
    }
    EXPECT_EQ(reports, 2u);
}

// An execution that finds the list full is encoded again in a fresh command, and reports its scratch there alone; one
// that no command can hold reports nothing. Commands that inherit the pipeline report its spill size, the others the
// command's scratch.
TEST_F(ComputeIndirectExecution, EachExecutionReportsItsSpillSizeOnceHoweverOftenItsPassRestarts) {
    constexpr uint32_t kDeviceTraceClass = 128, kSpillSize = 0x103;
    constexpr uint32_t kExecutions = 6;
    _kernel = pipeline({.name = "s", .spillBytes = 4096});
    std::vector<Ref<NVXIndirectCommandBuffer>> buffers;
    for (const bool inherits : {true, false}) {
        size_t restarted = 0;
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries, inheriting " << inherits);
            shrinkResourceList(entries);
            Platform::startTracing();
            buffers.clear();
            begin();
            for (uint32_t i = 0; i < kExecutions; ++i) {
                buffers.push_back(commands(inherits));
                _encoder->executeCommandsInBuffer(buffers.back().get(), NVXRange{i % 4, 1});
            }
            _encoder->endEncoding();
            testing::internal::CaptureStderr();
            const Testing::Submission submission = commit(_commandBuffer);
            (void)testing::internal::GetCapturedStderr();
            shrinkResourceList(64);
            size_t executed = 0;
            for (const Testing::Command& command : submission.commands) {
                if (!command.isSkipped) executed += of(command, RecordKind::IndirectCall).size();
            }
            size_t reports = 0;
            for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
                if (event.eventClass != kDeviceTraceClass || event.code != kSpillSize) continue;
                ++reports;
                if (inherits) {
                    EXPECT_EQ(event.arguments[2], 4096u);
                }
            }
            EXPECT_EQ(reports, executed);
            if (executed == kExecutions && submission.commands.size() > 1) ++restarted;
        }
        EXPECT_GT(restarted, 0u) << "no list size restarted the pass";
    }
}

// Whatever the list's size, so that it fills before or after the execution's patch program is written: a patch program
// whose execution moved to the next command must not run among the earlier executions of its segment.
TEST_F(ComputeIndirectExecution, AFullResourceListEncodesTheWholeExecutionAgainInTheNextCommand) {
    std::vector<Ref<NVXIndirectCommandBuffer>> buffers;
    constexpr uint32_t kExecutions = 30;
    size_t restarts = 0;
    for (uint32_t entries = 24; entries <= 48; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        for (int pass = 0; pass < 2; ++pass) {
            const bool serial = pass == 0;
            buffers.clear();
            begin(serial ? NVXDispatchType::Serial : NVXDispatchType::Concurrent);
            for (uint32_t i = 0; i < kExecutions; ++i) {
                buffers.push_back(commands(false, false, 4));
                _encoder->executeCommandsInBuffer(buffers.back().get(), NVXRange{i % 4, 1});
            }
            const Testing::Submission submission = finish();

            restarts += submission.commands.size() - 1;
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
    EXPECT_GT(restarts, 20u);
}

// The same for ranges read by the GPU, whether a list fills or a pool buffer is refused: a command runs the range and
// patch programs of its own executions only.
TEST_F(ComputeIndirectExecution, AnIndirectRangeMovedToTheNextCommandLeavesNoDriverProgramBehind) {
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(4096, {});
    std::vector<Ref<NVXIndirectCommandBuffer>> buffers;
    constexpr uint32_t kExecutions = 30;
    size_t restarts = 0;
    const auto encode = [&](NVXDispatchType type, uint64_t refused) {
        buffers.clear();
        begin(type);
        failPooledBuffer(refused);
        for (uint32_t i = 0; i < kExecutions; ++i) {
            buffers.push_back(commands(false, false, 4));
            _encoder->executeCommandsInBuffer(buffers.back().get(), ranges.get(), 8 * i);
        }
        _encoder->endEncoding();
        failPooledBuffer(0);
        const Testing::Submission submission = commit(_commandBuffer);
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        restarts += submission.commands.size() - 1;
        size_t executions = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            const size_t states = of(command, RecordKind::ExecutionState).size();
            executions += states;
            size_t rangePrograms = 0, patchPrograms = 0;
            for (const Testing::Launch& launch : command.stream.launches) {
                if (launch.indirectAddress) ++patchPrograms;
                if (launch.grid == Testing::Size3{1, 1, 1}) ++rangePrograms;
            }
            EXPECT_EQ(rangePrograms, states);
            EXPECT_EQ(patchPrograms, states);
        }
        EXPECT_EQ(executions, kExecutions);
    };
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        const bool concurrent = type == NVXDispatchType::Concurrent;
        for (uint32_t entries = 24; entries <= 60; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries, concurrent " << concurrent);
            shrinkResourceList(entries);
            encode(type, 0);
        }
        shrinkResourceList(512);
        for (uint64_t nth = 1; nth <= 6; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffer " << nth << " refused, concurrent " << concurrent);
            encode(type, nth);
        }
    }
    EXPECT_GT(restarts, 20u);
}

// The range program reads the caller's range in the command that holds the execution, also after a restart: each
// execution has a range buffer of its own, so that a later execution's listing cannot stand in for a moved one's.
TEST_F(ComputeIndirectExecution, TheRangeBufferIsListedInEachCommandThatReadsIt) {
    constexpr uint32_t kExecutions = 30;
    size_t restarts = 0;
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (uint32_t entries = 24; entries <= 60; ++entries) {
            SCOPED_TRACE(testing::Message()
                         << entries << " entries, concurrent " << (type == NVXDispatchType::Concurrent));
            shrinkResourceList(entries);
            std::vector<Ref<NVXIndirectCommandBuffer>> buffers;
            std::vector<Ref<NVXBuffer>> ranges;
            begin(type);
            for (uint32_t i = 0; i < kExecutions; ++i) {
                buffers.push_back(commands(false, false, 4));
                ranges.push_back(newBuffer());
                _encoder->executeCommandsInBuffer(buffers.back().get(), ranges.back().get(), 0);
            }
            const Testing::Submission submission = finish();
            restarts += submission.commands.size() - 1;
            uint32_t seen = 0;
            for (const Testing::Command& command : submission.commands) {
                ASSERT_FALSE(command.isSkipped);
                for (size_t call = of(command, RecordKind::ExecutionState).size(); call > 0; --call, ++seen) {
                    ASSERT_LT(seen, kExecutions);
                    const std::optional<uint32_t> usage = command.usageOf(ranges[seen]->gpuAddress());
                    ASSERT_TRUE(usage.has_value()) << "execution " << seen;
                    EXPECT_EQ(*usage & 1u, 1u);
                }
            }
            EXPECT_EQ(seen, kExecutions);
        }
    }
    EXPECT_GT(restarts, 20u);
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

// Commands that set their own pipelines may divide, and those that inherit one divide only when its program does: the
// device's divide table is bound for the first, and kept alive with the command buffer that executes them.
TEST_F(ComputeIndirectExecution, TheDivideTableGoesWithCommandsThatMayDivide) {
    // The device makes its table with the first pipeline that divides.
    ASSERT_TRUE(pipeline({.name = "d", .dividesIntegers = true}));
    ZVKBuffer* const table = Device::of(device()).fastIntegerDivideBuffer();
    ASSERT_TRUE(table);
    for (const bool inherits : {false, true}) {
        SCOPED_TRACE(inherits ? "inheriting the pipeline" : "setting their own pipelines");
        const auto buffer = commands(inherits, false, 4);
        begin();
        const ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*_encoder).context();
        const NVXResourceList& kept = *context.common.apiResourceList;
        _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        EXPECT_TRUE(kept.contains(buffer.get()));
        EXPECT_EQ(kept.contains(table), !inherits);
        EXPECT_EQ(context.driverTable.buffers.address(37), inherits ? 0 : table->gpuAddress());
        finish();
    }
}

// Commands that inherit the pipeline state have no program of their own to run: with no pipeline bound the execution
// is refused and reported, in both range forms, and the pass holds only the dispatch before it.
TEST_F(ComputeIndirectExecution, CommandsThatInheritThePipelineWithNoneBoundAreReportedAndNotExecuted) {
    const auto buffer = commands(true, false, 4);
    const auto range = newBuffer();
    Platform::startRecordingEvents();
    begin();
    dispatch(1);
    _encoder->setComputePipelineState(nullptr);
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
    _encoder->executeCommandsInBuffer(buffer.get(), range.get(), 0);
    const Testing::Submission submission = finish();
    EXPECT_THAT(kinds(submission.commands.at(0)),
                ElementsAre(RecordKind::Launch, RecordKind::Barrier, RecordKind::End));
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports)
        EXPECT_THAT(report.message, ::testing::HasSubstr("no compute pipeline is bound; nothing is executed"));
}

// A coalesced encoder goes on in the pass of the one before, whose pipeline stays behind in the context (or a progress
// marker's, with execution status): the new encoder has bound none of its own. Commands that inherit the pipeline state
// are refused there as in a fresh encoder, and run once the new encoder sets a pipeline.
TEST_F(ComputeIndirectExecution, ACoalescedEncoderInheritsNoPipelineFromTheEncoderBefore) {
    const auto buffer = commands(true, false, 4);
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent})
        for (const bool setsPipeline : {false, true}) {
            SCOPED_TRACE(testing::Message() << "concurrent " << (type == NVXDispatchType::Concurrent)
                                            << ", sets a pipeline " << setsPipeline);
            Platform::startRecordingEvents();
            begin(type);
            dispatch(1);
            _encoder->endEncoding();
            _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(type, 0);
            if (setsPipeline) _encoder->setComputePipelineState(_kernel.get());
            _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
            const Testing::Submission submission = finish();
            ASSERT_EQ(submission.commands.size(), 1u) << "the encoders are coalesced";
            const std::vector<RecordKind> all = kinds(submission.commands[0]);
            EXPECT_EQ(std::count(all.begin(), all.end(), RecordKind::ExecutionState), setsPipeline ? 1 : 0);
            EXPECT_EQ(std::count(all.begin(), all.end(), RecordKind::Launch), setsPipeline ? 2 : 1)
                << "the first encoder's dispatch, and the patch program of an execution";
            const auto reports = Platform::takeRecordedEvents().failureReports;
            ASSERT_EQ(reports.size(), setsPipeline ? 0u : 1u);
            if (!setsPipeline) {
                EXPECT_THAT(reports[0].message,
                            ::testing::HasSubstr("no compute pipeline is bound; nothing is executed"));
            }
        }
}

// An indirect command buffer in a group is reported as the group's where it runs, though the command reaches only its
// backing buffer, which the patch program writes.
TEST_F(ComputeIndirectExecution, AGroupedBufferIsReportedWhereItRuns) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXIndirectCommandBuffer> grouped = commands();
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    _commandBuffer = queue()->commandBuffer();
    _commandBuffer->setResourceGroups(std::array{group.get()});
    _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, 0);
    _encoder->setComputePipelineState(_kernel.get());
    _encoder->executeCommandsInBuffer(grouped.get(), NVXRange{0, 4});
    const Testing::Submission submission = finish();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.resourceGroups.size(), 1u);
    std::vector<uint64_t> starts;
    for (const auto& range : command.writeRanges) starts.push_back(range.at<uint64_t>(0));
    auto& backing = static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*grouped).backingBuffer();
    EXPECT_THAT(starts, ElementsAre(backing.kervoResource()._res.gpuAddress));
}

// An execution that a full list sends to the next command takes its groups along, whether the group holds the indirect
// command buffer or a buffer that its commands inherit: only a command that calls into the commands reports it.
TEST_F(ComputeIndirectExecution, TheGroupGoesWithTheCommandThatRunsTheExecution) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXIndirectCommandBuffer> plain = commands();
    const Ref<NVXIndirectCommandBuffer> inheriting = commands(false, true);
    const auto inherited = newBuffer();
    const auto ranges = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(ranges->contents())[0] = {0, 4};
    std::vector<Ref<NVXBuffer>> used;
    for (int i = 0; i < 8; ++i) used.push_back(newBuffer());
    for (const bool inherits : {false, true}) {
        NVXResource* const member = inherits ? static_cast<NVXResource*>(inherited.get()) : plain.get();
        NVXIndirectCommandBuffer* const buffer = inherits ? inheriting.get() : plain.get();
        const Ref<NVXResourceGroup> group = device().newResourceGroupFromResources(std::array{member});
        ASSERT_TRUE(group);
        for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
            size_t running = 0;
            for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
                SCOPED_TRACE(testing::Message() << "inherits " << inherits << " type " << static_cast<int>(type)
                                                << " setting " << setting);
                applyPressure(setting);
                _commandBuffer = queue()->commandBuffer();
                _commandBuffer->setResourceGroups(std::array{group.get()});
                _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(type, 0);
                _encoder->setComputePipelineState(_kernel.get());
                _encoder->setBuffer(inherited.get(), 0, 3);
                for (int round = 0; round < 2; ++round) {
                    for (const auto& b : used) _encoder->useResource(b.get(), NVXResourceUsage::Read);
                    dispatch(1);
                    if (round == 0) {
                        _encoder->executeCommandsInBuffer(buffer, NVXRange{0, 4});
                    } else {
                        _encoder->executeCommandsInBuffer(buffer, ranges.get(), 0);
                    }
                }
                const Testing::Submission submission = finish();
                for (const Testing::Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    const bool runs = !of(command, RecordKind::ExecutionState).empty();
                    running += runs;
                    EXPECT_EQ(command.resourceGroups.size(), runs ? 1u : 0u);
                }
            }
            EXPECT_GT(running, kPressureSettings / 2);
        }
    }
}

// A word of the encoder's own stream that stands between the work before it and the work after it ends the segment of
// the executions before it, as a barrier does: the driver programs of an execution after it run behind it, and not at
// the placeholder ahead of it, where a range program would read a range that the work before the word may still write.
// On hardware substreams the same holds for the select word, after which the patch program must run on the substream
// that calls into the commands, for a wait for the other substream's progress and for the join of both. Each control
// word of a one-L2 part.
TEST_F(ComputeIndirectExecution, AnOrderingWordEndsTheSegmentOfTheExecutionsBeforeIt) {
    using Write = std::function<void(NVXComputeCommandEncoder&)>;
    const auto control = [](void (NVXComputeCommandEncoder::*call)()) {
        return [call](NVXComputeCommandEncoder& encoder) { (encoder.*call)(); };
    };
    struct Between {
        const char* call;
        uint32_t substreams;
        Write write;
        uint32_t word;
    };
    const Between cases[] = {
        {"reinterpretation flush", 0, control(&NVXComputeCommandEncoder::insertCompressedTextureReinterpretationFlush),
         0x6000017C},
        {"wait and flush", 0, control(&NVXComputeCommandEncoder::dispatchWaitFlush), 0x60000080},
        {"flush and invalidate", 0, control(&NVXComputeCommandEncoder::dispatchFlushInvalidate), 0x60200060},
        {"flush", 0, control(&NVXComputeCommandEncoder::dispatchFlushOnly), 0x60000040},
        {"invalidate", 0, control(&NVXComputeCommandEncoder::dispatchInvalidateOnly), 0x60000020},
        {"fence", 0, control(&NVXComputeCommandEncoder::dispatchFenceOnly), 0x60000100},
        {"select", 2, [](NVXComputeCommandEncoder& encoder) { encoder.setSubstream(1); }, 0xA0000002},
        {"wait for progress", 2, [](NVXComputeCommandEncoder& encoder) { encoder.waitForProgress(7); }, 0x60280200},
        // The 256th signal of a substream joins both first.
        {"join", 2,
         [](NVXComputeCommandEncoder& encoder) {
             for (uint32_t marker = 0; marker < 256; ++marker) encoder.signalProgress(marker);
         },
         0x60000300},
    };
    const auto buffer = commands();
    for (const Between& between : cases) {
        SCOPED_TRACE(between.call);
        _commandBuffer = queue()->commandBuffer();
        _encoder =
            _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, between.substreams);
        _encoder->setComputePipelineState(_kernel.get());
        if (between.substreams) {
            // A signal of substream 1's, for the wait.
            _encoder->setSubstream(1);
            _encoder->signalProgress(7);
            _encoder->setSubstream(0);
        }
        _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
        between.write(*_encoder);
        _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{4, 3});
        const Testing::Submission submission = finish();
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];

        // As the GPU reaches them: the first patch program and its call, the word, then the second patch program and
        // its call.
        std::vector<std::string> reached;
        for (size_t i = 0; i < command.stream.records.size(); ++i) {
            const Testing::StreamRecord& record = command.stream.records[i];
            if (record.kind == RecordKind::IndirectCall) {
                reached.push_back("call");
            } else if (record.kind != RecordKind::Launch && record.words.at(0) == between.word && !reached.empty()) {
                reached.push_back("word");
            }
            for (const Testing::Launch& launch : command.stream.launches) {
                if (launch.record == i) reached.push_back("patch " + std::to_string(launch.grid[0]));
            }
        }
        EXPECT_THAT(reached, ElementsAre("patch 1", "call", "word", "patch 3", "call"));
    }
}

// The second of two coalesced concurrent encoders executes commands that the first wrote: the barrier between them
// stays, so that neither the patch program nor the call reaches the commands before the writer is done. Without the
// write, nothing else orders the two and the barrier is elided.
TEST_F(ComputeIndirectExecution, TheBarrierBeforeAContinuedEncoderStaysWhenItExecutesCommandsTheFirstWrote) {
    const auto buffer = commands();
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written);
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 0);
        _encoder->setComputePipelineState(_kernel.get());
        if (written) _encoder->useResource(buffer.get(), NVXResourceUsage::Write);
        dispatch(2);
        _encoder->endEncoding();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 0);
        _encoder->setComputePipelineState(_kernel.get());
        _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        const Testing::Submission submission = finish();
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];

        // As the GPU reaches them, from the writer's launch to the patch program's.
        std::vector<uint32_t> between;
        bool afterWriter = false;
        for (size_t i = 0; i < command.stream.records.size(); ++i) {
            const Testing::StreamRecord& record = command.stream.records[i];
            if (record.kind == RecordKind::Launch) {
                const auto launch = std::ranges::find(command.stream.launches, i, &Testing::Launch::record);
                ASSERT_NE(launch, command.stream.launches.end());
                if (launch->grid[0] == 64) afterWriter = true;
                if (launch->grid[0] == 2) break;
            } else if (afterWriter && record.kind == RecordKind::Barrier) {
                between.push_back(record.words.at(0));
            }
        }
        ASSERT_TRUE(afterWriter);
        if (written) {
            EXPECT_THAT(between, ::testing::Contains(0x60000160u));
        } else {
            EXPECT_THAT(between, ::testing::Not(::testing::Contains(0x60000160u)));
        }
    }
}

// Commands that inherit the encoder's buffers may write them, unless they also inherit its pipeline and it only reads
// the slot: the barrier before a continued encoder that reads such a buffer stays. Commands that run the bound pipeline
// list what it writes as written; those with pipelines of their own list what they inherit as read.
TEST_F(ComputeIndirectExecution, TheBarrierBeforeAContinuedEncoderStaysWhereInheritingCommandsMayWriteWhatItReads) {
    const auto writer = pipeline({.name = "writer", .buffers = {{.index = 0, .written = true}}});
    const auto reader = pipeline({.name = "reader", .buffers = {{.index = 0}}});
    const auto shared = newBuffer();
    struct Row {
        bool inheritsPipeline;
        NVXComputePipelineState* bound;
        size_t barriers;
        uint32_t usage;  // of the buffer in the command's list and its group record
    };
    for (const Row& row :
         {Row{false, reader.get(), 1, ResourceUsage::kRead}, Row{true, writer.get(), 1, ResourceUsage::kReadWrite},
          Row{true, reader.get(), 0, ResourceUsage::kRead}}) {
        SCOPED_TRACE(testing::Message() << "inherits pipeline " << row.inheritsPipeline << ", bound "
                                        << (row.bound == writer.get() ? "writer" : "reader"));
        const auto buffer = commands(row.inheritsPipeline, true);
        _commandBuffer = queue()->commandBuffer();
        for (const bool executes : {true, false}) {
            _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 0);
            _encoder->setComputePipelineState(executes ? row.bound : reader.get());
            _encoder->setBuffer(shared.get(), 0, 0);
            if (executes) {
                _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
                _encoder->endEncoding();
            }
        }
        dispatch(2);
        const Testing::Submission submission = finish();
        ASSERT_EQ(submission.commands.size(), 1u);
        size_t barriers = 0;
        for (const Testing::StreamRecord& record : of(submission.commands[0], RecordKind::Barrier))
            barriers += record.words == std::vector{0x60000160u};
        EXPECT_EQ(barriers, row.barriers);
        EXPECT_EQ(submission.commands[0].usageOf(shared->gpuAddress()), row.usage);
        // The command reports a written range of the buffer where it lists it written.
        const auto writtenRanges = std::ranges::count_if(submission.commands[0].writeRanges, [&](const auto& range) {
            return range.template at<uint64_t>(0) == shared->gpuAddress();
        });
        EXPECT_EQ(writtenRanges, row.usage == ResourceUsage::kReadWrite ? 1 : 0);
    }
}

// Commands that inherit the pipeline continue from the encoder's state-load program into the bound variant's own
// program for indirect execution: the branch 0xC080, then the program address with bit 0 cleared, in two halves.
TEST_F(ComputeIndirectExecution, AnInheritedPipelinesProgramFollowsTheEncodersState) {
    NVXComputePipelineDescriptor descriptor;
    descriptor.computeFunction = device().newLibraryWithDescription({{{.name = "k"}}})->newFunctionWithName("k");
    descriptor.supportIndirectCommandBuffers = true;
    Ref<NVXError> error;
    _kernel = device().newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    ASSERT_TRUE(_kernel);
    const Heap::Allocation& own =
        ZVKW9XFamilyComputePipeline::implOf(*_kernel).getComputeVariant().stateLoad().executeIndirect.program;
    ASSERT_TRUE(own);
    const uint64_t address = own.gpuAddress();
    const auto buffer = commands(true, false);
    begin();
    _encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
    const Testing::Submission submission = finish();
    const Testing::Command& command = submission.commands.at(0);

    // The pipeline record and the driver snapshot, then the branch.
    const Testing::Record program = submission.read(of(command, RecordKind::ExecutionState).at(0).target, 40);
    EXPECT_EQ(program.at<uint8_t>(1), 0xA1);
    EXPECT_EQ(program.at<uint8_t>(17), 0x91);
    EXPECT_THAT((std::vector<uint16_t>{program.at<uint16_t>(32), program.at<uint16_t>(34), program.at<uint16_t>(36)}),
                ElementsAre(0xC080, (address & 0xFFFF) & ~1u, (address >> 16) & 0xFFFF));
}
}  // namespace
}  // namespace ZVK

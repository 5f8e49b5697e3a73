// Compute encoders for profilers: the ring of program records, and the program address table.
#include <nuvra/indirect_command_buffer.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "hardware/zvka_compute_command.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "programs/zvka_compute_variant.h"
#include "support/zvks_bytes.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace {

using namespace Testing;
using testing::ElementsAre;

struct ProgramRecord {
    uint32_t first, second;
    uint64_t start, end;
};

class SampledComputeEncoderTest : public ComputeFixture {
protected:
    Ref<NVXComputeCommandEncoder> beginSampled(uint32_t capacity) {
        ring.assign(capacity * 24, 0xEE);
        commandBuffer = queue()->commandBuffer();
        Ref<NVXComputeCommandEncoder> encoder =
            commandBuffer->sampledComputeCommandEncoderWithProgramInfoBuffer({ring.data(), capacity});
        EXPECT_TRUE(encoder);
        return encoder;
    }
    ProgramRecord recordAt(size_t slot) const {
        const uint8_t* at = ring.data() + slot * 24;
        return {ZVK::loadUnaligned<uint32_t>(at), ZVK::loadUnaligned<uint32_t>(at + 4),
                ZVK::loadUnaligned<uint64_t>(at + 8), ZVK::loadUnaligned<uint64_t>(at + 16)};
    }
    static ZVK::BufferView codeOf(const NVXComputePipelineState& pipeline) {
        return ZVKW9XFamilyComputePipeline::implOf(pipeline).getComputeVariant().code();
    }

    // A captured pass of the fourth generation, with `residency` (if any) in use, and what its commit submitted.
    struct Captured {
        _NVXProgramAddressTable table;
        Submission submission;
    };
    template <class Encode>
    Captured commitCaptured4(NVXResidencySet* residency, Encode encode) {
        allocator4 = device().newCommandAllocator();
        commandBuffer4 = device().newCommandBuffer();
        commandBuffer4->beginCommandBufferWithAllocator(allocator4.get());
        if (residency) commandBuffer4->useResidencySet(residency);
        const Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer4->sampledComputeCommandEncoder();
        EXPECT_TRUE(encoder);
        if (!encoder) return {};
        encode(*encoder);
        Captured captured{
            dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable()};
        commandBuffer4->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer4.get()});
        captured.submission = takeSubmission();
        return captured;
    }

    // Three passes, each a sampled dispatch of one program committed on `commandBuffer(pass)` while the work of the
    // passes before is pending, with its encoder let go and `afterCommit(pass)` called after the commit: each pass's
    // copy has code memory of its own.
    template <class CommandBufferOf, class AfterCommit>
    void expectEachFourthGenerationCopyToOutliveItsEncoder(CommandBufferOf commandBufferOf, AfterCommit afterCommit) {
        const auto program = pipeline();
        kernel().holdCompletions(true);
        const Ref<NVX4CommandQueue> queue4 = device().newNVX4CommandQueue();
        std::set<uint64_t> copies;
        for (int pass = 0; pass < 3; ++pass) {
            NVX4CommandBuffer& pending = commandBufferOf(pass);
            Ref<NVX4ComputeCommandEncoder> encoder = pending.sampledComputeCommandEncoder();
            ASSERT_TRUE(encoder);
            encoder->setComputePipelineState(program.get());
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            const _NVXProgramAddressTable table =
                dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
            ASSERT_EQ(table.perInvocationMappings.size(), 1u);
            ASSERT_FALSE(table.perInvocationMappings[0].empty());
            copies.insert(table.perInvocationMappings[0][0].mappedAddress);
            pending.endCommandBuffer();
            queue4->commit(std::array{&pending});
            encoder.reset();
            afterCommit(pass);
        }
        kernel().holdCompletions(false);
        for (const Submission& submission : takeSubmissions()) EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(copies.size(), 3u) << "a copy took the code of a launch that is still pending";
    }

    // One capturing pass of `type` under pressure `setting`, and its commit: `kernel` with a buffer of its own at index
    // 0, then `encode`; the pressure is lifted after. Without an encoder the pass was refused and nothing encoded.
    struct PassUnderPressure {
        Ref<NVXComputeCommandEncoder> encoder;
        Ref<NVXBuffer> buffer;
        Submission submission;
    };
    template <class Encode>
    PassUnderPressure commitCapturedUnderPressure(NVXDispatchType type, uint32_t setting,
                                                  NVXComputePipelineState& kernel, Encode encode) {
        ring.assign(8 * 24, 0);
        commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
        applyPressure(setting);
        testing::internal::CaptureStderr();
        PassUnderPressure pass{
            commandBuffer->sampledComputeCommandEncoderWithDispatchType(type, {ring.data(), 8}), newBuffer(), {}};
        if (pass.encoder) {
            pass.encoder->setComputePipelineState(&kernel);
            pass.encoder->setBuffer(pass.buffer.get(), 0, 0);
            encode(*pass.encoder);
            pass.encoder->endEncoding();
        }
        pass.submission = commit(commandBuffer);
        (void)testing::internal::GetCapturedStderr();
        shrinkResourceList(64);
        failPooledBuffer(0);
        return pass;
    }

    std::vector<uint8_t> ring;
    Ref<NVXCommandBuffer> commandBuffer;
    // The fourth-generation command buffer and its memory stay while the submission's memory is read.
    Ref<NVX4CommandAllocator> allocator4;
    Ref<NVX4CommandBuffer> commandBuffer4;
};

TEST_F(SampledComputeEncoderTest, EachDispatchWritesARecordIntoTheRing) {
    const auto kernel = pipeline();
    const Ref<NVXComputeCommandEncoder> encoder = beginSampled(2);
    encoder->setComputePipelineState(kernel.get());
    for (int dispatch = 0; dispatch < 3; ++dispatch) encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    encoder->dispatchThreadgroups({1, 1, 1}, {4096, 1, 1});  // too large a threadgroup: no dispatch, no record
    encoder->endEncoding();
    EXPECT_EQ(commit(commandBuffer).launches().size(), 3u);

    // The third has overwritten the first.
    const ProgramRecord third = recordAt(0), second = recordAt(1);
    EXPECT_EQ(third.first & 0xFF, 3u);
    EXPECT_EQ(third.first, second.first) << "both name the encoder";
    EXPECT_EQ(third.second, 2u);
    EXPECT_EQ(second.second, 1u);
    const ZVK::BufferView code = codeOf(*kernel);
    EXPECT_EQ(third.start, code.gpuAddress);
    EXPECT_EQ(third.end, code.gpuAddress + code.size);
}

// A threadgroup whose thread count 64 bits cannot hold is above every limit: not a threadgroup of 0 threads.
TEST_F(SampledComputeEncoderTest, AThreadgroupWhoseCountWrapsIsRefusedWithoutARecord) {
    const auto kernel = pipeline();
    const Ref<NVXComputeCommandEncoder> encoder = beginSampled(1);
    encoder->setComputePipelineState(kernel.get());
    constexpr uint64_t kHalf = uint64_t{1} << 32;
    encoder->dispatchThreadgroups({1, 1, 1}, {kHalf, kHalf, 1});
    encoder->dispatchThreads({64, 1, 1}, {kHalf, 1, kHalf});
    encoder->endEncoding();
    EXPECT_TRUE(commit(commandBuffer).launches().empty());
    EXPECT_EQ(recordAt(0).first, 0xEEEEEEEEu) << "no record";
}

// A grid whose threadgroups or threads pass their 32-bit words would run only the low bits: it encodes nothing.
TEST_F(SampledComputeEncoderTest, AGridPastItsWordsIsDroppedWithoutARecord) {
    const auto kernel = pipeline();
    const Ref<NVXComputeCommandEncoder> encoder = beginSampled(1);
    encoder->setComputePipelineState(kernel.get());
    constexpr uint64_t kPastWord = uint64_t{1} << 32;
    encoder->dispatchThreadgroups({kPastWord + 2, 1, 1}, {32, 1, 1});
    encoder->dispatchThreadgroups({1, kPastWord / 32, 1}, {1, 32, 1});
    encoder->dispatchThreads({1, 1, kPastWord + 1}, {1, 1, 32});
    encoder->endEncoding();
    EXPECT_TRUE(commit(commandBuffer).launches().empty());
    EXPECT_EQ(recordAt(0).first, 0xEEEEEEEEu) << "no record";
}

// As in the plain encoder, a threadgroup with an extent of 0 is reported and ignored, in every dispatch form that
// names one.
TEST_F(SampledComputeEncoderTest, AnEmptyThreadgroupIsReportedAndIgnoredWithoutARecord) {
    const auto kernel = pipeline();
    const auto arguments = device().newBufferWithLength(64, {});
    const Ref<NVXComputeCommandEncoder> encoder = beginSampled(1);
    encoder->setComputePipelineState(kernel.get());
    Platform::startRecordingEvents();
    encoder->dispatchThreadgroups({2, 1, 1}, {0, 1, 1});
    encoder->dispatchThreads({64, 1, 1}, {32, 0, 1});
    encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 0});
    encoder->endEncoding();
    EXPECT_TRUE(commit(commandBuffer).launches().empty());
    EXPECT_EQ(recordAt(0).first, 0xEEEEEEEEu) << "no record";
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& report : reports) EXPECT_THAT(report.message, testing::HasSubstr("extent of 0"));
}

// As in the plain encoder, an indirect dispatch whose arguments do not lie wholly within their buffer dispatches
// nothing, in both indirect forms.
TEST_F(SampledComputeEncoderTest, AnIndirectDispatchWhoseArgumentsLiePastItsBufferTakesNoRecord) {
    const auto kernel = pipeline();
    const auto arguments = device().newBufferWithLength(64, {});
    const Ref<NVXComputeCommandEncoder> encoder = beginSampled(1);
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 56, {32, 1, 1});
    encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), 48);
    encoder->endEncoding();
    EXPECT_TRUE(commit(commandBuffer).launches().empty());
    EXPECT_EQ(recordAt(0).first, 0xEEEEEEEEu) << "no record";
}

TEST_F(SampledComputeEncoderTest, ARingWithNoRoomTakesNoRecords) {
    const auto kernel = pipeline();
    for (const NVXProgramInfoBuffer empty : {NVXProgramInfoBuffer{nullptr, 4}, NVXProgramInfoBuffer{ring.data(), 0}}) {
        commandBuffer = queue()->commandBuffer();
        const Ref<NVXComputeCommandEncoder> encoder =
            commandBuffer->sampledComputeCommandEncoderWithProgramInfoBuffer(empty);
        ASSERT_TRUE(encoder);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->dispatchThreads({64, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        EXPECT_EQ(commit(commandBuffer).launches().size(), 2u) << "the dispatches are encoded all the same";
    }
}

TEST_F(SampledComputeEncoderTest, EncodersTakeSuccessiveIdentifiers) {
    const auto kernel = pipeline();
    std::vector<uint32_t> identifiers;
    for (int encoderIndex = 0; encoderIndex < 2; ++encoderIndex) {
        const Ref<NVXComputeCommandEncoder> encoder = beginSampled(1);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreads({64, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        commit(commandBuffer);
        identifiers.push_back(recordAt(0).first >> 8);
    }
    EXPECT_EQ(identifiers[1], (identifiers[0] + 1) & 0xFFFFFF);
}

// While the device has a shader sample buffer mapped, a record names the dispatch in its first word and the encoder, by
// its trace identifier, in its second; such an encoder takes no number from the device's counter.
TEST_F(SampledComputeEncoderTest, WithTheSampleBufferMappedTheRecordsNameTheEncoderByItsTraceIdentifier) {
    const auto kernel = pipeline();
    const auto sampleTwoDispatches = [&] {
        const Ref<NVXComputeCommandEncoder> encoder = beginSampled(2);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->dispatchThreads({64, 1, 1}, {32, 1, 1});
        const auto trace =
            static_cast<uint32_t>(static_cast<ZVKW9XFamilyComputeContext&>(*encoder).globalTraceObjectID());
        encoder->endEncoding();
        commit(commandBuffer);
        return trace;
    };
    sampleTwoDispatches();
    const uint32_t before = recordAt(0).first >> 8;

    std::vector<uint64_t> samples(64);
    ASSERT_TRUE(device().mapShaderSampleBufferWithBuffer(samples.data(), 0, 8 * samples.size()));
    const uint32_t trace = sampleTwoDispatches();
    device().unmapShaderSampleBuffer();
    EXPECT_EQ(std::pair(recordAt(0).first, recordAt(0).second), std::pair(0x003u, trace));
    EXPECT_EQ(std::pair(recordAt(1).first, recordAt(1).second), std::pair(0x103u, trace));

    sampleTwoDispatches();
    EXPECT_EQ(recordAt(0).first, ((before + 1) & 0xFFFFFF) << 8 | 3);
    EXPECT_EQ(recordAt(1).second, 1u);
}

// The fourth generation's sampled encoder writes no records, so it takes no sampling identifier: its commands name
// it by its trace identifier, and the next classic sampled encoder takes the identifier after the one before. They
// are still a sampled encoder's commands.
TEST_F(SampledComputeEncoderTest, AFourthGenerationSampledEncoderTakesNoIdentifierButMarksItsCommandsSampled) {
    const auto kernel = pipeline();
    const auto classicIdentifier = [&] {
        const Ref<NVXComputeCommandEncoder> encoder = beginSampled(1);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreads({64, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        commit(commandBuffer);
        return recordAt(0).first >> 8;
    };
    const uint32_t before = classicIdentifier();
    uint64_t traceID = 0;
    const auto [table, submission] = commitCaptured4(nullptr, [&](NVX4ComputeCommandEncoder& encoder) {
        traceID = dynamic_cast<const KervoDeviceChild&>(encoder).globalTraceObjectID();
        encoder.setComputePipelineState(kernel.get());
        encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    });
    EXPECT_EQ(classicIdentifier(), (before + 1) & 0xFFFFFF);
    ASSERT_FALSE(submission.commands.empty());
    for (const Command& command : submission.commands) {
        const auto identity = command.body.at<ZVK::EncoderIdentityRec>(offsetof(ZVK::ZVKComputeCommandRec, encoder));
        EXPECT_EQ(identity.traceID, static_cast<uint32_t>(traceID));
        EXPECT_EQ(identity.sampled, 1);
    }
}

TEST_F(SampledComputeEncoderTest, FourthGenerationDispatchesRunCopiesOfTheirProgram) {
    const auto kernel = pipeline();
    const auto [table, submission] = commitCaptured4(nullptr, [&](NVX4ComputeCommandEncoder& encoder) {
        encoder.setComputePipelineState(kernel.get());
        encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    });

    ASSERT_EQ(table.perInvocationMappings.size(), 2u);
    std::vector<uint64_t> programs;
    for (const NVXMappedBinaries& invocation : table.perInvocationMappings) {
        ASSERT_FALSE(invocation.empty());
        EXPECT_EQ(invocation[0].type, "compute");
        programs.push_back(invocation[0].mappedAddress);
    }
    const ZVK::BufferView original = codeOf(*kernel);
    EXPECT_NE(programs[0], programs[1]);
    EXPECT_NE(programs[0], original.gpuAddress);
    EXPECT_NE(programs[1], original.gpuAddress);
    EXPECT_EQ(submission.launches().size(), 2u);
}

// The shaping kernel that the pass keeps for indirect dispatches is filed under its own label, and the dispatches
// after it under the compute one again.
TEST_F(SampledComputeEncoderTest, TheShapingKernelIsCapturedUnderItsOwnLabel) {
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    const auto arguments = newBuffer();
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(arguments.get());
    residency->commit();
    const Captured captured = commitCaptured4(residency.get(), [&](NVX4ComputeCommandEncoder& encoder) {
        encoder.setComputePipelineState(kernel.get());
        encoder.dispatchThreadgroupsWithIndirectBuffer(arguments->gpuAddress(), {4, 4, 1});
        encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    });
    const _NVXProgramAddressTable& table = captured.table;
    const Submission& submission = captured.submission;
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(submission.launches().size(), 3u);

    const auto typesOf = [](const NVXMappedBinaries& entries) {
        std::vector<std::string> types;
        for (const auto& entry : entries) types.push_back(entry.type);
        return types;
    };
    // The pass opens the kernel's batch before any dispatch.
    EXPECT_THAT(typesOf(table.encoderMappings), ElementsAre("compute", "driver-tg-opt-sl"));
    ASSERT_EQ(table.perInvocationMappings.size(), 2u);
    for (const NVXMappedBinaries& invocation : table.perInvocationMappings)
        EXPECT_THAT(typesOf(invocation), ElementsAre("compute", "compute-sl"));
    const auto binariesUnder = [&](const std::string& key) {
        const auto found = table.internalMappings.find(key);
        return found == table.internalMappings.end() ? size_t{0} : found->second.size();
    };
    EXPECT_EQ(binariesUnder("driver-tg-opt"), 1u);
    EXPECT_EQ(binariesUnder("driver-tg-opt-sl"), 1u);
    EXPECT_GE(binariesUnder("compute-sl"), 2u) << "the two state loads of the kernel's dispatches";
}

// While program addresses are captured each dispatch runs a copy of its pipeline, whose function tables are copies in
// a pool of the copy's own, at the same indices: the kernel finds its tables through that pool, so it calls the
// copied functions and the pool is listed with the command.
TEST_F(SampledComputeEncoderTest, EachCapturedDispatchFindsItsCopysFunctionTables) {
    constexpr uint32_t kDriverUsage = 128;
    const auto kernel = pipeline({.name = "k", .callsFunctionPointers = true});
    const auto table = kernel->newVisibleFunctionTableWithDescriptor({.functionCount = 2});
    ASSERT_TRUE(table);
    const uint64_t index = table->resourceIndex();
    const uint64_t source = table->kervoResource()._res.mappedGPUAddress;

    ring.assign(8 * 24, 0);
    commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
    const Ref<NVXComputeCommandEncoder> encoder =
        commandBuffer->sampledComputeCommandEncoderWithProgramInfoBuffer({ring.data(), 8});
    ASSERT_TRUE(encoder);
    encoder->setComputePipelineState(kernel.get());
    encoder->setVisibleFunctionTable(table.get(), 0);
    const ZVK::ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
    std::vector<uint64_t> pools;
    for (int dispatch = 0; dispatch < 2; ++dispatch) {
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        pools.push_back(context.driverTable.buffers.address(ZVK::ComputeSlot::kVisibleFunctionTables));
    }
    encoder->endEncoding();
    const Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Command& command = submission.commands[0];

    EXPECT_NE(pools[0], pools[1]) << "each dispatch has a copy of its own";
    for (const uint64_t pool : pools) {
        const uint64_t copy = submission.read(pool + index * 8, 8).at<uint64_t>(0);
        EXPECT_NE(copy, 0u);
        EXPECT_NE(copy, source) << "the kernel would call the functions of the pipeline it was copied from";
        EXPECT_EQ(command.usageOf(pool).value_or(0) & kDriverUsage, kDriverUsage);
        EXPECT_TRUE(command.usageOf(copy).has_value()) << "the copied table is read by the kernel";
    }
}

// The function-table pool that the commands of the command's first execution find in their driver snapshot.
uint64_t poolSeenByTheExecution(const Submission& submission) {
    const StreamRecord state = submission.commands.at(0).stream.recordsOf(RecordKind::ExecutionState).at(0);
    const Record program = submission.read(state.target, 64);
    for (size_t load = 0; load < 4; ++load) {
        if (program.at<uint8_t>(16 * load + 1) != 0x91) continue;
        const uint64_t snapshot =
            uint64_t{program.at<uint32_t>(16 * load + 10)} << 32 | program.at<uint32_t>(16 * load + 2);
        return submission.read(snapshot + (ZVK::ComputeSlot::kVisibleFunctionTables - 35) * 8, 8).at<uint64_t>(0);
    }
    ADD_FAILURE() << "the state load names no driver snapshot";
    return 0;
}

// Indirect commands run no copy of their own. Those that set their own pipelines find their tables through the
// device's pool, also after a dispatch that ran a copy. Those that inherit the pipeline run the bound one: after a
// dispatch that is its copy, whose code reaches the copied tables through the copy's pool; once the application sets
// its pipeline again, that pipeline's tables in the device's pool.
TEST_F(SampledComputeEncoderTest, IndirectCommandsFindTheFunctionTablesOfThePipelineTheyRun) {
    constexpr uint32_t kDriverUsage = 128;
    const auto kernel = pipeline({.name = "k", .callsFunctionPointers = true});
    struct Case {
        const char* what;
        bool inherits, setsAgain, runsTheCopy;
    };
    for (const bool fourth : {false, true}) {
        for (const Case& test : {Case{"own pipelines", false, false, false},
                                 Case{"inherit the copy bound by the dispatch", true, false, true},
                                 Case{"inherit the pipeline set after the dispatch", true, true, false}}) {
            SCOPED_TRACE(testing::Message() << test.what << (fourth ? ", fourth generation" : ", classic"));
            const auto commands = device().newIndirectCommandBufferWithDescriptor(
                {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch,
                 .inheritPipelineState = test.inherits,
                 .maxKernelBufferBindCount = 4},
                4, {});
            ASSERT_TRUE(commands);
            std::vector<ZVK::ChunkInfo> shared(1);
            ZVK::Device::of(device()).statePools().functionTables.addToResourceList(shared, nullptr);
            const uint64_t devicePool = shared[0].gpuAddress;
            ASSERT_NE(devicePool, 0u);

            // The classic context also shows the pool that the dispatch's copy bound.
            std::optional<uint64_t> copysPool;
            const auto encode = [&](auto& encoder, const ZVK::ComputeContext* context) {
                encoder.setComputePipelineState(kernel.get());
                encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                if (context) copysPool = context->driverTable.buffers.address(ZVK::ComputeSlot::kVisibleFunctionTables);
                if (test.setsAgain) encoder.setComputePipelineState(kernel.get());
                encoder.executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
                encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            };
            Submission submission;
            if (fourth) {
                submission = commitCaptured4(nullptr, [&](NVX4ComputeCommandEncoder& encoder) {
                                 encode(encoder, nullptr);
                             }).submission;
            } else {
                ring.assign(8 * 24, 0);
                commandBuffer =
                    device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
                const Ref<NVXComputeCommandEncoder> encoder =
                    commandBuffer->sampledComputeCommandEncoderWithProgramInfoBuffer({ring.data(), 8});
                ASSERT_TRUE(encoder);
                encode(*encoder, &static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context());
                encoder->endEncoding();
                submission = commit(commandBuffer);
                ASSERT_TRUE(copysPool);
                EXPECT_NE(*copysPool, devicePool);
            }
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), 1u);
            const uint64_t seen = poolSeenByTheExecution(submission);
            if (!test.runsTheCopy) {
                EXPECT_EQ(seen, devicePool);
            } else {
                EXPECT_NE(seen, devicePool) << "the copy would call the functions of the pipeline it was copied from";
                if (copysPool) {
                    EXPECT_EQ(seen, *copysPool);
                }
            }
            EXPECT_EQ(submission.commands[0].usageOf(seen).value_or(0) & kDriverUsage, kDriverUsage);
        }
    }
}

// A concurrent pass opens a batch of the threadgroup-shaping kernel whenever it begins, and that kernel runs a copy of
// its own too. A dispatch whose copy is bound when its pass restarts still finds its tables through its copy's pool.
TEST_F(SampledComputeEncoderTest, ADispatchThatRestartsItsPassFindsItsCopysFunctionTables) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}, .callsFunctionPointers = true});
    const auto table = kernel->newVisibleFunctionTableWithDescriptor({.functionCount = 2});
    ASSERT_TRUE(table);
    const uint64_t index = table->resourceIndex();
    const uint64_t source = table->kervoResource()._res.mappedGPUAddress;
    size_t restarted = 0;
    for (uint32_t entries = 1; entries <= 32; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        ring.assign(8 * 24, 0);
        commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
        const Ref<NVXComputeCommandEncoder> encoder =
            commandBuffer->sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, {ring.data(), 8});
        ASSERT_TRUE(encoder);
        encoder->setComputePipelineState(kernel.get());
        encoder->setVisibleFunctionTable(table.get(), 0);
        const ZVK::ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
        std::vector<Ref<NVXBuffer>> buffers;
        std::vector<uint64_t> pools;
        for (int dispatch = 0; dispatch < 3; ++dispatch) {
            encoder->setBuffer(buffers.emplace_back(newBuffer()).get(), 0, 0);
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            pools.push_back(context.driverTable.buffers.address(ZVK::ComputeSlot::kVisibleFunctionTables));
        }
        encoder->endEncoding();
        const Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // Only where every dispatch ran; a command that could not hold one is skipped.
        if (submission.launches().size() != 3) continue;
        if (submission.commands.size() > 1) ++restarted;
        for (const uint64_t pool : pools) {
            const uint64_t copy = submission.read(pool + index * 8, 8).at<uint64_t>(0);
            EXPECT_NE(copy, 0u) << "the kernel finds no table";
            EXPECT_NE(copy, source);
            EXPECT_TRUE(std::ranges::any_of(submission.commands, [&](const Command& command) {
                return !command.isSkipped && command.usageOf(pool) && command.usageOf(copy);
            })) << "no command that runs lists the pool and the copied table";
        }
    }
    EXPECT_GT(restarted, 0u) << "no list size made a dispatch restart its pass";
}

}  // namespace

namespace {

// On a device that splits grids, a sampled dispatch still goes whole, one launch for its one record; the kernel, built
// for split grids, finds the empty split record bound with each dispatch form.
TEST_F(SampledComputeEncoderTest, UnderTheSplitOptionEachDispatchGoesWholeWithAnEmptySplitRecord) {
    Platform::settings().environment["ZVK_COMPUTE_SPLIT_DISPATCH"] = "1";
    constexpr uint32_t kSplitRecordSlot = 55;
    const auto kernel = pipeline();
    const auto arguments = device().newBufferWithLength(64, {});
    const Ref<NVXComputeCommandEncoder> encoder = beginSampled(4);
    encoder->setComputePipelineState(kernel.get());
    ZVK::ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
    const std::pair<const char*, std::function<void()>> forms[] = {
        {"threadgroups",
         [&] {
             encoder->dispatchThreadgroups({4, 200, 1}, {32, 2, 1});
         }},
        {"threads",
         [&] {
             encoder->dispatchThreads({64, 1, 1}, {32, 1, 1});
         }},
        {"indirect threadgroups",
         [&] {
             encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 1});
         }},
        {"indirect threads", [&] { encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), 0); }},
    };
    std::vector<uint64_t> records;
    for (const auto& [name, dispatch] : forms) {
        SCOPED_TRACE(name);
        context.driverTable.buffers.address(kSplitRecordSlot) = 0;
        dispatch();
        records.push_back(context.driverTable.buffers.address(kSplitRecordSlot));
        EXPECT_NE(records.back(), 0u);
    }
    encoder->endEncoding();
    const Submission submission = commit(commandBuffer);
    Platform::settings().environment.erase("ZVK_COMPUTE_SPLIT_DISPATCH");
    ASSERT_EQ(submission.launches().size(), 4u);
    EXPECT_EQ(submission.launches()[0].grid[1], 400u) << "the grid is not cut into bands";
    for (const uint64_t record : records) {
        if (record) {
            EXPECT_EQ(submission.read(record, 8).at<uint64_t>(0), 0u);
        }
    }
}

// A coalesced encoder hands out a table for each of its encoders, and each names every driver program that its own
// dispatches ran: the shaping kernel's code with its state load, not the state load alone.
TEST_F(SampledComputeEncoderTest, EachTableOfACoalescedEncoderNamesTheDriverProgramsItRan) {
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    const auto arguments = newBuffer();
    ring.assign(8 * 24, 0xEE);
    commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
    std::vector<_NVXProgramAddressTable> tables;
    std::vector<Ref<NVXComputeCommandEncoder>> encoders;
    for (int i = 0; i < 2; ++i) {
        encoders.push_back(
            commandBuffer->sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, {ring.data(), 8}));
        NVXComputeCommandEncoder& encoder = *encoders.back();
        encoder.setComputePipelineState(kernel.get());
        encoder.dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {4, 4, 1});
        tables.push_back(
            dynamic_cast<NVXProgramAddressTableSource&>(encoder).endEncodingAndRetrieveProgramAddressTable());
    }
    ASSERT_EQ(encoders[0], encoders[1]) << "coalesced";
    commit(commandBuffer);
    for (const _NVXProgramAddressTable& table : tables) {
        SCOPED_TRACE(&table - tables.data());
        std::map<std::string, size_t> internal;
        for (const auto& [key, list] : table.internalMappings) internal[key] = list.size();
        EXPECT_EQ(internal["driver-tg-opt"], 1u);
        EXPECT_EQ(internal["driver-tg-opt-sl"], 1u);
    }
}

// With execution status each coalesced encoder is followed by a progress marker: the one after the last encoder runs
// at the end, after its table was handed out, and each table names the marker that follows its own encoder.
TEST_F(SampledComputeEncoderTest, EachTableOfACoalescedEncoderNamesTheMarkerThatFollowsIt) {
    const auto kernel = pipeline();
    const uint64_t marker = ZVK::Device::of(device())
                                .driverPipelines()
                                .kernel(ZVK::DriverKernel::ProgressMarker)
                                .getComputeVariant()
                                .uniqueIdentifier();
    ring.assign(8 * 24, 0xEE);
    commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor(
        {.errorOptions = NVXCommandBufferErrorOption::EncoderExecutionStatus, .captureProgramAddressTable = true});
    std::vector<_NVXProgramAddressTable> tables;
    std::vector<Ref<NVXComputeCommandEncoder>> encoders;
    for (int i = 0; i < 2; ++i) {
        encoders.push_back(
            commandBuffer->sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, {ring.data(), 8}));
        encoders.back()->setComputePipelineState(kernel.get());
        encoders.back()->dispatchThreads({64, 1, 1}, {32, 1, 1});
        tables.push_back(
            dynamic_cast<NVXProgramAddressTableSource&>(*encoders.back()).endEncodingAndRetrieveProgramAddressTable());
    }
    ASSERT_EQ(encoders[0], encoders[1]) << "coalesced";
    commit(commandBuffer);
    for (const _NVXProgramAddressTable& table : tables) {
        SCOPED_TRACE(&table - tables.data());
        EXPECT_EQ(
            std::ranges::count(table.encoderMappings, marker, &_NVXProgramAddressTableMappedBinary::binaryUniqueId), 1);
        ASSERT_EQ(table.perInvocationMappings.size(), 1u) << "its own dispatch";
    }
}

// A table asked for after the encoder ended, or a second time, is an empty one with a report, on both generations.
TEST_F(SampledComputeEncoderTest, ATableAskedForAfterTheEndIsEmptyAndReported) {
    const auto kernel = pipeline();
    const auto retrieveAfterEnd = [&](auto& encoder) {
        encoder.setComputePipelineState(kernel.get());
        encoder.dispatchThreads({64, 1, 1}, {32, 1, 1});
        encoder.endEncoding();
        Platform::startRecordingEvents();
        Platform::takeRecordedEvents();  // what came before the end
        auto& source = dynamic_cast<NVXProgramAddressTableSource&>(encoder);
        for (int call = 0; call < 2; ++call) {
            const _NVXProgramAddressTable table = source.endEncodingAndRetrieveProgramAddressTable();
            EXPECT_TRUE(table.encoderMappings.empty());
            EXPECT_TRUE(table.internalMappings.empty());
        }
        const auto reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), 2u);
        for (const auto& report : reports) EXPECT_THAT(report.message, testing::HasSubstr("already been called"));
    };
    {
        SCOPED_TRACE("classic");
        const Ref<NVXComputeCommandEncoder> encoder = beginSampled(1);
        retrieveAfterEnd(*encoder);
    }
    {
        SCOPED_TRACE("fourth generation");
        allocator4 = device().newCommandAllocator();
        commandBuffer4 = device().newCommandBuffer();
        commandBuffer4->beginCommandBufferWithAllocator(allocator4.get());
        const Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer4->sampledComputeCommandEncoder();
        ASSERT_TRUE(encoder);
        retrieveAfterEnd(*encoder);
        commandBuffer4->endCommandBuffer();
    }
}

// Neither the sampled encoder's dispatches nor its execution of a range of indirect commands take a batch range; the
// plain encoder's do.
TEST_F(SampledComputeEncoderTest, ItsDispatchesAndExecutionsTakeNoBatchRange) {
    const auto program = pipeline();
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    ASSERT_TRUE(commands);
    for (const bool sampled : {false, true}) {
        SCOPED_TRACE(sampled ? "sampled" : "plain");
        ring.assign(4 * 24, 0);
        commandBuffer = queue()->commandBuffer();
        const Ref<NVXComputeCommandEncoder> encoder =
            sampled ? commandBuffer->sampledComputeCommandEncoderWithProgramInfoBuffer({ring.data(), 4})
                    : commandBuffer->computeCommandEncoder();
        ASSERT_TRUE(encoder);
        encoder->setComputePipelineState(program.get());
        const std::pair<const char*, std::function<void()>> calls[] = {
            {"dispatch",
             [&] {
                 encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
             }},
            {"execution",
             [&] {
                 encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
             }},
            {"dispatch after the execution", [&] {
                 encoder->dispatchThreads({64, 1, 1}, {32, 1, 1});
             }}};
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            call();
            uint32_t first = 0, last = 0;
            EXPECT_EQ(encoder->commandBatchIdRangeMin(&first, &last), !sampled);
        }
        encoder->endEncoding();
        const Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(submission.launches().size(), 2u + 1u) << "two dispatches and the execution's patch program";
    }
}

// Each captured dispatch's copy of its program keeps its code until the command buffer has completed, whether or not
// the command buffer retains what the application gave it: a copy made for a later command buffer lies elsewhere.
TEST_F(SampledComputeEncoderTest, ACapturedDispatchsCopyOutlivesItsEncoderUntilTheWorkCompletes) {
    const auto program = pipeline();
    const ZVK::BufferView original = codeOf(*program);
    for (const bool retained : {true, false}) {
        SCOPED_TRACE(retained ? "retained references" : "unretained references");
        kernel().holdCompletions(true);
        std::set<uint64_t> copies;
        for (int pass = 0; pass < 3; ++pass) {
            ring.assign(24, 0);
            Ref<NVXCommandBuffer> pending = device().newCommandQueue()->commandBufferWithDescriptor(
                {.retainedReferences = retained, .captureProgramAddressTable = true});
            Ref<NVXComputeCommandEncoder> encoder =
                pending->sampledComputeCommandEncoderWithProgramInfoBuffer({ring.data(), 1});
            ASSERT_TRUE(encoder);
            encoder->setComputePipelineState(program.get());
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            pending->commit();
            copies.insert(recordAt(0).start);
            encoder.reset();
            pending.reset();
        }
        kernel().holdCompletions(false);
        for (const Submission& submission : takeSubmissions()) EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(copies.size(), 3u) << "a copy took the code of a launch that is still pending";
        EXPECT_FALSE(copies.contains(original.gpuAddress));
    }
}

// A command buffer and an allocator of its own for each pass, the command buffer let go after its commit.
TEST_F(SampledComputeEncoderTest, AFourthGenerationCopyOutlivesItsEncoderUntilTheWorkCompletes) {
    std::vector<Ref<NVX4CommandAllocator>> allocators;
    Ref<NVX4CommandBuffer> pending;
    expectEachFourthGenerationCopyToOutliveItsEncoder(
        [&](int) -> NVX4CommandBuffer& {
            allocators.push_back(device().newCommandAllocator());
            pending = device().newCommandBuffer();
            pending->beginCommandBufferWithAllocator(allocators.back().get());
            return *pending;
        },
        [&](int) { pending.reset(); });
}

// The application may let go of the command buffer before it ends the encoder: the end, which asks the command buffer
// for a synchronising pass after an aliased barrier, still finds it.
TEST_F(SampledComputeEncoderTest, AFourthGenerationEncoderOutlivingItsCommandBufferEndsSafely) {
    const auto program = pipeline();
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    Ref<NVX4CommandBuffer> target = device().newCommandBuffer();
    target->beginCommandBufferWithAllocator(allocator.get());
    Ref<NVX4ComputeCommandEncoder> encoder = target->sampledComputeCommandEncoder();
    ASSERT_TRUE(encoder);
    encoder->setComputePipelineState(program.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->barrierAfterStages(NVXStages::Dispatch, NVXStages::Fragment, NVX4VisibilityOptions::ResourceAlias);
    target.reset();
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
    EXPECT_EQ(table.perInvocationMappings.size(), 1u);
    encoder.reset();
    EXPECT_TRUE(takeSubmissions().empty());
}

// One command buffer, begun again on one allocator that is reset while the work of the last beginning is pending.
TEST_F(SampledComputeEncoderTest, AFourthGenerationCopyOutlivesAResetOfItsAllocator) {
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandBuffer> commandBuffer4 = device().newCommandBuffer();
    expectEachFourthGenerationCopyToOutliveItsEncoder(
        [&](int) -> NVX4CommandBuffer& {
            commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
            return *commandBuffer4;
        },
        [&](int) { allocator->reset(); });
}

// A classic encoder that another encoder has ended has nothing left to capture: its table is empty, and the dispatch
// before the end still runs once.
TEST_F(SampledComputeEncoderTest, AClassicTableAskedForAfterTheDeferredEndIsEmpty) {
    const auto kernel = pipeline();
    const Ref<NVXComputeCommandEncoder> encoder = beginSampled(1);
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreads({64, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    commandBuffer->blitCommandEncoder()->endEncoding();
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
    EXPECT_TRUE(table.encoderMappings.empty());
    EXPECT_TRUE(table.internalMappings.empty());
    const Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(submission.launches().size(), 1u);
}

// An execution of indirect commands is one user command, whose array names the copies of the driver programs that it
// enqueued, as any dispatch's does: the patch program for a range known here; for a range in memory the range program,
// the patch program and the shaping kernel that the dispatches after it join, under its own label.
TEST_F(SampledComputeEncoderTest, AnExecutionNamesTheCopiesOfTheDriverProgramsItRan) {
    const auto kernel = pipeline();
    const auto buffer = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(buffer->contents())[0] = {0, 2};
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(buffer.get());
    residency->commit();
    const auto [table, submission] = commitCaptured4(residency.get(), [&](NVX4ComputeCommandEncoder& encoder) {
        encoder.setComputePipelineState(kernel.get());
        encoder.executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
        encoder.executeCommandsInBuffer(commands.get(), buffer->gpuAddress());
    });
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(submission.launches().size(), 3u);

    ZVK::DriverPipelines& driver = ZVK::Device::of(device()).driverPipelines();
    const auto codeOfKernel = [&](ZVK::DriverKernel kernel) {
        return driver.kernel(kernel, ZVK::DriverPipelines::Generation::Next).getComputeVariant().code().gpuAddress;
    };
    const uint64_t patch = codeOfKernel(ZVK::DriverKernel::IndirectPatch);
    const uint64_t range = codeOfKernel(ZVK::DriverKernel::IndirectRange);
    ASSERT_EQ(table.perInvocationMappings.size(), 2u);
    std::vector<size_t> programs;
    std::set<uint64_t> copies;
    for (const NVXMappedBinaries& invocation : table.perInvocationMappings) {
        programs.push_back(0);
        for (const auto& entry : invocation) {
            if (entry.type != "compute") continue;
            ++programs.back();
            copies.insert(entry.mappedAddress);
        }
    }
    EXPECT_THAT(programs, ElementsAre(1u, 3u));
    EXPECT_EQ(copies.size(), 4u) << "each program that runs is a copy of its own";
    EXPECT_FALSE(copies.contains(patch));
    EXPECT_FALSE(copies.contains(range));
}

// Each call of the application is one user command with one array of programs, however many kernels it runs: a blit
// that launches several, a dispatch split into bands, an execution with an empty range.
TEST_F(SampledComputeEncoderTest, EachCallOfTheFourthGenerationEncoderIsOneInvocation) {
    const auto kernel = pipeline();
    const auto buffer = newBuffer(1 << 20);
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 8, {});
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(buffer.get());
    residency->commit();
    const auto [table, submission] = commitCaptured4(residency.get(), [&](NVX4ComputeCommandEncoder& encoder) {
        encoder.setComputePipelineState(kernel.get());
        encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        // Overlapping pieces: several launches.
        encoder.copyFromBuffer(buffer.get(), 0, buffer.get(), 4096, 65536);
        encoder.writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0);
        encoder.executeCommandsInBuffer(commands.get(), NVXRange{0, 0});
        encoder.fillBuffer(buffer.get(), {0, 256}, 1);
        encoder.dispatchThreads({64, 1, 1}, {32, 1, 1});
    });
    EXPECT_THAT(submission.problems, testing::IsEmpty());

    ASSERT_EQ(table.perInvocationMappings.size(), 5u);
    EXPECT_FALSE(table.perInvocationMappings[0].empty());
    EXPECT_FALSE(table.perInvocationMappings[1].empty());
    EXPECT_TRUE(table.perInvocationMappings[2].empty()) << "an empty range runs nothing";
    EXPECT_FALSE(table.perInvocationMappings[3].empty());
    EXPECT_FALSE(table.perInvocationMappings[4].empty());
}

}  // namespace

namespace {

// A coalesced encoder begins its own ring at the first record, but goes on counting the dispatches of the encoder
// that it continues, under the same identifier.
TEST_F(SampledComputeEncoderTest, ACoalescedEncoderBeginsItsRingAndGoesOnCounting) {
    const auto kernel = pipeline();
    std::vector<uint8_t> first(4 * 24, 0xEE), second(4 * 24, 0xEE);
    commandBuffer = queue()->commandBuffer();
    std::vector<Ref<NVXComputeCommandEncoder>> encoders;
    for (std::vector<uint8_t>* records : {&first, &second}) {
        encoders.push_back(
            commandBuffer->sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Serial, {records->data(), 4}));
        encoders.back()->setComputePipelineState(kernel.get());
        encoders.back()->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        if (records == &first) encoders.back()->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoders.back()->endEncoding();
    }
    ASSERT_EQ(encoders[0], encoders[1]) << "coalesced";
    commit(commandBuffer);
    const auto wordAt = [](const std::vector<uint8_t>& records, size_t at) {
        return ZVK::loadUnaligned<uint32_t>(records.data() + at);
    };
    EXPECT_EQ(wordAt(second, 0), wordAt(first, 0)) << "the same kind and identifier";
    EXPECT_EQ(wordAt(first, 4), 0u);
    EXPECT_EQ(wordAt(first, 24 + 4), 1u);
    EXPECT_EQ(wordAt(second, 4), 2u) << "the count goes on";
    EXPECT_EQ(wordAt(second, 24), 0xEEEEEEEEu) << "one record, at the ring's start";
}

// A coalesced encoder that sets no pipeline of its own has nothing to dispatch: none of its dispatch forms launches the
// kernel that the encoder before it left bound, or writes a record into its ring.
TEST_F(SampledComputeEncoderTest, ACoalescedEncoderThatSetsNoPipelineDispatchesAndRecordsNothing) {
    const auto kernel = pipeline();
    const auto arguments = newBuffer();
    const std::function<void(NVXComputeCommandEncoder&)> forms[] = {
        [](NVXComputeCommandEncoder& e) {
            e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        },
        [](NVXComputeCommandEncoder& e) {
            e.dispatchThreads({64, 1, 1}, {32, 1, 1});
        },
        [&](NVXComputeCommandEncoder& e) {
            e.dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 1});
        },
        [&](NVXComputeCommandEncoder& e) { e.dispatchThreadsWithIndirectBuffer(arguments.get(), 0); },
    };
    for (size_t form = 0; form < std::size(forms); ++form) {
        SCOPED_TRACE(form);
        std::vector<uint8_t> first(4 * 24, 0xEE), second(4 * 24, 0xEE);
        commandBuffer = queue()->commandBuffer();
        const auto parked =
            commandBuffer->sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Serial, {first.data(), 4});
        parked->setComputePipelineState(kernel.get());
        parked->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        parked->endEncoding();
        const auto continued =
            commandBuffer->sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Serial, {second.data(), 4});
        ASSERT_EQ(continued, parked) << "coalesced";
        forms[form](*continued);
        continued->endEncoding();
        const Submission submission = commit(commandBuffer);
        EXPECT_EQ(submission.launches().size(), 1u) << "the first encoder's dispatch alone";
        EXPECT_EQ(second, std::vector<uint8_t>(4 * 24, 0xEE)) << "no record";
    }
}

// The byte beside the encoder identifier in each compute command marks a sampled encoder's commands: it says what the
// encoder is, not whether the command buffer captures program addresses.
TEST_F(SampledComputeEncoderTest, OnlyASampledEncoderMarksItsCommandsSampled) {
    const auto kernel = pipeline();
    const struct { bool sampled, captures; } rows[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "sampled " << row.sampled << ", capturing " << row.captures);
        ring.assign(8 * 24, 0);
        commandBuffer =
            device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = row.captures});
        const Ref<NVXComputeCommandEncoder> encoder =
            row.sampled ? commandBuffer->sampledComputeCommandEncoderWithProgramInfoBuffer({ring.data(), 8})
                        : commandBuffer->computeCommandEncoder();
        ASSERT_TRUE(encoder);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Submission submission = commit(commandBuffer);
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(submission.commands[0]
                      .body.at<ZVK::EncoderIdentityRec>(offsetof(ZVK::ZVKComputeCommandRec, encoder))
                      .sampled,
                  row.sampled ? 1 : 0);
    }
}

// A command that could not hold the pass is skipped, and its fences travel in a command of their own: that one says
// what the encoder is too, though the command buffer captures nothing.
TEST_F(SampledComputeEncoderTest, TheFenceCommandOfASampledEncoderIsMarkedSampled) {
    const auto kernel = pipeline();
    const Ref<NVXFence> updated = device().newFence();
    size_t fenceCommandsRun = 0;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        ring.assign(8 * 24, 0);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXComputeCommandEncoder> encoder =
            commandBuffer->sampledComputeCommandEncoderWithProgramInfoBuffer({ring.data(), 8});
        ASSERT_TRUE(encoder);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->updateFence(updated.get());
        encoder->endEncoding();
        const Submission submission = commit(commandBuffer);
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            fenceCommandsRun += command.stream.launches.empty();
            EXPECT_EQ(command.body.at<ZVK::EncoderIdentityRec>(offsetof(ZVK::ZVKComputeCommandRec, encoder)).sampled, 1)
                << "command " << &command - submission.commands.data();
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(fenceCommandsRun, 0u);
}

// A table moved from is left empty and usable, as a moved-from container is, and what is added to it afterwards does
// not reach the table it moved to.
TEST(ProgramAddressTableTest, AMovedFromTableIsEmptyAndStandsAlone) {
    _NVXProgramAddressTableMappedBinary binary;
    binary.binaryUniqueId = 7;
    _NVXProgramAddressTable table;
    table.encoderMappings.get().push_back(binary);
    table.perInvocationMappings.get().emplace_back();
    table.internalMappings["label"];

    _NVXProgramAddressTable constructed = std::move(table);
    _NVXProgramAddressTable assigned;
    assigned = std::move(constructed);
    for (_NVXProgramAddressTable* movedFrom : {&table, &constructed}) {
        EXPECT_TRUE(movedFrom->encoderMappings.empty());
        EXPECT_EQ(movedFrom->perInvocationMappings.size(), 0u);
        EXPECT_EQ(movedFrom->internalMappings.count("label"), 0u);
        movedFrom->encoderMappings.get().push_back({});
    }
    ASSERT_EQ(assigned.encoderMappings.size(), 1u);
    EXPECT_EQ(assigned.encoderMappings.get()[0].binaryUniqueId, 7u);
    EXPECT_EQ(assigned.perInvocationMappings.size(), 1u);
    EXPECT_EQ(assigned.internalMappings.count("label"), 1u);
}

}  // namespace

namespace {

// The copies of the driver programs that a captured execution runs are listed where they run, whatever command the
// execution goes to under pressure.
// A dispatch that even a fresh command has no room for is lost with that command, and no launch runs its copy: its
// invocation's array stays, with no entry for the copy. Under every list size, either generation's table names as many
// copies of the kernel as launches run.
TEST_F(SampledComputeEncoderTest, ACapturedDispatchLostForWantOfRoomNamesNoCopy) {
    NVXFunctionDescription description{.name = "k"};
    for (uint32_t index = 0; index < 8; ++index) description.buffers.push_back({.index = index});
    const auto kernel = pipeline(description);
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t index = 0; index < 8; ++index) buffers.push_back(newBuffer());
    for (const bool isNext : {false, true}) {
        SCOPED_TRACE(isNext ? "fourth generation" : "classic");
        size_t lost = 0;
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries");
            shrinkResourceList(entries);
            testing::internal::CaptureStderr();
            Captured captured;
            if (isNext) {
                captured = commitCaptured4(nullptr, [&](NVX4ComputeCommandEncoder& encoder) {
                    encoder.setComputePipelineState(kernel.get());
                    encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                });
            } else {
                ring.assign(8 * 24, 0);
                commandBuffer =
                    device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
                const Ref<NVXComputeCommandEncoder> encoder =
                    commandBuffer->sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Serial,
                                                                                {ring.data(), 8});
                ASSERT_TRUE(encoder);
                encoder->setComputePipelineState(kernel.get());
                for (uint32_t index = 0; index < 8; ++index) encoder->setBuffer(buffers[index].get(), 0, index);
                encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                captured.table =
                    dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
                captured.submission = commit(commandBuffer);
            }
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(captured.submission.problems, testing::IsEmpty());
            ASSERT_EQ(captured.table.perInvocationMappings.size(), 1u);
            size_t copies = 0;
            for (const auto& mapping : captured.table.perInvocationMappings[0]) copies += mapping.type == "compute";
            const size_t launches = captured.submission.launches().size();
            EXPECT_EQ(copies, launches);
            lost += launches == 0;
        }
        EXPECT_GT(lost, 0u) << "no list size lost the dispatch";
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

TEST_F(SampledComputeEncoderTest, UnderPressureEachExecutionsCopiesAreListedWhereTheyRun) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const Ref<NVXBuffer> range = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[0] = {1, 2};
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(type == NVXDispatchType::Serial ? "serial" : "concurrent");
        size_t ran = 0;
        for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
            SCOPED_TRACE(setting);
            const PassUnderPressure pass =
                commitCapturedUnderPressure(type, setting, *kernel, [&](NVXComputeCommandEncoder& encoder) {
                    encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                    encoder.executeCommandsInBuffer(commands.get(), NVXRange{0, 3});
                    encoder.executeCommandsInBuffer(commands.get(), range.get(), 0);
                    encoder.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                });
            EXPECT_THAT(pass.submission.problems, testing::IsEmpty());
            ran += pass.encoder && pass.submission.launches().size() == 5 ? 1 : 0;
        }
        EXPECT_GT(ran, kPressureSettings / 2) << "too few settings let every execution run";
    }
}

// Under every pressure setting, each dispatch form of a capturing sampled encoder of either dispatch type, with a
// kernel whose indirect dispatches are shaped and one whose are not: the submission reaches only listed memory, and the
// copy that each record names is listed by a command that runs. Each record names a copy of its own dispatch, even one
// that a full list lost: a sample taken in a copy leads back to one dispatch.
TEST_F(SampledComputeEncoderTest, UnderPressureEachRecordedCopyIsListedWhereItRuns) {
    const auto plain = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const auto shaped = pipeline({.name = "s", .buffers = {{.index = 0}}, .allowsThreadgroupSizeOptimization = true});
    const Ref<NVXBuffer> arguments = newBuffer();
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (const auto& kernel : {plain, shaped}) {
            SCOPED_TRACE(std::string(type == NVXDispatchType::Serial ? "serial " : "concurrent ") +
                         (kernel == shaped ? "shaped" : "plain"));
            size_t ran = 0, shapedLaunches = 0;
            for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
                SCOPED_TRACE(setting);
                const PassUnderPressure pass =
                    commitCapturedUnderPressure(type, setting, *kernel, [&](NVXComputeCommandEncoder& encoder) {
                        encoder.dispatchThreadgroups({1, 300, 1}, {32, 1, 1});
                        encoder.dispatchThreads({64, 1, 1}, {32, 1, 1});
                        encoder.dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 1});
                        encoder.dispatchThreadsWithIndirectBuffer(arguments.get(), 16);
                    });
                const Submission& submission = pass.submission;
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                if (pass.encoder) {
                    std::set<uint64_t> copies{codeOf(*kernel).gpuAddress};
                    for (size_t slot = 0; slot < 4; ++slot)
                        EXPECT_TRUE(copies.insert(recordAt(slot).start).second)
                            << "record " << slot << " names the pipeline's code or another dispatch's copy";
                }
                // Only where every dispatch ran; a command that could not hold one is skipped.
                if (!pass.encoder || submission.launches().size() < 4) continue;
                ++ran;
                shapedLaunches += submission.launches().size() - 4;
                for (size_t slot = 0; slot < 4; ++slot) {
                    const uint64_t copy = recordAt(slot).start;
                    EXPECT_NE(copy, codeOf(*kernel).gpuAddress);
                    EXPECT_TRUE(std::ranges::any_of(submission.commands,
                                                    [&](const Command& command) {
                                                        return !command.isSkipped && submission.reaches(command, copy);
                                                    }))
                        << "record " << slot << ": no command that runs lists the copy it names";
                }
            }
            EXPECT_GT(ran, kPressureSettings / 2) << "too few settings let every dispatch run";
            EXPECT_EQ(shapedLaunches > 0, kernel == shaped) << "the shaping kernel ran where it should not, or never";
        }
    }
}

// A shaped indirect dispatch that finds no room for its grid record even in a fresh command is lost with the pass, and
// its record still names a copy of its own. Under every run of refused pool buffers, no two records of a capturing
// sampled encoder of either dispatch type name the same copy, and none names the pipeline's code.
TEST_F(SampledComputeEncoderTest, AShapedDispatchLostForWantOfItsGridRecordIsRecordedWithACopyOfItsOwn) {
    // Wide arguments fill the pool that the grid records share within a few hundred dispatches.
    constexpr uint32_t kDispatches = 300;
    NVXFunctionDescription description{.name = "s"};
    for (uint32_t index = 0; index < 16; ++index) description.buffers.push_back({.index = index});
    description.allowsThreadgroupSizeOptimization = true;
    const auto kernel = pipeline(description);
    const Ref<NVXBuffer> arguments = newBuffer();
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(type == NVXDispatchType::Serial ? "serial" : "concurrent");
        size_t lost = 0;
        for (uint64_t nth = 1; nth <= 40; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers from the " << nth << "th on refused");
            ring.assign(kDispatches * 24, 0);
            commandBuffer =
                device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
            failPooledBuffer(nth, 1000);
            testing::internal::CaptureStderr();
            const Ref<NVXComputeCommandEncoder> encoder =
                commandBuffer->sampledComputeCommandEncoderWithDispatchType(type, {ring.data(), kDispatches});
            const Ref<NVXBuffer> buffer = newBuffer();
            if (encoder) {
                encoder->setComputePipelineState(kernel.get());
                for (uint32_t index = 0; index < 16; ++index) encoder->setBuffer(buffer.get(), 0, index);
                for (uint32_t dispatch = 0; dispatch < kDispatches; ++dispatch)
                    encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 1});
                encoder->endEncoding();
            }
            const Submission submission = commit(commandBuffer);
            (void)testing::internal::GetCapturedStderr();
            failPooledBuffer(0);
            if (!encoder) continue;
            lost += std::ranges::any_of(submission.commands, [](const Command& command) { return command.isSkipped; });
            std::set<uint64_t> copies{codeOf(*kernel).gpuAddress};
            for (size_t slot = 0; slot < kDispatches; ++slot)
                EXPECT_TRUE(copies.insert(recordAt(slot).start).second)
                    << "record " << slot << " names the pipeline's code or another dispatch's copy";
        }
        EXPECT_GT(lost, 0u) << "no run of refused buffers lost the pass";
    }
}

// A library that lowers the kernel's thread limit to 896 lowers its copies' limit too: each captured dispatch runs a
// copy, and a threadgroup above the pipeline's limit is dropped after the first dispatch as before it.
TEST_F(SampledComputeEncoderTest, ACapturedDispatchsCopyKeepsThePipelinesThreadLimit) {
    const auto kernel = linkedPipeline({.name = "f", .registerCount = 53}, {.name = "k", .imports = {"f"}});
    ASSERT_TRUE(kernel);
    ASSERT_EQ(kernel->maxTotalThreadsPerThreadgroup(), 896u);

    ring.assign(4 * 24, 0xEE);
    commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
    const auto encoder = commandBuffer->sampledComputeCommandEncoderWithProgramInfoBuffer({ring.data(), 4});
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->dispatchThreadgroups({1, 1, 1}, {1024, 1, 1});
    encoder->dispatchThreads({1024, 1, 1}, {1024, 1, 1});
    encoder->endEncoding();
    EXPECT_EQ(commit(commandBuffer).launches().size(), 1u);
    EXPECT_EQ(recordAt(1).first, 0xEEEEEEEEu) << "a dropped dispatch left a record";

    const auto [table, submission] = commitCaptured4(nullptr, [&](NVX4ComputeCommandEncoder& encoder4) {
        encoder4.setComputePipelineState(kernel.get());
        encoder4.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder4.dispatchThreadgroups({1, 1, 1}, {1024, 1, 1});
    });
    EXPECT_EQ(submission.launches().size(), 1u);
}

}  // namespace

// Under a short list a fresh command holds what any command of the plain encoder lists as it opens, and the block of
// code that holds the copy it runs. A copy of a kernel that calls no linked function reaches no function table: the
// pool of its own, which lies in a buffer that later copies fill, is not listed, so every dispatch finds room in a
// fresh command, in both generations.
TEST_F(SampledComputeEncoderTest, CopiesThatReachNoFunctionTableLeaveFreshCommandsRoomForEveryDispatch) {
    const auto kernel = pipeline();
    constexpr int kDispatches = 1500;  // their copies' pools fill more than one buffer
    for (uint32_t entries = 18; entries <= 24; ++entries) {
        for (const bool fourth : {false, true}) {
            SCOPED_TRACE(testing::Message() << entries << " entries" << (fourth ? ", fourth generation" : ""));
            testing::internal::CaptureStderr();
            Submission submission;
            if (fourth) {
                shrinkResourceList(entries);
                submission = commitCaptured4(nullptr, [&](NVX4ComputeCommandEncoder& encoder) {
                                 encoder.setComputePipelineState(kernel.get());
                                 for (int i = 0; i < kDispatches; ++i)
                                     encoder.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
                             }).submission;
            } else {
                ring.assign(8 * 24, 0);
                commandBuffer =
                    device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
                shrinkResourceList(entries);
                const Ref<NVXComputeCommandEncoder> encoder =
                    commandBuffer->sampledComputeCommandEncoderWithProgramInfoBuffer({ring.data(), 8});
                ASSERT_TRUE(encoder);
                encoder->setComputePipelineState(kernel.get());
                for (int i = 0; i < kDispatches; ++i) encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
                encoder->endEncoding();
                submission = commit(commandBuffer);
            }
            const std::string said = testing::internal::GetCapturedStderr();
            shrinkResourceList(64);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(submission.launches().size(), size_t{kDispatches});
            EXPECT_EQ(std::ranges::count_if(submission.commands, &Command::isSkipped), 0);
            EXPECT_EQ(said.find("skipped"), std::string::npos) << said;
        }
    }
}

// With capture off a sampled encoder runs the programs that a plain one runs, so under any list length the same work
// gives the same commands: the same restarts and skipped commands, the same listings, the same launches in the same
// order. Serial and concurrent, with grid splitting off and on, one encoder and two coalesced, over lists of 1 to 48
// entries, with two pipelines whose indirect dispatches are shaped by one of them.
TEST_F(SampledComputeEncoderTest, WithCaptureOffItEncodesWhatThePlainEncoderDoesUnderEveryListLength) {
    NVXFunctionDescription eight{.name = "a"};
    for (uint32_t index = 0; index < 8; ++index) eight.buffers.push_back({.index = index});
    NVXFunctionDescription sixteen{.name = "b", .allowsThreadgroupSizeOptimization = true};
    for (uint32_t index = 0; index < 16; ++index) sixteen.buffers.push_back({.index = index});
    const auto first = pipeline(eight), second = pipeline(sixteen);
    std::vector<Ref<NVXBuffer>> buffers;
    for (int i = 0; i < 16; ++i) buffers.push_back(newBuffer());
    const Ref<NVXBuffer> arguments = newBuffer();
    ring.assign(64 * 24, 0);

    const auto encode = [&](NVXComputeCommandEncoder& encoder) {
        for (int round = 0; round < 3; ++round) {
            encoder.setComputePipelineState(first.get());
            for (uint32_t index = 0; index < 8; ++index) encoder.setBuffer(buffers[index].get(), 0, index);
            encoder.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder.dispatchThreads({64, 1, 1}, {32, 1, 1});
            encoder.dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 1});
            encoder.dispatchThreadsWithIndirectBuffer(arguments.get(), 16);
            encoder.setComputePipelineState(second.get());
            for (uint32_t index = 8; index < 16; ++index) encoder.setBuffer(buffers[index].get(), 0, index);
            encoder.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder.dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 1});
            encoder.dispatchThreadsWithIndirectBuffer(arguments.get(), 16);
            encoder.memoryBarrierWithScope(NVXBarrierScope::Buffers);
            encoder.dispatchThreads({64, 1, 1}, {32, 1, 1});
        }
    };
    // Each command: whether it is skipped, how many entries it lists, and the launches of one that runs.
    const auto commandsOf = [](const Submission& submission) {
        std::ostringstream out;
        for (const Command& command : submission.commands) {
            out << (command.isSkipped ? "skipped" : "runs") << ", " << command.resources.size() << " listed:";
            if (!command.isSkipped) {
                for (const Launch& launch : command.stream.launches)
                    out << " (" << launch.grid[0] << " " << launch.threadgroup[0]
                        << (launch.indirectAddress ? " i" : "") << ")";
            }
            out << "\n";
        }
        return out.str();
    };
    for (const bool split : {false, true}) {
        if (split) {
            Platform::settings().environment["ZVK_COMPUTE_SPLIT_DISPATCH"] = "1";
        } else {
            Platform::settings().environment.erase("ZVK_COMPUTE_SPLIT_DISPATCH");
        }
        for (const int encoders : {1, 2}) {
            for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
                for (uint32_t entries = 1; entries <= 48; ++entries) {
                    SCOPED_TRACE(testing::Message() << (split ? "split, " : "") << encoders << " encoders, "
                                                    << (type == NVXDispatchType::Serial ? "serial, " : "concurrent, ")
                                                    << entries << " entries");
                    std::string commands[2];
                    for (const bool sampled : {false, true}) {
                        const Ref<NVXCommandBuffer> buffer = device().newCommandQueue()->commandBuffer();
                        shrinkResourceList(entries);
                        testing::internal::CaptureStderr();
                        for (int e = 0; e < encoders; ++e) {
                            const Ref<NVXComputeCommandEncoder> encoder =
                                sampled ? buffer->sampledComputeCommandEncoderWithDispatchType(type, {ring.data(), 64})
                                        : buffer->computeCommandEncoderWithDispatchType(type);
                            ASSERT_TRUE(encoder);
                            encode(*encoder);
                            encoder->endEncoding();
                        }
                        const Submission submission = commit(buffer);
                        (void)testing::internal::GetCapturedStderr();
                        shrinkResourceList(64);
                        EXPECT_THAT(submission.problems, testing::IsEmpty());
                        commands[sampled] = commandsOf(submission);
                    }
                    EXPECT_EQ(commands[1], commands[0]) << "the sampled encoder's commands, against the plain one's";
                }
            }
        }
    }
    Platform::settings().environment.erase("ZVK_COMPUTE_SPLIT_DISPATCH");
}

// Render encoders for profilers: every draw runs its own copy of the pipeline's programs, and says where.
#include <nuvra/indirect_command_buffer.h>

#include <map>
#include <set>
#include <type_traits>

#include "base/host_memory.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "encoders/render/zvka_render_encoder4.h"
#include "pipelines/zvka_render_pipeline.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_texture.h"
#include "support/zvks_bytes.h"
#include "tests/encoders/render/render_fixture.h"

using namespace RenderTesting;
using testing::ElementsAre;

namespace {

constexpr uint32_t kWholePass = 0xFFFFFFFF;

struct ProgramRecord {
    uint32_t kind, encoder, invocation;
    uint64_t start, end;
};

class SampledRenderEncoderTest : public RenderPassFixture {
protected:
    // Calls `request` with the n-th zeroed allocation refused, for n = 1, 2, ..., until it gives an encoder: that
    // encoder, null after 16 tries. No call may throw, and at least one must have been refused.
    template <typename Request>
    static auto encoderPastRefusals(Request request) {
        decltype(request()) encoder;
        unsigned refusals = 0;
        while (!encoder) {
            if (refusals >= 16) {
                ADD_FAILURE() << "refused " << refusals << " times";
                return encoder;
            }
            Platform::failZeroedAllocation(refusals + 1);
            EXPECT_NO_THROW(encoder = request());
            Platform::failZeroedAllocation(0);
            if (!encoder) ++refusals;
        }
        EXPECT_GE(refusals, 1u) << "the sampled state's block was never asked for";
        return encoder;
    }
    Ref<NVXRenderCommandEncoder> beginSampled(uint32_t capacity) {
        ring.assign(capacity * 24, 0xEE);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        Ref<NVXRenderCommandEncoder> encoder =
            commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), capacity});
        EXPECT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        return encoder;
    }
    // A pipeline of the fixture's programs that indirect command buffers may run; `vertexName` renames its vertex
    // program, so that two such pipelines differ.
    Ref<NVXRenderPipelineState> newIndirectPipeline(const char* vertexName = nullptr) {
        NVXFunctionDescription vertex = vertexFunction;
        if (vertexName) vertex.name = vertexName;
        NVXRenderPipelineDescriptor descriptor;
        descriptor.vertexFunction = newFunction(vertex);
        descriptor.fragmentFunction = newFunction(fragmentFunction);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.supportIndirectCommandBuffers = true;
        Ref<NVXError> error;
        return device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    }
    // Binds the fixture's pipeline, draws a triangle and ends the encoder, of either generation.
    template <typename Encoder>
    void drawATriangleAndEnd(Encoder& encoder) {
        encoder.setRenderPipelineState(pipeline.get());
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder.endEncoding();
    }
    // The submission has no problem, and its render commands hold two draws between them: the plain encoder's and the
    // sampled one's.
    static void expectBothDrawsRan(const Submission& submission) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t draws = 0;
        for (const Command* command : renderCommands(submission)) draws += command->stream.draws.size();
        EXPECT_EQ(draws, 2u);
    }
    // With no shader sample buffer mapped, the first word names the encoder.
    ProgramRecord recordAt(size_t slot) const {
        const uint8_t* at = ring.data() + slot * 24;
        const uint32_t first = loadUnaligned<uint32_t>(at);
        return {first & 0xFF, first >> 8, loadUnaligned<uint32_t>(at + 4), loadUnaligned<uint64_t>(at + 8),
                loadUnaligned<uint64_t>(at + 16)};
    }
    uint64_t originalVertexProgram() const {
        return ZVKW9XFamilyRenderPipeline::implOf(*pipeline).vertex_variant->code().gpuAddress;
    }

    std::vector<uint8_t> ring;
};

TEST_F(SampledRenderEncoderTest, ThePassProgramsComeFirstThenEachDrawsOwnPrograms) {
    const Ref<NVXRenderCommandEncoder> encoder = beginSampled(8);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    uint32_t first = 0, last = 0;
    EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << "sampled draws leave the range alone";
    encoder->endEncoding();
    const Submission submission = commit();
    ASSERT_EQ(renderCommands(submission).at(0)->stream.draws.size(), 2u);

    std::vector<uint32_t> kinds, invocations;
    for (size_t slot = 0; slot < 6; ++slot) {
        kinds.push_back(recordAt(slot).kind);
        invocations.push_back(recordAt(slot).invocation);
        EXPECT_EQ(recordAt(slot).encoder, recordAt(0).encoder);
        EXPECT_GT(recordAt(slot).end, recordAt(slot).start);
    }
    EXPECT_THAT(kinds, ElementsAre(100u, 101u, 1u, 2u, 1u, 2u));
    EXPECT_THAT(invocations, ElementsAre(kWholePass, kWholePass, 0u, 0u, 1u, 1u));
    // Each draw ran a copy of the vertex program of its own.
    EXPECT_NE(recordAt(2).start, recordAt(4).start);
    EXPECT_NE(recordAt(2).start, originalVertexProgram());
    EXPECT_EQ(recordAt(6).kind, 0xEEu) << "nothing beyond";
}

// Without memory for any of its blocks, its own or the render encoder's, there is no encoder and nothing is thrown: the
// pass that the application drew before it stays, and the next request gets an encoder.
TEST_F(SampledRenderEncoderTest, WithoutMemoryForItsBlocksThereIsNoEncoderAndEarlierDrawsStay) {
    ring.assign(8 * 24, 0xEE);
    commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXRenderCommandEncoder> plain = commandBuffer->renderCommandEncoderWithDescriptor(pass);
    drawATriangleAndEnd(*plain);

    const Ref<NVXRenderCommandEncoder> sampled = encoderPastRefusals([&] {
        return commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 8});
    });
    ASSERT_TRUE(sampled);
    drawATriangleAndEnd(*sampled);

    expectBothDrawsRan(commit());
}

TEST_F(SampledRenderEncoderTest, OnTheFourthGenerationWithoutMemoryForItsBlocksThereIsNoEncoder) {
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandBuffer> commandBuffer4 = device().newCommandBuffer();
    commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
    const Ref<NVX4RenderCommandEncoder> plain =
        commandBuffer4->renderCommandEncoderWithDescriptor(pass, NVX4RenderEncoderOptions::None);
    drawATriangleAndEnd(*plain);

    const Ref<NVX4RenderCommandEncoder> sampled =
        encoderPastRefusals([&] { return commandBuffer4->sampledRenderCommandEncoderWithDescriptor(pass); });
    ASSERT_TRUE(sampled);
    drawATriangleAndEnd(*sampled);
    commandBuffer4->endCommandBuffer();
    device().newNVX4CommandQueue()->commit(std::array{commandBuffer4.get()});

    expectBothDrawsRan(takeSubmission());
}

// Commands that do not inherit the pipeline run outside a bracket and answer their own batch range; an execution
// without commands runs nothing, so it answers none rather than the range of the execution before it.
TEST_F(SampledRenderEncoderTest, AnExecutionWithoutItsCommandsDoesNotAnswerWithTheRangeOfTheOneBefore) {
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 4, {});
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    const std::pair<const char*, std::function<void(NVXRenderCommandEncoder&)>> rows[] = {
        {"range",
         [](NVXRenderCommandEncoder& e) {
             e.executeCommandsInBuffer(nullptr, NVXRange{0, 2});
         }},
        {"range buffer", [&](NVXRenderCommandEncoder& e) { e.executeCommandsInBuffer(commands.get(), nullptr, 0); }},
    };
    for (const auto& [name, execute] : rows) {
        SCOPED_TRACE(name);
        const Ref<NVXRenderCommandEncoder> encoder = beginSampled(8);
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
        uint32_t first = 0, last = 0;
        ASSERT_TRUE(encoder->commandBatchIdRangeMin(&first, &last));
        encoder->executeCommandsInBuffer(commands.get(), ranges.get(), 0);
        execute(*encoder);
        EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << first << " to " << last;
        encoder->endEncoding();
        commit();
    }
}

// An execution is the render encoder's, not a draw: it answers the range of its preparing draw whether its commands
// inherit the pipeline, and so run in a copy of their own, or bring their own pipelines.
TEST_F(SampledRenderEncoderTest, AnExecutionAnswersItsBatchRangeWhetherOrNotItsCommandsInheritThePipeline) {
    const Ref<NVXRenderPipelineState> indirectPipeline = newIndirectPipeline();
    ASSERT_TRUE(indirectPipeline);
    for (const bool inherits : {false, true}) {
        SCOPED_TRACE(inherits ? "inheriting" : "own pipelines");
        const Ref<NVXIndirectCommandBuffer> commands =
            device().newIndirectCommandBufferWithDescriptor({.commandTypes = NVXIndirectCommandType::Draw,
                                                             .inheritPipelineState = inherits,
                                                             .maxVertexBufferBindCount = 2},
                                                            4, {});
        ASSERT_TRUE(commands);
        const Ref<NVXRenderCommandEncoder> encoder = beginSampled(16);
        encoder->setRenderPipelineState(indirectPipeline.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        uint32_t first = 0, last = 0;
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
        ASSERT_TRUE(encoder->commandBatchIdRangeMin(&first, &last));
        EXPECT_EQ(first, last) << "one preparing draw";
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << first << " to " << last;
        // Refused for want of a pipeline, it answers no range, not that of the execution before.
        if (inherits) {
            const Ref<NVXIndirectCommandBuffer> own = device().newIndirectCommandBufferWithDescriptor(
                {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 4, {});
            encoder->executeCommandsInBuffer(own.get(), NVXRange{0, 1});
            encoder->setRenderPipelineState(nullptr);
            encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
            EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << first << " to " << last;
        }
        encoder->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
}

// The same on the fourth generation, beside its plain encoder: an inheriting execution answers its preparing draw in
// both, a draw only in the plain one.
TEST_F(SampledRenderEncoderTest, OnTheFourthGenerationAnInheritingExecutionAnswersItsBatchRangeAsThePlainEncoders) {
    const Ref<NVXRenderPipelineState> inherited = newIndirectPipeline();
    ASSERT_TRUE(inherited);
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .maxVertexBufferBindCount = 2}, 4,
        {});
    ASSERT_TRUE(commands);
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    for (const bool sampled : {false, true}) {
        SCOPED_TRACE(sampled ? "sampled" : "plain");
        const Ref<NVX4CommandBuffer> commandBuffer4 = device().newCommandBuffer();
        commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
        const Ref<NVX4RenderCommandEncoder> encoder =
            sampled ? commandBuffer4->sampledRenderCommandEncoderWithDescriptor(pass)
                    : commandBuffer4->renderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(inherited.get());
        uint32_t first = 0, last = 0;
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        EXPECT_EQ(encoder->commandBatchIdRangeMin(&first, &last), !sampled) << "a draw";
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
        ASSERT_TRUE(encoder->commandBatchIdRangeMin(&first, &last)) << "an execution";
        EXPECT_EQ(first, last) << "one preparing draw";
        // Only the profiler's encoder lets go of its pipeline; its refused execution answers nothing.
        if (sampled) {
            encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
            encoder->setRenderPipelineState(nullptr);
            Platform::takeRecordedEvents();
            encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
            EXPECT_EQ(Platform::takeRecordedEvents().failureReports.size(), 1u);
            EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << first << " to " << last;
        }
        encoder->endEncoding();
        commandBuffer4->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer4.get()});
        takeSubmission();
    }
}

// Two wide draws that a short list loses, their slots left bound, then an execution under the fixture's pipeline: the
// execution runs wherever it runs after the same bindings without the lost draws, as on the plain encoder.
TEST_F(SampledRenderEncoderTest, AnExecutionAfterLostWideDrawsRunsWhereItRunsWithoutThem) {
    const WidePipeline wide = widePipeline();
    ASSERT_TRUE(wide.state);
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 1, {});
    ASSERT_TRUE(commands);
    commands->indirectRenderCommandAtIndex(0)->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    const auto executionsRun = [&](bool sampled, bool wideDraws) {
        testing::internal::CaptureStderr();
        commandBuffer = device().newCommandQueue()->commandBuffer();
        ring.assign(64 * 24, 0xEE);
        const Ref<NVXRenderCommandEncoder> encoder =
            sampled ? commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 64})
                    : commandBuffer->renderCommandEncoderWithDescriptor(pass);
        EXPECT_TRUE(encoder);
        if (!encoder) return size_t{0};
        encoder->setRenderPipelineState(wide.state.get());
        wide.bindBuffers(*encoder);
        if (wideDraws)
            for (int draw = 0; draw < 2; ++draw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
        encoder->endEncoding();
        const Submission submission = commit();
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t run = 0;
        for (const Command& command : submission.commands)
            if (!command.isSkipped) run += command.stream.recordsOf(RecordKind::IndirectCall).size();
        return run;
    };
    for (const bool sampled : {false, true}) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << (sampled ? "sampled, " : "plain, ") << entries << " entries");
            shrinkResourceList(entries);
            EXPECT_EQ(executionsRun(sampled, true), executionsRun(sampled, false));
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// While the device has a shader sample buffer mapped, a record names the invocation in its first word and the encoder,
// by its trace identifier, in its second; such an encoder takes no number from the device's counter, so the encoders
// before and after it take consecutive ones.
TEST_F(SampledRenderEncoderTest, WithTheSampleBufferMappedTheRecordsNameTheEncoderByItsTraceIdentifier) {
    const auto sampleOneDraw = [&] {
        const Ref<NVXRenderCommandEncoder> encoder = beginSampled(4);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const uint64_t trace = static_cast<ZVKW9XFamilyRenderContext&>(*encoder).globalTraceObjectID();
        encoder->endEncoding();
        commit();
        return trace;
    };
    const auto word = [&](size_t slot, size_t at) { return loadUnaligned<uint32_t>(ring.data() + slot * 24 + at); };

    sampleOneDraw();
    const uint32_t before = recordAt(0).encoder;
    std::vector<uint64_t> samples(64);
    ASSERT_TRUE(device().mapShaderSampleBufferWithBuffer(samples.data(), 0, 8 * samples.size()));
    const uint64_t trace = sampleOneDraw();
    device().unmapShaderSampleBuffer();
    std::vector<std::pair<uint32_t, uint32_t>> words;
    for (size_t slot = 0; slot < 4; ++slot) words.emplace_back(word(slot, 0), word(slot, 4));
    const auto id = static_cast<uint32_t>(trace);
    EXPECT_THAT(words, ElementsAre(std::pair(0xFFFFFF64u, id), std::pair(0xFFFFFF65u, id), std::pair(0x001u, id),
                                   std::pair(0x002u, id)));

    sampleOneDraw();
    EXPECT_EQ(recordAt(0).encoder, (before + 1) & 0xFFFFFF);
    EXPECT_EQ(recordAt(0).invocation, kWholePass);
}

TEST_F(SampledRenderEncoderTest, TheRingOverwritesItsOldestRecords) {
    const Ref<NVXRenderCommandEncoder> encoder = beginSampled(4);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    commit();
    std::vector<std::pair<uint32_t, uint32_t>> records;
    for (size_t slot = 0; slot < 4; ++slot) records.emplace_back(recordAt(slot).kind, recordAt(slot).invocation);
    EXPECT_THAT(records, ElementsAre(std::pair(1u, 1u), std::pair(2u, 1u), std::pair(1u, 0u), std::pair(2u, 0u)));
}

TEST_F(SampledRenderEncoderTest, EachTileDispatchRunsItsOwnCopyOfTheTileProgram) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const Ref<NVXRenderCommandEncoder> encoder = beginSampled(8);
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1});
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 64, 1}});
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 64, 1}}, 0);
    uint32_t first = 0, last = 0;
    EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << "sampled dispatches leave the range alone";
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());

    std::vector<std::pair<uint32_t, uint32_t>> records;
    for (size_t slot = 2; slot < 5; ++slot) records.emplace_back(recordAt(slot).kind, recordAt(slot).invocation);
    EXPECT_THAT(records, ElementsAre(std::pair(3u, 0u), std::pair(3u, 1u), std::pair(3u, 2u)));
    const uint64_t original = ZVKW9XFamilyRenderPipeline::implOf(*tile).tile_variant->code().gpuAddress;
    EXPECT_NE(recordAt(2).start, recordAt(3).start);
    EXPECT_NE(recordAt(2).start, original);
    EXPECT_EQ(recordAt(5).kind, 0xEEu) << "nothing beyond";
}

// A sampled draw or tile dispatch, also one refused for want of a pipeline, leaves the range that the call before it
// recorded for the next query: it neither answers a range of its own nor empties that one.
TEST_F(SampledRenderEncoderTest, DrawsAndTileDispatchesLeaveTheRangeOfTheCallBeforeThemToBeAnswered) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const Ref<NVXIndirectCommandBuffer> own = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 4, {});
    ASSERT_TRUE(own);
    const std::pair<const char*, std::function<void(NVXRenderCommandEncoder&)>> rows[] = {
        {"draw", [](NVXRenderCommandEncoder& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); }},
        {"tile dispatch",
         [&](NVXRenderCommandEncoder& e) {
             e.setRenderPipelineState(tile.get());
             e.dispatchThreadsPerTile({8, 8, 1});
         }},
        {"tile dispatch into a layer",
         [&](NVXRenderCommandEncoder& e) {
             e.setRenderPipelineState(tile.get());
             e.dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 64, 1}}, 0);
         }},
        {"draw without a pipeline",
         [](NVXRenderCommandEncoder& e) {
             e.setRenderPipelineState(nullptr);
             e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
         }},
    };
    for (const auto& [name, call] : rows) {
        SCOPED_TRACE(name);
        const Ref<NVXRenderCommandEncoder> encoder = beginSampled(16);
        // The draw is batch 0 and the execution's patch draw batch 1, the range that the query answers.
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(own.get(), NVXRange{0, 1});
        call(*encoder);
        uint32_t first = 0, last = 0;
        ASSERT_TRUE(encoder->commandBatchIdRangeMin(&first, &last));
        EXPECT_EQ(first, 1u);
        EXPECT_EQ(last, 1u);
        encoder->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
}

TEST_F(SampledRenderEncoderTest, APassTurnedIntoFastClearsReportsTheirPrograms) {
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    if (ZVKTexture::implOf(*pass.colorAttachments[0].texture).getMacroblockDimensions().width == 0)
        GTEST_SKIP() << "the target has no compression metadata";
    commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
    ring.assign(8 * 24, 0xEE);
    const Ref<NVXRenderCommandEncoder> encoder =
        commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 8});
    ASSERT_TRUE(encoder);
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
    const Submission submission = commit();
    ASSERT_EQ(renderCommands(submission).at(0)->body.at<uint8_t>(0x249), 1) << "the pass was not converted";

    // The program of every attachment, and the one of its texel size.
    std::vector<uint64_t> addresses;
    for (const auto& mapping : table.encoderMappings) {
        if (mapping.type == "blit-vertex-fast-clear") addresses.push_back(mapping.mappedAddress);
    }
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_NE(addresses[0], addresses[1]);
    ASSERT_EQ(table.internalMappings.count("blit-vertex-fast-clear"), 1u);
    EXPECT_EQ(table.internalMappings.at("blit-vertex-fast-clear").size(), 2u);
}

// A conversion that cannot have its room ends the pass unconverted, and its table names no fast-clear program.
TEST_F(SampledRenderEncoderTest, APassThatCouldNotBecomeFastClearsReportsNoneOfTheirPrograms) {
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    if (ZVKTexture::implOf(*pass.colorAttachments[0].texture).getMacroblockDimensions().width == 0)
        GTEST_SKIP() << "the target has no compression metadata";
    commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
    ring.assign(8 * 24, 0xEE);
    const Ref<NVXRenderCommandEncoder> encoder =
        commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 8});
    ASSERT_TRUE(encoder);
    contextOf(*encoder).common.allocator.retireBuffer(Pool::StateLoadPrograms);
    failPooledBuffer(1);
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
    failPooledBuffer(0);
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_FALSE(commands[0]->isSkipped);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(0x249), 0) << "converted";

    for (const auto& mapping : table.encoderMappings) EXPECT_NE(mapping.type, "blit-vertex-fast-clear");
    EXPECT_EQ(table.internalMappings.count("blit-vertex-fast-clear"), 0u);
}

TEST_F(SampledRenderEncoderTest, TheFourthGenerationReportsEachDrawsProgramsInTheTable) {
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandBuffer> commandBuffer4 = device().newCommandBuffer();
    commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
    const Ref<NVX4RenderCommandEncoder> encoder = commandBuffer4->sampledRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    encoder->setRenderPipelineState(pipeline.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
    commandBuffer4->endCommandBuffer();
    device().newNVX4CommandQueue()->commit(std::array{commandBuffer4.get()});
    EXPECT_EQ(renderCommands(takeSubmission()).at(0)->stream.draws.size(), 2u);

    std::vector<std::string> passTypes;
    for (const auto& mapping : table.encoderMappings) passTypes.push_back(mapping.type);
    EXPECT_THAT(passTypes, testing::IsSupersetOf({"bgo", "eot"}));
    EXPECT_EQ(table.internalMappings.count("bgo"), 1u);
    ASSERT_EQ(table.perInvocationMappings.size(), 2u);
    std::vector<uint64_t> vertexPrograms;
    for (const NVXMappedBinaries& invocation : table.perInvocationMappings) {
        for (const auto& mapping : invocation) {
            if (mapping.type == "vertex") vertexPrograms.push_back(mapping.mappedAddress);
        }
    }
    ASSERT_EQ(vertexPrograms.size(), 2u);
    EXPECT_NE(vertexPrograms[0], vertexPrograms[1]);
    EXPECT_NE(vertexPrograms[0], originalVertexProgram());
}

// Every load and store program that a command of the pass starts, before or after a split, is in the table under
// "bgo-sl" or "eot-sl", once: those written between draws with the next draw's programs, those that the pass's end
// writes (the last command's stores) with the pass's own. Both generations, with loads and stores that differ from
// those of the commands after a split.
TEST_F(SampledRenderEncoderTest, EveryTileProgramThatACommandStartsIsInTheTableOnce) {
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    pass.colorAttachments[0].storeAction = NVXStoreAction::DontCare;
    const auto encode = [&](auto& encoder) {
        encoder.setRenderPipelineState(pipeline.get());
        for (int draw = 0; draw < 4; ++draw) {
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (draw == 1) encoder.insertSplit();
        }
        return dynamic_cast<NVXProgramAddressTableSource&>(encoder).endEncodingAndRetrieveProgramAddressTable();
    };
    for (const bool fourth : {false, true}) {
        SCOPED_TRACE(fourth ? "fourth generation" : "classic");
        _NVXProgramAddressTable table;
        ring.assign(8 * 24, 0);
        const Submission submission =
            encodeSampled(fourth, true, ring, [&](auto& encoder) { table = encode(encoder); });
        std::map<uint64_t, std::vector<std::string>> published;
        const auto note = [&](const NVXMappedBinaries& mappings) {
            for (const auto& mapping : mappings) published[mapping.mappedAddress].push_back(mapping.type);
        };
        note(table.encoderMappings);
        for (const NVXMappedBinaries& invocation : table.perInvocationMappings.get()) note(invocation);

        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        std::set<uint64_t> started;
        for (const Command* command : commands) {
            ASSERT_FALSE(command->isSkipped);
            for (const auto& programs : {command->tilePrograms, command->splitPrograms}) {
                ASSERT_TRUE(programs && programs->background && programs->endOfTile);
                for (const auto& [program, label] :
                     {std::pair{&*programs->background, "bgo-sl"}, std::pair{&*programs->endOfTile, "eot-sl"}}) {
                    started.insert(program->address);
                    EXPECT_THAT(published[program->address], ElementsAre(label)) << std::hex << program->address;
                }
            }
        }
        // The command that the split ends starts the start and resume programs and, in both sets, its store program
        // for a split; the last one the resume program, and the store programs for a split and for the pass's end.
        EXPECT_EQ(started.size(), 6u);
    }
}

// The current pipeline is what was set last, null included. A draw or tile dispatch with no pipeline to copy encodes
// nothing, and says so, as an execution of inheriting commands does; neither makes an invocation, so the table's
// arrays stay one for each copy, beside the ring's invocation numbers. Both generations, capturing.
TEST_F(SampledRenderEncoderTest, ADrawWithoutAPipelineToCopyIsReportedAndMakesNoInvocation) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const Ref<NVXIndirectCommandBuffer> inheriting = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .maxVertexBufferBindCount = 2}, 1,
        {});
    ASSERT_TRUE(inheriting);
    const auto work = [&](auto& encoder, bool tiles) {
        encoder.setRenderPipelineState(tiles ? tile.get() : pipeline.get());
        const auto call = [&] {
            tiles ? encoder.dispatchThreadsPerTile({8, 8, 1})
                  : encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        };
        call();
        encoder.setRenderPipelineState(nullptr);
        Platform::takeRecordedEvents();
        call();
        encoder.executeCommandsInBuffer(inheriting.get(), NVXRange{0, 1});
        const std::vector<Platform::FailureReport> reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), 2u);
        // Each under the call that the application made.
        EXPECT_EQ(reports[0].method, tiles ? "dispatchThreadsPerTile" : "drawPrimitives");
        EXPECT_THAT(reports[0].message, testing::HasSubstr("no render pipeline is set; nothing is encoded"));
        EXPECT_EQ(reports[1].method, "executeCommandsInBuffer");
        EXPECT_THAT(reports[1].message, testing::HasSubstr("no render pipeline is set; nothing is executed"));
        encoder.setRenderPipelineState(tiles ? tile.get() : pipeline.get());
        call();
    };
    for (const bool fourth : {false, true}) {
        for (const bool tiles : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (fourth ? "fourth generation, " : "classic, ") << (tiles ? "tile dispatches" : "draws"));
            _NVXProgramAddressTable table;
            ring.assign(8 * 24, 0xEE);
            const Submission submission = encodeSampled(fourth, true, ring, [&](auto& encoder) {
                work(encoder, tiles);
                table =
                    dynamic_cast<NVXProgramAddressTableSource&>(encoder).endEncodingAndRetrieveProgramAddressTable();
            });
            if (!fourth) {
                // The pass's two records, then one for each program of each copy: invocations 0 and 1.
                std::vector<uint32_t> invocations;
                for (size_t slot = 2; slot < 8 && recordAt(slot).kind != 0xEE; ++slot)
                    invocations.push_back(recordAt(slot).invocation);
                if (tiles) {
                    EXPECT_THAT(invocations, ElementsAre(0u, 1u));
                } else {
                    EXPECT_THAT(invocations, ElementsAre(0u, 0u, 1u, 1u));
                }
            }
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(renderCommands(submission).at(0)->stream.draws.size(), 2u);
            EXPECT_EQ(table.perInvocationMappings.size(), 2u);
        }
    }
}

// A draw's copy of its programs keeps its code until the command buffer has completed, whether or not the command
// buffer retains what the application gave it, and after the application has let go of the encoder: the copies of
// later command buffers lie elsewhere while the first is pending.
TEST_F(SampledRenderEncoderTest, EachDrawsCopyOutlivesItsEncoderUntilTheWorkCompletes) {
    for (const bool retained : {true, false}) {
        SCOPED_TRACE(retained ? "retained references" : "unretained references");
        kernel().holdCompletions(true);
        std::set<uint64_t> copies;
        for (int pass = 0; pass < 3; ++pass) {
            ring.assign(3 * 24, 0);
            Ref<NVXCommandBuffer> pending =
                device().newCommandQueue()->commandBufferWithDescriptor({.retainedReferences = retained});
            Ref<NVXRenderCommandEncoder> encoder =
                pending->sampledRenderCommandEncoderWithDescriptor(this->pass, {ring.data(), 3});
            ASSERT_TRUE(encoder);
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
            pending->commit();
            EXPECT_EQ(recordAt(2).kind, 1u);
            copies.insert(recordAt(2).start);
            encoder.reset();
            pending.reset();
        }
        kernel().holdCompletions(false);
        for (const Submission& submission : takeSubmissions()) EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(copies.size(), 3u) << "a copy took the code of a draw that is still pending";
        EXPECT_FALSE(copies.contains(originalVertexProgram()));
    }
}

TEST_F(SampledRenderEncoderTest, AFourthGenerationCopyOutlivesItsEncoderUntilTheWorkCompletes) {
    kernel().holdCompletions(true);
    const Ref<NVX4CommandQueue> queue4 = device().newNVX4CommandQueue();
    std::vector<Ref<NVX4CommandAllocator>> allocators;
    std::set<uint64_t> copies;
    for (int pass = 0; pass < 3; ++pass) {
        allocators.push_back(device().newCommandAllocator());
        Ref<NVX4CommandBuffer> pending = device().newCommandBuffer();
        pending->beginCommandBufferWithAllocator(allocators.back().get());
        Ref<NVX4RenderCommandEncoder> encoder = pending->sampledRenderCommandEncoderWithDescriptor(this->pass);
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const _NVXProgramAddressTable table =
            dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
        ASSERT_EQ(table.perInvocationMappings.size(), 1u);
        for (const auto& mapping : table.perInvocationMappings[0]) {
            if (mapping.type == "vertex") copies.insert(mapping.mappedAddress);
        }
        pending->endCommandBuffer();
        queue4->commit(std::array{pending.get()});
        encoder.reset();
        pending.reset();
    }
    kernel().holdCompletions(false);
    for (const Submission& submission : takeSubmissions()) EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(copies.size(), 3u) << "a copy took the code of a draw that is still pending";
}

TEST_F(SampledRenderEncoderTest, ATileDispatchFilesItsProgramsLoadUnderTheTileLabel) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandBuffer> commandBuffer4 = device().newCommandBuffer();
    commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
    const Ref<NVX4RenderCommandEncoder> encoder = commandBuffer4->sampledRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1});
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
    commandBuffer4->endCommandBuffer();
    device().newNVX4CommandQueue()->commit(std::array{commandBuffer4.get()});
    EXPECT_THAT(takeSubmission().problems, testing::IsEmpty());

    ASSERT_EQ(table.perInvocationMappings.size(), 1u);
    std::vector<std::string> types;
    for (const auto& mapping : table.perInvocationMappings[0]) types.push_back(mapping.type);
    EXPECT_THAT(types, testing::Contains("tile"));
    EXPECT_THAT(types, testing::Contains("tile-sl"));
    EXPECT_THAT(types, testing::Not(testing::Contains("fragment-sl")));
    EXPECT_EQ(table.internalMappings.count("tile-sl"), 1u);
}

}  // namespace

namespace {

// A draw's copy of the pipeline finds its function tables by their index in the copy's own pool, which the encoder
// binds and lists in place of the device's.
TEST_F(SampledRenderEncoderTest, EachDrawBindsItsCopysFunctionTablePool) {
    const Ref<NVXRenderCommandEncoder> encoder = beginSampled(8);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const RenderContext& context = contextOf(*encoder);
    const uint64_t tables = context.fragmentDriver.common.buffers.address(55);
    ASSERT_NE(tables, 0u);
    EXPECT_EQ(context.fragmentDriver.common.buffers.address(57), tables);
    EXPECT_EQ(context.vertexDriver.buffers.address(55), tables);
    std::vector<ChunkInfo> shared(1);
    ZVK::Device::of(device()).statePools().functionTables.addToResourceList(shared, nullptr);
    EXPECT_NE(tables, shared[0].gpuAddress);
    encoder->endEncoding();

    const Submission submission = commit();
    const Command& command = *renderCommands(submission).at(0);
    expectListedForTheDriver(command, {tables});
}

// A tile dispatch runs a copy too, whose tile program finds its function tables in the same slots as a draw's stages
// do: the copy's pool is bound and listed there, not the device's.
TEST_F(SampledRenderEncoderTest, EachTileDispatchBindsItsCopysFunctionTablePool) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const Ref<NVXRenderCommandEncoder> encoder = beginSampled(8);
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1});
    const RenderContext& context = contextOf(*encoder);
    const auto& slots = context.tileDispatch.driver.common.buffers;
    const uint64_t tables = slots.address(55);
    ASSERT_NE(tables, 0u);
    EXPECT_EQ(slots.address(57), tables);
    std::vector<ChunkInfo> shared(1);
    ZVK::Device::of(device()).statePools().functionTables.addToResourceList(shared, nullptr);
    EXPECT_NE(tables, shared[0].gpuAddress);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const Command& command = *renderCommands(submission).at(0);
    expectListedForTheDriver(command, {tables});
}

// The commands of an indirect command buffer that inherit the pipeline state draw with the pipeline that the
// application set last, in a copy of their own, also before the first draw and after a change of pipeline.
TEST_F(SampledRenderEncoderTest, CommandsThatInheritThePipelineRunACopyOfTheCurrentOne) {
    const Ref<NVXRenderPipelineState> first = newIndirectPipeline("first"), second = newIndirectPipeline("second");
    ASSERT_TRUE(first && second);
    const RenderPipeline& firstCore = ZVKW9XFamilyRenderPipeline::implOf(*first);
    const RenderPipeline& secondCore = ZVKW9XFamilyRenderPipeline::implOf(*second);
    ASSERT_NE(firstCore.vertex_variant->uniqueIdentifier(), secondCore.vertex_variant->uniqueIdentifier());
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .maxVertexBufferBindCount = 2}, 8,
        {});

    const Ref<NVXRenderCommandEncoder> encoder = beginSampled(16);
    const RenderContext& context = contextOf(*encoder);
    encoder->setRenderPipelineState(first.get());
    Platform::takeRecordedEvents();
    // An empty range runs nothing and binds no copy.
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{3, 0});
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{2, uint64_t{1} << 32});
    EXPECT_EQ(context.pipeline(), nullptr);
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
    const RenderPipeline* const beforeAnyDraw = context.pipeline();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setRenderPipelineState(second.get());
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
    const RenderPipeline* const afterAChange = context.pipeline();
    EXPECT_TRUE(Platform::takeRecordedEvents().failureReports.empty());
    // Without a pipeline they are not executed with the last copy.
    encoder->setRenderPipelineState(nullptr);
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].message, testing::HasSubstr("no render pipeline is set; nothing is executed"));
    encoder->endEncoding();

    ASSERT_TRUE(beforeAnyDraw && afterAChange);
    EXPECT_NE(beforeAnyDraw, &firstCore);
    EXPECT_EQ(beforeAnyDraw->vertex_variant->uniqueIdentifier(), firstCore.vertex_variant->uniqueIdentifier());
    EXPECT_NE(afterAChange, &secondCore);
    EXPECT_EQ(afterAChange->vertex_variant->uniqueIdentifier(), secondCore.vertex_variant->uniqueIdentifier());
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const Stream& stream = renderCommands(submission).at(0)->stream;
    EXPECT_EQ(stream.recordsOf(RecordKind::IndirectCall).size(), 2u);
    // Each execution and the draw ran copies of their own, which the ring names.
    std::vector<uint32_t> invocations;
    for (size_t slot = 2; slot < 8; ++slot) invocations.push_back(recordAt(slot).invocation);
    EXPECT_THAT(invocations, ElementsAre(0u, 0u, 1u, 1u, 2u, 2u));
}

TEST_F(SampledRenderEncoderTest, TheFourthGenerationRunsInheritingCommandsWithACopyOfTheCurrentPipeline) {
    const Ref<NVXRenderPipelineState> inherited = newIndirectPipeline();
    ASSERT_TRUE(inherited);
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .maxVertexBufferBindCount = 2}, 8,
        {});

    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandBuffer> commandBuffer4 = device().newCommandBuffer();
    commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
    const Ref<NVX4RenderCommandEncoder> encoder = commandBuffer4->sampledRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    encoder->setRenderPipelineState(inherited.get());
    Platform::takeRecordedEvents();
    // Neither an empty range nor one past the buffer's commands runs a copy.
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{5, 0});
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{7, 2});
    const auto refusals = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_THAT(refusals[0].message, testing::HasSubstr("lies beyond the indirect command buffer"));
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
    EXPECT_TRUE(Platform::takeRecordedEvents().failureReports.empty());
    const RenderPipeline* const bound = static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context()->pipeline();
    ASSERT_NE(bound, nullptr);
    EXPECT_NE(bound, &ZVKW9XFamilyRenderPipeline::implOf(*inherited));
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
    commandBuffer4->endCommandBuffer();
    device().newNVX4CommandQueue()->commit(std::array{commandBuffer4.get()});
    const Submission submission = takeSubmission();
    EXPECT_EQ(renderCommands(submission).at(0)->stream.recordsOf(RecordKind::IndirectCall).size(), 1u);
    EXPECT_EQ(table.perInvocationMappings.size(), 1u);
}

// Indirect commands that inherit the pipeline run the copy bound for their execution, whose function tables lie in that
// copy's pool; commands that set their own pipelines run no copy, and find their tables in the device's pool, also
// right after a draw has bound a copy's.
TEST_F(SampledRenderEncoderTest, IndirectCommandsFindTheFunctionTablesOfThePipelineTheyRun) {
    const Ref<NVXRenderPipelineState> indirectPipeline = newIndirectPipeline();
    ASSERT_TRUE(indirectPipeline);
    std::vector<ChunkInfo> shared(1);
    ZVK::Device::of(device()).statePools().functionTables.addToResourceList(shared, nullptr);
    const uint64_t devicePool = shared[0].gpuAddress;
    ASSERT_NE(devicePool, 0u);
    const auto poolOf = [](const RenderPipeline& pipeline) {
        std::vector<ChunkInfo> chunk(1);
        Mempool* const pool = pipeline.cloneVisibleFunctionTableHeap();
        if (pool) pool->addToResourceList(chunk, nullptr);
        return chunk[0].gpuAddress;
    };

    enum class Generation { Classic, Fourth };
    const struct {
        Generation generation;
        bool inherits;
    } cases[] = {{Generation::Classic, false},
                 {Generation::Classic, true},
                 {Generation::Fourth, false},
                 {Generation::Fourth, true}};
    for (const auto& [generation, inherits] : cases) {
        SCOPED_TRACE(testing::Message() << (generation == Generation::Classic ? "classic" : "fourth generation")
                                        << (inherits ? ", inheriting" : ", own pipelines"));
        const Ref<NVXIndirectCommandBuffer> commands =
            device().newIndirectCommandBufferWithDescriptor({.commandTypes = NVXIndirectCommandType::Draw,
                                                             .inheritPipelineState = inherits,
                                                             .maxVertexBufferBindCount = 2},
                                                            8, {});
        ASSERT_TRUE(commands);

        Ref<NVXRenderCommandEncoder> classic;
        Ref<NVX4CommandBuffer> commandBuffer4;
        Ref<NVX4CommandAllocator> allocator;
        Ref<NVX4RenderCommandEncoder> fourth;
        const RenderContext* context = nullptr;
        if (generation == Generation::Classic) {
            classic = beginSampled(16);
            classic->setRenderPipelineState(indirectPipeline.get());
            context = &contextOf(*classic);
        } else {
            allocator = device().newCommandAllocator();
            commandBuffer4 = device().newCommandBuffer();
            commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
            fourth = commandBuffer4->sampledRenderCommandEncoderWithDescriptor(pass);
            ASSERT_TRUE(fourth);
            fourth->setRenderPipelineState(indirectPipeline.get());
            context = static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*fourth).context();
        }
        const auto draw = [&] {
            if (classic) return classic->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            fourth->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        };
        const auto execute = [&] {
            if (classic) return classic->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
            fourth->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
        };
        const auto slots = [&] {
            return std::vector<uint64_t>{
                context->vertexDriver.buffers.address(55), context->vertexDriver.buffers.address(57),
                context->fragmentDriver.common.buffers.address(55), context->fragmentDriver.common.buffers.address(57)};
        };

        draw();
        const uint64_t drawsPool = poolOf(*context->pipeline());
        ASSERT_NE(drawsPool, 0u);
        ASSERT_NE(drawsPool, devicePool);
        EXPECT_THAT(slots(), testing::Each(drawsPool));
        Platform::takeRecordedEvents();
        execute();
        EXPECT_TRUE(Platform::takeRecordedEvents().failureReports.empty());
        const uint64_t expected = inherits ? poolOf(*context->pipeline()) : devicePool;
        if (inherits) {
            EXPECT_NE(expected, drawsPool) << "the execution's own copy";
        }
        EXPECT_NE(expected, 0u);
        EXPECT_THAT(slots(), testing::Each(expected));
        // The next draw binds its copy's pool again.
        draw();
        EXPECT_THAT(slots(), testing::Each(poolOf(*context->pipeline())));

        Submission submission;
        if (classic) {
            classic->endEncoding();
            submission = commit();
        } else {
            fourth->endEncoding();
            commandBuffer4->endCommandBuffer();
            device().newNVX4CommandQueue()->commit(std::array{commandBuffer4.get()});
            submission = takeSubmission();
        }
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const Command& command = *renderCommands(submission).at(0);
        EXPECT_EQ(command.stream.recordsOf(RecordKind::IndirectCall).size(), 1u);
        expectListedForTheDriver(command, {expected});
    }
}

// A sampled encoder lists what its indirect commands load, as the plain one does.
TEST_F(SampledRenderEncoderTest, IndirectCommandsFindWhatTheyLoadListed) {
    const RecordLoadingCommands made = newRecordLoadingCommands(4);
    const Ref<NVXRenderCommandEncoder> encoder = beginSampled(16);
    for (const auto& used : {made.patchIndices, made.factors, made.tools, made.vertices}) {
        encoder->useResource(used.get(), NVXResourceUsage(1), NVXRenderStages::Vertex);
    }
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->executeCommandsInBuffer(made.buffer.get(), NVXRange{0, 4});
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    size_t executed = 0;
    for (const Command* command : renderCommands(submission)) executed += command->stream.indirectDraws.size();
    EXPECT_EQ(executed, 4u);
}

}  // namespace

namespace {

// Under every pressure setting, draws and tile dispatches of a capturing sampled encoder that split their pass: the
// submission reaches only listed memory, and the code that each record names is listed by a command that runs.
TEST_F(SampledRenderEncoderTest, UnderPressureEachRecordedCopyIsListedWhereItRuns) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    size_t ran = 0;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        ring.assign(16 * 24, 0);
        commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
        applyPressure(setting);
        testing::internal::CaptureStderr();
        const Ref<NVXRenderCommandEncoder> encoder =
            commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 16});
        if (encoder) {
            encoder->setRenderPipelineState(pipeline.get());
            std::vector<Ref<NVXBuffer>> buffers;
            for (int draw = 0; draw < 3; ++draw) {
                buffers.push_back(device().newBufferWithLength(256, {}));
                encoder->setVertexBuffer(buffers.back().get(), 0, 0);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            encoder->setRenderPipelineState(tile.get());
            encoder->dispatchThreadsPerTile({8, 8, 1});
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        const Submission submission = commit();
        (void)testing::internal::GetCapturedStderr();
        shrinkResourceList(64);
        failPooledBuffer(0);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // Only where every draw ran; a command that could not hold one is skipped.
        if (!encoder || submission.draws().size() < 4) continue;
        ++ran;
        for (size_t slot = 2; slot < 11; ++slot) {
            const ProgramRecord record = recordAt(slot);
            ASSERT_TRUE(record.kind >= 1 && record.kind <= 3) << slot;
            EXPECT_TRUE(std::ranges::any_of(submission.commands,
                                            [&](const Command& command) {
                                                return !command.isSkipped && submission.reaches(command, record.start);
                                            }))
                << "record " << slot << ": no command that runs lists the copy it names";
        }
    }
    EXPECT_GT(ran, kPressureSettings / 2) << "too few settings let every draw run";
}

}  // namespace

namespace ZVK {
namespace {

// The fourth generation captures always: a pass that its end turns into fast clears reports their programs too.
TEST_F(SampledRenderEncoderTest, AFourthGenerationPassTurnedIntoFastClearsReportsTheirPrograms) {
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    if (ZVKTexture::implOf(*pass.colorAttachments[0].texture).getMacroblockDimensions().width == 0)
        GTEST_SKIP() << "the target has no compression metadata";
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandBuffer> commandBuffer4 = device().newCommandBuffer();
    commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
    const Ref<NVX4RenderCommandEncoder> encoder = commandBuffer4->sampledRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
    commandBuffer4->endCommandBuffer();
    device().newNVX4CommandQueue()->commit(std::array{commandBuffer4.get()});
    ASSERT_EQ(renderCommands(takeSubmission()).at(0)->body.at<uint8_t>(0x249), 1) << "the pass was not converted";

    size_t reported = 0;
    for (const auto& mapping : table.encoderMappings) reported += mapping.type == "blit-vertex-fast-clear";
    EXPECT_EQ(reported, 2u);
    ASSERT_EQ(table.internalMappings.count("blit-vertex-fast-clear"), 1u);
    EXPECT_EQ(table.internalMappings.at("blit-vertex-fast-clear").size(), 2u);
}

// Draws of two pipelines in turn, each binding a vertex buffer of its own, that no fresh command holds begin no command
// for each: 40 draws skip as many commands and are told as often as two of each pipeline, on the plain encoder and the
// sampled one, and as 2 with one pipeline. A fresh command lists its pipeline's own code, so what one pipeline's lost
// command showed holds only for that pipeline: the other's first lost command, begun behind work that ran, shows
// nothing, and its second draw begins one command more.
TEST_F(SampledRenderEncoderTest, DrawsOfTwoPipelinesInTurnThatNoFreshCommandHoldsBeginNoCommandForEach) {
    const Ref<NVXRenderPipelineState> other = newPipeline();
    ASSERT_TRUE(other);
    const auto encode = [&](bool sampled, int calls, bool alternate) {
        std::vector<Ref<NVXBuffer>> buffers;
        testing::internal::CaptureStderr();
        commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({});
        ring.assign(8 * 24, 0);
        const Ref<NVXRenderCommandEncoder> encoder =
            sampled ? commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 8})
                    : commandBuffer->renderCommandEncoderWithDescriptor(pass);
        for (int i = 0; i < calls; ++i) {
            encoder->setRenderPipelineState(alternate && i % 2 ? other.get() : pipeline.get());
            encoder->setVertexBuffer(buffers.emplace_back(device().newBufferWithLength(4096, {})).get(), 0, 0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        encoder->endEncoding();
        const Submission submission = commit();
        const std::string said = testing::internal::GetCapturedStderr();
        size_t skipped = 0, reports = 0;
        for (const Command* command : renderCommands(submission)) skipped += command->isSkipped;
        for (size_t at = said.find("the command is skipped"); at != std::string::npos;
             at = said.find("the command is skipped", at + 1))
            ++reports;
        return std::pair{skipped, reports};
    };
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        for (const bool alternate : {false, true}) {
            for (const bool sampled : {false, true}) {
                SCOPED_TRACE(testing::Message() << (alternate ? "two pipelines in turn, " : "one pipeline, ")
                                                << (sampled ? "sampled, " : "plain, ") << entries << " entries");
                EXPECT_EQ(encode(sampled, 40, alternate), encode(sampled, alternate ? 4 : 2, alternate));
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Each sampled draw or tile dispatch binds a copy of the pipeline, which uses what the pipeline uses: under a list that
// no fresh command can hold one in, 40 of them skip as many commands and are told as often as 2, as in the plain
// encoder. Both generations, with and without capture in the classic one.
TEST_F(SampledRenderEncoderTest, DrawsThatNoFreshCommandHoldsBeginNoCommandForEach) {
    enum class Kind { Sampled, Capturing, FourthGeneration };
    struct Outcome {
        size_t skipped = 0, reports = 0;
    };
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    constexpr uint32_t kTileSlots = 30;
    std::vector<Ref<NVXBuffer>> tileBuffers;
    for (uint32_t i = 0; i < kTileSlots; ++i) tileBuffers.push_back(device().newBufferWithLength(1 << 16, {}));
    // Where the encoder has the setters, each draw binds a vertex buffer of its own, and the tile dispatches run with
    // thirty tile buffers bound.
    const auto work = [&](auto& encoder, bool tiles, int calls, std::vector<Ref<NVXBuffer>>& buffers) {
        encoder.setRenderPipelineState(tiles ? tile.get() : pipeline.get());
        constexpr bool kClassic = std::is_same_v<std::remove_cvref_t<decltype(encoder)>, NVXRenderCommandEncoder>;
        if constexpr (kClassic) {
            if (tiles)
                for (uint32_t i = 0; i < kTileSlots; ++i) encoder.setTileBuffer(tileBuffers[i].get(), 0, i);
        }
        for (int i = 0; i < calls; ++i) {
            if (tiles) {
                encoder.dispatchThreadsPerTile({8, 8, 1});
                continue;
            }
            if constexpr (kClassic)
                encoder.setVertexBuffer(buffers.emplace_back(device().newBufferWithLength(4096, {})).get(), 0, 0);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        encoder.endEncoding();
    };
    const auto encode = [&](Kind kind, bool tiles, int calls) {
        std::vector<Ref<NVXBuffer>> buffers;
        testing::internal::CaptureStderr();
        ring.assign(8 * 24, 0);
        const Submission submission = encodeSampled(kind == Kind::FourthGeneration, kind == Kind::Capturing, ring,
                                                    [&](auto& encoder) { work(encoder, tiles, calls, buffers); });
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        Outcome outcome;
        for (const Command* command : renderCommands(submission)) outcome.skipped += command->isSkipped;
        for (size_t at = said.find("the command is skipped"); at != std::string::npos;
             at = said.find("the command is skipped", at + 1))
            ++outcome.reports;
        return outcome;
    };
    bool seenLost = false;
    for (uint32_t entries = 1; entries <= 60; ++entries) {
        shrinkResourceList(entries);
        for (const Kind kind : {Kind::Sampled, Kind::Capturing, Kind::FourthGeneration}) {
            for (const bool tiles : {false, true}) {
                SCOPED_TRACE(testing::Message() << (kind == Kind::FourthGeneration ? "fourth generation, "
                                                    : kind == Kind::Capturing      ? "capturing, "
                                                                                   : "")
                                                << (tiles ? "tile dispatches, " : "draws, ") << entries << " entries");
                const Outcome two = encode(kind, tiles, 2), forty = encode(kind, tiles, 40);
                EXPECT_EQ(forty.skipped, two.skipped);
                EXPECT_EQ(forty.reports, two.reports);
                seenLost = seenLost || two.reports != 0;
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost);
}

}  // namespace
}  // namespace ZVK

namespace {

// An execution of a range in memory that the list cannot hold is lost with its command; the draw after the timestamp
// that follows goes on in a fresh command, which takes the timestamp over. Its buffer is listed there behind that
// draw, so the execution after the draw, which needs the command's last entry, moves on to one more command, and the
// timestamp is taken where it was asked for, with no loss told of it.
TEST_F(SampledRenderEncoderTest, TheTimestampAfterASkippedCommandIsTakenByTheCommandThatGoesOn) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const auto newIndirectBuffer = [&] {
        return device().newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 4, {});
    };
    const Ref<NVXIndirectCommandBuffer> commands = newIndirectBuffer(), later = newIndirectBuffer();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    const Ref<NVXBuffer> results = device().newBufferWithLength(4096, {});
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 16}, nullptr);
    std::vector<Ref<NVXBuffer>> arguments;
    for (int i = 0; i < 3; ++i) arguments.push_back(device().newBufferWithLength(4096, {}));
    pass.visibilityResultBuffer = results;
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandQueue> queue = device().newNVX4CommandQueue();
    const Ref<NVX4CommandBuffer> commandBuffer4 = device().newCommandBuffer();
    commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
    testing::internal::CaptureStderr();
    shrinkResourceList(24);
    const Ref<NVX4RenderCommandEncoder> encoder = commandBuffer4->sampledRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    encoder->setRenderPipelineState(pipeline.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, arguments[0]->gpuAddress(),
                                   4096);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, arguments[1]->gpuAddress());
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1});
    encoder->setRenderPipelineState(pipeline.get());
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 48);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, arguments[2]->gpuAddress(),
                                   4096);
    encoder->executeCommandsInBuffer(commands.get(), ranges->gpuAddress());
    encoder->writeTimestampWithGranularity({}, NVXRenderStages::Vertex, heap.get(), 10);
    encoder->setScissorRect({1, 1, 8, 8});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 112);
    encoder->executeCommandsInBuffer(later.get(), NVXRange{0, 2});
    encoder->endEncoding();
    commandBuffer4->endCommandBuffer();
    NVX4CommandBuffer* const committed = commandBuffer4.get();
    queue->commit({&committed, 1});
    const Submission submission = takeSubmission();
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_THAT(submission.problems, testing::IsEmpty());

    const std::vector<const Command*> rendered = renderCommands(submission);
    const auto skipped = std::ranges::find_if(rendered, [](const Command* command) { return command->isSkipped; });
    ASSERT_NE(skipped, rendered.end()) << "the execution in memory found room";
    EXPECT_THAT(reported, testing::HasSubstr("a render command could not hold all of its work"));
    // The draw after the timestamp, and the execution after it, run after the skipped command.
    std::vector<const Command*> after;
    for (auto command = std::next(skipped); command != rendered.end(); ++command)
        if (!(*command)->isSkipped) after.push_back(*command);
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(std::ranges::any_of(after[0]->stream.draws, [](const Draw& draw) { return draw.count == 112; }));
    EXPECT_TRUE(std::ranges::any_of(after, [](const Command* command) {
        return std::ranges::any_of(command->stream.records, [](const StreamRecord& record) {
            return record.kind == RecordKind::Call || record.kind == RecordKind::IndirectCall;
        });
    }));
    size_t taken = 0;
    for (const Command* command : after)
        for (const TimestampSample& sample : command->timestamps[1]) taken += sample.index == 10;
    EXPECT_GE(taken, 1u) << reported;
    EXPECT_THAT(reported, testing::Not(testing::HasSubstr("Could not list the timestamp sample buffers")));
    EXPECT_THAT(reported, testing::Not(testing::HasSubstr("the timestamps of a render encoder found no command")));
}

}  // namespace

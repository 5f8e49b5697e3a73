#include <nuvra/buffer.h>
#include <nuvra/indirect_command_buffer.h>

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <mutex>
#include <span>

#include "base/queue.h"
#include "base/settings.h"
#include "base/text.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_indirect_spill_info.h"
#include "encoders/render/zvka_render_encoder4.h"
#include "hardware/zvka_draw_buffer_state.h"
#include "hardware/zvka_fragment_shader_words.h"
#include "hardware/zvka_spill.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "kernel/allocation.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "pipelines/zvka_render_pipeline.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/common/outgrown_image_states.h"
#include "tests/encoders/render/render_fixture.h"

namespace RenderTesting {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t kPointDraw = 0, kReturnWord = 0x28000000;

class RenderIndirectExecution : public RenderPassFixture {
protected:
    Ref<NVXIndirectCommandBuffer> commands(NVXIndirectCommandType types = NVXIndirectCommandType::Draw,
                                           uint64_t count = 16) {
        NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = types, .maxVertexBufferBindCount = 2};
        return device().newIndirectCommandBufferWithDescriptor(descriptor, count, {});
    }
    // Where the stream calls for the commands from `first` on: the command area, counted from its own offset.
    static uint64_t commandAddress(const Ref<NVXIndirectCommandBuffer>& buffer, uint32_t first) {
        const auto& records = *static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).renderRecords();
        const Region& area = records.layout[RenderCommandLayout::kDrawRecords];
        return records.gpuBase + area.offset + uint64_t{first} * area.stride;
    }
    Submission finish(NVXRenderCommandEncoder& encoder) {
        encoder.endEncoding();
        Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        return submission;
    }
    // Begins the pass with a pipeline that has no fragment program set, which the fixture keeps while it is bound.
    Ref<NVXRenderCommandEncoder> beginVertexOnly() {
        vertexOnly =
            newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.fragmentFunction = nullptr; });
        EXPECT_TRUE(vertexOnly);
        if (!vertexOnly) return nullptr;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        if (encoder) encoder->setRenderPipelineState(vertexOnly.get());
        return encoder;
    }
    // Executes the first two commands of `buffer` on whichever generation `made` is, with the range given on the CPU
    // or, when `ranges` is given, read from its start.
    static void executeFirstTwo(EncoderOfKind& made, NVXIndirectCommandBuffer& buffer, NVXBuffer* ranges) {
        if (made.encoder4 && ranges) {
            made.encoder4->executeCommandsInBuffer(&buffer, ranges->gpuAddress());
        } else if (made.encoder4) {
            made.encoder4->executeCommandsInBuffer(&buffer, NVXRange{0, 2});
        } else if (ranges) {
            made.encoder->executeCommandsInBuffer(&buffer, ranges, 0);
        } else {
            made.encoder->executeCommandsInBuffer(&buffer, NVXRange{0, 2});
        }
    }
    // Runs `row` for every kind of encoder, both range forms and each list size from 1 to 40, the list shrunk to it.
    template <class Row>
    void forEachKindRangeFormAndListSize(Row&& row) {
        for (const EncoderKind kind : kEncoderKinds) {
            for (const bool inGPUMemory : {false, true}) {
                for (uint32_t entries = 1; entries <= 40; ++entries) {
                    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries
                                                    << " entries" << (inGPUMemory ? ", range in GPU memory" : ""));
                    shrinkResourceList(entries);
                    row(kind, inGPUMemory);
                    shrinkResourceList(16384);
                }
            }
        }
    }
    // Ends and commits `made`, whose encoding's stderr is captured, and counts the calls of executed commands in the
    // commands that run.
    size_t commitAndCountCalls(EncoderOfKind& made) {
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        size_t called = 0;
        for (const Command* command : renderCommands(submission)) {
            if (!command->isSkipped) called += callTargets(command->stream).size();
        }
        return called;
    }
    // How many draws that `counted` picks run.
    template <class Counted>
    size_t commitAndCountDrawsThat(EncoderOfKind& made, Counted&& counted) {
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        size_t ran = 0;
        for (const Command* command : renderCommands(submission)) {
            if (!command->isSkipped) ran += std::ranges::count_if(command->stream.draws, counted);
        }
        return ran;
    }
    // How many draws of `vertices` vertices run.
    size_t commitAndCountDraws(EncoderOfKind& made, uint32_t vertices) {
        return commitAndCountDrawsThat(
            made, [&](const Draw& draw) { return draw.kind == DrawKind::Vertices && draw.count == vertices; });
    }
    // For each kind of encoder (the classic ones alone when `classicOnly`) and list size from 1 to 40: where work
    // (executions or draws) after which later work comes is lost alone (`calls(kind, true, 0)` runs none), the later
    // work runs as much as after a split in its place (`calls(kind, false, 2)` against `calls(kind, true, 2)`); at some
    // size it runs both.
    template <class Calls>
    void expectLaterWorkRunsAsAfterASplit(bool classicOnly, Calls&& calls) {
        bool ranAfterLostOnes = false;
        for (const EncoderKind kind : kEncoderKinds) {
            if (classicOnly && kind == EncoderKind::FourthGeneration) continue;
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const size_t lostAlone = calls(kind, true, 0), afterSplit = calls(kind, false, 2),
                             afterLost = calls(kind, true, 2);
                shrinkResourceList(16384);
                if (lostAlone == 0) {
                    EXPECT_EQ(afterLost, afterSplit);
                    ranAfterLostOnes |= afterLost == 2;
                }
            }
        }
        EXPECT_TRUE(ranAfterLostOnes);
    }
    // Leaves `left` bytes of the encoder's block of fragment data: an emission that needs more begins a fresh block.
    static void leaveFragmentData(RenderContext& context, uint64_t left) {
        DataBufferAllocator& allocator = context.common.allocator;
        const uint64_t taken = allocator.bytesLeft(Pool::FragmentData) - left;
        ASSERT_TRUE(allocator.reserve(Pool::FragmentData, taken));
        (void)allocator.take(Pool::FragmentData, taken);
    }
    // How a test moves an execution into a new command that begins in a fresh block of fragment data.
    enum class Pressure { FullList, RefusedBuffer };
    // Draws with a pipeline that has no fragment program, sets the state (`earlier`, when given, first, followed by an
    // execution of one command), leaves `left` bytes of the fragment data block and applies the pressure, then
    // executes two commands. The driver block at `slot` must be listed in the command that runs them and hold `first`
    // and `second` at `offset`.
    void expectExecutionFindsItsBlock(void (*set)(NVXRenderCommandEncoder&), uint64_t left, Pressure pressure,
                                      uint32_t slot, uint32_t offset, float first, float second,
                                      void (*earlier)(NVXRenderCommandEncoder&) = nullptr) {
        const auto buffer = commands();
        const Ref<NVXRenderCommandEncoder> encoder = beginVertexOnly();
        ASSERT_TRUE(encoder);
        RenderContext& context = contextOf(*encoder);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (earlier) {
            earlier(*encoder);
            encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
        }
        set(*encoder);
        ASSERT_NO_FATAL_FAILURE(leaveFragmentData(context, left));
        if (pressure == Pressure::FullList) {
            context.common.kernelResourceList.validity = 0;
        } else {
            failPooledBuffer(1);
        }
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        const uint64_t block = context.fragmentDriver.common.buffers.address(slot);
        const Submission submission = finish(*encoder);
        const auto render = renderCommands(submission);
        ASSERT_EQ(render.size(), 2u);
        ASSERT_FALSE(callTargets(render[1]->stream).empty());
        ASSERT_NE(block, 0u);
        EXPECT_TRUE(render[1]->usageOf(block).has_value()) << std::hex << block;
        const Record words = submission.read(block, offset + 8);
        EXPECT_EQ(words.at<float>(offset), first);
        EXPECT_EQ(words.at<float>(offset + 4), second);
    }
    // Ends a pass that one execution split: the command after the split calls the executed commands, and lists for the
    // driver every state table that the fragment stage had bound for them.
    static std::array<uint64_t, 3> imageStateSlots(const RenderContext& context) {
        std::array<uint64_t, 3> addresses;
        for (size_t table = 0; table < 3; ++table)
            addresses[table] = context.fragmentDriver.common.buffers.address(kStateTableSlots[table]);
        return addresses;
    }
    void expectTheNewCommandListsTheStateTables(NVXRenderCommandEncoder& encoder) {
        const RenderContext& context = contextOf(encoder);
        std::vector<uint64_t> tables;
        for (const uint32_t slot : kStateTableSlots)
            tables.push_back(context.fragmentDriver.common.buffers.address(slot));
        const Submission submission = finish(encoder);
        const std::vector<const Command*> render = renderCommands(submission);
        ASSERT_EQ(render.size(), 2u);
        EXPECT_FALSE(callTargets(render[1]->stream).empty());
        for (const uint64_t table : tables) ASSERT_NE(table, 0u);
        expectListedForTheDriver(*render[1], tables);
    }
    static std::vector<uint64_t> callTargets(const Stream& stream) {
        std::vector<uint64_t> targets;
        for (const StreamRecord& record : stream.records) {
            if (record.kind == RecordKind::IndirectCall || record.kind == RecordKind::Call)
                targets.push_back(record.target);
        }
        return targets;
    }
    // Sets the tools buffer of both stages, on an encoder of either generation.
    static void setToolsOfBothStages(const EncoderOfKind& made, uint64_t address) {
        for (const NVXRenderStages stage : {NVXRenderStages::Vertex, NVXRenderStages::Fragment}) {
            if (made.encoder4) made.encoder4->setToolsDispatchBufferSPI(address, 0, stage);
            if (made.encoder) made.encoder->setToolsDispatchBufferSPI(address, 0, stage);
        }
    }
    // Each command of `submission` that runs and calls indirect commands lists every non-zero address that they read;
    // answers how many listings were checked.
    static size_t expectListedWhereTheCommandsAreCalled(const Submission& submission,
                                                        std::span<const uint64_t> addresses) {
        size_t checked = 0;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped || callTargets(command->stream).empty()) continue;
            for (const uint64_t address : addresses) {
                if (address == 0) continue;
                ++checked;
                EXPECT_TRUE(command->usageOf(address).has_value()) << std::hex << address;
            }
        }
        return checked;
    }
    // The driver's point draws, which the side streams hold, with their vertex counts.
    static std::vector<uint32_t> pointDrawCounts(const Stream& stream) {
        std::vector<uint32_t> counts;
        for (const Draw& draw : stream.draws) {
            if (draw.primitiveCode == kPointDraw) counts.push_back(draw.indirectAddress ? ~0u : draw.count);
        }
        return counts;
    }

    Ref<NVXRenderPipelineState> vertexOnly;
};

TEST_F(RenderIndirectExecution, DirectRangesPrepareTheirCommandsOnceAtOnePlaceholderThenCallThem) {
    const auto buffer = commands();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{5, 3});
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const Submission submission = finish(*encoder);

    const std::vector<const Command*> render = renderCommands(submission);
    ASSERT_EQ(render.size(), 1u);
    const Stream& stream = render[0]->stream;
    // Both patch draws run before either call: the side stream is entered once, at the first execution.
    EXPECT_THAT(pointDrawCounts(stream), ElementsAre(3u, 1u));
    EXPECT_THAT(callTargets(stream), ElementsAre(commandAddress(buffer, 5), commandAddress(buffer, 0)));
    ASSERT_EQ(stream.draws.size(), 4u);
    EXPECT_EQ(stream.draws.back().primitiveCode, 6u);
    // The draw after the executions sets its vertex program again.
    EXPECT_NE(stream.vertexProgramAt(stream.draws.back()), nullptr);
}

// The patch-up program finds the commands at the address that the calls and the range record are formed from, which
// is shifted into the aperture window: no driver block names the backing memory's unshifted alias.
TEST_F(RenderIndirectExecution, ThePatchUpProgramFindsTheCommandsAtTheAddressTheyAreCalledAt) {
    const auto buffer = commands();
    const auto& impl = static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer);
    const uint64_t shifted = impl.commandsGPUAddress(), unshifted = impl.backingBuffer().gpuAddress();
    ASSERT_NE(shifted, unshifted);
    const auto range = device().newBufferWithLength(64, {});
    static_cast<NVXIndirectCommandBufferExecutionRange*>(range->contents())[0] = {1, 2};
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{5, 3});
    encoder->executeCommandsInBuffer(buffer.get(), range.get(), 0);
    const Submission submission = finish(*encoder);
    // The pass's exact end-of-tile program is placed in the background, in a block of a code-heap chunk that this
    // loop reads whole: wait until it is written.
    Platform::waitForGlobalQueue();
    size_t shiftedSeen = 0, unshiftedSeen = 0;
    for (const Command* command : renderCommands(submission)) {
        for (const HxListedResource& listed : command->resources) {
            if (listed.allocation->gpuAddress() == unshifted) continue;  // the commands' own memory
            const Record memory = submission.read(listed.allocation->gpuAddress(), listed.allocation->size());
            for (size_t at = 0; at + 8 <= memory.bytes.size(); at += 8) {
                shiftedSeen += memory.at<uint64_t>(at) == shifted ? 1 : 0;
                unshiftedSeen += memory.at<uint64_t>(at) == unshifted ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(unshiftedSeen, 0u);
    // The patch-up arguments of both executions and the range record.
    EXPECT_GE(shiftedSeen, 3u);
}

// The executed commands may bring fragment programs of their own, so the viewports' depth ranges are written for them
// also when the bound pipeline has none.
TEST_F(RenderIndirectExecution, AnExecutionWritesTheDepthRangeTableWithoutAFragmentProgram) {
    const auto buffer = commands();
    const Ref<NVXRenderCommandEncoder> encoder = beginVertexOnly();
    ASSERT_TRUE(encoder);
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
    const uint64_t table = depthRangeTable(contextOf(*encoder));
    const Submission submission = finish(*encoder);
    ASSERT_NE(table, 0u);
    EXPECT_EQ(submission.read(table, 4).at<uint32_t>(0), 1u);  // one viewport
}

// The hidden-surface state in force for executed commands is emitted for them, and its visibility control word says so
// (bit 28); nothing else of the block differs from the encoder's. The encoder's own draws, before the execution and
// after it, find the word without that bit, also when the execution moves to a new command for a full list. On both
// generations and in a parallel sub-encoder.
TEST_F(RenderIndirectExecution, TheDepthAndStencilStateOfExecutedCommandsIsMarkedAsTheirs) {
    constexpr uint32_t kISPHeader = ISPToken{}.header, kForIndirectCommands = 1u << 28;
    const auto buffer = commands();
    for (const EncoderKind kind : kEncoderKinds)
        for (const bool splits : {false, true}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << (splits ? ", split" : ""));
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            drawWithThePipeline(made);
            if (splits) made.context->common.kernelResourceList.validity = 0;
            if (made.encoder4) {
                made.encoder4->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
            } else {
                made.encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
            }
            drawWithThePipeline(made);
            const Submission submission = endAndCommit(made);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto render = renderCommands(submission);
            ASSERT_EQ(render.size(), splits ? 2u : 1u);

            // In stream order, the two draws and the call, each with the last such block of its command before it.
            struct InForce {
                bool isCall;
                const StreamRecord* isp;
            };
            std::vector<InForce> order;
            for (const Command* command : render) {
                const Stream& stream = command->stream;
                std::vector<bool> applicationDraw(stream.records.size());
                for (const Draw& draw : stream.draws) applicationDraw[draw.record] = draw.primitiveCode != kPointDraw;
                const StreamRecord* isp = nullptr;
                for (size_t index = 0; index < stream.records.size(); ++index) {
                    const StreamRecord& record = stream.records[index];
                    if (record.kind == RecordKind::StateBlock && !record.block.empty() && record.block[0] == kISPHeader)
                        isp = &record;
                    const bool isCall = record.kind == RecordKind::IndirectCall || record.kind == RecordKind::Call;
                    if (isCall || applicationDraw[index]) order.push_back({isCall, isp});
                }
            }
            ASSERT_EQ(order.size(), 3u);
            ASSERT_TRUE(!order[0].isCall && order[1].isCall && !order[2].isCall);
            const StreamRecord* const marked = order[1].isp;
            ASSERT_NE(marked, nullptr);
            ASSERT_EQ(marked->block.size(), 7u);
            EXPECT_NE(marked->block[1] & kForIndirectCommands, 0u);
            for (const InForce& draw : {order[0], order[2]}) {
                ASSERT_NE(draw.isp, nullptr);
                ASSERT_NE(draw.isp, marked);
                ASSERT_EQ(draw.isp->block.size(), 7u);
                EXPECT_EQ(draw.isp->block[1] & kForIndirectCommands, 0u);
            }
            // The draw after the execution writes the block again with only the bit cleared.
            std::vector<uint32_t> unmarked = marked->block;
            unmarked[1] &= ~kForIndirectCommands;
            EXPECT_EQ(order[2].isp->block, unmarked);
        }
}

// The pass needs the point or line size for a bound fragment program that writes depth only when one of its draws
// runs it: the executed commands bring their own programs.
TEST_F(RenderIndirectExecution, AnExecutionAsksNoPointOrLineSizeForTheBoundFragmentProgram) {
    const auto buffer = commands();
    fragmentFunction.fragment.depthOutput = NVXShaderDepthOutput::Greater;
    const Ref<NVXRenderPipelineState> writesDepth = newPipeline();
    ASSERT_TRUE(writesDepth);
    // The size is asked for only while the depth test never passes.
    const Ref<NVXDepthStencilState> never =
        device().newDepthStencilStateWithDescriptor({.depthCompareFunction = NVXCompareFunction::Never});
    for (const bool draws : {false, true}) {
        SCOPED_TRACE(draws);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(writesDepth.get());
        encoder->setDepthStencilState(never.get());
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
        if (draws) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const uint64_t flags = contextOf(*encoder).renderRecord()->fragment.common.passFlags;
        (void)finish(*encoder);
        EXPECT_EQ(ZVK3DCommandCommonRec::kUsesPointOrLineSize.get(flags), draws);
    }
}

static void setDepthRanges(NVXRenderCommandEncoder& encoder) {
    encoder.setDepthClipMode(NVXDepthClipMode::Clamp);
    encoder.setViewport({.originX = 0, .originY = 0, .width = 256, .height = 128, .znear = 0.75, .zfar = 0.25});
}
static void setBlendColor(NVXRenderCommandEncoder& encoder) { encoder.setBlendColor(0.25f, 0.5f, 0.75f, 1.0f); }
static void setDepthRangesAndBlendColor(NVXRenderCommandEncoder& encoder) {
    setDepthRanges(encoder);
    setBlendColor(encoder);
}

// An execution whose state moves it to a new command that begins in a fresh block of fragment data: the depth-range
// table and the metadata block that its commands read are listed there and hold what was set before it. The block
// still fits in the old fragment data block, which the next command then leaves for a fresh one.
TEST_F(RenderIndirectExecution, AnExecutionThatSplitsListsTheSmallBlocksItsCommandsRead) {
    {
        SCOPED_TRACE("depth ranges");
        expectExecutionFindsItsBlock(setDepthRanges, 256, Pressure::FullList, kDepthRangeSlot, 4, 0.25f, 0.75f);
    }
    {
        SCOPED_TRACE("metadata");
        expectExecutionFindsItsBlock(setBlendColor, 256, Pressure::FullList, 63, 16, 0.25f, 0.5f);
    }
}

// No copy of the tools buffer's address is written for an execution: its commands read the one that the last draw
// wrote, in either stage, even where the buffer has been set again since. The next draw that reads it writes the new
// one.
TEST_F(RenderIndirectExecution, AnExecutionAfterTheToolsBufferIsSetAgainReadsTheLastDrawsCopy) {
    constexpr uint32_t kCopySlot = 62;
    const Ref<NVXBuffer> tools = device().newBufferWithLength(256, {});
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .inheritBuffers = true}, 1, {});
    ASSERT_TRUE(commands);
    commands->indirectRenderCommandAtIndex(0)->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    const NVXFunctionDescription vertex = vertexFunction, fragment = fragmentFunction;
    for (const bool inVertex : {true, false}) {
        SCOPED_TRACE(inVertex ? "vertex" : "fragment");
        vertexFunction = vertex;
        fragmentFunction = fragment;
        (inVertex ? vertexFunction : fragmentFunction).buffers = {{.index = kCopySlot}};
        const Ref<NVXRenderPipelineState> reading = newPipeline(
            [](NVXRenderPipelineDescriptor& descriptor) { descriptor.supportIndirectCommandBuffers = true; });
        ASSERT_TRUE(reading);
        const NVXRenderStages stage = inVertex ? NVXRenderStages::Vertex : NVXRenderStages::Fragment;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        RenderContext& context = contextOf(*encoder);
        const auto copySlot = [&] {
            return inVertex ? context.vertexDriver.buffers.address(kCopySlot)
                            : context.fragmentDriver.common.buffers.address(kCopySlot);
        };
        encoder->setRenderPipelineState(reading.get());
        encoder->setToolsDispatchBufferSPI(tools->gpuAddress(), 0, stage);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const uint64_t drawn = copySlot();
        encoder->setToolsDispatchBufferSPI(tools->gpuAddress() + 64, 0, stage);
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
        const uint64_t executed = copySlot();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const uint64_t drawnAgain = copySlot();
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const std::vector<const Command*> render = renderCommands(submission);
        ASSERT_EQ(render.size(), 1u);
        EXPECT_EQ(callTargets(render[0]->stream).size(), 1u);
        EXPECT_EQ(submission.read(drawn, 8).at<uint64_t>(0), tools->gpuAddress());
        EXPECT_EQ(executed, drawn);
        EXPECT_EQ(submission.read(drawnAgain, 8).at<uint64_t>(0), tools->gpuAddress() + 64);
    }
}

// The copy that an execution's commands read after the tools buffer is set again is listed in the command that calls
// them, also where a split (asked for, or forced by the pressure) falls between the set and the execution, and where
// the draws since the copy have moved either stage's pool on to other blocks, past an earlier copy that it replaced.
TEST_F(RenderIndirectExecution, TheLastDrawsToolsCopyIsListedWhereAnExecutionReadsIt) {
    constexpr uint32_t kCopySlot = 62, kBytesSlot = 1;
    const Ref<NVXBuffer> tools = device().newBufferWithLength(256, {});
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .inheritBuffers = true}, 1, {});
    ASSERT_TRUE(commands);
    commands->indirectRenderCommandAtIndex(0)->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    vertexFunction.buffers = {{.index = kBytesSlot}, {.index = kCopySlot}};
    fragmentFunction.buffers = {{.index = kBytesSlot}, {.index = kCopySlot}};
    pipeline =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.supportIndirectCommandBuffers = true; });
    ASSERT_TRUE(pipeline);
    const std::vector<uint8_t> bytes(4000, 1);
    size_t checked = 0;
    for (const EncoderKind kind : kEncoderKinds) {
        for (const uint32_t drawsBetween : {0u, 100u}) {
            for (const bool split : {false, true}) {
                for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
                    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << drawsBetween
                                                    << " draws" << (split ? ", split" : "") << ", setting " << setting);
                    applyPressure(setting);
                    testing::internal::CaptureStderr();
                    EncoderOfKind made = beginEncoderOfKind(kind);
                    // The second draw's copy replaces the first: the execution reads that one.
                    for (const uint64_t offset : {0u, 32u}) {
                        setToolsOfBothStages(made, tools->gpuAddress() + offset);
                        drawWithThePipeline(made);
                        for (uint32_t draw = 0; draw < drawsBetween; ++draw) {
                            if (made.encoder) {
                                made.encoder->setVertexBytes(bytes.data(), bytes.size(), kBytesSlot);
                                made.encoder->setFragmentBytes(bytes.data(), bytes.size(), kBytesSlot);
                            }
                            drawWithThePipeline(made);
                        }
                    }
                    setToolsOfBothStages(made, tools->gpuAddress() + 64);
                    if (made.encoder4) {
                        if (split) made.encoder4->insertSplit();
                        made.encoder4->executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
                    } else {
                        if (split) made.encoder->insertSplit();
                        made.encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
                    }
                    const uint64_t read[] = {made.context->vertexDriver.buffers.address(kCopySlot),
                                             made.context->fragmentDriver.common.buffers.address(kCopySlot)};
                    const Submission submission = endAndCommit(made);
                    testing::internal::GetCapturedStderr();
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    checked += expectListedWhereTheCommandsAreCalled(submission, read);
                }
            }
        }
    }
    EXPECT_GT(checked, 1000u);
}

// Executions use fresh blocks of both stages' data pools for their copies of the driver tables, so that many of them
// move the pools on past the block of the last draw's tools copy, which a new tools buffer set before or among them
// leaves without its block. Every command that calls the commands lists that copy, on either generation, also where
// the pressure splits the pass among the executions.
TEST_F(RenderIndirectExecution, TheToolsCopyIsListedWhereEarlierExecutionsMovedThePoolsOn) {
    constexpr uint32_t kCopySlot = 62, kExecutions = 60;
    const Ref<NVXBuffer> tools = device().newBufferWithLength(256, {});
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .inheritBuffers = true}, 1, {});
    ASSERT_TRUE(commands);
    commands->indirectRenderCommandAtIndex(0)->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    vertexFunction.buffers = {{.index = kCopySlot}};
    fragmentFunction.buffers = {{.index = kCopySlot}};
    pipeline =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.supportIndirectCommandBuffers = true; });
    ASSERT_TRUE(pipeline);
    size_t checked = 0;
    for (const EncoderKind kind : kEncoderKinds) {
        size_t movedOn = 0;
        // How many of the executions come before the tools buffer is set again.
        for (const uint32_t before : {0u, kExecutions / 2, kExecutions - 1}) {
            for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << before
                                                << " executions before the set, setting " << setting);
                applyPressure(setting);
                testing::internal::CaptureStderr();
                EncoderOfKind made = beginEncoderOfKind(kind);
                const auto execute = [&] {
                    if (made.encoder4) made.encoder4->executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
                    if (made.encoder) made.encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
                };
                setToolsOfBothStages(made, tools->gpuAddress());
                drawWithThePipeline(made);
                const uint64_t read[] = {made.context->vertexDriver.buffers.address(kCopySlot),
                                         made.context->fragmentDriver.common.buffers.address(kCopySlot)};
                for (uint32_t execution = 0; execution < kExecutions; ++execution) {
                    if (execution == before) setToolsOfBothStages(made, tools->gpuAddress() + 64);
                    execute();
                }
                // The copies that the commands read are still the draw's, and the pools have left their blocks.
                EXPECT_EQ(made.context->vertexDriver.buffers.address(kCopySlot), read[0]);
                EXPECT_EQ(made.context->fragmentDriver.common.buffers.address(kCopySlot), read[1]);
                const uint64_t endedIn[] = {made.context->common.allocator.getGPUAddress(Pool::ShaderData),
                                            made.context->common.allocator.getGPUAddress(Pool::FragmentData)};
                const Submission submission = endAndCommit(made);
                testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const auto movedPast = [&](uint64_t copy, uint64_t end) {
                    for (const Command& command : submission.commands) {
                        for (const HxListedResource& listed : command.resources) {
                            if (listed.allocation && listed.allocation->contains(copy))
                                return !listed.allocation->contains(end);
                        }
                    }
                    return false;
                };
                for (size_t stage = 0; stage < 2; ++stage) {
                    if (read[stage] != 0 && movedPast(read[stage], endedIn[stage])) ++movedOn;
                }
                checked += expectListedWhereTheCommandsAreCalled(submission, read);
            }
        }
        // Each generation's pools left the copies' blocks in most runs.
        EXPECT_GT(movedOn, 100u) << "kind " << static_cast<int>(kind);
    }
    EXPECT_GT(checked, 1000u);
}

// The metadata block that finds no room moves the execution's state to a new command: the depth-range table written
// just before it in the old command is written again there, where the commands read it. There is room for the table
// alone, and the fragment data pool's next buffer is refused once.
TEST_F(RenderIndirectExecution, AnExecutionWhoseMetadataMovesItListsItsDepthRangeTableThere) {
    expectExecutionFindsItsBlock(setDepthRangesAndBlendColor, 200, Pressure::RefusedBuffer, kDepthRangeSlot, 4, 0.25f,
                                 0.75f);
}

// An execution that finds no room after its state is tried again in a new command, which begins in a fresh block of
// fragment data: the metadata block that its commands read is written there again. There is room for the metadata,
// not for the copies of the driver tables after it; the pool's next buffer is refused once.
TEST_F(RenderIndirectExecution, AnExecutionRetriedInANewCommandListsTheMetadataItsCommandsRead) {
    expectExecutionFindsItsBlock(setBlendColor, 1200, Pressure::RefusedBuffer, 63, 16, 0.25f, 0.5f);
}

// A depth-range table that an earlier execution wrote lies in the old command's block: an execution that moves to a
// new command, for a full list, a refused buffer or a metadata block with no room, writes it again there.
TEST_F(RenderIndirectExecution, AnExecutionThatMovesWritesAgainTheTableAnEarlierOneWrote) {
    struct Case {
        const char* name;
        void (*set)(NVXRenderCommandEncoder&);
        uint64_t left;
        Pressure pressure;
    };
    constexpr auto keep = [](NVXRenderCommandEncoder&) {};
    const Case cases[] = {{"full list", keep, 256, Pressure::FullList},
                          {"refused buffer", keep, 256, Pressure::RefusedBuffer},
                          {"metadata", setBlendColor, 40, Pressure::RefusedBuffer}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        expectExecutionFindsItsBlock(test.set, test.left, test.pressure, kDepthRangeSlot, 4, 0.25f, 0.75f,
                                     setDepthRanges);
    }
}

// A draw whose program reads no depth ranges leaves the table stale for the executions after it: when the viewports
// changed before it, or when it moved to a new command that begins in a fresh block of fragment data (the old table
// lies in the ended command's). The next execution writes the table again, where its command lists it.
TEST_F(RenderIndirectExecution, AnExecutionAfterADrawThatReadsNoDepthRangesFindsTheCurrentTable) {
    struct Case {
        const char* name;
        bool changesRanges, moves;
    };
    for (const Case test : {Case{"new ranges", true, false}, Case{"new command", false, true}}) {
        SCOPED_TRACE(test.name);
        const auto buffer = commands();
        const Ref<NVXRenderCommandEncoder> encoder = beginVertexOnly();
        ASSERT_TRUE(encoder);
        RenderContext& context = contextOf(*encoder);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setDepthClipMode(NVXDepthClipMode::Clamp);
        if (test.changesRanges) {
            encoder->setViewport(
                {.originX = 0, .originY = 0, .width = 256, .height = 128, .znear = 0.5, .zfar = 0.125});
            encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
            setDepthRanges(*encoder);
        } else {
            setDepthRanges(*encoder);
            encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
            ASSERT_NO_FATAL_FAILURE(leaveFragmentData(context, 256));
            context.common.kernelResourceList.validity = 0;
        }
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        const uint64_t table = depthRangeTable(context);
        const Submission submission = finish(*encoder);
        const auto render = renderCommands(submission);
        ASSERT_EQ(render.size(), test.moves ? 2u : 1u);
        ASSERT_NE(table, 0u);
        EXPECT_TRUE(render.back()->usageOf(table).has_value()) << std::hex << table;
        const Record words = submission.read(table, 12);
        EXPECT_EQ(depthRangeOf(words), std::make_pair(0.25f, 0.75f));
    }
}

// Viewports set before an execution give their depth ranges to the executed commands and to the draw after them.
TEST_F(RenderIndirectExecution, DepthRangesSetBeforeAnExecutionReachItsCommandsAndTheNextDraw) {
    readDepthRangesInTheFragmentStage();
    ASSERT_TRUE(pipeline);
    const auto buffer = commands();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setDepthClipMode(NVXDepthClipMode::Clamp);
    encoder->setViewport({.originX = 0, .originY = 0, .width = 256, .height = 128, .znear = 0.75, .zfar = 0.25});
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
    const uint64_t executed = depthRangeTable(context);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const uint64_t drawn = depthRangeTable(context);
    const Submission submission = finish(*encoder);
    for (const uint64_t table : {executed, drawn}) {
        ASSERT_NE(table, 0u);
        const Record words = submission.read(table, 12);
        EXPECT_EQ(depthRangeOf(words), std::make_pair(0.25f, 0.75f)) << std::hex << table;
    }
}

// The side streams' driver draws set an amplification block of their own: the draw after an execution sets the
// encoder's again, with the views set before the execution and the fragment program's inputs.
TEST_F(RenderIndirectExecution, TheDrawAfterAnExecutionSetsItsOwnAmplificationBlock) {
    constexpr uint32_t kAmplificationHeader = AmplificationToken{}.header;
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.maxVertexAmplificationCount = 4;
        descriptor.supportIndirectCommandBuffers = true;
    });
    ASSERT_TRUE(pipeline);
    for (const bool inherits : {false, true}) {
        SCOPED_TRACE(inherits);
        const Ref<NVXIndirectCommandBuffer> buffer = device().newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = inherits}, 4, {});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setVertexAmplificationCount(1, nullptr);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setVertexAmplificationCount(3, nullptr);
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const Submission submission = finish(*encoder);
        const auto render = renderCommands(submission);
        ASSERT_EQ(render.size(), 1u);
        const Stream& stream = render[0]->stream;
        const StreamRecord* before = stream.stateBlockAt(stream.draws.front(), kAmplificationHeader);
        const StreamRecord* after = stream.stateBlockAt(stream.draws.back(), kAmplificationHeader);
        ASSERT_TRUE(before && after);
        ASSERT_EQ(after->block.size(), 4u);
        EXPECT_EQ(after->block[1], before->block[1]);  // what the fragment program reads
        EXPECT_EQ((after->block[2] & 7) + 1, 3u);
    }
}

TEST_F(RenderIndirectExecution, ExecutedCommandsFindTheDevicesStateTablesBoundAndListed) {
    const auto buffer = commands();
    // A draw before the execution has bound the tables already; the execution binds them again.
    for (const bool drawsFirst : {false, true}) {
        SCOPED_TRACE(drawsFirst);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        if (drawsFirst) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const RenderContext& context = contextOf(*encoder);
        std::vector<uint64_t> tables;
        for (const uint32_t slot : kStateTableSlots) {
            SCOPED_TRACE(slot);
            const uint64_t address = context.fragmentDriver.common.buffers.address(slot);
            EXPECT_NE(address, 0u);
            EXPECT_EQ(context.vertexDriver.buffers.address(slot), address);
            tables.push_back(address);
        }
        const Submission submission = finish(*encoder);
        const std::vector<const Command*> render = renderCommands(submission);
        ASSERT_EQ(render.size(), 1u);
        expectListedForTheDriver(*render[0], tables);
    }
}

// An execution whose state emission splits the pass lists the device's tables again in the new command, which its
// commands reach without a binding that lists them.
TEST_F(RenderIndirectExecution, AnExecutionThatSplitsListsTheStateTablesInTheNewCommand) {
    const auto buffer = commands();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    context.common.kernelResourceList.validity = 0;
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
    expectTheNewCommandListsTheStateTables(*encoder);
}

// An execution that finds the list full as it prepares splits even a pass into a memoryless target, as a draw would:
// the draw before it keeps its command, which could not have held the execution, and is not lost with it.
TEST_F(RenderIndirectExecution, AFullListSplitsEvenAMemorylessPassForAnExecution) {
    const auto buffer = commands();
    // Whether the pass's first command runs and holds the draw.
    const auto drawRunsFirst = [&](bool execute) {
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (execute) encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        const Submission submission = finish(*encoder);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const std::vector<const Command*> render = renderCommands(submission);
        return !render.empty() && !render[0]->isSkipped && !render[0]->stream.draws.empty();
    };
    size_t kept = 0;
    for (const bool memoryless : {false, true}) {
        if (memoryless) useMemorylessColorTarget();
        for (uint32_t entries = 16; entries <= 32; ++entries) {
            SCOPED_TRACE(testing::Message() << (memoryless ? "memoryless, " : "stored, ") << entries << " entries");
            shrinkResourceList(entries);
            if (!drawRunsFirst(false)) continue;
            EXPECT_TRUE(drawRunsFirst(true));
            kept += memoryless;
        }
    }
    shrinkResourceList(512);
    EXPECT_GT(kept, 0u);
}

// The commands of an execution draw what the encoder cannot count, so the command that calls them is never taken for
// a small one, also when the execution moved to a new command for room.
TEST_F(RenderIndirectExecution, TheCommandThatCallsTheCommandsIsNotTakenForASmallOne) {
    constexpr size_t kIsSmall = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, isSmall);
    const auto buffer = commands();
    for (const bool splits : {false, true}) {
        SCOPED_TRACE(splits);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (splits) contextOf(*encoder).common.kernelResourceList.validity = 0;
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        const Submission submission = finish(*encoder);
        const std::vector<const Command*> render = renderCommands(submission);
        ASSERT_EQ(render.size(), splits ? 2u : 1u);
        EXPECT_FALSE(callTargets(render.back()->stream).empty());
        EXPECT_EQ(render.back()->body.at<uint8_t>(kIsSmall), 0u);
        if (splits) {
            EXPECT_EQ(render.front()->body.at<uint8_t>(kIsSmall), 1u);
        }
    }
}

// A command that follows a split does not load the pass, and its first execution leaves the image-state slots as the
// split bound them: the commands find every table listed there too, whichever way the pass was split, also once the
// image states have outgrown the buffer that they share with the pipelines' table (1,400 textures alive), where a draw
// of the new command bound them without listing them.
TEST_F(RenderIndirectExecution, AnExecutionInACommandAfterASplitFindsTheStateTablesListed) {
    const auto buffer = commands();
    std::vector<Ref<NVXTexture>> live;
    for (const bool manyTextures : {false, true}) {
        if (manyTextures) live = Testing::texturesThatOutgrowTheImageStates(device());
        for (const bool byTheList : {false, true}) {
            SCOPED_TRACE(testing::Message() << (byTheList ? "a full resource list" : "insertSplit")
                                            << (manyTextures ? ", 1,400 textures" : ""));
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            RenderContext& context = contextOf(*encoder);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (byTheList) {
                context.common.kernelResourceList.validity = 0;
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            } else {
                encoder->insertSplit();
            }
            ASSERT_FALSE(context.loads());
            const std::array<uint64_t, 3> bound = imageStateSlots(context);
            encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
            EXPECT_EQ(imageStateSlots(context), bound);
            ASSERT_NO_FATAL_FAILURE(expectTheNewCommandListsTheStateTables(*encoder));
        }
    }
}

TEST_F(RenderIndirectExecution, AVertexBarrierClosesTheSideStreamsSoTheNextExecutionOpensItsOwn) {
    const auto buffer = commands();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{1, 2});
    encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Vertex, NVXRenderStages::Vertex);
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{4, 4});
    const Submission submission = finish(*encoder);

    const Stream& stream = renderCommands(submission).at(0)->stream;
    EXPECT_THAT(pointDrawCounts(stream), ElementsAre(2u, 4u));
    EXPECT_THAT(callTargets(stream), ElementsAre(commandAddress(buffer, 1), commandAddress(buffer, 4)));
    // The application's barrier, and one that ends each patch stream.
    EXPECT_EQ(stream.recordsOf(RecordKind::Barrier).size(), 3u);
    // The first patch draw comes before the first call, and the second after it.
    const auto placeOf = [&](RecordKind kind, size_t nth) {
        size_t seen = 0;
        for (size_t index = 0; index < stream.records.size(); ++index) {
            if (stream.records[index].kind == kind && seen++ == nth) return index;
        }
        return stream.records.size();
    };
    EXPECT_LT(stream.draws[1].record, placeOf(RecordKind::IndirectCall, 1));
    EXPECT_GT(stream.draws[1].record, placeOf(RecordKind::IndirectCall, 0));
}

TEST_F(RenderIndirectExecution, RangesInGPUMemoryShareOneRangeDrawAndCallSlotsThatReturnAtOnce) {
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 0);
    encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 8);
    const Submission submission = finish(*encoder);

    const Stream& stream = renderCommands(submission).at(0)->stream;
    // The range draw, with one point per execution, then the two patch draws that it fills in.
    EXPECT_THAT(pointDrawCounts(stream), ElementsAre(2u, ~0u, ~0u));
    const std::vector<uint64_t> targets = callTargets(stream);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0], targets[1]);
    for (const StreamRecord& record : stream.recordsOf(RecordKind::Return)) EXPECT_EQ(record.words.at(0), kReturnWord);
    EXPECT_EQ(stream.recordsOf(RecordKind::Return).size(), 2u);
}

// The records of one range draw are one array: when the pool of records moves to new memory between two executions,
// the second begins a range draw of its own, and the first keeps the one record that it holds.
TEST_F(RenderIndirectExecution, ARangeRecordInMovedMemoryBeginsARangeDrawOfItsOwn) {
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 0);
    DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
    const uint64_t taken = allocator.bytesLeft(Pool::IndirectRanges) - 16;
    ASSERT_TRUE(allocator.reserve(Pool::IndirectRanges, taken));
    (void)allocator.take(Pool::IndirectRanges, taken);
    encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 8);
    const Submission submission = finish(*encoder);

    const Stream& stream = renderCommands(submission).at(0)->stream;
    EXPECT_THAT(pointDrawCounts(stream), ElementsAre(1u, 1u, ~0u, ~0u));
    EXPECT_EQ(callTargets(stream).size(), 2u);
}

TEST_F(RenderIndirectExecution, BuffersThatCannotRunHereEncodeNothing) {
    const auto mesh = commands(NVXIndirectCommandType::DrawMeshThreadgroups);
    const auto empty = commands();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->executeCommandsInBuffer(mesh.get(), NVXRange{0, 1});
    encoder->executeCommandsInBuffer(empty.get(), NVXRange{3, 0});
    encoder->executeCommandsInBuffer(empty.get(), NVXRange{15, 2});  // past the last command
    // Cut to 32 bits, these would name commands 3 and 4.
    encoder->executeCommandsInBuffer(empty.get(), NVXRange{(uint64_t{1} << 32) + 3, 2});
    encoder->executeCommandsInBuffer(empty.get(), NVXRange{3, (uint64_t{1} << 32) + 2});
    const Submission submission = finish(*encoder);

    const Stream& stream = renderCommands(submission).at(0)->stream;
    EXPECT_TRUE(callTargets(stream).empty());
    EXPECT_EQ(stream.draws.size(), 1u);
}

// A setter whose block finds no room even in a new command fails that command and leaves the block waiting. An
// execution then takes a fresh command with the block, as a draw would, and its commands run: on both generations,
// in a parallel sub-encoder, for a range given on the CPU and one in GPU memory.
TEST_F(RenderIndirectExecution, AnExecutionReplacesACommandThatASetterFailed) {
    enum class Waiting { ViewMappings, FragmentBytes };
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    const std::array<NVXVertexAmplificationViewMapping, 2> mappings{{{0, 0}, {1, 1}}};
    const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
    for (const EncoderKind kind : kEncoderKinds)
        for (const Waiting waiting : {Waiting::ViewMappings, Waiting::FragmentBytes})
            for (const bool inMemory : {false, true}) {
                if (kind == EncoderKind::FourthGeneration && waiting == Waiting::FragmentBytes) continue;
                SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << ", " << static_cast<int>(waiting)
                                                << (inMemory ? ", range in memory" : ", direct range"));
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                RenderContext* const context = made.context;
                drawWithThePipeline(made);
                const bool mapped = waiting == Waiting::ViewMappings;
                context->common.allocator.retireBuffer(mapped ? Pool::ShaderData : Pool::FragmentData);
                failPooledBuffer(1, 8);
                if (made.encoder4) {
                    made.encoder4->setVertexAmplificationCount(2, mappings.data());
                } else if (mapped) {
                    made.encoder->setVertexAmplificationCount(2, mappings.data());
                } else {
                    made.encoder->setFragmentBytes(bytes.data(), bytes.size(), 3);
                }
                failPooledBuffer(0);
                ASSERT_TRUE(context->isCommandSkipped());
                if (made.encoder4) {
                    inMemory ? made.encoder4->executeCommandsInBuffer(buffer.get(), ranges->gpuAddress())
                             : made.encoder4->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
                } else {
                    inMemory ? made.encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 0)
                             : made.encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 1});
                }
                EXPECT_FALSE(context->isCommandSkipped());
                const Submission submission = endAndCommit(made);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                size_t calls = 0;
                for (const Command* command : renderCommands(submission))
                    if (!command->isSkipped) calls += callTargets(command->stream).size();
                EXPECT_EQ(calls, 1u) << "the execution is in no command that runs";
            }
}

// The block that prepares one execution's commands, found by what it must hold: a range given on the CPU, the
// fixed word and the blend colour.
std::optional<Record> findParameterBlock(const Submission& submission, const Command& command, uint32_t first,
                                         uint32_t last, const std::array<float, 4>& blend) {
    constexpr size_t kBytes = 736, kStep = 8;
    for (const HxListedResource& listed : command.resources) {
        const Record memory = submission.read(listed.allocation->gpuAddress(), listed.allocation->size());
        for (size_t at = 0; at + kBytes <= memory.bytes.size(); at += kStep) {
            if (memory.at<uint32_t>(at) == 1 && memory.at<uint64_t>(at + 8) == (first | uint64_t{last} << 32) &&
                memory.at<uint32_t>(at + 0x38) == 14 && memory.at<std::array<float, 4>>(at + 0x148) == blend)
                return Record{{memory.bytes.begin() + at, memory.bytes.begin() + at + kBytes}};
        }
    }
    return std::nullopt;
}

TEST_F(RenderIndirectExecution, ThePatchProgramIsToldWhereThePassKeepsEachAttachmentInTileMemory) {
    NVXTextureDescriptor target = passTarget(NVXPixelFormat::RGBA16Float);
    pass.colorAttachments[2].texture = device().newTextureWithDescriptor(target);
    const auto buffer = commands();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const std::array<float, 4> blend{0.25f, 0.5f, 0.75f, 1.0f};
    encoder->setBlendColor(blend[0], blend[1], blend[2], blend[3]);
    const _ZVCDrawBufferState expected = contextOf(*encoder).framebuffer().drawBufferState();
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{5, 3});
    const Submission submission = finish(*encoder);

    const std::optional<Record> block = findParameterBlock(submission, *renderCommands(submission).at(0), 5, 7, blend);
    ASSERT_TRUE(block);
    const auto drawBuffers = block->at<_ZVCDrawBufferState>(0x120);
    // Attachments 0 and 2, in tile memory at different places.
    EXPECT_EQ(drawBuffers.enabledBits(), 0b101u);
    EXPECT_NE(drawBuffers.encoded[0], drawBuffers.encoded[2]);
    EXPECT_EQ(drawBuffers, expected);
    EXPECT_EQ(block->at<uint32_t>(0x144), expected._unused);
    // Logical attachments map to where the pass has them, and to 255 where it has none.
    EXPECT_THAT((block->at<std::array<uint8_t, 8>>(0x114)), ElementsAre(0, 255, 2, 255, 255, 255, 255, 255));
}

// Commands that bring their own pipelines draw the encoder's views: the amplification pair before the call and the
// amplification block after the fragment program's block both carry the last view. The patch program is told whether
// the commands inherit buffers.
TEST_F(RenderIndirectExecution, CommandsWithTheirOwnPipelinesDrawTheEncodersViews) {
    constexpr uint32_t kAmplificationPair = 0x40000020, kVertexProgramPair = 0x40000040;
    constexpr uint32_t kFragmentProgramBlock = 0x00100000, kAmplificationBlock = 0x04000000;
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.maxVertexAmplificationCount = 4; });
    ASSERT_TRUE(pipeline);
    const std::array<float, 4> blend{0.5f, 0.25f, 0.125f, 1.0f};
    for (const bool inheritsBuffers : {false, true}) {
        SCOPED_TRACE(inheritsBuffers ? "inherits buffers" : "its own buffers");
        const Ref<NVXIndirectCommandBuffer> buffer =
            device().newIndirectCommandBufferWithDescriptor({.commandTypes = NVXIndirectCommandType::Draw,
                                                             .inheritBuffers = inheritsBuffers,
                                                             .maxVertexBufferBindCount = 2},
                                                            4, {});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setBlendColor(blend[0], blend[1], blend[2], blend[3]);
        encoder->setVertexAmplificationCount(3, nullptr);
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{1, 2});
        const Submission submission = finish(*encoder);

        const Command& command = *renderCommands(submission).at(0);
        std::vector<uint32_t> amplificationPairs, amplificationBlocks, fragmentBlocks;
        size_t vertexProgramPairs = 0;
        for (const StreamRecord& record : command.stream.records) {
            if (record.kind == RecordKind::VertexState && record.words.at(0) == kAmplificationPair)
                amplificationPairs.push_back(record.words.at(1));
            if (record.kind == RecordKind::VertexState && record.words.at(0) == kVertexProgramPair)
                ++vertexProgramPairs;
            if (record.kind == RecordKind::StateBlock && record.block.size() == 2) {
                if (record.block[0] == kAmplificationBlock) amplificationBlocks.push_back(record.block[1]);
                if (record.block[0] == kFragmentProgramBlock) fragmentBlocks.push_back(record.block[1]);
            }
        }
        EXPECT_THAT(amplificationPairs, ElementsAre(2u));
        EXPECT_THAT(amplificationBlocks, ElementsAre(2u));
        ASSERT_EQ(fragmentBlocks.size(), 1u);
        EXPECT_NE(fragmentBlocks[0], 0u);
        EXPECT_EQ(fragmentBlocks[0] & 0x3F, 0u);
        EXPECT_EQ(vertexProgramPairs, 1u);

        const std::optional<Record> parameters = findParameterBlock(submission, command, 1, 2, blend);
        ASSERT_TRUE(parameters);
        EXPECT_EQ(parameters->at<uint8_t>(0x28), inheritsBuffers ? 1u : 0u);
        EXPECT_EQ(parameters->at<uint8_t>(0x48), 2u);
    }
}

// The driver draws of the side streams set state of their own: the state that the commands find comes after them.
TEST_F(RenderIndirectExecution, TheSideStreamsRunBeforeTheStateThatTheCommandsFind) {
    const auto buffer = commands();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
    const Submission submission = finish(*encoder);

    const Stream& stream = renderCommands(submission).at(0)->stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    const size_t application = stream.draws[0].record, patch = stream.draws[1].record;
    size_t call = 0, stateAfterPatch = 0;
    for (size_t index = 0; index < stream.records.size(); ++index) {
        const RecordKind kind = stream.records[index].kind;
        if (kind == RecordKind::IndirectCall) call = index;
        const bool isState = kind == RecordKind::StateBlock || kind == RecordKind::VertexProgram;
        if (isState && index > patch && !call) ++stateAfterPatch;
    }
    ASSERT_GT(call, patch);
    EXPECT_GT(stateAfterPatch, 5u);
    // Between the application's draw and the patch draw only the patch program's records and its five blocks.
    size_t stateBeforePatch = 0;
    for (size_t index = application + 1; index < patch; ++index) {
        const RecordKind kind = stream.records[index].kind;
        stateBeforePatch += kind == RecordKind::StateBlock || kind == RecordKind::VertexProgram;
    }
    EXPECT_EQ(stateBeforePatch, 7u);
}

// Commands that inherit the bound pipeline run its functions' programs for indirect commands, after the encoder's.
class InheritedPipelineExecution : public RenderIndirectExecution {
protected:
    static constexpr uint32_t kFirst = 2, kLast = 4;

    // With `attachmentsOpen`, the pass decides the pipeline's second attachment and their mapping.
    Ref<NVXRenderPipelineState> newPipeline(bool withFragment, bool attachmentsOpen = false) {
        return RenderIndirectExecution::newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
            if (!withFragment) descriptor.fragmentFunction = nullptr;
            descriptor.supportIndirectCommandBuffers = true;
            if (!attachmentsOpen) return;
            descriptor.colorAttachments[1].pixelFormat = NVXPixelFormat::Unspecialized;
            descriptor.colorAttachmentMappingState = NVXColorAttachmentMappingState::Unspecialized;
        });
    }
    Submission execute(const Ref<NVXRenderPipelineState>& bound) {
        NVXIndirectCommandBufferDescriptor descriptor{
            .commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .maxVertexBufferBindCount = 2};
        buffer = device().newIndirectCommandBufferWithDescriptor(descriptor, 16, {});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(bound.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{kFirst, kLast - kFirst + 1});
        return finish(*encoder);
    }
    static const RenderPipeline& coreOf(const Ref<NVXRenderPipelineState>& pipeline) {
        return ZVKW9XFamilyRenderPipeline::implOf(*pipeline);
    }
    // Four draws that inherit the pipeline and bind up to two vertex buffers each.
    void newInheritingDraws() {
        buffer = device().newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .maxVertexBufferBindCount = 2},
            4, {});
    }
    static uint64_t programOf(const StageProgramVariant& variant) {
        return variant.stateLoad().executeIndirect.program.gpuAddress();
    }
    // The execution's own records before the call into the commands: from its vertex state record on, after the
    // state that it emits.
    static std::vector<StreamRecord> recordsBeforeCall(const Stream& stream) {
        std::vector<StreamRecord> before;
        for (const StreamRecord& record : stream.records) {
            if (record.kind == RecordKind::IndirectCall) return before;
            if (record.kind == RecordKind::Draw || record.kind == RecordKind::VertexProgram) before.clear();
            if (record.kind != RecordKind::Draw) before.push_back(record);
        }
        return {};
    }
    // A program's last bytes: the tail of a pipeline's arguments and, if there is one, the jump to `target`.
    static std::vector<uint8_t> tailWithJumpTo(std::optional<uint32_t> target) {
        std::vector<uint8_t> bytes{0x62, 0x81, 0, 0, 0, 0, 0, 0, 0x72, 0x29, 0x20, 0, 0x04, 0x14};
        if (!target) return bytes;
        const uint32_t at = *target & ~1u;
        for (const uint32_t byte : {0x80u, 0xC0u, at, at >> 8, at >> 16, at >> 24})
            bytes.push_back(static_cast<uint8_t>(byte));
        return bytes;
    }
    // The register codes of a program's loads, from `start`, and the bytes after them.
    static std::pair<std::vector<uint8_t>, std::vector<uint8_t>> loadsAndEnd(const Submission& submission,
                                                                             uint64_t program, size_t start,
                                                                             size_t endBytes) {
        const Record bytes = submission.read(program, 104);
        std::vector<uint8_t> registers;
        size_t at = start;
        for (; bytes.bytes[at] == 0x62 && bytes.bytes[at + 1] != 0x81; at += 16) {
            registers.push_back(bytes.bytes[at + 1]);
            EXPECT_EQ(bytes.bytes[at + 9], bytes.bytes[at + 1] + 4);
        }
        return {registers, {bytes.bytes.begin() + at, bytes.bytes.begin() + at + endBytes}};
    }
    // The execution's parameter block, found by its range in the memory that the command lists.
    static std::optional<Record> parameterBlock(const Submission& submission, const Command& command) {
        for (const HxListedResource& resource : command.resources) {
            const std::span<const uint8_t> bytes = resource.allocation->bytesFrom(0);
            for (size_t at = 0; at + 736 <= bytes.size(); at += 8) {
                uint32_t direct, fixed;
                uint64_t range;
                std::memcpy(&direct, &bytes[at], 4);
                std::memcpy(&range, &bytes[at + 8], 8);
                std::memcpy(&fixed, &bytes[at + 0x38], 4);
                if (direct == 1 && range == (kFirst | uint64_t{kLast} << 32) && fixed == 14)
                    return submission.read(resource.allocation->gpuAddress() + at, 736);
            }
        }
        return std::nullopt;
    }
    // A pipeline whose vertex function calls a function in a preloaded library, which reads the buffer at `index` and
    // the texture at 0 through the stage's global binding table; with `direct`, the vertex function reads that buffer
    // too (a function for indirect commands reads no texture of its own).
    Ref<NVXRenderPipelineState> newLinkedPipeline(uint32_t index, bool direct) {
        NVXFunctionDescription exported{.name = "f", .type = NVXFunctionType::Visible};
        exported.buffers = {{.index = index}};
        exported.textures = {{.index = 0}};
        const auto library =
            device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, "libf"}).get(), nullptr);
        if (!library) return nullptr;
        vertexFunction.imports = {"f"};
        if (direct) vertexFunction.buffers.push_back({.index = index});
        return RenderIndirectExecution::newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
            descriptor.supportIndirectCommandBuffers = true;
            descriptor.vertexPreloadedLibraries = {library};
        });
    }

    // The pipeline for indirect commands, with a vertex function that calls into no library.
    Ref<NVXRenderPipelineState> withoutImports() {
        const NVXFunctionDescription linking = vertexFunction;
        vertexFunction.imports.clear();
        const Ref<NVXRenderPipelineState> made = newPipeline(true);
        vertexFunction = linking;
        return made;
    }

    Ref<NVXIndirectCommandBuffer> buffer;
};

TEST_F(InheritedPipelineExecution, TheStateRecordsOfTheBoundPipelineLeadIntoItsProgramsForCommands) {
    const Ref<NVXRenderPipelineState> bound = newPipeline(true);
    ASSERT_TRUE(bound);
    const Submission submission = execute(bound);
    const RenderPipeline& core = coreOf(bound);
    const VertexProgramVariant& vertex = *core.vertex_variant;
    const FragmentProgramVariant& fragment = *core.fragment_variant;

    const Command& command = *renderCommands(submission).at(0);
    EXPECT_THAT(callTargets(command.stream), ElementsAre(commandAddress(buffer, kFirst)));
    const std::vector<StreamRecord> before = recordsBeforeCall(command.stream);
    // Neither the words of commands that bring their own pipelines, nor their fragment program block.
    for (const StreamRecord& record : before) {
        EXPECT_FALSE(record.kind == RecordKind::VertexState && record.words[0] == 0x40000020);
        EXPECT_FALSE(record.kind == RecordKind::StateBlock && record.block.at(0) == 0x00100000);
    }

    // The vertex state record: the pipeline's entry for a rasterising draw, at the encoder's program.
    const auto vertexRecord = std::find_if(before.begin(), before.end(), [](const StreamRecord& record) {
        return record.kind == RecordKind::VertexProgram;
    });
    ASSERT_NE(vertexRecord, before.end());
    const VDMEncoderGen4::VsStateToken& entry = vertex.stateLoad().indirectTokens[1];
    ASSERT_NE(entry.header, 0u);
    EXPECT_THAT(vertexRecord->words,
                ElementsAre(entry.header, entry.resources, (entry.program & 0x3B) | 4 | low32(vertexRecord->target),
                            entry.outputs, entry.selection, entry.amplification));
    // Its program loads the pipeline block and the driver table copy, then goes on into the pipeline's.
    const auto [vertexLoads, vertexEnd] = loadsAndEnd(submission, vertexRecord->target, 0, 20);
    EXPECT_THAT(vertexLoads, ElementsAre(0xA1, 0x91));
    EXPECT_EQ(vertexEnd, tailWithJumpTo(low32(programOf(vertex))));

    // The fragment state block, with the fragment function's words for commands.
    const auto fragmentBlock = std::find_if(before.begin(), before.end(), [&](const StreamRecord& record) {
        return record.kind == RecordKind::StateBlock && record.block.size() == 5 &&
               record.block[0] == fragment.stateLoad().ei_fragment_shader_words.header;
    });
    ASSERT_NE(fragmentBlock, before.end());
    const FragmentShaderWords& words = fragment.stateLoad().ei_fragment_shader_words;
    EXPECT_EQ(fragmentBlock->block[1], words.resources);
    EXPECT_EQ(fragmentBlock->block[4], words.flags);
    const uint64_t fragmentProgram = fragmentBlock->block[2] & ~0x3Fu;
    const auto [fragmentLoads, fragmentEnd] = loadsAndEnd(submission, fragmentProgram, 4, 20);
    EXPECT_THAT(fragmentLoads, ElementsAre(0xA1, 0x91));
    EXPECT_EQ(fragmentEnd, tailWithJumpTo(low32(programOf(fragment))));

    // What the patch program hands the commands.
    const std::optional<Record> parameters = parameterBlock(submission, command);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->at<uint8_t>(0x48), 1);
    EXPECT_EQ(parameters->at<uint32_t>(0x4C), entry.header & ~0x20u);
    EXPECT_EQ(parameters->at<uint32_t>(0x50), entry.resources);
    EXPECT_EQ(parameters->at<uint32_t>(0x54), entry.program & 0x3F);
    EXPECT_EQ(parameters->at<uint32_t>(0x58), entry.outputs);
    EXPECT_EQ(parameters->at<uint32_t>(0x5C), entry.selection);
    EXPECT_EQ(parameters->at<uint32_t>(0x64), words.header);
    EXPECT_EQ(parameters->at<uint32_t>(0x68), words.resources);
    EXPECT_EQ(parameters->at<uint32_t>(0x6C), words.program & 0x3F);
    EXPECT_EQ(parameters->at<uint32_t>(0x74), words.flags);
    EXPECT_EQ(parameters->at<uint32_t>(0x80), core.isp_state.header);
    const auto& loadWord = fragment.stateLoad().executeIndirect.ldShdr.halfwords;
    for (size_t half = 0; half < loadWord.size(); ++half)
        EXPECT_EQ(parameters->at<uint16_t>(0xB0 + 2 * half), loadWord[half]) << half;
    const auto jumpAt = [&](size_t offset) {
        std::vector<uint8_t> jump;
        for (size_t index = 0; index < 6; ++index) jump.push_back(parameters->at<uint8_t>(offset + index));
        return jump;
    };
    const auto jumpTo = [](uint64_t target) {
        const std::vector<uint8_t> tail = tailWithJumpTo(low32(target));
        return std::vector<uint8_t>(tail.end() - 6, tail.end());
    };
    EXPECT_EQ(jumpAt(0xD0), jumpTo(programOf(vertex)));
    EXPECT_EQ(jumpAt(0xDA), jumpTo(programOf(fragment)));
}

// Commands that inherit the pipeline are given the hidden-surface words that the bound pipeline draws with, also where
// the pass's attachments decide them and the pipeline's own words are unfinished.
TEST_F(InheritedPipelineExecution, CommandsAreGivenTheHiddenSurfaceWordsThatTheBoundPipelineDrawsWith) {
    constexpr uint32_t kPrimitiveHeader = ISPTokenIndirect{}.header;
    for (const bool attachmentsOpen : {false, true}) {
        SCOPED_TRACE(attachmentsOpen ? "attachments open" : "attachments known");
        const Ref<NVXRenderPipelineState> bound = newPipeline(true, attachmentsOpen);
        ASSERT_TRUE(bound);
        const RenderPipeline& core = coreOf(bound);
        ASSERT_EQ(core.must_derive_mrt_masks_late, attachmentsOpen);
        const Submission submission = execute(bound);
        const Command& command = *renderCommands(submission).at(0);
        const StreamRecord* drawn = command.stream.stateBlockAt(command.stream.draws.at(0), kPrimitiveHeader);
        ASSERT_TRUE(drawn);
        ASSERT_EQ(drawn->block.size(), 5u);
        if (attachmentsOpen) {
            ASSERT_NE(drawn->block[4], core.isp_state.vis_query_tag_flush) << "the pipeline's own words are unfinished";
        }
        const std::optional<Record> parameters = parameterBlock(submission, command);
        ASSERT_TRUE(parameters);
        const auto given = parameters->at<std::array<uint32_t, 5>>(0x80);
        EXPECT_THAT(given, testing::ElementsAreArray(drawn->block));
        commandBuffer = nullptr;
    }
}

TEST_F(InheritedPipelineExecution, WithoutAFragmentFunctionNoFragmentStateIsWritten) {
    const Ref<NVXRenderPipelineState> bound = newPipeline(false);
    ASSERT_TRUE(bound);
    const Submission submission = execute(bound);
    const Command& command = *renderCommands(submission).at(0);
    const std::vector<StreamRecord> before = recordsBeforeCall(command.stream);
    for (const StreamRecord& record : before)
        EXPECT_FALSE(record.kind == RecordKind::StateBlock && record.block.size() == 5);
    const std::optional<Record> parameters = parameterBlock(submission, command);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->at<uint8_t>(0x48), 1);
    EXPECT_EQ(parameters->at<uint16_t>(0xD0), 0xC080);  // the vertex function's jump
}

// Code linked with a library reads its offset and constructor tables through two driver slots, which the pipeline's
// own resources do not hold, so a split lists them again for the command that it begins, as the driver's own: once,
// however many of the split's steps name them. Commands that inherit the pipeline read them there.
TEST_F(InheritedPipelineExecution, ASplitListsTheLinkingTablesForTheCommandsThatInheritThePipeline) {
    const RecordLoadingCommands made = newRecordLoadingCommands(1);
    ASSERT_TRUE(made.pipeline);
    newInheritingDraws();
    for (uint32_t index = 0; index < 4; ++index) {
        const auto command = buffer->indirectRenderCommandAtIndex(index);
        command->setVertexBuffer(made.vertices.get(), 0, 16, 0);
        command->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    }
    const RenderPipeline& core = coreOf(made.pipeline);
    const uint64_t offsetTable = core.runtimeState(RenderStage::Vertex).gotAddress();
    ASSERT_NE(offsetTable, 0u);
    for (uint32_t index = 0; index < core.resource_info_count; ++index) {
        const HxAllocation* const allocation = core.resource_info[index].allocation;
        EXPECT_FALSE(allocation && allocation->contains(offsetTable)) << "the pipeline's own resources hold the table";
    }

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(made.pipeline.get());
    encoder->useResource(made.vertices.get(), NVXResourceUsage(1), NVXRenderStages::Vertex);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 4});
    const Submission submission = finish(*encoder);

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1]->usageOf(offsetTable), std::optional<uint32_t>(ResourceUsage::kDriverInternal));
    EXPECT_EQ(std::ranges::count_if(commands[1]->resources,
                                    [&](const HxListedResource& listed) {
                                        return listed.allocation && listed.allocation->contains(offsetTable);
                                    }),
              1);
    EXPECT_THAT(decodeWithout(submission, offsetTable).problems, testing::Not(testing::IsEmpty()));
}

TEST_F(InheritedPipelineExecution, APipelineNotMadeForIndirectCommandsIsNotInherited) {
    // The fixture's pipeline has no programs for indirect commands.
    buffer = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true}, 4, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 4});
    const Submission submission = finish(*encoder);

    const Stream& stream = renderCommands(submission).at(0)->stream;
    EXPECT_TRUE(callTargets(stream).empty());
    EXPECT_EQ(stream.draws.size(), 1u);
}

TEST_F(InheritedPipelineExecution, TheNextDrawPlacesTheEncodersProgramsAgain) {
    const Ref<NVXRenderPipelineState> bound = newPipeline(true);
    NVXIndirectCommandBufferDescriptor descriptor{
        .commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .maxVertexBufferBindCount = 2};
    buffer = device().newIndirectCommandBufferWithDescriptor(descriptor, 16, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(bound.get());
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const Submission submission = finish(*encoder);

    const Stream& stream = renderCommands(submission).at(0)->stream;
    ASSERT_FALSE(stream.draws.empty());
    const Draw& draw = stream.draws.back();
    ASSERT_EQ(draw.primitiveCode, 6u);
    const StreamRecord* program = stream.vertexProgramAt(draw);
    ASSERT_NE(program, nullptr);
    // Its own program, placed after the call, not the one that the commands were pointed at.
    const auto call = std::find_if(stream.records.begin(), stream.records.end(),
                                   [](const StreamRecord& record) { return record.kind == RecordKind::IndirectCall; });
    ASSERT_NE(call, stream.records.end());
    EXPECT_GT(program, &*call);
}

// The state that an execution emits for its commands places none of the bound pipeline's programs, also when it splits
// the pass: the commands start their own, or the pipeline's for indirect commands. The next draw places them again.
TEST_F(InheritedPipelineExecution, TheStateOfAnExecutionPlacesNoProgramOfTheBoundPipeline) {
    const Ref<NVXRenderPipelineState> bound = newPipeline(true);
    ASSERT_TRUE(bound);
    struct Case {
        bool inherits, splits;
    };
    for (const Case& test : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "inherits " << test.inherits << ", splits " << test.splits);
        NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::Draw,
                                                      .inheritPipelineState = test.inherits,
                                                      .maxVertexBufferBindCount = 2};
        buffer = device().newIndirectCommandBufferWithDescriptor(descriptor, 16, {});
        commandBuffer = nullptr;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(bound.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (test.splits) contextOf(*encoder).common.kernelResourceList.validity = 0;
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const Submission submission = finish(*encoder);
        const std::vector<const Command*> render = renderCommands(submission);
        ASSERT_EQ(render.size(), test.splits ? 2u : 1u);
        const Stream& stream = render.back()->stream;

        // The draw after the execution places the bound pipeline's programs again.
        const auto call = std::find_if(stream.records.begin(), stream.records.end(), [](const StreamRecord& record) {
            return record.kind == RecordKind::IndirectCall;
        });
        ASSERT_NE(call, stream.records.end());
        const Draw& after = stream.draws.back();
        ASSERT_EQ(after.primitiveCode, 6u);
        const StreamRecord* vertexRecord = stream.vertexProgramAt(after);
        const StateLoadProgram* fragmentProgram = stream.fragmentProgramAt(after);
        ASSERT_TRUE(vertexRecord && stream.programAt(vertexRecord->target) && fragmentProgram);
        EXPECT_GT(vertexRecord, &*call);
        const std::optional<uint64_t> vertexShader = stream.programAt(vertexRecord->target)->shaderAddress;
        const std::optional<uint64_t> fragmentShader = fragmentProgram->shaderAddress;
        ASSERT_TRUE(vertexShader && fragmentShader);

        // From the draw before the execution, when it is in this command, to the call: only the records that lead
        // inheriting commands into the pipeline's programs start its functions.
        const auto start = test.splits ? stream.records.begin() : stream.records.begin() + stream.draws.at(0).record;
        const auto starts = [&](uint64_t program, const std::optional<uint64_t>& shader) {
            const StateLoadProgram* decoded = stream.programAt(program);
            return decoded && decoded->shaderAddress == shader;
        };
        size_t vertexRecords = 0, fragmentBlocks = 0;
        for (auto record = start; record != call; ++record) {
            if (record->kind == RecordKind::VertexProgram && starts(record->target, vertexShader)) ++vertexRecords;
            if (isFragmentStateBlock(*record) && starts(record->block[2] & ~uint64_t{0x3F}, fragmentShader))
                ++fragmentBlocks;
        }
        EXPECT_EQ(vertexRecords, test.inherits ? 1u : 0u);
        EXPECT_EQ(fragmentBlocks, test.inherits ? 1u : 0u);
    }
}

// Each draw fills the global binding table with the buffers bound then, and the table's address stays with the
// encoder's driver arguments, where commands that inherit the pipeline find it. Every command that calls them lists
// the table and what it names: also after the buffer is bound again and a split (asked for, or for room) begins the
// command that calls them, which would list only what is bound now.
TEST_F(InheritedPipelineExecution, TheBuffersThatTheLastDrawsGlobalTableNamesAreListedWhereTheCommandsRun) {
    constexpr uint32_t kTableSlot = 61, kLinkedIndex = 2;
    const Ref<NVXRenderPipelineState> linked = newLinkedPipeline(kLinkedIndex, true);
    ASSERT_TRUE(linked);
    newInheritingDraws();
    const Ref<NVXBuffer> drawn = device().newBufferWithLength(65536, {}),
                         later = device().newBufferWithLength(65536, {}),
                         unread = device().newBufferWithLength(65536, {});
    const Ref<NVXTexture> drawnTexture = newShaderTexture(), laterTexture = newShaderTexture();
    const uint64_t drawnTextureAddress = ZVKTexture::implOf(*drawnTexture).gpuAddress;
    size_t checkedCalls = 0;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (size_t split = 0; split <= std::size(kAskedSplits); ++split) {
            for (uint32_t entries = split ? 48 : 1; entries <= 48; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << static_cast<int>(kind) << ", split "
                             << (split ? kAskedSplits[split - 1].name : "none") << ", " << entries << " entries");
                shrinkResourceList(entries);
                testing::internal::CaptureStderr();
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.encoder);
                NVXRenderCommandEncoder& encoder = *made.encoder;
                encoder.setRenderPipelineState(linked.get());
                // The table copies the addresses of every slot below the one that the library reads.
                encoder.setVertexBuffer(unread.get(), 0, kLinkedIndex - 1);
                encoder.setVertexBuffer(drawn.get(), 0, kLinkedIndex);
                encoder.setVertexTexture(drawnTexture.get(), 0);
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                const uint64_t table = made.context->vertexDriver.buffers.address(kTableSlot);
                encoder.setVertexBuffer(nullptr, 0, kLinkedIndex - 1);
                encoder.setVertexBuffer(later.get(), 0, kLinkedIndex);
                encoder.setVertexTexture(laterTexture.get(), 0);
                if (split) kAskedSplits[split - 1].split(encoder);
                encoder.executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
                // The execution places none of the pipeline's programs: its commands read the draw's table.
                EXPECT_EQ(made.context->vertexDriver.buffers.address(kTableSlot), table);
                const Submission submission = endAndCommit(made);
                testing::internal::GetCapturedStderr();
                shrinkResourceList(16384);
                EXPECT_THAT(submission.problems, ::testing::IsEmpty());
                if (table == 0) continue;  // the draw was lost with its command
                const Record words = submission.read(table, 8 * (kLinkedIndex + 1));
                ASSERT_EQ(words.at<uint64_t>(8 * kLinkedIndex), drawn->gpuAddress());
                for (const Command* command : renderCommands(submission)) {
                    if (command->isSkipped || callTargets(command->stream).empty()) continue;
                    ++checkedCalls;
                    EXPECT_TRUE(command->usageOf(table).has_value());
                    EXPECT_EQ(command->usageOf(drawn->gpuAddress()).value_or(0) & 1u, 1u);
                    EXPECT_EQ(command->usageOf(drawnTextureAddress).value_or(0) & 1u, 1u);
                    // Only a split lists what the draw read at that slot, the command that followed it nothing.
                    if (split) {
                        EXPECT_FALSE(command->usageOf(unread->gpuAddress()).has_value());
                    }
                }
            }
        }
    }
    EXPECT_GT(checkedCalls, 40u);

    // A pipeline whose functions link to nothing reads no table: its commands after a split list none of it.
    const Ref<NVXRenderPipelineState> unlinked = withoutImports();
    ASSERT_TRUE(unlinked);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(linked.get());
    encoder->setVertexBuffer(drawn.get(), 0, kLinkedIndex);
    encoder->setVertexTexture(drawnTexture.get(), 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setVertexBuffer(later.get(), 0, kLinkedIndex);
    encoder->setVertexTexture(laterTexture.get(), 0);
    encoder->setRenderPipelineState(unlinked.get());
    encoder->insertSplit();
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
    const Submission submission = finish(*encoder);
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    ASSERT_EQ(renderCommands(submission).size(), 2u);
    const Command& calling = *renderCommands(submission)[1];
    ASSERT_FALSE(callTargets(calling.stream).empty());
    EXPECT_FALSE(calling.usageOf(drawn->gpuAddress()).has_value());
    EXPECT_FALSE(calling.usageOf(drawnTextureAddress).has_value());
}

// The fragment stage keeps a table of its own: the command that calls the commands lists what the last draw's fragment
// table names, as fragment reads, also where the list's room or a split begins a new command.
TEST_F(InheritedPipelineExecution, TheLastDrawsFragmentGlobalTableIsListedWhereTheCommandsRun) {
    constexpr uint32_t kLinkedIndex = 3, kLinkedTexture = 1;
    NVXFunctionDescription exported{.name = "g", .type = NVXFunctionType::Visible};
    exported.buffers = {{.index = kLinkedIndex}};
    exported.textures = {{.index = kLinkedTexture}};
    const auto library =
        device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, "libg"}).get(), nullptr);
    ASSERT_TRUE(library);
    fragmentFunction.imports = {"g"};
    const Ref<NVXRenderPipelineState> linked =
        RenderIndirectExecution::newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
            descriptor.supportIndirectCommandBuffers = true;
            descriptor.fragmentPreloadedLibraries = {library};
        });
    ASSERT_TRUE(linked);
    newInheritingDraws();
    const Ref<NVXBuffer> drawn = device().newBufferWithLength(65536, {}),
                         later = device().newBufferWithLength(65536, {});
    const Ref<NVXTexture> drawnTexture = newShaderTexture(), laterTexture = newShaderTexture();
    const uint64_t drawnTextureAddress = ZVKTexture::implOf(*drawnTexture).gpuAddress;
    size_t checkedCalls = 0;
    for (const bool split : {false, true}) {
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            SCOPED_TRACE(testing::Message() << (split ? "split, " : "") << entries << " entries");
            shrinkResourceList(entries);
            testing::internal::CaptureStderr();
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->setRenderPipelineState(linked.get());
            encoder->setFragmentBuffer(drawn.get(), 0, kLinkedIndex);
            encoder->setFragmentTexture(drawnTexture.get(), kLinkedTexture);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->setFragmentBuffer(later.get(), 0, kLinkedIndex);
            encoder->setFragmentTexture(laterTexture.get(), kLinkedTexture);
            if (split) encoder->insertSplit();
            encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
            const Submission submission = finish(*encoder);
            testing::internal::GetCapturedStderr();
            shrinkResourceList(16384);
            EXPECT_THAT(submission.problems, ::testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped || callTargets(command->stream).empty()) continue;
                ++checkedCalls;
                EXPECT_NE(command->usageOf(drawn->gpuAddress()).value_or(0) & ResourceUsage::kFragmentRead, 0u);
                EXPECT_NE(command->usageOf(drawnTextureAddress).value_or(0) & ResourceUsage::kFragmentRead, 0u);
            }
        }
    }
    EXPECT_GT(checkedCalls, 20u);
}

// A function that indexes textures at run time reads their states from its argument block, whose sections' addresses
// stay in the driver table for commands that inherit the pipeline, and runs no sampler heap of its own there. Every
// command that calls them lists that block and the textures whose states the last draw put in it, written ones as
// written: also after they are bound again and a split, asked for or for room, begins the command that calls them.
TEST_F(InheritedPipelineExecution, TheTexturesWhoseStatesTheLastDrawGatheredAreListedWhereTheCommandsRun) {
    constexpr uint32_t kTextureSection = 49, kReadSlot = 0, kWrittenSlot = 1;
    constexpr auto kWritten = NVXTextureUsage::ShaderRead | NVXTextureUsage::ShaderWrite;
    const Ref<NVXTexture> drawnRead = newShaderTexture(), drawnWritten = newShaderTexture(kWritten),
                          laterRead = newShaderTexture(), laterWritten = newShaderTexture(kWritten);
    const uint64_t readAddress = ZVKTexture::implOf(*drawnRead).gpuAddress,
                   writtenAddress = ZVKTexture::implOf(*drawnWritten).gpuAddress;
    newInheritingDraws();
    size_t checkedCalls = 0;
    for (const RenderBindingStage stage : {RenderBindingStage::Vertex, RenderBindingStage::Fragment}) {
        const bool vertex = stage == RenderBindingStage::Vertex;
        editFunctionReplies(vertex ? vertexFunction : fragmentFunction, [](Platform::CompilerCore::Reply& reply) {
            auto& function = Platform::CompilerCore::edit(reply.link.function);
            function.globalReadTexturesLow = 1u << kReadSlot;
            function.globalWrittenTexturesLow = 1u << kWrittenSlot;
        });
        const Ref<NVXRenderPipelineState> indexing = newPipeline(true);
        compiler().intercept(nullptr);
        ASSERT_TRUE(indexing);
        const uint32_t read = vertex ? ResourceUsage::kRead : ResourceUsage::kFragmentRead;
        const uint32_t write = vertex ? ResourceUsage::kWrite : ResourceUsage::kFragmentWrite;
        const auto bind = [&](NVXRenderCommandEncoder& encoder, NVXTexture* readTexture, NVXTexture* writtenTexture) {
            if (vertex) {
                encoder.setVertexTexture(readTexture, kReadSlot);
                encoder.setVertexTexture(writtenTexture, kWrittenSlot);
            } else {
                encoder.setFragmentTexture(readTexture, kReadSlot);
                encoder.setFragmentTexture(writtenTexture, kWrittenSlot);
            }
        };
        for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
            for (size_t split = 0; split <= std::size(kAskedSplits); ++split) {
                for (uint32_t entries = split ? 48 : 1; entries <= 48; ++entries) {
                    SCOPED_TRACE(testing::Message()
                                 << (vertex ? "vertex" : "fragment") << ", kind " << static_cast<int>(kind)
                                 << ", split " << (split ? kAskedSplits[split - 1].name : "none") << ", " << entries
                                 << " entries");
                    shrinkResourceList(entries);
                    testing::internal::CaptureStderr();
                    EncoderOfKind made = beginEncoderOfKind(kind);
                    ASSERT_TRUE(made.encoder);
                    NVXRenderCommandEncoder& encoder = *made.encoder;
                    encoder.setRenderPipelineState(indexing.get());
                    bind(encoder, drawnRead.get(), drawnWritten.get());
                    encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    const uint64_t section = vertex
                                                 ? made.context->vertexDriver.buffers.address(kTextureSection)
                                                 : made.context->fragmentDriver.common.buffers.address(kTextureSection);
                    bind(encoder, laterRead.get(), laterWritten.get());
                    if (split) kAskedSplits[split - 1].split(encoder);
                    encoder.executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
                    const Submission submission = endAndCommit(made);
                    testing::internal::GetCapturedStderr();
                    shrinkResourceList(16384);
                    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
                    if (section == 0) continue;  // the draw was lost with its command
                    for (const Command* command : renderCommands(submission)) {
                        if (command->isSkipped || callTargets(command->stream).empty()) continue;
                        ++checkedCalls;
                        EXPECT_TRUE(command->usageOf(section).has_value());
                        EXPECT_NE(command->usageOf(readAddress).value_or(0) & read, 0u);
                        EXPECT_NE(command->usageOf(writtenAddress).value_or(0) & write, 0u);
                    }
                }
            }
        }
    }
    EXPECT_GT(checkedCalls, 80u);
}

// A written texture whose state the last draw gathered lies on a sparse heap: the command that calls the inheriting
// commands lists the heap's pages and page queue as only read, as the draw does.
TEST_F(InheritedPipelineExecution, AWrittenSectionTexturesHeapPagesAreListedAsRead) {
    constexpr uint32_t kWrittenSlot = 0;
    editFunctionReplies(fragmentFunction, [](Platform::CompilerCore::Reply& reply) {
        Platform::CompilerCore::edit(reply.link.function).globalWrittenTexturesLow = 1u << kWrittenSlot;
    });
    const Ref<NVXRenderPipelineState> indexing = newPipeline(true);
    compiler().intercept(nullptr);
    ASSERT_TRUE(indexing);
    const SparseTarget sparse = newSparseTexture(NVXTextureUsage::ShaderRead | NVXTextureUsage::ShaderWrite);
    ASSERT_TRUE(sparse.heap && sparse.texture);
    const Ref<NVXTexture> later = newShaderTexture(NVXTextureUsage::ShaderRead | NVXTextureUsage::ShaderWrite);
    newInheritingDraws();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(indexing.get());
    encoder->setFragmentTexture(sparse.texture.get(), kWrittenSlot);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setFragmentTexture(later.get(), kWrittenSlot);
    encoder->insertSplit();
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]->usageOf(sparse.pages), ResourceUsage::kFragmentRead);
    const Command& calling = *commands[1];
    EXPECT_EQ(
        calling.usageOf(ZVKTexture::implOf(*sparse.texture).gpuAddress).value_or(0) & ResourceUsage::kFragmentReadWrite,
        ResourceUsage::kFragmentReadWrite);
    EXPECT_EQ(calling.usageOf(sparse.pages), ResourceUsage::kFragmentRead);
    EXPECT_EQ(calling.usageOf(sparse.queue), ResourceUsage::kFragmentRead);
}

// The block of the last draw's programs holds the states of the textures that they index at run time, and the driver
// table keeps its section's address: a command that a split begins in fresh data buffers, and that calls commands
// inheriting the pipeline, lists that block on every kind of encoder, the fourth generation's too.
TEST_F(InheritedPipelineExecution, TheBlockThatHoldsTheLastDrawsTextureStatesIsListedOnEveryKindOfEncoder) {
    constexpr uint32_t kTextureSection = 49;
    newInheritingDraws();
    for (const RenderBindingStage stage : {RenderBindingStage::Vertex, RenderBindingStage::Fragment}) {
        const bool vertex = stage == RenderBindingStage::Vertex;
        editFunctionReplies(vertex ? vertexFunction : fragmentFunction, [](Platform::CompilerCore::Reply& reply) {
            Platform::CompilerCore::edit(reply.link.function).globalReadTexturesLow = 1;
        });
        const Ref<NVXRenderPipelineState> indexing = newPipeline(true);
        compiler().intercept(nullptr);
        ASSERT_TRUE(indexing);
        for (const EncoderKind kind : kEncoderKinds) {
            SCOPED_TRACE(testing::Message() << (vertex ? "vertex" : "fragment") << ", kind " << static_cast<int>(kind));
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            const auto encode = [&](auto& encoder) {
                encoder.setRenderPipelineState(indexing.get());
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                // The new command holds none of the ended one's uniform data.
                DataBufferAllocator& allocator = made.context->common.allocator;
                allocator.retireBuffer(Pool::ShaderData);
                allocator.retireBuffer(made.context->stateLoader.fragmentArgumentPool());
                encoder.insertSplit();
                encoder.executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
            };
            made.encoder4 ? encode(*made.encoder4) : encode(*made.encoder);
            const uint64_t section = vertex ? made.context->vertexDriver.buffers.address(kTextureSection)
                                            : made.context->fragmentDriver.common.buffers.address(kTextureSection);
            const Submission submission = endAndCommit(made);
            EXPECT_THAT(submission.problems, ::testing::IsEmpty());
            ASSERT_NE(section, 0u);
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 2u);
            EXPECT_FALSE(commands[1]->isSkipped);
            EXPECT_TRUE(commands[1]->usageOf(section).has_value());
        }
    }
}

// The device's first render encoder makes the two programs that prepare indirect commands, whether it executes any or
// not; later encoders find them made.
TEST_F(RenderIndirectExecution, TheFirstRenderEncoderOfADeviceMakesThePreparingPrograms) {
    std::mutex lock;
    std::vector<_ZVCStreamToken> compiled;
    compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply&) {
        const std::lock_guard guard(lock);
        compiled.push_back(request.token());
    });
    const auto count = [&](_ZVCStreamToken token) {
        const std::lock_guard guard(lock);
        return std::count(compiled.begin(), compiled.end(), token);
    };
    for (int encoder = 0; encoder < 2; ++encoder) {
        const Ref<NVXRenderCommandEncoder> render = begin();
        EXPECT_EQ(count(_ZVCStreamToken::IndirectRenderPatchUp), 1);
        EXPECT_EQ(count(_ZVCStreamToken::IndirectRenderRange), 1);
        render->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        finish(*render);
    }
    compiler().intercept(nullptr);
}

// A driver program that spills, the patch program or, for ranges in GPU memory, the range program, finds scratch in
// every command that runs it, on every kind of encoder, each running its own generation's programs.
TEST_F(RenderIndirectExecution, ASpillingDriverProgramGetsScratchInItsCommands) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, NVXResourceOptions{});
    const auto spillSlots = [&](EncoderKind kind, DriverVertexFunction function, bool spills) {
        // The device's driver program, as though its compile had asked for spill space.
        const auto generation = kind == EncoderKind::FourthGeneration ? DriverPipelines::Generation::Next
                                                                      : DriverPipelines::Generation::Classic;
        auto& program = const_cast<RenderPipeline&>(
            ZVK::Device::of(device()).driverPipelines().vertexPipeline(function, generation));
        const SpillParamsCommon compiled = program.vertex_spill_params;
        if (spills) program.vertex_spill_params = SpillInfoGen2::getSpillParams(4096, 0, 32);
        EncoderOfKind made = beginEncoderOfKind(kind);
        NVXBuffer* const range = function == DriverVertexFunction::IndirectPatchUp ? nullptr : ranges.get();
        executeFirstTwo(made, *buffer, range);
        if (made.encoder4) {
            made.encoder4->insertSplit();
        } else {
            made.encoder->insertSplit();
        }
        executeFirstTwo(made, *buffer, range);
        const Submission submission = endAndCommit(made);
        program.vertex_spill_params = compiled;
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        std::vector<std::vector<uint32_t>> slots;
        for (const Command* command : renderCommands(submission)) {
            const auto classes = command->body.at<ZVKSpillDesc>(kVertexSpill).slotsPerClass;
            slots.emplace_back(classes.begin(), classes.end());
        }
        return slots;
    };
    for (const EncoderKind kind : kEncoderKinds) {
        for (const DriverVertexFunction function :
             {DriverVertexFunction::IndirectPatchUp, DriverVertexFunction::IndirectRange}) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << static_cast<int>(kind) << ", function " << static_cast<int>(function));
            const auto without = spillSlots(kind, function, false), with = spillSlots(kind, function, true);
            ASSERT_EQ(without.size(), 2u);
            ASSERT_EQ(with.size(), 2u);
            for (size_t command = 0; command < 2; ++command) EXPECT_NE(with[command], without[command]) << command;
        }
    }
}

// Many executions in one pass each claim only the room that they need: nothing left over from one is claimed again
// by the next, so no pool is asked for more than a fresh buffer holds.
TEST_F(RenderIndirectExecution, ManyExecutionsInOnePassEachClaimOnlyTheirOwnRoom) {
    constexpr uint32_t kExecutions = 400;
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        for (uint32_t index = 0; index < kExecutions; ++index) {
            if (direct) {
                encoder->executeCommandsInBuffer(buffer.get(), NVXRange{index % 8, 2});
                if (index % 3 == 0) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            } else {
                encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 0);
            }
        }
        const Submission submission = finish(*encoder);
        size_t calls = 0;
        for (const Command* command : renderCommands(submission)) calls += callTargets(command->stream).size();
        EXPECT_EQ(calls, kExecutions);
    }
}

// Commands that bring their own pipelines may run any pipeline made for indirect command buffers: the command that
// calls them gets scratch for the largest of those in both stages, its vertex stage is taken to write memory, the pass
// takes on their fragment side effects, and both stages are marked for the compressed writes that the encoder
// declared.
TEST_F(RenderIndirectExecution, CommandsWithTheirOwnPipelinesGetWhatAnyPipelineForThemMayNeed) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    constexpr size_t kFragmentSpill = offsetof(ZVKRenderCommandRec, fragment.common.spill);
    constexpr size_t kVertexCompressed = offsetof(ZVKRenderCommandRec, vertex.writesCompressedTextures);
    constexpr size_t kFragmentCompressed = offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures);
    constexpr size_t kVertexFlag = offsetof(ZVKRenderCommandRec, vertex.secondProgramFlag);
    vertexFunction.spillBytes = 4096;
    fragmentFunction.spillBytes = 8192;
    fragmentFunction.buffers = {{.index = 1, .written = true}};
    const Ref<NVXRenderPipelineState> forCommands =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.supportIndirectCommandBuffers = true; });
    ASSERT_TRUE(forCommands);
    const auto largest = [&](IndirectSpillInfo::Stage stage) {
        std::vector<uint32_t> slots;
        ZVK::Device::of(device()).indirectSpillInfo().with(stage, [&](const SpillInfoGen2& info) {
            for (uint32_t sizeClass = 0; sizeClass < kSpillSizeClassCount; ++sizeClass)
                slots.push_back(info.slotsForClass(sizeClass));
        });
        return slots;
    };
    const std::vector<uint32_t> vertexLargest = largest(IndirectSpillInfo::Stage::Vertex),
                                fragmentLargest = largest(IndirectSpillInfo::Stage::Fragment);
    ASSERT_NE(std::ranges::count(vertexLargest, 0u), std::ssize(vertexLargest));
    ASSERT_NE(std::ranges::count(fragmentLargest, 0u), std::ssize(fragmentLargest));

    const Ref<NVXTexture> written = newCompressedWritableTexture();
    const auto buffer = commands();
    for (const bool executes : {false, true}) {
        SCOPED_TRACE(executes ? "with an execution" : "draws alone");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->useResource(written.get(), NVXResourceUsage::Write, NVXRenderStages::Fragment);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (executes) encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        EXPECT_EQ(contextOf(*encoder).accumulatedFragmentFlag, executes);
        const Submission submission = finish(*encoder);
        const std::vector<const Command*> render = renderCommands(submission);
        ASSERT_EQ(render.size(), 1u);
        const Record& body = render[0]->body;
        EXPECT_EQ(body.at<uint8_t>(kVertexCompressed), executes ? 1u : 0u);
        EXPECT_EQ(body.at<uint8_t>(kFragmentCompressed), executes ? 1u : 0u);
        EXPECT_EQ(body.at<uint8_t>(kVertexFlag), executes ? 1u : 0u);
        // The call runs the commands from the backing buffer, listed for it.
        const uint64_t backing = static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).backingBuffer().gpuAddress();
        EXPECT_EQ(render[0]->usageOf(backing).value_or(0) & 0x244, executes ? 0x244u : 0u);
        const auto vertexSlots = body.at<ZVKSpillDesc>(kVertexSpill).slotsPerClass;
        const auto fragmentSlots = body.at<ZVKSpillDesc>(kFragmentSpill).slotsPerClass;
        for (uint32_t sizeClass = 0; sizeClass < kSpillSizeClassCount; ++sizeClass) {
            SCOPED_TRACE(sizeClass);
            if (executes) {
                EXPECT_GE(vertexSlots[sizeClass], vertexLargest[sizeClass]);
                EXPECT_GE(fragmentSlots[sizeClass], fragmentLargest[sizeClass]);
            } else {
                EXPECT_EQ(fragmentSlots[sizeClass], 0u);
            }
        }
    }
}

// Not only the first command of a pass: every command that calls commands with their own pipelines, whether a split,
// a full list or a vertex barrier comes between the executions, gets scratch for the largest pipeline made for them,
// takes its vertex stage to write memory and marks both stages for the encoder's compressed writes.
TEST_F(RenderIndirectExecution, EveryCommandThatCallsCommandsWithTheirOwnPipelinesGetsWhatTheyMayNeed) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    constexpr size_t kFragmentSpill = offsetof(ZVKRenderCommandRec, fragment.common.spill);
    constexpr size_t kVertexCompressed = offsetof(ZVKRenderCommandRec, vertex.writesCompressedTextures);
    constexpr size_t kFragmentCompressed = offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures);
    constexpr size_t kVertexFlag = offsetof(ZVKRenderCommandRec, vertex.secondProgramFlag);
    vertexFunction.spillBytes = 4096;
    fragmentFunction.spillBytes = 8192;
    const Ref<NVXRenderPipelineState> forCommands =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.supportIndirectCommandBuffers = true; });
    ASSERT_TRUE(forCommands);
    std::array<std::vector<uint32_t>, 2> largest;
    for (const IndirectSpillInfo::Stage stage :
         {IndirectSpillInfo::Stage::Vertex, IndirectSpillInfo::Stage::Fragment}) {
        ZVK::Device::of(device()).indirectSpillInfo().with(stage, [&](const SpillInfoGen2& info) {
            for (uint32_t sizeClass = 0; sizeClass < kSpillSizeClassCount; ++sizeClass)
                largest[stage == IndirectSpillInfo::Stage::Fragment].push_back(info.slotsForClass(sizeClass));
        });
    }

    const Ref<NVXTexture> written = newCompressedWritableTexture();
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    enum class Between { Nothing, Split, VertexBarrier };
    for (const Between between : {Between::Nothing, Between::Split, Between::VertexBarrier}) {
        for (uint32_t entries = 1; entries <= 41; ++entries) {
            SCOPED_TRACE(testing::Message() << "break " << static_cast<int>(between) << ", " << entries << " entries");
            const bool unbounded = entries == 41;
            shrinkResourceList(unbounded ? HxKernel::kDefaultResourceListCapacity : entries);
            testing::internal::CaptureStderr();
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->useResource(written.get(), NVXResourceUsage::Write, NVXRenderStages::Fragment);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
            if (between == Between::Split) encoder->insertSplit();
            if (between == Between::VertexBarrier)
                encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Vertex,
                                                NVXRenderStages::Vertex);
            encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->executeCommandsInBuffer(buffer.get(), NVXRange{1, 2});
            const Submission submission = finish(*encoder);
            testing::internal::GetCapturedStderr();
            size_t calling = 0;
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped || callTargets(command->stream).empty()) continue;
                ++calling;
                const Record& body = command->body;
                EXPECT_EQ(body.at<uint8_t>(kVertexCompressed), 1u);
                EXPECT_EQ(body.at<uint8_t>(kFragmentCompressed), 1u);
                EXPECT_EQ(body.at<uint8_t>(kVertexFlag), 1u);
                const auto vertexSlots = body.at<ZVKSpillDesc>(kVertexSpill).slotsPerClass;
                const auto fragmentSlots = body.at<ZVKSpillDesc>(kFragmentSpill).slotsPerClass;
                for (uint32_t sizeClass = 0; sizeClass < kSpillSizeClassCount; ++sizeClass) {
                    EXPECT_GE(vertexSlots[sizeClass], largest[0][sizeClass]) << sizeClass;
                    EXPECT_GE(fragmentSlots[sizeClass], largest[1][sizeClass]) << sizeClass;
                }
            }
            if (unbounded) {
                EXPECT_EQ(calling, between == Between::Split ? 2u : 1u);
            }
        }
    }
}

// With a resource list of any small size, every execution either reaches the commands through a command that lists
// all that they read, or is dropped with its command failed.
TEST_F(RenderIndirectExecution, ASmallResourceListSplitsOrFailsButNeverLeavesACallUnlisted) {
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    for (uint32_t entries = 8; entries <= 40; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{1, 2});
        encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        finish(*encoder);
    }
}

// The range program reads the caller's range in whichever command the execution lands in: a split that moves the
// execution to a new command lists the range's buffer there too. Earlier draws' index buffers fill the first command;
// what the encoder declared it uses would follow the execution into the new one.
TEST_F(RenderIndirectExecution, TheRangeBufferIsListedInTheCommandThatReadsIt) {
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(1 << 20, {});
    std::vector<Ref<NVXBuffer>> indexBuffers;
    for (int index = 0; index < 12; ++index) indexBuffers.push_back(device().newBufferWithLength(1 << 20, {}));
    size_t executed = 0;
    for (uint32_t entries = 24; entries <= 48; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        for (const Ref<NVXBuffer>& indices : indexBuffers)
            encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0);
        encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 0);
        const Submission submission = finish(*encoder);
        for (const Command* command : renderCommands(submission)) {
            const std::vector<uint32_t> counts = pointDrawCounts(command->stream);
            if (command->isSkipped || std::find(counts.begin(), counts.end(), ~0u) == counts.end()) continue;
            ++executed;
            const std::optional<uint32_t> usage = command->usageOf(ranges->gpuAddress());
            ASSERT_TRUE(usage.has_value());
            EXPECT_EQ(*usage & 0x41u, 0x41u);
        }
    }
    EXPECT_GT(executed, 20u);
}

// Commands that inherit buffers may use any bound one: each command that calls them lists every bound buffer, also
// when the execution moves to a new command.
TEST_F(RenderIndirectExecution, InheritedBuffersAreListedInTheCommandThatCallsTheCommands) {
    NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::Draw, .inheritBuffers = true};
    const Ref<NVXIndirectCommandBuffer> buffer = device().newIndirectCommandBufferWithDescriptor(descriptor, 4, {});
    const Ref<NVXBuffer> vertexData = device().newBufferWithLength(1 << 20, {});
    const Ref<NVXBuffer> fragmentData = device().newBufferWithLength(1 << 20, {});
    std::vector<Ref<NVXBuffer>> indexBuffers;
    for (int index = 0; index < 12; ++index) indexBuffers.push_back(device().newBufferWithLength(1 << 20, {}));
    size_t calls = 0;
    for (uint32_t entries = 24; entries <= 48; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setVertexBuffer(vertexData.get(), 0, 5);
        encoder->setFragmentBuffer(fragmentData.get(), 0, 6);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        for (const Ref<NVXBuffer>& indices : indexBuffers)
            encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0);
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        const Submission submission = finish(*encoder);
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped || callTargets(command->stream).empty()) continue;
            ++calls;
            for (const Ref<NVXBuffer>& bound : {vertexData, fragmentData}) {
                const std::optional<uint32_t> usage = command->usageOf(bound->gpuAddress());
                ASSERT_TRUE(usage.has_value());
                EXPECT_EQ(*usage & 5u, 5u);
            }
        }
    }
    EXPECT_GT(calls, 20u);
}

// Functions that indirect commands run take no texture that the encoder binds, so an execution lists none, and it
// lists buffers only for commands that inherit them. What was bound since the last draw stays waiting for the next
// one, whose programs read it.
TEST_F(RenderIndirectExecution, BindingsMadeBeforeAnExecutionAreListedByTheDrawAfterIt) {
    vertexFunction.textures = {{.index = 1}};
    vertexFunction.buffers = {{.index = 3}};
    fragmentFunction.textures = {{.index = 2, .written = true}};
    fragmentFunction.buffers = {{.index = 4}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2D,
                                          .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                          .width = 16,
                                          .height = 16,
                                          .usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::ShaderWrite};
    const Ref<NVXTexture> read = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> written = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXBuffer> vertexData = device().newBufferWithLength(1 << 20, {});
    const Ref<NVXBuffer> fragmentData = device().newBufferWithLength(1 << 20, {});
    // Earlier draws' index buffers fill the command, so that small lists move the execution to a new one.
    std::vector<Ref<NVXBuffer>> indexBuffers;
    for (int index = 0; index < 12; ++index) indexBuffers.push_back(device().newBufferWithLength(1 << 20, {}));
    const auto expectListed = [&](const Command& command) {
        EXPECT_EQ(command.usageOf(ZVKTexture::implOf(*read).gpuAddress).value_or(0) & 1u, 1u);
        EXPECT_EQ(command.usageOf(ZVKTexture::implOf(*written).gpuAddress).value_or(0) & 12u, 12u);
        EXPECT_EQ(command.usageOf(vertexData->gpuAddress()).value_or(0) & 1u, 1u);
        EXPECT_EQ(command.usageOf(fragmentData->gpuAddress()).value_or(0) & 4u, 4u);
    };
    for (const bool inheritsBuffers : {false, true}) {
        SCOPED_TRACE(inheritsBuffers);
        NVXIndirectCommandBufferDescriptor inheriting{.commandTypes = NVXIndirectCommandType::Draw,
                                                      .inheritBuffers = inheritsBuffers};
        const Ref<NVXIndirectCommandBuffer> buffer = device().newIndirectCommandBufferWithDescriptor(inheriting, 4, {});
        const auto encode = [&](bool fill) {
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            for (const Ref<NVXBuffer>& indices : fill ? indexBuffers : std::vector<Ref<NVXBuffer>>{})
                encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0);
            encoder->setVertexTexture(read.get(), 1);
            encoder->setFragmentTexture(written.get(), 2);
            encoder->setVertexBuffer(vertexData.get(), 0, 3);
            encoder->setFragmentBuffer(fragmentData.get(), 0, 4);
            encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            return finish(*encoder);
        };
        {
            const Submission submission = encode(false);
            const std::vector<const Command*> commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            expectListed(*commands[0]);
        }
        size_t split = 0;
        for (uint32_t entries = 24; entries <= 48; ++entries) {
            SCOPED_TRACE(entries);
            shrinkResourceList(entries);
            const Submission submission = encode(true);
            const std::vector<const Command*> commands = renderCommands(submission);
            if (commands.size() < 2 || commands.back()->isSkipped) continue;
            ++split;
            expectListed(*commands.back());
        }
        EXPECT_GT(split, 10u);
    }
}

// The executed commands are a vertex stream that the check walks as it walks the pass's: their draws are read with the
// buffers that they name, which the encoder lists where the application declares them.
TEST_F(RenderIndirectExecution, TheCheckReadsTheExecutedDrawsWithTheBuffersTheyName) {
    const Ref<NVXRenderPipelineState> supporting =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.supportIndirectCommandBuffers = true; });
    ASSERT_TRUE(supporting);
    const auto buffer = commands(NVXIndirectCommandType::Draw | NVXIndirectCommandType::DrawIndexed, 4);
    const auto indices = device().newBufferWithLength(1 << 20, {}),
               vertices = device().newBufferWithLength(1 << 20, {});
    const auto plain = buffer->indirectRenderCommandAtIndex(0), indexed = buffer->indirectRenderCommandAtIndex(1);
    plain->setRenderPipelineState(supporting.get());
    plain->setVertexBuffer(vertices.get(), 32, 1);
    plain->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    indexed->setRenderPipelineState(supporting.get());
    indexed->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 6, NVXIndexType::UInt16, indices.get(), 0, 1, 0, 0);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->useResource(indices.get(), NVXResourceUsage(1), NVXRenderStages::Vertex);
    encoder->useResource(vertices.get(), NVXResourceUsage(1), NVXRenderStages::Vertex);
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
    const Submission submission = finish(*encoder);
    const std::vector<const Command*> render = renderCommands(submission);
    ASSERT_EQ(render.size(), 1u);
    const std::vector<Draw>& draws = render[0]->stream.indirectDraws;
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].kind, DrawKind::Vertices);
    EXPECT_EQ(draws[0].count, 3u);
    EXPECT_EQ(draws[1].kind, DrawKind::Indexed);
    EXPECT_EQ(draws[1].count, 6u);
    EXPECT_EQ(draws[1].bufferAddress, indices->gpuAddress());
    EXPECT_TRUE(render[0]->usageOf(indices->gpuAddress()).has_value());
    // Each is required: the command that leaves one off is reported.
    EXPECT_THAT(decodeWithout(submission, indices->gpuAddress()).problems,
                Contains(HasSubstr("a draw's index or factor buffer")));
    EXPECT_THAT(decodeWithout(submission, vertices->gpuAddress()).problems,
                Contains(HasSubstr("a buffer that an indirect command binds at 0x" +
                                   Platform::format("%" PRIx64, vertices->gpuAddress() + 32))));
}

// The programs of a command load its driver argument record, its pipeline record and its attribute strides as well
// as its buffer tables. The check follows each: what they name must be listed.
TEST_F(RenderIndirectExecution, TheCheckFollowsTheRecordsThatTheCommandsLoad) {
    const RecordLoadingCommands made = newRecordLoadingCommands(4);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    for (const auto& used : {made.patchIndices, made.factors, made.tools, made.vertices}) {
        encoder->useResource(used.get(), NVXResourceUsage(1), NVXRenderStages::Vertex);
    }
    encoder->executeCommandsInBuffer(made.buffer.get(), NVXRange{1, 1});
    const Submission submission = finish(*encoder);
    ASSERT_EQ(renderCommands(submission).size(), 1u);

    const auto vertexRecord = [&](uint64_t byte) {
        return Platform::format("byte %" PRIu64 " of the driver argument record at 0x%" PRIx64, byte,
                                static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*made.buffer)
                                    .renderRecords()
                                    ->addressOf(RenderCommandLayout::kVertexArguments, 1));
    };
    EXPECT_THAT(decodeWithout(submission, made.patchIndices->gpuAddress()).problems,
                Contains(HasSubstr(vertexRecord(32))));
    EXPECT_THAT(decodeWithout(submission, made.tools->gpuAddress()).problems,
                Contains(HasSubstr(vertexRecord(8 * RecordLoadingCommands::kToolsWord))));
    const uint64_t offsetTable =
        ZVKW9XFamilyRenderPipeline::implOf(*made.pipeline).runtimeState(RenderStage::Vertex).gotAddress();
    ASSERT_NE(offsetTable, 0u);
    EXPECT_THAT(decodeWithout(submission, offsetTable).problems,
                Contains(HasSubstr("what the pipeline of an indirect command loads")));
    // A vertex program that loads its strides from another region is reported: the first load word of its fourth load
    // record holds the low half of the address.
    const auto& records = *static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*made.buffer).renderRecords();
    uint8_t* const strideLoad = records.at(RenderCommandLayout::kVertexPrograms, 1) + 3 * 16 + 2;
    const uint64_t elsewhere = records.addressOf(RenderCommandLayout::kVertexBuffers, 1);
    storeUnaligned(strideLoad, static_cast<uint32_t>(elsewhere));
    EXPECT_THAT(decodeSubmission(submission.raw).problems,
                Contains(HasSubstr(Platform::format(
                    "an attribute stride table at 0x%" PRIx64 " lies in no region of its buffer", elsewhere))));
}

// A vertex function whose registers are all taken gives two of them up to temporaries 0 and 1, and its own program
// then loads them through its constant data's address in temporaries 2 and 3: where the command's vertex program has
// put the address of its driver argument record. The check follows the record that the command loads.
TEST_F(RenderIndirectExecution, TheCheckFollowsTheCommandsRecordsWhenItsPipelineReusesTheirTemporaries) {
    constexpr uint32_t kBuffers = 28;  // with the constant data, all but three register pairs
    for (uint32_t index = 0; index < kBuffers; ++index) vertexFunction.buffers.push_back({.index = index});
    vertexFunction.textures.push_back({.index = 0, .argumentBuffer = kBuffers - 1});
    vertexFunction.constantData.resize(8, 1);
    const Ref<NVXRenderPipelineState> pipeline =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.supportIndirectCommandBuffers = true; });
    ASSERT_TRUE(pipeline);
    const auto buffer = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = kBuffers}, 2, {});
    // Of a page or more, so that each has an allocation of its own.
    const auto bound = device().newBufferWithLength(65536, {}), tools = device().newBufferWithLength(65536, {});
    const auto command = buffer->indirectRenderCommandAtIndex(1);
    command->setRenderPipelineState(pipeline.get());
    for (uint32_t index = 0; index < kBuffers; ++index) command->setVertexBuffer(bound.get(), 0, index);
    command->setToolsDispatchBufferSPI(tools->gpuAddress() + 8, 5, NVXRenderStages::Vertex);
    command->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    for (const auto& used : {bound, tools})
        encoder->useResource(used.get(), NVXResourceUsage(1), NVXRenderStages::Vertex);
    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{1, 1});
    const Submission submission = finish(*encoder);
    ASSERT_EQ(renderCommands(submission).size(), 1u);

    const auto& records = *static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).renderRecords();
    EXPECT_THAT(decodeWithout(submission, tools->gpuAddress()).problems,
                Contains(HasSubstr(Platform::format("byte 40 of the driver argument record at 0x%" PRIx64,
                                                    records.addressOf(RenderCommandLayout::kVertexArguments, 1)))));
}

// Under every list size and with each pool buffer refused in turn, the commands' records and what they name are listed
// in each command that calls them.
TEST_F(RenderIndirectExecution, TheRecordsThatTheCommandsLoadAreListedUnderPressure) {
    const RecordLoadingCommands made = newRecordLoadingCommands(4);
    std::vector<Ref<NVXBuffer>> indexBuffers;
    for (int index = 0; index < 12; ++index) indexBuffers.push_back(device().newBufferWithLength(1 << 20, {}));
    size_t executed = 0;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        applyPressure(setting);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        for (const auto& used : {made.patchIndices, made.factors, made.tools, made.vertices}) {
            encoder->useResource(used.get(), NVXResourceUsage(1), NVXRenderStages::Vertex);
        }
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        for (const Ref<NVXBuffer>& indices : indexBuffers)
            encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0);
        encoder->executeCommandsInBuffer(made.buffer.get(), NVXRange{0, 4});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(made.buffer.get(), NVXRange{1, 2});
        const Submission submission = finish(*encoder);
        for (const Command* command : renderCommands(submission)) {
            if (!command->isSkipped) executed += command->stream.indirectDraws.size();
        }
    }
    EXPECT_GT(executed, 300u);
}

}  // namespace
}  // namespace RenderTesting

namespace RenderTesting {
namespace {

// Ranges in GPU memory (two sharing one range draw, then one after a vertex barrier) beside a range given on the CPU,
// with inherited buffers, under every list size and with each pool buffer refused in turn: every command that runs a
// range draw lists the range and the inherited buffer, and the check finds nothing unlisted.
TEST_F(RenderIndirectExecution, RangesInGPUMemoryAreListedWhereTheyRunUnderPressure) {
    NVXIndirectCommandBufferDescriptor inheriting{.commandTypes = NVXIndirectCommandType::Draw, .inheritBuffers = true};
    const Ref<NVXIndirectCommandBuffer> buffer = device().newIndirectCommandBufferWithDescriptor(inheriting, 8, {});
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXBuffer> data = device().newBufferWithLength(1 << 16, {});
    std::vector<Ref<NVXBuffer>> indexBuffers;
    for (int index = 0; index < 6; ++index) indexBuffers.push_back(device().newBufferWithLength(1 << 20, {}));
    size_t executed = 0;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        applyPressure(setting);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setVertexBuffer(data.get(), 0, 3);
        encoder->setFragmentBuffer(data.get(), 0, 4);
        for (const Ref<NVXBuffer>& indices : indexBuffers)
            encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0);
        encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 0);
        encoder->executeCommandsInBuffer(buffer.get(), NVXRange{3, 2});
        encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 8);
        encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Vertex, NVXRenderStages::Vertex);
        encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 16);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const Submission submission = finish(*encoder);
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            executed += callTargets(command->stream).size();
            const std::vector<uint32_t> counts = pointDrawCounts(command->stream);
            if (std::find(counts.begin(), counts.end(), ~0u) == counts.end()) continue;
            EXPECT_TRUE(command->usageOf(ranges->gpuAddress()).has_value());
            EXPECT_TRUE(command->usageOf(data->gpuAddress()).has_value());
        }
    }
    EXPECT_GT(executed, 100u);
}

// A grouped indirect command buffer is reported as the group's where a pass runs it, though the command reaches only
// its backing buffer. A pass's command reports when it closes, at the commit: the object and its group released before
// then are none of it, in the command buffer that ran it and in a second one that runs it too and commits later.
TEST_F(RenderIndirectExecution, AGroupedBufferIsReportedWhereAPassRunsIt) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    enum class Release { Never, BeforeTheEnd, BeforeTheCommit };
    for (const Release release : {Release::Never, Release::BeforeTheEnd, Release::BeforeTheCommit}) {
        SCOPED_TRACE(testing::Message() << "release " << static_cast<int>(release));
        Ref<NVXIndirectCommandBuffer> grouped = commands();
        ASSERT_TRUE(grouped);
        Ref<NVXResourceGroup> group =
            device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
        ASSERT_TRUE(group);
        const Ref<NVXCommandBuffer> second = device().newCommandQueue()->commandBuffer();
        second->setResourceGroups(std::array{group.get()});
        const Ref<NVXRenderCommandEncoder> other = second->renderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(other);
        other->setRenderPipelineState(pipeline.get());
        other->executeCommandsInBuffer(grouped.get(), NVXRange{0, 2});

        commandBuffer = device().newCommandQueue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->executeCommandsInBuffer(grouped.get(), NVXRange{0, 4});
        const auto releaseIt = [&] {
            group = nullptr;
            grouped = nullptr;
        };
        if (release == Release::BeforeTheEnd) releaseIt();
        encoder->endEncoding();
        if (release == Release::BeforeTheCommit) releaseIt();
        const unsigned expected = release == Release::Never ? 1 : 0;
        const Submission first = commit();
        EXPECT_THAT(first.problems, ::testing::IsEmpty());
        const auto running = renderCommands(first);
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0]->resourceGroups.size(), expected);

        other->endEncoding();
        second->commit();
        second->waitUntilCompleted();
        const Submission later = takeSubmission();
        EXPECT_THAT(later.problems, ::testing::IsEmpty());
        const auto laterRunning = renderCommands(later);
        ASSERT_EQ(laterRunning.size(), 1u);
        EXPECT_EQ(laterRunning[0]->resourceGroups.size(), expected);
    }
}

}  // namespace
}  // namespace RenderTesting

namespace RenderTesting {
namespace {

// Under every list size and refused pool buffer, a command reports the group of what an execution reaches (the
// indirect command buffer itself, a range buffer, a buffer that the commands inherit) when it holds the execution and
// lists the member, and never when it does not: an execution that a full list moves into the next command leaves no
// group in the one that it ends.
TEST_F(RenderIndirectExecution, TheGroupGoesWithTheCommandThatRunsTheExecution) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    NVXIndirectCommandBufferDescriptor inheriting{.commandTypes = NVXIndirectCommandType::Draw, .inheritBuffers = true};
    const Ref<NVXIndirectCommandBuffer> buffer = device().newIndirectCommandBufferWithDescriptor(inheriting, 8, {});
    ASSERT_TRUE(buffer);
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> inherited = device().newBufferWithLength(256, {});
    std::vector<Ref<NVXBuffer>> indexBuffers;
    for (int index = 0; index < 6; ++index) indexBuffers.push_back(device().newBufferWithLength(256, {}));
    const uint64_t backing = static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).renderRecords()->gpuBase;
    // Every list size and refused pool buffer, then each pool that the execution writes refused from its first to
    // third buffer on, or handed over nearly full.
    std::vector<std::function<void()>> pressures;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting)
        pressures.push_back([setting] { applyPressure(setting); });
    for (const uint32_t pool : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 10u, 17u, 30u}) {
        for (const uint64_t nth : {1u, 2u, 3u})
            pressures.push_back([pool, nth] { failPoolClassBuffer(pool, nth, 1000); });
        for (const uint64_t bytesFree : {0u, 24u, 200u, 736u, 1032u, 2224u})
            pressures.push_back([pool, bytesFree] { narrowPoolClassBuffer(pool, bytesFree); });
    }

    enum class Member { Commands, Ranges, Inherited };
    for (const Member member : {Member::Commands, Member::Ranges, Member::Inherited}) {
        SCOPED_TRACE(testing::Message() << "member " << static_cast<int>(member));
        NVXResource* const resource = member == Member::Commands ? static_cast<NVXResource*>(buffer.get())
                                      : member == Member::Ranges ? ranges.get()
                                                                 : inherited.get();
        const uint64_t address = member == Member::Commands ? backing
                                 : member == Member::Ranges ? ranges->gpuAddress()
                                                            : inherited->gpuAddress();
        const Ref<NVXResourceGroup> group = device().newResourceGroupFromResources(std::array{resource});
        ASSERT_TRUE(group);
        size_t running = 0;
        for (uint32_t setting = 0; setting < pressures.size(); ++setting) {
            SCOPED_TRACE(testing::Message() << "setting " << setting);
            shrinkResourceList(64);
            failPooledBuffer(0);
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            pressures[setting]();
            commandBuffer = device().newCommandQueue()->commandBuffer();
            commandBuffer->setResourceGroups(std::array{group.get()});
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->setVertexBuffer(inherited.get(), 0, 3);
            for (const bool direct : {true, false}) {
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                for (const Ref<NVXBuffer>& indices : indexBuffers)
                    encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(),
                                                   0);
                if (direct && member != Member::Ranges) {
                    encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 4});
                } else {
                    encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 0);
                }
            }
            const Submission submission = finish(*encoder);
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                const bool runs = !callTargets(command->stream).empty();
                running += runs;
                if (runs) {
                    EXPECT_TRUE(command->usageOf(address).has_value());
                }
                EXPECT_EQ(command->resourceGroups.size(), runs ? 1u : 0u)
                    << "calls " << callTargets(command->stream).size() << ", draws " << command->stream.draws.size();
            }
        }
        EXPECT_GT(running, pressures.size() / 2);
    }
}

}  // namespace
}  // namespace RenderTesting

namespace RenderTesting {
namespace {

// An execution given to a command that a split began and lost runs in a fresh command, as a draw would; where that one
// is lost too, the loss is reported. A data pool of the pass is left nearly full and its next buffers are refused, once
// to three times in a row: as a split begins, or as the execution itself asks for its room, so that the command that a
// refusal splits for it is the one lost as it begins. A draw follows, so that the lost command is not the pass's last.
TEST_F(RenderIndirectExecution, AnExecutionGivenToACommandLostAsItBeganMovesOnOrIsReported) {
    const auto buffer = commands();
    size_t filled = 0;
    for (const bool split : {true, false})
        for (uint8_t pool = 1; pool < kLogicalPoolCount; ++pool) {
            for (uint64_t count = 1; count <= 3; ++count) {
                SCOPED_TRACE(testing::Message() << (split ? "split, " : "no split, ") << "pool " << +pool << ", "
                                                << count << " buffers refused");
                testing::internal::CaptureStderr();
                const Ref<NVXRenderCommandEncoder> encoder = begin();
                encoder->setRenderPipelineState(pipeline.get());
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
                const uint64_t left = allocator.bytesLeft(Pool{pool});
                filled += left > 8;
                if (left > 8) (void)allocator.allocate(Pool{pool}, left - 8);
                failPooledBuffer(1, count);
                if (split) encoder->insertSplit();
                encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 4);
                const Submission submission = finish(*encoder);
                failPooledBuffer(0);
                const std::string said = testing::internal::GetCapturedStderr();
                size_t calls = 0;
                for (const Command* command : renderCommands(submission))
                    if (!command->isSkipped) calls += callTargets(command->stream).size();
                EXPECT_LE(calls, 1u);
                if (split && count == 1) {
                    EXPECT_EQ(calls, 1u);
                }
                // The draw before the execution is never lost with it.
                EXPECT_FALSE(renderCommands(submission).front()->isSkipped);
                if (calls == 0) {
                    EXPECT_NE(said.find("the command is skipped"), std::string::npos);
                }
            }
        }
    EXPECT_GT(filled, 20u);
}

// A command that fails after an execution was refused in it never runs, and takes its placeholder with it: the next
// execution opens its own in the command that holds it, so that each call in a command that runs follows the patch-up
// draw that prepares its commands.
TEST_F(RenderIndirectExecution, AnExecutionAfterACommandLostWithItsPlaceholderOpensItsOwn) {
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(4096, {});
    // Beside a short list alone: the shader-data pool's second buffer refused to the execution and to the command that
    // a split opens for it; or the first execution reading its range from memory, one entry more than the others need.
    enum class Row { ShortList, BufferRefused, FirstRangeInMemory };
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind));
        bool sawCallsAfterASkippedCommand = false;
        for (uint32_t entries = 1; entries <= 40; ++entries)
            for (const Row row : {Row::ShortList, Row::BufferRefused, Row::FirstRangeInMemory}) {
                SCOPED_TRACE(testing::Message() << entries << " entries, row " << static_cast<int>(row));
                shrinkResourceList(entries);
                if (row == Row::BufferRefused) failPoolClassBuffer(toUnderlying(ZVK::Pool::ShaderData), 2, 2);
                testing::internal::CaptureStderr();
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                if (made.encoder4) {
                    made.encoder4->setRenderPipelineState(pipeline.get());
                } else {
                    made.encoder->setRenderPipelineState(pipeline.get());
                }
                for (int i = 0; i < 40; ++i)
                    executeFirstTwo(made, *buffer, i == 0 && row == Row::FirstRangeInMemory ? ranges.get() : nullptr);
                const Submission submission = endAndCommit(made);
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, ::testing::IsEmpty());
                bool skippedBefore = false;
                for (const Command* command : renderCommands(submission)) {
                    if (command->isSkipped) {
                        skippedBefore = true;
                        continue;
                    }
                    // Each call follows its patch-up draw; the one that reads its range from memory, the range's draw
                    // too.
                    const size_t calls = callTargets(command->stream).size(), draws = command->stream.draws.size();
                    EXPECT_GE(draws, calls);
                    EXPECT_LE(draws, calls + (row == Row::FirstRangeInMemory ? 1 : 0));
                    sawCallsAfterASkippedCommand = sawCallsAfterASkippedCommand || (skippedBefore && calls != 0);
                }
            }
        EXPECT_TRUE(sawCallsAfterASkippedCommand);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

}  // namespace
}  // namespace RenderTesting

namespace RenderTesting {
namespace {

// Commands that inherit the bound pipeline and its buffers, run from ranges in GPU memory and on the CPU, around a
// split, under every list size and with each pool buffer refused in turn: the submissions are whole, and every command
// that calls the commands lists the buffers that they inherit.
TEST_F(InheritedPipelineExecution, InheritedPipelinesAndBuffersUnderPressureGiveWellFormedSubmissions) {
    const Ref<NVXRenderPipelineState> pipeline = newPipeline(true);
    ASSERT_TRUE(pipeline);
    const Ref<NVXIndirectCommandBuffer> commands =
        device().newIndirectCommandBufferWithDescriptor({.commandTypes = NVXIndirectCommandType::Draw,
                                                         .inheritPipelineState = true,
                                                         .inheritBuffers = true,
                                                         .maxVertexBufferBindCount = 2},
                                                        8, {});
    ASSERT_TRUE(commands);
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXBuffer> data = device().newBufferWithLength(1 << 16, {});
    size_t calls = 0;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        applyPressure(setting);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(pipeline.get());
        encoder->setVertexBuffer(data.get(), 0, 3);
        encoder->setFragmentBuffer(data.get(), 0, 4);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(commands.get(), ranges.get(), 0);
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 3});
        encoder->executeCommandsInBuffer(commands.get(), ranges.get(), 8);
        encoder->insertSplit();
        encoder->executeCommandsInBuffer(commands.get(), ranges.get(), 16);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const Submission submission = finish(*encoder);
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            const size_t here = callTargets(command->stream).size();
            calls += here;
            if (here) {
                EXPECT_TRUE(command->usageOf(data->gpuAddress()).has_value());
            }
        }
    }
    EXPECT_GT(calls, 100u);
}

}  // namespace
}  // namespace RenderTesting

namespace RenderTesting {
namespace {

// Every driver draw of the side streams, the patch draws and the range draw, runs behind the same five state blocks,
// in this order, and the restart pair; the third block holds the outputs of the draw's own program. Both ranges, on
// every kind of encoder.
TEST_F(RenderIndirectExecution, EverySideStreamDrawRunsBehindTheFixedDriverState) {
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        const auto generation =
            made.encoder4 ? DriverPipelines::Generation::Next : DriverPipelines::Generation::Classic;
        const auto outputsOf = [&](DriverVertexFunction function) {
            const RenderPipeline& program =
                ZVK::Device::of(device()).driverPipelines().vertexPipeline(function, generation);
            const VertexOutputControl outputs = program.vertex_variant->outputControl();
            return std::vector<uint32_t>{0x0C020000, outputs.selects & 0x0F1C00FF, 0, outputs.sizes};
        };
        if (made.encoder4) {
            made.encoder4->setRenderPipelineState(pipeline.get());
            made.encoder4->executeCommandsInBuffer(buffer.get(), NVXRange{2, 3});
            made.encoder4->executeCommandsInBuffer(buffer.get(), ranges->gpuAddress());
        } else {
            made.encoder->setRenderPipelineState(pipeline.get());
            made.encoder->executeCommandsInBuffer(buffer.get(), NVXRange{2, 3});
            made.encoder->executeCommandsInBuffer(buffer.get(), ranges.get(), 8);
        }
        const Submission submission = endAndCommit(made);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const std::vector<const Command*> render = renderCommands(submission);
        ASSERT_EQ(render.size(), 1u);
        const Stream& stream = render[0]->stream;

        // The range draw, then the patch draw of each range.
        std::vector<const Draw*> driverDraws;
        for (const Draw& draw : stream.draws)
            if (draw.primitiveCode == kPointDraw) driverDraws.push_back(&draw);
        ASSERT_EQ(driverDraws.size(), 3u);
        const std::vector<uint32_t> rangeOutputs = outputsOf(DriverVertexFunction::IndirectRange);
        const std::vector<uint32_t> patchOutputs = outputsOf(DriverVertexFunction::IndirectPatchUp);
        for (size_t index = 0; index < driverDraws.size(); ++index) {
            SCOPED_TRACE(index);
            const size_t at = driverDraws[index]->record;
            ASSERT_GE(at, 6u);
            const StreamRecord& restart = stream.records[at - 1];
            EXPECT_EQ(restart.kind, RecordKind::VertexState);
            EXPECT_EQ(restart.words, (std::vector<uint32_t>{0x40000001, 0x0000FFFF}));
            const std::vector<std::vector<uint32_t>> expected{
                {0x0200004A, 0x00200200, 0x17E00000, 0x17E00000, 0},
                {0x010000B5, 0x00040200, 0x07E00F00, 0x0E000000, 0x07E00F00, 0x0E000000, 0},
                index == 0 ? rangeOutputs : patchOutputs,
                {0x00410000, 0, 0x00020080},
                {0x00200000, 0x00000480},
            };
            for (size_t block = 0; block < expected.size(); ++block) {
                const StreamRecord& state = stream.records[at - 6 + block];
                EXPECT_EQ(state.kind, RecordKind::StateBlock) << block;
                EXPECT_EQ(state.block, expected[block]) << block;
                // A PPP state word names its block's size in words.
                EXPECT_EQ(state.words.at(0) >> 8, expected[block].size()) << block;
            }
        }
    }
}

}  // namespace
}  // namespace RenderTesting

namespace RenderTesting {
namespace {

// An execution that finds the list full splits the pass, and the fresh command that it moves to is filled as it opens
// by the buffers that the bound pipeline reads: the execution is lost with that command, but the draw before it keeps
// the command that holds it, and a command that runs the executed commands lists the device's tables for them.
TEST_F(RenderIndirectExecution, AnExecutionWhoseFreshCommandTheBoundStateFillsKeepsTheDrawBefore) {
    const auto buffer = commands();
    const WidePipeline wide = widePipeline();
    ASSERT_TRUE(wide.state);
    size_t lost = 0, run = 0;
    // Whether a command that runs holds the first draw.
    const auto firstDrawRuns = [&](bool execute) {
        testing::internal::CaptureStderr();
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        RenderContext& context = contextOf(*encoder);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setRenderPipelineState(wide.state.get());
        wide.bindBuffers(*encoder);
        if (execute) {
            context.common.kernelResourceList.validity = 0;
            encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
        }
        std::vector<uint64_t> tables;
        for (const uint32_t slot : kStateTableSlots) {
            if (const uint64_t table = context.fragmentDriver.common.buffers.address(slot)) tables.push_back(table);
        }
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 4);
        const Submission submission = finish(*encoder);
        testing::internal::GetCapturedStderr();
        bool runs = false;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws) runs |= draw.count == 3;
            if (!execute) continue;
            const bool calls = !callTargets(command->stream).empty();
            run += calls;
            if (calls) expectListedForTheDriver(*command, tables);
        }
        return runs;
    };
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        if (!firstDrawRuns(false)) continue;
        const size_t runBefore = run;
        EXPECT_TRUE(firstDrawRuns(true));
        lost += run == runBefore;
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(lost, 0u);
    EXPECT_GT(run, 0u);
}

// With 1,400 textures alive the image states lie in buffers of their own, which draws that read no table leave off the
// list: an execution after such a draw, in the pass's first command or in one that `insertSplit` began, lists them for
// the executed commands in whatever command runs them, at every list length.
TEST_F(RenderIndirectExecution, AnExecutionAfterADrawListsTheImageStatesOfTheirOwnBuffers) {
    const auto buffer = commands();
    const auto live = Testing::texturesThatOutgrowTheImageStates(device());
    size_t calling = 0;
    for (const bool split : {false, true}) {
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            SCOPED_TRACE(testing::Message() << (split ? "after a split, " : "") << entries << " entries");
            shrinkResourceList(entries);
            testing::internal::CaptureStderr();
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            const RenderContext& context = contextOf(*encoder);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (split) {
                encoder->insertSplit();
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            encoder->executeCommandsInBuffer(buffer.get(), NVXRange{0, 2});
            std::vector<uint64_t> tables;
            for (const uint32_t slot : kStateTableSlots) {
                if (const uint64_t table = context.fragmentDriver.common.buffers.address(slot)) tables.push_back(table);
            }
            const Submission submission = finish(*encoder);
            testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped || callTargets(command->stream).empty()) continue;
                ++calling;
                expectListedForTheDriver(*command, tables);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(calling, 0u);
}

// An execution that no fresh command can hold, at a list size where a plain draw's loss is learnt, is given up with the
// command that refuses it: 40 such executions cost as many commands and reports as 2, in every kind of encoder and for
// ranges given on the CPU and in GPU memory. Where one execution runs, so do both of two.
TEST_F(RenderIndirectExecution, ExecutionsThatNoFreshCommandHoldsBeginNoCommandForEach) {
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    struct Outcome {
        size_t skipped = 0, calls = 0, reports = 0;
    };
    const auto encode = [&](EncoderKind kind, bool inGPUMemory, size_t executions) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        for (size_t execution = 0; execution < executions; ++execution)
            executeFirstTwo(made, *buffer, inGPUMemory ? ranges.get() : nullptr);
        const Submission submission = endAndCommit(made);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        Outcome outcome;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) {
                ++outcome.skipped;
            } else {
                outcome.calls += callTargets(command->stream).size();
            }
        }
        for (size_t at = said.find("*** "); at != std::string::npos; at = said.find("*** ", at + 1)) ++outcome.reports;
        return outcome;
    };
    size_t lost = 0;
    forEachKindRangeFormAndListSize([&](EncoderKind kind, bool inGPUMemory) {
        const Outcome two = encode(kind, inGPUMemory, 2), forty = encode(kind, inGPUMemory, 40);
        if (two.calls == 0) {
            EXPECT_EQ(forty.calls, 0u);
            EXPECT_EQ(forty.skipped, two.skipped);
            EXPECT_EQ(forty.reports, two.reports);
            lost += two.skipped > 0;
        } else {
            EXPECT_EQ(two.calls, 2u);
            EXPECT_EQ(forty.calls, 40u);
        }
    });
    EXPECT_GT(lost, 0u);
}

// What executions that no fresh command holds show is theirs alone: they list resources of their own, the command area
// and the driver programs, that a draw does not. Draws after them, with the pipeline that was bound throughout, run
// wherever they run in a command that a split opens with that pipeline, in every kind of encoder and for ranges on the
// CPU and in GPU memory; at some list size the executions are lost and the draws run.
TEST_F(RenderIndirectExecution, DrawsAfterExecutionsThatNoFreshCommandHoldsStillGetOne) {
    const auto buffer = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    struct Outcome {
        size_t calls = 0, draws = 0;
    };
    const auto encode = [&](EncoderKind kind, bool inGPUMemory, bool executes) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        drawWithThePipeline(made);
        if (!executes) made.context->insertSplit();
        for (int execution = 0; executes && execution < 2; ++execution)
            executeFirstTwo(made, *buffer, inGPUMemory ? ranges.get() : nullptr);
        drawWithThePipeline(made, 6);
        drawWithThePipeline(made, 6);
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        Outcome outcome;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            outcome.calls += callTargets(command->stream).size();
            outcome.draws += std::ranges::count_if(command->stream.draws, [](const Draw& draw) {
                return draw.kind == DrawKind::Vertices && draw.count == 6;
            });
        }
        return outcome;
    };
    bool drawsRunAfterLostExecutions = false;
    forEachKindRangeFormAndListSize([&](EncoderKind kind, bool inGPUMemory) {
        const Outcome afterSplit = encode(kind, inGPUMemory, false), afterExecutions = encode(kind, inGPUMemory, true);
        if (afterExecutions.calls == 0) {
            EXPECT_EQ(afterExecutions.draws, afterSplit.draws);
        }
        drawsRunAfterLostExecutions |= afterExecutions.calls == 0 && afterExecutions.draws == 2;
    });
    EXPECT_TRUE(drawsRunAfterLostExecutions);
}

// Executions that list less of their own than executions that no fresh command holds run wherever they run in a
// command that a split opens, in every kind of encoder, and at some list size they run though the others were lost.
// One with its range in GPU memory lists the range and the program that reads it, which one with a range on the CPU
// does not; one of commands that inherit buffers lists every buffer bound, here in slots that the pipeline leaves
// alone, which one of commands with their own buffers does not, nor one that inherits fewer.
TEST_F(RenderIndirectExecution, ExecutionsThatListLessThanLostOnesStillGetACommand) {
    const auto own = commands();
    const NVXIndirectCommandBufferDescriptor inheritingBuffers{
        .commandTypes = NVXIndirectCommandType::Draw, .inheritBuffers = true, .maxVertexBufferBindCount = 2};
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(inheritingBuffers, 16, {});
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    std::vector<Ref<NVXBuffer>> bound;  // each a resource of its own
    for (int index = 0; index < 6; ++index) bound.push_back(device().newBufferWithLength(1 << 20, {}));
    struct Row {
        const char* name;
        NVXIndirectCommandBuffer *lost, *later;
        bool lostInGPUMemory, laterInGPUMemory;
        size_t boundLater = 6;
    };
    const Row rows[] = {
        {"GPU ranges, then CPU ranges", own.get(), own.get(), true, false},
        {"inherited buffers, then own, CPU ranges", inheriting.get(), own.get(), false, false},
        {"inherited buffers of a CPU range, then own of a GPU range", inheriting.get(), own.get(), false, true},
        {"inherited buffers, then own, GPU ranges", inheriting.get(), own.get(), true, true},
        {"inherited buffers, then fewer of them", inheriting.get(), inheriting.get(), false, false, 1}};
    // How many executed commands run: after a draw and the buffers bound, a split when `lost` is null, else two
    // executions of `lost`; then, with the buffers past `boundLater` unbound, `later` executions of `row.later`.
    const auto calls = [&](EncoderKind kind, const Row& row, NVXIndirectCommandBuffer* lost, int later) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        drawWithThePipeline(made);
        for (uint32_t slot = 0; made.encoder && slot < bound.size(); ++slot)
            made.encoder->setVertexBuffer(bound[slot].get(), 0, slot);
        if (!lost) made.context->insertSplit();
        for (int execution = 0; lost && execution < 2; ++execution)
            executeFirstTwo(made, *lost, row.lostInGPUMemory ? ranges.get() : nullptr);
        for (uint32_t slot = row.boundLater; made.encoder && slot < bound.size(); ++slot)
            made.encoder->setVertexBuffer(nullptr, 0, slot);
        for (int execution = 0; execution < later; ++execution)
            executeFirstTwo(made, *row.later, row.laterInGPUMemory ? ranges.get() : nullptr);
        return commitAndCountCalls(made);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectLaterWorkRunsAsAfterASplit(false, [&](EncoderKind kind, bool lost, int later) {
            return calls(kind, row, lost ? row.lost : nullptr, later);
        });
    }
}

// An execution of commands that inherit buffers lists the bound buffers once each, with what a fresh command lists for
// the bound state: a buffer that is bound and also the last index buffer, or in a slot that the pipeline reads, is
// listed once. Executions whose inherited buffers include such a buffer list less than as many inherited buffers beside
// another index buffer, or beside the tessellator's factors, do, and so do executions whose buffers share a heap or
// lie in a declared one, or that find one of the driver's slots emptied; they run wherever they run in a command that
// a split opens, though the others were lost.
TEST_F(RenderIndirectExecution, InheritedBuffersThatTheCommandListsAnywayAddNothing) {
    const NVXIndirectCommandBufferDescriptor inheritingBuffers{
        .commandTypes = NVXIndirectCommandType::Draw, .inheritBuffers = true, .maxVertexBufferBindCount = 2};
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(inheritingBuffers, 16, {});
    const Ref<NVXBuffer> indices = device().newBufferWithLength(1 << 20, {});
    const Ref<NVXBuffer> factors = device().newBufferWithLength(1 << 20, {});
    std::vector<Ref<NVXBuffer>> bound;
    for (int index = 0; index < 6; ++index) bound.push_back(device().newBufferWithLength(1 << 20, {}));
    vertexFunction.buffers = {{.index = 6}};
    vertexFunction.tessellation = NVXShaderTessellation{.patchType = NVXShaderPatchType::Triangle};
    const Ref<NVXRenderPipelineState> readingSlot6 = newPipeline();
    ASSERT_TRUE(readingSlot6);
    constexpr NVXResourceOptions kShared = NVXResourceOptions::StorageModeShared;
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor({.size = 4 << 20, .resourceOptions = kShared});
    ASSERT_TRUE(heap);
    const Ref<NVXBuffer> inHeap[] = {heap->newBufferWithLength(1 << 20, kShared),
                                     heap->newBufferWithLength(1 << 20, kShared)};
    ASSERT_TRUE(inHeap[0] && inHeap[1]);
    struct Row {
        const char* name;
        NVXRenderPipelineState* pipeline;
        // Before the buffers are bound, and before the later executions.
        std::function<void(NVXRenderCommandEncoder&)> setUp, change;
    };
    const Row rows[] = {
        {"the index buffer", pipeline.get(),
         [&](NVXRenderCommandEncoder& encoder) {
             encoder.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0);
         },
         [&](NVXRenderCommandEncoder& encoder) { encoder.setVertexBuffer(indices.get(), 0, 5); }},
        // The slot holds the factors, and then, with no factors set, the last of the bound buffers.
        {"a slot that the pipeline reads", readingSlot6.get(),
         [&](NVXRenderCommandEncoder& encoder) {
             encoder.setTessellationFactorBuffer(factors.get(), 0, 0);
             encoder.setVertexBuffer(factors.get(), 0, 6);
         },
         [&](NVXRenderCommandEncoder& encoder) {
             encoder.setTessellationFactorBuffer(nullptr, 0, 0);
             encoder.setVertexBuffer(bound[5].get(), 0, 6);
         }},
        // Listed as the list counts them, by allocation: two buffers of one heap take one entry, and one of a heap
        // that the encoder declared takes none of its own.
        {"two buffers of one heap", pipeline.get(), [](NVXRenderCommandEncoder&) {},
         [&](NVXRenderCommandEncoder& encoder) {
             encoder.setVertexBuffer(inHeap[0].get(), 0, 4);
             encoder.setVertexBuffer(inHeap[1].get(), 0, 5);
         }},
        {"a buffer of a declared heap", pipeline.get(),
         [&](NVXRenderCommandEncoder& encoder) { encoder.useHeap(heap.get(), NVXRenderStages::Vertex); },
         [&](NVXRenderCommandEncoder& encoder) { encoder.setVertexBuffer(inHeap[0].get(), 0, 5); }},
        // The commands inherit the driver's slots too: one emptied lists one entry less.
        {"a driver's slot emptied", pipeline.get(),
         [&](NVXRenderCommandEncoder& encoder) { encoder.setFragmentBuffer(factors.get(), 0, 33); },
         [&](NVXRenderCommandEncoder& encoder) { encoder.setFragmentBuffer(nullptr, 0, 33); }}};
    const auto calls = [&](EncoderKind kind, const Row& row, bool lost, int later) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        made.encoder->setRenderPipelineState(row.pipeline);
        made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        row.setUp(*made.encoder);
        for (uint32_t slot = 0; slot < bound.size(); ++slot) made.encoder->setVertexBuffer(bound[slot].get(), 0, slot);
        if (!lost) made.context->insertSplit();
        for (int execution = 0; lost && execution < 2; ++execution) executeFirstTwo(made, *inheriting, nullptr);
        row.change(*made.encoder);
        for (int execution = 0; execution < later; ++execution) executeFirstTwo(made, *inheriting, nullptr);
        return commitAndCountCalls(made);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectLaterWorkRunsAsAfterASplit(
            true, [&](EncoderKind kind, bool lost, int later) { return calls(kind, row, lost, later); });
    }
}

// A pool buffer refused to an execution while the list has entries left says nothing of a fresh command's room, nor
// does a list that holds a buffer that the range pool grew past at once: after a wide draw that no command holds,
// executions of ranges in GPU memory whose range pool is refused its first buffer, or is handed it full, lose at most
// the one that met it, and the rest run as they do with the pool as it comes.
TEST_F(RenderIndirectExecution, ARangePoolBufferRefusedOrFullLosesNoExecutionAfterIt) {
    constexpr int kExecutions = 9;
    const auto own = commands();
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    const WidePipeline wide = widePipeline();
    ASSERT_TRUE(wide.state);
    const auto executed = [&](EncoderKind kind) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        made.encoder->setRenderPipelineState(wide.state.get());
        wide.bindBuffers(*made.encoder);
        made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        for (uint32_t slot = 0; slot < WidePipeline::kSlots; ++slot) made.encoder->setVertexBuffer(nullptr, 0, slot);
        made.encoder->setRenderPipelineState(pipeline.get());
        for (int execution = 0; execution < kExecutions; ++execution) executeFirstTwo(made, *own, ranges.get());
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        size_t called = 0;
        for (const Command* command : renderCommands(submission))
            if (!command->isSkipped) called += callTargets(command->stream).size();
        return called;
    };
    constexpr uint32_t kRanges = toUnderlying(Pool::IndirectRanges);
    const std::pair<const char*, std::function<void()>> pressures[] = {
        {"first buffer refused", [] { failPoolClassBuffer(kRanges, 1); }},
        {"first buffer full", [] { narrowPoolClassBuffer(kRanges, 0); }}};
    for (const auto& [name, press] : pressures) {
        bool seenAllRunUnpressed = false;
        for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << name << ", kind " << static_cast<int>(kind) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const size_t unpressed = executed(kind);
                press();
                const size_t pressed = executed(kind);
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                EXPECT_GE(pressed + 1, unpressed);
                seenAllRunUnpressed |= unpressed == kExecutions;
            }
        }
        EXPECT_TRUE(seenAllRunUnpressed);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A command that a split opens in place of one lost as it opened learns, when its list refuses its first work, what a
// fresh command cannot hold. A buffer bound in a slot that the pipeline reads after it opened was listed for that work
// too: work after it, with that slot empty again, lists one entry less and runs wherever it runs in a command that a
// split opens, draws and executions alike.
TEST_F(RenderIndirectExecution, WorkAfterARefusalThatABufferBoundSinceTheOpeningAddedToStillGetsACommand) {
    const NVXIndirectCommandBufferDescriptor inheritingBuffers{
        .commandTypes = NVXIndirectCommandType::Draw, .inheritBuffers = true, .maxVertexBufferBindCount = 2};
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(inheritingBuffers, 16, {});
    const Ref<NVXBuffer> sinceTheOpening = device().newBufferWithLength(1 << 20, {});
    std::vector<Ref<NVXBuffer>> bound, wide;
    for (int index = 0; index < 6; ++index) bound.push_back(device().newBufferWithLength(1 << 20, {}));
    for (int index = 0; index < 10; ++index) wide.push_back(device().newBufferWithLength(1 << 20, {}));
    vertexFunction.buffers.clear();
    for (uint32_t slot = 6; slot < 16; ++slot) vertexFunction.buffers.push_back({.index = slot});
    const Ref<NVXRenderPipelineState> reading = newPipeline();
    ASSERT_TRUE(reading);
    for (const bool draws : {true, false}) {
        SCOPED_TRACE(draws ? "draws" : "executions");
        // How much of the later work runs: two draws of six vertices, or two executions.
        const auto later = [&](EncoderKind kind, bool lost, int count) {
            testing::internal::CaptureStderr();
            EncoderOfKind made = beginEncoderOfKind(kind);
            made.encoder->setRenderPipelineState(reading.get());
            for (uint32_t slot = 0; slot < bound.size(); ++slot)
                made.encoder->setVertexBuffer(bound[slot].get(), 0, slot);
            made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            // A command that the wide state fills as it opens, then one that opens with room.
            for (uint32_t slot = 6; slot < 16; ++slot) made.encoder->setVertexBuffer(wide[slot - 6].get(), 0, slot);
            made.context->insertSplit();
            for (uint32_t slot = 6; slot < 16; ++slot) made.encoder->setVertexBuffer(nullptr, 0, slot);
            made.context->insertSplit();
            made.encoder->setVertexBuffer(sinceTheOpening.get(), 0, 6);
            if (draws) {
                made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            } else {
                executeFirstTwo(made, *inheriting, nullptr);
            }
            made.encoder->setVertexBuffer(nullptr, 0, 6);
            if (!lost) made.context->insertSplit();
            for (int work = 0; work < count; ++work) {
                if (draws) {
                    made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
                } else {
                    executeFirstTwo(made, *inheriting, nullptr);
                }
            }
            return draws ? commitAndCountDraws(made, 6) : commitAndCountCalls(made);
        };
        expectLaterWorkRunsAsAfterASplit(true, later);
    }
}

// A buffer that the application binds in one of the driver's slots, where the pipeline reads it, is listed again by a
// fresh command. Draws after lost draws, with that slot empty again, list one entry less and run wherever they run in
// a command that a split opens.
TEST_F(RenderIndirectExecution, DrawsAfterLostOnesWithADriverSlotEmptiedStillGetACommand) {
    const Ref<NVXBuffer> inDriverSlot = device().newBufferWithLength(1 << 20, {});
    std::vector<Ref<NVXBuffer>> bound;
    for (int index = 0; index < 6; ++index) bound.push_back(device().newBufferWithLength(1 << 20, {}));
    // One of the first driver's slots, which commands inherit, and one after them.
    for (const uint32_t driverSlot : {33u, 41u}) {
        SCOPED_TRACE(testing::Message() << "driver slot " << driverSlot);
        vertexFunction.buffers.clear();
        for (const uint32_t slot : {0u, 1u, 2u, 3u, 4u, 5u, driverSlot})
            vertexFunction.buffers.push_back({.index = slot});
        const Ref<NVXRenderPipelineState> reading = newPipeline();
        ASSERT_TRUE(reading);
        const auto later = [&](EncoderKind kind, bool lost, int count) {
            testing::internal::CaptureStderr();
            EncoderOfKind made = beginEncoderOfKind(kind);
            made.encoder->setRenderPipelineState(reading.get());
            made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            for (uint32_t slot = 0; slot < bound.size(); ++slot)
                made.encoder->setVertexBuffer(bound[slot].get(), 0, slot);
            made.encoder->setVertexBuffer(inDriverSlot.get(), 0, driverSlot);
            if (!lost) made.context->insertSplit();
            for (int earlier = 0; lost && earlier < 2; ++earlier)
                made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
            made.encoder->setVertexBuffer(nullptr, 0, driverSlot);
            for (int next = 0; next < count; ++next) made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            return commitAndCountDraws(made, 6);
        };
        expectLaterWorkRunsAsAfterASplit(true, later);
    }
}
}  // namespace
}  // namespace RenderTesting

namespace RenderTesting {
namespace {

// A draw whose values find the data block full writes them once the split has begun its command: that command lists
// neither the previous draw's values nor the ended command's block beside its own, and holds the draw wherever a
// command that a split opened before it does, and wherever the next draw's command holds that one. Both the values of
// a direct draw and the zero word that an indirect one reads for its first vertex where the application was linked
// before base vertices.
TEST_F(RenderIndirectExecution, ADrawWhoseValuesFindTheDataBlockFullRunsAsAfterASplit) {
    vertexFunction.name = "reads";
    vertexFunction.buffers = {{RenderSlot::kBaseVertex}, {RenderSlot::kBaseInstance}};
    const Ref<NVXRenderPipelineState> reading = newPipeline();
    ASSERT_TRUE(reading);
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    const auto direct = [](EncoderOfKind& made, uint32_t vertices, uint32_t baseInstance) {
        if (made.encoder4) {
            made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, 0, vertices, 1, baseInstance);
        } else {
            made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, vertices, 1, baseInstance);
        }
    };
    auto& settings = const_cast<DeviceSettings&>(ZVK::W9X::Device::of(device()).settings());
    const DeviceSettings kept = settings;
    for (const bool indirect : {false, true}) {
        SCOPED_TRACE(indirect ? "indirect, linked before base vertices" : "direct");
        // Draws of 9 vertices where `earlier`, else a split; the data block used up; `count` draws of 6 vertices, or
        // indirect ones.
        const auto later = [&](EncoderKind kind, bool earlier, int count) {
            testing::internal::CaptureStderr();
            if (indirect) {
                settings.isHandheld = true;
                settings.linkedSDKVersion = 0xA0000;
            }
            EncoderOfKind made = beginEncoderOfKind(kind);
            settings = kept;
            if (made.encoder4) {
                made.encoder4->setRenderPipelineState(reading.get());
            } else {
                made.encoder->setRenderPipelineState(reading.get());
            }
            direct(made, 3, 1);
            if (!earlier) made.context->insertSplit();
            for (int index = 0; earlier && index < 2; ++index) direct(made, 9, 2);
            useUpThePool(*made.context, Pool::ShaderData);
            for (int next = 0; next < count; ++next) {
                if (!indirect) {
                    direct(made, 6, 3);
                } else if (made.encoder4) {
                    made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, arguments->gpuAddress());
                } else {
                    made.encoder->drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), 0);
                }
            }
            const size_t ran = commitAndCountDrawsThat(made, [&](const Draw& draw) {
                return indirect ? draw.indirectAddress == arguments->gpuAddress()
                                : draw.kind == DrawKind::Vertices && draw.count == 6;
            });
            // The two draws are alike: the first is not lost where the second runs.
            EXPECT_TRUE(ran == 0 || ran == static_cast<size_t>(count)) << ran << " of " << count;
            return ran;
        };
        expectLaterWorkRunsAsAfterASplit(false, later);
    }
}

// An execution whose range lies in a buffer that a fresh command lists anyway, the counter samples', the visibility
// results' or one in a slot that the pipeline reads, lists only the program that reads the range of its own. After
// executions lost with ranges in buffers of their own, it runs wherever it runs in a command that a split opens, on a
// plain, parallel or sampled encoder.
TEST_F(RenderIndirectExecution, AnExecutionWhoseRangeAFreshCommandListsAnywayRunsAfterLostOnes) {
    const WidePipeline wide = widePipeline();
    ASSERT_TRUE(wide.state);
    const auto buffer = commands();
    pass.sampleBufferAttachments[0] = {device().newCounterSampleBufferWithDescriptor(
                                           {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr),
                                       1, 2, 3, 4};
    pass.visibilityResultBuffer = device().newBufferWithLength(1 << 16, {});
    const struct {
        const char* name;
        NVXBuffer* ranges;
    } rows[] = {{"in the sample buffer", pass.sampleBufferAttachments[0].sampleBuffer->buffer()},
                {"in the visibility results", pass.visibilityResultBuffer.get()},
                {"in a slot that the pipeline reads", wide.buffers[0].get()}};
    enum class Kind { Plain, Parallel, Sampled };
    // How many executed commands run: after a draw with every slot bound, a split when `lost` is false, else two
    // executions with ranges of their own; then `later` executions with their range in `ranges`.
    const auto calls = [&](Kind kind, NVXBuffer& ranges, bool lost, int later) {
        std::vector<Ref<NVXBuffer>> own;
        std::vector<uint8_t> ring(24 * 16);
        testing::internal::CaptureStderr();
        EncoderOfKind made;
        if (kind == Kind::Sampled) {
            commandBuffer = device().newCommandQueue()->commandBuffer();
            made.encoder = commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 16});
        } else {
            made = beginEncoderOfKind(kind == Kind::Plain ? EncoderKind::Plain : EncoderKind::Parallel);
        }
        made.encoder->setRenderPipelineState(wide.state.get());
        wide.bindBuffers(*made.encoder);
        made.encoder->setVisibilityResultMode(NVXVisibilityResultMode::Boolean, 0);
        made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (!lost) made.encoder->insertSplit();
        for (int execution = 0; lost && execution < 2; ++execution)
            made.encoder->executeCommandsInBuffer(buffer.get(),
                                                  own.emplace_back(device().newBufferWithLength(1 << 16, {})).get(), 0);
        for (int execution = 0; execution < later; ++execution)
            made.encoder->executeCommandsInBuffer(buffer.get(), &ranges, 0);
        return commitAndCountCalls(made);
    };
    for (const auto& row : rows) {
        bool ranAfterLostOnes = false;
        for (const Kind kind : {Kind::Plain, Kind::Parallel, Kind::Sampled}) {
            for (uint32_t entries = 1; entries <= 64; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << row.name << ", kind " << static_cast<int>(kind) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const size_t lostAlone = calls(kind, *row.ranges, true, 0),
                             afterSplit = calls(kind, *row.ranges, false, 2),
                             afterLost = calls(kind, *row.ranges, true, 2);
                shrinkResourceList(16384);
                if (lostAlone != 0) continue;
                EXPECT_EQ(afterLost, afterSplit);
                ranAfterLostOnes |= afterLost == 2;
            }
        }
        EXPECT_TRUE(ranAfterLostOnes) << row.name;
    }
}

}  // namespace
}  // namespace RenderTesting

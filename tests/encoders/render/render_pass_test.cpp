// Render passes through the classic encoder, read back from what the kernel received.
#include <numeric>
#include <set>

#include "base/settings.h"
#include "command/zvka_command_buffer.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_heap.h"
#include "hardware/zvka_compute_command.h"
#include "indirect/zvka_indirect_command_layout.h"
#include "kervo/buffer_backed.h"
#include "kervo/function_table.h"
#include "kervo/synchronization.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/common/outgrown_image_states.h"
#include "tests/encoders/common/pressure_sweep.h"
#include "tests/encoders/common/replaced_state_table.h"
#include "tests/encoders/common/stream_barriers.h"
#include "tests/encoders/render/render_fixture.h"

using namespace RenderTesting;
using testing::ElementsAre;

namespace {

class RenderPassTest : public RenderPassFixture {
protected:
    // Gives the fixture a new pipeline whose vertex function reads each draw's base vertex and base instance.
    void readTheDrawValues() {
        vertexFunction.name = "reads";
        vertexFunction.buffers = {{RenderSlot::kBaseVertex}, {RenderSlot::kBaseInstance}};
        pipeline = newPipeline();
    }
    // Draws one triangle on an encoder of the given kind while the pool's buffer has only so many bytes free and the
    // next `refusals` buffers are refused, then commits with the pool whole again. The commit leaves no problem.
    void drawATriangleUnderPressure(EncoderKind kind, Pool pool, uint64_t bytesFree, uint64_t refusals,
                                    Submission& submission) {
        narrowPoolClassBuffer(toUnderlying(pool), bytesFree);
        failPoolClassBuffer(toUnderlying(pool), 2, refusals);
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        drawWithThePipeline(made);
        testing::internal::CaptureStderr();
        submission = endAndCommit(made);
        (void)testing::internal::GetCapturedStderr();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
    }
    // Ends a pass begun under a shrunk list, commits it and lifts the pressure; says whether a loss was reported. The
    // commit leaves no problem, and the handlers heard of the one split that the application asked for.
    struct EndedUnderPressure {
        Submission submission;
        bool reported = false;
    };
    EndedUnderPressure endHearingOneInsertSplit(NVXRenderCommandEncoder& encoder, const std::vector<uint64_t>& heard) {
        encoder.endEncoding();
        testing::internal::CaptureStderr();
        EndedUnderPressure ended{commit()};
        (void)testing::internal::GetCapturedStderr();
        liftPressure();
        ended.reported = !Platform::takeRecordedEvents().log.empty();
        EXPECT_THAT(ended.submission.problems, testing::IsEmpty());
        EXPECT_EQ(std::ranges::count_if(heard, [](uint64_t mask) { return mask & SplitReason::kInsertSplit; }), 1);
        return ended;
    }
    // On an encoder of the given kind: a draw of `narrow`, then 30 vertex buffers and two draws of `wide`, which the
    // list cannot hold, then the slots emptied and `narrow` bound again, and a split at the end where asked.
    Submission encodeLostWideDraws(EncoderKind kind, NVXRenderPipelineState& narrow, NVXRenderPipelineState& wide,
                                   const std::vector<Ref<NVXBuffer>>& buffers, bool splitsAtTheEnd) {
        return encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& encoder) {
            encoder.setRenderPipelineState(&narrow);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            for (uint32_t slot = 0; slot < 30; ++slot) encoder.setVertexBuffer(buffers[slot].get(), 0, slot);
            encoder.setRenderPipelineState(&wide);
            for (int draw = 0; draw < 2; ++draw) encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            for (uint32_t slot = 0; slot < 30; ++slot) encoder.setVertexBuffer(nullptr, 0, slot);
            encoder.setRenderPipelineState(&narrow);
            if (splitsAtTheEnd) encoder.insertSplit();
        });
    }
};

TEST_F(RenderPassTest, APassWithDrawsIsOneCommandWhoseStreamHoldsTheirRecords) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 3, 6, 2, 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 3, 6, 2, 0);
    encoder->drawPrimitives(NVXPrimitiveType::LineStrip, 0, 4);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Command& command = *commands[0];
    EXPECT_TRUE(command.isFirst);
    EXPECT_EQ(command.body.at<uint8_t>(kIsWholePass), 1);
    EXPECT_EQ(command.body.at<uint8_t>(kReloadsTiles), 0);

    const Stream& stream = command.stream;
    ASSERT_EQ(stream.draws.size(), 3u);
    const Draw& first = stream.draws[0];
    EXPECT_EQ(first.kind, DrawKind::Vertices);
    EXPECT_EQ(first.primitiveCode, 6u);
    EXPECT_EQ(first.count, 6u);
    EXPECT_EQ(first.instanceCount, 2u);
    EXPECT_EQ(first.start, 3u);
    EXPECT_NE(stream.vertexProgramAt(first), nullptr);
    // A repeated draw adds its record alone; a new primitive class brings the ISP blocks again.
    EXPECT_EQ(recordsBefore(stream, 1), 0u);
    EXPECT_GT(recordsBefore(stream, 2), 0u);
    EXPECT_EQ(stream.draws[2].primitiveCode, 3u);
    EXPECT_EQ(stream.records.back().kind, RecordKind::End);
}

// A vertex stream buffer handed over nearly full still keeps its tail back, as one that earlier commands wrote would:
// the link to the next buffer is written inside it, and the draw is not lost.
TEST_F(RenderPassTest, AVertexStreamBufferHandedOverNearlyFullIsLinkedFromWithinIt) {
    for (const uint64_t bytesFree : {0, 4}) {
        SCOPED_TRACE(testing::Message() << "bytes free " << bytesFree);
        narrowPoolClassBuffer(toUnderlying(Pool::VertexStream), bytesFree);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->stream.draws.size(), 1u);
    }
}

// A command names its depth-bias and scissor arrays by where their pools' write positions stand as it begins, and its
// draws name their records by index from there. An array that stays empty reads nothing, so it may begin at the very
// end of a buffer with no room left; a draw's records lie in listed memory and hold what was set, however little room
// the pools had, on every kind of render encoder, in the command before a split and in the one after it.
TEST_F(RenderPassTest, AnArrayThatStaysEmptyMayBeginWhereItsBufferEnds) {
    struct Shape {
        unsigned before, after;  // draws, each with a depth bias of its own, before and after a split
        bool splits;
    };
    constexpr Shape kShapes[] = {{0, 0, false}, {1, 0, false}, {1, 0, true}, {2, 2, true}};
    for (const EncoderKind kind : kEncoderKinds)
        for (const Pool pool : {Pool::DepthBiases, Pool::Scissors})
            for (const uint64_t bytesFree : {0u, 12u, 16u})
                for (const auto& [before, after, splits] : kShapes) {
                    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", pool "
                                                    << static_cast<int>(pool) << ", free " << bytesFree << ", draws "
                                                    << before << " " << after << (splits ? " split" : ""));
                    narrowPoolClassBuffer(toUnderlying(pool), bytesFree);
                    EncoderOfKind made = beginEncoderOfKind(kind);
                    ASSERT_TRUE(made.context);
                    float bias = 0;
                    const auto draw = [&] {
                        bias += 1;
                        if (NVXRenderCommandEncoder* const classic = made.encoder.get()) {
                            classic->setRenderPipelineState(pipeline.get());
                            classic->setDepthBias(bias, 0, 0);
                            classic->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                        } else {
                            made.encoder4->setRenderPipelineState(pipeline.get());
                            made.encoder4->setDepthBias(bias, 0, 0);
                            made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                        }
                    };
                    for (unsigned i = 0; i < before; ++i) draw();
                    if (splits && made.encoder) made.encoder->insertSplit();
                    if (splits && made.encoder4) made.encoder4->insertSplit();
                    for (unsigned i = 0; i < after; ++i) draw();
                    const Submission submission = endAndCommit(made);
                    narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                    EXPECT_THAT(submission.problems, testing::IsEmpty());

                    std::vector<float> biases;
                    for (const Command* command : renderCommands(submission)) {
                        ASSERT_FALSE(command->isSkipped);
                        std::ranges::copy(drawnDepthBiases(submission, *command), std::back_inserter(biases));
                    }
                    std::vector<float> expected(before + after);
                    std::iota(expected.begin(), expected.end(), 1.0f);
                    EXPECT_EQ(biases, expected);
                    if (pool == Pool::DepthBiases && bytesFree == 0 && before == 0) {
                        const Command& empty = *renderCommands(submission).at(0);
                        const uint64_t base = empty.body.at<uint64_t>(kDepthBiasArrayOf);
                        EXPECT_FALSE(empty.usageOf(base).has_value());
                        EXPECT_TRUE(empty.usageOf(base - 1).has_value());
                    }
                }
}

// A dispatch over tiles names its scissor record through a reference word that names depth-bias record 0 as well.
// In a command whose draws wrote no depth-bias record, and whose depth-bias buffer was full as it began, that record
// still lies in the command's memory: for a tile dispatch, one after a split, and the software end of tile of a pass
// without draws, on every kind of render encoder.
TEST_F(RenderPassTest, ADispatchOverTilesNamesADepthBiasRecordInItsCommandsMemory) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    enum class Shape { Dispatch, DispatchSplitDispatch, SoftwareEndOfTile };
    for (const Shape shape : {Shape::Dispatch, Shape::DispatchSplitDispatch, Shape::SoftwareEndOfTile}) {
        if (shape == Shape::SoftwareEndOfTile) {
            (void)useEndOfTileTargetAndMultisampledDepth();
            pass.disableFastClear = true;
        }
        for (const EncoderKind kind : kEncoderKinds)
            for (const uint64_t bytesFree : {0u, 12u}) {
                SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << ", kind "
                                                << static_cast<int>(kind) << ", free " << bytesFree);
                narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), bytesFree);
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                const auto encode = [&](auto& encoder) {
                    if (shape == Shape::SoftwareEndOfTile) return;
                    encoder.setRenderPipelineState(tile.get());
                    encoder.dispatchThreadsPerTile({8, 8, 1});
                    if (shape != Shape::DispatchSplitDispatch) return;
                    encoder.insertSplit();
                    encoder.dispatchThreadsPerTile({8, 8, 1});
                };
                if (made.encoder) {
                    encode(*made.encoder);
                } else {
                    encode(*made.encoder4);
                }
                const Submission submission = endAndCommit(made);
                narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                size_t dispatches = 0;
                for (const Command* command : renderCommands(submission)) {
                    EXPECT_FALSE(command->isSkipped);
                    for (const Draw& draw : command->stream.draws) {
                        const StreamRecord* const indices = command->stream.stateBlockAt(draw, ISPIndexToken{}.header);
                        ASSERT_TRUE(indices);
                        EXPECT_EQ(indices->block.at(1) >> 16, 0u);
                        ++dispatches;
                    }
                }
                EXPECT_EQ(dispatches, shape == Shape::DispatchSplitDispatch ? 2u : 1u);
            }
    }
}

// An encoder released without any end leaves the command it had open to nothing; the next encoder runs whole. A fence
// that it was to update is then updated by nothing, which is reported.
TEST_F(RenderPassTest, AnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole) {
    std::vector<uint8_t> ring(8 * 24);
    const Ref<NVXFence> fence = device().newFence();
    for (const auto& [sampled, updates] : {std::pair(false, false), std::pair(false, true), std::pair(true, true)}) {
        SCOPED_TRACE(testing::Message() << (sampled ? "sampled" : "plain") << (updates ? ", updating a fence" : ""));
        commandBuffer = device().newCommandQueue()->commandBuffer();
        Platform::takeRecordedEvents();
        {
            const Ref<NVXRenderCommandEncoder> released =
                sampled ? commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 8}) : begin();
            ASSERT_TRUE(released);
            released->setRenderPipelineState(pipeline.get());
            released->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (updates) released->updateFence(fence.get(), NVXRenderStages::Fragment);
        }
        const auto reports = Platform::takeRecordedEvents().failureReports;
        EXPECT_EQ(
            std::ranges::count_if(reports,
                                  [](const auto& report) {
                                      return report.message.find("so are the fence updates that were to follow it") !=
                                             std::string::npos;
                                  }),
            updates ? 1 : 0);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        encoder->endEncoding();
        const Ref<NVXCommandBuffer> committed = commandBuffer;
        const Submission submission = commit();

        EXPECT_EQ(committed->status(), NVXCommandBufferStatus::Completed);
        if (const Ref<NVXError> error = committed->error()) ADD_FAILURE() << error->localizedDescription();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint32_t> draws;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws) draws.push_back(draw.count);
        }
        EXPECT_THAT(draws, ElementsAre(6u));
    }
}

TEST_F(RenderPassTest, ThePrimitiveCounterFollowsTheTypes) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    struct Case {
        NVXPrimitiveType type;
        uint32_t count, instances, primitives;
    };
    const Case cases[] = {{NVXPrimitiveType::Line, 5, 1, 2},
                          {NVXPrimitiveType::LineStrip, 5, 1, 4},
                          {NVXPrimitiveType::Triangle, 7, 2, 4},
                          {NVXPrimitiveType::TriangleStrip, 5, 3, 9},
                          {NVXPrimitiveType::Point, 4, 1, 4},
                          {NVXPrimitiveType(8), 4, 1, 1},
                          // The types that only the driver's own paths draw.
                          {NVXPrimitiveType(5), 4, 1, 4},
                          {NVXPrimitiveType(6), 5, 2, 6},
                          {NVXPrimitiveType(7), 9, 1, 2},
                          {NVXPrimitiveType(9), 7, 1, 2}};
    for (const Case& test : cases) {
        const uint32_t before = context.primitiveCount();
        encoder->drawPrimitives(test.type, 0, test.count, test.instances);
        EXPECT_EQ(context.primitiveCount() - before, test.primitives) << toUnderlying(test.type);
    }
    EXPECT_TRUE(context.isPrimitiveCountValid());
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    encoder->drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), 16);
    EXPECT_FALSE(context.isPrimitiveCountValid());
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Draw& indirect = commands[0]->stream.draws.back();
    EXPECT_EQ(indirect.indirectAddress, arguments->gpuAddress() + 16);
    // Small buffers may share their allocation with the driver's, which adds its own usage.
    EXPECT_EQ(commands[0]->usageOf(arguments->gpuAddress()).value_or(0) & 0x41, 0x41u);
}

// Only the draws whose arguments come from memory note the indirect-draw feature in the encoder's usage.
TEST_F(RenderPassTest, IndirectDrawsNoteTheirFeature) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    using Draw = void (*)(NVXRenderCommandEncoder&, NVXBuffer&, NVXBuffer&);
    const std::pair<Draw, bool> cases[] = {
        {[](NVXRenderCommandEncoder& encoder, NVXBuffer&, NVXBuffer&) {
             encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
         },
         false},
        {[](NVXRenderCommandEncoder& encoder, NVXBuffer& indices, NVXBuffer&) {
             encoder.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, &indices, 0);
         },
         false},
        {[](NVXRenderCommandEncoder& encoder, NVXBuffer&, NVXBuffer& arguments) {
             encoder.drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, &arguments, 0);
         },
         true},
        {[](NVXRenderCommandEncoder& encoder, NVXBuffer& indices, NVXBuffer& arguments) {
             encoder.drawIndexedPrimitives(NVXPrimitiveType::Triangle, NVXIndexType::UInt16, &indices, 0, &arguments,
                                           0);
         },
         true},
    };
    for (size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(index);
        const auto& [draw, noted] = cases[index];
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        draw(*encoder, *indices, *arguments);
        EXPECT_EQ(contextOf(*encoder).telemetryUsage.has(TelemetryFeature::IndirectDraw), noted);
        encoder->endEncoding();
        EXPECT_EQ(renderCommands(commit()).at(0)->stream.draws.size(), 1u);
    }
}

TEST_F(RenderPassTest, IndexedDrawsCarryTheirIndicesAndLimit) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(1002, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 30, NVXIndexType::UInt16, indices.get(), 6);
    encoder->drawIndexedPrimitives(NVXPrimitiveType::TriangleStrip, 12, NVXIndexType::UInt32, indices.get(), 8, 2, -4,
                                   0);
    // Nothing of the buffer lies at or after the offset, so the draw is dropped.
    encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 1002);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    const Draw& list = stream.draws[0];
    EXPECT_EQ(list.kind, DrawKind::Indexed);
    EXPECT_EQ(list.bufferAddress, indices->gpuAddress() + 6);
    EXPECT_EQ(list.indexBytes, 2u);
    EXPECT_EQ(list.count, 30u);
    // The last word that may be read: 1002 bytes from the word at 4 hold 250 words.
    EXPECT_EQ(list.indexLimit, (1002 - 4 + 3) / 4 - 1);
    const Draw& strip = stream.draws[1];
    EXPECT_EQ(strip.indexBytes, 4u);
    EXPECT_EQ(strip.instanceCount, 2u);
    EXPECT_EQ(static_cast<int32_t>(strip.start), -4);
    EXPECT_EQ(strip.restartIndex, std::optional<uint32_t>(0xFFFFFFFF));
    EXPECT_EQ(commands[0]->usageOf(indices->gpuAddress()).value_or(0) & 1, 1u);
}

// The limit is a 32-bit word: from an index buffer with more than 16 GiB past the offset it names the last word that it
// can, so that the draw may read all the indices it counts, not the limit's low bits (one word, from 1 GiB on here).
TEST_F(RenderPassTest, AnIndexLimitPastSixteenGiBIsTheLastWordThatItsWordCanName) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength((uint64_t{17} << 30) + 4, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    ASSERT_TRUE(indices && arguments);
    constexpr OffsetAndLimit kCases[] = {
        {0, 0xFFFFFFFF}, {uint64_t{1} << 30, 0xFFFFFFFF}, {uint64_t{13} << 30, uint32_t{1} << 30}};
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    for (const auto& [offset, limit] : kCases) {
        encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 30, NVXIndexType::UInt32, indices.get(), offset);
        encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, NVXIndexType::UInt32, indices.get(), offset,
                                       arguments.get(), 0);
    }
    encoder->endEncoding();

    expectTwoDrawsForEachIndexLimit(commit(), kCases);
}

// The driver's own primitive types follow the application's in the direct table alone; a type that a draw's table has
// no control word for draws nothing, and the draws around it keep their records.
TEST_F(RenderPassTest, ADrawOfATypeWithoutAControlWordDrawsNothing) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    struct Row {
        const char* form;
        std::function<void(NVXRenderCommandEncoder&, NVXPrimitiveType)> draw;
        uint32_t firstTypeWithoutAWord;
    };
    const Row rows[] = {
        {"direct", [](NVXRenderCommandEncoder& e, NVXPrimitiveType type) { e.drawPrimitives(type, 0, 9); }, 10},
        {"indexed",
         [&](NVXRenderCommandEncoder& e, NVXPrimitiveType type) {
             e.drawIndexedPrimitives(type, 9, NVXIndexType::UInt16, indices.get(), 0);
         },
         9},
        {"indirect",
         [&](NVXRenderCommandEncoder& e, NVXPrimitiveType type) {
             e.drawPrimitivesIndirectBuffer(type, arguments.get(), 0);
         },
         9},
        {"indexed indirect",
         [&](NVXRenderCommandEncoder& e, NVXPrimitiveType type) {
             e.drawIndexedPrimitives(type, NVXIndexType::UInt32, indices.get(), 0, arguments.get(), 16);
         },
         9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.form);
        const uint32_t last = row.firstTypeWithoutAWord - 1;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        row.draw(*encoder, NVXPrimitiveType(last));
        for (const uint64_t type : {uint64_t{row.firstTypeWithoutAWord}, uint64_t{255}, ~uint64_t{0}})
            row.draw(*encoder, NVXPrimitiveType(type));
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        std::vector<uint32_t> codes;
        for (const Draw& draw : commands[0]->stream.draws) codes.push_back(draw.primitiveCode);
        // The hardware's codes of triangles and of the driver's types 8 and 9.
        EXPECT_THAT(codes, ElementsAre(6u, last == 9 ? 0xDu : 0xFu, 6u));
        commandBuffer = device().newCommandQueue()->commandBuffer();
    }
}

// A draw's records hold its counts, starts and bases in 32 bits: a draw with a value past them draws nothing, where the
// low bits would draw something else, and the draws around it keep their records. A base vertex of -1 still fits.
TEST_F(RenderPassTest, ADrawWithAValuePast32BitsDrawsNothing) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    constexpr uint64_t kPast = (uint64_t{1} << 32) + 3;
    const std::pair<const char*, std::function<void(NVXRenderCommandEncoder&)>> rows[] = {
        {"vertex start",
         [](NVXRenderCommandEncoder& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, kPast, 3, 1, 0); }},
        {"vertex count",
         [](NVXRenderCommandEncoder& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, kPast, 1, 0); }},
        {"instance count",
         [](NVXRenderCommandEncoder& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, kPast, 0); }},
        {"base instance",
         [](NVXRenderCommandEncoder& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, kPast); }},
        {"index count",
         [&](NVXRenderCommandEncoder& e) {
             e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, kPast, NVXIndexType::UInt16, indices.get(), 0, 1, 0,
                                     0);
         }},
        {"indexed instance count",
         [&](NVXRenderCommandEncoder& e) {
             e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0, kPast, 0,
                                     0);
         }},
        {"base vertex past the top",
         [&](NVXRenderCommandEncoder& e) {
             e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0, 1,
                                     int64_t{1} << 31, 0);
         }},
        {"base vertex past the bottom",
         [&](NVXRenderCommandEncoder& e) {
             e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0, 1,
                                     -(int64_t{1} << 31) - 1, 0);
         }},
        {"indexed base instance",
         [&](NVXRenderCommandEncoder& e) {
             e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0, 1, 0,
                                     kPast);
         }},
    };
    for (const auto& [name, draw] : rows) {
        SCOPED_TRACE(name);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        draw(*encoder);
        uint32_t first = 0, last = 0;
        EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << first << " to " << last;
        encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 6, NVXIndexType::UInt16, indices.get(), 0, 1, -1, 0);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        std::vector<uint32_t> counts;
        for (const Draw& each : commands[0]->stream.draws) counts.push_back(each.count);
        EXPECT_THAT(counts, ElementsAre(3u, 6u));
        commandBuffer = device().newCommandQueue()->commandBuffer();
    }
}

// The framebuffer holds a pass's width and height in 32 bits. A pass whose size is past them is refused by every kind
// of encoder, as one of no size is, and not drawn at the size that their low bits name; the pass before it is kept.
TEST_F(RenderPassTest, APassWithASizePast32BitsIsRefused) {
    constexpr uint64_t kLargest = 0xFFFFFFFF, kPast = uint64_t{1} << 32;
    const NVXRenderPassDescriptor attached = pass;
    const struct {
        uint64_t width, height;
        bool isRefused;
    } rows[] = {
        {kPast, 33, true}, {kPast + 16, 33, true}, {33, kPast + 16, true}, {kLargest, 33, false}, {33, kLargest, false},
    };
    for (const EncoderKind kind : kEncoderKinds) {
        for (const auto& [width, height, isRefused] : rows) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << ": " << width << " x " << height);
            NVXRenderPassDescriptor sized;
            sized.renderTargetWidth = width;
            sized.renderTargetHeight = height;
            sized.defaultRasterSampleCount = 1;
            Submission submission;
            if (kind == EncoderKind::FourthGeneration) {
                const auto allocator = device().newCommandAllocator();
                const auto queue = device().newNVX4CommandQueue();
                const auto commandBuffer4 = device().newCommandBuffer();
                commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
                const auto before = commandBuffer4->renderCommandEncoderWithDescriptor(attached, {});
                ASSERT_TRUE(before);
                before->setRenderPipelineState(pipeline.get());
                before->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                before->endEncoding();
                const auto encoder = commandBuffer4->renderCommandEncoderWithDescriptor(sized, {});
                EXPECT_EQ(!encoder, isRefused);
                if (encoder) {
                    EXPECT_EQ(
                        static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context()->framebuffer().width(),
                        low32(width));
                    encoder->endEncoding();
                }
                commandBuffer4->endCommandBuffer();
                NVX4CommandBuffer* const committed = commandBuffer4.get();
                queue->commit({&committed, 1});
                submission = takeSubmission();
            } else {
                commandBuffer = device().newCommandQueue()->commandBuffer();
                const auto before = commandBuffer->renderCommandEncoderWithDescriptor(attached);
                ASSERT_TRUE(before);
                before->setRenderPipelineState(pipeline.get());
                before->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                before->endEncoding();
                Ref<NVXParallelRenderCommandEncoder> parallel;
                Ref<NVXRenderCommandEncoder> encoder;
                if (kind == EncoderKind::Parallel) {
                    parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(sized);
                    EXPECT_EQ(!parallel, isRefused);
                    if (parallel) encoder = parallel->renderCommandEncoder();
                } else {
                    encoder = commandBuffer->renderCommandEncoderWithDescriptor(sized);
                    EXPECT_EQ(!encoder, isRefused);
                }
                if (encoder) {
                    EXPECT_EQ(contextOf(*encoder).framebuffer().width(), low32(width));
                    encoder->endEncoding();
                }
                if (parallel) parallel->endEncoding();
                submission = commit();
            }
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            EXPECT_EQ(commands.size(), isRefused ? 1u : 2u);
            if (commands.empty()) continue;
            ASSERT_EQ(commands[0]->stream.draws.size(), 1u);
            EXPECT_EQ(commands[0]->stream.draws[0].count, 3u);
        }
    }
}

// An indirect draw reads its arguments at the offset in its buffer: one whose record does not lie wholly within the
// buffer draws nothing, as one without its buffer does, and has no batch range; one whose record ends at the buffer's
// end draws. The draws around it keep their records.
TEST_F(RenderPassTest, AnIndirectDrawWhoseArgumentsLiePastItsBufferDrawsNothing) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    const struct {
        bool indexed;
        uint64_t offset;
        bool draws;
    } rows[] = {{false, 48, true},
                {false, 52, false},
                {false, 64, false},
                {false, uint64_t{1} << 20, false},
                {false, ~uint64_t{0} - 7, false},
                {true, 44, true},
                {true, 48, false},
                {true, ~uint64_t{0} - 3, false}};
    for (const auto& [indexed, offset, draws] : rows) {
        SCOPED_TRACE(testing::Message() << (indexed ? "indexed, offset " : "offset ") << offset);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        indexed ? encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, NVXIndexType::UInt16, indices.get(), 0,
                                                 arguments.get(), offset)
                : encoder->drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), offset);
        uint32_t first = 0, last = 0;
        EXPECT_EQ(encoder->commandBatchIdRangeMin(&first, &last), draws);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        std::vector<uint64_t> read;
        for (const Draw& each : commands[0]->stream.draws)
            if (each.indirectAddress) read.push_back(each.indirectAddress);
        EXPECT_EQ(read, draws ? std::vector<uint64_t>{arguments->gpuAddress() + offset} : std::vector<uint64_t>{});
        EXPECT_EQ(commands[0]->stream.draws.size(), draws ? 3u : 2u);
    }
}

// A draw or execution that encodes nothing has no batch range, even when the draw before it had one that nobody asked
// for.
TEST_F(RenderPassTest, ADrawThatEncodesNothingDoesNotAnswerWithTheRangeOfTheDrawBefore) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 4, {});
    const std::pair<const char*, std::function<void(NVXRenderCommandEncoder&)>> rows[] = {
        {"type without a control word",
         [](NVXRenderCommandEncoder& e) { e.drawPrimitives(NVXPrimitiveType(10), 0, 3); }},
        {"indices past the buffer",
         [&](NVXRenderCommandEncoder& e) {
             e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 256);
         }},
        {"indirect indices past the buffer",
         [&](NVXRenderCommandEncoder& e) {
             e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, NVXIndexType::UInt16, indices.get(), 256,
                                     arguments.get(), 0);
         }},
        {"no index buffer",
         [](NVXRenderCommandEncoder& e) {
             e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, nullptr, 0);
         }},
        {"no argument buffer",
         [](NVXRenderCommandEncoder& e) { e.drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, nullptr, 0); }},
        {"mesh draw without a mesh pipeline",
         [](NVXRenderCommandEncoder& e) {
             e.drawMeshThreadgroups({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
         }},
        {"execution without commands",
         [](NVXRenderCommandEncoder& e) {
             e.executeCommandsInBuffer(nullptr, {0, 1});
         }},
        {"execution by a range buffer without commands",
         [&](NVXRenderCommandEncoder& e) { e.executeCommandsInBuffer(nullptr, arguments.get(), 0); }},
        {"execution without a range buffer",
         [&](NVXRenderCommandEncoder& e) { e.executeCommandsInBuffer(commands.get(), nullptr, 0); }},
        {"execution by a range record past its buffer",
         [&](NVXRenderCommandEncoder& e) { e.executeCommandsInBuffer(commands.get(), arguments.get(), 60); }},
    };
    for (const auto& [name, draw] : rows) {
        SCOPED_TRACE(name);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        draw(*encoder);
        uint32_t first = 0, last = 0;
        EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << first << " to " << last;
        encoder->endEncoding();
        commit();
    }
}

// The argument bytes of tile dispatches waiting at a command's end size that command's tile-memory word, and the next
// command starts counting from nothing.
TEST_F(RenderPassTest, EachCommandEndFoldsThePendingTileDispatchSizeOnce) {
    constexpr size_t kTileMemoryWord = 1128;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    RenderContext& context = contextOf(*encoder);
    context.tileDispatch.pendingArgumentUnits = 9;  // 72 bytes: two units of 64
    encoder->insertSplit();
    EXPECT_EQ(context.tileDispatch.pendingArgumentUnits, 0u);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    const uint64_t first = commands[0]->body.at<uint64_t>(kTileMemoryWord);
    const uint64_t second = commands[1]->body.at<uint64_t>(kTileMemoryWord);
    EXPECT_EQ(first >> 6 & 31, 2u);
    EXPECT_EQ(second >> 6 & 31, 0u);
    EXPECT_EQ(first & 63, second & 63);  // the tile memory itself is the pass's
}

// A command whose fence table finds no sideband room is skipped, and said to be, once, as every skipped command is; the
// command that goes on with the pass takes its waits: nothing of the pass may run before them. A command buffer that
// takes a used storage asks the kernel first for its sideband buffer, so refusing that request and its growth leaves
// the first table no room.
TEST_F(RenderPassTest, TheWaitsOfACommandWhoseFenceTableFindsNoRoomGoToTheNext) {
    constexpr std::string_view kReport = "*** a render command could not hold all of its work; the command is skipped";
    const Ref<NVXFence> vertexWaited = device().newFence(), fragmentWaited = device().newFence();
    const auto index = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        testing::internal::CaptureStderr();
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->waitForFence(vertexWaited.get(), NVXRenderStages::Vertex);
        encoder->waitForFence(fragmentWaited.get(), NVXRenderStages::Fragment);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (refused) failAllocation(1, 2);
        encoder->insertSplit();
        failAllocation(0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t reports = 0;
        for (size_t at = said.find(kReport); at != std::string::npos; at = said.find(kReport, at + 1)) ++reports;
        EXPECT_EQ(reports, refused ? 1u : 0u) << said;
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0]->isSkipped, refused);
        const Command& second = *commands[1];
        EXPECT_FALSE(second.isSkipped);
        EXPECT_EQ(second.stream.draws.size(), 1u);
        if (refused) {
            EXPECT_THAT(second.fences.waitsBeforeFirst, ElementsAre(index(vertexWaited)));
            EXPECT_THAT(second.fences.waitsBeforeSecond, ElementsAre(index(fragmentWaited)));
        } else {
            EXPECT_THAT(second.fences.waitsBeforeFirst, testing::IsEmpty());
            EXPECT_THAT(second.fences.waitsBeforeSecond, testing::IsEmpty());
        }
    }
}

TEST_F(RenderPassTest, ASplitBeginsACommandThatReloadsAndHasEveryStateAgain) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    std::vector<std::pair<int, uint64_t>> calls;
    encoder->addSplitHandler([&](NVXRenderCommandEncoder& splitting, uint64_t reasons) {
        EXPECT_EQ(&splitting, encoder.get());
        calls.emplace_back(1, reasons);
    });
    encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t reasons) { calls.emplace_back(2, reasons); });
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    EXPECT_EQ(contextOf(*encoder).passCount(), 2u);
    encoder->endEncoding();

    EXPECT_THAT(calls, ElementsAre(std::pair(2, uint64_t{8}), std::pair(1, uint64_t{8})));
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kReloadsTiles), 0);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kIsWholePass), 0);
    EXPECT_EQ(commands[1]->body.at<uint8_t>(kReloadsTiles), 1);
    EXPECT_EQ(commands[1]->body.at<uint8_t>(kIsWholePass), 0);
    for (const Command* command : commands) {
        ASSERT_EQ(command->stream.draws.size(), 1u);
        const Draw& draw = command->stream.draws[0];
        EXPECT_NE(command->stream.vertexProgramAt(draw), nullptr);
        EXPECT_EQ(command->stream.records.back().kind, RecordKind::End);
        EXPECT_EQ(command->stream.records.back().words.at(0), kEndOfStream);
    }
    EXPECT_EQ(recordsBefore(commands[0]->stream, 0), recordsBefore(commands[1]->stream, 0));
}

// A split lists a vertex texture's heap pages and page queue again in the new command, with the usage that its kind
// asks for.
TEST_F(RenderPassTest, ASplitListsAVertexTexturesHeapPagesByWhatAskedForIt) {
    vertexFunction.textures = {{.index = 0}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const SparseTarget made = newSparseTexture(NVXTextureUsage::ShaderRead);
    ASSERT_TRUE(made.heap && made.texture);
    const Ref<NVXTexture>& sparse = made.texture;
    const uint64_t pages = made.pages, queue = made.queue;
    for (const AskedSplit& c : kAskedSplits) {
        SCOPED_TRACE(c.name);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setVertexTexture(sparse.get(), 0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        c.split(*encoder);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0]->usageOf(pages), 1u);
        EXPECT_EQ(commands[0]->usageOf(queue), 1u);
        EXPECT_EQ(commands[1]->usageOf(pages), c.furtherUsage);
        EXPECT_EQ(commands[1]->usageOf(queue), c.furtherUsage);
    }
}

// Draws list their index and argument buffers only when these change; a split lists the last of each again, so that
// the same draws after it find them in their own command.
TEST_F(RenderPassTest, ASplitListsTheLastIndexAndArgumentBuffersAgain) {
    // Each large enough to be an allocation of its own.
    const Ref<NVXBuffer> indices = device().newBufferWithLength(1 << 20, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 20, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const auto draw = [&] {
        encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0, 1);
        encoder->drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), 0);
    };
    draw();
    encoder->insertSplit();
    draw();
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        ASSERT_EQ(command->stream.draws.size(), 2u);
        EXPECT_EQ(command->usageOf(indices->gpuAddress()), 1u);
        EXPECT_EQ(command->usageOf(arguments->gpuAddress()), 0x41u);
    }
}

// A split tells its handlers which arrays are full, whatever asked for it: the scissor array (16-byte entries) and the
// depth-bias array (12-byte entries) once either holds 65,535 entries.
TEST_F(RenderPassTest, ASplitsReasonsNameTheArraysThatAreFull) {
    const struct {
        std::optional<Pool> pool;
        uint64_t entries;
        uint64_t reasons;
    } rows[] = {{std::nullopt, 0, 8},
                {Pool::Scissors, 65534, 8},
                {Pool::Scissors, 65535, 8 | 2},
                {Pool::DepthBiases, 65534, 8},
                {Pool::DepthBiases, 65535, 8 | 4}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.entries) + " entries");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        std::vector<uint64_t> reasons;
        encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t mask) { reasons.push_back(mask); });
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (row.pool) {
            DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
            const uint64_t entryBytes = row.pool == Pool::Scissors ? 16 : 12;
            const uint64_t used = allocator.getPointer(*row.pool) - allocator.getBasePointer(*row.pool);
            const uint64_t bytes = row.entries * entryBytes - used;
            ASSERT_TRUE(allocator.reserveContiguous(*row.pool, bytes));
            (void)allocator.take(*row.pool, bytes);
        }
        encoder->insertSplit();
        encoder->endEncoding();
        commit();
        EXPECT_THAT(reasons, ElementsAre(row.reasons));
    }
}

// A handler may add another while it is told of a split: the new one hears of every later split, first.
TEST_F(RenderPassTest, AHandlerAddedWhileHandlersRunHearsOfTheLaterSplitsFirst) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    std::vector<int> calls;
    encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t) { calls.push_back(0); });
    encoder->addSplitHandler([&](NVXRenderCommandEncoder& splitting, uint64_t) {
        calls.push_back(1);
        if (calls.size() > 1) return;
        for (int added = 2; added < 6; ++added)
            splitting.addSplitHandler([&calls, added](NVXRenderCommandEncoder&, uint64_t) { calls.push_back(added); });
    });
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->insertSplit();
    encoder->endEncoding();

    EXPECT_THAT(calls, ElementsAre(1, 0, 5, 4, 3, 2, 1, 0));
}

// A handler may encode into the command that the split is about to end. Where that command has no room for the work,
// the split that the work asks for is part of the one that the handlers are being told of: the handlers are not
// called again for it, or a handler that draws would be called anew by every split that its draw asks for. Under any
// list, nothing is lost in silence and the handler hears of each split that the application made.
TEST_F(RenderPassTest, AHandlerThatDrawsWhereTheCommandHasNoRoomIsNotCalledAgainForTheRoom) {
    const Ref<NVXBuffer> bytes = device().newBufferWithLength(256, {});
    for (const bool setsBytes : {false, true}) {
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            SCOPED_TRACE(testing::Message() << (setsBytes ? "bytes, " : "") << entries << " entries");
            Platform::takeRecordedEvents();
            shrinkResourceList(entries);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->setRenderPipelineState(pipeline.get());
            std::vector<uint64_t> heard;
            encoder->addSplitHandler([&](NVXRenderCommandEncoder& splitting, uint64_t reasons) {
                heard.push_back(reasons);
                if (setsBytes) splitting.setVertexBytes("abcdefgh", 8, 2);
                splitting.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            });
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->insertSplit();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            const auto [submission, reported] = endHearingOneInsertSplit(*encoder, heard);
            std::vector<uint32_t> drawn;
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                for (const Draw& draw : command->stream.draws) drawn.push_back(draw.count);
            }
            if (!reported) {
                EXPECT_THAT(drawn, ElementsAre(3, 6, 3));
            }
            if (entries == 48) {
                EXPECT_FALSE(reported);
                EXPECT_THAT(heard, ElementsAre(SplitReason::kInsertSplit));
            }
        }
    }
}

// A tile dispatch and a resolve-target setter split for room by paths of their own. From a handler, where the command
// about to end has no room for them, those splits are part of the one that the handlers are being told of too.
TEST_F(RenderPassTest, AHandlerThatDispatchesATileOrSetsAResolveTargetIsNotCalledAgainForTheRoom) {
    constexpr uint32_t kTileDispatchPrimitive = 0xD;
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = 3}}});
    ASSERT_TRUE(tile);
    useResolvedMultisampledTarget(NVXPixelFormat::RGBA8Unorm);
    pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
    enum class Work { TileDispatch, ResolveTarget };
    for (const Work work : {Work::TileDispatch, Work::ResolveTarget}) {
        const uint32_t dispatches = work == Work::TileDispatch ? 3 : 2;
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            SCOPED_TRACE(testing::Message()
                         << (work == Work::TileDispatch ? "tile, " : "resolve, ") << entries << " entries");
            Platform::takeRecordedEvents();
            shrinkResourceList(entries);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            std::vector<uint64_t> heard;
            encoder->addSplitHandler([&](NVXRenderCommandEncoder& splitting, uint64_t reasons) {
                heard.push_back(reasons);
                if (work == Work::TileDispatch) {
                    splitting.dispatchThreadsPerTile({8, 8, 1});
                } else {
                    const ResolvedTarget target = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
                    splitting.setColorResolveTexture(target.resolved.get(), 0, 0, 0, uint64_t{0});
                }
            });
            encoder->setRenderPipelineState(tile.get());
            encoder->dispatchThreadsPerTile({8, 8, 1});
            encoder->insertSplit();
            encoder->dispatchThreadsPerTile({8, 8, 1});
            const auto [submission, reported] = endHearingOneInsertSplit(*encoder, heard);
            uint32_t dispatched = 0;
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                for (const Draw& draw : command->stream.draws)
                    dispatched += draw.primitiveCode == kTileDispatchPrimitive;
            }
            if (!reported) {
                EXPECT_EQ(dispatched, dispatches);
            }
            if (entries == 48) {
                EXPECT_FALSE(reported);
                EXPECT_THAT(heard, ElementsAre(SplitReason::kInsertSplit));
                EXPECT_EQ(renderCommands(submission).size(), 2u);
            }
        }
    }
}

// The new command reloads from the shader-data block that the ended one wrote, even when its own begin has moved the
// pool on to a fresh block.
TEST_F(RenderPassTest, ASplitListsTheShaderDataBlockOfTheEndedCommandForReading) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
    const std::vector<uint8_t> bytes(4096);
    while (allocator.bytesLeft(Pool::ShaderData) > bytes.size() + 64)
        encoder->setVertexBytes(bytes.data(), bytes.size(), 0);
    encoder->setVertexBytes(bytes.data(), allocator.bytesLeft(Pool::ShaderData) - 32, 0);
    const uint64_t before = allocator.getGPUAddress(Pool::ShaderData) - 1;
    const KervoNuvraResource* const block = allocator.resourceOf(Pool::ShaderData);
    encoder->insertSplit();
    ASSERT_NE(allocator.resourceOf(Pool::ShaderData), block);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    const auto usageOf = [&](const Command& command) {
        uint32_t usage = 0;
        for (const HxListedResource& listed : command.resources) {
            const uint64_t start = listed.allocation->gpuAddress();
            if (before >= start && before < start + listed.allocation->size()) usage |= listed.usage;
        }
        return usage;
    };
    EXPECT_EQ(usageOf(*commands[0]) & 15, 15u);
    EXPECT_EQ(usageOf(*commands[1]) & 5, 5u);
}

TEST_F(RenderPassTest, WithASmallResourceListNoDrawIsLost) {
    shrinkResourceList(24);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    std::vector<Ref<NVXBuffer>> indexBuffers;
    for (uint32_t draw = 0; draw < 40; ++draw) {
        indexBuffers.push_back(device().newBufferWithLength(1 << 16, {}));
        encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3 + draw, NVXIndexType::UInt16,
                                       indexBuffers.back().get(), 0);
    }
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_GT(commands.size(), 1u);
    std::vector<uint32_t> counts;
    for (size_t index = 0; index < commands.size(); ++index) {
        const Command& command = *commands[index];
        EXPECT_FALSE(command.isSkipped);
        EXPECT_EQ(command.body.at<uint8_t>(kReloadsTiles), index == 0 ? 0 : 1);
        for (const Draw& draw : command.stream.draws) {
            counts.push_back(draw.count);
            EXPECT_TRUE(command.usageOf(draw.bufferAddress).has_value());
            EXPECT_NE(command.stream.vertexProgramAt(draw), nullptr);
        }
    }
    ASSERT_EQ(counts.size(), 40u);
    for (uint32_t draw = 0; draw < 40; ++draw) EXPECT_EQ(counts[draw], 3 + draw);
}

// Each command begins with a block for the core groups, from a pool whose buffer is renewed at the command's begin when
// too little of it is left. A renewal that is refused costs that command alone, which is skipped: the process goes on,
// the work before it runs, and the work after it goes on in the next command. The lost command held nothing, so when a
// split moves that work on it is passed over without a word; when it is the pass's last, its stores are lost with it,
// and that is said, once. Nothing is said in a command buffer that renders nothing, which loses no work that it wants.
TEST_F(RenderPassTest, ARefusedBufferAtACommandsBeginCostsOnlyThatCommand) {
    constexpr std::string_view kReport = "*** a render command could not hold all of its work; the command is skipped";
    enum class Case { NothingRefused, Refused, RefusedForTheLastCommand, RefusedRenderingNothing };
    using Found = std::vector<std::pair<bool, size_t>>;
    struct Row {
        Case which;
        const char* name;
        Found found;  // skipped, draws: of each render command
        size_t reports;
    };
    const Row rows[] = {
        {Case::NothingRefused, "nothing refused", {{false, 1}, {false, 1}}, 0},
        {Case::Refused, "a refused buffer at a command's begin", {{false, 1}, {true, 0}, {false, 1}}, 0},
        {Case::RefusedForTheLastCommand, "a refused buffer at the pass's last command", {{false, 1}, {true, 0}}, 1},
        {Case::RefusedRenderingNothing, "a refused buffer in a command buffer that renders nothing", {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool refused = row.which != Case::NothingRefused;
        const bool rendersNothing = row.which == Case::RefusedRenderingNothing;
        if (rendersNothing) {
            commandBuffer = device().newCommandQueue()->commandBuffer();
            static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer).setSkipRender(true);
        }
        testing::internal::CaptureStderr();
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (refused) {
            DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
            const uint64_t left = allocator.bytesLeft(Pool::ContextState);
            ASSERT_GT(left, 16u);
            ASSERT_TRUE(allocator.reserve(Pool::ContextState, left - 16));
            (void)allocator.take(Pool::ContextState, left - 16);
            failPooledBuffer(1);
        }
        encoder->insertSplit();
        failPooledBuffer(0);
        if (row.which != Case::RefusedForTheLastCommand) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 4);
        encoder->endEncoding();

        const Submission submission = commit();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t reports = 0;
        for (size_t at = said.find(kReport); at != std::string::npos; at = said.find(kReport, at + 1)) ++reports;
        EXPECT_EQ(reports, row.reports) << said;
        if (rendersNothing) continue;
        const auto commands = renderCommands(submission);
        Found found;
        for (const Command* command : commands) found.emplace_back(command->isSkipped, command->stream.draws.size());
        EXPECT_EQ(found, row.found);
        ASSERT_FALSE(commands.empty());
        EXPECT_TRUE(commands.front()->isFirst);
        EXPECT_EQ(commands.front()->stream.draws.at(0).count, 3u);
        if (row.which != Case::RefusedForTheLastCommand) {
            EXPECT_EQ(commands.back()->stream.draws.at(0).count, 4u);
        }
    }
}

// A lost command runs nothing, its load actions and stores neither: the command in its place begins the pass as it
// would have, clearing the target, when it is the pass's first; after a command that ran, it reloads what that one
// stored. The lost one is passed over without a word. On every kind of render encoder.
TEST_F(RenderPassTest, ACommandInPlaceOfALostOneLoadsWhatItWouldHaveLoaded) {
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    constexpr uint32_t kPool = toUnderlying(Pool::ContextState);
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::string said;
        const auto encode = [&](bool splitFirst, bool loseOne) {
            testing::internal::CaptureStderr();
            // The first command's first buffer of the pool is handed over full, and the one after it refused.
            if (loseOne && !splitFirst) {
                narrowPoolClassBuffer(kPool, 0);
                failPoolClassBuffer(kPool, 2);
            }
            EncoderOfKind made = beginEncoderOfKind(kind);
            const auto each = [&](auto&& f) { made.encoder4 ? f(*made.encoder4) : f(*made.encoder); };
            each([&](auto& e) { e.setRenderPipelineState(pipeline.get()); });
            if (splitFirst) {
                each([](auto& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); });
                // The next command finds too little of the pool left, and its renewal refused.
                DataBufferAllocator& allocator = made.context->common.allocator;
                const uint64_t left = allocator.bytesLeft(Pool::ContextState);
                if (loseOne && left > 16 && allocator.reserve(Pool::ContextState, left - 16)) {
                    (void)allocator.take(Pool::ContextState, left - 16);
                    failPooledBuffer(1);
                }
                each([](auto& e) { e.insertSplit(); });
                failPooledBuffer(0);
            }
            each([](auto& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 4); });
            const Submission submission = endAndCommit(made);
            said = testing::internal::GetCapturedStderr();
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            return submission;
        };
        // Without pressure the first command of a pass starts with its load actions, and a command after a split with
        // what reloads the tiles.
        const Submission whole = encode(false, false), split = encode(true, false);
        ASSERT_EQ(renderCommands(whole).size(), 1u);
        ASSERT_EQ(renderCommands(split).size(), 2u);
        EXPECT_TRUE(startsWithTheLoadActions(*renderCommands(whole)[0]));
        EXPECT_FALSE(startsWithTheLoadActions(*renderCommands(split)[1]));

        for (const bool splitFirst : {false, true}) {
            SCOPED_TRACE(splitFirst ? "a command lost after one that ran" : "the pass's first command lost");
            const Submission submission = encode(splitFirst, true);
            std::vector<const Command*> running;
            size_t lost = 0;
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) {
                    ++lost;
                } else {
                    running.push_back(command);
                }
            }
            EXPECT_EQ(lost, 1u);
            // It held nothing: its draw went on in the fresh command, so it is passed over without a word.
            EXPECT_EQ(said.find("the command is skipped"), std::string::npos) << said;
            ASSERT_EQ(running.size(), splitFirst ? 2u : 1u);
            const Command& last = *running.back();
            ASSERT_EQ(last.stream.draws.size(), 1u);
            EXPECT_EQ(last.stream.draws[0].count, 4u);
            EXPECT_EQ(startsWithTheLoadActions(last), !splitFirst);
            EXPECT_EQ(last.body.at<uint8_t>(kReloadsTiles), splitFirst ? 1 : 0);
            EXPECT_EQ(last.body.at<uint8_t>(kIsWholePass), splitFirst ? 0 : 1);
        }
    }
}

// Refused until the pass ends, the renewal leaves the next command no per-group block either: each command that cannot
// have one is skipped, and the process goes on.
TEST_F(RenderPassTest, ACommandThatCannotHaveItsPerGroupBlockIsSkipped) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
    const uint64_t left = allocator.bytesLeft(Pool::ContextState);
    ASSERT_TRUE(allocator.reserve(Pool::ContextState, left));
    (void)allocator.take(Pool::ContextState, left);
    failPooledBuffer(1, HxKernel::kUntilToldOtherwise);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 4);
    failPooledBuffer(0);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 5);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    std::vector<std::pair<bool, std::vector<uint32_t>>> found;
    for (const Command* command : renderCommands(submission)) {
        std::vector<uint32_t> counts;
        if (!command->isSkipped)
            for (const Draw& draw : command->stream.draws) counts.push_back(draw.count);
        found.emplace_back(command->isSkipped, counts);
    }
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), std::pair(false, std::vector<uint32_t>{3}));
    EXPECT_EQ(found.back(), std::pair(false, std::vector<uint32_t>{5}));
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const auto& entry) { return entry.first; }));
}

TEST_F(RenderPassTest, TheEndOfEachCommandIsTracedWithItsListedResourcesAndRefusals) {
    constexpr uint32_t kDeviceTraceClass = 128, kCommandEnds = 1;
    Platform::startTracing();
    shrinkResourceList(24);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    std::vector<Ref<NVXBuffer>> indexBuffers;
    for (uint32_t draw = 0; draw < 40; ++draw) {
        indexBuffers.push_back(device().newBufferWithLength(1 << 16, {}));
        encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indexBuffers.back().get(),
                                       0);
    }
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_GT(commands.size(), 1u);

    std::vector<std::array<uint64_t, 2>> ends;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.eventClass == kDeviceTraceClass && event.code == kCommandEnds)
            ends.push_back({event.arguments[2], event.arguments[3]});
    }
    ASSERT_EQ(ends.size(), commands.size());
    for (size_t index = 0; index < commands.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(ends[index][0], commands[index]->resources.size());
        // Every command but the last ended because the list refused an index buffer.
        if (index + 1 < commands.size()) {
            EXPECT_GE(ends[index][1], 1u);
        }
    }
}

TEST_F(RenderPassTest, EndingTwiceIsReportedOnce) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Point, 0, 1);
    encoder->endEncoding();
    encoder->endEncoding();
    std::vector<std::string> messages;
    for (const auto& report : Platform::takeRecordedEvents().failureReports) messages.push_back(report.message);
    EXPECT_THAT(messages, ElementsAre("endEncoding has already been called"));
    const Submission submission = commit();
    EXPECT_EQ(renderCommands(submission).size(), 1u);
}

TEST_F(RenderPassTest, AParkedEncoderEndsWhenTheNextPassBegins) {
    const Ref<NVXRenderCommandEncoder> first = begin();
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->endEncoding();
    EXPECT_NE(contextOf(*first).renderRecord(), nullptr);  // parked, with its command open

    const Ref<NVXRenderCommandEncoder> second = begin();
    EXPECT_EQ(static_cast<ZVKW9XFamilyRenderContext&>(*first).context(), nullptr);
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    second->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]->stream.draws.at(0).count, 3u);
    EXPECT_EQ(commands[1]->stream.draws.at(0).count, 6u);
}

// What the application declared it uses, as what is bound, holds for the command after a split too.
TEST_F(RenderPassTest, BoundAndDeclaredBuffersAreListedForTheDrawsAndAgainAfterASplit) {
    vertexFunction.buffers = {{.index = 0}, {.index = 1, .written = true}, {.index = 2}};
    fragmentFunction.buffers = {{.index = 3}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);

    const Ref<NVXBuffer> read = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXBuffer> written = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXBuffer> fragment = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXBuffer> unused = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXBuffer> declared = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor({.size = 64 * 1024});
    const Ref<NVXBuffer> inHeap = heap ? heap->newBufferWithLength(256, heap->resourceOptions()) : nullptr;
    ASSERT_TRUE(inHeap);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->useResource(declared.get(), NVXResourceUsage::Write, NVXRenderStages::Fragment);
    encoder->useHeap(heap.get());
    encoder->setVertexBuffer(read.get(), 16, 0);
    encoder->setVertexBuffer(written.get(), 0, 1);
    encoder->setVertexBuffer(unused.get(), 0, 9);
    const uint32_t bytes[3] = {1, 2, 3};
    encoder->setVertexBytes(bytes, sizeof bytes, 2);
    encoder->setFragmentBuffer(fragment.get(), 0, 3);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        EXPECT_EQ(command->usageOf(read->gpuAddress()), 1u);
        EXPECT_EQ(command->usageOf(written->gpuAddress()), 3u);
        EXPECT_EQ(command->usageOf(fragment->gpuAddress()), 4u);
        EXPECT_FALSE(command->usageOf(unused->gpuAddress()).has_value());
        EXPECT_EQ(command->usageOf(declared->gpuAddress()), 12u);
        EXPECT_EQ(command->usageOf(inHeap->gpuAddress()), 5u);
    }
}

// A draw after a change of one texture or one sampler alone, in either stage, loads that stage's arguments again; a
// draw after no change writes nothing before its record.
TEST_F(RenderPassTest, ADrawAfterATextureOrSamplerChangeAloneLoadsItsStageAgain) {
    vertexFunction.textures = fragmentFunction.textures = {{.index = 0}};
    vertexFunction.samplers = fragmentFunction.samplers = {{.index = 0}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2D,
                                    .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                    .width = 16,
                                    .height = 16,
                                    .usage = NVXTextureUsage::ShaderRead};
    const Ref<NVXTexture> textures[2] = {device().newTextureWithDescriptor(descriptor),
                                         device().newTextureWithDescriptor(descriptor)};
    const Ref<NVXSamplerState> samplers[2] = {device().newSamplerStateWithDescriptor({.maxAnisotropy = 1}),
                                              device().newSamplerStateWithDescriptor({.maxAnisotropy = 4})};
    using Change = void (*)(NVXRenderCommandEncoder&, NVXTexture*, NVXSamplerState*);
    const struct {
        const char* name;
        bool vertex;
        Change change;
    } cases[] = {
        {"vertex texture", true,
         [](NVXRenderCommandEncoder& e, NVXTexture* t, NVXSamplerState*) { e.setVertexTexture(t, 0); }},
        {"vertex sampler", true,
         [](NVXRenderCommandEncoder& e, NVXTexture*, NVXSamplerState* s) { e.setVertexSamplerState(s, 0); }},
        {"fragment texture", false,
         [](NVXRenderCommandEncoder& e, NVXTexture* t, NVXSamplerState*) { e.setFragmentTexture(t, 0); }},
        {"fragment sampler", false,
         [](NVXRenderCommandEncoder& e, NVXTexture*, NVXSamplerState* s) { e.setFragmentSamplerState(s, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setVertexTexture(textures[0].get(), 0);
        encoder->setVertexSamplerState(samplers[0].get(), 0);
        encoder->setFragmentTexture(textures[0].get(), 0);
        encoder->setFragmentSamplerState(samplers[0].get(), 0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        c.change(*encoder, textures[1].get(), samplers[1].get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        const Stream& stream = commands[0]->stream;
        ASSERT_EQ(stream.draws.size(), 3u);
        EXPECT_EQ(recordsBefore(stream, 1), 0u);
        EXPECT_GT(recordsBefore(stream, 2), 0u);
        const bool newVertexProgram =
            stream.vertexProgramAt(stream.draws[2]) != stream.vertexProgramAt(stream.draws[1]);
        EXPECT_EQ(newVertexProgram, c.vertex);
    }
}

TEST_F(RenderPassTest, RayTracingObjectsAreListedForTheStagesThatBindThem) {
    vertexFunction.buffers = {{.index = 3}, {.index = 5}};
    fragmentFunction.buffers = {{.index = 4}, {.index = 6}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXAccelerationStructure> vertexScene = device().newAccelerationStructureWithSize(1024);
    const Ref<NVXAccelerationStructure> fragmentScene = device().newAccelerationStructureWithSize(2048);
    const Ref<NVXIntersectionFunctionTable> vertexTable =
        pipeline->newIntersectionFunctionTableWithDescriptor({.functionCount = 4}, NVXRenderStages::Vertex);
    const Ref<NVXIntersectionFunctionTable> fragmentTable =
        pipeline->newIntersectionFunctionTableWithDescriptor({.functionCount = 4}, NVXRenderStages::Fragment);
    ASSERT_TRUE(vertexScene && fragmentScene && vertexTable && fragmentTable);
    const auto backing = [](NVXAccelerationStructure& scene) {
        return static_cast<KervoNuvraAccelerationStructure&>(scene).backingBuffer()->gpuAddress();
    };
    const auto functions = [](NVXIntersectionFunctionTable& table) {
        return static_cast<KervoNuvraIntersectionFunctionTable&>(table)
            .visibleFunctionTable()
            ->kervoResource()
            ._res.gpuAddress;
    };

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setVertexAccelerationStructure(vertexScene.get(), 3);
    encoder->setFragmentAccelerationStructure(fragmentScene.get(), 4);
    encoder->setVertexIntersectionFunctionTable(vertexTable.get(), 5);
    encoder->setFragmentIntersectionFunctionTable(fragmentTable.get(), 6);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    // Each is read by its stage at least.
    EXPECT_EQ(commands[0]->usageOf(backing(*vertexScene)).value_or(0) & 1, 1u);
    EXPECT_EQ(commands[0]->usageOf(backing(*fragmentScene)).value_or(0) & 4, 4u);
    EXPECT_EQ(commands[0]->usageOf(functions(*vertexTable)).value_or(0) & 1, 1u);
    EXPECT_EQ(commands[0]->usageOf(functions(*fragmentTable)).value_or(0) & 4, 4u);
}

TEST_F(RenderPassTest, AToolsDispatchBufferReachesTheProgramsThroughAWordOfTheCommand) {
    constexpr uint32_t kCopySlot = 62 - kFirstDriverBufferSlot;
    constexpr uint64_t kTools = 0x0000'0012'3456'7800;
    vertexFunction.buffers = {{.index = 62}};
    fragmentFunction.buffers = {{.index = 62}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const RenderContext& context = contextOf(*encoder);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setToolsDispatchBufferSPI(kTools, 0, NVXRenderStages::Vertex | NVXRenderStages::Fragment);
    // The setter itself marks nothing.
    EXPECT_EQ(context.dirty.word, 0u);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const uint64_t vertexWord = context.vertexDriver.buffers.addresses[kCopySlot];
    const uint64_t fragmentWord = context.fragmentDriver.common.buffers.addresses[kCopySlot];
    ASSERT_NE(vertexWord, 0u);
    ASSERT_NE(fragmentWord, 0u);
    EXPECT_NE(vertexWord, fragmentWord);
    // Copied once per setting. An index past the stages' slots sets nothing, and copies nothing again.
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    EXPECT_EQ(context.vertexDriver.buffers.addresses[kCopySlot], vertexWord);
    encoder->setToolsDispatchBufferSPI(kTools + 0x100, 3, NVXRenderStages::Vertex | NVXRenderStages::Fragment);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    EXPECT_EQ(context.vertexDriver.buffers.addresses[kCopySlot], vertexWord);
    EXPECT_EQ(context.fragmentDriver.common.buffers.addresses[kCopySlot], fragmentWord);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_EQ(submission.read(vertexWord, 8).at<uint64_t>(0), kTools);
    EXPECT_EQ(submission.read(fragmentWord, 8).at<uint64_t>(0), kTools);
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0]->usageOf(vertexWord).has_value());
    EXPECT_TRUE(commands[0]->usageOf(fragmentWord).has_value());
}

// A tools word that finds no room goes into a new command, where the draw names the sampler table and lists what it
// names, as a command's first draw does.
TEST_F(RenderPassTest, ADrawWhoseToolsWordMovesToANewCommandNamesTheSamplerTableThere) {
    constexpr size_t kSamplerTable = offsetof(ZVKRenderCommandRec, fragment.samplerTableAddress);
    constexpr uint32_t kCopySlot = 62 - kFirstDriverBufferSlot;
    vertexFunction.buffers = {{.index = 62}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setToolsDispatchBufferSPI(0x0000'0012'3456'7800, 0, NVXRenderStages::Vertex);
    // The vertex data pool is full, and its next buffer is refused once.
    DataBufferAllocator& allocator = context.common.allocator;
    const uint64_t left = allocator.bytesLeft(Pool::ShaderData);
    ASSERT_TRUE(allocator.reserve(Pool::ShaderData, left));
    (void)allocator.take(Pool::ShaderData, left);
    failPooledBuffer(1);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const uint64_t toolsWord = context.vertexDriver.buffers.addresses[kCopySlot];
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    ASSERT_NE(toolsWord, 0u);
    for (const Command* command : commands) {
        EXPECT_FALSE(command->isSkipped);
        EXPECT_EQ(command->stream.draws.size(), 1u);
        const uint64_t table = command->body.at<uint64_t>(kSamplerTable);
        ASSERT_NE(table, 0u);
        EXPECT_EQ(command->usageOf(table).value_or(0) & 128, 128u);
    }
    EXPECT_TRUE(commands[1]->usageOf(toolsWord).has_value());
}

TEST_F(RenderPassTest, FragmentsThatSampleOnlyLinearMemoryGiveACommandItsTextureHint) {
    constexpr size_t kTextureHints = 0x7F9;
    fragmentFunction.textures = {{.index = 0}, {.index = 1}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    NVXTextureDescriptor sampled{.textureType = NVXTextureType::Type2D,
                                 .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                 .width = 64,
                                 .height = 64,
                                 .usage = NVXTextureUsage::ShaderRead};
    const Ref<NVXTexture> twiddled = device().newTextureWithDescriptor(sampled);
    const Ref<NVXBuffer> memory = device().newBufferWithLength(64 * 256, {});
    const Ref<NVXTexture> linear = memory->newTextureWithDescriptor(sampled, 0, 256);
    ASSERT_TRUE(twiddled && linear);
    ASSERT_TRUE(ZVKTexture::implOf(*linear).isLinear());
    ASSERT_FALSE(ZVKTexture::implOf(*twiddled).isLinear());

    struct Case {
        NVXTexture *first, *second;
        uint8_t hint;
    };
    for (const Case& c :
         {Case{linear.get(), nullptr, 2}, Case{linear.get(), linear.get(), 2}, Case{linear.get(), twiddled.get(), 0},
          Case{twiddled.get(), nullptr, 0}, Case{nullptr, nullptr, 0}}) {
        SCOPED_TRACE(int(c.hint));
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setFragmentTexture(c.first, 0);
        encoder->setFragmentTexture(c.second, 1);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kTextureHints), c.hint);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kTextureHints + 1), c.hint);
    }
}

TEST_F(RenderPassTest, TheHeapsOfIndirectCommandBuffersAreResidentInEveryCommand) {
    W9X::HeapSet& heaps = W9X::Device::of(device()).heaps();
    const Heap::Allocation before = heaps.indirectGeneric.allocateZeroed(256);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    // A chunk added while the pass is encoded is listed with the next draw.
    const Heap::Allocation during = heaps.indirectCode.allocateZeroed(1 << 20);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        expectListedForTheDriver(*command, {before.gpuAddress(), during.gpuAddress()});
    }
}

// The kernel learns from each command whether its programs store to textures (the first flag) or write memory at all
// (the second); a split's command is told again.
TEST_F(RenderPassTest, EveryCommandNamesTheProgramsThatWriteMemory) {
    constexpr size_t kVertexStores = 0x23F, kVertexWrites = 0x242, kFragmentStores = kFragmentPart + 0x378;
    enum Writes { Nothing, Buffer, Texture };
    struct Case {
        Writes vertex, fragment;
        uint8_t vertexStores, vertexWrites, fragmentStores;
        bool fragmentWrites;
    };
    for (const Case& row : {Case{Nothing, Nothing, 0, 0, 0, false}, Case{Buffer, Nothing, 0, 1, 0, false},
                            Case{Texture, Nothing, 1, 1, 0, false}, Case{Nothing, Buffer, 0, 0, 0, true},
                            Case{Nothing, Texture, 0, 0, 1, true}}) {
        SCOPED_TRACE(testing::Message() << row.vertex << row.fragment);
        NVXFunctionDescription vertex = vertexFunction, fragment = fragmentFunction;
        vertex.name += std::to_string(row.vertex);
        fragment.name += std::to_string(row.fragment);
        for (auto [function, writes] : {std::pair(&vertex, row.vertex), std::pair(&fragment, row.fragment)}) {
            if (writes == Buffer) function->buffers = {{.index = 1, .written = true}};
            if (writes == Texture) function->textures = {{.index = 0, .written = true}};
        }
        NVXRenderPipelineDescriptor descriptor;
        descriptor.vertexFunction = newFunction(vertex);
        descriptor.fragmentFunction = newFunction(fragment);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        Ref<NVXError> error;
        pipeline = device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        ASSERT_TRUE(pipeline);

        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->insertSplit();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        EXPECT_EQ(contextOf(*encoder).accumulatedFragmentFlag, row.fragmentWrites);
        encoder->endEncoding();

        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        for (const Command* command : commands) {
            EXPECT_EQ(command->body.at<uint8_t>(kVertexStores), row.vertexStores);
            EXPECT_EQ(command->body.at<uint8_t>(kVertexWrites), row.vertexWrites);
            EXPECT_EQ(command->body.at<uint8_t>(kFragmentStores), row.fragmentStores);
        }
    }
}

// The last command of a layered pass that resolves names the layers to resolve, whether the resolve was given with the
// pass or only while it was encoded: its block is placed when the pass ends if its begin had none to place. Where the
// pool then finds no room, the pass splits so that its draws are kept, and the fresh command that ends it takes the
// block.
TEST_F(RenderPassTest, TheLastCommandOfALayeredPassThatResolvesNamesItsLayersThoughTheResolveCameLate) {
    constexpr size_t kLayerMask = 928;
    const Ref<NVXTexture> resolved = useLayeredMultisampleTarget(3);
    ASSERT_TRUE(pipeline);

    struct Row {
        const char* name;
        bool late, refusedAtTheEnd;
    };
    for (const Row& row : {Row{"given with the pass", false, false}, Row{"given during the pass", true, false},
                           Row{"given during the pass, no room at its end", true, true}}) {
        SCOPED_TRACE(row.name);
        pass.colorAttachments[0].resolveTexture = row.late ? nullptr : resolved;
        pass.colorAttachments[0].storeAction = row.late ? NVXStoreAction::Unknown : NVXStoreAction::MultisampleResolve;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->insertSplit();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (row.late) {
            encoder->setColorResolveTexture(resolved.get(), 0, 0, 0, 0);
            encoder->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
        }
        if (row.refusedAtTheEnd) {
            DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
            ASSERT_TRUE(allocator.allocate(Pool::FragmentData, allocator.bytesLeft(Pool::FragmentData) - 8).cpuAddress);
            failPooledBuffer(1);
        }
        encoder->endEncoding();
        const Submission submission = commit();

        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), row.refusedAtTheEnd ? 3u : 2u);
        for (const Command* command : commands) EXPECT_FALSE(command->isSkipped);
        for (size_t index = 0; index + 1 < commands.size(); ++index)
            EXPECT_EQ(commands[index]->body.at<uint64_t>(kLayerMask), 0u) << index;
        const Command& last = *commands.back();
        const uint64_t layers = last.body.at<uint64_t>(kLayerMask);
        ASSERT_NE(layers, 0u);
        EXPECT_EQ(submission.read(layers, 16).at<uint64_t>(0), 0x7u);
        EXPECT_EQ(submission.read(layers, 16).at<uint64_t>(8), 0u);
        EXPECT_EQ(last.usageOf(layers).value_or(0) & 0x4, 0x4u);
    }
}

// A depth resolve that keeps no multisampled depth makes the pass's own last store write the resolved depth. A command
// that the pass's end splits off is not the last: it stores the multisampled depth where the next one reloads it, and
// never its samples into the smaller resolve target.
TEST_F(RenderPassTest, ACommandSplitOffAtThePassEndKeepsItsMultisampledDepth) {
    constexpr size_t kDepthLoad = 968, kDepthStore = 1008, kDepthMetadataStore = 1032;
    const Ref<NVXTexture> resolved = useLayeredMultisampleTarget(3);
    const Ref<NVXTexture> depthResolved = useLayeredMultisampleDepth(3);
    ASSERT_TRUE(depthResolved);
    pass.depthAttachment.loadAction = NVXLoadAction::Clear;
    pass.depthAttachment.storeAction = NVXStoreAction::MultisampleResolve;
    pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& pipeline) {
        pipeline.rasterSampleCount = 4;
        pipeline.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    });
    ASSERT_TRUE(pipeline);
    const auto metadataOf = [](const NVXTexture& texture) -> uint64_t {
        const auto& metadata = ZVKTexture::implOf(texture).compressionMetadata;
        return metadata ? metadata->metadataPlanes[0].gpuAddress : 0;
    };
    const uint64_t depth = ZVKTexture::implOf(*pass.depthAttachment.texture).gpuAddress;

    for (const bool inParallel : {false, true}) {
        for (const bool refusedAtTheEnd : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "in parallel " << inParallel << ", refused at the end " << refusedAtTheEnd);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            Ref<NVXParallelRenderCommandEncoder> parallel;
            const Ref<NVXRenderCommandEncoder> encoder = beginAloneOrInParallel(inParallel, parallel);
            ASSERT_TRUE(encoder);
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->setDepthResolveTexture(depthResolved.get(), 0, 0, 0);
            encoder->setColorResolveTexture(resolved.get(), 0, 0, 0, 0);
            if (parallel) {
                parallel->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
            } else {
                encoder->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
            }
            if (refusedAtTheEnd) {
                DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
                ASSERT_TRUE(
                    allocator.allocate(Pool::FragmentData, allocator.bytesLeft(Pool::FragmentData) - 8).cpuAddress);
            }
            encoder->endEncoding();
            if (refusedAtTheEnd) failPooledBuffer(1);
            if (parallel) parallel->endEncoding();
            const Submission submission = commit();
            failPooledBuffer(0);

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), refusedAtTheEnd ? 2u : 1u);
            for (size_t index = 0; index + 1 < commands.size(); ++index) {
                EXPECT_EQ(commands[index]->body.at<uint64_t>(kDepthStore), depth) << index;
                EXPECT_EQ(commands[index]->body.at<uint64_t>(kDepthMetadataStore),
                          metadataOf(*pass.depthAttachment.texture))
                    << index;
                EXPECT_EQ(commands[index + 1]->body.at<uint64_t>(kDepthLoad), depth) << index;
            }
            const Command& last = *commands.back();
            EXPECT_EQ(last.body.at<uint64_t>(kDepthStore), ZVKTexture::implOf(*depthResolved).gpuAddress);
            EXPECT_EQ(last.body.at<uint64_t>(kDepthMetadataStore), metadataOf(*depthResolved));
        }
    }
}

TEST_F(RenderPassTest, AResolveTargetGivenDuringThePassIsListedWithItsCommand) {
    const ResolvedTarget target = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
    pass.colorAttachments[0].texture = target.samples;
    pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
    const Ref<NVXTexture>& resolve = target.resolved;

    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterSampleCount = 4; });
    ASSERT_TRUE(pipeline);

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
    encoder->setColorResolveTexture(resolve.get(), 0, 0, 0, 0);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::optional<uint32_t> usage = commands[0]->usageOf(ZVKTexture::implOf(*resolve).gpuAddress);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(*usage & 12, 12u);
}

// A resolve target given during the pass with a slice or level that its texture lacks is ignored, the pass encoded
// without it; one just inside is taken and listed.
TEST_F(RenderPassTest, AResolveTargetGivenDuringThePassThatTheTextureLacksIsIgnored) {
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 64, 64);
    const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 64, 64);
    const auto newArray = [&](NVXPixelFormat format) {
        return device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DArray,
                                                  .pixelFormat = format,
                                                  .width = 64,
                                                  .height = 64,
                                                  .arrayLength = 2,
                                                  .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                  .usage = NVXTextureUsage::RenderTarget});
    };
    const Ref<NVXTexture> colorArray = newArray(NVXPixelFormat::RGBA8Unorm);
    const Ref<NVXTexture> depthArray = newArray(NVXPixelFormat::Depth32Float);
    ASSERT_TRUE(colorArray && depthArray);
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.rasterSampleCount = 4;
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    });
    ASSERT_TRUE(pipeline);

    enum class Kind { Color, FlippedColor, Depth };
    struct Row {
        Kind kind;
        uint64_t slice, level;
        bool taken;
    };
    constexpr uint64_t kPast32Bits = (uint64_t{1} << 32) + 1;
    const Row rows[] = {
        {Kind::Color, 1, 0, true},
        {Kind::Color, 2, 0, false},
        {Kind::Color, kPast32Bits, 0, false},
        {Kind::Color, 0, 1, false},
        {Kind::Color, 0, uint64_t{1} << 32, false},
        {Kind::FlippedColor, 2, 0, false},
        {Kind::Depth, 1, 0, true},
        {Kind::Depth, 2, 0, false},
        {Kind::Depth, kPast32Bits, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << int(row.kind) << " slice " << row.slice << " level "
                                        << row.level);
        pass = {};
        pass.colorAttachments[0].texture = color.samples;
        pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
        pass.depthAttachment.texture = depth.samples;
        pass.depthAttachment.storeAction = NVXStoreAction::Unknown;
        commandBuffer = nullptr;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        ASSERT_TRUE(encoder);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        NVXTexture* const target = row.kind == Kind::Depth ? depthArray.get() : colorArray.get();
        switch (row.kind) {
            case Kind::Color: encoder->setColorResolveTexture(target, row.slice, 0, row.level, 0); break;
            case Kind::FlippedColor: encoder->setColorResolveTexture(target, row.slice, 0, row.level, true, 0); break;
            case Kind::Depth: encoder->setDepthResolveTexture(target, row.slice, 0, row.level); break;
        }
        encoder->endEncoding();

        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->usageOf(ZVKTexture::implOf(*target).gpuAddress).has_value(), row.taken);
        EXPECT_THAT(takeProblems(), testing::IsEmpty());
    }
}

// The pass's store programs were chosen at its start for a resolve target on a sparse heap, whose page queue they use.
// A target given during the pass without one is refused: the programs would store through the first target's queue,
// which the pass's later commands no longer list. Another target on a sparse heap is taken.
TEST_F(RenderPassTest, AResolveTargetWithoutThePageQueueThatThePassesStoresUseIsRefused) {
    const SparseResolvePass targets = useSparseResolveTarget();
    ASSERT_TRUE(targets.sparse && targets.otherSparse && pipeline);

    for (const auto& [late, taken] : targets.lateTargets()) {
        SCOPED_TRACE(taken);
        commandBuffer = nullptr;
        Platform::takeRecordedEvents();
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        const auto pageQueue = [&] {
            return contextOf(*encoder).framebuffer().endOfTileArguments().pageQueueAddresses[8];
        };
        const uint64_t firstQueue = pageQueue();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setColorResolveTexture(late.get(), 0, 0, 0, 0);
        encoder->insertSplit();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const uint64_t lastQueue = pageQueue();
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        // The command that resolves lists the queue that its store programs are given, and the target.
        EXPECT_EQ(lastQueue != firstQueue, taken);
        EXPECT_TRUE(commands[1]->usageOf(lastQueue).has_value());
        EXPECT_EQ(commands[1]->usageOf(ZVKTexture::implOf(*late).gpuAddress).has_value(), taken);
        EXPECT_EQ(takeResolveTargetRefusal(), !taken);
    }
}

// The other way round: a pass begun with a plain resolve target takes one on a sparse heap during the pass, and the
// command that resolves into it lists the target and its heap's page queue.
TEST_F(RenderPassTest, AResolveTargetOnASparseHeapGivenInPlaceOfAPlainOneIsTakenAndListed) {
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
    const SparseTarget made = newSparseTexture(NVXTextureUsage::RenderTarget);
    ASSERT_TRUE(made.heap && made.texture);
    const Ref<NVXTexture>& sparse = made.texture;
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterSampleCount = 4; });
    ASSERT_TRUE(pipeline);
    pass.colorAttachments[0].texture = color.samples;
    pass.colorAttachments[0].resolveTexture = color.resolved;
    pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;

    Platform::takeRecordedEvents();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setColorResolveTexture(sparse.get(), 0, 0, 0, 0);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_TRUE(commands[1]->usageOf(made.queue).has_value());
    EXPECT_TRUE(commands[1]->usageOf(ZVKTexture::implOf(*sparse).gpuAddress).has_value());
    EXPECT_FALSE(commands[1]->usageOf(ZVKTexture::implOf(*color.resolved).gpuAddress).has_value());
    for (const Platform::LogLine& line : Platform::takeRecordedEvents().log) {
        EXPECT_NE(line.level, Platform::LogLevel::Error) << line.text;
    }
}

// A resolve target that the resource list refuses splits the pass; the command that resolves, the last, lists it, and
// no command resolves into a target that it does not list. Colour in both forms, and depth.
TEST_F(RenderPassTest, AResolveTargetThatFindsTheListFullIsListedWithTheCommandThatResolves) {
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.rasterSampleCount = 4;
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    });
    ASSERT_TRUE(pipeline);
    enum class Kind { Color, FlippedColor, Depth };
    for (const Kind kind : {Kind::Color, Kind::FlippedColor, Kind::Depth}) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(std::to_string(entries) + " entries, kind " + std::to_string(static_cast<int>(kind)));
            const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
            const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
            pass.colorAttachments[0].texture = color.samples;
            pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
            pass.depthAttachment.texture = depth.samples;
            pass.depthAttachment.storeAction = NVXStoreAction::Unknown;
            shrinkResourceList(entries);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
            encoder->setDepthStoreAction(NVXStoreAction::MultisampleResolve);
            switch (kind) {
                case Kind::Color: encoder->setColorResolveTexture(color.resolved.get(), 0, 0, 0, 0); break;
                case Kind::FlippedColor: encoder->setColorResolveTexture(color.resolved.get(), 0, 0, 0, true, 0); break;
                case Kind::Depth: encoder->setDepthResolveTexture(depth.resolved.get(), 0, 0, 0); break;
            }
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();

            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_FALSE(commands.empty());
            if (commands.back()->isSkipped) continue;
            const NVXTexture& resolved = kind == Kind::Depth ? *depth.resolved : *color.resolved;
            const std::optional<uint32_t> usage = commands.back()->usageOf(ZVKTexture::implOf(resolved).gpuAddress);
            ASSERT_TRUE(usage.has_value());
            EXPECT_EQ(*usage & 12, 12u);
        }
    }
}

// A resolve target given in place of the pass's own, which the full list refuses: the split's command stores the pass
// and resolves into the new target wherever a command begun after it would, though it began while the pass still
// named the target being replaced.
TEST_F(RenderPassTest, AResolveTargetThatReplacesThePassesOwnResolvesWhereACommandBegunAfterItWould) {
    const NVXRenderPassDescriptor plainPass = pass;
    for (const bool depth : {false, true}) {
        for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
            const auto run = [&](bool splitsAfter) {
                pass = plainPass;
                Ref<NVXTexture> replacement;
                if (depth) {
                    useResolvedDepthOnlyTarget();
                    pass.depthAttachment.loadAction = NVXLoadAction::Load;
                    replacement = newResolvedTarget(NVXPixelFormat::Depth32Float, 64, 64).resolved;
                } else {
                    useResolvedMultisampledTarget(NVXPixelFormat::RGBA8Unorm);
                    pass.colorAttachments[0].loadAction = NVXLoadAction::Load;
                    replacement = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128).resolved;
                }
                const Submission submission = encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& encoder) {
                    encoder.setRenderPipelineState(pipeline.get());
                    encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    if (depth) {
                        encoder.setDepthResolveTexture(replacement.get(), 0, 0, 0);
                    } else {
                        encoder.setColorResolveTexture(replacement.get(), 0, 0, 0, uint64_t{0});
                    }
                    if (splitsAfter) encoder.insertSplit();
                });
                return passEndOf(submission);
            };
            bool ranAfterASplit = false;
            for (uint32_t entries = 1; entries <= 48; ++entries) {
                SCOPED_TRACE(testing::Message() << (depth ? "depth" : "colour") << ", kind " << static_cast<int>(kind)
                                                << ", " << entries << " entries");
                shrinkResourceList(entries);
                const PassEnd given = run(false), splitAfter = run(true);
                ranAfterASplit |= splitAfter.lastRuns;
                EXPECT_GE(given.lastRuns, splitAfter.lastRuns);
                EXPECT_GE(given.resolveRuns, splitAfter.resolveRuns);
            }
            EXPECT_TRUE(ranAfterASplit);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Only a pass's last command resolves, and stores the targets that spilled out of tile memory through its software end
// of tile; the commands before it store their tiles as their splits end them. Where draws that find no command lose the
// last one after earlier commands ran, the pass ends in a fresh command that reloads those tiles, as it does where a
// split follows the lost draws: colour and stencil resolve in it, depth in the resolve command after it.
TEST_F(RenderPassTest, APassWhoseLastCommandIsLostAfterEarlierOnesRanResolvesAndStoresInSoftwareInAFreshCommand) {
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t slot = 0; slot < 30; ++slot) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    const NVXRenderPassDescriptor plainPass = pass;
    enum class Ends { ColourResolve, DepthResolve, StencilResolve, SpilledStores };
    for (const Ends ends : {Ends::ColourResolve, Ends::DepthResolve, Ends::StencilResolve, Ends::SpilledStores}) {
        pass = plainPass;
        const auto formats = [ends](NVXRenderPipelineDescriptor& descriptor) {
            if (ends == Ends::SpilledStores) return useSpilledFormats(descriptor);
            descriptor.rasterSampleCount = 4;
            if (ends == Ends::DepthResolve) descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
            if (ends == Ends::StencilResolve) {
                descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::Invalid;
                descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Stencil8;
                descriptor.stencilAttachmentPixelFormat = NVXPixelFormat::Depth32Stencil8;
            }
        };
        if (ends == Ends::ColourResolve) useResolvedMultisampledTarget(NVXPixelFormat::RGBA8Unorm);
        if (ends == Ends::DepthResolve) useResolvedDepthOnlyTarget();
        if (ends == Ends::StencilResolve) {
            const ResolvedTarget depthStencil = newResolvedTarget(NVXPixelFormat::Depth32Stencil8, 64, 64);
            pass.colorAttachments[0].texture = nullptr;
            pass.depthAttachment.texture = depthStencil.samples;
            pass.stencilAttachment.texture = depthStencil.samples;
            pass.stencilAttachment.resolveTexture = depthStencil.resolved;
            pass.stencilAttachment.storeAction = NVXStoreAction::MultisampleResolve;
            pipeline = newPipeline(formats);
        }
        if (ends == Ends::SpilledStores) useSpilledStoredTargets();
        const Ref<NVXRenderPipelineState> narrow = pipeline;
        for (uint32_t slot = 0; slot < 30; ++slot) vertexFunction.buffers.push_back({.index = slot});
        const Ref<NVXRenderPipelineState> wide = newPipeline(formats);
        vertexFunction.buffers.clear();
        ASSERT_TRUE(narrow && wide);
        for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
            const auto run = [&](bool splitsAtTheEnd) {
                return passEndOf(encodeLostWideDraws(kind, *narrow, *wide, buffers, splitsAtTheEnd));
            };
            bool endedAfterLostDraws = false;
            for (uint32_t entries = 1; entries <= 48; ++entries) {
                SCOPED_TRACE(testing::Message() << "ends " << static_cast<int>(ends) << ", kind "
                                                << static_cast<int>(kind) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const PassEnd given = run(false), splitAtTheEnd = run(true);
                EXPECT_EQ(given.lastRuns, splitAtTheEnd.lastRuns);
                EXPECT_EQ(given.resolveRuns, splitAtTheEnd.resolveRuns);
                endedAfterLostDraws |= ends == Ends::DepthResolve ? given.resolveRuns : given.lastRuns;
            }
            EXPECT_TRUE(endedAfterLostDraws);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// The same in a pass that names a visibility results buffer, with and without counter samples. Each command opens with
// the clear of the results, which lists the program memory that a draw lists anyway: at one length the opening fills
// the list exactly and refuses nothing, and a fresh command still holds work whose slots hold nothing. Where the draws
// that find no command lose the last one after an earlier command ran, the pass still ends in a fresh command that
// resolves and takes the end samples, as it does where a split follows the lost draws.
TEST_F(RenderPassTest, APassWithVisibilityResultsWhoseLastCommandIsLostAfterEarlierOnesRanEndsInAFreshCommand) {
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t slot = 0; slot < 30; ++slot) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    useResolvedMultisampledTarget(NVXPixelFormat::RGBA8Unorm);
    const Ref<NVXRenderPipelineState> narrow = pipeline;
    for (uint32_t slot = 0; slot < 30; ++slot) vertexFunction.buffers.push_back({.index = slot});
    const Ref<NVXRenderPipelineState> wide =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterSampleCount = 4; });
    vertexFunction.buffers.clear();
    ASSERT_TRUE(narrow && wide);
    pass.visibilityResultBuffer = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXCounterSampleBuffer> samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
    for (const bool sampled : {false, true}) {
        pass.sampleBufferAttachments[0] =
            sampled ? NVXRenderPassSampleBufferAttachment{samples, 1, 2, 3, 4} : NVXRenderPassSampleBufferAttachment{};
        for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
            // Whether the last render command runs, and the end samples of the last one that runs.
            const auto run = [&](bool splitsAtTheEnd) {
                const Submission submission = encodeLostWideDraws(kind, *narrow, *wide, buffers, splitsAtTheEnd);
                std::pair<uint32_t, uint32_t> ends{0, 0};
                for (const Command* command : renderCommands(submission))
                    if (!command->isSkipped)
                        ends = {command->body.at<uint32_t>(kVertexSample + 8),
                                command->body.at<uint32_t>(kFragmentSample + 8)};
                return std::pair(passEndOf(submission).lastRuns, ends);
            };
            bool endedAfterLostDraws = false;
            for (uint32_t entries = 1; entries <= 48; ++entries) {
                SCOPED_TRACE(testing::Message() << (sampled ? "sampled" : "no samples") << ", kind "
                                                << static_cast<int>(kind) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const auto given = run(false), splitAtTheEnd = run(true);
                EXPECT_EQ(given, splitAtTheEnd);
                endedAfterLostDraws |= given.first;
            }
            EXPECT_TRUE(endedAfterLostDraws);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// The same where the pass's last command is lost as it begins (its pool buffer is refused), on every kind of
// encoder: the resolve goes into the next command, which reloads the tiles that the first one stored.
TEST_F(RenderPassTest, APassWhoseLastCommandIsRefusedAsItBeginsResolvesInTheNextOne) {
    useResolvedMultisampledTarget(NVXPixelFormat::RGBA8Unorm);
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_NE(made.context, nullptr);
        drawWithThePipeline(made);
        DataBufferAllocator& allocator = made.context->common.allocator;
        const uint64_t left = allocator.bytesLeft(Pool::ContextState);
        ASSERT_GT(left, 16u);
        ASSERT_TRUE(allocator.reserve(Pool::ContextState, left - 16));
        (void)allocator.take(Pool::ContextState, left - 16);
        failPooledBuffer(1);
        if (made.encoder4) {
            made.encoder4->barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, {});
        } else {
            made.encoder->insertSplit();
        }
        failPooledBuffer(0);
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<bool> skipped;
        for (const Command* command : renderCommands(submission)) skipped.push_back(command->isSkipped);
        EXPECT_THAT(skipped, ElementsAre(false, true, false));
    }
}

// The same where the vertex stream gives out part way through the draws and every command begun for the rest is lost,
// on both generations and on the sampled encoder: where a command ran before the loss, the pass resolves, and stores
// its spilled targets, as it does after a split at the end.
TEST_F(RenderPassTest, APassLostAfterItsStreamGaveOutResolvesAndStoresInSoftwareOnEveryEncoder) {
    const NVXRenderPassDescriptor plainPass = pass;
    enum class Ends { ColourResolve, DepthResolve, SpilledStores };
    for (const Ends ends : {Ends::ColourResolve, Ends::DepthResolve, Ends::SpilledStores}) {
        pass = plainPass;
        if (ends == Ends::ColourResolve) useResolvedMultisampledTarget(NVXPixelFormat::RGBA8Unorm);
        if (ends == Ends::DepthResolve) useResolvedDepthOnlyTarget();
        if (ends == Ends::SpilledStores) useSpilledStoredTargets();
        for (const EncoderKind kind : kEncoderKinds)
            for (const bool sampled : {false, true}) {
                if (sampled && kind != EncoderKind::Plain) continue;
                const auto run = [&](uint64_t bytesFree, bool splitsAtTheEnd) {
                    narrowPoolClassBuffer(toUnderlying(Pool::VertexStream), bytesFree);
                    failPoolClassBuffer(toUnderlying(Pool::VertexStream), 2, 1000);
                    std::vector<uint8_t> ring(64 * 24);
                    EncoderOfKind made;
                    if (sampled) {
                        commandBuffer = device().newCommandQueue()->commandBuffer();
                        made.encoder =
                            commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 64});
                    } else {
                        made = beginEncoderOfKind(kind);
                    }
                    const auto encode = [&](auto& encoder) {
                        encoder.setRenderPipelineState(pipeline.get());
                        for (uint32_t draw = 0; draw < 40; ++draw)
                            encoder.drawPrimitives(NVXPrimitiveType::Triangle, draw, 3);
                        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                        if (splitsAtTheEnd) encoder.insertSplit();
                    };
                    testing::internal::CaptureStderr();
                    made.encoder4 ? encode(*made.encoder4) : encode(*made.encoder);
                    const Submission submission = endAndCommit(made);
                    (void)testing::internal::GetCapturedStderr();
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    const auto commands = renderCommands(submission);
                    const bool anyRan = std::ranges::any_of(commands, [](const Command* c) { return !c->isSkipped; });
                    const bool anyLost = std::ranges::any_of(commands, [](const Command* c) { return c->isSkipped; });
                    return std::tuple(passEndOf(submission), anyRan && anyLost);
                };
                size_t endedAfterLostDraws = 0;
                for (uint64_t bytesFree = 0; bytesFree <= 2048; bytesFree += 16) {
                    SCOPED_TRACE(testing::Message()
                                 << "ends " << static_cast<int>(ends) << ", kind " << static_cast<int>(kind)
                                 << (sampled ? ", sampled" : "") << ", free " << bytesFree);
                    const auto [given, ranAndLost] = run(bytesFree, false);
                    if (!ranAndLost) continue;
                    const PassEnd splitAtTheEnd = std::get<PassEnd>(run(bytesFree, true));
                    EXPECT_EQ(given.lastRuns, splitAtTheEnd.lastRuns);
                    EXPECT_EQ(given.resolveRuns, splitAtTheEnd.resolveRuns);
                    endedAfterLostDraws += ends == Ends::DepthResolve ? given.resolveRuns : given.lastRuns;
                }
                EXPECT_GT(endedAfterLostDraws, 0u) << static_cast<int>(ends) << static_cast<int>(kind) << sampled;
            }
    }
}

// Depth that a pass stores and resolves is resolved by a command of its own after the pass, from the samples that the
// pass's commands stored. Where the last command, and the fresh one begun for what only the last does, are both lost
// after an earlier command ran, the resolve command still follows and resolves what that command stored, on every kind
// of encoder; wherever no command of the pass runs, no resolve command runs either, also where the pass is sampled (its
// commands then list one entry more). The store is given with the pass or decided late.
TEST_F(RenderPassTest, ADepthResolveFollowsAPassWhoseLastCommandsAreLostAfterAnEarlierOneRan) {
    const NVXRenderPassDescriptor plainPass = pass;
    for (const bool decidedLate : {false, true}) {
        for (const bool sampled : {false, true}) {
            for (const EncoderKind kind : kEncoderKinds) {
                bool lostAfterOneRan = false;
                for (uint32_t entries = 1; entries <= 48; ++entries) {
                    SCOPED_TRACE(testing::Message()
                                 << (decidedLate ? "late" : "given") << (sampled ? ", sampled" : "") << ", kind "
                                 << static_cast<int>(kind) << ", " << entries << " entries");
                    pass = plainPass;
                    useResolvedDepthOnlyTarget();
                    if (sampled) (void)sampleThePassFromItsDescriptor();
                    if (decidedLate) pass.depthAttachment.storeAction = NVXStoreAction::Unknown;
                    shrinkResourceList(entries);
                    testing::internal::CaptureStderr();
                    EncoderOfKind made = beginEncoderOfKind(kind);
                    ASSERT_NE(made.context, nullptr);
                    const auto encode = [&](auto& encoder, auto split) {
                        encoder.setRenderPipelineState(pipeline.get());
                        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                        split(encoder);
                        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                        if (decidedLate) encoder.setDepthStoreAction(NVXStoreAction::StoreAndMultisampleResolve);
                    };
                    if (made.encoder4) {
                        encode(*made.encoder4, [](NVX4RenderCommandEncoder& e) {
                            e.barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, {});
                        });
                    } else {
                        encode(*made.encoder, [](NVXRenderCommandEncoder& e) { e.insertSplit(); });
                    }
                    const Submission submission = endAndCommit(made);
                    expectEachLossReportedAndTheMarkHandedOn({&submission, 1}, testing::internal::GetCapturedStderr());
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    const auto commands = renderCommands(submission);
                    ASSERT_FALSE(commands.empty());
                    const bool anyRan = std::ranges::any_of(commands, [](const Command* c) { return !c->isSkipped; });
                    lostAfterOneRan |= anyRan && commands.back()->isSkipped;
                    EXPECT_EQ(passEndOf(submission).resolveRuns, anyRan);
                }
                EXPECT_TRUE(lostAfterOneRan);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A pass into memoryless targets cannot be split cleanly. A colour resolve target that the full list refuses there
// fails its command quietly; the colour form with a flip and the depth form say so and split all the same.
TEST_F(RenderPassTest, AResolveTargetRefusedInAMemorylessPassFailsQuietlyOnlyInTheColourFormWithoutAFlip) {
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.rasterSampleCount = 4;
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    });
    ASSERT_TRUE(pipeline);
    const auto memoryless = [&](NVXPixelFormat format) {
        return device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DMultisample,
                                                  .pixelFormat = format,
                                                  .width = 256,
                                                  .height = 128,
                                                  .sampleCount = 4,
                                                  .resourceOptions = NVXResourceOptions::StorageModeMemoryless,
                                                  .usage = NVXTextureUsage::RenderTarget});
    };
    enum class Kind { Color, FlippedColor, Depth };
    for (const Kind kind : {Kind::Color, Kind::FlippedColor, Kind::Depth}) {
        SCOPED_TRACE(static_cast<int>(kind));
        bool refused = false;
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(std::to_string(entries) + " entries");
            const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
            const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
            pass.colorAttachments[0].texture = memoryless(NVXPixelFormat::RGBA8Unorm);
            pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
            pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
            pass.depthAttachment.texture = memoryless(NVXPixelFormat::Depth32Float);
            pass.depthAttachment.loadAction = NVXLoadAction::Clear;
            pass.depthAttachment.storeAction = NVXStoreAction::Unknown;
            shrinkResourceList(entries);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            ASSERT_TRUE(encoder->isMemorylessRender());
            int splits = 0;
            encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t) { ++splits; });
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
            encoder->setDepthStoreAction(NVXStoreAction::MultisampleResolve);
            const bool wasSkipped = contextOf(*encoder).isCommandSkipped();
            const int splitsBefore = splits;
            testing::internal::CaptureStderr();
            switch (kind) {
                case Kind::Color: encoder->setColorResolveTexture(color.resolved.get(), 0, 0, 0, 0); break;
                case Kind::FlippedColor: encoder->setColorResolveTexture(color.resolved.get(), 0, 0, 0, true, 0); break;
                case Kind::Depth: encoder->setDepthResolveTexture(depth.resolved.get(), 0, 0, 0); break;
            }
            const std::string said = testing::internal::GetCapturedStderr();
            const bool split = splits != splitsBefore;
            if (kind == Kind::Color) {
                EXPECT_EQ(said, "");
                EXPECT_FALSE(split);
                if (!wasSkipped && contextOf(*encoder).isCommandSkipped()) refused = true;
            } else {
                EXPECT_EQ(split, !said.empty());
                if (split) {
                    // A command that the list had already failed is reported as it ends, behind the split's line.
                    EXPECT_THAT(said, testing::StartsWith("Failed to satisfy render split.\n"));
                    refused = true;
                }
            }
            encoder->endEncoding();
            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
        }
        EXPECT_TRUE(refused) << "no list size made the list refuse the target";
    }
}

// A refusal that the pass weathers, a resource declared after its last draw with the list full, loses nothing: the
// command that stores the pass lists all that it reaches and runs with its draw.
TEST_F(RenderPassTest, ARefusalThatThePassWeathersLeavesTheStoringCommandToRun) {
    const auto encode = [&](NVXBuffer* declared) {
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (declared) encoder->useResource(declared, NVXResourceUsage::Read, NVXRenderStages::Fragment);
        encoder->endEncoding();
        return commit();
    };
    const Submission plain = encode(nullptr);
    const auto whole = renderCommands(plain);
    ASSERT_EQ(whole.size(), 1u);
    shrinkResourceList(static_cast<uint32_t>(whole[0]->resources.size()));
    const Ref<NVXBuffer> declared = device().newBufferWithLength(1 << 20, {});
    const Submission submission = encode(declared.get());
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_FALSE(commands[0]->isSkipped);
    EXPECT_EQ(commands[0]->stream.draws.size(), 1u);
    // The list did refuse it.
    EXPECT_FALSE(commands[0]->usageOf(declared->gpuAddress()).has_value());
}

// The depth and stencil resolve setters that take a flip ignore it: both forms list the same target the same way.
TEST_F(RenderPassTest, DepthAndStencilResolveTargetsIgnoreAFlip) {
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.rasterSampleCount = 4;
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Stencil8;
        descriptor.stencilAttachmentPixelFormat = NVXPixelFormat::Depth32Stencil8;
    });
    ASSERT_TRUE(pipeline);
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
    pass.colorAttachments[0].texture = color.samples;
    std::vector<uint32_t> usages[2];
    for (const bool flipped : {false, true}) {
        const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Stencil8, 256, 128);
        pass.depthAttachment.texture = depth.samples;
        pass.depthAttachment.storeAction = NVXStoreAction::Unknown;
        pass.stencilAttachment.texture = depth.samples;
        pass.stencilAttachment.storeAction = NVXStoreAction::Unknown;
        const ResolvedTarget stencil = newResolvedTarget(NVXPixelFormat::Depth32Stencil8, 256, 128);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setDepthStoreAction(NVXStoreAction::MultisampleResolve);
        encoder->setStencilStoreAction(NVXStoreAction::MultisampleResolve);
        if (flipped) {
            encoder->setDepthResolveTexture(depth.resolved.get(), 0, 0, 0, true);
            encoder->setStencilResolveTexture(stencil.resolved.get(), 0, 0, 0, true);
        } else {
            encoder->setDepthResolveTexture(depth.resolved.get(), 0, 0, 0);
            encoder->setStencilResolveTexture(stencil.resolved.get(), 0, 0, 0);
        }
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        for (const Ref<NVXTexture>& resolved : {depth.resolved, stencil.resolved}) {
            const std::optional<uint32_t> usage = commands[0]->usageOf(ZVKTexture::implOf(*resolved).gpuAddress);
            ASSERT_TRUE(usage.has_value()) << flipped;
            usages[flipped].push_back(*usage);
        }
    }
    EXPECT_EQ(usages[0], usages[1]);
}

// Late resolve targets: three slices of two levels, 128 x 128 at the top.
Ref<NVXTexture> newResolveTargets(NVXDevice& device, NVXPixelFormat format) {
    return device.newTextureWithDescriptor({.textureType = NVXTextureType::Type2DArray,
                                            .pixelFormat = format,
                                            .width = 128,
                                            .height = 128,
                                            .mipmapLevelCount = 2,
                                            .arrayLength = 3,
                                            .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                            .usage = NVXTextureUsage::RenderTarget});
}

// Depth and stencil resolve targets given during the pass are resolved into the slice and level that they name, and
// stencil into its own plane of a format that keeps it apart, headers included. A plane that is only resolved is
// written by the render command itself; one that is also stored is resolved by a command of its own.
TEST_F(RenderPassTest, LateDepthAndStencilResolvesReachTheirSliceLevelAndPlane) {
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.rasterSampleCount = 4;
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Stencil8;
        descriptor.stencilAttachmentPixelFormat = NVXPixelFormat::Depth32Stencil8;
    });
    ASSERT_TRUE(pipeline);
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 64, 64);
    const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Stencil8, 64, 64);
    const Ref<NVXTexture> targets = newResolveTargets(device(), NVXPixelFormat::Depth32Stencil8);
    ASSERT_TRUE(targets);
    const Texture& target = ZVKTexture::implOf(*targets);
    const uint64_t depthResolve = DepthStencilSurface::addressWord(target.getGPUVirtualAddress(1, 1, 0, 0));
    const uint64_t stencilResolve = DepthStencilSurface::addressWord(target.getGPUVirtualAddress(2, 1, 0, 1));
    ASSERT_NE(depthResolve, stencilResolve);
    // Its levels are compressed, so each resolve also writes the headers of its image.
    ASSERT_TRUE(target.hasCompressedLevels());
    const uint64_t depthHeaders = DepthStencilSurface::addressWord(target.getMetadataGPUVirtualAddress(1, 1, 0, 0));
    const uint64_t stencilHeaders = DepthStencilSurface::addressWord(target.getMetadataGPUVirtualAddress(2, 1, 0, 1));

    const struct {
        NVXStoreAction action;
        CommandKind resolvingKind;
    } rows[] = {{NVXStoreAction::MultisampleResolve, CommandKind::Render},
                {NVXStoreAction::StoreAndMultisampleResolve, CommandKind::FastRender}};
    for (const auto& row : rows) {
        SCOPED_TRACE(toUnderlying(row.action));
        pass = {};
        commandBuffer = nullptr;
        pass.colorAttachments[0].texture = color.samples;
        pass.depthAttachment.texture = depth.samples;
        pass.depthAttachment.storeAction = NVXStoreAction::Unknown;
        pass.stencilAttachment.texture = depth.samples;
        pass.stencilAttachment.storeAction = NVXStoreAction::Unknown;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setDepthStoreAction(row.action);
        encoder->setStencilStoreAction(row.action);
        encoder->setDepthResolveTexture(targets.get(), 1, 0, 1);
        encoder->setStencilResolveTexture(targets.get(), 2, 0, 1);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto resolving = std::find_if(
            submission.commands.begin(), submission.commands.end(),
            [&](const Command& command) { return command.depthStencil && command.depthStencil->depth.isStored; });
        ASSERT_NE(resolving, submission.commands.end());
        EXPECT_EQ(resolving->kind, row.resolvingKind);
        EXPECT_EQ(resolving->depthStencil->depth.storeBase, depthResolve);
        EXPECT_TRUE(resolving->depthStencil->stencil.isStored);
        EXPECT_EQ(resolving->depthStencil->stencil.storeBase, stencilResolve);
        EXPECT_EQ(resolving->depthStencil->depth.metadataStoreBase, depthHeaders);
        EXPECT_EQ(resolving->depthStencil->stencil.metadataStoreBase, stencilHeaders);
    }
}

// Stencil is resolved into a second plane only where the target's format keeps stencil apart there. A stencil-only
// format has one plane, and a two-plane colour format given as the target marks no stencil plane: each is resolved
// into plane 0 of the slice and level that it names.
TEST_F(RenderPassTest, ALateStencilResolveIntoAFormatWithoutAStencilPlaneReachesPlaneZero) {
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.rasterSampleCount = 4;
        descriptor.stencilAttachmentPixelFormat = NVXPixelFormat::Stencil8;
    });
    ASSERT_TRUE(pipeline);
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 64, 64);
    const ResolvedTarget stencil = newResolvedTarget(NVXPixelFormat::Stencil8, 64, 64);
    ASSERT_TRUE(stencil.samples && stencil.resolved);
    const struct {
        NVXPixelFormat format;
        uint32_t planes;
        uint64_t slice, level;
    } rows[] = {{NVXPixelFormat::Stencil8, 1, 2, 1}, {NVXPixelFormat::BGR10_XR_A8_2Plane, 2, 0, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(toUnderlying(row.format));
        const Ref<NVXTexture> targets =
            row.planes == 1
                ? newResolveTargets(device(), row.format)
                : device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                                     .pixelFormat = row.format,
                                                     .width = 64,
                                                     .height = 64,
                                                     .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                     .usage = NVXTextureUsage::RenderTarget});
        ASSERT_TRUE(targets);
        const Texture& target = ZVKTexture::implOf(*targets);
        ASSERT_EQ(target.format->planeCount, row.planes);
        const uint64_t stencilResolve =
            DepthStencilSurface::addressWord(target.getGPUVirtualAddress(row.slice, row.level, 0, 0));

        pass = {};
        commandBuffer = nullptr;
        pass.colorAttachments[0].texture = color.samples;
        pass.stencilAttachment.texture = stencil.samples;
        pass.stencilAttachment.storeAction = NVXStoreAction::Unknown;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setStencilStoreAction(NVXStoreAction::MultisampleResolve);
        encoder->setStencilResolveTexture(targets.get(), row.slice, 0, row.level);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto resolving = std::find_if(
            submission.commands.begin(), submission.commands.end(),
            [](const Command& command) { return command.depthStencil && command.depthStencil->stencil.isStored; });
        ASSERT_NE(resolving, submission.commands.end());
        EXPECT_EQ(resolving->depthStencil->stencil.storeBase, stencilResolve);
    }
}

// A store action given during a pass for depth or stencil, which the pass left open: each action is kept, and sets or
// clears the plane's bits of the store, discard and resolve masks. Only depth knows the custom sample store; stencil
// keeps it and does nothing more. A store of the plane's own kind reports its feature, all else the unused one.
TEST_F(RenderPassTest, LateDepthAndStencilStoreActionsFollowTheirTable) {
    using Store = NVXStoreAction;
    enum Bits : uint8_t { kNone = 0, kStores = 1, kResolves = 2, kUnchanged = 4 };
    const struct {
        bool stencil;
        Store action;
        uint8_t bits;
        bool reported;
    } cases[] = {
        {false, Store::Store, kStores, true},
        {false, Store::MultisampleResolve, kResolves, false},
        {false, Store::StoreAndMultisampleResolve, kStores | kResolves, false},
        {false, Store::CustomSampleDepthStore, kStores, true},
        {false, Store::Unknown, kUnchanged, false},
        {true, Store::Store, kStores, true},
        {true, Store::MultisampleResolve, kResolves, false},
        {true, Store::StoreAndMultisampleResolve, kStores | kResolves, false},
        {true, Store::CustomSampleDepthStore, kUnchanged, false},
        {true, Store::Unknown, kUnchanged, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stencil) + " " + std::to_string(toUnderlying(c.action)));
        const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
        const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Stencil8, 256, 128);
        pass.colorAttachments[0].texture = color.samples;
        pass.depthAttachment.texture = depth.samples;
        pass.depthAttachment.storeAction = Store::Unknown;
        pass.stencilAttachment.texture = depth.samples;
        pass.stencilAttachment.storeAction = Store::Unknown;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        RenderContext& context = contextOf(*encoder);
        const unsigned attachment = c.stencil ? kStencilAttachment : kDepthAttachment;
        const uint32_t bit = 1u << attachment;
        const AttachmentMasks before = context.framebuffer().masks();
        if (c.stencil) {
            encoder->setStencilStoreAction(c.action);
        } else {
            encoder->setDepthStoreAction(c.action);
        }
        const AttachmentMasks& after = context.framebuffer().masks();
        EXPECT_EQ(context.framebuffer().storeAction(attachment), c.action);
        if (c.bits & kUnchanged) {
            EXPECT_EQ(after.store & bit, before.store & bit);
            EXPECT_EQ(after.discard & bit, before.discard & bit);
            EXPECT_EQ(after.resolve & bit, before.resolve & bit);
        } else {
            EXPECT_EQ((after.store & bit) != 0, (c.bits & kStores) != 0);
            EXPECT_EQ(after.discard & bit, 0u);
            EXPECT_EQ((after.resolve & bit) != 0, (c.bits & kResolves) != 0);
        }
        const TelemetryFeature feature = c.stencil ? TelemetryFeature::StencilStore : TelemetryFeature::DepthStore;
        EXPECT_EQ(context.telemetryUsage.has(feature), c.reported);
        if (!c.reported) {
            EXPECT_TRUE(context.telemetryUsage.has(TelemetryFeature::None));
        }
        encoder->endEncoding();
        commit();
    }
}

// A store action for a plane whose store the pass gave at its begin changes nothing, and reports the unused feature.
TEST_F(RenderPassTest, AStoreActionForAPlaneWhoseStoreWasGivenChangesNothing) {
    const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
    pass.depthAttachment.texture = depth.samples;
    pass.depthAttachment.storeAction = NVXStoreAction::Store;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    const AttachmentMasks before = context.framebuffer().masks();
    encoder->setDepthStoreAction(NVXStoreAction::DontCare);
    const AttachmentMasks& after = context.framebuffer().masks();
    EXPECT_EQ(context.framebuffer().storeAction(kDepthAttachment), NVXStoreAction::Store);
    EXPECT_EQ(after.store, before.store);
    EXPECT_EQ(after.discard, before.discard);
    EXPECT_EQ(after.resolve, before.resolve);
    EXPECT_FALSE(context.telemetryUsage.has(TelemetryFeature::DepthStore));
    EXPECT_TRUE(context.telemetryUsage.has(TelemetryFeature::None));
    encoder->endEncoding();
    commit();
}

// The hint drops the depth load, unless a depth-stencil state of the pass has read depth already.
TEST_F(RenderPassTest, ADepthClearedHintKeepsTheLoadOfDepthThatThePassHasRead) {
    const NVXTextureDescriptor depth = passTarget(NVXPixelFormat::Depth32Float);
    pass.depthAttachment.texture = device().newTextureWithDescriptor(depth);
    pass.depthAttachment.loadAction = NVXLoadAction::Load;
    pass.depthAttachment.storeAction = NVXStoreAction::Store;
    constexpr uint32_t kDepthBit = 1u << 8;
    const struct {
        NVXCompareFunction compare;
        bool keepsLoad;
    } cases[] = {{NVXCompareFunction::Always, false}, {NVXCompareFunction::Less, true}};
    for (const auto& c : cases) {
        const Ref<NVXDepthStencilState> state =
            device().newDepthStencilStateWithDescriptor({.depthCompareFunction = c.compare});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setDepthStencilState(state.get());
        ASSERT_NE(contextOf(*encoder).framebuffer().masks().load & kDepthBit, 0u);
        encoder->setDepthCleared();
        EXPECT_EQ((contextOf(*encoder).framebuffer().masks().load & kDepthBit) != 0, c.keepsLoad)
            << static_cast<int>(c.compare);
        encoder->endEncoding();
        commit();
    }
}

TEST_F(RenderPassTest, BarriersBetweenVertexStagesAreWordsAndAfterFragmentWorkSplits) {
    constexpr size_t kBarrierCount = 0x234;
    // A device whose L2 caches are several and not coherent makes the barrier reach all of them.
    for (const auto& [member, word] :
         {std::pair{NVXFamilyMember::W9A, 0x21000960u}, {NVXFamilyMember::W9B, 0x2100097Cu}}) {
        SCOPED_TRACE(static_cast<int>(member));
        ASSERT_TRUE(createDevice(member));
        pass.colorAttachments[0].texture = device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA8Unorm));
        pipeline = newPipeline();
        commandBuffer = nullptr;
        std::vector<uint64_t> reasons;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t mask) { reasons.push_back(mask); });
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Vertex, NVXRenderStages::Vertex);
        encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Vertex, NVXRenderStages::Fragment);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->textureBarrier();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        EXPECT_THAT(reasons, ElementsAre(16u));
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        const auto barriers = commands[0]->stream.recordsOf(RecordKind::Barrier);
        ASSERT_EQ(barriers.size(), 1u);
        EXPECT_EQ(barriers[0].words.at(0), word);
        EXPECT_EQ(commands[0]->body.at<uint32_t>(kBarrierCount), 1u);
        EXPECT_EQ(commands[1]->body.at<uint32_t>(kBarrierCount), 0u);
        EXPECT_EQ(commands[0]->stream.draws.size(), 2u);
        EXPECT_EQ(commands[1]->stream.draws.size(), 1u);
    }
}

// What explicitly used resources and heaps are listed with: reads and writes of the vertex side (1, 2) and of the
// fragment side (4, 8), and 16 for a heap that the emulated object or mesh stages use.
TEST_F(RenderPassTest, UsedResourcesAndHeapsAreListedWithTheirStagesUsage) {
    using Usage = NVXResourceUsage;
    using Stages = NVXRenderStages;
    const struct {
        Usage usage;
        std::optional<Stages> stages;
        uint32_t expected;
    } resources[] = {{Usage::Write, Stages::Vertex | Stages::Fragment, 13},
                     {Usage::Read, Stages::Vertex, 1},
                     {Usage::Write, Stages::Vertex, 3},
                     {Usage::Write, Stages::Mesh, 3},
                     {Usage::Sample, Stages::Tile, 4},
                     {Usage::Write, Stages::Fragment, 12},
                     {Usage::Write, std::nullopt, 5}};
    for (const auto& c : resources) {
        SCOPED_TRACE(c.expected);
        const Ref<NVXBuffer> buffer = device().newBufferWithLength(1 << 20, {});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        if (c.stages) {
            encoder->useResource(buffer.get(), c.usage, *c.stages);
        } else {
            encoder->useResource(buffer.get(), c.usage);
        }
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_EQ(renderCommands(submission).at(0)->usageOf(buffer->gpuAddress()), c.expected);
    }
    const struct {
        std::optional<Stages> stages;
        uint32_t expected;
    } heaps[] = {{Stages::Object, 16}, {Stages::Vertex | Stages::Tile, 5}, {Stages::Fragment, 4}, {std::nullopt, 5}};
    for (const auto& c : heaps) {
        SCOPED_TRACE(c.expected);
        constexpr auto kShared = NVXResourceOptions::StorageModeShared;
        const Ref<NVXHeap> heap = device().newHeapWithDescriptor({.size = 1 << 20, .resourceOptions = kShared});
        const Ref<NVXBuffer> placed = heap->newBufferWithLength(4096, kShared);
        ASSERT_TRUE(placed);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        if (c.stages) {
            encoder->useHeap(heap.get(), *c.stages);
        } else {
            encoder->useHeap(heap.get());
        }
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_EQ(renderCommands(submission).at(0)->usageOf(placed->gpuAddress()), c.expected);
    }
}

TEST_F(RenderPassTest, FenceWaitsGoWithTheFirstCommandAndUpdatesWithEvery) {
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->waitForFence(waited.get(), NVXRenderStages::Vertex);
    encoder->updateFence(updated.get(), NVXRenderStages::Fragment);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    const uint16_t waitIndex = static_cast<KervoNuvraFence&>(*waited)._fenceIndex;
    const uint16_t updateIndex = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    EXPECT_THAT(commands[0]->fences.waitsBeforeFirst, ElementsAre(waitIndex));
    EXPECT_TRUE(commands[1]->fences.waitsBeforeFirst.empty());
    for (const Command* command : commands) {
        EXPECT_THAT(command->fences.updatesAfterSecond, ElementsAre(updateIndex));
        EXPECT_TRUE(command->fences.updatesAfterFirst.empty());
    }
}

// A pass that samples counters at the start and the end of its vertex and fragment work.
class CounterSampleTest : public RenderPassFixture {
protected:
    CounterSampleTest() {
        samples = sampleThePassFromItsDescriptor();
        EXPECT_TRUE(samples);
    }

    Ref<NVXCounterSampleBuffer> samples;
};

TEST_F(CounterSampleTest, CounterSamplesStartWithThePassAndEndWithEachCommand) {
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const Ref<NVXBuffer> backing = contextOf(*encoder).counterSampling.sampleBuffer;
    ASSERT_TRUE(backing);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    const auto samplesOf = [](const Command& command, size_t offset) {
        return std::array{command.body.at<uint32_t>(offset + 4), command.body.at<uint32_t>(offset + 8)};
    };
    EXPECT_EQ(samplesOf(*commands[0], kVertexSample), (std::array<uint32_t, 2>{0, 1}));
    EXPECT_EQ(samplesOf(*commands[0], kFragmentSample), (std::array<uint32_t, 2>{2, 3}));
    EXPECT_EQ(samplesOf(*commands[1], kVertexSample), (std::array<uint32_t, 2>{0xFFFFFFFF, 1}));
    EXPECT_EQ(samplesOf(*commands[1], kFragmentSample), (std::array<uint32_t, 2>{0xFFFFFFFF, 3}));
    for (const Command* command : commands) {
        EXPECT_NE(command->body.at<uint32_t>(kVertexSample), 0xFFFFFFFFu);
        EXPECT_EQ(command->usageOf(backing->gpuAddress()), 277u);
    }
}

// A command whose fence table finds no room is skipped: the start of the pass's samples goes on to the next command.
TEST_F(CounterSampleTest, TheCounterSamplesOfACommandWhoseFenceTableFindsNoRoomGoToTheNext) {
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
    const Ref<NVXFence> waited = device().newFence();
    const auto samplesOf = [](const Command& command, size_t offset) {
        return std::array{command.body.at<uint32_t>(offset + 4), command.body.at<uint32_t>(offset + 8)};
    };
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->waitForFence(waited.get(), NVXRenderStages::Vertex);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (refused) failAllocation(1, 2);
        encoder->insertSplit();
        failAllocation(0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0]->isSkipped, refused);
        const Command& first = *commands[refused ? 1 : 0];
        EXPECT_FALSE(first.isSkipped);
        EXPECT_EQ(samplesOf(first, kVertexSample), (std::array<uint32_t, 2>{0, 1}));
        EXPECT_EQ(samplesOf(first, kFragmentSample), (std::array<uint32_t, 2>{2, 3}));
    }
}

// Whatever size the kernel's resource list has, a command that the GPU runs with counter samples lists their buffer.
TEST_F(CounterSampleTest, EveryListSizeListsTheCounterSamplesWithTheCommandsThatTakeThem) {
    constexpr size_t kVertexSample = 0x24C;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        shrinkResourceList(entries);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        const Ref<NVXBuffer> backing = contextOf(*encoder).counterSampling.sampleBuffer;
        ASSERT_TRUE(backing);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->insertSplit();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped || command->body.at<uint32_t>(kVertexSample) == 0xFFFFFFFF) continue;
            EXPECT_TRUE(command->usageOf(backing->gpuAddress()).has_value());
        }
    }
}

TEST_F(RenderPassTest, ToolsChooseTheSampleLocationsOfAPass) {
    constexpr size_t kVertexSample = 0x24C;
    constexpr uint64_t kNone = 0xFFFFFFFF;
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    ASSERT_TRUE(samples);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(nullptr, 0, 1, 2, 3));
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), kNone, kNone, kNone, kNone));
    EXPECT_FALSE(
        encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), (uint64_t{1} << 32) + 1, kNone, kNone, kNone));
    EXPECT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 5, 9, kNone, kNone));
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    // The index beyond the buffer has been reported, and dropped.
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->body.at<uint32_t>(kVertexSample + 4), 5u);
    EXPECT_EQ(commands[0]->body.at<uint32_t>(kVertexSample + 8), 0xFFFFFFFFu);
}

// Whatever size the kernel's resource list has, a pass that counts visibility results and splits, on its own and at
// the application's request, runs no command with memory that it does not list: the results that its draws count into
// and that its clear resets, the buffers of its draws, its index and argument buffers.
TEST_F(RenderPassTest, EveryListSizeListsWhatEachCommandUses) {
    const Ref<NVXRenderPipelineState> second = newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
        NVXFunctionDescription fragment = fragmentFunction, vertex = vertexFunction;
        fragment.name = "reads";
        fragment.buffers = {{.index = 0}};
        vertex.name = "reads";
        vertex.buffers = {{.index = 0}, {.index = 1}};
        descriptor.vertexFunction = newFunction(vertex);
        descriptor.fragmentFunction = newFunction(fragment);
    });
    ASSERT_TRUE(second);
    // Each large enough to be an allocation of its own.
    std::vector<Ref<NVXBuffer>> buffers;
    for (int index = 0; index < 20; ++index) buffers.push_back(device().newBufferWithLength(1 << 20, {}));
    const Ref<NVXBuffer> results = device().newBufferWithLength(1 << 20, {});
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        shrinkResourceList(entries);
        pass.visibilityResultBuffer = results;
        pass.visibilityResultType = NVXVisibilityResultType::Reset;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setRenderPipelineState(second.get());
        for (int draw = 0; draw < 6; ++draw) {
            encoder->setVertexBuffer(buffers[draw].get(), 0, 0);
            encoder->setVertexBuffer(buffers[draw + 6].get(), 0, 1);
            encoder->setFragmentBuffer(buffers[draw + 12].get(), 0, 0);
            encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8 * draw);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (draw == 2) encoder->insertSplit();
            if (draw == 3)
                encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Fragment,
                                                NVXRenderStages::Vertex);
        }
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, buffers[18].get(), 0, 1);
        encoder->drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, buffers[19].get(), 0);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
    }
}

}  // namespace

namespace {

// Applications linked before the SDK that says so are told nothing when they sample counters at a draw point.
TEST_F(RenderPassTest, SampledCountersAreReportedOnlyToApplicationsOfNewerSDKs) {
    const uint32_t linked = Platform::settings().sdkVersion;
    for (const auto& [sdk, reports] : {std::pair{0xA0000u, 0u}, std::pair{0xA1000u, 1u}}) {
        SCOPED_TRACE(sdk);
        Platform::settings().sdkVersion = sdk;
        Platform::startRecordingEvents();
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->sampleCountersInBuffer(nullptr, 0, true);
        encoder->endEncoding();
        commit();
        const auto failures = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(failures.size(), reports);
        if (reports) {
            EXPECT_EQ(failures[0].message,
                      "NVXRenderCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this "
                      "device");
        }
    }
    Platform::settings().sdkVersion = linked;
}

// The form of one sample range belongs to other encoders: a render encoder points to its own and refuses it.
TEST_F(RenderPassTest, TheCounterLocationOfOneRangeIsNotTakenByARenderEncoder) {
    const Ref<NVXCounterSampleBuffer> samples;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    try {
        encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 0, 1, false);
        ADD_FAILURE() << "no exception";
    } catch (const NVXException& exception) {
        EXPECT_EQ(exception.name(), "NVXInvalidArgumentException");
        EXPECT_THAT(exception.reason(), testing::HasSubstr("unrecognized selector"));
    }
    encoder->endEncoding();
    commit();
}

// A residency set that an encoder uses is one entry, with usage 21, in the kernel list of each command that holds the
// encoder's work, after a split too. The kernel keeps what the set holds resident for those commands alone, so a later
// pass of the same command buffer that did not use the set cannot reach it.
TEST_F(RenderPassTest, AUsedResidencySetIsListedOnceInEachCommandOfItsEncoder) {
    const Ref<NVXBuffer> data = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXResidencySet> set = device().newResidencySetWithDescriptor({}, nullptr);
    set->addAllocation(data.get());
    set->commit();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->useResidencySet(set.get());
    NVXResidencySet* const sets[] = {set.get(), nullptr, set.get()};
    encoder->useResidencySets(sets);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Ref<NVXRenderCommandEncoder> next = begin();
    next->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    next->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_TRUE(submission.raw.residencySets.empty());
    std::vector<std::vector<uint32_t>> usages;
    std::vector<bool> reached;
    for (const Command* command : renderCommands(submission)) {
        usages.push_back(command->usagesOf(*set));
        reached.push_back(submission.reaches(*command, data->gpuAddress()));
    }
    EXPECT_EQ(usages, (std::vector<std::vector<uint32_t>>{{21}, {21}, {}}));
    EXPECT_THAT(reached, ElementsAre(true, true, false));
}

// Each set takes one entry of the list, however many an encoder uses. Where the list cannot hold them all beside what
// the draw needs, the draw's command is split and, if it still cannot, skipped, as for any resource: no command runs a
// draw without every set that was used before it.
TEST_F(RenderPassTest, EveryResidencySetUsedBeforeADrawIsListedInItsCommandOrTheCommandIsSkipped) {
    constexpr size_t kSets = 40;
    std::vector<Ref<NVXBuffer>> buffers;
    std::vector<Ref<NVXResidencySet>> sets;
    for (size_t index = 0; index < kSets; ++index) {
        buffers.push_back(device().newBufferWithLength(1 << 16, {}));
        sets.push_back(device().newResidencySetWithDescriptor({}, nullptr));
        sets.back()->addAllocation(buffers.back().get());
        sets.back()->commit();
    }
    for (const uint32_t entries : {8u, 48u, 64u, 16384u}) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        for (size_t index = 0; index < kSets; index += 8) {
            std::vector<NVXResidencySet*> some;
            for (size_t set = index; set < index + 8; ++set) some.push_back(sets[set].get());
            encoder->useResidencySets(some);
        }
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        const Submission submission = commit();
        size_t drawsRun = 0;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped || command->stream.draws.empty()) continue;
            ++drawsRun;
            for (size_t index = 0; index < kSets; ++index) {
                EXPECT_EQ(command->usagesOf(*sets[index]), std::vector<uint32_t>{21}) << index;
                EXPECT_TRUE(submission.reaches(*command, buffers[index]->gpuAddress())) << index;
            }
        }
        if (entries >= 64) {
            EXPECT_EQ(drawsRun, 1u);
        }
        if (drawsRun == 0) {
            const std::vector<const Command*> commands = renderCommands(submission);
            EXPECT_TRUE(std::ranges::any_of(commands, &Command::isSkipped))
                << "the draw was dropped from a command that runs";
        }
    }
}

}  // namespace

namespace ZVK {
namespace {

// Inline bytes longer than any buffer of their pool are refused as a refused pool buffer is: the command the refusal
// moves to is skipped, and the draws before the call are kept, whichever stage asks.
TEST_F(RenderPassTest, BytesLongerThanAPoolBufferKeepTheDrawsBefore) {
    std::vector<uint8_t> bytes(uint64_t{1} << 24, 7);
    for (const bool vertex : {true, false}) {
        SCOPED_TRACE(vertex);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (vertex) {
            encoder->setVertexBytes(bytes.data(), bytes.size(), 0);
        } else {
            encoder->setFragmentBytes(bytes.data(), bytes.size(), 0);
        }
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_FALSE(commands.empty());
        EXPECT_TRUE(commands[0]->isFirst);
        ASSERT_EQ(commands[0]->stream.draws.size(), 1u);
        EXPECT_EQ(commands[0]->stream.draws[0].count, 3u);
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Sixteen scissors per draw, changed at every draw, fill a command's scissor array up to its buffer's end: the pass
// then goes on in a further command, and no draw is lost.
TEST_F(RenderPassTest, ScissorArraysThatFillTheirBufferGoOnInTheNextCommand) {
    constexpr uint32_t kDraws = 4200;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setViewports(std::vector<NVXViewport>(16, NVXViewport{0, 0, 64, 64, 0, 1}));
    for (uint32_t i = 0; i < kDraws; ++i) {
        encoder->setScissorRects(std::vector<NVXScissorRect>(16, NVXScissorRect{0, 0, 8 + (i % 50), 8}));
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    }
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_GE(commands.size(), 2u);
    size_t draws = 0;
    for (const Command* command : commands) {
        EXPECT_FALSE(command->isSkipped);
        draws += command->stream.draws.size();
    }
    EXPECT_EQ(draws, kDraws);
}

// The kernel passes over a skipped command: a barrier that it would have carried must reach the command that runs the
// first draw after it.
TEST_F(RenderPassTest, TheBarrierOfASkippedCommandReachesOneThatRuns) {
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 20; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            failPooledBuffer(nth, count);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->barrierAfterQueueStages(NVXStages::All, NVXStages::All);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
            const Submission submission = commit();
            failPooledBuffer(0);
            EXPECT_TRUE(Testing::barrierReachesFirstWork(
                submission, [](const Command& command) { return !command.stream.draws.empty(); }));
        }
    }
}

// Depth that is both stored and resolved takes a command of its own after the pass, which alone carries the fragment
// updates: when it is skipped, they must still reach a command that runs, or the failure is told.
TEST_F(RenderPassTest, TheFragmentUpdatesOfASkippedResolveCommandReachOneThatRuns) {
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t u = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    bool resolveSkipped = false;
    for (const uint64_t count : {1, 2, 3, 4}) {
        for (uint64_t nth = 1; nth <= 6; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocations " << nth << "+" << count);
            useResolvedDepthOnlyTarget();
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->updateFence(updated.get(), NVXRenderStages::Fragment);
            failAllocation(nth, count);
            testing::internal::CaptureStderr();
            encoder->endEncoding();
            const Submission submission = commit();
            const bool told = testing::internal::GetCapturedStderr().find(
                                  "Could not place 1 fences of a render encoder") != std::string::npos;
            failAllocation(0);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_GE(submission.commands.size(), 2u);
            ASSERT_EQ(submission.commands[1].kind, CommandKind::FastRender);
            resolveSkipped |= submission.commands[1].isSkipped && !submission.commands[0].isSkipped;
            bool updateRuns = false;
            for (const Command& command : submission.commands) {
                if (command.isSkipped) continue;
                updateRuns |= updatesOf(command, u) != 0;
            }
            EXPECT_NE(updateRuns, told);
        }
    }
    EXPECT_TRUE(resolveSkipped);
}

// A resolve command after the pass that a list shrunk after the draw fails is skipped and said to be, once, as every
// skipped command is; one that runs is not.
TEST_F(RenderPassTest, AResolveCommandThatTheFullListFailsIsReported) {
    constexpr std::string_view kReport = "*** a render command could not hold all of its work; the command is skipped";
    bool resolveSkipped = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        // The pass begins with the whole list: one that the last setting left short would lose its first command as it
        // begins, which holds nothing and is passed over without a word when the draw moves on.
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        useResolvedDepthOnlyTarget();
        testing::internal::CaptureStderr();
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        shrinkResourceList(entries);
        encoder->endEncoding();
        const Submission submission = commit();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t reports = 0;
        for (size_t at = said.find(kReport); at != std::string::npos; at = said.find(kReport, at + 1)) ++reports;
        size_t skipped = 0;
        bool renderRuns = false;
        for (const Command& command : submission.commands) {
            skipped += command.isSkipped ? 1 : 0;
            renderRuns |= command.kind == CommandKind::Render && !command.isSkipped;
        }
        EXPECT_EQ(reports, skipped) << said;
        for (const Command& command : submission.commands)
            resolveSkipped |= renderRuns && command.kind == CommandKind::FastRender && command.isSkipped;
    }
    EXPECT_TRUE(resolveSkipped);
}

// The pass's command that runs takes its waits; when only the resolve command after it is skipped, the command that
// then carries the fragment updates must not wait on them again. The pass's own table nearly fills the sideband's
// first growth, so that the resolve command's table needs more, which is refused.
TEST_F(RenderPassTest, TheFenceCommandAfterASkippedResolveCommandWaitsOnNothingThePassTook) {
    const Ref<NVXFence> updated = device().newFence(), waited = device().newFence();
    const auto indexOf = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    const uint16_t u = indexOf(updated), w = indexOf(waited);
    std::vector<Ref<NVXFence>> filler;
    for (int i = 0; i < 495; ++i) filler.push_back(device().newFence());
    bool resolveSkipped = false;
    for (const uint64_t count : {1, 2}) {
        for (uint64_t nth = 1; nth <= 3; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocations " << nth << "+" << count);
            useResolvedDepthOnlyTarget();
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->waitForFence(waited.get(), NVXRenderStages::Vertex);
            for (const Ref<NVXFence>& fence : filler) encoder->waitForFence(fence.get(), NVXRenderStages::Fragment);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->updateFence(updated.get(), NVXRenderStages::Fragment);
            failAllocation(nth, count);
            testing::internal::CaptureStderr();
            encoder->endEncoding();
            const Submission submission = commit();
            const std::string told = testing::internal::GetCapturedStderr();
            failAllocation(0);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_GE(submission.commands.size(), 2u);
            resolveSkipped |= submission.commands[1].isSkipped && !submission.commands[0].isSkipped;
            int64_t waitsRun = 0, fillersRun = 0, updatesRun = 0;
            for (const Command& command : submission.commands) {
                if (command.isSkipped) continue;
                const FenceTable& fences = command.fences;
                for (const auto* list : {&fences.waitsBeforeFirst, &fences.waitsBeforeSecond}) {
                    waitsRun += std::ranges::count(*list, w);
                    fillersRun += std::ranges::count(*list, indexOf(filler.front()));
                }
                updatesRun += updatesOf(command, u);
            }
            EXPECT_EQ(waitsRun, 1);
            EXPECT_EQ(fillersRun, 1);
            // Only the update is left to place, and a refused table says so.
            EXPECT_EQ(updatesRun == 0, told.find("Could not place 1 fences of a render encoder") != std::string::npos);
        }
    }
    EXPECT_TRUE(resolveSkipped);
}

// A resolved pass leaves its fragment updates to the resolve command after it. When the pass's own last command is
// skipped, that command must not update them before a command that runs has waited for the pass's waits, and no
// update is lost untold.
TEST_F(RenderPassTest, NoUpdateOfAResolvedPassWhoseLastCommandIsSkippedRunsBeforeItsWaits) {
    const auto [waited, vertexUpdated, fragmentUpdated, w, v, f] = newStageFences();
    size_t renderSkipped = 0;
    for (const bool atCommit : {true, false}) {
        for (const uint64_t count : {1, 2, 3}) {
            for (uint64_t nth = 1; nth <= 8; ++nth) {
                SCOPED_TRACE(testing::Message()
                             << (atCommit ? "allocations " : "pool buffers ") << nth << "+" << count);
                useResolvedDepthOnlyTarget();
                if (!atCommit) failPooledBuffer(nth, count);
                const Ref<NVXRenderCommandEncoder> encoder = begin();
                encoder->waitForFence(waited.get(), NVXRenderStages::Vertex);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder->updateFence(vertexUpdated.get(), NVXRenderStages::Vertex);
                encoder->updateFence(fragmentUpdated.get(), NVXRenderStages::Fragment);
                if (atCommit) failAllocation(nth, count);
                testing::internal::CaptureStderr();
                encoder->endEncoding();
                const Submission submission = commit();
                const std::string told = testing::internal::GetCapturedStderr();
                failAllocation(0);
                failPooledBuffer(0);
                renderSkipped += expectUpdatesAfterWaitsOrTold(submission, told, w, v, f);
            }
        }
    }
    EXPECT_GT(renderSkipped, 0u);
}

// A command buffer that renders nothing passes over the resolve command, which was to carry the fragment updates: the
// pass's command, which still runs its fences, carries them then.
TEST_F(RenderPassTest, ACommandBufferThatRendersNothingStillUpdatesTheFencesOfAResolvedPass) {
    const Ref<NVXFence> vertexUpdated = device().newFence(), fragmentUpdated = device().newFence();
    const auto indexOf = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "renders nothing" : "renders");
        useResolvedDepthOnlyTarget();
        commandBuffer = device().newCommandQueue()->commandBuffer();
        static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer).setSkipRender(skip);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->updateFence(vertexUpdated.get(), NVXRenderStages::Vertex);
        encoder->updateFence(fragmentUpdated.get(), NVXRenderStages::Fragment);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::set<uint16_t> run;
        for (const auto& [fence, afterWait] : updatesInOrder(submission, 0)) run.insert(fence);
        EXPECT_THAT(run, testing::UnorderedElementsAre(indexOf(vertexUpdated), indexOf(fragmentUpdated)));
    }
}

// A pass whose last command is skipped (its fence table finds no room, or a pool refuses it) must still release its
// waiters: each stage's update, and the waits before it, reach a command that runs.
TEST_F(RenderPassTest, TheFencesOfASkippedLastCommandReachOneThatRuns) {
    const auto [waited, vertexUpdated, fragmentUpdated, w, v, f] = newStageFences();
    for (const bool atCommit : {true, false}) {
        for (const uint64_t count : {1, 2, 3}) {
            for (uint64_t nth = 1; nth <= 6; ++nth) {
                SCOPED_TRACE(testing::Message()
                             << (atCommit ? "allocations " : "pool buffers ") << nth << "+" << count);
                if (!atCommit) failPooledBuffer(nth, count);
                const Ref<NVXRenderCommandEncoder> encoder = begin();
                encoder->waitForFence(waited.get(), NVXRenderStages::Vertex);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder->updateFence(vertexUpdated.get(), NVXRenderStages::Vertex);
                encoder->updateFence(fragmentUpdated.get(), NVXRenderStages::Fragment);
                if (atCommit) failAllocation(nth, count);
                encoder->endEncoding();
                const Submission submission = commit();
                failAllocation(0);
                failPooledBuffer(0);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                if (std::ranges::none_of(submission.commands, &Command::isSkipped)) continue;
                const std::set<uint16_t> updates = updatesAfterWaits(submission, w);
                EXPECT_TRUE(updates.contains(v));
                EXPECT_TRUE(updates.contains(f));
            }
        }
    }
}

// The command that carries the fences of a sampled encoder's skipped last command is that encoder's command too.
TEST_F(RenderPassTest, TheFenceCommandOfASampledEncoderIsMarkedSampled) {
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    size_t fenceCommandsRun = 0;
    for (const bool atCommit : {true, false}) {
        for (const uint64_t count : {1, 2, 3}) {
            for (uint64_t nth = 1; nth <= 6; ++nth) {
                SCOPED_TRACE(testing::Message()
                             << (atCommit ? "allocations " : "pool buffers ") << nth << "+" << count);
                commandBuffer = device().newCommandQueue()->commandBuffer();
                std::vector<uint8_t> ring(8 * 24);
                if (!atCommit) failPooledBuffer(nth, count);
                const Ref<NVXRenderCommandEncoder> encoder =
                    commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 8});
                ASSERT_TRUE(encoder);
                encoder->setRenderPipelineState(pipeline.get());
                encoder->waitForFence(waited.get(), NVXRenderStages::Vertex);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder->updateFence(updated.get(), NVXRenderStages::Fragment);
                if (atCommit) failAllocation(nth, count);
                encoder->endEncoding();
                const Submission submission = commit();
                failAllocation(0);
                failPooledBuffer(0);
                for (const Command& command : submission.commands) {
                    if (command.isSkipped || command.kind != CommandKind::Compute) continue;
                    ++fenceCommandsRun;
                    EXPECT_EQ(command.body.at<EncoderIdentityRec>(offsetof(ZVKComputeCommandRec, encoder)).sampled, 1);
                }
            }
        }
    }
    EXPECT_GT(fenceCommandsRun, 0u);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A pass whose framebuffer restarts strips restarts exactly the strip types, whatever the encoder's setting; any other
// pass follows the setting. A 16-bit restart index is cut to the largest 16-bit index.
TEST_F(RenderPassTest, RestartFollowsTheStripFlagOrElseTheEncodersSetting) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    struct Case {
        bool nativeConventions, enabled;
        NVXPrimitiveType type;
        NVXIndexType indexType;
        std::optional<uint32_t> restart;
    };
    constexpr uint32_t kIndex = 0x12345;
    const Case cases[] = {
        {false, false, NVXPrimitiveType::TriangleStrip, NVXIndexType::UInt32, kIndex},
        {false, false, NVXPrimitiveType::LineStrip, NVXIndexType::UInt16, 0xFFFF},
        {false, true, NVXPrimitiveType::Triangle, NVXIndexType::UInt32, std::nullopt},
        {true, true, NVXPrimitiveType::Triangle, NVXIndexType::UInt16, 0xFFFF},
        {true, false, NVXPrimitiveType::TriangleStrip, NVXIndexType::UInt32, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.nativeConventions << test.enabled << toUnderlying(test.type));
        pass.nativeSamplePositions = test.nativeConventions;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setPrimitiveRestartEnabled(test.enabled, kIndex);
        encoder->drawIndexedPrimitives(test.type, 6, test.indexType, indices.get(), 0);
        encoder->drawIndexedPrimitives(test.type, test.indexType, indices.get(), 0, arguments.get(), 0);
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        const std::vector<Draw>& draws = commands[0]->stream.draws;
        ASSERT_EQ(draws.size(), 2u);
        for (const Draw& draw : draws) EXPECT_EQ(draw.restartIndex, test.restart) << toUnderlying(draw.kind);
    }
}

// A vertex program that reads the per-draw values finds them in a record of the shader data, or, for indirect draws,
// in the argument record itself.
TEST_F(RenderPassTest, DrawValuesComeFromTheirRecordOrTheIndirectArguments) {
    vertexFunction.name = "reads";
    vertexFunction.buffers = {{RenderSlot::kBaseVertex}, {RenderSlot::kBaseInstance}, {RenderSlot::kBaseInstanceValue}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    const uint64_t argumentAddress = arguments->gpuAddress() + 16;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    const auto slots = [&] {
        const auto& buffers = context.vertexDriver.buffers;
        return std::array<uint64_t, 3>{buffers.address(RenderSlot::kBaseVertex),
                                       buffers.address(RenderSlot::kBaseInstance),
                                       buffers.address(RenderSlot::kBaseInstanceValue)};
    };
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 9, 3, 2, 7);
    const auto direct = slots();
    encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0, 1, -5, 11);
    const auto indexed = slots();
    encoder->drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), 16);
    const auto indirect = slots();
    encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, NVXIndexType::UInt16, indices.get(), 0, arguments.get(),
                                   16);
    const auto indexedIndirect = slots();
    encoder->endEncoding();

    const Submission submission = commit();
    ASSERT_EQ(renderCommands(submission).size(), 1u);
    EXPECT_EQ(direct[1], direct[0] + 4);
    EXPECT_EQ(submission.read(direct[0], 8).at<uint32_t>(0), 9u);
    EXPECT_EQ(submission.read(direct[0], 8).at<uint32_t>(4), 7u);
    EXPECT_EQ(direct[2], 7u);
    EXPECT_EQ(indexed[1], indexed[0] + 4);
    EXPECT_EQ(submission.read(indexed[0], 8).at<int32_t>(0), -5);
    EXPECT_EQ(submission.read(indexed[0], 8).at<uint32_t>(4), 11u);
    EXPECT_EQ(indexed[2], 11u);
    EXPECT_EQ(indirect[0], argumentAddress + 8);
    EXPECT_EQ(indirect[1], argumentAddress + 12);
    EXPECT_EQ(indexedIndirect[0], argumentAddress + 12);
    EXPECT_EQ(indexedIndirect[1], argumentAddress + 16);
}

// Applications of the handheld platform linked before SDK 11.0 draw without a base vertex: a direct draw's first vertex
// does not reach its vertex program as the base vertex, and an indirect draw points the program at a zero word in
// place of its arguments' first vertex.
TEST_F(RenderPassTest, ApplicationsLinkedBeforeBaseVerticesReadZeroForIt) {
    readTheDrawValues();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    const uint64_t argumentAddress = arguments->gpuAddress() + 16;
    auto& settings = const_cast<DeviceSettings&>(W9X::Device::of(device()).settings());
    const DeviceSettings kept = settings;
    for (const auto& [sdk, hasBaseVertex] : {std::pair{0xA0000u, false}, std::pair{0xB0000u, true}}) {
        SCOPED_TRACE(sdk);
        settings.isHandheld = true;
        settings.linkedSDKVersion = sdk;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        settings = kept;
        const auto& buffers = contextOf(*encoder).vertexDriver.buffers;
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 9, 3, 2, 7);
        const uint64_t direct = buffers.address(RenderSlot::kBaseVertex);
        encoder->drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), 16);
        const uint64_t indirect = buffers.address(RenderSlot::kBaseVertex);
        const uint64_t indirectInstance = buffers.address(RenderSlot::kBaseInstance);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(renderCommands(submission).size(), 1u);
        EXPECT_EQ(submission.read(direct, 8).at<uint32_t>(0), hasBaseVertex ? 9u : 0u);
        EXPECT_EQ(submission.read(direct, 8).at<uint32_t>(4), 7u);
        EXPECT_EQ(indirectInstance, argumentAddress + 12);
        if (hasBaseVertex) {
            EXPECT_EQ(indirect, argumentAddress + 8);
        } else {
            EXPECT_FALSE(arguments->gpuAddress() <= indirect && indirect < arguments->gpuAddress() + 64);
            EXPECT_EQ(submission.read(indirect, 4).at<uint32_t>(0), 0u);
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// The draw values of a draw whose shader data is full, and whose list takes no buffer for more, reach the command that
// the split begins, listed there, for each kind of direct draw.
TEST_F(RenderPassTest, DrawValuesThatFindNoRoomAreWrittenInTheNextCommand) {
    readTheDrawValues();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        RenderContext& context = contextOf(*encoder);
        useUpThePool(context, Pool::ShaderData);
        fillTheListUntilASplit(context);
        if (indexed) {
            encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0, 1,
                                           0x3C, 0x5A);
        } else {
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0x3C, 3, 1, 0x5A);
        }
        const uint64_t record = context.vertexDriver.buffers.address(RenderSlot::kBaseVertex);
        encoder->endEncoding();

        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_TRUE(commands[0]->stream.draws.empty());
        ASSERT_EQ(commands[1]->stream.draws.size(), 1u);
        EXPECT_FALSE(commands[1]->isSkipped);
        EXPECT_EQ(submission.read(record, 8).at<uint32_t>(0), 0x3Cu);
        EXPECT_EQ(submission.read(record, 8).at<uint32_t>(4), 0x5Au);
        const std::vector<HxListedResource>& listed = commands[1]->resources;
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const HxListedResource& entry) {
            const uint64_t start = entry.allocation->gpuAddress();
            return start <= record && record < start + entry.allocation->size();
        }));
    }
}

// A draw records the device's sampler table in its command and lists it there. A command whose full list refused the
// table does not name it: the draw goes on in the next command, which names and lists it.
TEST_F(RenderPassTest, OnlyACommandThatListsTheSamplerTableNamesIt) {
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    fillTheListUntilASplit(contextOf(*encoder));
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_TRUE(commands[0]->stream.draws.empty());
    EXPECT_EQ(commands[0]->body.at<uint64_t>(0x808), 0u);
    ASSERT_EQ(commands[1]->stream.draws.size(), 1u);
    const uint64_t table = commands[1]->body.at<uint64_t>(0x808);
    EXPECT_NE(table, 0u);
    EXPECT_EQ(commands[1]->usageOf(table), ResourceUsage::kDriverInternal);
}

}  // namespace
}  // namespace ZVK

// A pipeline's visibility group is a property of the whole pass: the pass's tiles are reloaded when the group changed
// at any time during the pass, even when the last pipeline bound kept the group before it. Each bind takes the group's
// ISP words from the pipeline it binds.
TEST_F(RenderPassTest, AGroupThatChangedDuringThePassReloadsItsTiles) {
    struct Case {
        std::vector<uint64_t> groups;
        uint8_t reloads;
    };
    const Case cases[] = {
        {{1, 1}, 0},
        {{kNVXNoVisibilityGroup, 1}, 0},
        {{1, 2, 2}, 1},
        {{1, kNVXNoVisibilityGroup}, 1},
    };
    for (const Case& c : cases) {
        Ref<NVXRenderCommandEncoder> encoder = begin();
        for (const uint64_t group : c.groups) {
            Ref<NVXRenderPipelineState> pipeline = newPipeline(
                [&](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = group; });
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            const uint32_t expected = group == kNVXNoVisibilityGroup ? 0 : static_cast<uint32_t>(group);
            const ISPTokenIndirect& words = contextOf(*encoder).fixedFunction.pipelineISP;
            if (expected) {
                EXPECT_EQ(FragmentISPState::kTagSortFlushData.get(words.vis_query_tag_flush), expected);
            }
        }
        encoder->endEncoding();
        const Submission submission = commit();
        const std::vector<const Command*> commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kReloadsTiles), c.reloads) << c.groups.size();
    }
}

namespace ZVK {
namespace {
// The GPU writes a command's counter samples into the buffer that it names: under any list size, a sample location
// that tools set in the middle of a pass is taken only by a command that lists that buffer, and samples that no command
// takes are reported, unless the command buffer renders nothing by request.
TEST_F(RenderPassTest, EveryListSizeListsTheSampleBufferOfEachCommandThatSamples) {
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    ASSERT_TRUE(samples);
    size_t sampled = 0, quiet = 0;
    for (const auto& [rendersNothing, drawAfter] : {std::pair{false, false}, {false, true}, {true, false}}) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries" << (drawAfter ? ", a draw after" : "")
                                            << (rendersNothing ? ", renders nothing" : ""));
            shrinkResourceList(entries);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer).setSkipRender(rendersNothing);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            testing::internal::CaptureStderr();
            encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 5, 6, 2, 3);
            if (drawAfter) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
            const Submission submission = commit();
            const bool reported = testing::internal::GetCapturedStderr().find(
                                      "Could not list the counter sample buffer") != std::string::npos;
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            if (rendersNothing) {
                EXPECT_FALSE(reported);
                quiet += !reported;
                continue;
            }
            const size_t taken = std::ranges::count_if(renderCommands(submission), [&](const Command* command) {
                return !command->isSkipped && command->body.at<uint32_t>(kVertexSample + 8) == 6u &&
                       command->body.at<uint32_t>(kFragmentSample + 8) == 3u;
            });
            const bool skips = std::ranges::any_of(renderCommands(submission),
                                                   [](const Command* command) { return command->isSkipped; });
            EXPECT_TRUE(taken > 0 || reported || skips);
            sampled += taken;
        }
    }
    EXPECT_GT(sampled, 0u);
    EXPECT_GT(quiet, 0u);
}

// Samples that the last command's full list refuses wait for a later command, and an encoder's end is where none comes:
// the end says they are lost, exactly when no command that runs took them.
TEST_F(RenderPassTest, AnEndWhoseLastCommandCannotListTheSampleBufferReportsTheSamplesLost) {
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    ASSERT_TRUE(samples);
    size_t lostInARunningCommand = 0;
    for (const bool drawAfter : {false, true}) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries" << (drawAfter ? ", a draw after" : ""));
            shrinkResourceList(entries);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            lostInARunningCommand += placeSamplesAndExpectThemLostOnlyWhereNoCommandTookThem(*encoder, *samples, [&] {
                if (drawAfter) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder->endEncoding();
            });
        }
    }
    EXPECT_GT(lostInARunningCommand, 0u);
}

// The resolve after the pass takes only the fragment pair of the samples that the last command left waiting: the
// vertex pair still waits, and the end says it is lost. So does a parallel pass's last group.
TEST_F(RenderPassTest, AResolveAfterALastCommandThatCannotListTheSampleBufferLeavesTheVertexSamplesLost) {
    useResolvedDepthOnlyTarget();
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    ASSERT_TRUE(samples);
    for (const bool inParallel : {false, true}) {
        size_t lostInARunningCommand = 0;
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries" << (inParallel ? ", in parallel" : ""));
            shrinkResourceList(entries);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            Ref<NVXParallelRenderCommandEncoder> parallel;
            const Ref<NVXRenderCommandEncoder> encoder = beginAloneOrInParallel(inParallel, parallel);
            ASSERT_TRUE(encoder);
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            lostInARunningCommand += placeSamplesAndExpectThemLostOnlyWhereNoCommandTookThem(*encoder, *samples, [&] {
                encoder->endEncoding();
                if (parallel) parallel->endEncoding();
            });
        }
        EXPECT_GT(lostInARunningCommand, 0u);
    }
}
// With vertex samples alone, the resolve after the pass has none to take: its listing, which the list may well take,
// leaves the vertex pair that the last command could not list waiting, and the end says it is lost.
TEST_F(RenderPassTest, AResolveWithNoSamplesToTakeLeavesTheWaitingVertexSamplesLost) {
    useResolvedDepthOnlyTarget();
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    ASSERT_TRUE(samples);
    constexpr size_t kVertexSample = 0x24C;
    size_t lostInARunningCommand = 0;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        testing::internal::CaptureStderr();
        encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 5, 6, CounterSampleRec::kNone,
                                                       CounterSampleRec::kNone);
        encoder->endEncoding();
        const Submission submission = commit();
        const std::string reported = testing::internal::GetCapturedStderr();
        shrinkResourceList(16384);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const std::vector<const Command*> commands = renderCommands(submission);
        const bool skips = std::ranges::any_of(commands, [](const Command* command) { return command->isSkipped; });
        const bool taken = std::ranges::any_of(commands, [&](const Command* command) {
            return !command->isSkipped && command->body.at<uint32_t>(kVertexSample + 8) == 6u;
        });
        const bool lost =
            reported.find("the counter samples of a render encoder found no command to take them; they are lost") !=
            std::string::npos;
        if (skips) continue;
        EXPECT_EQ(lost, !taken) << reported;
        lostInARunningCommand += lost;
    }
    EXPECT_GT(lostInARunningCommand, 0u);
}
// The framebuffer's own blocks, the rate map's arguments in two pools and the layer mask, are placed as each command
// begins. A pool whose buffer is refused there, or that fills there and cannot grow, costs that command alone: every
// draw lands in a command that runs, which reads the map's arguments and lists them, and the pass's last command names
// its layers. The same for every kind of render encoder.
TEST_F(RenderPassTest, AFramebufferBlockRefusedAtACommandsBeginCostsThatCommandAlone) {
    constexpr size_t kLayerMask = 928, kVertexArguments = 528, kFragmentArguments = 2000;
    const NVXRasterizationRateLayerDescriptor layer{{1, 0.5f}, {1, 1}};
    struct Pressure {
        Pool pool;
        bool fills;  // the pool's first buffer holds too little for the block and its growth is refused, else that
                     // first buffer is refused
    };
    const Pressure pressures[] = {
        {Pool::StateBlocks, false}, {Pool::StateBlocks, true}, {Pool::FragmentData, false}, {Pool::FragmentData, true}};
    size_t skipped = 0;
    for (const EncoderKind kind : kEncoderKinds)
        for (const auto& [pool, fills] : pressures)
            // Free bytes of every length move the place where a filled pool gives out among the allocations of the
            // command's beginning, up to where they all fit.
            for (uint64_t bytesFree = 0; bytesFree <= (fills ? 8192u : 0u); bytesFree += 32) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", pool " << toUnderlying(pool)
                                                << ", fills " << fills << ", free " << bytesFree);
                pass.colorAttachments[0].resolveTexture = useLayeredMultisampleTarget(2);
                pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
                pass.rasterizationRateMap = device().newRasterizationRateMapWithDescriptor(
                    {.screenSize = {256, 128, 1}, .layers = {layer, layer}});
                if (fills) narrowPoolClassBuffer(toUnderlying(pool), bytesFree);
                failPoolClassBuffer(toUnderlying(pool), fills ? 2 : 1);
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                NVXRenderCommandEncoder* const classic = made.encoder.get();
                drawWithThePipeline(made, 3);
                if (classic)
                    classic->insertSplit();
                else
                    made.encoder4->insertSplit();
                drawWithThePipeline(made, 6);
                const Submission submission = endAndCommit(made);
                EXPECT_THAT(submission.problems, testing::IsEmpty());

                std::vector<uint32_t> counts;
                const Command* last = nullptr;
                for (const Command* command : renderCommands(submission)) {
                    skipped += command->isSkipped;
                    if (command->isSkipped) continue;
                    last = command;
                    for (const Draw& drawn : command->stream.draws) counts.push_back(drawn.count);
                    for (const size_t offset : {kVertexArguments, kFragmentArguments}) {
                        const uint64_t address = command->body.at<uint64_t>(offset);
                        ASSERT_NE(address, 0u) << offset;
                        EXPECT_TRUE(command->usageOf(address).has_value()) << offset;
                        EXPECT_EQ(submission.read(address, 8).at<uint64_t>(0), 2u) << offset;
                    }
                }
                EXPECT_EQ(counts, (std::vector<uint32_t>{3, 6}));
                ASSERT_NE(last, nullptr);
                const uint64_t layers = last->body.at<uint64_t>(kLayerMask);
                ASSERT_NE(layers, 0u);
                EXPECT_EQ(submission.read(layers, 8).at<uint64_t>(0), 3u);
                EXPECT_TRUE(last->usageOf(layers).has_value());
            }
    EXPECT_GT(skipped, 0u) << "no refusal lands at a begin";
}

// Every command of a pass tells the kernel of its rate map twice: the tiler's byte and the one beside the map's layer
// count and screen in the render record are the map's factor code, twice the most screen pixels that one physical
// pixel covers (4 for a rate of a half, 8 for a quarter); all of it is 0 without a map. The same for every kind of
// render encoder, and in the command after a split.
TEST_F(RenderPassTest, EveryCommandCarriesTheRateMapsFactorCode) {
    constexpr size_t kTilerFactorCode = 544, kMapLayers = 2160, kMapScreen = 2164, kMapFactorCode = 2172;
    const struct {
        float minFactor;  // 0: no map
        uint8_t factorCode;
    } rows[] = {{0, 0}, {0.5f, 4}, {0.25f, 8}};
    for (const EncoderKind kind : kEncoderKinds)
        for (const auto& [minFactor, factorCode] : rows) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", rate " << minFactor);
            const bool hasMap = minFactor != 0;
            pass.rasterizationRateMap =
                hasMap ? device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1},
                                                                         .layers = {{}},
                                                                         .mutability = NVXRateMapMutability::Mutable,
                                                                         .minFactor = minFactor})
                       : nullptr;
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            drawWithThePipeline(made);
            if (made.encoder)
                made.encoder->insertSplit();
            else
                made.encoder4->insertSplit();
            drawWithThePipeline(made);
            const Submission submission = endAndCommit(made);
            EXPECT_THAT(submission.problems, testing::IsEmpty());

            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 2u);
            for (const Command* command : commands) {
                EXPECT_EQ(command->body.at<uint64_t>(kTilerFactorCode), factorCode);
                EXPECT_EQ(command->body.at<uint32_t>(kMapLayers), hasMap ? 1u : 0u);
                EXPECT_EQ(command->body.at<uint32_t>(kMapScreen), hasMap ? 256u : 0u);
                EXPECT_EQ(command->body.at<uint32_t>(kMapScreen + 4), hasMap ? 128u : 0u);
                EXPECT_EQ(command->body.at<uint8_t>(kMapFactorCode), factorCode);
            }
        }
}
}  // namespace
}  // namespace ZVK
namespace ZVK {
namespace {

// The software end of tile reserves in ten pools at the pass's end. A pool whose buffer is short there and whose next
// buffer is refused makes the pass begin a new command and try once more, so that the store still runs after the draw;
// a second refusal in the retry may cost the command, but never leaves memory off a command's list. On every kind of
// render encoder, wherever the free bytes put the pool's end.
TEST_F(RenderPassTest, ThePassesSoftwareStoreSurvivesAPoolThatGivesOutBeneathIt) {
    (void)useEndOfTileTargetAndMultisampledDepth();
    pass.disableFastClear = true;
    const Pool pools[] = {Pool::VertexStream,        Pool::ShaderData,  Pool::StateLoadPrograms,
                          Pool::DepthBiases,         Pool::StateBlocks, Pool::FragmentStateLoadPrograms,
                          Pool::FragmentData,        Pool::Scissors,    Pool::ISPIndices,
                          Pool::FragmentContextState};
    for (const EncoderKind kind : kEncoderKinds)
        for (const Pool pool : pools)
            for (uint64_t bytesFree = 0; bytesFree <= 8192u; bytesFree += 128)
                for (const uint64_t refusals : {1u, 2u}) {
                    SCOPED_TRACE(testing::Message()
                                 << "kind " << static_cast<int>(kind) << ", pool " << toUnderlying(pool) << ", free "
                                 << bytesFree << ", refusals " << refusals);
                    Submission submission;
                    ASSERT_NO_FATAL_FAILURE(drawATriangleUnderPressure(kind, pool, bytesFree, refusals, submission));

                    // The user's triangle, then the store's one triangle over all tiles.
                    std::vector<uint32_t> counts;
                    for (const Command* command : renderCommands(submission)) {
                        if (command->isSkipped) continue;
                        for (const Draw& drawn : command->stream.draws) counts.push_back(drawn.count);
                    }
                    if (refusals == 1) {
                        EXPECT_EQ(counts, (std::vector<uint32_t>{3, 3}));
                    }
                }
}

// The same pressure on a pass that resolves its four-sample depth without keeping it: a command that the software end
// of tile splits off after the stores are decided stores the samples where the next command reloads them, and only the
// pass's last command stores into the resolve target.
TEST_F(RenderPassTest, ACommandThatThePassesSoftwareStoreSplitsOffKeepsItsMultisampledDepth) {
    constexpr size_t kDepthLoad = 968, kDepthStore = 1008, kDepthMetadataStore = 1032;
    (void)useEndOfTileTargetAndMultisampledDepth();
    pass.disableFastClear = true;
    const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
    pass.depthAttachment.texture = depth.samples;
    pass.depthAttachment.resolveTexture = depth.resolved;
    pass.depthAttachment.storeAction = NVXStoreAction::MultisampleResolve;
    const auto metadataOf = [](const NVXTexture& texture) -> uint64_t {
        const auto& metadata = ZVKTexture::implOf(texture).compressionMetadata;
        return metadata ? metadata->metadataPlanes[0].gpuAddress : 0;
    };
    const uint64_t samples = ZVKTexture::implOf(*depth.samples).gpuAddress;
    const uint64_t resolved = ZVKTexture::implOf(*depth.resolved).gpuAddress;
    const Pool pools[] = {Pool::VertexStream, Pool::StateBlocks, Pool::FragmentStateLoadPrograms,
                          Pool::FragmentData, Pool::Scissors,    Pool::ISPIndices};
    size_t splits = 0;
    for (const EncoderKind kind : kEncoderKinds)
        for (const Pool pool : pools)
            for (uint64_t bytesFree = 0; bytesFree <= 8192u; bytesFree += 128) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", pool "
                                                << int{toUnderlying(pool)} << ", free " << bytesFree);
                Submission submission;
                ASSERT_NO_FATAL_FAILURE(drawATriangleUnderPressure(kind, pool, bytesFree, 1, submission));

                std::vector<const Command*> commands;
                for (const Command* command : renderCommands(submission)) {
                    if (!command->isSkipped) commands.push_back(command);
                }
                ASSERT_FALSE(commands.empty());
                splits += commands.size() > 1;
                for (size_t index = 0; index + 1 < commands.size(); ++index) {
                    EXPECT_EQ(commands[index]->body.at<uint64_t>(kDepthStore), samples) << index;
                    EXPECT_EQ(commands[index]->body.at<uint64_t>(kDepthMetadataStore), metadataOf(*depth.samples))
                        << index;
                    EXPECT_EQ(commands[index + 1]->body.at<uint64_t>(kDepthLoad), samples) << index;
                }
                EXPECT_EQ(commands.back()->body.at<uint64_t>(kDepthStore), resolved);
                EXPECT_EQ(commands.back()->body.at<uint64_t>(kDepthMetadataStore), metadataOf(*depth.resolved));
            }
    EXPECT_GT(splits, 0u) << "no setting split the pass";
}

}  // namespace
}  // namespace ZVK

// An attachment, resolve target or depth attachment that names a slice or depth plane its texture lacks would have the
// pass store past the texture's memory, or, past 32 bits, into another slice: no encoder of any kind is made of it.
TEST_F(RenderPassTest, AnImageThatTheTextureLacksMakesNoEncoder) {
    enum class Role { Color, Resolve, Depth };
    constexpr uint64_t kPast32Bits = (uint64_t{1} << 32) + 1;
    const auto newTexture = [&](NVXTextureType type, NVXPixelFormat format, uint64_t slices, uint64_t depth = 1,
                                uint64_t levels = 1, uint64_t samples = 1) {
        return device().newTextureWithDescriptor({.textureType = type,
                                                  .pixelFormat = format,
                                                  .width = 64,
                                                  .height = 64,
                                                  .depth = depth,
                                                  .mipmapLevelCount = levels,
                                                  .sampleCount = samples,
                                                  .arrayLength = slices,
                                                  .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                  .usage = NVXTextureUsage::RenderTarget});
    };
    const auto color = NVXPixelFormat::RGBA8Unorm;
    const Ref<NVXTexture> array = newTexture(NVXTextureType::Type2DArray, color, 2);
    const Ref<NVXTexture> cube = newTexture(NVXTextureType::TypeCube, color, 1);
    const Ref<NVXTexture> cubes = newTexture(NVXTextureType::TypeCubeArray, color, 2);
    const Ref<NVXTexture> volume = newTexture(NVXTextureType::Type3D, color, 1, 4, 2);
    const Ref<NVXTexture> depthArray = newTexture(NVXTextureType::Type2DArray, NVXPixelFormat::Depth32Float, 2);
    const Ref<NVXTexture> samples = newTexture(NVXTextureType::Type2DMultisample, color, 1, 1, 1, 4);
    // Slices 2 and 3 of a four-slice array: its slice 2 lies inside the memory, but not in the view.
    const Ref<NVXTexture> view =
        newTexture(NVXTextureType::Type2DArray, color, 4)
            ->newTextureViewWithPixelFormat(color, NVXTextureType::Type2DArray, {0, 1}, {2, 2});
    ASSERT_TRUE(array && cube && cubes && volume && depthArray && samples && view);

    struct Row {
        Role role;
        NVXTexture* texture;
        uint64_t slice, depthPlane = 0, level = 0;
        bool makesEncoder;
    };
    const Row rows[] = {
        {Role::Color, array.get(), 1, 0, 0, true},
        {Role::Color, array.get(), 2, 0, 0, false},
        {Role::Color, array.get(), 100, 0, 0, false},
        {Role::Color, array.get(), kPast32Bits, 0, 0, false},
        {Role::Color, cube.get(), 5, 0, 0, true},
        {Role::Color, cube.get(), 6, 0, 0, false},
        {Role::Color, cubes.get(), 11, 0, 0, true},
        {Role::Color, cubes.get(), 12, 0, 0, false},
        {Role::Color, view.get(), 1, 0, 0, true},
        {Role::Color, view.get(), 2, 0, 0, false},
        // Level 1 of a volume four planes deep has two.
        {Role::Color, volume.get(), 0, 1, 1, true},
        {Role::Color, volume.get(), 0, 2, 1, false},
        {Role::Color, volume.get(), 0, kPast32Bits, 1, false},
        {Role::Color, volume.get(), 1, 0, 0, false},
        {Role::Resolve, array.get(), 1, 0, 0, true},
        {Role::Resolve, array.get(), 2, 0, 0, false},
        {Role::Resolve, array.get(), 50, 0, 0, false},
        {Role::Resolve, array.get(), kPast32Bits, 0, 0, false},
        {Role::Resolve, volume.get(), 0, 2, 1, false},
        {Role::Depth, depthArray.get(), 1, 0, 0, true},
        {Role::Depth, depthArray.get(), 2, 0, 0, false},
        {Role::Depth, depthArray.get(), 50, 0, 0, false},
        {Role::Depth, depthArray.get(), kPast32Bits, 0, 0, false},
    };
    for (const Row& row : rows) {
        pass = {};
        NVXRenderPassAttachmentDescriptor& attachment =
            row.role == Role::Depth ? static_cast<NVXRenderPassAttachmentDescriptor&>(pass.depthAttachment)
                                    : pass.colorAttachments[0];
        if (row.role == Role::Resolve) {
            attachment.texture = samples;
            attachment.storeAction = NVXStoreAction::MultisampleResolve;
            attachment.resolveTexture = row.texture;
            attachment.resolveSlice = row.slice;
            attachment.resolveDepthPlane = row.depthPlane;
            attachment.resolveLevel = row.level;
        } else {
            attachment.texture = row.texture;
            attachment.storeAction = NVXStoreAction::Store;
            attachment.slice = row.slice;
            attachment.depthPlane = row.depthPlane;
            attachment.level = row.level;
        }
        attachment.loadAction = NVXLoadAction::Clear;
        for (const EncoderKind kind : kEncoderKinds) {
            SCOPED_TRACE(testing::Message()
                         << "role " << int(row.role) << " type " << int(row.texture->textureType()) << " slice "
                         << row.slice << " plane " << row.depthPlane << " kind " << int(kind));
            bool made = false;
            if (kind == EncoderKind::FourthGeneration) {
                const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
                const Ref<NVX4CommandBuffer> buffer = device().newCommandBuffer();
                buffer->beginCommandBufferWithAllocator(allocator.get());
                const Ref<NVX4RenderCommandEncoder> encoder =
                    buffer->renderCommandEncoderWithDescriptor(pass, NVX4RenderEncoderOptions::None);
                made = encoder && static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context();
                if (encoder) encoder->endEncoding();
                buffer->endCommandBuffer();
            } else {
                commandBuffer = device().newCommandQueue()->commandBuffer();
                Ref<NVXParallelRenderCommandEncoder> parallel;
                if (kind == EncoderKind::Parallel) {
                    parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
                    made = parallel != nullptr;
                    if (parallel) {
                        const Ref<NVXRenderCommandEncoder> sub = parallel->renderCommandEncoder();
                        EXPECT_TRUE(sub);
                        if (sub) sub->endEncoding();
                        parallel->endEncoding();
                    }
                } else {
                    const Ref<NVXRenderCommandEncoder> encoder =
                        commandBuffer->renderCommandEncoderWithDescriptor(pass);
                    made = encoder != nullptr;
                    if (encoder) encoder->endEncoding();
                }
                if (made) commit();
            }
            EXPECT_EQ(made, row.makesEncoder);
            takeProblems();
        }
    }
}

// A pass may ask for more tile memory than its colour attachments take, never less: four RGBA8 attachments take 16
// bytes a sample, so a smaller length still holds them all in tile memory and the hardware stores every one of them.
TEST_F(RenderPassTest, ASampleLengthBelowWhatTheAttachmentsTakeStillHoldsThem) {
    NVXTextureDescriptor target = passTarget(NVXPixelFormat::RGBA8Unorm);
    for (unsigned index = 0; index < 4; ++index) {
        pass.colorAttachments[index].texture = device().newTextureWithDescriptor(target);
        pass.colorAttachments[index].loadAction = NVXLoadAction::Clear;
        pass.colorAttachments[index].storeAction = NVXStoreAction::Store;
    }
    const std::pair<uint64_t, uint32_t> lengths[] = {{8, 16}, {12, 16}, {16, 16}, {20, 24}, {200, 64}};
    for (const auto& [length, imageblockBytes] : lengths) {
        pass.imageblockSampleLength = length;
        for (const EncoderKind kind : kEncoderKinds) {
            SCOPED_TRACE(testing::Message() << "length " << length << " kind " << int(kind));
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            const Framebuffer& framebuffer = made.context->framebuffer();
            EXPECT_EQ(framebuffer.imageblockBytes(), imageblockBytes);
            EXPECT_EQ(framebuffer.finalEndOfTileKey().targets, (EndOfTileProgramKey::TargetMasks{0xF, 0, 0}));
            EXPECT_FALSE(framebuffer.softwareEndOfTileVariant());
            endAndCommit(made);
        }
    }
}
namespace {

// The command after the pass that resolves depth begins with a fresh buffer in each pool that the pass left full; one
// refused there leaves it incomplete, and it is written once more in a fresh command, which the next buffer fits. The
// passed-over command takes nothing that it was to carry: the fragment update and the fragment end sample go to the
// resolve that runs, the first-command mark stays on the first command that runs, and nothing is reported. Refused
// twice, it may be skipped, and is then said to be, and its update still reaches a command that runs: a fence command
// of its own, which a third refused buffer costs nothing either. So on every kind of render encoder.
TEST_F(RenderPassTest, AResolveCommandThatARefusedBufferLeavesIncompleteIsWrittenAgain) {
    constexpr std::string_view kReport = "a render command could not hold all of its work";
    constexpr size_t kTrailingSample =
        offsetof(ZVKFastRenderCommandRec, common) + offsetof(ZVK3DCommandCommonRec, counterSample);
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t u = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    for (const EncoderKind kind : kEncoderKinds) {
        size_t filled = 0, lost = 0;
        for (const uint64_t count : {1, 2, 3}) {
            // The pools that callers name, but the vertex stream, where the pass still writes its end.
            for (uint8_t index = 1; index < kLogicalPoolCount; ++index) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", pool " << unsigned{index}
                                                << " full, " << count << " refused");
                const Pool pool{index};
                useResolvedDepthOnlyTarget();
                (void)sampleThePassFromItsDescriptor();
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                drawWithThePipeline(made);
                if (made.encoder4) {
                    made.encoder4->updateFence(updated.get(), NVXStages::Fragment);
                } else {
                    made.encoder->updateFence(updated.get(), NVXRenderStages::Fragment);
                }
                DataBufferAllocator& allocator = made.context->common.allocator;
                const uint64_t left = allocator.bytesLeft(pool);
                if (left <= 8) {
                    // A pool that the pass does not use.
                    (void)endAndCommit(made);
                    continue;
                }
                ASSERT_TRUE(allocator.allocate(pool, left - 8).cpuAddress);
                ++filled;
                failPooledBuffer(1, count);
                testing::internal::CaptureStderr();
                const Submission submission = endAndCommit(made);
                const std::string said = testing::internal::GetCapturedStderr();
                failPooledBuffer(0);
                EXPECT_THAT(submission.problems, testing::IsEmpty());

                size_t resolves = 0, passedOver = 0, marked = 0, ran = 0;
                bool updateRuns = false;
                for (const Command& command : submission.commands) {
                    if (command.kind == CommandKind::FastRender && command.isSkipped) ++passedOver;
                    if (command.isSkipped) continue;
                    // Any command of the fourth generation may come first in a commit, and carries the mark.
                    EXPECT_EQ(command.isFirst, ran++ == 0 || made.encoder4);
                    marked += command.isFirst;
                    updateRuns |= updatesOf(command, u) != 0;
                    if (command.kind != CommandKind::FastRender) continue;
                    ++resolves;
                    EXPECT_EQ(command.body.at<uint32_t>(kTrailingSample + 8), 3u);
                }
                // Written twice at the most.
                EXPECT_LE(resolves + passedOver, 2u);
                if (count == 1) {
                    EXPECT_EQ(resolves, 1u);
                }
                lost += resolves == 0;
                EXPECT_EQ(said.find(kReport) != std::string::npos, resolves == 0) << said;
                EXPECT_EQ(marked, made.encoder4 ? ran : 1u);
                EXPECT_TRUE(updateRuns);
            }
        }
        EXPECT_GT(filled, 10u);
        EXPECT_GT(lost, 0u);
    }
}

}  // namespace

namespace RenderTesting {
namespace {

// Draws of 3, 4 and 5 vertices, each in a command of its own, on the encoder of any kind that `made` holds. With
// `barriers`, each command after a split is first given a barrier from vertex to vertex stages; `beforeSplit` runs
// before the first split.
template <class EncoderOfKind>
void drawThreeCommandsApart(const EncoderOfKind& made, NVXRenderPipelineState& pipeline, bool barriers = false,
                            const std::function<void()>& beforeSplit = {}) {
    const auto each = [&](auto&& f) { made.encoder4 ? f(*made.encoder4) : f(*made.encoder); };
    const auto split = [&] {
        if (beforeSplit && made.context->passCount() == 1) beforeSplit();
        each([](auto& e) { e.insertSplit(); });
        if (!barriers) return;
        if (made.encoder4) {
            made.encoder4->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex, NVX4VisibilityOptions::None);
        } else {
            made.encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Vertex,
                                                 NVXRenderStages::Vertex);
        }
    };
    each([&](auto& e) { e.setRenderPipelineState(&pipeline); });
    each([](auto& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); });
    split();
    each([](auto& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 4); });
    split();
    each([](auto& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 5); });
}

// The same three draws in a fourth-generation pass suspended after the second and resumed for the third in a second
// command buffer; both are committed together, so that the queue merges the pass. The submissions' commands in order.
Submission drawThreeCommandsInAMergedPass(DeviceHarness& fixture, const NVXRenderPassDescriptor& pass,
                                          NVXRenderPipelineState& pipeline, bool barriers) {
    NVXDevice& device = fixture.device();
    const auto allocator = device.newCommandAllocator();
    const auto queue = device.newNVX4CommandQueue();
    const auto suspended = device.newCommandBuffer(), resumed = device.newCommandBuffer();
    suspended->beginCommandBufferWithAllocator(allocator.get());
    const auto first = suspended->renderCommandEncoderWithDescriptor(pass, NVX4RenderEncoderOptions::Suspending);
    first->setRenderPipelineState(&pipeline);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->insertSplit();
    if (barriers) first->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex, NVX4VisibilityOptions::None);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 4);
    first->endEncoding();
    suspended->endCommandBuffer();
    resumed->beginCommandBufferWithAllocator(allocator.get());
    const auto second = resumed->renderCommandEncoderWithDescriptor(pass, NVX4RenderEncoderOptions::Resuming);
    second->setRenderPipelineState(&pipeline);
    if (barriers) second->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex, NVX4VisibilityOptions::None);
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 5);
    second->endEncoding();
    resumed->endCommandBuffer();
    NVX4CommandBuffer* const committed[] = {suspended.get(), resumed.get()};
    queue->commit({committed, 2});
    Submission submission;
    for (Submission& each : fixture.takeSubmissions()) {
        submission.problems.insert(submission.problems.end(), each.problems.begin(), each.problems.end());
        submission.commands.insert(submission.commands.end(), each.commands.begin(), each.commands.end());
    }
    return submission;
}

// A command whose beginning is refused a buffer holds nothing: the draw that finds it so moves to a fresh command,
// which loads what the lost one would have loaded, and the lost one is passed over without a word, handing the
// first-command mark on. A barrier between vertex stages given to it has no draw of its own to order, and a vertex
// stream that found a fresh buffer for it, with nothing written there, holds nothing either. On every kind of render
// encoder, and on a pass suspended in one command buffer and resumed in another, whichever pool's buffer is refused,
// at the first, second or third command.
TEST_F(RenderPassTest, ACommandLostAsItBeginsIsPassedOverInSilence) {
    struct Pressure {
        std::string name;
        std::function<void()> apply;
        uint8_t filledAtSplit = kDataBufferPoolCount;  // a pool left with 8 bytes as the first split begins
    };
    std::vector<Pressure> pressures;
    for (uint8_t pool = 1; pool < kLogicalPoolCount; ++pool)
        pressures.push_back(
            {"pool " + std::to_string(pool) + " filled and its next buffer refused at the split", [] {}, pool});
    for (uint32_t poolClass = 0; poolClass < kDataBufferPoolCount; ++poolClass)
        for (uint64_t nth = 1; nth <= 3; ++nth)
            pressures.push_back(
                {"pool class " + std::to_string(poolClass) + ", buffer " + std::to_string(nth) + " refused",
                 [=] { failPoolClassBuffer(poolClass, nth); }});
    const uint32_t stream = toUnderlying(Pool::VertexStream);
    for (uint64_t nth = 1; nth <= 2; ++nth)
        pressures.push_back(
            {"the vertex stream's buffers " + std::to_string(nth) + " to " + std::to_string(nth + 2) + " refused",
             [=] { failPoolClassBuffer(stream, nth, 3); }});
    pressures.push_back({"the vertex stream narrowed to nothing, then its second buffer refused", [=] {
                             narrowPoolClassBuffer(stream, 0);
                             failPoolClassBuffer(stream, 2);
                         }});
    enum class Kind { Plain, Parallel, FourthGeneration, Merged };
    size_t lostCommands = 0;
    for (const bool barriers : {false, true}) {
        for (const Kind kind : {Kind::Plain, Kind::Parallel, Kind::FourthGeneration, Kind::Merged}) {
            for (const Pressure& pressure : pressures) {
                if (kind == Kind::Merged && pressure.filledAtSplit < kDataBufferPoolCount) continue;
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << pressure.name
                                                << (barriers ? ", with barriers" : ""));
                testing::internal::CaptureStderr();
                pressure.apply();
                Submission submission;
                if (kind == Kind::Merged) {
                    submission = drawThreeCommandsInAMergedPass(*this, pass, *pipeline, barriers);
                } else {
                    EncoderOfKind made = beginEncoderOfKind(kind == Kind::Plain      ? EncoderKind::Plain
                                                            : kind == Kind::Parallel ? EncoderKind::Parallel
                                                                                     : EncoderKind::FourthGeneration);
                    ASSERT_TRUE(made.context);
                    const auto fill = [&, pool = Pool{pressure.filledAtSplit}] {
                        DataBufferAllocator& allocator = made.context->common.allocator;
                        const uint64_t left = allocator.bytesLeft(pool);
                        if (left > 8) (void)allocator.allocate(pool, left - 8);
                        failPooledBuffer(1);
                    };
                    drawThreeCommandsApart(
                        made, *pipeline, barriers,
                        pressure.filledAtSplit < kDataBufferPoolCount ? fill : std::function<void()>{});
                    submission = endAndCommit(made);
                }
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                failPooledBuffer(0);
                const std::string said = testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                std::vector<uint32_t> counts;
                bool seenRunning = false;
                for (const Command* command : renderCommands(submission)) {
                    lostCommands += command->isSkipped;
                    if (command->isSkipped) continue;
                    // Each command buffer of a merged pass has a first command of its own.
                    if (!seenRunning && kind != Kind::Merged) {
                        EXPECT_TRUE(command->isFirst);
                    }
                    seenRunning = true;
                    for (const Draw& draw : command->stream.draws) counts.push_back(draw.count);
                }
                EXPECT_EQ(counts, (std::vector<uint32_t>{3, 4, 5}));
                EXPECT_EQ(said, "");
            }
        }
    }
    EXPECT_GE(lostCommands, 3u * 8);
}

// The other side of passing a lost command over: one lost as it began that then refuses a draw loses that draw, and
// says so. Each draw lies in a command of its own, so every draw that does not run is one report at least, whether a
// short list or refused pool buffers take the commands, on every kind of render encoder.
TEST_F(RenderPassTest, EachDrawThatAPassUnderPressureLosesIsReported) {
    struct Pressure {
        const char* name;
        uint32_t settings;
        void (*apply)(uint32_t setting);
    };
    static constexpr Pressure kPressures[] = {
        {"a list of n + 1 entries", 64, [](uint32_t n) { shrinkResourceList(n + 1); }},
        {"two buffers of a pool refused", kDataBufferPoolCount * 4,
         [](uint32_t n) { failPoolClassBuffer(n / 4, 1 + n % 4, 2); }},
    };
    constexpr size_t kDraws = 3;
    size_t lossy = 0;
    for (const Pressure& pressure : kPressures) {
        for (const EncoderKind kind : kEncoderKinds) {
            for (uint32_t setting = 0; setting < pressure.settings; ++setting) {
                SCOPED_TRACE(testing::Message()
                             << pressure.name << ", setting " << setting << ", kind " << static_cast<int>(kind));
                testing::internal::CaptureStderr();
                pressure.apply(setting);
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                drawThreeCommandsApart(made, *pipeline);
                const Submission submission = endAndCommit(made);
                shrinkResourceList(16384);
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                const std::string said = testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                size_t ran = 0;
                for (const Command* command : renderCommands(submission))
                    if (!command->isSkipped) ran += command->stream.draws.size();
                ASSERT_LE(ran, kDraws);
                size_t reports = 0;
                constexpr std::string_view kSkipped = "the command is skipped";
                for (size_t at = said.find(kSkipped); at != std::string::npos; at = said.find(kSkipped, at + 1))
                    ++reports;
                EXPECT_GE(reports, kDraws - ran) << said;
                lossy += ran < kDraws;
            }
        }
    }
    EXPECT_GT(lossy, 0u) << "no setting lost a draw";
}

// A pass that uses most of what a render pass holds (a resolve, visibility results, fences, bound buffers and bytes,
// a split and executions of indirect commands with ranges on the CPU and in GPU memory), on an encoder of each kind,
// under every pressure of the sweep, applied before the pass or at any point inside it, where it reaches only commands
// begun after it. Whatever it costs, no command reaches memory that it does not list, the first-command mark is on
// one command that runs (every command of the fourth generation carries it), and no draw or execution is lost in
// silence.
TEST_F(RenderPassTest, APassUnderPressureAtAnyPointRunsOnlyWhatItListsAndLosesNothingInSilence) {
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
    pass.colorAttachments[0].texture = color.samples;
    pass.colorAttachments[0].resolveTexture = color.resolved;
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    pass.colorAttachments[0].storeAction = NVXStoreAction::StoreAndMultisampleResolve;
    pass.visibilityResultBuffer = device().newBufferWithLength(4096, {});
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterSampleCount = 4; });
    ASSERT_TRUE(pipeline);
    const Ref<NVXFence> fence = device().newFence();
    const Ref<NVXBuffer> vertices = device().newBufferWithLength(4096, {});
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 16, {});
    ASSERT_TRUE(commands);
    constexpr int kPoints = 6;
    constexpr size_t kExecutions = 2;
    constexpr uint32_t kTriangles = 6;  // the primitive code of triangle draws
    for (const EncoderKind kind : kEncoderKinds) {
        for (int point = 0; point < kPoints; ++point) {
            sweepPressure([&](const std::string& name, const std::function<void()>& apply) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << static_cast<int>(kind) << ", point " << point << ", " << name);
                Platform::takeRecordedEvents();
                const auto at = [&](int here) {
                    if (point == here) apply();
                };
                at(0);
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                at(1);
                const auto encode = [&]<class Encoder>(Encoder& encoder) {
                    constexpr bool isClassic = std::is_same_v<Encoder, NVXRenderCommandEncoder>;
                    using Stages = std::conditional_t<isClassic, NVXRenderStages, NVXStages>;
                    if constexpr (isClassic) {
                        encoder.setVisibilityResultMode(NVXVisibilityResultMode::Boolean, 0);
                        encoder.setVertexBuffer(vertices.get(), 0, 1);
                    }
                    encoder.setRenderPipelineState(pipeline.get());
                    encoder.waitForFence(fence.get(), Stages::Vertex);
                    encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    at(2);
                    encoder.setScissorRect({1, 1, 8, 8});
                    encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    at(3);
                    encoder.executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
                    encoder.insertSplit();
                    encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
                    if constexpr (isClassic) {
                        encoder.executeCommandsInBuffer(commands.get(), ranges.get(), 0);
                        encoder.setVertexBytes("abcdefgh", 8, 2);
                        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    } else {
                        encoder.executeCommandsInBuffer(commands.get(), ranges->gpuAddress());
                    }
                    encoder.updateFence(fence.get(), Stages::Fragment);
                    at(4);
                };
                if (made.encoder4) {
                    encode(*made.encoder4);
                } else {
                    encode(*made.encoder);
                }
                at(5);
                const Submission submission = endAndCommit(made);
                Testing::liftPressure();
                const bool reported = !Platform::takeRecordedEvents().log.empty();

                EXPECT_THAT(submission.problems, testing::IsEmpty());
                size_t running = 0, marked = 0;
                for (const Command& command : submission.commands) {
                    running += !command.isSkipped;
                    marked += !command.isSkipped && command.isFirst;
                }
                if (kind != EncoderKind::FourthGeneration) {
                    EXPECT_EQ(marked, running == 0 ? 0u : 1u) << "commands that run with the first-command mark";
                }
                size_t triangles = 0, calls = 0;
                for (const Command* command : renderCommands(submission)) {
                    if (command->isSkipped) continue;
                    for (const Draw& draw : command->stream.draws) triangles += draw.primitiveCode == kTriangles;
                    for (const StreamRecord& record : command->stream.records)
                        calls += record.kind == RecordKind::Call || record.kind == RecordKind::IndirectCall;
                }
                const size_t draws = made.encoder ? 4 : 3;
                EXPECT_LE(triangles, draws);
                EXPECT_LE(calls, kExecutions);
                EXPECT_TRUE(reported || (triangles == draws && calls == kExecutions))
                    << triangles << " draws and " << calls << " executions ran, and nothing was reported";
            });
        }
    }
}

}  // namespace
}  // namespace RenderTesting

namespace ZVK {
namespace {

// The draw values of a draw whose pool refuses its next buffer go with the draw into the command that the split
// begins, on every kind of encoder; the draw before keeps its command. Refused again there, the draw is lost and said.
TEST_F(RenderPassTest, DrawValuesWhosePoolBufferIsRefusedAreWrittenInTheNextCommand) {
    readTheDrawValues();
    ASSERT_TRUE(pipeline);
    for (const EncoderKind kind : kEncoderKinds)
        for (const uint64_t refusals : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", refusals " << refusals);
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            drawWithThePipeline(made, 3);
            useUpThePool(*made.context, Pool::ShaderData);
            failPoolClassBuffer(toUnderlying(Pool::ShaderData), 1, refusals);
            if (made.encoder4) {
                made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, 0x3C, 4, 1, 0x5A);
            } else {
                made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0x3C, 4, 1, 0x5A);
            }
            const uint64_t record = made.context->vertexDriver.buffers.address(RenderSlot::kBaseVertex);
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            testing::internal::CaptureStderr();
            const Submission submission = endAndCommit(made);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<uint32_t> counts;
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                for (const Draw& draw : command->stream.draws) counts.push_back(draw.count);
            }
            if (refusals < 3) {
                EXPECT_EQ(counts, (std::vector<uint32_t>{3, 4}));
                EXPECT_EQ(submission.read(record, 8).at<uint32_t>(0), 0x3Cu);
                EXPECT_EQ(submission.read(record, 8).at<uint32_t>(4), 0x5Au);
            } else {
                EXPECT_EQ(counts, (std::vector<uint32_t>{3}));
                EXPECT_NE(said.find("the command is skipped"), std::string::npos) << said;
            }
        }
}

// A list too short for any command's own resources: the pass splits once to try a fresh command, and when that cannot
// be opened either, the rest of its work goes into it and is lost with it, told once, where a command for each draw,
// tile dispatch or execution would end the kernel's command buffer long before the encoder did.
TEST_F(RenderPassTest, APassWhoseFreshCommandCannotOpenLosesItsWorkInItInsteadOfSplittingForEach) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const Ref<NVXIndirectCommandBuffer> executed = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 4, {});
    ASSERT_TRUE(executed);
    const Ref<NVXBuffer> results = device().newBufferWithLength(4096, {});
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
    const Ref<NVXRenderPipelineState> sampled =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterSampleCount = 4; });
    ASSERT_TRUE(sampled);
    const NVXRenderPassDescriptor plain = pass;
    enum class Work { Draw, TileDispatch, Execution, VisibilityMode, ResolveTarget, BarrierAfterDraw };
    const auto encodeOne = [&](auto& encoder, Work work) {
        switch (work) {
            case Work::BarrierAfterDraw:
                encoder.setRenderPipelineState(pipeline.get());
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                if constexpr (requires {
                                  encoder.barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, {});
                              })
                    encoder.barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, {});
                else
                    encoder.memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Fragment,
                                                   NVXRenderStages::Vertex);
                break;
            case Work::VisibilityMode:
                encoder.setRenderPipelineState(pipeline.get());
                encoder.setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8);
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                break;
            case Work::ResolveTarget:
                encoder.setRenderPipelineState(sampled.get());
                if constexpr (requires { encoder.setColorResolveTexture(nullptr, 0, 0, 0, 0); })
                    encoder.setColorResolveTexture(color.resolved.get(), 0, 0, 0, 0);
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                break;
            case Work::Draw:
                encoder.setRenderPipelineState(pipeline.get());
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                break;
            case Work::TileDispatch:
                encoder.setRenderPipelineState(tile.get());
                encoder.dispatchThreadsPerTile({8, 8, 1});
                break;
            case Work::Execution:
                encoder.setRenderPipelineState(pipeline.get());
                encoder.executeCommandsInBuffer(executed.get(), NVXRange{0, 2});
                break;
        }
    };
    for (const Work work : {Work::Draw, Work::TileDispatch, Work::Execution, Work::VisibilityMode, Work::ResolveTarget,
                            Work::BarrierAfterDraw}) {
        pass = plain;
        if (work == Work::VisibilityMode) pass.visibilityResultBuffer = results;
        if (work == Work::ResolveTarget) {
            pass.colorAttachments[0].texture = color.samples;
            pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
        }
        for (const EncoderKind kind : kEncoderKinds) {
            for (const int count : {1, 2, 40}) {
                SCOPED_TRACE(testing::Message() << "work " << static_cast<int>(work) << ", kind "
                                                << static_cast<int>(kind) << ", " << count << " times");
                testing::internal::CaptureStderr();
                shrinkResourceList(1);
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                for (int at = 0; at < count; ++at)
                    made.encoder4 ? encodeOne(*made.encoder4, work) : encodeOne(*made.encoder, work);
                const Submission submission = endAndCommit(made);
                shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
                const std::string said = testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const auto commands = renderCommands(submission);
                // The command that the encoder began, and the one that its first work split into.
                EXPECT_EQ(commands.size(), 2u);
                for (const Command* command : commands) EXPECT_TRUE(command->isSkipped);
                EXPECT_THAT(said, testing::HasSubstr("the command is skipped"));
            }
        }
    }
}

// A split's fresh command that the bound state it lists again fills is lost as it opens, as one that its begin fills:
// the pass splits for room no more. Bound state that holds fewer resources, or another pipeline, gets one again.
TEST_F(RenderPassTest, BoundStateThatFillsEveryFreshCommandStopsTheSplitsUntilItHoldsLess) {
    constexpr uint32_t kSlots = WidePipeline::kSlots;
    const auto narrowPipeline = pipeline;
    const WidePipeline wide = widePipeline(1);
    ASSERT_TRUE(wide.state);
    // Both programs read the first slots, each of its own stage.
    constexpr uint32_t kShared = 10;
    const NVXFunctionDescription before = vertexFunction;
    vertexFunction.name = "shared";
    for (uint32_t i = 0; i < kShared; ++i) vertexFunction.buffers.push_back({.index = i});
    const NVXFunctionDescription fragmentBefore = fragmentFunction;
    fragmentFunction.name = "sharedFragment";
    for (uint32_t i = 0; i < kShared; ++i) fragmentFunction.buffers.push_back({.index = i});
    const Ref<NVXRenderPipelineState> bothStages = newPipeline();
    ASSERT_TRUE(bothStages);
    fragmentFunction = fragmentBefore;
    // A wide program that reads the driver's first slots too, which the application binds as well.
    vertexFunction = wideVertexFunction("wideAndDriver");
    for (uint32_t slot = kFirstDriverBufferSlot; slot < kInheritedBufferSlots; ++slot)
        vertexFunction.buffers.push_back({.index = slot});
    const Ref<NVXRenderPipelineState> readsDriverSlots = newPipeline();
    ASSERT_TRUE(readsDriverSlots);
    vertexFunction = before;
    const Ref<NVXBuffer> spares[] = {device().newBufferWithLength(1 << 16, {}),
                                     device().newBufferWithLength(1 << 16, {})};
    std::vector<Ref<NVXBuffer>> fragmentOwn;
    for (uint32_t i = 0; i < kShared; ++i) fragmentOwn.push_back(device().newBufferWithLength(1 << 16, {}));
    const auto none = [](NVXRenderCommandEncoder&) {};
    const auto bindWide = [&](NVXRenderCommandEncoder& e) { wide.bindBuffers(e); };
    const struct {
        const char* name;
        NVXRenderPipelineState* pipeline;
        std::function<void(NVXRenderCommandEncoder&)> setUp, narrow;
    } kinds[] = {
        {"one buffer", wide.state.get(), none,
         [&](NVXRenderCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) e.setVertexBuffer(wide.spare().get(), 0, i);
         }},
        {"no buffer", wide.state.get(), none,
         [&](NVXRenderCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) e.setVertexBuffer(nullptr, 0, i);
         }},
        {"another pipeline", wide.state.get(), none,
         [&](NVXRenderCommandEncoder& e) { e.setRenderPipelineState(narrowPipeline.get()); }},
        // The slots hold as many resources, but the pipeline reads fewer of them.
        {"moved to slots the pipeline does not read", wide.state.get(), none,
         [&](NVXRenderCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) {
                 e.setFragmentBuffer(wide.buffers[i].get(), 0, i);
                 e.setVertexBuffer(wide.spare().get(), 0, i);
             }
         }},
        // A fresh command lists nothing of the tile and the emulated mesh stages: their own work lists what they read.
        {"moved to tile slots", wide.state.get(), none,
         [&](NVXRenderCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) {
                 e.setTileBuffer(wide.buffers[i].get(), 0, i);
                 e.setVertexBuffer(wide.spare().get(), 0, i);
             }
         }},
        {"moved to mesh slots", wide.state.get(), [&](NVXRenderCommandEncoder& e) { e.setMeshBuffer(nullptr, 0, 0); },
         [&](NVXRenderCommandEncoder& e) {
             for (uint32_t i = 0; i < kSlots; ++i) {
                 e.setMeshBuffer(wide.buffers[i].get(), 0, i);
                 e.setVertexBuffer(wide.spare().get(), 0, i);
             }
         }},
        {"the driver's slots that the pipeline reads given one buffer", readsDriverSlots.get(),
         [&](NVXRenderCommandEncoder& e) {
             for (uint32_t slot = kFirstDriverBufferSlot; slot < kInheritedBufferSlots; ++slot)
                 e.setVertexBuffer(fragmentOwn[slot - kFirstDriverBufferSlot].get(), 0, slot);
         },
         [&](NVXRenderCommandEncoder& e) {
             for (uint32_t slot = kFirstDriverBufferSlot; slot < kInheritedBufferSlots; ++slot)
                 e.setVertexBuffer(wide.spare().get(), 0, slot);
         }},
        // Each stage's slots hold as many resources, but both stages now read the same ones.
        {"the fragment program given the vertex program's buffers", bothStages.get(),
         [&](NVXRenderCommandEncoder& e) {
             for (uint32_t i = 0; i < kShared; ++i) e.setFragmentBuffer(fragmentOwn[i].get(), 0, i);
         },
         [&](NVXRenderCommandEncoder& e) {
             for (uint32_t i = 0; i < kShared; ++i) e.setFragmentBuffer(wide.buffers[i].get(), 0, i);
         }},
    };
    const auto draw = [](NVXRenderCommandEncoder& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); };
    struct Counts {
        size_t commands = 0, skipped = 0, drawsRun = 0;
    };
    const auto encode = [&](EncoderKind kind, const std::function<void(NVXRenderCommandEncoder&)>& body) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return Counts{};
        body(*made.encoder);
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // The skipped commands hand the first-command mark on to the first that runs.
        bool seenRunning = false;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, !seenRunning);
            seenRunning = true;
        }
        Counts counts;
        for (const Command* command : renderCommands(submission)) {
            ++counts.commands;
            counts.skipped += command->isSkipped;
            if (!command->isSkipped) counts.drawsRun += command->stream.draws.size();
        }
        return counts;
    };
    bool fitsWhereWideCannot = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        // Up to where the wide draws fit: on the way, a fresh command that the bound state fills exactly holds none of
        // the draws, each of which needs one entry more.
        for (uint32_t entries = 1; entries <= 60; ++entries) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries");
            shrinkResourceList(entries);
            const auto wideDraws = [&](int count, const auto& rebind) {
                return encode(kind, [&](NVXRenderCommandEncoder& e) {
                    e.setRenderPipelineState(wide.state.get());
                    bindWide(e);
                    for (int i = 0; i < count; ++i) {
                        rebind(e, i);
                        draw(e);
                    }
                });
            };
            // Another buffer in place of one, or in a slot that the pipeline does not read, leaves a fresh command as
            // full as the last: as many commands are skipped for 40 draws as for 2. (Where the draws fit, another
            // buffer for each takes a command for each, and each runs.)
            const auto same = [](NVXRenderCommandEncoder&, int) {};
            const auto swap = [&](NVXRenderCommandEncoder& e, int i) { e.setVertexBuffer(spares[i % 2].get(), 0, 0); };
            const auto unread = [&](NVXRenderCommandEncoder& e, int i) {
                e.setVertexBuffer(spares[i % 2].get(), 0, kSlots);
            };
            EXPECT_EQ(wideDraws(40, same).skipped, wideDraws(2, same).skipped);
            EXPECT_EQ(wideDraws(40, swap).skipped, wideDraws(2, swap).skipped);
            EXPECT_EQ(wideDraws(40, unread).skipped, wideDraws(2, unread).skipped);
            for (const auto& narrow : kinds) {
                SCOPED_TRACE(narrow.name);
                const auto wideThen = [&](const std::function<void(NVXRenderCommandEncoder&)>& then) {
                    return encode(kind, [&](NVXRenderCommandEncoder& e) {
                        e.setRenderPipelineState(narrow.pipeline);
                        bindWide(e);
                        narrow.setUp(e);
                        for (int i = 0; i < 4; ++i) draw(e);
                        then(e);
                    });
                };
                const Counts alone = encode(kind, [&](NVXRenderCommandEncoder& e) {
                    e.setRenderPipelineState(narrow.pipeline);
                    bindWide(e);
                    narrow.setUp(e);
                    narrow.narrow(e);
                    draw(e);
                });
                const size_t wideRun = wideThen(none).drawsRun;
                const Counts afterWide = wideThen([&](NVXRenderCommandEncoder& e) {
                    narrow.narrow(e);
                    draw(e);
                });
                // The wide draws, lost, leave the narrow one to run as it would alone.
                EXPECT_EQ(afterWide.drawsRun, wideRun + alone.drawsRun);
                fitsWhereWideCannot = fitsWhereWideCannot || (wideRun == 0 && alone.drawsRun != 0);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(fitsWhereWideCannot);
}

// A small buffer may share its allocation with the device's tables, which the first draw of every command lists: bound
// in place of a buffer of its own, it costs a fresh command an entry less, and after wide draws that no fresh command
// holds, a draw with it still runs wherever it runs alone.
TEST_F(RenderPassTest, ADrawWithABufferBesideTheTablesRunsAfterLostOnes) {
    const WidePipeline wide = widePipeline(0);
    ASSERT_TRUE(wide.state);
    const Ref<NVXBuffer> small = device().newBufferWithLength(4096, NVXResourceOptions::StorageModeShared);
    const auto encode = [&](EncoderKind kind, int wideDraws, bool beside) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return Submission{};
        made.encoder->setRenderPipelineState(wide.state.get());
        wide.bindBuffers(*made.encoder);
        for (int i = 0; i < wideDraws; ++i) made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (beside) {
            made.encoder->setVertexBuffer(small.get(), 0, 0);
            made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return submission;
    };
    const auto drawsRun = [](const Submission& submission) {
        size_t run = 0;
        for (const Command* command : renderCommands(submission))
            if (!command->isSkipped) run += command->stream.draws.size();
        return run;
    };
    // The case asked for: the buffer's allocation is also that of a table that the draw lists.
    const Submission alone = encode(EncoderKind::Plain, 0, true);
    ASSERT_EQ(renderCommands(alone).size(), 1u);
    EXPECT_EQ(renderCommands(alone)[0]->usageOf(small->gpuAddress()),
              ResourceUsage::kRead | ResourceUsage::kDriverInternal);
    const auto skipped = [](const Submission& submission) {
        return std::ranges::count_if(renderCommands(submission), &Command::isSkipped);
    };
    bool seenRunAfterLost = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (uint32_t entries = 1; entries <= 60; ++entries) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries");
            shrinkResourceList(entries);
            const size_t lost = drawsRun(encode(kind, 4, false)), beside = drawsRun(encode(kind, 0, true));
            const Submission after = encode(kind, 4, true);
            EXPECT_EQ(drawsRun(after), lost + beside);
            seenRunAfterLost = seenRunAfterLost || (lost == 0 && beside != 0);
            // A fresh command lists the bound state as it opens, and the tables only with its first draw: where the
            // opening fills the list, the draw is refused there as a wide one is, and begins no command of its own.
            if (drawsRun(after) == 0) {
                EXPECT_EQ(skipped(after), skipped(encode(kind, 5, false)));
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenRunAfterLost);
}

// What the pass learnt of a pipeline whose bound state fills every fresh command holds again when the application sets
// it again, but only for fresh commands: a command that holds the draws of another pipeline still runs them.
TEST_F(RenderPassTest, APipelineSetAgainAfterAnotherLeavesTheOthersDrawsToRun) {
    const WidePipeline wide = widePipeline();
    ASSERT_TRUE(wide.state);
    // The draws that run, in rounds of wide draws and a narrow one.
    const auto drawsRun = [&](EncoderKind kind, int rounds, int wideEach, bool narrow) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return size_t{0};
        NVXRenderCommandEncoder& e = *made.encoder;
        wide.bindBuffers(e);
        for (int round = 0; round < rounds; ++round) {
            e.setRenderPipelineState(wide.state.get());
            for (int i = 0; i < wideEach; ++i) e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (!narrow) continue;
            e.setRenderPipelineState(pipeline.get());
            e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t run = 0;
        for (const Command* command : renderCommands(submission))
            if (!command->isSkipped) run += command->stream.draws.size();
        return run;
    };
    bool narrowRunsWhereWideCannot = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (uint32_t entries = 1; entries <= 60; ++entries) {
            shrinkResourceList(entries);
            if (drawsRun(kind, 1, 0, true) == 0 || drawsRun(kind, 1, 1, false) != 0) continue;
            narrowRunsWhereWideCannot = true;
            for (const auto& [rounds, wideEach] : {std::pair{4, 3}, std::pair{10, 2}}) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries, "
                                                << rounds << " rounds of " << wideEach << " wide draws");
                EXPECT_EQ(drawsRun(kind, rounds, wideEach, true), static_cast<size_t>(rounds));
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(narrowRunsWhereWideCannot);
}

// A setter that the open command's list refuses, in a command that a split opened with what was bound then, counts
// what the slots held as it opened: a fresh command opened with fewer resources may hold the next draw, which runs as
// it would alone.
TEST_F(RenderPassTest, ARefusedResolveTargetAfterFewerBuffersLeavesTheNextDrawAFreshCommand) {
    constexpr uint32_t kSlots = WidePipeline::kSlots;
    NVXTextureDescriptor samples = passTarget(NVXPixelFormat::RGBA8Unorm, NVXTextureUsage::RenderTarget,
                                              NVXResourceOptions::StorageModeMemoryless);
    samples.textureType = NVXTextureType::Type2DMultisample;
    samples.sampleCount = 4;
    pass.colorAttachments[0].texture = device().newTextureWithDescriptor(samples);
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
    const Ref<NVXTexture> resolved = device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA8Unorm));
    const WidePipeline wide =
        widePipeline(1, [](NVXRenderPipelineDescriptor& pipeline) { pipeline.rasterSampleCount = 4; });
    ASSERT_TRUE(wide.state && pass.colorAttachments[0].texture && resolved);
    const auto draw = [](NVXRenderCommandEncoder& e) { e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); };
    const auto narrowAndResolve = [&](NVXRenderCommandEncoder& e) {
        for (uint32_t i = 0; i < kSlots; ++i) e.setVertexBuffer(wide.spare().get(), 0, i);
        e.setColorResolveTexture(resolved.get(), 0, 0, 0, 0);
        e.setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
    };
    const auto drawsRun = [&](EncoderKind kind, const std::function<void(NVXRenderCommandEncoder&)>& body) {
        const Submission submission = encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& e) {
            EXPECT_TRUE(e.isMemorylessRender());
            e.setRenderPipelineState(wide.state.get());
            wide.bindBuffers(e);
            body(e);
        });
        size_t count = 0;
        for (const Command* command : renderCommands(submission))
            if (!command->isSkipped) count += command->stream.draws.size();
        return count;
    };
    bool sawTheNarrowDrawRunAfterLostOnes = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (uint32_t entries = 1; entries <= 60; ++entries) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries");
            shrinkResourceList(entries);
            const size_t alone = drawsRun(kind, [&](NVXRenderCommandEncoder& e) {
                narrowAndResolve(e);
                draw(e);
            });
            const size_t wideRun = drawsRun(kind, [&](NVXRenderCommandEncoder& e) {
                for (int i = 0; i < 4; ++i) draw(e);
            });
            const size_t afterWide = drawsRun(kind, [&](NVXRenderCommandEncoder& e) {
                for (int i = 0; i < 4; ++i) draw(e);
                e.insertSplit();
                narrowAndResolve(e);
                draw(e);
            });
            EXPECT_EQ(afterWide, wideRun + alone);
            sawTheNarrowDrawRunAfterLostOnes = sawTheNarrowDrawRunAfterLostOnes || (wideRun == 0 && alone != 0);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(sawTheNarrowDrawRunAfterLostOnes);
}

// The pass's sample buffer is listed as each command opens, before what is bound: a draw whose slot holds its buffer
// costs a fresh command one entry fewer than draws with a buffer of their own there, and runs after them as alone.
TEST_F(RenderPassTest, ADrawBoundToTheSampleBufferRunsAsAloneAfterLostOnes) {
    const WidePipeline wide = widePipeline(1);
    ASSERT_TRUE(wide.state);
    pass.sampleBufferAttachments[0] = {device().newCounterSampleBufferWithDescriptor(
                                           {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr),
                                       1, 2, 3, 4};
    NVXBuffer* const samples = pass.sampleBufferAttachments[0].sampleBuffer->buffer();
    const auto draws = [](NVXRenderCommandEncoder& e, int count) {
        for (int i = 0; i < count; ++i) e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    };
    const auto drawsRun = [&](int lostOnes, bool thenBoundToSamples) {
        const Submission submission = encodeCheckedOfKind(EncoderKind::Plain, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(wide.state.get());
            wide.bindBuffers(e);
            draws(e, lostOnes);
            if (!thenBoundToSamples) return;
            e.setVertexBuffer(samples, 0, 0);
            draws(e, 1);
        });
        size_t count = 0;
        for (const Command* command : renderCommands(submission))
            if (!command->isSkipped) count += command->stream.draws.size();
        return count;
    };
    bool sawItRunAfterLostOnes = false;
    for (uint32_t entries = 1; entries <= 80; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const size_t alone = drawsRun(0, true), lost = drawsRun(4, false);
        EXPECT_EQ(drawsRun(4, true), lost + alone);
        sawItRunAfterLostOnes = sawItRunAfterLostOnes || (lost == 0 && alone != 0);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(sawItRunAfterLostOnes);
}

// A split lists the pass's visibility results again once the pass counts into them: an indirect draw whose arguments
// lie in the results buffer costs a fresh command one entry fewer than draws with arguments of their own, and runs
// after them wherever it runs after a split in their place.
TEST_F(RenderPassTest, AnIndirectDrawWithItsArgumentsInTheVisibilityResultsRunsAfterLostOnes) {
    const WidePipeline wide = widePipeline(1);
    ASSERT_TRUE(wide.state);
    pass.visibilityResultBuffer = device().newBufferWithLength(1 << 16, {});
    NVXBuffer* const results = pass.visibilityResultBuffer.get();
    std::vector<Ref<NVXBuffer>> own;
    for (int i = 0; i < 2; ++i) own.push_back(device().newBufferWithLength(1 << 16, {}));
    // After a draw with every slot bound, two indirect draws with arguments of their own when `lost`, else a split;
    // then `later` draws with their arguments in the results. Gives how many of those run, and of the two before.
    const auto drawsRun = [&](EncoderKind encoder, bool indexed, bool lost, int later) {
        const auto draw = [&](NVXRenderCommandEncoder& e, NVXBuffer* arguments) {
            if (indexed) {
                e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, NVXIndexType::UInt16, wide.spare().get(), 0,
                                        arguments, 0);
            } else {
                e.drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments, 0);
            }
        };
        const Submission submission = encodeCheckedOfKind(encoder, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(wide.state.get());
            wide.bindBuffers(e);
            e.setVisibilityResultMode(NVXVisibilityResultMode::Boolean, 0);
            e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (!lost) e.insertSplit();
            for (size_t i = 0; lost && i < own.size(); ++i) draw(e, own[i].get());
            for (int i = 0; i < later; ++i) draw(e, results);
        });
        std::pair<size_t, size_t> run{};
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws) {
                if (draw.indirectAddress == results->gpuAddress()) ++run.first;
                if (draw.indirectAddress == own[0]->gpuAddress() || draw.indirectAddress == own[1]->gpuAddress())
                    ++run.second;
            }
        }
        return run;
    };
    bool sawThemRunAfterLostOnes = false;
    for (const EncoderKind encoder : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool indexed : {false, true}) {
            for (uint32_t entries = 1; entries <= 64; ++entries) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(encoder)
                                                << (indexed ? ", indexed, " : ", ") << entries << " entries");
                shrinkResourceList(entries);
                const auto [afterLost, lostOnes] = drawsRun(encoder, indexed, true, 2);
                EXPECT_EQ(afterLost, drawsRun(encoder, indexed, false, 2).first);
                sawThemRunAfterLostOnes |= afterLost == 2 && lostOnes == 0;
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(sawThemRunAfterLostOnes);
}

// A split lists the index and argument buffers of the last draws again, for the draws after it that read them. A draw
// given up because no command could hold its own buffer leaves no such buffer behind: the plain draws after it run
// where they run alone, and the draws that ran with a buffer are still counted and listed again.
TEST_F(RenderPassTest, ADrawGivenUpWithItsBufferLeavesThePlainDrawsAfterItToRunAsTheyWouldAlone) {
    std::vector<Ref<NVXBuffer>> buffers;
    for (int i = 0; i < 41; ++i) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    enum class Draw { Indexed, Indirect, IndexedIndirect };
    const auto drawWithBuffers = [&](NVXRenderCommandEncoder& e, Draw kind, int at) {
        NVXBuffer* const own = buffers[at].get();
        NVXBuffer* const next = buffers[at + 1].get();
        switch (kind) {
            case Draw::Indexed:
                e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, own, 0);
                break;
            case Draw::Indirect: e.drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, own, 0); break;
            case Draw::IndexedIndirect:
                e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, NVXIndexType::UInt16, own, 0, next, 0);
                break;
        }
    };
    // Draws by turns, plain ones and ones with buffers of their own; gives how many of each kind ran.
    const auto drawsRun = [&](EncoderKind encoder, Draw kind, int plain, int withBuffers) {
        std::pair<size_t, size_t> run{};
        const Submission submission = encodeCheckedOfKind(encoder, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(pipeline.get());
            for (int at = 0; at < std::max(plain, withBuffers); ++at) {
                if (at < withBuffers) drawWithBuffers(e, kind, at);
                if (at < plain) e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
        });
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const auto& draw : command->stream.draws)
                ++(draw.kind == DrawKind::Indexed || draw.indirectAddress != 0 ? run.second : run.first);
        }
        return run;
    };
    bool sawPlainDrawsRunAfterLostOnes = false;
    for (const EncoderKind encoder : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const Draw kind : {Draw::Indexed, Draw::Indirect, Draw::IndexedIndirect}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << "encoder " << static_cast<int>(encoder) << ", draw "
                                                << static_cast<int>(kind) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const size_t alone = drawsRun(encoder, kind, 20, 0).first;
                const size_t withBuffersAlone = drawsRun(encoder, kind, 0, 20).second;
                EXPECT_EQ(drawsRun(encoder, kind, 20, 20), std::pair(alone, withBuffersAlone));
                sawPlainDrawsRunAfterLostOnes = sawPlainDrawsRunAfterLostOnes || (alone == 20 && withBuffersAlone == 0);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(sawPlainDrawsRunAfterLostOnes);
}

// Indirect patch draws that no command could hold leave no argument buffer of theirs behind, neither in the count of
// what a fresh command opens with nor in its list: the direct patch draws after them run as they do without them. They
// are given up after the split that lists their buffer, or, one, in a command lost as it opened, before the slots come
// to hold fewer buffers.
TEST_F(RenderPassTest, IndirectPatchDrawsGivenUpLeaveTheDirectOnesAfterThemToRunAsTheyWouldAlone) {
    const WidePipeline wide = widePipeline();
    const Ref<NVXRenderPipelineState> tessellated = widePostTessellationPipeline();
    ASSERT_TRUE(tessellated);
    const Ref<NVXBuffer> factors = device().newBufferWithLength(1 << 16, {});
    const std::array arguments{device().newBufferWithLength(1 << 16, {}), device().newBufferWithLength(1 << 16, {})};
    enum class Lead { OneIndirect, TwoIndirect, LostThenNarrowed };
    const auto directRun = [&](EncoderKind encoder, Lead lead, bool withIndirect) {
        const Submission submission = encodeCheckedOfKind(encoder, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(tessellated.get());
            e.setTessellationFactorBuffer(factors.get(), 0, 0);
            wide.bindBuffers(e);
            if (lead == Lead::LostThenNarrowed) {
                for (int at = 0; at < 3; ++at) e.drawPatches(3, 0, 5, nullptr, 0, 1, 0);
            }
            const size_t indirect = !withIndirect ? 0 : lead == Lead::TwoIndirect ? 2 : 1;
            for (size_t at = 0; at < indirect; ++at) e.drawPatches(3, nullptr, 0, arguments[at].get(), 0);
            if (lead == Lead::LostThenNarrowed) {
                for (uint32_t slot = 0; slot < WidePipeline::kSlots; ++slot)
                    e.setVertexBuffer(wide.buffers[0].get(), 0, slot);
            }
            for (int at = 0; at < 20; ++at) e.drawPatches(3, 0, 5, nullptr, 0, 1, 0);
        });
        size_t run = 0;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            run += std::ranges::count_if(command->stream.draws, [](const Draw& draw) {
                return draw.kind == DrawKind::Patches && draw.indirectAddress == 0;
            });
        }
        return run;
    };
    std::set<Lead> sawDirectDrawsRun;
    for (const EncoderKind encoder : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const Lead lead : {Lead::OneIndirect, Lead::TwoIndirect, Lead::LostThenNarrowed}) {
            for (uint32_t entries = 1; entries <= 64; ++entries) {
                SCOPED_TRACE(testing::Message() << "encoder " << static_cast<int>(encoder) << ", lead "
                                                << static_cast<int>(lead) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const size_t without = directRun(encoder, lead, false);
                EXPECT_EQ(directRun(encoder, lead, true), without);
                if (without == 20) sawDirectDrawsRun.insert(lead);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_EQ(sawDirectDrawsRun.size(), 3u);
}

// Indirect draws given up under a vertex function that reads the draws' first vertex and instance leave the slots that
// point at those values as the draws before them left them, not in their own buffers: a split after them lists none
// of those buffers, and the draws after it run as they do without them.
TEST_F(RenderPassTest, IndirectDrawsGivenUpLeaveNoSlotOfTheFirstValuesInTheirBuffers) {
    const auto readingValues = [&](const char* name, bool postTessellation) {
        NVXRenderPipelineDescriptor descriptor;
        NVXFunctionDescription vertex = vertexFunction;
        vertex.name = name;
        vertex.buffers = {{.index = RenderSlot::kBaseVertex}, {.index = RenderSlot::kBaseInstance}};
        if (postTessellation) vertex.tessellation = NVXShaderTessellation{};
        descriptor.vertexFunction = newFunction(vertex);
        descriptor.fragmentFunction = newFunction(fragmentFunction);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        Ref<NVXError> error;
        return device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    };
    const Ref<NVXRenderPipelineState> plain = readingValues("values", false);
    const Ref<NVXRenderPipelineState> patches = readingValues("patchValues", true);
    ASSERT_TRUE(plain && patches);
    // Each large enough to be an allocation of its own.
    const Ref<NVXBuffer> factors = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXBuffer> indices = device().newBufferWithLength(1 << 16, {});
    const std::array arguments{device().newBufferWithLength(1 << 16, {}), device().newBufferWithLength(1 << 16, {})};
    enum class Given { Indirect, IndexedIndirect, IndirectPatches };
    const auto directRun = [&](EncoderKind encoder, Given given, bool withGivenUp) {
        const Submission submission = encodeCheckedOfKind(encoder, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(given == Given::IndirectPatches ? patches.get() : plain.get());
            e.setTessellationFactorBuffer(factors.get(), 0, 0);
            for (size_t at = 0; withGivenUp && at < arguments.size(); ++at) {
                if (given == Given::Indirect) {
                    e.drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments[at].get(), 0);
                } else if (given == Given::IndexedIndirect) {
                    e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, NVXIndexType::UInt16, indices.get(), 0,
                                            arguments[at].get(), 0);
                } else {
                    e.drawPatches(3, nullptr, 0, arguments[at].get(), 0);
                }
            }
            e.insertSplit();
            for (int at = 0; at < 20; ++at) {
                if (given == Given::IndirectPatches) {
                    e.drawPatches(3, 0, 5, nullptr, 0, 1, 0);
                } else {
                    e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                }
            }
        });
        size_t run = 0;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            run += std::ranges::count_if(command->stream.draws, [](const Draw& draw) { return !draw.indirectAddress; });
        }
        return run;
    };
    bool sawDirectDrawsRun = false;
    for (const EncoderKind encoder : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const Given given : {Given::Indirect, Given::IndexedIndirect, Given::IndirectPatches}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << "encoder " << static_cast<int>(encoder) << ", given "
                                                << static_cast<int>(given) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const size_t without = directRun(encoder, given, false);
                EXPECT_EQ(directRun(encoder, given, true), without);
                sawDirectDrawsRun |= without == 20;
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(sawDirectDrawsRun);
}

// Patch draws under a pipeline without a post-tessellation function, given up after the split that lists their factors
// and arguments, leave those buffers out of the count of what a fresh command opens with: the plain draws after them,
// which read neither, run as they do without them.
TEST_F(RenderPassTest, PatchDrawsGivenUpUnderAnotherPipelineLeaveThePlainDrawsAfterThemToRunAsAlone) {
    const WidePipeline wide = widePipeline();
    const Ref<NVXBuffer> factors = device().newBufferWithLength(1 << 16, {});
    const std::array arguments{device().newBufferWithLength(1 << 16, {}), device().newBufferWithLength(1 << 16, {})};
    const auto plainRun = [&](EncoderKind encoder, bool indirect, bool withPatches) {
        const Submission submission = encodeCheckedOfKind(encoder, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(wide.state.get());
            wide.bindBuffers(e);
            e.setTessellationFactorBuffer(factors.get(), 0, 0);
            for (size_t at = 0; withPatches && at < arguments.size(); ++at) {
                if (indirect) {
                    e.drawPatches(3, nullptr, 0, arguments[at].get(), 0);
                } else {
                    e.drawPatches(3, 0, 5, nullptr, 0, 1, 0);
                }
            }
            for (int at = 0; at < 20; ++at) e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        });
        size_t run = 0;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            run += std::ranges::count_if(command->stream.draws,
                                         [](const Draw& draw) { return draw.kind != DrawKind::Patches; });
        }
        return run;
    };
    bool sawPlainDrawsRun = false;
    for (const EncoderKind encoder : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool indirect : {false, true}) {
            for (uint32_t entries = 1; entries <= 64; ++entries) {
                SCOPED_TRACE(testing::Message() << "encoder " << static_cast<int>(encoder)
                                                << (indirect ? ", indirect, " : ", direct, ") << entries << " entries");
                shrinkResourceList(entries);
                const size_t without = plainRun(encoder, indirect, false);
                EXPECT_EQ(plainRun(encoder, indirect, true), without);
                sawPlainDrawsRun |= without == 20;
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(sawPlainDrawsRun);
}

// A fresh command lists the draw's buffers that are no slot's of the application's again too: the tessellation factors
// and the last index buffer. Once the wide draws have stopped the splits, one of them given a buffer that a vertex slot
// holds already lets a draw run that runs so alone.
TEST_F(RenderPassTest, AFactorOrIndexBufferThatASlotHoldsGetsAFreshCommandAfterThoseThatCouldNotOpen) {
    const WidePipeline wide = widePipeline();
    const Ref<NVXRenderPipelineState> tessellated = widePostTessellationPipeline();
    ASSERT_TRUE(wide.state && tessellated);
    const Ref<NVXBuffer> own = device().newBufferWithLength(1 << 16, {});
    enum class Draw { Patches, Indexed };
    // The running commands that hold a draw: the tessellator's state comes once in each.
    const auto commandsThatDraw = [](const Submission& submission, Draw kind) {
        size_t count = 0;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            const bool draws = std::ranges::any_of(command->stream.records, [](const StreamRecord& record) {
                return !record.words.empty() && record.words[0] == 0x40000090;
            });
            count += kind == Draw::Patches ? draws : !command->stream.draws.empty();
        }
        return count;
    };
    for (const Draw kind : {Draw::Patches, Draw::Indexed}) {
        const auto draw = [&](NVXRenderCommandEncoder& e, NVXBuffer* buffer) {
            if (kind == Draw::Patches) {
                e.setTessellationFactorBuffer(buffer, 0, 0);
                e.drawPatches(3, 0, 5, nullptr, 0, 1, 0);
            } else {
                e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, buffer, 0);
            }
        };
        const auto encode = [&](int wideDraws, bool thenShared) {
            testing::internal::CaptureStderr();
            const Ref<NVXRenderCommandEncoder> e = begin();
            e->setRenderPipelineState(kind == Draw::Patches ? tessellated.get() : wide.state.get());
            wide.bindBuffers(*e);
            for (int i = 0; i < wideDraws; ++i) draw(*e, own.get());
            if (thenShared) draw(*e, wide.buffers[0].get());
            e->endEncoding();
            const Submission submission = commit();
            testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            return commandsThatDraw(submission, kind);
        };
        bool fitsWhereOwnCannot = false;
        for (uint32_t entries = 40; entries <= 60; ++entries) {
            SCOPED_TRACE(testing::Message()
                         << (kind == Draw::Patches ? "patches, " : "indexed, ") << entries << " entries");
            shrinkResourceList(entries);
            const size_t alone = encode(0, true);
            if (encode(4, false) != 0) continue;
            // The wide draws, lost, leave the other one to run as it would alone.
            EXPECT_EQ(encode(4, true), alone);
            fitsWhereOwnCannot = fitsWhereOwnCannot || alone != 0;
        }
        EXPECT_TRUE(fitsWhereOwnCannot);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A tile dispatch lists its tile bindings itself, so a fresh command opens with room to spare and refuses the
// dispatch moved into it all the same: the next one refused so stops the splits, as a command lost as it opens does.
TEST_F(RenderPassTest, TileDispatchesThatNoFreshCommandHoldsStopTheSplits) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    constexpr uint32_t kSlots = 30;
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t i = 0; i < kSlots; ++i) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    const auto skippedOf = [&](int dispatches) {
        testing::internal::CaptureStderr();
        const Ref<NVXRenderCommandEncoder> e = begin();
        e->setRenderPipelineState(tile.get());
        for (uint32_t i = 0; i < kSlots; ++i) e->setTileBuffer(buffers[i].get(), 0, i);
        for (int i = 0; i < dispatches; ++i) e->dispatchThreadsPerTile({8, 8, 1});
        e->endEncoding();
        const Submission submission = commit();
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        return std::ranges::count_if(commands, [](const Command* command) { return command->isSkipped; });
    };
    for (uint32_t entries = 1; entries <= 30; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        EXPECT_EQ(skippedOf(40), skippedOf(2));
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A tile dispatch lists the device's tables before its own bindings: a tile buffer that shares its allocation with one
// of them costs a fresh command no entry of its own, and after wide tile dispatches that no fresh command holds, one
// with it bound in place of a buffer of its own still runs wherever it runs alone.
TEST_F(RenderPassTest, ATileDispatchWithABufferBesideTheTablesRunsAfterLostOnes) {
    const Ref<NVXBuffer> small = device().newBufferWithLength(4096, NVXResourceOptions::StorageModeShared);
    constexpr uint32_t kTileDispatchPrimitive = 0xD;
    const WideTilePipeline wide = wideTilePipeline();
    ASSERT_TRUE(wide.state);
    const auto encode = [&](EncoderKind kind, int wideDispatches, bool beside) {
        return encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(wide.state.get());
            wide.bindBuffers(e);
            for (int i = 0; i < wideDispatches; ++i) e.dispatchThreadsPerTile({8, 8, 1});
            if (beside) {
                e.setTileBuffer(small.get(), 0, 0);
                e.dispatchThreadsPerTile({8, 8, 1});
            }
        });
    };
    const auto dispatchesRun = [&](const Submission& submission) {
        size_t run = 0;
        for (const Command* command : renderCommands(submission))
            if (!command->isSkipped)
                run += std::ranges::count(command->stream.draws, kTileDispatchPrimitive, &Draw::primitiveCode);
        return run;
    };
    // The case asked for: the buffer's allocation is also that of a table that the dispatch lists.
    const Submission alone = encode(EncoderKind::Plain, 0, true);
    ASSERT_EQ(renderCommands(alone).size(), 1u);
    EXPECT_EQ(renderCommands(alone)[0]->usageOf(small->gpuAddress()),
              ResourceUsage::kFragmentRead | ResourceUsage::kDriverInternal);
    bool seenRunAfterLost = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (uint32_t entries = 1; entries <= 60; ++entries) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries");
            shrinkResourceList(entries);
            const size_t lost = dispatchesRun(encode(kind, 4, false)), beside = dispatchesRun(encode(kind, 0, true));
            EXPECT_EQ(dispatchesRun(encode(kind, 4, true)), lost + beside);
            seenRunAfterLost = seenRunAfterLost || (lost == 0 && beside != 0);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenRunAfterLost);
}

// Once the wide tile dispatches have stopped the splits, fewer tile buffers bound, or another pipeline, give the work
// after them a fresh command: counted in the streams, it runs as it does alone. Bound wide again, the splits stop
// again. The driver's slots, which the application binds too, count as its own do; slots that the kernel does not read
// count for nothing.
TEST_F(RenderPassTest, FewerTileBuffersOrAnotherPipelineAfterLostTileDispatchesGetAFreshCommand) {
    constexpr uint32_t kSlots = WideTilePipeline::kSlots, kTileDispatchPrimitive = 0xD;
    const WideTilePipeline tiles = wideTilePipeline();
    ASSERT_TRUE(tiles.state);
    // Four of the driver's slots from `first`: the first ones, which commands inherit, or later ones.
    constexpr uint32_t kLaterDriverSlot = 41;
    const auto readingDriverSlots = [&](uint32_t first) {
        NVXFunctionDescription kernel{.name = "d"};
        for (uint32_t slot = first; slot < first + 4; ++slot) kernel.buffers.push_back({.index = slot});
        return tilePipeline(kernel);
    };
    const Ref<NVXRenderPipelineState> readsFirstDriverSlots = readingDriverSlots(kFirstDriverBufferSlot);
    const Ref<NVXRenderPipelineState> readsLaterDriverSlots = readingDriverSlots(kLaterDriverSlot);
    ASSERT_TRUE(readsFirstDriverSlots && readsLaterDriverSlots);
    // Ten buffers and ten textures that the kernel reads, and that then lie in ten slots that it does not read: a
    // dispatch lists none of them there.
    constexpr uint32_t kRead = 10;
    NVXFunctionDescription tenSlots{.name = "ten"};
    for (uint32_t slot = 0; slot < kRead; ++slot) {
        tenSlots.buffers.push_back({.index = slot});
        tenSlots.textures.push_back({.index = slot});
    }
    const Ref<NVXRenderPipelineState> readsTenSlots = tilePipeline(tenSlots);
    ASSERT_TRUE(readsTenSlots);
    std::vector<Ref<NVXTexture>> textures;
    for (uint32_t i = 0; i < kRead; ++i)
        textures.push_back(
            device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA8Unorm, NVXTextureUsage::ShaderRead)));
    const auto placeTen = [&](NVXRenderCommandEncoder& e, bool ofTextures, uint32_t first, bool bound) {
        for (uint32_t i = 0; i < kRead; ++i) {
            if (ofTextures) {
                e.setTileTexture(bound ? textures[i].get() : nullptr, first + i);
            } else {
                e.setTileBuffer(bound ? tiles.buffers[i].get() : nullptr, 0, first + i);
            }
        }
    };
    const auto bindTen = [&](bool ofTextures) {
        return [&, ofTextures](NVXRenderCommandEncoder& e) { placeTen(e, ofTextures, 0, true); };
    };
    const auto moveTen = [&](bool ofTextures) {
        return [&, ofTextures](NVXRenderCommandEncoder& e) {
            placeTen(e, ofTextures, 0, false);
            placeTen(e, ofTextures, kRead, true);
        };
    };
    const auto bindDriverSlots = [&](uint32_t first) {
        return [&, first](NVXRenderCommandEncoder& e) {
            for (uint32_t slot = first; slot < first + 4; ++slot)
                e.setTileBuffer(tiles.buffers[slot - first].get(), 0, slot);
        };
    };
    const auto narrowDriverSlots = [&](uint32_t first) {
        return [&, first](NVXRenderCommandEncoder& e) {
            for (uint32_t slot = first; slot < first + 4; ++slot) e.setTileBuffer(tiles.buffers[0].get(), 0, slot);
        };
    };
    const struct {
        const char* name;
        NVXRenderPipelineState* state;
        std::function<void(NVXRenderCommandEncoder&)> bindWide, narrow;
    } rows[] = {
        {"the application's slots", tiles.state.get(), [&](NVXRenderCommandEncoder& e) { tiles.bindBuffers(e); },
         [](NVXRenderCommandEncoder& e) {
             for (uint32_t i = 1; i < kSlots; ++i) e.setTileBuffer(nullptr, 0, i);
         }},
        {"the driver's first slots", readsFirstDriverSlots.get(), bindDriverSlots(kFirstDriverBufferSlot),
         narrowDriverSlots(kFirstDriverBufferSlot)},
        {"the driver's later slots", readsLaterDriverSlots.get(), bindDriverSlots(kLaterDriverSlot),
         narrowDriverSlots(kLaterDriverSlot)},
        {"buffers moved to slots it does not read", readsTenSlots.get(), bindTen(false), moveTen(false)},
        {"textures moved to slots it does not read", readsTenSlots.get(), bindTen(true), moveTen(true)},
    };
    struct Counts {
        size_t dispatches = 0, draws = 0, skipped = 0;
    };
    const auto dispatch = [](NVXRenderCommandEncoder& e, int count) {
        for (int i = 0; i < count; ++i) e.dispatchThreadsPerTile({8, 8, 1});
    };
    const auto draw = [&](NVXRenderCommandEncoder& e) {
        e.setRenderPipelineState(pipeline.get());
        e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto encode = [&](EncoderKind kind, const std::function<void(NVXRenderCommandEncoder&)>& body) {
            const Submission submission = encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& e) {
                e.setRenderPipelineState(row.state);
                row.bindWide(e);
                body(e);
            });
            Counts counts;
            for (const Command* command : renderCommands(submission)) {
                counts.skipped += command->isSkipped;
                if (command->isSkipped) continue;
                for (const Draw& draw : command->stream.draws)
                    ++(draw.primitiveCode == kTileDispatchPrimitive ? counts.dispatches : counts.draws);
            }
            return counts;
        };
        bool fitsWhereWideCannot = false;
        for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const Counts wide = encode(kind, [&](auto& e) { dispatch(e, 4); });
                const Counts alone = encode(kind, [&](auto& e) {
                    row.narrow(e);
                    dispatch(e, 1);
                });
                const Counts afterWide = encode(kind, [&](auto& e) {
                    dispatch(e, 4);
                    row.narrow(e);
                    dispatch(e, 1);
                });
                EXPECT_EQ(afterWide.dispatches, wide.dispatches + alone.dispatches);
                fitsWhereWideCannot = fitsWhereWideCannot || (wide.dispatches == 0 && alone.dispatches != 0);
                EXPECT_EQ(encode(kind,
                                 [&](auto& e) {
                                     dispatch(e, 4);
                                     draw(e);
                                 })
                              .draws,
                          encode(kind, draw).draws);
                const auto wideAgain = [&](int dispatches) {
                    return encode(kind,
                                  [&](auto& e) {
                                      dispatch(e, 4);
                                      row.narrow(e);
                                      dispatch(e, 1);
                                      row.bindWide(e);
                                      dispatch(e, dispatches);
                                  })
                        .skipped;
                };
                EXPECT_EQ(wideAgain(40), wideAgain(2));
            }
        }
        EXPECT_TRUE(fitsWhereWideCannot);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

}  // namespace
}  // namespace ZVK

namespace {

using namespace RenderTesting;

// Each render command takes its two context-switch areas as it begins: the vertex side's from the context-state pool,
// the fragment side's from the fragment context-state pool. On a GPU whose areas are larger than the pools' usual
// minimum, a buffer that an earlier pass left with room for less than its area must not be kept: the begin would list
// it, and then take the area from a fresh one.
TEST_F(RenderPassFixture, ACommandListsOnlyTheContextStateBuffersItsAreasLieIn) {
    // Eight clusters of six cores: both areas are larger than 8 KiB.
    kernel().setAccelerator(
        {.firstCoreMask = {0xFFFF'FFFF'FFFF, 0}, .coreCount = 48, .clusterCount = 8, .coresPerCluster = 6});
    releaseDevice();
    ASSERT_TRUE(createDevice());
    pass.colorAttachments[0].texture = device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA8Unorm));
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);

    const struct {
        Pool pool;
        size_t area;
    } areas[] = {{Pool::ContextState, offsetof(ZVKRenderCommandRec, vertex.contextSwitchArea)},
                 {Pool::FragmentContextState, offsetof(ZVKRenderCommandRec, fragment.common.contextSwitchArea)}};
    for (const auto& [pool, areaField] : areas) {
        size_t kept = 0;
        for (uint64_t left = 8192; left <= 8192 + 3072; left += 64) {
            SCOPED_TRACE(testing::Message() << "pool " << int{toUnderlying(pool)} << ", " << left << " bytes left");
            const Ref<NVXRenderCommandEncoder> first = begin();
            ASSERT_TRUE(first);
            first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            DataBufferAllocator& allocator = contextOf(*first).common.allocator;
            ASSERT_GT(allocator.bytesLeft(pool), left);
            allocator.setPointer(pool, allocator.getPointer(pool) + allocator.bytesLeft(pool) - left);
            const uint64_t earlier = allocator.getGPUAddress(pool);
            first->endEncoding();
            const Ref<NVXRenderCommandEncoder> second = begin();
            second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            second->endEncoding();
            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const std::vector<const Command*> render = renderCommands(submission);
            ASSERT_EQ(render.size(), 2u);
            const uint64_t area = render[1]->body.at<uint64_t>(areaField);
            for (const HxListedResource& resource : render[1]->resources) {
                if (!resource.allocation || !resource.allocation->contains(earlier)) continue;
                EXPECT_TRUE(resource.allocation->contains(area))
                    << std::hex << "the earlier buffer at " << earlier << " is listed, the area lies at " << area;
                ++kept;
            }
        }
        // The buffers with room enough are kept.
        EXPECT_GT(kept, 0u);
    }
}

}  // namespace

namespace ZVK {
namespace {

// Where each draw's inline bytes leave its command's shader-data block too little room, every split's command opens in
// a fresh block and lists the ended command's block beside it. Fresh commands that refuse the draws given to them still
// stop the splits: as many commands are skipped for 40 draws as for 4.
TEST_F(RenderPassTest, SplitsThatEachMoveTheShaderDataPoolStillStopWhereFreshCommandsRefuseTheDraws) {
    constexpr uint32_t kSlots = WidePipeline::kSlots;
    const WidePipeline wide = widePipeline(1);
    ASSERT_TRUE(wide.state);
    const std::vector<uint8_t> bytes(4096);
    struct Counts {
        size_t skipped = 0, drawsRun = 0;
    };
    const auto encode = [&](EncoderKind kind, int draws) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return Counts{};
        NVXRenderCommandEncoder& e = *made.encoder;
        e.setRenderPipelineState(wide.state.get());
        wide.bindBuffers(e);
        for (int d = 0; d < draws; ++d) {
            // Two wide draws, then narrow ones, each after 24 KiB of inline bytes.
            if (d == 2)
                for (uint32_t i = 0; i < kSlots; ++i) e.setVertexBuffer(wide.spare().get(), 0, i);
            for (int k = 0; k < 6; ++k) e.setVertexBytes(bytes.data(), bytes.size(), kSlots);
            e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        Counts counts;
        for (const Command* command : renderCommands(submission)) {
            counts.skipped += command->isSkipped;
            if (!command->isSkipped) counts.drawsRun += command->stream.draws.size();
        }
        return counts;
    };
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (uint32_t entries = 1; entries <= 64; ++entries) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries");
            shrinkResourceList(entries);
            const Counts few = encode(kind, 4), many = encode(kind, 40);
            EXPECT_EQ(many.skipped, few.skipped);
            // Where a fresh command holds a narrow draw, it holds each of the later ones too.
            if (few.drawsRun > 0) {
                EXPECT_EQ(many.drawsRun, few.drawsRun + 36);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// The range records of an execution whose range lies in GPU memory are read by the command that executes it alone: a
// later command lists their buffer only when it executes such a range too. At the list size where a draw fits a command
// alone, it runs after such an execution and a split as well, on every kind of encoder.
TEST_F(RenderPassTest, OnlyACommandThatExecutesRangesInMemoryListsTheirRecords) {
    const Ref<NVXIndirectCommandBuffer> executed = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 4, {});
    ASSERT_TRUE(executed);
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    pass.visibilityResultBuffer = device().newBufferWithLength(4096, {});
    const auto split = []<class Encoder>(Encoder& encoder) {
        if constexpr (std::is_same_v<Encoder, NVXRenderCommandEncoder>)
            encoder.insertSplit();
        else
            encoder.barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, {});
    };
    const auto executeRangeInMemory = [&]<class Encoder>(Encoder& encoder) {
        if constexpr (std::is_same_v<Encoder, NVXRenderCommandEncoder>)
            encoder.executeCommandsInBuffer(executed.get(), ranges.get(), 0);
        else
            encoder.executeCommandsInBuffer(executed.get(), ranges->gpuAddress());
    };
    constexpr uint32_t kDrawn = 7;
    const auto drawRuns = [&](const Submission& submission) {
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws)
                if (draw.count == kDrawn && !draw.indirectAddress) return true;
        }
        return false;
    };
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind));
        {
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            uint32_t records = 0;
            const auto encode = [&](auto& encoder) {
                encoder.setRenderPipelineState(pipeline.get());
                executeRangeInMemory(encoder);
                const KervoNuvraPooledResource* const pool =
                    made.context->common.allocator.resourceOf(Pool::IndirectRanges);
                ASSERT_NE(pool, nullptr);
                records = pool->resourceID();
                split(encoder);
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, kDrawn);
                split(encoder);
                executeRangeInMemory(encoder);
            };
            made.encoder4 ? encode(*made.encoder4) : encode(*made.encoder);
            const Submission submission = endAndCommit(made);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 3u);
            const auto lists = [&](const Command& command) {
                return std::ranges::any_of(command.resources, [&](const HxListedResource& resource) {
                    return resource.allocation && resource.resourceID() == records;
                });
            };
            EXPECT_TRUE(lists(*commands[0]));
            EXPECT_FALSE(lists(*commands[1])) << "a command that executes nothing lists the range records";
            EXPECT_TRUE(drawRuns(submission));
        }
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries");
            const auto run = [&](bool afterAnExecution) {
                testing::internal::CaptureStderr();
                shrinkResourceList(entries);
                EncoderOfKind made = beginEncoderOfKind(kind);
                EXPECT_TRUE(made.context);
                const auto encode = [&](auto& encoder) {
                    encoder.setRenderPipelineState(pipeline.get());
                    if (afterAnExecution) {
                        executeRangeInMemory(encoder);
                        split(encoder);
                    }
                    encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, kDrawn);
                };
                if (made.context) made.encoder4 ? encode(*made.encoder4) : encode(*made.encoder);
                const Submission submission = made.context ? endAndCommit(made) : Submission{};
                shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
                const std::string said = testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                expectEachLossReportedAndTheMarkHandedOn({&submission, 1}, said);
                return drawRuns(submission);
            };
            if (run(false)) {
                EXPECT_TRUE(run(true)) << "a draw that fits a command alone is lost after an execution";
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace {

using ParkedEncoderTest = RenderPassTest;

// An encoder whose pass its command buffer or its parallel encoder holds open after `endEncoding` is ended for the
// application all the same: what is asked of it then leaves its pass as it was, the same words, records and list
// entries as without those calls.
TEST_F(ParkedEncoderTest, CallsAfterTheEndChangeNothingInTheParkedPass) {
    const Ref<NVXBuffer> used = device().newBufferWithLength(4096, {});
    pass.visibilityResultBuffer = device().newBufferWithLength(1024, {});
    pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
    const auto encode = [&](bool inParallel, bool callsAfterTheEnd) {
        commandBuffer = device().newCommandQueue()->commandBuffer();
        Ref<NVXParallelRenderCommandEncoder> parallel;
        const Ref<NVXRenderCommandEncoder> encoder = beginAloneOrInParallel(inParallel, parallel);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        if (callsAfterTheEnd) {
            testing::internal::CaptureStderr();
            encoder->useResource(used.get(), NVXResourceUsage::Read, NVXRenderStages::Vertex);
            encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8);
            encoder->setCullMode(NVXCullMode::Front);
            encoder->setColorStoreAction(NVXStoreAction::Store, 0);
            encoder->setVertexBytes("abcdefgh", 8, 2);
            encoder->drawPrimitives(NVXPrimitiveType::Point, 0, 1);
            (void)testing::internal::GetCapturedStderr();
        }
        if (parallel) parallel->endEncoding();
        return commit();
    };
    // The colour store mask that each pass's end traces.
    constexpr uint32_t kColorActions = 323;
    const auto colorStores = [] {
        std::optional<uint64_t> stores;
        for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents)
            if (event.code == kColorActions) stores = event.arguments[3];
        return stores;
    };
    Platform::startTracing();
    for (const bool inParallel : {false, true}) {
        SCOPED_TRACE(inParallel);
        Platform::takeRecordedEvents();
        const Submission alone = encode(inParallel, false);
        const std::optional<uint64_t> storesAlone = colorStores();
        const Submission after = encode(inParallel, true);
        EXPECT_THAT(after.problems, testing::IsEmpty());
        ASSERT_TRUE(storesAlone.has_value());
        EXPECT_EQ(colorStores(), storesAlone);
        const auto commands = renderCommands(after), expected = renderCommands(alone);
        ASSERT_EQ(commands.size(), 1u);
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(commands[0]->stream.draws.size(), 1u);
        EXPECT_EQ(commands[0]->stream.records.size(), expected[0]->stream.records.size());
        EXPECT_EQ(commands[0]->resources.size(), expected[0]->resources.size());
    }
}

// The tables that a pool has left when it grew are no longer the device's: a command that a split begins after they
// moved lists those of now for a draw whose programs read them, and none of those before, so it lists as much as the
// first.
TEST_F(RenderPassTest, ACommandThatASplitBeginsListsTheStateTablesAsTheyAreNow) {
    const auto reader = tableReadingPipeline();
    ASSERT_TRUE(reader);
    std::vector<Ref<NVXTexture>> live;
    for (const bool retained : {true, false}) {
        SCOPED_TRACE(retained ? "retained references" : "unretained references");
        Testing::addTexturesThatOutgrowTheImageStates(device(), live, 1400);
        const Ref<NVXCommandQueue> queue = device().newCommandQueue();
        commandBuffer = retained ? queue->commandBuffer() : queue->commandBufferWithUnretainedReferences();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        encoder->setRenderPipelineState(reader.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        Testing::addTexturesThatOutgrowTheImageStates(device(), live, 2 * live.size());
        encoder->insertSplit();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 2u);
        EXPECT_EQ(submission.draws().size(), 2u);
        EXPECT_EQ(submission.commands[1].resources.size(), submission.commands[0].resources.size());
    }
}

// A draw that finds the list full goes on in a new command, which lists the state tables that its programs read once
// they lie in buffers of their own, at any list length; the command before lists them for the draws that it holds.
TEST_F(RenderPassTest, ADrawThatAFullListMovesListsTheStateTablesThatItsProgramsRead) {
    const auto reader = tableReadingPipeline({{.index = 0}});
    ASSERT_TRUE(reader);
    const auto live = Testing::texturesThatOutgrowTheImageStates(device());
    std::vector<Ref<NVXBuffer>> buffers;
    for (int i = 0; i < 8; ++i) buffers.push_back(device().newBufferWithLength(1 << 20, {}));
    size_t movedDraws = 0;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        testing::internal::CaptureStderr();
        commandBuffer = device().newCommandQueue()->commandBuffer();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        encoder->setRenderPipelineState(reader.get());
        for (const auto& buffer : buffers) {
            encoder->setVertexBuffer(buffer.get(), 0, 0);
            encoder->setFragmentBuffer(buffer.get(), 0, 0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        encoder->endEncoding();
        const Submission submission = commit();
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        for (size_t command = 1; command < commands.size(); ++command)
            movedDraws += commands[command]->isSkipped ? 0 : commands[command]->stream.draws.size();
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(movedDraws, 0u);
}

}  // namespace

// A state table that its pool has replaced is held by nothing but the commands that read it: its memory goes to no
// other buffer before the command buffer has completed, whether or not that retains references.
TEST_F(RenderPassTest, AReplacedStateTableKeepsItsMemoryUntilTheCommandBufferThatReadsItCompletes) {
    const auto reader = tableReadingPipeline();
    ASSERT_TRUE(reader);
    std::vector<Ref<NVXTexture>> live;
    for (const bool retained : {true, false}) {
        SCOPED_TRACE(retained ? "retained references" : "unretained references");
        Testing::SharedImageStateTable table(device());
        const Ref<NVXCommandQueue> queue = device().newCommandQueue();
        commandBuffer = retained ? queue->commandBuffer() : queue->commandBufferWithUnretainedReferences();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        encoder->setRenderPipelineState(reader.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        table.replace(live);
        encoder->insertSplit();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        table.expectNoNewBufferOverIt();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(submission.draws().size(), 2u);
    }
}

// A split ends the command, is traced with its reasons, and begins the next; the next command reloads what the first
// stored, and its end says so.
TEST_F(RenderPassTest, ASplitIsTracedBetweenTheEndOfOneCommandAndTheBeginOfTheNext) {
    constexpr uint32_t kDeviceTraceClass = 128;
    enum : uint64_t { kBegins = 0, kEnds = 1, kSplit = 2, kEndsWithReload = 4 };
    Platform::startTracing();
    Platform::takeRecordedEvents();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(renderCommands(submission).size(), 2u);

    const uint64_t encoderID = static_cast<ZVKW9XFamilyRenderContext&>(*encoder).globalTraceObjectID();
    std::vector<std::pair<uint64_t, uint64_t>> traced;  // code, first value
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.eventClass == kDeviceTraceClass && event.arguments[1] == encoderID && event.code <= kEndsWithReload)
            traced.emplace_back(event.code, event.arguments[2]);
    }
    // The split's value is its reason mask, `insertSplit`'s alone; a pass that is not memoryless begins with 0.
    EXPECT_THAT(traced, testing::ElementsAre(testing::Pair(kBegins, 0u), testing::Pair(kEnds, testing::_),
                                             testing::Pair(kSplit, 8u), testing::Pair(kBegins, 0u),
                                             testing::Pair(kEndsWithReload, 0u), testing::Pair(kEnds, testing::_)));
}

namespace ZVK {
namespace {
// A pool buffer refused to a command as it opens, while its list has entries left, loses that command, and at most the
// draw that moves to a fresh one: the draws after it run as they do with none refused. The pool is narrowed first, so
// that the refusal falls on a command's opening at every length.
TEST_F(RenderPassTest, APoolBufferRefusedWithEntriesLeftLosesNoDrawAfterIt) {
    constexpr uint32_t kDraws = 9;
    const auto draws = [&](EncoderKind kind) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        for (uint32_t i = 0; i < kDraws; ++i) drawWithThePipeline(made);
        const Submission submission = endAndCommit(made);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t count = 0;
        for (const Command* command : renderCommands(submission))
            if (!command->isSkipped) count += command->stream.draws.size();
        return count;
    };
    struct Pressure {
        uint64_t bytesFree, nth;
    };
    for (const EncoderKind kind : kEncoderKinds) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            shrinkResourceList(entries);
            const size_t unrefused = draws(kind);
            for (const auto& [bytesFree, nth] : {Pressure{0, 2}, Pressure{128, 1}}) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries, "
                                                << bytesFree << " bytes free, buffer " << nth);
                narrowPoolClassBuffer(toUnderlying(Pool::ShaderData), bytesFree);
                failPoolClassBuffer(toUnderlying(Pool::ShaderData), nth);
                const size_t refused = draws(kind);
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                EXPECT_GE(refused + 1, unrefused);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}
}  // namespace
}  // namespace ZVK

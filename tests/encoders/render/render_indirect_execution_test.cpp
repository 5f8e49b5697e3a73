#include <nuvra/buffer.h>
#include <nuvra/indirect_command_buffer.h>

#include "indirect/zvka_indirect_command_buffer.h"
#include "tests/encoders/render/render_fixture.h"

namespace RenderTesting {
namespace {

using ::testing::ElementsAre;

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
    static std::vector<uint64_t> callTargets(const Stream& stream) {
        std::vector<uint64_t> targets;
        for (const StreamRecord& record : stream.records) {
            if (record.kind == RecordKind::IndirectCall || record.kind == RecordKind::Call)
                targets.push_back(record.target);
        }
        return targets;
    }
    // The driver's point draws, which the side streams hold, with their vertex counts.
    static std::vector<uint32_t> pointDrawCounts(const Stream& stream) {
        std::vector<uint32_t> counts;
        for (const Draw& draw : stream.draws) {
            if (draw.primitiveCode == kPointDraw) counts.push_back(draw.indirectAddress ? ~0u : draw.count);
        }
        return counts;
    }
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

TEST_F(RenderIndirectExecution, BuffersThatCannotRunHereEncodeNothing) {
    const auto mesh = commands(NVXIndirectCommandType::DrawMeshThreadgroups);
    const auto empty = commands();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->executeCommandsInBuffer(mesh.get(), NVXRange{0, 1});
    encoder->executeCommandsInBuffer(empty.get(), NVXRange{3, 0});
    encoder->executeCommandsInBuffer(empty.get(), NVXRange{15, 2});  // past the last command
    const Submission submission = finish(*encoder);

    const Stream& stream = renderCommands(submission).at(0)->stream;
    EXPECT_TRUE(callTargets(stream).empty());
    EXPECT_EQ(stream.draws.size(), 1u);
}

}  // namespace
}  // namespace RenderTesting

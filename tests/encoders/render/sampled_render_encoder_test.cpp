// Render encoders for profilers: every draw runs its own copy of the pipeline's programs, and says where.
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_vertex_variant.h"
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
    Ref<NVXRenderCommandEncoder> beginSampled(uint32_t capacity) {
        ring.assign(capacity * 24, 0xEE);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        Ref<NVXRenderCommandEncoder> encoder =
            commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), capacity});
        EXPECT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        return encoder;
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

}  // namespace

// The copy of a sparse texture's mip tail that the fourth-generation compute encoder hosts.
#include <nuvra/command_queue.h>

#include "resources/zvka_texture.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace {

class FourthGenerationTailCopy : public Testing::ComputeFixture4 {
protected:
    Ref<NVXTexture> newTexture(bool sparse) {
        return device().newTextureWithDescriptor(
            {.pixelFormat = NVXPixelFormat::BC1_RGBA,
             .width = 256,
             .height = 256,
             .mipmapLevelCount = 9,
             .resourceOptions = NVXResourceOptions::StorageModePrivate,
             .placementSparsePageSize = sparse ? NVXSparsePageSize::Size16 : NVXSparsePageSize{}});
    }
};

// The tail's kernel finds its levels through the blit's own table, in either direction, and not through the table
// that the application bound; the dispatch after the copies reads the application's table again.
TEST_F(FourthGenerationTailCopy, TheKernelReadsTheBlitsTableAndTheNextDispatchTheApplications) {
    const Ref<NVXTexture> sparse = newTexture(true), plain = newTexture(false);
    ASSERT_TRUE(sparse && plain && ZVKTexture::implOf(*sparse).isSparse());
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    ASSERT_TRUE(kernel);
    const auto [bound, table, residency] = newTableBoundBuffer();
    commandBuffer->useResidencySet(residency.get());
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setArgumentTable(table.get());
    encoder->setComputePipelineState(kernel.get());
    // Level 8 is one block, which no view of the texture shows: each copy goes through the tail.
    encoder->copyFromTexture(sparse.get(), 0, 8, {0, 0, 0}, {1, 1, 1}, plain.get(), 0, 8, {0, 0, 0});
    encoder->copyFromTexture(plain.get(), 0, 8, {0, 0, 0}, {1, 1, 1}, sparse.get(), 0, 8, {0, 0, 0});
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Stream& stream = submission.commands[0].stream;
    ASSERT_EQ(stream.launches.size(), 3u);

    // The plain texture's side of each copy is its level itself.
    const uint64_t plainLevel = ZVKTexture::implOf(*plain).getGPUVirtualAddress(0, 8, 0, 0);
    for (size_t copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(copy);
        const Testing::StateLoadProgram* program = stream.programAt(stream.launches[copy].stateLoadProgram);
        ASSERT_TRUE(program);
        EXPECT_TRUE(program->loads(plainLevel));
        EXPECT_FALSE(program->loads(bound->gpuAddress()));
    }
    const Testing::StateLoadProgram* dispatch = stream.programAt(stream.launches[2].stateLoadProgram);
    ASSERT_TRUE(dispatch);
    EXPECT_TRUE(dispatch->loads(bound->gpuAddress()));
    EXPECT_FALSE(dispatch->loads(plainLevel));
}

}  // namespace

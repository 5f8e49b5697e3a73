// What the render setters write into the stages' tables and mark for the next draw.
#include <nuvra/buffer.h>

#include "tests/encoders/render/render_fixture.h"

using namespace RenderTesting;

namespace {

using RenderBindings = RenderPassFixture;

// Inline bytes mark the slot's arguments to be gathered again, but nothing to list: their pool goes with the command.
// The slot's second address stays what it was.
TEST_F(RenderBindings, BytesMarkTheArgumentsOnly) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    for (const RenderBindingStage stage : {RenderBindingStage::Vertex, RenderBindingStage::Fragment}) {
        SCOPED_TRACE(static_cast<int>(stage));
        const bool vertex = stage == RenderBindingStage::Vertex;
        StageBindings& bindings = vertex ? context.vertexBindings : context.fragmentBindings;
        const std::array<uint8_t, 20> bytes{1, 2, 3};
        vertex ? encoder->setVertexBuffer(buffer.get(), 0, 3) : encoder->setFragmentBuffer(buffer.get(), 0, 3);
        const uint64_t second = bindings.userTable()->secondAddresses[3];
        bindings.dirty = {};
        vertex ? encoder->setVertexBytes(bytes.data(), bytes.size(), 3)
               : encoder->setFragmentBytes(bytes.data(), bytes.size(), 3);
        EXPECT_TRUE(bindings.dirty.buffers.test(3));
        EXPECT_FALSE(bindings.dirty.bufferResources.test(3));
        EXPECT_EQ(bindings.userTable()->bufferLengths[3], 20u);
        EXPECT_EQ(bindings.userTable()->secondAddresses[3], second);
    }
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// The texture-and-sampler setter puts both on the command's list only when it binds a texture.
TEST_F(RenderBindings, TheCombinedSetterListsTheSamplerWithItsTextureOnly) {
    const Ref<NVXSamplerState> sampler = device().newSamplerStateWithDescriptor({});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const NVXResourceList& list = *contextOf(*encoder).common.apiResourceList;
    encoder->setFragmentTexture(nullptr, 0, sampler.get(), 1);
    EXPECT_FALSE(list.contains(sampler.get()));
    NVXTexture* const texture = pass.colorAttachments[0].texture.get();
    encoder->setFragmentTexture(texture, 0, sampler.get(), 1);
    EXPECT_TRUE(list.contains(sampler.get()));
    EXPECT_TRUE(list.contains(texture));
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

}  // namespace

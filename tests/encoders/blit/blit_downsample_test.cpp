#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/common/framebuffer_fixture.h"

namespace {

using Testing::CommandKind;

struct DownsampleContext : ContextCommon {
    explicit DownsampleContext(ZVKW9XFamilyCommandBuffer& owner)
        : ContextCommon({owner, owner.impl(), BlitUSCStateLoader::dataBufferConfigs(), nullptr, 0x77}) {}
};

constexpr size_t kArea = 1056;

class MipDownsample : public FramebufferFixture {
protected:
    MipDownsample() {
        commandBuffer = newCommandBuffer();
        core().setupDeferred();
        context.emplace(*commandBuffer);
        blits.emplace(*context, BlitDispatchContext::Owner{});
    }
    Ref<NVXTexture> mipmapped(uint32_t width, uint32_t height, uint64_t layers = 1) {
        NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm, 1, layers);
        descriptor.width = width;
        descriptor.height = height;
        descriptor.mipmapLevelCount = fullMipChainLength(std::max(width, height));
        Ref<NVXTexture> made = device().newTextureWithDescriptor(descriptor);
        EXPECT_TRUE(made);
        return made;
    }
    Testing::Submission commitAll() {
        blits->commit();
        blits.reset();
        context.reset();
        Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return submission;
    }

    Ref<ZVKW9XFamilyCommandBuffer> commandBuffer;
    std::optional<DownsampleContext> context;
    std::optional<BlitDispatchContext> blits;
};

TEST_F(MipDownsample, EachPassDrawsOverItsFirstWrittenLevelAndListsTheTextureOnce) {
    const Ref<NVXTexture> square = mipmapped(1024, 1024), odd = mipmapped(300, 200), layered = mipmapped(64, 64, 3);
    const auto coreOf = [](const Ref<NVXTexture>& texture) -> const Texture& { return ZVKTexture::implOf(*texture); };
    blits->renderMRCDownsample(*square, coreOf(square), 5, 0, 5, 1);
    blits->renderMRCDownsample(*odd, coreOf(odd), 6, 0, 0, 1);
    blits->renderMRCDownsample(*odd, coreOf(odd), 7, 1, 2, 1);
    blits->renderMRCDownsample(*layered, coreOf(layered), 7, 2, 0, 3);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 4u);
    const std::array<std::array<uint32_t, 4>, 4> areas{
        {{0, 0, 512, 512}, {0, 0, 150, 100}, {0, 0, 75, 50}, {0, 0, 8, 8}}};
    const std::array textures{square, odd, odd, layered};
    for (size_t pass = 0; pass < 4; ++pass) {
        const Testing::Command& command = submission.commands[pass];
        EXPECT_EQ(command.kind, CommandKind::FastRender);
        EXPECT_FALSE(command.isSkipped);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(command.body.at<uint32_t>(kArea + 4 * i), areas[pass][i]) << pass;
        const uint64_t address = coreOf(textures[pass]).gpuAddress;
        size_t listed = 0;
        for (const auto& resource : command.resources) listed += resource.allocation->gpuAddress() == address;
        EXPECT_EQ(listed, 1u) << pass;
        EXPECT_EQ(command.usageOf(address), ResourceUsage::kRenderTarget) << pass;
    }
}

}  // namespace

#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_fills.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/common/framebuffer_fixture.h"

namespace {

using Testing::CommandKind;
using testing::Pair;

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
    std::optional<LegacyBlitContext> blits;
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

namespace {

class MipmapGeneration : public MipDownsample {
protected:
    Ref<NVXTexture> make(NVXTextureDescriptor descriptor) {
        Ref<NVXTexture> made = device().newTextureWithDescriptor(descriptor);
        EXPECT_TRUE(made);
        return made;
    }
    static NVXTextureDescriptor shape(uint32_t width, uint32_t height, uint32_t levels, bool compressed = false) {
        NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
        if (!compressed) descriptor = uncompressed(descriptor);
        descriptor.width = width;
        descriptor.height = height;
        descriptor.mipmapLevelCount = levels;
        return descriptor;
    }
    static std::vector<std::pair<uint32_t, uint32_t>> areasOf(const Testing::Submission& submission) {
        std::vector<std::pair<uint32_t, uint32_t>> areas;
        for (const Testing::Command& command : submission.commands) {
            EXPECT_EQ(command.kind, CommandKind::FastRender);
            areas.emplace_back(command.body.at<uint32_t>(kArea + 8), command.body.at<uint32_t>(kArea + 12));
        }
        return areas;
    }
};

TEST_F(MipmapGeneration, PassesWriteUpToSixLevelsAndOneFinalPassTheSmallOnes) {
    LegacyBlitContext& mipmaps = *blits;
    mipmaps.generateMipmapsForTexture(*make(shape(1024, 1024, 11)));  // levels 1-6, then 7-10
    mipmaps.generateMipmapsForTexture(*make(shape(300, 200, 9)));     // levels 1-2, 3, then 4-8
    mipmaps.generateMipmapsForTexture(*make(shape(64, 2, 7)));        // all in one final pass
    mipmaps.generateMipmapsForTexture(*make(shape(64, 64, 1)));       // nothing to write
    EXPECT_THAT(areasOf(commitAll()),
                ElementsAre(Pair(512, 512), Pair(8, 8), Pair(150, 100), Pair(37, 25), Pair(18, 12), Pair(32, 1)));
}

TEST_F(MipmapGeneration, LargeMacroblocksShortenThePasses) {
    const Ref<NVXTexture> texture = make(shape(256, 256, 9, true));
    ASSERT_TRUE(ZVKTexture::implOf(*texture).compressionMetadata);
    ASSERT_EQ(ZVKTexture::implOf(*texture).compressionMetadata->macroblocks[0].width, 16u);
    blits->generateMipmapsForTexture(*texture);
    // 16 x 16 macroblocks allow one further level a pass: levels 1-2, then 3-8 in the final pass.
    EXPECT_THAT(areasOf(commitAll()), ElementsAre(Pair(128, 128), Pair(32, 32)));
}

TEST_F(MipmapGeneration, VolumesAreDrawnSliceBySliceAndUnfilterableFormatsLeftAlone) {
    NVXTextureDescriptor volume = shape(16, 16, 5);
    volume.textureType = NVXTextureType::Type3D;
    volume.depth = 16;
    LegacyBlitContext& mipmaps = *blits;
    mipmaps.generateMipmapsForTexture(*make(volume));
    NVXTextureDescriptor depth = shape(64, 64, 7);
    depth.pixelFormat = NVXPixelFormat::Depth32Float;
    mipmaps.generateMipmapsForTexture(*make(depth));
    // 8, 4, 2 and 1 depth slices for levels 1 to 4.
    const std::vector<std::pair<uint32_t, uint32_t>> areas = areasOf(commitAll());
    EXPECT_EQ(areas.size(), 15u);
    EXPECT_EQ(areas.front(), std::pair(8u, 8u));
    EXPECT_EQ(areas.back(), std::pair(1u, 1u));
}

}  // namespace

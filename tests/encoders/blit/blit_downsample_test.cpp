#include <algorithm>
#include <cstring>

#include "compiler/compiler_core.h"
#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_fills.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "hardware/zvka_draw_buffer_state.h"
#include "hardware/zvka_fragment_command.h"
#include "hardware/zvka_spill.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/blit/blit_context_fixture.h"
#include "tests/encoders/blit/driver_program_key.h"
#include "tests/encoders/common/framebuffer_fixture.h"

namespace {

using Testing::CommandKind;
using testing::Pair;

constexpr size_t kArea = 1056;

class MipDownsample : public BlitContextFixture<FramebufferFixture, LegacyBlitContext> {
protected:
    MipDownsample() {
        core().setupDeferred();
        beginBlits();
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

// The triangle, the driver table and the key of a pass, for the level it writes first.
TEST_F(MipDownsample, EachPassCoversItsFirstWrittenLevelWithOneTriangleRoundedToTiles) {
    const struct {
        uint32_t width, height, layers, type, sourceLevel, furtherLevels, slices;
        uint32_t far[2];                 // X and Y
        std::array<uint32_t, 7> driver;  // after 24 zero bytes
        uint32_t descriptor;
    } passes[] = {
        {1024, 1024, 1, 5, 0, 5, 1, {1024, 1024}, {0, 1, 512, 512, 5, 0, 1}, 0x15},
        {300, 200, 1, 6, 0, 0, 1, {320, 224}, {0, 1, 150, 100, 0, 0, 1}, 0x16},
        // Level 3 of a 64 x 64 array is 8 x 8: twice that, rounded up to one tile.
        {64, 64, 3, 7, 2, 0, 3, {32, 32}, {0, 3, 8, 8, 0, 0, 3}, 0x40017},
    };
    std::vector<uint32_t> descriptors;
    compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
        if (request.token() != _ZVCStreamToken::BlitFragment) return;
        const std::optional<Platform::CompilerCore::KeyData> key = Testing::driverProgramKey(request);
        ASSERT_TRUE(key);
        descriptors.push_back(key->record(_ZVCRecordType::BlitFragment)[0]);
        reply.binary = Platform::CompilerCore::compileDriverProgram(*key).write();
    });
    DataBufferAllocator& pools = context->allocator;
    ASSERT_TRUE(pools.reserve(Pool::FragmentData, 16));
    const uint64_t start = pools.take(Pool::FragmentData, 0).gpuAddress;
    std::vector<Ref<NVXTexture>> textures;
    for (const auto& pass : passes) {
        textures.push_back(mipmapped(pass.width, pass.height, pass.layers));
        const Texture& view = ZVKTexture::implOf(*textures.back());
        blits->renderMRCDownsample(*textures.back(), view, pass.type, pass.sourceLevel, pass.furtherLevels,
                                   pass.slices);
    }
    compiler().intercept(nullptr);
    const uint64_t end = pools.take(Pool::FragmentData, 0).gpuAddress;

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), std::size(passes));
    EXPECT_THAT(descriptors, ElementsAre(passes[0].descriptor, passes[1].descriptor, passes[2].descriptor));
    const std::vector<uint8_t> fragmentData = submission.read(start, end - start).bytes;
    // The 92-byte block: three one-word varying records, the layout word, a ten-word header, the indices and the
    // positions.
    constexpr size_t kHeader = 16, kIndices = 56, kPositions = 60, kControlStream = 1000;
    for (size_t index = 0; index < std::size(passes); ++index) {
        const auto& pass = passes[index];
        const Testing::Command& command = submission.commands[index];
        ASSERT_FALSE(command.isSkipped) << index;
        EXPECT_EQ(command.body.at<uint32_t>(1144), 32u);  // the tile width the rounding assumes
        EXPECT_EQ(command.body.at<uint32_t>(876), 0x100u) << index;
        EXPECT_EQ(command.body.at<uint8_t>(892), 0u);
        EXPECT_EQ(command.body.at<uint8_t>(893), 0u);

        const Testing::Record stream = submission.read(command.body.at<uint64_t>(kControlStream), 9);
        uint64_t address = 0;
        for (unsigned i = 0; i < 5; ++i) address |= uint64_t{stream.bytes[3 + i]} << 8 * i;
        const Testing::Record block = submission.read((address & ((uint64_t{1} << 38) - 1)) * 4 - kHeader, 92);
        for (size_t vertex = 0; vertex < 3; ++vertex) EXPECT_EQ(block.at<uint32_t>(4 * vertex), 0x7F000000u);
        EXPECT_EQ(block.at<uint32_t>(12), 0x88888888u);
        EXPECT_EQ(block.at<uint32_t>(kHeader + 12) & ~0xE6600000u, 0x840200u);
        EXPECT_EQ(block.at<uint32_t>(kHeader + 16), 0x07200F00u);
        EXPECT_EQ(block.at<uint32_t>(kHeader + 28), 0x00200004u);
        EXPECT_EQ(block.at<uint32_t>(kHeader + 36), 0x4288u);
        EXPECT_THAT(std::vector(block.bytes.begin() + kIndices, block.bytes.begin() + kIndices + 3),
                    ElementsAre(0x40, 0x41, 0x42));
        std::vector<std::pair<uint32_t, uint32_t>> positions;
        for (size_t vertex = 0; vertex < 3; ++vertex) {
            const uint8_t* at = block.bytes.data() + kPositions + 10 * vertex;
            positions.emplace_back(at[0] | at[1] << 8 | at[2] << 16, at[3] | at[4] << 8 | at[5] << 16);
            EXPECT_EQ(std::count(at + 6, at + 10, 0), 4) << index;
        }
        EXPECT_THAT(positions, ElementsAre(Pair(0x100000u, 0x100000u), Pair(0x100000u + 256 * pass.far[0], 0x100000u),
                                           Pair(0x100000u, 0x100000u + 256 * pass.far[1])))
            << index;

        std::vector<uint8_t> driver(24, 0);
        for (const uint32_t word : pass.driver) {
            for (unsigned byte = 0; byte < 4; ++byte) driver.push_back(static_cast<uint8_t>(word >> 8 * byte));
        }
        EXPECT_NE(std::search(fragmentData.begin(), fragmentData.end(), driver.begin(), driver.end()),
                  fragmentData.end())
            << index;
    }
}

// Type 7 draws into two colour attachments, both the view; types 5 and 6 into one. The key of the pass's program
// carries the draw-buffer state of its framebuffer.
TEST_F(MipDownsample, TheTwoAttachmentTypeDrawsIntoTheViewTwiceAndTheOthersOnce) {
    std::vector<_ZVCDrawBufferState> states;
    compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
        if (request.token() != _ZVCStreamToken::BlitFragment) return;
        const std::optional<Platform::CompilerCore::KeyData> key = Testing::driverProgramKey(request);
        ASSERT_TRUE(key);
        // The words of each target, then the one of them all and a spare one.
        const std::span<const uint32_t> words = key->record(_ZVCRecordType::DrawBufferState);
        _ZVCDrawBufferState state;
        ASSERT_EQ(words.size(), state.encoded.size() + 2);
        std::ranges::copy(words.first(state.encoded.size()), state.encoded.begin());
        state.state = words[state.encoded.size()];
        states.push_back(state);
        reply.binary = Platform::CompilerCore::compileDriverProgram(*key).write();
    });
    const Ref<NVXTexture> texture = mipmapped(64, 64);
    for (const uint32_t type : {5u, 6u, 7u})
        blits->renderMRCDownsample(*texture, ZVKTexture::implOf(*texture), type, 0, 5, 1);
    compiler().intercept(nullptr);
    EXPECT_THAT(commitAll().problems, testing::IsEmpty());

    ASSERT_EQ(states.size(), 3u);
    const auto formatOf = [](const _ZVCDrawBufferState& state, unsigned target) {
        return ZVCDrawBuffer::kPBESourceFormat.get(state.encoded[target]);
    };
    for (size_t pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(states[pass].enabledBits(), pass == 2 ? 3u : 1u) << pass;
        EXPECT_NE(formatOf(states[pass], 0), ZVCDrawBuffer::kUnspecifiedFormat) << pass;
    }
    EXPECT_EQ(formatOf(states[2], 1), formatOf(states[2], 0));
}

// The pass's own background and end-of-tile programs run in it too: either of them that spills gets its scratch, as
// in every other render blit.
class MipDownsampleTilePrograms : public MipDownsample, public testing::WithParamInterface<_ZVCStreamToken> {};

TEST_P(MipDownsampleTilePrograms, APassWhoseTileProgramSpillsGetsItsSpillBuffer) {
    compiler().intercept(Testing::spillingDriverPrograms(GetParam(), 64));
    const Ref<NVXTexture> texture = mipmapped(64, 64);
    blits->renderMRCDownsample(*texture, ZVKTexture::implOf(*texture), 7, 0, 5, 1);
    compiler().intercept(nullptr);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    constexpr size_t kSpill = offsetof(ZVKFastRenderCommandRec, common) + offsetof(ZVK3DCommandCommonRec, spill);
    const ZVKSpillDesc spill = submission.commands[0].body.at<ZVKSpillDesc>(kSpill);
    EXPECT_NE(spill.utilityProgramAddress, 0u);
    // 64 bytes a thread are 2 KiB a group: size class 2.
    EXPECT_GT(spill.slotsPerClass[2], 0u);
}

// Each pass's command takes its own spill record at its defaults: the later passes of an encoder whose program spills
// get their spill buffer too, not only the first.
TEST_F(MipDownsample, EveryPassWhoseProgramSpillsGetsItsSpillBuffer) {
    compiler().intercept(Testing::spillingDriverPrograms(_ZVCStreamToken::BlitFragment, 64));
    const Ref<NVXTexture> first = mipmapped(64, 64), second = mipmapped(64, 64);
    blits->renderMRCDownsample(*first, ZVKTexture::implOf(*first), 7, 0, 5, 1);
    blits->renderMRCDownsample(*second, ZVKTexture::implOf(*second), 7, 0, 5, 1);
    blits->renderMRCDownsample(*first, ZVKTexture::implOf(*first), 5, 1, 3, 1);
    compiler().intercept(nullptr);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 3u);
    constexpr size_t kSpill = offsetof(ZVKFastRenderCommandRec, common) + offsetof(ZVK3DCommandCommonRec, spill);
    for (size_t pass = 0; pass < 3; ++pass) {
        const ZVKSpillDesc spill = submission.commands[pass].body.at<ZVKSpillDesc>(kSpill);
        EXPECT_NE(spill.utilityProgramAddress, 0u) << pass;
        EXPECT_GT(spill.slotsPerClass[2], 0u) << pass;  // 64 bytes a thread are 2 KiB a group
    }
}

INSTANTIATE_TEST_SUITE_P(Spilling, MipDownsampleTilePrograms,
                         testing::Values(_ZVCStreamToken::BackgroundObject, _ZVCStreamToken::EndOfTile),
                         [](const testing::TestParamInfo<_ZVCStreamToken>& info) {
                             return info.param == _ZVCStreamToken::BackgroundObject ? "Background" : "EndOfTile";
                         });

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

namespace {

// A view's levels start into its storage: the passes size and count them from the view's first level.
TEST_F(MipmapGeneration, AViewIsDownsampledFromItsOwnFirstLevel) {
    const Ref<NVXTexture> texture = make(shape(1024, 1024, 11));
    const Ref<NVXTexture> view =
        texture->newTextureViewWithPixelFormat(Format::RGBA8Unorm, NVXTextureType::Type2D, {2, 8}, {0, 1});
    ASSERT_TRUE(view);
    blits->generateMipmapsForTexture(*view);
    // View levels 1-6 are storage levels 3-8 (128 down to 4); the last view level, 2 x 2, in the final pass.
    EXPECT_THAT(areasOf(commitAll()), ElementsAre(Pair(128, 128), Pair(2, 2)));
}

}  // namespace

namespace {

// Each step reads one level compressed and writes the next: its views keep the numeric kind of a lossy texture while
// the level read has metadata, and only the layout past it, as a region copy of the one level onto the other would.
// A depth below the metadata's level count, 1 for every plain texture, would keep the numeric kind on every step.
TEST_F(MipmapGeneration, AStepKeepsTheNumericKindOfALossyTextureWhileTheLevelItReadsHasMetadata) {
    using enum BlitFormatAliasType;
    NVXTextureDescriptor lossy = shape(64, 64, 7, true);
    lossy.compressionType = NVXTextureCompressionType::Lossy;
    lossy.compressionFootprint = NVXTextureCompressionFootprint::Half;
    NVXTextureDescriptor lossless = shape(64, 64, 7, true);
    lossless.compressionType = NVXTextureCompressionType::Lossless;
    const Ref<NVXTexture> texture = make(lossy), exact = make(lossless), plain = make(shape(64, 64, 7));
    const Texture& core = ZVKTexture::implOf(*texture);
    const uint32_t compressed = core.compressedLevelCount();
    ASSERT_TRUE(core.compressionSettings.isLossy());
    ASSERT_GE(compressed, 2u);
    ASSERT_LT(compressed, 6u);
    ASSERT_TRUE(ZVKTexture::implOf(*exact).hasCompressedLevels());
    ASSERT_FALSE(ZVKTexture::implOf(*plain).compressionMetadata);
    // A combined depth-stencil texture without compressed levels keeps its layout all the same.
    NVXTextureDescriptor combined = shape(64, 64, 7);
    combined.pixelFormat = NVXPixelFormat::Depth24Stencil8;
    const Ref<NVXTexture> depthStencil = make(combined);
    ASSERT_FALSE(ZVKTexture::implOf(*depthStencil).hasCompressedLevels());
    for (uint32_t read = 0; read + 1 < 7; ++read) {
        EXPECT_EQ(levelViewAliasType(core, read), read < compressed ? KeepsNumericKind : KeepsLayout) << read;
        EXPECT_EQ(levelViewAliasType(ZVKTexture::implOf(*exact), read), KeepsLayout) << read;
        EXPECT_EQ(levelViewAliasType(ZVKTexture::implOf(*plain), read), AnyInteger) << read;
        EXPECT_EQ(levelViewAliasType(ZVKTexture::implOf(*depthStencil), read), KeepsLayout) << read;
    }
    // A view counts its levels from its own first one, the metadata from the storage's.
    const Ref<NVXTexture> view =
        texture->newTextureViewWithPixelFormat(Format::RGBA8Unorm, NVXTextureType::Type2D, {compressed - 1, 3}, {0, 1});
    ASSERT_TRUE(view);
    EXPECT_EQ(levelViewAliasType(ZVKTexture::implOf(*view), 0), KeepsNumericKind);
    EXPECT_EQ(levelViewAliasType(ZVKTexture::implOf(*view), 1), KeepsLayout);
}

}  // namespace

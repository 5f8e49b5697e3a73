#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include <nuvra/sarvel.h>

#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_texture_dispatch.h"
#include "hardware/zvka_fragment_command.h"
#include "hardware/zvka_image_state.h"
#include "tests/encoders/blit/blit_context_fixture.h"
#include "tests/encoders/common/framebuffer_fixture.h"

namespace {

using Testing::CommandKind;
using testing::IsEmpty;
using testing::Pair;

// Offsets in the fast render record, and in the 180-byte block of a texture blit.
constexpr size_t kControlStream = 1000, kBackground = 876, kArea = 1056, kSampleCount = 1072;
constexpr size_t kTextureHeader = 92, kTextureIndices = 132, kTexturePositions = 140;
constexpr size_t kPlainHeader = 20, kPlainPositions = 68;

uint32_t varyingWord(float value) { return std::rotl(std::bit_cast<uint32_t>(value), 1); }

class RenderBlits : public BlitContextFixture<FramebufferFixture> {
protected:
    RenderBlits() {
        core().setupDeferred();
        beginBlits();
    }

    Ref<NVXTexture> texture(uint32_t width, uint32_t height, uint64_t samples = 1) {
        NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm, samples);
        descriptor.width = width;
        descriptor.height = height;
        Ref<NVXTexture> made = device().newTextureWithDescriptor(descriptor);
        EXPECT_TRUE(made);
        return made;
    }
    static const Texture& coreOf(const Ref<NVXTexture>& texture) { return ZVKTexture::implOf(*texture); }

    // The primitive block that a command's fast control stream names, from its start.
    static Testing::Record blockOf(const Testing::Submission& submission, const Testing::Command& command,
                                   size_t headerOffset, size_t size) {
        const Testing::Record stream = submission.read(command.body.at<uint64_t>(kControlStream), 9);
        uint64_t address = 0;
        for (unsigned i = 0; i < 5; ++i) address |= uint64_t{stream.bytes[3 + i]} << 8 * i;
        const uint64_t header = (address & ((uint64_t{1} << 38) - 1)) * 4;
        return submission.read(header - headerOffset, size);
    }
    // x and y of each vertex, as the positions hold them.
    static std::vector<std::pair<uint32_t, uint32_t>> positionsOf(const Testing::Record& block, size_t offset) {
        std::vector<std::pair<uint32_t, uint32_t>> positions;
        for (size_t vertex = 0; vertex < 4; ++vertex) {
            const uint8_t* at = block.bytes.data() + offset + 10 * vertex;
            positions.emplace_back(at[0] | at[1] << 8 | at[2] << 16, at[3] | at[4] << 8 | at[5] << 16);
        }
        return positions;
    }
};

TEST_F(RenderBlits, WithoutASourceTheDestinationIsOnlyClearedAndListedByItsFramebuffer) {
    const Ref<NVXTexture> destination = texture(64, 32);
    blits->renderTexture(*destination, coreOf(destination), nullptr, nullptr, {}, 0, nullptr, 0x3F800000);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.kind, CommandKind::FastRender);
    EXPECT_FALSE(command.isSkipped);
    EXPECT_EQ(command.body.at<uint64_t>(kControlStream), 0u);
    EXPECT_EQ(command.body.at<uint32_t>(kBackground), 0x300u);
    EXPECT_EQ(command.body.at<uint32_t>(880), 0u);
    const uint32_t area[] = {0, 0, 64, 32};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(command.body.at<uint32_t>(kArea + 4 * i), area[i]) << i;
    EXPECT_EQ(command.body.at<uint32_t>(kSampleCount), 1u);
    // Every command lists the null buffer, which may share the destination's allocation.
    EXPECT_EQ(command.usageOf(addressOf(destination)).value_or(0) & ~ResourceUsage::kDriverInternal,
              ResourceUsage::kRenderTarget);
}

TEST_F(RenderBlits, ARegionDrawsItsRectangleAndSamplesItsShareOfTheSource) {
    const Ref<NVXTexture> destination = texture(64, 64), source = texture(64, 64);
    const BlitRegion region{.width = 16, .height = 8, .destinationX = 4, .destinationY = 2, .sourceSlice = 3};
    blits->renderTexture(*destination, coreOf(destination), source.get(), &coreOf(source),
                         BlitFlags::of({eZVKBlitFlags::LinearFiltering, eZVKBlitFlags::SecondKernelOption}), 0, &region,
                         0);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    const uint32_t area[] = {4, 2, 16, 8};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(command.body.at<uint32_t>(kArea + 4 * i), area[i]) << i;
    EXPECT_EQ(command.body.at<uint8_t>(892), 0u);
    EXPECT_EQ(command.body.at<uint8_t>(893), 1u);
    EXPECT_EQ(command.usageOf(addressOf(source)), ResourceUsage::kFragmentRead);
    EXPECT_EQ(command.usageOf(addressOf(destination)), ResourceUsage::kRenderTarget);

    const Testing::Record block = blockOf(submission, command, kTextureHeader, 180);
    EXPECT_THAT(positionsOf(block, kTexturePositions), ElementsAre(Pair(0x100400, 0x100200), Pair(0x100400, 0x100A00),
                                                                   Pair(0x101400, 0x100200), Pair(0x101400, 0x100A00)));
    // Vertex by vertex: 1.0, s, t, the slice coordinate, 1.0.
    const float s[] = {0, 0, 0.25f, 0.25f}, t[] = {0, 0.125f, 0, 0.125f};
    for (size_t vertex = 0; vertex < 4; ++vertex) {
        const size_t at = 20 * vertex;
        EXPECT_EQ(block.at<uint32_t>(at), 0x7F000000u);
        EXPECT_EQ(block.at<uint32_t>(at + 4), varyingWord(s[vertex])) << vertex;
        EXPECT_EQ(block.at<uint32_t>(at + 8), varyingWord(t[vertex])) << vertex;
        EXPECT_EQ(block.at<uint32_t>(at + 12), varyingWord(3.5f)) << vertex;
        EXPECT_EQ(block.at<uint32_t>(at + 16), 0x7F000000u);
    }
    EXPECT_THAT(std::vector(block.bytes.begin() + kTextureIndices, block.bytes.begin() + kTextureIndices + 6),
                ElementsAre(0x40, 0x41, 0x42, 0x43, 0x42, 0x41));
    // The header after the program words: state, both rasteriser words of the front face, the pass word, the
    // varying layout and the control word.
    EXPECT_EQ(block.at<uint32_t>(kTextureHeader + 12) & 0x1FFFFF, 0x40200u);
    EXPECT_EQ(block.at<uint32_t>(kTextureHeader + 16), 0x07200F00u);
    EXPECT_EQ(block.at<uint32_t>(kTextureHeader + 20), 0x0E000000u);
    EXPECT_EQ(block.at<uint32_t>(kTextureHeader + 28), 0x00600014u);
    EXPECT_EQ(block.at<uint32_t>(kTextureHeader + 32), 0x88888888u);
    EXPECT_EQ(block.at<uint32_t>(kTextureHeader + 36), 0x4388u);
}

TEST_F(RenderBlits, WithoutARegionTheWholeLevelIsDrawnAtTheSlicesCentre) {
    const Ref<NVXTexture> destination = texture(32, 16), source = texture(128, 128);
    blits->renderTexture(*destination, coreOf(destination), source.get(), &coreOf(source), {}, 0, nullptr, 0);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.body.at<uint32_t>(kArea + 8), 32u);
    EXPECT_EQ(command.body.at<uint32_t>(kArea + 12), 16u);
    EXPECT_EQ(command.body.at<uint8_t>(893), 0u);
    const Testing::Record block = blockOf(submission, command, kTextureHeader, 180);
    EXPECT_THAT(positionsOf(block, kTexturePositions), ElementsAre(Pair(0x100000, 0x100000), Pair(0x100000, 0x101000),
                                                                   Pair(0x102000, 0x100000), Pair(0x102000, 0x101000)));
    EXPECT_EQ(block.at<uint32_t>(60 + 4), varyingWord(1.0f));
    EXPECT_EQ(block.at<uint32_t>(60 + 8), varyingWord(1.0f));
    EXPECT_EQ(block.at<uint32_t>(60 + 12), varyingWord(0.5f));
}

// A volume is sampled at the depth coordinate, which counts its planes from the first: the source's state stays on
// plane 0 for every plane drawn. Moved to plane z as well, it would read plane 3z + 1 of a level twice as deep, past
// the last plane for the upper half.
TEST_F(RenderBlits, AVolumeSourceIsReadFromItsFirstPlaneAtTheDepthCoordinateOfThePlaneDrawn) {
    const auto volume = [&](uint32_t size, uint32_t depth) {
        NVXTextureDescriptor descriptor = uncompressed(target(Format::RGBA8Unorm));
        descriptor.textureType = NVXTextureType::Type3D;
        descriptor.width = descriptor.height = size;
        descriptor.depth = depth;
        Ref<NVXTexture> made = device().newTextureWithDescriptor(descriptor);
        EXPECT_TRUE(made);
        return made;
    };
    const Ref<NVXTexture> destination = volume(8, 2), source = volume(16, 4);
    const Texture& read = coreOf(source);
    ASSERT_NE(read.getGPUVirtualAddress(0, 0, 1), read.gpuAddress);
    const auto memoryWord = [&](uint64_t address) {
        return ImageStateFields::Memory::kAddress.with(read.imageState.memory, address / kImageAddressUnit);
    };
    DataBufferAllocator& pools = context->allocator;
    ASSERT_TRUE(pools.reserve(Pool::FragmentData, 16));
    const uint64_t start = pools.take(Pool::FragmentData, 0).gpuAddress;
    const BlitFlags linear = BlitFlags::of({eZVKBlitFlags::LinearFiltering});
    for (uint32_t plane = 0; plane < 2; ++plane) {
        blits->renderTexture(*destination, coreOf(destination), source.get(), &read, linear, plane, nullptr, 0);
    }
    const uint64_t end = pools.take(Pool::FragmentData, 0).gpuAddress;

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    const std::vector<uint8_t> data = submission.read(start, end - start).bytes;
    const auto count = [&](uint64_t word) {
        size_t found = 0;
        for (size_t at = 0; at + 8 <= data.size(); at += 8) {
            uint64_t value;
            std::memcpy(&value, data.data() + at, 8);
            found += value == word;
        }
        return found;
    };
    EXPECT_EQ(count(memoryWord(read.gpuAddress)), 2u);
    EXPECT_EQ(count(memoryWord(read.getGPUVirtualAddress(0, 0, 1))), 0u);
    // Planes 0 and 1 of the destination sample the source at depths 0.25 and 0.75: planes 0-1 and 2-3, filtered.
    for (uint32_t plane = 0; plane < 2; ++plane) {
        const Testing::Record block = blockOf(submission, submission.commands[plane], kTextureHeader, 180);
        EXPECT_EQ(block.at<uint32_t>(12), varyingWord((plane + 0.5f) / 2)) << plane;
    }
}

TEST_F(RenderBlits, A3DBlitDrawsTheConfiguredRectangleAndPlacesInlineDataAtAMultipleOfItsLength) {
    const Ref<NVXTexture> destination = texture(64, 64);
    // An odd write position, so that the placement has to move.
    DataBufferAllocator& pools = context->allocator;
    ASSERT_TRUE(pools.reserve(Pool::FragmentData, 64));
    pools.take(Pool::FragmentData, 1);
    const uint64_t position = pools.take(Pool::FragmentData, 0).gpuAddress;

    BlitDispatchContext::Blit3DConfig config{.programKind = 3,
                                             .sampleCount = 1,
                                             .framebufferWidth = 64,
                                             .framebufferHeight = 64,
                                             .destinationX = 8,
                                             .destinationY = 4,
                                             .width = 10,
                                             .height = 20};
    const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6};
    blits->render3D(*destination, coreOf(destination), nullptr, nullptr, 0x1234'0000, data, config,
                    BlitFlags::of({eZVKBlitFlags::ThirdKernelOption}));

    const uint64_t end = pools.take(Pool::FragmentData, 0).gpuAddress;

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    // The tile programs' arguments may come first in the pool.
    const std::vector<uint8_t> written = submission.read(position, end - position).bytes;
    const auto found = std::search(written.begin(), written.end(), data.begin(), data.end());
    ASSERT_NE(found, written.end());
    EXPECT_EQ((position + uint64_t(found - written.begin())) % 6, 0u);
    const uint32_t area[] = {8, 4, 10, 20};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(command.body.at<uint32_t>(kArea + 4 * i), area[i]) << i;
    EXPECT_EQ(command.body.at<uint8_t>(892), 1u);
    EXPECT_EQ(command.body.at<uint8_t>(893), 0u);
    // The configuration loads what the destination holds.
    EXPECT_EQ(command.body.at<uint32_t>(kBackground), 0x300u);

    const Testing::Record block = blockOf(submission, command, kPlainHeader, 108);
    EXPECT_THAT(positionsOf(block, kPlainPositions), ElementsAre(Pair(0x100800, 0x100400), Pair(0x100800, 0x101800),
                                                                 Pair(0x101200, 0x100400), Pair(0x101200, 0x101800)));
    for (size_t vertex = 0; vertex < 4; ++vertex) EXPECT_EQ(block.at<uint32_t>(4 * vertex), 0x7F000000u);
    // The layout word follows the four one-word records untouched.
    EXPECT_EQ(block.at<uint32_t>(16), 0x88888888u);
    EXPECT_EQ(block.at<uint32_t>(kPlainHeader + 28), 0x00200004u);
}

TEST_F(RenderBlits, AMultisampledTargetMarksTheBlocksControlWord) {
    const Ref<NVXTexture> destination = texture(16, 16, 4), source = texture(16, 16);
    blits->renderTexture(*destination, coreOf(destination), source.get(), &coreOf(source), {}, 0, nullptr, 0);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.body.at<uint32_t>(kSampleCount), 4u);
    const Testing::Record block = blockOf(submission, command, kTextureHeader, 180);
    EXPECT_EQ(block.at<uint32_t>(kTextureHeader + 36), 0x14388u);
}

// However little a fresh block-stream buffer has free, each block lies where its command's stream names it: the
// address word holds the header's address in words, so the header is never taken off a word.
TEST_F(RenderBlits, EachBlockIsWhereItsStreamNamesItHoweverLittleTheStreamBufferHasFree) {
    const Ref<NVXTexture> destination = texture(64, 64), source = texture(64, 64);
    for (uint64_t bytesFree = 176; bytesFree <= 196; ++bytesFree) {
        SCOPED_TRACE(bytesFree);
        beginBlits();
        narrowPoolClassBuffer(toUnderlying(Pool::FastRenderStream), bytesFree);
        for (int i = 0; i < 3; ++i)
            blits->renderTexture(*destination, coreOf(destination), source.get(), &coreOf(source), {}, 0, nullptr, 0);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);

        const Testing::Submission submission = commitAll();
        size_t drawn = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            ++drawn;
            const Testing::Record block = blockOf(submission, command, kTextureHeader, 180);
            EXPECT_EQ(block.at<uint32_t>(kTextureHeader + 28), 0x00600014u);
            EXPECT_EQ(block.at<uint32_t>(kTextureHeader + 36), 0x4388u);
        }
        EXPECT_EQ(drawn, 3u);
    }
}

}  // namespace

namespace {

// The descriptor word of the fragment program key: a texture blit's names a source in the interchange order and the
// target's samples; a 3D blit's packs the configuration's fields.
TEST_F(RenderBlits, TheFragmentKeyDescribesTheSourceOrTheConfiguration) {
    compiler().startLog();
    SarvelDescriptor shared{.planes = {{64, 64, 4}}};
    shared.planes[0].addressFormat = SarvelAddressFormat::Interchange;
    shared.planes[0].compressionType = SarvelCompressionType::Interchange;
    const Ref<Sarvel> surface = SarvelCreate(shared);
    NVXTextureDescriptor descriptor{
        .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 64, .height = 64, .usage = NVXTextureUsage::ShaderRead};
    const Ref<NVXTexture> interchange = device().newTextureWithDescriptor(descriptor, surface.get(), 0);
    ASSERT_TRUE(interchange);
    ASSERT_TRUE(coreOf(interchange).isInterchange());
    const Ref<NVXTexture> destination = texture(64, 64), multisampled = texture(64, 64, 4);
    blits->renderTexture(*destination, coreOf(destination), interchange.get(), &coreOf(interchange), {}, 0, nullptr, 0);
    const BlitDispatchContext::Blit3DConfig config{.programKind = 5,
                                                   .sampleCount = 4,
                                                   .format = 0x1F,
                                                   .framebufferWidth = 64,
                                                   .framebufferHeight = 64,
                                                   .width = 10,
                                                   .height = 20,
                                                   .keyFlags = {1, 0, 1, 1}};
    blits->render3D(*multisampled, coreOf(multisampled), nullptr, nullptr, 0x1234'0000, {}, config, {});
    commitAll();

    std::vector<uint32_t> descriptors;
    for (const auto& request : compiler().requests(_ZVCStreamToken::BlitFragment))
        descriptors.push_back(request.keyWords.at(14));
    // 0x100 | 1 x 16; and 31 << 13 | 1 << 12 | 0 << 11 | 1 << 10 | 1 << 9 | 4 << 4 | 5.
    EXPECT_THAT(descriptors, ElementsAre(0x110u, 0x3F645u));
}

}  // namespace

namespace {

// A pool buffer refused once, of any pool class and at any of its first four buffers, costs no blit: the command that
// it leaves incomplete is passed over, and the blit is drawn whole in a fresh one, which takes the first-command mark
// when the passed-over command had it.
TEST_F(RenderBlits, ABufferRefusedOnceCostsNoBlit) {
    const Ref<NVXTexture> destination = texture(64, 64), source = texture(64, 64);
    const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6};
    const BlitDispatchContext::Blit3DConfig config{
        .programKind = 3, .sampleCount = 1, .framebufferWidth = 64, .framebufferHeight = 64, .width = 10, .height = 20};
    for (uint32_t poolClass = 0; poolClass < 44; ++poolClass) {
        for (uint64_t nth = 1; nth <= 4; ++nth) {
            SCOPED_TRACE("pool " + std::to_string(poolClass) + " buffer " + std::to_string(nth));
            blits.reset();
            context.reset();
            commandBuffer = newCommandBuffer();
            failPoolClassBuffer(poolClass, nth);
            context.emplace(*commandBuffer, kTraceID);
            blits.emplace(*context, BlitDispatchContext::Owner{});
            for (int i = 0; i < 3; ++i) {
                blits->renderTexture(*destination, coreOf(destination), source.get(), &coreOf(source), {}, 0, nullptr,
                                     0);
                blits->render3D(*destination, coreOf(destination), nullptr, nullptr, 0, data, config, {});
            }
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);

            const Testing::Submission submission = commitAll();
            size_t drawn = 0, marked = 0;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) continue;
                EXPECT_EQ(command.isFirst, drawn == 0);
                marked += command.isFirst;
                ++drawn;
                EXPECT_NE(command.body.at<uint64_t>(kControlStream), 0u);
            }
            EXPECT_EQ(drawn, 6u);
            EXPECT_EQ(marked, 1u);
        }
    }
}

}  // namespace

namespace {

// Each render blit's command and each vertex-stage blit's takes the fragment side's context-switch area from the
// fragment context-state pool as it begins (a vertex-stage command its dummy target before it). On a GPU whose area is
// larger than the pool's usual minimum, a buffer that an earlier blit left with room for less than that must not be
// kept: the begin would list it, and then take the area from a fresh one.
TEST_F(RenderBlits, ACommandListsTheFragmentContextBufferOnlyWhenItsAreaLiesInIt) {
    blits.reset();
    context.reset();
    commandBuffer = nullptr;
    // Eight clusters of six cores: the area is 8,320 bytes.
    kernel().setAccelerator(
        {.firstCoreMask = {0xFFFF'FFFF'FFFF, 0}, .coreCount = 48, .clusterCount = 8, .coresPerCluster = 6});
    releaseDevice();
    ASSERT_TRUE(createDevice());
    core().setupDeferred();

    const Ref<NVXTexture> destination = texture(64, 64), source = texture(64, 64);
    const Ref<NVXBuffer> commands = newBuffer();
    const struct {
        const char* name;
        CommandKind kind;
        size_t areaField;
        std::function<void(BlitDispatchContext&)> blit;
    } kinds[] = {
        {"render", CommandKind::FastRender, offsetof(ZVKFastRenderCommandRec, common.contextSwitchArea),
         [&](BlitDispatchContext& blits) {
             blits.renderTexture(*destination, coreOf(destination), source.get(), &coreOf(source), {}, 0, nullptr, 0);
         }},
        {"vertex stage", CommandKind::Render, offsetof(ZVKRenderCommandRec, fragment.common.contextSwitchArea),
         [&](BlitDispatchContext& blits) { blits.blitResetICBWithTA(*commands, 0, 3, false); }},
    };
    for (const auto& kind : kinds) {
        size_t kept = 0;
        for (uint64_t left = 8192; left <= 8192 + 512; left += 4) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << left << " bytes left");
            beginBlits();
            kind.blit(*blits);
            DataBufferAllocator& allocator = context->allocator;
            constexpr Pool pool = Pool::FragmentContextState;
            ASSERT_GT(allocator.bytesLeft(pool), left);
            allocator.setPointer(pool, allocator.getPointer(pool) + allocator.bytesLeft(pool) - left);
            const uint64_t earlier = allocator.getGPUAddress(pool);
            kind.blit(*blits);

            const Testing::Submission submission = commitAll();
            ASSERT_EQ(submission.commands.size(), 2u);
            const Testing::Command& second = submission.commands[1];
            ASSERT_EQ(second.kind, kind.kind);
            const uint64_t area = second.body.at<uint64_t>(kind.areaField);
            for (const HxListedResource& resource : second.resources) {
                if (!resource.allocation || !resource.allocation->contains(earlier)) continue;
                EXPECT_TRUE(resource.allocation->contains(area))
                    << std::hex << "the earlier buffer at " << earlier << " is listed, the area lies at " << area;
                ++kept;
            }
        }
        // The buffers with room enough are kept.
        EXPECT_GT(kept, 0u) << kind.name;
    }
}

}  // namespace

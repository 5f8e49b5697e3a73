/*
 * Copies pixels into textures from the CPU and reads them back, over many formats, shapes, sample
 * counts and codings. A round trip can't notice a layout that the write and the read get wrong
 * alike, so other tests look at raw memory at offsets worked out by hand. expectRoundTripInPlace
 * also checks the memory around the texture, and the broad format and shape tests feed it their
 * descriptors. Further tests make requests that must copy nothing, such as bad regions, parts of
 * PVRTC levels and textures without room for the pixels. The last one computes mipmap levels
 * itself and compares.
 */
#include "base/events.h"
#include "kervo/device.h"
#include "kervo/heap.h"
#include "testing/morton_reference.h"
#include "tests/resources/texture_fixture.h"

namespace ZVK::TextureTesting {
namespace {

using enum NVXPixelFormat;
using enum NVXTextureType;
using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr auto kWritten = NVXTextureUsage::ShaderWrite;  // which rules out compression

struct Shape {
    NVXTextureType type;
    uint64_t width, height, depth = 1, levels = 1, samples = 1, arrayLength = 1;

    // The list is positional, so it depends on the order of the descriptor's first eight members.
    // Later members keep their defaults, which is why the caller sets the compression members on
    // the result.
    NVXTextureDescriptor of(NVXPixelFormat format) const {
        return {type, format, width, height, depth, levels, samples, arrayLength};
    }
};

// Plain turns allowGPUOptimizedContents off, StoredRaw leaves it on with the default compression
// type, and Coded asks for lossy compression on top of that.
enum class Coding { Plain, StoredRaw, Coded };

class TextureAccess : public TextureFixture {
protected:
    // The texture lies between two guards in a heap of exactly the size that the device asks for.
    void expectRoundTripInPlace(const NVXTextureDescriptor& descriptor) {
        SCOPED_TRACE(testing::Message() << "format " << rawValue(descriptor.pixelFormat) << ", type "
                                        << rawValue(descriptor.textureType) << ", " << descriptor.width << " x "
                                        << descriptor.height << ", " << descriptor.sampleCount << " samples");
        // Only the size is taken from the device's answer. The guard is also the texture's offset
        // in the heap, so it has to remain a multiple of the alignment that a tested descriptor
        // needs.
        constexpr uint64_t kGuard = 16384;
        const uint64_t size = device().heapTextureSizeAndAlignWithDescriptor(descriptor).size;
        const auto heap = makeRef<KervoNuvraHeap>();
        ASSERT_TRUE(heap->initWithDevice(static_cast<KervoNuvraDevice&>(device()), size + 2 * kGuard, {},
                                         {KervoNewResourceData::linear(size + 2 * kGuard)},
                                         {.type = NVXHeapType::Placement}));
        expectRoundTrip(
            ZVKTexture::make([&](ZVKTexture& made) { return made.initWithHeap(*heap, descriptor, kGuard); }));
        // Nothing here writes to the guards, so a byte other than zero means that a copy left the
        // texture: downwards in the first guard, from kGuard + size on in the second. Stray zeros
        // would go unseen.
        const Bytes zeros(kGuard);
        EXPECT_EQ(std::memcmp(heap->resource()->cpuAddress(), zeros.data(), kGuard), 0);
        EXPECT_EQ(std::memcmp(heap->resource()->cpuAddress() + kGuard + size, zeros.data(), kGuard), 0);
    }
};

class TextureRoundTrip : public TextureAccess,
                         public testing::WithParamInterface<std::tuple<NVXPixelFormat, Coding>> {};

TEST_P(TextureRoundTrip, EveryLevelAndSliceKeepsItsPixels) {
    const auto [format, coding] = GetParam();
    const bool isBlockFormat = W9X::TextureFormatTable::chooseTextureFormat(format)->isBlockCompressed();
    const Shape shapes[] = {
        {Type2D, 1, 1},
        {.type = Type2D, .width = 150, .height = 133, .levels = 8},
        {.type = Type2DArray, .width = 70, .height = 33, .levels = 3, .arrayLength = 2},
        {.type = TypeCubeArray, .width = 17, .height = 17, .levels = 2, .arrayLength = 2},
        {.type = Type3D, .width = 37, .height = 34, .depth = 4, .levels = 6},
        {.type = Type1DArray, .width = 300, .height = 1, .arrayLength = 2},
        {.type = Type2DMultisample, .width = 66, .height = 35, .samples = 2},
        {.type = Type2DMultisampleArray, .width = 35, .height = 18, .samples = 4, .arrayLength = 2},
        {.type = Type2DMultisample, .width = 19, .height = 17, .samples = 8},
    };
    // A block format stops at one sample, so BC1_RGBA runs the six single-sample shapes. Plain
    // pixels run all nine, and the other codings leave out the last, which has eight samples.
    // Depth32Stencil8 loses the 3D shape too unless it is Plain.
    for (const Shape& shape : shapes) {
        // The CPU has no codec for eight samples, nor for a 3D texture with two planes.
        if (shape.samples > (isBlockFormat ? 1 : coding == Coding::Plain ? 8 : 4)) continue;
        if (shape.type == Type3D && format == Depth32Stencil8 && coding != Coding::Plain) continue;
        NVXTextureDescriptor descriptor = shape.of(format);
        descriptor.allowGPUOptimizedContents = coding != Coding::Plain;
        if (coding == Coding::Coded) descriptor.compressionType = NVXTextureCompressionType::Lossy;
        expectRoundTripInPlace(descriptor);
    }
}

INSTANTIATE_TEST_SUITE_P(Pixels, TextureRoundTrip,
                         testing::Combine(testing::Values(R8Unorm, RGB565Unorm, BGRA8Unorm, RGBA16Float, RGBA32Uint,
                                                          Depth32Stencil8),
                                          testing::Values(Coding::Plain, Coding::StoredRaw, Coding::Coded)));
INSTANTIATE_TEST_SUITE_P(Blocks, TextureRoundTrip,
                         testing::Combine(testing::Values(BC1_RGBA, ETC2_RGBA8, ASTC_4x2_Unorm, ASTC_10x6_sRGB),
                                          testing::Values(Coding::Plain)));

TEST_F(TextureAccess, EveryFormatWithWholeBytesKeepsItsPixels) {
    int formats = 0;
    for (uint64_t code = 0; code <= rawValue(UnspecializedStencil); ++code) {
        // Both sides are powers of two because PVRTC turns down others: PVRTC4_RGB is valid at 128
        // x 64 but not at 96 x 64.
        const NVXTextureDescriptor descriptor{
            .pixelFormat = NVXPixelFormat{code}, .width = 64, .height = 32, .allowGPUOptimizedContents = false};
        const auto texture = make(descriptor);
        if (!texture || coreOf(texture).elementBytes() == 0) continue;
        expectRoundTripInPlace(descriptor);
        ++formats;
    }
    // Skipped codes leave no trace, so without this floor the test would still pass if make()
    // turned down all formats.
    EXPECT_GT(formats, 170);
}

TEST_F(TextureAccess, LargeBlockCompressedLevelsAreTiled) {
    // Sizes in blocks round up: 1030 x 517 in 4 x 4 blocks is 258 x 130, and 650 x 270 in 5 x 4
    // blocks is 130 x 68. With 11 and 10 levels these chains go down to 1 x 1, so they also hold
    // levels smaller than a block.
    expectRoundTripInPlace({.pixelFormat = BC1_RGBA, .width = 1030, .height = 517, .mipmapLevelCount = 11});
    expectRoundTripInPlace({.pixelFormat = ASTC_5x4_Unorm, .width = 650, .height = 270, .mipmapLevelCount = 10});
    expectRoundTripInPlace({.pixelFormat = PVRTC4_RGBA, .width = 512, .height = 256, .mipmapLevelCount = 10});
    expectRoundTripInPlace({.textureType = Type3D,
                            .pixelFormat = ETC2_RGB8,
                            .width = 260,
                            .height = 130,
                            .depth = 3,
                            .mipmapLevelCount = 3});
}

TEST_F(TextureAccess, PixelsLieWhereTheGPULooksForThem) {
    // Level 0 is 3 x 2 tiles of 64 x 64; level 1, 75 x 35, is one twiddled 128 x 64 behind them.
    const auto texture = make({.width = 150, .height = 70, .mipmapLevelCount = 2, .usage = kWritten});
    Image first = fill(texture), second = fill(texture, 1);
    const uint8_t* memory = coreOf(texture).cpuAddress;
    // Pixel (140, 67) is in tile column 140 / 64 = 2 and tile row 67 / 64 = 1, so in tile 1 * 3 +
    // 2 = 5, at (12, 3) within it. A tile takes 64 * 64 * 4 = 16384 bytes, and level 1 follows the
    // six tiles of level 0.
    EXPECT_EQ(std::memcmp(memory + 5 * 16384 + 4 * Testing::mortonIndex(12, 3, 64, 64), first.at(140, 67), 4), 0);
    EXPECT_EQ(std::memcmp(memory + 6 * 16384 + 4 * Testing::mortonIndex(70, 33, 128, 64), second.at(70, 33), 4), 0);
}

TEST_F(TextureAccess, LinearRowsFollowTheBuffersPitch) {
    const auto buffer = device().newBufferWithLength(4096, {});
    const auto texture = buffer->newTextureWithDescriptor({.width = 5, .height = 4}, 32, 48);
    const uint32_t pixels[] = {1, 2, 3, 4};
    texture->replaceRegion(NVXRegionMake2D(3, 1, 2, 2), 0, 0, pixels, 0, 0);
    const auto* words = static_cast<const uint32_t*>(buffer->contents());
    // In 4-byte words the offset of 32 is 8 and the pitch of 48 is 12, so 8 + 12 + 2 is column 2
    // of row 1. The zeros on either side are column 2, which the region leaves out, and column 5,
    // which is padding beyond the width of 5.
    EXPECT_THAT(std::span(words + 8 + 12 + 2, 4), ElementsAre(0, 1, 2, 0));
    EXPECT_THAT(std::span(words + 8 + 24 + 2, 4), ElementsAre(0, 3, 4, 0));

    expectRoundTrip(buffer->newTextureWithDescriptor(
        {.textureType = Type2DArray, .width = 5, .height = 4, .arrayLength = 3}, 128, 32));
    expectRoundTrip(buffer->newTextureWithDescriptor({.textureType = TypeTextureBuffer, .width = 1000}, 16, 4000));
    expectRoundTripInPlace({.pixelFormat = YUY2_RGB, .width = 22, .height = 6});
}

TEST_F(TextureAccess, LossyTexturesKeepFlatColours) {
    using enum NVXTextureCompressionFootprint;
    for (const auto footprint : {ThreeQuarters, FiveEighths, Half}) {
        const auto texture = make({.width = 150,
                                   .height = 70,
                                   .compressionType = NVXTextureCompressionType::Lossy,
                                   .compressionFootprint = footprint});
        EXPECT_EQ(coreOf(texture).isInterchange(), footprint != Half);
        EXPECT_EQ(texture->compressionFootprint(), footprint);
        Image image = blankImage(texture, 0);
        // Each 16 x 16 square gets one colour, which lossy coding must keep exactly. A row is 600
        // bytes, so i / 9600 counts squares downwards and i / 4 % 150 / 16 counts them across.
        // Byte 0 of pixel (20, 17) is 1 * 20 + 1 * 7 + 0 = 27. The largest value is 9 * 20 + 4 * 7
        // + 3 = 211, so nothing wraps.
        for (size_t i = 0; i < image.bytes.size(); ++i)
            image.bytes[i] = static_cast<uint8_t>(i / 4 % 150 / 16 * 20 + i / 9600 * 7 + i % 4);
        write(texture, image);
        EXPECT_TRUE(read(texture).bytes == image.bytes);
    }
}

TEST_F(TextureAccess, FreshCompressedTextureReadsAsZeros) {
    const auto texture = make({.width = 40, .height = 40});
    ASSERT_EQ(texture->compressionFeedback(), 1u);
    // 127 is the marker for a subblock stored raw: 32 pixels of 4 bytes, less one. With it in
    // place, zeroed pixel memory reads as zeros.
    EXPECT_THAT(std::span(coreOf(texture).compressionMetadata->metadataPlanes[0].cpuAddress, 128), Each(127));
    EXPECT_THAT(read(texture).bytes, Each(0));
}

TEST_F(TextureAccess, BadRequestsAreReportedAndCopyNothing) {
    const auto cube =
        make({.textureType = TypeCube, .pixelFormat = BC1_RGBA, .width = 12, .height = 12, .mipmapLevelCount = 3});
    const auto view = cube->newTextureViewWithPixelFormat(BC1_RGBA, TypeCube, {1, 2}, {0, 6});  // 6 x 6
    // Level 0 of the view is 6 x 6 but is bounded as 8 x 8, since blocks are 4 wide. So 4 + 5 = 9
    // is out of bounds while 4 + 4 = 8 fits, and that case fails on its height. UINT32_MAX + 2
    // would wrap to 1 in 32 bits. The view has levels 0 and 1 and slices 0 to 5. Two blocks of 8
    // bytes need a row of 16, so 15 is too short. When width and height are both bad, the width is
    // named.
    const struct {
        NVXRegion region;
        uint64_t level, slice, bytesPerRow;
        const char* condition;
    } cases[] = {
        {{{}, {0, 0, 0}}, 0, 0, 0, "failed: width > 0\n"},
        {{{}, {1, 0, 0}}, 0, 0, 0, "failed: height > 0\n"},
        {{{}, {1, 1, 0}}, 0, 0, 0, "failed: depth > 0\n"},
        {NVXRegionMake2D(4, 4, 5, 5), 0, 0, 0, "block_width) && \"Region width OOB\""},
        {NVXRegionMake2D(UINT32_MAX, 0, 2, 1), 0, 0, 0, "Region width OOB"},
        {NVXRegionMake2D(4, 4, 4, 5), 0, 0, 0, "Region height OOB"},
        {{{0, 0, 1}, {1, 1, 1}}, 0, 0, 0, "Region depth OOB"},
        {NVXRegionMake2D(0, 0, 8, 8), 0, 6, 0, "Specified slice OOB"},
        {NVXRegionMake2D(0, 0, 1, 1), 2, 5, 0, "Specified mipmap level OOB"},
        {NVXRegionMake2D(0, 0, 1, 1), UINT64_MAX, 5, 0, "Specified mipmap level OOB"},
        {NVXRegionMake2D(0, 0, 8, 8), 0, 5, 15, "bytes_per_row >= used_bytes_per_row"},
    };
    // Recording starts before the first request, and each round takes what has been logged, so the
    // four entries compared below belong to that round alone.
    Platform::startRecordingEvents();
    Bytes bytes(64, 0xAB);
    for (const auto& bad : cases) {
        testing::internal::CaptureStderr();
        view->replaceRegion(bad.region, bad.level, bad.slice, bytes.data(), bad.bytesPerRow, 0);
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_THAT(line, testing::AllOf(testing::StartsWith("ZVK: Texture read/write assertion failed: "),
                                         HasSubstr(bad.condition)));
        std::vector<std::string> logged;
        for (const auto& entry : Platform::takeRecordedEvents().log) logged.push_back(entry.text);
        EXPECT_THAT(logged, ElementsAre("ZVK: " + line, "ZVK: " + line, line, line));
    }
    EXPECT_THAT(std::span(coreOf(cube).cpuAddress, coreOf(cube).totalSizeView1), Each(0));
}

// A PVRTC level is one run of blocks in an order of its own; part of one would land in different places in twiddled
// and tiled memory, so only whole levels are copied.
TEST_F(TextureAccess, PVRTCRegionsAreWholeLevels) {
    const auto twiddled = make({.pixelFormat = PVRTC4_RGBA, .width = 64, .height = 64, .mipmapLevelCount = 7});
    const auto tiled = make({.pixelFormat = PVRTC4_RGBA, .width = 512, .height = 256});
    ASSERT_TRUE(coreOf(tiled).isLevelTiled(0));
    ASSERT_FALSE(coreOf(twiddled).isLevelTiled(0));
    const Bytes blocks(512 / 4 * 256 / 4 * 8, 0x5A);
    for (const auto& texture : {twiddled, tiled}) {
        // These parts are aligned to blocks, so alignment is not what rules them out. The last two
        // miss just one column or one row of blocks of the 64 x 64 level.
        for (const NVXRegion part : {NVXRegionMake2D(16, 16, 16, 16), NVXRegionMake2D(0, 0, 16, 16),
                                     NVXRegionMake2D(4, 0, 60, 64), NVXRegionMake2D(0, 0, 64, 60)}) {
            testing::internal::CaptureStderr();
            texture->replaceRegion(part, 0, 0, blocks.data(), 0, 0);
            EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("\"PVRTC region is not the whole level\""));
            // 7 is neither the zeros of the texture nor the 0x5A of the source, so it tells a
            // destination left alone from one that was written.
            Bytes read(blocks.size(), 7);
            testing::internal::CaptureStderr();
            texture->getBytes(read.data(), 0, 0, part, 0, 0);
            EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("PVRTC region is not the whole level"));
            EXPECT_THAT(read, Each(7));
        }
        EXPECT_THAT(std::span(coreOf(texture).cpuAddress, coreOf(texture).totalSizeView1), Each(0));

        texture->replaceRegion(NVXRegionMake2D(0, 0, texture->width(), texture->height()), 0, 0, blocks.data(), 0, 0);
        Bytes read(blocks.size());
        texture->getBytes(read.data(), 0, 0, NVXRegionMake2D(0, 0, texture->width(), texture->height()), 0, 0);
        EXPECT_TRUE(std::equal(read.begin(), read.begin() + texture->width() * texture->height() / 2, blocks.begin()));
    }

    // The last level's one block is whole, though its texel covers a corner of it.
    testing::internal::CaptureStderr();
    twiddled->replaceRegion(NVXRegionMake2D(0, 0, 1, 1), 6, 0, blocks.data(), 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TextureAccess, MemoryThatCannotHoldThePixelsIsLeftAlone) {
    const auto buffer = device().newBufferWithLength(256, {});
    const Ref<NVXTexture> textures[] = {
        make({.width = 64, .height = 64, .resourceOptions = NVXResourceOptions::StorageModeMemoryless}),
        make({.width = 256, .height = 256, .placementSparsePageSize = NVXSparsePageSize::Size16}),
        make({.width = 64,
              .height = 64,
              .usage = kWritten,
              .compressionFootprint = NVXTextureCompressionFootprint::FiveEighths}),
        buffer->newTextureWithDescriptor({.width = 8, .height = 8, .mipmapLevelCount = 2}, 0, 32),
    };
    for (const auto& texture : textures) {
        ASSERT_TRUE(texture);
        // Level 0 of the buffer's texture fills all 256 bytes, 8 rows of 32, which leaves no room
        // for level 1. That is why the last level is the one to try.
        const uint64_t level = texture->mipmapLevelCount() - 1;
        fill(texture, level);
        EXPECT_THAT(read(texture, level).bytes, Each(0));
    }
}

TEST_F(TextureAccess, GeneratedLevelsAreTheTruncatedMeans) {
    const std::tuple<NVXPixelFormat, uint64_t, uint64_t> cases[] = {
        {RGBA8Snorm, 256, 128}, {BGRA8Unorm, 256, 64}, {RG8Unorm, 256, 128}, {R8Unorm, 128, 512}, {R8Uint, 1, 8}};
    for (const auto& [format, width, height] : cases) {
        const uint64_t levels = std::bit_width(std::max(width, height));
        const auto texture = make({Type2DArray, format, width, height, 1, levels, 1, 2, {}, kWritten});
        Image above = fill(texture, 0, 1);
        for (uint64_t level = 1; level < levels; ++level) {
            texture->generateMipmapLevel(level, 1);
            Image expected = blankImage(texture, level);
            for (uint64_t i = 0; i < expected.bytes.size(); ++i) {
                const uint64_t pixel = i / above.elementBytes, x = pixel % expected.columns,
                               y = pixel / expected.columns;
                unsigned sum = 0;
                for (const uint64_t corner : {0, 1, 2, 3}) {
                    // corner % 2 steps right and corner / 2 steps down through the 2 x 2 pixels
                    // above. A side that has come down to 1 has no second pixel, so min() repeats
                    // the first: in the 1 x 8 texture, bytes 5 and 8 give (5 + 5 + 8 + 8) / 4 = 6,
                    // cut from 6.5.
                    sum += above.at(std::min(2 * x + corner % 2, above.columns - 1),
                                    std::min(2 * y + corner / 2, above.rows - 1))[i % above.elementBytes];
                }
                expected.bytes[i] = static_cast<uint8_t>(sum / 4);
            }
            ASSERT_TRUE(read(texture, level, 1).bytes == expected.bytes)
                << width << " x " << height << ", level " << level;
            above = expected;
        }
    }

    const auto unfiltered = make({.pixelFormat = R16Float, .width = 4, .height = 4, .mipmapLevelCount = 2});
    // Level 0 has pixels in it, so zeros in level 1 mean that nothing was generated, not that
    // zeros were averaged.
    fill(unfiltered);
    unfiltered->generateMipmapLevel(1, 0);
    EXPECT_THAT(read(unfiltered, 1).bytes, Each(0));
    EXPECT_FALSE(unfiltered->canGenerateMipmapLevels());
}

}  // namespace
}  // namespace ZVK::TextureTesting

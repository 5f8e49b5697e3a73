/*
 * Builds texture cores from small variations on a Shape and checks what is derived from them:
 * validity, memory order, compression feedback, colour conversion, compression metadata, blit
 * views and the words of hardware state. Most tests are tables of a shape and its expected result,
 * with the index of the failing case in the message. Where addresses matter, the texture or its
 * metadata is first bound to a made-up base, and the results are compared as offsets from it.
 * Surfaces supply the layout for the video cases, so those expectations are read from the surface
 * itself.
 */
#include <gtest/gtest.h>

#include "base/events.h"
#include "base/state.h"
#include "tests/resources/texture_core_support.h"

namespace ZVK::TextureTesting {
namespace {

using enum NVXPixelFormat;
using enum NVXTextureType;
using Conversion = eZVKColorSpaceConversion;
using Settings = ZVKTextureCompressionSettings;
using Usage = NVXTextureUsage;

TEST(TextureCore, Validation) {
    const Ref<Sarvel> video = SarvelCreate(videoSurface(34, 34));
    SarvelDescriptor lumaOnly = videoSurface(34, 34, true);
    lumaOnly.planes.pop_back();
    const Ref<Sarvel> luma = SarvelCreate(lumaOnly);

    // One column narrower than its surface. That is accepted for a texture that is only read, but
    // not for a render target or with the default usage.
    const Shape odd = Shape(33, 34, YCbCr8_420_2Plane).on(video);
    const std::pair<Shape, bool> cases[] = {
        {Shape(16, 16, ReservedRGBA16), false},
        {Shape(96, 64, PVRTC4_RGB), false},
        {Shape(128, 64, PVRTC4_RGB), true},
        {Shape(34, 34, YCbCr8_420_2Plane), false},
        {Shape(34, 34, YCbCr8_420_2Plane).on(video), true},
        {Shape(34, 34, YCbCr8_420_2Plane).on(luma).compressed(), false},
        {Shape(34, 34, R32Float).on(luma), false},
        {odd.used(Usage::ShaderRead), true},
        {odd.used(Usage::RenderTarget), false},
        {odd, false},
        {Shape(64, 1).typed(Type1D).sparse(16384), false},
        {Shape(64, 64).pitch(256).placed(16384), false},
        {Shape(64, 1, R10Packed).typed(TypeTextureBuffer).placed(16384), false},
        {Shape(64, 64).pitch(256).compressed(Footprint::Lossy50), false},
        // A YUV volume is linear in memory of its own too, which holds one image for all of its slices.
        {Shape(16, 16, YUY2_RGB).volume(3), false},
        {Shape(16, 16, YUY2_RGB).volume(1), true},
        {Shape(16, 16).volume(3), true},
        // Nor has it room for more than one sample of a pixel, or a hardware kind that reads them.
        {Shape(16, 16, YUY2_RGB).samples(4), false},
        {Shape(16, 16).pitch(256).samples(4).typed(Type2DMultisampleArray, 2), false},
        {Shape(16, 16).samples(4), true},
    };
    for (const auto& c : cases) {
        const Texture texture = c.first.build();
        // A core that fails validation points at texFormatUnsupported instead of the format asked
        // for, so the two checks must agree.
        EXPECT_EQ(texture.valid, c.second) << &c - cases;
        EXPECT_EQ(texture.format != &texFormatUnsupported, c.second) << &c - cases;
    }
}

TEST(TextureCore, MemoryOrder) {
    const auto surfaceIn = [](SarvelAddressFormat format) {
        return SarvelCreate({.planes = {{64, 64, 4, 0, format}}});
    };
    const Ref<Sarvel> tiled = surfaceIn(SarvelAddressFormat::Tiled), linear = surfaceIn(SarvelAddressFormat::Reference);
    const Shape plain(64, 64);
    // RGBA8Unorm gets the interchange order at Lossy62, but loses it with a mip chain, as an array
    // or at Lossy50, while R12X4Unorm has it even at Lossy50. On a surface the surface's order is
    // taken, also over a request for twiddled memory, but twiddledOnlyBacking overrides a linear
    // one.
    const std::pair<Shape, Order> cases[] = {
        {plain.compressed(Footprint::Lossy62), Order::Interchange},
        {plain.compressed(Footprint::Lossy62).mipmapped(), Order::Tiled},
        {plain.compressed(Footprint::Lossy62).typed(Type2DArray), Order::Tiled},
        {plain.compressed(Footprint::Lossy50), Order::Tiled},
        {Shape(64, 64, R32Float).compressed(Footprint::Lossy62), Order::Tiled},
        {Shape(64, 64, BGRA10_XR).compressed(Footprint::Lossy50), Order::Tiled},
        {Shape(64, 64, BGRA10_XR).compressed(Footprint::Lossy62), Order::Interchange},
        {Shape(64, 64, R12X4Unorm).compressed(Footprint::Lossy50), Order::Interchange},
        {plain.twiddled().on(tiled), Order::Tiled},
        {plain.on(linear), Order::Linear},
        {Shape(64, 64, BC1_RGBA).on(linear).with(&Shape::twiddledOnlyBacking, true), Order::Tiled},
        {Shape(64, 64, YCbCrA8_444_1Plane), Order::Linear},
    };
    for (const auto& c : cases) EXPECT_EQ(c.first.build().memoryOrder, c.second) << &c - cases;

    // This format doesn't keep the Lossy50 it was asked for: the footprint goes up to Lossy75.
    EXPECT_EQ(Shape(64, 64, BGRA10_XR).compressed(Footprint::Lossy50).build().layoutSettings.footprint,
              Footprint::Lossy75);
    EXPECT_EQ(Shape(64, 64, R8Unorm).compressed(Footprint::Lossy75).build().format->hardwareFormat, 0x01u);
}

TEST(TextureCore, DerivedFacts) {
    // The chain length follows the sides, not the level count of 2. The 300 slices halve to 1 in 9
    // levels. Compression metadata leaves the depth out, so the width of 100 decides, with 7.
    const Shape volume = Shape(100, 20).volume(300).with(&Shape::mipmapLevelCount, 2);
    EXPECT_EQ(volume.build().mipChainLength, 9u);
    EXPECT_EQ(volume.with(&Shape::metadataType, eZVKTextureMetadataType::CompressionMetadata).build().mipChainLength,
              7u);
    EXPECT_EQ(Shape(8, 8, RGBX16Float).build().formatFlags(), 0xC0000000u);
    EXPECT_EQ(Shape(8, 8, RGBA16BFloat).build().formatFlags(), 0u);
}

TEST(TextureCore, CompressionFeedbackNamesEveryReason) {
    const Shape readable = Shape(256, 256).used(Usage::ShaderRead);
    // The value 1 stands for a compressed texture. The others here carry the bit 2, mostly with
    // more bits for the reasons: a pitch adds 0x100, and settings that are off add 0x200. Reasons
    // combine, so the default usage gives 0x32, which includes the 0x20 of PixelFormatView. Forced
    // settings pass over the usage, and the same shape then gives 1, but they don't help a 1D type
    // or 16 x 4 pixels of two samples.
    const std::pair<Shape, uint64_t> cases[] = {
        {readable, 1},
        {Shape(256, 256), 0x32},
        {Shape(256, 256).compressed(), 1},
        {readable.used(Usage::ShaderWrite | Usage::ShaderAtomic), 0x812},
        {readable.used(Usage::PixelFormatView), 0x22},
        {readable.with(&Shape::storageMode, NVXStorageMode::Memoryless), 2},
        {readable.with(&Shape::compressionSettings, Settings::off()), 0x202},
        {readable.with(&Shape::compressionSettings, {Settings::kOff | Settings::kCompressedSurface}), 1},
        {readable.pitch(1024), 0x102},
        {readable.with(&Shape::pixelFormat, BC1_RGBA), 0x0A},
        {Shape(256, 1).typed(Type1D).compressed(), 0x42},
        {Shape(16, 4).samples(2).compressed(), 0x402},
        {Shape(8, 4).samples(8).compressed(), 1},
        {Shape(4, 4).compressed(Footprint::Lossy75), 1},
    };
    for (const auto& c : cases) {
        const Texture texture = c.first.build();
        EXPECT_EQ(uint64_t(texture.compressionFeedback()), c.second) << &c - cases;
        // Metadata exists exactly when the feedback is 1, so a caller can test either.
        EXPECT_EQ(texture.compressionMetadata != nullptr, c.second == 1) << &c - cases;
    }
}

TEST(TextureCore, ColorConversionComesFromTheSurface) {
    const std::tuple<uint32_t, Conversion, Conversion> cases[] = {
        {1, Conversion::BT709Video, Conversion::BT709Full}, {7, Conversion::BT709Video, Conversion::BT709Full},
        {6, Conversion::BT601Video, Conversion::BT601Full}, {9, Conversion::BT2020Video, Conversion::BT2020Full},
        {12, Conversion::None, Conversion::None},           {250, Conversion::Identity, Conversion::Identity},
    };
    const Shape yuv(32, 32, YCbCr8_420_2Plane);
    SarvelDescriptor descriptor = videoSurface(32, 32);
    for (const auto& [matrix, video, full] : cases) {
        descriptor.yCbCrMatrix = matrix;
        descriptor.pixelFormat = SarvelFourCharacterCode("420v");
        EXPECT_EQ(yuv.on(SarvelCreate(descriptor)).build().colorSpaceConversion, video) << matrix;
        descriptor.pixelFormat = SarvelFourCharacterCode("420f");
        EXPECT_EQ(yuv.on(SarvelCreate(descriptor)).build().colorSpaceConversion, full) << matrix;
    }

    const auto asking = [](const Shape& shape) {
        return shape.with(&Shape::colorSpaceConversion, Conversion::Custom1);
    };
    // The descriptor still holds the loop's last values, matrix 250 and 420f, which by themselves
    // give Identity. Custom1 therefore shows that a request wins over the surface. The request is
    // dropped for a plain RGBA texture, and the RGB8 format ignores the surface's matrix.
    const Ref<Sarvel> surface = SarvelCreate(descriptor);
    EXPECT_EQ(asking(yuv).on(surface).build().colorSpaceConversion, Conversion::Custom1);
    EXPECT_EQ(asking(Shape(8, 8)).build().colorSpaceConversion, Conversion::None);
    EXPECT_EQ(Shape(32, 32, RGB8_420_2Plane).on(surface).build().colorSpaceConversion, Conversion::None);
    EXPECT_EQ(Shape(8, 8, BGR10A2Unorm_PQ).build().colorSpaceConversion, Conversion::Identity);

    for (const auto& [stored, kept] : {std::pair(6, 6u), std::pair(7, 0u)}) {
        // emplace() starts a new set of attachments, so the second round doesn't inherit the value
        // of the first. A stored 6 is kept, and 7 reads as 0.
        descriptor.attachments.emplace()[61] = stored;
        EXPECT_EQ(uint32_t(yuv.on(SarvelCreate(descriptor)).build().surfaceAttachmentCode), kept);
    }
}

TEST(TextureCore, DescriptorsAskForCompression) {
    using Type = NVXTextureCompressionType;
    const auto settings = [](NVXPixelFormat format, Type type, bool optimized) {
        const Settings s =
            TextureParameters::fromDescriptor({.pixelFormat = format,
                                               .allowGPUOptimizedContents = optimized,
                                               .compressionType = type,
                                               .compressionFootprint = NVXTextureCompressionFootprint::Half})
                .compressionSettings;
        // Packs both results into one number, with the flags in the low byte and the footprint
        // above it: 0x309 is footprint 3 with flags 9. Disabled drops the footprint of Half to 0.
        return s.flags | int(s.footprint) << 8;
    };
    EXPECT_EQ(settings(RGBA8Unorm, Type::Lossless, true), 0x300);
    EXPECT_EQ(settings(RGBA8Unorm, Type::Lossy, true), 0x309);
    EXPECT_EQ(settings(RGBA8Unorm, Type::Disabled, true), 0x002);
    EXPECT_EQ(settings(Depth32Float, Type::Lossy, false), 0x303);

    // The index is the API's value and the entry is the driver's, and both directions are checked:
    // 5 maps to 1, and 1 back to 5. A value past the table becomes None, as does Identity, which
    // the API has no name for.
    const uint32_t driverCodes[] = {0, 28, 29, 30, 31, 1, 3, 2, 4, 5, 6};
    for (uint64_t value = 0; value < std::size(driverCodes); ++value) {
        EXPECT_EQ(toDriverConversion(NVXColorSpaceConversion{value}), Conversion{driverCodes[value]});
        EXPECT_EQ(toAPIConversion(Conversion{driverCodes[value]}), NVXColorSpaceConversion{value});
    }
    EXPECT_EQ(toDriverConversion(NVXColorSpaceConversion{11}), Conversion::None);
    EXPECT_EQ(toAPIConversion(Conversion::Identity), NVXColorSpaceConversion::None);
}

TEST(CompressionMetadata, OneElementForEachMacroblock) {
    const Texture texture = Shape(100, 60).mipmapped().compressed().build();
    const Texture& plane = texture.compressionMetadata->metadataPlanes[0];
    // Macroblocks are 16 x 16 pixels and partial ones count, so 100 x 60 needs 7 x 4 elements. The
    // plane has 3 levels because 7 halves to 1 in three steps of its own chain, while only 2
    // levels of the texture are compressed.
    EXPECT_EQ(std::tuple(plane.width, plane.height, plane.mipmapLevelCount), std::tuple(7u, 4u, 3u));
    EXPECT_EQ(texture.compressedLevelCount(), 2u);
    EXPECT_FALSE(texture.compressionMetadata->metadataPlanes[1].valid);

    const Texture view = CompressionMetadataGen2::getTextureViewForBlit(texture, 1, 0);
    // Level 1 is 50 x 30 pixels, so 4 x 2 macroblocks. The view holds that level alone.
    EXPECT_EQ(std::tuple(view.width, view.height, view.mipChainLength), std::tuple(4u, 2u, 1u));

    // More samples shrink the macroblock in pixels. Without compression both sides are 0, so check
    // for that before dividing by them.
    EXPECT_EQ(Shape(64, 64).samples(4).compressed().build().getMacroblockDimensions(), (BlockDimensions{8, 8}));
    EXPECT_EQ(Shape(64, 64).samples(8).compressed().build().getMacroblockDimensions(), (BlockDimensions{8, 4}));
    EXPECT_EQ(Shape(64, 64).build().getMacroblockDimensions(), (BlockDimensions{0, 0}));
}

TEST(CompressionMetadata, VideoPlanes) {
    const Ref<Sarvel> surface = SarvelCreate(videoSurface(33, 33, true));
    const Texture texture = Shape(33, 33, YCbCr8_420_2Plane).on(surface).used(Usage::ShaderRead).build();
    CompressionMetadataGen2& metadata = *texture.compressionMetadata;
    const auto& [luma, chroma] = metadata.metadataPlanes;
    // A luma element covers 32 x 32 pixels through its four samples, a chroma element 16 x 16 with
    // one. So 33 luma pixels need 2 elements across, and so do the 17 chroma pixels.
    EXPECT_EQ(std::tuple(luma.textureType, luma.sampleCount, luma.width), std::tuple(Type2DMultisample, 4u, 2u));
    EXPECT_EQ(std::tuple(chroma.textureType, chroma.sampleCount, chroma.width), std::tuple(Type2D, 1u, 2u));
    // 32 luma pixels of 1 byte give 31 = 0x1F and 32 chroma pixels of 2 bytes give 63 = 0x3F, each
    // repeated in both bytes of the header.
    EXPECT_EQ(metadata.getMetadataUncompressedValue(0), 0x1F1F);
    EXPECT_EQ(metadata.getMetadataUncompressedValue(1), 0x3F3F);

    metadata.bind(nullptr, 0x8000);
    EXPECT_EQ(chroma.gpuAddress, 0x8000 + metadata.planeSpacing);
}

// A blit fills a metadata view whole, so the view must not reach past the headers of its plane and level.
TEST(CompressionMetadata, BlitViewsHoldTheHeadersOfTheirPlaneAndLevel) {
    const Ref<Sarvel> surface = SarvelCreate(videoSurface(256, 256, true));
    const Texture video = Shape(256, 256, YCbCr8_420_2Plane).on(surface).used(Usage::ShaderRead).mipmapped().build();
    for (uint32_t plane = 0; plane < 2; ++plane) {
        // The luma plane has 32 x 32 macroblocks of four samples, the chroma plane 16 x 16 over 128 x 128 pixels.
        const Texture view = CompressionMetadataGen2::getTextureViewForBlit(video, 0, plane);
        EXPECT_EQ(std::tuple(view.width, view.height), std::tuple(8u, 8u)) << plane;
    }

    // Levels count from the texture's first, also in a view that begins further down.
    const Texture volume = Shape(64, 64).volume(64).mipmapped().compressed().build();
    const Texture lower = volume.makeView({RGBA8Unorm, Type3D, {1, 2}, {0, 1}});
    ASSERT_TRUE(lower.compressionMetadata);
    // Level 1 of the volume is 32 x 32 x 32: two macroblocks of 16 along each side, while the
    // depth is not divided.
    const Texture view = CompressionMetadataGen2::getTextureViewForBlit(lower, lower.firstLevel, 0);
    EXPECT_EQ(std::tuple(view.width, view.height, view.depth), std::tuple(2u, 2u, 32u));
}

// Each slice of a surface holds its headers beside its data, whatever the headers' own layout would put there (a
// plane of 32-wide tiles has headers of one layer).
TEST(CompressionMetadata, SlicesOfASurfaceFindTheirHeadersInTheSurface) {
    SarvelDescriptor slices = videoSurface(64, 64, true);
    slices.sliceCount = 3;
    const Ref<Sarvel> surface = SarvelCreate(slices);
    Texture source = Shape(64, 64, YCbCr8_420_2Plane)
                         .on(surface)
                         .used(Usage::ShaderRead)
                         .typed(Type2DArray, 2)
                         .with(&Shape::surfaceSlice, 1)
                         .build();
    ASSERT_TRUE(source.valid);
    constexpr uint64_t kBase = 0x4000000;
    source.bindMemory(nullptr, kBase);
    // The texture begins at slice 1 of the surface, so the first data byte of that slice is what
    // kBase stands for. The distance from it to a header in CPU memory is then the offset to
    // expect from kBase, and layer n of the texture is slice 1 + n of the surface.
    const uint8_t* data = SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(surface.get(), 1, 0);
    for (uint32_t slice = 0; slice < 2; ++slice) {
        for (uint32_t plane = 0; plane < 2; ++plane) {
            SCOPED_TRACE(testing::Message() << "slice " << slice << " plane " << plane);
            const uint64_t expected = kBase + (SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(
                                                   surface.get(), 1 + slice, plane) -
                                               data);
            EXPECT_EQ(source.getMetadataGPUVirtualAddress(slice, 0, 0, plane), expected);
            // The image state of the slice names the same headers.
            if (plane == 0) {
                EXPECT_EQ(source.hardwareImage(slice).metadataAddress, expected);
            }
            const Texture view = Texture::createTextureViewForBlit(
                source, {.pixelFormat = plane ? RG8Uint : R8Uint, .slice = slice, .plane = plane});
            ASSERT_TRUE(view.compressionMetadata);
            // The view shows one plane, so its headers are in metadataPlanes[0] even when it was
            // made from plane 1.
            EXPECT_EQ(view.compressionMetadata->metadataPlanes[0].gpuAddress, expected);
        }
    }

    // So does a view of the second slice.
    Texture second = source.makeView({YCbCr8_420_2Plane, Type2DArray, {0, 1}, {1, 1}});
    ASSERT_TRUE(second.compressionMetadata);
    // Binding takes the addresses from source, which must be bound by now. Layer 1 of source is
    // slice 2 of the surface, since source starts at slice 1.
    second.bindView(source, 1);
    for (uint32_t plane = 0; plane < 2; ++plane) {
        const uint8_t* headers =
            SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(surface.get(), 2, plane);
        EXPECT_EQ(second.compressionMetadata->metadataPlanes[plane].gpuAddress, kBase + (headers - data)) << plane;
    }
}

TEST(CompressionMetadata, RawMarkerIsTheSubblockSizeLessOne) {
    for (uint64_t value = 0; value < 330; ++value) {
        const Texture texture = Shape(16, 16, NVXPixelFormat{value}).compressed().build();
        if (!texture.compressionMetadata) continue;
        for (uint32_t plane = 0; plane < texture.format->planeCount; ++plane) {
            // A subblock is 32 pixels, but at most 256 bytes. Elements of 4 bytes give 128 and the
            // marker 0x7F7F, while 16 bytes would give 512, are cut to 256 and give 0xFFFF. The
            // factor 0x101 puts the value in both bytes.
            const uint32_t bytes = std::min(32 * texture.elementBytes(plane), 256u);
            EXPECT_EQ(texture.compressionMetadata->getMetadataUncompressedValue(plane), (bytes - 1) * 0x101) << value;
        }
    }
}

TEST(BlitView, LevelCoincidesWithTheSources) {
    for (const Shape& shape :
         {Shape(516, 300, BC3_RGBA).typed(Type2DArray, 3), Shape(1000, 130, ASTC_6x5_Unorm).volume(40)}) {
        Texture source = shape.mipmapped().build();
        source.bind(nullptr, 0x4000000);
        // The last slice and, in a volume, the second depth slice bring a wrong step between
        // slices to light. The view counts its slices from 0 but keeps the source's level numbers.
        const uint32_t slice = source.getNumSlices() - 1, depthSlice = source.is3D();
        for (uint32_t level = 0; source.blitTextureViewAllowed(level); ++level) {
            const Texture view =
                Texture::createTextureViewForBlit(source, {.textureType = source.is3D() ? Type3D : Type2D,
                                                           .pixelFormat = RGBA32Uint,
                                                           .slice = slice,
                                                           .level = level});
            SCOPED_TRACE(level);
            EXPECT_EQ(view.getGPUVirtualAddress(0, level, depthSlice),
                      source.getGPUVirtualAddress(slice, level, depthSlice));
            // Blocks round up at each level, so halving the block count falls short: 516 pixels
            // are 129 blocks, and level 1 has 258 pixels in 65 blocks where 129 / 2 gives 64. The
            // view must still reach the last column.
            EXPECT_GE(view.baseWidth(), source.widthInBlocks(level));
        }
    }
}

TEST(BlitView, BlockViewsRunOutOfLevels) {
    const Texture blocks = Shape(64, 64, ASTC_4x4_Unorm).mipmapped().build();
    // 64 pixels are 16 blocks, which halve to 1 in five levels. Levels 5 and 6 of the texture are
    // smaller than a block and have no level of such a view to match.
    for (uint32_t level = 0; level < 7; ++level) EXPECT_EQ(blocks.blitTextureViewAllowed(level), level < 5);
    EXPECT_TRUE(Shape(64, 64).mipmapped().build().blitTextureViewAllowed(6));
}

TEST(BlitView, Shapes) {
    const auto flattened = [](uint32_t samples) {
        const Texture view =
            Texture::createTextureViewForBlit(Shape(64, 64).samples(samples).build(), {.textureType = Type2DMultisample,
                                                                                       .pixelFormat = R32Uint,
                                                                                       .sampleCount = samples,
                                                                                       .flattenMultisample = true});
        return std::tuple(view.textureType, view.width, view.sampleCount);
    };
    // Flattening lays the samples out as pixels: four samples double the width to 128, while at
    // eight it stays at 64.
    EXPECT_EQ(flattened(4), std::tuple(Type2D, 128u, 1u));
    EXPECT_EQ(flattened(8), std::tuple(Type2D, 64u, 1u));

    const Texture whole = Texture::createTextureViewForBlit(Shape(64, 64).mipmapped().typed(TypeCubeArray, 2).build(),
                                                            {.textureType = Type2DArray,
                                                             .pixelFormat = R32Uint,
                                                             .level = 2,
                                                             .wholeResource = true,
                                                             .usage = Usage::ShaderRead});
    // A cube array of 2 has 12 faces, and 7 levels less the first 2 leave 5.
    EXPECT_EQ(std::tuple(whole.arrayLength, whole.firstLevel, whole.levelCount), std::tuple(12u, 2u, 5u));
    EXPECT_EQ(whole.compressionSettings, Settings::off());
}

// A view of the second plane of a texture on a surface is laid out as that plane of the surface, not as the first.
TEST(BlitView, ShowsTheSurfacePlaneOfItsPlane) {
    const Ref<Sarvel> surface = SarvelCreate(videoSurface(256, 256, true));
    Texture source = Shape(256, 256, YCbCr8_420_2Plane).on(surface).used(Usage::ShaderRead).build();
    source.bind(nullptr, 0x4000000);
    ASSERT_EQ(source.memoryOrder, Order::Interchange);
    for (uint32_t plane = 0; plane < 2; ++plane) {
        const Texture view =
            Texture::createTextureViewForBlit(source, {.pixelFormat = plane ? RG8Uint : R8Uint, .plane = plane});
        SCOPED_TRACE(plane);
        ASSERT_TRUE(view.valid);
        EXPECT_EQ(view.getStride(kGPU), source.getStride(kGPU, plane));
        EXPECT_EQ(view.getHardwareStride(0), source.getHardwareStride(plane));
        EXPECT_EQ(view.gpuAddress, source.getGPUVirtualAddress(0, 0, 0, plane));
        // Blits fill and copy a view up to its size, so it spans the plane's own pixels: the chroma plane is 8 x 8
        // tiles of 16 x 16.
        const uint32_t side = plane ? 128 : 256;
        EXPECT_EQ(std::tuple(view.width, view.height), std::tuple(side, side));
    }
}

TEST(BlitView, CarriesMetadataAndResidencyOfItsSliceAndPlane) {
    Texture source = Shape(64, 64, Depth32Stencil8).typed(Type2DArray, 3).compressed().build();
    source.compressionMetadata->bind(nullptr, 0x200000);
    const Texture stencil =
        Texture::createTextureViewForBlit(source, {.pixelFormat = Stencil8, .slice = 2, .plane = 1});
    // Only the metadata of source is bound, so the view's address is a bare offset: a stencil
    // slice takes 64 * 64 = 4096 bytes, and two come before slice 2. The extension word counts in
    // units of 16 bytes, and the headers take 128 bytes a slice.
    EXPECT_EQ(stencil.gpuAddress, source.planeOffset + 2 * 4096);
    EXPECT_EQ(stencil.imageState.extension * 16, 0x200000 + source.compressionMetadata->planeSpacing + 2 * 128);

    Texture rows = Shape(256, 1).typed(Type1DArray, 3).placed(16384).build();
    rows.residencyTexture->bind(nullptr, 0x300000);
    const Texture row = Texture::createTextureViewForBlit(rows, {.pixelFormat = R32Uint, .slice = 2});
    ASSERT_EQ(row.sparseTier, SparseTier::ResidencyMap);
    EXPECT_EQ(row.residencyTexture->gpuAddress, 0x300000u + 2 * 128);
}

TEST(TextureState, TextureBuffersFoldIntoRows) {
    Texture buffer = Shape(40000, 1).typed(TypeTextureBuffer).build();
    buffer.bind(nullptr, 0x1000);
    // Rows hold 16384 pixels, so 40000 pixels need 3 rows. Both fields store the size less one,
    // 16383 and 2, with the height 14 bits above the width. The rows have room for 49152 pixels,
    // so the exact 40000 has to travel in the extra metadata.
    EXPECT_EQ(buffer.imageState.shape >> 28, 16383u | 2u << 14);
    EXPECT_EQ(buffer.attachmentPBEState({}).shape >> 24, 16383u | 2u << 14);
    EXPECT_EQ(buffer.getExtraTextureMetadata(), 40000u);
}

TEST(TextureState, AttachmentsStartAtTheirSlice) {
    Texture array = Shape(64, 64).typed(Type2DArray, 4).compressed().build();
    array.compressionMetadata->bind(nullptr, 0x900000);
    array.bind(nullptr, 0x100000);
    const auto words = array.attachmentPBEState({.slice = 3});
    // Addresses are kept in units of 16 bytes, and the cast takes the low 32 bits of the memory
    // word. A slice has 64 * 64 * 4 = 16384 bytes of pixels and 128 bytes of headers.
    EXPECT_EQ(uint32_t(words.memory) * 16, 0x100000u + 3 * 16384);
    EXPECT_EQ(words.extension * 16, 0x900000u + 3 * 128);
}

TEST(TextureState, AtomicsAreToldWhereTheLevelLies) {
    const auto extra = [](const Shape& shape, uint32_t firstLevel) {
        return shape.mipmapped()
            .used(Usage::ShaderAtomic)
            .with(&Shape::firstLevel, firstLevel)
            .build()
            .getExtraTextureMetadata();
    };
    const Shape large = Shape(128, 128, R32Uint).typed(Type2DArray, 2);  // six units of 16 KiB, level 0 four of them
    // For a single 2D image the word is the offset of the first level in units of 128 bytes: level
    // 0 takes 128 * 128 * 4 = 65536 bytes, so level 1 starts at 512. Arrays and volumes use
    // another packing, and a cube gets 0.
    EXPECT_EQ(extra(Shape(128, 128, R32Uint), 1), 65536u / 128);
    EXPECT_EQ(extra(large, 0), 0x20000u);
    EXPECT_EQ(extra(large, 2), 0x20001u);
    EXPECT_EQ(extra(large, 3), 0x20000u + 0xAE99 + 12288 / 128);
    EXPECT_EQ(extra(Shape(8, 8, R32Uint).volume(2), 1), 0x50000u + 0xAE99 + 3);
    EXPECT_EQ(extra(Shape(128, 128, R32Uint).typed(TypeCube), 1), 0u);
}

TEST(TextureState, TraceWords) {
    const Texture texture = Shape(64, 32)
                                .typed(Type2DArray, 3)
                                .mipmapped()
                                .used(Usage::ShaderRead | Usage::BlockWritesOnly)
                                .compressed(Footprint::Lossy50)
                                .with(&Shape::heapOrBufferBacked, true)
                                .build();
    EXPECT_EQ(texture.assembleTextureInfoEmission(9, true, false), (std::array<uint64_t, 4>{}));
    Platform::startTracing();
    // The first word is the 9 passed in. The second holds sizes less one: 0x3F for the width of
    // 64, 0x1F for the height of 32, and 2 in its top 16 bits for three layers.
    EXPECT_EQ(texture.assembleTextureInfoEmission(9, true, false),
              (std::array<uint64_t, 4>{9, 0x00020000001F003F, 0x0000383900013046, 0xE0000288}));
    // Tracing is global and would carry over into later tests. An ASSERT placed before this line
    // could return early and leave it on.
    Platform::resetState();
}

}  // namespace
}  // namespace ZVK::TextureTesting

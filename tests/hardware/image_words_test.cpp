/*
 * Checks the bit layout of the words that describe an image to the hardware when it is read,
 * written by a shader or used as an attachment. Most tests take a 256 x 128 image from imageOf,
 * change a few members, encode it and cut single fields out with bits. Reads and writes hold much
 * the same facts at different positions, so the two encoders are often checked side by side. The
 * last tests cover the placement of attachments: the transform for rotation and flipping, and the
 * choice of layer index.
 */
#include <gtest/gtest.h>

#include "hardware/zvka_attachment_placement.h"
#include "hardware/zvka_image_state.h"
#include "hardware/zvka_pbe_state.h"

namespace ZVK {
namespace {

using namespace PBEStateEncoderGen8;
using enum NVXPixelFormat;
using enum TextureArrayKind;
using enum TextureDimension;
using Order = ZVKHardwareTextureMemoryOrder;

// Both ends are inclusive. The left shift drops what lies above high and the right shift brings
// low down to bit 0: bits(0xF0, 4, 7) shifts left by 56 and right by 60, giving 15.
uint64_t bits(uint64_t word, unsigned low, unsigned high) { return word << (63 - high) >> (63 - high + low); }

// Sizes are stored less one, so an image left at these extents shows up as 255 and 127 in the size
// fields. The two differ so that a swap of width and height can be seen.
HardwareImage imageOf(NVXPixelFormat format, ZVKHardwareTextureLayout layout = {Order::Twiddled, Two, Plain}) {
    return {.pixelFormat = format,
            .format = W9X::TextureFormatTable::chooseTextureFormat(format),
            .layout = layout,
            .width = 256,
            .height = 128,
            .baseAddress = 0xAB12345670};
}

TEST(ImageWords, PlainTexture) {
    HardwareImage image = imageOf(RGBA8Uint);
    image.mipmapLevelCount = 9;
    image.firstLevel = 2;
    image.levelCount = 3;
    // The top byte is an inclusive level range: first 2, last 2 + 3 - 1 = 4, hence 0x42. Width
    // less one starts at bit 28, height less one at bit 42, and the address divided by 16 at bit 2
    // of the memory word.
    EXPECT_EQ(encodeImageState(image), (ImageStateFields{0x4201FC0FF6884A12, 0x0000006AC48D159C, 0}));
    // A write has its width at bit 24 and its height at bit 38. The address divided by 16 starts
    // at bit 0 of the memory word, followed by the first level, 2, at bit 36 and the nine levels
    // less one, 8, at bit 40.
    EXPECT_EQ(encodeTextureState(image), (StateFields{0x04001FC0FFE44A12, 0x0000082AB1234567, 0}));
}

TEST(ImageWords, KindsAndExtents) {
    struct Case {
        ZVKHardwareTextureLayout layout;
        uint32_t arrayLength, depth;
        uint64_t readKind, readExtent, writeKind, writeExtent, attachmentKind, attachmentExtent;
    };
    // Writes treat one-dimensional images as two-dimensional, kinds 2 and 3. Attachments treat
    // cubes as arrays of faces: two cubes are 12 layers, stored as 11, while reads and writes
    // store the cube count less one. Linear and Interchange images hold the stride less one, 63,
    // in place of the layers.
    const Case cases[] = {
        {{Order::Tiled, One, Plain}, 1, 1, 0, 0, 2, 0, 0, 0},
        {{Order::Tiled, One, Array}, 5, 1, 1, 4, 3, 4, 1, 4},
        {{Order::Tiled, Two, Array}, 5, 1, 3, 4, 3, 4, 3, 4},
        {{Order::Tiled, Two, Multisample}, 1, 1, 4, 0, 4, 0, 4, 0},
        {{Order::Tiled, Two, MultisampleArray}, 5, 1, 8, 4, 8, 4, 8, 4},
        {{Order::Tiled, Three, Plain}, 1, 7, 5, 6, 5, 6, 5, 6},
        {{Order::Tiled, Cube, Plain}, 1, 1, 6, 0, 6, 0, 3, 5},
        {{Order::Tiled, Cube, Array}, 2, 1, 7, 1, 7, 1, 3, 11},
        {{Order::Linear, One, Plain}, 1, 1, 0, 63, 2, 63, 0, 63},
        {{Order::Linear, Two, Array}, 5, 1, 3, 63, 3, 63, 3, 63},
        {{Order::Interchange, Two, Plain}, 1, 1, 2, 63, 2, 63, 2, 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        HardwareImage image = imageOf(RGBA8Unorm, c.layout);
        image.arrayLength = c.arrayLength;
        image.depth = c.depth;
        // Set for every case, though the Tiled rows must not show it: their extent comes from the
        // layers or the depth.
        image.stride = 64;
        EXPECT_EQ(bits(encodeImageState(image).shape, 0, 3), c.readKind);
        EXPECT_EQ(bits(encodeImageState(image).memory, 46, 61), c.readExtent);
        EXPECT_EQ(bits(encodeTextureState(image).shape, 0, 3), c.writeKind);
        EXPECT_EQ(bits(encodeTextureState(image).memory, 44, 59), c.writeExtent);
        EXPECT_EQ(bits(encodeAttachmentImageState(image, 3).shape, 0, 3), c.attachmentKind);
        // An attachment sees a single level, so the first and last level are both 3.
        EXPECT_EQ(bits(encodeAttachmentImageState(image, 3).shape, 56, 63), 0x33u);
        EXPECT_EQ(bits(encodeAttachmentImageState(image, 3).memory, 46, 61), c.attachmentExtent);
    }
}

TEST(ImageWords, ReadsComposeTheSwizzleAndWritesUndoIt) {
    HardwareImage image = imageOf(BGRA8Unorm);
    image.swizzleKey = 0x01020403;  // green, blue, red, one
    // One octal digit for each result, red lowest: 0 to 3 pick a stored component, 4 is one and 5
    // is zero. BGRA stores blue as 0, green as 1 and red as 2, so green, blue, red, one becomes 1,
    // 0, 2, 4.
    EXPECT_EQ(bits(encodeImageState(image).shape, 16, 27), 04201u);
    // Two bits for each stored component, lowest first, naming the written component it takes.
    // Stored blue takes the second, stored green the first and stored red the third; stored alpha,
    // which the swizzle doesn't read, keeps its own place.
    EXPECT_EQ(bits(encodeTextureState(image).shape, 16, 23), 0b11'10'00'01u);
    EXPECT_EQ(bits(encodeImageState(imageOf(A8Unorm)).shape, 16, 27), 00555u);
}

TEST(ImageWords, RotationSwapsOnlyWhatIsRead) {
    for (uint32_t rotation = 0; rotation <= 4; ++rotation) {
        HardwareImage image = imageOf(RGBA8Unorm);
        image.rotation = eZVKTextureRotation{rotation};
        // Rotations 1, 3 and 4 exchange the axes, so the width field of a read holds the height
        // less one, 127.
        EXPECT_EQ(bits(encodeImageState(image).shape, 28, 41), rotation == 0 || rotation == 2 ? 255u : 127u);
        EXPECT_EQ(bits(encodeTextureState(image).shape, 24, 37), 255u);
        // Writes keep the extents and carry the rotation itself. The field has two bits, so
        // rotation 4 can't be stored as it is and shares code 1.
        EXPECT_EQ(bits(encodeTextureState(image).shape, 54, 55), rotation == 4 ? 1 : rotation);
    }
}

TEST(ImageWords, TransferFunctions) {
    // Raw format value, read code, write code. The codes can differ for one format: 31 and 85 read
    // with 3 but write with 1.
    const std::tuple<uint64_t, uint64_t, uint64_t> cases[] = {
        {70, 0, 0},  {11, 1, 1},  {31, 3, 1},  {71, 1, 1},  {85, 3, 1},  {586, 1, 1},
        {587, 3, 3}, {606, 3, 3}, {520, 1, 1}, {564, 3, 3}, {583, 3, 3}, {591, 1, 1},
    };
    for (const auto& [value, read, write] : cases) {
        HardwareImage image = imageOf(NVXPixelFormat{value});
        // The formats come as raw values, so the layout has to be matched to those with two planes
        // here.
        if (image.format->planeCount == 2) image.layout.arrayKind = YUV;
        EXPECT_EQ(bits(encodeImageState(image).memory, 44, 45), read) << value;
        EXPECT_EQ(bits(encodeTextureState(image).memory, 61, 62), write) << value;
    }
}

TEST(ImageWords, SecondPlaneWinsTheThirdWordOverMetadata) {
    HardwareImage image =
        imageOf(YCbCr8_420_2Plane, {Order::Interchange, Two, YUV, {.footprint = ZVKTextureFootprint::Lossy62}});
    image.colorSpaceConversion = eZVKColorSpaceConversion::BT709Video;
    image.chromaLocation = eZVKTextureChromaLocation::Left;
    image.secondPlaneAddress = 0x123450;
    image.secondStride = 8;
    image.metadataAddress = 0x777700;
    image.isCompressed = true;
    // From the low end: the plane's address divided by 16, its stride less one (7) at bit 36, the
    // conversion code 5 at bit 52 and the chroma siting 3 at bit 55. The metadata address, 0x77770
    // once divided, appears nowhere.
    EXPECT_EQ(encodeImageState(image).extension, 0x09D0007000012345u);
    EXPECT_EQ(encodeTextureState(image).extension, 0x09D0007000012345u);

    image = imageOf(RGBA8Unorm);
    image.metadataAddress = 0x777700;
    image.isCompressed = true;
    const ImageStateFields read = encodeImageState(image);
    const StateFields write = encodeTextureState(image);
    EXPECT_EQ(read.extension, 0x77770u);
    EXPECT_EQ(write.extension, 0x77770u);
    // In these 25 bits just the two ends are set: bit 39 for compression and bit 63 for a third
    // word in use. Writes keep the same pair in different words, at bit 59 of the shape and bit 63
    // of the memory word.
    EXPECT_EQ(bits(read.memory, 39, 63), 0x1000001u);
    EXPECT_TRUE(bits(write.shape, 59, 59) && bits(write.memory, 63, 63));
}

TEST(ImageWords, FullChromaHasASitingOnlyForWrites) {
    const HardwareImage image = imageOf(YCbCr10_444_1Plane, {Order::Linear, Two, YUV});
    EXPECT_EQ(bits(encodeImageState(image).extension, 55, 57), 0u);
    EXPECT_EQ(bits(encodeTextureState(image).extension, 55, 57), 4u);
}

// A write says where chroma samples lie by the subsampling and the location; converting formats give their code.
TEST(ImageWords, WritesCarryTheChromaSitingAndTheConversionCode) {
    // Each array is indexed by the raw location. Full chroma gives 4 whatever the location, while
    // 4:2:0 tells most locations apart: location 1 gives 3 and location 5 gives 5.
    const std::pair<NVXPixelFormat, std::array<uint64_t, 8>> sitings[] = {
        {YCbCr10_444_1Plane, {4, 4, 4, 4, 4, 4, 4, 4}},
        {YCbCr8_422_2Plane, {2, 1, 2, 1, 2, 1, 2, 2}},
        {YCbCr8_420_2Plane, {4, 3, 4, 1, 2, 5, 6, 4}},
    };
    for (const auto& [format, byLocation] : sitings) {
        for (uint32_t location = 0; location < byLocation.size(); ++location) {
            HardwareImage image = imageOf(format, {Order::Linear, Two, YUV});
            image.chromaLocation = eZVKTextureChromaLocation{location};
            EXPECT_EQ(bits(encodeTextureState(image).extension, 55, 57), byLocation[location])
                << toUnderlying(format) << ", location " << location;
        }
    }

    // Two-plane chroma and the RGB formats that convert take the code; other formats none, and no third word.
    const std::pair<uint32_t, uint64_t> conversions[] = {{0, 0}, {1, 4}, {2, 5}, {3, 1}, {4, 2},
                                                         {5, 6}, {6, 3}, {7, 7}, {28, 0}};
    const std::tuple<NVXPixelFormat, TextureArrayKind, bool> formats[] = {
        {YCbCr8_420_2Plane, YUV, true}, {BGR10A2Unorm_PQ, Plain, true}, {RGBA8Unorm, Plain, false}};
    for (const auto& [conversion, code] : conversions) {
        for (const auto& [format, arrayKind, converts] : formats) {
            HardwareImage image = imageOf(format, {Order::Linear, Two, arrayKind});
            image.colorSpaceConversion = eZVKColorSpaceConversion{conversion};
            const StateFields write = encodeTextureState(image);
            EXPECT_EQ(bits(write.extension, 52, 54), converts ? code : 0) << toUnderlying(format) << ", " << conversion;
            EXPECT_EQ(bits(write.memory, 63, 63), converts ? 1u : 0u);
            // The two-plane format is left out because its siting fills these bits.
            if (arrayKind == Plain) {
                EXPECT_EQ(bits(write.extension, 55, 57), 0u);
            }
        }
    }
}

TEST(ImageWords, LinearArraysCarryTheirLayerStride) {
    HardwareImage image = imageOf(RGBA8Unorm, {Order::Linear, Two, Array});
    image.arrayLength = 6;
    image.stride = 3;
    image.height = 11;  // 528 bytes, which take five units
    // The low 11 bits hold the six layers less one. Above them is the layer stride in units of 128
    // bytes, less one: 3 x 16 x 11 = 528 bytes round up to five units, stored as 4.
    EXPECT_EQ(encodeImageState(image).extension, 5u | 4u << 11);
    EXPECT_EQ(encodeTextureState(image).extension, 5u | 4u << 11);
    EXPECT_TRUE(bits(encodeImageState(image).memory, 63, 63));

    // A write's third word then holds the layers alone, whatever other addresses there are.
    image.secondPlaneAddress = 0x123450;
    image.metadataAddress = 0x777700;
    EXPECT_EQ(encodeTextureState(image).extension, 5u | 4u << 11);
    image.stride = 1;
    image.height = 8;
    // One row is 16 bytes, so eight rows fill exactly one unit, which is stored as 0.
    EXPECT_EQ(encodeTextureState(image).extension, 5u);
    image.stride = 0;
    // A stride of zero gives zero units, and taking one away wraps to all ones in the 27-bit
    // field.
    EXPECT_EQ(encodeTextureState(image).extension, 5u | uint64_t{0x7FFFFFF} << 11);
    EXPECT_TRUE(bits(encodeTextureState(image).memory, 63, 63));

    // Rows of 1 MiB: a layer of 4096 of them is 4 GiB, 2^25 units.
    image.stride = 65536;
    image.height = 4096;
    // 4 GiB doesn't fit in 32 bits. A size computed at that width would wrap to zero and store
    // 0x7FFFFFF, as a stride of zero does.
    EXPECT_EQ(bits(encodeImageState(image).extension, 11, 37), (1u << 25) - 1);
    EXPECT_EQ(bits(encodeTextureState(image).extension, 11, 37), (1u << 25) - 1);
}

TEST(ImageWords, PagesAndAlignedLayers) {
    struct Case {
        Order order;
        uint32_t pageSize;
        uint64_t chainBytes, pageMode, alignedLayers;
    };
    // Only the Twiddled rows get a page mode: 3, 5 or 7 by page size. The Tiled rows get aligned
    // layers instead, either from having a page size or from a mip chain of at least 16384 bytes;
    // 16256 falls one 128-byte unit short.
    const Case cases[] = {{Order::Twiddled, 16384, 65536, 3, 0}, {Order::Twiddled, 65536, 128, 5, 0},
                          {Order::Twiddled, 262144, 128, 7, 0},  {Order::Tiled, 16384, 128, 0, 1},
                          {Order::Tiled, 0, 16384, 0, 1},        {Order::Tiled, 0, 16256, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        HardwareImage image = imageOf(RGBA8Unorm, {c.order, Two, Array});
        image.sparsePageSize = c.pageSize;
        image.mipChainBytes = c.chainBytes;
        image.sparseDefaultValue = true;
        // Reads add the default-value flag as bit 3, so mode 3 becomes 11. Without a page mode the
        // flag is dropped too.
        EXPECT_EQ(bits(encodeImageState(image).memory, 40, 43), c.pageMode ? c.pageMode | 8 : 0);
        EXPECT_EQ(bits(encodeImageState(image).memory, 62, 62), c.alignedLayers);
        EXPECT_EQ(bits(encodeTextureState(image).shape, 60, 62), c.pageMode);
        EXPECT_EQ(bits(encodeTextureState(image).memory, 60, 60), c.alignedLayers);
    }
}

TEST(AttachmentWords, LayersCountFromTheFirstOneWritten) {
    HardwareImage cubes = imageOf(RGBA8Unorm, {Order::Tiled, Cube, Array});
    cubes.arrayLength = 2;
    EXPECT_EQ(bits(encodeAttachmentState(cubes, {.slice = 5}).shape, 0, 3), 2u);
    const StateFields layered = encodeAttachmentState(cubes, {.level = 1, .slice = 5, .renderTargetArrayLength = 6});
    EXPECT_EQ(bits(layered.shape, 0, 3), 3u);
    EXPECT_EQ(bits(layered.memory, 36, 39), 1u);
    // Two cubes have 12 faces; from face 5 on there are 7, stored as 6. The count comes from the
    // image, not from renderTargetArrayLength, whose presence makes the kind an array.
    EXPECT_EQ(bits(layered.memory, 44, 59), 6u);

    HardwareImage volume = imageOf(RGBA8Unorm, {Order::Tiled, Three, Plain});
    volume.depth = 9;
    // Depth planes count the same way: 9 - 3 - 1 = 5.
    EXPECT_EQ(bits(encodeAttachmentState(volume, {.depthPlane = 3}).memory, 44, 59), 5u);
}

TEST(AttachmentWords, FormatOverridesAndFlags) {
    const auto shape = [](const HardwareImage& image, AttachmentWrite write) {
        return encodeAttachmentState(image, write).shape;
    };
    EXPECT_EQ(bits(shape(imageOf(A8Unorm), {}), 16, 23), 0u);
    // 0xE4 selects components 0, 1, 2, 3 in order, so the raw write ignores the BGR order of the
    // format.
    EXPECT_EQ(bits(shape(imageOf(BGR10A2Unorm), {.raw32 = true}), 6, 23), 35u | 3u << 7 | 0xE4u << 10);

    const AttachmentWrite flagged{.packedFormat = true, .flipVertically = true};
    // The same two flags give 1 here and 2 for the linear RGBA8 image below, so the flags alone
    // don't decide these bits.
    EXPECT_EQ(bits(shape(imageOf(RGB565Unorm), flagged), 52, 53), 1u);
    EXPECT_EQ(bits(shape(imageOf(RGBA8Unorm, {Order::Linear, Two, Plain}), flagged), 52, 53), 2u);

    HardwareImage image = imageOf(RGBA8Unorm_sRGB, {Order::Tiled, Two, Multisample});
    image.sampleCount = 4;
    EXPECT_EQ(bits(shape(image, {}), 56, 57), 1u);
    EXPECT_EQ(bits(encodeAttachmentState(image, {}).memory, 61, 62), 1u);
    // isGammaEncoded replaces the sRGB format's transfer code 1 with 0.
    EXPECT_EQ(bits(encodeAttachmentState(image, {.isGammaEncoded = true}).memory, 61, 62), 0u);
}

TEST(AttachmentPlacement, TransformTakesAPointToItsStoredPlace) {
    // The point (1, 2) of a 10 x 20 target. Flipped, it is stored where (1, 18) would be.
    const std::pair<float, float> plain[] = {{1, 2}, {18, 1}, {9, 18}, {2, 9}, {2, 1}};
    // The flip comes before the rotation. Rotation 1 takes (x, y) to (20 - y, x): the plain point
    // lands on (18, 1), the flipped one, whose y is 18, on (2, 1).
    const std::pair<float, float> flipped[] = {{1, 18}, {2, 1}, {9, 2}, {18, 9}, {18, 1}};
    for (uint32_t rotation = 0; rotation <= 4; ++rotation) {
        for (bool flip : {false, true}) {
            const RenderTransform t = makeRenderTransform(eZVKTextureRotation{rotation}, flip, 10, 20);
            EXPECT_EQ(std::pair(t.a + 2 * t.c + t.tx, t.b + 2 * t.d + t.ty), (flip ? flipped : plain)[rotation]);
        }
    }
}

TEST(AttachmentPlacement, LayerIndexIsTheSliceOrTheDepthPlane) {
    const auto addressing = [](TextureDimension dimension, TextureArrayKind kind) {
        // The slice is 4 and the depth plane 7, so the index shows which of them was used. A
        // volume has an index without being layered, and a cube counts as a layered
        // two-dimensional target.
        const AttachmentAddressing a = makeAttachmentAddressing({Order::Tiled, dimension, kind}, 4, 7);
        return std::tuple(a.dimensionCode, a.isLayered, a.hasLayerIndex, a.layerIndex);
    };
    EXPECT_EQ(addressing(One, Array), std::tuple(1u, true, true, 4.f));
    EXPECT_EQ(addressing(Two, Multisample), std::tuple(2u, false, false, 0.f));
    EXPECT_EQ(addressing(Cube, Plain), std::tuple(2u, true, true, 4.f));
    EXPECT_EQ(addressing(Three, Plain), std::tuple(3u, false, true, 7.f));
}

}  // namespace
}  // namespace ZVK

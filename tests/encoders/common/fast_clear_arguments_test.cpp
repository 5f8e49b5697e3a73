/*
 * Pins down, byte by byte, the argument block that setupFastClearArguments writes for the
 * fast-clear shader. Each test lays out a Texture without a device, presets a block, has it filled
 * for one level and plane, and reads it back by offset. The clear value lies in bytes 0 to 15, the
 * texel-size code at 16, the rectangle at 20 to 35, the tile row pitch at 36, the samples at 40,
 * the mode at 44, and the wide-tile and tiled flags at 46 and 47. The thread count comes back
 * beside the block, and in these cases it is half of getFastClearShaderTexelSize, rounded up.
 */
#include "encoders/common/zvka_fast_clear_arguments.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nuvra/sarvel.h>

#include "resources/zvka_texture_core.h"
#include "support/zvks_bytes.h"
#include "tests/encoders/common/compressed_surface.h"

namespace {

using namespace ZVK;
using namespace ZVK::BlitDispatchParametersGen2_2;

// The cores need no device to be laid out.
Texture textureOf(NVXPixelFormat format, uint32_t width, ZVKHardwareTextureMemoryOrder order) {
    TextureParameters parameters;
    parameters.textureType = NVXTextureType::Type2D;
    parameters.pixelFormat = format;
    parameters.width = width;
    parameters.height = 64;
    parameters.requestedOrder = order;
    parameters.usage = NVXTextureUsage::ShaderRead;
    return Texture(nullptr, parameters);
}

// Held as raw bytes so that the tests check offsets rather than field names: moving a field breaks
// them even if the code still compiles.
struct Block {
    std::array<uint8_t, sizeof(FastClearArguments)> bytes;
    template <class T>
    T at(size_t offset) const {
        // The byte array promises no alignment for T, so the value is loaded unaligned. The offset
        // is not checked against the size of the block.
        return loadUnaligned<T>(bytes.data() + offset);
    }
};

// Presets the block with 0xAB, so that bytes the call leaves alone can be told from bytes it sets
// to zero. Level and plane are 0. The value is passed without its length, so it must hold at least
// one whole element of the texture.
Block argumentsFor(const Texture& texture, const std::vector<uint8_t>& value, uint32_t& threads) {
    Block block;
    block.bytes.fill(0xAB);
    setupFastClearArguments(block.bytes.data(), threads, value.data(), texture, 0, 0, 1, 2, 30, 40);
    return block;
}

// Elements shorter than a word are repeated, so {5, 6} begins the field as 5, 6, 5, 6. The codes
// for 2 and 4 bytes are the size less one, while a single byte has 0x60.
TEST(FastClearArguments, TheTexelDecidesValueLayoutCodeAndThreads) {
    const struct {
        NVXPixelFormat format;
        std::vector<uint8_t> value;
        std::array<uint8_t, 4> firstWord;
        uint8_t code;
        uint32_t threads;
    } cases[] = {
        {NVXPixelFormat::RGBA8Unorm, {1, 2, 3, 4}, {1, 2, 3, 4}, 3, 2},
        {NVXPixelFormat::R8Unorm, {7}, {7, 7, 7, 7}, 0x60, 1},
        {NVXPixelFormat::RG8Unorm, {5, 6}, {5, 6, 5, 6}, 1, 1},
    };
    for (const auto& c : cases) {
        const Texture texture = textureOf(c.format, 300, ZVKHardwareTextureMemoryOrder::Twiddled);
        ASSERT_TRUE(texture.valid);
        uint32_t threads = 0;
        const Block block = argumentsFor(texture, c.value, threads);
        EXPECT_EQ((block.at<std::array<uint8_t, 4>>(0)), c.firstWord);
        // Multiplying by 0x01010101 copies the code into all four bytes of the word: 3 gives
        // 0x03030303.
        EXPECT_EQ(block.at<uint32_t>(16), c.code * 0x01010101u);
        EXPECT_EQ(threads, c.threads);
        EXPECT_EQ(getFastClearShaderTexelSize(texture, 0), c.value.size());
        // The rectangle, the samples, the uncompressed mode, no wide tiles, not tiled.
        EXPECT_EQ(block.at<uint32_t>(20), 30u);
        EXPECT_EQ(block.at<uint32_t>(24), 40u);
        EXPECT_EQ(block.at<uint32_t>(28), 1u);
        EXPECT_EQ(block.at<uint32_t>(32), 2u);
        // Only a tiled texture gets a pitch here, so the preset bytes must survive in this
        // twiddled one.
        EXPECT_EQ(block.at<uint32_t>(36), 0xABABABABu);  // left as it was
        EXPECT_EQ(block.at<uint32_t>(40), 1u);
        EXPECT_EQ(block.at<uint16_t>(44), 8u);
        EXPECT_EQ(block.at<uint8_t>(46), 0u);
        EXPECT_EQ(block.at<uint8_t>(47), 0u);
    }
}

TEST(FastClearArguments, TiledTexturesGetTheirTileRowPitch) {
    // 1-byte texels lie in tiles of 128 x 128; 300 texels are 3 tiles across.
    const Texture texture = textureOf(NVXPixelFormat::R8Unorm, 300, ZVKHardwareTextureMemoryOrder::Tiled);
    ASSERT_TRUE(texture.valid);
    // The layout may turn down the requested order, and then there is no tile pitch to check.
    if (!texture.isTiled()) GTEST_SKIP() << "the layout does not take the tiled order";
    uint32_t threads = 0;
    const Block block = argumentsFor(texture, {9}, threads);
    EXPECT_EQ(block.at<uint8_t>(47), 1u);
    // A tile holds 128 x 128 x 1 = 16384 bytes, and 300 / 128 rounds up to 3 tiles, which makes
    // 49152.
    EXPECT_EQ(block.at<uint32_t>(36), 128u * 1 * 128 * 3);
}

// A tiled level compressed at the third lossy footprint lays its tiles out from half an element of at least 2 bytes,
// and 1-byte texels go in rows of 256: for 300 texels across, R8 has 128 x 128 tiles of which 2 rows of 256 cover a
// row, RGBA8 128 x 64 tiles (n = 2) of which 3 of 128 do.
TEST(FastClearArguments, ATiledLevelAtTheThirdLossyFootprintTakesItsTilesFromHalfAnElement) {
    // The products come to 65536 and 24576. Across 300 texels, 256 goes in twice and 128 three
    // times, both rounded up.
    const struct {
        NVXPixelFormat format;
        uint32_t pitch;
    } cases[] = {
        {NVXPixelFormat::R8Unorm, 128 * 1 * 256 * 2},
        {NVXPixelFormat::RGBA8Unorm, 64 * 1 * 128 * 3},
    };
    for (const auto& c : cases) {
        TextureParameters parameters;
        parameters.pixelFormat = c.format;
        parameters.width = 300;
        parameters.height = 64;
        parameters.requestedOrder = ZVKHardwareTextureMemoryOrder::Tiled;
        parameters.usage = NVXTextureUsage::ShaderRead;
        parameters.compressionSettings = {.flags = ZVKTextureCompressionSettings::kForced,
                                          .footprint = ZVKTextureFootprint(3)};
        const Texture texture(nullptr, parameters);
        // The expected pitches hold only for a tiled level that really is compressed, so both are
        // settled before the block is looked at.
        ASSERT_TRUE(texture.valid && texture.isTiled() && texture.compressionMetadata) << rawValue(c.format);
        uint32_t threads = 0;
        // Four bytes serve both formats; R8 needs just the first.
        const Block block = argumentsFor(texture, {9, 9, 9, 9}, threads);
        EXPECT_EQ(block.at<uint16_t>(44), 4u) << rawValue(c.format);
        EXPECT_EQ(block.at<uint32_t>(36), c.pitch) << rawValue(c.format);
    }
}

// Compressed in the interchange order, as a shared surface of 64 x 64 elements would hold it.
Texture interchangeTexture(NVXPixelFormat format, ZVKTextureFootprint footprint = ZVKTextureFootprint::Lossless,
                           eZVKTextureRotation rotation = eZVKTextureRotation::None, uint32_t levels = 1) {
    TextureParameters parameters;
    parameters.pixelFormat = format;
    parameters.width = parameters.height = 64;
    parameters.mipmapLevelCount = parameters.levelCount = levels;
    parameters.requestedOrder = ZVKHardwareTextureMemoryOrder::Interchange;
    parameters.usage = NVXTextureUsage::ShaderRead;
    // No surface is attached that would bring compression with it, so it is forced. The tests over
    // a real surface set kCompressedSurface instead.
    parameters.compressionSettings = {.flags = ZVKTextureCompressionSettings::kForced, .footprint = footprint};
    parameters.rotation = rotation;
    return Texture(nullptr, parameters);
}

// The texel size counts four elements, 4 x 4 = 16 and 4 x 8 = 32, and the threads grow with it to
// 8 and 16. The code still describes one element: 3 for 4 bytes, 7 for 8.
TEST(FastClearArguments, WideTilesTakeFourElementsAndNeverOverrunTheValueField) {
    const struct {
        NVXPixelFormat format;
        uint32_t elementBytes, texelSize, code, threads;
    } cases[] = {
        {NVXPixelFormat::RGBA8Unorm, 4, 16, 3, 8},
        // Four 8-byte elements would be 32 bytes: only the 16 of the field are written.
        {NVXPixelFormat::RGBA16Float, 8, 32, 7, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elementBytes);
        // Four components share the element, so each has 8 x bytes / 4 = 2 x bytes bits: 8 for
        // RGBA8 and 16 for RGBA16Float. The tile width of 32 is what makes the tiles wide.
        const auto surface = Testing::newCompressedSurface(64, 64, c.elementBytes, 2 * c.elementBytes, 32);
        ASSERT_TRUE(surface);
        TextureParameters parameters;
        parameters.pixelFormat = c.format;
        parameters.width = parameters.height = 64;
        parameters.requestedOrder = ZVKHardwareTextureMemoryOrder::Interchange;
        parameters.usage = NVXTextureUsage::ShaderRead;
        parameters.surface = surface.get();
        parameters.compressionSettings.flags = ZVKTextureCompressionSettings::kCompressedSurface;
        const Texture texture(nullptr, parameters);
        ASSERT_TRUE(texture.valid && texture.compressionMetadata);

        std::vector<uint8_t> value(c.elementBytes);
        // Every byte differs, so a copy that starts at the wrong place shows up.
        for (uint32_t i = 0; i < c.elementBytes; ++i) value[i] = uint8_t(0x10 + i);
        uint32_t threads = 0;
        const Block block = argumentsFor(texture, value, threads);
        // With 4-byte elements byte 13 is value[1], or 0x11; with 8-byte ones the field holds two
        // copies.
        for (uint32_t at = 0; at < 16; ++at) EXPECT_EQ(block.bytes[at], value[at % c.elementBytes]) << at;
        // Four 8-byte copies would run on to byte 31, over this word and the first three of the
        // rectangle, so these checks also catch an overrun.
        EXPECT_EQ(block.at<uint32_t>(16), c.code * 0x01010101u);
        EXPECT_EQ(block.at<uint32_t>(20), 30u);
        EXPECT_EQ(block.at<uint32_t>(24), 40u);
        EXPECT_EQ(block.at<uint32_t>(28), 1u);
        EXPECT_EQ(block.at<uint32_t>(32), 2u);
        EXPECT_EQ(block.at<uint8_t>(46), 1u);
        EXPECT_EQ(threads, c.threads);
        EXPECT_EQ(getFastClearShaderTexelSize(texture, 0), c.texelSize);
    }
}

TEST(FastClearArguments, ATransposedSurfaceSwapsTheRectangleWordsInPairs) {
    const Texture texture =
        interchangeTexture(NVXPixelFormat::RGBA8Unorm, ZVKTextureFootprint::Lossless, eZVKTextureRotation::Transpose);
    ASSERT_TRUE(texture.valid && texture.isInterchange());
    uint32_t threads = 0;
    const Block block = argumentsFor(texture, {1, 2, 3, 4}, threads);
    // The call passes 1, 2, 30, 40 as in the other tests. The words swap inside each pair, 30 with
    // 40 and 1 with 2, but the pairs keep their places.
    EXPECT_EQ(block.at<uint32_t>(20), 40u);
    EXPECT_EQ(block.at<uint32_t>(24), 30u);
    EXPECT_EQ(block.at<uint32_t>(28), 2u);
    EXPECT_EQ(block.at<uint32_t>(32), 1u);
}

// For RGBA8 the footprints 3, 2 and 1 give modes 4, 5 and 6. Footprint 1 gives 7 for RGB10A2, so
// the format counts as well. Lossless shares mode 8 with uncompressed levels.
TEST(FastClearArguments, TheModeFollowsTheFootprintOfCompressedLevels) {
    using enum ZVKTextureFootprint;
    const struct {
        NVXPixelFormat format;
        ZVKTextureFootprint footprint;
        uint16_t mode;
    } cases[] = {
        {NVXPixelFormat::RGBA8Unorm, ZVKTextureFootprint(3), 4},
        {NVXPixelFormat::RGBA8Unorm, ZVKTextureFootprint(2), 5},
        {NVXPixelFormat::RGBA8Unorm, ZVKTextureFootprint(1), 6},
        {NVXPixelFormat::RGB10A2Unorm, ZVKTextureFootprint(1), 7},
        {NVXPixelFormat::RGBA8Unorm, Lossless, 8},
    };
    for (const auto& c : cases) {
        // Seven levels take 64 x 64 down to 1 x 1, which leaves small ones at the end without
        // compression metadata.
        const Texture texture = interchangeTexture(c.format, c.footprint, eZVKTextureRotation::None, 7);
        ASSERT_TRUE(texture.valid && texture.compressionMetadata);
        // The layout has to have kept the requested footprint, or the expected mode would belong
        // to another one.
        ASSERT_EQ(texture.layoutSettings.footprintOfPlane(0), c.footprint);
        std::array<uint8_t, sizeof(FastClearArguments)> block{};
        uint32_t threads = 0;
        const std::array<uint8_t, 4> value{};
        setupFastClearArguments(block.data(), threads, value.data(), texture, 0, 0, 0, 0, 4, 4);
        EXPECT_EQ(loadUnaligned<uint16_t>(block.data() + 44), c.mode) << rawValue(c.format);
        // A level past those with metadata is cleared uncompressed.
        const uint32_t plain = texture.compressedLevelCount();
        // The count of compressed levels serves as the index of the first level after them, so it
        // has to name a level that exists.
        ASSERT_LT(plain, texture.levelCount);
        // The block is reused, so for a lossy footprint the mode of the first call must be
        // overwritten with 8. The rectangle is 1 x 1 to fit even the smallest level.
        setupFastClearArguments(block.data(), threads, value.data(), texture, plain, 0, 0, 0, 1, 1);
        EXPECT_EQ(loadUnaligned<uint16_t>(block.data() + 44), 8u);
    }
}

// The value arrives as four little-endian 16-bit channels, and each gives up its low six bits:
// 0xFFC0 >> 6 is 0x3FF and 0x8000 >> 6 is 0x200. Packed they take 5 bytes, written again from byte
// 5.
TEST(FastClearArguments, PackedTenBitTexelsAreStoredTwiceInFortyBits) {
    const Texture texture = textureOf(NVXPixelFormat::BGRA10_XR, 64, ZVKHardwareTextureMemoryOrder::Twiddled);
    ASSERT_TRUE(texture.valid);
    // Four 16-bit channels whose top ten bits are 0x3FF, 0x001, 0x200 and 0x3FF.
    const std::vector<uint8_t> value{0xC0, 0xFF, 0x40, 0x00, 0x00, 0x80, 0xC0, 0xFF};
    uint32_t threads = 0;
    const Block block = argumentsFor(texture, value, threads);
    // 0x3FF | 0x001 << 10 | 0x200 << 20 | 0x3FF << 30 = 0xFF'E000'07FF.
    const std::array<uint8_t, 10> packed{0xFF, 0x07, 0x00, 0xE0, 0xFF, 0xFF, 0x07, 0x00, 0xE0, 0xFF};
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), block.bytes.begin()));
    // The code and the threads follow the 5 packed bytes and not the 8 of the input: 5 - 1 = 4,
    // and half of 5 rounded up is 3.
    EXPECT_EQ(block.at<uint32_t>(16), 0x04040404u);
    EXPECT_EQ(threads, 3u);
    EXPECT_EQ(getFastClearShaderTexelSize(texture, 0), 5u);
}
}  // namespace

// A plane with no element bytes has no value to spread: the field is left as it was and no thread is asked for. Its
// texel-size word is still one code byte four times over, the code of no texel size being 0xFF.
TEST(FastClearArguments, APlaneWithoutElementsCopiesNothing) {
    const Texture texture = textureOf(NVXPixelFormat::RGBA8Unorm, 300, ZVKHardwareTextureMemoryOrder::Twiddled);
    // The test rests on plane 1 having no element bytes, so this is checked first.
    ASSERT_EQ(texture.format->planeBytesPerElement[1], 0u);
    Block block;
    block.bytes.fill(0xAB);
    // Starts away from 0, so that the 0 expected below must have been written by the call.
    uint32_t threads = 7;
    const uint8_t value[16] = {1, 2, 3, 4};
    setupFastClearArguments(block.bytes.data(), threads, value, texture, 0, 1, 1, 2, 30, 40);
    for (size_t at = 0; at < sizeof(FastClearArguments::clearValue); ++at) EXPECT_EQ(block.bytes[at], 0xAB) << at;
    // The size less one wraps in a byte: 0 - 1 is 0xFF, repeated four times.
    EXPECT_EQ(block.at<uint32_t>(16), 0xFFFFFFFFu);
    EXPECT_EQ(threads, 0u);
}

// The same on a surface of wide tiles, where four copies of the element would fill the field: with no element bytes
// there is nothing to copy.
TEST(FastClearArguments, APlaneWithoutElementsOnWideTilesCopiesNothing) {
    // Elements of 8 bytes with 10-bit components suit BGRA10_XR, and tiles 32 across make the
    // surface take the wide-tile path.
    const auto surface = Testing::newCompressedSurface(64, 64, 8, 10, 32);
    ASSERT_TRUE(surface);
    TextureParameters parameters;
    parameters.pixelFormat = NVXPixelFormat::BGRA10_XR;
    parameters.width = parameters.height = 64;
    parameters.requestedOrder = ZVKHardwareTextureMemoryOrder::Interchange;
    parameters.usage = NVXTextureUsage::ShaderRead;
    parameters.surface = surface.get();
    parameters.compressionSettings.flags = ZVKTextureCompressionSettings::kCompressedSurface;
    const Texture texture(nullptr, parameters);
    ASSERT_TRUE(texture.valid && texture.compressionMetadata);
    ASSERT_EQ(texture.format->planeBytesPerElement[1], 0u);
    Block block;
    block.bytes.fill(0xAB);
    uint32_t threads = 7;
    const uint8_t value[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Plane 1 is asked for directly, since argumentsFor always passes plane 0.
    setupFastClearArguments(block.bytes.data(), threads, value, texture, 0, 1, 0, 0, 4, 4);
    for (size_t at = 0; at < sizeof(FastClearArguments::clearValue); ++at) EXPECT_EQ(block.bytes[at], 0xAB) << at;
}

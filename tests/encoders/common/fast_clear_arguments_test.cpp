#include "encoders/common/zvka_fast_clear_arguments.h"

#include <gtest/gtest.h>

#include "resources/zvka_texture_core.h"
#include "support/zvks_bytes.h"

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

struct Block {
    std::array<uint8_t, sizeof(FastClearArguments)> bytes;
    template <class T>
    T at(size_t offset) const {
        return loadUnaligned<T>(bytes.data() + offset);
    }
};

Block argumentsFor(const Texture& texture, const std::vector<uint8_t>& value, uint32_t& threads) {
    Block block;
    block.bytes.fill(0xAB);
    setupFastClearArguments(block.bytes.data(), threads, value.data(), texture, 0, 0, 1, 2, 30, 40);
    return block;
}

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
        EXPECT_EQ(block.at<uint32_t>(16), c.code * 0x01010101u);
        EXPECT_EQ(threads, c.threads);
        EXPECT_EQ(getFastClearShaderTexelSize(texture, 0), c.value.size());
        // The rectangle, the samples, the uncompressed mode, no wide tiles, not tiled.
        EXPECT_EQ(block.at<uint32_t>(20), 30u);
        EXPECT_EQ(block.at<uint32_t>(24), 40u);
        EXPECT_EQ(block.at<uint32_t>(28), 1u);
        EXPECT_EQ(block.at<uint32_t>(32), 2u);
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
    if (!texture.isTiled()) GTEST_SKIP() << "the layout does not take the tiled order";
    uint32_t threads = 0;
    const Block block = argumentsFor(texture, {9}, threads);
    EXPECT_EQ(block.at<uint8_t>(47), 1u);
    EXPECT_EQ(block.at<uint32_t>(36), 128u * 1 * 128 * 3);
}

}  // namespace

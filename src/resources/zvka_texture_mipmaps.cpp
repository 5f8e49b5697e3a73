// CPU mipmap generation. In the twiddled order a 2 x 2 quad is four consecutive elements, so nothing is converted.
#include "hardware/zvka_pixel_format_set.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {
namespace {

// Averages each run of `Taps` elements, byte by byte and truncating. The fixed strides let the compiler vectorise it.
template <unsigned Channels, unsigned Taps>
void averageRuns(uint8_t* __restrict destination, const uint8_t* __restrict source, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        for (unsigned channel = 0; channel < Channels; ++channel) {
            unsigned sum = 0;
            for (unsigned tap = 0; tap < Taps; ++tap) sum += source[(i * Taps + tap) * Channels + channel];
            destination[i * Channels + channel] = static_cast<uint8_t>(sum / Taps);
        }
    }
}

// Writes `count` elements. A source that is one pixel wide or high has pairs in place of quads.
template <unsigned Channels>
void zvksDownsample(uint8_t* destination, const uint8_t* source, size_t count, bool pairs) {
    pairs ? averageRuns<Channels, 2>(destination, source, count) : averageRuns<Channels, 4>(destination, source, count);
}

using Downsampler = void (*)(uint8_t* destination, const uint8_t* source, size_t count, bool pairs);

Downsampler findDownsampler(NVXPixelFormat format) {
    using enum NVXPixelFormat;
    static constexpr PixelFormatSet kOneChannel{A8Unorm, {R8Unorm, R8Sint}};
    static constexpr PixelFormatSet kTwoChannels{{RG8Unorm, RG8Sint}};
    static constexpr PixelFormatSet kFourChannels{
        {RGBA8Unorm, RGBA8Sint}, {BGRA8Unorm, BGRA8Unorm_sRGB}, {ARGB8Unorm, ARGB8Unorm_sRGB}};
    if (kOneChannel.contains(format)) return zvksDownsample<1>;
    if (kTwoChannels.contains(format)) return zvksDownsample<2>;
    return kFourChannels.contains(format) ? zvksDownsample<4> : nullptr;
}

// Of a pixel from the start of its level, in a texture of the tiled order.
uint64_t pixelOffset(const Texture& texture, uint32_t level, uint32_t x, uint32_t y) {
    const uint32_t width = texture.levelWidth(level);
    const TileShape tile = texture.isLevelTiled(level) ? tiledOrderTileShape(texture.elementBytes())
                                                       : TileShape::covering(width, texture.levelHeight(level));
    const uint64_t tileIndex = (y >> tile.heightLog2) * tile.tilesAcross(width) + (x >> tile.widthLog2);
    const uint64_t inTile = MortonSpace::columnFirst(tile.widthLog2, tile.heightLog2).index(x, y);
    return tileIndex * kTileBytes + inTile * texture.elementBytes();
}

// Each tile of the source becomes a quarter of a tile, which is one run of memory in either form of the next level.
void downsampleTiles(const Texture& texture, Downsampler downsample, uint32_t slice, uint32_t level) {
    const uint8_t* source = texture.getCPUPtr(slice, level - 1);
    uint8_t* destination = texture.getCPUPtr(slice, level);
    const TileShape tile = tiledOrderTileShape(texture.elementBytes());
    const uint32_t quarterWidth = tile.width() / 2, quarterHeight = tile.height() / 2;
    for (uint32_t y = 0; y < texture.levelHeight(level); y += quarterHeight) {
        for (uint32_t x = 0; x < texture.levelWidth(level); x += quarterWidth) {
            downsample(destination + pixelOffset(texture, level, x, y),
                       source + pixelOffset(texture, level - 1, 2 * x, 2 * y), quarterWidth * quarterHeight, false);
        }
    }
}

}  // namespace

void Texture::generateMipmapLevel(uint64_t visibleLevel, uint64_t slice) const {
    if (visibleLevel == 0 || visibleLevel >= mipmapLevelCount - firstLevel || slice >= getNumSlices()) return;
    const uint32_t level = firstLevel + low32(visibleLevel);
    const uint32_t sourceLevel = level - 1;

    const Downsampler downsample = findDownsampler(pixelFormat);
    const bool holdsTwiddledPixels = cpuAddress && !isStrided() && !isSparse() && !isLevelLossy(sourceLevel);
    if (!downsample || !holdsTwiddledPixels) return;

    if (isLevelTiled(sourceLevel)) return downsampleTiles(*this, downsample, low32(slice), level);
    downsample(getCPUPtr(low32(slice), level), getCPUPtr(low32(slice), sourceLevel),
               size_t{levelWidth(level)} * levelHeight(level),
               levelWidth(sourceLevel) < 2 || levelHeight(sourceLevel) < 2);
}

}  // namespace ZVK

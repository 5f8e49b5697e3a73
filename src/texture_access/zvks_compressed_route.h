// Which codec instance and memory order serve a compressed texture. Reads and writes take the same route.
#pragma once

#include <optional>

#include <nuvra/pixel_format.h>

#include "codec/zvks_macroblock_codec.h"
#include "hardware/zvka_texture_layout.h"

namespace ZVK {

// The lossy ones have the numbers of their footprints.
enum class CompressionCodecConfig : uint8_t { Lossless = 0, Lossy75 = 1, Lossy62 = 2, Lossy50 = 3, StoreRaw = 4 };

CompressionCodecConfig getCompressionCodecConfig(ZVKTextureCompressionSettings);

// What routing needs to know of a texture.
struct CompressedFormat {
    NVXPixelFormat pixelFormat = NVXPixelFormat::Invalid;
    ZVKHardwareTextureMemoryOrder memoryOrder = ZVKHardwareTextureMemoryOrder::Twiddled;
    ZVKTextureCompressionSettings settings{};
    uint32_t sampleCount = 1;
    // Interchange order: of the surface's plane, or of the interchange geometry's plane 0 without a surface.
    uint8_t compressedTileWidth = 0;
};

struct CompressedRoute {
    OrvaneCompressionGen2::PixelFormat layout;
    unsigned samples;
    bool storeRaw;
    OrvaneCompressionGen2::SubblockOrder subblockOrder;
    ZVKTextureFootprint footprint;
    ZVKHardwareTextureMemoryOrder memoryOrder;  // never linear

    friend constexpr auto operator<=>(const CompressedRoute&, const CompressedRoute&) = default;
};

// Empty when the CPU cannot code such a texture.
std::optional<CompressedRoute> findCompressedRoute2D(const CompressedFormat&);
std::optional<CompressedRoute> findCompressedRoute3D(const CompressedFormat&);

}  // namespace ZVK

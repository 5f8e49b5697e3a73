// How the hardware is told that a texture lies in memory.
#pragma once

#include <cstdint>

#include "support/zvks_texture_coding.h"

namespace ZVK {

enum class ZVKHardwareTextureMemoryOrder : uint8_t {
    Linear = 0,
    Twiddled = 1,     // each level in Morton order
    Tiled = 2,        // large levels in 16 KiB tiles, the rest twiddled
    Interchange = 3,  // the compressed order of shared surfaces
};

// Multisample textures and texture buffers are two-dimensional.
enum class TextureDimension : uint8_t { One = 1, Two = 2, Three = 3, Cube = 4 };

// Only single-sample textures that are not arrays count as YUV.
enum class TextureArrayKind : uint8_t { Plain = 0, Array = 1, Multisample = 2, MultisampleArray = 3, YUV = 4 };

// What a texture's creator asks of compression.
struct ZVKTextureCompressionSettings {
    enum Flag : uint8_t {
        kForced = 0x1,             // compress whatever the usage
        kOff = 0x2,                // do not compress ...
        kCompressedSurface = 0x4,  // ... unless the shared surface already is
        kLosslessCoding = 0x8,     // the CPU codes subblocks instead of storing them raw
    };

    uint8_t flags = 0;
    ZVKTextureFootprint footprint = ZVKTextureFootprint::Lossless;
    ZVKTextureFootprint secondPlaneFootprint = ZVKTextureFootprint::Lossless;
    uint32_t writeAccessPattern = 0;

    static constexpr ZVKTextureCompressionSettings off() { return {.flags = kOff}; }

    constexpr bool has(Flag flag) const { return flags & flag; }
    constexpr bool isLossy() const { return footprint != ZVKTextureFootprint::Lossless; }
    constexpr ZVKTextureFootprint footprintOfPlane(uint32_t plane) const {
        return plane == 0 ? footprint : secondPlaneFootprint;
    }

    friend constexpr bool operator==(ZVKTextureCompressionSettings, ZVKTextureCompressionSettings) = default;
};

struct ZVKHardwareTextureLayout {
    ZVKHardwareTextureMemoryOrder memoryOrder = ZVKHardwareTextureMemoryOrder::Linear;
    TextureDimension dimension = TextureDimension::Two;
    TextureArrayKind arrayKind = TextureArrayKind::Plain;
    ZVKTextureCompressionSettings layoutSettings{};

    constexpr bool isLinear() const { return memoryOrder == ZVKHardwareTextureMemoryOrder::Linear; }
    constexpr bool isTwiddled() const { return memoryOrder == ZVKHardwareTextureMemoryOrder::Twiddled; }
    constexpr bool isTiled() const { return memoryOrder == ZVKHardwareTextureMemoryOrder::Tiled; }
    constexpr bool isInterchange() const { return memoryOrder == ZVKHardwareTextureMemoryOrder::Interchange; }
    // Addressed by a row pitch. The other two orders are addressed by mip chains.
    constexpr bool isStrided() const { return isLinear() || isInterchange(); }

    constexpr bool isCube() const { return dimension == TextureDimension::Cube; }
    constexpr bool is3D() const { return dimension == TextureDimension::Three; }
    constexpr bool isYUV() const { return arrayKind == TextureArrayKind::YUV; }
    constexpr bool isArray() const {
        return arrayKind == TextureArrayKind::Array || arrayKind == TextureArrayKind::MultisampleArray;
    }
    constexpr bool isMultisample() const {
        return arrayKind == TextureArrayKind::Multisample || arrayKind == TextureArrayKind::MultisampleArray;
    }
    // More than one mip chain may lie in a plane.
    constexpr bool hasLayers() const { return isArray() || isCube() || is3D(); }
};

inline constexpr uint32_t kCubeFaces = 6;

// The hardware sees a texture buffer as rows of this many elements.
inline constexpr uint32_t kTextureBufferRowElements = 16384;

// Mip chains of at least this size start at multiples of it.
inline constexpr uint32_t kLargeLayerAlignment = 16384;

// Levels, and the layers that are not large, start at multiples of this.
inline constexpr uint32_t kLevelAlignment = 128;

enum class eZVKTextureRotation : uint32_t { None = 0, Quarter = 1, Half = 2, ThreeQuarters = 3, Transpose = 4 };

constexpr bool swapsAxes(eZVKTextureRotation rotation) {
    return rotation != eZVKTextureRotation::None && rotation != eZVKTextureRotation::Half;
}

// The matrix and range by which YCbCr samples become RGB.
enum class eZVKColorSpaceConversion : uint32_t {
    None = 0,
    BT601Video = 1,
    BT709Video = 2,
    BT601Full = 3,
    BT709Full = 4,
    BT2020Video = 5,
    BT2020Full = 6,
    Identity = 7,
    // A descriptor may ask for these, but the hardware has no code for them.
    Custom0 = 28,
    Custom1 = 29,
    Custom2 = 30,
    Custom3 = 31,
};

// Where chroma samples lie relative to luma samples.
enum class eZVKTextureChromaLocation : uint32_t {
    Unspecified = 0,
    Left = 1,
    Center = 2,
    TopLeft = 3,
    Top = 4,
    BottomLeft = 5,
    Bottom = 6,
};

}  // namespace ZVK

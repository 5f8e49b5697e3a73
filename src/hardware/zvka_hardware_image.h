// A texture as the state words describe it, and the codes that the read and the write state have in common.
#pragma once

#include <cstdint>

#include "hardware/zvka_texture_format.h"
#include "hardware/zvka_texture_layout.h"
#include "support/zvks_bits.h"

namespace ZVK {

// Addresses and linear strides reach the hardware in units of this many bytes.
inline constexpr uint32_t kImageAddressUnit = 16;

struct HardwareImage {
    NVXPixelFormat pixelFormat{};
    const TextureFormat* format = &texFormatUnsupported;
    ZVKHardwareTextureLayout layout{};
    eZVKTextureRotation rotation{};
    uint32_t swizzleKey = kIdentitySwizzleKey;
    eZVKColorSpaceConversion colorSpaceConversion{};
    eZVKTextureChromaLocation chromaLocation{};

    uint32_t width = 1, height = 1, depth = 1;  // of level 0, before rotation; a texture buffer is folded into rows
    uint32_t arrayLength = 1;
    uint32_t sampleCount = 1;
    uint32_t mipmapLevelCount = 1;            // in memory
    uint32_t firstLevel = 0, levelCount = 1;  // visible

    uint64_t baseAddress = 0;
    uint64_t secondPlaneAddress = 0;
    uint64_t metadataAddress = 0;
    bool isCompressed = false;
    uint32_t stride = 0, secondStride = 0;  // in address units, or in compressed tiles
    uint64_t mipChainBytes = 0;
    uint64_t linearLayerBytes = 0;  // from one layer of a linear array to the next; 0 when its rows alone space them
    uint32_t sparsePageSize = 0;
    bool sparseDefaultValue = false;

    // The hardware walks a page table of the texture's own.
    bool hasPageTable() const { return layout.isTwiddled() && sparsePageSize != 0; }
    bool isYUV2D() const { return layout.isYUV() && layout.dimension == TextureDimension::Two; }
    bool convertsColor() const;
    bool hasPageAlignedLayers() const;
};

enum class HardwareImageKind : uint32_t {
    Image1D,
    Image1DArray,
    Image2D,
    Image2DArray,
    Image2DMultisample,
    Image3D,
    ImageCube,
    ImageCubeArray,
    Image2DMultisampleArray,
};

// The third word of either state, which the hardware reads only when the second word says so.
struct ImageExtensionWord {
    static constexpr BitField<0, 36> kAddress{};  // of the second plane, else of the compression metadata
    static constexpr BitField<36, 16> kSecondStrideMinusOne{};
    static constexpr BitField<52, 3> kColorConversion{};
    static constexpr BitField<55, 3> kChromaSiting{};
    static constexpr BitField<58, 2> kFootprint{};

    // A linear array has these instead.
    static constexpr BitField<0, 11> kLastLayer{};
    static constexpr BitField<11, 27> kLayerStrideMinusOne{};  // in units of 128 bytes
};

uint64_t linearArrayExtension(const HardwareImage&);
uint32_t colorConversionCode(eZVKColorSpaceConversion);
uint32_t chromaSitingCode(eZVKTextureFormatYUVType, eZVKTextureChromaLocation);

// Bit 0 enables the page table, bits 1 and 2 give its page size.
uint32_t pageModeCode(const HardwareImage&);

enum class TransferFunctionCode : uint32_t { Linear = 0, Standard = 1, Alternate = 3 };

// For a format that has a non-linear transfer function.
TransferFunctionCode transferFunctionCode(NVXPixelFormat, bool isYUV);

}  // namespace ZVK

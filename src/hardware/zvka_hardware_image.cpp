/*
 * Turns an image's format, layout and sampling choices into the codes that hardware words take.
 * The functions keep no state, and the table lookups fall back to a fixed entry when an enumerator
 * lies outside their table.
 */
#include "hardware/zvka_hardware_image.h"

#include <iterator>

#include "hardware/zvka_pixel_format_set.h"

namespace ZVK {

bool HardwareImage::convertsColor() const { return isYUV2D() || isConvertedRGBFormat(pixelFormat); }

bool HardwareImage::hasPageAlignedLayers() const {
    if (layout.isLinear() || hasPageTable() || !layout.hasLayers()) return false;
    // A sparse page size settles it whatever the stride; other images need both an unstrided
    // layout and a mip chain of at least `kLargeLayerAlignment`.
    return sparsePageSize != 0 || (!layout.isStrided() && mipChainBytes >= kLargeLayerAlignment);
}

uint64_t linearArrayExtension(const HardwareImage& image) {
    // A layer of the widest rows reaches past 4 GiB.
    const uint64_t layerBytes = image.linearLayerBytes != 0 ? image.linearLayerBytes
                                                            : uint64_t{kImageAddressUnit} * image.stride * image.height;
    // Both fields are stored less one, so there must be at least one layer and a layer size above
    // 0. Six layers store 5; a layer of two and a half alignment units stores 2, meaning three.
    return ImageExtensionWord::kLastLayer(image.arrayLength - 1) |
           ImageExtensionWord::kLayerStrideMinusOne((layerBytes - 1) / kLevelAlignment);
}

uint32_t colorConversionCode(eZVKColorSpaceConversion conversion) {
    // Indexed by the enumerator's value: conversion 3 gives code 1.
    constexpr uint32_t kCodes[] = {0, 4, 5, 1, 2, 6, 3, 7};
    return toUnderlying(conversion) < std::size(kCodes) ? kCodes[toUnderlying(conversion)] : 0;
}

uint32_t chromaSitingCode(eZVKTextureFormatYUVType subsampling, eZVKTextureChromaLocation location) {
    // Without vertical subsampling only left and centre differ.
    struct Codes {
        uint32_t for420, for422;
    };
    constexpr Codes kByLocation[] = {{4, 2}, {3, 1}, {4, 2}, {1, 1}, {2, 2}, {5, 1}, {6, 2}};
    const Codes codes = kByLocation[toUnderlying(location) < std::size(kByLocation) ? toUnderlying(location) : 0];
    // Everything but 4:2:2 takes the 4:2:0 code, so location 5 gives 1 for 4:2:2 and 5 otherwise.
    return subsampling == eZVKTextureFormatYUVType::Chroma422 ? codes.for422 : codes.for420;
}

uint32_t pageModeCode(const HardwareImage& image) {
    if (!image.hasPageTable()) return 0;
    switch (image.sparsePageSize) {
        case 16 * 1024: return 3;
        case 64 * 1024: return 5;
        case 256 * 1024: return 7;
        // Paged images of any other size, 0 included, get 1, which keeps 0 for images without a
        // page table.
        default: return 1;
    }
}

TransferFunctionCode transferFunctionCode(NVXPixelFormat format, bool isYUV) {
    using enum NVXPixelFormat;
    static constexpr PixelFormatSet kPerceptualYUV{{YCbCr10_444_1Plane_PQ, YCbCr10_444_2PlanePacked_PQ},
                                                   {YCbCr12_420_2Plane_PQ, YCbCr12_444_2Plane_PQ},
                                                   {YCbCr12_420_2PlanePacked_PQ, YCbCr12_444_2PlanePacked_PQ}};
    static constexpr PixelFormatSet kPerceptualRGB{RGB10A2Unorm_PQ, R12X4Unorm_PQ, R10X6Unorm_PQ, BGR10A2Unorm_PQ};
    // `isYUV` picks the one set that is searched, so it has to match the format: a YCbCr format
    // passed with false comes out as `Standard`.
    const bool isPerceptual = (isYUV ? kPerceptualYUV : kPerceptualRGB).contains(format);
    return isPerceptual ? TransferFunctionCode::Alternate : TransferFunctionCode::Standard;
}

}  // namespace ZVK

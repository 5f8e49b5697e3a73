/*
 * Turns a texture descriptor into the plain values from which a texture core is built, and
 * translates enum values between the API and the driver. `fromDescriptor` takes the compression
 * settings from `requestedCompression`, adjusts them for depth and stencil formats, and then fills
 * the parameters field by field. Both directions of the colour conversion read one table, so they
 * stay each other's inverse for its entries. Values beyond the known ranges become the zero or
 * `None` value instead of failing.
 */
#include "resources/zvka_texture_parameters.h"

#include <algorithm>
#include <array>

#include "support/zvks_bits.h"

namespace ZVK {
namespace {

using Settings = ZVKTextureCompressionSettings;

// By the API's value.
constexpr auto kDriverConversions = [] {
    using enum eZVKColorSpaceConversion;
    // The position is the API's value, so the order is binding: 6 stands for `BT601Full`. Entry 0
    // must stay `None`, since unknown values are sent there.
    return std::array{None,      Custom0,    Custom1,   Custom2,     Custom3,   BT601Video,
                      BT601Full, BT709Video, BT709Full, BT2020Video, BT2020Full};
}();

// The driver numbers rotations and footprints as the API does; a value that neither knows counts as none.
template <class DriverEnum, class APIEnum>
DriverEnum knownOrNone(APIEnum value, APIEnum last) {
    // Only the upper end is tested, so the API's values up to `last` have to run without gaps and
    // match the driver's numbers.
    return value <= last ? static_cast<DriverEnum>(value) : DriverEnum{};
}

}  // namespace

eZVKColorSpaceConversion toDriverConversion(NVXColorSpaceConversion conversion) {
    // The table has 11 entries, so a value of 11 or more reads entry 0.
    return kDriverConversions[toUnderlying(conversion) < kDriverConversions.size() ? toUnderlying(conversion) : 0];
}

NVXColorSpaceConversion toAPIConversion(eZVKColorSpaceConversion conversion) {
    // Searches the table backwards: `BT709Video` is found at position 7, which is its API value. A
    // conversion that is not in the table comes back as `None`.
    const auto found = std::ranges::find(kDriverConversions, conversion);
    if (found == kDriverConversions.end()) return NVXColorSpaceConversion::None;
    return static_cast<NVXColorSpaceConversion>(found - kDriverConversions.begin());
}

ZVKTextureCompressionSettings requestedCompression(const NVXTextureDescriptor& descriptor) {
    const bool isDisabled = descriptor.compressionType == NVXTextureCompressionType::Disabled;
    Settings settings{.writeAccessPattern = toUnderlying(descriptor.writeAccessPattern)};
    // Tested before the lossy case, so a lossy request without permission for GPU-optimized
    // contents ends up off.
    if (isDisabled || !descriptor.allowGPUOptimizedContents) {
        settings.flags = Settings::kOff;
    } else if (descriptor.compressionType == NVXTextureCompressionType::Lossy) {
        settings.flags = Settings::kForced | Settings::kLosslessCoding;
    }
    // Depends on the compression type alone: a texture that is off for lack of permission still
    // carries its footprint.
    if (!isDisabled) {
        settings.footprint =
            knownOrNone<ZVKTextureFootprint>(descriptor.compressionFootprint, NVXTextureCompressionFootprint::Half);
    }
    return settings;
}

TextureParameters TextureParameters::fromDescriptor(const NVXTextureDescriptor& descriptor) {
    Settings settings = requestedCompression(descriptor);
    // The flag joins those already set and replaces none of them.
    if (W9X::TextureFormatTable::chooseTextureFormat(descriptor.pixelFormat)->isDepthOrStencil()) {
        settings.flags |= Settings::kForced;
    }
    // A texture with memory of its own shows all its levels, so both level counts are the same and
    // `firstLevel` stays 0. Fields not named here, such as the order and the surfaces, keep their
    // defaults for the caller to set.
    return {
        .textureType = descriptor.textureType,
        .pixelFormat = descriptor.pixelFormat,
        .usage = descriptor.usage,
        .storageMode = descriptor.storageMode(),
        .cpuCacheMode = descriptor.cpuCacheMode(),
        .compressionSettings = settings,
        .colorSpaceConversion = toDriverConversion(descriptor.colorSpaceConversionMatrix),
        .rotation = knownOrNone<eZVKTextureRotation>(descriptor.rotation, NVXTextureRotation::Transpose),
        .swizzle = descriptor.swizzleKey(),
        .width = low32(descriptor.width),
        .height = low32(descriptor.height),
        .depth = low32(descriptor.depth),
        .mipmapLevelCount = low32(descriptor.mipmapLevelCount),
        .sampleCount = low32(descriptor.sampleCount),
        .arrayLength = low32(descriptor.arrayLength),
        .levelCount = low32(descriptor.mipmapLevelCount),
        .placementSparse = descriptor.isPlacementSparse(),
        .requestedResourceIndex = descriptor.resourceIndex,
    };
}

}  // namespace ZVK

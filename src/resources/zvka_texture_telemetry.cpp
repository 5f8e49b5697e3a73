/*
 * Turns the creation of textures and texture views into telemetry. A new texture is recorded in
 * two ways: a set of feature bits drawn from the descriptor the caller passed, and counters drawn
 * from the parameters the texture was built with. The format counters come from a table that is
 * searched for the texture's pixel format, and small helpers choose the counters for compression
 * and sample count. A view records feature bits only, by comparing its format with its parent's.
 * Nothing is kept here between calls, as all results go to the telemetry object passed in.
 */
#include "resources/zvka_texture_telemetry.h"

#include "device/core/zvka_telemetry.h"
#include "hardware/zvka_pixel_format_set.h"

namespace ZVK {
namespace {

using enum NVXPixelFormat;
using Class = TelemetryTexture;
using Feature = TelemetryFeature;

// Pairs a counter with the formats that raise it. The search does not stop at the first match, so
// a format placed in two sets would be counted twice; keep the sets disjoint when adding one.
struct FormatClass {
    Class name;
    PixelFormatSet formats;
};

// The formats that are not here are not counted.
constexpr FormatClass kFormatClasses[] = {
    {Class::Unorm8x1, {A8Unorm, R8Unorm, R8Unorm_sRGB}},
    {Class::Unorm8x2, {RG8Unorm, RG8Unorm_sRGB}},
    {Class::Unorm8x4, {RGBA8Unorm, RGBA8Unorm_sRGB, BGRA8Unorm, BGRA8Unorm_sRGB}},
    {Class::Snorm8x1, {R8Snorm}},
    {Class::Snorm8x2, {RG8Snorm}},
    {Class::Snorm8x4, {RGBA8Snorm}},
    {Class::Uint8x1, {R8Uint}},
    {Class::Uint8x2, {RG8Uint}},
    {Class::Uint8x4, {RGBA8Uint}},
    {Class::Sint8x1, {R8Sint}},
    {Class::Sint8x2, {RG8Sint}},
    {Class::Sint8x4, {RGBA8Sint}},
    {Class::Float16x1, {R16Float}},
    {Class::Float16x2, {RG16Float}},
    {Class::Float16x4, {RGBA16Float}},
    {Class::Unorm16x1, {R16Unorm}},
    {Class::Unorm16x2, {RG16Unorm}},
    {Class::Unorm16x4, {RGBA16Unorm}},
    {Class::Snorm16x1, {R16Snorm}},
    {Class::Snorm16x2, {RG16Snorm}},
    {Class::Snorm16x4, {RGBA16Snorm}},
    {Class::Uint16x1, {R16Uint}},
    {Class::Uint16x2, {RG16Uint}},
    {Class::Uint16x4, {RGBA16Uint}},
    {Class::Sint16x1, {R16Sint}},
    {Class::Sint16x2, {RG16Sint}},
    {Class::Sint16x4, {RGBA16Sint}},
    {Class::Float32x1, {R32Float}},
    {Class::Float32x2, {RG32Float}},
    {Class::Float32x4, {RGBA32Float}},
    {Class::Uint32x1, {R32Uint}},
    {Class::Uint32x2, {RG32Uint}},
    {Class::Uint32x4, {RGBA32Uint}},
    {Class::Sint32x1, {R32Sint}},
    {Class::Sint32x2, {RG32Sint}},
    {Class::Sint32x4, {RGBA32Sint}},
    {Class::Packed16, {{RGB565Unorm, A1RGB5Unorm}}},
    {Class::Packed1010102, {RGB10A2Unorm, RGB10A2Uint}},
    {Class::Packed9e5, {RGB9E5Float}},
    {Class::Packed111110, {RG11B10Float}},
    {Class::D32F, {Depth32Float}},
    {Class::D16UN, {Depth16Unorm}},
    {Class::D32FS8, {Depth24Stencil8, Depth32Stencil8}},
    {Class::S8, {Stencil8, StencilOfDepth32, StencilOfDepth24}},
    {Class::PVRTC_2BPP, {PVRTC2_RGB, PVRTC2_RGB_sRGB, PVRTC2_RGBA, PVRTC2_RGBA_sRGB}},
    {Class::PVRTC_4BPP, {PVRTC4_RGB, PVRTC4_RGB_sRGB, PVRTC4_RGBA, PVRTC4_RGBA_sRGB}},
    {Class::ETC, {{ETC2_RGB8, ETC2_RGB8A1_sRGB}}},
    {Class::EAC, {EAC_R11Unorm, EAC_R11Snorm, EAC_RG11Unorm, EAC_RG11Snorm, ETC2_RGBA8, ETC2_RGBA8_sRGB}},
    {Class::ASTC4x4, {ASTC_4x4_sRGB, ASTC_4x4_Unorm}},
    {Class::ASTC5x4, {ASTC_5x4_sRGB, ASTC_5x4_Unorm}},
    {Class::ASTC5x5, {ASTC_5x5_sRGB, ASTC_5x5_Unorm}},
    {Class::ASTC6x5, {ASTC_6x5_sRGB, ASTC_6x5_Unorm}},
    {Class::ASTC6x6, {ASTC_6x6_sRGB, ASTC_6x6_Unorm}},
    {Class::ASTC8x5, {ASTC_8x5_sRGB, ASTC_8x5_Unorm}},
    {Class::ASTC8x6, {ASTC_8x6_sRGB, ASTC_8x6_Unorm}},
    {Class::ASTC8x8, {ASTC_8x8_sRGB, ASTC_8x8_Unorm}},
    {Class::ASTC10x5, {ASTC_10x5_sRGB, ASTC_10x5_Unorm}},
    {Class::ASTC10x6, {ASTC_10x6_sRGB, ASTC_10x6_Unorm}},
    {Class::ASTC10x8, {ASTC_10x8_sRGB, ASTC_10x8_Unorm}},
    {Class::ASTC10x10, {ASTC_10x10_sRGB, ASTC_10x10_Unorm}},
    {Class::ASTC12x10, {ASTC_12x10_sRGB, ASTC_12x10_Unorm}},
    {Class::ASTC12x12, {ASTC_12x12_sRGB, ASTC_12x12_Unorm}},
    {Class::BC1, {BC1_RGBA, BC1_RGBA_sRGB}},
    {Class::BC2, {BC2_RGBA, BC2_RGBA_sRGB}},
    {Class::BC3, {BC3_RGBA, BC3_RGBA_sRGB}},
    {Class::BC4, {BC4_RUnorm, BC4_RSnorm}},
    {Class::BC5, {BC5_RGUnorm, BC5_RGSnorm}},
    {Class::BC6, {BC6H_RGBFloat, BC6H_RGBUfloat}},
    {Class::BC7, {BC7_RGBA, BC7_RGBA_sRGB}},
    {Class::YUV, {YUY2_RGB, UYVY_RGB}},
    {Class::XR, {{BGRA10_XR, BGR10_XR_sRGB}, ReservedInterchange631, ReservedInterchange632}},
    {Class::Packed10, {ReservedR10X6_643}},
    {Class::Packed1010, {ReservedInterchange645}},
    {Class::Uint10x1, {ReservedR10X6_642}},
    {Class::Uint10x2, {ReservedRG10X12_644}},
};

// The lookup result is used directly, so the format must be one that the table has an entry for.
bool isDepthOrStencil(NVXPixelFormat format) {
    return W9X::TextureFormatTable::chooseTextureFormat(format)->isDepthOrStencil();
}

// Describes the texture as it was asked for, before any choice made while building it. The usage
// bits are shifted as a block into the first word, so their features must all lie in that word:
// usage bits 0 and 2 set TextureUsageShaderRead and the feature two places after it.
ZVKATelemetryUsage featuresOf(const NVXTextureDescriptor& texture) {
    ZVKATelemetryUsage used;
    used.set(Feature::TextureDepthStencil, isDepthOrStencil(texture.pixelFormat));
    used.set(Feature::UntrackedResource,
             hasAny(texture.resourceOptions, NVXResourceOptions::HazardTrackingModeUntracked));
    // The type features follow the order of the type values, starting at Texture1D, so a type of
    // value 2 sets the feature two places later. Reordering either enum breaks this. Types above
    // Type3D set no feature.
    if (texture.textureType <= NVXTextureType::Type3D) {
        used.set(static_cast<Feature>(toUnderlying(Feature::Texture1D) + toUnderlying(texture.textureType)));
    }
    // Other storage modes leave all three features clear.
    switch (texture.storageMode()) {
        case NVXStorageMode::Shared: used.set(Feature::StorageModeShared); break;
        case NVXStorageMode::Private: used.set(Feature::StorageModePrivate); break;
        case NVXStorageMode::Memoryless: used.set(Feature::StorageModeMemoryless); break;
        default: break;
    }
    // Unknown is compared as a whole value and not tested as a bit, so it has a feature of its own
    // outside the shifted block.
    if (texture.usage == NVXTextureUsage::Unknown) used.set(Feature::TextureUsageUnknown);
    // The usage features are in the order of the usage bits.
    used.words[0] |= toUnderlying(texture.usage) << toUnderlying(Feature::TextureUsageShaderRead);
    if (!texture.allowGPUOptimizedContents) used.set(Feature::DisableTextureCompression);
    if (texture.pixelFormat == ASTC_4x2_Float || texture.pixelFormat == ASTC_8x4_Float) used.set(Feature::ASTCHDR);
    return used;
}

// Off is tested first and so wins over lossy. Settings that are neither count as lossless, which
// means that each recorded texture raises exactly one of the three counters.
TelemetryCount compressionCounter(ZVKTextureCompressionSettings settings) {
    if (settings.has(ZVKTextureCompressionSettings::kOff)) return TelemetryCount::TextureCompressionUncompressed;
    return settings.isLossy() ? TelemetryCount::TextureCompressionLossy : TelemetryCount::TextureCompressionLossless;
}

// Sample counts other than 2, 4 and 8 are passed over without a count.
void countSamples(ZVKATelemetry& telemetry, uint32_t sampleCount) {
    switch (sampleCount) {
        case 2: telemetry.count(TelemetryCount::TextureMSAA2x); break;
        case 4: telemetry.count(TelemetryCount::TextureMSAA4x); break;
        case 8: telemetry.count(TelemetryCount::TextureMSAA8x); break;
        default: break;
    }
}

}  // namespace

void recordNewTexture(ZVKATelemetry& telemetry, const NVXTextureDescriptor& descriptor,
                      const TextureParameters& texture) {
    // Leaving here spares the format lookups and the walk through the table when telemetry is off.
    if (!telemetry.isEnabled()) return;
    telemetry.record(featuresOf(descriptor));
    // A format that no set contains raises no counter, and the rest of the record is still made.
    for (const FormatClass& formatClass : kFormatClasses) {
        if (formatClass.formats.contains(texture.pixelFormat)) telemetry.count(formatClass.name);
    }
    telemetry.count(compressionCounter(texture.compressionSettings));
    // The type decides, not the sample count alone, so a multisample type other than this one adds
    // nothing here.
    if (texture.textureType == NVXTextureType::Type2DMultisample) countSamples(telemetry, texture.sampleCount);
    // A page size of zero marks a texture that is not sparse. Depth or stencil is judged here by
    // the built texture's format, whereas featuresOf judges it by the descriptor's, so the two can
    // differ if creation changes the format.
    if (texture.sparsePageSize != 0) {
        telemetry.count(isDepthOrStencil(texture.pixelFormat) ? TelemetryCount::SparseTextureDepthStencil
                                                              : TelemetryCount::SparseTexture);
    }
}

// Every view sets TextureViews, but PixelFormatCast is set only when the number of channels
// changes. A view of 4 channels on a parent of 1 sets it; a view that only reorders channels or
// changes their type, with the count still 4, does not.
void recordTextureView(ZVKATelemetry& telemetry, const TextureFormat& parent, const TextureFormat& view) {
    ZVKATelemetryUsage used{Feature::TextureViews};
    used.set(Feature::PixelFormatCast, parent.channelCount != view.channelCount);
    telemetry.record(used);
}

}  // namespace ZVK

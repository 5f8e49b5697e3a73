// The choices that fix a texture's layout: its memory order, its sparse tier, and whether it is compressed.
#include <nuvra/sarvel.h>

#include "hardware/zvka_pixel_format_set.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {
namespace {

using Order = ZVKHardwareTextureMemoryOrder;
using Settings = ZVKTextureCompressionSettings;

struct HardwareShape {
    TextureDimension dimension;
    TextureArrayKind arrayKind = TextureArrayKind::Plain;
};

HardwareShape hardwareShapeOf(NVXTextureType type) {
    using enum NVXTextureType;
    using enum TextureArrayKind;
    using enum TextureDimension;
    switch (type) {
        case Type1D: return {One};
        case Type1DArray: return {One, Array};
        case Type2DArray: return {Two, Array};
        case Type2DMultisample: return {Two, Multisample};
        case Type2DMultisampleArray: return {Two, MultisampleArray};
        case TypeCube: return {Cube};
        case TypeCubeArray: return {Cube, Array};
        case Type3D: return {Three};
        // Covers Type2D and every type without a case above: each is treated as a plain 2D image.
        default: return {Two};
    }
}

Order orderOfSurfacePlane(Sarvel* surface, uint32_t plane) {
    switch (SarvelGetAddressFormatOfPlane(surface, plane)) {
        case SarvelAddressFormat::Twiddled: return Order::Twiddled;
        case SarvelAddressFormat::Tiled: return Order::Tiled;
        case SarvelAddressFormat::Interchange: return Order::Interchange;
        // An address format that is none of the three above is read as linear.
        default: return Order::Linear;
    }
}

// The GPU's own orders can halve most formats. Every other footprint needs the interchange order.
bool needsInterchangeOrder(NVXPixelFormat format, ZVKTextureFootprint footprint) {
    using enum NVXPixelFormat;
    static constexpr PixelFormatSet kHalvedByFirstFootprint{{BGRA10_XR, BGRA10_XR_sRGB},
                                                            {ReservedBGRA10XR637, ReservedBGRA10XR641}};
    static constexpr PixelFormatSet kNeverHalved{{R10X6Unorm, RG10X12Unorm_sRGB},
                                                 {R12X4Unorm, RG12X8Unorm},
                                                 {ReservedInterchange630, ReservedInterchange636},
                                                 {ReservedR10X6_642, ReservedInterchange649}};
    // Lossless compression never forces the interchange order, whatever the format.
    if (footprint == ZVKTextureFootprint::Lossless) return false;
    // Formats in this set stay in the GPU's orders at Lossy75 and need interchange at Lossy50. For
    // the rest it is the other way round, and formats in kNeverHalved need interchange at both.
    if (kHalvedByFirstFootprint.contains(format)) return footprint != ZVKTextureFootprint::Lossy75;
    return kNeverHalved.contains(format) || footprint != ZVKTextureFootprint::Lossy50;
}

}  // namespace

// The steps depend on each other: the sparse tier reads the dimension and the memory order set
// before it, and may then replace that order.
void Texture::initTextureLayout() {
    const HardwareShape shape = hardwareShapeOf(textureType);
    dimension = shape.dimension;
    arrayKind = shape.arrayKind;
    // Only plain textures become YUV; arrays and multisampled textures keep the kind their type
    // gave them.
    if (arrayKind == TextureArrayKind::Plain && isYUVTexture(pixelFormat)) arrayKind = TextureArrayKind::YUV;
    memoryOrder = chooseMemoryOrder();
    if (isSparse()) chooseSparseTier();
    layoutSettings = compressionSettings;
}

// The first rule that applies wins. A twiddled-only backing keeps the requested order even over a
// surface, a surface's existing layout outranks a row pitch, and compression gets a say only when
// nothing else has fixed the order.
ZVKHardwareTextureMemoryOrder Texture::chooseMemoryOrder() const {
    const Order requested = isTextureBuffer() ? Order::Linear : requestedOrder;
    if (twiddledOnlyBacking) return requested;
    if (surface) return orderOfSurfacePlane(surface, surfacePlane);
    if (bytesPerRow != 0 || isLinearPlanesFormat(pixelFormat) || isYUVTexture(pixelFormat)) return Order::Linear;
    return isInterchangeEligible() ? Order::Interchange : requested;
}

bool Texture::isInterchangeEligible() const {
    using enum NVXPixelFormat;
    static constexpr PixelFormatSet kEligible{A8Unorm,
                                              {R8Unorm, R8Sint},
                                              R16Unorm,
                                              {R16Snorm, R16BFloat},
                                              {RG8Unorm, RG8Sint},
                                              RG16Unorm,
                                              {RG16Snorm, RG16Float},
                                              {RGBA8Unorm, RGBA8Sint},
                                              {BGRA8Unorm, BGRA8Unorm_sRGB},
                                              {ARGB8Unorm, ARGB8Unorm_sRGB},
                                              {RGB10A2Unorm, RGB10A2Uint},
                                              BGR10A2Unorm,
                                              RGBA16Unorm,
                                              {RGBA16Snorm, RGBA16Float},
                                              {BGRA10_XR, BGR10_XR_sRGB},
                                              {R10X6Unorm, RG10X12Unorm_sRGB},
                                              {R12X4Unorm, RG12X8Unorm},
                                              {ReservedInterchange630, ReservedInterchange649}};
    // All conditions must hold. A single-level 2D RGBA8Unorm texture goes to interchange at
    // Lossy75, but with Lossy50, or with a second mip level, it keeps the requested order.
    return needsInterchangeOrder(pixelFormat, compressionSettings.footprint) && textureType == NVXTextureType::Type2D &&
           mipChainLength <= 1 && kEligible.contains(pixelFormat);
}

// The hardware's page tables serve only twiddled textures that shaders do not write.
void Texture::chooseSparseTier() {
    const bool is1D = dimension == TextureDimension::One;
    // Placement sparse cases are tested first, so a twiddled texture that shaders write gets a
    // residency map and doesn't reach the page table case. Linear memory from a heap or buffer
    // keeps its order. If no case fits, the tier stays as it was.
    if (placementSparse && isLinear() && (heapOrBufferBacked || isTextureBuffer())) {
        sparseTier = SparseTier::ResidencyMap;
    } else if (placementSparse && (is1D || hasAny(usage, NVXTextureUsage::ShaderWrite))) {
        sparseTier = SparseTier::ResidencyMap;
        // Replaces the order chosen before, so that a page of the residency map is exactly one
        // tile; the page size is set to match below.
        memoryOrder = Order::Tiled;
    } else if (isTwiddled() && !is1D) {
        sparseTier = SparseTier::PageTable;
    }
    if (sparseTier == SparseTier::ResidencyMap) sparsePageSize = kTileBytes;
}

CompressionFeedback Texture::compressionFeedback() const {
    using enum CompressionFeedback;
    // Reasons are gathered as bits and not returned one at a time, so a caller can see several at
    // once.
    uint64_t reasons = 0;
    const auto refuseIf = [&](bool condition, CompressionFeedback reason) {
        // Each reason also sets NotCompressed, so testing that one bit detects any refusal.
        if (condition) reasons |= toUnderlying(NotCompressed) | toUnderlying(reason);
    };

    refuseIf(metadataType == eZVKTextureMetadataType::CompressionMetadata || isMemoryless(), NotCompressed);
    // A surface that is already compressed stays so even when the settings turn compression off.
    refuseIf(compressionSettings.has(Settings::kOff) && !compressionSettings.has(Settings::kCompressedSurface),
             Disabled);
    refuseIf(isLinear(), Linear);
    refuseIf(format->isBlockCompressed(), BlockCompressedFormat);
    refuseIf(dimension == TextureDimension::One, OneDimensional);
    // Size is tested only if nothing above has refused, so TooSmall never joins those reasons,
    // though the usage reasons below can still join it. Interchange textures have no minimum size
    // here.
    if (reasons == 0 && !isInterchange()) {
        const BlockDimensions macroblock = multisampleMacroblock(kStandardMacroblock, sampleCount);
        // Falling short in one direction is enough to refuse, and the macroblock's size depends on
        // the sample count.
        refuseIf(width < macroblock.width || height < macroblock.height, TooSmall);
    }
    // Forcing skips only the usage tests; refusals for order, format, dimension or size still
    // stand.
    if (!compressionSettings.has(Settings::kForced)) {
        // An unknown usage may include shader writes or format views, so it is refused as if it
        // had both.
        const bool isUnknown = usage == NVXTextureUsage::Unknown;
        refuseIf(isUnknown || hasAny(usage, NVXTextureUsage::ShaderWrite), ShaderWrite);
        refuseIf(isUnknown || hasAny(usage, NVXTextureUsage::PixelFormatView), PixelFormatView);
        refuseIf(hasAny(usage, NVXTextureUsage::ShaderAtomic), ShaderAtomic);
    }
    return reasons ? CompressionFeedback{reasons} : Compressed;
}

}  // namespace ZVK

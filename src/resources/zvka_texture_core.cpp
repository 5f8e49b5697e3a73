#include "resources/zvka_texture_core.h"

#include <nuvra/sarvel.h>

#include "base/state.h"
#include "hardware/zvka_binding_records.h"
#include "hardware/zvka_pixel_format_set.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_sparse_texture_heap.h"

namespace ZVK {
namespace {

using W9X::TextureFormatTable;

struct SurfaceAlignment {
    const uint64_t bytes = SarvelAlignProperty(kSarvelOffset, 1);
};

uint32_t mipChainLengthOf(const TextureParameters& parameters) {
    if (parameters.mipmapLevelCount < 2) return 1;
    const bool countsDepth = parameters.metadataType != eZVKTextureMetadataType::CompressionMetadata;
    return fullMipChainLength(std::max({parameters.width, parameters.height, countsDepth ? parameters.depth : 0}));
}

// The 64-bit extended-range formats reach half their size at the first lossy footprint.
ZVKTextureFootprint footprintOf(const TextureParameters& parameters) {
    const NVXPixelFormat format = parameters.pixelFormat;
    const bool isWide = format == NVXPixelFormat::BGRA10_XR || format == NVXPixelFormat::BGRA10_XR_sRGB;
    const ZVKTextureFootprint asked = parameters.compressionSettings.footprint;
    return isWide && asked == ZVKTextureFootprint::Lossy50 ? ZVKTextureFootprint::Lossy75 : asked;
}

}  // namespace

Texture::Texture() = default;
Texture::Texture(Texture&&) noexcept = default;
Texture& Texture::operator=(Texture&&) noexcept = default;
Texture::~Texture() = default;

Texture::Texture(W9X::Device* owner, const TextureParameters& parameters)
    : TextureParameters(parameters),
      device(owner),
      mipChainLength(mipChainLengthOf(parameters)),
      surfaceAlignment(Platform::state<SurfaceAlignment>().bytes),
      requestedSparsePageSize(parameters.sparsePageSize) {
    compressionSettings.footprint = footprintOf(parameters);
    sampleCount = std::bit_ceil(sampleCount);
    initTextureLayout();

    format = chooseFormatRow();
    valid = format != &texFormatUnsupported && validateTextureParams() && takeSlots();
    if (!valid) {
        refuse();
        return;
    }

    initFormatFacts();
    initColorConversion();
    if (isLinear()) initLinearPitch();
    sparseNPOT = allowSparseNPOT && !isSparse() && initSparseNPOT();
    if (isCompressionAllowed()) compressionMetadata = std::make_unique<CompressionMetadataGen2>(*this);
    // Behind the metadata, which says whether the pages hold lossy elements.
    if (isSparse()) initSparseTileSize();
    // Without the map of its resident pages the texture cannot be read.
    if (sparseTier == SparseTier::ResidencyMap && !createTier1SparseResidencyTexture()) {
        refuse();
        return;
    }
    initPlaneSizes();
}

// An invalid core holds no slot, metadata or map, so that its refusal leaves the pool as it was.
void Texture::refuse() {
    valid = false;
    format = &texFormatUnsupported;
    residencyTexture.reset();
    compressionMetadata.reset();
    ownedSlots = {};
}

TextureParameters Texture::viewParameters() const {
    TextureParameters parameters = *this;
    parameters.metadataType = eZVKTextureMetadataType::Ordinary;
    parameters.setSparsePageSize(requestedSparsePageSize);
    parameters.allowSparseNPOT = sparseNPOT;
    parameters.requestedResourceIndex = 0;
    return parameters;
}

const TextureFormat* Texture::chooseFormatRow() const {
    if (!isInterchange()) return TextureFormatTable::chooseTextureFormat(pixelFormat);
    const bool hasStandardTiles = surface && surfaceTileSize(surface, surfacePlane) == kStandardMacroblock;
    return TextureFormatTable::chooseInterchangeFormat(pixelFormat, !hasStandardTiles);
}

bool Texture::validateTextureParams() const {
    if (isPVRTCFormat(pixelFormat) && !(std::has_single_bit(width) && std::has_single_bit(height))) return false;

    const bool mayBeWritten = usage == NVXTextureUsage::Unknown ||
                              hasAny(usage, NVXTextureUsage::ShaderWrite | NVXTextureUsage::RenderTarget);
    if (mayBeWritten && isChromaSubsampledFormat(pixelFormat) && (width % 2 != 0 || height % 2 != 0)) return false;

    if (format->hasSeparateSecondPlane() && !surface && !isLinearPlanesFormat(pixelFormat) &&
        metadataType != eZVKTextureMetadataType::CompressionMetadata) {
        return false;
    }
    // Macroblocks are counted in the tiles of each plane.
    if (surface && isInterchange() && surfaceTileSize(surface, surfacePlane + format->planeCount - 1).width == 0)
        return false;
    if (isSparse() && sparseTier == SparseTier::None) return false;
    // A residency map counts tiles, and elements that are not whole bytes have none.
    if (sparseTier == SparseTier::ResidencyMap && !isTileableElementSize(elementBytes())) return false;
    // Linear memory holds one image, which every depth slice of a volume would share. Its rows hold one sample of
    // each pixel, and no hardware kind reads samples from them.
    if (isLinear() && is3D() && depth > 1) return false;
    if (isLinear() && sampleCount > 1) return false;
    return !(compressionSettings.isLossy() && isLinear());
}

void Texture::initFormatFacts() {
    isASTC = isASTCFormat(pixelFormat);
    isPVRTC = isPVRTCFormat(pixelFormat);
    isPacked16 = isPacked16Format(pixelFormat);
    blockWidth = format->blockDimensions().width;
    blockHeight = format->blockDimensions().height;
}

// From the pixel format's own row, which an interchange texture does not keep.
uint32_t Texture::formatFlags() const {
    const TextureFormat& row = *TextureFormatTable::chooseTextureFormat(pixelFormat);
    return TextureProperties::kHalfFloat(isHalfFloatFormat(row.componentType, row.hardwareFormat)) |
           TextureProperties::kNoAlpha(row.sampleSwizzle.source(3) == eZVKTextureFormatSwizzle::kOne);
}

void Texture::initLinearPitch() {
    const bool isDerived = bytesPerRow == 0;
    if (isDerived) bytesPerRow = uint64_t{format->bytesPerElement} * width;

    const bool isInterleaved = pixelFormat == NVXPixelFormat::YUY2_RGB || pixelFormat == NVXPixelFormat::UYVY_RGB;
    if (isTextureBuffer() || (isDerived && isInterleaved)) bytesPerRow = alignUp(bytesPerRow, kImageAddressUnit);
}

void Texture::initPlaneSizes() {
    if (format->planeCount == 2) {
        planeOffset = getPlaneSize(AddressingView::GPU, 0, true);
        planeOffsetView1 = getPlaneSize(AddressingView::Memory, 0, true);
    }
    if (format->planeCount == 2 && compressionMetadata) {
        const uint64_t dataSpacing = hasSlicedSurface() ? surfaceImageOffset(0, 1) : planeOffset;
        compressionMetadata->planeSpacing =
            dataSpacing + getMetadataDistance(AddressingView::GPU, 1) - getMetadataDistance(AddressingView::GPU, 0);
    }
    for (uint32_t plane = 0; plane < format->planeCount; ++plane) {
        totalSize += getPlaneSize(AddressingView::GPU, plane, true);
        totalSizeView1 += getPlaneSize(AddressingView::Memory, plane, true);
    }
}

}  // namespace ZVK

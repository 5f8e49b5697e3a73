// A texture's slots in the image-state pool, and the words that go into them.
#include "device/core/zvka_device.h"
#include "device/core/zvka_null_image_state.h"
#include "device/core/zvka_state_pools.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {

// One index names a row across three tables, so the read, write and extra words of a texture are
// found by the same number. The object from lockEntries stays alive until the function returns,
// which puts all three stores under one hold of it.
void writeImageStateSlot(Mempool& pool, uint32_t index, const ImageStateFields& read,
                         const PBEStateEncoderGen8::StateFields& write, uint64_t extra) {
    const auto entries = pool.lockEntries();
    storeUnaligned(entries.at(index, kImageReadTable), read);
    storeUnaligned(entries.at(index, kImageWriteTable), write);
    storeUnaligned(entries.at(index, kImageExtraTable), extra);
}

// True does not mean that slots were taken: a texture with no device, or one that is itself
// metadata, succeeds with ownedSlots left as it was. A residency map therefore takes none here,
// and the texture that owns it asks for two slots in one allocation to cover both.
bool Texture::takeSlots() {
    if (!device || metadataType != eZVKTextureMetadataType::Ordinary) return true;
    const uint32_t count = sparseTier == SparseTier::ResidencyMap ? 2 : 1;
    ownedSlots = device->statePools().imageStates.allocate(count, requestedResourceIndex);
    return static_cast<bool>(ownedSlots);
}

// Both addresses must be in place before the states are encoded again, because the encoded words
// carry addresses.
void Texture::bind(uint8_t* newCPUAddress, uint64_t newGPUAddress) {
    cpuAddress = newCPUAddress;
    gpuAddress = newGPUAddress;
    texBaseAddressesUpdated();
}

// The states are encoded even when no slot is held. Later code can then still read them from the
// fields, as happens with a residency map, whose owner copies its words into a slot.
void Texture::texBaseAddressesUpdated() {
    if (metadataType == eZVKTextureMetadataType::CompressionMetadata) return;
    encodeImageReadState();
    // A multisample texture skips this step, so pbeState keeps the value it had and that value
    // goes into the slot.
    if (!isMultisample()) pbeState = PBEStateEncoderGen8::encodeTextureState(hardwareImage());
    if (!ownedSlots) return;

    writeImageStateSlot(*ownedSlots.pool, textureID(), imageState, pbeState, getExtraTextureMetadata());
    // The map's read words were refreshed by encodeImageReadState above. Its write entry gets the
    // device's null state instead of the map's own pbeState.
    if (residencyTexture) {
        writeImageStateSlot(*ownedSlots.pool, residencySlot(), residencyTexture->imageState,
                            device->nullImageState().write, residencyTexture->getExtraTextureMetadata());
    }
}

void Texture::encodeImageReadState() {
    imageState = encodeImageState(hardwareImage());
    if (residencyTexture) residencyTexture->encodeImageReadState();
}

HardwareImage Texture::hardwareImage(uint32_t slice, uint32_t depthPlane) const {
    HardwareImage image{
        .pixelFormat = pixelFormat,
        .format = format,
        .layout = hardwareLayout(),
        .rotation = rotation,
        .swizzleKey = swizzle,
        .colorSpaceConversion = colorSpaceConversion,
        .chromaLocation = surfaceAttachmentCode,
        .width = width,
        .height = height,
        .depth = depth,
        .arrayLength = arrayLength,
        .sampleCount = sampleCount,
        .mipmapLevelCount = mipmapLevelCount,
        .firstLevel = firstLevel,
        .levelCount = levelCount,
        .baseAddress = getGPUVirtualAddress(slice, 0, depthPlane),
        .isCompressed = hasCompressedLevels(),
        .stride = getHardwareStride(),
        .mipChainBytes = getMipmapSize(AddressingView::GPU),
        .sparsePageSize = sparsePageSize,
        .sparseDefaultValue = (toUnderlying(sparseSurfaceDefaultValue) & 1) != 0,
    };
    // A texture buffer is one long row folded into several. With kTextureBufferRowElements + 1
    // elements the image is one full row wide and 2 high, while a shorter buffer keeps its own
    // width and a height of 1.
    if (isTextureBuffer()) {
        image.width = std::min(width, kTextureBufferRowElements);
        image.height = divideRoundingUp(width, kTextureBufferRowElements);
        image.depth = 1;
    }
    // A shared surface of several slices spaces them as it likes, and the texture's slices lie where it puts them.
    if (isLinear() && hasSlicedSurface() && getNumSlices() >= 2) {
        // The distance between the first two slices stands for the spacing of them all, so the
        // surface must space them evenly.
        image.linearLayerBytes = getGPUVirtualAddress(1) - getGPUVirtualAddress(0);
    }
    if (format->hasSeparateSecondPlane()) {
        image.secondPlaneAddress = getGPUVirtualAddress(slice, 0, depthPlane, 1);
        image.secondStride = getHardwareStride(1);
    }
    if (image.isCompressed) {
        image.metadataAddress = getMetadataGPUVirtualAddress(slice, 0, depthPlane, 0);
    }
    return image;
}

PBEStateEncoderGen8::StateFields Texture::attachmentPBEState(const PBEStateEncoderGen8::AttachmentWrite& write) const {
    return PBEStateEncoderGen8::encodeAttachmentState(hardwareImage(write.slice, write.depthPlane), write);
}

// The word has two layouts. A residency map stores the raw bits of its two coverage floats, and
// other textures store a residency slot beside a payload. For a texture buffer the payload is the
// exact element count, which the folded size rounds up to whole rows.
uint64_t Texture::getExtraTextureMetadata() const {
    if (metadataType == eZVKTextureMetadataType::ResidencyMap) return std::bit_cast<uint64_t>(residencyCoverage);
    const bool hasAtomics = hasAny(usage, NVXTextureUsage::ShaderAtomic) && !isLinear() && !(isSparse() && sparseNPOT);
    const uint32_t payload = isTextureBuffer() ? width : hasAtomics ? atomicOffsets() : 0;
    return ExtraMetadata::kResidencySlot(residencySlot()) | ExtraMetadata::kPayload(payload);
}

// Atomics address texels themselves, so they are told where the first visible level lies.
uint32_t Texture::atomicOffsets() const {
    const uint64_t levelOffset = getLevelOffset(AddressingView::GPU, firstLevel);
    if (isCube()) return 0;
    if (!is3D() && arrayKind == TextureArrayKind::Plain) return low32(levelOffset / kLevelAlignment);
    if (!is3D() && arrayKind != TextureArrayKind::Array) return 0;

    const uint64_t chainBytes = getMipmapSize(AddressingView::GPU);
    // Widening the width first keeps the product from overflowing 32 bits.
    const uint64_t imageBytes =
        alignUp(uint64_t{width} * height * (format->bytesPerElement == 8 ? 8 : 4), kLargeLayerAlignment);
    const bool hasLargeLayers = getBaseAlignment() > kLevelAlignment;

    // In large units the offset is counted from the end of the first image: a level at 5 units
    // after an image of 4 gives 1. A zero offset is kept apart because the unsigned subtraction
    // would wrap. Otherwise the distance is counted back from the end of the chain: a level at 4
    // in a chain of 10 gives 6, plus the bias.
    const uint64_t offset = hasLargeLayers && isAligned(levelOffset, kLargeLayerAlignment)
                                ? (levelOffset ? levelOffset - imageBytes : 0) / kLargeLayerAlignment
                                : (chainBytes - levelOffset) / kLevelAlignment + ExtraMetadata::kSmallUnitOffsetBias;
    const uint64_t stride =
        hasLargeLayers ? (chainBytes - imageBytes) / kLargeLayerAlignment : chainBytes / kLevelAlignment;
    return ExtraMetadata::kLevelOffset(offset) | ExtraMetadata::kLayerStride(stride);
}

}  // namespace ZVK

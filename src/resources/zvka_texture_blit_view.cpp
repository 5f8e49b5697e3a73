// The views through which blits reach one level of a texture as plain pixels.
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {

// The view's level 0 is sized so that halving it gives `level` exactly the blocks that the source addresses.
BlockDimensions Texture::blitViewSize(uint32_t level) const {
    const auto side = [level](uint32_t ofLevelZero, uint32_t ofLevel) {
        return ofLevel == 1 ? ofLevelZero : std::max(ofLevel << level, ofLevelZero);
    };
    return {side(widthInBlocks(), getAddressingBaseLevelWidthInBlocks(level)),
            side(heightInBlocks(), getAddressingBaseLevelHeightInBlocks(level))};
}

bool Texture::blitTextureViewAllowed(uint32_t level) const {
    if (!format->isBlockCompressed() || mipChainLength < 2) return true;
    const BlockDimensions size = blitViewSize(firstLevel + level);
    const uint32_t viewLevels = fullMipChainLength(std::max({size.width, size.height, depth}));
    return viewLevels >= 2 && firstLevel + level < viewLevels;
}

TextureParameters Texture::blitViewParameters(const BlitViewRequest& request) const {
    using enum NVXTextureType;
    TextureParameters view = viewParameters();
    view.textureType = request.textureType;
    view.pixelFormat = request.pixelFormat;
    view.sampleCount = request.sampleCount;
    view.usage = request.usage.value_or(usage);
    view.compressionSettings = hasCompressedLevels() ? request.compressionSettings.value_or(compressionSettings)
                                                     : ZVKTextureCompressionSettings::off();
    view.colorSpaceConversion = request.colorSpaceConversion.value_or(colorSpaceConversion);
    // The view's only plane is the source's plane that it shows.
    view.surfacePlane = request.surfacePlane.value_or(surfacePlane + request.plane);
    view.rotation = eZVKTextureRotation::None;
    view.swizzle = kIdentitySwizzleKey;

    view.firstLevel = firstLevel + request.level;
    view.levelCount = request.wholeResource ? mipmapLevelCount - view.firstLevel : 1;
    view.arrayLength = request.wholeResource ? getNumSlices() : 1;

    // The view's only plane spans that plane's own pixels: a chroma plane has fewer than the first, and blits fill and
    // copy a view up to its size. (Formats with such planes have blocks of one pixel.)
    const BlockDimensions size = planeSizeInPixels(*format, request.plane, blitViewSize(view.firstLevel));
    const uint32_t scale = request.flattenMultisample && request.sampleCount == 4 ? 2 : 1;
    view.width = size.width * scale;
    view.height = size.height * scale;
    if (request.flattenMultisample) {
        if (view.textureType == Type2DMultisample) view.textureType = Type2D;
        view.sampleCount = 1;
    }

    // These sources are of the first tier by their type, which a 2D view can only be by its usage.
    const bool isRowOfTexels = dimension == TextureDimension::One || isTextureBuffer();
    if (sparseTier == SparseTier::ResidencyMap && isRowOfTexels && view.textureType == Type2D) {
        view.usage |= NVXTextureUsage::ShaderWrite;
    }
    return view;
}

void Texture::bindBlitView(const Texture& source, const BlitViewRequest& request) {
    const uint32_t slice = request.slice, plane = request.plane;
    if (hasCompressedLevels()) {
        compressionMetadata->bind(nullptr, source.getMetadataGPUVirtualAddress(slice, 0, 0, plane));
    }
    if (residencyTexture && source.residencyTexture) {
        residencyTexture->bind(nullptr, source.residencyTexture->getGPUVirtualAddress(slice, 0, 0, plane));
    }
    if (is3D() && source.is3D()) {
        depthSlicePadding = source.getMipmapSize(AddressingView::GPU, plane) + source.depthSlicePadding -
                            getMipmapSize(AddressingView::GPU);
    }
    if (isInterchange()) {
        interchangePlaneDelta =
            source.getMetadataDistance(AddressingView::GPU, plane) - getMetadataDistance(AddressingView::GPU);
    }

    // The view's earlier levels may differ in size from the source's, so it is the chosen level that must coincide.
    // Pages cannot be moved like that.
    const uint32_t anchor = isSparse() ? 0 : firstLevel;
    bind(nullptr, source.getGPUVirtualAddress(slice, anchor, 0, plane) - getLevelOffset(AddressingView::GPU, anchor));
}

Texture Texture::createTextureViewForBlit(const Texture& source, const BlitViewRequest& request) {
    Texture view(source.device, source.blitViewParameters(request));
    if (view.valid) view.bindBlitView(source, request);
    return view;
}

}  // namespace ZVK

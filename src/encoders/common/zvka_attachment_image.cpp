/*
 * Works out the addresses and strides through which a pass reaches one slice, level and depth
 * plane of a texture. An image keeps the texture with its indices; a depth or stencil plane is
 * turned into a memory plane, from which surfaceOfPlane builds the surface words, with metadata
 * added for compressed levels. Levels are kept relative to the texture's first level and made
 * absolute where memory is addressed.
 */
#include "encoders/common/zvka_framebuffer_config.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"

namespace ZVK {
namespace {

// From one layer that a pass renders to the next. Each face of a cube is a layer.
uint64_t layerBytes(const Texture& layered, const Texture& memory, uint32_t plane) {
    // The shape comes from one texture and the size from the other, since a metadata plane has its
    // own layer size. A cube layer of 0x6000 bytes with six faces gives a step of 0x1000.
    if (layered.isCube()) return memory.getGPULayerSize(plane) / memory.faceCount();
    return layered.isArray() ? memory.getGPULayerSize(plane) : 0;
}

// A shared surface places each of its slices itself, as far apart as it likes: in compressed tiles the texture's
// layers have no size of their own to step by.
bool takesLayersFromSurface(const Texture& texture) {
    // The step is measured between slices 0 and 1, so there must be two of them.
    return texture.surface && (texture.isCube() || texture.isArray()) && texture.getNumSlices() >= 2;
}

}  // namespace

// The indices are not checked here; exists tests them at their full 64 bits.
AttachmentImage AttachmentImage::of(NVXTexture& texture, uint64_t slice, uint64_t level, uint64_t depthPlane) {
    return {ResourceSet::of(texture), &ZVKTexture::implOf(texture), low32(slice), low32(level), low32(depthPlane)};
}

bool AttachmentImage::exists(const NVXTexture& texture, uint64_t slice, uint64_t level, uint64_t depthPlane) {
    const Texture& impl = ZVKTexture::implOf(texture);
    // The level is tested first, so that a depth is asked only of a level that exists. A 3D level
    // of depth 4 has planes 0 to 3; other textures have plane 0 alone.
    if (level >= impl.levelCount || slice >= impl.getNumSlices()) return false;
    return depthPlane < (impl.is3D() ? impl.levelDepth(impl.firstLevel + low32(level)) : 1u);
}

uint32_t AttachmentImage::absoluteLevel() const { return texture->firstLevel + level; }

bool AttachmentImage::isCompressed() const {
    // The count starts at absolute level 0: with three compressed levels and a first level of 2,
    // level 0 of the image is compressed and level 1 is not.
    return texture->compressionMetadata && absoluteLevel() < texture->compressionMetadata->compressedLevelCount;
}

uint32_t AttachmentImage::texturePlane(DepthStencilPlane plane) const {
    // Stencil lies in the format's last plane: plane 1 of two, or plane 0 when the format has just
    // one.
    return plane == kStencilPlane ? texture->format->planeCount - 1 : 0;
}

DepthStencilSurface AttachmentImage::depthStencilSurface(DepthStencilPlane plane) const {
    return surfaceOfPlane(texturePlane(plane));
}

DepthStencilSurface AttachmentImage::resolveSurface(DepthStencilPlane plane) const {
    return surfaceOfPlane(plane == kStencilPlane && texture->format->hasSeparateStencilPlane() ? 1 : 0);
}

DepthStencilSurface AttachmentImage::surfaceOfPlane(uint32_t memoryPlane) const {
    using Surface = DepthStencilSurface;
    // A sparse texture is addressed from level 0, and the offset of the wanted level goes into a
    // field of its own below.
    const uint32_t baseLevel = texture->isSparse() ? 0 : absoluteLevel();

    Surface surface{
        .base = Surface::addressWord(texture->getGPUVirtualAddress(slice, baseLevel, depthPlane, memoryPlane)),
        .layerStride = Surface::layerStrideWord(takesLayersFromSurface(*texture)
                                                    ? texture->getGPUVirtualAddress(1, baseLevel, 0, memoryPlane) -
                                                          texture->getGPUVirtualAddress(0, baseLevel, 0, memoryPlane)
                                                    : layerBytes(*texture, *texture, memoryPlane))};
    if (texture->isSparse()) {
        surface.levelOffset =
            Surface::addressWord(texture->getLevelOffset(AddressingView::GPU, absoluteLevel(), memoryPlane));
    }
    if (isCompressed()) {
        const Texture& metadata = texture->compressionMetadata->metadataPlanes[memoryPlane];
        // Unlike the base address, the metadata address takes the absolute level for sparse
        // textures too.
        surface.metadataBase = Surface::addressWord(
            texture->getMetadataGPUVirtualAddress(slice, absoluteLevel(), depthPlane, memoryPlane));
        // Each memory plane has a metadata texture of its own, hence plane 0 in the layer size,
        // while the shape still comes from the texture itself.
        surface.metadataStride = Surface::metadataStrideWord(
            takesLayersFromSurface(*texture)
                ? texture->getMetadataGPUVirtualAddress(1, absoluteLevel(), 0, memoryPlane) -
                      texture->getMetadataGPUVirtualAddress(0, absoluteLevel(), 0, memoryPlane)
                : layerBytes(*texture, metadata, 0));
    }
    return surface;
}

}  // namespace ZVK

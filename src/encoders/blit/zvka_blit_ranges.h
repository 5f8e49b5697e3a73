// The bytes of a texture level that a blit reads or writes, for the test of which blits depend on which.
#pragma once

#include <algorithm>

#include "encoders/blit/zvka_blit_dependencies.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {

// One depth slice of one array slice of a level: a whole plane in the linear and interchange orders, else up to the
// next level, or to the end of the mip chain after the last. A linear array's plane holds its slices one after
// another, and a slice is one layer of it: the whole plane from a slice on would run past the texture.
inline uint64_t blitLevelBytes(const Texture& texture, uint32_t level, uint32_t plane) {
    using enum ZVKHardwareTextureMemoryOrder;
    if (texture.memoryOrder == Linear && texture.isArray()) return texture.getGPULayerSize(plane);
    if (texture.memoryOrder == Linear || texture.memoryOrder == Interchange)
        return texture.getPlaneSize(AddressingView::GPU, plane, false);
    const uint32_t next = level + 1;
    const uint32_t fullChain = fullMipChainLength(std::max({texture.width, texture.height, texture.depth}));
    const uint64_t end = next < texture.mipmapLevelCount || next == fullChain
                             ? texture.getLevelOffset(AddressingView::GPU, next, plane)
                             : texture.getMipmapSize(AddressingView::GPU, plane);
    return end - texture.getLevelOffset(AddressingView::GPU, level, plane);
}

// The bytes of a buffer's rows that a region of texels covers: one row's texels, or a pitch for each row. A pitch
// past 32 bits reaches the programs cut, and may then be shorter than a row, which still covers the last one.
inline uint64_t blitBufferRowsBytes(uint32_t width, uint32_t height, uint64_t bytesPerElement, uint64_t bytesPerRow) {
    const uint64_t row = uint64_t{width} * bytesPerElement;
    if (height < 2) return row;
    return std::max(uint64_t{height} * bytesPerRow, uint64_t{height - 1} * bytesPerRow + row);
}

// The first byte of an array slice's chain at a level. Layers follow each other by the layer size, but a shared
// surface places each of its slices itself, and in its compressed tiles a layer has no size of its own.
inline uint64_t blitArraySliceAddress(const Texture& view, uint32_t slice, uint32_t level) {
    if (view.surface) return view.getGPUVirtualAddress(slice, level);
    return view.getGPUVirtualAddress(0, level) + uint64_t{slice} * view.getGPULayerSize();
}

// The first byte of a view's level at a depth plane or an array slice. The state words address that level's chain
// from its level 0 instead.
inline uint64_t blitSliceAddress(const Texture& view, uint32_t slice) {
    if (view.textureType == NVXTextureType::Type3D) return view.getGPUVirtualAddress(0, view.firstLevel, slice, 0);
    return blitArraySliceAddress(view, slice, view.firstLevel);
}

// The level that a one-level blit view shows, and its metadata when that covers the level.
struct BlitViewRanges {
    GPUVirtualAddressRange data, metadata;
};

// At the slice that the blit's state words address: a depth plane of a volume, else an array slice.
inline BlitViewRanges blitViewRanges(const Texture& view, uint32_t slice) {
    const uint32_t level = view.firstLevel;
    const bool volume = view.textureType == NVXTextureType::Type3D;
    const uint32_t arraySlice = volume ? 0 : slice, z = volume ? slice : 0;
    BlitViewRanges ranges{{blitSliceAddress(view, slice), blitLevelBytes(view, level, 0)}, {}};
    if (levelHasMetadata(view, 0)) {
        const Texture& layout = view.compressionMetadata->metadataPlanes[0];
        ranges.metadata = {view.getMetadataGPUVirtualAddress(arraySlice, level, z, 0),
                           blitLevelBytes(layout, level, 0)};
    }
    return ranges;
}

}  // namespace ZVK

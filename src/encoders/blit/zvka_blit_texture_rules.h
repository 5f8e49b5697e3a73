// What every blit reads of a texture alike: which levels are compressed, what a view of a level must keep of its
// format, the type of that view, and what the texture's type leaves of an extent.
#pragma once

#include <algorithm>
#include <cstdint>

#include <nuvra/resource.h>
#include <nuvra/types.h>

#include "encoders/blit/zvka_blit_view_format.h"
#include "kervo/resource.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"
#include "resources/zvka_texture_core.h"
#include "support/zvks_math.h"

namespace ZVK {

inline uint64_t gpuAddressOf(NVXResource& resource) { return resource.kervoResource()._res.gpuAddress; }

// Whether the texture has `levels` levels from `level` and `slices` slices from `slice`, as the caller names them. An
// operation on levels or slices past the texture's would reach memory past its subresources, so it is dropped. The
// API's 64-bit values are compared whole: cut to 32 bits, one past them would name a level or slice that it has.
inline bool hasSubresources(const Texture& texture, uint64_t level, uint64_t slice, uint64_t levels = 1,
                            uint64_t slices = 1) {
    return rangeFits(level, levels, texture.levelCount) && rangeFits(slice, slices, texture.getNumSlices());
}

inline bool hasSubresources(const NVXTexture& texture, uint64_t level, uint64_t slice, uint64_t levels = 1,
                            uint64_t slices = 1) {
    return hasSubresources(ZVKTexture::implOf(texture), level, slice, levels, slices);
}

// A texture buffer is one row of texels: region copies, buffer copies and fills use neither its level nor its slice.
inline bool hasSubresourceOrIsTextureBuffer(const Texture& texture, uint64_t level, uint64_t slice) {
    return texture.isTextureBuffer() || hasSubresources(texture, level, slice);
}

inline bool hasSubresourceOrIsTextureBuffer(const NVXTexture& texture, uint64_t level, uint64_t slice) {
    return hasSubresourceOrIsTextureBuffer(ZVKTexture::implOf(texture), level, slice);
}

// The metadata's levels are those of the storage, which a view's levels start into.
inline bool levelHasMetadata(const Texture& texture, uint32_t level) {
    return texture.compressionMetadata && texture.firstLevel + level < texture.compressedLevelCount();
}

// A view of a compressed texture keeps the layout of its format, and the numeric kind too where the level is lossy;
// a texture without compressed levels takes `uncompressed`.
inline BlitFormatAliasType levelAliasType(const Texture& texture, uint32_t level,
                                          BlitFormatAliasType uncompressed = BlitFormatAliasType::AnyInteger) {
    if (!texture.compressionMetadata || !texture.hasCompressedLevels()) return uncompressed;
    return levelHasMetadata(texture, level) && texture.compressionSettings.isLossy()
               ? BlitFormatAliasType::KeepsNumericKind
               : BlitFormatAliasType::KeepsLayout;
}

// The view of one level of one texture that a copy between it and a buffer, or a mipmap step, reads or writes through.
// A combined depth-stencil texture without compressed levels keeps its layout, so that its depth plane keeps the code
// of its own. A mipmap step asks for the level it reads: the metadata covers the first levels of the storage, so the
// level read is lossy whenever the level written is, and the step is the region copy of the one level onto the other.
inline BlitFormatAliasType levelViewAliasType(const Texture& texture, uint32_t level) {
    return levelAliasType(texture, level,
                          texture.pixelFormat == NVXPixelFormat::Depth24Stencil8 ? BlitFormatAliasType::KeepsLayout
                                                                                 : BlitFormatAliasType::AnyInteger);
}

// The pixels that one plane of a level has: the chroma planes of some formats have fewer than the first. A copy of a
// whole plane that took the first plane's would write past the plane.
inline BlockDimensions planeLevelSize(const Texture& texture, uint32_t plane, uint32_t memoryLevel) {
    return planeSizeInPixels(*texture.format, plane,
                             {texture.levelWidth(memoryLevel), texture.levelHeight(memoryLevel)});
}

// The part of one plane that a region named in the first plane's pixels covers. A plane with half the pixels across
// (or down) takes every pixel that the region touches, so the same part of the picture is copied and no more than the
// plane has.
struct PlaneRegion {
    NVXOrigin origin;
    NVXSize size;
};

inline PlaneRegion planeRegion(const TextureFormat& format, uint32_t plane, NVXOrigin origin, NVXSize size) {
    // From origin / 2 to the rounded-up half of origin + size, written so that nothing wraps. An empty extent stays
    // empty: an odd origin alone touches no pixel.
    const auto halve = [](uint64_t& at, uint64_t& extent) {
        if (extent != 0) extent = extent / 2 + (at % 2 + extent % 2 + 1) / 2;
        at /= 2;
    };
    if (format.halvesWidthOfPlane(plane)) halve(origin.x, size.width);
    if (format.halvesHeightOfPlane(plane)) halve(origin.y, size.height);
    return {origin, size};
}

inline NVXTextureType blitViewTypeOf(const Texture& texture, uint32_t viewSamples) {
    if (texture.textureType == NVXTextureType::Type3D) return NVXTextureType::Type3D;
    return viewSamples >= 2 ? NVXTextureType::Type2DMultisample : NVXTextureType::Type2D;
}

// Cuts a span of texels to the `extent` that a level has: one that starts past it is left empty at its edge.
inline void clipToExtent(uint64_t& origin, uint64_t& size, uint64_t extent) {
    origin = std::min(origin, extent);
    size = std::min(size, extent - origin);
}

// Cuts a region to the texels that one plane of a level has, in 64 bits: a region that runs past the level's edge
// stops there, one that starts past it is left empty. Only a volume has more than one depth plane. No copy or fill
// writes a texel that the level lacks, and no origin or extent reaches the blit region's 32-bit fields cut to a small
// value inside the level.
inline void clipToLevel(const Texture& texture, uint32_t plane, uint32_t level, NVXOrigin& origin, NVXSize& size) {
    const uint32_t memoryLevel = texture.firstLevel + level;
    const BlockDimensions pixels = planeLevelSize(texture, plane, memoryLevel);
    clipToExtent(origin.x, size.width, pixels.width);
    clipToExtent(origin.y, size.height, pixels.height);
    clipToExtent(origin.z, size.depth, texture.is3D() ? texture.levelDepth(memoryLevel) : 1);
}

inline bool namesNoTexel(const NVXSize& size) { return size.width == 0 || size.height == 0 || size.depth == 0; }

// The texels of a texture buffer's one row that a region names, from x across: a region at a further row or image
// names none (false), as one past any other texture's level does. Its one level is taken whatever the caller gave.
// Only the width is cut: the row's own height and depth play no part, as a line's do not, and what the extent keeps
// of them is the other side's to read.
inline bool clipToTextureBufferRow(const Texture& texture, NVXOrigin& origin, NVXSize& size) {
    NVXSize row{size.width, 1, 1};
    clipToLevel(texture, 0, 0, origin, row);
    size.width = row.width;
    return !namesNoTexel(row);
}

// Lines and line arrays have one row and one slice, flat textures one slice. A texture buffer is one row of texels
// in memory that nothing else bounds: a region names at most that row, and an empty one stays empty, since further
// rows or images of it would be the bytes after the texture.
inline void clampSize(NVXSize& size, NVXTextureType type) {
    switch (type) {
        case NVXTextureType::Type1D:
        case NVXTextureType::Type1DArray: size.height = size.depth = 1; break;
        case NVXTextureType::Type3D: break;
        case NVXTextureType::TypeTextureBuffer:
            size.height = std::min<uint64_t>(size.height, 1);
            size.depth = std::min<uint64_t>(size.depth, 1);
            break;
        default: size.depth = 1; break;
    }
}

}  // namespace ZVK

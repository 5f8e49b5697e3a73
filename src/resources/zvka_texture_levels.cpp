// Where a texture's levels, layers and planes lie. No state word carries these offsets: the hardware derives the same
// ones from the size of level 0, so every rounding here is the hardware's.
#include <nuvra/sarvel.h>

#include "hardware/zvka_interchange_geometry.h"
#include "hardware/zvka_pixel_format_set.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture_core.h"
#include "resources/zvka_texture_page_tiles.h"

namespace ZVK {
namespace {

constexpr uint64_t kPageTableEntryBytes = 8;
constexpr uint64_t kPageTableEntryMultiple = 256;

// A level's share of level 0's tiles. It may count a tile more than the level's own size would need.
uint32_t tilesOfLevel(uint32_t across, uint32_t down, uint32_t level) {
    // The product is shifted as a whole, which is where the extra tile comes from. For 5 x 3
    // tiles, level 1 has 15 >> 2 = 3, plus 3 >> 1 = 1 for the odd column, 5 >> 1 = 2 for the odd
    // row and 1 for their corner. That makes 7, where the level's own 3 x 2 tiles would be 6.
    const bool hasOddColumn = (across & lowBits(level)) != 0;
    const bool hasOddRow = (down & lowBits(level)) != 0;
    return (across * down >> 2 * level) + (hasOddColumn ? down >> level : 0) + (hasOddRow ? across >> level : 0) +
           (hasOddColumn && hasOddRow);
}

// The result is unsigned, so it wraps if `to` lies below `from`. Adding it to a 64-bit address
// still lands on the right byte.
uint64_t distance(const void* from, const void* to) {
    return reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from);
}

}  // namespace

// Levels

// Every lossy footprint halves a level of the GPU's own orders.
bool Texture::isLevelLossy(uint32_t level) const {
    return compressionSettings.isLossy() && level < compressedLevelCount();
}

std::optional<TileShape> Texture::tileShapeOfLevel(uint32_t level, uint32_t plane) const {
    return tileShapeOfElement(elementBytes(plane), isLevelLossy(level));
}

BlockDimensions Texture::tiledLevelBlocks(uint32_t level) const {
    // Block-compressed levels round up when halved and others round down: 5 blocks at level 1
    // become (5 + 1) >> 1 = 3, but 5 uncompressed pixels become 2.
    const uint32_t rounding = format->isBlockCompressed() ? low32(lowBits(level)) : 0;
    return {sizeAtLevel(widthInBlocks() + rounding, level), sizeAtLevel(heightInBlocks() + rounding, level)};
}

// A level stays tiled only while it fills at least one tile in both directions, judged by plane 0.
// Smaller levels fall back to the twiddled order.
bool Texture::isLevelTiled(uint32_t level) const {
    if (!isTiled()) return false;
    const TileShape tile = tileShapeOfLevel(level, 0).value_or(TileShape{});
    const BlockDimensions blocks = tiledLevelBlocks(level);
    return blocks.width >= tile.width() && blocks.height >= tile.height();
}

// `blocks` is the size of level `first`.
uint64_t Texture::sumLevelSizesTwiddled(BlockDimensions blocks, uint32_t plane, uint32_t first, uint32_t end) const {
    // All levels are sized from the first one padded to powers of two, so a 5 x 3 level counts as
    // 8 x 4.
    const TileShape padded = TileShape::covering(blocks.width, blocks.height);
    uint64_t alignment = isSparse() ? sparsePageSize : kLevelAlignment;
    uint64_t sum = 0;
    for (uint32_t level = first; level < end; ++level) {
        const uint64_t bytes = twiddledLevelBytes(padded, level - first, elementBytes(plane)) >> isLevelLossy(level);
        // The smaller alignment stays for the rest of the loop. Only levels of at least a page
        // start on pages of their own; the ones after them are packed together.
        if (bytes < alignment) alignment = kLevelAlignment;  // the mip tail shares its pages
        sum += alignUp(bytes, alignment);
    }
    return sum;
}

uint64_t Texture::sumLevelSizesTiled(uint32_t plane, uint32_t count) const {
    uint64_t sum = 0;
    for (uint32_t level = 0; level < count; ++level) {
        const std::optional<TileShape> tile = tileShapeOfLevel(level, plane);
        const BlockDimensions blocks = tiledLevelBlocks(level);
        // The first level too small for a tile ends the tiled part. It and all levels after it are
        // summed as a twiddled chain that starts from this level's size, not from level 0's.
        if (!tile || blocks.width < tile->width() || blocks.height < tile->height()) {
            return sum + sumLevelSizesTwiddled(blocks, plane, level, count);
        }
        // Level 0 is counted again in this level's tile shape, because the shape differs between
        // lossy levels and the later ones that are not.
        const uint32_t tiles =
            tilesOfLevel(tile->tilesAcross(widthInBlocks()), tile->tilesDown(heightInBlocks()), level);
        sum += uint64_t{tiles} * kTileBytes;
    }
    return sum;
}

// An offset is the sum of the levels before it, so asking for level `mipChainLength` gives the
// size of the whole chain; getMipmapSize relies on that. Only the Memory view of a sparse NPOT
// texture takes its offsets from the page tile records.
uint64_t Texture::getLevelOffset(AddressingView view, uint32_t level, uint32_t plane) const {
    if (sparseNPOT && view == AddressingView::Memory) return pageTiledLevelOffset(sparseNPOTRecords[plane], level);
    if (isTiled()) return sumLevelSizesTiled(plane, level);
    return sumLevelSizesTwiddled({widthInBlocks(), heightInBlocks()}, plane, 0, level);
}

uint64_t Texture::getLevelSize(uint32_t level) const {
    constexpr AddressingView kView = AddressingView::GPU;
    if (isStrided()) return getPlaneSize(kView, 0, false);
    // The last level ends where the mip chain does, so its size includes the padding that
    // getMipmapSize adds between layers.
    const uint64_t end = level + 1 < mipChainLength ? getLevelOffset(kView, level + 1) : getMipmapSize(kView);
    return end - getLevelOffset(kView, level);
}

// Tells which levels are addressed as if level 0 were padded to powers of two: in the tiled order
// the block-compressed levels too small for a tile, in the twiddled order those of ASTC textures.
bool Texture::addressesPaddedLevel(uint32_t level) const {
    return isTiled() ? format->isBlockCompressed() && !isLevelTiled(level) : isTwiddled() && isASTC;
}

uint32_t Texture::getAddressingBaseLevelWidthInBlocks(uint32_t level) const {
    // Padding comes before halving: a level 0 of 5 blocks pads to 8, so level 1 is addressed as 4
    // blocks wide.
    return addressesPaddedLevel(level) ? sizeAtLevel(std::bit_ceil(widthInBlocks()), level) : widthInBlocks(level);
}

uint32_t Texture::getAddressingBaseLevelHeightInBlocks(uint32_t level) const {
    return addressesPaddedLevel(level) ? sizeAtLevel(std::bit_ceil(heightInBlocks()), level) : heightInBlocks(level);
}

// Layers

bool Texture::isLayered() const { return isArray() || (hasLayers() && arrayKind == TextureArrayKind::Plain); }

// Gives the step from one mip chain to the next, not just the bytes the levels fill. Strided
// textures get 0, so their callers must size them by rows or interchange tiles.
uint64_t Texture::getMipmapSize(AddressingView view, uint32_t plane) const {
    if (isStrided()) return 0;
    uint64_t bytes = getLevelOffset(view, mipChainLength, plane);
    if (sparseNPOT) {
        bytes = roundUp(bytes, surfaceAlignment);
        // The Memory view stops at the surface alignment, while the GPU's view may still round up
        // for layers, so the two views can step by different amounts.
        if (view == AddressingView::Memory) return bytes;
    }
    if (!isLayered()) return bytes;
    // Chains that reach the large alignment are spaced by it, except in the textures that hold
    // compression metadata. getBaseAlignment makes the matching choice for the start of the
    // texture.
    const bool isLarge = bytes >= kLargeLayerAlignment && metadataType != eZVKTextureMetadataType::CompressionMetadata;
    return alignUp(bytes, isLarge ? kLargeLayerAlignment : kLevelAlignment);
}

// Rounding each chain to whole pages keeps two layers or faces from sharing a page.
uint64_t Texture::inWholePages(uint64_t bytes) const { return isSparse() ? roundUp(bytes, sparsePageSize) : bytes; }

// The page table of one mip chain.
uint64_t Texture::pageTableBytes(uint32_t plane) const {
    const uint64_t pages = divideRoundingUp(getMipmapSize(AddressingView::GPU, plane), sparsePageSize);
    // The entry count is rounded up before it is turned into bytes: 300 pages take 512 entries, or
    // 4096 bytes, and a single page still takes 2048.
    return alignUp(pages, kPageTableEntryMultiple) * kPageTableEntryBytes;
}

// Linear images have no mip chain to size a layer by, a cube's faces no more than an array's layers: each takes its
// rows, as the pixel back-end steps from one to the next.
uint64_t Texture::layerSize(AddressingView view, uint32_t plane) const {
    if (isLinear()) return alignUp(height * getStride(view, plane), kLevelAlignment) * faceCount();
    return inWholePages(getMipmapSize(view, plane)) * faceCount();
}

// Rows

Texture::InterchangePlane Texture::interchangePlane(uint32_t plane) const {
    // A surface's own counts come before computed ones, since its memory is already laid out.
    // Plane 0 of this texture is plane `surfacePlane` of the surface, hence the sum in each call.
    if (surface) {
        return {SarvelGetWidthInCompressedTilesOfPlane(surface, surfacePlane + plane),
                SarvelGetHeightInCompressedTilesOfPlane(surface, surfacePlane + plane),
                SarvelGetBytesPerTileDataOfPlane(surface, surfacePlane + plane)};
    }
    const auto info = InterchangeTiledMemory::getPlaneInfo(plane, pixelFormat, format->bytesPerElement);
    const size_t footprint = toUnderlying(compressionSettings.footprintOfPlane(plane));
    const BlockDimensions size = planeSizeInPixels(*format, plane, {width, height});
    // Partly filled tiles count as whole ones: 100 pixels take four 32-wide tiles. A footprint
    // with no entry in the table uses the first entry's tile size.
    return {divideRoundingUp(size.width, info.tileWidth), divideRoundingUp(size.height, info.tileHeight),
            info.tileBytes[footprint < std::size(info.tileBytes) ? footprint : 0]};
}

uint64_t Texture::linearStride(AddressingView view, uint32_t plane) const {
    if (surface) return SarvelGetBytesPerRowOfPlane(surface, surfacePlane + plane);
    if (isLinearPlanesFormat(pixelFormat)) {
        return alignUp(uint64_t{width} * format->planeBytesPerElement[plane], kImageAddressUnit);
    }
    if (isTextureBuffer() && view == AddressingView::GPU) {
        // The GPU's rows of a texture buffer are capped at a fixed number of elements while the
        // Memory view keeps the full row, so strides of the two views must not be mixed.
        return std::min(bytesPerRow, uint64_t{format->bytesPerElement} * kTextureBufferRowElements);
    }
    return bytesPerRow;
}

// In the interchange order the stride is one row of tiles, not of pixels. Twiddled and tiled
// textures have no stride and give 0.
uint64_t Texture::getStride(AddressingView view, uint32_t plane) const {
    if (isLinear()) return linearStride(view, plane);
    if (!isInterchange()) return 0;
    const InterchangePlane tiles = interchangePlane(plane);
    return tiles.tilesAcross * tiles.tileBytes;
}

// The unit depends on the order: whole tiles for interchange, kImageAddressUnit bytes otherwise.
// That division truncates, so a linear stride has to be a multiple of the unit.
uint32_t Texture::getHardwareStride(uint32_t plane) const {
    if (isInterchange()) return low32(interchangePlane(plane).tilesAcross);
    return low32(getStride(AddressingView::GPU, plane) / kImageAddressUnit);
}

// Planes

// The texture ends with its last pixel, not with the pitch of its last row.
uint64_t Texture::linearPlaneSize(AddressingView view, uint32_t plane) const {
    const uint64_t rows = surface                              ? SarvelGetHeightOfPlane(surface, surfacePlane + plane)
                          : format->halvesHeightOfPlane(plane) ? height / 2
                                                               : height;
    const uint64_t stride = linearStride(view, plane);
    if (plane + 1 < format->planeCount) return rows * stride;
    // Only the last plane is cut short; earlier ones keep full rows because another plane follows.
    // Four rows with a stride of 256, 50 pixels wide at 4 bytes each, take 1024 - 256 + 200 = 968
    // bytes.
    return rows * stride - stride + uint64_t{width} * format->planeBytesPerElement[plane];
}

uint64_t Texture::interchangePlaneSize(uint32_t plane) const {
    const InterchangePlane tiles = interchangePlane(plane);
    return tiles.tilesAcross * tiles.tilesDown * tiles.tileBytes;
}

// A surface in compressed tiles holds one slice of the plane: arrays and cubes on it have no mip chain of their own
// to count layers of (its size is 0), and counting them would put the headers on the data.
uint64_t Texture::planeDataSize(AddressingView view, uint32_t plane) const {
    // The first case that fits decides, so the order matters. This tier is sized by its page
    // tables, one for each slice or depth slice, and not by its texels.
    if (sparseTier == SparseTier::PageTable) return (is3D() ? depth : getNumSlices()) * pageTableBytes(0);
    if (surface && isInterchange()) return interchangePlaneSize(plane);
    // Arrays come before cubes because a cube array is both, and layerSize already counts the
    // faces. Linear arrays and cubes must also leave here, before the linear case, which sizes a
    // single image.
    if (isArray()) return arrayLength * layerSize(view, plane);
    if (isCube()) return layerSize(view, plane);
    if (isLinear()) return linearPlaneSize(view, plane);
    if (isInterchange()) return interchangePlaneSize(plane);
    return is3D() ? depth * layerSize(view, plane) : getMipmapSize(view, plane);
}

uint64_t Texture::getPlaneSize(AddressingView view, uint32_t plane, bool includeMetadata) const {
    uint64_t bytes = planeDataSize(view, plane);
    if (compressionMetadata) {
        const auto& metadataPlanes = compressionMetadata->metadataPlanes;
        // The headers follow the data at their own alignment. Without metadata the result is
        // therefore the distance from a plane's data to its headers, which getMetadataDistance
        // returns.
        bytes = alignUp(bytes, metadataPlanes[0].getBaseAlignment());
        if (!includeMetadata) return bytes;
        bytes += metadataPlanes[plane].totalSize;
    }
    // Every plane but the last is padded so that the next one starts on the surface alignment.
    return plane + 1 < format->planeCount ? roundUp(bytes, surfaceAlignment) : bytes;
}

uint64_t Texture::getBaseAlignment() const {
    if (metadataType == eZVKTextureMetadataType::CompressionMetadata) return kLevelAlignment;
    if (sparseNPOT) return surfaceAlignment;
    if (isSparse()) return sparsePageSize;
    if (isLinear()) return dimension == TextureDimension::Two && isArray() ? kLevelAlignment : kImageAddressUnit;
    // Layers are spaced by the large alignment only if a chain reaches it, and the first layer has
    // to start on the same boundary for the others to keep it.
    const bool hasLargeLayers = isLayered() && getMipmapSize(AddressingView::GPU) >= kLargeLayerAlignment;
    return hasLargeLayers ? kLargeLayerAlignment : kLevelAlignment;
}

// Addresses

bool Texture::hasSlicedSurface() const { return surface && SarvelGetSliceCount(surface) > 1; }

uint64_t Texture::getMetadataDistance(AddressingView view, uint32_t plane) const {
    if (!hasSlicedSurface()) return getPlaneSize(view, plane, false);
    return distance(
        SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(surface, surfaceSlice, surfacePlane + plane),
        SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(surface, surfaceSlice, surfacePlane + plane));
}

// Each slice of a surface keeps its headers beside its data, as far from the first slice's as the surface says: the
// headers' own layout knows nothing of that (with 32-wide tiles it has a single layer).
uint64_t Texture::getMetadataGPUVirtualAddress(uint32_t slice, uint32_t level, uint32_t depthSlice,
                                               uint32_t plane) const {
    const Texture& headers = compressionMetadata->metadataPlanes[plane];
    if (!hasSlicedSurface()) return headers.getGPUVirtualAddress(slice, level, depthSlice);
    const auto headersOf = [this, plane](uint32_t ofSlice) {
        return SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(surface, ofSlice, surfacePlane + plane);
    };
    // Both ends are shifted by `surfaceSlice`, the surface's slice that holds this texture's slice
    // 0. With `surfaceSlice` 3, slice 2 adds the distance from the headers of slice 3 to those of
    // slice 5.
    return headers.getGPUVirtualAddress(0, level, depthSlice) +
           distance(headersOf(surfaceSlice), headersOf(surfaceSlice + slice));
}

uint64_t Texture::surfaceImageOffset(uint32_t slice, uint32_t plane) const {
    const auto start = [this](uint32_t ofSlice, uint32_t ofPlane) -> const void* {
        // A surface with a single slice is asked for plane addresses only, so `slice` has no
        // effect on the offset there.
        if (!hasSlicedSurface()) return SarvelGetBaseAddressOfPlane(surface, ofPlane);
        return SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(surface, ofSlice, ofPlane);
    };
    return distance(start(surfaceSlice, surfacePlane), start(surfaceSlice + slice, surfacePlane + plane));
}

// Adds three parts: the start of the plane, the mip chains of the slices before this one, and the
// levels before this one. A surface that fixes the layout replaces all three.
uint64_t Texture::getImageOffset(AddressingView view, uint32_t slice, uint32_t level, uint32_t plane) const {
    if (isLaidOutBySurface()) return surfaceImageOffset(slice, plane);

    uint64_t offset = plane == 0 ? 0 : view == AddressingView::GPU ? planeOffset : planeOffsetView1;
    // Slices of a cube array count faces, so slice 8 lies eight chains in, at face 2 of the second
    // cube. layerSize covers a whole cube, hence the division by the face count. Outside arrays
    // only the face within one cube counts.
    if (const uint32_t chains = isArray() ? slice : slice % faceCount(); chains != 0) {
        offset += chains *
                  (sparseTier == SparseTier::PageTable ? pageTableBytes(plane) : layerSize(view, plane) / faceCount());
    }
    return offset + getLevelOffset(view, level, plane);
}

// In memory depth slices follow each other directly. The GPU's view steps by one page table, or by
// a chain plus its padding.
uint64_t Texture::depthSliceStep(AddressingView view, uint32_t plane) const {
    if (view == AddressingView::Memory) return getMipmapSize(view, plane);
    if (sparseTier == SparseTier::PageTable) return pageTableBytes(plane);
    return getMipmapSize(view, plane) + depthSlicePadding;
}

uint64_t Texture::getGPUVirtualAddress(uint32_t slice, uint32_t level, uint32_t depthSlice, uint32_t plane) const {
    const uint64_t address = gpuAddress + getImageOffset(AddressingView::GPU, slice, level, plane);
    // `depthSlice` moves the address only in 3D textures whose layout no surface fixes; elsewhere
    // it is ignored.
    if (!is3D() || depthSlice == 0 || isLaidOutBySurface()) return address;
    return address + depthSlice * depthSliceStep(AddressingView::GPU, plane);
}

// Uses the Memory view, whose offsets can differ from the GPU's, so this pointer can't be derived
// from a GPU address. It is null when the texture has no CPU address.
uint8_t* Texture::getCPUPtr(uint32_t slice, uint32_t level, uint32_t plane) const {
    return cpuAddress ? cpuAddress + getImageOffset(AddressingView::Memory, slice, level, plane) : nullptr;
}

}  // namespace ZVK

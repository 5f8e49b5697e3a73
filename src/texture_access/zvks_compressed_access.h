// CPU writes and reads of regions of compressed levels. The texture validates the region and locks its surface.
#pragma once

#include "codec_regions/zvks_macroblock_walk.h"
#include "texture_access/zvks_compressed_route.h"

namespace ZVK {

// One compressed level of a texture, as far as region access needs to know it.
struct CompressedLevel {
    CompressedFormat format;
    eZVKTextureFormatComponentType componentType{};
    uint32_t width = 0, height = 0;  // pixels

    const zvksTwiddledBlockInfo* blockInfo = nullptr;  // twiddled order: null unless the texture is page-tiled
    bool isTiled = false;                              // tiled order: whether this level is cut into tiles
    uint64_t stride = 0;                               // interchange order: between rows of macroblocks

    uint32_t cacheMode = 0;  // of the shared surface, 0 without one
    const Platform::SerialQueue& partialMacroblockQueue;
};

struct CompressedSlices {
    SliceRange range;
    size_t metadataSliceStride = 0;
};

// All four return false, with a failure line and no memory touched, when the texture has no route or its layout
// cannot hold its macroblocks. The planes are the level's, in depth slice 0 for a box.
bool writeCompressedRegion2D(const CompressedLevel&, CompressedPlanes<CopyDirection::Store>, const Region2D&,
                             LinearRows<CopyDirection::Store>);
bool readCompressedRegion2D(const CompressedLevel&, CompressedPlanes<CopyDirection::Load>, const Region2D&,
                            LinearRows<CopyDirection::Load>);

bool writeCompressedRegion3D(const CompressedLevel&, CompressedPlanes<CopyDirection::Store>, const Region2D&,
                             const CompressedSlices&, LinearRows<CopyDirection::Store>);
bool readCompressedRegion3D(const CompressedLevel&, CompressedPlanes<CopyDirection::Load>, const Region2D&,
                            const CompressedSlices&, LinearRows<CopyDirection::Load>);

}  // namespace ZVK

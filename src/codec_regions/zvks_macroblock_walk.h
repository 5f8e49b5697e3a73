// The walk over the macroblocks that a region touches, one for every codec instance and memory order.
#pragma once

#include "codec_regions/zvks_macroblock_placement.h"
#include "support/zvks_region.h"

namespace Platform {
class SerialQueue;
}

namespace ZVK {

// The two planes of one level of one slice.
template <CopyDirection Direction>
struct CompressedPlanes {
    TexturePointer<Direction> data = nullptr;
    TexturePointer<Direction> metadata = nullptr;
};

// Whether a shared surface with this cache mode has its slots coded in a copy on the stack, which spares its memory
// the codec's many small accesses. A texture without a surface has mode 0.
bool stagesMacroblocks(uint32_t cacheMode);

// What stays the same for all the macroblocks of a call.
struct MacroblockAccess {
    const OrvaneCompressionGen2::MacroblockCodec& codec;
    MacroblockPlacement placement;
    eZVKTextureFormatComponentType componentType;
    bool staged;
    // The device's. A macroblock that the region covers only in part is handled on it, since another thread may be
    // working on the rest. The others are coded on the calling thread.
    const Platform::SerialQueue& partialMacroblockQueue;
};

// The region lies inside the level. A write codes every macroblock that it touches anew, so at a lossy footprint the
// pixels beside the region may drift.
void processCompressedRegion2D(const MacroblockAccess&, CompressedPlanes<CopyDirection::Store>, const Region2D&,
                               LinearRows<CopyDirection::Store>);
void processCompressedRegion2D(const MacroblockAccess&, CompressedPlanes<CopyDirection::Load>, const Region2D&,
                               LinearRows<CopyDirection::Load>);

}  // namespace ZVK

// The inner loops of every tiling converter: elements between the client's memory and one Morton space.
#pragma once

#include "support/zvks_region.h"
#include "support/zvks_tiling_geometry.h"

namespace ZVK {

// Copies `region` of the space that starts at `twiddled`. Neither side need be aligned.
template <CopyDirection Direction>
using ElementWalk = void (*)(TexturePointer<Direction> twiddled, MortonSpace, const Region2D& region,
                             LinearRows<Direction>);

// Null unless `elementBytes` is a power of two up to 128.
template <CopyDirection Direction>
ElementWalk<Direction> findElementWalk(uint32_t elementBytes);

inline constexpr uint32_t kPVRTCBlockBytes = 8;

// The client keeps PVRTC blocks in a Morton order of its own, with the row bit first. Copies `part` of the client's
// blocks, which fill `clientShape`.
template <CopyDirection Direction>
void walkPVRTCBlocks(TexturePointer<Direction> twiddled, MortonSpace, const TilePart& part,
                     LinearPointer<Direction> clientBlocks, TileShape clientShape);

}  // namespace ZVK

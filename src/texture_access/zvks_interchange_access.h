// Regions of shared surfaces that are held without compression. Their tiles lie row by row, the 8 x 4 subblocks of
// a tile likewise, and the elements of a subblock in Morton order.
#pragma once

#include "hardware/zvka_interchange_geometry.h"
#include "support/zvks_region.h"

namespace ZVK::InterchangeTiledMemory {

struct Plane {
    MacroblockInfo macroblock{};
    uint64_t tileBytes = 0;     // from one tile to the next, which may be more than its subblocks take
    uint64_t tileRowBytes = 0;  // from one row of tiles to the next
};

// Both copy nothing unless the plane's elements have 1, 2, 4 or 8 bytes and its tiles are made of whole subblocks
// that fit in `tileBytes`.
void read(const uint8_t* texels, const Plane&, const Region2D&, LinearRows<CopyDirection::Load>);
void write(uint8_t* texels, const Plane&, const Region2D&, LinearRows<CopyDirection::Store>);

}  // namespace ZVK::InterchangeTiledMemory

// The compressed tiles of the interchange order, where no shared surface defines them.
#pragma once

#include <nuvra/pixel_format.h>

#include <cstdint>

namespace ZVK::InterchangeTiledMemory {

struct MacroblockInfo {
    uint8_t tileWidth, tileHeight;  // pixels
    uint8_t subblockRowBytes;       // of eight pixels, so also the bits of one
};

// The sizes are indexed by footprint; the first is the raw size, and 0 means that the format has no such footprint.
struct PlaneInfo : MacroblockInfo {
    uint64_t subblockBytes[4];
    uint64_t tileBytes[4];
};

PlaneInfo getPlaneInfo(uint32_t plane, NVXPixelFormat, uint32_t bytesPerElement);

}  // namespace ZVK::InterchangeTiledMemory

// Buffers and regions for the tests of region access.
#pragma once

#include <random>
#include <vector>

#include "support/zvks_region.h"
#include "support/zvks_tiling_geometry.h"

namespace Testing {

using Bytes = std::vector<uint8_t>;

inline Bytes randomBytes(std::mt19937& random, size_t size) {
    Bytes bytes(size);
    uint64_t state = random() | 1;
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>((state *= 0x5851F42D4C957F2D) >> 56);
    return bytes;
}

inline ZVK::Region2D randomRegion(std::mt19937& random, uint32_t width, uint32_t height) {
    const auto below = [&](uint32_t limit) { return static_cast<uint32_t>(random() % limit); };
    const uint32_t x = below(width), y = below(height);
    return {x, y, 1 + below(width - x), 1 + below(height - y)};
}

// A client's memory at its most awkward: an odd address, an odd gap after each row, and nothing after the last.
struct ClientRows {
    ClientRows(std::mt19937& random, const ZVK::Region2D& region, size_t elementBytes)
        : elementBytes(elementBytes),
          bytesPerRow(region.width * elementBytes + 3),
          bytes(randomBytes(random, 1 + region.height * bytesPerRow - 3)) {}

    uint8_t* at(uint32_t column, uint32_t row) { return &bytes[1 + row * bytesPerRow + column * elementBytes]; }
    ZVK::LinearRows<ZVK::CopyDirection::Store> source() const { return {&bytes[1], bytesPerRow}; }
    ZVK::LinearRows<ZVK::CopyDirection::Load> destination() { return {&bytes[1], bytesPerRow}; }

    size_t elementBytes, bytesPerRow;
    Bytes bytes;
};

// Page tiles of one 16 KiB page, as a texture describes them.
inline ZVK::zvksTwiddledBlockInfo pageTilesFor(uint32_t elementBytes, uint8_t widthAlignLog2 = 0) {
    const unsigned areaLog2 = 14 - std::countr_zero(elementBytes);
    return {.pageSize = 16384,
            .pagesPerTile = 1,
            .tileWidthLog2 = static_cast<uint8_t>(areaLog2 / 2),
            .tileHeightLog2 = static_cast<uint8_t>(areaLog2 - areaLog2 / 2),
            .widthAlignLog2 = widthAlignLog2};
}

}  // namespace Testing

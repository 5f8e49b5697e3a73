#pragma once

#include <nuvra/sarvel.h>

// A plane with every default filled in, and where it lies in its slice.
struct SarvelPlaneLayout : SarvelPlaneDescriptor {
    uint64_t widthInTiles = 0, heightInTiles = 0;
    uint64_t dataOffset = 0;
    uint64_t headerOffset = 0;  // 0 unless the plane is compressed
    uint64_t endOffset = 0;     // on a page boundary
};

// Lays out the plane with that index at `offset`. Nothing when it is empty, too large, or its rows are too short.
std::optional<SarvelPlaneLayout> layOutSarvelPlane(const SarvelPlaneDescriptor&, size_t index, uint64_t offset);

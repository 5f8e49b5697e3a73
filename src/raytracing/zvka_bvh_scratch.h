// Where a build's scratch memory goes: the areas that triangle pairing uses, which the bottom-up and the top-down
// layouts both reserve when the descriptor pairs triangles.
#pragma once

#include <cstdint>
#include <span>

#include "raytracing/zvka_bvh_descriptor.h"

namespace ZVK {

// A range of the scratch memory, from the scratch offset of the build.
struct ScratchArea {
    uint64_t offset = 0, size = 0;
    bool operator==(const ScratchArea&) const = default;
};

struct TrianglePairingAreas {
    static constexpr uint64_t kAlignment = 64;

    // Not in the scratch memory: a builder buffer of its own, zero-filled on the CPU.
    uint64_t perGeometryWordsBytes = 0;
    ScratchArea a;              // 16 bytes per primitive of the largest geometry
    ScratchArea b;              // 36 bytes per primitive of the largest geometry
    ScratchArea c;              // 8 bytes per primitive of the descriptor
    ScratchArea d;              // 8 bytes per geometry
    ScratchArea pairedIndices;  // the descriptor's paired-index size
    ScratchArea e;              // 4 bytes per primitive of the largest geometry
    uint64_t end = 0;           // the first byte after the areas

    bool operator==(const TrianglePairingAreas&) const = default;
};

// Lays the areas out from `start`, each on a 64-byte boundary.
TrianglePairingAreas layOutTrianglePairing(const BVHDescriptor&, uint64_t start);

}  // namespace ZVK

// Single-precision values at the edges of the half-precision range, with the half each narrows to.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace Testing {

struct HalfNarrowing {
    float value;
    uint16_t half;
};

// Rounded to the nearest, ties to even: the largest finite half and the tie above it, the smallest subnormal and the
// tie below it, the largest subnormal and the tie that carries it into the normals, both zeros, both infinities, and
// NaNs, which stay quiet with what of their payload fits.
inline const HalfNarrowing kHalfNarrowingEdges[] = {
    {65504.0f, 0x7BFF},
    {65519.99f, 0x7BFF},
    {65520.0f, 0x7C00},
    {1e30f, 0x7C00},
    {-1e30f, 0xFC00},
    {INFINITY, 0x7C00},
    {-INFINITY, 0xFC00},
    {0.0f, 0x0000},
    {-0.0f, 0x8000},
    {0x1p-25f, 0x0000},
    {0x1.8p-25f, 0x0001},
    {0x1.0p-24f, 0x0001},
    {0x1.8p-24f, 0x0002},
    {0x1.ff8p-15f, 0x03FF},
    {0x1.ffcp-15f, 0x0400},
    {1e-30f, 0x0000},
    {-1e-30f, 0x8000},
    {std::bit_cast<float>(0x7FE02000u), 0x7F01},
    {std::bit_cast<float>(0x7F800001u), 0x7E00},  // its payload lies below what a half keeps
    {std::bit_cast<float>(0xFFC00000u), 0xFE00},
};

}  // namespace Testing

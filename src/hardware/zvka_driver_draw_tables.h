// The tables from which the driver's own vertex and fragment programs take their arguments. An encoder fills them, and
// the variants name their words by position. Members named `...Region` take addresses inside the gathered block, just
// before the gather.
#pragma once

#include <array>
#include <cstdint>

#include "hardware/zvka_tile_program_tables.h"

namespace ZVK {

struct BlitFragmentArgumentTable {
    TextureStateWords image{};
    TextureStateWords pixelBackEnd{};  // of the levels that a downsample writes
    uint64_t sampler = 0;
    uint64_t sourceAddress = 0;
    std::array<uint64_t, 3> padding{};
    uint64_t firstImageRegion = 0;
    uint64_t secondImageRegion = 0;
    uint64_t samplerRegion = 0;
};
static_assert(sizeof(BlitFragmentArgumentTable) == 112);

struct BlitFragmentDriverTable {
    std::array<uint32_t, 6> copyArguments{};  // each kind of copy gives them its own meaning
    // Of a downsample.
    uint32_t baseLevel = 0;
    uint32_t firstWrittenLevel = 0;  // counted from `baseLevel`
    std::array<uint32_t, 2> firstWrittenSize{};
    uint32_t furtherLevelCount = 0;
    uint32_t zero = 0;
    uint32_t sliceCount = 0;
    uint32_t padding = 0;
    uint64_t uniformRegion = 0;
};
static_assert(sizeof(BlitFragmentDriverTable) == 64);

struct BlitVertexArgumentTable {
    TextureStateWords image{};
    uint64_t sampler = 0;
    std::array<uint64_t, 2> padding{};
    uint64_t firstImageRegion = 0;
    uint64_t samplerRegion = 0;
};
static_assert(sizeof(BlitVertexArgumentTable) == 64);

struct BlitVertexDriverTable {
    uint64_t sourceAddress = 0;
    uint64_t destinationAddress = 0;
    uint64_t uniformRegion = 0;
    // Of a copy from a texture.
    uint32_t sourceOrigin = 0;  // x in the low half
    uint32_t rowPitch = 0;      // in elements
    uint32_t sourceSlice = 0;
    // Of a copy or reset of indirect commands.
    uint32_t sourceIndex = 0;
    uint32_t destinationIndex = 0;
    uint32_t padding = 0;
};
static_assert(sizeof(BlitVertexDriverTable) == 48);

struct BlitFastClearVertexArgumentTable {
    std::array<uint64_t, 4> buffers{};  // by slot
};

struct BlitVertexFastClearDriverTable {
    uint64_t uniformRegion = 0;
};

struct TileDispatchVertexArgumentTable {
    uint64_t unused = 0;
};

// The one or two rectangles of tiles that a dispatch covers.
struct TileDispatchRegions {
    template <class T>
    using PerRegion = std::array<T, 2>;

    PerRegion<float> extentX{};  // an indirect dispatch puts the address of a table like this one here
    PerRegion<float> extentY{};
    PerRegion<uint32_t> tileCountX{};
    PerRegion<uint32_t> tileCountY{};
    PerRegion<uint32_t> firstColumn{};
    PerRegion<uint32_t> firstRow{};
};
static_assert(sizeof(TileDispatchRegions) == 48);

struct TileDispatchVertexDriverTable {
    float tileWidth = 0;
    float tileHeight = 0;
    TileDispatchRegions regions;
    uint32_t renderTargetArrayIndex = 0;
    uint32_t spareWord = 0;  // programs may ask for it; no dispatch sets it
    uint64_t uniformRegion = 0;
};
static_assert(sizeof(TileDispatchVertexDriverTable) == 72);

// It is the program's driver table too.
struct ClearVisibilityArgumentTable {
    uint64_t visibilityResultAddress = 0;
    uint64_t padding = 0;
    uint64_t uniformRegion = 0;
};

// Every buffer of the program is this one.
struct PassthroughVertexArgumentTable {
    uint64_t verticesAddress = 0;
};

}  // namespace ZVK

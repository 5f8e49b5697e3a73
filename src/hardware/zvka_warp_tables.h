// The tables of a rasterization rate map, along one axis: the screen is cut into physical tiles of 32 pixels, and
// within each the two coordinates are linear in one another.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "support/zvks_bits.h"

namespace ZVK {

constexpr uint32_t kWarpTileSize = 32;
constexpr uint32_t kMaxWarpTiles = 512;
constexpr uint32_t kMaxWarpLayers = 2;

// For each physical tile.
struct GpuFunctionLutEntry {
    static constexpr BitField<0, 24> kOffset{};  // signed, in 1/256 pixel

    uint32_t scale;  // physical pixels for 2^24 screen pixels, less one
    uint32_t offset;
};

// For each screen tile: the last edge at or before its start, and the half pixels to the next two (0 for none inside).
struct GpuTileLutEntry {
    static constexpr BitField<0, 10> kIndex{};
    static constexpr BitField<16, 6> kFirstDistance{};
    static constexpr BitField<24, 6> kSecondDistance{};
};

// What the GPU reads, 256-byte aligned. Edge tables count the tiles' midpoints as edges too.
struct WarpGPUTables {
    using FunctionTable = std::array<GpuFunctionLutEntry, kMaxWarpTiles>;
    using TileTable = std::array<uint32_t, kMaxWarpTiles>;

    std::array<FunctionTable, kMaxWarpLayers> horizontalFunctions;
    FunctionTable verticalFunctions;
    std::array<TileTable, kMaxWarpLayers> horizontalEdges;
    TileTable verticalEdges;
    std::array<TileTable, kMaxWarpLayers> horizontalTiles;
    TileTable verticalTiles;
};
static_assert(sizeof(WarpGPUTables) == 0x6000);

// By physical tile.
struct ScreenFromPhysicalTable {
    struct Entry {
        float scale, offset;
    };

    float map(float physical, uint32_t tileCount) const;

    std::array<Entry, kMaxWarpTiles + 1> entries;
};

// By screen tile.
struct PhysicalFromScreenTable {
    static constexpr BitField<0, 8> kSplit{};    // half pixels from the tile's start to where the next entry holds
    static constexpr BitField<8, 24> kOffset{};  // signed, in 1/256 pixel
    static constexpr uint32_t kNoSplit = 255;

    struct Entry {
        float scale;
        uint32_t packed;
    };

    float map(float screen, uint32_t tileCount) const;

    std::array<Entry, kMaxWarpTiles + 1> entries;
};

// What shaders read, and the CPU converts with.
struct WarpParameters {
    std::array<ScreenFromPhysicalTable, kMaxWarpLayers> screenX;
    std::array<PhysicalFromScreenTable, kMaxWarpLayers> physicalX;
    ScreenFromPhysicalTable screenY;
    PhysicalFromScreenTable physicalY;
};
static_assert(sizeof(WarpParameters) == 24624);

struct WarpAxisTables {
    WarpGPUTables::FunctionTable& functions;
    WarpGPUTables::TileTable& edges;
    WarpGPUTables::TileTable& tiles;
    ScreenFromPhysicalTable& screen;
    PhysicalFromScreenTable& physical;
};

// `factors` holds screen pixels per physical pixel for 1 to 512 tiles, and `screenTiles` is at most 512.
// Gives the smallest number of physical pixels per screen pixel, at most 1.
double buildGPULUTs(std::span<const double> factors, uint32_t screenTiles, const WarpAxisTables&);

}  // namespace ZVK

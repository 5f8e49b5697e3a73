/*
 * Turns one axis's factors, one for each physical tile, into fixed-point tables for the GPU and
 * float tables for the CPU. `buildGPULUTs` gives each physical tile a linear function and finds
 * which of them holds at the start of each screen tile. The CPU tables are decoded from the
 * rounded GPU entries, so both sides work with the same numbers, and the two `map` methods
 * evaluate them in opposite directions.
 */
#include "hardware/zvka_warp_tables.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ZVK {
namespace {

constexpr double kScaleOne = 1 << 24;
constexpr double kOffsetOne = 256;

uint32_t tileAt(float coordinate, uint32_t tileCount) {
    // The negated test also catches NaN, and the zero check keeps `tileCount - 1` from wrapping.
    if (!(coordinate > 0) || tileCount == 0) return 0;
    return static_cast<uint32_t>(std::min(coordinate / kWarpTileSize, static_cast<float>(tileCount - 1)));
}

// Within a tile, physical = screen / factor + offset. The scale is stored less one: factor 2 gives
// 8388608, stored as 8388607, and readers add the one back.
GpuFunctionLutEntry functionEntry(size_t tile, double screenStart, double factor) {
    const double offset = static_cast<double>(kWarpTileSize * tile) - screenStart / factor;
    return {static_cast<uint32_t>(kScaleOne / factor + 0.5 - 1),
            GpuFunctionLutEntry::kOffset(std::llround(kOffsetOne * offset))};
}

// One entry for each screen tile, and one for the end of the screen.
std::vector<uint32_t> locateScreenTiles(std::span<const double> edges, uint32_t screenTiles) {
    std::vector<uint32_t> entries;
    // Carried over from tile to tile, which works because the edges ascend.
    size_t index = 0;
    for (uint32_t tile = 0; tile <= screenTiles; ++tile) {
        const double start = kWarpTileSize * tile;
        while (index + 1 < edges.size() && edges[index + 1] <= start) ++index;
        // Distance from the tile's start in half pixels, so an edge 10.5 pixels in gives 21. An
        // edge outside this tile gives 0.
        const auto halfPixelsTo = [&](size_t edge) {
            const bool isInside = edge < edges.size() && edges[edge] - start < kWarpTileSize;
            return isInside ? std::lround(2 * (edges[edge] - start)) : 0;
        };
        entries.push_back(GpuTileLutEntry::kIndex(index) | GpuTileLutEntry::kFirstDistance(halfPixelsTo(index + 1)) |
                          GpuTileLutEntry::kSecondDistance(halfPixelsTo(index + 2)));
    }
    return entries;
}

// The GPU's tables have no room for the entry that ends a screen of 512 tiles.
void storeTileEntries(std::span<const uint32_t> entries, WarpGPUTables::TileTable& table) {
    constexpr uint32_t kFields =
        GpuTileLutEntry::kIndex.kMask | GpuTileLutEntry::kFirstDistance.kMask | GpuTileLutEntry::kSecondDistance.kMask;
    // Bits outside the three fields keep what the table already held.
    for (size_t i = 0; i < std::min(entries.size(), table.size()); ++i) table[i] = (table[i] & ~kFields) | entries[i];
}

// Inverts each function, so the scale becomes the factor again. There must be at least one
// function, as the last entry is repeated behind the others.
void fillScreenTable(std::span<const GpuFunctionLutEntry> functions, ScreenFromPhysicalTable& table) {
    for (size_t i = 0; i < functions.size(); ++i) {
        const auto offset = static_cast<double>(signExtend(functions[i].offset, GpuFunctionLutEntry::kOffset.kWidth));
        table.entries[i] = {static_cast<float>(kScaleOne / (functions[i].scale + 1.0)),
                            static_cast<float>(offset / kOffsetOne)};
    }
    table.entries[functions.size()] = table.entries[functions.size() - 1];
}

void fillPhysicalTable(std::span<const GpuFunctionLutEntry> functions, std::span<const uint32_t> tiles,
                       PhysicalFromScreenTable& table) {
    using Table = PhysicalFromScreenTable;
    for (size_t i = 0; i < tiles.size(); ++i) {
        const GpuFunctionLutEntry& function = functions[GpuTileLutEntry::kIndex.get(tiles[i])];
        // A split of 0 would make `map` take the next tile's entry for the whole tile, hence
        // `kNoSplit`.
        const uint32_t split = GpuTileLutEntry::kFirstDistance.get(tiles[i]);
        table.entries[i] = {static_cast<float>((function.scale + 1.0) / kScaleOne),
                            Table::kOffset(function.offset) | Table::kSplit(split ? split : Table::kNoSplit)};
    }
    if (tiles.size() < table.entries.size()) table.entries[tiles.size()] = table.entries[tiles.size() - 1];
}

}  // namespace

float ScreenFromPhysicalTable::map(float physical, uint32_t tileCount) const {
    const Entry& entry = entries[tileAt(physical, tileCount)];
    return entry.scale * (physical - entry.offset);
}

float PhysicalFromScreenTable::map(float screen, uint32_t tileCount) const {
    const uint32_t tile = tileAt(screen, tileCount);
    const float intoTile = screen - static_cast<float>(kWarpTileSize * tile);
    const bool beforeSplit = intoTile < 0.5f * static_cast<float>(kSplit.get(entries[tile].packed));
    // Past the split, the function that holds at the start of the next tile already applies. For
    // the last tile that is the entry for the end of the screen.
    const Entry& entry = entries[beforeSplit ? tile : tile + 1];
    return screen * entry.scale + static_cast<float>(signExtend(kOffset.get(entry.packed), kOffset.kWidth)) / 256;
}

double buildGPULUTs(std::span<const double> factors, uint32_t screenTiles, const WarpAxisTables& tables) {
    std::vector<GpuFunctionLutEntry> functions;
    std::vector<double> starts, edges;
    double start = 0, smallestScale = 1;
    for (const double factor : factors) {
        functions.push_back(functionEntry(functions.size(), start, factor));
        starts.push_back(start);
        // Two edges for each physical tile, its start and its middle, so an index into `edges`
        // counts half tiles.
        edges.insert(edges.end(), {start, start + 0.5 * kWarpTileSize * factor});
        // Truncation keeps each start on a whole screen pixel. The function above must use the
        // start before it advances.
        start += std::trunc(kWarpTileSize * factor);
        smallestScale = std::min(smallestScale, 1 / factor);
    }

    // Located among the starts alone, so each index here names a function, as `fillPhysicalTable`
    // requires.
    const std::vector<uint32_t> tiles = locateScreenTiles(starts, screenTiles);
    std::ranges::copy(functions, tables.functions.begin());
    storeTileEntries(locateScreenTiles(edges, screenTiles), tables.edges);
    storeTileEntries(tiles, tables.tiles);
    fillScreenTable(functions, tables.screen);
    fillPhysicalTable(functions, tiles, tables.physical);
    // At most 1, since the search begins there; factors below 1 do not raise it.
    return smallestScale;
}

}  // namespace ZVK

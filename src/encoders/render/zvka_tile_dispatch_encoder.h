// Draws that run a pixel-stage program once in each tile of a render pass.
#pragma once

#include <nuvra/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/zvka_driver_keys.h"
#include "hardware/zvka_driver_draw_tables.h"

namespace ZVK {

class ContextCommon;
class DriverVertexProgramVariant;
class Framebuffer;
class RenderContext;
class RenderUSCStateLoader;
class SpillInfoGen2;
struct ZVKSpillDesc;

// What a tile dispatch takes from its render encoder, which owns all of it.
struct TileDispatchTarget {
    ContextCommon& common;
    RenderUSCStateLoader& loader;
    Framebuffer& framebuffer;
    SpillInfoGen2& spill;  // of the open command
    uint32_t& primitiveCount;
    // Where a pass that may be merged notes its ISP index blocks, which the merge rebases; null in any other pass.
    std::vector<uint8_t*>* ispIndexBlocks = nullptr;
    // The command's scissor records are one array, which the render encoder keeps whole when it grows; null where no
    // render encoder owns the pool.
    RenderContext* scissorRecords = nullptr;
};

// How a dispatch covers its regions with triangles.
struct TileDispatchShape {
    // Only then is one triangle enough, however many tiles there are.
    uint32_t vertexCount() const { return isFullTile ? 3 : 3 * maxTileCount; }

    bool isFullTile = false;  // the threads of a tile are the tile
    uint32_t maxTileCount = 0;
    TileDispatchVertexProgramKey key;
};

// Covers tiles of a pass with the triangles of the driver's tile-dispatch vertex program, whose tables it holds. Part
// of a render encoder; the emission uses up space that `reserve` has set aside.
class RenderTileDispatchEncoderGen2 {
public:
    // Taken off the extent of a region, so that its last edge falls inside its last tile.
    static constexpr double kEdgeMargin = 1.0 / 256;

    explicit RenderTileDispatchEncoderGen2(const TileDispatchTarget& target) : _target(target) {}

    // The regions are one or two, in pixels; a tile that they touch counts whole. Without an index the dispatch runs
    // for every layer.
    TileDispatchShape setRegions(NVXSize threadsPerTile, std::span<const NVXRegion>,
                                 std::optional<uint32_t> renderTargetIndex);
    // The warped form: the GPU warps the regions in `table`, which lies at `tableAddress`, before it draws.
    TileDispatchShape setIndirectRegions(NVXSize threadsPerTile, std::span<const NVXRegion>,
                                         std::optional<uint32_t> renderTargetIndex, TileDispatchRegions& table,
                                         uint64_t tableAddress);
    // One region over every tile of the framebuffer, each covered whole.
    TileDispatchShape coverFramebuffer();

    // What the pixel program's state load and arguments take of their pools, in bytes.
    struct PixelProgramSpace {
        uint64_t stateLoadBytes, argumentBytes;
    };
    // Room for all that a dispatch writes, each from its pool's write position; without a pixel program its pools are
    // left alone. False when a pool could not grow, or the command holds all the scissor records that it can name:
    // nothing may then be written.
    [[nodiscard]] bool reserve(const DriverVertexProgramVariant&, uint64_t vertexArgumentBytes,
                               std::optional<PixelProgramSpace>);
    // Grows the command's spill buffer for the program at once: a dispatch may be the last work of its command.
    void emitVertexProgram(const DriverVertexProgramVariant&, ZVKSpillDesc& commandSpill);
    // What follows the pixel program's state: the fixed state and the scissor.
    void emitFixedState(const DriverVertexProgramVariant&);
    void encodeAndEmitScissor();
    // Unless the command must be split, when it sets `split` instead. The counter may be null.
    void emitDraw(bool& split, uint32_t* drawCounter, uint32_t vertexCount, uint64_t instanceCount);

    // The most registers that a software store program dispatched through this encoder asked for.
    uint32_t registerHighWater() const { return _registerHighWater; }
    void raiseRegisterHighWater(uint32_t registers) { _registerHighWater = std::max(_registerHighWater, registers); }

    // The render encoder fills the argument table.
    TileDispatchVertexArgumentTable& argumentTable() { return _arguments; }
    const TileDispatchVertexDriverTable& driverTable() const { return _driver; }
    const TileDispatchTarget& target() const { return _target; }

private:
    // The tile size and layer go to the encoder's table, the regions' tiles to `tiles`. The draw covers `tileMargin`
    // more rows and columns of each region than it has.
    TileDispatchShape placeTiles(NVXSize threadsPerTile, std::span<const NVXRegion>,
                                 std::optional<uint32_t> renderTargetIndex, TileDispatchRegions& tiles,
                                 uint64_t tileMargin);

    TileDispatchTarget _target;
    TileDispatchVertexArgumentTable _arguments;
    TileDispatchVertexDriverTable _driver;
    uint32_t _registerHighWater = 0;
    // Where the words of the dispatch being written begin in the vertex stream, from its reservation to its draw.
    uint8_t* _wordsStart = nullptr;
};

}  // namespace ZVK

// The tile stage of a render encoder: what is bound to its tile program, and the dispatches that run it.
#pragma once

#include <nuvra/types.h>

#include <optional>
#include <span>
#include <string_view>

#include "device/core/zvka_mempool_template.h"
#include "encoders/common/zvka_program_emission.h"
#include "encoders/common/zvka_stage_bindings.h"
#include "encoders/common/zvka_state_pool_listing.h"
#include "encoders/render/zvka_software_end_of_tile_dispatch.h"
#include "encoders/render/zvka_tile_dispatch_encoder.h"

class NVXVisibleFunctionTable;

namespace ZVK {

class ArgumentTable;
class RenderPipeline;
class TileProgramVariant;
struct ZVKRenderCommandRec;

// Where a dispatch with warped regions left the table of its regions, which the GPU warps before it draws.
struct TileDispatchIndirectTable {
    uint64_t gpuAddress = 0;
    TileDispatchRegions* table = nullptr;  // null when there was no room
};

// The record of tile parameters that a tile program reads, and the buffer that holds it.
struct TileParameterRecord {
    uint64_t gpuAddress = 0;
    KervoNuvraResource* resource = nullptr;
};

// Part of a render encoder's context, like everything that it borrows.
class RenderTileDispatchContext {
public:
    // Without a table of its own, the tile stage reads the application's bindings from a bound argument table.
    RenderTileDispatchContext(const TileDispatchTarget&, StageBindings::UserTable);
    RenderTileDispatchContext(const RenderTileDispatchContext&) = delete;

    // The pipeline is borrowed while it is bound; null unbinds.
    void setTilePipeline(const RenderPipeline*);
    const TileProgramVariant* variant() const { return _variant; }

    // Both leave `failed` set, and write no draw, when the command must be split first. They encode nothing when the
    // bound program cannot run as many threads as a tile is given. The counter may be null.
    void dispatchThreads(NVXSize threadsPerTile, bool& failed, uint32_t* drawCounter, ZVKRenderCommandRec&,
                         std::span<const NVXRegion>, std::optional<uint32_t> renderTargetIndex);
    TileDispatchIndirectTable dispatchThreadsWithIndirectParameters(NVXSize threadsPerTile, bool& failed,
                                                                    uint32_t* drawCounter, ZVKRenderCommandRec&,
                                                                    std::span<const NVXRegion>,
                                                                    std::optional<uint32_t> renderTargetIndex);
    // Makes all that the bound program reads resident for the open command.
    void bindTilePipelineResources(ZVKRenderCommandRec&);
    void setTileProgramVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t slot);
    // Borrowed, and may be null. Every dispatch gathers the whole table; the next edit then moves its generation on.
    void setArgumentTable(const ArgumentTable*);
    // A tools buffer in one of the driver's slots, which the driver table also keeps by index.
    void setToolsDispatchBuffer(uint64_t address, uint32_t index, std::string_view call = __builtin_FUNCTION());
    // A new command has none of the driver's tables listed.
    void forgetListedResources();
    // As the draws' stages use it: null for the device's own.
    void useFunctionTablePool(Mempool*);

    // What the tile program's arguments are gathered from.
    const ProgramTables& programTables() const { return _tables; }

    RenderTileDispatchEncoderGen2& encoder() { return _encoder; }
    RenderTileDispatchSWEndOfTile& softwareEndOfTile() { return _softwareEndOfTile; }

    TileDriverArgumentTable driver;
    StageBindings bindings;
    // Argument bytes of the command's tile dispatches still to be sized into its tile-memory word, in units of 8
    // bytes; the command's end folds it in and resets it. No dispatch of this driver raises it.
    uint32_t pendingArgumentUnits = 0;

private:
    bool exceedsThreadLimit(NVXSize threadsPerTile) const;
    void emitDispatch(const TileDispatchShape&, ZVKRenderCommandRec&, bool& failed, uint32_t* drawCounter,
                      uint64_t instanceCount);
    bool writeTileParameterRecord();
    void bindStatePools(ZVKRenderCommandRec&);
    void bindFunctionTables();
    void bindBufferResources();
    void bindTextureResources();
    // The group tracker's half of the two above, once the dispatch is in the command: one that a full list sends to
    // the next command reports its memory there alone.
    void trackBoundResources();
    template <class Visit>
    void forEachBoundBuffer(Visit&&);
    bool writesBoundTexture() const;
    ContextCommon& common() const { return _target.common; }

    const TileDispatchTarget _target;
    RenderTileDispatchEncoderGen2 _encoder;
    RenderTileDispatchSWEndOfTile _softwareEndOfTile;
    ProgramTables _tables;
    const ArgumentTable* _argumentTable = nullptr;

    const RenderPipeline* _pipeline = nullptr;
    const TileProgramVariant* _variant = nullptr;
    TileParameterRecord _tileParameters;
    RenderStatePoolChunks _statePoolChunks;
    Mempool* _functionTablePool = nullptr;
    SamplerTableListing _samplerTable;
    std::optional<uint32_t> _listedResidentGeneration;
};

}  // namespace ZVK

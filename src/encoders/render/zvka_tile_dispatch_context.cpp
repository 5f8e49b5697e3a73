/*
 * Encodes tile dispatches as instanced draws in which a driver vertex program covers the regions
 * and the tile program runs in the fragment program's place. Each dispatch first lists and binds
 * what the program reads, then has the encoder turn threads and regions into a shape, and
 * `emitDispatch` writes programs, fixed state and draw. When a pool has no room, `failed` is set,
 * and the caller splits the pass and dispatches again. What the current command already lists is
 * remembered between dispatches, so `forgetListedResources` must run for a fresh command.
 */
#include "encoders/render/zvka_tile_dispatch_context.h"

#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_framebuffer.h"
#include "encoders/compute/zvka_compute_context.h"
#include "encoders/render/zvka_render_context.h"
#include "encoders/render/zvka_render_state_loader.h"
#include "hardware/zvka_render_command.h"
#include "indirect/zvka_argument_table.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_binding_remap.h"
#include "programs/zvka_driver_programs.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "programs/zvka_runtime_state.h"
#include "programs/zvka_tile_variant.h"
#include "resources/zvka_buffer.h"

namespace ZVK {
namespace {

// The record of a dispatch whose program reads its tile parameters, aligned to 4 within the reservation.
constexpr uint64_t kTileParameterRecordBytes = 24, kTileParameterReservation = 27;
constexpr uint64_t kIndirectTableBytes = sizeof(TileDispatchRegions);

// Copied into the record as it stands: 16 bytes of addresses, then 8 bytes of thread counts.
struct TileParameterBytes {
    std::array<uint64_t, 2> parameters;
    std::array<uint32_t, 2> threadsPerTile;
};
static_assert(sizeof(TileParameterBytes) == kTileParameterRecordBytes);

}  // namespace

RenderTileDispatchContext::RenderTileDispatchContext(const TileDispatchTarget& target,
                                                     StageBindings::UserTable userTable)
    : bindings(target.common, driver.common.buffers,
               {ResourceGroupBindingType::TileBuffer, ResourceGroupBindingType::TileTexture}, userTable),
      _target(target),
      _encoder(target),
      _softwareEndOfTile(_encoder),
      _tables(GatherSource::of(driver),
              SelfAddressFields::of(driver.common.buffers, kRenderDriverSlots, driver.common.uniformRegion)) {
    // A fixed-layout user table supplies the gathered words from the start; `writesBoundTexture`
    // likewise asks it before the argument table.
    if (const FixedLayoutUserArgumentTable* user = bindings.userTable()) _tables.setArgumentTable(*user);
}

void RenderTileDispatchContext::setArgumentTable(const ArgumentTable* table) {
    // Compares the pointer only. Changes inside the same table do not pass through here;
    // `emitDispatch` calls `capture` on it for each dispatch that has a tile program.
    if (_argumentTable == table) return;
    _argumentTable = table;
    _tables.setArgumentTable(table);
}

void RenderTileDispatchContext::setToolsDispatchBuffer(uint64_t address, uint32_t index, std::string_view call) {
    bindings.setRawAddress(uint64_t{RenderSlot::kTools} + index, address, call);
    // The table has words for the first two only: the third's would be the threads per tile, which every dispatch
    // stores again before its program runs.
    if (index < driver.toolsDispatchBuffers.size()) driver.toolsDispatchBuffers[index] = address;
}

// Empties the memory of what the command lists. Without this, a new command's first dispatch would
// take the pools and heaps as listed and leave them out. The empty generation differs from every
// heap version, so the heaps are listed again.
void RenderTileDispatchContext::forgetListedResources() {
    _statePoolChunks = {};
    _samplerTable.forget();
    _listedResidentGeneration.reset();
}

// Clears just the two neighbouring function-table entries, so that the other state pools are not
// registered again for a change of this one.
void RenderTileDispatchContext::useFunctionTablePool(Mempool* pool) {
    if (pool == _functionTablePool) return;
    _functionTablePool = pool;
    // The next dispatch binds and lists the tables of the new pool.
    _statePoolChunks[RenderStatePool::kFunctionTables] = _statePoolChunks[RenderStatePool::kFunctionTables + 1] = {};
}

// The pipeline may be null, or have no tile program. A dispatch then still draws, with the vertex
// program and fixed state but no tile program.
void RenderTileDispatchContext::setTilePipeline(const RenderPipeline* pipeline) {
    _pipeline = pipeline;
    _variant = pipeline ? pipeline->tile_variant : nullptr;
}

// Without a tile program there is no limit to exceed. The depth is taken as 1, whatever the size
// says.
bool RenderTileDispatchContext::exceedsThreadLimit(NVXSize threads) const {
    return _variant &&
           threadsIn({threads.width, threads.height, 1}) > _variant->function().maxTotalThreadsPerThreadgroup;
}

// Dispatches

void RenderTileDispatchContext::dispatchThreads(NVXSize threads, bool& failed, uint32_t* drawCounter,
                                                ZVKRenderCommandRec& record, std::span<const NVXRegion> regions,
                                                std::optional<uint32_t> renderTargetIndex) {
    bindTilePipelineResources(record);
    // Must be stored before the dispatch is emitted, because the tile parameter record copies it.
    driver.threadsPerTile = {low32(threads.width), low32(threads.height)};
    // A dispatch over the limit is dropped with `failed` untouched: a split would not make it fit,
    // and the caller would only repeat it.
    if (exceedsThreadLimit(threads)) return;

    const TileDispatchShape shape = _encoder.setRegions(threads, regions, renderTargetIndex);
    // One instance for a chosen render target index, otherwise one for each element of the array:
    // a length of 6 gives 6 instances.
    emitDispatch(shape, record, failed, drawCounter,
                 renderTargetIndex ? 1 : _target.framebuffer.renderTargetArrayLength());
    // A failed dispatch is repeated by the caller after the split, and is tracked when it
    // succeeds.
    if (!failed) trackBoundResources();
    _target.spill.allocateUSCSpillBuffer(record.vertex.spill, common().device.utilityPrograms().utilityAddress);
}

TileDispatchIndirectTable RenderTileDispatchContext::dispatchThreadsWithIndirectParameters(
    NVXSize threads, bool& failed, uint32_t* drawCounter, ZVKRenderCommandRec& record,
    std::span<const NVXRegion> regions, std::optional<uint32_t> renderTargetIndex) {
    bindTilePipelineResources(record);
    driver.threadsPerTile = {low32(threads.width), low32(threads.height)};

    DataBufferAllocator& allocator = _target.common.allocator;
    // Placed before the regions are set, since the encoder needs the table's GPU address to build
    // the shape.
    const BufferView placed = allocator.allocate(Pool::ContextState, kIndirectTableBytes);
    if (!placed.cpuAddress) {
        // The list refused the pool's new buffer: the pass must be split before the table has a place.
        failed = true;
        return {};
    }
    // Filled in a local and then copied, because the allocation is not taken to have the struct's
    // alignment.
    TileDispatchRegions table;
    const TileDispatchShape shape =
        _encoder.setIndirectRegions(threads, regions, renderTargetIndex, table, placed.gpuAddress);
    storeUnaligned(placed.cpuAddress, table);
    // The table is stored by now, so even a dispatch over the limit returns one with its contents,
    // though it draws nothing.
    if (!exceedsThreadLimit(threads)) {
        emitDispatch(shape, record, failed, drawCounter,
                     renderTargetIndex ? 1 : _target.framebuffer.renderTargetArrayLength());
        if (!failed) trackBoundResources();
    }
    // A filled result does not mean that the dispatch was drawn: `failed` may have been set by
    // `emitDispatch` after the table was placed.
    return {placed.gpuAddress, reinterpret_cast<TileDispatchRegions*>(placed.cpuAddress)};
}

void RenderTileDispatchContext::emitDispatch(const TileDispatchShape& shape, ZVKRenderCommandRec& record, bool& failed,
                                             uint32_t* drawCounter, uint64_t instanceCount) {
    ContextCommon& common = _target.common;
    const DriverVertexProgramVariant& vertex =
        common.device.driverPrograms().findOrCreateTileDispatchVertexProgram(shape.key);
    // Listed before the reservation and before any program is written.
    listProgramResources(common, vertex.stateLoad());

    const EmittedProgram vertexProgram = vertex;
    // Stays empty without a tile program, so the reservation then asks for the vertex program's
    // space alone.
    std::optional<RenderTileDispatchEncoderGen2::PixelProgramSpace> pixel;
    if (_variant) {
        const EmittedProgram tile = *_variant;
        pixel = {ProgramEmitter::stateLoadSpace(tile), ProgramEmitter::argumentSpace(tile)};
        // The record takes its room before the reservation below, so it does not eat into what is
        // counted for the programs. If that reservation fails, the record goes unused and the next
        // try writes another.
        if (_variant->readsTileParameters() && !writeTileParameterRecord()) {
            failed = true;
            return;
        }
    }
    // Nothing is written unless every pool has room; the caller splits the pass and dispatches again.
    if (!_encoder.reserve(vertex, ProgramEmitter::argumentSpace(vertexProgram), pixel)) {
        failed = true;
        return;
    }
    _encoder.emitVertexProgram(vertex, record.vertex.spill);

    RenderUSCStateLoader& loader = _target.loader;
    if (_variant) {
        if (_argumentTable) (void)_argumentTable->capture();
        // A copy, so that setting the kind does not touch the variant, which other dispatches use
        // as well.
        EmittedProgram tile = *_variant;
        tile.kind = ProgramVariantType::Tile;
        const PlacedProgram placed = loader.fragmentEmitter().emit(tile, _tables, loader.fragmentTransform());
        // Needs the address at which the emitter placed the state load, so it can only follow the
        // emission.
        loader.stream().emitStateBlock(_variant->stateLoad().tileShaderWords(placed.stateLoad.gpuAddress));
    }
    _encoder.emitFixedState(vertex);
    // Comes last, once the programs and fixed state that the draw uses are in the stream. It can
    // still set `failed`.
    _encoder.emitDraw(failed, drawCounter, shape.vertexCount(), instanceCount);
}

bool RenderTileDispatchContext::writeTileParameterRecord() {
    DataBufferAllocator& allocator = _target.common.allocator;
    // The three spare bytes cover the worst alignment: from offset 5 the record moves to 8 and
    // ends at 32, which is 5 + 27. `take` relies on this reservation.
    if (!allocator.reserve(Pool::FragmentContextState, kTileParameterReservation)) return false;
    const BufferView record = allocator.take(Pool::FragmentContextState, kTileParameterRecordBytes, 4);
    storeUnaligned(record.cpuAddress, TileParameterBytes{driver.toolsDispatchBuffers, driver.threadsPerTile});
    _tileParameters = {record.gpuAddress, allocator.resourceOf(Pool::FragmentContextState)};
    // Listed at every dispatch that writes a record, as the pool may have moved on to another
    // buffer.
    if (_tileParameters.resource)
        _target.common.addToKernelList(*_tileParameters.resource, ResourceUsage::kDriverInternal);
    return true;
}

// Residency

void RenderTileDispatchContext::bindTilePipelineResources(ZVKRenderCommandRec& record) {
    ContextCommon& common = _target.common;
    if (_variant) listProgramResources(common, _variant->stateLoad());
    bindStatePools(record);
    // Must come before `bindBufferResources`, which looks up the offset table's address and
    // resources in the slots that this call fills. It runs without a tile program too.
    bindFunctionTables();

    W9X::HeapSet& heaps = common.device.heaps();
    // The heaps are walked only when their version has changed or the command is new; otherwise a
    // dispatch costs one comparison.
    if (const uint32_t version = heaps.version.value(); _listedResidentGeneration != version) {
        _listedResidentGeneration = version;
        const auto add = [&](KervoNuvraBareResource& resource) {
            common.addToKernelList(resource, ResourceUsage::kDriverInternal);
        };
        heaps.indirectGeneric.forEachResource(add);
        heaps.indirectCode.forEachResource(add);
    }
    if (!_variant) return;
    bindBufferResources();
    bindTextureResources();
    // The fragment part's texture-write flag, which draws take from their programs' texture stores.
    if (writesBoundTexture()) record.fragment.common.programFlag = 1;
}

// Needs a tile program. A texture counts only if the program writes its slot and something is
// bound there: writes to slot 3 with only 0 and 1 bound give false, as does having no table at
// all.
bool RenderTileDispatchContext::writesBoundTexture() const {
    const ArgumentMask<kTextureSlots>* bound = nullptr;
    if (const FixedLayoutUserArgumentTable* const table = bindings.userTable()) {
        bound = &table->boundTextures;
    } else if (_argumentTable) {
        bound = &_argumentTable->boundTextures;
    }
    return bound && (_variant->writtenTextures() & *bound).any();
}

// Every dispatch lists the device's tables that tile programs read; those that the command already has cost a look.
void RenderTileDispatchContext::bindStatePools(ZVKRenderCommandRec& record) {
    ContextCommon& common = _target.common;
    StatePools& pools = common.device.statePools();
    // Slot 0 means that the chunk is listed but bound nowhere. The result is false only when the
    // list refuses a resource; a chunk without a buffer counts as done.
    const auto bind = [&](uint32_t slot, const ChunkInfo& chunk) {
        KervoNuvraResource* const resource = chunk.buffer ? &chunk.buffer->kervoResource() : nullptr;
        if (slot) bindings.setDriverBuffer(slot, chunk.gpuAddress, resource);
        return !resource || common.addToKernelList(*resource, ResourceUsage::kDriverInternal);
    };
    registerStatePools(renderStatePoolRows(pools, _functionTablePool), _statePoolChunks, common, false, bind);
    // The command names the table only once its list holds it; a refused one is asked for again at the next dispatch.
    const bool samplersRefused = _samplerTable.isStale(pools.samplerStates) &&
                                 _samplerTable.list(pools.samplerStates, common.apiResourceList) &&
                                 !bind(RenderSlot::kSamplerStates, _samplerTable.chunk());
    // A fresh command's first dispatch lists them again, the refused one too.
    noteTablesListedByEveryCommand(common, _statePoolChunks[RenderStatePool::kPipelines],
                                   _statePoolChunks[RenderStatePool::kIndirectCommands], _samplerTable.chunk());
    if (samplersRefused) {
        _samplerTable.forget();
        return;
    }
    // Stored at every dispatch, even when the sampler table is unchanged, because the record may
    // belong to a new command. The address is read back from the slot that `bind` filled.
    SamplerTableFields fields = _samplerTable.fields();
    fields.address = driver.common.buffers.address(RenderSlot::kSamplerStates);
    fields.storeInto(record.fragment);
}

// With their memory, which the buffers of the program's slots then list.
void RenderTileDispatchContext::bindFunctionTables() {
    bindings.setLinkingTables(RenderSlot::kOffsetTable, RenderSlot::kConstructors,
                              _pipeline ? &_pipeline->runtimeState(RenderStage::Tile) : nullptr);
}

// The program's buffers with the usage that it gives each; the driver's own are listed as such by the caller.
template <class Visit>
void RenderTileDispatchContext::forEachBoundBuffer(Visit&& visit) {
    // A copy of the program's mask, since the offset table's bit is taken out when no such table
    // is bound. Slots that have an address but no resource are passed over.
    ArgumentMask<128> used = _variant->stateLoad().masks.combinedBuffers;
    if (driver.common.buffers.address(RenderSlot::kOffsetTable) == 0) used.clear(RenderSlot::kOffsetTable);
    used.forEach([&](uint32_t slot) {
        if (KervoNuvraResource* const resource = bindings.bufferResource(slot)) {
            const bool written = _variant->writtenBuffers().test(slot);
            visit(slot, *resource, written ? ResourceUsage::kFragmentReadWrite : ResourceUsage::kFragmentRead);
        }
    });
}

void RenderTileDispatchContext::bindBufferResources() {
    ContextCommon& common = _target.common;
    forEachBoundBuffer([&](uint32_t slot, KervoNuvraResource& resource, uint32_t usage) {
        // The driver's own slots are listed as internal, whatever usage the program's masks give
        // them.
        common.addToKernelList(resource, RenderSlot::kDriverOwned.test(slot) ? ResourceUsage::kDriverInternal : usage);
    });
}

void RenderTileDispatchContext::bindTextureResources() {
    // Goes by the program's mask, so textures in slots that it does not use are not listed.
    _variant->stateLoad().masks.combinedTextures.forEach([&](uint32_t slot) {
        bindings.listTextureResource(
            slot,
            _variant->writtenTextures().test(slot) ? ResourceUsage::kFragmentReadWrite : ResourceUsage::kFragmentRead,
            ResourceUsage::kFragmentRead);
    });
}

// Records the usage of the application's buffers and textures, after a dispatch that did not fail.
// It walks the same slots as the listing, so the two agree on what the program uses.
void RenderTileDispatchContext::trackBoundResources() {
    if (!_variant) return;
    ResourceGroupUsage& groups = _target.common.resourceGroupUsage;
    forEachBoundBuffer([&](uint32_t slot, KervoNuvraResource& resource, uint32_t usage) {
        if (RenderSlot::kDriverOwned.test(slot)) return;
        // With resource groups in use, each buffer is bound under its slot, reads included.
        // Otherwise only the written ones are noted.
        if (groups.groupsInUse()) {
            groups.bindResource(resource._res, ResourceGroupBindingType::TileBuffer, slot, usage);
        } else if (usage == ResourceUsage::kFragmentReadWrite) {
            groups.bindPassiveResource({resource._res, ResourceUsage::kFragmentReadWrite});
        }
    });
    _variant->stateLoad().masks.combinedTextures.forEach([&](uint32_t slot) {
        bindings.trackTextureResource(slot, _variant->writtenTextures().test(slot) ? ResourceUsage::kFragmentReadWrite
                                                                                   : ResourceUsage::kFragmentRead);
    });
}

void RenderTileDispatchContext::setTileProgramVisibleFunctionTable(NVXVisibleFunctionTable* table, uint64_t slot,
                                                                   std::string_view call) {
    bindings.setVisibleFunctionTable(slot, table, call);
}

}  // namespace ZVK

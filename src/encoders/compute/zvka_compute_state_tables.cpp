// The device's state tables in a compute command: listed once for each command, and again when they move.
#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "encoders/common/zvka_state_pool_listing.h"
#include "encoders/compute/zvka_compute_context.h"
#include "kervo/buffer.h"
#include "resources/zvka_buffer.h"

namespace ZVK {
namespace {

// Where each pool's tables lie in `Listed::stateTables`.
constexpr size_t kImageChunks = 0, kAccelerationStructureChunk = 3, kIntersectionTableChunk = 4, kVisibleTableChunk = 5,
                 kTensorChunk = 6, kPipelineChunk = 7, kIndirectCommandBufferChunk = 8;

}  // namespace

void ComputeContext::listDeviceTables(bool force) {
    listStatePools(force);
    listSamplerStates();
    listResidentAllocations();
    noteTablesListedByEveryCommand(common, _listed.stateTables[kPipelineChunk],
                                   _listed.stateTables[kIndirectCommandBufferChunk], _listed.samplerTable.chunk());
}

void ComputeContext::listStatePools(bool force) {
    StatePools& pools = common.device.statePools();
    const uint32_t epoch = pools.epoch.value();
    if (epoch == _listed.statePoolEpoch && _listed.statePoolsListed && !force) return;
    _listed.statePoolEpoch = epoch;
    _listed.statePoolsListed = true;

    const auto one = [](Mempool& pool, size_t chunk, uint32_t slot) {
        return StatePoolRow{&pool, static_cast<uint8_t>(chunk), 1, {slot}};
    };
    const std::array rows{
        StatePoolRow{&pools.imageStates,
                     kImageChunks,
                     3,
                     {ComputeSlot::kImageReadStates, ComputeSlot::kImageWriteStates, ComputeSlot::kImageExtraStates}},
        one(pools.accelerationStructures, kAccelerationStructureChunk, ComputeSlot::kAccelerationStructures),
        one(pools.functionTables, kIntersectionTableChunk, ComputeSlot::kIntersectionFunctionTables),
        one(*_visibleFunctionTables, kVisibleTableChunk, ComputeSlot::kVisibleFunctionTables),
        one(pools.tensorStates, kTensorChunk, ComputeSlot::kTensorStates),
        one(pools.pipelines, kPipelineChunk, 0),
        one(pools.indirectCommandBuffers, kIndirectCommandBufferChunk, 0),
    };
    std::array<ChunkInfo, 9>& chunks = _listed.stateTables;
    // The pass record is read by every dispatch of the command, also those encoded before: it names a table only once
    // the command's list holds it. A refused one goes, with the dispatch that found the list full, to a new command.
    bool refused[2]{};
    // The other tables reach the command through its API list; the kernel list takes one when forced, or when a kernel
    // that reads its slot is dispatched, so that a pool which has outgrown the buffer it shares with the tables of
    // pipelines costs a fresh command no entry for a kernel that does not read it.
    registerStatePools(rows, chunks, common, force, [&](uint32_t slot, const ChunkInfo& chunk) {
        KervoNuvraResource* const resource = chunk.buffer ? &chunk.buffer->kervoResource() : nullptr;
        if (slot) bindings.setDriverBuffer(slot, chunk.gpuAddress, resource);
        const bool readByPassRecord =
            &chunk == &chunks[kPipelineChunk] || &chunk == &chunks[kIndirectCommandBufferChunk];
        if (!force && !readByPassRecord) return;
        if (!resource || common.addToKernelList(*resource, ResourceUsage::kDriverInternal)) return;
        if (&chunk == &chunks[kPipelineChunk]) refused[0] = true;
        if (&chunk == &chunks[kIndirectCommandBufferChunk]) refused[1] = true;
    });
    if (_passRecord) {
        ComputePassRecord record = loadUnaligned<ComputePassRecord>(_passRecord);
        if (!refused[0]) record.pipelineTable = chunks[kPipelineChunk].gpuAddress;
        if (!refused[1]) record.indirectCommandBufferTable = chunks[kIndirectCommandBufferChunk].gpuAddress;
        storeUnaligned(_passRecord, record);
    }
}

// The slots hold the tables' buffers for the command that listed them, which alone keeps them: one that has moved since
// may be gone by the time that a new command lists the slots that its kernel reads.
void ComputeContext::unbindStatePools() {
    for (const uint32_t slot :
         {ComputeSlot::kImageReadStates, ComputeSlot::kImageWriteStates, ComputeSlot::kImageExtraStates,
          ComputeSlot::kIntersectionFunctionTables, ComputeSlot::kVisibleFunctionTables,
          ComputeSlot::kAccelerationStructures, ComputeSlot::kTensorStates})
        bindings.setDriverBuffer(slot, 0, nullptr);
}

void ComputeContext::listSamplerStates() {
    Mempool& samplers = common.device.statePools().samplerStates;
    if (!_listed.samplerTable.isStale(samplers)) return;
    const bool moved = _listed.samplerTable.list(samplers, common.apiResourceList);
    const ChunkInfo& chunk = _listed.samplerTable.chunk();
    // A table that the list refuses is left out of the command, whose dispatch then restarts in a new one.
    if (moved && chunk.buffer && !common.addToKernelList(chunk.buffer->kervoResource(), ResourceUsage::kDriverInternal))
        return;
    bindings.setDriverBuffer(ComputeSlot::kSamplerStates, chunk.gpuAddress, nullptr);
    _listed.samplerTable.fields().storeInto(*_body);
}

}  // namespace ZVK

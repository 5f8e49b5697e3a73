/*
 * Registers the device's index pools with a command and reports which tables the command has not
 * met before. Both the sampler listing and the general path rest on the pool's addToResourceList,
 * whose answer tells the caller whether to list and bind. The chunks are the caller's memory of
 * each table, so the same ones must come back on later calls of the same command.
 */
#include "encoders/common/zvka_state_pool_listing.h"

#include "device/core/zvka_state_pools.h"
#include "encoders/common/zvka_context_common.h"
#include "programs/zvka_driver_argument_tables.h"
#include "resources/zvka_buffer.h"

namespace ZVK {

bool SamplerTableListing::list(Mempool& samplers, NVXResourceList* apiList) {
    // The generation first: an allocation between the two reads then shows as a change at the next look.
    const uint32_t generation = samplers.allocationCount();
    const bool isNew = samplers.addToResourceList({&_chunk, 1}, apiList);
    // The address is read after the pool has been handed _chunk: following forget() the chunk is
    // empty until that call fills it.
    _fields = {.address = _chunk.gpuAddress, .count = samplers.usedCount(), .generation = generation};
    _listed = true;
    return isNew;
}

void noteTablesListedByEveryCommand(ContextCommon& common, const ChunkInfo& pipelines,
                                    const ChunkInfo& indirectCommandBuffers, const ChunkInfo& samplers) {
    // A chunk with no buffer yields null rather than being dropped.
    const auto resourceOf = [](const ChunkInfo& chunk) -> const KervoNuvraResource* {
        return chunk.buffer ? &chunk.buffer->kervoResource() : nullptr;
    };
    common.noteListedByEveryLaunch({resourceOf(pipelines), resourceOf(indirectCommandBuffers), resourceOf(samplers)});
}

bool registerTables(Mempool& pool, std::span<ChunkInfo> tables, ContextCommon& common) {
    if (!pool.addToResourceList(tables, common.apiResourceList)) return false;
    if (!common.apiResourceList) {
        for (const ChunkInfo& table : tables)
            if (table.buffer) common.storage.keepUntilCompleted(table.buffer);
    }
    return true;
}

std::array<StatePoolRow, 7> renderStatePoolRows(StatePools& pools, Mempool* functionTables) {
    using namespace RenderStatePool;
    constexpr uint32_t kFirstFunctionTableSlot = 55, kSecondFunctionTableSlot = 57, kAccelerationStructureSlot = 54,
                       kTensorStateSlot = 66;
    const auto& image = RenderSlot::kImageStates;
    Mempool& tables = functionTables ? *functionTables : pools.functionTables;
    // The rows share out chunks 0 to 8 without overlap. Images take 0 to 2, and the two function
    // table rows take 5 and 6, so one pool is remembered once for slot 55 and once for slot 57.
    // Rows that shared a chunk would overwrite each other's memory of it.
    return {{
        {&pools.imageStates, kImageStates, 3, {image[0], image[1], image[2]}},
        {&pools.pipelines, kPipelines, 1, {0}},
        {&pools.indirectCommandBuffers, kIndirectCommands, 1, {0}},
        {&tables, kFunctionTables, 1, {kFirstFunctionTableSlot}},
        {&tables, kFunctionTables + 1, 1, {kSecondFunctionTableSlot}},
        {&pools.accelerationStructures, kAccelerationStructures, 1, {kAccelerationStructureSlot}},
        {&pools.tensorStates, kTensorStates, 1, {kTensorStateSlot}},
    }};
}

}  // namespace ZVK

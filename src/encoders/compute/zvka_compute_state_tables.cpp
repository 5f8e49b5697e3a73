// The device's state tables in a compute command: listed once for each command, and again when they move.
#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "encoders/compute/zvka_compute_context.h"
#include "kervo/buffer.h"
#include "resources/zvka_buffer.h"

namespace ZVK {
namespace {

// Where each pool's tables lie in `Listed::stateTables`.
constexpr size_t kImageChunks = 0, kAccelerationStructureChunk = 3, kIntersectionTableChunk = 4, kVisibleTableChunk = 5,
                 kTensorChunk = 6, kPipelineChunk = 7, kIndirectCommandBufferChunk = 8, kSamplerChunk = 9;

}  // namespace

void ComputeContext::listStatePools(bool force) {
    StatePools& pools = common.device.statePools();
    const uint32_t epoch = pools.epoch.value();
    if (epoch == _listed.statePoolEpoch && _listed.statePoolsListed && !force) return;
    _listed.statePoolEpoch = epoch;
    _listed.statePoolsListed = true;

    NVXResourceList* const apiList = common.apiResourceList;
    const auto list = [&](Mempool& pool, std::span<ChunkInfo> chunks, std::initializer_list<uint32_t> slots) {
        if (!pool.addToResourceList(chunks, apiList) && !force) return;
        size_t table = 0;
        for (uint32_t slot : slots) {
            const ChunkInfo& chunk = chunks[table++];
            if (slot) bindings.setDriverBuffer(slot, chunk.gpuAddress, nullptr);
            if (chunk.buffer) common.addToKernelList(chunk.buffer->kervoResource(), ResourceUsage::kDriverInternal);
        }
    };

    std::array<ChunkInfo, 10>& chunks = _listed.stateTables;
    list(pools.imageStates, std::span(chunks).subspan(kImageChunks, 3),
         {ComputeSlot::kImageReadStates, ComputeSlot::kImageWriteStates, ComputeSlot::kImageExtraStates});
    list(pools.accelerationStructures, std::span(chunks).subspan(kAccelerationStructureChunk, 1),
         {ComputeSlot::kAccelerationStructures});
    list(pools.functionTables, std::span(chunks).subspan(kIntersectionTableChunk, 1),
         {ComputeSlot::kIntersectionFunctionTables});
    list(*_visibleFunctionTables, std::span(chunks).subspan(kVisibleTableChunk, 1),
         {ComputeSlot::kVisibleFunctionTables});
    list(pools.tensorStates, std::span(chunks).subspan(kTensorChunk, 1), {ComputeSlot::kTensorStates});
    list(pools.pipelines, std::span(chunks).subspan(kPipelineChunk, 1), {0});
    list(pools.indirectCommandBuffers, std::span(chunks).subspan(kIndirectCommandBufferChunk, 1), {0});
    if (_passRecord) {
        ComputePassRecord record = loadUnaligned<ComputePassRecord>(_passRecord);
        record.pipelineTable = chunks[kPipelineChunk].gpuAddress;
        record.indirectCommandBufferTable = chunks[kIndirectCommandBufferChunk].gpuAddress;
        storeUnaligned(_passRecord, record);
    }
}

void ComputeContext::listSamplerStates() {
    Mempool& samplers = common.device.statePools().samplerStates;
    const uint32_t generation = common.device.statePools().epoch.value();
    if (_listed.samplerGeneration == generation && _listed.samplerListed) return;
    _listed.samplerGeneration = generation;
    _listed.samplerListed = true;

    ChunkInfo& chunk = _listed.stateTables[kSamplerChunk];
    const bool moved = samplers.addToResourceList({&chunk, 1}, common.apiResourceList);
    // A table that the list refuses is left out of the command, whose dispatch then restarts in a new one.
    if (moved && chunk.buffer && !common.addToKernelList(chunk.buffer->kervoResource(), ResourceUsage::kDriverInternal))
        return;
    bindings.setDriverBuffer(ComputeSlot::kSamplerStates, chunk.gpuAddress, nullptr);
    const uint32_t count = samplers.count();
    _body->samplerTableAddress = chunk.gpuAddress;
    _body->samplerTableCount = count ? count + 1 : 0;
    _body->samplerTableGeneration = generation;
}

}  // namespace ZVK

// How render encoders use the data pools, and the room that the loader takes in them.
#include <algorithm>

#include "command/zvka_resource_usage.h"
#include "device/core/zvks_gpu_configuration.h"
#include "encoders/compute/zvka_compute_context.h"
#include "encoders/render/zvka_render_state_loader.h"
#include "hardware/zvka_context_switch_sizes.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {
namespace {

constexpr DataBufferConfigs kConfigs = [] {
    constexpr uint64_t kMinimumFree = 8192, kPrefetchBytes = 1664;
    using ResourceUsage::kFragmentRead, ResourceUsage::kGeometryState;
    constexpr uint32_t kVertexRead = ResourceUsage::kRead, kStateBlockUsage = 1024;

    DataBufferConfigs configs{};
    const auto set = [&](std::initializer_list<Pool> pools, const DataBufferConfig& config) {
        for (Pool pool : pools) configs.set(pool, config);
    };
    using enum eZVKDataBufferPools;
    set({VertexStream, IndirectRenderPatchStream, IndirectRenderRangeStream},
        {kMinimumFree, kPrefetchBytes, 16, kVertexRead});
    set({ShaderData, StateLoadPrograms, ISPIndices, IndirectRanges, Proxy}, {kMinimumFree, 0, 0, kVertexRead});
    set({FragmentData, FragmentStateLoadPrograms, DepthBiases, Scissors, FragmentContextState},
        {kMinimumFree, 0, 0, kFragmentRead});
    set({ContextState}, {kMinimumFree, kPrefetchBytes, 0, kVertexRead});
    set({Visibility}, {kMinimumFree, 0, 2, kVertexRead});
    set({Reserved13}, {kMinimumFree, 0, 12, kVertexRead});
    set({Reserved15, RatePatches}, {kMinimumFree, 0, 4, kVertexRead});
    set({ObjectStream, MeshStream, GeometrySetupStream}, {kMinimumFree, 512, 28, kVertexRead});
    set({GeometryDraws}, {29960, 2800, 8, kVertexRead});
    set({GeometryState}, {kMinimumFree, 0, 0, kGeometryState});
    set({StateBlocks, ProtectableStream}, {kMinimumFree, kPrefetchBytes, 0, kStateBlockUsage});
    return configs;
}();

// Room for the widest alignment that a command's begin asks of either context-state pool.
constexpr uint64_t kAlignmentSlack = 127;

// The per-group block and the vertex side's area.
uint64_t contextStateRoom(const GPUConfiguration& gpu) {
    const ContextSwitchSizes areas(gpu.clusterCount, gpu.averageCoresPerCluster());
    return perGroupBlockBytes(gpu.clusterCount) + areas.vertex + 2 * kAlignmentSlack;
}

void keepRoom(DataBufferConfigs& configs, Pool pool, uint64_t bytes) {
    DataBufferConfig config = configs[toUnderlying(pool)];
    config.minimumFree = std::max(config.minimumFree, bytes);
    configs.set(pool, config);
}

}  // namespace

uint64_t fragmentContextAreaRoom(const GPUConfiguration& gpu) {
    return ContextSwitchSizes(gpu.clusterCount, gpu.averageCoresPerCluster()).fragment + kAlignmentSlack;
}

// A command keeps the buffer that the one before it left only with room for what it takes as it begins: else the begin
// lists that buffer, and then takes its context-switch area from a fresh one. On most GPUs the usual minimum holds it.
DataBufferConfigs RenderUSCStateLoader::dataBufferConfigs(const GPUConfiguration& gpu) {
    DataBufferConfigs configs = kConfigs;
    keepRoom(configs, Pool::ContextState, contextStateRoom(gpu));
    keepRoom(configs, Pool::FragmentContextState, fragmentContextAreaRoom(gpu));
    return configs;
}

// With emulated geometry, each command's begin goes on to open the object, mesh and setup services, whose context-save
// areas come from the context-state pool too. A buffer kept for the per-group block and the vertex side's area alone
// would leave every service area to a fresh one: it is kept only with room for the first service's besides.
void RenderUSCStateLoader::keepRoomForGeometry(DataBufferConfigs& configs, const GPUConfiguration& gpu) {
    // What a compute command keeps room for as it begins.
    const uint64_t serviceRoom =
        computeDataBufferConfigs(gpu, CommandEncoding::Classic)[toUnderlying(Pool::ContextState)].minimumFree;
    keepRoom(configs, Pool::ContextState, contextStateRoom(gpu) + serviceRoom);
}

bool RenderUSCStateLoader::reserveVertexBarrier(Pool stream, Reservation kind) {
    return _common.allocator.reserveVDMTokenSpace(stream, sizeof(uint32_t), kind);
}

bool RenderUSCStateLoader::reserveBatchingDrawDataBufferSpace(const VertexProgramVariant& variant) {
    constexpr uint32_t kStreamBytes = 204, kStateBlockBytes = 624;
    bool hasRoom = _common.allocator.reserveVDMTokenSpace(Pool::VertexStream, kStreamBytes, Reservation::Extend);
    hasRoom &= _common.allocator.reserveMore(kVertexSidePools.arguments, ProgramEmitter::argumentSpace(variant));
    hasRoom &= _common.allocator.reserveMore(Pool::StateBlocks, kStateBlockBytes);
    hasRoom &= _common.allocator.reserveMore(kVertexSidePools.stateLoad, ProgramEmitter::stateLoadSpace(variant));
    return hasRoom;
}

}  // namespace ZVK

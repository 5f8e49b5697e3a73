// How compute encoders use the data pools.
#include "encoders/compute/zvka_compute_data_configs.h"

#include <algorithm>

#include "device/core/zvks_gpu_configuration.h"
#include "encoders/compute/zvka_compute_context.h"
#include "hardware/zvka_context_switch_sizes.h"

namespace ZVK {
namespace {

constexpr uint64_t kMinimumFree = 8192;

// The pools of a classic encoder, but for the argument pool's size, which depends on the GPU. The compiler builds the
// tables: setting a pool searches for its protected forms, too slow to repeat for every encoder.
constexpr DataBufferConfigs kClassicConfigs = [] {
    using ResourceUsage::kRead, ResourceUsage::kFragmentRead, ResourceUsage::kGeometryState;
    DataBufferConfigs configs{};
    const auto set = [&](std::initializer_list<Pool> pools, const DataBufferConfig& config) {
        for (Pool pool : pools) configs.set(pool, config);
    };
    using enum eZVKDataBufferPools;
    set({ShaderData, StateLoadPrograms}, {kMinimumFree, 0, 0, kRead});
    set({ContextState}, {0, 512, 0, kRead});
    set({Reserved13}, {kMinimumFree, 0, 12, kRead});
    set({ProgressMarkers}, {64, 0, 0, kRead});
    set({ComputeStream, IndirectComputeRangeStream, IndirectComputePatchStream, SubstreamRecording, SubstreamReplay},
        {kMinimumFree, 512, 28, kRead});
    set({GeometryState}, {kMinimumFree, 0, 0, kGeometryState});
    return configs;
}();

// The fourth generation's add the pools of the blits that its compute encoder carries. A classic command never writes
// them, and begins without their buffers: each would take an entry of its resource list that its work needs.
constexpr DataBufferConfigs kNextConfigs = [] {
    using ResourceUsage::kRead, ResourceUsage::kFragmentRead;
    DataBufferConfigs configs = kClassicConfigs;
    const auto set = [&](std::initializer_list<Pool> pools, const DataBufferConfig& config) {
        for (Pool pool : pools) configs.set(pool, config);
    };
    using enum eZVKDataBufferPools;
    set({VertexStream}, {kMinimumFree, 1664, 16, kRead});
    set({FragmentData, FragmentStateLoadPrograms, FragmentContextState, FastRenderStream},
        {kMinimumFree, 0, 0, kFragmentRead});
    set({BlitBounce, Proxy, StateBlocks, ProtectableStream, SparseInputs}, {kMinimumFree, 0, 0, kRead});
    return configs;
}();

// The entries that setting the argument pool writes: the pool itself and its protected forms, which no other pool
// shares. They still hold what the table gave them, so writing their size afterwards gives what writing it in the table
// would have.
constexpr auto kContextStatePools = [] {
    std::array<unsigned, 1 + kProtectionOptions.size()> pools{static_cast<unsigned>(Pool::ContextState)};
    for (size_t option = 0; option < kProtectionOptions.size(); ++option)
        pools[option + 1] = physicalPool(Pool::ContextState, kProtectionOptions[option]);
    return pools;
}();
static_assert(std::ranges::all_of(kContextStatePools, [](unsigned pool) {
    return kClassicConfigs[pool].minimumFree == 0 && kClassicConfigs[pool].prefetchReserve == 512 &&
           kNextConfigs[pool].minimumFree == 0 && kNextConfigs[pool].prefetchReserve == 512;
}));

}  // namespace

// Every compute command reserves its context-save area in the argument pool when it begins. A buffer with less room
// than that besides the minimum would be kept and listed by the command's begin, and then left for a fresh one.
void keepRoomForContextSaveAreas(DataBufferConfigs& configs, const GPUConfiguration& gpu) {
    const uint64_t argumentPoolSize =
        ContextSwitchSizes(gpu.clusterCount, gpu.averageCoresPerCluster()).compute + kMinimumFree;
    for (unsigned pool : kContextStatePools) configs[pool].minimumFree = argumentPoolSize;
}

DataBufferConfigs computeDataBufferConfigs(const GPUConfiguration& gpu, CommandEncoding encoding) {
    DataBufferConfigs configs = encoding == CommandEncoding::Classic ? kClassicConfigs : kNextConfigs;
    keepRoomForContextSaveAreas(configs, gpu);
    return configs;
}

}  // namespace ZVK

// How compute encoders use the data pools.
#include "device/core/zvks_gpu_configuration.h"
#include "encoders/compute/zvka_compute_context.h"
#include "hardware/zvka_context_switch_sizes.h"

namespace ZVK {

DataBufferConfigs computeDataBufferConfigs(const GPUConfiguration& gpu, CommandEncoding) {
    constexpr uint64_t kMinimumFree = 8192;
    using ResourceUsage::kRead, ResourceUsage::kFragmentRead, ResourceUsage::kGeometryState;

    // The argument pool starts with room for a context-save area besides its arguments.
    const uint64_t argumentPoolSize =
        ContextSwitchSizes(gpu.clusterCount, gpu.averageCoresPerCluster()).compute + kMinimumFree;

    DataBufferConfigs configs{};
    const auto set = [&](std::initializer_list<Pool> pools, const DataBufferConfig& config) {
        for (Pool pool : pools) configs.set(pool, config);
    };
    using enum eZVKDataBufferPools;
    set({ShaderData, StateLoadPrograms}, {kMinimumFree, 0, 0, kRead});
    set({ContextState}, {argumentPoolSize, 512, 0, kRead});
    set({Reserved13}, {kMinimumFree, 0, 12, kRead});
    set({ProgressMarkers}, {64, 0, 0, kRead});
    set({ComputeStream, IndirectComputeRangeStream, IndirectComputePatchStream, SubstreamRecording, SubstreamReplay},
        {kMinimumFree, 512, 28, kRead});
    set({GeometryState}, {kMinimumFree, 0, 0, kGeometryState});
    // Both generations get the pools of the fourth generation's blits too: the classic encoders' driver users write
    // into the same ones.
    set({VertexStream}, {kMinimumFree, 1664, 16, kRead});
    set({FragmentData, FragmentStateLoadPrograms, FragmentContextState, FastRenderStream},
        {kMinimumFree, 0, 0, kFragmentRead});
    set({BlitBounce, Proxy, StateBlocks, ProtectableStream, SparseInputs}, {kMinimumFree, 0, 0, kRead});
    return configs;
}

}  // namespace ZVK

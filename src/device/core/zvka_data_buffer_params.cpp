#include "device/core/zvka_data_buffer_params.h"

#include "device/core/zvks_gpu_configuration.h"
#include "hardware/zvka_context_switch_sizes.h"

namespace ZVK {
namespace {

constexpr uint64_t kDefaultPoolSize = 32768;

}  // namespace

DataBufferParamsTable dataBufferParamsFor(const GPUConfiguration& gpu) {
    const ContextSwitchSizes savedState(gpu.clusterCount, gpu.averageCoresPerCluster());
    const struct {
        unsigned pool;
        uint64_t size;
    } exceptions[] = {
        {7, 786432}, {8, 1048576}, {10, kDefaultPoolSize + savedState.compute},
        {19, 1024},  {20, 64},     {31, kDefaultPoolSize + savedState.vertex},
        {33, 15360},
    };

    DataBufferParamsTable table;
    table.fill({.size = kDefaultPoolSize});
    for (const auto& [pool, size] : exceptions) table[pool].size = size;
    for (unsigned pool = kFirstProtectedPool; pool < kDataBufferPoolCount; ++pool) {
        table[pool] = table[kPoolsWithProtectedForms[(pool - kFirstProtectedPool) % kPoolsWithProtectedForms.size()]];
    }
    return table;
}

}  // namespace ZVK

#include "device/core/zvka_data_buffer_params.h"

#include "device/core/zvks_gpu_configuration.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uint64_t kDefaultPoolSize = 32768;

// The pools whose first bytes go to state that the hardware keeps for each core or cluster.
uint64_t perCoreStateSize(const GPUConfiguration& gpu) {
    const uint64_t perCluster = uint64_t{gpu.averageCoresPerCluster()} * 3584 + 1792;
    return alignDown(perCluster * gpu.clusterCount + 3583, 128);
}

uint64_t perClusterStateSize(const GPUConfiguration& gpu) {
    const uint64_t clusters = gpu.clusterCount;
    return clusters * 192 + 1856 + alignDown(clusters * 640 + 671, 128);
}

}  // namespace

DataBufferParamsTable dataBufferParamsFor(const GPUConfiguration& gpu) {
    const struct {
        unsigned pool;
        uint64_t size;
    } exceptions[] = {
        {7, 786432}, {8, 1048576}, {10, kDefaultPoolSize + perCoreStateSize(gpu)},
        {19, 1024},  {20, 64},     {31, kDefaultPoolSize + perClusterStateSize(gpu)},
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

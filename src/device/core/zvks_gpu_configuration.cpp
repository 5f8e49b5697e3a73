#include "device/core/zvks_gpu_configuration.h"

#include <algorithm>
#include <bitset>
#include <iterator>

#include "kernel/connection.h"
#include "support/zvks_bits.h"

namespace ZVK {
namespace {

constexpr size_t kMaxCores = 128;
using CoreSet = std::bitset<kMaxCores>;

CoreSet coresOf(const CoreMask& mask) { return CoreSet(mask.high) << 64 | CoreSet(mask.low); }

uint32_t largestCluster(CoreSet cores, uint32_t clusterCount, uint32_t coresPerCluster) {
    if (coresPerCluster == 0) return 0;
    const CoreSet wholeCluster = ~(~CoreSet() << coresPerCluster);
    size_t largest = 0;
    for (uint32_t cluster = 0; cluster < clusterCount && cores.any(); ++cluster, cores >>= coresPerCluster) {
        const CoreSet enabled = cores & wholeCluster;
        if (enabled == wholeCluster) return coresPerCluster;
        largest = std::max(largest, enabled.count());
    }
    return static_cast<uint32_t>(largest);
}

}  // namespace

GPUConfiguration::GPUConfiguration(const HxGPUConfigurationRecord& record)
    : coreMask{record.coreMask[0], record.coreMask[1]},
      fallbackCoreMask{record.fallbackCoreMask[0], record.fallbackCoreMask[1]},
      revision(static_cast<GPURevision>(record.revision)),
      coreCount(record.coreCount),
      clusterCount(record.clusterCount),
      coresPerCluster(record.coresPerCluster),
      coreMaskFlag(record.coreMasksValid) {
    const CoreSet cores = coresOf(coreMask).any() ? coresOf(coreMask) : coresOf(fallbackCoreMask);
    maxEnabledCoresPerCluster = largestCluster(cores, clusterCount, coresPerCluster);
    enabledCores = static_cast<uint32_t>(cores.count());
}

const char* GPUConfiguration::revisionName() const {
    static constexpr const char* kNames[] = {"UnknownRev", "A0", "A1", "B0", "B1", "C0", "C1"};
    const uint32_t code = toUnderlying(revision);
    return kNames[code < std::size(kNames) ? code : 0];
}

}  // namespace ZVK

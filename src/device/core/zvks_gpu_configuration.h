// What the kernel says about a device's GPU, and what follows from it.
#pragma once

#include <cstdint>

struct HxGPUConfigurationRecord;

namespace ZVK {

// One bit for each enabled core, cluster after cluster.
struct CoreMask {
    uint64_t low, high;
};

enum class GPURevision : uint32_t { Unknown, A0, A1, B0, B1, C0, C1 };

struct GPUConfiguration {
    GPUConfiguration() = default;
    // From what the kernel answers.
    explicit GPUConfiguration(const HxGPUConfigurationRecord&);

    uint32_t averageCoresPerCluster() const { return clusterCount ? coreCount / clusterCount : 0; }
    // The count that applications are told.
    uint32_t reportedCoreCount() const { return coreMaskFlag == 1 ? enabledCores : coreCount; }
    const char* revisionName() const;

    CoreMask coreMask{};
    CoreMask fallbackCoreMask{};  // stands in for an empty `coreMask`
    GPURevision revision = GPURevision::Unknown;
    uint32_t coreCount = 0;
    uint32_t clusterCount = 0;
    uint32_t coresPerCluster = 0;
    uint8_t coreMaskFlag = 0;  // 1 when the masks are valid

    uint32_t maxEnabledCoresPerCluster = 0;
    uint32_t enabledCores = 0;
};

namespace W9X {

// What sets one member of the family apart for the encoders.
struct DeviceConstants {
    bool hasMultipleZVCs = false;
    bool hasMultipleNonCoherentL2s = false;
};

}  // namespace W9X
}  // namespace ZVK

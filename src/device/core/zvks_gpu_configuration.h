// What the kernel says about a device's GPU, and what follows from it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZVK {

// One bit for each enabled core, cluster after cluster.
struct CoreMask {
    uint64_t low, high;
};

enum class GPURevision : uint32_t { Unknown, A0, A1, B0, B1, C0, C1 };

// The record that the kernel fills.
struct GPUConfigurationRecord {
    CoreMask coreMask;
    CoreMask fallbackCoreMask;  // stands in for an empty `coreMask`
    uint8_t reserved0[4];
    GPURevision revision;
    uint8_t reserved1[8];
    uint32_t coreCount;
    uint8_t reserved2[48];
    uint32_t clusterCount;
    uint8_t reserved3[16];
    uint32_t coresPerCluster;
    uint8_t reserved4[10];
    uint8_t coreMaskFlag;  // 1 when the masks are valid
    uint8_t reserved5[17];
};
static_assert(sizeof(GPUConfigurationRecord) == 152);
static_assert(offsetof(GPUConfigurationRecord, revision) == 36 && offsetof(GPUConfigurationRecord, coreCount) == 48);
static_assert(offsetof(GPUConfigurationRecord, clusterCount) == 100);
static_assert(offsetof(GPUConfigurationRecord, coresPerCluster) == 120);
static_assert(offsetof(GPUConfigurationRecord, coreMaskFlag) == 134);

struct GPUConfiguration : GPUConfigurationRecord {
    GPUConfiguration() : GPUConfigurationRecord{} {}
    explicit GPUConfiguration(const GPUConfigurationRecord& record);

    uint32_t averageCoresPerCluster() const { return clusterCount ? coreCount / clusterCount : 0; }
    // The count that applications are told.
    uint32_t reportedCoreCount() const { return coreMaskFlag == 1 ? enabledCores : coreCount; }
    const char* revisionName() const;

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

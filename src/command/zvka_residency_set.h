#pragma once

#include <unordered_map>

#include "kervo/residency_set.h"

class KervoNuvraResource;

// Turns the allocations that an application commits into kernel resources. A pipeline stands for the heap chunks that
// it lies in, and a chunk leaves the set with the last pipeline that uses it.
class ZVKW9XFamilyResidencySet final : public KervoNuvraResidencySet {
public:
    bool initWithDevice(KervoNuvraDevice& device, const NVXResidencySetDescriptor& descriptor) {
        return KervoNuvraResidencySet::initWithDevice(device, descriptor, {});
    }

private:
    bool _commitAddedAllocations(std::span<NVXAllocation* const> added,
                                 std::span<NVXAllocation* const> removed) override;

    std::unordered_map<const KervoNuvraResource*, uint32_t> _subResourceRefCounts;
};

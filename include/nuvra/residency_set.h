#pragma once

#include <nuvra/resource.h>

struct NVXResidencySetDescriptor {
    std::string label;
    uint64_t initialCapacity = 0;
};

// Allocations that stay resident for all the work that the set is attached to.
class NVXResidencySet : public NVXLabeledObject {
public:
    virtual void addAllocation(NVXAllocation*) = 0;
    virtual void removeAllocation(NVXAllocation*) = 0;
    virtual void removeAllAllocations() = 0;
    virtual bool containsAllocation(const NVXAllocation*) const = 0;
    virtual uint64_t allocationCount() const = 0;

    // Additions and removals take effect only here.
    virtual void commit() = 0;
};

#pragma once

#include <nuvra/residency_set.h>

#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "kernel/resource_group.h"
#include "kernel/result.h"
#include "kervo/device_child.h"
#include "kervo/resource_args.h"

// The framework's hold on a residency set's kernel record, which the set's device makes when the set is initialised.
class KervoResourceGroup {
public:
    void create(HxAddressSpace&);
    HxReturn update(KervoDevice&, std::span<const uint32_t> addedResourceIDs,
                    std::span<const uint64_t> removedGlobalIDs);
    std::vector<Ref<HxAllocation>> allocations() const;
    // Null until the set has its device.
    HxResourceGroup* record() const { return _record.get(); }

private:
    Ref<HxResourceGroup> _record;
};

// The base of the driver's residency sets. It keeps its allocations alive until their removal has been committed.
class KervoNuvraResidencySet : public KervoObject<NVXResidencySet> {
public:
    bool initWithDevice(KervoNuvraDevice&, const NVXResidencySetDescriptor&, const KervoResourceArgs&);

    void addAllocation(NVXAllocation*) override;
    void removeAllocation(NVXAllocation*) override;
    void removeAllAllocations() override;
    bool containsAllocation(const NVXAllocation*) const override;
    uint64_t allocationCount() const override;
    void commit() override;

    KervoResourceGroup& resourceGroup() { return _resourceGroup; }

protected:
    // Turns what changed since the last commit into one update of the group.
    virtual bool _commitAddedAllocations(std::span<NVXAllocation* const> added,
                                         std::span<NVXAllocation* const> removed) = 0;

    // Resources are added by `resourceID` and removed by `globalTraceObjectID`. One unknown name fails it all.
    HxReturn KervoResourceGroupUpdateResources(std::span<const uint32_t> addedResourceIDs,
                                               std::span<const uint64_t> removedGlobalIDs);

private:
    struct Entry {
        Ref<NVXAllocation> allocation;
        bool isWanted = false, isCommitted = false;
    };

    void setWanted(Entry&, bool);

    mutable std::mutex _lock;
    std::unordered_map<const NVXAllocation*, Entry> _entries;
    std::vector<NVXAllocation*> _changed;  // may repeat
    uint64_t _wantedCount = 0;
    KervoResourceGroup _resourceGroup;
};

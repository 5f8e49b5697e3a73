/*
 * Collects changes to a set of allocations and passes their net effect to a kernel group on
 * commit. Adding and removing only flip an entry's wanted flag under the lock and queue the
 * allocation. Commit compares that flag with the committed one and gives the differences to a hook
 * of the derived class, for which `KervoResourceGroupUpdateResources` is the way to the kernel
 * record.
 */
#include "kervo/residency_set.h"

#include "kernel/allocation.h"
#include "kernel/kernel.h"
#include "kervo/device.h"
#include "kervo/resource.h"
#include "runtime/failure.h"

void KervoResourceGroup::create(HxAddressSpace& space) { _record = makeRef<HxResourceGroup>(space); }

HxReturn KervoResourceGroup::update(KervoDevice& device, std::span<const uint32_t> addedResourceIDs,
                                    std::span<const uint64_t> removedGlobalIDs) {
    if (const HxReturn result = device.kernel().admitCall(); result != kHxSuccess) return result;
    if (!_record) return kHxBadArgument;
    // Both lists are resolved in full before the record is touched, so an unknown name leaves the
    // group as it was.
    std::vector<Ref<HxAllocation>> added;
    for (const uint32_t resourceID : addedResourceIDs) {
        added.push_back(device.addressSpace().allocationWithID(resourceID));
        if (!added.back()) return kHxBadArgument;
    }
    std::vector<uint32_t> removed;
    for (const uint64_t globalID : removedGlobalIDs) {
        // The lookup finds only resources that are still registered, and a resource's destructor
        // unregisters it. This is why `commit` holds what it drops until the update is over.
        const Ref<NVXResource> resource = device.memoryInfo().resourceWithGlobalID(globalID);
        if (!resource) return kHxBadArgument;
        removed.push_back(resource->kervoResource().resourceID());
    }
    _record->update(added, removed);
    return kHxSuccess;
}

std::vector<Ref<HxAllocation>> KervoResourceGroup::allocations() const {
    return _record ? _record->members() : std::vector<Ref<HxAllocation>>{};
}

bool KervoNuvraResidencySet::initWithDevice(KervoNuvraDevice& device, const NVXResidencySetDescriptor& descriptor,
                                            const KervoResourceArgs&) {
    if (device.deviceRef()->kernel().admitCall() != kHxSuccess) return false;
    attachToDevice(device);
    _resourceGroup.create(device.deviceRef()->addressSpace());
    setLabel(descriptor.label);
    return true;
}

// The caller holds `_lock`. Only a real flip changes the count, so adding an allocation twice
// counts once. The raw pointer queued here stays valid because the entry keeps its reference until
// `commit`.
void KervoNuvraResidencySet::setWanted(Entry& entry, bool isWanted) {
    if (entry.isWanted == isWanted) return;
    entry.isWanted = isWanted;
    _wantedCount += isWanted ? 1 : -1;
    _changed.push_back(entry.allocation.get());
}

void KervoNuvraResidencySet::addAllocation(NVXAllocation* allocation) {
    if (!allocation) return;
    std::lock_guard guard(_lock);
    // An existing entry is kept together with its committed flag, so adding back an allocation
    // whose removal is still pending cancels that removal.
    setWanted(_entries.try_emplace(allocation, Entry{allocation}).first->second, true);
}

void KervoNuvraResidencySet::removeAllocation(NVXAllocation* allocation) {
    std::lock_guard guard(_lock);
    if (const auto entry = _entries.find(allocation); entry != _entries.end()) setWanted(entry->second, false);
}

void KervoNuvraResidencySet::removeAllAllocations() {
    std::lock_guard guard(_lock);
    for (auto& [allocation, entry] : _entries) setWanted(entry, false);
}

bool KervoNuvraResidencySet::containsAllocation(const NVXAllocation* allocation) const {
    std::lock_guard guard(_lock);
    const auto entry = _entries.find(allocation);
    return entry != _entries.end() && entry->second.isWanted;
}

uint64_t KervoNuvraResidencySet::allocationCount() const {
    std::lock_guard guard(_lock);
    return _wantedCount;
}

void KervoNuvraResidencySet::commit() {
    std::vector<Ref<NVXAllocation>> dropped;  // released after the update, and after the lock
    std::vector<NVXAllocation*> added, removed;
    std::lock_guard guard(_lock);
    for (NVXAllocation* allocation : std::exchange(_changed, {})) {
        // An allocation may be queued several times, but its first visit settles it. After an add
        // and a remove with no commit between, both flags are false: the entry is dropped without
        // being reported, and the second visit finds nothing.
        const auto found = _entries.find(allocation);
        if (found == _entries.end()) continue;
        Entry& entry = found->second;
        if (entry.isWanted != entry.isCommitted) (entry.isWanted ? added : removed).push_back(allocation);
        entry.isCommitted = entry.isWanted;
        if (!entry.isWanted) dropped.push_back(_entries.extract(found).mapped().allocation);
    }
    if (added.empty() && removed.empty()) return;
    if (!_commitAddedAllocations(added, removed)) {
        NVXReportFailure("-[KervoNuvraResidencySet commit]", __LINE__, "The kernel refused the residency update");
    }
}

HxReturn KervoNuvraResidencySet::KervoResourceGroupUpdateResources(std::span<const uint32_t> addedResourceIDs,
                                                                   std::span<const uint64_t> removedGlobalIDs) {
    return _resourceGroup.update(*deviceRef(), addedResourceIDs, removedGlobalIDs);
}

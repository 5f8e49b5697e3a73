#include "kervo/residency_set.h"

#include "kernel/allocation.h"
#include "kernel/kernel.h"
#include "kervo/device.h"
#include "kervo/resource.h"
#include "runtime/failure.h"

HxReturn KervoResourceGroup::update(KervoDevice& device, std::span<const uint32_t> addedResourceIDs,
                                    std::span<const uint64_t> removedGlobalIDs) {
    if (const HxReturn result = device.kernel().admitCall(); result != kHxSuccess) return result;
    std::vector<Ref<HxAllocation>> added;
    for (const uint32_t resourceID : addedResourceIDs) {
        added.push_back(device.addressSpace().allocationWithID(resourceID));
        if (!added.back()) return kHxBadArgument;
    }
    std::vector<Ref<NVXResource>> removed;
    for (const uint64_t globalID : removedGlobalIDs) {
        removed.push_back(device.memoryInfo().resourceWithGlobalID(globalID));
        if (!removed.back()) return kHxBadArgument;
    }

    std::lock_guard guard(_lock);
    for (const Ref<HxAllocation>& allocation : added) {
        Member& member = _members[allocation->resourceID()];
        member = {allocation, member.count + 1};
    }
    for (const Ref<NVXResource>& resource : removed) {
        const auto member = _members.find(resource->kervoResource().resourceID());
        if (member != _members.end() && --member->second.count == 0) _members.erase(member);
    }
    return kHxSuccess;
}

std::vector<Ref<HxAllocation>> KervoResourceGroup::allocations() const {
    std::vector<Ref<HxAllocation>> allocations;
    std::lock_guard guard(_lock);
    for (const auto& [resourceID, member] : _members) allocations.push_back(member.allocation);
    return allocations;
}

bool KervoNuvraResidencySet::initWithDevice(KervoNuvraDevice& device, const NVXResidencySetDescriptor& descriptor,
                                            const KervoResourceArgs&) {
    if (device.deviceRef()->kernel().admitCall() != kHxSuccess) return false;
    attachToDevice(device);
    setLabel(descriptor.label);
    return true;
}

void KervoNuvraResidencySet::setWanted(Entry& entry, bool isWanted) {
    if (entry.isWanted == isWanted) return;
    entry.isWanted = isWanted;
    _wantedCount += isWanted ? 1 : -1;
    _changed.push_back(entry.allocation.get());
}

void KervoNuvraResidencySet::addAllocation(NVXAllocation* allocation) {
    if (!allocation) return;
    std::lock_guard guard(_lock);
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

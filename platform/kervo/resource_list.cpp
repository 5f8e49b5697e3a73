#include "kervo/resource_list.h"

#include <algorithm>

uint32_t KervoResourceList::addNew(HxAllocation& allocation, uint32_t usage) {
    if (freeCount() == 0) {
        validity = 0;
        ++_refusalCount;
        return kKervoResourceListFull;
    }
    append(allocation, usage);
    return count() - 1;
}

void KervoResourceList::append(HxAllocation& allocation, uint32_t usage) {
    _entries.push_back({&allocation, usage});
    slotFor(allocation.resourceID()) = {allocation.resourceID(), entryCount()};
    if (count() * 2 > _slots.size()) growSlots();
}

void KervoResourceList::growSlots() {
    _slots.assign(_slots.size() * 2, {});
    for (uint32_t index = _segmentStart; index < entryCount(); ++index) {
        const uint32_t resourceID = _entries[index].allocation->resourceID();
        slotFor(resourceID) = {resourceID, index + 1};
    }
}

bool KervoResourceList::merge(std::span<const HxListedResource> resources) {
    std::vector<uint32_t> missing;
    for (const HxListedResource& resource : resources) {
        const uint32_t resourceID = resource.allocation->resourceID();
        if (slotFor(resourceID).entry <= _segmentStart) missing.push_back(resourceID);
    }
    std::ranges::sort(missing);
    if (missing.size() - std::ranges::unique(missing).size() > freeCount()) return false;

    for (const auto& [allocation, usage] : resources) {
        add({.resourceID = allocation->resourceID(), .allocation = allocation.get()}, usage);
    }
    return true;
}

void KervoResourceList::startNextCommand() {
    _segmentStart = entryCount();
    _refusalCount = 0;
    validity = 1;
}

void KervoResourceList::clear() {
    _entries.clear();
    std::ranges::fill(_slots, Slot{});
    startNextCommand();
}

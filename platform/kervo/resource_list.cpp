/*
 * Appends each command's resources to one shared array and finds repeats through a hash table from
 * resource ID to entry. Slots that name entries before the current segment count as empty, so a
 * new command needs no wipe. A refusal leaves the command invalid until the next one starts.
 */
#include "kervo/resource_list.h"

#include <algorithm>

uint32_t KervoResourceList::addNew(HxListedResource resource) {
    if (freeCount() == 0) {
        validity = 0;
        ++_refusalCount;
        const uint32_t resourceID = resource.resourceID();
        if (_refusedResources.size() < kMostRefusedResourcesKept &&
            std::ranges::find(_refusedResources, resourceID) == _refusedResources.end())
            _refusedResources.push_back(resourceID);
        return kKervoResourceListFull;
    }
    append(std::move(resource));
    return count() - 1;
}

void KervoResourceList::append(HxListedResource resource) {
    const uint32_t resourceID = resource.resourceID();
    _entries.push_back(std::move(resource));
    slotFor(resourceID) = {resourceID, entryCount()};
    // Keeping half the slots empty ensures that probing ends; with 128 slots, the 65th entry
    // doubles them.
    if (count() * 2 > _slots.size()) growSlots();
}

void KervoResourceList::growSlots() {
    _slots.assign(_slots.size() * 2, {});
    for (uint32_t index = _segmentStart; index < entryCount(); ++index) {
        const uint32_t resourceID = _entries[index].resourceID();
        slotFor(resourceID) = {resourceID, index + 1};
    }
}

bool KervoResourceList::merge(std::span<const HxListedResource> resources, uint32_t further) {
    std::vector<uint32_t> missing;
    for (const HxListedResource& resource : resources) {
        const uint32_t resourceID = resource.resourceID();
        if (slotFor(resourceID).entry <= _segmentStart) missing.push_back(resourceID);
    }
    std::ranges::sort(missing);
    // `unique` returns the leftover tail: IDs 5, 5, 9 give 3 - 1 = 2 new entries.
    const size_t added = missing.size() - std::ranges::unique(missing).size();
    if (added > freeCount() || further > freeCount() - added) return false;

    for (const HxListedResource& resource : resources) add(resource);
    return true;
}

void KervoResourceList::startNextCommand() {
    _segmentStart = entryCount();
    _refusalCount = 0;
    _refusedResources.clear();
    validity = 1;
}

void KervoResourceList::clear() {
    _entries.clear();
    // With the segment start back at 0, old slots would look live.
    std::ranges::fill(_slots, Slot{});
    startNextCommand();
}

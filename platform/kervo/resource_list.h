// The allocations that each hardware command of a command buffer needs resident.
#pragma once

#include <span>
#include <vector>

#include "kernel/submission.h"
#include "kervo/resource_record.h"

constexpr uint32_t kKervoResourceListFull = UINT32_MAX;

// Stands for an empty binding: listing it adds nothing.
inline constexpr KervoResourceInfo kKervoNullResourceInfo;

// The list of the command that is open, or about to be, behind those of the earlier ones. It belongs to one
// command-buffer storage, takes no lock, and keeps the listed allocations and residency sets alive.
class KervoResourceList {
public:
    // Zero from the first refusal until the command ends.
    uint64_t validity = 1;

    // The entry's index in the command's list. A repeat adds its usage to the entry that is there.
    uint32_t add(const KervoResourceInfo& resource, uint32_t usage) {
        if (!resource.allocation) return 0;
        return add({.allocation = resource.allocation, .usage = usage});
    }
    // A residency set takes one entry, whatever it holds; the kernel keeps its members resident for this command.
    uint32_t addResidencySet(HxResourceGroup& set, uint32_t usage) {
        return add({.usage = usage, .residencySet = &set});
    }

    // Adds all of them or, staying valid, none. `further` entries must stay free behind them, for what the caller
    // lists next.
    bool merge(std::span<const HxListedResource>, uint32_t further = 0);

    uint32_t capacity() const { return _capacity; }
    uint32_t count() const { return entryCount() - _segmentStart; }
    uint32_t freeCount() const { return count() < _capacity ? _capacity - count() : 0; }

    // Over all commands so far; the current command's entries begin at `segmentStart()`.
    uint32_t entryCount() const { return static_cast<uint32_t>(_entries.size()); }
    uint32_t segmentStart() const { return _segmentStart; }
    uint32_t refusalCount() const { return _refusalCount; }
    // The distinct resources refused, each once however often it was asked for; at most `kMostRefusedResourcesKept`.
    static constexpr size_t kMostRefusedResourcesKept = 64;
    uint32_t refusedResourceCount() const { return static_cast<uint32_t>(_refusedResources.size()); }
    std::span<const HxListedResource> entries() const { return _entries; }

    // For the storage.
    void setCapacity(uint32_t capacity) { _capacity = capacity; }
    void startNextCommand();
    void clear();

private:
    // A slot is in use while it names an entry of the current command, so starting a command empties them all.
    struct Slot {
        uint32_t resourceID;
        uint32_t entry;  // index + 1
    };

    Slot& slotFor(uint32_t resourceID) {
        const size_t mask = _slots.size() - 1;
        size_t index = (resourceID * 0x9E3779B1u >> 8) & mask;
        while (_slots[index].entry > _segmentStart && _slots[index].resourceID != resourceID)
            index = (index + 1) & mask;
        return _slots[index];
    }

    uint32_t add(HxListedResource resource) {
        const uint32_t entry = slotFor(resource.resourceID()).entry;
        if (entry <= _segmentStart) return addNew(std::move(resource));
        _entries[entry - 1].usage |= resource.usage;
        return entry - 1 - _segmentStart;
    }
    uint32_t addNew(HxListedResource);
    void append(HxListedResource);
    void growSlots();

    std::vector<HxListedResource> _entries;
    std::vector<Slot> _slots = std::vector<Slot>(128);  // never more than half full
    uint32_t _segmentStart = 0;
    uint32_t _capacity = 0;
    uint32_t _refusalCount = 0;
    std::vector<uint32_t> _refusedResources;
};

// `kKervoResourceListFull` when the list refuses.
inline uint32_t KervoResourceListAddResource(KervoResourceList* list, const KervoResourceInfo& resource,
                                             uint32_t usage) {
    return list->add(resource, usage);
}
inline uint32_t KervoResourceListAddResidencySet(KervoResourceList* list, HxResourceGroup& set, uint32_t usage) {
    return list->addResidencySet(set, usage);
}

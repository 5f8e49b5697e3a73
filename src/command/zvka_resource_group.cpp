/*
 * Gives a group of resources a free index from its device, and records membership as a bit in each
 * member's mask. Creation takes the index and sets the bits; destruction gives back both, under
 * one process-wide lock. The group holds references to its members, so their records are still
 * there when the bits are cleared.
 */
#include "command/zvka_resource_group.h"

#include <algorithm>
#include <mutex>

#include "base/state.h"
#include "command/zvka_resource_group_usage.h"
#include "kervo/resource.h"
#include "support/zvks_failure.h"

using namespace ZVK;

namespace {

// Orders all creations and destructions. Encoders read the masks without it.
struct ResourceGroupLock : std::mutex {};

// Group 70 is bit 6 of word 1: 70 / 64 = 1 and 70 % 64 = 6.
constexpr uint64_t bitInWord(uint16_t group) { return uint64_t{1} << group % 64; }

KervoResourceRecord& backingRecordOf(NVXResource& resource) { return resource.backingResource().kervoResource()._res; }

void setMembership(KervoResourceRecord& record, uint16_t group) {
    // The mask is made, zeroed, when a resource first joins a group.
    if (!record.membership) record.membership.reset(new (std::nothrow) KervoGroupMembership{});
    if (!record.membership) {
        reportFatalFailure({"zvka_resource_group_template", __LINE__, __func__}, "%s: calloc failed!", __func__);
    }
    (*record.membership)[group / 64] |= bitInWord(group);
}

}  // namespace

bool ZVKW9XFamilyResourceGroup::initWithDevice(Device& device, std::span<NVXResource* const> resources) {
    // A nil member names nothing that could join: no group is made, and no identifier taken.
    if (resources.empty() || std::ranges::find(resources, nullptr) != resources.end()) return false;
    std::lock_guard guard(Platform::state<ResourceGroupLock>());
    ResourceGroupUsageList& taken = device.resourceGroupIndices();
    // Ensures that the search below ends. It takes the lowest free index: with 0, 1 and 3 taken,
    // the group gets 2.
    if (taken.all()) return false;
    while (taken[_resourceGroup]) ++_resourceGroup;
    taken.set(_resourceGroup);
    _device = &device;

    _resources.assign(resources.begin(), resources.end());
    for (NVXResource* resource : resources) {
        KervoResourceRecord& record = backingRecordOf(*resource);
        // A member of at most one unit is held but gets no bit.
        if (record.length > ResourceRange::kUnitBytes) setMembership(record, _resourceGroup);
    }
    return true;
}

ZVKW9XFamilyResourceGroup::~ZVKW9XFamilyResourceGroup() {
    if (!_device) return;
    std::lock_guard guard(Platform::state<ResourceGroupLock>());
    _device->resourceGroupIndices().reset(_resourceGroup);
    for (const Ref<NVXResource>& resource : _resources) {
        KervoGroupMembership* const membership = backingRecordOf(*resource).membership.get();
        // A bit left behind would make the resource look like a member of the next group to get
        // this index.
        if (membership) (*membership)[_resourceGroup / 64] &= ~bitInWord(_resourceGroup);
    }
}

bool ZVKW9XFamilyResourceGroup::containsResource(NVXResource& resource) const {
    const KervoGroupMembership* const membership = resource.kervoResource()._res.membership.get();
    return membership && (*membership)[_resourceGroup / 64] & bitInWord(_resourceGroup);
}

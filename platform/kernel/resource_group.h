// The kernel's record of a residency set.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "kernel/allocation.h"

// The allocations that a command which lists the group may reach besides its own list, for that command only. It takes
// a resource number of its own in the address space, so that a resource list keys it as it keys an allocation.
class HxResourceGroup : public NVXObject {
public:
    explicit HxResourceGroup(HxAddressSpace& space) : _resourceID(space.takeResourceID()) {}

    uint32_t resourceID() const { return _resourceID; }

    // Resources may share an allocation, so each is counted: an allocation leaves when the last resource in it does.
    void update(std::span<const Ref<HxAllocation>> added, std::span<const uint32_t> removedResourceIDs) {
        std::lock_guard guard(_lock);
        for (const Ref<HxAllocation>& allocation : added) {
            Member& member = _members[allocation->resourceID()];
            member = {allocation, member.count + 1};
        }
        for (const uint32_t resourceID : removedResourceIDs) {
            const auto member = _members.find(resourceID);
            if (member != _members.end() && --member->second.count == 0) _members.erase(member);
        }
    }

    std::vector<Ref<HxAllocation>> members() const {
        std::vector<Ref<HxAllocation>> allocations;
        std::lock_guard guard(_lock);
        for (const auto& [resourceID, member] : _members) allocations.push_back(member.allocation);
        return allocations;
    }

private:
    struct Member {
        Ref<HxAllocation> allocation;
        uint32_t count = 0;
    };

    const uint32_t _resourceID;
    mutable std::mutex _lock;
    std::map<uint32_t, Member> _members;
};

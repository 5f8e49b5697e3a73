// GPU memory: allocations, and the address space that holds them.
#pragma once

#include <nuvra/object.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "kernel/page.h"
#include "kernel/range_allocator.h"

class HxAddressSpace;
class HxKernel;

constexpr uint64_t kHxAddressLimit = uint64_t{1} << 40;

using HxCreationRecord = std::array<uint8_t, 104>;

struct HxAllocationRequest {
    uint64_t size = 0;
    uint64_t alignment = kHxPageSize;  // of the GPU address, which is page-aligned as well
    uint64_t pinnedAddress = 0;        // 0 lets the kernel choose
    bool inAperture = false;           // below 4 GiB
    bool addressesOnly = false;        // memory is mapped in later
    uint8_t* clientMemory = nullptr;   // used in place of new memory
    Ref<NVXObject> clientMemoryOwner;  // released with the allocation
    HxCreationRecord creationRecord{};
};

// A range of GPU addresses and the bytes behind it. Resources own it, and so do the commands that list it.
class HxAllocation : public NVXObject {
public:
    HxAllocation(HxAddressSpace&, HxAllocationRequest, HxHostMemory);
    ~HxAllocation() override;

    uint64_t gpuAddress() const { return _gpuAddress; }
    uint8_t* cpuAddress() const { return _cpuAddress; }  // null when it has addresses only
    uint64_t size() const { return _request.size; }
    uint32_t resourceID() const { return _resourceID; }
    uint64_t globalID() const { return _globalID; }
    const HxCreationRecord& creationRecord() const { return _request.creationRecord; }
    // Also true for the range's image in the aperture window.
    bool contains(uint64_t address, uint64_t length = 1) const;

    // Puts `length` bytes, kept alive by `owner`, behind the addresses at `offset`; null bytes unmap them.
    // False when the range lies outside the allocation or the allocation has memory of its own.
    bool map(uint64_t offset, uint64_t length, uint8_t* bytes, Ref<NVXObject> owner);
    // From `offset` to the end of the memory that is contiguous with it. Empty where nothing is mapped.
    std::span<uint8_t> bytesFrom(uint64_t offset) const;

private:
    friend class HxAddressSpace;

    struct Mapping {
        uint64_t offset, length;
        uint8_t* bytes;
        Ref<NVXObject> owner;
    };

    const Ref<HxAddressSpace> _space;
    const HxAllocationRequest _request;
    const HxHostMemory _memory;
    uint8_t* const _cpuAddress;
    uint64_t _gpuAddress = 0;
    uint64_t _reservedSize = 0;
    uint32_t _resourceID = 0;
    uint64_t _globalID = 0;
    mutable std::mutex _mappingLock;
    std::vector<Mapping> _mappings;  // disjoint
};

// The 40-bit address space of one connection. Its allocations keep it alive.
class HxAddressSpace : public NVXObject {
public:
    explicit HxAddressSpace(HxKernel&);
    ~HxAddressSpace() override;

    // Null for a size of 0, a pinned range that is taken or not page-aligned, or when memory runs out.
    Ref<HxAllocation> allocate(HxAllocationRequest);

    Ref<HxAllocation> allocationAt(uint64_t gpuAddress) const;
    Ref<HxAllocation> allocationWithID(uint32_t resourceID) const;
    // For a kernel object that a resource list names beside allocations: a number that no allocation has.
    uint32_t takeResourceID();
    // Null unless all `length` bytes are mapped and contiguous.
    uint8_t* bytesAt(uint64_t gpuAddress, uint64_t length = 1) const;
    uint64_t allocatedSize() const;

private:
    friend class HxAllocation;

    bool place(HxAllocation&);
    void remove(const HxAllocation&);

    const Ref<HxKernel> _kernel;
    mutable std::mutex _lock;
    HxRangeAllocator _addresses;
    std::map<uint64_t, Weak<HxAllocation>> _byAddress;
    std::unordered_map<uint32_t, Weak<HxAllocation>> _byID;
    uint32_t _lastResourceID = 0;
    uint64_t _allocatedSize = 0;
};

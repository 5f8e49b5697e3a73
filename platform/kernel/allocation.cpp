/*
 * Hands out ranges of GPU addresses, finds the allocation behind an address and reaches its bytes
 * from the CPU. HxAddressSpace::allocate creates the allocation with its memory, and place then
 * gives it addresses and identifiers and enters it in two weak indexes. The destructor undoes this
 * through remove, so the indexes never keep an allocation alive. The address space's lock guards
 * the indexes and totals, while each allocation has a separate lock for memory that is mapped in
 * later.
 */
#include "kernel/allocation.h"

#include <algorithm>
#include <numeric>

#include "kernel/kernel.h"

namespace {

constexpr uint64_t kApertureSize = uint64_t{1} << 32;
constexpr uint64_t kFirstApertureAddress = 0x1000'0000;
// High enough that every byte of a split address word is used.
constexpr uint64_t kFirstGeneralAddress = 0x15'0000'0000;

// Addresses that the driver uses to mean "no memory", and the aperture's window.
constexpr struct {
    // The constructor of HxAddressSpace takes these out of circulation. With the window reserved,
    // an address inside it can only be an image of a low address.
    uint64_t start, size;
} kReservedRanges[] = {
    {0xEEEE'0000, kHxPageSize},
    {kApertureSize - kHxPageSize, kHxPageSize},
    {0x1'EEEE'0000, kHxPageSize},
    {kHxApertureWindow, kApertureSize},
};

// Maps an address in the window to the low address it mirrors and leaves others alone. An address
// below the window wraps to a huge number in the subtraction, so one comparison checks both ends.
uint64_t withoutWindow(uint64_t address) {
    return address - kHxApertureWindow < kApertureSize ? address - kHxApertureWindow : address;
}

}  // namespace

// The members are initialized in the order of their declaration, so _cpuAddress can read _request
// and _memory after the moves. Changing that order in the class would break this.
HxAllocation::HxAllocation(HxAddressSpace& space, HxAllocationRequest request, HxHostMemory memory)
    : _space(&space),
      _request(std::move(request)),
      _memory(std::move(memory)),
      _cpuAddress(_request.clientMemory ? _request.clientMemory : _memory.bytes()) {}

// The address stays 0 until place succeeds, so an allocation that found no room has nothing to
// take back.
HxAllocation::~HxAllocation() {
    if (_gpuAddress != 0) _space->remove(*this);
}

bool HxAllocation::contains(uint64_t address, uint64_t length) const {
    // An address below the allocation wraps to a large offset and fails the first test. Comparing
    // the length with what is left avoids the overflow that offset + length could have.
    const uint64_t offset = withoutWindow(address) - _gpuAddress;
    return offset < size() && length <= size() - offset;
}

bool HxAllocation::map(uint64_t offset, uint64_t length, uint8_t* bytes, Ref<NVXObject> owner) {
    if (_cpuAddress || offset > size() || length > size() - offset) return false;
    const uint64_t end = offset + length;
    std::vector<Mapping> kept;  // outlives the lock, since releasing an owner may run a deallocator
    std::lock_guard guard(_mappingLock);
    // Each old mapping keeps what lies outside the new range, which may be a piece on both sides.
    // With 0 to 0xC000 mapped, a new range from 0x4000 to 0x8000 leaves 0x4000 bytes at offset 0
    // and 0x4000 at offset 0x8000, the latter with its pointer moved on by 0x8000.
    for (const Mapping& old : _mappings) {
        const uint64_t oldEnd = old.offset + old.length;
        if (old.offset < offset) {
            kept.push_back({old.offset, std::min(oldEnd, offset) - old.offset, old.bytes, old.owner});
        }
        if (oldEnd > end) {
            const uint64_t start = std::max(old.offset, end);
            kept.push_back({start, oldEnd - start, old.bytes + (start - old.offset), old.owner});
        }
    }
    if (bytes) kept.push_back({offset, length, bytes, std::move(owner)});
    // The old list ends up in `kept`, so its references are dropped only after the lock is
    // released.
    _mappings.swap(kept);
    return true;
}

std::span<uint8_t> HxAllocation::bytesFrom(uint64_t offset) const {
    if (offset >= size()) return {};
    if (_cpuAddress) return {_cpuAddress + offset, size() - offset};
    std::lock_guard guard(_mappingLock);
    for (const Mapping& mapping : _mappings) {
        // Wraps for a mapping that starts after the offset, which then fails the test below. The
        // span ends with this one mapping, even if another follows directly.
        const uint64_t inside = offset - mapping.offset;
        if (inside < mapping.length) return {mapping.bytes + inside, mapping.length - inside};
    }
    return {};
}

// The first page is left out because address 0 marks an allocation that was never placed.
HxAddressSpace::HxAddressSpace(HxKernel& kernel)
    : _kernel(&kernel), _addresses(kHxPageSize, kHxAddressLimit - kHxPageSize) {
    for (const auto& range : kReservedRanges) _addresses.allocateAt(range.start, range.size);
}

HxAddressSpace::~HxAddressSpace() = default;

Ref<HxAllocation> HxAddressSpace::allocate(HxAllocationRequest request) {
    // The upper bound also keeps the later rounding to pages from overflowing.
    if (request.size == 0 || request.size >= kHxAddressLimit || _kernel->refusesAllocation()) return nullptr;
    HxHostMemory memory;
    if (!request.addressesOnly && !request.clientMemory) {
        memory = HxHostMemory(request.size);
        if (!memory.bytes()) return nullptr;
    }
    Ref<HxAllocation> allocation = makeRef<HxAllocation>(*this, std::move(request), std::move(memory));
    return place(*allocation) ? allocation : nullptr;
}

bool HxAddressSpace::place(HxAllocation& allocation) {
    const HxAllocationRequest& request = allocation._request;
    uint64_t reserved = hxRoundUp(request.size, kHxPageSize);
    std::optional<uint64_t> address;

    std::lock_guard guard(_lock);
    // A pinned range must be free exactly where it was asked for, and it gets no spare page after
    // it. Other requests do: one byte reserves two pages.
    if (request.pinnedAddress != 0) {
        if (request.pinnedAddress % kHxPageSize == 0 && _addresses.allocateAt(request.pinnedAddress, reserved)) {
            address = request.pinnedAddress;
        }
    } else {
        reserved += kHxPageSize;  // an address just past the end must not lead into a neighbour
        // An alignment of 0 counts as 1, and the common multiple keeps the address page-aligned
        // whatever was requested.
        const uint64_t alignment = std::lcm(std::max<uint64_t>(request.alignment, 1), kHxPageSize);
        address = request.inAperture ? _addresses.allocate(reserved, alignment, kFirstApertureAddress, kApertureSize)
                                     : _addresses.allocate(reserved, alignment, kFirstGeneralAddress);
    }
    if (!address) return false;

    allocation._gpuAddress = *address;
    allocation._reservedSize = reserved;
    allocation._resourceID = ++_lastResourceID;
    allocation._globalID = _kernel->nextGlobalTraceID();
    _byAddress.emplace(*address, &allocation);
    _byID.emplace(allocation._resourceID, &allocation);
    // Counts only memory made by allocate. Client memory and ranges with addresses only add
    // nothing.
    _allocatedSize += allocation._memory.size();
    ++_kernel->_liveAllocations;
    return true;
}

void HxAddressSpace::remove(const HxAllocation& allocation) {
    std::lock_guard guard(_lock);
    _byAddress.erase(allocation._gpuAddress);
    _byID.erase(allocation._resourceID);
    _addresses.free(allocation._gpuAddress, allocation._reservedSize);
    _allocatedSize -= allocation._memory.size();
    --_kernel->_liveAllocations;
}

Ref<HxAllocation> HxAddressSpace::allocationAt(uint64_t gpuAddress) const {
    // Declared outside the locked block because dropping the last reference runs the destructor,
    // which takes the same lock in remove.
    Ref<HxAllocation> below;
    {
        std::lock_guard guard(_lock);
        // The entry before the first higher start is the only candidate. With allocations at
        // 0x10000 and 0x30000, address 0x20000 selects the first, and contains then decides
        // whether it reaches that far.
        const auto above = _byAddress.upper_bound(withoutWindow(gpuAddress));
        if (above != _byAddress.begin()) below = std::prev(above)->second.lock();
    }
    return below && below->contains(gpuAddress) ? below : nullptr;
}

Ref<HxAllocation> HxAddressSpace::allocationWithID(uint32_t resourceID) const {
    std::lock_guard guard(_lock);
    const auto found = _byID.find(resourceID);
    return found == _byID.end() ? nullptr : found->second.lock();
}

uint32_t HxAddressSpace::takeResourceID() {
    std::lock_guard guard(_lock);
    // Draws from the same counter as place, which is what keeps these numbers apart from those of
    // allocations.
    return ++_lastResourceID;
}

uint8_t* HxAddressSpace::bytesAt(uint64_t gpuAddress, uint64_t length) const {
    const Ref<HxAllocation> allocation = allocationAt(gpuAddress);
    if (!allocation) return nullptr;
    // The offset has to be taken from the low address, since allocationAt also accepts addresses
    // in the window.
    const std::span<uint8_t> bytes = allocation->bytesFrom(withoutWindow(gpuAddress) - allocation->gpuAddress());
    return bytes.size() >= length ? bytes.data() : nullptr;
}

uint64_t HxAddressSpace::allocatedSize() const {
    std::lock_guard guard(_lock);
    return _allocatedSize;
}

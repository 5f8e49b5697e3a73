/*
 * Gives a buffer its memory and length from one of several sources: an allocation of its own,
 * sparse addresses, client memory, a `Sarvel`, a list of address ranges, a primary buffer or a
 * heap. Each initialiser obtains or occupies the memory through inherited helpers and records the
 * length last, so the length stays 0 when an initialiser returns false.
 */
#include "kervo/buffer.h"

#include <algorithm>

#include "kernel/allocation.h"
#include "kervo/heap.h"

void KervoNuvraBuffer::setLength(uint64_t length, uint64_t gpuTag) {
    // `length()` reads one copy and the resource record holds the other; they must agree.
    _length = _res.length = length;
    _gpuTag = gpuTag;
}

bool KervoNuvraBuffer::initWithDevice(KervoNuvraDevice& device, KervoBufferRequest request,
                                      const KervoResourceArgs& args) {
    // Refuses before anything is allocated, including a length that the allocation could not hold.
    if (request.length == 0 || request.length > request.sysMemSize || request.length >= kHxAddressLimit) return false;
    HxAllocationRequest memory{.size = request.sysMemSize,
                               .alignment = request.alignment,
                               .pinnedAddress = request.gpuAddress,
                               .clientMemory = static_cast<uint8_t*>(request.pointer)};
    bool allocated;
    // A sparse page size takes precedence over a client pointer.
    if (request.placementSparsePageSize != NVXSparsePageSize::None) {
        _placementSparsePageSize = request.placementSparsePageSize;
        const uint64_t pageBytes = sparsePageBytes(_placementSparsePageSize);
        memory.alignment = std::max(memory.alignment, pageBytes);
        // The address range covers whole sparse pages: if a page is 65536 bytes, a length of
        // 100000 reserves 131072.
        allocated = allocateSparse(device, request.options, memory, hxRoundUp(request.length, pageBytes),
                                   request.placementSparseResidencyBytes, args);
    } else if (request.pointer) {
        allocated = allocateOverClientMemory(device, request.options, memory, std::move(request.deallocator),
                                             request.length, args);
    } else {
        allocated = allocate(device, request.options, memory, args);
    }
    if (allocated) setLength(request.length, request.gpuTag);
    return allocated;
}

bool KervoNuvraBuffer::initWithDevice(KervoNuvraDevice& device, Sarvel& sarvel, uint64_t gpuAddress,
                                      const KervoResourceArgs& args) {
    if (!allocateOverSarvel(device, NVXResourceOptions::StorageModeShared, sarvel, gpuAddress, args)) return false;
    // The length is the resource size recorded for the allocation, so this must follow
    // `allocateOverSarvel`.
    setLength(_res.info.resourceSize, 0);
    return true;
}

bool KervoNuvraBuffer::initWithDevice(KervoNuvraDevice& device, std::span<const NVXAddressRange> ranges,
                                      const KervoBufferRequest& request, const KervoResourceArgs& args) {
    uint64_t total = 0;
    for (const NVXAddressRange& range : ranges) {
        if (range.address == 0 || __builtin_add_overflow(total, range.length, &total)) return false;
    }
    // An empty list has a total of 0, so it is refused here, and `ranges[0]` below exists.
    if (request.length == 0 || request.length > total) return false;
    // Reserves addresses for the sum of the ranges; the loop below then maps each range's memory
    // behind its part.
    const HxAllocationRequest memory{.size = total, .pinnedAddress = request.gpuAddress, .addressesOnly = true};
    if (!allocate(device, request.options, memory, args)) return false;

    uint64_t offset = 0;
    for (const NVXAddressRange& range : ranges) {
        _res.info.allocation->map(offset, range.length, reinterpret_cast<uint8_t*>(range.address), nullptr);
        offset += range.length;
    }
    // The CPU sees the buffer as one piece only if the first range holds all of it.
    if (ranges[0].length >= request.length) {
        _res.cpuAddress = _res.mappedCPUAddress = reinterpret_cast<uint8_t*>(ranges[0].address);
        // Of two ranges of 16384 bytes, a length of 10000 gets here and the resource size becomes
        // 16384 instead of 32768. A length of 20000 needs both ranges and skips this.
        _res.info.resourceSize = ranges[0].length;
    }
    setLength(request.length, 0);
    return true;
}

bool KervoNuvraBuffer::initWithDevice(KervoNuvraDevice& device, NVXResourceOptions options,
                                      const KervoResourceArgs& args) {
    const uint64_t length = args.data.size;
    // The allocation is rounded up to whole pages while the length stays exact: 20000 bytes get
    // 32768. A size of 0 is refused by the initialiser called here.
    return initWithDevice(device, {.length = length, .options = options, .sysMemSize = hxRoundUp(length, kHxPageSize)},
                          args);
}

bool KervoNuvraBuffer::initWithPrimaryBuffer(KervoSubResource& range, uint64_t length, uint64_t gpuTag) {
    // Checked before the range is occupied, so a refusal leaves `range` as it was.
    if (length == 0 || length > range.size) return false;
    // The cast holds only for a range whose backing is a driver buffer.
    _primaryBuffer = static_cast<KervoNuvraBuffer*>(&range.backing);
    occupyPrimaryBuffer(range);
    setLength(length, gpuTag);
    return true;
}

bool KervoNuvraBuffer::initWithHeap(KervoNuvraHeap& heap, KervoSubResource& range, uint64_t length, uint64_t gpuTag) {
    if (length == 0 || length > range.size) return false;
    // The options come from the heap, so a buffer in it cannot choose its own.
    occupyHeap(heap, heap.resourceOptions(), &range);
    setLength(length, gpuTag);
    return true;
}

/*
 * Grows command memory within a reservation of the full limit, made at the first growth. Growing
 * in place just zeroes the next bytes and advances the end, while a moving growth copies
 * everything to a new reservation.
 */
#include "kervo/command_memory.h"

#include <sanitizer/asan_interface.h>

#include <cstring>

namespace {

// Small, so that ordinary command buffers go through growth.
constexpr size_t kGrowthStep = 1024;

}  // namespace

bool KervoGrowableBuffer::grow(size_t bytes, Growth growth) {
    // Subtracting avoids the overflow that size() + bytes could have.
    if (bytes > _limit - size()) return false;
    if (growth == Growth::Moves && start && !moveBytes()) return false;
    if (!_reserved.bytes()) _reserved = HxHostMemory(_limit);
    if (!_reserved.bytes()) return false;
    if (!start) start = current = end = _reserved.bytes();
    // One byte adds 1024, and 1025 bytes add 2048. Limits must be multiples of the step, or
    // rounding could pass them.
    const size_t added = hxRoundUp(bytes, kGrowthStep);
    // clear keeps the reservation, so old bytes may still be here.
    std::memset(end, 0, added);
    end += added;
    return true;
}

bool KervoGrowableBuffer::moveBytes() {
    HxHostMemory moved(_limit);
    if (!moved.bytes()) return false;
    const size_t used = usedSize(), size = this->size();
    std::memcpy(moved.bytes(), start, size);
    ASAN_POISON_MEMORY_REGION(start, size);
    _left.push_back(std::exchange(_reserved, std::move(moved)));
    start = _reserved.bytes();
    current = start + used;
    end = start + size;
    return true;
}

void KervoGrowableBuffer::clear() {
    // Must precede the release, since later allocations may reuse these addresses.
    for (const HxHostMemory& left : _left) ASAN_UNPOISON_MEMORY_REGION(left.bytes(), left.size());
    _left.clear();
    start = current = end = nullptr;
}

void KervoCommandMemory::clear() {
    commands.clear();
    sideband.clear();
    kernelResources.clear();
    apiResources.clear();
}

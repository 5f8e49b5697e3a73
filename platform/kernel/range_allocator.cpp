/*
 * Tracks free space as a map from each hole's start to its exclusive end. Both ways of allocating
 * cut their range out through `carve`, and `free` merges a range with the holes it touches. Sizes
 * handed out are not recorded, so `free` relies on its caller for them.
 */
#include "kernel/range_allocator.h"

#include <algorithm>

#include "kernel/page.h"

HxRangeAllocator::HxRangeAllocator(uint64_t start, uint64_t size) {
    if (size != 0) _holes.emplace(start, start + size);
}

std::optional<uint64_t> HxRangeAllocator::allocate(uint64_t size, uint64_t alignment, uint64_t lowest, uint64_t limit) {
    if (size == 0) return std::nullopt;
    for (auto hole = _holes.begin(); hole != _holes.end(); ++hole) {
        const uint64_t start = hxRoundUp(std::max(hole->first, lowest), alignment);
        const uint64_t end = std::min(hole->second, limit);
        // Testing `start >= end` first keeps the subtraction from wrapping. In a hole from 100 to
        // 1000, 200 bytes aligned to 64 start at 128.
        if (start >= end || size > end - start) continue;
        carve(hole, start, size);
        return start;
    }
    return std::nullopt;
}

bool HxRangeAllocator::allocateAt(uint64_t start, uint64_t size) {
    auto hole = _holes.upper_bound(start);
    if (size == 0 || hole == _holes.begin()) return false;
    // The last hole that starts at or before `start` is the only one that can contain it.
    --hole;
    if (start >= hole->second || size > hole->second - start) return false;
    carve(hole, start, size);
    return true;
}

void HxRangeAllocator::carve(Holes::iterator hole, uint64_t start, uint64_t size) {
    const uint64_t holeEnd = hole->second;
    if (hole->first == start) {
        _holes.erase(hole);
    } else {
        hole->second = start;
    }
    // Cutting 200 bytes at 128 out of 100 to 1000 leaves 100 to 128 and 328 to 1000.
    if (start + size < holeEnd) _holes.emplace(start + size, holeEnd);
    _usedSize += size;
}

void HxRangeAllocator::free(uint64_t start, uint64_t size) {
    _usedSize -= size;
    uint64_t end = start + size;
    auto next = _holes.lower_bound(start);
    if (next != _holes.end() && next->first == end) {
        end = next->second;
        next = _holes.erase(next);
    }
    // With holes 0 to 100 and 200 to 300, freeing 100 to 200 leaves one hole, 0 to 300.
    if (next != _holes.begin() && std::prev(next)->second == start) {
        std::prev(next)->second = end;
    } else {
        _holes.emplace_hint(next, start, end);
    }
}

uint64_t HxRangeAllocator::largestFreeRange(uint64_t alignment) const {
    uint64_t largest = 0;
    for (const auto& [holeStart, end] : _holes) {
        const uint64_t start = hxRoundUp(holeStart, alignment);
        if (start < end) largest = std::max(largest, end - start);
    }
    return largest;
}

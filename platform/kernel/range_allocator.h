// First-fit placement of ranges: in the GPU address space, in heaps and in shared primary buffers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

// Keeps the holes of a span of offsets. The caller locks.
class HxRangeAllocator {
public:
    HxRangeAllocator(uint64_t start, uint64_t size);

    // The lowest start in [lowest, limit - size] that is a multiple of `alignment`, which may be any number.
    std::optional<uint64_t> allocate(uint64_t size, uint64_t alignment, uint64_t lowest = 0,
                                     uint64_t limit = UINT64_MAX);
    bool allocateAt(uint64_t start, uint64_t size);
    void free(uint64_t start, uint64_t size);

    uint64_t usedSize() const { return _usedSize; }
    uint64_t largestFreeRange(uint64_t alignment) const;

private:
    using Holes = std::map<uint64_t, uint64_t>;  // start to end

    void carve(Holes::iterator hole, uint64_t start, uint64_t size);

    Holes _holes;
    uint64_t _usedSize = 0;
};

// Morton order the slow way, bit by bit, to check the driver's masks against.
#pragma once

#include <cstdint>

namespace Testing {

// The bits that a coordinate below `size` needs.
inline unsigned bitsFor(uint64_t size) {
    unsigned bits = 0;
    while ((uint64_t{1} << bits) < size) ++bits;
    return bits;
}

// The index of (first, second) in a space of the given size; `first` has the lower bit of each pair.
inline uint64_t mortonIndex(uint32_t first, uint32_t second, uint32_t firstSize, uint32_t secondSize) {
    const unsigned firstBits = bitsFor(firstSize), secondBits = bitsFor(secondSize);
    uint64_t index = 0;
    for (unsigned bit = 0, position = 0; bit < firstBits || bit < secondBits; ++bit) {
        if (bit < firstBits) index |= uint64_t{first >> bit & 1} << position++;
        if (bit < secondBits) index |= uint64_t{second >> bit & 1} << position++;
    }
    return index;
}

}  // namespace Testing

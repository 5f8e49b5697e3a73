// How many threads fit into a threadgroup, given the registers that each of them needs.
#pragma once

#include <algorithm>
#include <cstdint>

#include "support/zvks_math.h"

namespace ZVK {

inline constexpr uint32_t kDefaultThreadLimit = 1024;
inline constexpr uint32_t kMaxResidentThreads = 3072;
// The register file, in the fours of registers by which it is handed out.
inline constexpr uint32_t kRegisterFileGranules = 6656;

// Threads run in pairs of SIMD groups.
constexpr uint32_t registerLimitedThreads(uint32_t temporaryRegisters) {
    if (temporaryRegisters == 0) return kMaxResidentThreads;
    const uint32_t threads = 2 * (kRegisterFileGranules / divideRoundingUp(temporaryRegisters, 4));
    return std::min(alignDown(threads, 64), kMaxResidentThreads);
}

// A limit that the function declares holds whatever its registers allow; 0 declares none.
constexpr uint32_t maxTotalThreads(uint32_t declaredLimit, uint32_t temporaryRegisters) {
    return declaredLimit ? declaredLimit : std::min(registerLimitedThreads(temporaryRegisters), kDefaultThreadLimit);
}

// The threads of the largest tile within the limit. Tiles have even sides of at most 32.
constexpr uint32_t largestTileThreads(uint32_t limit) {
    uint32_t largest = 0;
    for (uint32_t width = 2; width <= 32; width += 2) {
        largest = std::max(largest, width * std::min(alignDown(limit / width, 2), 32u));
    }
    return largest;
}

}  // namespace ZVK

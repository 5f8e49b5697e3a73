// A hint for memory that is about to be used in an order that the processor cannot guess.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZVK {

inline void prefetch(const uint8_t* start, size_t bytes) {
    constexpr size_t kCacheLineBytes = 64;
    for (size_t offset = 0; offset < bytes; offset += kCacheLineBytes) __builtin_prefetch(start + offset);
}

}  // namespace ZVK

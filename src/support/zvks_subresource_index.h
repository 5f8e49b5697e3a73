// Levels, slices and their counts come from the API in 64 bits; the encoders keep them in 32.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace ZVK {

// No texture has 2^32 levels or slices, so a value past 32 bits names none that it has. Cut to its low bits it would
// name one that it does have (2^32 would be level or slice 0): an operation given such a value is dropped instead.
constexpr bool subresourceIndicesFit(std::initializer_list<uint64_t> values) {
    return std::ranges::all_of(values, [](uint64_t value) { return value <= std::numeric_limits<uint32_t>::max(); });
}

}  // namespace ZVK

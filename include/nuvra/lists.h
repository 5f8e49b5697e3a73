// What the setters that take lists share.
#pragma once

#include <cstddef>
#include <span>

// The element at `index`, or zero for one that a shorter list lacks.
template <class T>
constexpr T elementOrZero(std::span<const T> values, size_t index) {
    return index < values.size() ? values[index] : T{};
}

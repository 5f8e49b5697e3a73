#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace ZVK {

// Toward zero, and defined for every value: those out of range give the nearest integer, and NaN gives 0.
template <std::integral T>
requires(sizeof(T) <= 4) T truncateTo(double value) {
    constexpr T kLowest = std::numeric_limits<T>::min(), kHighest = std::numeric_limits<T>::max();
    if (std::isnan(value)) return 0;
    return value <= kLowest ? kLowest : value >= kHighest ? kHighest : static_cast<T>(value);
}

}  // namespace ZVK

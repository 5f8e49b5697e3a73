// Updates of values that other threads read without a lock. Most updates change nothing, and those must not store.
#pragma once

#include <type_traits>

namespace ZVK {

template <class T>
constexpr void storeIfChanged(T& target, const std::type_identity_t<T>& value) {
    if (!(target == value)) target = value;
}

template <class T>
constexpr void raiseTo(T& target, std::type_identity_t<T> value) {
    if (target < value) target = value;
}

}  // namespace ZVK

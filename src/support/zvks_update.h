// Updates of values that other threads read without a lock. Most updates change nothing, and those must not store.
#pragma once

#include <atomic>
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

// A maximum that several threads raise at once, and that none ever lowers.
template <class T>
void raiseAtomically(std::atomic<T>& target, std::type_identity_t<T> value) {
    T seen = target.load(std::memory_order_relaxed);
    while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace ZVK

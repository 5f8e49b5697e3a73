// Alignment, rounding and arithmetic that cannot wrap.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace ZVK {

// `alignment` is a power of two. The result has the type of `value`.
template <std::integral T>
constexpr T alignDown(T value, std::type_identity_t<T> alignment) {
    return static_cast<T>(value & ~(alignment - 1));
}

template <std::integral T>
constexpr T alignUp(T value, std::type_identity_t<T> alignment) {
    return alignDown(static_cast<T>(value + alignment - 1), alignment);
}

template <std::integral T>
constexpr bool isAligned(T value, std::type_identity_t<T> alignment) {
    return (value & (alignment - 1)) == 0;
}

template <class T>
requires(sizeof(T) == 1) T* alignUp(T* pointer, uintptr_t alignment) {
    return pointer + (-reinterpret_cast<uintptr_t>(pointer) & (alignment - 1));
}

template <std::integral T>
constexpr T divideRoundingUp(T value, std::type_identity_t<T> divisor) {
    return static_cast<T>(value / divisor + (value % divisor != 0));
}

// For multiples that need not be powers of two.
template <std::integral T>
constexpr T roundUp(T value, std::type_identity_t<T> multiple) {
    return static_cast<T>(divideRoundingUp(value, multiple) * multiple);
}

template <std::integral T>
constexpr std::optional<T> checkedAdd(T a, std::type_identity_t<T> b) {
    T sum{};
    return __builtin_add_overflow(a, b, &sum) ? std::nullopt : std::optional(sum);
}

template <std::integral T>
constexpr std::optional<T> checkedMultiply(T a, std::type_identity_t<T> b) {
    T product{};
    return __builtin_mul_overflow(a, b, &product) ? std::nullopt : std::optional(product);
}

// The sum, or the largest value where it would wrap.
constexpr uint64_t saturatingAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Truncated to 32 bits, stopping at either end; 0 for NaN. (The conversion of a value outside the range is undefined.)
constexpr uint32_t saturatedToU32(double value) {
    return value > 0 ? static_cast<uint32_t>(value < 4294967295.0 ? value : 4294967295.0) : 0;
}

// A buffer's length as the GPU's read limits take it: its low 56 bits.
constexpr uint64_t limitLength(uint64_t length) { return length & ((uint64_t{1} << 56) - 1); }

// Whether `length` units from `offset` lie within `size`.
constexpr bool rangeFits(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

}  // namespace ZVK

// Loads and stores at any alignment. Records are little-endian, as both supported processors are.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace ZVK {

static_assert(std::endian::native == std::endian::little);

template <class T>
requires std::is_trivially_copyable_v<T> T loadUnaligned(const void* source) {
    T value;
    std::memcpy(&value, source, sizeof value);  // NOLINT(bugprone-sizeof-expression): T may be a pointer, loaded whole
    return value;
}

template <class T>
requires std::is_trivially_copyable_v<T>
void storeUnaligned(void* destination, const T& value) {
    std::memcpy(destination, &value,
                sizeof value);  // NOLINT(bugprone-sizeof-expression): T may be a pointer, stored whole
}

template <class T>
requires std::is_trivially_copyable_v<T> std::span<const uint8_t, sizeof(T)> bytesOf(const T& value) {
    return std::span<const uint8_t, sizeof(T)>(reinterpret_cast<const uint8_t*>(&value), sizeof(T));
}

}  // namespace ZVK

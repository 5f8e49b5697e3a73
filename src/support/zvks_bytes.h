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

// Whether the first `Bytes` bytes of two objects are equal, compared eight at a time inline. A call of the C library's
// comparison costs more than the whole comparison for the small blocks that the encoders compare on every change.
template <size_t Bytes>
bool sameLeadingBytes(const void* left, const void* right) {
    const auto* const a = static_cast<const uint8_t*>(left);
    const auto* const b = static_cast<const uint8_t*>(right);
    uint64_t difference = 0;
    size_t offset = 0;
    for (; offset + 8 <= Bytes; offset += 8)
        difference |= loadUnaligned<uint64_t>(a + offset) ^ loadUnaligned<uint64_t>(b + offset);
    if constexpr (Bytes % 8 >= 4) {
        difference |= loadUnaligned<uint32_t>(a + offset) ^ loadUnaligned<uint32_t>(b + offset);
        offset += 4;
    }
    for (; offset < Bytes; ++offset) difference |= a[offset] ^ b[offset];
    return difference == 0;
}

}  // namespace ZVK

// Named fields of hardware words, and the bit arithmetic that goes with them.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace ZVK {

// The low `count` bits set, for any count from 0 to 64.
constexpr uint64_t lowBits(unsigned count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

// The low `width` bits of `value` as a two's-complement number; `width` is 1 to 64.
constexpr int64_t signExtend(uint64_t value, unsigned width) {
    return static_cast<int64_t>(value << (64 - width)) >> (64 - width);
}

// Both give 0 for 0.
constexpr unsigned floorLog2(uint64_t value) { return value ? static_cast<unsigned>(std::bit_width(value)) - 1 : 0; }
constexpr unsigned ceilLog2(uint64_t value) { return value ? static_cast<unsigned>(std::bit_width(value - 1)) : 0; }

// Calls `visit` with the number of each set bit, lowest first.
template <class Visit>
constexpr void forEachSetBit(uint64_t mask, Visit&& visit) {
    for (; mask; mask &= mask - 1) visit(static_cast<unsigned>(std::countr_zero(mask)));
}

constexpr uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }
constexpr uint32_t high32(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

template <class Enum>
constexpr std::underlying_type_t<Enum> toUnderlying(Enum value) {
    return static_cast<std::underlying_type_t<Enum>>(value);
}

// `Width` bits of a word, from bit `Shift` up. Values are integers, booleans or enumerators, cut to the width.
template <unsigned Shift, unsigned Width = 1>
struct BitField {
    static_assert(Width > 0 && Shift + Width <= 64);

    using Bits = std::conditional_t<Shift + Width <= 32, uint32_t, uint64_t>;
    using Value = std::conditional_t<Width <= 32, uint32_t, uint64_t>;

    static constexpr unsigned kShift = Shift;
    static constexpr unsigned kWidth = Width;
    static constexpr Value kMax = static_cast<Value>(lowBits(Width));
    static constexpr Bits kMask = static_cast<Bits>(lowBits(Width) << Shift);

    // The value in its place, to be ORed with other fields.
    template <class T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
    constexpr Bits operator()(T value) const {
        return static_cast<Bits>(static_cast<uint64_t>(value) << Shift) & kMask;
    }

    template <std::unsigned_integral Word>
    constexpr Value get(Word word) const {
        static_assert(Shift + Width <= 8 * sizeof(Word));
        return static_cast<Value>(word >> Shift) & kMax;
    }

    template <std::unsigned_integral Word, class T>
    [[nodiscard]] constexpr Word with(Word word, T value) const {
        static_assert(Shift + Width <= 8 * sizeof(Word));
        return static_cast<Word>((word & ~uint64_t{kMask}) | (*this)(value));
    }

    template <std::unsigned_integral Word, class T>
    constexpr void set(Word& word, T value) const {
        word = with(word, value);
    }
};

}  // namespace ZVK

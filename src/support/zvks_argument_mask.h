#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK {

// One bit for each binding slot.
template <unsigned Bits>
struct ArgumentMask {
    static constexpr unsigned kWords = Bits / 64;

    template <class... Slots>
    static constexpr ArgumentMask of(Slots... slots) {
        ArgumentMask mask;
        (mask.set(static_cast<uint32_t>(slots)), ...);
        return mask;
    }

    // Slots beyond the mask wrap within its last word.
    constexpr void set(uint32_t slot) { words[wordOf(slot)] |= bitOf(slot); }
    constexpr void clear(uint32_t slot) { words[wordOf(slot)] &= ~bitOf(slot); }
    constexpr void assign(uint32_t slot, bool value) { value ? set(slot) : clear(slot); }
    constexpr bool test(uint32_t slot) const { return (words[wordOf(slot)] & bitOf(slot)) != 0; }

    // Word by word, here and in the comparison: the C library's comparison, which the array's own would call, costs
    // more than the words do, and masks are tested on every pipeline change and draw.
    constexpr bool any() const {
        uint64_t bits = 0;
        for (uint64_t word : words) bits |= word;
        return bits != 0;
    }
    constexpr uint32_t count() const {
        uint32_t total = 0;
        for (uint64_t word : words) total += static_cast<uint32_t>(std::popcount(word));
        return total;
    }

    // How many of the set slots are lower than `slot`.
    constexpr uint32_t countBelow(uint32_t slot) const {
        uint32_t total = 0;
        forEach([&](uint32_t set) { total += set < slot; });
        return total;
    }
    // The highest set slot plus one; 0 for an empty mask.
    constexpr uint32_t extent() const {
        for (unsigned i = kWords; i-- > 0;) {
            if (words[i]) return 64 * i + static_cast<uint32_t>(std::bit_width(words[i]));
        }
        return 0;
    }

    // Lowest slot first.
    template <class Visit>
    constexpr void forEach(Visit&& visit) const {
        for (unsigned i = 0; i < kWords; ++i) forEachSetBit(words[i], [&](unsigned bit) { visit(64 * i + bit); });
    }

    constexpr ArgumentMask& operator|=(const ArgumentMask& other) {
        for (unsigned i = 0; i < kWords; ++i) words[i] |= other.words[i];
        return *this;
    }
    constexpr ArgumentMask& operator&=(const ArgumentMask& other) {
        for (unsigned i = 0; i < kWords; ++i) words[i] &= other.words[i];
        return *this;
    }
    constexpr ArgumentMask operator~() const {
        ArgumentMask inverse;
        for (unsigned i = 0; i < kWords; ++i) inverse.words[i] = ~words[i];
        return inverse;
    }
    friend constexpr ArgumentMask operator|(ArgumentMask a, const ArgumentMask& b) { return a |= b; }
    friend constexpr ArgumentMask operator&(ArgumentMask a, const ArgumentMask& b) { return a &= b; }
    constexpr bool operator==(const ArgumentMask& other) const {
        uint64_t difference = 0;
        for (unsigned i = 0; i < kWords; ++i) difference |= words[i] ^ other.words[i];
        return difference == 0;
    }

    std::array<uint64_t, kWords> words{};

private:
    static constexpr unsigned wordOf(uint32_t slot) { return slot < Bits ? slot / 64 : kWords - 1; }
    static constexpr uint64_t bitOf(uint32_t slot) { return uint64_t{1} << slot % 64; }
};

}  // namespace ZVK

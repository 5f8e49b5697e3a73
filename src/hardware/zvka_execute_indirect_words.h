// The instructions with which an execute-indirect program moves its inputs into uniform registers and loads through
// them. Registers: D uniform, T and R temporaries, P a uniform register pair (registers 2P and 2P + 1).
#pragma once

#include <array>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK::EIWord {

inline constexpr uint32_t kMaxWordsPerLoad = 32;
inline constexpr uint32_t kMaxStatesPerLoad = 64;

// Which part of the temporaries a pair move copies.
inline constexpr uint32_t kMoveBothWords = 0xF, kMoveOneWord = 0x3;

// Copies temporaries T (and T + 1) into uniform registers D (and D + 1).
constexpr uint64_t pairMove(uint32_t destination, uint32_t temporary, uint32_t mask) {
    return 0xC5 | BitField<11, 5>{}(temporary) | BitField<21, 3>{}(destination) | BitField<24, 8>{}(0x79) |
           BitField<32, 4>{}(destination >> 3) | BitField<40, 2>{}(temporary >> 5) | BitField<47>{}(1) |
           BitField<52, 4>{}(mask) | BitField<56, 8>{}(destination >> 7);
}

constexpr uint64_t uniformLoadHead(uint32_t destination, uint32_t count) {
    return (destination >= 128 ? 0x6D : 0x2D) | BitField<9, 7>{}(destination) | BitField<21, 5>{}(count);
}

// N uniform registers from the address in pair P plus a byte offset.
constexpr uint64_t offsetLoad(uint32_t destination, uint32_t count, uint32_t pair, uint32_t byteOffset) {
    return uniformLoadHead(destination, count) | BitField<26, 32>{}(byteOffset) | BitField<58>{}(1) |
           BitField<59, 5>{}(pair);
}

// The 8-byte entry `index` of the table whose address pair P holds, into pair Q.
constexpr uint64_t tableAddressLoad(uint32_t destinationPair, uint32_t pair, uint32_t index) {
    return offsetLoad(2 * destinationPair, 2, pair, 8 * index) | BitField<16>{}(1);
}

// N uniform registers from the address in pair P plus the byte offset in temporary R.
constexpr uint64_t registerOffsetLoad(uint32_t destination, uint32_t count, uint32_t pair, uint32_t offsetRegister) {
    return uniformLoadHead(destination, count) | BitField<27, 7>{}(offsetRegister) | BitField<59, 5>{}(pair);
}

constexpr uint64_t immediateToTemporary(uint32_t temporary, uint32_t value) {
    return 0x162 | BitField<10, 5>{}(temporary) | BitField<15>{}(1) | BitField<16, 32>{}(value) |
           BitField<60, 2>{}(temporary >> 5);
}

// Image states from the table whose address pair P holds, from byte offset S on.
constexpr uint64_t indirectImageStateLoad(uint32_t firstSlot, uint32_t count, uint64_t offset, uint32_t pair) {
    return 0xED | BitField<8, 8>{}(firstSlot) | BitField<20, 6>{}(count) | BitField<27, 32>{}(offset / 2) |
           BitField<59, 5>{}(pair);
}

// R's bits 0 to 4 and 5 to 6 go to two places each in the arithmetic words below.
template <unsigned Low, unsigned High>
constexpr uint64_t temporaryField(uint32_t temporary) {
    return BitField<Low, 5>{}(temporary) | BitField<High, 2>{}(temporary >> 5);
}

// Turns the texture identifier in R into the byte offset of its image state.
constexpr std::array<uint64_t, 2> textureIndexScale(uint32_t r) {
    return {0x000000A40280010E | temporaryField<10, 40>(r) | temporaryField<17, 42>(r) | temporaryField<29, 44>(r),
            0x001000A40000010E | temporaryField<10, 40>(r) | temporaryField<29, 44>(r)};
}

// Pair P into temporary R + 1. Six bytes.
constexpr std::array<uint16_t, 3> pairToTemporary(uint32_t r, uint32_t pair) {
    const uint64_t word =
        0x00807180017E | temporaryField<10, 44>(r + 1) | BitField<18, 4>{}(pair) | BitField<42, 2>{}(pair >> 4);
    return {static_cast<uint16_t>(word), static_cast<uint16_t>(word >> 16), static_cast<uint16_t>(word >> 32)};
}

// R ← R + 1 plus an offset below 256.
constexpr uint64_t addImmediateOffset(uint32_t r, uint32_t offset) {
    return 0x000000240000010E | temporaryField<10, 40>(r) | temporaryField<29, 44>(r + 1) | BitField<16, 6>{}(offset) |
           BitField<42, 2>{}(offset >> 6);
}

// R ← R + 1 plus R.
constexpr uint64_t addRegisterOffset(uint32_t r) {
    return 0x000000240280010E | temporaryField<10, 40>(r) | temporaryField<17, 42>(r) | temporaryField<29, 44>(r + 1);
}

// R ← pair P plus an offset below 256 that is a multiple of 8.
constexpr uint64_t alignedPairOffset(uint32_t r, uint32_t pair, uint32_t offset) {
    return 0x000000D0000001AE | temporaryField<10, 60>(r) | BitField<30, 4>{}(pair) | BitField<56, 2>{}(pair >> 4) |
           BitField<19, 3>{}(offset >> 3) | BitField<58, 2>{}(offset >> 6);
}

}  // namespace ZVK::EIWord

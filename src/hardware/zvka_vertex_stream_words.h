// The words and draw records of a vertex control stream.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK::VDMEncoderGen4 {

inline constexpr uint32_t kEnd = 0xC0000000;
inline constexpr uint32_t kReturn = 0x28000000;

inline constexpr BitField<0, 8> kAddressHigh{};

// Most words come as a pair: what to do, and a value or the low half of an address.
struct WordPair {
    uint32_t control, value;
};

constexpr WordPair withAddress(uint32_t control, uint64_t address) {
    return {control | kAddressHigh(high32(address)), low32(address)};
}

constexpr WordPair link(uint64_t target) { return withAddress(0x80000000, target); }
constexpr WordPair call(uint64_t target) { return withAddress(0x90000000, target); }

// Points at a block of fixed-function state.
constexpr WordPair stateWord(uint64_t block, uint32_t lengthInWords) {
    constexpr BitField<8, 24> kLength{};
    return withAddress(kLength(lengthInWords), block & ~uint64_t{3});
}

constexpr WordPair restartIndex(uint32_t index) { return {0x40000001, index}; }

// Holds later draws back until the stores of earlier ones can be seen.
struct Barrier {
    static constexpr BitField<2, 3> kAllL2Caches{};
    static constexpr BitField<11> kEndsPatching{};  // the stream that follows has been rewritten
    static constexpr BitField<24> kInSideStream{};

    static constexpr uint32_t word(bool hasMultipleNonCoherentL2s) {
        return 0x20000160 | (hasMultipleNonCoherentL2s ? kAllL2Caches.kMask : 0);
    }
};

// What each word of a draw record holds while the record has no draw.
inline constexpr uint32_t kEmptyDrawWord = 0x20000000;

// The hardware's code for each primitive type: the API's five, then those that only the driver draws.
inline constexpr std::array<uint8_t, 10> kPrimitiveCodes{0x0, 0x1, 0x3, 0x6, 0x9, 0x5, 0xB, 0xE, 0xF, 0xD};

// A draw's first word.
struct DrawControl {
    static constexpr BitField<8, 4> kPrimitive{};
    static constexpr BitField<16, 1> kRestart{};
    static constexpr BitField<17, 2> kIndexSize{};  // log2 of its bytes
    static constexpr BitField<20, 1> kIndexLimit{};

    template <size_t Count>
    static constexpr std::array<uint32_t, Count> table(uint32_t base) {
        std::array<uint32_t, Count> words{};
        std::transform(kPrimitiveCodes.begin(), kPrimitiveCodes.begin() + Count, words.begin(),
                       [base](uint8_t code) { return base | kPrimitive(code); });
        return words;
    }
};

// By primitive type.
inline constexpr auto PrimitiveTypeToVDMCTRLTypeNonIndexedDraw = DrawControl::table<10>(0x61C40000);
inline constexpr auto PrimitiveTypeToVDMCTRLTypeIndexedDraw = DrawControl::table<9>(0x61E20000);
inline constexpr auto PrimitiveTypeToVDMCTRLTypeNonIndexedDrawIndirect = DrawControl::table<9>(0x64040000);
inline constexpr auto PrimitiveTypeToVDMCTRLTypeIndexedDrawIndirect = DrawControl::table<9>(0x64220000);

// The first two words of an indexed draw. `indexType` is 0 for 16 bits and 1 for 32.
constexpr WordPair indexedControl(uint32_t tableEntry, uint32_t indexType, bool restart, uint64_t indexAddress) {
    return withAddress(DrawControl::kIndexSize.with(tableEntry, indexType + 1) | DrawControl::kRestart(restart) |
                           DrawControl::kIndexLimit(1),
                       indexAddress);
}

constexpr WordPair indirectArguments(uint64_t address) { return withAddress(0, address & ~uint64_t{3}); }

struct DirectDrawRecord {
    uint32_t control, vertexCount, instanceCount, vertexStart;
};
static_assert(sizeof(DirectDrawRecord) == 16);

struct IndexedDrawRecord {
    WordPair control;
    uint32_t indexCount, instanceCount, baseVertex;
    uint32_t indexLimit;  // the last 4-byte word that may be read
};
static_assert(sizeof(IndexedDrawRecord) == 24);

struct IndirectDrawRecord {
    uint32_t control;
    WordPair arguments;
};
static_assert(sizeof(IndirectDrawRecord) == 12);

struct IndexedIndirectDrawRecord {
    WordPair control, arguments;
    uint32_t indexLimit;
};
static_assert(sizeof(IndexedIndirectDrawRecord) == 20);

}  // namespace ZVK::VDMEncoderGen4

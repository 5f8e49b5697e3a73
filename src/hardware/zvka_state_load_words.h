// The shader-core instructions of which state-load programs are made.
#pragma once

#include <array>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK {

namespace ESLWord {

inline constexpr uint16_t kFiller = 0x0008;
inline constexpr uint16_t kWait = 0x0038;
inline constexpr uint16_t kWaitForLoads = 0x0138;
inline constexpr uint16_t kEnd = 0x0088;

inline constexpr uint32_t kImageStateBytes = 24;
inline constexpr uint32_t kMaxStatesPerDMA = 64;
inline constexpr uint32_t kMaxWordsPerUniformDMA = 32;

// Adding this to a DMA word moves its source by `address`, a multiple of 4.
constexpr uint64_t relocation(uint64_t address) { return address << 24; }

inline constexpr BitField<26, 38> kSourceWord{};
inline constexpr BitField<8, 8> kFirstStateSlot{};
inline constexpr BitField<20, 6> kStateCount{};  // 0 stands for 64

constexpr uint64_t stateDMA(uint8_t opcode, uint32_t firstSlot, uint32_t count, uint64_t address) {
    return opcode | kFirstStateSlot(firstSlot) | kStateCount(count) | kSourceWord(address >> 2);
}
constexpr uint64_t imageStateDMA(uint32_t firstSlot, uint32_t count, uint64_t address) {
    return stateDMA(0xDD, firstSlot, count, address);
}
constexpr uint64_t samplerStateDMA(uint32_t firstSlot, uint32_t count, uint64_t address) {
    return stateDMA(0x9D, firstSlot, count, address);
}

// Loads from the heap whose base is in uniform registers `2 * basePair` and the next.
constexpr uint64_t heapImageStateDMA(uint32_t firstSlot, uint32_t count, uint32_t offset, uint32_t basePair) {
    return 0xED | kFirstStateSlot(firstSlot) | kStateCount(count) | BitField<26, 32>{}(offset) |
           BitField<58, 5>{}(basePair);
}

constexpr uint32_t uniformDestination(uint32_t uniformRegister) {
    return BitField<5>{}(uniformRegister >> 7) | BitField<9, 7>{}(uniformRegister);
}

constexpr uint64_t uniformDMA(uint32_t firstRegister, uint32_t wordCount, uint64_t address) {
    constexpr BitField<21, 5> kWordCount{};  // 0 stands for 32
    return 0x1D | uniformDestination(firstRegister) | kWordCount(wordCount) | kSourceWord(address >> 2);
}

constexpr uint64_t withImmediate(uint64_t immediateLoad, uint32_t value) {
    return (immediateLoad & lowBits(20)) | BitField<21>{}(1) | BitField<24, 32>{}(value);
}
constexpr uint64_t immediateLoad(uint32_t uniformRegister, uint32_t value) {
    return withImmediate(0x5D | uniformDestination(uniformRegister), value);
}

// Loads from the address in `baseRegister`, plus an offset.
constexpr uint64_t memoryLoad(uint8_t form, uint32_t destination, uint32_t baseRegister, uint32_t wordOffset) {
    return 0x0012900000000105 | BitField<24, 8>{}(form) |                            //
           BitField<11, 5>{}(destination) | BitField<40, 2>{}(destination >> 5) |    //
           BitField<17, 3>{}(baseRegister) | BitField<36, 4>{}(baseRegister >> 3) |  //
           BitField<20, 4>{}(wordOffset) | BitField<32, 4>{}(wordOffset >> 4) | BitField<56, 8>{}(wordOffset >> 8);
}
constexpr uint64_t emulatedUniformLoad(uint32_t destination, uint32_t baseRegister, uint32_t wordOffset) {
    return memoryLoad(0x4B, destination, baseRegister, wordOffset);
}

// A texture in an argument table: put the table's address in two temporaries, load the entry, turn it into a place in
// the heap. The sequence needs `kArgumentTableTemporaries` registers.
inline constexpr std::array<uint64_t, 2> kArgumentTableBaseLoads{0x8162, 0x8562};
inline constexpr BitField<16, 32> kMovedValue{};  // of those two words
constexpr uint64_t argumentEntryLoad(uint32_t entryKey) { return memoryLoad(0x43, 2, 0, 2 * (entryKey & 0x7FFF)); }
inline constexpr std::array<uint64_t, 2> kTextureIDConversion{0x000000A44284090E, 0x001000A44000090E};
inline constexpr uint8_t kArgumentTableTemporaries = 4;

constexpr uint32_t trailer(uint32_t value) { return 0x58 | BitField<8, 10>{}(value); }

constexpr std::array<uint16_t, 3> jump(uint64_t target) {
    return {0xC080, static_cast<uint16_t>(target & 0xFFFE), static_cast<uint16_t>(target >> 16)};
}

}  // namespace ESLWord

// The first 32 bits of an LdShdr instruction: the local memory of the shader.
struct SpecLM {
    static constexpr BitField<8> kUsesLocalMemory{};
    static constexpr BitField<10, 6> kImageBlockDimensions{};
    static constexpr BitField<16, 2> kImageBlockSamples{};
    static constexpr BitField<20, 4> kImageBlockSampleSize{};  // in units of 8 bytes
    static constexpr BitField<24, 8> kLocalMemorySize{};       // in units of 256 bytes; 64 KiB wraps to 0

    static constexpr uint32_t kNoImageBlock = 36;

    // What an image block takes of local memory; 0 when one of its factors is.
    static uint32_t imageBlockBytes(uint32_t bytesPerSample, uint32_t sampleCount, uint32_t width, uint32_t height);

    void setLocalMemorySize(uint32_t bytes);
    void setComputeImageBlockData(uint32_t wordsPerSample, uint32_t sampleCount, uint32_t width, uint32_t height,
                                  uint32_t threadgroupBytes);
    // Unlike that, an empty block leaves the dimensions alone and keeps its sample fields.
    void setFragmentImageBlockData(uint32_t wordsPerSample, uint32_t sampleCount, uint32_t startOffset, uint32_t width,
                                   uint32_t height);

    uint32_t word = 0x4D | kImageBlockDimensions(kNoImageBlock);
};

// The instruction that starts the shader. Its short form lacks the first two halfwords.
struct LdShdr {
    enum Halfword { kLocalMemoryLow, kLocalMemoryHigh, kCode, kEntryLow, kEntryHigh, kRegisters, kSpill };

    static constexpr BitField<10, 2> kCodeSizeClass{};  // in `kCode`
    static constexpr BitField<6, 10> kEntryLowBits{};   // in `kEntryLow`
    static constexpr BitField<8, 5> kGranules{};        // in `kRegisters`: four temporaries each; 0 stands for 32
    static constexpr BitField<2, 4> kSpillClass{};      // in `kSpill`
    static constexpr BitField<8> kSpillValid{};

    // At least one.
    static constexpr uint32_t granulesFor(uint32_t temporaries) { return temporaries ? (temporaries + 3) / 4 : 1; }

    SpecLM localMemory() const { return {halfwords[kLocalMemoryLow] | uint32_t{halfwords[kLocalMemoryHigh]} << 16}; }
    void setLocalMemory(SpecLM memory) {
        halfwords[kLocalMemoryLow] = static_cast<uint16_t>(memory.word);
        halfwords[kLocalMemoryHigh] = static_cast<uint16_t>(memory.word >> 16);
    }
    void setThreadgroupMemory(uint32_t bytes);
    void setCodeSize(uint64_t bytes);
    void setEntry(uint64_t address);  // only bits 6 to 31 count
    uint32_t granules() const { return kGranules.get(halfwords[kRegisters]); }
    void setGranules(uint32_t granules) { kGranules.set(halfwords[kRegisters], granules); }
    void setSpill(uint32_t bytesPerThread);

    bool operator==(const LdShdr&) const = default;

    std::array<uint16_t, 7> halfwords{static_cast<uint16_t>(SpecLM{}.word)};
};
static_assert(sizeof(LdShdr) == 14);

}  // namespace ZVK

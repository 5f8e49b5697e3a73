// How a variant names a word of the tables that an encoder fills, and how such a word is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/zvks_bits.h"
#include "support/zvks_bytes.h"

namespace ZVK {

// The driver table, then the columns of an application's argument table. A driver program's argument table stands for
// all of those.
enum class GatherSegment : uint8_t {
    Driver,
    Buffers,
    Textures,
    Samplers,
    BufferStrides,
    SecondAddresses,
    BufferBounds
};
inline constexpr size_t kGatherSegmentCount = 8;

struct DriverArgumentOffset {
    static constexpr BitField<0, 29> kWord{};
    static constexpr BitField<29, 3> kSegment{};
    static constexpr uint32_t kNoSource = kWord.kMax;

    static constexpr uint32_t in(GatherSegment segment, uint32_t word) { return kSegment(segment) | kWord(word); }
};

// A borrowed table of 32-bit or 64-bit words. What lies outside it, as `kNoSource` does, reads as 0.
class GatherSource {
public:
    constexpr GatherSource() = default;
    GatherSource(const void* data, size_t bytes) : _data(static_cast<const uint8_t*>(data)), _bytes(bytes) {}

    // For a struct or a fixed array.
    template <class Table>
    static GatherSource of(const Table& table) {
        return {bytesOf(table).data(), sizeof table};
    }

    template <class Word>
    Word at(uint32_t index) const {
        return index < _bytes / sizeof(Word) ? loadUnaligned<Word>(_data + size_t{index} * sizeof(Word)) : 0;
    }

private:
    const uint8_t* _data = nullptr;
    size_t _bytes = 0;
};

}  // namespace ZVK

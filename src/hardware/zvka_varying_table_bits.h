// The table from which the primitive processor fills a fragment program's coefficient slots.
#pragma once

#include <array>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK::PPPEncoderGen5 {

struct VaryingHeader {
    static constexpr BitField<0, 7> kLocationEnd{};
    static constexpr BitField<8, 7> kComponentCount{};
};

struct VaryingEntry {
    static constexpr BitField<0, 2> kComponentsMinusOne{};
    static constexpr BitField<2, 3> kShading{};
    static constexpr BitField<5, 3> kSource{};
    static constexpr BitField<8, 7> kLocation{};
    static constexpr BitField<16, 7> kInputSlot{};
};

enum class VaryingShading : uint8_t {
    FlatFirstVertex = 0,
    FlatLastVertex = 2,
    Linear = 3,
    PerspectiveAtCentroid = 5,
    FlatSecondVertex = 6,
    Perspective = 7,
};

enum class VaryingSource : uint8_t { Output = 0, Depth = 1, PointCoordinate = 2, PrimitiveId = 3, Barycentrics = 5 };

// By provoking-vertex code.
inline constexpr std::array kFlatShadings{VaryingShading::FlatFirstVertex, VaryingShading::FlatSecondVertex,
                                          VaryingShading::FlatLastVertex};

// The GPU reads the header and the entries in use.
struct VaryingTableBits {
    static constexpr uint32_t kMaxEntries = 127;

    constexpr uint32_t bytes() const { return count ? (1 + count) * sizeof(uint32_t) : 0; }

    uint32_t header = VaryingHeader::kLocationEnd(1);
    std::array<uint32_t, kMaxEntries> entries{};
    uint32_t count = 0;
};

}  // namespace ZVK::PPPEncoderGen5

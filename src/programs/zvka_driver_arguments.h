// Where each value that a function asks the driver for is found: for a direct launch in the argument tables, for a
// command of an indirect command buffer in that command's records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hardware/zvka_gather_code.h"
#include "programs/zvka_binding_remap.h"

namespace ZVCCodeGenerator {
struct ShaderInfo;
}

namespace ZVK {

struct DriverEIOffsetFields {
    static constexpr BitField<0, 30> kWord{};
    static constexpr BitField<30, 2> kSource{};

    static constexpr DriverEIOffset kAttributeStrides = kSource(3);
    static constexpr DriverEIOffset inCommand(uint32_t word) { return kSource(1) | word; }
};

// One kind of value: `count` words from `word + stride * (code & codeMask)` on.
struct DriverValue {
    static constexpr uint32_t kSlotOnly = 0xFFFFF, kWholeCode = ~0u;

    // One of an array of values of `count` words each. The request's code is its index.
    static constexpr DriverValue element(uint8_t kind, uint32_t word, uint32_t count = 1) {
        return {.kind = kind, .word = word, .count = count, .stride = count, .codeMask = kWholeCode};
    }

    uint8_t kind;
    uint32_t word;
    uint32_t count = 1;
    std::optional<DriverEIOffset> indirectOffset = std::nullopt;  // in place of `word`, where they differ
    uint32_t stride = 0;
    uint32_t codeMask = kSlotOnly;
    GatherSegment segment = GatherSegment::Driver;
    bool isPerSample = false;                        // `count` words for each sample
    DriverValue (*byCode)(uint32_t code) = nullptr;  // for kinds whose code chooses among values
    uint32_t step = 1;                               // from one word to the next
};

// The values of one kind of program. Requests of other kinds write nothing, and neither do words that would fall
// outside the destination.
struct DriverValueTable {
    struct Request {
        uint8_t kind;
        uint32_t code, index;
    };

    // Into the entries of the 32-bit gather plan.
    void writeGatherEntries(const Request&, std::span<uint32_t> entries, uint32_t sampleCount = 1) const;
    std::vector<DriverEIOffset> executeIndirectOffsets(const ZVCCodeGenerator::ShaderInfo&,
                                                       uint32_t sampleCount = 1) const;

    std::span<const DriverValue> values;
    bool hasBindingValues = true;  // also the facts about bound buffers, textures and samplers, unless overridden
};

// One for each driver word of the function.
std::vector<DriverEIOffset> unassignedEIOffsets(const ZVCCodeGenerator::ShaderInfo&);

extern const DriverValueTable kComputeDriverValues, kVertexDriverValues, kFragmentDriverValues, kTileDriverValues;

// The request for the offset of a threadgroup-memory argument; its code is the argument's index.
inline constexpr uint8_t kThreadgroupOffsetKind = 0x2B;

}  // namespace ZVK

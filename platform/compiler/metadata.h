// The generated readers of reply metadata, the codes that appear in it, and helpers for what may be absent.
#pragma once

#include <cstdint>
#include <string_view>

#include "schemas/architecture_metadata_generated.h"
#include "schemas/backend_metadata_generated.h"
#include "schemas/link_metadata_generated.h"
#include "schemas/statistics_generated.h"

namespace ZVCCodeGenerator {

// A `Binding`'s code.
struct BindingCode {
    static constexpr uint32_t kArgumentTableFlag = 1u << 31;
    static constexpr uint32_t kSlotMask = 0xFFFFF;
    static constexpr uint32_t kPlaceholder = 0x400000;

    static constexpr BindingCode inTable(uint32_t table, uint32_t entry) {
        return {kArgumentTableFlag | table << 20 | entry};
    }

    constexpr bool isInArgumentTable() const { return (word & kArgumentTableFlag) != 0; }
    constexpr bool isPlaceholder() const { return (word & ~kSlotMask) == kPlaceholder; }
    constexpr uint32_t table() const { return word >> 20 & 0x7FF; }
    constexpr uint32_t slot() const { return word & kSlotMask; }  // or the entry of an argument table

    uint32_t word;
};

inline constexpr uint8_t kWrittenTextureKind = 6;

enum class LoadKind : uint8_t {
    DriverArguments = 0,
    Textures = 1,
    Samplers = 2,
    Buffers = 3,  // counted in 32-bit words, two for each buffer
    ArgumentTableWords = 5,
    ConstantData = 6,
    ConstantSamplers = 7,
    ConstantDataAddress = 9,
    Zero = 10,
    ReservedImageSlots = 11,
};

enum class IterationKind : int8_t {
    ReciprocalW = 0,
    Varying = 1,
    PointCoordinate = 5,
    Depth = 6,
    PrimitiveId = 7,
    Barycentrics = 8,
    CentroidVarying = 9,
    SampleVarying = 10,
};

inline constexpr uint8_t kInlineSamplerKind = 0x12;
inline constexpr uint8_t kBindlessSamplerKind = 0x72;

}  // namespace ZVCCodeGenerator

namespace ZVCCodeTranslator {

// Every list of outputs begins with this many built-in ones.
inline constexpr uint32_t kBuiltinOutputCount = 6;

}  // namespace ZVCCodeTranslator

namespace ZVCMetadata {

namespace Detail {
// A vtable of no fields, then a table that uses it, then a vector of no elements.
alignas(8) inline constexpr uint8_t kEmpty[16] = {4, 0, 4, 0, 4, 0, 0, 0};
}  // namespace Detail

// An absent table reads as one whose fields are all absent: `orEmpty(link.vertex()).outputCount()`.
template <class Table>
const Table& orEmpty(const Table* table) {
    return table ? *table : *reinterpret_cast<const Table*>(Detail::kEmpty + 4);
}

template <class Element>
const flatbuffers::Vector<Element>& orEmpty(const flatbuffers::Vector<Element>* vector) {
    return vector ? *vector : *reinterpret_cast<const flatbuffers::Vector<Element>*>(Detail::kEmpty + 8);
}

inline std::string_view orEmpty(const flatbuffers::String* text) {
    return text ? std::string_view(text->c_str(), text->size()) : std::string_view();
}

}  // namespace ZVCMetadata

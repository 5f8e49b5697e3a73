#pragma once

#include <cstdint>
#include <unordered_map>

#include "support/zvks_bits.h"

namespace ZVK::W9X {

// Where the numbered entries of an argument buffer lie.
struct IndirectArgumentLayout {
    struct PackedFieldInfo {
        static constexpr BitField<0, 56> kOffset{};    // in bytes
        static constexpr BitField<56, 8> kDataType{};  // NVXDataType

        uint64_t word = 0;
    };

    // 0 for an index that the buffer does not have.
    uint64_t offsetOf(uint32_t index) const {
        const auto field = fields.find(index);
        return field == fields.end() ? 0 : PackedFieldInfo::kOffset.get(field->second.word);
    }

    std::unordered_map<uint32_t, PackedFieldInfo> fields;
    uint64_t encodedLength = 0;
    uint64_t alignment = 1;
};

}  // namespace ZVK::W9X

// Where the GPU notes the encoders that did not complete: a header, then one 64-bit word for each note.
#pragma once

#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK::ZVKSDebugBuffer {

struct Header {
    uint32_t wordCount, reserved;
};

enum class KickStatus : uint8_t { NotStarted, Started, Interrupted, Faulted };

inline constexpr BitField<0, 57> kEncoderID{};
inline constexpr BitField<57, 2> kStatus{};

inline constexpr uint64_t kWordsPerEncoder = 2;

constexpr uint64_t sizeForWords(uint64_t count) { return sizeof(Header) + count * sizeof(uint64_t); }

}  // namespace ZVK::ZVKSDebugBuffer

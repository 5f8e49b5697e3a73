// Where the colour attachments lie in tile memory, as the compiler is told.
#pragma once

#include <array>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK {

// One bit of `kEnabledBits` stands for each entry of `encoded`, so this count, that field's width
// and the size asserted below have to change together.
inline constexpr unsigned kMaxDrawBuffers = 8;

// The word of one render target.
struct ZVCDrawBuffer {
    static constexpr BitField<0, 5> kPBESourceFormat{};  // eZVKTextureFormatEncoding, or kUnspecifiedFormat
    static constexpr BitField<5, 3> kNumWrittenComponents{};
    static constexpr BitField<8> kGammaCorrection{};
    static constexpr BitField<9, 3> kPreEmitSwizzle{};
    // The largest offset that can be told is 254 bytes, since 255 is `kUnknownOffset`.
    static constexpr BitField<12, 8> kOutputPartitionOffset{};  // in bytes
    static constexpr BitField<20> kKnownOnLIB{};
    static constexpr BitField<21, 4> kSlabIndex{};
    static constexpr BitField<25> kPacked{};

    static constexpr uint32_t kUnspecifiedFormat = 23;
    static constexpr uint32_t kUnknownOffset = 0xFF;
};

// The word that sums up all render targets.
struct _ZVCDrawBufferStateInternal {
    static constexpr BitField<0, 8> kEnabledBits{};
    // Holds the exponent: 2 stands for 4 samples, and two bits reach no further than 8.
    static constexpr BitField<8, 2> kSampleCountPOT{};
    static constexpr BitField<10, 2> kColorSampleCountPOT{};
    // All nine bits set mean `kUnknownSize`, which leaves 510 as the largest known size.
    static constexpr BitField<12, 9> kOutputPartitionSize{};  // bytes for each sample
    static constexpr BitField<21> kLIBSpilling{};
    static constexpr BitField<22> kLIBSpillingKnown{};
    static constexpr BitField<23> kForceSoftwareEmulatedRaytracing{};
    static constexpr BitField<24, 4> kMaxSlabIndex{};
    static constexpr BitField<28> kUseSlabs{};

    static constexpr uint32_t kUnknownSize = 0x1FF;
};

struct _ZVCDrawBufferState {
    using State = _ZVCDrawBufferStateInternal;

    constexpr uint32_t enabledBits() const { return State::kEnabledBits.get(state); }
    constexpr uint32_t sampleCount() const { return 1u << State::kSampleCountPOT.get(state); }
    constexpr uint32_t colorSampleCount() const { return 1u << State::kColorSampleCountPOT.get(state); }

    // `target` must be below `kMaxDrawBuffers`, as the array access is unchecked. A word left at 0
    // doesn't count as unknown, because the marker is 23.
    constexpr bool isRtFormatUnknown(unsigned target) const {
        return ZVCDrawBuffer::kPBESourceFormat.get(encoded[target]) == ZVCDrawBuffer::kUnspecifiedFormat;
    }
    constexpr bool isRtPartitionOffsetUnknown(unsigned target) const {
        return ZVCDrawBuffer::kOutputPartitionOffset.get(encoded[target]) == ZVCDrawBuffer::kUnknownOffset;
    }
    // Over all render targets, enabled or not.
    constexpr bool anyFunction(bool (_ZVCDrawBufferState::*holdsFor)(unsigned) const) const {
        // A disabled target whose word still holds a marker is enough to make this true, so
        // callers can't read the result as one about enabled targets.
        for (unsigned target = 0; target < kMaxDrawBuffers; ++target) {
            if ((this->*holdsFor)(target)) return true;
        }
        return false;
    }

    // `_unused` takes no part, so states that differ only there are equal, though their bytes are
    // not.
    constexpr bool operator==(const _ZVCDrawBufferState& other) const {
        return encoded == other.encoded && state == other.state;
    }

    // Like equality, but whatever the words of disabled render targets hold.
    constexpr bool describesSameTargetsAs(const _ZVCDrawBufferState& other) const {
        bool isSame = state == other.state;
        // Walking this side's enabled bits is enough: if the other side's differ, `state` differs
        // too and the result is already false. With enabled bits 0b101, words 0 and 2 are compared
        // and word 1 is ignored.
        forEachSetBit(enabledBits(), [&](unsigned target) { isSame &= encoded[target] == other.encoded[target]; });
        return isSame;
    }

    std::array<uint32_t, kMaxDrawBuffers> encoded{};  // ZVCDrawBuffer
    uint32_t state = 0;                               // _ZVCDrawBufferStateInternal
    uint32_t _unused = 0;
};
static_assert(sizeof(_ZVCDrawBufferState) == 40);

}  // namespace ZVK

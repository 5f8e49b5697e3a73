// The words from which the texture unit learns how to sample.
#pragma once

#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK {

struct SamplerDescriptor;

struct _ZvkTexSamplerWord0 {
    enum class Filter { Nearest, Linear, Bicubic };
    enum class MipFilter { None, Nearest, Linear };
    enum class Wrap { ClampToEdge, Repeat, MirrorRepeat, ClampToBorder, ClampToHalfBorder, MirrorClampToEdge };
    enum class Compare { LessEqual, GreaterEqual, Less, Greater, Equal, NotEqual, Always, Never };

    static constexpr BitField<0, 10> kMinlod{};  // 6 fraction bits
    static constexpr BitField<10, 10> kMaxlod{};
    static constexpr BitField<20, 3> kMaxaniso{};  // log2
    static constexpr BitField<23, 2> kMagfilter{};
    static constexpr BitField<25, 2> kMinfilter{};
    static constexpr BitField<27, 2> kMipfilter{};
    static constexpr BitField<29, 3> kWraps{};
    static constexpr BitField<32, 3> kWrapt{};
    static constexpr BitField<35, 3> kWrapr{};
    static constexpr BitField<38> kNonnormalizedcoords{};
    static constexpr BitField<39, 3> kComparefunc{};
    static constexpr BitField<42> kComparemode{};
    static constexpr BitField<43, 5> kLodadjust{};
    static constexpr BitField<48, 3> kTriadjust{};
    static constexpr BitField<51, 3> kAnisoadjust{};
    static constexpr BitField<54> kAlphabordermode{};
    static constexpr BitField<55, 2> kBordermode{};
    static constexpr BitField<57> kSeamedcube{};

    // While the kernel's quality-of-service override is not 0, samplers trade quality for bandwidth.
    static constexpr uint64_t withQoSOverride(uint64_t word, uint32_t qosOverride) {
        word &= ~(kLodadjust.kMask | kTriadjust.kMask | kAnisoadjust.kMask);
        return qosOverride ? word | kLodadjust(15) | kTriadjust(6) | kAnisoadjust(7) : word;
    }
};

namespace SamplerStateEncoderGen4 {

struct SamplerStateFields {
    explicit SamplerStateFields(const SamplerDescriptor&);

    uint64_t word0;
};

// A custom border colour, as the texture's format stores it. All 0 for the other border colours.
struct SamplerBorderColorFields {
    static constexpr BitField<0, 32> kBordercolorc0{};  // in `word0`
    static constexpr BitField<32, 32> kBordercolorc1{};
    static constexpr BitField<0, 32> kBordercolorc2{};  // in `word1`
    static constexpr BitField<32, 32> kBordercolorc3{};

    explicit SamplerBorderColorFields(const SamplerDescriptor&);

    uint64_t word0 = 0, word1 = 0;
};

}  // namespace SamplerStateEncoderGen4
}  // namespace ZVK

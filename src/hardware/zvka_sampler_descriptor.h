#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nuvra/pixel_format.h>
#include <nuvra/types.h>

#include "support/zvks_bits.h"

struct NVXSamplerDescriptor;
namespace ZVCCodeTranslator {
struct ConstantSampler;
}

namespace ZVK {

// The compiler's numbering of compare functions.
enum class SamplerCompareCode : uint8_t {
    None,
    Never,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
    Equal,
    NotEqual,
    Always
};

SamplerCompareCode compareCodeOf(NVXCompareFunction);

// The filtering state that the compiler needs for percentage-closer filtering.
struct _ZVCSamplerPCFState {
    static constexpr BitField<0, 4> kCompareFunc{};  // SamplerCompareCode
    static constexpr BitField<4> kClampPCFEnabled{};
    static constexpr BitField<5> kMipmapMinFilterEnabled{};
    static constexpr BitField<6> kTrilinearMinFilterEnabled{};
    static constexpr BitField<7> kLinearMinFilterEnabled{};
    static constexpr BitField<8> kLinearMagFilterEnabled{};
};

// All that identifies a sampler, whether an application or a shader declares it: the key of the device's caches.
struct SamplerDescriptor {
    // The fields of `packed_state`, which hold the API's enumerators.
    static constexpr BitField<0, 5> kMaxAniso{};
    static constexpr BitField<5, 3> kWrapS{};
    static constexpr BitField<8, 3> kWrapT{};
    static constexpr BitField<11, 3> kWrapR{};
    static constexpr BitField<14> kNormalized{};
    static constexpr BitField<15> kLodAverage{};
    static constexpr BitField<16, 2> kMinFilter{};
    static constexpr BitField<18, 2> kMagFilter{};
    static constexpr BitField<20> kSupportsArgumentBuffers{};
    static constexpr BitField<21, 2> kBorderColor{};
    static constexpr BitField<23> kBorderColorClampToHalf{};
    static constexpr BitField<24> kSeamedCube{};
    static constexpr BitField<25, 2> kReductionMode{};

    static SamplerDescriptor from(const NVXSamplerDescriptor&);
    // For a sampler that a shader declares.
    static SamplerDescriptor from(const ZVCCodeTranslator::ConstantSampler&);
    // For the driver's own unfiltered reads.
    static SamplerDescriptor deviceDefault();

    bool hasCustomBorderColor() const;

    // Field by field. A NaN comes after every number, so that it cannot match other samplers.
    bool operator<(const SamplerDescriptor&) const;

    uint16_t ss = 0;  // _ZVCSamplerPCFState
    uint32_t packed_state = 0;
    float lod_min_clamp = 0;
    float lod_max_clamp = 0;
    float lod_bias = 0;
    std::array<uint32_t, 4> custom_border_color{};
    NVXPixelFormat pixel_format_for_custom_border_color{};
    std::string label;
};

}  // namespace ZVK

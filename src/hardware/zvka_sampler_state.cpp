/*
 * Encodes a sampler key into the 64-bit first word of the hardware's sampler state. Each helper
 * returns its own group of fields already shifted into place, and the constructor joins them with
 * OR. Filters, wrapping and coordinates come from `packed_state`, while the mip filter and the
 * comparison come from `ss`.
 */
#include "hardware/zvka_sampler_state.h"

#include <algorithm>

#include <nuvra/sampler.h>

#include "hardware/zvka_sampler_descriptor.h"

namespace ZVK::SamplerStateEncoderGen4 {
namespace {

using Word = _ZvkTexSamplerWord0;
using Key = SamplerDescriptor;
using PCFState = _ZVCSamplerPCFState;

uint32_t fixedPointLod(float lod) {
    constexpr float kLargestLevel = 14, kOne = 64;
    // Levels have six fraction bits: 2.5 becomes 160, and anything from 14 up becomes 896.
    // Negative values and NaN fail the test and give 0, which also keeps the conversion to
    // unsigned defined.
    return lod > 0 ? static_cast<uint32_t>(std::min(lod, kLargestLevel) * kOne) : 0;
}

uint64_t lodFields(const Key& key) {
    // The lower limit is held to the upper one, so a minimum of 5 with a maximum of 2 encodes both
    // as 128.
    return Word::kMinlod(fixedPointLod(std::min(key.lod_min_clamp, key.lod_max_clamp))) |
           Word::kMaxlod(fixedPointLod(key.lod_max_clamp));
}

// Bicubic filtering cannot be had in one direction only.
uint64_t filterFields(const Key& key) {
    using enum NVXSamplerMinMagFilter;
    const NVXSamplerMinMagFilter min{Key::kMinFilter.get(key.packed_state)};
    const NVXSamplerMinMagFilter mag{Key::kMagFilter.get(key.packed_state)};
    const auto encode = [&](NVXSamplerMinMagFilter filter) {
        if (min == Bicubic || mag == Bicubic) return Word::Filter::Bicubic;
        return filter == Linear ? Word::Filter::Linear : Word::Filter::Nearest;
    };
    return Word::kMinfilter(encode(min)) | Word::kMagfilter(encode(mag));
}

// Anisotropy and mipmaps need normalized coordinates.
uint64_t coordinateFields(const Key& key) {
    if (!Key::kNormalized.get(key.packed_state)) return Word::kNonnormalizedcoords(true);
    using enum Word::MipFilter;
    const auto between = PCFState::kTrilinearMinFilterEnabled.get(key.ss) ? Linear : Nearest;
    // Anisotropy is stored as a logarithm, rounded up: 16 gives 4, and 6 gives 3.
    return Word::kMaxaniso(ceilLog2(Key::kMaxAniso.get(key.packed_state))) |
           Word::kMipfilter(PCFState::kMipmapMinFilterEnabled.get(key.ss) ? between : None);
}

Word::Wrap wrapOf(uint32_t addressMode, bool normalized) {
    using enum NVXSamplerAddressMode;
    switch (NVXSamplerAddressMode{addressMode}) {
        case ClampToEdge: return Word::Wrap::ClampToEdge;
        case MirrorClampToEdge: return Word::Wrap::MirrorClampToEdge;
        // Without normalized coordinates the repeating modes fall back to clamping at the edge.
        case Repeat: return normalized ? Word::Wrap::Repeat : Word::Wrap::ClampToEdge;
        case MirrorRepeat: return normalized ? Word::Wrap::MirrorRepeat : Word::Wrap::ClampToEdge;
        // Both use the border wrap; which colour is read there depends on the separate border mode
        // field.
        case ClampToZero:
        case ClampToBorderColor: return Word::Wrap::ClampToBorder;
        default: return Word::Wrap::ClampToHalfBorder;
    }
}

uint64_t addressFields(const Key& key) {
    const uint32_t state = key.packed_state;
    const bool normalized = Key::kNormalized.get(state);
    return Word::kWraps(wrapOf(Key::kWrapS.get(state), normalized)) |
           Word::kWrapt(wrapOf(Key::kWrapT.get(state), normalized)) |
           Word::kWrapr(wrapOf(Key::kWrapR.get(state), normalized)) | Word::kBordermode(Key::kBorderColor.get(state)) |
           Word::kSeamedcube(Key::kSeamedCube.get(state));
}

uint64_t compareFields(const Key& key) {
    using enum Word::Compare;
    // Indexed by `SamplerCompareCode`. Code 0 means no comparison, so its entry goes with a
    // cleared compare mode. The field is four bits wide, so codes 10 to 15 can occur; they lie
    // past the table and compare as `Always` with the mode on.
    constexpr std::array kByCode = {Always,       Never, Less,     LessEqual, Greater,
                                    GreaterEqual, Equal, NotEqual, Always,    Never};
    const uint32_t code = PCFState::kCompareFunc.get(key.ss);
    return Word::kComparefunc(code < kByCode.size() ? kByCode[code] : Always) | Word::kComparemode(code != 0);
}

}  // namespace

// OR is enough to combine the groups because no two helpers write the same field.
SamplerStateFields::SamplerStateFields(const SamplerDescriptor& key)
    : word0(lodFields(key) | filterFields(key) | coordinateFields(key) | addressFields(key) | compareFields(key)) {}

}  // namespace ZVK::SamplerStateEncoderGen4

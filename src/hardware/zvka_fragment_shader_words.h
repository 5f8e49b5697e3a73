// What the pixel front end is told about a fragment-like program.
#pragma once

#include <cstdint>

#include "hardware/zvka_state_load_words.h"
#include "support/zvks_bits.h"

namespace ZVK {

class ESLStateLoadEncoderGen1;

// The state block that starts the program.
struct FragmentShaderWords {
    static constexpr uint32_t kWords = 5;
    static constexpr uint32_t kHeader = 0x800000;

    static constexpr BitField<16, 7> kVaryingCount{};  // in `resources`, beside the `ShaderResourceWord` fields
    static constexpr BitField<24, 7> kSecondPassVaryingCount{};
    static constexpr BitField<0, 4> kLaunchFlags{};

    FragmentShaderWords() = default;
    FragmentShaderWords(const ESLStateLoadEncoderGen1& finished, uint32_t sharedRegisterCount, bool wideSamplers,
                        uint32_t launchFlags);

    // The entries of the varying table's two sets. The second set, if there is one, runs first.
    void setVaryingCounts(uint32_t first, uint32_t second);

    // As a draw writes them.
    constexpr FragmentShaderWords withAddresses(uint64_t stateLoadProgram, uint64_t varyingTable) const {
        FragmentShaderWords words = *this;
        words.program |= low32(stateLoadProgram) & ~63u;
        words.varyings |= low32(varyingTable) & ~3u;
        return words;
    }

    uint32_t header = 0;
    uint32_t resources = 0;
    uint32_t program = 0;
    uint32_t varyings = 0;
    uint32_t flags = 0;
};
static_assert(sizeof(FragmentShaderWords) == FragmentShaderWords::kWords * sizeof(uint32_t));

// The part of an LdShdr instruction that only fragment-like programs use.
struct FragmentLdShdrFlags {
    void applyTo(LdShdr&) const;

    bool usesTileMemory = false;
    bool overlapsPasses = false;
    uint32_t secondPassTemporaries = 0;
};

enum class PassType : uint8_t { Opaque, Translucent, PunchThrough, TranslucentPunchThrough };

// `passKind` is the compiler's: 1 and 2 feed coverage or depth back. `overlaps` comes with the shader pass bits.
constexpr PassType passTypeFor(int32_t passKind, bool forcesTranslucent, bool overlaps) {
    if (passKind == 1 || passKind == 2) {
        return forcesTranslucent || overlaps ? PassType::TranslucentPunchThrough : PassType::PunchThrough;
    }
    return passKind == 0 && overlaps ? PassType::Translucent : PassType::Opaque;
}

constexpr bool isTranslucent(PassType type) {
    return type == PassType::Translucent || type == PassType::TranslucentPunchThrough;
}

constexpr bool forbidsTriangleMerging(PassType type, bool isMultisampled) {
    return type == PassType::PunchThrough || (type == PassType::TranslucentPunchThrough && isMultisampled);
}

// A fragment program's share of the words for hidden-surface removal.
struct FragmentISPState {
    static constexpr BitField<21> kTagwritedisable{};  // in `control`
    static constexpr BitField<22> kTwoPassFbOpa{};
    static constexpr BitField<25> kSampleMaskSelect{};
    static constexpr BitField<26> kTriMergeDisable{};
    static constexpr BitField<29, 3> kPasstype{};

    static constexpr BitField<0, 17> kTagSortFlushData{};  // in `passInfo`

    uint32_t control = 0;
    uint32_t passInfo = 0;
};

// A fragment program's share of the output selects.
struct FragmentRenderStateBits {
    static constexpr BitField<16> kHasVaryings{};
    static constexpr BitField<21> kDepth{};
    static constexpr BitField<22> kPerspectiveBarycentrics{};
    static constexpr BitField<23> kLinearBarycentrics{};
    static constexpr uint32_t kMask = 0xE10000;
};

}  // namespace ZVK

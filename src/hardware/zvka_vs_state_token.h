// What the vertex data master is told about the program of the vertex stage.
#pragma once

#include <array>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK {

class ESLStateLoadEncoderGen1;

namespace W9X {

// `VsStateConfigGen2` reads one from a compile reply.
struct VsStateConfig {
    enum LinkageFlag : uint8_t {
        kWritesLayer = 1 << 0,
        kWritesViewportIndex = 1 << 1,
        kReadsViewIndex = 1 << 2,
        kReadsViewCount = 1 << 3,
        kLayerPerView = 1 << 4,
        kViewportPerView = 1 << 5,
        kSelectorFlag = 1 << 6,  // no reply sets it
        kWritesPointSize = 1 << 7,
    };

    uint32_t registerCount = 0;  // shared registers
    uint32_t spillBytes = 0;
    bool metadataFlag = false;        // the program stores to memory
    uint32_t firstLinkageCount = 0;   // outputs
    uint32_t secondLinkageCount = 0;  // clip distances
    uint32_t thirdLinkageCount = 0;   // outputs that each view adds
    uint8_t linkageFlags = 0;
};

}  // namespace W9X

namespace VDMEncoderGen4 {

// The record that precedes the draws of a program. A draw adds the address of its state-load program.
struct VsStateToken {
    static constexpr uint32_t kSelectorCount = 3;

    static constexpr BitField<31> kUsesViews{};      // in `resources`, beside the `ShaderResourceWord` fields
    static constexpr BitField<0, 8> kOutputCount{};  // in `outputs`
    static constexpr BitField<8, 8> kComplexity{};
    static constexpr BitField<16, 8> kAmplifiedOutputCount{};
    static constexpr BitField<6, 26> kProgramAddress{};  // in `program`
    static constexpr BitField<0, 3> kLastView{};         // in `amplification`

    VsStateToken() = default;
    VsStateToken(const ESLStateLoadEncoderGen1& finished, const W9X::VsStateConfig&, bool flagA, uint32_t selector,
                 bool wideSamplers);

    // For a state-load program that has been emitted at `address`.
    constexpr VsStateToken at(uint64_t address) const {
        VsStateToken token = *this;
        kProgramAddress.set(token.program, address >> kProgramAddress.kShift);
        return token;
    }
    // The hardware's rule: the stored word stays when its field is one more than the count.
    constexpr VsStateToken amplified(uint32_t count) const {
        VsStateToken token = *this;
        if (count != kLastView.get(amplification) - 1) token.amplification = kLastView(count - 1);
        return token;
    }

    uint32_t header = 0;
    uint32_t resources = 0;
    uint32_t program = 0;
    uint32_t outputs = 0;
    uint32_t selection = 0;
    uint32_t amplification = 0;
};
static_assert(sizeof(VsStateToken) == 24);

// One token for each combination, at `2 * selector + flagA`.
using VsStateTokens = std::array<VsStateToken, 2 * VsStateToken::kSelectorCount>;
VsStateTokens makeVsStateTokens(const ESLStateLoadEncoderGen1& finished, const W9X::VsStateConfig&, bool wideSamplers);

}  // namespace VDMEncoderGen4
}  // namespace ZVK

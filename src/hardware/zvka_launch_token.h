#pragma once

#include <array>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK {

class ESLStateLoadEncoderGen1;

namespace CDMEncoderGen5_2 {

// What all launch tokens of a kernel are made from, besides its state-load program.
struct LaunchParameters {
    uint32_t sharedRegisterCount = 0;
    bool wideSamplers = false;
    bool tokenFlag = false;        // the compiler's launch flag
    bool hasMultipleZVCs = false;  // the device's
};

// A direct launch record as far as the kernel alone decides it. A dispatch adds the address of its state-load program
// and its sizes.
struct InstanceToken {
    // In `control`, beside the `ShaderResourceWord` fields.
    static constexpr uint32_t kAlwaysSet = 1 << 17 | 1 << 19;
    static constexpr BitField<23> kTokenFlag{};

    InstanceToken() = default;
    InstanceToken(const ESLStateLoadEncoderGen1& finished, const LaunchParameters&);

    uint32_t control = 0;
    uint32_t program = 0;
    uint32_t reserved = 0;
    uint32_t distribution = 0;
    std::array<uint32_t, 3> grid{}, threadgroup{};
};
static_assert(sizeof(InstanceToken) == 40);

using InstanceTokenImproved = InstanceToken;

// The launch record of an indirect dispatch: an address follows the kernel's words, then perhaps the threadgroup size.
template <uint32_t FormBit, uint32_t DispatchWords>
struct IndirectToken {
    IndirectToken() = default;
    explicit IndirectToken(const InstanceToken& direct)
        : control(direct.control | 1u << FormBit), program(direct.program), distribution(direct.distribution) {}

    uint32_t control = 0;
    uint32_t program = 0;
    uint32_t reserved = 0;
    uint32_t distribution = 0;
    std::array<uint32_t, DispatchWords> dispatchWords{};
};
using IndirectGridToken = IndirectToken<27, 5>;   // memory holds the grid
using IndirectSizesToken = IndirectToken<28, 2>;  // and the threadgroup size too
static_assert(sizeof(IndirectGridToken) == 36 && sizeof(IndirectSizesToken) == 24);

// A token in an indirect command, whose pipeline may change after it was written.
struct InstanceTokenEI : InstanceToken {
    using InstanceToken::InstanceToken;
    // The token of a pipeline's record, before it is patched for the kernel.
    explicit InstanceTokenEI(bool hasMultipleZVCs);

    void patchPipelineParams(const ESLStateLoadEncoderGen1& finished, uint32_t sharedRegisterCount);
};

}  // namespace CDMEncoderGen5_2
}  // namespace ZVK

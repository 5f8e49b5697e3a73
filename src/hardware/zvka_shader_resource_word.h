#pragma once

#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK {

class ESLStateLoadEncoderGen1;

// What a launch reserves in the shader core. The vertex, fragment, tile and compute words all hold these fields in the
// same place, and all of them wrap.
struct ShaderResourceWord {
    static constexpr BitField<1, 3> kSharedRegisters{};  // in units of 32
    static constexpr BitField<4, 5> kImageStates{};      // in units of 8
    static constexpr BitField<9, 3> kSamplerClass{};
    static constexpr BitField<12, 4> kPreambleRegisters{};  // in units of 8
    static constexpr uint32_t kMask = BitField<1, 15>::kMask;

    // In the word that also takes the address of the state-load program.
    static constexpr BitField<0, 2> kProgramSizeClass{};

    static uint32_t pack(const ESLStateLoadEncoderGen1&, uint32_t sharedRegisterCount, bool wideSamplers);
    static uint32_t samplerClass(uint32_t samplerStateCount, bool wideSamplers);
    static uint32_t programSizeClass(const ESLStateLoadEncoderGen1&);

    // Encoders read shared words without a lock, so this stores nothing unless the class changes.
    static void updateSamplerClass(uint32_t& word, uint32_t samplerStateCount, bool wideSamplers);
};

}  // namespace ZVK

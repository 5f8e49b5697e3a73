#pragma once

#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK {

class ESLStateLoadEncoderGen1;

// The pair of words by which a render command names the program that loads its tiles, or the one that stores them.
struct USCWords {
    // In `control`, above the register, image and sampler fields of a `ShaderResourceWord`. Load programs only.
    static constexpr BitField<15, 17> kPassBits{};

    // In `program`, above its size class.
    static constexpr BitField<2, 4> kPreambleRegisters{};
    static constexpr BitField<6, 58> kAddress{};

    // Without pass bits and without an address.
    static USCWords of(const ESLStateLoadEncoderGen1& finished, uint32_t sharedRegisterCount);

    // For a state-load program that has been emitted at `address`.
    constexpr USCWords at(uint64_t address, uint32_t passBits = 0) const {
        return {control | kPassBits(passBits), program | (address & kAddress.kMask)};
    }

    bool operator==(const USCWords&) const = default;

    uint64_t control = 0;
    uint64_t program = 0;
};

}  // namespace ZVK

// The descriptors that stand where no texture is bound.
#pragma once

#include "hardware/zvka_image_state.h"
#include "hardware/zvka_pbe_state.h"

namespace ZVK {

// A single texel in the null buffer, whose channels read as a constant.
struct NullImageState {
    static constexpr NullImageState at(uint64_t nullBufferAddress) {
        using Read = ImageStateFields;
        using Write = PBEStateEncoderGen8::StateFields;
        constexpr uint32_t kTwiddled = 1, kPageMode = 2;
        const uint64_t address = nullBufferAddress / kImageAddressUnit;
        return {
            .read = {.shape =
                         Read::Shape::kKind(2) | Read::Shape::kMemoryOrder(kTwiddled) | Read::Shape::kSelects(05555),
                     .memory = Read::Memory::kAddress(address) | Read::Memory::kPageMode(kPageMode)},
            .write = {.shape = Write::Shape::kKind(4) | Write::Shape::kMemoryOrder(kTwiddled) |
                               Write::Shape::kPageMode(kPageMode),
                      .memory = Write::Memory::kAddress(address)},
        };
    }

    ImageStateFields read;
    PBEStateEncoderGen8::StateFields write;
};

}  // namespace ZVK

// Primitives that are handed straight to the fragment front end, as a vertex stage would have left them.
#pragma once

#include <array>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK::ISPPFEncoderGen2 {

// In memory a block is: varyings, layout words, the header, index bytes, positions.
struct PrimitiveBlock {
    // In `state`. They say which words the header has.
    static constexpr BitField<8, 2> kSecondOptionalMode{};
    static constexpr BitField<16, 2> kFirstOptionalMode{};
    static constexpr BitField<18> kHasStencil{};
    static constexpr BitField<19> kIsTwoSided{};

    // In `varyingLayout`.
    static constexpr BitField<0, 9> kVertexVaryingBytes{};
    static constexpr BitField<9, 10> kExtraVaryingBytes{};
    static constexpr BitField<21, 6> kLayoutWordCount{};

    // In `control`.
    static constexpr BitField<8, 6> kLastVertex{};
    static constexpr BitField<16> kMultisampled{};

    // Where the caller writes the vertices.
    struct VertexEncoder {
        uint32_t varyingStride = 0;  // in 32-bit words
        uint8_t* varyings = nullptr;
        uint8_t* indices = nullptr;    // three for each primitive; they start as zeros
        uint8_t* positions = nullptr;  // two vertices in five 32-bit words
    };

    // By these a control stream names the block.
    struct StreamWords {
        uint64_t control, address;
    };

    uint32_t vertexCount() const { return kLastVertex.get(control) + 1; }
    uint32_t size() const;

    // Writes the layout words, the header and the indices. Without a destination it only computes the result.
    StreamWords emit(uint8_t* destination, uint64_t gpuAddress, VertexEncoder&) const;

    std::array<uint32_t, 3> programWords{};
    uint32_t state = 0;
    std::array<uint32_t, 4> rasterizerWords{};  // the front face and its stencil word, then the back face's
    uint32_t firstOptionalWord = 0, secondOptionalWord = 0;
    uint64_t varyingLayout = 0;
    uint32_t control = 0;
    uint32_t primitiveCount = 0;
};

}  // namespace ZVK::ISPPFEncoderGen2

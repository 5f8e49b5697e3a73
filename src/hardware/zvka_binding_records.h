// How a binding is kept until a draw or a dispatch gathers it. Programs name these records by their 64-bit words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "hardware/zvka_image_state.h"
#include "hardware/zvka_pbe_state.h"
#include "hardware/zvka_sampler_state.h"
#include "support/zvks_argument_mask.h"

namespace ZVK {

// What a shader can ask of a texture. Sizes are those of the first visible level.
struct TextureProperties {
    static constexpr BitField<30> kHalfFloat{};  // in `formatFlags`
    static constexpr BitField<31> kNoAlpha{};    // alpha reads as one

    // For a texture of which only the pool slot is known.
    static TextureProperties decode(const ImageStateFields&, uint32_t textureID);

    std::array<uint32_t, 3> reserved{};
    uint32_t lastSlice = 0;
    uint32_t width = 0, height = 0, depth = 0;
    uint32_t arrayLength = 0;
    uint32_t formatFlags = 0;
    uint32_t levelCount = 0;
    uint32_t sampleCount = 0;
    uint32_t firstLevel = 0;
    uint64_t textureID = 0;

    bool operator==(const TextureProperties&) const = default;
};

struct TextureRecord {
    TextureProperties properties;
    uint64_t identifier = 0;
    ImageStateFields read;
    PBEStateEncoderGen8::StateFields write;
};
static_assert(sizeof(TextureRecord) == 112 && offsetof(TextureRecord, read) == 64);

struct SamplerRecord {
    uint64_t reference = 0;
    uint64_t word = 0;
    std::array<uint64_t, 2> borderColor{};
};
static_assert(sizeof(SamplerRecord) == 32);

// A sampler word with the clamps that a setter was given in place of its own.
uint64_t withLodClamps(uint64_t samplerWord, float minimum, float maximum);

// What a shader with bounds checks compares an access with.
struct BufferBound {
    uint32_t bound;
    uint32_t base;  // the buffer's address, in units of 256 bytes
};

constexpr uint32_t kUserBufferSlots = 31;
constexpr uint32_t kTextureSlots = 128;
constexpr uint32_t kSamplerSlots = 16;

// The application's bindings of one stage of a classic encoder.
struct UserArgumentColumns {
    template <class T>
    using PerBuffer = std::array<T, kUserBufferSlots>;

    UserArgumentColumns() = default;
    // Every texture slot starts as `empty`, each written once rather than cleared first.
    explicit UserArgumentColumns(const TextureRecord& empty)
        : textures(filled(empty, std::make_index_sequence<kTextureSlots>{})) {}

    PerBuffer<uint64_t> bufferAddresses{};  // with the offset; of a function table or a structure, its identifier
    PerBuffer<uint64_t> secondAddresses{};  // the CPU's
    std::array<TextureRecord, kTextureSlots> textures{};
    std::array<SamplerRecord, kSamplerSlots> samplers{};
    PerBuffer<uint32_t> attributeStrides{};
    PerBuffer<uint32_t> bufferLengths{};
    PerBuffer<BufferBound> bufferBounds{};
    ArgumentMask<kTextureSlots> boundTextures, compressedTextures;

private:
    template <size_t... Slot>
    static std::array<TextureRecord, sizeof...(Slot)> filled(const TextureRecord& record,
                                                             std::index_sequence<Slot...>) {
        return {((void)Slot, record)...};
    }
};

}  // namespace ZVK

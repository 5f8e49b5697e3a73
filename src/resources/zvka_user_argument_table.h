#pragma once

#include "device/core/zvka_creation_flags.h"
#include "device/core/zvka_null_image_state.h"
#include "hardware/zvka_binding_records.h"
#include "support/zvks_buffer_view.h"
#include "support/zvks_math.h"

namespace ZVK {

class SamplerGen2;
class Texture;

TextureRecord textureRecord(const Texture&);
inline TextureRecord emptyTextureRecord(const NullImageState& null) { return {.read = null.read, .write = null.write}; }

// Past what 32 bits name, the bound is the largest that they do: cut to its low bits, it would let the shader read only
// a part of the buffer, or none of it, and it never reaches past the buffer's end.
constexpr uint32_t bufferBoundWord(ShaderBufferBounds bounds, uint64_t length, uint64_t offset) {
    const auto saturated = [](uint64_t value) {
        return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
    };
    if (ShaderBufferBounds::kOption3.get(bounds.settings)) {
        const uint64_t limit = limitLength(length);
        return offset < limit ? saturated(limit - offset) : 0;
    }
    const bool countsWords = bounds.isChecking() && ShaderBufferBounds::kOption5.get(bounds.settings);
    return saturated(countsWords ? divideRoundingUp(length, 4) : length);
}

// Of bytes that a setter copies into the command's data.
constexpr uint32_t inlineBytesAlignment(ShaderBufferBounds bounds) { return bounds.isChecking() ? 256 : 16; }

// One stage's bindings in a classic encoder, which owns the table and keeps the dirty marks and the residency.
struct FixedLayoutUserArgumentTable : UserArgumentColumns {
    explicit FixedLayoutUserArgumentTable(const NullImageState& null) : UserArgumentColumns(emptyTextureRecord(null)) {}

    // `buffer` is the whole buffer.
    void setBuffer(uint32_t slot, const BufferView& buffer, uint64_t offset, ShaderBufferBounds bounds) {
        bufferAddresses[slot] = buffer.gpuAddress + offset;
        secondAddresses[slot] = reinterpret_cast<uintptr_t>(buffer.cpuAddress) + offset;
        bufferLengths[slot] = low32(buffer.size);
        _wholeLengths[slot] = buffer.size;
        bufferBounds[slot] = {bufferBoundWord(bounds, buffer.size, offset), low32(buffer.gpuAddress >> 8)};
    }
    // A new offset into the slot's buffer; the address half of the bound stays.
    void setBoundOffset(uint32_t slot, uint64_t offset, ShaderBufferBounds bounds) {
        bufferBounds[slot].bound = bufferBoundWord(bounds, _wholeLengths[slot], offset);
    }

    // Null empties the slot.
    void setTexture(uint32_t slot, const Texture*, const NullImageState&);
    // Whether a sampler with a custom border colour writes the colour into its record.
    enum class BorderColour : bool { Copied, Left };
    void setSampler(uint32_t slot, const SamplerGen2*, BorderColour = BorderColour::Copied);
    void setSampler(uint32_t slot, const SamplerGen2*, float lodMinClamp, float lodMaxClamp,
                    BorderColour = BorderColour::Copied);

private:
    // The length column keeps the low 32 bits; a new offset bounds the rest of the whole buffer.
    PerBuffer<uint64_t> _wholeLengths{};
};

namespace W9X {
using ZVK::FixedLayoutUserArgumentTable;
}

}  // namespace ZVK

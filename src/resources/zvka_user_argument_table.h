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

constexpr uint32_t bufferBoundWord(ShaderBufferBounds bounds, uint64_t length, uint64_t offset) {
    if (ShaderBufferBounds::kOption3.get(bounds.settings)) return offset < length ? low32(length - offset) : 0;
    const bool countsWords = bounds.isChecking() && ShaderBufferBounds::kOption5.get(bounds.settings);
    return low32(countsWords ? divideRoundingUp(length, 4) : length);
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
        bufferBounds[slot] = {bufferBoundWord(bounds, buffer.size, offset), low32(buffer.gpuAddress >> 8)};
    }

    // Null empties the slot.
    void setTexture(uint32_t slot, const Texture*, const NullImageState&);
    // Whether a sampler with a custom border colour writes the colour into its record.
    enum class BorderColour : bool { Copied, Left };
    void setSampler(uint32_t slot, const SamplerGen2*, BorderColour = BorderColour::Copied);
    void setSampler(uint32_t slot, const SamplerGen2*, float lodMinClamp, float lodMaxClamp,
                    BorderColour = BorderColour::Copied);
};

namespace W9X {
using ZVK::FixedLayoutUserArgumentTable;
}

}  // namespace ZVK

/*
 * Turns textures and samplers into the fixed records that a shader's argument table holds. The
 * setters overwrite a whole slot, and null writes an empty record instead of leaving the old one.
 * For textures, two slot sets are updated in the same step, so that they agree with the record.
 */
#include "resources/zvka_user_argument_table.h"

#include "resources/zvka_sampler.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {
namespace {

// A null sampler comes with a word of 0, which cannot match the custom border mode, so the sampler
// is not dereferenced below.
void storeSampler(SamplerRecord& record, const SamplerGen2* sampler, uint64_t word,
                  FixedLayoutUserArgumentTable::BorderColour border) {
    constexpr auto kBorderMode = _ZvkTexSamplerWord0::kBordermode;
    record.reference = sampler ? sampler->uniqueIdentifier() : 0;
    record.word = word;
    const bool hasCustomBorder = kBorderMode.get(word) == kBorderMode.kMax;
    // Otherwise the record keeps whatever colour it had; the other border modes do not select it.
    if (hasCustomBorder && border == FixedLayoutUserArgumentTable::BorderColour::Copied)
        record.borderColor = {sampler->encoded_border_color.word0, sampler->encoded_border_color.word1};
}

}  // namespace

TextureRecord textureRecord(const Texture& texture) {
    return {.properties = {.lastSlice = texture.lastSlice(),
                           .width = texture.baseWidth(),
                           .height = texture.baseHeight(),
                           .depth = texture.baseDepth(),
                           .arrayLength = texture.arrayLength,
                           .formatFlags = texture.formatFlags(),
                           .levelCount = texture.levelCount,
                           .sampleCount = texture.sampleCount,
                           .firstLevel = texture.firstLevel,
                           .textureID = texture.textureID()},
            .identifier = texture.textureID(),
            .read = texture.imageState,
            .write = texture.pbeState};
}

void FixedLayoutUserArgumentTable::setTexture(uint32_t slot, const Texture* texture, const NullImageState& null) {
    textures[slot] = texture ? textureRecord(*texture) : emptyTextureRecord(null);
    // Both marks are assigned rather than just set, so rebinding a slot to null or to an
    // uncompressed texture clears them.
    boundTextures.assign(slot, texture != nullptr);
    compressedTextures.assign(slot, texture && texture->hasCompressedLevels());
}

void FixedLayoutUserArgumentTable::setSampler(uint32_t slot, const SamplerGen2* sampler, BorderColour border) {
    storeSampler(samplers[slot], sampler, sampler ? sampler->encodedState() : 0, border);
}

void FixedLayoutUserArgumentTable::setSampler(uint32_t slot, const SamplerGen2* sampler, float lodMinClamp,
                                              float lodMaxClamp, BorderColour border) {
    // The clamps change only the stored word. The reference still names the sampler itself, whose
    // own state stays as it was.
    storeSampler(samplers[slot], sampler,
                 sampler ? withLodClamps(sampler->encodedState(), lodMinClamp, lodMaxClamp) : 0, border);
}

}  // namespace ZVK

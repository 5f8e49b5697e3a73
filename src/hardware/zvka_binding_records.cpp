#include "hardware/zvka_binding_records.h"

#include <algorithm>

#include "hardware/zvka_texture_format.h"

namespace ZVK {
namespace {

using Shape = ImageStateFields::Shape;
using Memory = ImageStateFields::Memory;
using enum HardwareImageKind;

HardwareImageKind kindOf(const ImageStateFields& state) { return HardwareImageKind{Shape::kKind.get(state.shape)}; }

// A layered image is twiddled or tiled; the others keep a stride where these keep their layers.
uint32_t layerCount(const ImageStateFields& state) {
    const uint32_t order = Shape::kMemoryOrder.get(state.shape);
    return order == 1 || order == 2 ? Memory::kExtentMinusOne.get(state.memory) + 1 : 1;
}

uint32_t arrayLengthOf(const ImageStateFields& state) {
    constexpr BitField<0, 11> kLinearLayersMinusOne{};
    const bool isLinearArray = kindOf(state) == Image2DArray && Shape::kMemoryOrder.get(state.shape) == 0;
    return isLinearArray ? kLinearLayersMinusOne.get(state.extension) + 1 : layerCount(state);
}

uint32_t sampleCountOf(const ImageStateFields& state) {
    const bool isMultisample = kindOf(state) == Image2DMultisample || kindOf(state) == Image2DMultisampleArray;
    return isMultisample ? 2u << Memory::kSampleCountQuarter.get(state.memory) : 1;
}

uint32_t formatFlagsOf(const ImageStateFields& state) {
    constexpr uint32_t kSelectOne = 4;
    constexpr BitField<25, 3> kAlphaSelect{};
    const bool isHalf = isHalfFloatFormat(eZVKTextureFormatComponentType{Shape::kComponentType.get(state.shape)},
                                          Shape::kFormat.get(state.shape));
    return TextureProperties::kHalfFloat(isHalf) |
           TextureProperties::kNoAlpha(kAlphaSelect.get(state.shape) == kSelectOne);
}

// With 6 fraction bits, up to level 14.
uint32_t encodeLodClamp(float level) { return level > 0 ? static_cast<uint32_t>(std::min(level * 64, 896.0f)) : 0; }

}  // namespace

TextureProperties TextureProperties::decode(const ImageStateFields& state, uint32_t textureID) {
    const uint32_t firstLevel = Shape::kFirstLevel.get(state.shape), arrayLength = arrayLengthOf(state);
    const auto atFirstLevel = [firstLevel](uint32_t size) { return std::max(size >> firstLevel, 1u); };
    return {.lastSlice = arrayLength - 1,
            .width = atFirstLevel(Shape::kWidthMinusOne.get(state.shape) + 1),
            .height = atFirstLevel(Shape::kHeightMinusOne.get(state.shape) + 1),
            .depth = kindOf(state) == Image3D ? atFirstLevel(layerCount(state)) : layerCount(state),
            .arrayLength = arrayLength,
            .formatFlags = formatFlagsOf(state),
            .levelCount = Shape::kLastLevel.get(state.shape) - firstLevel + 1,
            .sampleCount = sampleCountOf(state),
            .firstLevel = firstLevel,
            .textureID = textureID};
}

uint64_t withLodClamps(uint64_t samplerWord, float minimum, float maximum) {
    if (minimum > maximum) minimum = maximum;
    _ZvkTexSamplerWord0::kMinlod.set(samplerWord, encodeLodClamp(minimum));
    _ZvkTexSamplerWord0::kMaxlod.set(samplerWord, encodeLodClamp(maximum));
    return samplerWord;
}

}  // namespace ZVK

/*
 * Makes the state words with which blits read, write and sample a texture. Image and pixel back
 * end states are copies of the words the texture already carries, patched to point at one slice,
 * and both take the address from blitStateAddress so that reads and writes agree on where a slice
 * lies. Sampler states are packed from fixed values and depend on no texture.
 */
#include "encoders/blit/zvka_blit_image_state.h"

#include <limits>

#include "encoders/blit/zvka_blit_ranges.h"
#include "hardware/zvka_hardware_image.h"
#include "hardware/zvka_image_state.h"
#include "hardware/zvka_pbe_state.h"
#include "hardware/zvka_sampler_descriptor.h"
#include "hardware/zvka_sampler_state.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {

TextureStateWords blitImageState(const TextureStateWords& words, uint64_t sliceAddress, bool mipmapped,
                                 uint32_t level) {
    using Shape = ImageStateFields::Shape;
    using Memory = ImageStateFields::Memory;
    TextureStateWords patched = words;
    // First and last level become the same, so a blit of level 3 can reach level 3 and no other.
    patched[0] = Shape::kLastLevel.with(Shape::kFirstLevel.with(words[0], level), level);
    // The address field counts in units of kImageAddressUnit, so the byte address is divided
    // before it is stored. The third word is passed on untouched.
    patched[1] = Memory::kMipmapped.with(Memory::kAddress.with(words[1], sliceAddress / kImageAddressUnit), mipmapped);
    return patched;
}

uint64_t blitStateAddress(const Texture& view, uint32_t slice) {
    // A volume's depth planes lie where the view's addressing puts them, which counts the padding that lets them meet
    // those of the texture viewed.
    if (view.textureType == NVXTextureType::Type3D) return view.getGPUVirtualAddress(0, 0, slice);
    // For other texture types the slice is an array slice.
    return blitArraySliceAddress(view, slice, 0);
}

TextureStateWords blitImageState(const Texture& texture, uint32_t slice) {
    const TextureStateWords words{texture.imageState.shape, texture.imageState.memory, texture.imageState.extension};
    return blitImageState(words, blitStateAddress(texture, slice), texture.mipmapLevelCount >= 2, texture.firstLevel);
}

// Just the address is replaced; shape and extension stay as the texture's own state has them.
TextureStateWords blitPixelBackEndState(const Texture& texture, uint32_t slice) {
    using Memory = PBEStateEncoderGen8::StateFields::Memory;
    return {texture.pbeState.shape,
            Memory::kAddress.with(texture.pbeState.memory, blitStateAddress(texture, slice) / kImageAddressUnit),
            texture.pbeState.extension};
}

namespace {

uint64_t packedSampler(uint16_t filtering, uint32_t state) {
    SamplerDescriptor descriptor;
    descriptor.ss = filtering;
    descriptor.packed_state = state;
    // From 0 to the largest float, the clamps leave the level of detail unrestricted for every
    // blit sampler.
    descriptor.lod_min_clamp = 0;
    descriptor.lod_max_clamp = std::numeric_limits<float>::max();
    return SamplerStateEncoderGen4::SamplerStateFields(descriptor).word0;
}

}  // namespace

uint64_t blitSamplerState(bool linearFiltering) {
    constexpr uint16_t kNearest = 0x20, kLinear = 0x1A0;
    constexpr uint32_t kNearestState = 0x4001, kLinearState = 0x54001;
    return linearFiltering ? packedSampler(kLinear, kLinearState) : packedSampler(kNearest, kNearestState);
}

uint64_t blitDownsampleSamplerState() { return packedSampler(0x1E0, 0x54001); }

// Linear minification and magnification, no mipmap filter.
uint64_t scaledCopySamplerState() { return packedSampler(0x180, 0x50001); }

}  // namespace ZVK

// The texture and sampler states through which blit programs read a texture.
#pragma once

#include <cstdint>

#include "hardware/zvka_tile_program_tables.h"

namespace ZVK {

class Texture;

// Where the state words of a blit view put the start of the chain of levels that holds an array slice, or a volume's
// depth plane. As in the view's own words, this is the chain's level 0: the GPU finds a level's offset itself, from
// the level fields, so a view of a later level keeps the address of its level 0.
uint64_t blitStateAddress(const Texture& view, uint32_t slice);

// A texture's image state, pointed at one slice and limited to one level: the address is that slice's level 0, and
// the first and last level fields both name `level`.
TextureStateWords blitImageState(const TextureStateWords& words, uint64_t sliceAddress, bool mipmapped, uint32_t level);
// The image state through which a blit program reads slice `slice` of a blit view at its first level.
TextureStateWords blitImageState(const Texture&, uint32_t slice);
// The pixel back-end state through which a blit program writes slice `slice` of a blit view at its first level.
TextureStateWords blitPixelBackEndState(const Texture&, uint32_t slice);

// The packed state of the sampler that blits read their source with: nearest or linear, over every level.
uint64_t blitSamplerState(bool linearFiltering);
// The sampler of the downsample programs, which filter between levels too.
uint64_t blitDownsampleSamplerState();
// The first state word of the linear sampler through which compute-shader blits scale.
uint64_t scaledCopySamplerState();

}  // namespace ZVK

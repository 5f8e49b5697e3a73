// What a copy between a buffer and a texture settles before its steps, and the texture through which the blit
// programs may read or write the buffer's rows.
#pragma once

#include "encoders/blit/zvka_blit_back_ends.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {

// The plane of a texture that a copy with a buffer reaches: the second of a depth format with two, when the options
// ask for it. The fourth generation's compute-shader copies reach the second plane of any two-plane format so.
uint32_t bufferCopyPlane(const TextureFormat&, NVXBlitOption, bool anyTwoPlaneFormat);

struct BufferTextureSetup {
    const BufferTextureCopy& copy;
    bool toTexture;
    const Texture& core;        // of the copy's texture
    uint32_t plane;             // of the texture
    uint32_t bytesPerTexel;     // of the plane, all samples
    BlitViewFormat view;        // of the texture
    uint32_t viewElementBytes;  // of the view's format
    NVXSize size;               // clamped to the texture's type
    BlitRegion region;          // in the texture's blocks
    uint64_t bufferAddress;     // where the rows start
    const Texture* blitView = nullptr;

    // The blit region's width and height also give the buffer texture's, unless a caller folds it.
    struct Image {
        uint32_t width, height;
        uint64_t rowPitch;
    };
    Image bufferImage() const { return {region.width, region.height, copy.bytesPerRow}; }
};

// The bytes per element of plane 0 of a view's format.
uint32_t viewElementBytes(const BlitViewFormat&);

// Whether a buffer texture can take rows `rowPitch` bytes apart: the hardware counts its pitch in whole units of 16
// bytes, and would lay any other pitch's rows at the unit below.
constexpr bool holdsRowPitch(uint64_t rowPitch) { return rowPitch % 16 == 0; }

// A single-level, single-slice 2D texture of the view's format over the rows of a buffer, which the blit programs
// read or write as texels. Each use points it at its first row.
class BufferTexture {
public:
    BufferTexture(const BufferTextureSetup&, BufferTextureSetup::Image, uint32_t sampleCount = 1);

    void bind(uint64_t address) { _core.bind(nullptr, address); }
    const Texture& core() const { return _core; }

private:
    Texture _core;
};

}  // namespace ZVK

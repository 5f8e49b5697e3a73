// How the legacy back end copies between buffer rows and a multisampled texture: which render blit program it runs,
// and the image, possibly folded into a narrower and taller one, through which it reads or writes the rows.
#pragma once

#include <optional>

#include "encoders/blit/zvka_blit_buffer_texture.h"
#include "encoders/blit/zvka_blit_dispatch_context.h"

namespace ZVK {

struct MultisampleCopyShape {
    uint64_t address;                    // of the first row
    uint64_t rowBytes;                   // of the buffer
    uint32_t elementBytes, sampleCount;  // of the view
    uint32_t width, height;              // of the region, in blocks
    uint32_t originX, originY;           // of the region in the texture, in blocks
    uint32_t format;                     // the view's blit texture format code
    bool originInside;                   // at least one block in from the texture's corner
    uint64_t bufferBytes;                // of the buffer from the first row to its end
};

struct MultisampleCopyPlan {
    BlitDispatchContext::Blit3DConfig config;
    // The single-sample texture laid over the rows; none when the program addresses them directly.
    std::optional<BufferTextureSetup::Image> image;
    // Rows that no render blit can write: a vertex-stage blit takes them.
    bool needsVertexStage = false;
};

// One depth step of a single-sample view into a multisampled texture, whose rows no texture can be laid over.
BlitDispatchContext::Blit3DConfig planBufferToMultisampleTextureStep(const MultisampleCopyShape&, uint32_t depthSlice);
// A whole copy through a view of more than one sample.
MultisampleCopyPlan planBufferToMultisampleTexture(const MultisampleCopyShape&);
MultisampleCopyPlan planMultisampleTextureToBuffer(const MultisampleCopyShape&);

}  // namespace ZVK

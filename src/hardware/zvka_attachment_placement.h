// How a render pass's load and store programs find the stored pixel of a render-target position.
#pragma once

#include <cstdint>

#include "hardware/zvka_texture_layout.h"

namespace ZVK {

// The position (x, y) is stored at (a x + c y + tx, b x + d y + ty).
struct RenderTransform {
    float a, b, c, d, tx, ty;
    friend bool operator==(const RenderTransform&, const RenderTransform&) = default;
};
static_assert(sizeof(RenderTransform) == 24);

// The size is the render target's.
RenderTransform makeRenderTransform(eZVKTextureRotation, bool flipVertically, uint32_t width, uint32_t height);

struct AttachmentAddressing {
    uint32_t dimensionCode;  // 1, 2 or 3
    bool isLayered;
    bool hasLayerIndex;  // layered, or three-dimensional
    float layerIndex;
};

AttachmentAddressing makeAttachmentAddressing(const ZVKHardwareTextureLayout&, uint32_t slice, uint32_t depthPlane);

}  // namespace ZVK

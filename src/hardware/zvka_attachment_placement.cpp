#include "hardware/zvka_attachment_placement.h"

#include "support/zvks_bits.h"

namespace ZVK {
namespace {

RenderTransform rotationTransform(eZVKTextureRotation rotation, float width, float height) {
    switch (rotation) {
        case eZVKTextureRotation::Quarter: return {0, 1, -1, 0, height, 0};
        case eZVKTextureRotation::Half: return {-1, 0, 0, -1, width, height};
        case eZVKTextureRotation::ThreeQuarters: return {0, -1, 1, 0, 0, width};
        case eZVKTextureRotation::Transpose: return {0, 1, 1, 0, 0, 0};
        default: return {1, 0, 0, 1, 0, 0};
    }
}

}  // namespace

RenderTransform makeRenderTransform(eZVKTextureRotation rotation, bool flipVertically, uint32_t width,
                                    uint32_t height) {
    const auto rows = static_cast<float>(height);
    const RenderTransform t = rotationTransform(rotation, static_cast<float>(width), rows);
    if (!flipVertically) return t;
    return {t.a, t.b, -t.c, -t.d, t.tx + t.c * rows, t.ty + t.d * rows};
}

AttachmentAddressing makeAttachmentAddressing(const ZVKHardwareTextureLayout& layout, uint32_t slice,
                                              uint32_t depthPlane) {
    const bool isLayered = layout.isArray() || layout.isCube();
    const uint32_t layer = isLayered ? slice : layout.is3D() ? depthPlane : 0;
    return {.dimensionCode = toUnderlying(layout.isCube() ? TextureDimension::Two : layout.dimension),
            .isLayered = isLayered,
            .hasLayerIndex = layout.hasLayers(),
            .layerIndex = static_cast<float>(layer)};
}

}  // namespace ZVK

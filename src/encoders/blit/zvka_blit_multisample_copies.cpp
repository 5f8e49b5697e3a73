// Copies between buffers and multisampled textures on the legacy back end, which its compute blits cannot carry out:
// 3D render blits that read or write the buffer directly or through a single-sample texture laid over it. Such a
// texture may be folded into a narrower, taller image to stay inside the hardware's limits.
#include "encoders/blit/zvka_blit_multisample_copies.h"

#include <bit>
#include <optional>

#include "encoders/blit/zvka_blit_back_ends.h"
#include "resources/zvka_texture.h"

namespace ZVK {
namespace {

using Config = BlitDispatchContext::Blit3DConfig;
using Image = BufferTextureSetup::Image;

// What the programs are told of the buffer.
enum ProgramKind : uint32_t { kAddressedDirectly = 1, kTextureToBufferTexture = 3, kBufferTextureToTexture = 4 };

constexpr uint32_t kLargestSide = 16383;
constexpr uint64_t kRowAlignment = 16;

uint32_t ceilLog2(uint32_t value) { return value < 2 ? 0 : std::bit_width(value - 1); }

// The buffer's rows seen as pixels of `sampleCount` samples. The shape of the image is chosen on the whole values:
// only the row strides that the programs take are cut to 32 bits, and a copy of one row never steps by them.
struct Geometry {
    const MultisampleCopyShape& shape;
    uint32_t sampleLog2;
    uint64_t elementsPerRow, pixelsPerRow;
    uint64_t wideWidth;  // of the region with its samples side by side

    explicit Geometry(const MultisampleCopyShape& shape)
        : shape(shape),
          sampleLog2(ceilLog2(shape.sampleCount)),
          elementsPerRow(shape.rowBytes / shape.elementBytes),
          pixelsPerRow(elementsPerRow / shape.sampleCount),
          wideWidth(uint64_t{shape.width} << sampleLog2) {}

    bool fits(uint64_t width, uint64_t height) const { return (width | height) <= kLargestSide; }
    bool aligned() const { return shape.address % kRowAlignment == 0; }
    // Whether the image that a render blit writes lies within the buffer. The blit stores the whole image, so a
    // folded one reaches over the padding of the last row too, which may lie past the buffer's end.
    bool holds(Image image) const {
        return (uint64_t{image.height} - 1) * image.rowPitch + uint64_t{image.width} * shape.elementBytes <=
               shape.bufferBytes;
    }
    // A folded image lays each buffer row out as its pixels with a power of two of sample slots each, one image row
    // after another: that is the buffer's pitch only for rows of whole pixels that fill their slots.
    bool rowsFold() const {
        return elementsPerRow == pixelsPerRow << sampleLog2 && elementsPerRow * shape.elementBytes == shape.rowBytes;
    }
    // The image of folding attempt k, or none when it cannot fit.
    std::optional<Image> folded(uint32_t k) const {
        if (!rowsFold()) return std::nullopt;
        const uint64_t w = pixelsPerRow << (sampleLog2 - k), h = uint64_t{shape.height} << k;
        if (!fits(w, h)) return std::nullopt;
        return Image{static_cast<uint32_t>(w), static_cast<uint32_t>(h), w * shape.elementBytes};
    }
};

// The fields that every case sets alike.
Config baseConfig(const Geometry& geometry, uint32_t kind, bool toTexture) {
    const MultisampleCopyShape& shape = geometry.shape;
    Config config;
    config.programKind = kind;
    config.sampleCount = shape.sampleCount;
    config.argumentALow = shape.originX;
    config.argumentAHigh = shape.originY;
    config.format = shape.format;
    config.argumentB = shape.width;
    config.argumentC = shape.height;
    config.argumentD = static_cast<uint32_t>(geometry.pixelsPerRow);
    config.framebufferWidth = static_cast<uint32_t>(geometry.wideWidth);
    config.framebufferHeight = shape.height;
    config.argumentE = static_cast<uint32_t>(geometry.elementsPerRow);
    config.unused = static_cast<uint32_t>(shape.rowBytes);
    if (toTexture) {
        config.destinationX = shape.originX;
        config.destinationY = shape.originY;
        config.width = shape.width;
        config.height = shape.height;
    } else {
        config.width = static_cast<uint32_t>(geometry.wideWidth);
        config.height = shape.height;
    }
    config.keyFlags[3] = shape.originInside ? 1 : 0;
    return config;
}

void useImage(Config& config, Image image) {
    config.framebufferWidth = image.width;
    config.framebufferHeight = image.height;
    config.argumentE = image.width;
    config.unused = static_cast<uint32_t>(image.rowPitch);
}

// A power of two is passed as its logarithm.
uint32_t foldParameter(uint32_t value) { return std::has_single_bit(value) ? ceilLog2(value) : value; }

}  // namespace

Config planBufferToMultisampleTextureStep(const MultisampleCopyShape& shape, uint32_t depthSlice) {
    Config config = baseConfig(Geometry(shape), kAddressedDirectly, true);
    config.destinationSlice = depthSlice;
    return config;
}

MultisampleCopyPlan planBufferToMultisampleTexture(const MultisampleCopyShape& shape) {
    const Geometry geometry(shape);
    if (geometry.fits(geometry.wideWidth, shape.height) && geometry.aligned() &&
        uint64_t{shape.elementBytes} * geometry.elementsPerRow % kRowAlignment == 0 && holdsRowPitch(shape.rowBytes)) {
        return {baseConfig(geometry, kBufferTextureToTexture, true),
                Image{static_cast<uint32_t>(geometry.wideWidth), shape.height, shape.rowBytes}};
    }
    for (uint32_t k = 1; k <= geometry.sampleLog2; ++k) {
        const std::optional<Image> folded = geometry.folded(k);
        if (!folded || !geometry.aligned() || folded->rowPitch % kRowAlignment != 0) continue;
        const Image image = *folded;
        MultisampleCopyPlan plan{baseConfig(geometry, kBufferTextureToTexture, true), image};
        useImage(plan.config, image);
        plan.config.argumentF = foldParameter(image.width);
        plan.config.keyFlags[0] = 1;
        plan.config.keyFlags[1] = std::has_single_bit(image.width) ? 1 : 0;
        return plan;
    }
    return {baseConfig(geometry, kAddressedDirectly, true), std::nullopt};
}

MultisampleCopyPlan planMultisampleTextureToBuffer(const MultisampleCopyShape& shape) {
    const Geometry geometry(shape);
    if (geometry.aligned()) {
        const Image wide{static_cast<uint32_t>(geometry.wideWidth), shape.height, shape.rowBytes};
        if (geometry.elementsPerRow % kRowAlignment == 0 && geometry.fits(geometry.wideWidth, shape.height) &&
            holdsRowPitch(shape.rowBytes) && geometry.holds(wide)) {
            return {baseConfig(geometry, kTextureToBufferTexture, false), wide};
        }
        for (uint32_t k = 1; k <= geometry.sampleLog2; ++k) {
            const std::optional<Image> folded = geometry.folded(k);
            if (!folded || folded->width % kRowAlignment != 0 || !geometry.holds(*folded)) continue;
            const Image image = *folded;
            MultisampleCopyPlan plan{baseConfig(geometry, kTextureToBufferTexture, false), image};
            useImage(plan.config, image);
            plan.config.width = image.width;
            plan.config.height = image.height;
            // A fold fits only rows of few pixels.
            const auto pixelsPerRow = static_cast<uint32_t>(geometry.pixelsPerRow);
            plan.config.argumentF = foldParameter(pixelsPerRow);
            plan.config.keyFlags[0] = 1;
            plan.config.keyFlags[1] = std::has_single_bit(pixelsPerRow) ? 1 : 0;
            plan.config.keyFlags[2] = geometry.pixelsPerRow != shape.width ? 1 : 0;
            return plan;
        }
    }
    MultisampleCopyPlan plan;
    plan.needsVertexStage = true;
    return plan;
}

namespace {

MultisampleCopyShape shapeOf(const BufferTextureSetup& setup, uint64_t rowsAddress) {
    const BlitRegion& region = setup.region;
    const NVXOrigin& origin = setup.copy.origin;
    return {rowsAddress,
            setup.copy.bytesPerRow,
            setup.viewElementBytes,
            setup.view.sampleCount,
            region.width,
            region.height,
            setup.toTexture ? region.destinationX : region.sourceX,
            setup.toTexture ? region.destinationY : region.sourceY,
            setup.view.code,
            origin.x >= setup.core.blockWidth || origin.y >= setup.core.blockHeight,
            setup.copy.bufferLength - setup.copy.offset - (rowsAddress - setup.bufferAddress)};
}

}  // namespace

void LegacyBlitContext::copyBufferToMultisampleTextureStep(const BufferTextureSetup& setup, uint32_t step) {
    const uint64_t rowsAddress = setup.bufferAddress + step * setup.copy.bytesPerImage;
    const Config config = planBufferToMultisampleTextureStep(shapeOf(setup, rowsAddress),
                                                             static_cast<uint32_t>(setup.copy.origin.z + step));
    render3D(setup.copy.texture, *setup.blitView, &setup.copy.buffer, nullptr, rowsAddress, {}, config, {});
}

void LegacyBlitContext::copyBufferToMultisampleTexture(const BufferTextureSetup& setup) {
    const MultisampleCopyPlan plan = planBufferToMultisampleTexture(shapeOf(setup, setup.bufferAddress));
    std::optional<BufferTexture> rows;
    if (plan.image) {
        rows.emplace(setup, *plan.image);
        rows->bind(setup.bufferAddress);
    }
    render3D(setup.copy.texture, *setup.blitView, &setup.copy.buffer, rows ? &rows->core() : nullptr,
             setup.bufferAddress, {}, plan.config, {});
}

void LegacyBlitContext::copyMultisampleTextureToBuffer(const BufferTextureSetup& setup) {
    const MultisampleCopyPlan plan = planMultisampleTextureToBuffer(shapeOf(setup, setup.bufferAddress));
    const Texture& view = *setup.blitView;
    if (plan.needsVertexStage) {
        // Rows that no texture can be laid over are written by a vertex program, texel by texel.
        return blitTextureToBufferWithTA(setup.copy.buffer, setup.bufferAddress, setup.copy.texture, view, setup.region,
                                         setup.viewElementBytes, static_cast<uint32_t>(setup.copy.bytesPerRow),
                                         setup.view.code);
    }
    BufferTexture rows(setup, *plan.image);
    rows.bind(setup.bufferAddress);
    render3D(setup.copy.buffer, rows.core(), &setup.copy.texture, &view, view.gpuAddress, {}, plan.config, {});
}

}  // namespace ZVK

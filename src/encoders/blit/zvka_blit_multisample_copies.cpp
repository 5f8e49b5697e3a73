// Copies between buffers and multisampled textures on the legacy back end, which its compute blits cannot carry out:
// 3D render blits that read or write the buffer directly or through a single-sample texture laid over it. Such a
// texture may be folded into a narrower, taller image to stay inside the hardware's limits.
#include <bit>

#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_buffer_texture.h"
#include "resources/zvka_texture.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

using Config = BlitDispatchContext::Blit3DConfig;

// What the programs are told of the buffer.
enum ProgramKind : uint32_t { kAddressedDirectly = 1, kTextureToBufferTexture = 3, kBufferTextureToTexture = 4 };

constexpr uint32_t kLargestSide = 16383;
constexpr uint64_t kRowAlignment = 16;

uint32_t ceilLog2(uint32_t value) { return value < 2 ? 0 : std::bit_width(value - 1); }

// The geometry of a copy: the buffer's rows seen as pixels of `sampleCount` samples.
struct Geometry {
    uint64_t address, rowBytes;
    uint32_t elementBytes, sampleCount;
    uint32_t width, height;  // of the region, in blocks
    uint32_t sampleLog2;
    uint32_t elementsPerRow, pixelsPerRow;
    uint32_t wideWidth;  // of the region with its samples side by side

    explicit Geometry(const BufferTextureSetup& setup, uint64_t rowsAddress)
        : address(rowsAddress),
          rowBytes(setup.copy.bytesPerRow),
          elementBytes(setup.viewElementBytes),
          sampleCount(setup.view.sampleCount),
          width(setup.region.width),
          height(setup.region.height),
          sampleLog2(ceilLog2(sampleCount)),
          elementsPerRow(static_cast<uint32_t>(rowBytes / elementBytes)),
          pixelsPerRow(elementsPerRow / sampleCount),
          wideWidth(width << sampleLog2) {}

    // The image of folding attempt k.
    BufferTextureSetup::Image folded(uint32_t k) const {
        const uint32_t w = pixelsPerRow << (sampleLog2 - k), h = height << k;
        return {w, h, uint64_t{w} * elementBytes};
    }
};

// The fields that every case sets alike. The texture's origin is in blocks.
Config baseConfig(const BufferTextureSetup& setup, const Geometry& geometry, uint32_t kind) {
    const BlitRegion& region = setup.region;
    Config config;
    config.programKind = kind;
    config.sampleCount = geometry.sampleCount;
    config.argumentALow = setup.toTexture ? region.destinationX : region.sourceX;
    config.argumentAHigh = setup.toTexture ? region.destinationY : region.sourceY;
    config.format = setup.view.code;
    config.argumentB = geometry.width;
    config.argumentC = geometry.height;
    config.argumentD = geometry.pixelsPerRow;
    config.framebufferWidth = geometry.wideWidth;
    config.framebufferHeight = geometry.height;
    config.argumentE = geometry.elementsPerRow;
    config.unused = static_cast<uint32_t>(geometry.rowBytes);
    if (setup.toTexture) {
        config.destinationX = config.argumentALow;
        config.destinationY = config.argumentAHigh;
        config.width = geometry.width;
        config.height = geometry.height;
    } else {
        config.width = geometry.wideWidth;
        config.height = geometry.height;
    }
    const NVXOrigin& origin = setup.copy.origin;
    config.keyFlags[3] = origin.x >= setup.core.blockWidth || origin.y >= setup.core.blockHeight ? 1 : 0;
    return config;
}

void useImage(Config& config, BufferTextureSetup::Image image) {
    config.framebufferWidth = image.width;
    config.framebufferHeight = image.height;
    config.argumentE = image.width;
    config.unused = static_cast<uint32_t>(image.rowPitch);
}

uint32_t foldParameter(uint32_t value) {
    if (!std::has_single_bit(value)) return value;
    return ceilLog2(value);
}

}  // namespace

void LegacyBlitContext::copyBufferToMultisampleTextureStep(const BufferTextureSetup& setup, uint32_t step) {
    const uint64_t rowsAddress = setup.bufferAddress + step * setup.copy.bytesPerImage;
    const Geometry geometry(setup, rowsAddress);
    Config config = baseConfig(setup, geometry, kAddressedDirectly);
    config.destinationSlice = static_cast<uint32_t>(setup.copy.origin.z + step);
    render3D(setup.copy.texture, *setup.blitView, &setup.copy.buffer, nullptr, rowsAddress, {}, config, {});
}

void LegacyBlitContext::copyBufferToMultisampleTexture(const BufferTextureSetup& setup) {
    const Geometry geometry(setup, setup.bufferAddress);
    const bool aligned = geometry.address % kRowAlignment == 0;
    const auto draw = [&](const Config& config, const Texture* rows) {
        render3D(setup.copy.texture, *setup.blitView, &setup.copy.buffer, rows, geometry.address, {}, config, {});
    };

    if ((geometry.wideWidth | geometry.height) <= kLargestSide && aligned &&
        uint64_t{geometry.elementBytes} * geometry.elementsPerRow % kRowAlignment == 0) {
        BufferTexture rows(setup, {geometry.wideWidth, geometry.height, geometry.rowBytes});
        rows.bind(geometry.address);
        return draw(baseConfig(setup, geometry, kBufferTextureToTexture), &rows.core());
    }
    for (uint32_t k = 1; k <= geometry.sampleLog2; ++k) {
        const BufferTextureSetup::Image image = geometry.folded(k);
        if ((image.width | image.height) > kLargestSide || !aligned || image.rowPitch % kRowAlignment != 0) continue;
        Config config = baseConfig(setup, geometry, kBufferTextureToTexture);
        useImage(config, image);
        config.argumentF = foldParameter(image.width);
        config.keyFlags[0] = 1;
        config.keyFlags[1] = std::has_single_bit(image.width) ? 1 : 0;
        BufferTexture rows(setup, image);
        rows.bind(geometry.address);
        return draw(config, &rows.core());
    }
    draw(baseConfig(setup, geometry, kAddressedDirectly), nullptr);
}

void LegacyBlitContext::copyMultisampleTextureToBuffer(const BufferTextureSetup& setup) {
    const Geometry geometry(setup, setup.bufferAddress);
    const Texture& view = *setup.blitView;
    const uint64_t viewAddress = view.gpuAddress;
    const auto draw = [&](const Config& config, BufferTextureSetup::Image image) {
        BufferTexture rows(setup, image);
        rows.bind(geometry.address);
        render3D(setup.copy.buffer, rows.core(), &setup.copy.texture, &view, viewAddress, {}, config, {});
    };

    if (geometry.address % kRowAlignment == 0) {
        if (geometry.elementsPerRow % kRowAlignment == 0 && (geometry.wideWidth | geometry.height) <= kLargestSide) {
            return draw(baseConfig(setup, geometry, kTextureToBufferTexture),
                        {geometry.wideWidth, geometry.height, geometry.rowBytes});
        }
        for (uint32_t k = 1; k <= geometry.sampleLog2; ++k) {
            const BufferTextureSetup::Image image = geometry.folded(k);
            if ((image.width | image.height) > kLargestSide || image.width % kRowAlignment != 0) continue;
            Config config = baseConfig(setup, geometry, kTextureToBufferTexture);
            useImage(config, image);
            config.width = image.width;
            config.height = image.height;
            config.argumentF = foldParameter(geometry.pixelsPerRow);
            config.keyFlags[0] = 1;
            config.keyFlags[1] = std::has_single_bit(geometry.pixelsPerRow) ? 1 : 0;
            config.keyFlags[2] = geometry.pixelsPerRow != geometry.width ? 1 : 0;
            return draw(config, image);
        }
    }
    // Rows that no texture can be laid over are written by a vertex program, texel by texel.
    ZVK_TODO("the vertex-stage blit of a multisampled texture into buffer rows");
}

}  // namespace ZVK

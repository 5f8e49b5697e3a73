// Mipmap generation on the legacy back end: most textures take downsample passes that each write several levels;
// volumes are drawn level by level.
#include <bit>

#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/compute/zvka_compute_context.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"

namespace ZVK {
namespace {

// Both back ends ask this first and return without recording an event or writing a level when it
// is false. Surface-backed textures, formats that are not colour and the listed pixel formats are
// refused, and the caller gets no error.
bool canGenerateMipmaps(const Texture& texture) {
    if (texture.surface || !texture.format->isColor()) return false;
    switch (static_cast<uint64_t>(texture.pixelFormat)) {
        case 550:
        case 551:
        case 624:
        case 625:
        case 626:
        case 627:
        case 650: return false;
        default: return true;
    }
}

// The most further levels that one downsample pass writes: fewer where macroblocks are large.
uint32_t passLimitOf(const Texture& texture) {
    // The limit counts levels beyond the first one a pass writes, so 5 means up to six levels in
    // one pass.
    constexpr uint32_t kUncompressedLimit = 5;
    if (!texture.compressionMetadata) return kUncompressedLimit;
    const BlockDimensions macroblock = texture.compressionMetadata->macroblocks[0];
    const uint32_t largest = std::max(macroblock.width, macroblock.height);
    // A largest side of 0 or 1 has no logarithm worth taking below, so it counts as uncompressed.
    if (largest < 2) return kUncompressedLimit;
    // Each doubling of the macroblock's longer side costs one level: a side of 2 gives 4, 8 gives
    // 2, 16 gives 1 and 32 gives 0, which leaves a pass only its first level.
    return 4 - (std::bit_width(largest - 1) - 1);
}

// The alias type depends on the level that is read, so the request is made anew for each source
// level. `sourceLevel` counts from the texture's own first level.
BlitViewFormatRequest mipmapViewRequest(const Texture& texture, uint32_t sourceLevel) {
    return {.bytesPerElement = texture.format->planeBytesPerElement[0],
            .sampleCount = texture.sampleCount,
            .pixelFormat = static_cast<uint64_t>(texture.pixelFormat),
            .plane = 0,
            .aliasType = levelViewAliasType(texture, sourceLevel),
            .twoSampleLayout = false};
}

// Counts how often a size halves without a remainder: 48 gives 4 (24, 12, 6, 3). A power of two
// halves evenly all the way down to 1, so it puts no bound of its own and gives `limit`.
uint32_t trailingZerosOrLimit(uint32_t size, uint32_t limit) {
    return std::has_single_bit(size) ? limit : static_cast<uint32_t>(std::countr_zero(size));
}

// Walks the texture level by level: for each written level, slice and depth plane, a view of the level read and
// one of the level written. `viewOf` gives the view format and type of the views of a level read.
template <class ViewOf, class Step>
void forEachLevelStep(const Texture& texture, ViewOf&& viewOf, Step&& step) {
    // Levels go upwards because each one is read after the round before has written it. Comparing
    // `level + 1` rather than subtracting keeps a level count of 0 or 1 from wrapping, and such a
    // texture takes no steps.
    for (uint32_t level = 0; level + 1 < texture.levelCount; ++level) {
        // Two countings meet here: the views take levels relative to the texture's first level,
        // while `levelDepth` and the callers' size queries take `written`, which includes
        // `firstLevel`.
        const uint32_t written = texture.firstLevel + level + 1;
        const BlitViewRequest request = viewOf(level);
        const auto view = [&](uint32_t slice, uint32_t ofLevel) {
            BlitViewRequest at = request;
            at.slice = slice;
            at.level = ofLevel;
            return Texture::createTextureViewForBlit(texture, at);
        };
        for (uint32_t slice = 0; slice < texture.getNumSlices(); ++slice) {
            const Texture source = view(slice, level), destination = view(slice, level + 1);
            // The planes are those of the smaller, written level, so a volume of depth 8 takes 4
            // steps for its first written level.
            for (uint32_t plane = 0; plane < texture.levelDepth(written); ++plane) {
                step(source, destination, plane, written);
            }
        }
    }
}

// Array slices need no array type, since the walk makes a separate view for each slice. A volume
// stays one, and its plane is passed to the step instead.
NVXTextureType levelViewType(const Texture& texture) {
    return texture.textureType == NVXTextureType::Type3D ? NVXTextureType::Type3D : NVXTextureType::Type2D;
}

// The views of a level by level walk with compute blits, in the format of the alias rule.
template <class BackEnd, class Step>
void forEachAliasedLevelStep(const BackEnd& backEnd, const Texture& texture, Step&& step) {
    forEachLevelStep(
        texture,
        [&](uint32_t level) {
            const BlitViewFormat format = backEnd.viewFormat(mipmapViewRequest(texture, level));
            return BlitViewRequest{.textureType = levelViewType(texture),
                                   .pixelFormat = static_cast<NVXPixelFormat>(format.pixelFormat),
                                   .sampleCount = format.sampleCount};
        },
        step);
}

}  // namespace

void LegacyBlitContext::generateMipmapsForTexture(NVXTexture& object) {
    const Texture& texture = ZVKTexture::implOf(object);
    if (!canGenerateMipmaps(texture)) return;
    // This test stands before the one for volumes so that sparse single-sample volumes also go to
    // compute blits. Sparse textures with more samples fall through to the render paths below.
    if (texture.sampleCount <= 1 && texture.isSparse()) return blitMipmapsLevelByLevel(object);
    if (texture.textureType == NVXTextureType::Type3D) return renderMipmapsLevelByLevel(object);
    downsampleMipmaps(object);
}

// Compute blits reach sparse textures, whose pages a render target could not take.
void LegacyBlitContext::blitMipmapsLevelByLevel(NVXTexture& object) {
    const Texture& texture = ZVKTexture::implOf(object);
    traceBlitEvent(BlitTraceEvent::Mipmaps, context());
    forEachAliasedLevelStep(*this, texture,
                            [&](const Texture& source, const Texture& destination, uint32_t plane, uint32_t) {
                                // The same texture is source and destination, and from the second
                                // level on a step reads what an earlier step wrote, so the blits
                                // depend on each other's results. The views already fix the array
                                // slice, which leaves `slice` free to carry the depth plane.
                                blitCDM({.destinationResources = object,
                                         .destination = &destination,
                                         .sourceResources = &object,
                                         .source = &source,
                                         .flags = BlitFlags::of({eZVKBlitFlags::LinearFiltering}),
                                         .slice = plane,
                                         .barrierMode = BarrierMode::IfDependent});
                            });
}

void LegacyBlitContext::renderMipmapsLevelByLevel(NVXTexture& object) {
    const Texture& texture = ZVKTexture::implOf(object);
    traceBlitEvent(BlitTraceEvent::Mipmaps, context());
    const BlitFlags linear = BlitFlags::of({eZVKBlitFlags::LinearFiltering});
    // Unlike the compute walks, this one keeps the texture's own pixel format for every level
    // instead of asking for an alias format.
    forEachLevelStep(
        texture,
        [&](uint32_t) {
            return BlitViewRequest{.textureType = NVXTextureType::Type3D,
                                   .pixelFormat = texture.pixelFormat,
                                   .sampleCount = texture.sampleCount};
        },
        [&](const Texture& source, const Texture& destination, uint32_t plane, uint32_t) {
            renderTexture(object, destination, &object, &source, linear, plane, nullptr, 0);
        });
}

void LegacyBlitContext::downsampleMipmaps(NVXTexture& object) {
    constexpr uint32_t kFinalPassSize = 32;
    constexpr uint32_t kAnySize = 5, kRectangular = 6, kSquare = 7;
    const Texture& texture = ZVKTexture::implOf(object);
    const uint32_t slices = texture.getNumSlices();
    // Alpha-only texels are read and written as red ones.
    const NVXPixelFormat format =
        texture.pixelFormat == NVXPixelFormat::A8Unorm ? NVXPixelFormat::R8Unorm : texture.pixelFormat;
    // One view serves all passes and spans every slice, so the loop below runs over levels only
    // and each pass is told the number of slices.
    const Texture view = Texture::createTextureViewForBlit(
        texture, {.textureType = slices >= 2 ? NVXTextureType::Type2DArray : NVXTextureType::Type2D,
                  .pixelFormat = format,
                  .sampleCount = texture.sampleCount,
                  .wholeResource = true});
    const uint32_t limit = passLimitOf(texture);
    const uint32_t levels = texture.levelCount;
    // `source` is the level a pass reads, and the pass writes from `source + 1` on. For 1024 by
    // 1024 with 11 levels and a limit of 5, the first pass reads level 0 and writes levels 1 to 6,
    // and the second reads level 6 and writes 7 to 10.
    for (uint32_t source = 0; source + 1 < levels;) {
        const uint32_t width = texture.levelWidth(texture.firstLevel + source + 1);
        const uint32_t height = texture.levelHeight(texture.firstLevel + source + 1);
        const uint32_t remaining = levels - 1 - source;
        // The sizes are those of the first level written, so a 64 by 64 source already qualifies.
        // This pass takes all the remaining levels, and neither `limit` nor odd sizes cut it
        // short.
        if (width <= kFinalPassSize && height <= kFinalPassSize) {
            const bool powersOfTwo = std::has_single_bit(width) && std::has_single_bit(height);
            // For example, 32 by 32 is square, 32 by 16 rectangular, and 20 by 20 takes the
            // program for any size.
            const uint32_t type = !powersOfTwo ? kAnySize : width == height ? kSquare : kRectangular;
            renderMRCDownsample(object, view, type, source, remaining - 1, slices);
            return;
        }
        const uint32_t across = trailingZerosOrLimit(width, limit), down = trailingZerosOrLimit(height, limit);
        // A larger pass stops before a side would halve unevenly. If the first written level is
        // 600 by 400, the sides halve 3 and 4 times, so at most 3 further levels follow, down to
        // 75 by 50. The next level, 37 by 25, then gets a pass of its own.
        const uint32_t further = std::min({remaining - 1, across, down, limit});
        const uint32_t type = (height >> down) == 0 || (width >> further) == 0 ? kRectangular : kSquare;
        renderMRCDownsample(object, view, type, source, further, slices);
        // This moves on by at least one level, so the loop ends, and the last level written
        // becomes the next source.
        source += 1 + further;
    }
}

// The compute-shader back end writes each level from the one before it.
void BlitContext::generateMipmapsForTexture(NVXTexture& object) {
    const Texture& texture = ZVKTexture::implOf(object);
    if (!canGenerateMipmaps(texture)) return;
    const ContextCommon& common = _compute.common;
    traceBlitEvent(BlitTraceEvent::Mipmaps, common);
    forEachAliasedLevelStep(
        *this, texture, [&](const Texture& source, const Texture& destination, uint32_t plane, uint32_t written) {
            // The region covers the whole written level. The depth plane is given twice, as the
            // slice written and as the source slice.
            _dispatch.blitCDMTextureToTexture({.destination = &object,
                                               .destinationResource = object,
                                               .destinationView = destination,
                                               .source = &object,
                                               .sourceResource = object,
                                               .sourceView = source,
                                               .flags = BlitFlags::of({eZVKBlitFlags::LinearFiltering}),
                                               .slice = plane,
                                               .region = {.width = texture.levelWidth(written),
                                                          .height = texture.levelHeight(written),
                                                          .sourceSlice = plane}});
        });
}

}  // namespace ZVK

/*
 * Fills buffers and texture regions with a repeated byte pattern, for two back ends that share one
 * front part. BlitBackEnd::fillTexture checks the subresource, clips the region and picks a route:
 * a texture buffer is filled as plain memory, a level without usable metadata as one rectangle per
 * depth slice, and a compressed level as border strips plus cleared macroblocks. On the last route
 * beginCompressedFill has to come first, since it orders the fill after earlier writes.
 * CompressedFillGeometry decides which texels go to the strips and which to the clear, so the two
 * do not overlap. ElementPattern sizes the caller's bytes for each consumer.
 */
#include "encoders/blit/zvka_blit_fills.h"

#include "encoders/blit/zvka_blit_back_ends.h"

#include <algorithm>
#include <cstring>

#include <nuvra/buffer.h>

#include "command/zvka_barrier_tracker.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "encoders/blit/zvka_blit_view_format.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_fast_clear_arguments.h"
#include "encoders/compute/zvka_compute_context.h"
#include "hardware/zvka_compute_command.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "programs/zvka_blit_compute_variant.h"
#include "programs/zvka_driver_programs.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"
#include "support/zvks_bits.h"
#include "support/zvks_bytes.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// The pattern lengths that the buffer kernels repeat by themselves.
bool isKernelPatternLength(size_t length) {
    // Zero is not in the list, so an empty pattern is padded by fillTexture just like one of 3 or
    // 12 bytes.
    return length == 1 || length == 2 || length == 4 || length == 8 || length == 16;
}

// Fast clears of textures whose macroblocks are 32 pixels wide work in units of four elements.
bool hasWideMacroblocks(const Texture& texture) {
    // From three samples up the width is doubled before the test: a 16-pixel macroblock counts as
    // wide at four samples, and a 32-pixel one at one or two samples but not at four, where it
    // gives 64.
    const BlockDimensions macroblock = texture.getMacroblockDimensions();
    return (texture.sampleCount >= 3 ? 2 * macroblock.width : macroblock.width) == 32;
}

// The answer to this request supplies the pixel format, the sample count and the format code for
// the fill's views, so they all come from one decision. The two-sample layout is asked for only
// when a two-sample texture has 16-byte elements.
BlitViewFormatRequest fillViewRequest(const Texture& texture, uint32_t level) {
    const BlitFormatAliasType alias = levelAliasType(texture, level);
    const uint32_t elementBytes = texture.format->planeBytesPerElement[0];
    const uint32_t samples = texture.sampleCount;
    return {.bytesPerElement = elementBytes,
            .sampleCount = samples,
            .pixelFormat = static_cast<uint64_t>(texture.pixelFormat),
            .plane = 0,
            .aliasType = alias,
            .twoSampleLayout = samples == 2 && elementBytes == 16};
}

// A sparse texture takes the plain route even where its level has metadata.
bool isCompressedFill(const Texture& texture, uint32_t level) {
    return !texture.isSparse() && levelHasMetadata(texture, level);
}

// The level is relative to the texture's first level, while the size queries take the sum of both;
// the address queries of the macroblock clears use the same sum.
CompressedFillGeometry compressedFillGeometryOf(const Texture& texture, uint32_t level, const NVXRegion& region) {
    const BlockDimensions macroblock = texture.getMacroblockDimensions();
    return CompressedFillGeometry::of({.macroblockWidth = macroblock.width,
                                       .macroblockHeight = macroblock.height,
                                       .levelWidth = texture.levelWidth(texture.firstLevel + level),
                                       .levelHeight = texture.levelHeight(texture.firstLevel + level),
                                       .x = static_cast<uint32_t>(region.origin.x),
                                       .y = static_cast<uint32_t>(region.origin.y),
                                       .width = static_cast<uint32_t>(region.size.width),
                                       .height = static_cast<uint32_t>(region.size.height)});
}

// The extent that the texture's type leaves, cut to the level: no way writes texels, or whole macroblocks, that the
// level does not have. A region wholly outside is left empty at the level's edge, where it fills nothing.
NVXRegion normalised(const Texture& texture, uint32_t level, NVXRegion region) {
    clampSize(region.size, texture.textureType);
    // A texture buffer is one row of texels: its level, y and z are not used.
    if (texture.isTextureBuffer()) {
        // Clipping here also keeps the later address arithmetic inside the buffer, as the byte
        // address and length are computed from this origin and width alone.
        clipToExtent(region.origin.x, region.size.width, texture.baseWidth());
        return region;
    }
    clipToLevel(texture, 0, level, region.origin, region.size);
    return region;
}

// The sample count is a parameter because the plain route passes the count that the view format
// chose and the border strips pass the texture's own. Flattening is asked for only by the legacy
// strips of four-sample textures, which then scale their coordinates to match.
Texture fillBlitView(const Texture& texture, uint32_t slice, uint32_t level, uint64_t format, uint32_t samples,
                     bool flatten) {
    return Texture::createTextureViewForBlit(texture, {.textureType = blitViewTypeOf(texture, samples),
                                                       .pixelFormat = static_cast<NVXPixelFormat>(format),
                                                       .slice = slice,
                                                       .level = level,
                                                       .plane = 0,
                                                       .sampleCount = samples,
                                                       .flattenMultisample = flatten});
}

// Describes a render fill of one rectangle in one depth slice. The rectangle's origin is given
// twice, as argument A and as the destination, and the two have to agree.
BlitDispatchContext::Blit3DConfig fillConfig(const BlitRegion& rectangle, uint32_t viewSamples, uint32_t code,
                                             uint32_t depthSlice) {
    // The framebuffer is widened by the sample count, rounded up to a power of two: a rectangle 10
    // wide with four samples gives a shift of 2 and a width of 40. Counts of 0 and 1 leave it
    // alone.
    const uint32_t shift = viewSamples < 2 ? 0 : ceilLog2(viewSamples);
    // The last key flag is set as soon as the rectangle starts off the origin in either direction,
    // so fills at (0, 0) and elsewhere use different keys.
    return {.programKind = 2,
            .sampleCount = viewSamples,
            .argumentALow = rectangle.destinationX,
            .argumentAHigh = rectangle.destinationY,
            .format = code,
            .argumentB = rectangle.width,
            .argumentC = rectangle.height,
            .argumentD = 0,
            .framebufferWidth = rectangle.width << shift,
            .framebufferHeight = rectangle.height,
            .destinationX = rectangle.destinationX,
            .destinationY = rectangle.destinationY,
            .destinationSlice = depthSlice,
            .width = rectangle.width,
            .height = rectangle.height,
            .keyFlags = {0, 0, 0, uint8_t(rectangle.destinationX != 0 || rectangle.destinationY != 0)}};
}

}  // namespace

// The size is capped at the 64 bytes of storage, and bytes() reports the capped size. That span
// points into this object, which therefore has to outlive every use of it.
ElementPattern::ElementPattern(std::span<const uint8_t> pattern, uint32_t size) : _size(std::min(size, kMaxBytes)) {
    // The array starts as zeros, so an empty pattern becomes a value of zeros. Going on would take
    // a remainder by zero below.
    if (pattern.empty()) return;
    // With a size of 4, the bytes 1 2 3 become 1 2 3 1, and a pattern of 8 bytes is cut to its
    // first 4.
    for (uint32_t at = 0; at < _size; ++at) _bytes[at] = pattern[at % pattern.size()];
}

// Null with a length of 0 is accepted as an empty pattern, which a texture fill turns into zeros.
std::optional<std::span<const uint8_t>> callerFillPattern(const void* bytes, uint64_t length) {
    if (!bytes && length != 0) return std::nullopt;
    return std::span(static_cast<const uint8_t*>(bytes), length);
}

// Rounds the region's start up and its end down to macroblock bounds; what lies between is the
// interior. Take 16x16 macroblocks, a 100x50 level and a region of 90x40 at (10, 0). The level has
// 7 columns and 4 rows, and the interior is columns 1 to 6 of rows 0 and 1. Left over are a bottom
// strip of 90x8 at (10, 32) and a left strip of 6x32 at (10, 0).
CompressedFillGeometry CompressedFillGeometry::of(const Input& in) {
    CompressedFillGeometry geometry;
    const uint32_t mw = in.macroblockWidth, mh = in.macroblockHeight;
    geometry.columns = divideRoundingUp(in.levelWidth, mw);
    geometry.rows = divideRoundingUp(in.levelHeight, mh);
    // A macroblock that begins before the region also holds texels outside it, so it cannot be
    // cleared whole: x = 10 gives column 1, while x = 16 gives column 1 without any strip to its
    // left.
    const uint32_t x0 = divideRoundingUp(in.x, mw), y0 = divideRoundingUp(in.y, mh);
    // The region has to be clipped to the level beforehand, because the level's edge is recognised
    // below by equality.
    const uint32_t ex = in.x + in.width, ey = in.y + in.height;
    // A region that reaches the level's right or bottom edge takes the partial macroblocks there.
    const uint32_t x1 = ex == in.levelWidth ? geometry.columns : ex / mw;
    const uint32_t y1 = ey == in.levelHeight ? geometry.rows : ey / mh;
    geometry.firstColumn = x0;
    geometry.firstRow = y0;
    // A region that covers no whole macroblock can end before it starts: pixels 10 to 14 give x0 =
    // 1 and x1 = 0. The unsigned subtraction would then wrap, so both sizes stay 0 unless both
    // directions have room.
    if (x1 > x0 && y1 > y0) {
        geometry.interiorWidth = x1 - x0;
        geometry.interiorHeight = y1 - y0;
    }
    // The interior's bounds back in pixels. At a partial last macroblock px1 or py1 lies beyond
    // the level, for example 7 * 16 = 112 on a level 100 wide, so the code below compares with the
    // region's ends instead of expecting equality.
    const uint32_t px0 = x0 * mw, px1 = x1 * mw, py0 = y0 * mh, py1 = y1 * mh;
    // The array's four places suffice: a region without an interior adds one strip, any other at
    // most one for each side.
    const auto add = [&](uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
        geometry.strips[geometry.stripCount++] = {
            .width = width, .height = height, .destinationX = x, .destinationY = y};
    };
    // regionIsInterior is still false here, which makes fillTexture send this single strip through
    // the texel path.
    if (!geometry.hasInterior()) {
        add(in.width, in.height, in.x, in.y);
        return geometry;
    }
    geometry.regionIsInterior = in.x == px0 && in.y == py0 && ex <= px1 && ey <= py1;
    // The side strips span only the interior's rows, because the top and bottom strips already
    // take the corners. The minimum matters at the level's bottom edge: with a region ending at 50
    // and py1 at 64, the sides stop at 50.
    const uint32_t sideHeight = std::min(ey, py1) - py0;
    // py0 was rounded up from the region's y, so a difference means that there are rows above the
    // interior and the subtraction cannot wrap. The left strip relies on the same for px0.
    if (in.y != py0) add(in.width, py0 - in.y, in.x, in.y);
    if (ey > py1) add(in.width, ey - py1, in.x, py1);
    if (in.x != px0) add(px0 - in.x, sideHeight, in.x, py0);
    if (ex > px1) add(ex - px1, sideHeight, px1, py0);
    return geometry;
}

// The pattern and the range go on as given: unlike a texture fill, this neither pads the pattern
// nor clips the length.
void LegacyBlitContext::fillBuffer(NVXResource& buffer, uint64_t location, uint64_t length,
                                   std::span<const uint8_t> pattern) {
    blitCDMBuffer({.destination = buffer,
                   .destinationAddress = buffer.kervoResource()._res.gpuAddress + location,
                   .length = length,
                   .pattern = pattern});
}

// Both back ends: the steps that do not depend on the programs that write the texels.
void BlitBackEnd::fillTexture(NVXTexture& object, uint64_t wholeLevel, uint64_t wholeSlice, const NVXRegion& requested,
                              std::span<const uint8_t> pattern) {
    const Texture& texture = ZVKTexture::implOf(object);
    // Checked on the 64-bit values, before they are narrowed: a slice of 4294967296 would
    // otherwise turn into slice 0. A request that fails the check fills nothing.
    if (!hasSubresourceOrIsTextureBuffer(texture, wholeLevel, wholeSlice)) return;
    const auto level = static_cast<uint32_t>(wholeLevel), slice = static_cast<uint32_t>(wholeSlice);
    // Holds references and the caller's pattern span, not copies, so it is good for the length of
    // this call. The region in it is the clipped one, which every later step has to use in place
    // of the requested one.
    const TextureFill fill{.object = object,
                           .texture = texture,
                           .level = level,
                           .slice = slice,
                           .region = normalised(texture, level, requested),
                           .pattern = pattern,
                           .format = viewFormat(fillViewRequest(texture, level))};
    const NVXRegion& region = fill.region;
    const auto x = static_cast<uint32_t>(region.origin.x), y = static_cast<uint32_t>(region.origin.y);
    const auto z = static_cast<uint32_t>(region.origin.z), depth = static_cast<uint32_t>(region.size.depth);

    if (texture.isTextureBuffer()) {
        const uint32_t texelBytes = texture.sampleCount * texture.format->planeBytesPerElement[0];
        // The buffer kernels of the legacy back end repeat only patterns of a power-of-two length up to 16; another is
        // made one texel long on both back ends, so that every texel holds the same value, as on every other way (a
        // 3-byte pattern repeated as it stands would shift from texel to texel). An empty pattern so becomes a texel
        // of zeros, and no kernel repeats bytes never written.
        const ElementPattern texel(pattern, texelBytes);
        // The copy differs from the fill in its pattern at most. That pattern may point into
        // `texel`, which is why `texel` is declared in this block and stays alive until the fill
        // has been encoded.
        TextureFill bytes = fill;
        if (!isKernelPatternLength(pattern.size())) bytes.pattern = texel.bytes();
        // The offset and the length are multiplied in 64 bits: texel 300000000 of 16 bytes lies
        // 4800000000 bytes in, which 32 bits cannot hold.
        fillTextureBuffer(bytes, texture.gpuAddress + x * uint64_t{texelBytes},
                          static_cast<uint32_t>(region.size.width) * uint64_t{texelBytes});
        return;
    }
    if (!isCompressedFill(texture, level)) {
        // One view serves all depth slices, as the slice within the volume is passed with each
        // rectangle. Its format and sample count come from the format request and can differ from
        // the texture's.
        const Texture view =
            fillBlitView(texture, slice, level, fill.format.pixelFormat, fill.format.sampleCount, false);
        // Sized by the view's element, not the texture's, because the view is what the texels are
        // written through.
        const ElementPattern texel(pattern, view.format->planeBytesPerElement[0]);
        const BlitRegion whole{.width = static_cast<uint32_t>(region.size.width),
                               .height = static_cast<uint32_t>(region.size.height),
                               .destinationX = x,
                               .destinationY = y};
        // A region clipped to no depth ends here without a dispatch.
        for (uint32_t index = 0; index < depth; ++index) fillPlainRectangle(fill, view, whole, z + index, texel);
        return;
    }

    // Has to precede both parts, which do not look for dependencies on earlier writes themselves.
    beginCompressedFill();
    const CompressedFillGeometry geometry = compressedFillGeometryOf(texture, level, region);
    // The strips and the clear cover separate texels, and together the whole region. At least one
    // of them runs, since a region without an interior is not marked as being all interior.
    if (!geometry.regionIsInterior) fillBorderStrips(fill, geometry);
    if (geometry.hasInterior()) clearMacroblocks(fill, geometry);
}

// The legacy back end: compute blits of single-sample texels and render blits of multisampled ones.

void LegacyBlitContext::fillTextureBuffer(const TextureFill& fill, uint64_t address, uint64_t length) {
    blitCDMBuffer(
        {.destination = fill.object, .destinationAddress = address, .length = length, .pattern = fill.pattern});
}

// Serves the plain fills of multisampled textures and the border strips of every compressed
// texture that does not have four samples, single-sampled ones included.
void LegacyBlitContext::renderFillRectangle(const TextureFill& fill, const Texture& view, const BlitRegion& rectangle,
                                            uint32_t depthSlice, const ElementPattern& texel) {
    // As on the compute-shader back end: a render pass of no pixels.
    if (rectangle.empty()) return;
    render3D(fill.object, view, nullptr, nullptr, 0, texel.bytes(),
             fillConfig(rectangle, view.sampleCount, fill.format.code, depthSlice), {});
}

// The caller chooses the barrier: a plain fill waits only if it depends on earlier work, while the
// border strips rely on the barrier of beginCompressedFill. The element size is taken from the
// pattern itself, so the two cannot disagree.
void LegacyBlitContext::blitFillRectangle(const TextureFill& fill, const Texture& view, const BlitRegion& rectangle,
                                          uint32_t depthSlice, const ElementPattern& texel, BarrierMode barrier) {
    blitCDM({.destinationResources = fill.object,
             .destination = &view,
             .slice = depthSlice,
             .region = &rectangle,
             .blitTextureFormat = fill.format.code,
             .bytesPerElement = static_cast<uint32_t>(texel.bytes().size()),
             .pattern = texel.bytes(),
             .barrierMode = barrier});
}

void LegacyBlitContext::fillPlainRectangle(const TextureFill& fill, const Texture& view, const BlitRegion& rectangle,
                                           uint32_t depthSlice, const ElementPattern& texel) {
    // Decided by the texture's own sample count, not by that of the view.
    if (fill.texture.sampleCount <= 1)
        return blitFillRectangle(fill, view, rectangle, depthSlice, texel, BarrierMode::IfDependent);
    renderFillRectangle(fill, view, rectangle, depthSlice, texel);
}

void LegacyBlitContext::beginCompressedFill() {
    traceBlitEvent(BlitTraceEvent::BlitStart, context());
    BlitDependencyTracker& tracker = dependencies();
    // With no write recorded there is nothing to wait for, and the barrier is saved. Once it is
    // encoded the record is emptied, or later blits would wait again for writes that are already
    // ordered.
    if (tracker.writes().count() != 0) {
        barrierOrEndCommand();
        tracker.clear();
    }
}

// Strips of four-sample textures go through the compute blit on a flattened view; other sample
// counts are rendered on a view with the texture's own samples.
void LegacyBlitContext::fillBorderStrips(const TextureFill& fill, const CompressedFillGeometry& geometry) {
    const Texture& texture = fill.texture;
    const uint32_t samples = texture.sampleCount;
    const Texture view = fillBlitView(texture, fill.slice, fill.level, fill.format.pixelFormat, samples, samples == 4);
    const ElementPattern texel(fill.pattern, view.format->planeBytesPerElement[0]);
    // Four samples are filled as a single-sample view of twice the width and height.
    const uint32_t shift = samples == 4 ? 1 : 0;
    const auto z = static_cast<uint32_t>(fill.region.origin.z), depth = static_cast<uint32_t>(fill.region.size.depth);
    for (uint32_t index = 0; index < depth; ++index) {
        for (const BlitRegion& strip : geometry.borderStrips()) {
            if (samples != 4) {
                renderFillRectangle(fill, view, strip, z + index, texel);
                continue;
            }
            // Position and size are scaled alike: a strip of 6x32 at (10, 0) becomes 12x64 at (20,
            // 0) in the flattened view.
            const BlitRegion doubled{.width = strip.width << shift,
                                     .height = strip.height << shift,
                                     .destinationX = strip.destinationX << shift,
                                     .destinationY = strip.destinationY << shift};
            // Without an interior the last depth slice ends the fill with a barrier.
            const bool last = !geometry.hasInterior() && index + 1 == depth;
            // Without an interior there is one strip per depth slice, so exactly one dispatch asks
            // for the closing barrier. With an interior, clearMacroblocks ends the fill with its
            // own.
            blitFillRectangle(fill, view, doubled, z + index, texel, last ? BarrierMode::After : BarrierMode::None);
        }
    }
}

// Repacks the fill for the overload below, which needs just the texture object and the clear's own
// values. The geometry is passed by reference and has to live through the call.
void LegacyBlitContext::clearMacroblocks(const TextureFill& fill, const CompressedFillGeometry& geometry) {
    clearMacroblocks(fill.object, {.level = fill.level,
                                   .slice = fill.slice,
                                   .firstDepthSlice = static_cast<uint32_t>(fill.region.origin.z),
                                   .depth = static_cast<uint32_t>(fill.region.size.depth),
                                   .pattern = fill.pattern,
                                   .geometry = geometry});
}

// The metadata of every depth slice is written first, then the data; a barrier follows both.
void LegacyBlitContext::clearMacroblocks(NVXTexture& object, const MacroblockClear& clear) {
    const Texture& texture = ZVKTexture::implOf(object);
    ContextCommon& common = context();
    constexpr uint32_t kThreadgroupWidth = 32, kMetadataProgram = 6, kDataProgram = 2;
    const uint32_t texelSize = BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(texture, 0);
    DriverPrograms& programs = common.device.driverPrograms();
    // Both stay null until the programs are prepared. The lambda captures them by reference, so it
    // skips them before that point and prepares them for any command started after it.
    const BlitComputeProgramVariant* data = nullptr;
    const BlitComputeProgramVariant* metadata = nullptr;
    // Each command has its own spill record and resource list.
    const auto relist = [&] {
        const bool listed = bindComputeResources(object, nullptr);
        if (data) prepareVariant(*data, kThreadgroupWidth);
        if (metadata) prepareVariant(*metadata, kThreadgroupWidth);
        return listed;
    };
    FreshCommandRetry retry(*this, relist);
    beginComputePassIfNeeded(true);
    retry.bind();

    // The data program's key carries the texel size above its low three bits: a texel size of 4
    // gives 4 * 8 + 2 = 34. The metadata key has no texel size, so one program serves them all.
    data =
        &prepareVariant(programs.findOrCreateBlitProgramVariant(BlitFastClearProgramKey(texelSize * 8 + kDataProgram)),
                        kThreadgroupWidth);
    metadata = &prepareVariant(programs.findOrCreateBlitProgramVariant(BlitFastClearProgramKey(kMetadataProgram)),
                               kThreadgroupWidth);

    const CompressedFillGeometry& geometry = clear.geometry;
    // The block and the room for every dispatch are had in one command, which a fresh one has to read the block from.
    BufferView block;
    // Everything that can run out of room is tried before the first dispatch: the argument block
    // and two sets of program arguments per depth slice, six for a depth of 3. The block is
    // assigned anew whenever the body runs, so it belongs with the reservations made after it.
    const bool placed = retry.run([&] {
        block = common.allocator.allocate(Pool::ShaderData, sizeof(FastClearArguments), 1);
        if (!block.cpuAddress) return false;
        for (const BlitComputeProgramVariant* variant : {metadata, data}) {
            for (uint32_t index = 0; index < clear.depth; ++index) {
                if (!loader().reserveComputeProgramVariantArguments(common.allocator, *variant)) return false;
            }
        }
        return true;
    });
    // Nothing has been dispatched yet, so giving up here leaves neither metadata nor data half
    // written.
    if (!placed) return traceBlitEvent(BlitTraceEvent::BlitEnd, common);
    const ElementPattern value(clear.pattern, texture.format->planeBytesPerElement[0]);
    uint32_t threadsPerColumn = 0;
    // Also sets threadsPerColumn, which the data pass needs for its grid, so it has to run before
    // the passes. The block holds nothing that depends on the depth slice and is shared by all
    // dispatches.
    BlitDispatchParametersGen2_2::setupFastClearArguments(block.cpuAddress, threadsPerColumn, value.bytes().data(),
                                                          texture, clear.level, 0, geometry.firstColumn,
                                                          geometry.firstRow, geometry.columns, geometry.rows);

    const bool wide = hasWideMacroblocks(texture);
    const uint32_t memoryLevel = texture.firstLevel + clear.level;
    // Encodes one dispatch per depth slice; between slices just the written address in buffer 1
    // changes. It returns false as soon as one cannot be encoded.
    const auto pass = [&](const BlitComputeProgramVariant& variant, uint32_t gridWidth, bool ofMetadata) {
        for (uint32_t index = 0; index < clear.depth; ++index) {
            const uint32_t depthPlane = clear.firstDepthSlice + index;
            BlitComputeArgumentTable table{};
            table.buffers[0] = block.gpuAddress;
            table.buffers[1] = ofMetadata
                                   ? texture.getMetadataGPUVirtualAddress(clear.slice, memoryLevel, depthPlane, 0)
                                   : texture.getGPUVirtualAddress(clear.slice, memoryLevel, depthPlane, 0);
            BlitComputeDriverTable driver{};
            driver.threadgroupSize = {kThreadgroupWidth, 1, 1};
            driver.gridSize = {gridWidth, geometry.interiorHeight, 1};
            if (!loader().emitComputeProgramVariantArguments(common.allocator, {variant, table, driver, 0, 1, 1},
                                                             &common.userDrawToken)) {
                // The open command is abandoned along with the slices already encoded in it, and
                // the false result keeps the caller from starting the next pass.
                giveUpOpenCommand();
                return false;
            }
        }
        return true;
    };
    // An interior 6 macroblocks wide takes 24 metadata threads per row if they are wide and 6 if
    // not. The data pass and the barrier are reached only when every metadata dispatch was
    // encoded.
    if (pass(*metadata, geometry.interiorWidth * (wide ? 4 : 1), true) &&
        pass(*data, geometry.interiorWidth * threadsPerColumn, false)) {
        barrierOrEndCommand();
    }
    traceBlitEvent(BlitTraceEvent::BlitEnd, common);
}

// The compute-shader back end: every texel blit is a buffer-to-texture blit of inline data.

void BlitContext::fillTextureBuffer(const TextureFill& fill, uint64_t address, uint64_t length) {
    _dispatch.blitCDMBuffer(
        {.destination = fill.object, .destinationAddress = address, .length = length, .pattern = fill.pattern});
}

// Takes single-sample and multisampled views alike, so this back end needs no render path for
// fills. The texel may span several elements, as it does for strips of wide macroblocks.
void BlitContext::fillPlainRectangle(const TextureFill& fill, const Texture& view, const BlitRegion& rectangle,
                                     uint32_t depthSlice, const ElementPattern& texel) {
    _dispatch.blitCDMBufferToTexture({.texture = fill.object,
                                      .destinationView = view,
                                      .inlineData = texel.bytes(),
                                      .region = rectangle,
                                      .blitTextureFormat = fill.format.code,
                                      .bytesPerTexel = static_cast<uint32_t>(texel.bytes().size()),
                                      .slice = depthSlice});
}

void BlitContext::beginCompressedFill() {
    traceBlitEvent(BlitTraceEvent::BlitStart, _compute.common);
    // Encoded whether or not the tracker holds any writes, unlike on the legacy back end; the
    // tracker can then be emptied, as nothing recorded is left unordered.
    _compute.encodeBarrier();
    _tracker.clear();
}

// Every strip of one depth step, then those of the next.
void BlitContext::fillBorderStrips(const TextureFill& fill, const CompressedFillGeometry& geometry) {
    const Texture& texture = fill.texture;
    const uint32_t elementBytes = texture.format->planeBytesPerElement[0];
    // Not flattened for any sample count, so the strips keep their pixel coordinates.
    const Texture view =
        fillBlitView(texture, fill.slice, fill.level, fill.format.pixelFormat, texture.sampleCount, false);
    // Wide macroblocks get four elements of inline data: 4-byte elements make 16 bytes, and
    // 16-byte elements make 64, exactly what ElementPattern can hold.
    const ElementPattern texel(fill.pattern, hasWideMacroblocks(texture) ? 4 * elementBytes : elementBytes);
    const auto z = static_cast<uint32_t>(fill.region.origin.z), depth = static_cast<uint32_t>(fill.region.size.depth);
    for (uint32_t index = 0; index < depth; ++index) {
        for (const BlitRegion& strip : geometry.borderStrips()) fillPlainRectangle(fill, view, strip, z + index, texel);
    }
}

// All metadata dispatches come before all data dispatches.
void BlitContext::clearMacroblocks(const TextureFill& fill, const CompressedFillGeometry& geometry) {
    const Texture& texture = fill.texture;
    NVXTexture& object = fill.object;
    ContextCommon& common = _compute.common;
    const uint32_t texelSize = BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(texture, 0);
    DriverPipelines& pipelines = common.device.driverPipelines();
    // The program keys are built as on the legacy back end: 6 for the metadata, and the texel size
    // times 8 plus 2 for the data.
    const ComputePipeline& metadata = pipelines.findOrCreateComputeFastClearPipeline(BlitFastClearProgramKey(6));
    const ComputePipeline& data =
        pipelines.findOrCreateComputeFastClearPipeline(BlitFastClearProgramKey(texelSize * 8 + 2));
    // A pool that cannot grow restarts the pass, whose earlier work stays in the command that ends.
    DataBuffer block;
    const bool placed = _compute.encodeOrRestart([&] {
        block = DataBuffer::allocate(common.allocator, Pool::ShaderData, sizeof(FastClearArguments), 1);
        return static_cast<bool>(block);
    });
    if (!placed) return traceBlitEvent(BlitTraceEvent::BlitEnd, common);
    const ElementPattern value(fill.pattern, texture.format->planeBytesPerElement[0]);
    uint32_t threadsPerColumn = 0;
    // Fills the block through its CPU address and yields threadsPerColumn, so it has to follow the
    // allocation and precede the data pass.
    BlitDispatchParametersGen2_2::setupFastClearArguments(block.cpuAddress, threadsPerColumn, value.bytes().data(),
                                                          texture, fill.level, 0, geometry.firstColumn,
                                                          geometry.firstRow, geometry.columns, geometry.rows);
    const uint32_t memoryLevel = texture.firstLevel + fill.level;
    const auto z = static_cast<uint32_t>(fill.region.origin.z), depth = static_cast<uint32_t>(fill.region.size.depth);
    // Listed after the block is placed, because a restart during that allocation would have left
    // the entry with the command that ended.
    common.addToAPIList(&object);
    _dispatch.beginBlit();
    const auto pass = [&](const ComputePipeline& pipeline, uint32_t gridWidth, bool ofMetadata) {
        for (uint32_t index = 0; index < depth; ++index) {
            const uint32_t plane = z + index;
            _dispatch.bindBuffer(0, block);
            _dispatch.bindWrittenBuffer(1,
                                        ofMetadata
                                            ? texture.getMetadataGPUVirtualAddress(fill.slice, memoryLevel, plane, 0)
                                            : texture.getGPUVirtualAddress(fill.slice, memoryLevel, plane, 0),
                                        object);
            const NVXSize grid{gridWidth, geometry.interiorHeight, 1};
            // The threadgroup shrinks with small grids: a grid of 24x2 gets a group of 24x2, one
            // of 200x50 a group of 32x32.
            _dispatch.dispatch(pipeline, grid,
                               {std::min<uint64_t>(grid.width, 32), std::min<uint64_t>(grid.height, 32), 1});
            // A concurrent pass does not order its dispatches by itself. The barrier after each
            // one makes the metadata of all slices complete before the first data dispatch.
            if (_compute.isConcurrent()) _compute.encodeBarrier();
        }
    };
    // The data kernel's threads per column already count a 32-wide tile's texel of four elements, so the four columns
    // of a wide macroblock are the metadata pass's alone; both encoders run the one kernel on the same arguments.
    pass(metadata, geometry.interiorWidth * (hasWideMacroblocks(texture) ? 4 : 1), true);
    pass(data, geometry.interiorWidth * threadsPerColumn, false);
    // The barrier orders the border strips too: nothing before it is left for a later blit to wait for.
    _compute.encodeBarrier();
    _tracker.clear();
    traceBlitEvent(BlitTraceEvent::BlitEnd, common);
}

}  // namespace ZVK

// The steps of the copies in which the two back ends differ: which pass moves a region, and how multisampled
// textures are reached.
#include <cstdio>

#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_buffer_texture.h"
#include "resources/zvka_texture.h"

namespace ZVK {
namespace {

// An exclusive bound: a side of 16383 still fits and one of 16384 does not. It has to stay a power
// of two, since the test against it ORs width and height together.
constexpr uint32_t kLargestBufferTextureSide = 16384;
// Counts bytes for the address of the rows and for the pitch on the way into a texture, but texels
// for the pitch on the way out of one.
constexpr uint64_t kRowAlignment = 16;

// Whether the rows of one step can be read or written as a texture: the two directions test the pitch differently,
// in bytes and in texels, and either way the texture must hold the pitch itself. Rows of any other pitch go to the
// programs that take it as given.
bool readsRowsAsTexture(const BufferTextureSetup& setup, uint64_t address) {
    // The texel size divides the pitch below, so it must not be zero.
    const uint64_t pitch = setup.copy.bytesPerRow, texel = setup.bytesPerTexel;
    // With 4-byte texels, a pitch of 272 bytes passes towards a texture (272 is 17 * 16) but not
    // out of one: 272 / 4 is 68 texels, which leaves 4 over. A pitch of 256 passes both ways, as
    // its 64 texels also divide by 16. A pitch of 274 is first cut to whole texels, 272, and so
    // passes the alignment test, but holdsRowPitch still gets the uncut 274.
    const bool pitchFits =
        (setup.toTexture ? (pitch - pitch % texel) % kRowAlignment == 0 : (pitch / texel) % kRowAlignment == 0) &&
        holdsRowPitch(pitch);
    // ORing two numbers sets no bit above the highest bit of either, so one comparison with a
    // power of two checks both sides. The address is that of the step and not of the whole copy:
    // where bytesPerImage is no multiple of 16, some steps of a copy can take the texture path and
    // others the path by address. The format tested is the texture's own, not that of the blit
    // view.
    return (setup.region.width | setup.region.height) < kLargestBufferTextureSide && pitchFits &&
           address % kRowAlignment == 0 && setup.core.pixelFormat != NVXPixelFormat::Depth24Stencil8;
}

// Where one step of a copy finds its two ends: the rows of one image in the buffer and one plane
// of the texture.
struct Step {
    uint64_t rowsAddress;
    // Becomes the slice written when the texture is the destination, and the region's source slice
    // when it is read.
    uint32_t depthPlane;
};

Step stepOf(const BufferTextureSetup& setup, uint32_t step) {
    // Steps count from the start of the copy, so step 0 uses the buffer address and origin as
    // given. With 4096 bytes per image and an origin of z = 5, step 2 lies 8192 bytes further on
    // and in plane 7.
    return {setup.bufferAddress + step * setup.copy.bytesPerImage, static_cast<uint32_t>(setup.copy.origin.z + step)};
}

}  // namespace

// Looks at plane 0 alone, so for a format with several planes the result is the element size of
// the first.
uint32_t viewElementBytes(const BlitViewFormat& view) {
    return W9X::TextureFormatTable::chooseTextureFormat(static_cast<NVXPixelFormat>(view.pixelFormat))
        ->planeBytesPerElement[0];
}

// Describes one image of the buffer as a texture, so that the passes between textures can also
// serve buffer copies. No address is set here: the callers in this code bind one before they hand
// the core to a pass.
BufferTexture::BufferTexture(const BufferTextureSetup& setup, BufferTextureSetup::Image image, uint32_t sampleCount) {
    TextureParameters parameters;
    // Any count other than 1 selects the multisample type.
    parameters.textureType = sampleCount == 1 ? NVXTextureType::Type2D : NVXTextureType::Type2DMultisample;
    // Takes the format of the blit view, so that both ends of the blit interpret their elements
    // alike.
    parameters.pixelFormat = static_cast<NVXPixelFormat>(setup.view.pixelFormat);
    parameters.width = image.width;
    parameters.height = image.height;
    // One plane is enough, because each step binds the rows of its own image.
    parameters.depth = 1;
    parameters.sampleCount = sampleCount;
    parameters.bytesPerRow = image.rowPitch;
    parameters.requestedOrder = ZVKHardwareTextureMemoryOrder::Tiled;
    // The memory is the buffer's, and so are its storage properties.
    parameters.storageMode = setup.copy.buffer.storageMode();
    parameters.cpuCacheMode = setup.copy.buffer.cpuCacheMode();
    _core = Texture(setup.core.device, parameters);
}

// The legacy back end

void LegacyBlitContext::copyViewStep(const ViewCopyStep& step) {
    // Only the destination's sample count decides. A multisampled destination is drawn to by a
    // render pass, and everything else goes through a compute blit.
    if (ZVKTexture::implOf(step.destination).sampleCount > 1) {
        return renderTexture(step.destination, step.destinationView, &step.source, &step.sourceView, {},
                             step.destinationSlice, &step.region, 0);
    }
    blitCDM({.destinationResources = step.destination,
             .destination = &step.destinationView,
             .sourceResources = &step.source,
             .source = &step.sourceView,
             .slice = step.destinationSlice,
             .region = &step.region,
             .barrierMode = BarrierMode::IfDependent});
}

void LegacyBlitContext::copySparseTail(const SparseTailCopy& copy) {
    blitCDMSparseASTCLowMips(copy.destination, copy.destinationCore, copy.destinationSlice, copy.destinationLevel,
                             copy.source, copy.sourceCore, copy.sourceSlice, copy.sourceLevel);
}

// Tries the ways to move a step in a fixed order: rows bound as a texture first, then the separate
// path for multisampled destinations, and last the programs that work on the buffer by address and
// pitch.
void LegacyBlitContext::copyBufferTextureStep(const BufferTextureSetup& setup, uint32_t index) {
    const Step step = stepOf(setup, index);
    const BufferTextureCopy& copy = setup.copy;
    const Texture& view = *setup.blitView;
    const bool multisampled = setup.core.sampleCount > 1;
    // A copy, because the setup is shared by all steps while the source slice differs from one to
    // the next.
    BlitRegion region = setup.region;
    // Only a texture that is read has its plane in the region. One that is written gets it through
    // the slice argument, and the region keeps the source slice from the setup.
    if (!setup.toTexture) region.sourceSlice = step.depthPlane;

    if (readsRowsAsTexture(setup, step.rowsAddress)) {
        // Lives only to the end of this block while the passes receive a pointer to its core, so a
        // pass must be done with that pointer when it returns.
        BufferTexture rows(setup, setup.bufferImage());
        rows.bind(step.rowsAddress);
        if (setup.toTexture && multisampled) {
            return renderTexture(copy.texture, view, &copy.buffer, &rows.core(), {}, step.depthPlane, &region, 0);
        }
        if (setup.toTexture) {
            return blitCDM({.destinationResources = copy.texture,
                            .destination = &view,
                            .sourceResources = &copy.buffer,
                            .source = &rows.core(),
                            .slice = step.depthPlane,
                            .region = &region,
                            .barrierMode = BarrierMode::IfDependent});
        }
        // No slice is passed, since the rows texture has a single plane. The plane to read is
        // already in the region.
        return blitCDM({.destinationResources = copy.buffer,
                        .destination = &rows.core(),
                        .sourceResources = &copy.texture,
                        .source = &view,
                        .region = &region,
                        .barrierMode = BarrierMode::IfDependent});
    }
    // Has to come before the blit by address below, which would otherwise take multisampled
    // destinations too. Copies out of a texture are not diverted here. The index is passed rather
    // than the step, so the callee derives the address and plane itself.
    if (setup.toTexture && multisampled) return copyBufferToMultisampleTextureStep(setup, index);
    // The programs take the pitch in 32 bits, so it must fit.
    const auto pitch = static_cast<uint32_t>(copy.bytesPerRow);
    if (setup.toTexture) {
        // The rows are given by raw address, so nothing but these arguments describes their
        // layout. Format code and element size both come from the view and must stay a pair;
        // setup.bytesPerTexel serves only the test for the texture path.
        return blitCDM({.destinationResources = copy.texture,
                        .destination = &view,
                        .sourceResources = &copy.buffer,
                        .sourceAddress = step.rowsAddress,
                        .slice = step.depthPlane,
                        .region = &region,
                        .blitTextureFormat = setup.view.code,
                        .bytesPerElement = setup.viewElementBytes,
                        .bytesPerRow = pitch,
                        .barrierMode = BarrierMode::IfDependent});
    }
    blitCDM({.destinationResources = copy.buffer,
             .destinationAddress = step.rowsAddress,
             .sourceResources = &copy.texture,
             .source = &view,
             .region = &region,
             .blitTextureFormat = setup.view.code,
             .bytesPerElement = setup.viewElementBytes,
             .bytesPerRow = pitch,
             .barrierMode = BarrierMode::IfDependent});
}

// Handles the whole copy in one call, which is why it takes no step index.
void LegacyBlitContext::copyMultisampleBufferTexture(const BufferTextureSetup& setup) {
    if (setup.toTexture) return copyBufferToMultisampleTexture(setup);
    copyMultisampleTextureToBuffer(setup);
}

// The compute-shader back end

void BlitContext::copyViewStep(const ViewCopyStep& step) {
    // This back end has no render path here: the step is reported on stderr and dropped. The
    // method returns nothing, so the caller does not learn of it.
    if (ZVKTexture::implOf(step.destination).sampleCount > 1) {
        std::fputs("ZVK: blitCDM copy texture requirements not met\n", stderr);
        return;
    }
    _dispatch.blitCDMTextureToTexture({.destination = &step.destination,
                                       .destinationResource = step.destination,
                                       .destinationView = step.destinationView,
                                       .source = &step.source,
                                       .sourceResource = step.source,
                                       .sourceView = step.sourceView,
                                       .slice = step.destinationSlice,
                                       .region = step.region});
}

void BlitContext::copySparseTail(const SparseTailCopy& copy) {
    _dispatch.blitCDMSparseMiptail(
        {copy.destination, copy.destinationCore, copy.destinationSlice, copy.destinationLevel},
        {copy.source, copy.sourceCore, copy.sourceSlice, copy.sourceLevel});
}

// Chooses by the same test as the legacy back end, so equal setups bind their rows as a texture in
// both. There is no branch for multisampled destinations, and no barrier mode is passed.
void BlitContext::copyBufferTextureStep(const BufferTextureSetup& setup, uint32_t index) {
    const Step step = stepOf(setup, index);
    const BufferTextureCopy& copy = setup.copy;
    const Texture& view = *setup.blitView;
    BlitRegion region = setup.region;
    if (!setup.toTexture) region.sourceSlice = step.depthPlane;

    if (readsRowsAsTexture(setup, step.rowsAddress)) {
        BufferTexture rows(setup, setup.bufferImage());
        rows.bind(step.rowsAddress);
        if (setup.toTexture) {
            // The pointer member is filled only for the end that is the caller's texture. The end
            // that is a buffer seen through the rows texture gives just its resource and view, and
            // the call below mirrors this for the other direction.
            return _dispatch.blitCDMTextureToTexture({.destination = &copy.texture,
                                                      .destinationResource = copy.texture,
                                                      .destinationView = view,
                                                      .sourceResource = copy.buffer,
                                                      .sourceView = rows.core(),
                                                      .slice = step.depthPlane,
                                                      .region = region});
        }
        return _dispatch.blitCDMTextureToTexture({.destinationResource = copy.buffer,
                                                  .destinationView = rows.core(),
                                                  .source = &copy.texture,
                                                  .sourceResource = copy.texture,
                                                  .sourceView = view,
                                                  .region = region});
    }
    const auto pitch = static_cast<uint32_t>(copy.bytesPerRow);
    if (setup.toTexture) {
        return _dispatch.blitCDMBufferToTexture({.texture = copy.texture,
                                                 .destinationView = view,
                                                 .source = &copy.buffer,
                                                 .sourceAddress = step.rowsAddress,
                                                 .region = region,
                                                 .blitTextureFormat = setup.view.code,
                                                 .bytesPerTexel = setup.viewElementBytes,
                                                 .bytesPerRow = pitch,
                                                 .slice = step.depthPlane});
    }
    _dispatch.blitCDMTextureToBuffer({.destination = copy.buffer,
                                      .destinationAddress = step.rowsAddress,
                                      .texture = copy.texture,
                                      .sourceView = view,
                                      .region = region,
                                      .blitTextureFormat = setup.view.code,
                                      .bytesPerTexel = setup.viewElementBytes,
                                      .bytesPerRow = pitch});
}

// Encodes nothing in either direction; the message on stderr is the only effect, where the legacy
// back end performs the copy.
void BlitContext::copyMultisampleBufferTexture(const BufferTextureSetup& setup) {
    std::fputs(setup.toTexture ? "ZVK: copyBufferToTexture: blit format is multi sampled\n"
                               : "ZVK: copyTextureToBuffer: blit format is multi sampled\n",
               stderr);
}

}  // namespace ZVK

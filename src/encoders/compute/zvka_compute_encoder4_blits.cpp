// The blits of the fourth-generation compute encoder: which back end each takes, and what it passes there.
#include "encoders/compute/zvka_compute_encoder4_blits.h"

#include <nuvra/buffer.h>
#include <nuvra/heap.h>
#include <nuvra/texture.h>

#include <algorithm>
#include <array>

#include "command/zvka_nvx_counters.h"
#include "command/zvka_resource_usage.h"
#include "encoders/blit/zvka_blit_fills.h"
#include "encoders/blit/zvka_blit_path_choice.h"
#include "encoders/blit/zvka_blit_tensor_copy.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "encoders/common/zvka_program_sampling.h"
#include "encoders/compute/zvka_compute_encoder4.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "kervo/heap.h"
#include "kervo/resource.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_texture.h"
#include "runtime/failure.h"
#include "runtime/pack_color.h"
#include "support/zvks_failure.h"

using namespace ZVK;

namespace ZVK {
namespace {

// The sizes of the argument table that the compute-shader back end binds through. A kernel run
// through this table has buffer indices 0 to 2, texture indices 0 to 3 and sampler index 0 to use,
// so a kernel that needs more means raising these counts first.
NVX4ArgumentTableDescriptor blitTableDescriptor() {
    NVX4ArgumentTableDescriptor descriptor;
    descriptor.maxBufferBindCount = 3;
    descriptor.maxTextureBindCount = 4;
    descriptor.maxSamplerStateBindCount = 1;
    return descriptor;
}

}  // namespace

ComputeBlitContexts::ComputeBlitContexts(ComputeContext& compute, Use use)
    : hardware(compute.common, {.host = use == Use::SparseMappings ? BlitDispatchContext::Host::ResourceStateEncoder
                                                                   : BlitDispatchContext::Host::ComputeEncoder,
                                .refreshWritePosition = use == Use::SparseMappings,
                                .sampledEncoder = compute.common.sampledEncoder}) {
    // A captured encoder's table names the programs of its blit commands as well as those of its pass.
    if (compute.capture) hardware.loader().tracker = &compute.capture->tracker;
    // Sparse mappings go through the hardware context alone, so the table and the compute-shader
    // context stay empty for that use. Code that dereferences computeShader therefore relies on
    // the contexts having been built with Use::Blits.
    if (use == Use::SparseMappings) return;
    table.emplace(compute.common.device, blitTableDescriptor());
    // The compute-shader context keeps its dependencies in this object's tracker, which is how
    // forgetBlitDependencies can clear them from outside.
    computeShader.emplace(compute, tracker);
    computeShader->secondPlaneOfAnyFormat = true;
    VSLBlitDispatchContext& dispatch = computeShader->dispatch();
    // Buffer blits run side by side; the copies order their own pieces where ranges overlap.
    dispatch.tracksDependencies = false;
    // The dispatch context keeps a pointer to the table held in this object, so the object has to
    // stay at the address where it was constructed. That is why the encoder builds it in place
    // with emplace.
    dispatch.argumentTable = &*table;
}

}  // namespace ZVK

namespace {

// How a resolve lists the heap's buffer: read and written, and marked for the kernel as holding counter values.
constexpr uint32_t kResolvedCounters = 0x103;

// The buffer kernels count offsets in 32 bits, so longer ranges go in parts of this size.
constexpr uint64_t kBufferPartBytes = VSLBlitDispatchContext::kMostBytesPerBufferBlit;

// Cuts off the upper half without a sign of it: 0x100000003 becomes 3. Callers that pass on slices
// and levels first test the uncut values and skip the copy when the test fails, so that a wrapped
// number is not taken for a real subresource.
uint32_t u32(uint64_t value) { return static_cast<uint32_t>(value); }
// A plain sum with no look at the buffer's length. The application's buffer copies and fills call
// bufferBlitIsHeld before they use the address.
uint64_t addressOf(NVXBuffer& buffer, uint64_t offset) { return buffer.gpuAddress() + offset; }

// The cast is unchecked: it relies on the indirect command buffer having been made by this
// driver's own class.
ZVKW9XFamilyIndirectCommandBuffer& implOf(NVXIndirectCommandBuffer& buffer) {
    return static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(buffer);
}

// A copy as through an intermediate buffer, in parts that the kernels can address. Parts of ranges that overlap
// run in the direction that reads each byte before it is written, each behind the one before unless the copy of a
// part orders itself.
void copyBufferRange(BlitBackEnd& blits, ComputeContext& compute, NVXResource& destination, uint64_t d,
                     NVXResource& source, uint64_t s, uint64_t length) {
    // The common case hands the whole range to the back end in one call, a length of zero
    // included, and leaves overlap inside the range to that call. The code below runs only for
    // ranges longer than one part.
    if (length <= kBufferPartBytes) return blits.copyBufferToBufferImpl(destination, d, source, s, length);
    // Source and destination are the same bytes, so the copy would change nothing.
    if (d == s) return;
    // Two half-open ranges overlap when each starts before the other ends. With s = 0, d = 100 and
    // a length of 100 the test 100 < 100 fails, so ranges that merely touch count as apart.
    const bool overlaps = d < s + length && s < d + length;
    const uint64_t distance = d > s ? d - s : s - d;
    // Rounds up, so a remainder gets a part of its own: a length of two and a half parts gives 3,
    // the last of them half a part long.
    const uint64_t parts = (length + kBufferPartBytes - 1) / kBufferPartBytes;
    // A part whose own ranges overlap ends behind a barrier; one whose ranges lie apart (every part when the ranges
    // are 2 GiB or more apart, else only a short last one) does not, and the next part may write what it reads.
    uint64_t before = 0;
    for (uint64_t i = 0; i < parts; ++i) {
        // A destination above its source is copied from the end down, otherwise from the start up.
        // Take a part size P, s = 0, d = P and a length of 2.5P: part 2 reads from 2P before part
        // 1 writes 2P to 3P. Run upwards, part 1 would have overwritten those bytes first.
        const uint64_t part = d > s ? parts - 1 - i : i;
        const uint64_t at = part * kBufferPartBytes;
        const uint64_t bytes = std::min(kBufferPartBytes, length - at);
        // The first part has nothing to wait for, which before == 0 tells. After that, a previous
        // part no longer than the distance had source and destination apart and so left no barrier
        // of its own. In the example above, part 2 is 0.5P long and the distance is P, so part 1
        // gets a barrier in front of it.
        if (overlaps && before != 0 && before <= distance) compute.encodeBarrier();
        blits.copyBufferToBufferImpl(destination, d + at, source, s + at, bytes);
        before = bytes;
    }
}

// The compute-shader back end marks the stages with each blit that it encodes, an application's operation or the
// encoder's own, and leaves them as they were when it encodes nothing. The mark goes on first, so that a command that
// a restart ends with part of the work carries it.
template <class Body>
void encodeComputeShaderBlits(ContextCommon& core, Body&& body) {
    // Held by reference, since the body may change the same stage mask while it runs; the last
    // step has to act on the value as it is then, not on a copy from before.
    uint32_t& stages = core.barriers.deferredUnion.after;
    const bool wasMarked = (stages & InternalStage::kBlit) != 0;
    // The token counter is the evidence of encoded work: if it has the same value after the body,
    // the body encoded no command.
    const uint32_t tokens = core.userDrawToken;
    stages |= InternalStage::kBlit;
    body();
    // The bit comes off only if it was put on here. If an earlier blit had already marked the
    // stages, removing it would lose the mark that a later barrier needs for that blit.
    if (core.userDrawToken == tokens && !wasMarked) stages &= ~InternalStage::kBlit;
}

// Counts slices as the copy calls number them, where each face of a cube is a slice: a cube array
// of length 2 has 12, a 2D array of length 5 has 5. The whole-texture copy compares these totals,
// so a cube and a 2D array of 6 match in full.
uint64_t sliceTotal(const NVXTexture& texture) {
    const NVXTextureType type = texture.textureType();
    const bool cube = type == NVXTextureType::TypeCube || type == NVXTextureType::TypeCubeArray;
    return texture.arrayLength() * (cube ? 6 : 1);
}

}  // namespace

// Contexts

bool ZVKW9XFamilyComputeContext_nvxnext::createBlitContextIfNeeded() {
    // Builds both back ends on the first blit and keeps them for later ones. A false answer means
    // that the caller must encode nothing, and it can return at once, because the failure has
    // already been reported here where that applies and the token window emptied. An encoder
    // without its implementation block returns false before any of that.
    if (!_impl) return false;
    if (_impl->blits) return true;
    if (_impl->blits.emplace(compute(), ComputeBlitContexts::Use::Blits).isValid()) return true;
    // Contexts that are only partly valid are thrown away, so that the test for existing contexts
    // above does not accept them on the next call. That call tries the allocation afresh.
    _impl->blits.reset();
    ContextCommon& core = compute().common;
    // A command buffer that renders nothing means to lose its work, and hears of none of it.
    if (!core.commandBuffer.skipRender())
        reportFailure(ZVK_HERE, "a compute encoder found no memory for its blits; the blit is left out");
    // The call encodes nothing: it has no batch range, and does not answer with the one before it.
    core.tokenWindowStart = core.tokenWindowEnd = core.userDrawToken;
    return false;
}

void ZVKW9XFamilyComputeContext_nvxnext::forgetBlitDependencies() const {
    // Clears what the tracker has gathered, and does nothing on an encoder that has not made its
    // blit contexts yet.
    if (ComputeBlitContexts* const contexts = blits()) contexts->tracker.clear();
}

// Both accessors dereference without a check, so createBlitContextIfNeeded has to have returned
// true first.
BlitContext& ZVKW9XFamilyComputeContext_nvxnext::computeBlits() const { return *_impl->blits->computeShader; }
LegacyBlitContext& ZVKW9XFamilyComputeContext_nvxnext::legacyBlits() const { return _impl->blits->hardware; }

template <class Body>
void ZVKW9XFamilyComputeContext_nvxnext::runComputeShaderBlit(Body&& body) {
    // Runs one blit inside the current compute pass, with no suspend and resume around it. The
    // token window is set to the tokens that this call alone used; a body that encodes nothing
    // leaves start and end equal, which is an empty batch range.
    ContextCommon& core = compute().common;
    core.tokenWindowStart = core.userDrawToken;
    encodeComputeShaderBlits(core, [&] { body(computeBlits()); });
    core.tokenWindowEnd = core.userDrawToken;
    // The kernels it ran are work of the pass, as a dispatch is: a timestamp after them is taken behind them.
    if (core.tokenWindowEnd != core.tokenWindowStart) compute().passHasWork = true;
}

template <class Hardware, class ComputeShader>
void ZVKW9XFamilyComputeContext_nvxnext::runBlit(std::string_view label, const NVXTexture* first,
                                                 const NVXTexture* second, Hardware&& hardwareBody,
                                                 ComputeShader&& computeBody, std::string_view call, unsigned line) {
    // The one route for blits that either back end can carry. An ended encoder is turned away
    // before the capture scope opens, so such a call adds no user command to a captured table.
    // From there on every way out leaves the token window describing this call.
    if (hasEnded(call, line)) return;
    // A blit left out for want of memory is still one user command of a captured table, as one that encodes nothing.
    const ProgramAddressCapture::Scope scope(compute().capture.get(), label);
    if (!createBlitContextIfNeeded()) return;
    // One texture that the kernels cannot take is enough to send the whole operation to the
    // hardware back end; an operation is not split between the two. Operations on buffers alone
    // pass null for both textures.
    const bool useHardware = BlitUtil::requireLegacyBlit<true>(first) || BlitUtil::requireLegacyBlit<true>(second);
    if (!useHardware) return runComputeShaderBlit(computeBody);

    ComputeContext& context = compute();
    ContextCommon& core = context.common;
    LegacyBlitContext& hardware = legacyBlits();
    // The hardware back end encodes blit commands of its own, so the open compute pass has to step
    // aside first and is taken up again as the last step. An early return added between the two
    // would leave the pass suspended.
    context.suspendComputePass();
    // The entries belong to kernels of the pass that has just been suspended, so the pass that
    // resumes starts with an empty tracker.
    forgetBlitDependencies();
    // Encoded before the token window opens below, so these timestamps precede the blit and are
    // not counted in its batch range.
    context.encodeStartTimestampsLeftByEnd();
    // Waits that a skipped compute command left for the next one hold the blit back too.
    if (!context.waitFences.empty()) hardware.waitFences().merge(context.waitFences);
    core.tokenWindowStart = core.userDrawToken;
    hardwareBody(hardware);
    // Listed while the blit's command is still open; after endPreviousBlitCommand there would be
    // no command of this blit to list it in.
    context.listProxyResource(ResourceUsage::kReadWrite);
    core.tokenWindowEnd = core.userDrawToken;
    // The window is closed by now, so what ending the command and encoding leftover fences adds
    // falls outside the range reported for the blit. Both must be done before the pass resumes.
    hardware.endPreviousBlitCommand(true);
    hardware.encodeOrphanedFences();
    publishBlitPrograms();
    context.resumeComputePass();
}

// Into the open user command, under its label, before the pass that resumes runs anything.
void ZVKW9XFamilyComputeContext_nvxnext::publishBlitPrograms() {
    // The loader of the hardware context records the programs it uses in the capture's tracker,
    // and this call moves them to the captured table. Without a capture there is nothing to do.
    ComputeContext& context = compute();
    if (context.capture) context.capture->appendTrackedPrograms(context.common.device, context.capture->tracker);
}

// Copies

void ZVKW9XFamilyComputeContext_nvxnext::copyFromTexture(NVXTexture* source, NVXTexture* destination) {
    // Copies whole textures whose sizes differ by some number of mip levels. It works out at which
    // level of the larger one the sizes meet, then hands the matching levels and slices to the
    // overload below, which does the checks on the encoder and the encoding.
    if (!source || !destination) return;
    // One greater dimension makes the source the larger texture. With equal sizes the destination
    // takes that place, the loop does not run, and both sides start at level 0.
    const bool sourceIsLarger = source->width() > destination->width() || source->height() > destination->height() ||
                                source->depth() > destination->depth();
    const NVXTexture& larger = sourceIsLarger ? *source : *destination;
    const NVXTexture& smaller = sourceIsLarger ? *destination : *source;
    uint64_t width = larger.width(), height = larger.height(), depth = larger.depth();
    uint64_t halvings = 0;
    // Halves all three dimensions together until none exceeds the smaller texture. From 1024 x
    // 1024 to 256 x 256 takes two rounds, so a larger source is read from level 2 and the
    // destination written from level 0. A dimension may reach 0 on the way, which still ends the
    // loop, as 0 exceeds nothing.
    while (width > smaller.width() || height > smaller.height() || depth > smaller.depth()) {
        width /= 2;
        height /= 2;
        depth /= 2;
        ++halvings;
    }
    const uint64_t sourceLevel = sourceIsLarger ? halvings : 0;
    const uint64_t destinationLevel = sourceIsLarger ? 0 : halvings;
    // The levels left from the starting level on, held at 0. Without the test, a texture with 1
    // level and a start at level 2 would wrap to a huge unsigned count.
    const auto levelsFrom = [](const NVXTexture& texture, uint64_t first) {
        return texture.mipmapLevelCount() > first ? texture.mipmapLevelCount() - first : 0;
    };
    // Only levels that both textures have are copied. A source of 11 levels read from level 2 has
    // 9 left; against a destination with 9 levels from level 0 the count is 9, against one with a
    // single level it is 1.
    const uint64_t levelCount = std::min(levelsFrom(*source, sourceLevel), levelsFrom(*destination, destinationLevel));
    const uint64_t sliceCount = std::min(sliceTotal(*source), sliceTotal(*destination));
    copyFromTexture(source, 0, sourceLevel, destination, 0, destinationLevel, sliceCount, levelCount);
}

void ZVKW9XFamilyComputeContext_nvxnext::copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel,
                                                         NVXTexture* destination, uint64_t destinationSlice,
                                                         uint64_t destinationLevel, uint64_t sliceCount,
                                                         uint64_t levelCount) {
    if (!source || !destination) return;
    // Worked out before the blit but acted on inside the body. A copy that names a missing level
    // or slice thus still goes through runBlit and gets its label and its own empty batch range,
    // and just encodes nothing.
    const bool named = hasSubresources(*source, sourceLevel, sourceSlice, levelCount, sliceCount) &&
                       hasSubresources(*destination, destinationLevel, destinationSlice, levelCount, sliceCount);
    // Filled by position with the destination first, the reverse of the parameter order. Slices
    // and levels are all 32-bit numbers here, so a mixed-up pair would compile without complaint.
    const WholeTextureCopy copy{*destination,     u32(destinationSlice), u32(destinationLevel), *source,
                                u32(sourceSlice), u32(sourceLevel),      u32(sliceCount),       u32(levelCount)};
    const auto body = [&](BlitBackEnd& blits) {
        if (named) blits.copyTextureToTexture(copy);
    };
    runBlit("driver-copy-from-texture-to-texture", source, destination, body, body);
}

void ZVKW9XFamilyComputeContext_nvxnext::copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel,
                                                         NVXOrigin sourceOrigin, NVXSize sourceSize,
                                                         NVXTexture* destination, uint64_t destinationSlice,
                                                         uint64_t destinationLevel, NVXOrigin destinationOrigin) {
    if (!source || !destination) return;
    const bool named = hasSubresourceOrIsTextureBuffer(*source, sourceLevel, sourceSlice) &&
                       hasSubresourceOrIsTextureBuffer(*destination, destinationLevel, destinationSlice);
    // The destination's half comes first here too, and the single size at the end serves both
    // sides; the destination gives only an origin.
    const TextureRegionCopy copy{*destination, 0, u32(destinationSlice), u32(destinationLevel), destinationOrigin,
                                 *source,      0, u32(sourceSlice),      u32(sourceLevel),      sourceOrigin,
                                 sourceSize};
    const auto body = [&](BlitBackEnd& blits) {
        if (named) blits.copyTexturePlanes(copy);
    };
    runBlit("driver-copy-from-texture-to-texture", source, destination, body, body);
}

void ZVKW9XFamilyComputeContext_nvxnext::copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel,
                                                         NVXOrigin sourceOrigin, NVXSize sourceSize,
                                                         NVXBuffer* destination, uint64_t destinationOffset,
                                                         uint64_t destinationBytesPerRow,
                                                         uint64_t destinationBytesPerImage, NVXBlitOption options) {
    if (!source || !destination) return;
    const bool named = hasSubresourceOrIsTextureBuffer(*source, sourceLevel, sourceSlice);
    // The same structure serves both directions between buffer and texture, with the texture's
    // place first and the buffer's after it. The length given is that of the whole buffer, not
    // what remains after the offset.
    const BufferTextureCopy copy{*source,
                                 u32(sourceSlice),
                                 u32(sourceLevel),
                                 sourceOrigin,
                                 sourceSize,
                                 *destination,
                                 destinationOffset,
                                 destinationBytesPerRow,
                                 destinationBytesPerImage,
                                 options,
                                 destination->length(),
                                 __func__,
                                 __LINE__};
    const auto body = [&](BlitBackEnd& blits) {
        if (named) blits.copyTextureToBuffer(copy);
    };
    runBlit("driver-copy-from-texture-to-buffer", source, nullptr, body, body);
}

void ZVKW9XFamilyComputeContext_nvxnext::copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset,
                                                        NVXBuffer* destination, uint64_t destinationOffset,
                                                        uint64_t size) {
    if (!source || !destination) return;
    // Taken here because __func__ inside the lambda would name the lambda's call operator instead
    // of this method.
    const char* const call = __func__;
    const auto body = [&](BlitBackEnd& blits) {
        // The range is tested in the body, so a refused copy is still a call with a label and an
        // empty batch range. The addresses below are formed only after the test has passed.
        if (!bufferBlitIsHeld(*destination, destinationOffset, source, sourceOffset, size, call)) return;
        copyBufferRange(blits, compute(), *destination, addressOf(*destination, destinationOffset), *source,
                        addressOf(*source, sourceOffset), size);
    };
    runBlit("driver-copy-from-buffer-to-buffer", nullptr, nullptr, body, body);
}

void ZVKW9XFamilyComputeContext_nvxnext::copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset,
                                                        uint64_t sourceBytesPerRow, uint64_t sourceBytesPerImage,
                                                        NVXSize sourceSize, NVXTexture* destination,
                                                        uint64_t destinationSlice, uint64_t destinationLevel,
                                                        NVXOrigin destinationOrigin, NVXBlitOption options) {
    if (!source || !destination) return;
    // Only the texture's subresource is tested here; the buffer's side goes to the back end as
    // offset, strides and length.
    const bool named = hasSubresourceOrIsTextureBuffer(*destination, destinationLevel, destinationSlice);
    const BufferTextureCopy copy{
        *destination, u32(destinationSlice), u32(destinationLevel), destinationOrigin, sourceSize,       *source,
        sourceOffset, sourceBytesPerRow,     sourceBytesPerImage,   options,           source->length(), __func__,
        __LINE__};
    const auto body = [&](BlitBackEnd& blits) {
        if (named) blits.copyBufferToTexture(copy);
    };
    runBlit("driver-copy-from-buffer-to-texture", destination, nullptr, body, body);
}

void ZVKW9XFamilyComputeContext_nvxnext::copyFromTensor(NVXTensor* source, const NVXTensorSlice& sourceSlice,
                                                        NVXTensor* destination,
                                                        const NVXTensorSlice& destinationSlice) {
    // Tensor copies have no hardware counterpart here, so this method does not use runBlit and
    // repeats its opening steps in the same order: the ended check, then the capture scope, then
    // the contexts.
    if (!source || !destination || hasEnded(__func__)) return;
    // A copy left out is still one user command of a captured table, as any blit operation that encodes nothing.
    const ProgramAddressCapture::Scope scope(compute().capture.get(), "driver-copy-from-tensor");
    if (!createBlitContextIfNeeded()) return;
    if (!tensorCopyIsCarried(*destination, destinationSlice, *source, sourceSlice, __func__)) {
        ContextCommon& core = compute().common;
        // A refused copy gets an empty window at the current token; otherwise the encoder would go
        // on answering with the range of the blit before it.
        core.tokenWindowStart = core.tokenWindowEnd = core.userDrawToken;
        return;
    }
    runComputeShaderBlit(
        [&](BlitContext& blits) { blits.copyFromTensor(*destination, destinationSlice, *source, sourceSlice); });
}

// Fills, mipmaps and compression states

void ZVKW9XFamilyComputeContext_nvxnext::generateMipmapsForTexture(NVXTexture* texture) {
    if (!texture) return;
    // The two back ends are given separate bodies, each typed for its own context, and runBlit
    // calls just one of them.
    runBlit(
        "driver-generate-mipmaps-for-texture", texture, nullptr,
        [&](LegacyBlitContext& blits) { blits.generateMipmapsForTexture(*texture); },
        [&](BlitContext& blits) { blits.generateMipmapsForTexture(*texture); });
}

void ZVKW9XFamilyComputeContext_nvxnext::fillBuffer(NVXBuffer& buffer, NVXRange range, std::span<const uint8_t> pattern,
                                                    std::string_view call) {
    // Shared by both bodies so that they accept the same ranges. A fill has no source, hence the
    // null buffer and the offset 0; call names the public method that the application used.
    const auto held = [&] { return bufferBlitIsHeld(buffer, range.location, nullptr, 0, range.length, call); };
    // The kernels take a GPU address where the hardware path takes the buffer and an offset.
    const auto fill = [&](BlitContext& blits) {
        if (!held()) return;
        blits.dispatch().blitCDMBuffer({.destination = buffer,
                                        .destinationAddress = addressOf(buffer, range.location),
                                        .length = range.length,
                                        .pattern = pattern});
    };
    runBlit(
        "driver-fill-buffer", nullptr, nullptr,
        [&](LegacyBlitContext& blits) {
            if (held()) blits.fillBuffer(buffer, range.location, range.length, pattern);
        },
        fill, call);
}

void ZVKW9XFamilyComputeContext_nvxnext::fillBuffer(NVXBuffer* buffer, NVXRange range, uint8_t value) {
    // The one-byte array is a temporary and the callee gets only a span of it. That holds because
    // the fill is encoded before the call returns; keeping the span for later would leave it
    // dangling.
    if (buffer) fillBuffer(*buffer, range, std::array{value}, __func__);
}

void ZVKW9XFamilyComputeContext_nvxnext::fillBufferWithPattern4(NVXBuffer* buffer, NVXRange range, uint32_t pattern) {
    if (!buffer) return;
    // Takes the pattern apart from the low byte up, so memory receives it in little-endian order
    // whatever the host's own order is: 0x11223344 is written as 44 33 22 11.
    fillBuffer(*buffer, range,
               std::array{static_cast<uint8_t>(pattern), static_cast<uint8_t>(pattern >> 8),
                          static_cast<uint8_t>(pattern >> 16), static_cast<uint8_t>(pattern >> 24)},
               __func__);
}

void ZVKW9XFamilyComputeContext_nvxnext::fillTexture(NVXTexture* texture, uint64_t level, uint64_t slice,
                                                     NVXRegion region, const void* bytes, uint64_t length) {
    if (!texture) return;
    // Without its bytes there is no value to fill, but the call is still made, and reported on an ended encoder.
    const std::optional<std::span<const uint8_t>> texel = callerFillPattern(bytes, length);
    // A generic lambda, so that one text serves both back ends and calls the fillTexture of
    // whichever context it is given.
    const auto body = [&](auto& blits) {
        if (texel) blits.fillTexture(*texture, level, slice, region, *texel);
    };
    runBlit("driver-fill-texture", nullptr, nullptr, body, body);
}

void ZVKW9XFamilyComputeContext_nvxnext::fillTexture(NVXTexture* texture, uint64_t level, uint64_t slice,
                                                     NVXRegion region, NVXClearColor color) {
    if (!texture) return;
    // With no format named, the colour is packed in the texture's own pixel format.
    fillTexture(texture, level, slice, region, color, texture->pixelFormat());
}

void ZVKW9XFamilyComputeContext_nvxnext::fillTexture(NVXTexture* texture, uint64_t level, uint64_t slice,
                                                     NVXRegion region, NVXClearColor color, NVXPixelFormat format) {
    if (!texture) return;
    // Room for the longest packed colour of any format; NVXPackColor answers how many of these
    // bytes the given format uses, and only those are passed on. The array lives on this stack
    // frame, which is enough because the fill is encoded before the call returns.
    std::array<uint8_t, kNVXMaxPackedColorBytes> packed{};
    const size_t length = NVXPackColor(format, color, packed);
    fillTexture(texture, level, slice, region, packed.data(), length);
}

void ZVKW9XFamilyComputeContext_nvxnext::optimizeContentsForGPUAccess(NVXTexture* texture) {
    if (!texture) return;
    // Names no slice or level and so uses the overload for the whole texture, with no subresource
    // to check first.
    const auto body = [&](BlitBackEnd& blits) { blits.optimizeContentsForGPUAccess(*texture); };
    runBlit("driver-optimize-contents-for-gpu-access", texture, nullptr, body, body);
}

void ZVKW9XFamilyComputeContext_nvxnext::optimizeContentsForGPUAccess(NVXTexture* texture, uint64_t slice,
                                                                      uint64_t level) {
    if (!texture) return;
    // A slice or level that the texture lacks makes the body empty; the call still passes through
    // runBlit.
    const bool named = hasSubresources(*texture, level, slice);
    const auto body = [&](BlitBackEnd& blits) {
        if (named) blits.optimizeContentsForGPUAccess(*texture, u32(slice), u32(level));
    };
    runBlit("driver-optimize-contents-for-gpu-access", texture, nullptr, body, body);
}

void ZVKW9XFamilyComputeContext_nvxnext::optimizeContentsForCPUAccess(NVXTexture* texture) {
    if (!texture) return;
    const auto body = [&](BlitBackEnd& blits) { blits.optimizeContentsForCPUAccess(*texture); };
    runBlit("driver-optimize-contents-for-cpu-access", texture, nullptr, body, body);
}

void ZVKW9XFamilyComputeContext_nvxnext::optimizeContentsForCPUAccess(NVXTexture* texture, uint64_t slice,
                                                                      uint64_t level) {
    if (!texture) return;
    // Tested with the caller's 64-bit values, ahead of the narrowing to 32 bits in the body.
    const bool named = hasSubresources(*texture, level, slice);
    const auto body = [&](BlitBackEnd& blits) {
        if (named) blits.optimizeContentsForCPUAccess(*texture, u32(slice), u32(level));
    };
    runBlit("driver-optimize-contents-for-cpu-access", texture, nullptr, body, body);
}

// Indirect command buffers

void ZVKW9XFamilyComputeContext_nvxnext::resetCommandsInBuffer(NVXIndirectCommandBuffer* buffer, NVXRange range) {
    if (!buffer) return;
    NVXResource& backing = implOf(*buffer).backingBuffer();
    const bool isCompute = implOf(*buffer).holdsComputeCommands();
    // The range is turned into a first command and a count once, before the choice of back end, so
    // that both paths reset the same commands.
    const auto reset = implOf(*buffer).commandsWithin(range);
    runBlit(
        "driver-reset-commands-in-buffer", nullptr, nullptr,
        [&](LegacyBlitContext& blits) { blits.blitResetICBWithTA(backing, reset.first, reset.count, isCompute); },
        [&](BlitContext& blits) {
            // A reset shares the kernel entry point with the copy below; it has no source, so it
            // passes null and a source start of 0.
            blits.blitICBCommon(backing, reset.first, nullptr, 0, reset.count, BlitContext::ICBBlitOpType::Reset,
                                isCompute);
        });
}

void ZVKW9XFamilyComputeContext_nvxnext::copyIndirectCommandBuffer(NVXIndirectCommandBuffer* source,
                                                                   NVXRange sourceRange,
                                                                   NVXIndirectCommandBuffer* destination,
                                                                   uint64_t destinationIndex) {
    if (!source || !destination) return;
    NVXResource& to = implOf(*destination).backingBuffer();
    NVXResource& from = implOf(*source).backingBuffer();
    // Takes both buffers, because the count has to suit the source range and the place in the
    // destination together. Both back ends then use this one result.
    const auto copy = ZVKW9XFamilyIndirectCommandBuffer::copyWithin(implOf(*source), sourceRange, implOf(*destination),
                                                                    destinationIndex);
    // The kind of command is read from the source alone and applied to both sides, so the two
    // buffers are expected to hold the same kind.
    const bool isCompute = implOf(*source).holdsComputeCommands();
    runBlit(
        "driver-copy-indirect-command-buffer", nullptr, nullptr,
        [&](LegacyBlitContext& blits) {
            blits.blitCopyICBWithTA(to, copy.destination, from, copy.source, copy.count, isCompute);
        },
        [&](BlitContext& blits) {
            blits.blitICBCommon(to, copy.destination, &from, copy.source, copy.count, BlitContext::ICBBlitOpType::Copy,
                                isCompute);
        });
}

// Encodes nothing on either back end, but is a call as the others are: a capture sees it, and it has its own empty
// batch range.
void ZVKW9XFamilyComputeContext_nvxnext::optimizeIndirectCommandBuffer(NVXIndirectCommandBuffer*, NVXRange) {
    const auto body = [](BlitBackEnd&) {};
    runBlit("driver-optimize-indirect-command-buffer", nullptr, nullptr, body, body);
}

// Counters

void ZVKW9XFamilyComputeContext_nvxnext::internalResolveCounterHeap(NVX4CounterHeap& heap, uint64_t offset,
                                                                    uint64_t size, uint64_t destAddress,
                                                                    NVXBuffer* destResource) {
    // Copies the heap's counter values with the compute-shader back end directly, since it only
    // involves buffers. It takes an address for the destination, not an offset, and the caller may
    // leave the resource null. Unless the contexts cannot be made, the token window is not set
    // here.
    if (!createBlitContextIfNeeded()) return;
    ZVKBuffer& backing = ZVKTimestampCounterHeap::backingOf(heap);
    ContextCommon& core = compute().common;
    core.addToAPIList(&heap);
    // Declared, so that the command in which a restart puts the copy lists it as counters too.
    core.addDeclaredKernelResource(backing.kervoResource(), kResolvedCounters);
    core.addToKernelList(backing.kervoResource(), kResolvedCounters);
    // Without a resource the application keeps the destination resident; the heap's buffer is then the only one
    // that the command must list.
    NVXResource& destination = destResource ? *destResource : static_cast<NVXResource&>(backing);
    encodeComputeShaderBlits(core, [&] {
        copyBufferRange(computeBlits(), compute(), destination, destAddress, backing, backing.gpuAddress() + offset,
                        size);
    });
    // The command that holds the copy tells the kernel that it resolves counters.
    if (compute().isPassOpen()) compute().commandBody().resolvesCounters = 1;
}

// Sparse mappings

bool ZVKW9XFamilyComputeContext_nvxnext::initWithCommandBufferForQueueSparseOperation(
    ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer, ZVKW9XFamilyCommandAllocator_nvxnext& allocator) {
    // Builds an encoder for a queue's mapping updates. The base part comes first, then the
    // implementation block from the allocator; either failing gives false.
    if (!initWithCommandAllocator(allocator)) return false;
    CommandBuffer& record = commandBuffer.impl();
    const ComputeContextConfig config{
        .encoding = CommandEncoding::Next,
        .streamPool = Pool::ComputeStream,
        .concurrentDispatch = true,
        .priority = record.creationPriority,
    };
    _impl = allocator.make<ComputeEncoder4Block>(EncoderBlock::Implementation, &commandBuffer, commandBuffer, record,
                                                 this, globalTraceObjectID(), config);
    if (!_impl) return false;
    // Made at once and not on the first use, because bracketMappings takes the presence of the
    // contexts as its condition and does not create them.
    _impl->blits.emplace(compute(), ComputeBlitContexts::Use::SparseMappings);
    return true;
}

template <class Body>
void ZVKW9XFamilyComputeContext_nvxnext::bracketMappings(std::string_view label, Body&& body) {
    // The frame around each mapping call: capture label, token window, then the programs for a
    // capture. All operations of one call share one window. It does not end the blit command, so
    // several calls can follow one another; endBlitCommandAndOrphanedFences closes it.
    ComputeBlitContexts* const contexts = blits();
    if (!contexts) {
        NVXReportFailure(__func__, __LINE__, "texture mappings change only through a queue's sparse-mapping encoder");
        return;
    }
    const ProgramAddressCapture::Scope scope(compute().capture.get(), label);
    ContextCommon& core = compute().common;
    core.tokenWindowStart = core.userDrawToken;
    body(contexts->hardware);
    core.tokenWindowEnd = core.userDrawToken;
    publishBlitPrograms();
}

namespace {

// Mode 0 maps the tiles to heap memory from the given tile on; any other mode unmaps them. A mode is a 32-bit value:
// one past 32 bits makes no request, as a level or slice past 32 bits does. A mapping onto anything but a placement
// heap has no pages to point at, and makes no request.
std::optional<BlitDispatchContextGen2::SparseTextureRequest> mappingRequest(NVXTexture& texture, const NVXHeap* heap,
                                                                            uint64_t mode, const NVXRegion& region,
                                                                            uint64_t level, uint64_t slice,
                                                                            uint64_t heapOffset) {
    // Tested while the mode is still 64 bits wide; cut to 32 bits, 0x100000000 would read as 0 and
    // turn into a mapping.
    if (mode > UINT32_MAX) return std::nullopt;
    // What an unmapping keeps: address 0 and an end at the top of the 64-bit range. The heap and
    // its offset are looked at only for mode 0, so they play no part in an unmapping.
    BlitDispatchContextGen2::PlacementPages pages{0, ~uint64_t{0}};
    if (mode == 0) {
        const auto placed = BlitDispatchContextGen2::placementPageAddress(heap, texture, heapOffset);
        if (!placed) return std::nullopt;
        pages = *placed;
    }
    return BlitDispatchContextGen2::SparseTextureRequest{
        .texture = texture,
        .region = region,
        .level = level,
        .slice = slice,
        .mode = mode == 0 ? NVXSparseMappingMode::Map : NVXSparseMappingMode::Unmap,
        .placement = true,
        .heapAddress = pages.address,
        .heapEnd = pages.end};
}

BlitDispatchContextGen2::SparseTextureRequest copyRequest(NVXTexture& source, NVXTexture& destination,
                                                          const NVXOrigin& sourceOrigin, const NVXSize& sourceSize,
                                                          uint64_t sourceLevel, uint64_t sourceSlice,
                                                          const NVXOrigin& destinationOrigin, uint64_t destinationLevel,
                                                          uint64_t destinationSlice) {
    // The destination pointer is what sets this apart from a mapping request, which leaves it
    // unset; the mode is left at its default. The region is in the source's coordinates, and the
    // destination adds only an origin, as the size is shared.
    return {.texture = source,
            .region = {sourceOrigin, sourceSize},
            .level = sourceLevel,
            .slice = sourceSlice,
            .destination = &destination,
            .destinationOrigin = destinationOrigin,
            .destinationLevel = destinationLevel,
            .destinationSlice = destinationSlice,
            .placement = true};
}

}  // namespace

void ZVKW9XFamilyComputeContext_nvxnext::updateTextureMappings(
    NVXTexture& texture, NVXHeap* heap, std::span<const NVX4UpdateSparseTextureMappingOperation> operations) {
    bracketMappings("driver-update-texture-mappings", [&](LegacyBlitContext& blits) {
        for (const NVX4UpdateSparseTextureMappingOperation& operation : operations) {
            // An operation that makes no request is passed over, and the ones after it are still
            // encoded.
            if (const auto request =
                    mappingRequest(texture, heap, rawValue(operation.mode), operation.textureRegion,
                                   operation.textureLevel, operation.textureSlice, operation.heapOffset))
                blits.sparseTexture(*request);
        }
    });
}

void ZVKW9XFamilyComputeContext_nvxnext::updateTextureMappings(NVXTexture& texture, std::span<const NVXRegion> regions,
                                                               const uint64_t* levels, const uint64_t* slices,
                                                               NVXHeap* heap, const uint32_t* modes,
                                                               const uint64_t* heapOffsets) {
    bracketMappings("driver-update-texture-mappings", [&](LegacyBlitContext& blits) {
        // The arrays run in parallel and only regions carries a length, so each of the others must
        // hold at least that many entries. That goes for heapOffsets on unmappings too: the entry
        // is read even though its value is then not used.
        for (size_t i = 0; i < regions.size(); ++i) {
            if (const auto request =
                    mappingRequest(texture, heap, modes[i], regions[i], levels[i], slices[i], heapOffsets[i]))
                blits.sparseTexture(*request);
        }
    });
}

void ZVKW9XFamilyComputeContext_nvxnext::copyTextureMappingsFromTexture(
    NVXTexture& source, NVXTexture& destination, std::span<const NVX4CopySparseTextureMappingOperation> operations) {
    bracketMappings("driver-copy-texture-mappings", [&](LegacyBlitContext& blits) {
        for (const NVX4CopySparseTextureMappingOperation& operation : operations) {
            // Unlike a mapping, a copy always makes a request, so there is no optional to test
            // here.
            blits.sparseTexture(copyRequest(source, destination, operation.sourceRegion.origin,
                                            operation.sourceRegion.size, operation.sourceLevel, operation.sourceSlice,
                                            operation.destinationOrigin, operation.destinationLevel,
                                            operation.destinationSlice));
        }
    });
}

void ZVKW9XFamilyComputeContext_nvxnext::copyTextureMappingsFromTexture(
    NVXTexture& source, const uint64_t* sourceSlices, const uint64_t* sourceLevels, const NVXOrigin* sourceOrigins,
    std::span<const NVXSize> sourceSizes, NVXTexture& destination, const uint64_t* destinationSlices,
    const uint64_t* destinationLevels, const NVXOrigin* destinationOrigins) {
    bracketMappings("driver-copy-texture-mappings", [&](LegacyBlitContext& blits) {
        // sourceSizes sets the count; the other six arrays are read at the same indices and must
        // be at least as long.
        for (size_t i = 0; i < sourceSizes.size(); ++i) {
            blits.sparseTexture(copyRequest(source, destination, sourceOrigins[i], sourceSizes[i], sourceLevels[i],
                                            sourceSlices[i], destinationOrigins[i], destinationLevels[i],
                                            destinationSlices[i]));
        }
    });
}

void ZVKW9XFamilyComputeContext_nvxnext::endBlitCommandAndOrphanedFences() {
    // Closes what the mapping calls left open, with the same two steps in the same order as the
    // end of a hardware blit in runBlit. An encoder that never made its blit contexts has nothing
    // to close.
    ComputeBlitContexts* const contexts = blits();
    if (!contexts) return;
    contexts->hardware.endPreviousBlitCommand(true);
    contexts->hardware.encodeOrphanedFences();
}

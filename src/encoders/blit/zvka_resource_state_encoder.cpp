/*
 * Turns the sparse mapping calls of a classic encoder into work for a blit dispatch context and
 * commits that work when the encoder ends. Initialisation makes one block holding the common
 * command state and the blit context that borrows it; while the block exists the encoder is open.
 * Mappings and moves go to the blit context, fences into its wait and update sets, and barriers
 * into the common tracker. The end commits, reports leftover samples, records telemetry and frees
 * the block, in that order. Calls that come later are reported and ignored.
 */
#include "encoders/blit/zvka_resource_state_encoder.h"

#include <nuvra/heap.h>
#include <nuvra/texture.h>

#include "command/zvka_command_buffer.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/compute/zvka_compute_context.h"
#include "kervo/heap.h"
#include "kervo/synchronization.h"
#include "resources/zvka_texture.h"

using namespace ZVK;

// The members depend on each other in the order in which the struct declares them: common borrows
// configs, and blits borrows common. Reordering the declarations would hand out references to
// members not yet built.
ZVKW9XFamilyResourceStateContext::Impl::Impl(ZVKW9XFamilyCommandBuffer& commandBuffer, const NVXLabeledObject* encoder,
                                             uint64_t traceID, const NVXResourceStatePassDescriptor* descriptor)
    : configs(BlitUSCStateLoader::dataBufferConfigs(commandBuffer.impl().device.gpu())),
      common({commandBuffer, commandBuffer.impl(), configs, encoder, traceID}),
      blits(common, {.host = BlitDispatchContext::Host::ResourceStateEncoder, .resourceStatePass = descriptor}) {}

// After a normal end the block is gone and nothing is left to do here.
ZVKW9XFamilyResourceStateContext::~ZVKW9XFamilyResourceStateContext() {
    // Released while still open: no command end is written for what it had begun. The block goes at the end, so any
    // update it still holds is lost, even one that no command had taken up yet.
    if (_impl && commandBuffer()) _impl->common.abandonOpenCommand(_impl->blits.hasUpdateFences());
}

bool ZVKW9XFamilyResourceStateContext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                             const NVXResourceStatePassDescriptor* descriptor) {
    // If the base refuses, no block is made, so later calls find the encoder ended.
    if (!KervoNuvraCommandEncoder::initWithCommandBuffer(commandBuffer)) return false;
    // Without memory for its block the encoder is ended; its creator then lets go of it.
    _impl = makeInOwnBlock<Impl>(commandBuffer, this, globalTraceObjectID(), descriptor);
    if (!_impl) {
        // With no block there is nothing to commit: this goes straight to finishEncoding.
        endEncoding();
        return false;
    }
    return true;
}

// Pending batches are dispatched and the command closed here: this encoder is never parked.
void ZVKW9XFamilyResourceStateContext::endEncoding() {
    // A second end finds no block and skips the commit, so the work is never committed twice.
    if (_impl) {
        // After the commit, which writes the fence table that is a feature of its own.
        _impl->blits.commit();
        // No later command of this encoder can take samples that its last command's list refused.
        _impl->common.reportSamplesLeftAtEnd("resource state");
        // The masks live in the blit context, so they are read before the reset below destroys it.
        ZVKATelemetryUsage usage;
        usage.words = _impl->blits.featureMasks;
        _impl->common.device.telemetry().record(usage);
        _impl.reset();
    }
    finishEncoding();
}

// While the block exists the test stops at its first half and reports nothing. Methods ask this
// before they touch _impl, which is null once the encoder has ended. The line defaults to that of
// the caller, so the report points at the method that was called too late.
bool ZVKW9XFamilyResourceStateContext::hasEnded(std::string_view call, unsigned line) const {
    return !_impl && reportCallAfterEnd(call, line);
}

// Only the fence's index enters the update set; the object itself goes on the API list. The end is
// tested before the null fence, so a late call is reported even when it passes null.
void ZVKW9XFamilyResourceStateContext::updateFence(NVXFence* fence) {
    if (hasEnded(__func__) || !fence) return;
    _impl->common.addToAPIList(fence);
    _impl->blits.updateFences().insertFence(static_cast<KervoNuvraFence&>(*fence)._fenceIndex);
}

// The counterpart of updateFence: the index goes into the wait set instead.
void ZVKW9XFamilyResourceStateContext::waitForFence(NVXFence* fence) {
    if (hasEnded(__func__) || !fence) return;
    _impl->common.addToAPIList(fence);
    _impl->blits.waitFences().insertFence(static_cast<KervoNuvraFence&>(*fence)._fenceIndex);
}

void ZVKW9XFamilyResourceStateContext::barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) {
    if (hasEnded(__func__)) return;
    // The barrier waits in the tracker until a command ends and writes it; a skipped command
    // leaves it for the next one.
    _impl->common.barriers.addBackFacingBarrier(static_cast<uint64_t>(after), static_cast<uint64_t>(beforeStages), 1);
}

void ZVKW9XFamilyResourceStateContext::updateTextureMapping(NVXTexture* texture, NVXSparseMappingMode mode,
                                                            NVXRegion region, uint64_t mipLevel, uint64_t slice) {
    // The request names no heap, so its placement fields keep their defaults, unlike in the
    // overload that takes one.
    if (hasEnded(__func__) || !texture) return;
    _impl->blits.sparseTexture(
        {.texture = *texture, .region = region, .level = mipLevel, .slice = slice, .mode = mode});
}

void ZVKW9XFamilyResourceStateContext::updateTextureMappings(NVXTexture* texture, NVXSparseMappingMode mode,
                                                             const NVXRegion* regions, const uint64_t* mipLevels,
                                                             const uint64_t* slices, uint64_t numRegions) {
    // Tested here as well as in each single update, so that a late call is reported once, under
    // this method's name, and not once for each region.
    if (hasEnded(__func__)) return;
    // The three arrays run in parallel: each must hold numRegions elements, and with a count of
    // zero none is read.
    for (uint64_t index = 0; index < numRegions; ++index) {
        updateTextureMapping(texture, mode, regions[index], mipLevels[index], slices[index]);
    }
}

void ZVKW9XFamilyResourceStateContext::updateTextureMapping(NVXTexture* texture, NVXSparseMappingMode mode,
                                                            NVXRegion region, uint64_t mipLevel, uint64_t slice,
                                                            NVXHeap* heap, uint64_t rangeOffset) {
    if (hasEnded(__func__) || !texture) return;
    // Modes other than Map need no memory: the heap and the offset are then ignored, and the
    // request carries address 0 with the highest possible end.
    BlitDispatchContextGen2::PlacementPages pages{0, ~uint64_t{0}};
    if (mode == NVXSparseMappingMode::Map) {
        const auto placed = BlitDispatchContextGen2::placementPageAddress(heap, *texture, rangeOffset);
        // Without an address for its pages a Map request is dropped whole; nothing reaches the
        // blit context.
        if (!placed) return;
        pages = *placed;
    }
    _impl->blits.sparseTexture({.texture = *texture,
                                .region = region,
                                .level = mipLevel,
                                .slice = slice,
                                .mode = mode,
                                .placement = true,
                                .heapAddress = pages.address,
                                .heapEnd = pages.end});
}

void ZVKW9XFamilyResourceStateContext::updateTextureMapping(NVXTexture* texture, NVXSparseMappingMode mode,
                                                            NVXBuffer* indirectBuffer, uint64_t indirectBufferOffset) {
    // No region, level or slice is known here: the buffer and its offset are handed on in their
    // place, so a null buffer drops the call as a null texture does.
    if (hasEnded(__func__) || !texture || !indirectBuffer) return;
    _impl->blits.sparseTextureIndirect(*texture, *indirectBuffer, indirectBufferOffset, mode);
}

void ZVKW9XFamilyResourceStateContext::moveTextureMappingsFromTexture(
    NVXTexture* sourceTexture, uint64_t sourceSlice, uint64_t sourceLevel, NVXOrigin sourceOrigin, NVXSize sourceSize,
    NVXTexture* toTexture, uint64_t destinationSlice, uint64_t destinationLevel, NVXOrigin destinationOrigin) {
    if (hasEnded(__func__) || !sourceTexture || !toTexture) return;
    // A move travels as a Map request whose destination fields are filled in. The destination has
    // an origin but no size of its own, because the source's size serves for both.
    _impl->blits.sparseTexture({.texture = *sourceTexture,
                                .region = {sourceOrigin, sourceSize},
                                .level = sourceLevel,
                                .slice = sourceSlice,
                                .mode = NVXSparseMappingMode::Map,
                                .destination = toTexture,
                                .destinationOrigin = destinationOrigin,
                                .destinationLevel = destinationLevel,
                                .destinationSlice = destinationSlice});
}

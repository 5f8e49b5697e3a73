/*
 * Encodes patch draws into the vertex stream. The setters keep the factor buffer, the scale and
 * the pipeline's tessellation settings between draws and mark in `_dirty` what the next draw must
 * list or write again. A draw binds its index buffers, has the render context emit its state
 * through `emitState`, and then appends one record with the factor address and the counts or
 * indirect arguments. `_dirty` is cleared only once that record is written. A split of the command
 * sets its bits again, even in the middle of a draw.
 */
#include "encoders/render/zvka_tessellation_context.h"

#include <nuvra/buffer.h>

#include "encoders/render/zvka_render_context.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_buffer.h"
#include "runtime/failure.h"
#include "support/zvks_half.h"

namespace ZVK {
namespace {

constexpr uint32_t kFactorSlot = 35, kPatchIndexSlot = 39, kControlPointIndexSlot = 41;
// The two step functions that make `bindPerDrawBuffers` work out a stride in factor records. The
// comparison there with `kStepPerInstance` relies on the lower values being the ones that do not
// step by instance.
constexpr uint32_t kStepPerInstance = 2, kStepPerPatchAndInstance = 3;

// The records of the vertex control stream.
struct DirectPatchDrawRecord {
    VDMEncoderGen4::WordPair factors;  // with the control word
    uint32_t patchCount, instanceCount, patchStart, baseInstance;
    uint32_t instanceStrideWords;
    uint32_t lastFactorWord;
};
// The struct goes into the stream as it stands, so its layout is the format: two words of control
// and address, then six single words, 32 bytes without padding.
static_assert(sizeof(DirectPatchDrawRecord) == 32);

struct IndirectPatchDrawRecord {
    VDMEncoderGen4::WordPair factors;  // with the control word
    VDMEncoderGen4::WordPair arguments;
    uint32_t instanceStrideWords;
    uint32_t lastFactorWord;
};
static_assert(sizeof(IndirectPatchDrawRecord) == 24);

constexpr uint32_t kDirectPatchControl = 0xB2F00C00, kIndirectPatchControl = 0xB4300C00;
// The stride is counted in words and kept to 19 bits: 0x7FFFF words are 2,097,148 bytes.
constexpr uint32_t kInstanceStrideMask = 0x7FFFF;

}  // namespace

// Counts 16-bit values, which a nonzero format doubles in size: patch type 0 takes 8 or 16 bytes,
// type 1 takes 12 or 24. Other types give 0, so a caller that divides by the result must test it
// first.
uint32_t HWTessellationContext::factorRecordBytes(uint32_t patchType, uint32_t factorFormat) {
    const uint32_t halves = patchType == 0 ? 4 : patchType == 1 ? 6 : 0;
    return halves * (factorFormat ? 4 : 2);
}

// State

void HWTessellationContext::setTessellationFactorBuffer(NVXBuffer* buffer, uint64_t offset, uint32_t instanceStride) {
    const uint64_t address = buffer ? buffer->gpuAddress() + offset : 0;
    // Counted from the offset, unlike the whole buffer's length, so that the tessellator reads nothing past its end.
    const uint64_t readable = buffer ? bytesFromWordAt(buffer->length(), offset) : 0;
    // Another buffer may begin where this one ends, and has factors of its own to count and to list.
    if (address == _factorAddress && instanceStride == _instanceStride && buffer == _factorBuffer) return;

    _factorAddress = address;
    _factorBytes = readable;
    _render.vertexBindings.setBuffer(kFactorSlot, buffer, offset);
    // No state packet is needed for a new address or stride, since each draw record carries both.
    _render.dirty.word |= RenderDirty::kVertexArguments | RenderDirty::kVertexBufferResources;
    _instanceStride = instanceStride;
    // Listing is by buffer: a new offset or stride within the same one leaves the lists alone.
    if (buffer != _factorBuffer) {
        _factorBuffer = buffer;
        _render.common.addToAPIList(buffer);
        _dirty |= kFactorResource;
    }
}

// The scale reaches the state packet only while the pipeline's settings enable it, but it is kept
// either way, so that a pipeline bound later finds it.
void HWTessellationContext::setTessellationFactorScale(float scale) {
    if (scale == _factorScale) return;
    _factorScale = scale;
    _dirty |= kStatePacket;
}

void HWTessellationContext::setRenderPipelineState(const RenderPipeline& pipeline) {
    if (pipeline.vertex_variant != _variant) {
        _variant = pipeline.vertex_variant;
        // A plain assignment loses nothing here, because it sets all three bits.
        _dirty = kStatePacket | kFactorResource | kFactorLayout;
    }
    const TessellationSettings& next = pipeline;
    if (next.tess_partition_mode != _settings.tess_partition_mode || next.tess_winding != _settings.tess_winding ||
        next.max_tessellation_factor != _settings.max_tessellation_factor ||
        next.tessellation_factor_scale_enabled != _settings.tessellation_factor_scale_enabled ||
        pipeline.rasterization_enabled != _isRasterizationEnabled) {
        _settings.tess_partition_mode = next.tess_partition_mode;
        _settings.tess_winding = next.tess_winding;
        _settings.max_tessellation_factor = next.max_tessellation_factor;
        _settings.tessellation_factor_scale_enabled = next.tessellation_factor_scale_enabled;
        _isRasterizationEnabled = pipeline.rasterization_enabled;
        _dirty |= kStatePacket;
    }
    if (next.tess_factor_step_function != _settings.tess_factor_step_function ||
        next.tess_factor_format != _settings.tess_factor_format) {
        _settings.tess_factor_step_function = next.tess_factor_step_function;
        _settings.tess_factor_format = next.tess_factor_format;
        // In `emitState` this bit leads to the same packet as `kStatePacket`. The format is also
        // read by `bindPerDrawBuffers`, which sizes a factor record with it at every draw.
        _dirty |= kFactorLayout;
    }
}

void HWTessellationContext::bindAllResources() {
    listFactorBuffer();
    if (NVXBuffer* const indirect = lastIndirectBuffer()) {
        _render.common.resourceGroupUsage.setAndBindResource(indirect->kervoResource()._res,
                                                             ResourceUsage::kIndirectArguments);
        _render.common.addToKernelList(indirect->kervoResource(), ResourceUsage::kIndirectArguments);
    }
}

// A split inside a draw comes after `emitState` has tested `kFactorResource`, so the new command
// gets its buffers from here and not from the dirty bit. The packet bits are tested after the
// state is out, so the packet still lands in the new command.
void HWTessellationContext::noteSplit(bool isPostTessellationBound) {
    if (relistsInASplit(isPostTessellationBound)) bindAllResources();
    _dirty = kStatePacket | kFactorResource | kFactorLayout;
}

void HWTessellationContext::listFactorBuffer() {
    // A split may come before any factor buffer is set.
    if (!_factorBuffer) return;
    _render.common.resourceGroupUsage.setAndBindResource(_factorBuffer->kervoResource()._res, ResourceUsage::kRead);
    _render.common.addToKernelList(_factorBuffer->kervoResource(), ResourceUsage::kRead);
}

// Draws

void HWTessellationContext::setPatchIndexBuffer(NVXBuffer* patchIndices, uint64_t offset) {
    StageBindings& bindings = _render.vertexBindings;
    // Without patch indices the program reads the factor buffer's start in their place.
    if (patchIndices) {
        bindings.setBuffer(kPatchIndexSlot, patchIndices, offset);
    } else {
        bindings.setBuffer(kPatchIndexSlot, _factorBuffer, 0);
    }
    _render.dirty.word |= RenderDirty::kVertexArguments | RenderDirty::kVertexBufferResources;
}

// Runs before the state is emitted, which picks up the slots and the stride, and after the factor
// buffer and pipeline are set, since it reads both. `giveUpDraw` calls it again with the last
// encoded draw's patches.
void HWTessellationContext::bindPerDrawBuffers(const Patches& patches) {
    _render.vertexBindings.setBuffer(kControlPointIndexSlot, patches.controlPointIndices,
                                     patches.controlPointIndexOffset);
    _render.dirty.word |= RenderDirty::kVertexArguments | RenderDirty::kVertexBufferResources;
    setPatchIndexBuffer(patches.patchIndices, patches.patchIndexOffset);

    if (!_variant) return;
    const TessellationInfo& tessellation = _variant->tessellation();
    uint32_t& stride = _render.vertexDriver.patch.factorInstanceStride;
    if (tessellation.factorStepFunction == kStepPerInstance ||
        tessellation.factorStepFunction == kStepPerPatchAndInstance) {
        const uint32_t recordBytes = factorRecordBytes(tessellation.patchType, _settings.tess_factor_format);
        // The stride in records, not bytes: 120 bytes per instance with 12-byte records give 10.
        // The test keeps a patch type without a record size from dividing by zero.
        stride = recordBytes ? _instanceStride / recordBytes : 0;
    } else if (tessellation.factorStepFunction < kStepPerInstance) {
        // Step functions 0 and 1 end here; a value above 3 leaves the stride as it was.
        stride = 0;
    }
}

TessellationStateRecord HWTessellationContext::statePacket() const {
    const TessellationInfo* tessellation = _variant ? &_variant->tessellation() : nullptr;
    TessellationStateRecord packet = TessellationStateRecord::from(
        _settings, tessellation ? tessellation->patchType & 1 : 0, tessellation && tessellation->flag);
    // With scaling off, the packet keeps the scale that `from` gave it.
    if (_settings.tessellation_factor_scale_enabled) packet.factorScale = halfFromFloat(_factorScale);
    return packet;
}

template <class Write>
bool HWTessellationContext::emitState(NVXBuffer* indirect, Write&& writeValues) {
    // The values are tried once before the state. If they found no room, the second call below
    // places them after it, so `writeValues` must be fit to run twice.
    const bool written = writeValues();
    if (_dirty & kFactorResource) listFactorBuffer();
    // Kept for a draw that is given up, which must not stay behind as the last indirect buffer.
    NVXBuffer* const before = _lastIndirectBuffer;
    if (indirect && indirect != _lastIndirectBuffer) {
        _render.common.resourceGroupUsage.setAndBindResource(indirect->kervoResource()._res,
                                                             ResourceUsage::kIndirectArguments);
        _render.common.addResource(indirect->kervoResource(), ResourceUsage::kIndirectArguments);
        _lastIndirectBuffer = indirect;
    }
    _render.fixedFunction.encodeISPPrimitiveType(NVXPrimitiveType::Triangle);
    // From here until the state is out, a split lists this draw's buffers again, whichever
    // pipeline is bound.
    _isDrawing = true;
    _drawnIndirect = indirect;
    const bool emitted = _render.encodeAndEmitRenderState() && (written || _render.emitLateDrawData(writeValues()));
    _isDrawing = false;
    _drawnIndirect = nullptr;
    if (!emitted) {
        // A draw given up leaves no buffer of its own for a split to list, unless a split has forgotten it already.
        if (indirect && _lastIndirectBuffer == indirect) _lastIndirectBuffer = before;
        return false;
    }
    DataBufferAllocator& allocator = _render.common.allocator;
    // Tested only now, because a split during the state emission sets these bits. They are not
    // cleared here: the caller does that after its record, so a failed draw leaves them for the
    // next one.
    if (_dirty & (kStatePacket | kFactorLayout)) allocator.write(Pool::VertexStream, statePacket());
    return true;
}

// `drawPatches` makes neither check itself, so this must be asked first. A missing buffer is
// reported; one with nothing readable is dropped silently.
bool HWTessellationContext::acceptsPatchDraw(std::string_view call) const {
    if (!_factorBuffer) {
        NVXReportFailure(call, __LINE__, "no tessellation factor buffer is set; the patches are not drawn");
        return false;
    }
    // Bound at or past its end: the tessellator has no factor it may read.
    return _factorBytes != 0;
}

bool HWTessellationContext::drawPatches(const Patches& patches, uint32_t patchStart, uint32_t patchCount,
                                        uint32_t instanceCount, uint32_t baseInstance) {
    bindPerDrawBuffers(patches);
    // A patch draw has no first vertex.
    if (!emitState(nullptr, [&] { return _render.writeDrawData(0, baseInstance); })) return giveUpDraw();

    // Follows the state and the packet in the stream. The stride turns from bytes into words: 120
    // becomes 30.
    _render.common.allocator.write(
        Pool::VertexStream,
        DirectPatchDrawRecord{VDMEncoderGen4::withAddress(kDirectPatchControl, _factorAddress), patchCount,
                              instanceCount, patchStart, baseInstance, (_instanceStride >> 2) & kInstanceStrideMask,
                              lastReadableWord(_factorBytes)});
    ++_render.common.userDrawToken;
    _dirty = 0;
    // Stored only after success, since `giveUpDraw` puts these buffers back into the slots.
    _drawn = patches;
    return true;
}

bool HWTessellationContext::drawPatches(const Patches& patches, NVXBuffer& indirect, uint64_t indirectOffset) {
    bindPerDrawBuffers(patches);
    const uint64_t arguments = indirect.gpuAddress() + indirectOffset;
    // The patch start stands where an indirect draw of primitives has its first vertex.
    if (!emitState(&indirect, [&] { return _render.pointDrawDataAtIndirect(&indirect, arguments, false); }))
        return giveUpDraw();

    // The argument address is cut down to a whole word, 0x1006 to 0x1004, and goes in with no
    // control bits of its own.
    _render.common.allocator.write(
        Pool::VertexStream,
        IndirectPatchDrawRecord{VDMEncoderGen4::withAddress(kIndirectPatchControl, _factorAddress),
                                VDMEncoderGen4::withAddress(0, arguments & ~uint64_t{3}),
                                (_instanceStride >> 2) & kInstanceStrideMask, lastReadableWord(_factorBytes)});
    ++_render.common.userDrawToken;
    _dirty = 0;
    _drawn = patches;
    return true;
}

}  // namespace ZVK

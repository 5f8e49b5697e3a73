// Draws of patches through the hardware tessellator.
#pragma once

#include <cstdint>
#include <string_view>

#include "hardware/zvka_tessellation_state.h"

class NVXBuffer;

namespace ZVK {

class RenderContext;
class RenderPipeline;
class VertexProgramVariant;

// The tessellation state that a render context does not keep itself, and the words of patch draws. Created by its
// render context on the first patch draw or post-tessellation pipeline, and owned by it.
class HWTessellationContext {
public:
    struct Patches {
        NVXBuffer* patchIndices = nullptr;  // may be null
        uint64_t patchIndexOffset = 0;
        NVXBuffer* controlPointIndices = nullptr;  // may be null
        uint64_t controlPointIndexOffset = 0;
    };

    // The size of one patch's factors in the factor buffer.
    static uint32_t factorRecordBytes(uint32_t patchType, uint32_t factorFormat);

    explicit HWTessellationContext(RenderContext& render) : _render(render) {}
    HWTessellationContext(const HWTessellationContext&) = delete;

    // The buffer may be null.
    void setTessellationFactorBuffer(NVXBuffer*, uint64_t offset, uint32_t instanceStride);
    void setTessellationFactorScale(float);
    // For a pipeline whose vertex function is a post-tessellation one.
    void setRenderPipelineState(const RenderPipeline&);
    // After a split: the new command lists the factor buffer and the last indirect buffer.
    void bindAllResources();
    // Whether a split lists the factor buffer and the last indirect buffer again: while a post-tessellation pipeline is
    // bound, for the draws after it, and during a patch draw, which the split moves and which reads them whatever is
    // bound.
    bool relistsInASplit(bool isPostTessellationBound) const { return isPostTessellationBound || _isDrawing; }
    // Every split: the new command gets the state packet, and lists the buffers of the next draws again.
    void noteSplit(bool isPostTessellationBound);
    // Once the new command is open, and what it opened with is counted: the draws after it list their own indirect
    // buffers.
    void forgetIndirectBuffer() { _lastIndirectBuffer = nullptr; }
    NVXBuffer* factorBuffer() const { return _factorBuffer; }
    // The indirect buffer that a split lists again: during an indirect patch draw the draw's own, which every split
    // that moves the draw lists, though the first of them has forgotten it as the last one.
    NVXBuffer* lastIndirectBuffer() const {
        return _isDrawing && _drawnIndirect ? _drawnIndirect : _lastIndirectBuffer;
    }

    // Without a factor buffer the tessellator would read the factors from address 0, with no bound on how far: a
    // patch draw is reported, under the application's `call`, and dropped. One bound at or past its buffer's end has no
    // factor to read, and is dropped.
    bool acceptsPatchDraw(std::string_view call) const;
    // Whether the draw was encoded: one that its command cannot hold, even after a split, is not.
    bool drawPatches(const Patches&, uint32_t patchStart, uint32_t patchCount, uint32_t instanceCount,
                     uint32_t baseInstance);
    bool drawPatches(const Patches&, NVXBuffer& indirect, uint64_t indirectOffset);

private:
    // Bits of `_dirty`.
    static constexpr uint32_t kStatePacket = 1, kFactorResource = 2, kFactorLayout = 4;

    void setPatchIndexBuffer(NVXBuffer*, uint64_t offset);
    void bindPerDrawBuffers(const Patches&);
    // A draw given up leaves the slots of its patch and control-point indices as the draws before it left them: no
    // later draw reads its buffers, and a split would list them again in a fresh command.
    bool giveUpDraw() {
        bindPerDrawBuffers(_drawn);
        return false;
    }
    // The state with the draw values that `writeValues` places (true when placed). False when the command failed, or
    // had no room for the values either. What the draw reads is listed first, so that the state's room check sees a
    // list that refused it; values that found no room, or that wait for the command replacing a failed one, are
    // written, as a plain draw's are, once the state has given the draw its command.
    template <class Write>
    bool emitState(NVXBuffer* indirect, Write&& writeValues);
    TessellationStateRecord statePacket() const;
    void listFactorBuffer();

    RenderContext& _render;
    uint64_t _factorAddress = 0;
    uint64_t _factorBytes = 0;  // readable from the word that holds the address on
    uint32_t _instanceStride = 0;
    // The initial winding and step function match no pipeline, so that the first one bound is taken.
    TessellationSettings _settings{
        .tess_winding = 2, .tess_partition_mode = 3, .tess_factor_step_function = 4, .max_tessellation_factor = 16};
    bool _isRasterizationEnabled = false;
    float _factorScale = 0;
    NVXBuffer* _factorBuffer = nullptr;
    NVXBuffer* _lastIndirectBuffer = nullptr;
    const VertexProgramVariant* _variant = nullptr;
    uint32_t _dirty = 0;
    bool _isDrawing = false;              // while a patch draw's state is emitted
    NVXBuffer* _drawnIndirect = nullptr;  // the indirect buffer of that draw, if it has one
    Patches _drawn;                       // the indices of the last draw that was encoded
};

// Both generations' encoders write into the one render context.
namespace W9X {
using HWTessellationContextA = HWTessellationContext;
using HWTessellationContextB = HWTessellationContext;
}  // namespace W9X

}  // namespace ZVK

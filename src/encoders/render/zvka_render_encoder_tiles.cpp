// The classic render encoder's tile-stage bindings and patch draws.
#include "encoders/render/zvka_render_encoder.h"

#include "resources/zvka_buffer.h"

namespace ZVK {

void ZVKW9XFamilyRenderContext::setTileVisibleFunctionTable(NVXVisibleFunctionTable* table, uint64_t bufferIndex) {
    // Once the encoder has ended the context is null, and the binding is dropped without a trace,
    // as in the other setters here.
    if (RenderContext* const render = context()) {
        // Bytes from setTileBytes share their slots with buffers, tables and acceleration
        // structures. Those pending at this index are forgotten before the table is bound, so that
        // the later call decides what the slot holds.
        render->forgetPendingTileBytes(bufferIndex);
        // Visible function tables go through the tile dispatch itself, table first and index
        // second. The other resources go to its bindings, which take the index first.
        render->tileDispatch.setTileProgramVisibleFunctionTable(table, bufferIndex);
    }
}

void ZVKW9XFamilyRenderContext::setTileVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const> tables,
                                                             uint64_t first) {
    RenderContext* const render = context();
    if (!render) return;
    // The whole range is forgotten before the loop, because the loop moves first along. With first
    // 3 and two tables, slots 3 and 4 are forgotten and then bound; after the loop first would be
    // 5. An empty span binds nothing.
    render->forgetPendingTileBytes(first, tables.size());
    for (NVXVisibleFunctionTable* table : tables)
        render->tileDispatch.setTileProgramVisibleFunctionTable(table, first++);
}

// They mark nothing of the draws'.
void ZVKW9XFamilyRenderContext::setTileAccelerationStructure(NVXAccelerationStructure* structure,
                                                             uint64_t bufferIndex) {
    if (RenderContext* const render = context()) {
        // An acceleration structure takes a buffer slot, so bytes pending there have to go as they
        // do for a table.
        render->forgetPendingTileBytes(bufferIndex);
        render->tileDispatch.bindings.setAccelerationStructure(bufferIndex, structure);
    }
}

void ZVKW9XFamilyRenderContext::setTileIntersectionFunctionTable(NVXIntersectionFunctionTable* table,
                                                                 uint64_t bufferIndex) {
    if (RenderContext* const render = context()) {
        render->forgetPendingTileBytes(bufferIndex);
        render->tileDispatch.bindings.setIntersectionFunctionTable(bufferIndex, table);
    }
}

void ZVKW9XFamilyRenderContext::setTileIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const> tables,
                                                                  uint64_t first) {
    RenderContext* const render = context();
    if (!render) return;
    // This has to stay ahead of the loop, which changes first while it binds one table per slot,
    // null entries included.
    render->forgetPendingTileBytes(first, tables.size());
    for (NVXIntersectionFunctionTable* table : tables)
        render->tileDispatch.bindings.setIntersectionFunctionTable(first++, table);
}

void ZVKW9XFamilyRenderContext::setTileBytes(const void* bytes, uint64_t length, uint64_t index) {
    // Bytes are handed to the context and not to the bindings, since it is the context that keeps
    // them pending and forgets them when another resource takes the slot.
    if (RenderContext* const render = context()) render->setTileBytes(index, bytes, length);
}

void ZVKW9XFamilyRenderContext::setTileBuffers(std::span<NVXBuffer* const> buffers, std::span<const uint64_t> offsets,
                                               uint64_t firstIndex) {
    if (RenderContext* const render = context()) {
        // The number of slots comes from the buffers alone; offsets is expected to run parallel to
        // them, one offset per buffer.
        render->forgetPendingTileBytes(firstIndex, buffers.size());
        render->tileDispatch.bindings.setBuffers(firstIndex, buffers, offsets);
    }
}

void ZVKW9XFamilyRenderContext::setTileBuffer(NVXBuffer* buffer, uint64_t offset, uint64_t index) {
    if (RenderContext* const render = context()) {
        render->forgetPendingTileBytes(index);
        // Both spans point at this method's own parameters, so they are valid only until it
        // returns.
        render->tileDispatch.bindings.setBuffers(index, {&buffer, 1}, {&offset, 1});
    }
}

void ZVKW9XFamilyRenderContext::setTileBufferOffset(uint64_t offset, uint64_t index) {
    // An offset alone goes through the context, like setTileBytes and unlike setTileBuffer, and
    // nothing pending is forgotten here.
    if (RenderContext* const render = context()) render->setTileBufferOffset(index, offset);
}

void ZVKW9XFamilyRenderContext::setTileTextures(std::span<NVXTexture* const> textures, uint64_t firstIndex) {
    // Textures and samplers leave pending bytes alone: only calls that bind to a buffer slot
    // forget them. They can therefore go straight to the bindings.
    if (RenderContext* const render = context()) render->tileDispatch.bindings.setTextures(firstIndex, textures);
}

void ZVKW9XFamilyRenderContext::setTileTexture(NVXTexture* texture, uint64_t index) {
    if (RenderContext* const render = context()) render->tileDispatch.bindings.setTextures(index, {&texture, 1});
}

void ZVKW9XFamilyRenderContext::setTileSamplerStates(std::span<NVXSamplerState* const> samplers, uint64_t firstIndex) {
    if (RenderContext* const render = context()) render->tileDispatch.bindings.setSamplers(firstIndex, samplers);
}

void ZVKW9XFamilyRenderContext::setTileSamplerStates(std::span<NVXSamplerState* const> samplers,
                                                     std::span<const float> lodMinClamps,
                                                     std::span<const float> lodMaxClamps, uint64_t firstIndex) {
    // The clamps run parallel to the samplers, entry by entry. The overload without them leaves
    // both spans out of the call.
    if (RenderContext* const render = context())
        render->tileDispatch.bindings.setSamplers(firstIndex, samplers, lodMinClamps, lodMaxClamps);
}

void ZVKW9XFamilyRenderContext::setTileSamplerState(NVXSamplerState* sampler, uint64_t index) {
    if (RenderContext* const render = context()) render->tileDispatch.bindings.setSamplers(index, {&sampler, 1});
}

void ZVKW9XFamilyRenderContext::setTileSamplerState(NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp,
                                                    uint64_t index) {
    // One sampler with its clamps becomes three spans of one element, so that it takes the same
    // path as the plural form.
    if (RenderContext* const render = context())
        render->tileDispatch.bindings.setSamplers(index, {&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1});
}

void ZVKW9XFamilyRenderContext::setTessellationFactorBuffer(NVXBuffer* buffer, uint64_t offset,
                                                            uint64_t instanceStride) {
    // This sets state on the context outside encodeDraw, so it starts no draw call of its own.
    if (RenderContext* const render = context())
        render->setTessellationFactorBuffer(buffer, offset, low32(instanceStride));
}

void ZVKW9XFamilyRenderContext::setTessellationFactorScale(float scale) {
    if (RenderContext* const render = context()) render->setTessellationFactorScale(scale);
}

void ZVKW9XFamilyRenderContext::drawPatches(uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount,
                                            NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                                            uint64_t instanceCount, uint64_t baseInstance) {
    // __func__ is taken here, so that the context and a bracket are given drawPatches; taken
    // inside the helper it would read encodePatches. The null buffer with offset 0 stands for
    // control points without an index buffer.
    encodePatches(__func__, controlPointsPerPatch, patchStart, patchCount, patchIndexBuffer, patchIndexBufferOffset,
                  nullptr, 0, instanceCount, baseInstance);
}

void ZVKW9XFamilyRenderContext::drawPatches(uint64_t controlPointsPerPatch, NVXBuffer* patchIndexBuffer,
                                            uint64_t patchIndexBufferOffset, NVXBuffer* indirectBuffer,
                                            uint64_t indirectBufferOffset) {
    // The eight arguments select the indirect encodePatches, where the direct one takes ten. The
    // null pair belongs before the indirect buffer: both are a buffer and an offset, so the
    // compiler would accept them swapped.
    encodePatches(__func__, controlPointsPerPatch, patchIndexBuffer, patchIndexBufferOffset, nullptr, 0, indirectBuffer,
                  indirectBufferOffset);
}

void ZVKW9XFamilyRenderContext::drawIndexedPatches(uint64_t controlPointsPerPatch, uint64_t patchStart,
                                                   uint64_t patchCount, NVXBuffer* patchIndexBuffer,
                                                   uint64_t patchIndexBufferOffset, NVXBuffer* controlPointIndexBuffer,
                                                   uint64_t controlPointIndexBufferOffset, uint64_t instanceCount,
                                                   uint64_t baseInstance) {
    // The order is patch indices first, then control point indices. Both pairs have the same
    // types, so nothing but their position tells them apart.
    encodePatches(__func__, controlPointsPerPatch, patchStart, patchCount, patchIndexBuffer, patchIndexBufferOffset,
                  controlPointIndexBuffer, controlPointIndexBufferOffset, instanceCount, baseInstance);
}

void ZVKW9XFamilyRenderContext::drawIndexedPatches(uint64_t controlPointsPerPatch, NVXBuffer* patchIndexBuffer,
                                                   uint64_t patchIndexBufferOffset, NVXBuffer* controlPointIndexBuffer,
                                                   uint64_t controlPointIndexBufferOffset, NVXBuffer* indirectBuffer,
                                                   uint64_t indirectBufferOffset) {
    // Three pairs of buffer and offset follow one another here: patch indices, control point
    // indices and the indirect record. Their order has to match the helper's parameters exactly.
    encodePatches(__func__, controlPointsPerPatch, patchIndexBuffer, patchIndexBufferOffset, controlPointIndexBuffer,
                  controlPointIndexBufferOffset, indirectBuffer, indirectBufferOffset);
}

void ZVKW9XFamilyRenderContext::encodePatches(std::string_view call, uint64_t controlPointsPerPatch,
                                              uint64_t patchStart, uint64_t patchCount, NVXBuffer* patchIndexBuffer,
                                              uint64_t patchIndexBufferOffset, NVXBuffer* controlPointIndexBuffer,
                                              uint64_t controlPointIndexBufferOffset, uint64_t instanceCount,
                                              uint64_t baseInstance) {
    // The lambda copies the arguments, and encodeDraw runs it with the live context or not at all.
    // The call name is passed on explicitly because encodeDraw's default would name this helper.
    encodeDraw(
        [=](RenderContext& render) {
            // The test sits inside the lambda, so that without a bracket a refused draw has
            // already emptied the batch range of the call before. An instanceCount of 4294967296
            // shifts down to 1 and is refused, while 4294967295 shifts to 0 and passes. Buffer
            // offsets are left out, as they stay 64 bits wide.
            if (!fitsDrawWords(controlPointsPerPatch, patchStart, patchCount, instanceCount, baseInstance)) return;
            render.drawPatches(
                low32(controlPointsPerPatch),
                {patchIndexBuffer, patchIndexBufferOffset, controlPointIndexBuffer, controlPointIndexBufferOffset},
                low32(patchStart), low32(patchCount), low32(instanceCount), low32(baseInstance), call);
        },
        call);
}

void ZVKW9XFamilyRenderContext::encodePatches(std::string_view call, uint64_t controlPointsPerPatch,
                                              NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                                              NVXBuffer* controlPointIndexBuffer,
                                              uint64_t controlPointIndexBufferOffset, NVXBuffer* indirectBuffer,
                                              uint64_t indirectBufferOffset) {
    encodeDraw(
        [=](RenderContext& render) {
            // The record has to be checked first, since indirectBuffer is dereferenced below. Only
            // the control point count needs the width test: the patch and instance counts come
            // from the record and are not known here. If either test fails, nothing is drawn.
            if (holdsRecord<NVXDrawPatchIndirectArguments>(indirectBuffer, indirectBufferOffset) &&
                fitsDrawWords(controlPointsPerPatch))
                render.drawPatches(
                    low32(controlPointsPerPatch),
                    {patchIndexBuffer, patchIndexBufferOffset, controlPointIndexBuffer, controlPointIndexBufferOffset},
                    *indirectBuffer, indirectBufferOffset, call);
        },
        call);
}

}  // namespace ZVK

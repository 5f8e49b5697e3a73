#include "encoders/render/zvka_sampled_render_encoder.h"

#include "command/zvka_command_buffer.h"
#include "command/zvka_encoder_factories.h"

using namespace ZVK;

// Classic

ZVKW9XFamilySampledRenderContext::~ZVKW9XFamilySampledRenderContext() { destroyImpl(); }

bool ZVKW9XFamilySampledRenderContext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                             const NVXRenderPassDescriptor& descriptor,
                                                             SubRenderPass part, NVXProgramInfoBuffer ring) {
    if (!ZVKW9XFamilyRenderContext::initWithCommandBuffer(commandBuffer, descriptor, part)) return false;
    _sampled_impl =
        std::make_unique<SampledRenderContext>(*context(), commandBuffer.captureProgramAddressTable(), ring);
    return true;
}

void ZVKW9XFamilySampledRenderContext::setRenderPipelineState(NVXRenderPipelineState* pipeline) {
    if (_sampled_impl) _sampled_impl->setPipeline(pipeline);
}

void ZVKW9XFamilySampledRenderContext::drawPrimitives(NVXPrimitiveType type, uint64_t vertexStart, uint64_t vertexCount,
                                                      uint64_t instanceCount, uint64_t baseInstance) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawPrimitives(type, vertexStart, vertexCount, instanceCount, baseInstance);
}

void ZVKW9XFamilySampledRenderContext::drawIndexedPrimitives(NVXPrimitiveType type, uint64_t indexCount,
                                                             NVXIndexType indexType, NVXBuffer* indexBuffer,
                                                             uint64_t indexBufferOffset, uint64_t instanceCount,
                                                             int64_t baseVertex, uint64_t baseInstance) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawIndexedPrimitives(type, indexCount, indexType, indexBuffer, indexBufferOffset,
                                                         instanceCount, baseVertex, baseInstance);
}

void ZVKW9XFamilySampledRenderContext::drawPrimitivesIndirectBuffer(NVXPrimitiveType type, NVXBuffer* indirectBuffer,
                                                                    uint64_t indirectBufferOffset) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawPrimitivesIndirectBuffer(type, indirectBuffer, indirectBufferOffset);
}

void ZVKW9XFamilySampledRenderContext::drawIndexedPrimitives(NVXPrimitiveType type, NVXIndexType indexType,
                                                             NVXBuffer* indexBuffer, uint64_t indexBufferOffset,
                                                             NVXBuffer* indirectBuffer, uint64_t indirectBufferOffset) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawIndexedPrimitives(type, indexType, indexBuffer, indexBufferOffset,
                                                         indirectBuffer, indirectBufferOffset);
}

void ZVKW9XFamilySampledRenderContext::drawMeshThreadgroups(NVXSize grid, NVXSize object, NVXSize mesh) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawMeshThreadgroups(grid, object, mesh);
}

void ZVKW9XFamilySampledRenderContext::drawMeshThreads(NVXSize grid, NVXSize object, NVXSize mesh) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawMeshThreads(grid, object, mesh);
}

void ZVKW9XFamilySampledRenderContext::drawMeshThreadgroupsWithIndirectBuffer(NVXBuffer* buffer, uint64_t offset,
                                                                              NVXSize object, NVXSize mesh) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawMeshThreadgroupsWithIndirectBuffer(buffer, offset, object, mesh);
}

void ZVKW9XFamilySampledRenderContext::drawPatches(uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount,
                                                   NVXBuffer* patchIndices, uint64_t patchIndexOffset,
                                                   uint64_t instanceCount, uint64_t baseInstance) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawPatches(controlPoints, patchStart, patchCount, patchIndices, patchIndexOffset,
                                               instanceCount, baseInstance);
}

void ZVKW9XFamilySampledRenderContext::drawPatches(uint64_t controlPoints, NVXBuffer* patchIndices,
                                                   uint64_t patchIndexOffset, NVXBuffer* indirectBuffer,
                                                   uint64_t indirectOffset) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawPatches(controlPoints, patchIndices, patchIndexOffset, indirectBuffer,
                                               indirectOffset);
}

void ZVKW9XFamilySampledRenderContext::drawIndexedPatches(uint64_t controlPoints, uint64_t patchStart,
                                                          uint64_t patchCount, NVXBuffer* patchIndices,
                                                          uint64_t patchIndexOffset, NVXBuffer* controlPointIndices,
                                                          uint64_t controlPointIndexOffset, uint64_t instanceCount,
                                                          uint64_t baseInstance) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawIndexedPatches(controlPoints, patchStart, patchCount, patchIndices,
                                                      patchIndexOffset, controlPointIndices, controlPointIndexOffset,
                                                      instanceCount, baseInstance);
}

void ZVKW9XFamilySampledRenderContext::drawIndexedPatches(uint64_t controlPoints, NVXBuffer* patchIndices,
                                                          uint64_t patchIndexOffset, NVXBuffer* controlPointIndices,
                                                          uint64_t controlPointIndexOffset, NVXBuffer* indirectBuffer,
                                                          uint64_t indirectOffset) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::drawIndexedPatches(controlPoints, patchIndices, patchIndexOffset,
                                                      controlPointIndices, controlPointIndexOffset, indirectBuffer,
                                                      indirectOffset);
}

void ZVKW9XFamilySampledRenderContext::dispatchThreadsPerTile(NVXSize threads) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::dispatchThreadsPerTile(threads);
}

void ZVKW9XFamilySampledRenderContext::dispatchThreadsPerTile(NVXSize threads, const NVXRegion& region) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::dispatchThreadsPerTile(threads, region);
}

void ZVKW9XFamilySampledRenderContext::dispatchThreadsPerTile(NVXSize threads, const NVXRegion& region,
                                                              uint64_t index) {
    if (!_sampled_impl) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext::dispatchThreadsPerTile(threads, region, index);
}

_NVXProgramAddressTable ZVKW9XFamilySampledRenderContext::endEncodingAndRetrieveProgramAddressTable() {
    endEncoding();
    return _sampled_impl ? _sampled_impl->take() : _NVXProgramAddressTable{};
}

void ZVKW9XFamilySampledRenderContext::destroyImpl() {
    if (_sampled_impl && context()) {
        _sampled_impl->publishFastClearPrograms();
        _sampled_impl->publishDriverPrograms();
    }
    ZVKW9XFamilyRenderContext::destroyImpl();
}

// Fourth generation

ZVKW9XFamilySampledRenderContext_nvxnext::~ZVKW9XFamilySampledRenderContext_nvxnext() { destroyImpl(); }

bool ZVKW9XFamilySampledRenderContext_nvxnext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer,
                                                                     const NVXRenderPassDescriptor& descriptor,
                                                                     NVX4RenderEncoderOptions options) {
    if (!ZVKW9XFamilyRenderContext_nvxnext::initWithCommandBuffer(commandBuffer, descriptor, options, true))
        return false;
    _sampled_impl = std::make_unique<SampledRenderContext>(*context(), true, std::nullopt);
    return true;
}

void ZVKW9XFamilySampledRenderContext_nvxnext::setRenderPipelineState(NVXRenderPipelineState* pipeline) {
    if (_sampled_impl) _sampled_impl->setPipeline(pipeline);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::drawPrimitives(NVXPrimitiveType type, uint64_t vertexStart,
                                                              uint64_t vertexCount, uint64_t instanceCount,
                                                              uint64_t baseInstance) {
    if (!_sampled_impl || !context()) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext_nvxnext::drawPrimitives(type, vertexStart, vertexCount, instanceCount, baseInstance);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::drawIndexedPrimitives(NVXPrimitiveType type, uint64_t indexCount,
                                                                     NVXIndexType indexType, NVXGPUAddress indexBuffer,
                                                                     uint64_t indexBufferLength, uint64_t instanceCount,
                                                                     int64_t baseVertex, uint64_t baseInstance) {
    if (!_sampled_impl || !context()) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext_nvxnext::drawIndexedPrimitives(
            type, indexCount, indexType, indexBuffer, indexBufferLength, instanceCount, baseVertex, baseInstance);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::drawPrimitives(NVXPrimitiveType type, NVXGPUAddress indirectBuffer) {
    if (!_sampled_impl || !context()) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext_nvxnext::drawPrimitives(type, indirectBuffer);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::drawIndexedPrimitives(NVXPrimitiveType type, NVXIndexType indexType,
                                                                     NVXGPUAddress indexBuffer,
                                                                     uint64_t indexBufferLength,
                                                                     NVXGPUAddress indirectBuffer) {
    if (!_sampled_impl || !context()) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext_nvxnext::drawIndexedPrimitives(type, indexType, indexBuffer, indexBufferLength,
                                                                 indirectBuffer);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::drawMeshThreadgroups(NVXSize grid, NVXSize object, NVXSize mesh) {
    if (!_sampled_impl || !context()) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext_nvxnext::drawMeshThreadgroups(grid, object, mesh);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::drawMeshThreads(NVXSize grid, NVXSize object, NVXSize mesh) {
    if (!_sampled_impl || !context()) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext_nvxnext::drawMeshThreads(grid, object, mesh);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::drawMeshThreadgroupsWithIndirectBuffer(NVXGPUAddress arguments,
                                                                                      NVXSize object, NVXSize mesh) {
    if (!_sampled_impl || !context()) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext_nvxnext::drawMeshThreadgroupsWithIndirectBuffer(arguments, object, mesh);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::dispatchThreadsPerTile(NVXSize threads) {
    if (!_sampled_impl || !context()) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext_nvxnext::dispatchThreadsPerTile(threads);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::dispatchThreadsPerTile(NVXSize threads, const NVXRegion& region) {
    if (!_sampled_impl || !context()) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext_nvxnext::dispatchThreadsPerTile(threads, region);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::dispatchThreadsPerTile(NVXSize threads, const NVXRegion& region,
                                                                      uint64_t index) {
    if (!_sampled_impl || !context()) return;
    if (const SampledRenderContext::Invocation invocation{*_sampled_impl})
        ZVKW9XFamilyRenderContext_nvxnext::dispatchThreadsPerTile(threads, region, index);
}

_NVXProgramAddressTable ZVKW9XFamilySampledRenderContext_nvxnext::endEncodingAndRetrieveProgramAddressTable() {
    endEncoding();
    return _sampled_impl ? _sampled_impl->take() : _NVXProgramAddressTable{};
}

void ZVKW9XFamilySampledRenderContext_nvxnext::destroyImpl() {
    if (_sampled_impl && context()) {
        _sampled_impl->publishFastClearPrograms();
        _sampled_impl->publishDriverPrograms();
    }
    ZVKW9XFamilyRenderContext_nvxnext::destroyImpl();
}

// Creation

namespace ZVK {

Ref<NVXRenderCommandEncoder> newSampledRenderEncoder(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                     const NVXRenderPassDescriptor& descriptor, SubRenderPass part,
                                                     NVXProgramInfoBuffer ring) {
    const auto encoder = makeRef<ZVKW9XFamilySampledRenderContext>();
    return encoder->initWithCommandBuffer(commandBuffer, descriptor, part, ring) ? encoder : nullptr;
}

Ref<RenderEncoder4> newSampledRenderEncoder(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer,
                                            const NVXRenderPassDescriptor& descriptor) {
    const auto encoder = makeRef<ZVKW9XFamilySampledRenderContext_nvxnext>();
    return encoder->initWithCommandBuffer(commandBuffer, descriptor, {}) ? encoder : nullptr;
}

}  // namespace ZVK

// The render encoders of profilers, in both generations.
#pragma once

#include <memory>

#include "encoders/render/zvka_render_encoder.h"
#include "encoders/render/zvka_render_encoder4.h"
#include "encoders/render/zvka_sampled_render_context.h"

// Classic: each draw also writes the records of its programs into the caller's ring.
class ZVKW9XFamilySampledRenderContext final : public ZVK::ZVKW9XFamilyRenderContext,
                                               public NVXProgramAddressTableSource {
public:
    ~ZVKW9XFamilySampledRenderContext() override;

    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, const NVXRenderPassDescriptor&, ZVK::SubRenderPass,
                               NVXProgramInfoBuffer);

    void setRenderPipelineState(NVXRenderPipelineState*) override;
    void drawPrimitives(NVXPrimitiveType, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                        uint64_t baseInstance) override;
    void drawIndexedPrimitives(NVXPrimitiveType, uint64_t indexCount, NVXIndexType, NVXBuffer* indexBuffer,
                               uint64_t indexBufferOffset, uint64_t instanceCount, int64_t baseVertex,
                               uint64_t baseInstance) override;
    void drawPrimitivesIndirectBuffer(NVXPrimitiveType, NVXBuffer* indirectBuffer,
                                      uint64_t indirectBufferOffset) override;
    void drawIndexedPrimitives(NVXPrimitiveType, NVXIndexType, NVXBuffer* indexBuffer, uint64_t indexBufferOffset,
                               NVXBuffer* indirectBuffer, uint64_t indirectBufferOffset) override;
    void drawMeshThreadgroups(NVXSize, NVXSize, NVXSize) override;
    void drawMeshThreads(NVXSize, NVXSize, NVXSize) override;
    void drawMeshThreadgroupsWithIndirectBuffer(NVXBuffer*, uint64_t, NVXSize, NVXSize) override;
    void drawPatches(uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount,
                     NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset, uint64_t instanceCount,
                     uint64_t baseInstance) override;
    void drawPatches(uint64_t controlPointsPerPatch, NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                     NVXBuffer* indirectBuffer, uint64_t indirectBufferOffset) override;
    void drawIndexedPatches(uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount,
                            NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                            NVXBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset,
                            uint64_t instanceCount, uint64_t baseInstance) override;
    void drawIndexedPatches(uint64_t controlPointsPerPatch, NVXBuffer* patchIndexBuffer,
                            uint64_t patchIndexBufferOffset, NVXBuffer* controlPointIndexBuffer,
                            uint64_t controlPointIndexBufferOffset, NVXBuffer* indirectBuffer,
                            uint64_t indirectBufferOffset) override;

    void dispatchThreadsPerTile(NVXSize threadsPerTile) override;
    void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&) override;
    void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&, uint64_t renderTargetArrayIndex) override;

    _NVXProgramAddressTable endEncodingAndRetrieveProgramAddressTable() override;
    void destroyImpl() override;

private:
    std::unique_ptr<ZVK::SampledRenderContext> _sampled_impl;
};

// Fourth generation: it writes no records, and always captures program addresses.
class ZVKW9XFamilySampledRenderContext_nvxnext final : public ZVKW9XFamilyRenderContext_nvxnext,
                                                       public NVXProgramAddressTableSource {
public:
    ~ZVKW9XFamilySampledRenderContext_nvxnext() override;

    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer_nvxnext&, const NVXRenderPassDescriptor&,
                               NVX4RenderEncoderOptions);

    void setRenderPipelineState(NVXRenderPipelineState*) override;
    using NVX4RenderCommandEncoder::drawIndexedPrimitives;
    using NVX4RenderCommandEncoder::drawPrimitives;
    void drawPrimitives(NVXPrimitiveType, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                        uint64_t baseInstance) override;
    void drawIndexedPrimitives(NVXPrimitiveType, uint64_t indexCount, NVXIndexType, NVXGPUAddress indexBuffer,
                               uint64_t indexBufferLength, uint64_t instanceCount, int64_t baseVertex,
                               uint64_t baseInstance) override;
    void drawPrimitives(NVXPrimitiveType, NVXGPUAddress indirectBuffer) override;
    void drawIndexedPrimitives(NVXPrimitiveType, NVXIndexType, NVXGPUAddress indexBuffer, uint64_t indexBufferLength,
                               NVXGPUAddress indirectBuffer) override;
    void drawMeshThreadgroups(NVXSize, NVXSize, NVXSize) override;
    void drawMeshThreads(NVXSize, NVXSize, NVXSize) override;
    void drawMeshThreadgroupsWithIndirectBuffer(NVXGPUAddress, NVXSize, NVXSize) override;

    void dispatchThreadsPerTile(NVXSize threadsPerTile) override;
    void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&) override;
    void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&, uint64_t renderTargetArrayIndex) override;

    _NVXProgramAddressTable endEncodingAndRetrieveProgramAddressTable() override;
    void destroyImpl() override;

private:
    std::unique_ptr<ZVK::SampledRenderContext> _sampled_impl;
};

#pragma once

#include <nuvra/command_buffer.h>
#include <nuvra/command_encoder.h>
#include <nuvra/pipeline_state.h>
#include <nuvra/render_pass.h>
#include <nuvra/render_state.h>
#include <nuvra/resource.h>
#include <nuvra/types.h>

#include <array>
#include <functional>
#include <span>

class NVX4ArgumentTable;
class NVX4CounterHeap;
class NVXBuffer;
class NVXCounterSampleBuffer;
class NVXFence;
class NVXHeap;
class NVXIndirectCommandBuffer;
class NVXResidencySet;
class NVXResource;
class NVXComputePipelineState;
class NVXDepthStencilState;
class NVXRenderPipelineState;
class NVXSamplerState;
class NVXTexture;
class NVXVisibleFunctionTable;
class NVXLogicalToPhysicalColorAttachmentMap;
class NVXAccelerationStructure;
class NVXIntersectionFunctionTable;

// Where one view of an amplified draw goes: offsets added to the viewport and render target array indices.
// A condition on the tiles that a tile dispatch runs for. This family runs every dispatch whatever the condition.
struct NVXTileCondition {};

struct NVXVertexAmplificationViewMapping {
    uint32_t viewportArrayIndexOffset = 0;
    uint32_t renderTargetArrayIndexOffset = 0;
};

// What indirect draws read.
struct NVXDrawPatchIndirectArguments {
    uint32_t patchCount, instanceCount, patchStart, baseInstance;
};
struct NVXDrawPrimitivesIndirectArguments {
    uint32_t vertexCount, instanceCount, vertexStart, baseInstance;
};
struct NVXDrawIndexedPrimitivesIndirectArguments {
    uint32_t indexCount, instanceCount, indexStart;
    int32_t baseVertex;
    uint32_t baseInstance;
};

class NVXRenderCommandEncoder : public NVXCommandEncoder {
public:
    // Told why, each time the driver splits the pass into another hardware command.
    using SplitHandler = std::function<void(NVXRenderCommandEncoder&, uint64_t reasons)>;

    virtual void setRenderPipelineState(NVXRenderPipelineState*) = 0;

    // Bindings of the vertex stage. Setters take null to empty a slot; those for a range fill the slots from
    // `firstIndex` on. Each form is virtual, so that an encoder's report of a refused index names the one called.
    virtual void setVertexBytes(const void* bytes, uint64_t length, uint64_t attributeStride, uint64_t index) = 0;
    void setVertexBytes(const void* bytes, uint64_t length, uint64_t index) { setVertexBytes(bytes, length, 0, index); }
    virtual void setVertexBuffer(NVXBuffer*, uint64_t offset, uint64_t attributeStride, uint64_t index) = 0;
    void setVertexBuffer(NVXBuffer* buffer, uint64_t offset, uint64_t index) {
        setVertexBuffer(buffer, offset, 0, index);
    }
    virtual void setVertexBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                                  std::span<const uint64_t> attributeStrides, uint64_t firstIndex) = 0;
    void setVertexBuffers(std::span<NVXBuffer* const> buffers, std::span<const uint64_t> offsets, uint64_t firstIndex) {
        setVertexBuffers(buffers, offsets, {}, firstIndex);
    }
    virtual void setVertexBufferOffset(uint64_t offset, uint64_t attributeStride, uint64_t index) = 0;
    void setVertexBufferOffset(uint64_t offset, uint64_t index) { setVertexBufferOffset(offset, 0, index); }
    virtual void setVertexVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setVertexTextures(std::span<NVXTexture* const>, uint64_t firstIndex) = 0;
    virtual void setVertexTexture(NVXTexture* texture, uint64_t index) { setVertexTextures({&texture, 1}, index); }
    virtual void setVertexSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) = 0;
    virtual void setVertexSamplerState(NVXSamplerState* sampler, uint64_t index) {
        setVertexSamplerStates({&sampler, 1}, index);
    }
    virtual void setVertexSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                                        std::span<const float> lodMaxClamps, uint64_t firstIndex) = 0;
    virtual void setVertexSamplerState(NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp, uint64_t index) {
        setVertexSamplerStates({&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1}, index);
    }

    // The same for the fragment stage, whose buffers have no stride.
    virtual void setFragmentBytes(const void* bytes, uint64_t length, uint64_t index) = 0;
    virtual void setFragmentBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                                    uint64_t firstIndex) = 0;
    virtual void setFragmentBuffer(NVXBuffer* buffer, uint64_t offset, uint64_t index) {
        setFragmentBuffers({&buffer, 1}, {&offset, 1}, index);
    }
    virtual void setFragmentBufferOffset(uint64_t offset, uint64_t index) = 0;
    virtual void setFragmentVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setFragmentTextures(std::span<NVXTexture* const>, uint64_t firstIndex) = 0;
    virtual void setFragmentTexture(NVXTexture* texture, uint64_t index) { setFragmentTextures({&texture, 1}, index); }
    virtual void setFragmentTexture(NVXTexture*, uint64_t textureIndex, NVXSamplerState*, uint64_t samplerIndex) = 0;
    virtual void setFragmentSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) = 0;
    virtual void setFragmentSamplerState(NVXSamplerState* sampler, uint64_t index) {
        setFragmentSamplerStates({&sampler, 1}, index);
    }
    virtual void setFragmentSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                                          std::span<const float> lodMaxClamps, uint64_t firstIndex) = 0;
    virtual void setFragmentSamplerState(NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp,
                                         uint64_t index) {
        setFragmentSamplerStates({&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1}, index);
    }

    virtual void drawPrimitives(NVXPrimitiveType, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                                uint64_t baseInstance) = 0;
    void drawPrimitives(NVXPrimitiveType type, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount) {
        drawPrimitives(type, vertexStart, vertexCount, instanceCount, 0);
    }
    void drawPrimitives(NVXPrimitiveType type, uint64_t vertexStart, uint64_t vertexCount) {
        drawPrimitives(type, vertexStart, vertexCount, 1, 0);
    }
    virtual void drawIndexedPrimitives(NVXPrimitiveType, uint64_t indexCount, NVXIndexType, NVXBuffer* indexBuffer,
                                       uint64_t indexBufferOffset, uint64_t instanceCount, int64_t baseVertex,
                                       uint64_t baseInstance) = 0;
    void drawIndexedPrimitives(NVXPrimitiveType type, uint64_t indexCount, NVXIndexType indexType,
                               NVXBuffer* indexBuffer, uint64_t indexBufferOffset, uint64_t instanceCount = 1) {
        drawIndexedPrimitives(type, indexCount, indexType, indexBuffer, indexBufferOffset, instanceCount, 0, 0);
    }
    virtual void drawPrimitivesIndirectBuffer(NVXPrimitiveType, NVXBuffer* indirectBuffer,
                                              uint64_t indirectBufferOffset) = 0;
    virtual void drawIndexedPrimitives(NVXPrimitiveType, NVXIndexType, NVXBuffer* indexBuffer,
                                       uint64_t indexBufferOffset, NVXBuffer* indirectBuffer,
                                       uint64_t indirectBufferOffset) = 0;

    // Fixed-function state.
    virtual void setViewports(std::span<const NVXViewport>) = 0;
    void setViewport(const NVXViewport& viewport) { setViewports({&viewport, 1}); }
    virtual void setScissorRects(std::span<const NVXScissorRect>) = 0;
    void setScissorRect(const NVXScissorRect& rect) { setScissorRects({&rect, 1}); }
    virtual void setFrontFacingWinding(NVXWinding) = 0;
    virtual void setCullMode(NVXCullMode) = 0;
    virtual void setDepthClipMode(NVXDepthClipMode) = 0;
    virtual void setDepthBias(float depthBias, float slopeScale, float clamp) = 0;
    virtual void setTriangleFillMode(NVXTriangleFillMode) = 0;
    virtual void setLineWidth(float) = 0;
    virtual void setPointSize(float) = 0;
    virtual void setBlendColor(float red, float green, float blue, float alpha) = 0;
    virtual void setAlphaTestReferenceValue(float) = 0;
    virtual void setViewportTransformEnabled(bool) = 0;
    virtual void setProvokingVertexMode(uint64_t) = 0;
    // The index is all ones unless it is given.
    virtual void setPrimitiveRestartEnabled(bool enabled, uint32_t index = 0xFFFFFFFF) = 0;
    // Null stands for the default state.
    virtual void setDepthStencilState(NVXDepthStencilState*) = 0;
    virtual void setStencilReferenceValues(uint32_t front, uint32_t back) = 0;
    void setStencilReferenceValue(uint32_t value) { setStencilReferenceValues(value, value); }
    virtual void setVisibilityResultMode(NVXVisibilityResultMode, uint64_t offset) = 0;
    // Mode 1 takes the value as a mask of views (its low 16 bits); any other mode as a count of views.
    virtual void setVertexAmplificationMode(uint64_t mode, uint64_t value) = 0;
    // Null mappings leave every view at offset 0. At most eight views are mapped.
    virtual void setVertexAmplificationCount(uint64_t count, const NVXVertexAmplificationViewMapping* viewMappings) = 0;
    // Null maps each output to the attachment of its own index.
    virtual void setColorAttachmentMap(NVXLogicalToPhysicalColorAttachmentMap*) = 0;
    // Kept for old callers; they leave the pass as it is.
    void setDepthTestMinBound(float /*minBound*/, float /*maxBound*/) {}
    void setCommandDataCorruptModeSPI(uint64_t /*mode*/) {}
    // Kept for old callers too; a pass needs nothing of the compute pipelines that they name.
    void useComputePipelineState(NVXComputePipelineState*) {}
    void useComputePipelineStates(std::span<NVXComputePipelineState* const>) {}

    // Stores and resolves that the pass descriptor left open.
    virtual void setColorStoreAction(NVXStoreAction, uint64_t colorAttachmentIndex) = 0;
    virtual void setDepthStoreAction(NVXStoreAction) = 0;
    virtual void setStencilStoreAction(NVXStoreAction) = 0;
    virtual void setColorResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level,
                                        uint64_t colorAttachmentIndex) = 0;
    virtual void setColorResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level, bool yInvert,
                                        uint64_t colorAttachmentIndex) = 0;
    // A flip is ignored.
    virtual void setDepthResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level) = 0;
    virtual void setDepthResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level,
                                        bool yInvert) = 0;
    virtual void setStencilResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level) = 0;
    virtual void setStencilResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level,
                                          bool yInvert) = 0;
    virtual void setDepthCleared() = 0;
    virtual void setStencilCleared() = 0;

    // Ordering. A barrier after fragment work splits the pass.
    virtual void textureBarrier() = 0;
    virtual void memoryBarrierWithScope(NVXBarrierScope, NVXRenderStages after, NVXRenderStages before) = 0;
    virtual void memoryBarrierWithResources(std::span<NVXResource* const>, NVXRenderStages after,
                                            NVXRenderStages before) = 0;
    virtual void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) = 0;
    virtual void updateFence(NVXFence*, NVXRenderStages afterStages) = 0;
    virtual void waitForFence(NVXFence*, NVXRenderStages beforeStages) = 0;

    // Residency for what functions reach through argument buffers. Without stages, any stage may use them.
    virtual void useResources(std::span<NVXResource* const>, NVXResourceUsage, NVXRenderStages) = 0;
    void useResource(NVXResource* resource, NVXResourceUsage usage, NVXRenderStages stages) {
        useResources({&resource, 1}, usage, stages);
    }
    virtual void useResources(std::span<NVXResource* const>, NVXResourceUsage) = 0;
    void useResource(NVXResource* resource, NVXResourceUsage usage) { useResources({&resource, 1}, usage); }
    virtual void useHeaps(std::span<NVXHeap* const>, NVXRenderStages) = 0;
    void useHeap(NVXHeap* heap, NVXRenderStages stages) { useHeaps({&heap, 1}, stages); }
    virtual void useHeaps(std::span<NVXHeap* const>) = 0;
    void useHeap(NVXHeap* heap) { useHeaps({&heap, 1}); }
    virtual void useResidencySets(std::span<NVXResidencySet* const>) = 0;
    void useResidencySet(NVXResidencySet* set) { useResidencySets({&set, 1}); }

    // Runs the render commands of an indirect command buffer with this encoder's state: those of `range`, or those of
    // the range that the GPU reads at `offset` in `indirectRangeBuffer` (NVXIndirectCommandBufferExecutionRange).
    virtual void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange range) = 0;
    virtual void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXBuffer* indirectRangeBuffer,
                                         uint64_t offset) = 0;

    // This GPU samples only at the start and the end of a pass.
    virtual void sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t sampleIndex, bool withBarrier) = 0;
    // For tools. False when no index is valid or the buffer cannot be used.
    virtual bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t vertexStartIndex,
                                                       uint64_t vertexEndIndex, uint64_t fragmentStartIndex,
                                                       uint64_t fragmentEndIndex) = 0;
    // The form of one range, which a render pass cannot take: it raises NVXInvalidArgumentException.
    virtual bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t startIndex, uint64_t endIndex,
                                                       bool dm) = 0;
    virtual void filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t filterIndex) = 0;
    // The batches of the last draw. False when they have been told already.
    virtual bool commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) = 0;
    // The batches that the driver's own draws took, which tools leave out.
    virtual uint32_t commandBatchIdOffset() const = 0;

    // Mesh draws. Without a mesh pipeline bound they draw nothing.
    virtual void drawMeshThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerObjectThreadgroup,
                                      NVXSize threadsPerMeshThreadgroup) = 0;
    // Without the threadgroup sizes of its stages a grid draws nothing.
    virtual void drawMeshThreadgroups(NVXSize threadgroupsPerGrid) = 0;
    virtual void drawMeshThreads(NVXSize threadsPerGrid, NVXSize threadsPerObjectThreadgroup,
                                 NVXSize threadsPerMeshThreadgroup) = 0;
    virtual void drawMeshThreadgroupsWithIndirectBuffer(NVXBuffer*, uint64_t offset,
                                                        NVXSize threadsPerObjectThreadgroup,
                                                        NVXSize threadsPerMeshThreadgroup) = 0;
    // Bindings of the object and the mesh stage, which their draws take; as those of the fragment stage.
    virtual void setObjectBytes(const void* bytes, uint64_t length, uint64_t index) = 0;
    virtual void setObjectBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                                  uint64_t firstIndex) = 0;
    // Not a range of one: emptying a single slot marks it for nothing, where a range marks every slot it covers.
    virtual void setObjectBuffer(NVXBuffer*, uint64_t offset, uint64_t index) = 0;
    virtual void setObjectBufferOffset(uint64_t offset, uint64_t index) = 0;
    virtual void setObjectVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setObjectTextures(std::span<NVXTexture* const>, uint64_t firstIndex) = 0;
    virtual void setObjectTexture(NVXTexture* texture, uint64_t index) { setObjectTextures({&texture, 1}, index); }
    virtual void setObjectSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) = 0;
    virtual void setObjectSamplerState(NVXSamplerState* sampler, uint64_t index) {
        setObjectSamplerStates({&sampler, 1}, index);
    }
    virtual void setObjectSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                                        std::span<const float> lodMaxClamps, uint64_t firstIndex) = 0;
    virtual void setObjectSamplerState(NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp, uint64_t index) {
        setObjectSamplerStates({&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1}, index);
    }
    virtual void setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index) = 0;
    virtual void setMeshBytes(const void* bytes, uint64_t length, uint64_t index) = 0;
    virtual void setMeshBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                                uint64_t firstIndex) = 0;
    virtual void setMeshBuffer(NVXBuffer*, uint64_t offset, uint64_t index) = 0;
    virtual void setMeshBufferOffset(uint64_t offset, uint64_t index) = 0;
    virtual void setMeshVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setMeshTextures(std::span<NVXTexture* const>, uint64_t firstIndex) = 0;
    virtual void setMeshTexture(NVXTexture* texture, uint64_t index) { setMeshTextures({&texture, 1}, index); }
    virtual void setMeshSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) = 0;
    virtual void setMeshSamplerState(NVXSamplerState* sampler, uint64_t index) {
        setMeshSamplerStates({&sampler, 1}, index);
    }
    virtual void setMeshSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                                      std::span<const float> lodMaxClamps, uint64_t firstIndex) = 0;
    virtual void setMeshSamplerState(NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp, uint64_t index) {
        setMeshSamplerStates({&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1}, index);
    }

    // Tile dispatches run the bound tile pipeline over the tiles of the pass, with threads per tile; a region is in
    // screen pixels. Without an index they run for every layer.
    virtual uint64_t tileWidth() const = 0;
    virtual uint64_t tileHeight() const = 0;
    virtual void dispatchThreadsPerTile(NVXSize threadsPerTile) = 0;
    virtual void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&) = 0;
    virtual void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&, uint64_t renderTargetArrayIndex) = 0;
    // The conditional forms, which tools do not see as draws of their own.
    virtual void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXTileCondition&) = 0;
    virtual void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&, uint64_t renderTargetArrayIndex,
                                        const NVXTileCondition&) = 0;
    virtual void resetTileCondition() = 0;
    // The length is the pipeline's to know; the offset counts from the start of tile memory.
    virtual void setThreadgroupMemoryLength(uint64_t length, uint64_t offset, uint64_t index) = 0;
    virtual void setTileVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) = 0;
    // Bindings of the tile stage, which its dispatches take; as those of the fragment stage.
    virtual void setTileBytes(const void* bytes, uint64_t length, uint64_t index) = 0;
    virtual void setTileBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                                uint64_t firstIndex) = 0;
    virtual void setTileBuffer(NVXBuffer* buffer, uint64_t offset, uint64_t index) {
        setTileBuffers({&buffer, 1}, {&offset, 1}, index);
    }
    virtual void setTileBufferOffset(uint64_t offset, uint64_t index) = 0;
    virtual void setTileTextures(std::span<NVXTexture* const>, uint64_t firstIndex) = 0;
    virtual void setTileTexture(NVXTexture* texture, uint64_t index) { setTileTextures({&texture, 1}, index); }
    virtual void setTileSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) = 0;
    virtual void setTileSamplerState(NVXSamplerState* sampler, uint64_t index) {
        setTileSamplerStates({&sampler, 1}, index);
    }
    virtual void setTileSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                                      std::span<const float> lodMaxClamps, uint64_t firstIndex) = 0;
    virtual void setTileSamplerState(NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp, uint64_t index) {
        setTileSamplerStates({&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1}, index);
    }

    // Patches, for a pipeline whose vertex function is a post-tessellation one. The factor buffer may be null.
    virtual void setTessellationFactorBuffer(NVXBuffer*, uint64_t offset, uint64_t instanceStride) = 0;
    virtual void setTessellationFactorScale(float) = 0;
    // Patch indices may be null.
    virtual void drawPatches(uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount,
                             NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset, uint64_t instanceCount,
                             uint64_t baseInstance) = 0;
    virtual void drawPatches(uint64_t controlPointsPerPatch, NVXBuffer* patchIndexBuffer,
                             uint64_t patchIndexBufferOffset, NVXBuffer* indirectBuffer,
                             uint64_t indirectBufferOffset) = 0;
    virtual void drawIndexedPatches(uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount,
                                    NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                                    NVXBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset,
                                    uint64_t instanceCount, uint64_t baseInstance) = 0;
    virtual void drawIndexedPatches(uint64_t controlPointsPerPatch, NVXBuffer* patchIndexBuffer,
                                    uint64_t patchIndexBufferOffset, NVXBuffer* controlPointIndexBuffer,
                                    uint64_t controlPointIndexBufferOffset, NVXBuffer* indirectBuffer,
                                    uint64_t indirectBufferOffset) = 0;

    // Tile memory holds something that no store keeps.
    virtual bool isMemorylessRender() const = 0;

    // Ray tracing in the render stages, on devices that emulate it; elsewhere these do nothing. The object and mesh
    // stages take intersection function tables only.
    virtual void setVertexAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) = 0;
    virtual void setFragmentAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) = 0;
    virtual void setTileAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) = 0;
    virtual void setObjectAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) = 0;
    virtual void setMeshAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) = 0;
    virtual void setVertexIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setFragmentIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setTileIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setObjectIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setMeshIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setVertexIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const> tables,
                                                     uint64_t first) {
        for (NVXIntersectionFunctionTable* table : tables) setVertexIntersectionFunctionTable(table, first++);
    }
    virtual void setFragmentIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const> tables,
                                                       uint64_t first) {
        for (NVXIntersectionFunctionTable* table : tables) setFragmentIntersectionFunctionTable(table, first++);
    }
    virtual void setTileIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const> tables,
                                                   uint64_t first) {
        for (NVXIntersectionFunctionTable* table : tables) setTileIntersectionFunctionTable(table, first++);
    }
    virtual void setObjectIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const> tables,
                                                     uint64_t first) {
        for (NVXIntersectionFunctionTable* table : tables) setObjectIntersectionFunctionTable(table, first++);
    }
    virtual void setMeshIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const> tables,
                                                   uint64_t first) {
        for (NVXIntersectionFunctionTable* table : tables) setMeshIntersectionFunctionTable(table, first++);
    }
    virtual void setVertexVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const> tables, uint64_t first) {
        for (NVXVisibleFunctionTable* table : tables) setVertexVisibleFunctionTable(table, first++);
    }
    virtual void setFragmentVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const> tables, uint64_t first) {
        for (NVXVisibleFunctionTable* table : tables) setFragmentVisibleFunctionTable(table, first++);
    }
    virtual void setTileVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const> tables, uint64_t first) {
        for (NVXVisibleFunctionTable* table : tables) setTileVisibleFunctionTable(table, first++);
    }
    virtual void setObjectVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const> tables, uint64_t first) {
        for (NVXVisibleFunctionTable* table : tables) setObjectVisibleFunctionTable(table, first++);
    }
    virtual void setMeshVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const> tables, uint64_t first) {
        for (NVXVisibleFunctionTable* table : tables) setMeshVisibleFunctionTable(table, first++);
    }

    // The rest is for system frameworks and tools.
    virtual void insertSplit() = 0;
    virtual void addSplitHandler(SplitHandler) = 0;
    // A raw address at the tools' driver slot of each named stage, from index 0 on.
    virtual void setToolsDispatchBufferSPI(NVXGPUAddress, uint32_t index, NVXRenderStages) = 0;
};

// One render pass, encoded by several threads through an encoder each. Sub-encoders are made one after another, in
// the order of their part of the pass, and must all have ended before this one ends.
class NVXParallelRenderCommandEncoder : public NVXCommandEncoder {
public:
    virtual Ref<NVXRenderCommandEncoder> renderCommandEncoder() = 0;
    // For profilers: its draws write what they ran into the ring.
    virtual Ref<NVXRenderCommandEncoder> sampledRenderCommandEncoderWithProgramInfoBuffer(NVXProgramInfoBuffer) = 0;

    // Stores that the pass left open. Colour indices above 7 are ignored.
    virtual void setColorStoreAction(NVXStoreAction, uint64_t colorAttachmentIndex) = 0;
    virtual void setDepthStoreAction(NVXStoreAction) = 0;
    virtual void setStencilStoreAction(NVXStoreAction) = 0;
    virtual bool isMemorylessRender() const = 0;

    virtual bool separateCommits() const = 0;
    virtual void setSeparateCommits(bool) = 0;
    // Kept for tools; they do nothing here.
    virtual void filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t filterIndex) = 0;
    virtual void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) = 0;
    virtual bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t startIndex,
                                                       uint64_t endIndex) = 0;
    virtual bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t vertexStartIndex,
                                                       uint64_t vertexEndIndex, uint64_t fragmentStartIndex,
                                                       uint64_t fragmentEndIndex) = 0;
};

// Which colour attachment of the pass each colour output of the fragment function writes.
class NVXLogicalToPhysicalColorAttachmentMap : public NVXObject {
public:
    void setPhysicalIndex(uint64_t physical, uint64_t logical) {
        if (logical < kNVXMaxColorAttachments) _physical[logical] = static_cast<uint8_t>(physical);
    }
    uint64_t getPhysicalIndexForLogicalIndex(uint64_t logical) const {
        return logical < kNVXMaxColorAttachments ? _physical[logical] : logical;
    }
    void reset() {
        for (uint8_t index = 0; index < kNVXMaxColorAttachments; ++index) _physical[index] = index;
    }

private:
    std::array<uint8_t, kNVXMaxColorAttachments> _physical{0, 1, 2, 3, 4, 5, 6, 7};
};

// The fourth generation's render encoder. Stages take their bindings from argument tables, and a pass may suspend in
// one command buffer and resume in the next of the same commit.
class NVX4RenderCommandEncoder : public NVX4CommandEncoder {
public:
    virtual void setRenderPipelineState(NVXRenderPipelineState*) = 0;
    // Each draw takes the bindings that the tables have then.
    virtual void setArgumentTable(NVX4ArgumentTable*, NVXRenderStages) = 0;

    virtual void setViewports(std::span<const NVXViewport>) = 0;
    void setViewport(const NVXViewport& viewport) { setViewports({&viewport, 1}); }
    virtual void setScissorRects(std::span<const NVXScissorRect>) = 0;
    void setScissorRect(const NVXScissorRect& rect) { setScissorRects({&rect, 1}); }
    virtual void setFrontFacingWinding(NVXWinding) = 0;
    virtual void setCullMode(NVXCullMode) = 0;
    virtual void setDepthClipMode(NVXDepthClipMode) = 0;
    virtual void setDepthBias(float depthBias, float slopeScale, float clamp) = 0;
    virtual void setTriangleFillMode(NVXTriangleFillMode) = 0;
    virtual void setLineWidth(float) = 0;
    virtual void setBlendColor(float red, float green, float blue, float alpha) = 0;
    virtual void setDepthStencilState(NVXDepthStencilState*) = 0;
    virtual void setStencilReferenceValues(uint32_t front, uint32_t back) = 0;
    void setStencilReferenceValue(uint32_t value) { setStencilReferenceValues(value, value); }
    virtual void setVisibilityResultMode(NVXVisibilityResultMode, uint64_t offset) = 0;
    // Mode 1 takes the value as a mask of views (its low 16 bits); any other mode as a count of views.
    virtual void setVertexAmplificationMode(uint64_t mode, uint64_t value) = 0;
    // Null mappings leave every view at offset 0. At most eight views are mapped.
    virtual void setVertexAmplificationCount(uint64_t count, const NVXVertexAmplificationViewMapping* viewMappings) = 0;
    // Null maps each output to the attachment of its own index.
    virtual void setColorAttachmentMap(NVXLogicalToPhysicalColorAttachmentMap*) = 0;
    // Kept for old callers; they leave the pass as it is.
    void setDepthTestMinBound(float /*minBound*/, float /*maxBound*/) {}
    void setCommandDataCorruptModeSPI(uint64_t /*mode*/) {}

    // Stores that the pass descriptor left open. There are no resolve textures in this generation.
    virtual void setColorStoreAction(NVXStoreAction, uint64_t colorAttachmentIndex) = 0;
    virtual void setDepthStoreAction(NVXStoreAction) = 0;
    virtual void setStencilStoreAction(NVXStoreAction) = 0;
    // Tile memory holds something that no store keeps.
    virtual bool isMemorylessRender() const = 0;

    virtual void drawPrimitives(NVXPrimitiveType, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                                uint64_t baseInstance) = 0;
    void drawPrimitives(NVXPrimitiveType type, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount) {
        drawPrimitives(type, vertexStart, vertexCount, instanceCount, 0);
    }
    void drawPrimitives(NVXPrimitiveType type, uint64_t vertexStart, uint64_t vertexCount) {
        drawPrimitives(type, vertexStart, vertexCount, 1, 0);
    }
    // The indices are read from `indexBuffer` on, within `indexBufferLength` bytes.
    virtual void drawIndexedPrimitives(NVXPrimitiveType, uint64_t indexCount, NVXIndexType, NVXGPUAddress indexBuffer,
                                       uint64_t indexBufferLength, uint64_t instanceCount, int64_t baseVertex,
                                       uint64_t baseInstance) = 0;
    void drawIndexedPrimitives(NVXPrimitiveType type, uint64_t indexCount, NVXIndexType indexType,
                               NVXGPUAddress indexBuffer, uint64_t indexBufferLength, uint64_t instanceCount = 1) {
        drawIndexedPrimitives(type, indexCount, indexType, indexBuffer, indexBufferLength, instanceCount, 0, 0);
    }
    // The arguments are NVXDrawPrimitivesIndirectArguments and NVXDrawIndexedPrimitivesIndirectArguments.
    virtual void drawPrimitives(NVXPrimitiveType, NVXGPUAddress indirectBuffer) = 0;
    virtual void drawIndexedPrimitives(NVXPrimitiveType, NVXIndexType, NVXGPUAddress indexBuffer,
                                       uint64_t indexBufferLength, NVXGPUAddress indirectBuffer) = 0;
    // Mesh draws. Without a mesh pipeline bound they draw nothing. The indirect arguments are
    // NVXDispatchThreadgroupsIndirectArguments.
    virtual void drawMeshThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerObjectThreadgroup,
                                      NVXSize threadsPerMeshThreadgroup) = 0;
    virtual void drawMeshThreads(NVXSize threadsPerGrid, NVXSize threadsPerObjectThreadgroup,
                                 NVXSize threadsPerMeshThreadgroup) = 0;
    virtual void drawMeshThreadgroupsWithIndirectBuffer(NVXGPUAddress indirectBuffer,
                                                        NVXSize threadsPerObjectThreadgroup,
                                                        NVXSize threadsPerMeshThreadgroup) = 0;

    // Runs the render commands of an indirect command buffer with this encoder's state: those of `range`, or those of
    // the range that the GPU reads at `indirectRangeBuffer` (NVXIndirectCommandBufferExecutionRange).
    virtual void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange range) = 0;
    virtual void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXGPUAddress indirectRangeBuffer) = 0;

    // Tile dispatches run the bound tile pipeline over the tiles of the pass, with threads per tile, taking the
    // bindings of the tile stage's argument table; a region is in screen pixels. Without an index they run for every
    // layer.
    virtual uint64_t tileWidth() const = 0;
    virtual uint64_t tileHeight() const = 0;
    virtual void dispatchThreadsPerTile(NVXSize threadsPerTile) = 0;
    virtual void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&) = 0;
    virtual void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&, uint64_t renderTargetArrayIndex) = 0;
    // The length is the pipeline's to know; the offset counts from the start of tile memory.
    virtual void setThreadgroupMemoryLength(uint64_t length, uint64_t offset, uint64_t index) = 0;
    // The threadgroup memory of the object stage's threadgroups, by argument index.
    virtual void setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index) = 0;

    // Timestamps are taken before the pass's work or after it, whichever the encoder has reached.
    virtual void writeTimestampWithGranularity(NVX4TimestampGranularity, NVXRenderStages, NVX4CounterHeap*,
                                               uint64_t index) = 0;

    // The rest is for system frameworks and tools.
    virtual void setToolsDispatchBufferSPI(NVXGPUAddress, uint32_t index, NVXRenderStages) = 0;
    virtual bool isMergeable() const = 0;
    virtual void filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t filterIndex) = 0;
    virtual bool commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) = 0;
    virtual uint32_t commandBatchIdOffset() const = 0;
    virtual void insertSplit() = 0;
};

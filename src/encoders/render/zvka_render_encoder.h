// The render encoder that the classic API hands to applications.
#pragma once

#include <memory>

#include "command/zvka_encoder_factories.h"
#include "command/zvka_parked_encoders.h"
#include "device/core/zvka_pooled_allocator.h"
#include "encoders/render/zvka_render_context.h"
#include "encoders/render/zvka_render_encoder_front.h"

namespace ZVK {

// Records the draws, bindings and barriers of one render pass on behalf of the application,
// through a front template that is given both the parkable base and the encoder class itself. A
// successful `initWithCommandBuffer` has to come first; the calls that follow work on the render
// context held in `_impl`. Ending takes two steps: `endEncoding` closes the encoder to the
// application while the pass may stay open in `_parkedImpl`, and `deferredEndEncoding` finishes it
// later. `context()` and `heldContext()` tell these two states apart, so code that runs between
// the steps has to pick the right one.
struct RenderEncoderBlock;

// It owns its framebuffer unless it is one of a parallel encoder's, and its context until its real end: the command
// buffer parks it in `endEncoding`, and ends it when the next pass is known or nothing follows. Calls after
// `endEncoding` do nothing.
class ZVKW9XFamilyRenderContext : public RenderEncoderFront<ParkableRenderEncoder, ZVKW9XFamilyRenderContext> {
public:
    // The two context blocks are of a type that is only forward-declared in this header, so the
    // body belongs in a source file that sees the full definition.
    ~ZVKW9XFamilyRenderContext() override;

    // False when the pass has no size, no tile holds its attachments, or there is no memory.
    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, const NVXRenderPassDescriptor&, SubRenderPass);

    // The first of the two ending steps. From here on `context()` gives null, while
    // `heldContext()` still finds the pass for as long as it is held open, so later work on the
    // pass must go through the latter.
    void endEncoding() override;
    // The second ending step, made by the holder of the parked pass and not by the application.
    // The next pass comes as a pointer because there may be none, so null has to be handled as
    // "nothing follows".
    void deferredEndEncoding(const NVXRenderPassDescriptor* nextPass) override;
    // First declared virtual at this level and not an override, so a derived encoder can replace
    // how the context is torn down.
    virtual void destroyImpl();
    // Released while still open: no command end is written for what it had begun.
    void abandonOpenCommand();

    // Each form of a setter, of one slot or of a range, is taken here: a refused index is said under the one called.
    void setVertexBytes(const void* bytes, uint64_t length, uint64_t attributeStride, uint64_t index) override;
    // The vertex setters for bytes, buffers and offsets carry an attribute stride, which their
    // fragment, tile, object and mesh counterparts lack. Offset, stride and index share one
    // integer type, so arguments in the wrong order still compile.
    void setVertexBuffer(NVXBuffer*, uint64_t offset, uint64_t attributeStride, uint64_t index) override;
    // The spans are read side by side: entry i of each belongs to slot `firstIndex` + i. With
    // `firstIndex` 2 and three buffers, slots 2, 3 and 4 are set. The types don't tie the three
    // lengths together, so the caller must keep them equal.
    void setVertexBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                          std::span<const uint64_t> attributeStrides, uint64_t firstIndex) override;
    // Names no buffer: it moves the offset within whatever is already bound at the index, so a
    // binding has to come before it.
    void setVertexBufferOffset(uint64_t offset, uint64_t attributeStride, uint64_t index) override;
    // Function tables are addressed by buffer index, so they compete with plain buffers for the
    // same slots of a stage; they have no numbering of their own.
    void setVertexVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) override;
    void setVertexVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const>, uint64_t first) override;
    void setVertexTextures(std::span<NVXTexture* const>, uint64_t firstIndex) override;
    void setVertexTexture(NVXTexture*, uint64_t index) override;
    void setVertexSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) override;
    // The clamps run parallel to the samplers, one minimum and one maximum for each, and replace
    // the level-of-detail range the sampler state was made with for this binding.
    void setVertexSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                                std::span<const float> lodMaxClamps, uint64_t firstIndex) override;
    void setVertexSamplerState(NVXSamplerState*, uint64_t index) override;
    void setVertexSamplerState(NVXSamplerState*, float lodMinClamp, float lodMaxClamp, uint64_t index) override;
    void setFragmentBytes(const void* bytes, uint64_t length, uint64_t index) override;
    void setFragmentBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                            uint64_t firstIndex) override;
    void setFragmentBuffer(NVXBuffer*, uint64_t offset, uint64_t index) override;
    void setFragmentBufferOffset(uint64_t offset, uint64_t index) override;
    void setFragmentVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) override;
    void setFragmentVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const>, uint64_t first) override;
    void setFragmentTextures(std::span<NVXTexture* const>, uint64_t firstIndex) override;
    void setFragmentTexture(NVXTexture*, uint64_t index) override;
    // Sets a texture and a sampler in one call, each under its own index, since textures and
    // samplers are numbered separately: texture 4 may go with sampler 0.
    void setFragmentTexture(NVXTexture*, uint64_t textureIndex, NVXSamplerState*, uint64_t samplerIndex) override;
    void setFragmentSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) override;
    void setFragmentSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                                  std::span<const float> lodMaxClamps, uint64_t firstIndex) override;
    void setFragmentSamplerState(NVXSamplerState*, uint64_t index) override;
    void setFragmentSamplerState(NVXSamplerState*, float lodMinClamp, float lodMaxClamp, uint64_t index) override;

    // The four counts have the same type, so a swapped pair compiles. A `vertexStart` of 3 with a
    // `vertexCount` of 6 draws vertices 3 to 8.
    void drawPrimitives(NVXPrimitiveType, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                        uint64_t baseInstance) override;
    // `baseVertex` is signed, unlike the other numbers, because it is added to each index read and
    // may lower it: index 10 with a base of -4 fetches vertex 6. The index buffer offset is in
    // bytes, so starting at the seventh 16-bit index means an offset of 12.
    void drawIndexedPrimitives(NVXPrimitiveType, uint64_t indexCount, NVXIndexType, NVXBuffer* indexBuffer,
                               uint64_t indexBufferOffset, uint64_t instanceCount, int64_t baseVertex,
                               uint64_t baseInstance) override;
    // The vertex and instance counts are read from the indirect buffer when the GPU runs the draw,
    // so they can't be checked here as the direct form's arguments can.
    void drawPrimitivesIndirectBuffer(NVXPrimitiveType, NVXBuffer* indirectBuffer,
                                      uint64_t indirectBufferOffset) override;
    // Overloads the direct indexed draw. The index type comes second here, where the direct form
    // has its index count, and two buffers follow, each with its own offset: the indices first,
    // then the draw arguments.
    void drawIndexedPrimitives(NVXPrimitiveType, NVXIndexType, NVXBuffer* indexBuffer, uint64_t indexBufferOffset,
                               NVXBuffer* indirectBuffer, uint64_t indirectBufferOffset) override;
    void setPointSize(float) override;
    void setAlphaTestReferenceValue(float) override;
    void setViewportTransformEnabled(bool) override;
    void setProvokingVertexMode(uint64_t) override;
    void setPrimitiveRestartEnabled(bool enabled, uint32_t index) override;
    void setColorResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level,
                                uint64_t colorAttachmentIndex) override;
    // `yInvert` sits before the attachment index, not at the end as in the depth and stencil
    // forms. A bool and an integer convert to each other silently, so only the number of
    // arguments, six against five, keeps this form apart from the one above.
    void setColorResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level, bool yInvert,
                                uint64_t colorAttachmentIndex) override;
    void setDepthResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level) override;
    // Here the flip is the last argument. Leaving it out is no error: the call then goes to the
    // four-argument overload.
    void setDepthResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level,
                                bool yInvert) override;
    void setStencilResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level) override;
    void setStencilResolveTexture(NVXTexture*, uint64_t slice, uint64_t depthPlane, uint64_t level,
                                  bool yInvert) override;
    void setDepthCleared() override;
    void setStencilCleared() override;
    void textureBarrier() override;
    // `after` names the stages whose earlier work must finish, `before` the stages that have to
    // wait for it. Both have the same type, so swapping them compiles and orders the wrong work.
    void memoryBarrierWithScope(NVXBarrierScope, NVXRenderStages after, NVXRenderStages before) override;
    void memoryBarrierWithResources(std::span<NVXResource* const>, NVXRenderStages after,
                                    NVXRenderStages before) override;
    // Takes the general stage type and not the render one, because the work it waits for was put
    // on the queue earlier and may come from other kinds of encoder, such as compute.
    void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) override;
    using RenderEncoderFront::dispatchThreadsPerTile;
    // Overriding one overload hides the inherited ones of the same name; the using-declaration
    // keeps the front's other forms callable on this class. Removing it would break callers that
    // use them.
    void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXTileCondition&) override;
    void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&, uint64_t renderTargetArrayIndex,
                                const NVXTileCondition&) override;
    // Has nothing to reset here: both tile dispatches above take their condition as an argument.
    void resetTileCondition() override {}
    // The fence is signalled once the given stages of this pass are done. `waitForFence` is the
    // other half and names the stages that are held back until then.
    void updateFence(NVXFence*, NVXRenderStages afterStages) override;
    void waitForFence(NVXFence*, NVXRenderStages beforeStages) override;
    void useResources(std::span<NVXResource* const>, NVXResourceUsage, NVXRenderStages) override;
    void useResources(std::span<NVXResource* const>, NVXResourceUsage) override;
    void useHeaps(std::span<NVXHeap* const>, NVXRenderStages) override;
    void useHeaps(std::span<NVXHeap* const>) override;
    void useResidencySets(std::span<NVXResidencySet* const>) override;
    // The range is given by the CPU and counts commands: location 4 with length 3 runs commands 4,
    // 5 and 6. The overload below takes the range from a buffer instead, at the given offset.
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange range) override;
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXBuffer* indirectRangeBuffer, uint64_t offset) override;
    void sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t sampleIndex, bool withBarrier) override;
    // Answers with a bool, unlike the void setters around it, so the caller can learn whether the
    // locations were taken.
    bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t startIndex, uint64_t endIndex,
                                               bool dm) override;
    // Gives the vertex and fragment stages a start and end index each, where the form above has
    // one pair for both.
    bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t vertexStartIndex,
                                               uint64_t vertexEndIndex, uint64_t fragmentStartIndex,
                                               uint64_t fragmentEndIndex) override;
    using RenderEncoderFront::drawMeshThreadgroups;
    void drawMeshThreadgroups(NVXSize) override {}
    // Without a mesh pipeline bound since the encoder began, it draws nothing.
    void drawMeshThreadgroupsWithIndirectBuffer(NVXBuffer*, uint64_t offset, NVXSize objectThreadgroup,
                                                NVXSize meshThreadgroup) override;
    // The object stage runs ahead of the mesh stage and has its own bindings, so data that both
    // need must be set once here and once through the mesh setters.
    void setObjectBytes(const void* bytes, uint64_t length, uint64_t index) override;
    void setObjectBuffer(NVXBuffer*, uint64_t offset, uint64_t index) override;
    void setObjectBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets, uint64_t firstIndex) override;
    void setObjectBufferOffset(uint64_t offset, uint64_t index) override;
    void setObjectVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) override;
    void setObjectVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const>, uint64_t first) override;
    void setObjectTextures(std::span<NVXTexture* const>, uint64_t firstIndex) override;
    void setObjectTexture(NVXTexture*, uint64_t index) override;
    void setObjectSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) override;
    void setObjectSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                                std::span<const float> lodMaxClamps, uint64_t firstIndex) override;
    void setObjectSamplerState(NVXSamplerState*, uint64_t index) override;
    void setObjectSamplerState(NVXSamplerState*, float lodMinClamp, float lodMaxClamp, uint64_t index) override;
    // Reserves memory by length and passes no contents: the object threadgroups share it while
    // they run.
    void setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index) override;
    void setMeshBytes(const void* bytes, uint64_t length, uint64_t index) override;
    void setMeshBuffer(NVXBuffer*, uint64_t offset, uint64_t index) override;
    void setMeshBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets, uint64_t firstIndex) override;
    void setMeshBufferOffset(uint64_t offset, uint64_t index) override;
    void setMeshVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) override;
    void setMeshVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const>, uint64_t first) override;
    void setMeshTextures(std::span<NVXTexture* const>, uint64_t firstIndex) override;
    void setMeshTexture(NVXTexture*, uint64_t index) override;
    void setMeshSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) override;
    void setMeshSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                              std::span<const float> lodMaxClamps, uint64_t firstIndex) override;
    void setMeshSamplerState(NVXSamplerState*, uint64_t index) override;
    void setMeshSamplerState(NVXSamplerState*, float lodMinClamp, float lodMaxClamp, uint64_t index) override;
    // Tile bindings serve the tile dispatches, not the draws, and are a set apart from the
    // fragment bindings even at equal indices.
    void setTileVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) override;
    void setTileVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const>, uint64_t first) override;
    void setTileBytes(const void* bytes, uint64_t length, uint64_t index) override;
    void setTileBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets, uint64_t firstIndex) override;
    void setTileBuffer(NVXBuffer*, uint64_t offset, uint64_t index) override;
    void setTileBufferOffset(uint64_t offset, uint64_t index) override;
    void setTileTextures(std::span<NVXTexture* const>, uint64_t firstIndex) override;
    void setTileTexture(NVXTexture*, uint64_t index) override;
    void setTileSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) override;
    void setTileSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                              std::span<const float> lodMaxClamps, uint64_t firstIndex) override;
    void setTileSamplerState(NVXSamplerState*, uint64_t index) override;
    void setTileSamplerState(NVXSamplerState*, float lodMinClamp, float lodMaxClamp, uint64_t index) override;
    // Sets state that later patch draws read, so it has to be called before them. The draws
    // themselves have no argument for the factors.
    void setTessellationFactorBuffer(NVXBuffer*, uint64_t offset, uint64_t instanceStride) override;
    void setTessellationFactorScale(float) override;
    // Has no control point index buffer to give `encodePatches`, which is how that shared path can
    // tell it from an indexed patch draw.
    void drawPatches(uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount,
                     NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset, uint64_t instanceCount,
                     uint64_t baseInstance) override;
    // Patch and instance counts come from the indirect buffer, so only the control points per
    // patch are known at the time of the call.
    void drawPatches(uint64_t controlPointsPerPatch, NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                     NVXBuffer* indirectBuffer, uint64_t indirectBufferOffset) override;
    // Two index buffers with different jobs: `patchIndexBuffer` picks which patches are drawn,
    // `controlPointIndexBuffer` picks the control points that make up a patch. Both are plain
    // buffer pointers with an offset, so swapping the pairs compiles.
    void drawIndexedPatches(uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount,
                            NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
                            NVXBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset,
                            uint64_t instanceCount, uint64_t baseInstance) override;
    void drawIndexedPatches(uint64_t controlPointsPerPatch, NVXBuffer* patchIndexBuffer,
                            uint64_t patchIndexBufferOffset, NVXBuffer* controlPointIndexBuffer,
                            uint64_t controlPointIndexBufferOffset, NVXBuffer* indirectBuffer,
                            uint64_t indirectBufferOffset) override;
    // Like the function tables, an acceleration structure takes a buffer slot: one set at index 3
    // stands where a buffer at index 3 would be.
    void setVertexAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) override;
    void setFragmentAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) override;
    void setTileAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) override;
    void setObjectAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) override;
    void setMeshAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) override;
    void setVertexIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) override;
    void setFragmentIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) override;
    void setTileIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) override;
    void setObjectIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) override;
    void setMeshIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) override;
    void setVertexIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const>, uint64_t first) override;
    void setFragmentIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const>, uint64_t first) override;
    void setTileIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const>, uint64_t first) override;
    void setObjectIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const>, uint64_t first) override;
    void setMeshIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const>, uint64_t first) override;
    void addSplitHandler(SplitHandler) override;
    void setToolsDispatchBufferSPI(NVXGPUAddress, uint32_t index, NVXRenderStages) override;

    // Null once the application has ended the encoder.
    RenderContext* context() const;
    // The same, and also while the command buffer or the parallel encoder holds the ended encoder's pass open.
    RenderContext* heldContext() const;
    // Gives the same field as `commandBatchIdOffset`, so a change to how the offset is kept shows
    // through both.
    uint32_t userDrawTokenOffset() const { return _userDrawTokenOffset; }
    uint32_t commandBatchIdOffset() const override { return _userDrawTokenOffset; }

private:
    // Static, as it needs nothing from the encoder. It takes the buffer by reference while the
    // indexed draws receive a pointer, so null must be ruled out before the call.
    static RenderContext::IndexBuffer indicesOf(NVXIndexType, NVXBuffer&, uint64_t offset);
    // Every patch draw, under the name of the application's call.
    void encodePatches(std::string_view call, uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount,
                       NVXBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset, NVXBuffer* controlPointIndexBuffer,
                       uint64_t controlPointIndexBufferOffset, uint64_t instanceCount, uint64_t baseInstance);
    // The indirect counterpart: one buffer and offset stand in for the patch start, patch count,
    // instance count and base instance of the overload above.
    void encodePatches(std::string_view call, uint64_t controlPointsPerPatch, NVXBuffer* patchIndexBuffer,
                       uint64_t patchIndexBufferOffset, NVXBuffer* controlPointIndexBuffer,
                       uint64_t controlPointIndexBufferOffset, NVXBuffer* indirectBuffer,
                       uint64_t indirectBufferOffset);
    bool fail();
    // Takes the same optional descriptor as `deferredEndEncoding`, and must cope with null for the
    // same reason. Stores left open can be settled only while the pass is still held, so this
    // belongs before its real end.
    void decideOpenStores(const NVXRenderPassDescriptor* nextPass);

    // Null until `initWithCommandBuffer` has run. As a plain pointer it keeps nothing alive, so
    // the command buffer has to outlast each use made of it here.
    ZVKW9XFamilyCommandBuffer* _commandBuffer = nullptr;  // it does not own it
    // Both blocks come from the device's pools.
    PooledPtr<Framebuffer> _framebuffer;
    // Members are destroyed in reverse order of declaration, so both context blocks go before the
    // framebuffer that their pass draws into. Keep the framebuffer declared first.
    PooledPtr<RenderEncoderBlock> _impl;
    // The context of an encoder whose pass its command buffer or parallel encoder holds open after the application
    // ended it.
    PooledPtr<RenderEncoderBlock> _parkedImpl;
    uint32_t _userDrawTokenOffset = 0;
    // False is the ordinary case, in which the encoder owns its framebuffer. For one of a parallel
    // encoder's the framebuffer belongs elsewhere, so code that ends or destroys the encoder must
    // not take `_framebuffer` for granted.
    bool _isParallelSubEncoder = false;
};

}  // namespace ZVK

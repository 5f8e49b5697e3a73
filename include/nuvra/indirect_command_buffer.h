#pragma once

#include <nuvra/render_state.h>
#include <nuvra/resource.h>

class NVXBuffer;
class NVXComputePipelineState;
class NVXDepthStencilState;
class NVXRenderPipelineState;
enum class NVXRenderStages : uint64_t;

enum class NVXIndirectCommandType : uint64_t {
    None = 0,
    Draw = 0x1,
    DrawIndexed = 0x2,
    DrawPatches = 0x4,
    DrawIndexedPatches = 0x8,
    ConcurrentDispatch = 0x20,
    ConcurrentDispatchThreads = 0x40,
    DrawMeshThreadgroups = 0x80,
    DrawMeshThreads = 0x100,
};
NVX_FLAGS(NVXIndirectCommandType);

// A buffer that may hold a dispatch is a compute buffer; any other holds draws.
struct NVXIndirectCommandBufferDescriptor {
    NVXIndirectCommandType commandTypes = NVXIndirectCommandType::None;
    bool inheritPipelineState = false;
    bool inheritBuffers = false;
    bool supportDynamicAttributeStride = false;
    bool supportRayTracing = false;
    // Render commands cannot set these states: a command that does not inherit one keeps the hardware's default.
    bool inheritDepthStencilState = true;
    bool inheritDepthBias = true;
    bool inheritDepthTestBounds = true;
    bool inheritDepthClipMode = true;
    bool inheritCullMode = true;
    bool inheritStencilReferenceValues = true;
    bool inheritFrontFacingWinding = true;
    bool inheritTriangleFillMode = true;
    bool inheritBlendColor = true;
    bool inheritScissorRects = true;
    bool inheritViewports = true;
    uint64_t maxScissorRectCount = 16;
    uint64_t maxViewportCount = 16;
    // Up to 31 each. Ignored when the buffer inherits its buffers.
    uint64_t maxVertexBufferBindCount = 0;
    uint64_t maxFragmentBufferBindCount = 0;
    uint64_t maxKernelBufferBindCount = 0;
    uint64_t maxObjectBufferBindCount = 0;
    uint64_t maxMeshBufferBindCount = 0;
    // Non-zero: the index that argument buffers use to name it, reserved beforehand.
    uint64_t resourceIndex = 0;
};

struct NVXDrawArguments {
    NVXPrimitiveType primitiveType = NVXPrimitiveType::Point;
    uint64_t vertexStart = 0, vertexCount = 0, instanceCount = 0, baseInstance = 0;
    bool operator==(const NVXDrawArguments&) const = default;
};

struct NVXDrawIndexedArguments {
    NVXPrimitiveType primitiveType = NVXPrimitiveType::Point;
    uint64_t indexCount = 0;
    int64_t indexType = 0;  // that of `NVXIndexType`, or -1 for none
    NVXGPUAddress indexBuffer = 0;
    uint64_t instanceCount = 0;
    int64_t baseVertex = 0;
    uint64_t baseInstance = 0;
    bool operator==(const NVXDrawIndexedArguments&) const = default;
};

struct NVXDrawPatchesArguments {
    uint64_t controlPointsPerPatch = 0, patchStart = 0, patchCount = 0;
    NVXGPUAddress patchIndexBuffer = 0;
    uint64_t patchIndexBufferOffset = 0;
    uint64_t instanceCount = 0, baseInstance = 0;
    NVXGPUAddress controlPointIndexBuffer = 0;  // of indexed patches only
    bool operator==(const NVXDrawPatchesArguments&) const = default;
};

struct NVXTessellationFactorArguments {
    NVXGPUAddress buffer = 0;
    uint64_t instanceStride = 0;
    float scale = 0;
    bool operator==(const NVXTessellationFactorArguments&) const = default;
};

struct NVXDrawMeshArguments {
    NVXSize grid, threadsPerObjectThreadgroup, threadsPerMeshThreadgroup;
    bool operator==(const NVXDrawMeshArguments&) const = default;
};

struct NVXDispatchArguments {
    NVXSize grid, threadsPerThreadgroup;
    bool operator==(const NVXDispatchArguments&) const = default;
};

// One command slot of a render buffer. It writes the buffer's memory directly; one thread at a time per command.
// The fixed-function states throw "APINotSupported": a command inherits them or keeps the defaults.
class NVXIndirectRenderCommand : public NVXObject {
public:
    virtual void setRenderPipelineState(const NVXRenderPipelineState*) = 0;
    virtual void setVertexBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) = 0;
    virtual void setVertexBuffer(const NVXBuffer*, uint64_t offset, uint64_t attributeStride, uint64_t index) = 0;
    virtual void setFragmentBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) = 0;
    virtual void setObjectBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) = 0;
    virtual void setMeshBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) = 0;
    void setVertexArguments(const NVXBuffer* buffer, uint64_t offset, uint64_t index) {
        setVertexBuffer(buffer, offset, index);
    }
    void setFragmentArguments(const NVXBuffer* buffer, uint64_t offset, uint64_t index) {
        setFragmentBuffer(buffer, offset, index);
    }
    virtual void setTileArguments(const NVXBuffer*, uint64_t offset, uint64_t index) = 0;
    virtual void setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index) = 0;
    virtual void setThreadgroupMemoryLength(uint64_t length, uint64_t offset, uint64_t index) = 0;
    virtual void setBarrier() = 0;
    virtual void clearBarrier() = 0;

    virtual void setDepthBias(float bias, float slopeScale, float clamp) = 0;
    virtual void setDepthTestMinBound(float min, float max) = 0;
    virtual void setScissorRects(const NVXScissorRect*, uint64_t count) = 0;
    virtual void setScissorRect(const NVXScissorRect&) = 0;
    virtual void setViewports(const NVXViewport*, uint64_t count) = 0;
    virtual void setViewport(const NVXViewport&) = 0;
    virtual void setDepthClipMode(NVXDepthClipMode) = 0;
    virtual void setCullMode(NVXCullMode) = 0;
    virtual void setStencilFrontReferenceValue(uint32_t front, uint32_t back) = 0;
    virtual void setStencilReferenceValue(uint32_t) = 0;
    virtual void setFrontFacingWinding(NVXWinding) = 0;
    virtual void setTriangleFillMode(NVXTriangleFillMode) = 0;
    virtual void setBlendColorRed(float red, float green, float blue, float alpha) = 0;
    virtual void setDepthStencilState(const NVXDepthStencilState*) = 0;

    virtual void drawPrimitives(NVXPrimitiveType, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                                uint64_t baseInstance) = 0;
    virtual void drawIndexedPrimitives(NVXPrimitiveType, uint64_t indexCount, NVXIndexType,
                                       const NVXBuffer* indexBuffer, uint64_t indexBufferOffset, uint64_t instanceCount,
                                       int64_t baseVertex, uint64_t baseInstance) = 0;
    struct PatchDraw {
        uint64_t controlPointsPerPatch = 0, patchStart = 0, patchCount = 0;
        const NVXBuffer* patchIndexBuffer = nullptr;
        uint64_t patchIndexBufferOffset = 0;
        const NVXBuffer* controlPointIndexBuffer = nullptr;  // indexed patches only
        uint64_t controlPointIndexBufferOffset = 0;
        uint64_t instanceCount = 1, baseInstance = 0;
        const NVXBuffer* tessellationFactorBuffer = nullptr;
        uint64_t tessellationFactorBufferOffset = 0, tessellationFactorBufferInstanceStride = 0;
        float tessellationFactorBufferScale = 1;
    };
    virtual void drawPatches(const PatchDraw&) = 0;
    virtual void drawIndexedPatches(const PatchDraw&) = 0;
    virtual void drawMeshThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerObjectThreadgroup,
                                      NVXSize threadsPerMeshThreadgroup) = 0;
    virtual void drawMeshThreads(NVXSize threadsPerGrid, NVXSize threadsPerObjectThreadgroup,
                                 NVXSize threadsPerMeshThreadgroup) = 0;
    virtual void reset() = 0;

    // What the buffer's memory holds for this command. 0 where the buffer has no such record.
    virtual NVXIndirectCommandType getCommandType() const = 0;
    virtual uint64_t getPipelineStateUniqueIdentifier() const = 0;
    virtual NVXRenderPipelineState* getPipelineState() const = 0;
    virtual NVXGPUAddress getVertexBufferAddressAtIndex(uint64_t) const = 0;
    virtual NVXGPUAddress getFragmentBufferAddressAtIndex(uint64_t) const = 0;
    virtual NVXGPUAddress getObjectBufferAddressAtIndex(uint64_t) const = 0;
    virtual NVXGPUAddress getMeshBufferAddressAtIndex(uint64_t) const = 0;
    NVXGPUAddress getVertexBufferAtIndex(uint64_t index) const { return getVertexBufferAddressAtIndex(index); }
    NVXGPUAddress getFragmentBufferAtIndex(uint64_t index) const { return getFragmentBufferAddressAtIndex(index); }
    // -1 for none.
    virtual int64_t getVertexAttributeStrideAtIndex(uint64_t) const = 0;
    virtual uint64_t getObjectThreadgroupMemoryLengthAtIndex(uint64_t) const = 0;
    virtual bool hasBarrier() const = 0;
    virtual NVXDrawArguments drawArguments() const = 0;
    virtual NVXDrawIndexedArguments drawIndexedArguments() const = 0;
    virtual NVXDrawPatchesArguments drawPatchesArguments() const = 0;
    virtual NVXDrawPatchesArguments drawIndexedPatchesArguments() const = 0;
    virtual NVXTessellationFactorArguments getTessellationFactorArguments() const = 0;
    virtual NVXDrawMeshArguments drawMeshThreadgroupsArguments() const = 0;
    virtual NVXDrawMeshArguments drawMeshThreadsArguments() const = 0;

    virtual void getDepthTestBounds() const = 0;
    virtual void getDepthStencilStateUniqueIdentifier() const = 0;
    virtual void getDepthBiasInfo() const = 0;
    virtual void getStencilReferenceValues() const = 0;
    virtual void getDepthClipMode() const = 0;
    virtual void getCullMode() const = 0;
    virtual void getFrontFacingWinding() const = 0;
    virtual void getTriangleFillMode() const = 0;
    virtual void getScissorRects() const = 0;
    virtual void getViewports() const = 0;
    virtual void getBlendColor() const = 0;

    // For tools: a 64-bit word of the driver's arguments of each stage in `stages`.
    virtual void setToolsDispatchBufferSPI(uint64_t value, uint64_t index, NVXRenderStages stages) = 0;
};

// One command slot of a compute buffer. It writes the buffer's memory directly; one thread at a time per command.
class NVXIndirectComputeCommand : public NVXObject {
public:
    virtual void setComputePipelineState(const NVXComputePipelineState*) = 0;
    virtual void setKernelBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) = 0;
    virtual void setKernelBuffer(const NVXBuffer*, uint64_t offset, uint64_t attributeStride, uint64_t index) = 0;
    virtual void concurrentDispatchThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerThreadgroup) = 0;
    virtual void concurrentDispatchThreads(NVXSize threadsPerGrid, NVXSize threadsPerThreadgroup) = 0;
    virtual void setThreadgroupMemoryLength(uint64_t length, uint64_t index) = 0;
    virtual void setImageblockWidth(uint64_t width, uint64_t height) = 0;
    virtual void setStageInRegion(NVXRegion) = 0;
    virtual void setBarrier() = 0;
    virtual void clearBarrier() = 0;
    virtual void reset() = 0;

    // What the buffer's memory holds for this command.
    virtual NVXIndirectCommandType getCommandType() const = 0;
    virtual uint64_t getPipelineStateUniqueIdentifier() const = 0;
    virtual NVXGPUAddress getKernelBufferAddressAtIndex(uint64_t) const = 0;
    NVXGPUAddress getKernelBufferAtIndex(uint64_t index) const { return getKernelBufferAddressAtIndex(index); }
    // -1 for none.
    virtual int64_t getKernelAttributeStrideAtIndex(uint64_t) const = 0;
    virtual NVXRegion getStageInRegion() const = 0;
    virtual bool hasBarrier() const = 0;
    virtual NVXSize getImageBlockSize() const = 0;
    virtual uint64_t getThreadgroupMemoryLengthAtIndex(uint64_t) const = 0;
    virtual NVXDispatchArguments dispatchThreadsArguments() const = 0;
    virtual NVXDispatchArguments dispatchThreadgroupsArguments() const = 0;

    // For tools: one of the 35 words of the command's driver arguments.
    virtual void setToolsDispatchBufferSPI(uint64_t value, uint64_t index) = 0;
};

// Draws or dispatches that are encoded once, by the CPU or the GPU, and executed from an encoder.
class NVXIndirectCommandBuffer : public NVXResource {
public:
    // What an argument buffer or table holds to name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }
    // The GPU address of its memory.
    virtual uint64_t uniqueIdentifier() const = 0;
    virtual uint64_t size() const = 0;  // in commands

    virtual Ref<NVXIndirectRenderCommand> indirectRenderCommandAtIndex(uint64_t) = 0;
    virtual Ref<NVXIndirectComputeCommand> indirectComputeCommandAtIndex(uint64_t) = 0;
    // Empties the commands.
    virtual void resetWithRange(NVXRange) = 0;
};

// Hands out the render commands of an indirect command buffer by index, as the buffer itself does.
class NVXIndirectRenderCommandEncoder : public NVXObject {
public:
    // Null for an index beyond the buffer, or when the buffer holds compute commands.
    virtual Ref<NVXIndirectRenderCommand> objectAtIndexedSubscript(uint64_t index) = 0;
    Ref<NVXIndirectRenderCommand> objectAtIndexSubscript(uint64_t index) { return objectAtIndexedSubscript(index); }
    Ref<NVXIndirectRenderCommand> operator[](uint64_t index) { return objectAtIndexedSubscript(index); }
};

// The compute counterpart. No device makes one.
class NVXIndirectComputeCommandEncoder : public NVXObject {
public:
    virtual Ref<NVXIndirectComputeCommand> objectAtIndexedSubscript(uint64_t index) = 0;
};

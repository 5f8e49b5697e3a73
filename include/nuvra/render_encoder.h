#pragma once

#include <nuvra/command_encoder.h>
#include <nuvra/render_state.h>
#include <nuvra/types.h>

#include <functional>

class NVXBuffer;
class NVXRenderPipelineState;

// What indirect draws read.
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

    // Tile memory holds something that no store keeps.
    virtual bool isMemorylessRender() const = 0;

    // The rest is for system frameworks and tools.
    virtual void insertSplit() = 0;
    virtual void addSplitHandler(SplitHandler) = 0;
};

// One render pass, encoded by several threads through an encoder each.
class NVXParallelRenderCommandEncoder : public NVXCommandEncoder {};

class NVX4RenderCommandEncoder : public NVX4CommandEncoder {};

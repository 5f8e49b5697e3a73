#pragma once

#include <nuvra/resource.h>

class NVXDebugInstrumentationData;

enum class NVXRenderStages : uint64_t { None = 0, Vertex = 1, Fragment = 2, Tile = 4, Object = 8, Mesh = 16 };
NVX_FLAGS(NVXRenderStages);

// Made from a render, mesh or tile pipeline descriptor.
class NVXRenderPipelineState : public NVXAllocation {
public:
    NVXAllocationType allocationType() const override { return NVXAllocationType::RenderPipeline; }

    // What an argument buffer or table holds to name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }

    // As the descriptor gave them; false or 0 for a pipeline of another kind.
    virtual bool supportIndirectCommandBuffers() const = 0;
    virtual bool threadgroupSizeMatchesTileSize() const = 0;
    virtual NVXSize requiredThreadsPerTileThreadgroup() const = 0;
    virtual NVXSize requiredThreadsPerObjectThreadgroup() const = 0;
    virtual NVXSize requiredThreadsPerMeshThreadgroup() const = 0;
    virtual uint64_t maxTotalThreadgroupsPerMeshGrid() const = 0;

    // Of one stage. Null unless the pipeline was made for shader validation.
    virtual Ref<NVXDebugInstrumentationData> debugInstrumentationData(NVXRenderStages) const = 0;
};

class NVXComputePipelineState : public NVXAllocation {
public:
    NVXAllocationType allocationType() const override { return NVXAllocationType::ComputePipeline; }

    // What an argument buffer or table holds to name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }

    // As the descriptor gave them.
    virtual bool supportIndirectCommandBuffers() const = 0;
    virtual NVXSize requiredThreadsPerThreadgroup() const = 0;

    // Null unless the pipeline was made for shader validation.
    virtual Ref<NVXDebugInstrumentationData> debugInstrumentationData() const = 0;
};

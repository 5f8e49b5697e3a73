#pragma once

#include <nuvra/resource.h>

// Made from a render, mesh or tile pipeline descriptor.
class NVXRenderPipelineState : public NVXAllocation {
public:
    NVXAllocationType allocationType() const override { return NVXAllocationType::RenderPipeline; }
};

class NVXComputePipelineState : public NVXAllocation {
public:
    NVXAllocationType allocationType() const override { return NVXAllocationType::ComputePipeline; }
};

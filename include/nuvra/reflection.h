// What the compiler says about a pipeline, for applications and tools. These objects only hold what they are given.
#pragma once

#include <nuvra/library.h>
#include <nuvra/pipeline_options.h>
#include <nuvra/value.h>

class NVX4FunctionDescriptor;

// One stage's reflection data, null for a stage that the pipeline lacks, and the libraries linked into it.
struct NVXStageReflection {
    Ref<NVXData> data;
    NVXDynamicLibraries dynamicLibraries;
};

class NVXPipelineReflection : public NVXObject {
public:
    Ref<NVXDevice> device;
    NVXPipelineOption options = NVXPipelineOption::None;
    uint64_t flags = 0;  // facts about the compiled stages, in the driver's own bits
    Ref<NVXDictionary> performanceStatistics;
    std::vector<uint64_t> constantSamplerBitmasks;
    std::vector<uint64_t> constantSamplerUniqueIdentifiers;
};

class NVXComputePipelineReflection final : public NVXPipelineReflection {
public:
    NVXStageReflection compute;
    Ref<NVXData> serializedStageInputDescriptor;
};

class NVXRenderPipelineReflection final : public NVXPipelineReflection {
public:
    NVXStageReflection vertex, object, mesh, fragment, tile;
    Ref<NVXData> serializedVertexDescriptor;
    NVXFunctionType tileFunctionType = NVXFunctionType::Kernel;
};

// One function's view of the reflection data of the stage that it is part of.
class NVXFunctionReflection final : public NVXObject {
public:
    Ref<NVX4FunctionDescriptor> functionDescriptor;
    Ref<NVXDevice> device;
    Ref<NVXData> data;
};

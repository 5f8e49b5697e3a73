#pragma once

#include <nuvra/types.h>

enum class NVXPipelineOption : uint64_t {
    None = 0,

    // What the reflection of a pipeline holds.
    BindingInfo = 0x1,
    BufferTypeInfo = 0x2,
    StageInputInfo = 0x10000,
    StageOutputInfo = 0x20000,
    FunctionInfo = 0x100000,
    ConstantSamplerInfo = 0x200000,
    ReflectionMask = 0x330003,
    // Tells the compiler that the application asked for none of the above.
    ReflectionNotRequested = 0x8000,

    FailOnBinaryArchiveMiss = 0x4,
    FailOnAnyCompile = uint64_t{1} << 34,

    PerformanceStatistics = 0x40000,
    CompileTimeStatistics = 0x400000,

    // Instrumentation for tools.
    PostVertexDump = 0x80000,
    PostMeshDump = uint64_t{1} << 33,
    ShaderValidation = 0x1000000,
    ResourcePatching = 0x40000000,
    ResourceUsage = 0x80000000,
};
NVX_FLAGS(NVXPipelineOption);

#pragma once

#include <nuvra/render_pipeline_descriptor.h>

#include "compiler/zvka_compile_options.h"
#include "compiler/zvka_framebuffer_compiler_config.h"
#include "compiler/zvka_stage_keys.h"

namespace ZVK {

// What the device's settings force upon a fragment function.
struct FragmentOverrides {
    _ZVCStatelessPSOOverride stateless = _ZVCStatelessPSOOverride::Off;
    _LateBoundRenderTargetOverride lateBound = _LateBoundRenderTargetOverride::Off;
    _ZVCPRIDAllocationStrategy pridStrategy = _ZVCPRIDAllocationStrategy::None;
};

// A render or mesh descriptor, as the object and mesh stages see it.
struct MeshStagesDescriptor {
    MeshStagesDescriptor(const NVXRenderPipelineDescriptor& descriptor) : raster(descriptor) {}
    MeshStagesDescriptor(const NVXMeshRenderPipelineDescriptor& descriptor)
        : raster(descriptor), payloadMemoryLength(descriptor.payloadMemoryLength) {}

    const NVXRasterPipelineDescriptor& raster;
    uint64_t payloadMemoryLength = 0;
};

// Builds the finished key of one stage of one pipeline request.
struct UserProgramKeyFactory {
    ComputeProgramKey CreateComputeProgramKey(const NVXComputePipelineDescriptor&) const;
    TileProgramKey CreateTileProgramKey(const NVXTileRenderPipelineDescriptor&) const;
    FragmentProgramKey CreateFragmentProgramKey(const NVXRasterPipelineDescriptor&, VertexProgramVaryings = {},
                                                const FragmentOverrides& = {}) const;
    VertexProgramKey CreateVertexProgramKey(const NVXRenderPipelineDescriptor&, FragmentProgramVaryings = {},
                                            bool hasPrimId = false) const;
    MeshProgramKey CreateMeshProgramKey(const MeshStagesDescriptor&, FragmentProgramVaryings = {},
                                        bool hasPrimId = false) const;
    ObjectProgramKey CreateObjectProgramKey(const MeshStagesDescriptor&, bool meshNeedsTGCounts,
                                            bool meshNeedsOSGridPosition) const;

    // The keys of the compiles that only find out what a function writes. They take nothing from the device.
    static VertexProgramKey CreateVertexAnalysisKey(const NVXRenderPipelineDescriptor&);
    MeshProgramKey CreateMeshAnalysisKey(const MeshStagesDescriptor&) const;

    DeviceKeyState device;
    NVXPipelineOption options = NVXPipelineOption::None;
    const NVXData* frameworkData = nullptr;  // the stage's; each key takes it only where it counts
    NVXDynamicLibraries dynamicLibraries;    // those that were loaded for the stage
};

}  // namespace ZVK

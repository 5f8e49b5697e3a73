// The render, mesh and tile pipeline states that applications hold.
#pragma once

#include <vector>

#include "device/core/zvka_pipeline_labels.h"
#include "pipelines/zvka_render_pipeline.h"
#include "runtime/guarded.h"
#include "runtime/pipeline_state.h"

class ZVKW9XFamilyRenderPipeline : public _NVXRenderPipelineState, public ZVK::LabelledPipeline {
public:
    // After the framework's initialiser the caller fills the core, and keeps the program object of each variant that
    // it installs.
    // Keeps the variants in a program object's cache alive for as long as this pipeline. A function's own slot may
    // hold something else (a function compiled for linking holds its dynamic library), so the stage's answer says
    // which object owns the variant.
    void keepProgram(Ref<NVXObject>);

    // For the encoders that record where each draw's code lies. It keeps this pipeline alive.
    Ref<ZVKW9XFamilyRenderPipeline> newPrivateClone();

    ZVK::RenderPipeline& impl() { return _impl; }
    static const ZVK::RenderPipeline& implOf(const NVXRenderPipelineState& pipeline) {
        return static_cast<const ZVKW9XFamilyRenderPipeline&>(pipeline)._impl;
    }

    uint64_t maxTotalThreadsPerThreadgroup() const override;
    uint64_t maxTotalThreadsPerObjectThreadgroup() const override;
    uint64_t maxTotalThreadsPerMeshThreadgroup() const override;
    uint64_t objectThreadExecutionWidth() const override { return kThreadExecutionWidth; }
    uint64_t meshThreadExecutionWidth() const override { return kThreadExecutionWidth; }
    uint64_t staticThreadgroupMemoryLength() const override { return 0; }
    uint64_t maxTileStorageLength() const override { return 0; }
    uint64_t imageblockSampleLength() const override;
    uint64_t imageblockMemoryLengthForDimensions(NVXSize) const override;
    uint64_t uniqueIdentifier() const override;
    uint64_t resourceIndex() const override { return _impl.resource_indirection_heap_allocation.index; }
    uint64_t allocatedSize() const override;

    NVXFunctionHandle* functionHandleWithFunction(const NVXFunction*, NVXRenderStages) const override;
    NVXFunctionHandle* functionHandleWithName(const std::string& name, NVXRenderStages) const override;
    NVXFunctionHandle* functionHandleWithBinaryFunction(const NVX4BinaryFunction*, NVXRenderStages) const override;
    Ref<NVXVisibleFunctionTable> newVisibleFunctionTableWithDescriptor(const NVXVisibleFunctionTableDescriptor&,
                                                                       NVXRenderStages) override;
    Ref<NVXIntersectionFunctionTable> newIntersectionFunctionTableWithDescriptor(
        const NVXIntersectionFunctionTableDescriptor&, NVXRenderStages) override;

    using NVXRenderPipelineState::newRenderPipelineStateWithAdditionalBinaryFunctions;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithAdditionalBinaryFunctions(
        const NVXRenderPipelineFunctionsDescriptor&, Ref<NVXError>* error) override;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithBinaryFunctions(
        const NVX4RenderPipelineBinaryFunctionsDescriptor&, Ref<NVXError>* error) override;

    NVX4AnyRenderPipelineDescriptor newRenderPipelineDescriptorForSpecialization() const override;
    // What a compiler object does for its request of this name. It compiles no function, so it is never asynchronous.
    static Ref<NVXRenderPipelineState> newRenderPipelineStateBySpecializationWithDescriptor(
        const NVX4AnyRenderPipelineDescriptor&, NVXRenderPipelineState* pipeline, Ref<NVXError>* error);

    Ref<NVXRenderPipelineReflection> reflection() const override { return _reflection.get(); }
    void setReflection(Ref<NVXRenderPipelineReflection> reflection) { _reflection.set(std::move(reflection)); }
    Ref<NVXData> reflectionData(ZVK::RenderStage stage) const { return _reflectionData[stage].get(); }
    void setReflectionData(ZVK::RenderStage stage, Ref<NVXData> data) { _reflectionData[stage].set(std::move(data)); }
    Ref<NVXFunctionReflection> functionReflectionWithFunctionDescriptor(NVX4FunctionDescriptor*,
                                                                        NVXRenderStages) const override;
    NVXBinariesByLabel pipelineBinaries() const override { return _impl.pipelineBinaries(); }
    Ref<NVXData> newShaderDebugInfo(NVXRenderStages) const override;
    uint32_t getVertexShaderTelemetryID() const override;
    uint32_t getFragmentShaderTelemetryID() const override;
    void emitLabelSignpost(ZVK::LabelOccasion) const override;

private:
    static constexpr uint64_t kThreadExecutionWidth = 32;

    // Of this one's class.
    virtual Ref<ZVKW9XFamilyRenderPipeline> newSibling() const { return makeRef<ZVKW9XFamilyRenderPipeline>(); }
    bool initWithParent(ZVKW9XFamilyRenderPipeline& parent);
    bool initWithUnretainedParent(ZVKW9XFamilyRenderPipeline& parent);
    ZVKW9XFamilyRenderPipeline& base() { return _basePipeline ? *_basePipeline : *this; }
    // The message of a derivation that fails.
    std::string derivationFailure() const;

    // One of the two keeps the variants alive, so they go after the core.
    std::vector<Ref<NVXObject>> _programs;
    Ref<ZVKW9XFamilyRenderPipeline> _basePipeline;

    ZVK::RenderPipeline _impl{this};
    Platform::Guarded<Ref<NVXRenderPipelineReflection>> _reflection;
    ZVK::PerRenderStage<Platform::Guarded<Ref<NVXData>>> _reflectionData;
};

class ZVKW9XFamilyTileRenderPipeline final : public ZVKW9XFamilyRenderPipeline {
    Ref<ZVKW9XFamilyRenderPipeline> newSibling() const override { return makeRef<ZVKW9XFamilyTileRenderPipeline>(); }
};

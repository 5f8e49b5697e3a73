// Compute pipelines: the core that encoders bind, and the object that applications hold.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "device/core/zvka_pipeline_labels.h"
#include "pipelines/zvka_function_table.h"
#include "pipelines/zvka_linked_stage.h"
#include "programs/zvka_compute_variant.h"
#include "runtime/guarded.h"
#include "runtime/pipeline_state.h"

namespace ZVK {

// A kernel with all that has been linked to it. One thread builds it; encoders then read it without a lock. It is part
// of an API object, or one of the device's own, and must not outlive the device core.
class ComputePipeline {
public:
    static constexpr uint32_t kThreadExecutionWidth = 32;

    // `object` is the API object that it is part of.
    explicit ComputePipeline(NVXObject& object) : _object(&object) {}
    // One of the driver's own kernels, which it finalises and owns.
    explicit ComputePipeline(std::unique_ptr<ComputeProgramVariant> driverKernel);
    // Empty until a variant is installed; for the stages that the render encoders run as compute work.
    ComputePipeline() = default;

    // An API object's core is built in one of three ways. After a failure, which may explain itself in `message`, it
    // can only be destroyed.
    bool initialize(ComputeProgramVariant& cached, const NVXComputePipelineDescriptor&,
                    std::span<const Ref<NVXDynamicLibrary>>, std::string* message);
    bool deriveFrom(const ComputePipeline& source, std::span<const Ref<NVXFunction>> binaryFunctions,
                    std::string* message);
    // Gives it code, libraries and function tables at addresses of their own.
    void cloneFrom(const ComputePipeline& source);

    // The compute variant of a render pipeline's stage, which stays that pipeline's. A variant that this core owned is
    // destroyed first. Dispatches bind and list the tables and libraries that the stage was linked with.
    void installBorrowedVariant(ComputeProgramVariant&, const LinkedStage& stage);

    // Null for the driver's own.
    NVXObject* object() const { return _object; }
    const ComputeProgramVariant& getComputeVariant() const { return *_variant; }
    const LinkedStage& linked() const { return _linked; }
    // Registers, spill and stack sizes, the global offset table and the global constructors.
    const DynamicLoader::RuntimeState& runtimeState() const { return _linked.loader_runtime_state; }
    uint32_t maxTotalThreadsPerThreadgroup() const { return _maxThreads; }
    // Whether a dispatch must bind the two tables of the runtime state.
    bool requiresBinaryLinkingBindings() const { return _requiresBinaryLinkingBindings; }

    bool supportsIndirectCommandBuffers() const { return _supportsIndirectCommandBuffers; }
    // Of the record that indirect commands point to; 0 without one.
    uint64_t pipelineStateGPUAddress() const;
    // That record, as the CPU sees it; null without one.
    const uint8_t* executeIndirectRecordContents() const {
        return _executeIndirectRecord ? _executeIndirectRecord->cpuAddress() : nullptr;
    }
    uint32_t resourceIndex() const { return _indirectionSlot.index; }

    FunctionTableSet& visibleFunctionTables() const { return *_visibleFunctionTables; }
    // The pool that stands in for the device's function-table pool while a clone is bound. Null for all others.
    Mempool* cloneVisibleFunctionTableHeap() const { return _visibleFunctionTables->privatePool(); }

    // Calls `visit` with each `KervoNuvraBareResource&` that must be resident. Some may come twice.
    template <class Visit>
    void enumResources(Visit&& visit) const {
        const ProgramVariantESLState& state = _variant->stateLoad();
        state.forEachUniqueResource(visit);
        for (const DynamicLibraryUse& library : _linked.dylib_resources) library->enumResources(visit);
        if (!_supportsIndirectCommandBuffers) return;
        // A data block that indirect commands reach has no resource slot.
        const Heap::Allocation* dataBlock =
            state.supportsIndirectCommandBuffers ? &state.dataBlock->allocation() : nullptr;
        const std::initializer_list<const Heap::Allocation*> blocks{&state.executeIndirect.program,
                                                                    state.executeIndirect.promotedResourceTable.get(),
                                                                    dataBlock,
                                                                    runtimeState().got.get(),
                                                                    runtimeState().global_constructors.get(),
                                                                    _executeIndirectRecord.get()};
        for (const Heap::Allocation* block : blocks) {
            if (block && *block) visit(*block->resource());
        }
    }

    // For profilers. Empty without a variant. The libraries' entries take the name of the stage that runs the kernel.
    NVXBinariesByLabel getPipelineBinariesMap(std::string_view prefix = "compute") const;
    void appendProgramAddressTables(NVXMappedBinaries&, std::string_view type = "compute",
                                    std::string_view stage = "compute") const;

private:
    void adoptVariant(ComputeProgramVariant&, uint32_t maxCallStackDepth);
    bool link(const StageLinkInputs&, std::string* message);
    // Lowers the thread limit to what the linked libraries can run; false when the descriptor asked for more.
    bool applyLibraryThreadLimit(std::string* message);
    bool prepareForIndirectCommands(uint64_t resourceIndex);
    void shareIndirectCommandStateOf(const ComputePipeline& source);

    NVXObject* const _object = nullptr;
    std::unique_ptr<ComputeProgramVariant> _ownedVariant;  // a clone's or the driver's; others belong to the cache
    ComputeProgramVariant* _variant = nullptr;
    LinkedStage _linked;
    uint32_t _maxThreads = 0;
    bool _requiresBinaryLinkingBindings = false;

    bool _supportsIndirectCommandBuffers = false;
    std::shared_ptr<const Heap::Allocation> _executeIndirectRecord;  // descendants share it
    RangeAllocation _indirectionSlot;

    // A derived pipeline shares its source's.
    std::shared_ptr<FunctionTableSet> _visibleFunctionTables = std::make_shared<FunctionTableSet>();
};

namespace W9X {
using ZVK::ComputePipeline;
}

}  // namespace ZVK

class ZVKW9XFamilyComputePipeline final : public _NVXComputePipelineState, public ZVK::LabelledPipeline {
public:
    // `program` is the object whose cache holds the variant that the core will be given.
    bool initWithDevice(NVXDevice*, const NVXComputePipelineDescriptor&, Ref<NVXObject> program);
    // For the encoders that record where each dispatch's code lies. It keeps the source's object alive.
    static Ref<ZVKW9XFamilyComputePipeline> newPrivateClone(const ZVK::ComputePipeline& source);

    ZVK::ComputePipeline& impl() { return _impl; }
    static const ZVK::ComputePipeline& implOf(const NVXComputePipelineState& pipeline) {
        return static_cast<const ZVKW9XFamilyComputePipeline&>(pipeline)._impl;
    }

    uint64_t threadExecutionWidth() const override;
    uint64_t maxTotalThreadsPerThreadgroup() const override { return _impl.maxTotalThreadsPerThreadgroup(); }
    uint64_t staticThreadgroupMemoryLength() const override;
    uint64_t imageblockMemoryLengthForDimensions(NVXSize) const override;
    uint64_t uniqueIdentifier() const override;
    uint64_t resourceIndex() const override { return _impl.resourceIndex(); }
    uint64_t allocatedSize() const override;

    NVXFunctionHandle* functionHandleWithFunction(const NVXFunction*) const override;
    NVXFunctionHandle* functionHandleWithName(const std::string& name) const override;
    NVXFunctionHandle* functionHandleWithBinaryFunction(const NVX4BinaryFunction*) const override;
    Ref<NVXVisibleFunctionTable> newVisibleFunctionTableWithDescriptor(
        const NVXVisibleFunctionTableDescriptor&) override;
    Ref<NVXIntersectionFunctionTable> newIntersectionFunctionTableWithDescriptor(
        const NVXIntersectionFunctionTableDescriptor&) override;

    using NVXComputePipelineState::newComputePipelineStateWithAdditionalBinaryFunctions;
    Ref<NVXComputePipelineState> newComputePipelineStateWithAdditionalBinaryFunctions(
        const NVXFunctions&, std::span<const uint64_t> resourceIndices, Ref<NVXError>* error) override;
    Ref<NVXComputePipelineState> newComputePipelineStateWithBinaryFunctions(const std::vector<Ref<NVX4BinaryFunction>>&,
                                                                            Ref<NVXError>* error) override;

    Ref<NVXComputePipelineReflection> reflection() const override { return _reflection.get(); }
    void setReflection(Ref<NVXComputePipelineReflection> reflection) { _reflection.set(std::move(reflection)); }
    Ref<NVXData> reflectionData() const { return _reflectionData.get(); }
    void setReflectionData(Ref<NVXData> data) { _reflectionData.set(std::move(data)); }
    Ref<NVXFunctionReflection> functionReflectionWithFunctionDescriptor(NVX4FunctionDescriptor*) const override;
    NVXBinariesByLabel pipelineBinaries() const override { return _impl.getPipelineBinariesMap(); }
    uint32_t getComputeKernelTelemetryID() const override;
    void emitLabelSignpost(ZVK::LabelOccasion) const override;

private:
    // What the core points into, so they go after it.
    Ref<NVXObject> _cp;
    Ref<NVXObject> _basePipeline;  // the one that was made from a descriptor; of a clone, its source

    ZVK::ComputePipeline _impl{*this};
    Platform::Guarded<Ref<NVXComputePipelineReflection>> _reflection;
    Platform::Guarded<Ref<NVXData>> _reflectionData;
};

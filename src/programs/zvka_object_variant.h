#pragma once

#include <array>

#include "programs/zvka_compute_variant.h"

namespace ZVK {

// What the compiler says of an object function.
struct ObjectFunctionInfo {
    explicit ObjectFunctionInfo(const ZVCDeserializedReply&);

    std::array<uint32_t, 3> threadgroupSize;
    std::array<uint32_t, 3> maxMeshGrid;  // in threadgroups
    uint32_t payloadLength;               // what one threadgroup passes to the mesh stage
    uint32_t payloadAlignment;
    uint32_t threadgroupMemoryWords;
    uint32_t staticThreadgroupMemoryLength;
    uint32_t declaredMaxTotalThreads;  // 0 when the function declares none
    uint32_t maxTotalThreadsPerThreadgroup;
    bool writesPayload;
    bool usesTelemetryFeature;
};

// An object function. The hardware has no such stage: the software geometry pipeline dispatches `computeVariant`, a
// second variant of the same function with its own code.
class ObjectSWProgramVariant final : public StageProgramVariant {
public:
    explicit ObjectSWProgramVariant(const VariantSource&, Ref<NVXData> instrumentationData = nullptr);
    ObjectSWProgramVariant(const ObjectSWProgramVariant& source);

    const ObjectFunctionInfo& function() const { return _function; }
    const ComputeProgramVariant& computeVariant() const { return _compute; }
    ComputeProgramVariant& computeVariant() { return _compute; }

private:
    void finalizeStage(const ProgramBindingRemap&, const ProgramBindingsAndDMAList&) override;
    void updateStage(const DynamicLoader::RuntimeState&) override;

    ProgramVariantESLState _state;
    const ObjectFunctionInfo _function;
    ComputeProgramVariant _compute;
};

}  // namespace ZVK

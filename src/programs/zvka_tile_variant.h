#pragma once

#include "programs/zvka_fragment_state_load.h"
#include "programs/zvka_stage_variant.h"

namespace ZVK {

// What the compiler says of a tile function's threadgroups.
struct TileFunctionInfo {
    TileFunctionInfo(const ZVCDeserializedReply&, uint32_t descriptorThreadLimit);

    uint32_t requestedThreadLimit;           // the function's or the descriptor's; 0 for none
    uint32_t maxTotalThreadsPerThreadgroup;  // the threads of the largest tile that fits
    bool usesTelemetryFeature;
};

// An application's tile function. It cannot run from indirect command buffers.
class TileProgramVariant final : public StageProgramVariant {
public:
    TileProgramVariant(const VariantSource&, uint32_t descriptorThreadLimit,
                       Ref<NVXData> instrumentationData = nullptr);
    TileProgramVariant(const TileProgramVariant& source);

    const FragmentProgramVariantESLState& stateLoad() const { return _state; }
    const TileFunctionInfo& function() const { return _function; }
    // Whether it reads the threads of its tile or the tile parameters, which dispatches then also hand it in a record.
    bool readsTileParameters() const { return _readsTileParameters; }

private:
    void finalizeStage(const ProgramBindingRemap&, const ProgramBindingsAndDMAList&) override;
    void updateStage(const DynamicLoader::RuntimeState&) override;

    FragmentProgramVariantESLState _state;
    const TileFunctionInfo _function;
    bool _readsTileParameters = false;
};

}  // namespace ZVK

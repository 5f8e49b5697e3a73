#pragma once

#include "compiler/zvka_varyings.h"
#include "programs/zvka_fragment_pass_info.h"
#include "programs/zvka_fragment_state_load.h"
#include "programs/zvka_stage_variant.h"

namespace ZVK {

struct FragmentProgramKey;

// How a function whose render targets are linked in later reaches them. Masks have one bit for each target; the sizes
// and the rounding modes have two.
struct FramebufferAccessInfo {
    struct Access {
        uint32_t mask, floatMask, wideMask, sizes;
    };

    Access reads, writes, secondWrites;
    uint32_t undefinedResultMask, discardMask, roundingModes;
    uint32_t depthOutputMask, stencilOutputMask, coverageOutputMask;
    bool usesGLConvention, usesFastMath, hasFixedSampleCount;
};

// What a fragment function's pass state is derived from, be it here, by its pipeline or at a draw.
struct FragmentPassInputs {
    uint64_t inputMask = 0, outputMask = 0;  // four components for each target; 0 while the formats are late
    int32_t passKind;
    bool forcesTranslucentPass;
    bool shiftsTagSortData;
    bool hasExplicitImageblockLayout;
    bool hasSecondPass;
    bool sampleMaskSelect, specializedSampleMaskSelect;
    bool disablesTriangleMerging;

    // The program's share of the hidden-surface words once its pass is known, be it here or for a specialisation.
    FragmentISPState ispStateFor(const FragmentPassInfo&, bool selectsSampleMask, bool isMultisampled) const;
};

// What the compiler and the key say of a fragment function.
struct FragmentFunctionInfo {
    // The depth mode of a function that does not write depth, and of no function at all.
    static constexpr uint8_t kNoDepthOutput = 3;

    FragmentFunctionInfo(const ZVCDeserializedReply&, const FragmentProgramKey&);

    bool feedsBack() const { return pass.passKind != 0; }
    bool feedsDepthBack() const { return pass.passKind == 2; }
    bool isPunchThrough() const { return pass.passKind == 1 || pass.passKind == 2; }
    uint8_t depthMode() const { return feedsDepthBack() ? rawDepthMode : kNoDepthOutput; }

    FragmentProgramVaryings varyings;
    FramebufferAccessInfo framebufferAccess;
    FragmentPassInputs pass;

    // The key leaves formats, write masks or blending open; or where the targets lie in tile memory.
    bool formatsAreLate, partitionOffsetsAreLate;
    FragmentISPState ispState;     // not built while the formats are late
    uint32_t renderStateBits = 0;  // FragmentRenderStateBits

    // Of the pass that spills.
    uint32_t registerCount, tileMemoryBytes;
    uint32_t primitiveIdAllocationStrategy;
    uint16_t trailerValue;
    uint8_t sampleCount, colorSampleCount;
    uint8_t rawDepthMode;
    bool hasPrimId = false;
    bool tagWriteDisable, usesDiscard, writesSampleMask, usesRasterOrderGroups, usesTelemetryFeature;

private:
    void readInputs(const ZVCDeserializedReply&);
    void readRegisters(const ZVCDeserializedReply&);
    void deriveISPState(const ZVCDeserializedReply&, const _ZVCDrawBufferState&);
};

// An application's fragment function.
class FragmentProgramVariant final : public StageProgramVariant {
public:
    // The key says whether it supports indirect command buffers, whatever the source does.
    FragmentProgramVariant(VariantSource, const FragmentProgramKey&, Ref<NVXData> instrumentationData = nullptr);
    FragmentProgramVariant(const FragmentProgramVariant& source);

    const FragmentProgramVariantESLState& stateLoad() const { return _state; }
    const FragmentFunctionInfo& function() const { return _function; }

private:
    void finalizeStage(const ProgramBindingRemap&, const ProgramBindingsAndDMAList&) override;
    void updateStage(const DynamicLoader::RuntimeState&) override;

    FragmentProgramVariantESLState _state;
    const FragmentFunctionInfo _function;
};

}  // namespace ZVK

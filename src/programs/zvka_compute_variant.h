#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>

#include "hardware/zvka_launch_token.h"
#include "programs/zvka_driver_argument_tables.h"
#include "programs/zvka_stage_variant.h"

namespace ZVK {

// A kernel's state-load state, with the launch record of each form of dispatch as far as the kernel decides it.
class ComputeProgramVariantESLState : public ProgramVariantESLState {
public:
    ComputeProgramVariantESLState(const VariantSource&, const BufferView& code);
    ComputeProgramVariantESLState(const ComputeProgramVariantESLState& source, const BufferView& copiedCode);

    void finalize(const ProgramBindingRemap&);
    void updateWithRuntimeState(const DynamicLoader::RuntimeState&);

    // Valid once finalised, but for the one for indirect commands, which comes with their program.
    struct LaunchTokens {
        CDMEncoderGen5_2::InstanceToken direct;
        CDMEncoderGen5_2::InstanceTokenImproved improved;
        CDMEncoderGen5_2::IndirectGridToken indirectGrid;
        CDMEncoderGen5_2::IndirectSizesToken indirectSizes;
        CDMEncoderGen5_2::InstanceTokenImproved executeIndirect;
    } tokens;

private:
    void buildExecuteIndirectProgram(const VariantSource&);
    void patchSamplerRequirements();

    CDMEncoderGen5_2::LaunchParameters _launch;
};

// What the compiler says of a kernel's threadgroups.
struct KernelInfo {
    // The driver's own kernels use no image blocks, and keep the threadgroup sizes that it chooses; only its uber
    // blits read the image-block size and the threadgroup-size optimisation from the reply, as applications' do.
    enum class Origin : uint8_t { Driver, UberBlit, Application };

    KernelInfo(const ZVCDeserializedReply&, Origin);

    uint32_t threadgroupMemoryWords;         // the threadgroup-memory arguments come after them
    uint32_t staticThreadgroupMemoryLength;  // as pipelines report it
    uint32_t declaredMaxTotalThreads;        // 0 when the kernel declares none
    uint32_t maxTotalThreadsPerThreadgroup;
    uint32_t registerLimitedThreads;
    uint32_t imageblockBytes = 0;  // for each sample
    bool allowsThreadgroupSizeOptimization = false;
    bool allowsArbitraryThreadgroupSize;  // otherwise a multiple of 32
    bool usesThreadgroupBarriers, usesQuadOperations, usesSimdOperations;
    bool usesTelemetryFeature;
    std::string debugInfo;  // the kernel's debug information string; empty unless debuggers asked for it
};

// A kernel: an application's, the driver's, or the compute work of an object or mesh function.
class ComputeProgramVariant final : public StageProgramVariant {
public:
    ComputeProgramVariant(const VariantSource&, KernelInfo::Origin, Ref<NVXData> instrumentationData = nullptr);
    ComputeProgramVariant(const ComputeProgramVariant& source);

    const ComputeProgramVariantESLState& stateLoad() const { return _state; }
    const KernelInfo& kernel() const { return _kernel; }
    // The indices of the threadgroup-memory arguments, each once, in the order in which they get their memory.
    std::span<const uint32_t> threadgroupArguments() const {
        return {_threadgroupArguments.data(), _threadgroupArgumentCount};
    }

private:
    void finalizeStage(const ProgramBindingRemap&, const ProgramBindingsAndDMAList&) override;
    void updateStage(const DynamicLoader::RuntimeState&) override;
    void writeContextSwitchPreamble();
    void listThreadgroupArgument(uint32_t index);
    void listGlobalThreadgroupArguments();

    ComputeProgramVariantESLState _state;
    const KernelInfo _kernel;
    std::array<uint32_t, kMaxThreadgroupArguments> _threadgroupArguments{};
    uint32_t _threadgroupArgumentCount = 0;
};

// One of the driver's own kernels, finalised.
std::unique_ptr<ComputeProgramVariant> makeDriverKernel(W9X::Device&, const ZVCDeserializedReply&,
                                                        ProgramType remapType,
                                                        KernelInfo::Origin = KernelInfo::Origin::Driver);

}  // namespace ZVK

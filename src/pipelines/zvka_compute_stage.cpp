// The compute stage's share of the stage road.
#include "compiler/zvka_user_key_factory.h"
#include "device/core/zvka_device.h"
#include "pipelines/zvka_stage_road.h"

namespace ZVK {
namespace {

constexpr StageRow kComputeStage{
    .lookupType = NVXFunctionType::Kernel,
    .programType = ProgramType::Compute,
    .traceCode = 256,
    .indirectCommandsMessage = "Compute function cannot be used with indirect command buffers",
    .stackMessage = "Compute function exceeds available stack space",
};

// Returns either the finished variant or a text that says why there is none. On each failure path
// the variant is destroyed on return, so no half-checked one gets out.
BuiltVariant<ComputeProgramVariant> buildComputeVariant(const StageReply& stage, const ComputeProgramKey&) {
    auto variant = std::make_unique<ComputeProgramVariant>(stage.source(stage.remap()), KernelInfo::Origin::Application,
                                                           stage.instrumentationData);
    // The buffer belongs to the device and is made when a kernel first needs it. Without it such a
    // kernel cannot run, so the build fails.
    if (variant->figures().needsFastIntegerDivide && !stage.device.createFastIntegerDivideBufferIfNeeded()) {
        return "Resource allocation failure";
    }
    if (const char* failure = stage.checkExecuteIndirect(*variant)) return failure;
    if (const char* failure = stage.checkStack(*variant)) return failure;

    // Recorded after the last check, so only variants that passed count as compiles.
    ZVKATelemetryUsage usage{TelemetryFeature::ComputeCompile};
    usage.set(TelemetryFeature::SimdgroupMatrix, variant->kernel().usesTelemetryFeature);
    usage.set(TelemetryFeature::RenderImageWrite, variant->writtenTextures().any());
    stage.device.telemetry().record(usage);
    return variant;
}

}  // namespace

// The function in `inputs` must not be null, as it is dereferenced to reach the program whose
// compute part is searched. The script is passed as a callable, so it is made only on demand; the
// callable refers to `descriptor`, which must live as long as it may be called.
void UserCommonShaderFactory::createComputeProgramVariant(const NVXComputePipelineDescriptor& descriptor,
                                                          const PipelineRequest& request, const StageInputs& inputs,
                                                          StageCompletion<ComputeProgramVariant> completion) const {
    const auto programs = vendorObjectOf<ZVKW9XFamilyComputeOrFragmentOrTileProgram>(*inputs.function);
    requestStageVariant(
        *this, kComputeStage,
        {request, descriptor, inputs, descriptor.linkedFunctions, [&] { return descriptor.newPipelineScript(); }},
        programs->compute(), keyFactory(request, inputs).CreateComputeProgramKey(descriptor), buildComputeVariant,
        std::move(completion));
}

}  // namespace ZVK

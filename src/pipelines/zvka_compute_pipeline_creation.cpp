// From a compute descriptor to a pipeline with its statistics and reflection.
#include "device/core/zvka_device.h"
#include "kervo/device.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_pipeline_request.h"
#include "pipelines/zvka_pipeline_statistics.h"
#include "pipelines/zvka_shader_factory.h"
#include "pipelines/zvka_stage_inputs.h"

namespace ZVK {
namespace {

using Option = NVXPipelineOption;
using ComputeStage = StageResult<ComputeProgramVariant>;

// Packs a pipeline's traits into the one flags word of its reflection. Each field places a bool at
// its own bit, so a kernel with a stack and SIMD operations but nothing else gives bits 0 and 3,
// which is 1 + 8 = 9.
struct ComputeReflectionFlags {
    static constexpr BitField<0> kUsesStack{};
    static constexpr BitField<1> kUsesThreadgroupBarriers{};
    static constexpr BitField<2> kUsesQuadOperations{};
    static constexpr BitField<3> kUsesSimdOperations{};
    static constexpr BitField<4> kHasInvariantSpills{};

    // The stack size is read from the linked runtime state and the rest from the variant, so the
    // pipeline must have been initialised successfully before this is called.
    static uint32_t of(const ComputePipeline& pipeline) {
        const ComputeProgramVariant& variant = pipeline.getComputeVariant();
        const KernelInfo& kernel = variant.kernel();
        return kUsesStack(pipeline.runtimeState().stackBytes() != 0) |
               kUsesThreadgroupBarriers(kernel.usesThreadgroupBarriers) |
               kUsesQuadOperations(kernel.usesQuadOperations) | kUsesSimdOperations(kernel.usesSimdOperations) |
               kHasInvariantSpills(variant.figures().threadInvariantSpillBytes != 0);
    }
};

// A creation that waits for its variant.
struct ComputePipelineCreation {
    void complete(const ComputeStage&) const;
    void fail(const ComputeStage&, std::string message) const;
    void fileCompileStatistics(const ComputeStage&) const;
    Ref<NVXComputePipelineReflection> reflect(ZVKW9XFamilyComputePipeline&, const ComputeStage&) const;

    // Held by reference, so the device must outlive the wait for the variant.
    NVXDevice& device;
    // A copy, because the caller's descriptor may be gone by the time the variant arrives.
    NVXComputePipelineDescriptor descriptor;
    PipelineRequest request;
    StageInputs inputs;
    ComputePipelineDelivery delivery;
};

// Runs when the variant request has ended, well or badly. Each path through it ends in exactly one
// call on `delivery`, either succeed or fail.
void ComputePipelineCreation::complete(const ComputeStage& stage) const {
    if (!stage.variant) return fail(stage, stage.message.value_or(""));

    auto pipeline = makeRef<ZVKW9XFamilyComputePipeline>();
    // The pipeline takes its reference to the program before the core is pointed at the variant,
    // which lives in that program's cache.
    pipeline->initWithDevice(&device, descriptor, stage.program);
    std::string message;
    const bool isBuilt = pipeline->impl().initialize(*stage.variant, descriptor, inputs.libraries, &message);
    // Comes before the result is checked, so a labelled pipeline that could not be built is
    // signposted too.
    pipeline->emitLabelSignpost(LabelOccasion::Creation);
    if (!isBuilt) {
        // A core that failed to build can only be destroyed, and this does so before the failure
        // is delivered.
        pipeline.reset();
        return fail(stage, std::move(message));
    }

    if (request.has(Option::CompileTimeStatistics) && stage.statistics) fileCompileStatistics(stage);
    auto reflection = delivery.wantsReflection(request) ? reflect(*pipeline, stage) : nullptr;
    if (const Ref<NVXData>& data = stage.variant->instrumentationData();
        data && request.has(Option::ShaderValidation)) {
        pipeline->setDebugInstrumentationData(makeRef<NVXDebugInstrumentationData>(data, inputs.libraries));
    }
    delivery.succeed(std::move(pipeline), std::move(reflection));
}

// The error code comes from the stage even when the text comes from the core's initialisation. An
// empty text, as when a step fails without explaining itself, is replaced by the general one.
void ComputePipelineCreation::fail(const ComputeStage& stage, std::string message) const {
    delivery.fail(pipelineErrorFor(stage.error),
                  message.empty() ? "Internal error during compute pipeline creation" : std::move(message));
}

void ComputePipelineCreation::fileCompileStatistics(const ComputeStage& stage) const {
    addCodeCounts(*stage.statistics, *stage.variant);
    ZVK::fileCompileStatistics(*stage.statistics, request, NVXCompileTimeStatisticsKeyPipelinesCompute);
}

// Stores the raw data in the pipeline first, since later requests for the reflection of single
// functions read it from there. Without data the pipeline is still delivered, with a null
// reflection.
Ref<NVXComputePipelineReflection> ComputePipelineCreation::reflect(ZVKW9XFamilyComputePipeline& pipeline,
                                                                   const ComputeStage& stage) const {
    const Ref<NVXData> data = stage.getReflectionData();
    pipeline.setReflectionData(data);
    if (!data) return nullptr;

    auto reflection = makeRef<NVXComputePipelineReflection>();
    startReflection(*reflection, &device, request.options);
    reflection->flags = ComputeReflectionFlags::of(pipeline.impl());
    reflection->compute = {data, inputs.libraries};
    reflection->serializedStageInputDescriptor = inputs.frameworkData;
    if (request.has(Option::PerformanceStatistics)) {
        reflection->performanceStatistics =
            stagePerformanceStatistics(*stage.variant, "ComputeBufferPrefetch", stage.statistics);
    }
    if (request.has(Option::ConstantSamplerInfo))
        setConstantSamplerBitmasksOnReflection(stage.variant->memoryRanges(), *reflection);
    return reflection;
}

}  // namespace

void UserCommonShaderFactory::createComputePipeline(const NVXComputePipelineDescriptor* descriptor,
                                                    PipelineRequest request, ComputePipelineDelivery delivery) const {
    NVXDevice& device = _device.object();
    if (!delivery.begin(request, descriptor, device)) return;

    // Built while `delivery` is still whole, because loading the libraries uses its error; the
    // next statement moves both away.
    StageInputs inputs{
        .function = descriptor->computeFunction,
        .frameworkData = descriptor->newSerializedComputeData(),
        .libraries = loadDynamicLibrariesForFunctions(device, descriptor->computeStage(), delivery.error)};
    // The completion shares ownership of the creation, which keeps the descriptor, request and
    // inputs in place until it has run. The call below must take them from the creation, as the
    // local ones have been moved from.
    const auto creation = std::make_shared<const ComputePipelineCreation>(
        ComputePipelineCreation{device, *descriptor, std::move(request), std::move(inputs), std::move(delivery)});
    createComputeProgramVariant(creation->descriptor, creation->request, creation->inputs,
                                [creation](const ComputeStage& stage) { creation->complete(stage); });
}

}  // namespace ZVK

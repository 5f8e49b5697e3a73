#include "pipelines/zvka_driver_pipelines.h"

#include "compiler/zvka_driver_program_cache.h"
#include "compiler/zvka_vs_state_config.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_vertex_variant.h"
#include "runtime/failure.h"

namespace ZVK {
namespace {

using Token = _ZVCStreamToken;

// A program without key state, and what the process says as it ends when that program does not compile.
struct RawProgram {
    enum class Report { MessageAndKey, Message, Assertion };

    Token token;
    Report report = Report::MessageAndKey;
    const char* assertingFunction = nullptr;
    unsigned assertingLine = 0;
};

// In the order of `DriverKernel`.
constexpr RawProgram kKernels[] = {
    {Token::ThreadgroupSizeOptimization},
    {Token::ProgressMarker},
    {Token::IndirectComputeRange},
    {Token::IndirectComputePatch},
    {Token::GeometrySetup, RawProgram::Report::Assertion, "getSetupKernelVariant_block_invoke_2", 990},
    {Token::GeometryPostObject, RawProgram::Report::Assertion, "getPostObjectKernelVariant_block_invoke_2", 1015},
    {Token::GeometryPreMesh, RawProgram::Report::Assertion, "getPreMeshKernelVariant_block_invoke_2", 1040},
};
static_assert(std::size(kKernels) == size_t(DriverKernel::Count));

// In the order of `DriverVertexFunction`.
constexpr RawProgram kVertexFunctions[] = {
    {Token::IndirectRenderPatchUp},
    {Token::IndirectRenderRange},
    {Token::VariableRatePatch, RawProgram::Report::Message},
};
static_assert(std::size(kVertexFunctions) == size_t(DriverVertexFunction::Count));

void reportFailureOf(const RawProgram& program, NVXCompilerError error, const CompilerMessage& message) {
    switch (program.report) {
        case RawProgram::Report::Message: stopWithCompilerMessage(message);
        case RawProgram::Report::Assertion:
            NVXReleaseAssertionFailure(program.assertingFunction, program.assertingLine,
                                       "error == NVXCompilerErrorNoError: " + message.value_or(""));
        case RawProgram::Report::MessageAndKey:
            reportDriverCompileFailure(DriverCompileFailure::EndsProcess, *rawKeyData(program.token), error, message);
    }
}

std::unique_ptr<ComputePipeline> wrapKernel(Device& device, const ZVCDeserializedReply& reply, ProgramType remapType,
                                            KernelInfo::Origin origin = KernelInfo::Origin::Driver) {
    return std::make_unique<ComputePipeline>(makeDriverKernel(device, reply, remapType, origin));
}

std::unique_ptr<RenderPipeline> wrapVertexFunction(Device& device, const ZVCDeserializedReply& reply) {
    const ProgramBindingRemap remap(reply);
    return std::make_unique<RenderPipeline>(
        std::make_unique<VertexProgramVariant>(VariantSource{device, reply, remap}, VsStateConfigGen2(reply)));
}

template <class Wrap>
auto compileRawPipeline(Device& device, const RawProgram& program, Wrap wrap) {
    std::invoke_result_t<Wrap, const ZVCDeserializedReply&> pipeline;
    const auto handleReply = [&](const auto& reply, NVXCompilerError error, const CompilerMessage& message) {
        if (error != NVXCompilerError::NoError) reportFailureOf(program, error, message);
        pipeline = wrap(reply);
    };
    device.compiler().compileRawProgram(program.token, handleReply);
    return pipeline;
}

template <class Slots, class Key>
const ComputePipeline& findOrCompile(Device& device, Slots& slots, size_t slot, const Key& key,
                                     KernelInfo::Origin origin = KernelInfo::Origin::Driver) {
    return slots.findOrCreate(slot, [&] {
        std::unique_ptr<ComputePipeline> pipeline;
        const auto handleReply = [&](const auto& reply, NVXCompilerError error, const CompilerMessage& message) {
            if (error != NVXCompilerError::NoError) stopWithCompilerMessage(message);
            pipeline = wrapKernel(device, reply, ProgramType::Compute, origin);
        };
        device.compiler().compileProgram(key, NVXBinaryArchives{}, handleReply);
        return pipeline;
    });
}

size_t fastClearSlot(const BlitFastClearProgramKey& key) {
    if (FastClearKeyWord::kIsBase.get(key.state)) return 0;
    switch (FastClearKeyWord::kTexelBytes.get(key.state)) {
        case 1: return 2;
        case 2: return 3;
        case 4: return 4;
        case 5: return 5;
        case 8: return 6;
        case 16: return 7;
        default: return 8;
    }
}

}  // namespace

DriverPipelines::DriverPipelines(Device& device) : _device(device) {}

DriverPipelines::~DriverPipelines() = default;

const ComputePipeline& DriverPipelines::findOrCreateUberBlitPipeline(const UberBlitProgramKey& key) {
    return findOrCompile(_device, _uberBlits, key.state, key, KernelInfo::Origin::UberBlit);
}

const ComputePipeline& DriverPipelines::findOrCreateTensorBlitPipeline(const TensorBlitProgramKey& key) {
    return findOrCompile(_device, _tensorBlits, key.state, key);
}

const ComputePipeline& DriverPipelines::findOrCreateComputeFastClearPipeline(const BlitFastClearProgramKey& key) {
    return findOrCompile(_device, _fastClears, fastClearSlot(key), key);
}

const ComputePipeline& DriverPipelines::findOrCreateBVHBuilderPipeline(const BVHBuilderProgramKey& key) {
    const size_t slot = key.kKernel.get(key.state) + key.kVariant.get(key.state) * key.kKernelCount;
    return findOrCompile(_device, _builderKernels, slot, key);
}

const ComputePipeline& DriverPipelines::kernel(DriverKernel kernel, Generation generation) {
    return _kernels[size_t(generation)].findOrCreate(size_t(kernel), [&] {
        return compileRawPipeline(_device, kKernels[size_t(kernel)], [&](const ZVCDeserializedReply& reply) {
            return wrapKernel(_device, reply, ProgramType::Driver);
        });
    });
}

const RenderPipeline& DriverPipelines::vertexPipeline(DriverVertexFunction function, Generation generation) {
    return _vertexPipelines[size_t(generation)].findOrCreate(size_t(function), [&] {
        return compileRawPipeline(_device, kVertexFunctions[size_t(function)], [&](const ZVCDeserializedReply& reply) {
            return wrapVertexFunction(_device, reply);
        });
    });
}

void DriverPipelines::createTGOptimizationDriverShaderAndBufferIfNeeded() {
    const ComputePipeline& pipeline = kernel(DriverKernel::ThreadgroupSizeOptimization);
    if (!pipeline.getComputeVariant().figures().needsFastIntegerDivide) return;
    if (_device.createFastIntegerDivideBufferIfNeeded()) return;
    NVXReleaseAssertionFailure(
        __func__, 4595,
        "!fastDivBufferCreateFailed && tg_size_opt_pipeline && tg_size_opt_pipeline->getComputeVariant() != nullptr");
}

}  // namespace ZVK

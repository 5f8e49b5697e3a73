/*
 * Builds the variant of a compute kernel: its state load, a launch token for each form of
 * dispatch, the compiler's facts about its threadgroups and the list of its threadgroup-memory
 * arguments. Construction prepares the state and writes the context-switch jumps before it may
 * finalise. Finalising builds the tokens from the encoder, plans the driver arguments and lists
 * the threadgroup arguments. A later runtime update merges global bindings, extends that list and
 * patches the sampler class in tokens that already exist.
 */
#include "programs/zvka_compute_variant.h"

#include <algorithm>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_utility_programs.h"
#include "hardware/zvka_shader_resource_word.h"
#include "hardware/zvka_thread_limits.h"
#include "programs/zvka_execute_indirect_program.h"
#include "programs/zvka_stage_metadata.h"

namespace ZVK {

using namespace CDMEncoderGen5_2;
using ZVCMetadata::orEmpty;

namespace {

// Kernels write the parameters of the threadgroup-size optimisation, but no later work waits for that.
constexpr uint32_t kThreadgroupOptimizationSlot = 38;

}  // namespace

// The base class must be constructed first, because _launch copies its sharedRegisterCount and
// wideSamplers.
ComputeProgramVariantESLState::ComputeProgramVariantESLState(const VariantSource& source, const BufferView& code)
    : ProgramVariantESLState(W9X::UserComputeArgumentTableLayout, source, code),
      _launch{.sharedRegisterCount = sharedRegisterCount,
              .wideSamplers = wideSamplers,
              .tokenFlag = source.reply.shaderInfo().launchFlags() != 0,
              .hasMultipleZVCs = source.device.constants().hasMultipleZVCs} {
    // The exact size in bytes, so 6 words are 24 bytes, whereas KernelInfo rounds the same figure
    // up to 8 words.
    setThreadgroupMemory(threadgroupMemoryWordsOf(source.reply) * sizeof(uint32_t));
    if (supportsIndirectCommandBuffers) buildExecuteIndirectProgram(source);
    masks.merge(source.remap);
}

// Takes the tokens over as the source has them. If the source was not finalised, the direct and
// indirect-dispatch tokens of the copy still have to come from finalize().
ComputeProgramVariantESLState::ComputeProgramVariantESLState(const ComputeProgramVariantESLState& source,
                                                             const BufferView& copiedCode)
    : ProgramVariantESLState(source, copiedCode), tokens(source.tokens), _launch(source._launch) {}

// If the setup reports failure, the token for indirect commands keeps its default value.
void ComputeProgramVariantESLState::buildExecuteIndirectProgram(const VariantSource& source) {
    const auto offsets = kComputeDriverValues.executeIndirectOffsets(source.reply.shaderInfo());
    if (!setupExecuteIndirectESL(*this, source, {offsets, LoadShaderEmitType::Short})) return;
    // The indirect program has its own shared register count. It goes into a copy, because
    // finalize() still needs the kernel's own count in _launch.
    LaunchParameters launch = _launch;
    launch.sharedRegisterCount = executeIndirect.sharedRegisterCount;
    tokens.executeIndirect = {*executeIndirect.encoder, launch};
}

// The program is finalised before the tokens are made from its encoder, and the two indirect
// tokens are derived from the direct one, so it must be set before them.
void ComputeProgramVariantESLState::finalize(const ProgramBindingRemap& remap) {
    finalizeProgram();
    tokens.direct = tokens.improved = {encoder, _launch};
    tokens.indirectGrid = IndirectGridToken(tokens.direct);
    tokens.indirectSizes = IndirectSizesToken(tokens.direct);
    masks.merge(remap);
}

// The base class goes first, so that the patch sees the sampler state after the update.
void ComputeProgramVariantESLState::updateWithRuntimeState(const DynamicLoader::RuntimeState& runtime) {
    ProgramVariantESLState::updateWithRuntimeState(runtime);
    patchSamplerRequirements();
}

// Indirect commands load no samplers for libraries, so their token keeps the class that it was built with.
void ComputeProgramVariantESLState::patchSamplerRequirements() {
    // Linked samplers, if there are any, decide the count; otherwise the encoder's own count
    // stands. The four tokens are separate copies, so a change to one control word does not reach
    // the others.
    const uint32_t count = linkedSamplers.any() ? linkedSamplerStateCount() : encoder.samplerStateCount;
    for (uint32_t* control : {&tokens.direct.control, &tokens.improved.control, &tokens.indirectGrid.control,
                              &tokens.indirectSizes.control}) {
        ShaderResourceWord::updateSamplerClass(*control, count, wideSamplers);
    }
}

KernelInfo::KernelInfo(const ZVCDeserializedReply& reply, Origin origin) {
    const auto& shader = reply.shaderInfo();
    const auto& link = orEmpty(orEmpty(reply.linkMetadata()).compute());

    // Rounded up to 16 bytes, here in words and below in bytes: 5 words become 8, and 20 static
    // bytes become 32.
    threadgroupMemoryWords = alignUp(threadgroupMemoryWordsOf(reply), 4);
    staticThreadgroupMemoryLength = alignUp(shader.staticThreadgroupBytes(), 16);
    // Must be set before the next line, which combines this limit with the one that follows from
    // the temporary registers.
    declaredMaxTotalThreads = link.maxTotalThreadsPerThreadgroup();
    maxTotalThreadsPerThreadgroup = maxTotalThreads(declaredMaxTotalThreads, shader.temporaryRegisterCount());
    // The member of the same name hides the function, hence the qualification.
    registerLimitedThreads = ZVK::registerLimitedThreads(shader.temporaryRegisterCount());
    allowsArbitraryThreadgroupSize = link.arbitraryThreadgroupSize();
    usesThreadgroupBarriers = orEmpty(orEmpty(reply.backendMetadata()).dispatch()).usesThreadgroupBarriers();
    usesQuadOperations = link.usesQuadOperations();
    usesSimdOperations = link.usesSimdOperations();
    usesTelemetryFeature = link.usesTelemetryFeature();
    if (const auto* text = reply.functionInfo().debugInfo()) debugInfo = text->str();

    // In the reply of a mesh function, this table is about the pass-through vertex function.
    if (origin != Origin::Driver && !reply.hasSecondaryMetadata()) {
        // When this block is skipped, the image-block size stays 0 and the optimisation stays off.
        const auto& architecture = orEmpty(orEmpty(reply.architectureMetadata()).stage());
        imageblockBytes = architecture.imageblockBytes();
        allowsThreadgroupSizeOptimization = architecture.optimizesThreadgroupSize();
    }
}

// The preamble needs the entry offset from _state, so it is written in the body, ahead of any
// finalising.
ComputeProgramVariant::ComputeProgramVariant(const VariantSource& source, KernelInfo::Origin origin,
                                             Ref<NVXData> instrumentationData)
    : StageProgramVariant(W9X::UserComputeArgumentTableLayout, source, std::move(instrumentationData)),
      _state(source, code()),
      _kernel(source.reply, origin) {
    writeContextSwitchPreamble();
    attach(_state, source.reply);
    finalizeUnlessAwaitingLink();
}

// The state is bound to this object's own code(), not the source's. The threadgroup list is copied
// with its order, and neither the preamble nor finalizeStage is run again here.
ComputeProgramVariant::ComputeProgramVariant(const ComputeProgramVariant& source)
    : StageProgramVariant(source),
      _state(source._state, code()),
      _kernel(source._kernel),
      _threadgroupArguments(source._threadgroupArguments),
      _threadgroupArgumentCount(source._threadgroupArgumentCount) {
    cloneProgramInfo(_state);
}

// The hardware finds the programs that restore and save a context through the two jumps before the entry point.
void ComputeProgramVariant::writeContextSwitchPreamble() {
    const UtilityPrograms& programs = device().utilityPrograms();
    const std::array jumps{ESLWord::jump(programs.contextRestoreAddress), ESLWord::jump(programs.contextSaveAddress)};
    const uint32_t entry = _state.entryOffset;
    // The restore jump comes first and the pair ends exactly at the entry point. With an entry too
    // close to the start the subtraction would wrap, so the jumps are left out then, as they are
    // for an entry beyond the end of the code.
    if (entry >= sizeof jumps && entry <= code().size) storeUnaligned(code().cpuAddress + entry - sizeof jumps, jumps);
}

void ComputeProgramVariant::finalizeStage(const ProgramBindingRemap& remap, const ProgramBindingsAndDMAList& bindings) {
    _state.finalize(remap);
    planDriverArguments(kComputeDriverValues, remap, bindings);
    // Arguments named by the gather records are listed before the global ones, and this order is
    // the one in which they get their memory.
    for (const BindingRecord& record : bindings.driverArguments) {
        if (record.kind == kThreadgroupOffsetKind) listThreadgroupArgument(record.code.word);
    }
    listGlobalThreadgroupArguments();
    _writtenBuffers.clear(kThreadgroupOptimizationSlot);
}

// The bindings are merged before the list is extended from them. Indices listed earlier keep their
// places, as new ones are only appended.
void ComputeProgramVariant::updateStage(const DynamicLoader::RuntimeState& runtime) {
    mergeGlobalBindings(runtime.global_binding_table_layout);
    listGlobalThreadgroupArguments();
    _state.updateWithRuntimeState(runtime);
    if (runtime.has_texture_stores) markIndirectlyWrittenTextures();
}

// The driver table has no offset word for a higher index.
void ComputeProgramVariant::listThreadgroupArgument(uint32_t index) {
    // Index 34 is accepted and 35 is not. As accepted indices are distinct and below 35, the array
    // of 35 cannot overflow.
    if (index >= kMaxThreadgroupArguments || std::ranges::count(threadgroupArguments(), index) != 0) return;
    _threadgroupArguments[_threadgroupArgumentCount++] = index;
}

// May run again after each update, because indices already in the list are skipped.
void ComputeProgramVariant::listGlobalThreadgroupArguments() {
    globalBindings().global_binding_tgbuffers.forEach([this](uint32_t index) { listThreadgroupArgument(index); });
}

// remapType affects only the binding remap, while origin decides whether KernelInfo reads the
// image-block size and the threadgroup-size optimisation.
std::unique_ptr<ComputeProgramVariant> makeDriverKernel(W9X::Device& device, const ZVCDeserializedReply& reply,
                                                        ProgramType remapType, KernelInfo::Origin origin) {
    const ProgramBindingRemap remap(reply, {.type = remapType});
    auto kernel = std::make_unique<ComputeProgramVariant>(VariantSource{device, reply, remap}, origin);
    kernel->finalize();
    return kernel;
}

}  // namespace ZVK

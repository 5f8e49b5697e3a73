// The core of a compute pipeline: how it is built, derived and cloned.
#include "pipelines/zvka_compute_pipeline.h"

#include <nuvra/pipeline_descriptor.h>

#include "base/text.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_indirect_spill_info.h"
#include "device/core/zvka_state_pools.h"
#include "hardware/zvka_compute_pipeline_record.h"
#include "kervo/device.h"
#include "pipelines/zvka_pipeline_binaries.h"
#include "pipelines/zvka_stage_road.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

ExecuteIndirectComputePipelineRecord executeIndirectRecord(const ComputeProgramVariant& variant,
                                                           const DynamicLoader::RuntimeState& runtime) {
    const ProgramVariantESLState& state = variant.stateLoad();
    const KernelInfo& kernel = variant.kernel();
    const uint32_t simdgroups = kernel.registerLimitedThreads / ComputePipeline::kThreadExecutionWidth;

    ExecuteIndirectComputePipelineRecord record{
        .stateLoadJump = ESLWord::jump(state.executeIndirect.program.gpuAddress()),
        .token = CDMEncoderGen5_2::InstanceTokenEI(variant.device().constants().hasMultipleZVCs),
        .staticThreadgroupMemoryBytes = kernel.threadgroupMemoryWords * 4,
        .imageblockWords = divideRoundingUp(kernel.imageblockBytes, 4u),
        .localMemorySpillBytes = state.localMemorySpillBytes,
        .scalarRegisterLocalMemoryBytes = simdgroups * state.scalarRegisterLocalMemoryBytes,
        .globalOffsetTable = runtime.gotAddress(),
        .globalConstructors = runtime.globalConstructorsAddress()};
    record.token.patchPipelineParams(*state.executeIndirect.encoder, state.executeIndirect.sharedRegisterCount);
    return record;
}

void recordTelemetry(ZVKATelemetry& telemetry, const DynamicLoader::RuntimeState& runtime) {
    if (runtime.uses_dpg) telemetry.record(TelemetryFeature::MXU);
    if (runtime.ray_ifb_payload_variants) telemetry.record(TelemetryFeature::IntersectionFunctionBuffer);
}

}  // namespace

ComputePipeline::ComputePipeline(std::unique_ptr<ComputeProgramVariant> driverKernel)
    : _ownedVariant(std::move(driverKernel)) {
    _ownedVariant->finalize();
    adoptVariant(*_ownedVariant, /*maxCallStackDepth=*/1);
}

void ComputePipeline::installBorrowedVariant(ComputeProgramVariant& variant, const LinkedStage& stage) {
    _ownedVariant.reset();
    adoptVariant(variant, /*maxCallStackDepth=*/1);
    _linked.loader_runtime_state = stage.loader_runtime_state;
    _linked.dylib_resources = stage.dylib_resources;
}

void ComputePipeline::adoptVariant(ComputeProgramVariant& variant, uint32_t maxCallStackDepth) {
    _variant = &variant;
    _maxThreads = variant.kernel().maxTotalThreadsPerThreadgroup;
    _requiresBinaryLinkingBindings = variant.stateLoad().awaitsLinking();
    _linked.seed(variant, maxCallStackDepth);
}

bool ComputePipeline::initialize(ComputeProgramVariant& cached, const NVXComputePipelineDescriptor& descriptor,
                                 std::span<const Ref<NVXDynamicLibrary>> libraries, std::string* message) {
    adoptVariant(cached, static_cast<uint32_t>(descriptor.maxCallStackDepth));
    _supportsIndirectCommandBuffers = descriptor.supportIndirectCommandBuffers;

    const std::vector<NVXRelocation> relocations = descriptor.computeFunction->relocations();
    const StageLinkInputs inputs{descriptor.linkedFunctions, libraries, relocations};
    const bool isLinked = !LinkedStage::needsLinking(cached, inputs) || link(inputs, message);
    cached.finalize();
    cached.updateWithRuntimeState(runtimeState());

    const bool hasSlot = !_supportsIndirectCommandBuffers || prepareForIndirectCommands(descriptor.resourceIndex);
    recordTelemetry(cached.device().telemetry(), runtimeState());
    _linked.constructVisibleFunctionHandles(cached, descriptor.linkedFunctions);
    if (!isLinked || !hasSlot) return false;

    if (!exceedsStackLimit(cached, runtimeState().stackBytes())) return true;
    *message = "Compute pipeline exceeds available stack space";
    return false;
}

bool ComputePipeline::link(const StageLinkInputs& inputs, std::string* message) {
    const bool isLinked = _linked.link(*_variant, inputs, {_supportsIndirectCommandBuffers}, message);
    return applyLibraryThreadLimit(message) && isLinked;
}

// Libraries lower the thread limit, but not one that was asked for.
bool ComputePipeline::applyLibraryThreadLimit(std::string* message) {
    const uint32_t libraryLimit = runtimeState().max_tptg_from_dylibs;
    if (libraryLimit == 0 || _maxThreads <= libraryLimit) return true;
    if (_variant->kernel().declaredMaxTotalThreads == 0) {
        _maxThreads = libraryLimit;
        return true;
    }
    *message = Platform::format(
        "maxTotalThreadsPerThreadgroup specified in the pipeline descriptor[%d] is larger than the values specified by "
        "the linked dynamic libraries[%d]",
        static_cast<int>(_maxThreads), static_cast<int>(libraryLimit));
    return false;
}

bool ComputePipeline::prepareForIndirectCommands(uint64_t resourceIndex) {
    Device& device = _variant->device();
    Heap::Allocation block = device.heaps().indirectCode.allocateImpl(sizeof(ExecuteIndirectComputePipelineRecord));
    // Another pipeline may be raising the figures of the variant that they share.
    _variant->whileUnchanged(
        [&] { storeUnaligned(block.cpuAddress(), executeIndirectRecord(*_variant, runtimeState())); });
    _executeIndirectRecord = std::make_shared<Heap::Allocation>(std::move(block));

    device.indirectSpillInfo().with(IndirectSpillInfo::Stage::Compute, [&](SpillInfoGen2& spill) {
        spill.checkSpillParamsForCompute(runtimeState().stackBytes(), _variant->figures().threadInvariantSpillBytes,
                                         runtimeState().max_temporary_register_count, /*threadsPerThreadgroup=*/0);
    });

    Mempool& pool = device.statePools().pipelines;
    _indirectionSlot = pool.allocate(1, resourceIndex);
    if (_indirectionSlot) pool.write(_indirectionSlot.index, pipelineStateGPUAddress());
    return static_cast<bool>(_indirectionSlot);
}

uint64_t ComputePipeline::pipelineStateGPUAddress() const {
    return _executeIndirectRecord ? kHxApertureWindow + _executeIndirectRecord->gpuAddress() : 0;
}

void ComputePipeline::shareIndirectCommandStateOf(const ComputePipeline& source) {
    _supportsIndirectCommandBuffers = source._supportsIndirectCommandBuffers;
    _executeIndirectRecord = source._executeIndirectRecord;
}

bool ComputePipeline::deriveFrom(const ComputePipeline& source, std::span<const Ref<NVXFunction>> binaryFunctions,
                                 std::string* message) {
    _variant = source._variant;
    _maxThreads = source._maxThreads;
    _requiresBinaryLinkingBindings = source._requiresBinaryLinkingBindings;
    _visibleFunctionTables = source._visibleFunctionTables;
    shareIndirectCommandStateOf(source);

    _linked.deriveFrom(source._linked);
    if (!_linked.mergeAndInsertAdditionalBinaryLinkedFunctions(_variant->device().object(), binaryFunctions) ||
        !_linked.incrementalLoad(*_variant, source._linked, {_supportsIndirectCommandBuffers}, message)) {
        return false;
    }
    // The added functions' libraries may lower the limit further.
    if (!applyLibraryThreadLimit(message)) return false;
    _variant->updateWithRuntimeState(runtimeState());
    return true;
}

void ComputePipeline::cloneFrom(const ComputePipeline& source) {
    const ComputeProgramVariant& original = *source._variant;
    original.whileUnchanged([&] { _ownedVariant = std::make_unique<ComputeProgramVariant>(original); });
    _ownedVariant->finalize();
    adoptVariant(*_ownedVariant, source.runtimeState().max_call_stack_depth);
    // The libraries that the copy runs lower its limit as they lowered the source's.
    _maxThreads = source._maxThreads;
    shareIndirectCommandStateOf(source);

    _linked.linkCopyOf(*_variant, source._linked);
    _visibleFunctionTables->cloneFrom(
        *source._visibleFunctionTables, original.device().object(),
        {{FunctionTableType::Compute, _linked.cloneHandles(*_variant, source._linked, original)}});
}

NVXBinariesByLabel ComputePipeline::getPipelineBinariesMap(std::string_view prefix) const {
    NVXBinariesByLabel binaries;
    if (_variant) addStageBinaries(binaries, *_variant, _linked, prefix);
    return binaries;
}

void ComputePipeline::appendProgramAddressTables(NVXMappedBinaries& entries, std::string_view type,
                                                 std::string_view stage) const {
    if (_variant) appendStageAddressTables(entries, *_variant, _linked, stage, type);
}

}  // namespace ZVK

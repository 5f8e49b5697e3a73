// A compute context's passes: the hardware command of each, its control stream's barriers and end, and what a new
// command must be given again.
#include "encoders/compute/zvka_compute_context.h"

#include <algorithm>
#include <array>

#include "device/core/zvka_data_buffer_params.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_heap.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "device/core/zvka_trace_event.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/common/zvka_fence_command.h"
#include "kervo/resource.h"
#include "kervo/synchronization.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "resources/zvka_buffer.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

// Trace codes of compute encoding.
enum class ComputeTrace : uint32_t {
    EncoderBegun = 0x40,
    PassEnded = 0x41,
    PassRestarted = 0x42,
};

constexpr uint64_t kScratchSlotBytes = 8, kScratchSlotReservation = 15;
constexpr uint64_t kPassRecordAlignment = 16;

// Argument blocks lie with the shader-visible data, which has protected pools for some protection options only. Under
// any other options they go with the general data.
// A geometry stage's blocks go with the general data under any protection at all.
Pool argumentPool(const ContextCommon& core, bool staged) {
    const uint64_t options = core.commandBuffer.contentProtection();
    if (staged) return options == 0 ? Pool::ContextState : Pool::ShaderData;
    const bool hasPool = options == 0 || std::ranges::find(kProtectionOptions, options) != kProtectionOptions.end();
    return hasPool ? Pool::ContextState : Pool::ShaderData;
}

ZVKATelemetryUsage initialUsage(bool concurrent) {
    return {TelemetryFeature::Compute,
            concurrent ? TelemetryFeature::ConcurrentCompute : TelemetryFeature::SequentialCompute};
}

}  // namespace

ComputeContext::ComputeContext(ContextCommon& core, const ComputeContextConfig& config)
    : common(core),
      // Kernels share the vertex stage's kinds of resource-group binding.
      bindings(
          core, driverTable.buffers, {ResourceGroupBindingType::VertexBuffer, ResourceGroupBindingType::VertexTexture},
          config.encoding == CommandEncoding::Classic ? StageBindings::UserTable::Own : StageBindings::UserTable::None,
          StageBindings::Marks::SlotsToList),
      waitFences(core.device.fenceGroupPool()),
      updateFences(core.device.fenceGroupPool()),
      counterSampling(config.counterSampling),
      telemetryUsage(initialUsage(config.concurrentDispatch)),
      isSampled(config.captureProgramAddressTable),
      capture(config.captureProgramAddressTable ? std::make_unique<ProgramAddressCapture>() : nullptr),
      _config(config),
      _hasNonCoherentL2s(core.device.constants().hasMultipleNonCoherentL2s),
      _limitsResidentThreadgroups(config.priority == 2 && !core.record.disableFineGrainedComputePreemption),
      _contextSwitcher(core.device.gpu()),
      _emitter(core.allocator, {argumentPool(core, config.stagedCommand != nullptr), Pool::StateLoadPrograms},
               capture ? &capture->tracker : nullptr),
      _tables(GatherSource::of(driverTable),
              SelfAddressFields::of(driverTable.buffers, kComputeDriverSlots, driverTable.uniformRegion)),
      _streamPool(config.streamPool),
      _isConcurrent(config.concurrentDispatch),
      _optimizationThreadgroupsPerGPU(
          static_cast<uint16_t>(indirectTGOptParams::kThreadgroupsPerCore * core.device.gpu().coreCount)),
      _visibleFunctionTables(&core.device.statePools().functionTables),
      // Made whether the context executes indirect commands or not.
      _indirectExecution(ComputeIndirectExecutionContextGen4::of(core.device, config.encoding)) {
    if (const FixedLayoutUserArgumentTable* user = bindings.userTable()) _tables.setArgumentTable(*user);
    // Aliased resources need a barrier of their own only where the L2 caches are coherent. A staged context leaves
    // that to the owner of the command it travels in.
    if (!isStaged()) common.barriers.deferralEnabled = !_hasNonCoherentL2s;
    // Other contexts may share the core (a blit service inside the encoder): none of them clears the mark.
    if (config.sampledEncoder) common.sampledEncoder = true;
}

ComputeContext::~ComputeContext() = default;

// A staged context's commands belong to no encoder of the application's: its events name neither.
void ComputeContext::trace(uint32_t code, uint64_t c, uint64_t d) const {
    if (isStaged()) return traceEvent(code, 0, 0, c, d);
    traceEvent(code, common.commandBufferTraceID, common.encoderTraceID, c, d);
}

void ComputeContext::traceEncoderBegin() const { trace(toUnderlying(ComputeTrace::EncoderBegun)); }

void ComputeContext::traceEncoderEnd() const {
    const KervoResourceList& list = common.kernelResourceList;
    trace(toUnderlying(ComputeTrace::PassEnded), list.capacity() - list.freeCount(), list.validity);
}

// Passes

void ComputeContext::beginComputePass(bool restarting) {
    if (restarting && traceEventsEnabled()) {
        trace(toUnderlying(ComputeTrace::PassRestarted));
        traceEncoderBegin();
    }
    const bool replacesOneLostAsItOpened = restarting && _lostAsItOpened;
    _lostCallOfKindShownLost = false;
    _passIsEmpty = true;
    _commandHoldsWork = false;
    _passFailed = false;
    passHasWork = false;
    splitRequested = false;
    _isResumed = false;
    _isBeginning = true;
    openCommand();
    bool refusedWithRoom = false;
    const auto noteRefusalWithRoom = [&] { refusedWithRoom = refusedWithRoom || common.bufferRefusedWithRoom(); };
    noteRefusalWithRoom();
    // A stream whose buffer was refused holds nothing the GPU could run, not even its last words.
    if (!common.allocator.getPointer(_streamPool)) failPass();

    spill = {};
    if (!_contextSwitcher.setupComputeCommand(*_body, common.allocator)) failPass();
    noteRefusalWithRoom();
    unbindStatePools();
    allocateScratchSlots();
    // The new command has none of the device's memory yet; what is listed below is not listed again by its first
    // dispatch.
    _listed = {};
    // The fourth generation lists them with its first pipeline.
    if (_config.encoding == CommandEncoding::Classic || _pipeline) listResidentAllocations();
    if (!restarting) {
        _stageInRegion = StageInRegion{};
        if (!tryBindStageInRegion()) failPass();
    }
    if (ZVKBuffer* divideTable = common.device.fastIntegerDivideBuffer())
        common.addToKernelList(divideTable->kervoResource(), ResourceUsage::kDriverInternal);
    bindPassRecord();
    if (restarting) {
        // The command before reported the groups of what its kernels reached through the slots; this one, which may
        // hold the launch or a later kernel that reaches them, reports them too, pipeline or not.
        bindings.restoreGroupHints();
        common.relistDeclaredResources();
    }
    // What fills the list before the pipeline's bindings are listed fills that of any fresh command.
    _freshCommands.noteListedAllButBindings(common);
    common.noteListedAsItOpened();
    // Before the classic slots are listed again: a block that stays bound in the ended command's buffer would cost the
    // fresh command an entry for that buffer.
    if (_isMovingWork && _movedBlitLaunch && !_passFailed) _movedBlitLaunch->placeBlocksAgain();
    // The batch kernel of a concurrent opening binds the pipeline again behind it, which puts linked code's own tables
    // in their slots ahead of any launch of the application's: the opening lists those, not what the slots held.
    if (restarting && _pipeline && _pipeline->requiresBinaryLinkingBindings() && keepsOptimizationBatch() &&
        !_isRecordingSubstream)
        bindings.setLinkingTables(ComputeSlot::kGlobalOffsetTable, ComputeSlot::kGlobalConstructors,
                                  &_pipeline->runtimeState());
    if (restarting) placeBytesAgain();
    if (restarting && _pipeline) relistBoundState();
    // What the opening lists or is refused behind the slots, as a batch's kernel that lists the tables as it launches,
    // may be listed otherwise, or not at all, by a fresh command for the pass's work. The sample buffer is not: every
    // opening lists it alike, and it is refused wherever the slots leave no entry.
    const auto listState = [&] {
        return std::pair{common.kernelResourceList.freeCount(), common.isResourceListFull()};
    };
    const auto afterTheSlots = listState();
    if (restarting && !_refusedBytes.empty()) bindRefusedBytes();
    // A command that the kernel passes over runs none of its stream, so the one that follows writes the word of its
    // aliased barriers again, ahead of any work.
    if (common.barriers.deferredBackFacingPending && !tryWriteAliasBarrier()) failPass();
    if (keepsOptimizationBatch()) insertIndirectTGOptKernel();
    const bool listedPastTheSlots = listState() != afterTheSlots;
    const EncoderCounterSampling& sampling = blitSampling ? *blitSampling : counterSampling;
    // It is refused where the slots left no entry, unless a slot holds it as well: then the slots listed it, and what
    // refused the opening came behind them.
    const bool slotsLeftNoneForTheSamples = sampling.sampleBuffer && afterTheSlots.first == 0 &&
                                            !afterTheSlots.second &&
                                            !common.isListedNow(sampling.sampleBuffer->kervoResource());
    if (sampling.sampleBuffer)
        common.addResource(sampling.sampleBuffer->kervoResource(), ResourceUsage::kCounterSamples);
    const auto afterTheSamples = listState();
    // Those that a skipped command left for the start of this one.
    if (!_isMovingWork)
        for (const ZVKTimestampEntry& entry : startTimestamps) common.listTimestampSamplesWhileRoom(entry);
    if (_config.usedForRaytracingEmulation)
        common.barriers.deferredUnion.after |= InternalStage::kAccelerationStructure;
    // A command that cannot list what the encoder has declared and bound must not run without it.
    if (common.isResourceListFull()) failPass();
    // The batch's kernel is bound only while the batch is inserted, and the application's again behind it.
    const bool opensWithBatchKernel = freshCommandCall().batchKernelBound;
    // An opening under the batch's kernel lists that kernel's state instead of the application's: held or lost, it
    // says nothing of the fresh commands for the pass's work, and the chain of openings lost goes on past it.
    if (!opensWithBatchKernel) _lostAsItOpened = _passFailed;
    _filledAsItOpenedForWork = _isMovingWork && !_passFailed && common.kernelResourceList.freeCount() == 0;
    if (_filledAsItOpenedForWork) _heldAsItOpened = heldByFreshCommand();
    _openingListedPastTheSlots = !slotsLeftNoneForTheSamples && (listedPastTheSlots || listState() != afterTheSamples);
    _freshCommands.noteOpened(
        common, _passFailed && !refusedWithRoom, replacesOneLostAsItOpened, !opensWithBatchKernel,
        [&](ListedBy by) { return heldByFreshCommand(by, !afterTheSlots.second); }, !_openingListedPastTheSlots);
    _isBeginning = false;
}

void ComputeContext::openCommand() {
    ++_commandsBegun;
    if (isStaged()) {
        // It travels inside its core's open command, which lists its resources and ends it.
        StagedComputeCommand& staged = *_config.stagedCommand;
        staged = {};
        staged.stream.kind = ZVKComputeCommandRec::kKind;
        staged.stream.bodySize = sizeof(ZVKComputeCommandRec);
        _header = &staged.stream;
        _body = &staged.body;
    } else {
        auto& command = common.newCommand<ZVKComputeCommandRec>();
        _header = &command.stream;
        _body = &command.body;
    }
    ZVKComputeCommandRec& body = *_body;
    body.streamStart = common.allocator.getGPUAddress(_streamPool);
    body.scratchSlotsValid = 1;
    body.kickSlotControl = kKickSlotControl;
    // The encoder's identity, its counter sample and the bounds option are written as the pass ends: a staged pass
    // that its owner loses is not ended, and keeps them zero.
    body.spill.preemptible = !common.record.disableFineGrainedComputePreemption;
    body.usesSubstreams = _config.substreamCount != 0;
    if (_config.substreamCount) {
        _currentSubstream = 0;
        _progressCounters = {};
        _progressGeneration = 0;
    }
    // What an earlier command signalled is no longer there to wait for.
    _progressPoints.clear();
}

// A command that cannot have them is skipped, as one without its context-save area is: the process goes on.
void ComputeContext::allocateScratchSlots() {
    for (uint64_t& slot : _body->scratchSlots) {
        if (!common.allocator.reserve(Pool::ContextState, kScratchSlotReservation)) return failPass();
        slot = common.allocator.take(Pool::ContextState, kScratchSlotBytes, kScratchSlotBytes).gpuAddress;
    }
}

void ComputeContext::bindPassRecord() {
    const BufferView record =
        common.allocator.allocate(Pool::ShaderData, sizeof(ComputePassRecord), kPassRecordAlignment);
    if (!record.cpuAddress) {
        // Nothing of the command that runs without it may point into an earlier command's record.
        _passRecord = nullptr;
        bindings.setDriverBuffer(ComputeSlot::kPassRecord, 0, nullptr);
        return failPass();
    }
    ComputePassRecord contents{};
    if (NVXBuffer* privateData = common.commandBuffer.privateData()) {
        contents.privateData = privateData->gpuAddress() + common.commandBuffer.privateDataOffset();
        common.addToKernelList(privateData->kervoResource(), ResourceUsage::kDriverInternal);
    }
    storeUnaligned(record.cpuAddress, contents);
    _passRecord = record.cpuAddress;
    bindings.setDriverBuffer(ComputeSlot::kPassRecord, record.gpuAddress,
                             common.allocator.resourceOf(Pool::ShaderData));
}

// A restarted pass lists again what its pipeline and bindings need, so that the next dispatch needs no setter call.
void ComputeContext::relistBoundState() {
    listPipeline();
    const ComputeProgramVariant& variant = _pipeline->getComputeVariant();
    // Only the spill sizes: the preemption check waits for the next dispatch, which knows its grid.
    if (checkSpillSizes(0)) spill.allocateUSCSpillBuffer(_body->spill, common.device.utilityPrograms().utilityAddress);

    // The fourth generation lists no binding again: its applications make their own memory resident, and what the
    // driver's slots hold, the new command and its next dispatch list by themselves.
    if (_config.encoding != CommandEncoding::Classic) return;
    const ArgumentMask<128>& used = variant.stateLoad().masks.combinedBuffers;
    const ArgumentMask<128>& written = variant.writtenBuffers();
    used.forEach([&](uint32_t slot) {
        if (slot >= StageBindings::kMaxBufferSlots || pipelineOwnsSlot(slot)) return;
        if (slot == ComputeSlot::kStageInRegion) {
            if (!tryBindStageInRegion()) failPass();
        }
        bindBufferResourceToCommand(slot, written.test(slot));
    });
    variant.stateLoad().masks.combinedTextures.forEach([&](uint32_t slot) {
        if (bindings.texture(slot)) bindTextureResourceToCommand(slot, variant.writtenTextures().test(slot));
    });
}

ComputeContext::FreshCommandCall ComputeContext::freshCommandCall() const {
    // A blit's kernel is the one bound for its launch.
    if (_dispatchKind == kBlit) return {.kind = kBlit, .kernel = _blitKernel, .batchKernelBound = _batchKernelBound};
    // The batch's kernel is bound only while the batch is inserted: a fresh command for the pass's work lists the
    // application's.
    const bool behindDriverKernel = _dispatchKind != kNoDispatch || _batchKernelBound;
    return {.kind = _dispatchKind,
            .kernel = behindDriverKernel ? _applicationKernel : _pipeline,
            .batchKernelBound = _batchKernelBound};
}

const ComputePipeline* ComputeContext::freshCommandKernel() const {
    return _config.encoding == CommandEncoding::Classic ? freshCommandCall().kernel : nullptr;
}

ArgumentMask<128> ComputeContext::heldBufferSlots(const ComputePipeline& kernel) const {
    ArgumentMask<128> buffers = kernel.getComputeVariant().stateLoad().masks.combinedBuffers;
    buffers.forEach([&](uint32_t slot) {
        if (slot < StageBindings::kMaxBufferSlots && pipelineOwnsSlot(slot)) buffers.clear(slot);
    });
    // Linked code lists whatever its table slots hold as it lists the pipeline, the application's buffer too.
    if (kernel.requiresBinaryLinkingBindings()) {
        buffers.set(ComputeSlot::kGlobalOffsetTable);
        buffers.set(ComputeSlot::kGlobalConstructors);
    }
    return buffers;
}

const KervoNuvraResource* ComputeContext::sampleBufferResource() const {
    const EncoderCounterSampling& sampling = blitSampling ? *blitSampling : counterSampling;
    return sampling.sampleBuffer ? &sampling.sampleBuffer->kervoResource() : nullptr;
}

size_t ComputeContext::heldByFreshCommand(ListedBy by, bool withTheSamples) const {
    const ComputePipeline* const kernel = freshCommandKernel();
    if (!kernel) return 0;
    // As it opens, it lists the sample buffer behind the slots, which take no entry for it where one holds its buffer.
    return heldInSlots(heldBufferSlots(*kernel), kernel->getComputeVariant().stateLoad().masks.combinedTextures, by,
                       withTheSamples ? sampleBufferResource() : nullptr);
}

size_t ComputeContext::heldInSlots(const ArgumentMask<128>& buffers, const ArgumentMask<128>& textures, ListedBy by,
                                   const KervoNuvraResource* listedBeside) const {
    // The application binds the driver's slots too, and what reads them lists them beside its own.
    std::array<const KervoNuvraResource*, StageBindings::kMaxBufferSlots - kFirstDriverBufferSlot + 1> others{};
    for (uint32_t slot = kFirstDriverBufferSlot; slot < StageBindings::kMaxBufferSlots; ++slot)
        if (buffers.test(slot)) others[slot - kFirstDriverBufferSlot] = bindings.bufferResource(slot);
    others.back() = listedBeside;
    const StageBindings::ReadSlots stage{&bindings, buffers, textures};
    return StageBindings::heldResources({&stage, 1}, others, by);
}

void ComputeContext::noteCallListsOfItsOwn(const ArgumentMask<128>& slots,
                                           std::initializer_list<const KervoNuvraResource*> resources) {
    _callsOwn = {.slots = slots};
    std::ranges::copy(resources, _callsOwn.resources.begin());
}

size_t ComputeContext::callListsOfItsOwn() const {
    if (!_callsOwn.slots.any() && std::ranges::all_of(_callsOwn.resources, [](auto* r) { return !r; })) return 0;
    // A fresh command lists again what the kernel reads of the slots, and nothing of them without a kernel.
    const ComputePipeline* const kernel = freshCommandKernel();
    const ArgumentMask<128> held = kernel ? heldBufferSlots(*kernel) : ArgumentMask<128>{};
    const ArgumentMask<128> textures =
        kernel ? kernel->getComputeVariant().stateLoad().masks.combinedTextures : ArgumentMask<128>{};
    const ArgumentMask<128> all = held | _callsOwn.slots;
    // Every opening lists the sample buffer: the call's own use of its allocation costs a fresh command nothing.
    const KervoNuvraResource* const samples = sampleBufferResource();
    size_t count = heldInSlots(all, textures, ListedBy::TheWholeCommand, samples) -
                   heldInSlots(held, textures, ListedBy::TheWholeCommand, samples);
    // By allocation, as the list takes them: the textures of one heap share one entry.
    std::vector<uint32_t> counted;
    if (samples && samples->_res.info.allocation) counted.push_back(samples->resourceID());
    for (const KervoNuvraResource* const resource : _callsOwn.resources) {
        if (!resource || !resource->_res.info.allocation || common.isListedAnyway(*resource)) continue;
        const uint32_t allocation = resource->resourceID();
        if (std::ranges::find(counted, allocation) != counted.end()) continue;
        bool inSlot = false;
        all.forEach([&](uint32_t slot) {
            const KervoNuvraResource* const bound =
                slot < StageBindings::kMaxBufferSlots ? bindings.bufferResource(slot) : nullptr;
            inSlot = inSlot || (bound && bound->resourceID() == allocation);
        });
        if (inSlot) continue;
        counted.push_back(allocation);
        ++count;
    }
    return count;
}

void ComputeContext::endComputePass(bool traceEvents, NextCommand next) {
    if (!_body) return;
    _nextCommandFollows = next == NextCommand::Follows;
    // Nothing that fails from here on can restart the pass: that would end this same pass again.
    _isEnding = true;
    // A serial kernel may be left empty too, by a dispatch that went into a new command without it.
    closeOptimizationBatch();
    if (traceEvents) traceEncoderEnd();

    const uint32_t fenceCount = waitFences.count() + updateFences.count();
    const bool hasOrdering = fenceCount != 0 || common.barriers.hasOrdering();
    const bool skipRender = common.commandBuffer.skipRender();
    if (isStaged()) {
        // Its owner alone marks it lost, and then carries it in a skipped command: it is left as it stands, unended.
        if (!skipRender && !_passFailed && _passIsEmpty && hasOrdering) encodeBarrier();
        const bool ends = _header->skip == 0;
        if (ends) closeStream();
        completeCommand(ends);
        _isEnding = false;
        return;
    }
    // A barrier that finds no room fails the pass, whose command is then skipped.
    if (!skipRender && !_passFailed && _passIsEmpty && hasOrdering) encodeBarrier();
    if (skipRender || _passFailed || (_passIsEmpty && !hasOrdering)) common.skipCommand();
    // An empty command is passed over with nothing lost, and one of a command buffer that renders nothing as it asks;
    // a failed one loses what the pass put in it, if anything: a pass that failed as it began may have held nothing.
    if (!skipRender && failureLosesWork()) reportSkippedCommand();
    closeStream();
    completeCommand(true);
    _isEnding = false;
}

// The stream's last words. Their room is the link reserve that every reservation keeps.
void ComputeContext::closeStream() {
    if (!common.allocator.getPointer(_streamPool)) return;
    if (_config.substreamCount) common.allocator.write(_streamPool, CDMWord::kLeaveSubstreams);
    if (_hasPendingIndirectExecution) patchPendingIndirectExecution();
    const uint64_t end = common.allocator.getGPUAddress(_streamPool);
    common.allocator.write(_streamPool, CDMWord::kEnd);
    _body->streamEnd = end;
}

void ComputeContext::completeCommand(bool withEndFields) {
    ZVKComputeCommandRec& body = *_body;
    if (withEndFields) writeEndFields();
    if (spill.changed()) spill.allocateUSCSpillBuffer(body.spill, common.device.utilityPrograms().utilityAddress);

    _header = nullptr;
    _body = nullptr;
    _passRecord = nullptr;
    if (!isStaged()) common.endCommand();
    // A staged pass resets it too, before its owner's command records it: it only feeds the kernel's cache hints.
    common.resourceGroupUsage.reset();

    common.device.telemetry().raise(TelemetryMax::ConcurrentComputeDispatchCount,
                                    std::max(_longestRun, _launchesSinceBarrier));
    _longestRun = _launchesSinceBarrier = 0;
}

void ComputeContext::reportSkippedCommand() {
    reportFailure(ZVK_HERE, "a compute command could not hold all of its work; the command is skipped");
}

void ComputeContext::writeEndFields() {
    ZVKComputeCommandRec& body = *_body;
    bool skipped = isSkipped();
    if (!waitFences.empty() || !updateFences.empty()) {
        // The first command of the pass takes its waits. Its updates follow the pass's last work, so every command
        // of a pass that goes on in another repeats them. A table that finds no room has its command skipped; the
        // waits of a skipped command go on to the next. A staged command has a fence table of its own, which travels
        // with it.
        const bool placed = isStaged()
                                ? FenceEncoder::encode(common.sideband, false, *_header, {&waitFences, &updateFences})
                                : common.encodeFences({&waitFences, &updateFences}, false);
        if (placed) {
            if (!skipped) waitFences.clear();
            telemetryUsage.set(TelemetryFeature::Fences);
        } else {
            // The command is skipped as it ends, with its work; a staged command's owner skips its own. One of ordering
            // alone loses nothing: its fences go into a command of their own.
            if (!skipped && !isStaged() && _commandHoldsWork) reportSkippedCommand();
            skipped = !isStaged();
        }
    }
    body.encoder.traceID = common.encoderIdentifier;
    // A staged command belongs to the render encoder that hosts it, and says what that encoder is.
    body.encoder.sampled = common.sampledEncoder;
    body.encoder.firstBatch = common.firstCountedBatch;
    body.encoder.lastBatch = common.lastCountedBatch;
    body.counterSample = skipped ? kNoCounterSample : takeCounterSamples();
    if (skipped && blitSampling && blitSampling->hasRecord(blitSampling->startIndex, blitSampling->endIndex)) {
        // By the blit rule every command carries the end sample, so the last that ran, of either back end, holds it;
        // where none did, the samples wait for a later command and are lost, as reported, if none comes.
        common.settleSamplesOfEndedCommand(ContextCommon::kSoleSamplePair, true, false);
    }
    bool leavesEndOnes = false;
    if (skipped) {
        // Those that follow its work are lost with that work, and said to be: the report of the work does not speak for
        // them. A command that held none, empty or lost as it began, is passed over without a word and ends where it
        // began: those taken at its end are taken at the start of the command that begins where it would have.
        if (!_commandHoldsWork || (_passIsEmpty && !_passFailed)) {
            leavesEndOnes = !endTimestamps.empty();
            startTimestamps.insert(startTimestamps.end(), endTimestamps.begin(), endTimestamps.end());
        } else if (!endTimestamps.empty() && !isStaged()) {
            common.reportTimestampsLost("compute");
        }
        endTimestamps.clear();
    } else if (!isStaged() && (!startTimestamps.empty() || !endTimestamps.empty())) {
        // The command that begins at once, where this one ends, takes at its start those of this one's end that this
        // one cannot list: only a command that takes no start ones of its own may leave them so.
        const bool nextCommandTakesThem = _nextCommandFollows && startTimestamps.empty();
        if (!common.encodeTimestampLists(*_header, {&startTimestamps, &endTimestamps, nullptr, nullptr},
                                         nextCommandTakesThem) &&
            nextCommandTakesThem) {
            startTimestamps.swap(endTimestamps);
            leavesEndOnes = true;
        }
        endTimestamps.clear();
        if (!nextCommandTakesThem) startTimestamps.clear();
    }
    body.kernel068 = 0;
    body.shaderBufferBounds = ShaderBufferBounds::kOption5.get(common.device.shaderBufferBounds().settings);
    body.updatesSparseMappings = updatesSparseMappings;
    // Those of an end that are still owed belong where this command ends, ahead of anything that the next is given; the
    // pass-start ones of a command passed over keep the place of the start of the next, as their own pass would.
    _timestampsLeftByEnd = !isStaged() && !startTimestamps.empty() && (_timestampsLeftByEnd || leavesEndOnes);
    _endedSkipped = skipped;
    if (!skipped && !_passIsEmpty) _encoderWorkRan = true;
}

CounterSampleRec ComputeContext::takeCounterSamples() {
    // A sample location set while the list was full leaves the samples to a command that lists their buffer.
    EncoderCounterSampling& sampling = blitSampling ? *blitSampling : counterSampling;
    const bool hasSamples = blitSampling ? sampling.hasRecord(sampling.startIndex, sampling.endIndex)
                                         : sampling.hasRecordOfBoth(sampling.startIndex, sampling.endIndex);
    const bool listed =
        common.listSampleBuffer(sampling.sampleBuffer.get(), hasSamples ? ContextCommon::kSoleSamplePair : 0);
    if (blitSampling && hasSamples) common.settleSamplesOfEndedCommand(ContextCommon::kSoleSamplePair, false, listed);
    if (!listed) return kNoCounterSample;
    return blitSampling ? sampling.takeRecord(sampling.startIndex, sampling.endIndex)
                        : sampling.takeRecordOfBoth(sampling.startIndex, sampling.endIndex);
}

void ComputeContext::encodeFencesOfSkippedEnd(bool barriersWait) {
    if (!_endedSkipped || isStaged()) return;
    // The command that runs in place of the skipped last one follows the same work, so it takes the samples that
    // command was to take. Samples set after work that ran, in a command that then ended empty, get a command of their
    // own for the same reason; an encoder that ran no work has nothing to sample. Timestamps left for the start of a
    // command that never came are taken at the start of this one, which begins where that one would have.
    const bool samplesWait =
        blitSampling
            ? common.samplesWaiting(ContextCommon::kSoleSamplePair)
            : _encoderWorkRan && counterSampling.hasRecordOfBoth(counterSampling.startIndex, counterSampling.endIndex);
    const bool hasFences = !waitFences.empty() || !updateFences.empty();
    const FenceCommandTakes takes{.samples = [this] { return takeCounterSamples(); },
                                  .samplesWait = samplesWait,
                                  .startTimestamps = &startTimestamps,
                                  .barriersWait = barriersWait};
    if (encodeFenceCommand(common, _streamPool, waitFences, updateFences, encoderKind(), common.sampledEncoder,
                           takes) &&
        hasFences)
        telemetryUsage.set(TelemetryFeature::Fences);
}

void ComputeContext::restartComputePass(OwedTimestamps owed) {
    const bool wasRecording = hasOpenSubstreamSection();
    if (wasRecording) suspendSubstreamSection();
    KervoNuvraResource* const stream =
        common.allocator.getPointer(_streamPool) ? common.allocator.resourceOf(_streamPool) : nullptr;
    if (stream) common.addToKernelList(*stream, ResourceUsage::kReadWrite);
    endComputePass(true, NextCommand::Follows);
    if (owed == OwedTimestamps::FirstOfTheirOwn) encodeStartTimestampsLeftByEnd();
    beginComputePass(true);
    // The new stream goes on in that buffer unless the pool had to move to a fresh one, which the new command lists by
    // itself. A buffer that it does not read must not take an entry that its dispatches need.
    if (stream && stream == common.allocator.resourceOf(_streamPool))
        common.addToKernelList(*stream, ResourceUsage::kRead);
    if (wasRecording) resumeSubstreamSection();
}

void ComputeContext::insertSplit() {
    if (!_controlFlowBlocks.empty()) {
        // The blocks' jumps and their ends lie in this command's stream.
        NVXReportFailure(__func__, __LINE__, "insertSplit inside GPU control flow is ignored");
        return;
    }
    restartComputePass();
}

bool ComputeContext::makeRoom(Moves moves) {
    if (_isBeginning || _isEnding) {
        failPass();
        return false;
    }
    if (isStaged()) {
        splitRequested = true;
        return false;
    }
    if (!_controlFlowBlocks.empty() || _isSectionLost) {
        // What found no room is lost with the nest, even a dispatch refused before it wrote anything; the same for the
        // work of a section that its command could not hold.
        _commandHoldsWork = true;
        failPass();
        return false;
    }
    noteMovedWorkLost();
    // A fresh command would be lost as it opened, as this one was: the work is lost with this one, and ordering alone
    // orders nothing in commands that never run. A call of a kind that fresh commands lose is lost with the open
    // command only where that command has lost its work already or holds none: one that holds a call of another
    // kind, which it runs, is left to it, and the call is lost in a command of its own.
    if (freshCommandsAreLost() || (dispatchKindShownLost() && (_passFailed || !_commandHoldsWork))) {
        if (moves == Moves::Work) _commandHoldsWork = true;
        if (!freshCommandsAreLost()) _lostCallOfKindShownLost = true;
        failPass();
        return false;
    }
    // Ordering behind a call lost with this command orders nothing: the command never runs, and the next call of that
    // kind would be lost in a fresh one the same way. A call of another kind moves the pass on by itself.
    const FreshCommandCall call = freshCommandCall();
    const bool orderingAlone = moves == Moves::Ordering || call.batchKernelBound;
    if (_lostCallOfKindShownLost && call.kind == kNoDispatch && orderingAlone) {
        failPass();
        return false;
    }
    // The fresh command stays empty until the work that moved to it writes a launch or a call there: a barrier or a
    // block alone leaves nothing to run. Work that it then cannot hold is lost with it; ordering alone is not, as a
    // command that holds nothing more is passed over.
    _isMovingWork = true;
    restartComputePass(moves == Moves::Work ? OwedTimestamps::FirstOfTheirOwn : OwedTimestamps::ToFreshCommand);
    _isMovingWork = false;
    _moved = freshCommandCall();
    // The stream buffer that the restart lists behind the beginning is part of its opening too.
    if (_moved.kind != kNoDispatch && !_passFailed) {
        _filledAsItOpenedForWork = true;
        _heldAsItOpened = heldByFreshCommand();
        _neededAsItOpened = _heldAsItOpened + callListsOfItsOwn() + sectionListsOfItsOwn();
        _neededByTheOpening = SIZE_MAX;
    } else if (_moved.kind != kNoDispatch && _filledAsItOpenedForWork) {
        // Filled by its opening, it failed as the section resumed there: the call needed its replay buffer as well.
        // No launch had listed the tables yet, so a fresh command whose opening lists as much is refused the same way.
        _neededAsItOpened = _heldAsItOpened + callListsOfItsOwn() + sectionListsOfItsOwn();
        _neededByTheOpening = _openingListedPastTheSlots ? SIZE_MAX
                                                         : heldByFreshCommand(ListedBy::TheOpening) +
                                                               callListsOfItsOwn() + sectionListsOfItsOwn();
    }
    _commandHoldsWork = moves == Moves::Work;
    return !common.isResourceListFull();
}

// The work moved to this command found no room in it: the next would be opened and refused the same way. A dispatch
// shows it for the calls of its kind, once the list refused it: a refused pool buffer leaves entries that a fresh
// command may be given.
void ComputeContext::noteMovedWorkLost() {
    if (!_filledAsItOpenedForWork || !_passFailed) return;
    if (_moved.kind == kNoDispatch) {
        // A section opened or resumed there needed its replay buffer as well, which the commands after the section do
        // not.
        _freshCommands.noteHeldNoneOfTheWorkMovedToIt(_heldAsItOpened + sectionListsOfItsOwn());
    } else if (common.isResourceListFull()) {
        // Each class keeps the least that a call of its own needed where it was lost: the calls of another class list
        // more or less of their own.
        LossRecord& loss = _losses[{_moved.kind, _moved.kernel}];
        if (noteLossShowsItsClassLost(loss)) {
            loss.needed = loss.shown ? std::min(loss.needed, _neededAsItOpened) : _neededAsItOpened;
            loss.neededByTheOpening =
                loss.shown ? std::min(loss.neededByTheOpening, _neededByTheOpening) : _neededByTheOpening;
            loss.shown = true;
        }
    }
    _filledAsItOpenedForWork = false;
}

// The moved call, lost where its list refused it, shows its class lost; a blit only when a blit of the same kernel was
// lost so since the last call held. The record keeps the count of calls held at this loss, for the next.
bool ComputeContext::noteLossShowsItsClassLost(LossRecord& loss) {
    return _moved.kind != kBlit || std::exchange(loss.lostAfterCallsHeld, _callsHeld) == _callsHeld;
}

void ComputeContext::beginBlitLaunch(std::span<const KervoNuvraResource* const> own, MovedBlitLaunch* moved) {
    _kindBeforeBlit = std::exchange(_dispatchKind, kBlit);
    _blitKernel = _pipeline;
    _movedBlitLaunch = moved;
    renameBlitLaunchOwn(own);
}

void ComputeContext::renameBlitLaunchOwn(std::span<const KervoNuvraResource* const> own) {
    _callsOwn = {};
    std::ranges::copy(own.first(std::min(own.size(), _callsOwn.resources.size())), _callsOwn.resources.begin());
}

void ComputeContext::endBlitLaunch(bool launched) {
    // Its launch is held only with all that its table names listed behind it.
    if (launched && !_passFailed) noteCallHeld();
    _dispatchKind = _kindBeforeBlit;
    _callsOwn = {};
    _movedBlitLaunch = nullptr;
}

void ComputeContext::suspendComputePass() {
    const bool wasRecording = hasOpenSubstreamSection();
    if (wasRecording) suspendSubstreamSection();
    _resumesSubstreams = wasRecording;
    listProxyResource(ResourceUsage::kReadWrite);
    endComputePass(true, NextCommand::Follows);
}

void ComputeContext::encodeStartTimestampsLeftByEnd() {
    _timestampsLeftByEnd = false;
    if (isStaged() || startTimestamps.empty()) return;
    FenceList noWaits(common.device.fenceGroupPool()), noUpdates(common.device.fenceGroupPool());
    // Those that find no command here are lost, as reported: the command that resumes the pass would take them behind
    // the other command.
    if (!encodeFenceCommand(common, _streamPool, noWaits, noUpdates, encoderKind(), common.sampledEncoder,
                            {.startTimestamps = &startTimestamps}))
        startTimestamps.clear();
}

void ComputeContext::addStartTimestamp(ZVKTimestampEntry entry) {
    const bool hasEntryFree = common.kernelResourceList.freeCount() != 0;
    common.listTimestampSamplesWhileRoom(entry);
    // A resumed pass lists the proxy that keeps it resident, which may take the entry that the sample buffer needs,
    // where a command of its own, which opens without the proxy, has it. That command takes them at the same point of
    // the stream, as the pass has run nothing yet, and the pass resumes as it did, with the same room for its work.
    if (!hasEntryFree && _isResumed && common.allocator.resourceOf(Pool::Proxy) && isPassOpen() &&
        !hasOpenControlFlow())
        return takeStartTimestampsInACommandOfTheirOwn(std::move(entry));
    startTimestamps.push_back(std::move(entry));
}

void ComputeContext::addEndTimestamp(ZVKTimestampEntry entry) {
    common.listTimestampSamplesWhileRoom(entry);
    endTimestamps.push_back(std::move(entry));
}

void ComputeContext::resumeComputePass() {
    beginComputePass(true);
    listProxyResource(ResourceUsage::kRead);
    _isResumed = true;
    if (std::exchange(_resumesSubstreams, false)) resumeSubstreamSection();
}

KervoNuvraResource* ComputeContext::getProxyResourceForRestart() { return common.proxyResource(); }

void ComputeContext::listProxyResource(uint32_t usage) {
    if (KervoNuvraResource* proxy = getProxyResourceForRestart()) common.addToKernelList(*proxy, usage);
}

DataBuffer ComputeContext::allocateDataBuffer(uint64_t length, DataKind kind) {
    const Pool pool = kind == DataKind::Protected ? Pool::ContextState : Pool::ShaderData;
    // A pass that is beginning cannot be restarted: bytes refused then fail the pass, whose command is skipped.
    DataBuffer bytes;
    encodeOrRestart([&] {
        bytes = DataBuffer::allocate(common, pool, length);
        return static_cast<bool>(bytes);
    });
    return bytes;
}

// Residency of the device's own memory

void ComputeContext::listResidentAllocations() {
    W9X::HeapSet& heaps = common.device.heaps();
    const uint32_t version = heaps.version.value();
    if (version == _listed.residentHeapVersion) return;
    _listed.residentHeapVersion = version;
    const auto add = [this](KervoNuvraBareResource& resource) {
        common.addToKernelList(resource, ResourceUsage::kDriverInternal);
    };
    heaps.forEachAlwaysResident(add);
}

// Barriers

uint8_t* ComputeContext::writeBarrier(eZVKBarrierVisibility visibility) {
    DataBufferAllocator& allocator = common.allocator;
    if (usesSteppedBarrier()) {
        allocator.write(_streamPool, CDMWord::kSteppedBarrier);
        return allocator.getPointer(_streamPool) - sizeof(uint32_t);
    }
    const bool allStages =
        (_config.encoding == CommandEncoding::Next || isStaged()) && visibility == eZVKBarrierVisibility::AllStages;
    return allocator.write(_streamPool, allStages ? CDMWord::kAllStagesBarrier : CDMWord::barrier(_hasNonCoherentL2s));
}

bool ComputeContext::tryEncodeBarrier(eZVKBarrierVisibility visibility, uint8_t** lastWord) {
    if (lastWord) *lastWord = nullptr;
    endIndirectExecutionSegment();
    if (_isRecordingSubstream) return recordSubstreamBarrier();
    // The streams of indirect command execution write their own barriers.
    if (writesOwnBarriers()) return true;
    if (!reserveStream(barrierBytes())) return false;
    uint8_t* const word = writeBarrier(visibility);
    if (lastWord) *lastWord = word;
    endLaunchRun();
    return true;
}

uint8_t* ComputeContext::encodeBarrier(eZVKBarrierVisibility visibility) {
    uint8_t* word = nullptr;
    encodeOrRestart([&] { return tryEncodeBarrier(visibility, &word); }, Moves::Ordering);
    return word;
}

void ComputeContext::encodeMemoryBarrier(eZVKBarrierVisibility visibility) {
    encodeBarrier(visibility);
    if (keepsOptimizationBatch()) insertIndirectTGOptKernel();
}

void ComputeContext::writeControlWord(uint32_t word) {
    encodeOrRestart([&] { return tryWriteControlWord(word, linkOptions()); }, Moves::Ordering);
}

// The word is what the pass is for: a pass that holds it is not empty, and its end writes no barrier of its own
// behind it.
void ComputeContext::writeOrderingOfItsOwn(uint32_t word) {
    writeControlWord(word);
    if (_passFailed && common.mayWriteAgainInFreshCommand()) {
        restartComputePass();
        writeControlWord(word);
    }
    _commandHoldsWork = true;
    _passIsEmpty = false;
}

void ComputeContext::addBackFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options) {
    takeTimestampsLeftByEndAheadOfAWait();
    // The end of a command that a restart for the word closes would take the barrier with it, unfolded.
    if (common.barriers.asksStreamBarrier(options))
        encodeOrRestart([&] { return tryWriteAliasBarrier(); }, Moves::Ordering);
    common.barriers.addBackFacingBarrier(afterStages, beforeStages, options);
}

// Its room is reserved as for a stream without substreams.
bool ComputeContext::tryWriteAliasBarrier() { return tryWriteControlWord(CDMWord::kAllStagesBarrier, {}); }

// The shaping kernel of a batch runs where the batch opened: a dispatch after the word that joined it would have its
// arguments read ahead of the work that the word orders it behind. Its next eligible dispatch opens a batch behind
// the word; a batch that no dispatch joined is passed over.
void ComputeContext::endDriverWorkAheadOfOrdering() {
    endIndirectExecutionSegment();
    closeOptimizationBatch();
}

// Inside a section of virtual substreams the word goes with the launches of the current one, and is replayed among
// them: in the pass's own stream it would lie behind the jump to the replay, where nothing runs it. The caller puts
// the word between the work before it and the work after it, so the driver programs of an execution or a shaped
// dispatch after it must not run ahead of it.
bool ComputeContext::tryWriteControlWord(uint32_t word, CDMLinkOptions options) {
    endDriverWorkAheadOfOrdering();
    if (_isRecordingSubstream) return tryRecordSubstreamWord(word);
    if (!common.allocator.zvkaReserveCDMTokenSpace(_streamPool, sizeof word, options)) return false;
    common.allocator.write(_streamPool, word);
    return true;
}

void ComputeContext::updateFence(NVXFence& fence) {
    common.addToAPIList(&fence);
    updateFences.insertFence(static_cast<KervoNuvraFence&>(fence)._fenceIndex);
    _hasUpdatedFence = true;
}

// The open command waits for its fences and for the queue's earlier stages before it starts, and so would the
// timestamps that it takes at its start for the command before: they are taken first, by the open command ending here,
// or by one of their own where it holds nothing.
void ComputeContext::takeTimestampsLeftByEndAheadOfAWait() {
    if (!_timestampsLeftByEnd || startTimestamps.empty() || !isPassOpen() || hasOpenControlFlow()) return;
    takeStartTimestampsInACommandOfTheirOwn();
}

void ComputeContext::takeStartTimestampsInACommandOfTheirOwn(std::optional<ZVKTimestampEntry> arriving) {
    suspendComputePass();
    // The command that ends here may still run, for the fences that it waits for; one that arrives now, which it had
    // no entry for, is left to the command of their own.
    if (arriving) startTimestamps.push_back(std::move(*arriving));
    encodeStartTimestampsLeftByEnd();
    resumeComputePass();
}

void ComputeContext::waitForFence(NVXFence& fence) {
    takeTimestampsLeftByEndAheadOfAWait();
    common.addToAPIList(&fence);
    waitFences.insertFence(static_cast<KervoNuvraFence&>(fence)._fenceIndex);
}

// Coalescing

void ComputeContext::insertBarrierForCoalescingImpl() {
    if (!_isConcurrent) {
        _coalescing.clear();
        encodeBarrier();
        return;
    }
    // The barrier's word is noted where it is written, which may be behind a link.
    _coalescing.barrierPosition = encodeBarrier();
}

void ComputeContext::continueWithDispatchType(bool concurrent) {
    _continuesConcurrentEncoder = _isConcurrent;
    _stagesBeforeCoalescing = common.barriers.deferredUnion.after;
    _isConcurrent = concurrent;
    _pipelineWasSet = false;
    // The next encoder's first eligible indirect dispatch opens a batch behind the barrier between the two.
    closeOptimizationBatch();
}

void ComputeContext::elideCoalescingBarrier() {
    if (!_isConcurrent || !_continuesConcurrentEncoder) return;
    if (_stagesBeforeCoalescing & common.barriers.backFacing.after) return;
    if (_coalescing.hasConflict()) return;
    if (uint8_t* const word = std::exchange(_coalescing.barrierPosition, nullptr))
        storeUnaligned(word, CDMWord::kPlaceholder);
}

// A one-thread kernel that sets a flag as the GPU passes it, so that the command buffer can tell how far the encoders
// coalesced into one command ran. Without room for its flag the marker is left out: the encoders' work is kept, and
// their status is then told as a whole.
void ComputeContext::issueProgressMarkerDispatch(uint64_t carrierID, uint64_t encoderID) {
    const ComputePipeline& marker = common.device.driverPipelines().kernel(DriverKernel::ProgressMarker);
    const uint64_t flag = common.addProgressMarker(encoderID, carrierID);
    if (!flag) return;
    setPipelineCommon(&marker);
    bindings.setDriverBuffer(ComputeSlot::kProgressFlag, flag, common.allocator.resourceOf(Pool::ProgressMarkers));
    if (_isConcurrent) encodeBarrier();
    executeKernelCommonImpl({1, 1, 1}, {1, 1, 1});
    if (_isConcurrent) encodeBarrier();
}

bool reportCallAfterEnd(std::string_view call, unsigned line) {
    NVXReportFailure(call, line, "the encoder has ended; the call is ignored");
    return true;
}

}  // namespace ZVK

#include "encoders/blit/zvka_blit_dispatch_context.h"

#include <nuvra/pass_descriptor.h>

#include <algorithm>
#include <utility>

#include "command/zvka_sideband_buffer.h"
#include "device/core/zvka_creation_flags.h"
#include "device/core/zvka_trace_event.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/common/zvka_context_common.h"
#include "hardware/zvka_compute_command.h"
#include "hardware/zvka_compute_stream_words.h"
#include "kervo/resource_pool.h"
#include "programs/zvka_blit_compute_variant.h"
#include "support/zvks_failure.h"

namespace ZVK {

void traceBlitEvent(BlitTraceEvent event, const ContextCommon& context) {
    traceEvent(event, context.commandBufferTraceID, context.encoderTraceID);
}
namespace {

uint32_t commandKindFlagOf(BlitDispatchContext::Host host) {
    return host == BlitDispatchContext::Host::ResourceStateEncoder ? InternalStage::kResourceState
                                                                   : InternalStage::kBlit;
}

EncoderCounterSampling counterSamplingOf(const BlitDispatchContext::Owner& owner) {
    if (owner.blitPass) return EncoderCounterSampling::of(owner.blitPass);
    return EncoderCounterSampling::of(owner.resourceStatePass);
}

// The fragment-side pool starts each compute command 4 bytes past a 16-byte boundary, with room behind.
constexpr uint64_t kFragmentPoolAlignment = 16, kFragmentPoolOffset = 4;

}  // namespace

BlitDispatchContext::BlitDispatchContext(ContextCommon& context, const Owner& owner)
    : _context(context),
      _contextSwitcher(context.device.gpu()),
      _counterSampling(counterSamplingOf(owner)),
      _commandKindFlag(commandKindFlagOf(owner.host)),
      _refreshWritePosition(owner.refreshWritePosition),
      _sampledEncoder(owner.sampledEncoder) {}

BlitDispatchContext::~BlitDispatchContext() = default;

FenceList& BlitDispatchContext::waitFences() {
    if (!_waitFences) _waitFences = std::make_unique<FenceList>(_context.device.fenceGroupPool());
    return *_waitFences;
}

FenceList& BlitDispatchContext::updateFences() {
    if (!_updateFences) _updateFences = std::make_unique<FenceList>(_context.device.fenceGroupPool());
    return *_updateFences;
}

void BlitDispatchContext::initializeCommand(ZVKStreamHardwareCommandRec& command, bool bothHalves) {
    if (_context.commandBuffer.skipRender()) _context.skipCommand();
    _commandHoldsBlits = false;
    _commandLostBlit = false;
    _tokenAtCommandBegin = _context.userDrawToken;
    // Each command has its own spill record, taken at its defaults.
    _spill = {};
    command.fenceTable = {};
    command.timestampTable = {};
    _context.barriers.deferredUnion.after |= _commandKindFlag;
    if (bothHalves) _context.barriers.deferredUnion.before |= _commandKindFlag;
}

ZVKStreamHardwareCommandRec& BlitDispatchContext::beginComputePassIfNeeded(bool) {
    if (!_compute) {
        endPreviousBlitCommand(false);
        beginComputePass();
    }
    holdsBlitWork();
    return _context.command();
}

ZVKStreamHardwareCommandRec& BlitDispatchContext::beginComputePass() {
    // Commands are placed at the storage's current write position, which every begin reads afresh, so a host that
    // shares the storage needs nothing more for `_refreshWritePosition`.
    (void)_refreshWritePosition;
    HardwareCommand<ZVKComputeCommandRec>& command = _context.newCommand<ZVKComputeCommandRec>();
    initializeCommand(command.stream, false);

    _compute = &command.body;
    _compute->isBlit = 1;
    // Only a command that edits page tables is ordered after earlier mapping updates.
    _updatesSparseMappings = false;
    _compute->streamStart = _context.allocator.getGPUAddress(Pool::ComputeStream);
    prepareFragmentContextPool();
    // Without its state area, or a list that holds it, the command cannot run: it is skipped, and the encoder goes on.
    if (!_contextSwitcher.setupComputeCommand(*_compute, _context.allocator) || _context.isResourceListFull()) {
        _context.skipCommand();
    }

    listCounterSampleBuffer();
    return command.stream;
}

BufferView BlitDispatchContext::prepareFragmentContextPool() {
    DataBufferAllocator& allocator = _context.allocator;
    if (!allocator.reserve(Pool::FragmentContextState, BlitUSCStateLoader::kFragmentPoolRoom)) return {};
    // Reserved and taken through the same pool, which under protection is another: a plain pointer would lie in the
    // unprotected one.
    const uint64_t address = allocator.getGPUAddress(Pool::FragmentContextState);
    const uint64_t padding = alignUp(address, kFragmentPoolAlignment) - address;
    const BufferView taken = allocator.take(Pool::FragmentContextState, padding + kFragmentPoolOffset);
    return {taken.gpuAddress + padding, taken.cpuAddress + padding, kFragmentPoolOffset};
}

void BlitDispatchContext::endComputePass(ZVKStreamHardwareCommandRec& command) {
    ZVKComputeCommandRec& body = *_compute;
    _dependencies.clear();
    // A command whose stream holds no word holds no blit, whether it runs or was skipped as it began. One that also
    // takes no fence, barrier or sample runs nothing: it is passed over, having lost nothing, and the first-command
    // mark goes on to the next.
    const bool holdsNoWord = streamHoldsNoWord();
    if (holdsNoWord) _commandHoldsBlits = false;
    const bool takesSomething =
        _endTakesFences || _context.barriers.hasOrdering() || (_commandHasSamples && _samplesListed);
    if (command.skip == 0 && holdsNoWord && !takesSomething) _context.skipCommand();
    if (_spill.changed()) _spill.allocateUSCSpillBuffer(body.spill, _context.device.utilityPrograms().utilityAddress);

    if (command.skip == 0) {
        DataBufferAllocator& allocator = _context.allocator;
        body.streamEnd = allocator.getGPUAddress(Pool::ComputeStream);
        allocator.write(Pool::ComputeStream, CDMWord::kEnd);
        body.encoder = _context.encoderIdentity(_sampledEncoder);
        body.counterSample = takeCounterSample();
        body.kernel068 = 0;
        body.shaderBufferBounds = ShaderBufferBounds::kOption5.get(_context.device.shaderBufferBounds().settings);
        body.updatesSparseMappings = _updatesSparseMappings;
    }
    _compute = nullptr;
}

// A stream that had no buffer when its command began has been written to only if it has one now: the buffer's address
// must not be asked for, which would make one.
bool BlitDispatchContext::streamHoldsNoWord() {
    DataBufferAllocator& allocator = _context.allocator;
    if (_compute->streamStart == 0) return !allocator.isInUse(Pool::ComputeStream);
    return allocator.getGPUAddress(Pool::ComputeStream) == _compute->streamStart;
}

void BlitDispatchContext::setupSparseStateForCompute(const Texture*, const Texture*) {}

void BlitDispatchContext::endPreviousBlitCommand(bool final) {
    if (_compute) {
        const auto holds = [](const std::unique_ptr<FenceList>& list) { return list && list->count() != 0; };
        _endTakesFences = holds(_waitFences) || (final && holds(_updateFences));
        endComputePass(_context.command());
    }
    CounterSampleRec* const pendingSample = std::exchange(_pendingCounterSample, nullptr);
    if (!_context.isCommandOpen()) return;
    // The kernel passes over a skipped command and its fence table: its fences stay for the next command, and what no
    // command takes goes into a command of its own.
    const bool skipped = _context.command().skip != 0;
    if (pendingSample && !skipped) *pendingSample = takeCounterSample();
    if (!skipped) attachFences(final);
    // A fence table that finds no room skips the command too: the start sample that it took goes to the next.
    const uint32_t taken = std::exchange(_takenStartIndex, CounterSampleRec::kNone);
    const bool tableRefused = _context.sideband.hasRefusal();
    if (tableRefused && taken != CounterSampleRec::kNone) _counterSampling.startIndex = taken;
    settleCounterSamples(skipped || tableRefused);
    _context.endCommand();
    _context.resourceGroupUsage.reset();
    // Its blits are lost with it however it came to be skipped, as on the compute-shader back end; a command buffer
    // that renders nothing skips as it asks.
    const bool lostBlit = std::exchange(_commandLostBlit, false);
    const bool heldBlits = std::exchange(_commandHoldsBlits, false) || lostBlit;
    if ((skipped || tableRefused) && heldBlits && !_context.commandBuffer.skipRender())
        reportFailure(ZVK_HERE, "a blit command could not hold all of its work; the command is skipped");
}

void BlitDispatchContext::listCounterSampleBuffer() {
    const bool hasSamples = _counterSampling.hasRecord(_counterSampling.startIndex, _counterSampling.endIndex);
    _commandHasSamples = hasSamples;
    _samplesListed =
        _context.listSampleBuffer(_counterSampling.sampleBuffer.get(), hasSamples ? ContextCommon::kSoleSamplePair : 0);
}

// Every command carries the end sample, so the last command that runs is the one whose sample stands: a skipped
// command after it loses nothing, and one that runs without the buffer leaves the samples waiting.
void BlitDispatchContext::settleCounterSamples(bool skipped) {
    if (!std::exchange(_commandHasSamples, false)) return;
    _context.settleSamplesOfEndedCommand(ContextCommon::kSoleSamplePair, skipped, _samplesListed);
}

CounterSampleRec BlitDispatchContext::takeCounterSample() {
    // The GPU must not write samples into memory that the command does not list; the next command takes them.
    if (!_samplesListed) return kNoCounterSample;
    _takenStartIndex = _counterSampling.startIndex;
    return _counterSampling.takeRecord(_counterSampling.startIndex, _counterSampling.endIndex);
}

void BlitDispatchContext::sampleAtCommandEnd(CounterSampleRec& sample) {
    sample = kNoCounterSample;
    _pendingCounterSample = &sample;
}

void BlitDispatchContext::attachFences(bool final) {
    FenceList* const waits = _waitFences.get();
    FenceList* const updates = final ? _updateFences.get() : nullptr;
    CommandFences fences;
    switch (_context.command().kind) {
        case HardwareCommandKind::FastRender: fences = {.secondWaits = waits, .secondUpdates = updates}; break;
        case HardwareCommandKind::Render: fences = {.firstWaits = waits, .secondUpdates = updates}; break;
        default: fences = {.firstWaits = waits, .firstUpdates = updates}; break;
    }
    if (_context.encodeFences(fences, true)) featureMasks[1] |= kFenceTableFeature;
}

void BlitDispatchContext::skipOpenCommand() { _context.skipCommand(); }

void BlitDispatchContext::giveUpOpenCommand() {
    _context.skipCommand();
    _commandLostBlit = true;
}

bool BlitDispatchContext::passOverIncompleteCommand() {
    if (!_context.mayWriteAgainInFreshCommand()) return false;
    _context.skipCommand();
    _commandHoldsBlits = false;
    return true;
}

void BlitDispatchContext::nameBlitResource(const KervoNuvraResource& resource) {
    // Memory that the list takes no entry for counts for nothing.
    const uint32_t named = resource.resourceID();
    if (resource._res.info.allocation && std::ranges::find(_named, named) == _named.end()) _named.push_back(named);
}

bool BlitDispatchContext::listBlitResource(const KervoNuvraResource& resource, uint32_t usage) {
    nameBlitResource(resource);
    return _context.addToKernelList(resource, usage);
}

void BlitDispatchContext::noteOpeningOfFreshCommand() {
    const KervoResourceList& list = _context.kernelResourceList;
    _listedAtOpening.clear();
    for (const HxListedResource& entry : list.entries().subspan(list.segmentStart()))
        _listedAtOpening.push_back(entry.resourceID());
}

size_t BlitDispatchContext::namedAndUnlistedAtOpening() const {
    return static_cast<size_t>(std::ranges::count_if(
        _named, [&](uint32_t id) { return std::ranges::find(_listedAtOpening, id) == _listedAtOpening.end(); }));
}

// Refused for want of entries: a pool whose buffer was refused fails the list and leaves it entries, which a fresh
// command may be given.
bool BlitDispatchContext::resourceListIsFull() const {
    return _context.isResourceListFull() && _context.kernelResourceList.freeCount() == 0;
}

bool BlitDispatchContext::bufferRefusedWithRoom() const { return _context.bufferRefusedWithRoom(); }

void BlitDispatchContext::noteBlitLostInCommandBegunForIt(bool openingFilled) {
    const size_t named = openingFilled ? 0 : namedAndUnlistedAtOpening();
    if (_blitLostLast) {
        _namedWhenShownLost = _blitsShownLost ? std::min(_namedWhenShownLost, named) : named;
        _blitsShownLost = true;
    }
    _blitLostLast = true;
}

// A blit that names as many as those shown lost, held where it moved to, shows that fresh commands hold them again.
void BlitDispatchContext::noteBlitHeldInCommandBegunForIt() {
    if (_blitsShownLost && namedAndUnlistedAtOpening() >= _namedWhenShownLost) _blitsShownLost = false;
    noteBlitHeld();
}

// Only where giving the blit up in the open command loses no other work: that command is skipped already, or holds no
// dispatch yet.
bool BlitDispatchContext::freshCommandLosesBlit() const {
    if (!_blitsShownLost || namedAndUnlistedAtOpening() < _namedWhenShownLost || !_context.isCommandOpen())
        return false;
    return _context.command().skip != 0 || _context.userDrawToken == _tokenAtCommandBegin;
}

void BlitDispatchContext::leaveOpenCommand() {
    if (_context.isCommandOpen()) _commandHoldsBlits = _context.userDrawToken != _tokenAtCommandBegin;
}

uint32_t BlitDispatchContext::barrierWord() const {
    return CDMWord::barrier(_context.device.constants().hasMultipleNonCoherentL2s);
}

bool BlitDispatchContext::encodeBarrier() {
    if (!_context.allocator.zvkaReserveCDMTokenSpace(Pool::ComputeStream, sizeof(uint32_t))) return false;
    _context.allocator.write(Pool::ComputeStream, barrierWord());
    return true;
}

void BlitDispatchContext::barrierOrEndCommand() {
    if (!encodeBarrier()) endPreviousBlitCommand(false);
}

const BlitComputeProgramVariant& BlitDispatchContext::prepareVariant(const BlitComputeProgramVariant& variant,
                                                                     uint32_t threads) {
    BlitUSCStateLoader::bindComputeProgramVariantResources(*this, variant);
    const FunctionFigures& figures = variant.figures();
    if (spill().checkSpillParamsForCompute(figures.spillBytes, figures.threadInvariantSpillBytes,
                                           figures.temporaryRegisterCount, threads)) {
        spill().allocateUSCSpillBuffer(computeRecord()->spill, context().device.utilityPrograms().utilityAddress);
    }
    return variant;
}

void BlitDispatchContext::encodeOrphanedFences() {
    const auto count = [](const std::unique_ptr<FenceList>& list) { return list ? list->count() : 0; };
    if (count(_waitFences) + count(_updateFences) == 0) return;
    // Waits go with the command that is pending, if one is.
    endPreviousBlitCommand(false);
    if (count(_waitFences) + count(_updateFences) == 0) return;
    // A command buffer that renders nothing passes over every command, and means to.
    if (_context.commandBuffer.skipRender()) return;
    // Only when not even a fresh command could run them: their waiters are never released.
    if (!encodeBarrierCommandUntil(true, [&] { return count(_waitFences) + count(_updateFences) == 0; })) {
        reportFailure(ZVK_HERE, "Could not place %u fences of a blit encoder",
                      static_cast<unsigned>(count(_waitFences) + count(_updateFences)));
    }
}

void BlitDispatchContext::encodeBarrierCommand(bool final) {
    beginComputePass();
    if (!encodeBarrier()) _context.skipCommand();
    endPreviousBlitCommand(final);
}

void BlitDispatchContext::commit() {
    endPreviousBlitCommand(true);
    encodeOrphanedFences();
    // The next encoder starts its own tracked proxy buffer.
    _context.allocator.retireBuffer(Pool::Proxy);
}

KervoNuvraBareResource* BlitDispatchContext::getBlitBounceBuffer() { return takeBounceBuffer(_context.allocator); }

KervoNuvraBareResource* BlitDispatchContext::takeBounceBuffer(DataBufferAllocator& allocator) {
    // Each use has a buffer of its own, which is exactly the bounce size.
    if (!allocator.reserve(Pool::BlitBounce, kBounceBytes)) return nullptr;
    KervoNuvraPooledResource* buffer = allocator.resourceOf(Pool::BlitBounce);
    if (allocator.getPointer(Pool::BlitBounce) != buffer->cpuAddress()) {
        if (!allocator.growNoInline(Pool::BlitBounce, false) || !allocator.reserve(Pool::BlitBounce, kBounceBytes))
            return nullptr;
        buffer = allocator.resourceOf(Pool::BlitBounce);
    }
    allocator.take(Pool::BlitBounce, kBounceBytes);
    return buffer;
}

}  // namespace ZVK

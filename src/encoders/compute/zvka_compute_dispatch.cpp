// How a dispatch becomes a launch: its grid records, what it makes resident, its argument block and state-load
// program, the launch record and the barrier behind it.
#include "device/core/zvka_device.h"
#include "device/core/zvka_heap.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "device/core/zvka_trace_event.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/compute/zvka_compute_context.h"
#include "encoders/compute/zvka_threadgroup_shape.h"
#include "hardware/zvka_state_load_words.h"
#include "kervo/resource.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "resources/zvka_buffer.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

constexpr uint32_t kUniqueResourcesTrace = 0x102;
constexpr uint64_t kLaunchBytes = sizeof(CDMEncoderGen5_2::InstanceToken);
constexpr uint64_t kIndirectLaunchBytes = sizeof(CDMEncoderGen5_2::IndirectGridToken);
constexpr uint64_t kRecordAlignment = 4;

// Driver slots whose buffers are the driver's own, and are listed as such.
constexpr ArgumentMask<128> kDriverInternalSlots =
    ArgumentMask<128>::of(37, 42, 43, 46, 47, 49, 50, 51, 56, 58, 59, 62, 63, 64, 65, 66);

Extent extentOf(const NVXSize& size) {
    return {static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height), static_cast<uint32_t>(size.depth)};
}

struct GridRecord {
    Extent grid, unit;
};

template <class Record>
bool storeAndBind(StageBindings& bindings, uint32_t slot, const DataBuffer& data, const Record& record) {
    if (!data) return false;
    storeUnaligned(data.cpuAddress, record);
    bindings.setDriverBuffer(slot, data);
    return true;
}

}  // namespace

// Pipelines

void ComputeContext::setComputePipelineState(NVXComputePipelineState* pipeline) {
    _pipelineWasSet = true;
    if (pipeline) common.addToAPIList(pipeline);
    const ComputePipeline* const next = pipeline ? &ZVKW9XFamilyComputePipeline::implOf(*pipeline) : nullptr;
    // A fresh command lists the bindings of this pipeline, not those of the one that filled the list of the last. The
    // application's own pipeline is the one to compare: a sampled dispatch leaves a copy of it bound.
    if (next != _applicationKernel) {
        // What the application's call moved to a fresh command under the kernel set until now shows there, it shows
        // for that kernel.
        if (_moved.kind != kNoDispatch && _moved.kind != kBlit) noteMovedWorkLost();
        _freshCommands.noteBoundStateChanged(next);
        _filledAsItOpenedForWork = false;
        // The blits' losses are shown with kernels of the driver's, and begin again.
        for (auto& [key, loss] : _losses)
            if (key.kind == kBlit) loss.shown = false;
    }
    _applicationKernel = next;
    setPipelineCommon(next);
}

void ComputeContext::setPipelineCommon(const ComputePipeline* pipeline) {
    _pipeline = pipeline;
    if (!pipeline) return;
    const ComputeProgramVariant& variant = pipeline->getComputeVariant();
    variant.writtenBuffers().forEach([&](uint32_t slot) { keepWrittenBytesInPlace(slot); });
    // As any buffer is bound, with both addresses and the slot's resource-group entry; without one the slot is empty.
    if (variant.figures().needsFastIntegerDivide)
        bindings.setBuffer(ComputeSlot::kDivideTable, common.device.fastIntegerDivideBuffer(), 0);
    if (pipeline->requiresBinaryLinkingBindings()) {
        bindings.setLinkingTables(ComputeSlot::kGlobalOffsetTable, ComputeSlot::kGlobalConstructors,
                                  &pipeline->runtimeState());
    }
}

// Linked code brings its own tables for these two slots, and nothing for the third pipeline slot: whatever is bound
// there is listed as any driver slot.
bool ComputeContext::pipelineOwnsSlot(uint32_t slot) const {
    return _pipeline && _pipeline->requiresBinaryLinkingBindings() &&
           (slot == ComputeSlot::kGlobalOffsetTable || slot == ComputeSlot::kGlobalConstructors);
}

bool ComputeContext::acceptsThreadgroup(const NVXSize& threadgroup) const {
    return _pipeline && threadsIn(threadgroup) <= _pipeline->maxTotalThreadsPerThreadgroup();
}

// The application's dispatches

// A direct dispatch lists nothing of its own, and what a call noted is forgotten as it ends.
ComputeContext::ApplicationDispatch::ApplicationDispatch(ComputeContext& context, const IndirectArguments* indirect)
    : _context(context) {
    context._dispatchKind = indirect ? context.indirectDispatchKind() : kDirectDispatch;
    context._callsOwn.resources[0] = indirect ? indirect->resource : nullptr;
}

ComputeContext::ApplicationDispatch::~ApplicationDispatch() {
    _context._dispatchKind = kNoDispatch;
    _context._callsOwn.resources[0] = nullptr;
}

template <class Work>
void ComputeContext::runUserDispatch(bool admitted, const IndirectArguments* indirect, Work&& work) {
    beginUserCall();
    if (!admitted) return dropUserDispatch();
    // A refused dispatch keeps no reference to its arguments.
    if (indirect && indirect->resource) common.addToAPIList(&indirect->resource->object());
    common.barriers.deferredUnion.after |= InternalStage::kDispatch;
    {
        const ApplicationDispatch dispatch(*this, indirect);
        work();
    }
    endUserCall();
}

ComputeContext::DispatchKind ComputeContext::indirectDispatchKind() const {
    return mayReshapeThreadgroups() ? kShapedDispatch : kIndirectDispatch;
}

// A call that the pipeline refuses encodes nothing, and leaves the pass as it was: only its end marks the pass.
void ComputeContext::beginUserCall() { common.tokenWindowStart = common.userDrawToken; }

// Work that moved the pass into a new command lies in that command, whose begin found it empty: a timestamp after
// the call must be taken behind it, not at that command's start. A call that encoded nothing still has its range.
void ComputeContext::endUserCall(bool encoded) {
    if (encoded) passHasWork = true;
    common.tokenWindowEnd = common.userDrawToken;
}

// A call that encodes nothing has no batch range, even where driver work has advanced the sequence since the last
// call's range.
void ComputeContext::dropUserDispatch() { common.tokenWindowStart = common.tokenWindowEnd; }

// A threadgroup has at least one thread; a grid may have none.
bool ComputeContext::isEmptyThreadgroup(const NVXSize& threadgroup) const {
    if (threadsIn(threadgroup) != 0) return false;
    NVXReportFailure(misusedCall(__func__), __LINE__,
                     "a dispatch's threadgroup has an extent of 0; the dispatch is ignored");
    return true;
}

bool ComputeContext::admitsThreadgroup(const NVXSize& threadgroup) const {
    return !isEmptyThreadgroup(threadgroup) && applicationPipeline() && acceptsThreadgroup(threadgroup);
}

// A kernel that reads the addresses of its dispatch's records finds where its grid lies in them, and is not cut.
bool ComputeContext::asksForDispatchAddresses() const {
    return _pipeline &&
           _pipeline->getComputeVariant().stateLoad().masks.combinedBuffers.test(ComputeSlot::kDispatchAddresses);
}

bool ComputeContext::wantsSplitRecord() const {
    return common.device.has(CreationFlag::ComputeSplitDispatch) && !asksForDispatchAddresses();
}

// Without a pipeline nothing is encoded, as for a threadgroup that the pipeline refuses or a grid past its words.
bool ComputeContext::admitsThreadgroupGrid(const NVXSize& threadgroups, const NVXSize& threadgroup) const {
    return admitsThreadgroup(threadgroup) && threadgroupGridFitsWords(threadgroups, threadgroup);
}

bool ComputeContext::admitsThreadGrid(const NVXSize& threads, const NVXSize& threadgroup) const {
    return admitsThreadgroup(threadgroup) && threadGridFitsWords(threads, threadgroup);
}

void ComputeContext::dispatchThreadgroups(const NVXSize& threadgroups, const NVXSize& threadgroup, Banding banding) {
    if (banding == Banding::WhenEnabled && wantsSplitRecord()) {
        beginUserCall();
        if (isEmptyThreadgroup(threadgroup) || !applicationPipeline() ||
            !threadgroupGridFitsWords(threadgroups, threadgroup))
            return dropUserDispatch();
        const ApplicationDispatch dispatch(*this);
        dispatchInBands(extentOf(threadgroups), extentOf(threadgroup));
        return;
    }
    runUserDispatch(admitsThreadgroupGrid(threadgroups, threadgroup), nullptr,
                    [&] { executeKernelCommonImpl(threadgroup, threadgroups); });
}

// Rows of at most 64 threadgroups, each told where it lies in the whole grid.
void ComputeContext::dispatchInBands(const Extent& threadgroups, const Extent& threadgroup) {
    constexpr uint32_t kBandRows = 64;
    for (uint32_t first = 0; first < threadgroups[1]; first += kBandRows) {
        const uint32_t rows = std::min(kBandRows, threadgroups[1] - first);
        const SplitRecord record{.threadgroupOffset = {0, first, 0},
                                 .threadgroups = threadgroups,
                                 .threadOffset = {0, first * threadgroup[1], 0},
                                 .threads = scaled(threadgroups, threadgroup),
                                 .isSplit = 1};
        // A band whose record finds no room even in a fresh command fails its pass; the bands before it stay in the
        // call's range.
        if (!encodeOrRestart([&] { return tryBindRecord(ComputeSlot::kSplitRecord, record, kRecordAlignment); })) break;
        const NVXSize size{threadgroup[0], threadgroup[1], threadgroup[2]};
        // Every band has the same threadgroup, so the first refuses them all.
        if (!acceptsThreadgroup(size)) return dropUserDispatch();
        common.barriers.deferredUnion.after |= InternalStage::kDispatch;
        executeKernelCommonImpl(size, {threadgroups[0], rows, threadgroups[2]});
    }
    // A grid of no rows dispatches nothing.
    endUserCall(threadgroups[1] != 0);
}

// A kernel built for split grids reads a split record with every dispatch: one that goes whole reads an empty one.
void ComputeContext::bindWholeGridSplitRecord(const IndirectArguments* indirect) {
    if (!wantsSplitRecord()) return;
    // A command begun for the record is begun for the dispatch, and bounded with the calls of its kind.
    const ApplicationDispatch dispatch(*this, indirect);
    encodeOrRestart([&] { return tryBindRecord(ComputeSlot::kSplitRecord, SplitRecord{}, 4); });
}

void ComputeContext::dispatchThreads(const NVXSize& threads, const NVXSize& threadgroup) {
    bindWholeGridSplitRecord();
    runUserDispatch(admitsThreadGrid(threads, threadgroup), nullptr,
                    [&] { executeKernelThreadsInternal(threads, threadgroup); });
}

void ComputeContext::dispatchThreadgroups(const IndirectArguments& arguments, const NVXSize& threadgroup) {
    bindWholeGridSplitRecord(&arguments);
    runUserDispatch(admitsThreadgroup(threadgroup), &arguments,
                    [&] { executeKernelThreadgroupsIndirectInternal(arguments, threadgroup); });
}

void ComputeContext::dispatchThreads(const IndirectArguments& arguments) {
    bindWholeGridSplitRecord(&arguments);
    runUserDispatch(applicationPipeline() != nullptr, &arguments,
                    [&] { executeKernelThreadsIndirectInternal(arguments); });
}

// The driver's entry points

void ComputeContext::executeKernelCommonImpl(const NVXSize& threadgroup, const NVXSize& threadgroups) {
    performEnqueueKernel(
        {.mode = DispatchMode::Threadgroups, .grid = extentOf(threadgroups), .threadgroup = extentOf(threadgroup)});
}

bool ComputeContext::executeKernelThreadsInternal(const NVXSize& threads, const NVXSize& threadgroup) {
    if (!acceptsThreadgroup(threadgroup)) return false;
    return performEnqueueKernel(
        {.mode = DispatchMode::Threads, .grid = extentOf(threads), .threadgroup = extentOf(threadgroup)});
}

void ComputeContext::executeKernelThreadgroupsIndirectInternal(const IndirectArguments& arguments,
                                                               const NVXSize& threadgroup) {
    if (!acceptsThreadgroup(threadgroup)) return;
    const Launch launch{
        .mode = DispatchMode::IndirectThreadgroups, .threadgroup = extentOf(threadgroup), .arguments = arguments};
    if (mayReshapeThreadgroups()) return executeIndirectKernelWithThreadgroupOptimization(launch);
    performEnqueueKernel(launch);
}

void ComputeContext::executeKernelThreadsIndirectInternal(const IndirectArguments& arguments) {
    const Launch launch{.mode = DispatchMode::IndirectThreads, .threadgroup = {0, 0, 0}, .arguments = arguments};
    if (mayReshapeThreadgroups()) return executeIndirectKernelWithThreadgroupOptimization(launch);
    performEnqueueKernel({.mode = DispatchMode::IndirectThreads, .arguments = arguments});
}

void ComputeContext::executeKernelThreadsIndirectWithPipelineInternal(const ComputePipeline& pipeline,
                                                                      const IndirectArguments& arguments) {
    const BoundKernel previous = boundKernel();
    setPipelineCommon(&pipeline);
    performEnqueueKernel({.mode = DispatchMode::IndirectThreads, .arguments = arguments});
    if (_isConcurrent) encodeMemoryBarrier();
    if (previous.pipeline) rebindKernel(previous);
}

// The common enqueue

bool ComputeContext::performEnqueueKernel(const Launch& launch) {
    if (!_pipeline) return false;
    if (isSampled) duplicateShaderAddresses();
    return enqueueBoundKernel(launch);
}

bool ComputeContext::enqueueBoundKernel(const Launch& launch) {
    if (!_pipeline) return false;
    const bool launched = encodeOrRestart([&] { return tryEnqueue(launch) != nullptr; });
    // Only a copy that a launch runs has an entry. A refused dispatch wrote no launch: a stage's goes again in the
    // command that the split begins, with a copy of its own, and an encoder's is lost with the command that it failed.
    if (capture && launched) appendProgramAddressTables();
    return launched;
}

template <class Record>
bool ComputeContext::tryBindRecord(uint32_t slot, const Record& record, uint64_t alignment) {
    return storeAndBind(bindings, slot,
                        DataBuffer::allocate(common.allocator, Pool::ShaderData, sizeof record, alignment), record);
}

// A region given by value travels in a record of the command's own.
bool ComputeContext::tryBindStageInRegion() {
    if (!_stageInRegion) return true;
    driverTable.stageInOrigin = _stageInRegion->origin;
    driverTable.stageInSize = _stageInRegion->size;
    if (!isStaged()) return tryBindRecord(ComputeSlot::kStageInRegion, *_stageInRegion, 4);
    // A service's per-pass driver data is taken as all its other data of the pass, aligned for bounds checking.
    return storeAndBind(bindings, ComputeSlot::kStageInRegion, allocateDataBuffer(sizeof(StageInRegion)),
                        *_stageInRegion);
}

// The grid's vector and what one unit of it stands for, and the dispatch's fields in the driver table.
bool ComputeContext::tryBindGrid(const Launch& launch) {
    const bool threads = launch.mode == DispatchMode::Threads || launch.mode == DispatchMode::IndirectThreads;
    const Extent unit = threads ? Extent{1, 1, 1} : launch.threadgroup;
    if (isIndirect(launch.mode)) {
        if (!tryBindRecord(ComputeSlot::kGridUnit, unit, kRecordAlignment)) return false;
        bindings.setDriverBuffer(ComputeSlot::kGrid, launch.arguments.address, launch.arguments.resource);
        listIndirectArguments(launch.arguments);
    } else {
        const DataBuffer data =
            DataBuffer::allocate(common.allocator, Pool::ShaderData, sizeof(GridRecord), kRecordAlignment);
        if (!data) return false;
        storeUnaligned(data.cpuAddress, GridRecord{launch.grid, unit});
        bindings.setDriverBuffer(ComputeSlot::kGrid, data);
        bindings.setDriverBuffer(ComputeSlot::kGridUnit, data.gpuAddress + sizeof(Extent), data.resource);
    }

    const Extent threadgroup = launch.mode == DispatchMode::IndirectThreads ? Extent{1, 1, 1} : launch.threadgroup;
    storeThreadgroup(threadgroup);
    switch (launch.mode) {
        case DispatchMode::Threadgroups:
            driverTable.threadgroupsPerGrid = launch.grid;
            driverTable.threadsPerGrid = scaled(launch.grid, threadgroup);
            break;
        case DispatchMode::Threads:
            driverTable.threadgroupsPerGrid = {};
            driverTable.threadsPerGrid = launch.grid;
            break;
        default: driverTable.threadgroupsPerGrid = {}; driverTable.threadsPerGrid = {};
    }
    return true;
}

// The shape of the threadgroup, with the totals and divisions by which a kernel finds a thread's place in it.
void ComputeContext::storeThreadgroup(const Extent& threadgroup) {
    driverTable.threadsPerThreadgroup = threadgroup;
    driverTable.totalThreadsPerThreadgroup = static_cast<uint16_t>(volumeOf(threadgroup));
    driverTable.threadsPerPlane = static_cast<uint16_t>(threadgroup[0] * threadgroup[1]);
    driverTable.planeDivision = _planeDivision(threadgroup[0] * threadgroup[1]);
    driverTable.rowDivision = _rowDivision(threadgroup[0]);
}

void ComputeContext::listIndirectArguments(const IndirectArguments& arguments) {
    if (!arguments.resource) return;
    common.addToKernelList(*arguments.resource, ResourceUsage::kRead);
    trackForCoalescing(arguments.resource, ResourceUsage::kRead);
}

void ComputeContext::trackIndirectArguments(const KervoNuvraResource* resource) {
    if (resource) common.resourceGroupUsage.setAndBindResource(resource->_res, ResourceUsage::kRead);
}

// Without a buffer the slot holds the null address, and nothing is listed.
void ComputeContext::encodeIndirectComputeParameters(NVXBuffer* buffer, uint64_t offset, uint32_t slot) {
    bindings.setBuffer(slot, buffer, offset);
    if (!buffer) return;
    const IndirectArguments arguments = IndirectArguments::of(*buffer, offset);
    listIndirectArguments(arguments);
    trackIndirectArguments(arguments.resource);
}

void ComputeContext::trackForCoalescing(const KervoNuvraResource* resource, uint32_t usage) {
    if (_isConcurrent && resource) _coalescing.addResource(resource->resourceID(), usage);
}

// One attempt at the whole enqueue. On false nothing is in the stream, and the grid records, which lie in a pool that
// the attempt may have left, are bound again by the next one. The group tracker hears of the launch's memory only once
// the launch has its room, so that a launch sent to the next command reports it there alone.
uint8_t* ComputeContext::tryEnqueue(const Launch& launch, ListedBindings* held) {
    if (!tryBindGrid(launch)) return nullptr;
    if (!prepareForEnqueue(false)) return nullptr;
    _body->dispatchWord0 = 0;
    _body->dispatchWord1 = 0;

    const ComputeProgramVariant& variant = _pipeline->getComputeVariant();
    const DispatchMode mode = settleGrid(launch);
    if (_listed.pipeline != _pipeline) listPipeline();
    const auto threads = static_cast<uint32_t>(volumeOf(driverTable.threadsPerThreadgroup));
    if (checkSpill(threads)) spill.allocateUSCSpillBuffer(_body->spill, common.device.utilityPrograms().utilityAddress);
    const bool listedBindings = listDirtyBindings(variant, held ? *held : _launchListing);
    if (!reserveEnqueueDatabufferSpace(isIndirect(mode)) || common.isResourceListFull()) return nullptr;
    if (held) {
        if (isIndirect(launch.mode)) held->arguments = launch.arguments.resource;
    } else {
        if (listedBindings) [[unlikely]]
            trackListedBindings(_launchListing);
        if (isIndirect(launch.mode)) trackIndirectArguments(launch.arguments.resource);
    }

    const bool needsMultipleOf32 =
        mode != DispatchMode::IndirectThreads && !variant.kernel().allowsArbitraryThreadgroupSize;
    if (needsMultipleOf32 && volumeOf(driverTable.threadsPerThreadgroup) % ComputePipeline::kThreadExecutionWidth) {
        NVXReportFailure(misusedCall(__func__), __LINE__,
                         "a threadgroup of " + std::to_string(volumeOf(driverTable.threadsPerThreadgroup)) +
                             " threads breaks the kernel's promise of a multiple of 32");
    }

    uint8_t* const record = emitComputeProgramVariantAndArguments(mode, launch.arguments.address);
    // Once for each launch, however many commands it took to find room.
    if (traceEventsEnabled()) [[unlikely]] {
        if (const uint32_t scratch = scratchBytes()) trace(kSpillSizeTrace, scratch);
        if (const uint32_t unique = variant.stateLoad().uniqueResourceMask) trace(kUniqueResourcesTrace, unique);
    }
    _passIsEmpty = false;
    if (!_passFailed && !_launchesShapingKernel && _dispatchKind != kBlit) noteCallHeld();
    ++_launchesSinceBarrier;
    if (_isRecordingSubstream) recordSubstreamLaunch(record, !_isConcurrent);
    // A recorded launch has its barrier where it is replayed; the side streams of indirect execution end in their own.
    if (!_isConcurrent && _isRecordingSubstream) {
        endLaunchRun();
    } else if (!_isConcurrent && !writesOwnBarriers()) {
        if (_hasPendingIndirectExecution) {
            encodeBarrier();
        } else {
            writeBarrier(eZVKBarrierVisibility::Dispatches);
            endLaunchRun();
        }
    }
    return record;
}

// Whether the driver may choose the kernel's threadgroup shape: the kernel allows it and has no threadgroup memory.
// It lies beside `settleGrid`, which asks it for every direct dispatch, so that it is inline there.
bool ComputeContext::kernelAllowsReshaping() const {
    const ComputeProgramVariant& variant = _pipeline->getComputeVariant();
    const KernelInfo& kernel = variant.kernel();
    return kernel.allowsThreadgroupSizeOptimization && kernel.threadgroupMemoryWords == 0 &&
           variant.threadgroupArguments().empty();
}

// Threadgroup memory and the shape of the threadgroup. Gives the mode that the launch takes.
DispatchMode ComputeContext::settleGrid(const Launch& launch) {
    const ComputeProgramVariant& variant = _pipeline->getComputeVariant();
    const uint32_t threadgroupMemory = layOutThreadgroupMemory();
    DispatchMode mode = launch.mode;
    const bool isDirect = !isIndirect(mode);
    const KernelInfo& kernel = variant.kernel();
    // A kernel with threadgroup memory arguments keeps its shape even when none of them has a length.
    if (isDirect && kernelAllowsReshaping()) {
        const Extent grid = mode == DispatchMode::Threads ? launch.grid : scaled(launch.grid, launch.threadgroup);
        // The launch runs with the new shape, and so must everything that the kernel reads of it.
        storeThreadgroup(directTGSizeOptimization(driverTable.threadsPerThreadgroup, grid,
                                                  kernel.registerLimitedThreads,
                                                  _pipeline->maxTotalThreadsPerThreadgroup()));
        if (mode == DispatchMode::Threadgroups) {
            driverTable.threadsPerGrid = grid;
            driverTable.threadgroupsPerGrid = {};
        }
        mode = DispatchMode::Threads;
    }
    driverTable.threadgroupMemoryBytes = threadgroupMemory;
    driverTable.imageblockBytes = imageblockBytes(variant);
    return mode;
}

uint32_t ComputeContext::layOutThreadgroupMemory() {
    const ComputeProgramVariant& variant = _pipeline->getComputeVariant();
    uint32_t total = variant.kernel().threadgroupMemoryWords * sizeof(uint32_t);
    for (uint32_t index : variant.threadgroupArguments()) {
        driverTable.threadgroupOffsets[index] = total | 0x80000000;
        total += driverTable.threadgroupLengths[index];
    }
    return total;
}

// The same size as the program's first word gives its threadgroups.
uint32_t ComputeContext::imageblockBytes(const ComputeProgramVariant& variant) const {
    return SpecLM::imageBlockBytes(variant.kernel().imageblockBytes, 1, _imageblockWidth, _imageblockHeight);
}

namespace {

// What a thread of the bound pipeline needs for spills: a geometry stage's context adds the pipeline's two sizes,
// which the compute encoder's takes the larger of: its kernel's own, or the stack of the libraries that it links.
uint32_t scratchBytesOf(const ComputePipeline& pipeline, bool summed) {
    const uint32_t spillBytes = pipeline.getComputeVariant().stateLoad().spillBytes;
    const uint32_t stackBytes = pipeline.runtimeState().stackBytes();
    return summed ? spillBytes + stackBytes : std::max(spillBytes, stackBytes);
}

// Merges the pipeline's spill sizes into the command's needs; true when the spill descriptor must be written again. A
// free function, so that the dispatch's spill check has it inline and the restarted pass's check shares it.
bool spillSizesGrew(SpillInfoGen2& spill, const ComputePipeline& pipeline, uint32_t scratchBytes,
                    uint32_t threadsPerThreadgroup) {
    const ProgramVariantESLState& state = pipeline.getComputeVariant().stateLoad();
    return spill.checkSpillParamsForCompute(scratchBytes, state.localMemorySpillBytes, state.temporaryRegisterCount,
                                            threadsPerThreadgroup);
}

}  // namespace

uint32_t ComputeContext::scratchBytes() const { return scratchBytesOf(*_pipeline, isStaged()); }

bool ComputeContext::checkSpillSizes(uint32_t threadsPerThreadgroup) {
    return spillSizesGrew(spill, *_pipeline, scratchBytes(), threadsPerThreadgroup);
}

// Spill and preemption needs of the bound pipeline. True when the command's spill descriptor must be written again.
// The threads of a threadgroup count only for a grid with threads: an indirect dispatch's grid is in memory, and the
// table holds none. Without them a serial encoder sizes for threadgroups of any size, as a concurrent one always does:
// sized for none, a preempted threadgroup would save its registers past its space.
bool ComputeContext::checkSpill(uint32_t threadsPerThreadgroup) {
    const uint64_t totalThreads = threadCountOf(driverTable.threadsPerGrid);
    const uint32_t threads = totalThreads ? threadsPerThreadgroup : 0;
    const ProgramVariantESLState& state = _pipeline->getComputeVariant().stateLoad();
    const uint32_t localMemory = driverTable.threadgroupMemoryBytes + driverTable.imageblockBytes;
    const bool grew = spillSizesGrew(spill, *_pipeline, scratchBytes(), threads);
    if (grew) telemetryUsage.set(TelemetryFeature::ComputeSpill);

    uint32_t programmed = 0;
    const PreemptionRequest request{.registerCount = state.temporaryRegisterCount,
                                    .threadgroupMemoryBytes = localMemory,
                                    .threadsPerThreadgroup = threads,
                                    .totalThreads = totalThreads,
                                    .gridKnown = threads != 0,
                                    .type = _isConcurrent || threads == 0 ? eZVKComputeDispatchType::UnknownThreadgroup
                                                                          : eZVKComputeDispatchType::KnownThreadgroup};
    const bool preempts = spill.checkPreemption(request, _limitsResidentThreadgroups ? &programmed : nullptr);
    if (programmed) driverTable.threadgroupMemoryBytes = programmed - driverTable.imageblockBytes;
    return grew || preempts;
}

void ComputeContext::listPipeline() {
    if (_listed.pipeline == _pipeline) return;
    const ComputeProgramVariant* const previous = _listed.pipeline ? &_listed.pipeline->getComputeVariant() : nullptr;
    const ProgramVariant::SlotsToList slots = _pipeline->getComputeVariant().slotsToListAfter(previous);
    bindings.dirty.bufferResources |= slots.buffers;
    bindings.dirty.textureResources |= slots.textures;
    _listed.pipeline = _pipeline;
    listPipelineAllocations(*_pipeline);
    common.addToKernelList(common.device.utilityPrograms().resource(), ResourceUsage::kDriverInternal);
    // Linked code reads whatever its two table slots hold, the pipeline's tables or a buffer bound over them, and a
    // restarted pass lists them here alone.
    if (_pipeline->requiresBinaryLinkingBindings())
        bindings.listLinkingTables(ComputeSlot::kGlobalOffsetTable, ComputeSlot::kGlobalConstructors);
}

void ComputeContext::listPipelineAllocations(const ComputePipeline& pipeline) {
    pipeline.enumResources(
        [&](KervoNuvraBareResource& resource) { common.addToKernelList(resource, ResourceUsage::kDriverInternal); });
}

// Mostly no slot that the kernel reads has changed its resource, and the walk is not called.
bool ComputeContext::listDirtyBindings(const ComputeProgramVariant& variant, ListedBindings& listed) {
    const ArgumentMask<128> buffers = bindings.dirty.bufferResources & variant.stateLoad().masks.combinedBuffers;
    const ArgumentMask<128> textures =
        _config.encoding == CommandEncoding::Classic
            ? bindings.dirty.textureResources & variant.stateLoad().masks.combinedTextures
            : ArgumentMask<128>{};
    bindings.dirty = {};
    if (!buffers.any() && !textures.any()) [[likely]]
        return false;
    listed = listBindings(variant, buffers, textures);
    return true;
}

ComputeContext::ListedBindings ComputeContext::listBindings(const ComputeProgramVariant& variant,
                                                            const ArgumentMask<128>& buffers,
                                                            const ArgumentMask<128>& textures) {
    ListedBindings listed{.variant = &variant};
    // Linked code's table slots are listed as the driver's whatever they hold, as the pipeline lists them: a buffer
    // bound there once the command listed the pipeline is read by the next launch.
    buffers.forEach([&](uint32_t slot) {
        if (slot >= StageBindings::kMaxBufferSlots) return;
        if (_config.encoding != CommandEncoding::Classic && slot < kFirstDriverBufferSlot) return;
        if (listBufferResource(slot, variant.writtenBuffers().test(slot))) listed.buffers.set(slot);
    });
    textures.forEach([&](uint32_t slot) {
        if (listTextureResource(slot, variant.writtenTextures().test(slot))) listed.textures.set(slot);
    });
    return listed;
}

// The slots stay bound as they were listed: an attempt changes no binding of the application's.
void ComputeContext::trackListedBindings(const ListedBindings& listed) {
    trackIndirectArguments(listed.arguments);
    if (!listed.variant) return;
    const ComputeProgramVariant& variant = *listed.variant;
    listed.buffers.forEach([&](uint32_t slot) {
        bindings.trackBufferResource(
            slot, variant.writtenBuffers().test(slot) ? ResourceUsage::kReadWrite : ResourceUsage::kRead);
    });
    listed.textures.forEach([&](uint32_t slot) {
        bindings.trackTextureResource(
            slot, variant.writtenTextures().test(slot) ? ResourceUsage::kReadWrite : ResourceUsage::kRead);
    });
}

bool ComputeContext::listBufferResource(uint32_t slot, bool written) {
    KervoNuvraResource* const resource = bindings.bufferResource(slot);
    if (!resource) return false;
    if (kDriverInternalSlots.test(slot)) {
        common.addToKernelList(*resource, ResourceUsage::kDriverInternal);
        return false;
    }
    const uint32_t usage = written ? ResourceUsage::kReadWrite : ResourceUsage::kRead;
    common.addToKernelList(*resource, usage);
    trackForCoalescing(resource, usage);
    return true;
}

bool ComputeContext::listTextureResource(uint32_t slot, bool written) {
    const uint32_t usage = written ? ResourceUsage::kReadWrite : ResourceUsage::kRead;
    KervoNuvraResource* const resource = bindings.listTextureResource(slot, usage, ResourceUsage::kRead);
    trackForCoalescing(resource, usage);
    return resource != nullptr;
}

void ComputeContext::bindBufferResourceToCommand(uint32_t slot, bool written) {
    if (listBufferResource(slot, written))
        bindings.trackBufferResource(slot, written ? ResourceUsage::kReadWrite : ResourceUsage::kRead);
}

void ComputeContext::bindTextureResourceToCommand(uint32_t slot, bool written) {
    if (listTextureResource(slot, written))
        bindings.trackTextureResource(slot, written ? ResourceUsage::kReadWrite : ResourceUsage::kRead);
}

// The device's tables, which the gather and the state-load programs read. A new command lists them again.
//
// The pass stays empty until a launch is written: a list found full here moves the dispatch to a fresh command, and the
// one that it leaves, holding nothing, is skipped as an empty pass.
bool ComputeContext::prepareForEnqueue(bool force) {
    _commandHoldsWork = true;
    if (!force && asksForDispatchAddresses() && !tryBindDispatchAddresses()) return false;
    // Mostly nothing has moved since the last dispatch: a test of the state pools' epoch, of the sampler pool's
    // generation and of the resident heaps' version shows it. Each listing still makes its own test.
    const StatePools& pools = common.device.statePools();
    if (force || !_listed.hasDeviceTables(pools.epoch.value(), pools.samplerStates,
                                          common.device.heaps().version.value())) [[unlikely]]
        listDeviceTables(force);
    return !common.isResourceListFull();
}

// Where the dispatch's grid records and the tools buffer lie, for the kernel to read in one place.
bool ComputeContext::tryBindDispatchAddresses() {
    const auto& slots = driverTable.buffers;
    const DispatchAddressRecord record{.toolsBuffer = slots.address(ComputeSlot::kTools),
                                       .grid = slots.address(ComputeSlot::kGrid),
                                       .gridUnit = slots.address(ComputeSlot::kGridUnit),
                                       .stageInRegion = slots.address(ComputeSlot::kStageInRegion)};
    return tryBindRecord(ComputeSlot::kDispatchAddresses, record, sizeof(uint64_t));
}

bool ComputeContext::reserveEnqueueDatabufferSpace(bool indirect) {
    const EmittedProgram program(_pipeline->getComputeVariant());
    const uint64_t launch = indirect ? kIndirectLaunchBytes : kLaunchBytes;
    const uint64_t barrier = _isConcurrent || writesOwnBarriers() ? 0 : barrierBytes();
    if (_isRecordingSubstream && !reserveSubstreamReplay(indirect)) return false;
    return _emitter.reserve(program) && reserveStream(launch + (_isRecordingSubstream ? 0 : barrier));
}

// Its launch words, the word that may select its substream, and the barrier that a serial pass gives it.
bool ComputeContext::reserveSubstreamReplay(bool indirect) {
    const uint64_t launch = indirect ? kIndirectLaunchBytes : kLaunchBytes;
    const VirtualSubstream& current = _virtualSubstreams.back();
    return reserveReplay(launch + sizeof(uint32_t)) &&
           reserveReplayPhases(current.startPhase + current.phases + (_isConcurrent ? 0 : 1));
}

uint8_t* ComputeContext::emitComputeProgramVariantAndArguments(DispatchMode mode, uint64_t indirectAddress) {
    using namespace CDMEncoderGen5_2;
    const ComputeProgramVariant& variant = _pipeline->getComputeVariant();
    // The program's first word tells the core how much local memory each threadgroup takes.
    const LdShdrTransformCompute localMemory{.imageBlockWordsPerSample = (variant.kernel().imageblockBytes + 3) >> 2,
                                             .sampleCount = 1,
                                             .imageBlockWidth = _imageblockWidth,
                                             .imageBlockHeight = _imageblockHeight,
                                             .threadgroupBytes = driverTable.threadgroupMemoryBytes};
    const PlacedProgram placed =
        _emitter.emit(EmittedProgram(variant), _tables, RememberedComputeTransform{localMemory, _lastLocalMemory});
    _globalTable.note(variant.gatherPlan(), bindings, common.allocator, _emitter.argumentPool());
    const ComputeProgramVariantESLState::LaunchTokens& tokens = variant.stateLoad().tokens;
    const uint64_t program = placed.stateLoad.gpuAddress;
    const Extent& threadgroup = driverTable.threadsPerThreadgroup;

    DataBufferAllocator& allocator = common.allocator;
    uint8_t* record = nullptr;
    switch (mode) {
        case DispatchMode::Threadgroups: {
            const InstanceToken token = withDistribution(withStateLoad(tokens.direct, program), distribution);
            record = allocator.write(_streamPool, withGrid(token, driverTable.threadsPerGrid, threadgroup));
            break;
        }
        case DispatchMode::Threads: {
            const InstanceToken token = withDistribution(withStateLoad(tokens.improved, program), distribution);
            record = allocator.write(_streamPool, withGrid(token, driverTable.threadsPerGrid, threadgroup));
            break;
        }
        case DispatchMode::IndirectThreadgroups: {
            const IndirectGridToken token = withDistribution(withStateLoad(tokens.indirectGrid, program), distribution);
            record = allocator.write(_streamPool, withGrid(token, indirectAddress, threadgroup));
            break;
        }
        case DispatchMode::IndirectThreads: {
            const IndirectSizesToken token =
                withDistribution(withStateLoad(tokens.indirectSizes, program), distribution);
            record = allocator.write(_streamPool, withGrid(token, indirectAddress));
            break;
        }
    }
    // The batches that an encoder reports are its own draws and dispatches: the kernels that run a render encoder's
    // emulated stages serve its draws, and take none.
    if (!isStaged()) ++common.userDrawToken;
    return record;
}

// Each dispatch runs a copy of its program at addresses of its own, which samples can be traced back to. The copy is
// kept until the work has completed.
const ComputePipeline& ComputeContext::capturedCopyOf(const ComputePipeline& pipeline) {
    const Ref<ZVKW9XFamilyComputePipeline> clone = ZVKW9XFamilyComputePipeline::newPrivateClone(pipeline);
    common.keepForTheWork(clone);
    return clone->impl();
}

void ComputeContext::duplicateShaderAddresses() {
    const ComputePipeline& copy = capturedCopyOf(*_pipeline);
    useFunctionTablePool(functionTablesReadBy(copy));
    setPipelineCommon(&copy);
}

// A copy's function tables lie in the clone's own pool, at the indices of the tables they copy, or the kernel would
// call the functions of the pipeline it copies. Code that calls no linked function reaches no table: the command keeps
// the device's pool, as for any other kernel, and need not list the copy's.
Mempool& ComputeContext::functionTablesReadBy(const ComputePipeline& pipeline) const {
    Mempool* const copys = pipeline.cloneVisibleFunctionTableHeap();
    return copys && pipeline.requiresBinaryLinkingBindings() ? *copys : common.device.statePools().functionTables;
}

void ComputeContext::useFunctionTablePool(Mempool& pool) {
    if (&pool == _visibleFunctionTables) return;
    _visibleFunctionTables = &pool;
    _listed.statePoolsListed = false;
}

void ComputeContext::rebindKernel(const BoundKernel& kernel) {
    setPipelineCommon(kernel.pipeline);
    useFunctionTablePool(*kernel.functionTables);
}

void ComputeContext::appendProgramAddressTables() { appendProgramAddressTables(*_pipeline, _dispatchLabel); }

void ComputeContext::appendProgramAddressTables(const ComputePipeline& pipeline, std::string_view label) {
    const bool isApplications = label.empty();
    capture->addBinaries(pipeline.getPipelineBinariesMap(isApplications ? "compute-sl" : label));
    const std::string_view stage = isApplications ? _capturedStage : "compute";
    pipeline.appendProgramAddressTables(capture->mappings(), stage, stage);
    if (isApplications) return capture->appendTrackedPrograms(common.device, capture->tracker);
    capture->tracker.appendProgramAddressTables(common.device, capture->mappings(), capture->internalMappings(),
                                                std::string(label) + "-sl");
}

}  // namespace ZVK

// Execution of an indirect command buffer's compute commands inside a compute pass.
//
// The commands' stream slices lie in the buffer's memory. Driver programs rewrite them on the GPU for the range that
// runs (the patch program, one thread per command), and, for a range that lies in GPU memory, first turn that range
// into the patch program's grid and into the address of the first slice (the range program). Both run from side
// streams that the pass's stream jumps through at a placeholder, once for all executions between two barriers. Each
// execution then hands the commands the encoder's state through a small state-load program and calls the first slice.
#include <nuvra/compute_encoder.h>
#include <nuvra/indirect_command_buffer.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "device/core/zvka_device.h"
#include "device/core/zvka_indirect_spill_info.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_trace_event.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/common/zvka_driver_generation.h"
#include "encoders/compute/zvka_compute_context.h"
#include "indirect/zvka_argument_table.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "kervo/resource.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "resources/zvka_buffer.h"
#include "runtime/failure.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using IndirectCommandBuffer::ExecutionRange;
namespace Programs = IndirectExecutionCommonGen4;

constexpr Pool kPatchStream = Pool::IndirectComputePatchStream, kRangeStream = Pool::IndirectComputeRangeStream;
constexpr uint32_t kParametersSlot = 52, kBackingBufferSlot = 53;
constexpr uint32_t kPatchThreadgroupLimit = 32;
constexpr uint64_t kRecordAlignment = 8, kProgramAlignment = 64, kProgramRoom = 92;
constexpr uint64_t kJumpBytes = sizeof(CDMWord::LinkWithCPUAddress), kCallBytes = sizeof(CDMWord::Link);

// Written into the pass's stream before the call into the commands; word 10 names the state-load program.
constexpr size_t kExecutionStateWords = 12;
constexpr uint64_t kExecutionStateBytes = kExecutionStateWords * sizeof(uint32_t);
constexpr uint32_t kProgramAddressMask = 0xFFFFFFC0;

// The driver slots whose tables an execution writes anew, so that the commands find the device's current ones.
constexpr uint32_t kRelistedSlots[] = {ComputeSlot::kImageReadStates,
                                       ComputeSlot::kImageWriteStates,
                                       ComputeSlot::kImageExtraStates,
                                       ComputeSlot::kSamplerStates,
                                       ComputeSlot::kIntersectionFunctionTables,
                                       ComputeSlot::kVisibleFunctionTables,
                                       ComputeSlot::kAccelerationStructures,
                                       ComputeSlot::kTensorStates};
// The slots that a pipeline fills for itself, which an inheriting command takes from the encoder.
constexpr uint32_t kPipelineSlots[] = {ComputeSlot::kGlobalOffsetTable, ComputeSlot::kGlobalConstructors, 62};

// The parts of the driver table that the commands read: the addresses of driver buffers 35 on, then the whole table.
constexpr uint32_t kFirstSnapshotSlot = ComputeSlot::kGrid;
constexpr size_t kDriverAddressBytes = (ComputeSlot::kTools + 1 - kFirstSnapshotSlot) * sizeof(uint64_t);
constexpr size_t kDriverSnapshotBytes = kDriverAddressBytes + sizeof(ComputeDriverArgumentTable);
static_assert(kDriverSnapshotBytes == 2448);
// The driver slots that reach the commands from the snapshot as the application may have bound them: the execution's
// own two records take theirs before it is made.
constexpr ArgumentMask<128> kHandedDriverSlots = [] {
    ArgumentMask<128> slots;
    for (uint32_t slot = kFirstSnapshotSlot; slot <= ComputeSlot::kTools; ++slot) slots.set(slot);
    slots.clear(kParametersSlot);
    slots.clear(kBackingBufferSlot);
    return slots;
}();
// The 32 bytes before the driver buffer addresses, which follow the user buffer addresses in their snapshot.
constexpr size_t kDriverTailBytes = 32, kDriverTailOffset = offsetof(ComputeDriverArgumentTable, buffers) - 32;
constexpr size_t kUserSnapshotBytes = kUserBufferSlots * sizeof(uint64_t) + kDriverTailBytes;
constexpr size_t kUserValueBytes = kUserBufferSlots * sizeof(uint32_t);
static_assert(kUserSnapshotBytes == 280 && kUserValueBytes == 124);

constexpr std::array<uint32_t, kExecutionStateWords> executionState(bool multipleZVCs, uint64_t program) {
    return {0x00010000,
            0x00000004,
            0,
            multipleZVCs ? 0xC0000000 : 0x40000000,
            0,
            0,
            0,
            0,
            0,
            0,
            static_cast<uint32_t>(program & kProgramAddressMask),
            0};
}

// The call trampoline of an indirect range: a call that the range program aims at the first command, then a return.
constexpr std::array<uint32_t, 3> kTrampoline{0x30000000, 0x00000000, CDMWord::kReturn};

// Aimed at the side streams once the segment that it opens ends.
constexpr CDMWord::LinkWithCPUAddress kPlaceholderJump{{0x20000000, 0}, 0};

CDMWord::LinkWithCPUAddress jumpTo(uint64_t gpuAddress, const uint8_t* cpuAddress) {
    return {CDMWord::jump(gpuAddress), reinterpret_cast<uintptr_t>(cpuAddress)};
}

uint32_t endOfPatchStream(bool nonCoherentL2s) {
    return CDMWord::flushAndInvalidate(nonCoherentL2s) | CDMWord::kFence | CDMWord::kInvalidateStream;
}
static_assert((CDMWord::flushAndInvalidate(false) | CDMWord::kFence | CDMWord::kInvalidateStream) == 0x60000960);
static_assert((CDMWord::flushAndInvalidate(true) | CDMWord::kFence | CDMWord::kInvalidateStream) == 0x6000097C);

// Their room is the tail reserve that every reservation of a stream keeps.
void endSideStream(DataBufferAllocator& allocator, Pool pool, uint32_t barrier, uint64_t gpuTarget,
                   const uint8_t* cpuTarget) {
    allocator.write(pool, barrier);
    allocator.write(pool, jumpTo(gpuTarget, cpuTarget));
}

uint64_t pipelineIdentifier(const ComputePipeline& pipeline) {
    return pipeline.supportsIndirectCommandBuffers() ? pipeline.pipelineStateGPUAddress()
                                                     : reinterpret_cast<uintptr_t>(&pipeline);
}

}  // namespace

uint32_t ComputeIndirectExecutionContextGen4::patchCDMControlStreamAndReset(DataBufferAllocator& allocator,
                                                                            bool nonCoherentL2s, uint8_t* placeholder,
                                                                            const BufferView& back) {
    uint32_t longest = 0;
    if (rangeStream.gpuAddress) {
        storeUnaligned(placeholder, jumpTo(rangeStream.gpuAddress, rangeStream.cpuAddress));
        endSideStream(allocator, kRangeStream, CDMWord::barrier(nonCoherentL2s), patchStream.gpuAddress,
                      patchStream.cpuAddress);
        longest = std::exchange(rangeDispatches, 0);
        rangeStream = {};
    } else {
        storeUnaligned(placeholder, jumpTo(patchStream.gpuAddress, patchStream.cpuAddress));
    }
    endSideStream(allocator, kPatchStream, endOfPatchStream(nonCoherentL2s), back.gpuAddress, back.cpuAddress);
    longest = std::max(longest, std::exchange(patchDispatches, 0));
    patchStream = {};
    return longest;
}

// The encoder's entry points

void ComputeContext::executeCommandsInBuffer(ZVKW9XFamilyIndirectCommandBuffer& buffer, NVXRange range) {
    beginUserCall();
    endUserCall(executeCommandRange(buffer, range));
}

bool ComputeContext::executeCommandRange(ZVKW9XFamilyIndirectCommandBuffer& buffer, NVXRange range) {
    common.barriers.deferredUnion.after |= InternalStage::kDispatch;
    if (range.length == 0) return false;
    if (range.location >= buffer.size() || range.length > buffer.size() - range.location) {
        NVXReportFailure("executeCommandsInBuffer", __LINE__,
                         "the range of commands lies beyond the indirect command buffer; nothing is executed");
        return false;
    }
    const auto first = static_cast<uint32_t>(range.location);
    const auto last = static_cast<uint32_t>(range.location + range.length - 1);
    return executeAsUserCall(kExecution, buffer, ExecutionRange::direct(first, last));
}

bool ComputeContext::executeAsUserCall(DispatchKind kind, ZVKW9XFamilyIndirectCommandBuffer& buffer,
                                       const ExecutionRange& range, KervoNuvraResource* rangeBuffer) {
    _dispatchKind = kind;
    ArgumentMask<128> inherited;
    if (inheritsBufferBindings(buffer.shape()))
        for (uint32_t slot = 0; slot < kInheritedBufferSlots; ++slot) inherited.set(slot);
    noteCallListsOfItsOwn(inherited, {&buffer.kervoResource(), &buffer.backingBuffer().kervoResource(), rangeBuffer});
    const bool executed = executeCommandsInBufferCommon(_streamPool, buffer, range, rangeBuffer);
    _dispatchKind = kNoDispatch;
    _callsOwn = {};
    return executed;
}

void ComputeContext::executeCommandsInBuffer(ZVKW9XFamilyIndirectCommandBuffer& buffer, NVXBuffer& rangeBuffer,
                                             uint64_t offset) {
    beginUserCall();
    common.barriers.deferredUnion.after |= InternalStage::kDispatch;
    common.addToAPIList(&rangeBuffer);
    endUserCall(executeAsUserCall(kRangeExecution, buffer, ExecutionRange::indirect(rangeBuffer.gpuAddress() + offset),
                                  &rangeBuffer.kervoResource()));
}

void ComputeContext::executeCommandsInBuffer(ZVKW9XFamilyIndirectCommandBuffer& buffer, uint64_t rangeRecord) {
    beginUserCall();
    common.barriers.deferredUnion.after |= InternalStage::kDispatch;
    endUserCall(executeAsUserCall(kRangeExecution, buffer, ExecutionRange::indirect(rangeRecord)));
}

// False when nothing is executed, and the pass has no more work than before.
bool ComputeContext::executeCommandsInBufferCommon(Pool pool, ZVKW9XFamilyIndirectCommandBuffer& buffer,
                                                   const ExecutionRange& range, KervoNuvraResource* rangeBuffer) {
    if (buffer.kind() != ZVKW9XFamilyIndirectCommandBuffer::Kind::Compute) {
        NVXReportFailure(misusedCall(__func__), __LINE__,
                         "a compute encoder cannot execute render commands; nothing is executed");
        return false;
    }
    // A buffer made with unshifted addresses is not executable.
    if (rawValue(buffer.resourceOptions()) & kUnshiftedAddressOption) return false;
    // Commands that inherit the pipeline state run the program of the pipeline that the encoder set: without one they
    // have none to run.
    if (buffer.shape().inheritsPipeline && !applicationPipeline()) {
        NVXReportFailure(misusedCall(__func__), __LINE__,
                         "the indirect commands inherit the pipeline state, but no compute pipeline is bound; nothing "
                         "is executed");
        return false;
    }
    if (!_body || pool != _streamPool) return false;
    // An execution in a section of virtual substreams is a segment of its own, which its replay closes: a segment
    // still open in the pass's stream ends first, so that the side streams hold nothing of it behind the execution's.
    if (_isRecordingSubstream) patchPendingIndirectExecution();
    // Commands that set their own pipelines find their tables through the device's pool. Those that inherit the
    // pipeline run the bound one, which after a profiler's dispatch is its copy: code of it that calls linked functions
    // reaches the copied tables through the copy's own pool.
    useFunctionTablePool(buffer.shape().inheritsPipeline && _pipeline ? functionTablesReadBy(*_pipeline)
                                                                      : common.device.statePools().functionTables);
    if (!std::exchange(_hasExecutedCommands, true)) {
        _listed.statePoolsListed = false;
        _listed.samplerTable.forget();
        for (uint32_t slot : kRelistedSlots) driverTable.buffers.address(slot) = 0;
    }
    // A full list restarts the pass on its own stream, and the whole execution is encoded again in the new command.
    // An execution that fails its pass is skipped with the pass's command, as a dispatch that fails it is.
    if (!encodeOrRestart([&] { return tryExecuteCommands(buffer, range, rangeBuffer); })) return true;
    if (!_isConcurrent) encodeBarrier();
    return true;
}

ComputeIndirectExecutionContextGen4 ComputeIndirectExecutionContextGen4::of(Device& device, CommandEncoding encoding) {
    DriverPipelines& pipelines = device.driverPipelines();
    const DriverPipelines::Generation generation = driverGenerationOf(encoding);
    return {pipelines.kernel(DriverKernel::IndirectRange, generation),
            pipelines.kernel(DriverKernel::IndirectPatch, generation)};
}

// Residency and scratch that the commands need in the open command, which each attempt brings in anew.
uint32_t ComputeContext::prepareIndirectExecution(ZVKW9XFamilyIndirectCommandBuffer& buffer,
                                                  KervoNuvraResource* rangeBuffer, ListedBindings& driverSlots) {
    const IndirectCommandShape& shape = buffer.shape();
    common.addToAPIList(&buffer);
    // The range program reads the caller's range in the command that holds the execution, which may be a new one.
    if (rangeBuffer) {
        common.addToKernelList(*rangeBuffer, ResourceUsage::kRead);
        trackForCoalescing(rangeBuffer, ResourceUsage::kRead);
    }

    // Scratch: the bound pipeline's needs when commands inherit it, else the largest of any command's.
    const bool inheritsPipeline = shape.inheritsPipeline && _pipeline;
    bool grew = false;
    uint32_t scratch = 0;
    PreemptionRequest request{.threadgroupMemoryBytes = 32768, .type = eZVKComputeDispatchType::FixedLocalMemory};
    if (inheritsPipeline) {
        const ProgramVariantESLState& state = _pipeline->getComputeVariant().stateLoad();
        listPipelineAllocations(*_pipeline);
        _globalTable.list(common, _pipeline->getComputeVariant().gatherPlan(), ResourceUsage::kRead,
                          ResourceUsage::kReadWrite);
        // The commands' kernel reads the driver's slots through the addresses that the execution hands them, the
        // pipeline's own among them: what the application bound there is listed as a dispatch of the kernel lists it.
        // A fresh command lists them with the bound state.
        if (_config.encoding == CommandEncoding::Classic) {
            driverSlots =
                listBindings(_pipeline->getComputeVariant(), state.masks.combinedBuffers & kHandedDriverSlots, {});
        }
        scratch = scratchBytes();
        grew = checkSpillSizes(_pipeline->maxTotalThreadsPerThreadgroup());
        request.registerCount = state.temporaryRegisterCount;
        request.threadsPerThreadgroup = _pipeline->maxTotalThreadsPerThreadgroup();
    } else {
        // Every need of theirs, the state loader's scratch of a pipeline that does not spill included.
        grew = common.device.indirectSpillInfo().with(
            IndirectSpillInfo::Stage::Compute, [&](const SpillInfoGen2& largest) { return spill.mergeFrom(largest); });
    }
    uint32_t programmed = 0;
    const bool preempts = spill.checkPreemption(request, _limitsResidentThreadgroups ? &programmed : nullptr);
    _preemptionValue = programmed;
    if (grew || preempts) spill.allocateUSCSpillBuffer(_body->spill, common.device.utilityPrograms().utilityAddress);
    // The commands run with the bound pipeline's spill size when they inherit it, else with the command's scratch.
    if (!inheritsPipeline) scratch = spill.preemptionBytes();

    // The fourth generation's bindings are resident through the application's residency sets.
    if (inheritsBufferBindings(shape)) {
        for (uint32_t slot = 0; slot < kInheritedBufferSlots; ++slot) {
            if (KervoNuvraResource* const resource = bindings.bufferResource(slot)) {
                common.addToKernelList(*resource, inheritedBufferUsage(shape, slot, InheritedRecord::List));
                trackForCoalescing(resource, inheritedBufferUsage(shape, slot, InheritedRecord::Coalescing));
            }
        }
    }

    if (ZVKBuffer* const table = divideTableFor(shape)) {
        common.addToKernelList(table->kervoResource(), ResourceUsage::kDriverInternal);
        common.addToAPIList(table);
        bindings.setDriverBuffer(ComputeSlot::kDivideTable, table->gpuAddress(), &table->kervoResource());
    }
    return scratch;
}

bool ComputeContext::inheritsBufferBindings(const IndirectCommandShape& shape) const {
    return shape.inheritsBuffers && _config.encoding == CommandEncoding::Classic;
}

// Commands that run the bound pipeline write what it writes, and the command lists that as a dispatch of it would.
// Commands with pipelines of their own may write anything that they inherit: the command lists it read, as the buffers
// of such commands are, but an encoder coalesced beside this one is still ordered behind their writes.
uint32_t ComputeContext::inheritedBufferUsage(const IndirectCommandShape& shape, uint32_t slot,
                                              InheritedRecord record) const {
    const bool runsBoundPipeline = shape.inheritsPipeline && _pipeline;
    const bool writes = runsBoundPipeline ? _pipeline->getComputeVariant().writtenBuffers().test(slot)
                                          : record == InheritedRecord::Coalescing;
    return writes ? ResourceUsage::kReadWrite : ResourceUsage::kRead;
}

ZVKBuffer* ComputeContext::divideTableFor(const IndirectCommandShape& shape) const {
    const bool needsDivideTable =
        !shape.inheritsPipeline || (_pipeline && _pipeline->getComputeVariant().figures().needsFastIntegerDivide);
    return needsDivideTable ? common.device.fastIntegerDivideBuffer() : nullptr;
}

// The group tracker's half of the preparation, and of its listings and the driver dispatches', once the attempt holds:
// only the command that calls into the commands reports what they reach.
void ComputeContext::trackIndirectExecution(const IndirectCommandShape& shape,
                                            std::span<const ListedBindings> listings) {
    if (inheritsBufferBindings(shape)) {
        for (uint32_t slot = 0; slot < kInheritedBufferSlots; ++slot) {
            bindings.trackBufferResource(slot, inheritedBufferUsage(shape, slot, InheritedRecord::List));
            if (inheritedBufferUsage(shape, slot, InheritedRecord::Coalescing) == ResourceUsage::kReadWrite)
                keepWrittenBytesInPlace(slot);
        }
    }
    if (divideTableFor(shape)) bindings.trackBufferResource(ComputeSlot::kDivideTable, ResourceUsage::kDriverInternal);
    for (const ListedBindings& listed : listings) trackListedBindings(listed);
}

// One driver dispatch into a side stream, with its pipeline bound for it alone. The application's bindings stay marked,
// and what the dispatch listed waits in `listed` for the group tracker.
uint8_t* ComputeContext::tryDriverDispatch(Pool pool, const ComputePipeline& pipeline, const Launch& launch,
                                           ListedBindings& listed) {
    // Captured, it runs a copy of its own, as every dispatch does.
    const ComputePipeline& kernel = isSampled ? capturedCopyOf(pipeline) : pipeline;
    const ComputePipeline* const previous = std::exchange(_pipeline, &kernel);
    const Pool stream = std::exchange(_streamPool, pool);
    // A side stream is GPU memory of the command, whatever section of virtual substreams is being recorded.
    const bool recording = std::exchange(_isRecordingSubstream, false);
    const uint32_t run = _launchesSinceBarrier;
    const DirtyBindings dirty = bindings.dirty;
    // The pass holds the launch only once the execution's call that runs the side stream is in its own stream: an
    // attempt refused after this leaves it as empty as it was.
    const bool passWasEmpty = _passIsEmpty;
    uint8_t* const record = tryEnqueue(launch, &listed);
    if (record && capture && _sideStreamKernelCount < _sideStreamKernels.size())
        _sideStreamKernels[_sideStreamKernelCount++] = {&kernel, _dispatchLabel};
    _passIsEmpty = passWasEmpty;
    bindings.dirty = dirty;
    // In a section the launch is counted as the execution is recorded, each with the barrier that ends its run.
    if (recording) _launchesSinceBarrier = run;
    _isRecordingSubstream = recording;
    _streamPool = stream;
    _pipeline = previous;
    return record;
}

// Gives the placeholder in the pass's stream through which the side streams of this segment will run.
bool ComputeContext::tryOpenPatchSegment() {
    if (_hasPendingIndirectExecution) return true;
    if (!reserveStream(kJumpBytes)) return false;
    _executionPlaceholder = common.allocator.write(_streamPool, kPlaceholderJump);
    _executionReturn = {common.allocator.getGPUAddress(_streamPool), common.allocator.getPointer(_streamPool), 0};
    return true;
}

// One attempt at an execution: on false the pass's stream is as it was, and a restart encodes it all again.
bool ComputeContext::tryExecuteCommands(ZVKW9XFamilyIndirectCommandBuffer& buffer, const ExecutionRange& range,
                                        KervoNuvraResource* rangeBuffer) {
    ComputeIndirectExecutionContextGen4& execution = _indirectExecution;
    DataBufferAllocator& allocator = common.allocator;
    const IndirectCommandShape& shape = buffer.shape();
    const ComputeCommandRecords& records = *buffer.computeRecords();
    ZVKW9XFamilyBuffer& backing = buffer.backingBuffer();
    const bool direct = range.kind == ExecutionRange::Direct;

    _sideStreamKernelCount = 0;
    // What the attempt listed, for the group tracker once it holds: the driver's slots that the commands read, then
    // what each driver dispatch listed.
    std::array<ListedBindings, 4> listed{};
    size_t listedCount = 1;
    const uint32_t scratch = prepareIndirectExecution(buffer, rangeBuffer, listed[0]);
    if (!prepareForEnqueue(true)) return false;
    // The stream takes the placeholder now, the execution state and the call later: all of it is reserved at once.
    const uint64_t streamBytes = (_hasPendingIndirectExecution ? 0 : kJumpBytes) + kExecutionStateBytes + kCallBytes;
    if (!reserveStream(streamBytes)) return false;
    const bool inSection = _isRecordingSubstream;
    const uint32_t driverDispatches = direct ? 1 : 2;
    if (inSection && !reserveSectionExecution(streamBytes, driverDispatches)) return false;

    const DataBuffer parameters =
        DataBuffer::allocate(allocator, Pool::ShaderData, sizeof(IndirectExecutionParameters), kRecordAlignment);
    if (!parameters) return false;
    IndirectExecutionParameters values{};
    values.inheritsPipeline = shape.inheritsPipeline ? 1 : 0;
    values.pipelineIdentifier = shape.inheritsPipeline && _pipeline ? pipelineIdentifier(*_pipeline) : 0;
    values.patchThreadsLimit = static_cast<uint16_t>(execution.patchPipeline.maxTotalThreadsPerThreadgroup());
    values.preemption = _preemptionValue;

    const bool opensSegment = !_hasPendingIndirectExecution;
    using StreamStart = ComputeIndirectExecutionContextGen4::StreamStart;
    const auto startOf = [&](Pool pool) {
        return StreamStart{allocator.getGPUAddress(pool), allocator.getPointer(pool)};
    };
    const StreamStart savedPatch = execution.patchStream, savedRange = execution.rangeStream;
    const uint32_t savedPatchDispatches = execution.patchDispatches, savedRangeDispatches = execution.rangeDispatches;
    // What this attempt has written into the side streams. Where a segment is open they run in this command, so a
    // failed attempt, whose execution goes to the next command, leaves them as words that the GPU passes over: a patch
    // program left there would rewrite the slices of the segment's earlier executions for a range that they do not
    // call.
    std::array<std::pair<uint8_t*, uint8_t*>, 2> written{};
    size_t writtenCount = 0;
    bool opensBatch = false;
    const auto sideDispatch = [&](Pool pool, const ComputePipeline& pipeline, const Launch& launch) {
        uint8_t* const record = tryDriverDispatch(pool, pipeline, launch, listed.at(listedCount));
        if (record) written.at(writtenCount++) = {record, allocator.getPointer(pool)};
        listedCount += record ? 1 : 0;
        return record != nullptr;
    };
    const auto forgetStreams = [&] {
        for (const auto& [begin, end] : std::span(written.data(), writtenCount)) {
            for (uint8_t* word = begin; word < end; word += sizeof(uint32_t))
                storeUnaligned(word, CDMWord::kPlaceholder);
        }
        // The batch opened behind the patch programs has no entry yet; it is passed over as any empty batch.
        if (opensBatch) closeOptimizationBatch();
        execution.patchStream = savedPatch;
        execution.rangeStream = savedRange;
        execution.patchDispatches = savedPatchDispatches;
        execution.rangeDispatches = savedRangeDispatches;
        return false;
    };

    if (direct) {
        values.firstCommand = range.first;
        values.lastCommand = range.last;
        storeUnaligned(parameters.cpuAddress, values);
        bindings.setDriverBuffer(kBackingBufferSlot, buffer.commandsGPUAddress(), &backing.kervoResource());
        bindings.setDriverBuffer(kParametersSlot, parameters);

        const uint32_t count = range.last - range.first + 1;
        // Compared whole: cut to 16 bits, a range of 65,536 commands would get threadgroups of no thread.
        const uint32_t width =
            std::min({count, execution.patchPipeline.maxTotalThreadsPerThreadgroup(), kPatchThreadgroupLimit});
        if (!execution.isPending()) execution.patchStream = startOf(kPatchStream);
        if (!sideDispatch(kPatchStream, execution.patchPipeline,
                          {.mode = DispatchMode::Threads, .grid = {count, 1, 1}, .threadgroup = {width, 1, 1}}))
            return forgetStreams();
        ++execution.patchDispatches;
    } else {
        if (!execution.rangeStream.gpuAddress) execution.rangeStream = startOf(kRangeStream);
        const DataBuffer trampoline =
            DataBuffer::allocate(allocator, Pool::ContextState, sizeof kTrampoline, kRecordAlignment);
        const DataBuffer grid = DataBuffer::allocate(allocator, Pool::ContextState,
                                                     sizeof(NVXDispatchThreadsIndirectArguments), kRecordAlignment);
        if (!trampoline || !grid) return forgetStreams();
        storeUnaligned(trampoline.cpuAddress, kTrampoline);
        storeUnaligned(grid.cpuAddress, NVXDispatchThreadsIndirectArguments{{0, 1, 1}, {0, 1, 1}});
        values.rangeRecord = range.rangeRecord;
        values.trampoline = trampoline.gpuAddress;
        values.patchGrid = grid.gpuAddress;
        storeUnaligned(parameters.cpuAddress, values);
        bindings.setDriverBuffer(kParametersSlot, parameters);
        bindings.setDriverBuffer(kBackingBufferSlot, buffer.commandsGPUAddress(), &backing.kervoResource());

        if (!sideDispatch(kRangeStream, execution.rangePipeline,
                          {.mode = DispatchMode::Threads, .grid = {1, 1, 1}, .threadgroup = {1, 1, 1}}))
            return forgetStreams();
        ++execution.rangeDispatches;
        if (!execution.isPending()) execution.patchStream = startOf(kPatchStream);
        if (!sideDispatch(kPatchStream, execution.patchPipeline,
                          {.mode = DispatchMode::IndirectThreads,
                           .arguments = {grid.gpuAddress, allocator.resourceOf(Pool::ContextState)}}))
            return forgetStreams();
        ++execution.patchDispatches;
        // No barrier word follows it, in either generation: a barrier writes none into a side stream, and the one that
        // ends the patch stream orders the patch programs before the executions. The dispatches after the execution
        // join a batch behind the patch programs.
        if (keepsOptimizationBatch() && !inSection) {
            if (!tryOpenSideStreamOptimizationBatch(kPatchStream, listed.at(listedCount))) return forgetStreams();
            ++listedCount;
            opensBatch = true;
            ++execution.patchDispatches;
        }
        listPipelineAllocations(execution.rangePipeline);
    }
    listPipelineAllocations(execution.patchPipeline);
    common.addToKernelList(buffer.kervoResource(), ResourceUsage::kReadWrite);
    common.addToKernelList(backing.kervoResource(), ResourceUsage::kReadWrite);

    uint64_t program = 0;
    if (!tryWriteSnapshots(buffer, program) || common.isResourceListFull()) return forgetStreams();

    // Nothing can fail from here on: the stream's words go into the room reserved above.
    uint8_t* placeholder = nullptr;
    if (inSection) {
        placeholder = allocator.write(_streamPool, kPlaceholderJump);
    } else if (opensSegment) {
        if (!tryOpenPatchSegment()) return forgetStreams();
        _hasPendingIndirectExecution = true;
    }
    allocator.write(_streamPool, executionState(common.device.constants().hasMultipleZVCs, program));
    ++common.userDrawToken;
    const uint64_t target =
        direct ? records.addressOf(ComputeCommandLayout::kControlStream, range.first) : values.trampoline;
    allocator.write(_streamPool, CDMWord::call(target));
    _passIsEmpty = false;
    if (!_passFailed) noteCallHeld();
    // Every execution reports the scratch that its commands run with, as every launch does: once, in the command that
    // holds it.
    if (scratch && traceEventsEnabled()) [[unlikely]]
        trace(kSpillSizeTrace, scratch);
    if (inSection) recordSectionExecution(placeholder, driverDispatches);
    trackIndirectExecution(shape, std::span(listed.data(), listedCount));
    if (capture) {
        for (const CapturedKernel& kernel : std::span(_sideStreamKernels.data(), _sideStreamKernelCount))
            appendProgramAddressTables(*kernel.pipeline, kernel.label);
    }
    return true;
}

// The replay of the execution's placeholder, state record and call, and the phases that its driver dispatches end.
bool ComputeContext::reserveSectionExecution(uint64_t streamBytes, uint32_t driverDispatches) {
    const VirtualSubstream& current = _virtualSubstreams.back();
    const uint32_t barriers = _isConcurrent ? driverDispatches : 0;
    return reserveReplay(streamBytes + sizeof(uint32_t)) &&
           reserveReplayPhases(current.startPhase + current.phases + barriers);
}

// A concurrent section orders each driver dispatch as a barrier would; a serial one has the barrier behind each. Either
// ends the run that the dispatch joins, the first with the launches before it. The side streams end now, and come back
// to wherever the replay puts the words behind the placeholder.
void ComputeContext::recordSectionExecution(uint8_t* placeholder, uint32_t driverDispatches) {
    for (uint32_t dispatch = 0; dispatch < driverDispatches; ++dispatch) {
        ++_launchesSinceBarrier;
        if (_isConcurrent) {
            (void)recordSubstreamBarrier();
        } else {
            endLaunchRun();
        }
    }
    const uint32_t longest =
        _indirectExecution.patchCDMControlStreamAndReset(common.allocator, _hasNonCoherentL2s, placeholder, {});
    _longestRun = std::max(_longestRun, longest);
    recordSubstreamLaunch(placeholder, false, common.allocator.getPointer(kPatchStream) - kJumpBytes);
}

// The encoder's driver and user arguments as the commands find them, and the program that hands them their addresses.
bool ComputeContext::tryWriteSnapshots(const ZVKW9XFamilyIndirectCommandBuffer& buffer, uint64_t& stateLoadProgram) {
    DataBufferAllocator& allocator = common.allocator;
    const IndirectCommandShape& shape = buffer.shape();
    const auto* table = reinterpret_cast<const uint8_t*>(&driverTable);
    Programs::ABIAddresses addresses;

    const DataBuffer driver = DataBuffer::allocate(allocator, Pool::ShaderData, kDriverSnapshotBytes, kRecordAlignment);
    if (!driver) return false;
    std::memcpy(driver.cpuAddress, &driverTable.buffers.address(kFirstSnapshotSlot), kDriverAddressBytes);
    std::memcpy(driver.cpuAddress + kDriverAddressBytes, table, sizeof(ComputeDriverArgumentTable));
    addresses.encoderArguments = driver.gpuAddress;

    if (shape.inheritsBuffers && !tryWriteUserSnapshot(addresses)) return false;

    if (shape.inheritsPipeline) {
        const DataBuffer record = DataBuffer::allocate(allocator, Pool::ShaderData, 24, kRecordAlignment);
        if (!record) return false;
        for (size_t index = 0; index < std::size(kPipelineSlots); ++index)
            storeUnaligned(record.cpuAddress + 8 * index, driverTable.buffers.address(kPipelineSlots[index]));
        addresses.pipelineRecord = record.gpuAddress;
    }

    uint64_t next = Programs::kNoProgram;
    if (shape.inheritsPipeline && _pipeline) {
        const Heap::Allocation& program = _pipeline->getComputeVariant().stateLoad().executeIndirect.program;
        if (program && low32(program.gpuAddress()) != Programs::kNoProgram) next = program.gpuAddress();
    }
    const BufferView program = allocator.allocate(Pool::StateLoadPrograms, kProgramRoom, kProgramAlignment);
    if (!program.cpuAddress) return false;
    Programs::emitABIStateLoadProgram(Programs::ABI::Inherited, program.cpuAddress, addresses, std::nullopt, next);
    stateLoadProgram = program.gpuAddress;
    return true;
}

// The application's buffer addresses with the 32 driver bytes after them, and the per-buffer values.
bool ComputeContext::tryWriteUserSnapshot(IndirectExecutionCommonGen4::ABIAddresses& addresses) {
    DataBufferAllocator& allocator = common.allocator;
    const auto* driverBytes = reinterpret_cast<const uint8_t*>(&driverTable) + kDriverTailOffset;
    const auto snapshot = [&](const uint8_t* bufferAddresses, size_t addressBytes, const uint8_t* values,
                              size_t valueBytes) {
        const DataBuffer first =
            DataBuffer::allocate(allocator, Pool::ShaderData, kUserSnapshotBytes, kRecordAlignment);
        if (!first) return false;
        std::memset(first.cpuAddress, 0, kUserSnapshotBytes);
        if (addressBytes) std::memcpy(first.cpuAddress, bufferAddresses, addressBytes);
        std::memcpy(first.cpuAddress + kUserBufferSlots * sizeof(uint64_t), driverBytes, kDriverTailBytes);
        addresses.bufferTable = first.gpuAddress;
        if (valueBytes == 0) return true;
        const DataBuffer second = DataBuffer::allocate(allocator, Pool::ShaderData, valueBytes, kRecordAlignment);
        if (!second) return false;
        std::memcpy(second.cpuAddress, values, valueBytes);
        addresses.attributeStrides = second.gpuAddress;
        return true;
    };
    if (_config.encoding == CommandEncoding::Classic) {
        const FixedLayoutUserArgumentTable* const user = bindings.userTable();
        if (!user) return true;
        return snapshot(reinterpret_cast<const uint8_t*>(user->bufferAddresses.data()),
                        kUserBufferSlots * sizeof(uint64_t),
                        reinterpret_cast<const uint8_t*>(user->attributeStrides.data()), kUserValueBytes);
    }
    // A table without bindings has no block, and still gives the commands the driver bytes.
    const ArgumentTable* const table = _argumentTable;
    if (!table) return true;
    const size_t count = table->data() ? std::min<size_t>(table->bufferCount, kUserBufferSlots) : 0;
    return snapshot(table->data(), count * sizeof(uint64_t), table->data() + table->regions.attributeStrides,
                    table->hasAttributeStrides ? count * sizeof(uint32_t) : 0);
}

// At a barrier or the end of the pass: the segment's side streams run at its placeholder, then its executions.
void ComputeContext::patchPendingIndirectExecution() {
    _hasPendingIndirectExecution = false;
    if (!_indirectExecution.isPending()) return;
    const uint32_t longest = _indirectExecution.patchCDMControlStreamAndReset(
        common.allocator, _hasNonCoherentL2s, std::exchange(_executionPlaceholder, nullptr), _executionReturn);
    _longestRun = std::max(_longestRun, longest);
}

// The side streams of indirect command execution write their own barriers, and hold no segment.
void ComputeContext::endIndirectExecutionSegment() {
    const bool ownStream = _streamPool == Pool::ComputeStream || _streamPool == Pool::ObjectStream;
    if (_hasPendingIndirectExecution && ownStream) patchPendingIndirectExecution();
}

}  // namespace ZVK

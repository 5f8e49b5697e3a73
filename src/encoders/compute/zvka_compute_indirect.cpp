// Indirect dispatches whose threadgroup a driver kernel chooses on the GPU, from the arguments in memory.
#include <nuvra/compute_encoder.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "device/core/zvka_device.h"
#include "encoders/compute/zvka_compute_context.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"

namespace ZVK {
namespace {

constexpr uint32_t kOptimizationThreads = 96, kOptimizationThreadgroup = 32;
// What capture files the kernel's programs under.
constexpr std::string_view kOptimizationLabel = "driver-tg-opt";
constexpr size_t kLaunchWords = sizeof(CDMEncoderGen5_2::InstanceTokenImproved) / sizeof(uint32_t);

// The entry's limits are 16 bits wide. A larger limit is no limit at that width, so it is held as the widest one: its
// low bits alone would be an arbitrary limit, and 65536 would be 0, which no threadgroup fits.
uint16_t entryLimit(uint64_t limit) { return static_cast<uint16_t>(std::min<uint64_t>(limit, UINT16_MAX)); }

// A launch of the kernel that no dispatch joins: the GPU passes over its words.
void passOver(uint8_t* launch) {
    for (size_t word = 0; word < kLaunchWords; ++word)
        storeUnaligned(launch + sizeof(uint32_t) * word, CDMWord::kPlaceholder);
}

}  // namespace

bool ComputeContext::mayReshapeThreadgroups() const {
    if (!_pipeline || (_isConcurrent && _config.substreamCount != 0) || _isRecordingSubstream) return false;
    return kernelAllowsReshaping();
}

// Neutralises a batch that no dispatch has joined: the GPU passes over its kernel and its barrier.
void ComputeContext::closeOptimizationBatch() {
    OptimizationBatch& batch = _batch;
    if (batch.counter && batch.count == 0) {
        if (batch.launch) passOver(batch.launch);
        if (batch.barrier) storeUnaligned(batch.barrier, CDMWord::kPlaceholder);
    }
    batch = {};
}

void ComputeContext::insertIndirectTGOptKernel() {
    if (_isRecordingSubstream || !_body) return;
    if (!tryOpenOptimizationBatch()) _batch = {};
}

bool ComputeContext::tryOpenOptimizationBatch() {
    closeOptimizationBatch();
    const BoundKernel previous = boundKernel();
    const std::string_view previousLabel = std::exchange(_dispatchLabel, kOptimizationLabel);
    const bool batchKernelWasBound = std::exchange(_batchKernelBound, true);
    setPipelineCommon(&common.device.driverPipelines().kernel(DriverKernel::ThreadgroupSizeOptimization));
    const auto bindPrevious = [&] {
        _dispatchLabel = previousLabel;
        rebindKernel(previous);
        _batchKernelBound = batchKernelWasBound;
    };

    // Any of the blocks and the launch may find no room and move the pass to a new command.
    const uint64_t commandsBefore = _commandsBegun;
    const bool heldWork = _commandHoldsWork;
    const uint16_t capacity = _isConcurrent ? indirectTGOptParams::kBatchSize : 1;
    const DataBuffer parameters = allocateDataBuffer(capacity * sizeof(indirectTGOptParams));
    const DataBuffer counter = allocateDataBuffer(sizeof(uint16_t));
    if (commandsBefore != _commandsBegun && _batch.parameters) {
        // The new command's beginning opened a batch of its own and bound its blocks: the dispatches join that one.
        _commandHoldsWork = false;
        bindPrevious();
        return true;
    }
    if (!parameters || !counter) {
        // Blocks that found no room are no work of the pass, as the kernel is not.
        _commandHoldsWork = heldWork && commandsBefore == _commandsBegun;
        bindPrevious();
        return false;
    }
    bindings.setDriverBuffer(ComputeSlot::kOptimizationParameters, parameters);
    bindings.setDriverBuffer(ComputeSlot::kOptimizationCounter, counter);
    storeUnaligned(counter.cpuAddress, uint16_t{0});

    const bool passWasEmpty = _passIsEmpty;
    _launchesShapingKernel = true;
    const bool launched = executeKernelThreadsInternal({kOptimizationThreads, 1, 1}, {kOptimizationThreadgroup, 1, 1});
    _launchesShapingKernel = false;
    // A new command that it moved to holds nothing else yet. The kernel is no work of the pass either: a batch that no
    // dispatch joins holds only placeholders, so a pass with nothing else is as empty as it was.
    _commandHoldsWork = heldWork && commandsBefore == _commandsBegun;
    _passIsEmpty = passWasEmpty || commandsBefore != _commandsBegun;
    OptimizationBatch batch{
        .parameters = parameters.cpuAddress, .counter = counter.cpuAddress, .command = _commandsBegun};
    if (launched && commandsBefore != _commandsBegun && _batch.parameters) {
        // The launch moved to a new command, whose beginning opened a batch of its own and bound its block: the
        // dispatches join that one, and this launch, which would shape its entries a second time, is passed over.
        passOver(common.allocator.getPointer(_streamPool) - sizeof(CDMEncoderGen5_2::InstanceToken));
        bindPrevious();
        return true;
    }
    if (launched) {
        // The serial barrier follows the launch; the concurrent one is written here.
        const uint64_t behind = _isConcurrent ? 0 : barrierBytes();
        batch.launch = common.allocator.getPointer(_streamPool) - behind - sizeof(CDMEncoderGen5_2::InstanceToken);
        if (_isConcurrent) batch.barrier = encodeBarrier();
        if (_isConcurrent && batch.command != _commandsBegun) {
            // The barrier found no room and moved to a new command, whose beginning opened a batch of its own: the
            // dispatches join that one, and this launch, which none of them can join from there, is passed over.
            passOver(batch.launch);
            _commandHoldsWork = false;
            bindPrevious();
            return true;
        }
    }
    bindPrevious();
    _batch = batch;
    return launched;
}

// A batch whose kernel lies in a side stream of indirect command execution, which runs before the executions and
// the dispatches after them. One attempt: on false the pass restarts, and its new command opens a batch of its own.
// What the kernel's launch listed waits in `listed` for the execution's group tracking.
bool ComputeContext::tryOpenSideStreamOptimizationBatch(Pool pool, ListedBindings& listed) {
    const DataBuffer parameters =
        DataBuffer::allocate(common, Pool::ShaderData, indirectTGOptParams::kBatchSize * sizeof(indirectTGOptParams));
    const DataBuffer counter = DataBuffer::allocate(common, Pool::ShaderData, sizeof(uint16_t));
    if (!parameters || !counter) return false;
    closeOptimizationBatch();
    bindings.setDriverBuffer(ComputeSlot::kOptimizationParameters, parameters);
    bindings.setDriverBuffer(ComputeSlot::kOptimizationCounter, counter);
    storeUnaligned(counter.cpuAddress, uint16_t{0});

    const std::string_view previousLabel = std::exchange(_dispatchLabel, kOptimizationLabel);
    const ComputePipeline& kernel = common.device.driverPipelines().kernel(DriverKernel::ThreadgroupSizeOptimization);
    const bool launched = tryDriverDispatch(pool, kernel,
                                            {.mode = DispatchMode::Threads,
                                             .grid = {kOptimizationThreads, 1, 1},
                                             .threadgroup = {kOptimizationThreadgroup, 1, 1}},
                                            listed) != nullptr;
    _dispatchLabel = previousLabel;
    if (!launched) return false;
    // A barrier encoded on a side stream writes no word there, so the batch has no fence word to pass over; the
    // barrier that ends the stream orders the kernel before the executions and the dispatches after them.
    _batch = {.parameters = parameters.cpuAddress,
              .counter = counter.cpuAddress,
              .launch = common.allocator.getPointer(pool) - sizeof(CDMEncoderGen5_2::InstanceToken),
              .command = _commandsBegun};
    return true;
}

// The serial dispatch type gives each dispatch a kernel of its own; the concurrent one shares it among 96. A launch
// that finds no room in its batch's command leaves no entry there, so that the kernel it leaves behind shapes nothing
// for another command: the dispatch goes on in a new command, shaped there again.
//
// While capturing, the dispatch makes its copy of the kernel once, before anything can find no room: the copy stays
// bound through a retry in a fresh command, and a dispatch lost on the way, even for want of its grid record, is still
// recorded with a copy of its own, never one that another dispatch runs.
void ComputeContext::executeIndirectKernelWithThreadgroupOptimization(const Launch& launch) {
    if (isSampled && _pipeline) duplicateShaderAddresses();
    encodeOrRestart([&] { return tryEnqueueOptimized(launch); });
}

// False only when the shaped launch found no room in the batch's command, having written no entry for it. A list
// too full for the arguments and the record sends the dispatch to a fresh command to be shaped there; one that is
// too full even there skips that command, as any launch without room in a fresh command does.
bool ComputeContext::tryEnqueueOptimized(const Launch& launch) {
    if (!_isConcurrent) {
        insertIndirectTGOptKernel();
    } else if (!_batch.parameters || _batch.count == indirectTGOptParams::kBatchSize) {
        if (_batch.parameters) encodeBarrier();
        if (keepsOptimizationBatch()) insertIndirectTGOptKernel();
    }
    if (!_batch.parameters) {
        enqueueBoundKernel(launch);
        return true;
    }

    const DataBuffer improved = allocateDataBuffer(sizeof(NVXDispatchThreadsIndirectArguments), DataKind::Protected);
    if (!improved) return true;
    // The record may have restarted the pass, and the batch's kernel is then in the command before. A serial dispatch
    // gets a kernel of its own again; a concurrent pass has opened a fresh batch as it began.
    if (_batch.command != _commandsBegun && !_isConcurrent) insertIndirectTGOptKernel();
    if (!_batch.parameters || _batch.command != _commandsBegun) {
        enqueueBoundKernel(launch);
        return true;
    }

    // The batch's kernel reads the arguments and writes the record: both are listed in its command, before the entry
    // that leads it there is written. A list that refuses them leaves the entry out, and the group tracker hears of the
    // arguments only once the launch is in.
    listIndirectArguments(launch.arguments);
    if (improved.resource) common.addToKernelList(*improved.resource, ResourceUsage::kReadWrite);
    if (common.isResourceListFull()) return false;
    if (!_pipeline) return true;

    // The launch comes before the entry, which the GPU reads only when the command runs: a launch without room moves
    // nothing, and the batch keeps no entry for it.
    if (!tryEnqueue({.mode = DispatchMode::IndirectThreads, .arguments = {improved.gpuAddress, improved.resource}}))
        return false;
    trackIndirectArguments(launch.arguments.resource);
    if (capture) appendProgramAddressTables();

    const ComputeProgramVariant& variant = _pipeline->getComputeVariant();
    const bool isInThreads = launch.mode == DispatchMode::IndirectThreads;
    indirectTGOptParams entry{
        .arguments = launch.arguments.address,
        .improvedArguments = improved.gpuAddress,
        .threadgroup = {static_cast<uint16_t>(isInThreads ? 0 : launch.threadgroup[0]),
                        static_cast<uint16_t>(isInThreads ? 0 : launch.threadgroup[1]),
                        static_cast<uint16_t>(isInThreads ? 0 : launch.threadgroup[2])},
        .maxTotalThreads = entryLimit(_pipeline->maxTotalThreadsPerThreadgroup()),
        .threadsPerCore = entryLimit(variant.kernel().registerLimitedThreads),
        .threadgroupsPerGPU = _optimizationThreadgroupsPerGPU,
        .isInThreads = isInThreads,
    };
    const uint16_t index = _batch.count++;
    storeUnaligned(_batch.parameters + sizeof entry * index, entry);
    storeUnaligned(_batch.counter, _batch.count);
    return true;
}

}  // namespace ZVK

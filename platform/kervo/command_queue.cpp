/*
 * Orders command buffers, event operations and sparse mapping updates on one timeline per queue. A
 * command buffer goes to the kernel at once, on the calling thread, and the result travels in its
 * last timeline step to the completion. The newer queue also gathers mapping commands in a command
 * buffer of its own, under the mapping lock, and its commits, event calls and mapping updates
 * submit that buffer first. createKernelQueue must succeed before a queue is used, because it
 * makes the timeline.
 */
#include "kervo/command_queue.h"

#include <nuvra/error.h>

#include <algorithm>

#include "kernel/kernel.h"
#include "kervo/buffer.h"
#include "kervo/command_buffer4.h"
#include "kervo/heap.h"
#include "kervo/residency_set.h"
#include "kervo/timeline.h"
#include "runtime/failure.h"

namespace {

// Success gives null, which the completions read as no error.
Ref<NVXError> submissionError(HxReturn result) {
    if (result == kHxSuccess) return nullptr;
    return makeRef<NVXError>(NVXCommandBufferErrorDomain, result,
                             std::string("The kernel refused the command buffer: ") + HxErrorString(result));
}

// Checks one update against both the buffer and the heap before it touches any mapping, so a
// refused update changes nothing. Offsets and lengths in the update count pages, not bytes.
bool applyMapping(KervoNuvraBuffer& buffer, KervoNuvraHeap* heap,
                  const NVX4UpdateSparseBufferMappingOperation& update) {
    const uint64_t pageBytes = sparsePageBytes(buffer.placementSparsePageSize());
    // Subtracting after the first comparison cannot wrap, whereas adding location and length
    // could. With 10 pages, a start at 8 admits a length of 2 but not 3, and a start at 11 fails
    // before the subtraction.
    const auto fits = [&](uint64_t firstPage, uint64_t pages) {
        return firstPage <= pages && update.bufferRange.length <= pages - firstPage;
    };
    // The buffer's length is rounded up, so its partly used last page can be mapped too. With
    // pages of 16384 bytes, a buffer of 20000 bytes has 2 pages.
    if (!fits(update.bufferRange.location, hxRoundUp(buffer.length(), pageBytes) / pageBytes)) return false;

    // Both stay null for any mode but Map, so such an update needs no heap and ignores its heap
    // offset.
    uint8_t* bytes = nullptr;
    Ref<NVXObject> owner;
    if (update.mode == NVXSparseMappingMode::Map) {
        // Here the division rounds down, unlike for the buffer: a heap's incomplete last page
        // cannot back a mapping.
        if (!heap || !fits(update.heapOffset, heap->size() / pageBytes)) return false;
        bytes = heap->resource()->cpuAddress() + update.heapOffset * pageBytes;
        owner = heap->resource()->_res.info.allocation;
    }
    return buffer._res.info.allocation->map(update.bufferRange.location * pageBytes,
                                            update.bufferRange.length * pageBytes, bytes, std::move(owner));
}

}  // namespace

KervoKernelQueue::KervoKernelQueue() = default;

KervoKernelQueue::~KervoKernelQueue() {
    // The device is set only once the kernel has admitted the queue, so a queue that failed to
    // initialise does not lower a count that it never raised.
    if (kervoDevice()) kervoDevice()->_decrementCommandQueueCount();
}

bool KervoKernelQueue::createKernelQueue(KervoNuvraDevice& device, const KervoQueueArgs& args) {
    HxKernel& kernel = device.deviceRef()->kernel();
    // Asked before anything is attached, so that a refusal leaves the queue without a device and
    // the destructor has nothing to undo.
    if (kernel.admitCall() != kHxSuccess) return false;
    attachToDevice(device);
    _flags = args.flags;
    _timeline = makeRef<KervoTimeline>(kernel);
    device._incrementCommandQueueCount();
    return true;
}

void KervoKernelQueue::attachResidencySet(NVXResidencySet* set) {
    auto* kervoSet = static_cast<KervoNuvraResidencySet*>(set);
    std::lock_guard guard(_residencyLock);
    // A null set is ignored, and a set added twice is kept once, so a single detach removes it.
    if (set && std::find(_residencySets.begin(), _residencySets.end(), kervoSet) == _residencySets.end()) {
        _residencySets.emplace_back(kervoSet);
    }
}

void KervoKernelQueue::detachResidencySet(NVXResidencySet* set) {
    std::lock_guard guard(_residencyLock);
    std::erase(_residencySets, static_cast<KervoNuvraResidencySet*>(set));
}

HxReturn KervoKernelQueue::handToKernel(KervoNuvraCommandBufferStorage& storage, const HxCommandBufferArgs& args) {
    HxKernel& kernel = deviceRef()->kernel();
    if (const HxReturn result = kernel.admitCall(); result != kHxSuccess) return result;
    // The description is built only when somebody observes. The observer runs before the storage
    // is validated, so it also sees submissions that validation then refuses.
    if (const HxKernel::SubmissionObserver observer = kernel.submissionObserver()) {
        HxSubmission submission{.args = args, .queueFlags = _flags};
        submission.args.queueTraceID = globalTraceObjectID();
        storage.describe(submission);
        {
            // Held only while the allocations are collected. The observer runs after it is
            // released, and so may add or remove residency sets without a deadlock.
            std::lock_guard guard(_residencyLock);
            for (const auto& set : _residencySets)
                submission.residencySets.push_back(set->resourceGroup().allocations());
        }
        observer(submission);
    }
    return storage.validateForSubmission();
}

void KervoKernelQueue::submit(KervoNuvraCommandBufferStorage& storage, const HxCommandBufferArgs& args,
                              Completion complete) {
    // A refusal does not return early: the steps below are appended all the same, and the result
    // waits for the last of them.
    const HxReturn result = handToKernel(storage, args);
    // One step stands for the GPU work, followed by the storage's event operations in their
    // recorded order. A buffer that waits for 3 and then signals 4 gives four steps: work, wait,
    // signal, completion.
    std::vector<KervoTimeline::Step> steps(1, {.isGPUWork = true});
    for (const auto& [kind, event, value] : storage.eventOperations) {
        steps.push_back(kind == KervoEventOperation::kWait ? KervoTimeline::waitFor(*event, value)
                                                           : KervoTimeline::signal(*event, value));
    }
    // The reference keeps the storage alive until this step has run, however early the caller lets
    // go of it. The held objects are released before the completion is called.
    steps.push_back({.action = [inFlight = Ref(&storage), complete = std::move(complete), result] {
        inFlight->releaseHeldObjects();
        complete(submissionError(result));
    }});
    _timeline->append(std::move(steps));
}

bool KervoNuvraCommandQueue::initWithDevice(KervoNuvraDevice& device, const NVXCommandQueueDescriptor&,
                                            const KervoQueueArgs& args) {
    return createKernelQueue(device, args);
}

bool KervoNuvraCommandQueue::setGPUPriority(uint32_t priority) {
    // The qualified name calls this class's version even if a subclass overrides it. An offset set
    // earlier goes back to 0.
    return KervoNuvraCommandQueue::setGPUPriority(priority, 0);
}

bool KervoNuvraCommandQueue::setGPUPriority(uint32_t priority, uint16_t offset) {
    // A refusal leaves the earlier priority and offset in place.
    if (deviceRef()->kernel().admitCall() != kHxSuccess) return false;
    _priority = priority;
    _priorityOffset = offset;
    return true;
}

bool KervoNuvra4CommandQueue::initWithDevice(KervoNuvraDevice& device, const NVX4CommandQueueDescriptor* descriptor,
                                             const KervoQueueArgs& args) {
    if (!createKernelQueue(device, args)) return false;
    if (descriptor) setLabel(descriptor->label);
    return true;
}

void KervoNuvra4CommandQueue::commit(std::span<NVX4CommandBuffer* const> commandBuffers,
                                     const NVX4CommitOptions* options) {
    // The temporary reference lives until _commit returns; the timeline steps that need the
    // feedback later take references of their own.
    _commit(commandBuffers, preCommit(commandBuffers, options).get());
}

Ref<KervoCommitFeedback> KervoNuvra4CommandQueue::preCommit(std::span<NVX4CommandBuffer* const>,
                                                            const NVX4CommitOptions* options) {
    // The options are copied, so the caller's need not outlive the call.
    return options && !options->feedbackHandlers.empty() ? makeRef<KervoCommitFeedback>(*options) : nullptr;
}

void KervoNuvra4CommandQueue::_commit(std::span<NVX4CommandBuffer* const> commandBuffers,
                                      KervoCommitFeedback* feedback) {
    submitMappingCommands();
    for (NVX4CommandBuffer* commandBuffer : commandBuffers) {
        auto& committed = static_cast<KervoNuvra4CommandBuffer&>(*commandBuffer);
        submitCommandBuffer(committed, feedback);
        _lastCommittedCommandBuffer = committed.globalTraceObjectID();
    }
    if (!feedback) return;
    // Appended after the completions of all the command buffers, so the outcome is settled when
    // the handlers read it. The step's own reference keeps the feedback alive until then.
    timeline().append({{.action = [feedback = Ref(feedback)] {
        for (const auto& handler : feedback->options.feedbackHandlers) handler(feedback->outcome);
    }}});
}

void KervoNuvra4CommandQueue::submitCommandBuffer(KervoNuvra4CommandBuffer& commandBuffer,
                                                  KervoCommitFeedback* feedback) {
    // Keeps the first error only: if the second and third of three buffers fail, the handlers see
    // the second's. The feedback is null for mapping work and for commits without handlers.
    const auto complete = [feedback = Ref(feedback)](Ref<NVXError> error) {
        if (feedback && !feedback->outcome.error) feedback->outcome.error = std::move(error);
    };
    if (!commandBuffer.markCommitted()) {
        NVXReportFailure("-[KervoNuvra4CommandQueue commit:count:]", __LINE__,
                         "A command buffer must be ended before it is committed");
        // The error goes through the timeline rather than straight to the completion, so it keeps
        // its place among earlier work. The other buffers of the same commit are still submitted.
        timeline().append({{.action = [complete] { complete(submissionError(kHxBadArgument)); }}});
        return;
    }
    HxCommandBufferArgs args{};
    commandBuffer.fillCommandBufferArgs(args);
    submit(*commandBuffer.commandBufferStorage(), args, complete);
}

void KervoNuvra4CommandQueue::signalEvent(NVXEvent* event, uint64_t value) {
    submitMappingCommands();
    timeline().append({KervoTimeline::signal(static_cast<KervoNuvraEvent&>(*event), value)});
}

void KervoNuvra4CommandQueue::waitForEvent(NVXEvent* event, uint64_t value) {
    // Mapping commands recorded before this call must enter the timeline ahead of the wait, or the
    // wait would hold them back too.
    submitMappingCommands();
    timeline().append({KervoTimeline::waitFor(static_cast<KervoNuvraEvent&>(*event), value)});
}

void KervoNuvra4CommandQueue::updateBufferMappings(NVXBuffer* buffer, NVXHeap* heap,
                                                   std::span<const NVX4UpdateSparseBufferMappingOperation> updates) {
    submitMappingCommands();
    _lastCommittedCommandBuffer = 0;
    // Any other kind of heap is treated as none, so its Map operations fail in applyMapping while
    // the other modes still run.
    const bool isPlacementHeap = heap && heap->type() == NVXHeapType::Placement;
    // The step runs after this call may have returned, so it holds references to the buffer and
    // heap and a copy of the caller's updates.
    const auto apply = [buffer = Ref(static_cast<KervoNuvraBuffer*>(buffer)),
                        heap = Ref(isPlacementHeap ? static_cast<KervoNuvraHeap*>(heap) : nullptr),
                        updates = std::vector(updates.begin(), updates.end())] {
        for (const NVX4UpdateSparseBufferMappingOperation& update : updates) {
            // Each update stands alone: one that fails is reported when the step runs, and those
            // after it are still applied.
            if (applyMapping(*buffer, heap.get(), update)) continue;
            NVXReportFailure("-[KervoNuvra4CommandQueue updateBufferMappings:heap:operations:count:]", __LINE__,
                             "The pages must lie in a placement-sparse buffer and in a placement heap");
        }
    };
    // The queue runs the updates as it runs its work, so they wait while completions are held.
    timeline().append({{.isGPUWork = true, .action = apply}});
}

bool KervoNuvra4CommandQueue::allocateMappingCommandBuffer() {
    _mappingLock.assertOwner();
    // Commands gather in the buffer that is already open until submitMappingCommands takes it.
    if (_mappingCommandBuffer) return true;
    const Ref<KervoNuvra4CommandAllocator> allocator = newMappingCommandAllocator();
    // If either object cannot be made, the member stays null and the next call tries again.
    if (allocator) _mappingCommandBuffer = newMappingCommandBuffer();
    if (_mappingCommandBuffer) _mappingCommandBuffer->beginCommandBufferWithAllocator(allocator.get());
    return static_cast<bool>(_mappingCommandBuffer);
}

void KervoNuvra4CommandQueue::endTier1MappingCommands() {
    _mappingLock.assertOwner();
    _tier1ResourceMapping = false;
}

void KervoNuvra4CommandQueue::submitMappingCommands() {
    Ref<KervoNuvra4CommandBuffer> commandBuffer;
    {
        std::lock_guard guard(_mappingLock);
        endTier1MappingCommands();
        // Taking the buffer out under the lock means that two threads cannot submit it twice, and
        // the next allocation starts a new one. Ending and submitting it then need no lock.
        commandBuffer.swap(_mappingCommandBuffer);
    }
    if (!commandBuffer) return;
    // The encoder is closed first, then the buffer; submitCommandBuffer refuses one that has not
    // been ended.
    commandBuffer->commitEncoder();
    commandBuffer->endCommandBuffer();
    submitCommandBuffer(*commandBuffer, nullptr);
}

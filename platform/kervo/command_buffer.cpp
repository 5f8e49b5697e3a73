/*
 * Carries a classic command buffer from encoding through submission to completion. Events are
 * written as kernel commands into the storage, which commit hands to the queue together with a
 * callback. That callback ends in didComplete, which publishes the result, runs the handlers and
 * only then releases the threads in waitUntilCompleted. Status, error, encoder infos and the
 * finished flag are read and written under _lock, because completion may arrive on another thread.
 */
#include "kervo/command_buffer.h"

#include <nuvra/command_encoder.h>
#include <nuvra/error.h>

#include <cstring>

#include "runtime/failure.h"

namespace {

// The header and two encoders' status words.
constexpr size_t kInitialDebugBufferSize = 40;

// Copied into the command memory byte for byte, so the member order is the record's layout. The
// size field counts the whole record, kind and size included.
struct EventCommand {
    uint32_t kind, size;
    KervoEventCommandArgs args;
};

}  // namespace

bool KervoNuvraCommandBuffer::initWithQueue(KervoNuvraCommandQueue& queue, bool retainedReferences) {
    // Comes first, because the storage below is built from kervoDevice().
    attachToDevice(*queue.kervoDevice());
    _queue = &queue;
    _storage = makeRef<KervoNuvraCommandBufferStorage>(*kervoDevice(), kervoDevice()->hwResourcePoolTable(),
                                                       retainedReferences);
    return true;
}

void KervoNuvraCommandBuffer::configWithCommandBufferDescriptor(const NVXCommandBufferDescriptor& descriptor) {
    _errorOptions = descriptor.errorOptions;
}

void KervoNuvraCommandBuffer::encodeWaitForEvent(NVXEvent* event, uint64_t value) {
    // The qualified name bypasses virtual dispatch, so a subclass that overrides the timeout form
    // is not entered from here.
    KervoNuvraCommandBuffer::encodeWaitForEvent(event, value, 0);
}

void KervoNuvraCommandBuffer::encodeWaitForEvent(NVXEvent* event, uint64_t value, uint32_t timeout) {
    auto* awaited = static_cast<KervoNuvraEvent*>(event);
    KervoEventCommandArgs args;
    const uint32_t kind = awaited->_encodeKervoKernelWaitEventCommandArgs(&args, value, timeout);
    encodeEventCommand(kind, args, {KervoEventOperation::kWait, awaited, value});
}

void KervoNuvraCommandBuffer::encodeSignalEvent(NVXEvent* event, uint64_t value) {
    auto* signaled = static_cast<KervoNuvraEvent*>(event);
    KervoEventCommandArgs args;
    const uint32_t kind = signaled->_encodeKervoKernelSignalEventCommandArgs(&args, value);
    encodeEventCommand(kind, args, {KervoEventOperation::kSignal, signaled, value});
}

void KervoNuvraCommandBuffer::encodeSignalEvent(NVXEvent* event, uint64_t value, uint32_t agentMask) {
    auto* signaled = static_cast<KervoNuvraEvent*>(event);
    KervoEventCommandArgs args;
    // The agent mask goes only into the arguments. The operation recorded below is the same
    // kSignal as for a signal without a mask.
    const uint32_t kind = signaled->_encodeKervoKernelSignalEventAgentCommandArgs(&args, value, agentMask);
    encodeEventCommand(kind, args, {KervoEventOperation::kSignal, signaled, value});
}

// Writes one self-contained record and notes the matching operation in the storage. With an
// encoder open it reports a failure and does neither, so commands and eventOperations stay in
// step.
void KervoNuvraCommandBuffer::encodeEventCommand(uint32_t kind, const KervoEventCommandArgs& args,
                                                 KervoEventOperation operation) {
    if (_currentCommandEncoder) {
        NVXReportFailure("-[KervoNuvraCommandBuffer encodeEventCommand]", __LINE__,
                         "An event cannot be encoded while a command encoder is open");
        return;
    }
    // Has to precede the reservation, so that the event follows the commands left open by parked
    // encoders instead of landing among them.
    commitEncoder();
    const EventCommand command{kind, sizeof command, args};
    uint8_t* record = _storage->reserveKernelCommandSpace(sizeof command);
    std::memcpy(record, &command, sizeof command);
    _storage->beginKernelCommands(record);
    _storage->endKernelCommands(record + sizeof command);
    _storage->eventOperations.push_back(std::move(operation));
}

void KervoNuvraCommandBuffer::addCompletedHandler(Handler handler) {
    // didComplete takes the handler list once, so handlers are accepted only while the status is
    // still NotEnqueued.
    if (status() == NVXCommandBufferStatus::NotEnqueued) return _completedHandlers.push_back(std::move(handler));
    NVXReportFailure("-[KervoNuvraCommandBuffer addCompletedHandler:]", __LINE__,
                     "A completed handler must be added before the commit");
}

// Reports at most one problem, and an earlier commit takes precedence over an open encoder. commit
// does not call this itself.
void KervoNuvraCommandBuffer::validate() {
    constexpr char kMethod[] = "-[KervoNuvraCommandBuffer validate]";
    if (status() != NVXCommandBufferStatus::NotEnqueued) {
        NVXReportFailure(kMethod, __LINE__, "The command buffer has already been committed");
    } else if (_currentCommandEncoder) {
        NVXReportFailure(kMethod, __LINE__, "The command buffer has an open command encoder");
    }
}

void KervoNuvraCommandBuffer::fillCommandBufferArgs(HxCommandBufferArgs& args, KervoNuvraCommandQueue& queue) {
    fillCommonArgs(args);
    args.priority = queue.gpuPriority();
    args.priorityOffset = queue.gpuPriorityOffset();
}

void KervoNuvraCommandBuffer::commit() {
    {
        // Checking and changing the status under one lock lets a single caller through, and a
        // repeated commit returns silently. The lock is released before submit, because
        // didComplete takes it again and std::mutex is not recursive.
        std::lock_guard guard(_lock);
        if (_status != NVXCommandBufferStatus::NotEnqueued) return;
        _status = NVXCommandBufferStatus::Committed;
    }
    // What an open encoder holds may lie outside the commands, as a parallel pass's work does until its end.
    if (_currentCommandEncoder) _storage->refuseSubmission();
    // Zeroed, so fields that no fill function sets reach the queue as zero.
    HxCommandBufferArgs args{};
    fillCommandBufferArgs(args, *_queue);
    // The captured Ref keeps this command buffer alive until the callback is gone, even if the
    // application has dropped its own reference.
    _queue->submit(*_storage, args, [self = Ref(this)](Ref<NVXError> error) { self->didComplete(std::move(error)); });
}

void KervoNuvraCommandBuffer::didComplete(Ref<NVXError> error) {
    // Works on a copy, so that the virtual getDriverEncoderInfoData runs without _lock and may
    // call the locking getters.
    std::vector<NVXCommandBufferEncoderInfo> infos = encoderInfos();
    if (hasAny(_errorOptions, NVXCommandBufferErrorOption::EncoderExecutionStatus)) getDriverEncoderInfoData(infos);
    {
        std::lock_guard guard(_lock);
        // Status, error and infos change under one lock, so a thread that sees Error also finds
        // the error set.
        _status = error ? NVXCommandBufferStatus::Error : NVXCommandBufferStatus::Completed;
        _error = std::move(error);
        _encoderInfos = std::move(infos);
    }
    // Runs without _lock, so a handler may call status or error. It must not call
    // waitUntilCompleted, which waits for the flag set after this loop. Exchanging the list also
    // frees the handlers and whatever they captured once the loop ends.
    for (const Handler& handler : std::exchange(_completedHandlers, {})) handler(*this);

    std::lock_guard guard(_lock);
    // Set last, so the status can already read Completed while waitUntilCompleted still blocks for
    // a running handler.
    _isFinished = true;
    _handlersHaveRun.notify_all();
}

void KervoNuvraCommandBuffer::waitUntilCompleted() {
    std::unique_lock guard(_lock);
    // The predicate covers spurious wakeups and a completion that came before the wait. Without a
    // commit, nothing ends the wait.
    _handlersHaveRun.wait(guard, [this] { return _isFinished; });
}

NVXCommandBufferStatus KervoNuvraCommandBuffer::status() const {
    std::lock_guard guard(_lock);
    return _status;
}

Ref<NVXError> KervoNuvraCommandBuffer::error() const {
    std::lock_guard guard(_lock);
    return _error;
}

std::vector<NVXCommandBufferEncoderInfo> KervoNuvraCommandBuffer::encoderInfos() const {
    std::lock_guard guard(_lock);
    return _encoderInfos;
}

void KervoNuvraCommandBuffer::noteEndedEncoder(const NVXCommandEncoder& encoder, uint64_t uniqueID) {
    // Counted for every ended encoder, whether or not execution status was asked for. Three
    // encoders ended without that option raise the count by 3 and leave encoderInfos empty.
    ++_storage->debugEntryCount;
    if (!hasAny(_errorOptions, NVXCommandBufferErrorOption::EncoderExecutionStatus)) return;
    std::lock_guard guard(_lock);
    _encoderInfos.push_back({encoder.label(), uniqueID});
}

void KervoNuvraCommandBuffer::allocDebugBuffer() {
    // Only an empty buffer gets the initial size, so repeated calls leave a grown one as it is.
    if (_storage->debugBuffer.empty()) _storage->growDebugBuffer(kInitialDebugBufferSize);
}

void KervoNuvraCommandBuffer::getDebugBufferPointerStart(uint8_t** start, uint8_t** end) const {
    *start = _storage->debugBuffer.data();
    *end = *start + _storage->debugBuffer.size();
}

// Returns null when the queue yields no command buffer. The cast relies on the queue creating only
// command buffers derived from this class.
Ref<KervoNuvraCommandBuffer> KervoNuvraCommandBuffer::newSubCommandBuffer() {
    auto sub =
        staticRefCast<KervoNuvraCommandBuffer>(_queue->commandBufferWithDescriptor(subCommandBufferDescriptor()));
    if (!sub) return nullptr;
    sub->_ownedByParallelEncoder = true;
    // The descriptor does not carry these settings, so they are copied by hand. A new setting of
    // that kind has to be added here too.
    sub->_protectionOptions = _protectionOptions;
    sub->setSkipRender(skipRender());
    sub->setPrivateData(privateData(), privateDataOffset());
    // The parallel encoder drops its sub command buffers when it ends, which is before the parent
    // is committed. This reference lets their storage outlive them.
    _storage->keepAlive(*sub->_storage);
    return sub;
}

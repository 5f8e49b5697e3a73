// The classic command buffer's life: creation, events, commit and completion.
#include "command/zvka_command_buffer.h"

#include "base/crash.h"
#include "base/events.h"
#include "base/text.h"
#include "command/zvka_command_queue.h"
#include "device/core/zvka_capabilities.h"
#include "hardware/zvka_debug_buffer.h"

using namespace ZVK;

// Succeeds only when both the base and `_impl` are set up. Nearly every other method goes through
// `_impl` unchecked, so a command buffer that fails here may only be destroyed.
bool ZVKW9XFamilyCommandBuffer::initWithQueue(ZVKW9XFamilyCommandQueue& queue, bool retainedReferences) {
    if (!KervoNuvraCommandBuffer::initWithQueue(queue, retainedReferences)) return false;
    _impl = CommandBuffer::create(Device::of(*device()), this, queue.currentPriority());
    if (!_impl) {
        // The base commit is named outright because this class's commit() reads `_impl`, which is
        // null here.
        KervoNuvraCommandBuffer::commit();
        return false;
    }
    useInternalResidencySet(core().internalResidencySet());
    // The activity starts after the last step that can fail. The destructor completes it only when
    // `_impl` exists, so the two calls stay paired.
    core().alertCommandBufferActivityStart();
    return true;
}

void ZVKW9XFamilyCommandBuffer::configWithCommandBufferDescriptor(const NVXCommandBufferDescriptor& descriptor) {
    if (descriptor.deadlineProfile) {
        _deadlineProfile = descriptor.deadlineProfile;
        // The ID waits in `_impl` until commitWithDeadline() copies it to `deadline_namespace_id`.
        // A plain commit() does not pick it up.
        _impl->deadlineNamespaceID = descriptor.deadlineProfile->deadlineProfileID();
    }
    _captureProgramAddressTable = descriptor.captureProgramAddressTable;
    _cloneIntersectionFunctionTablesPerDispatch = descriptor.cloneIntersectionFunctionTablesPerDispatch;
    _impl->disableFineGrainedComputePreemption = descriptor.disableFineGrainedComputePreemption;
    KervoNuvraCommandBuffer::configWithCommandBufferDescriptor(descriptor);
}

NVXCommandBufferDescriptor ZVKW9XFamilyCommandBuffer::subCommandBufferDescriptor() const {
    NVXCommandBufferDescriptor descriptor = KervoNuvraCommandBuffer::subCommandBufferDescriptor();
    descriptor.captureProgramAddressTable = _captureProgramAddressTable;
    descriptor.disableFineGrainedComputePreemption = _impl->disableFineGrainedComputePreemption;
    return descriptor;
}

ZVKW9XFamilyCommandBuffer::~ZVKW9XFamilyCommandBuffer() {
    // A failed initWithQueue() leaves no `_impl` and has started no activity, so there is none to
    // complete.
    if (!_impl) return;
    _previousComputeCommandEncoder.reset();
    _previousBlitCommandEncoder.reset();
    endParkedRenderEncoder(nullptr);

    // core() reads through `_impl`, so the device reference is taken before `_impl` is reset and
    // used after it.
    Device& device = core();
    _impl.reset();
    device.alertCommandBufferActivityComplete();
}

ZVKW9XFamilyCommandQueue& ZVKW9XFamilyCommandBuffer::queue() const {
    return static_cast<ZVKW9XFamilyCommandQueue&>(*_queue);
}

NVXCommandBufferErrorOption ZVKW9XFamilyCommandBuffer::getSupportedAndEnabledErrorOptions() const {
    // An option counts only when it was both asked for and is supported here.
    // reportsExecutionStatus() tests this result, so commit() prepares no debug buffer for an
    // unsupported request.
    return errorOptions() & NVXCommandBufferErrorOption{W9X::kCapabilities.supportedCommandBufferErrorOptions};
}

// Each event is asked for its arguments once more, and the answer is not used.

void ZVKW9XFamilyCommandBuffer::encodeWaitForEvent(NVXEvent* event, uint64_t value, uint32_t timeout) {
    KervoNuvraCommandBuffer::encodeWaitForEvent(event, value, timeout);
    KervoEventCommandArgs discarded;
    static_cast<KervoNuvraEvent*>(event)->_encodeKervoKernelWaitEventCommandArgs(&discarded, 0, 0);
}

void ZVKW9XFamilyCommandBuffer::encodeSignalEvent(NVXEvent* event, uint64_t value) {
    KervoNuvraCommandBuffer::encodeSignalEvent(event, value);
    KervoEventCommandArgs discarded;
    static_cast<KervoNuvraEvent*>(event)->_encodeKervoKernelSignalEventCommandArgs(&discarded, 0);
}

void ZVKW9XFamilyCommandBuffer::encodeSignalEvent(NVXEvent* event, uint64_t value, uint32_t agentMask) {
    KervoNuvraCommandBuffer::encodeSignalEvent(event, value, agentMask);
    KervoEventCommandArgs discarded;
    static_cast<KervoNuvraEvent*>(event)->_encodeKervoKernelSignalEventAgentCommandArgs(&discarded, 0, 0);
}

void ZVKW9XFamilyCommandBuffer::commit() {
    // validate() is overridden to do nothing in this class, so the check runs only through the
    // qualified base call.
    KervoNuvraCommandBuffer::validate();
    queue().recordCommit(core().telemetry());
    core().telemetry().record(_impl->telemetryUsage);
    warnOfChangedPriority();
    commitEncoder();
    // An encoder still open here has been reported, and the kernel refuses the commit; what waits for it goes in where
    // it can.
    placeRecordsOfTheOpenEncoder();
    placeWaitingWork();
    // The size needed depends on the storage's debug entry count, so it is worked out after the
    // waiting work has been placed and before the base commit.
    if (reportsExecutionStatus()) prepareDebugBuffer();
    core().flushPendingSparseMappings();
    _impl->resourceGroupUsage.releaseBlock();
    KervoNuvraCommandBuffer::commit();
}

void ZVKW9XFamilyCommandBuffer::commitWithDeadline(uint64_t newDeadline) {
    // Both fields are set before commit(), because fillCommandBufferArgs() copies them into the
    // kernel's arguments.
    deadline = newDeadline;
    deadline_namespace_id = _impl->deadlineNamespaceID;
    commit();
}

void ZVKW9XFamilyCommandBuffer::warnOfChangedPriority() const {
    const uint32_t current = queue().currentPriority();
    // The warning needs a compute encoder to have been used and the queue's priority to have moved
    // since creation. Created at 1 with the queue now at 2, it logs the message at both levels,
    // and the commit goes on.
    if (!_impl->computeEncoderUsed || _impl->creationPriority == current) return;
    const std::string message = Platform::format(
        "ZVK: NVXComputeEncoder encoded with priority %u, but NVXCommandQueue is currently set to priority %u, could "
        "result in suboptimal perf or higher than expected memory footprint!\n",
        _impl->creationPriority, current);
    Platform::log(Platform::LogLevel::Error, message);
    Platform::log(Platform::LogLevel::Info, message);
}

std::span<const uint8_t> ZVKW9XFamilyCommandBuffer::debugBuffer() const {
    uint8_t *start, *end;
    getDebugBufferPointerStart(&start, &end);
    return {start, end};
}

void ZVKW9XFamilyCommandBuffer::prepareDebugBuffer() {
    allocDebugBuffer();
    const uint64_t size = debugBuffer().size();
    const uint64_t required =
        ZVKSDebugBuffer::sizeForWords(ZVKSDebugBuffer::kWordsPerEncoder * _storage->debugEntryCount);
    // An empty buffer is left alone. Otherwise only the shortfall is added: with 1024 bytes
    // present and 4096 required, it grows by 3072.
    if (size == 0 || size >= required) return;
    growDebugBuffer(static_cast<uint32_t>(required - size));
    // The buffer is measured anew, since the earlier size predates the growth. One that is still
    // too small ends the process here, before the commit.
    if (debugBuffer().size() < required) Platform::crash("DebugBuffer Shmem's allocation (and grow) failed.");
}

void ZVKW9XFamilyCommandBuffer::fillCommandBufferArgs(HxCommandBufferArgs& args, KervoNuvraCommandQueue& queue) {
    // Both values are zero unless commitWithDeadline() or a direct write to the public fields has
    // set them.
    args.deadline = deadline;
    args.deadlineNamespaceID = deadline_namespace_id;
    KervoNuvraCommandBuffer::fillCommandBufferArgs(args, queue);
}

void ZVKW9XFamilyCommandBuffer::getDriverEncoderInfoData(std::span<NVXCommandBufferEncoderInfo> infos) {
    _impl->processDebugBufferAndUpdateEncoderInfos(debugBuffer(), infos);
}

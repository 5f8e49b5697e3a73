/*
 * Sets up classic command queues, makes their command buffers and keeps track of their priority
 * and clients. A descriptor is first packed into the flag word from which the kernel creates the
 * queue; only when that succeeds are the priority and backtrace set. Labels add to a client mask
 * that each commit reports to telemetry.
 */
#include "command/zvka_command_queue.h"

#include "command/zvka_command_buffer.h"
#include "device/core/zvka_signpost.h"

using namespace ZVK;

namespace {

struct QueueFlags {
    static constexpr BitField<0, 32> kDevicePartition{};
    static constexpr BitField<32> kCrossQueueHazardTracking{};
    static constexpr BitField<33> kDisableIOFencing{};
    static constexpr BitField<34> kLowLatencySignal{};
    static constexpr BitField<35> kLowLatencyWait{};
    static constexpr BitField<36> kLockParameterBufferSize{};
};

constexpr uint32_t kInternalBuildPriority = 1;

uint32_t partitionCode(NVXDevicePartition partition) {
    switch (partition) {
        case NVXDevicePartition::First: return 0;
        case NVXDevicePartition::Second: return 1;
        // Any other partition fills all 32 bits of the field, which keeps it apart from codes 0
        // and 1.
        default: return 0xFFFFFFFF;
    }
}

}  // namespace

KervoQueueArgs ZVK::queueCreationRecord(const NVXCommandQueueDescriptor& descriptor) {
    // Hazard tracking is stored inverted: the descriptor disables it, the flag enables it. The
    // first partition with every switch false gives bit 32 alone, 0x100000000.
    return {.flags = QueueFlags::kDevicePartition(partitionCode(descriptor.devicePartition)) |
                     QueueFlags::kCrossQueueHazardTracking(!descriptor.disableCrossQueueHazardTracking) |
                     QueueFlags::kDisableIOFencing(descriptor.disableIOFencing) |
                     QueueFlags::kLowLatencySignal(descriptor.enableLowLatencySignalSharedEvent) |
                     QueueFlags::kLowLatencyWait(descriptor.enableLowLatencyWaitSharedEvent) |
                     QueueFlags::kLockParameterBufferSize(descriptor.lockParameterBufferSizeToMax)};
}

void ZVK::emitCommandQueueLifetime(const KervoNuvraDevice& device, const char* message) {
    constexpr SignpostLog kLog = SignpostLog::CommandQueueLifetime;
    if (Device::of(device).settings().commandQueueLifetimeTracing && isSignpostLogEnabled(kLog)) {
        emitSignpost(kLog, "CommandQueueLifetime", message);
    }
}

bool ZVKW9XFamilyCommandQueue::initWithDevice(KervoNuvraDevice& device, const NVXCommandQueueDescriptor& descriptor) {
    if (!KervoNuvraCommandQueue::initWithDevice(device, descriptor, queueCreationRecord(descriptor))) return false;
    // Goes through the override, so `currentPriority()` also gives 1 afterwards; in other builds
    // it stays 0 until someone sets it.
    if (Device::of(device).settings().isInternalBuild) setGPUPriority(kInternalBuildPriority);
    _commandQueueBTInfo.capture();
    return true;
}

ZVKW9XFamilyCommandQueue::~ZVKW9XFamilyCommandQueue() {
    // A queue without a device has no settings to ask, so it ends silently.
    if (kervoDevice()) emitCommandQueueLifetime(*kervoDevice(), "CommandQueue is deallocated!");
}

Ref<NVXCommandBuffer> ZVKW9XFamilyCommandQueue::commandBufferWithDescriptor(
    const NVXCommandBufferDescriptor& descriptor) {
    Ref<ZVKW9XFamilyCommandBuffer> commandBuffer = makeRef<ZVKW9XFamilyCommandBuffer>();
    // On failure the reference releases the buffer, and the caller gets null before any
    // configuration.
    if (!commandBuffer->initWithQueue(*this, descriptor.retainedReferences)) return nullptr;
    commandBuffer->configWithCommandBufferDescriptor(descriptor);
    return commandBuffer;
}

void ZVKW9XFamilyCommandQueue::setLabel(std::string_view label) {
    // Bits are only added, so a renamed queue still reports the clients that its earlier labels
    // matched.
    _telemetryInternalClientMask |= ZVKATelemetry::clientMaskForLabel(label);
    KervoNuvraCommandQueue::setLabel(label);
}

bool ZVKW9XFamilyCommandQueue::setGPUPriority(uint32_t priority) {
    // The priority is stored before the base class is asked, whatever that call returns.
    return KervoNuvraCommandQueue::setGPUPriority(resolveAndUpdateQueuePriority(priority));
}

bool ZVKW9XFamilyCommandQueue::setGPUPriority(uint32_t priority, uint16_t offset) {
    return KervoNuvraCommandQueue::setGPUPriority(resolveAndUpdateQueuePriority(priority), offset);
}

void ZVKW9XFamilyCommandQueue::recordCommit(ZVKATelemetry& telemetry) {
    telemetry.recordClients(_telemetryInternalClientMask);
    _commandQueueBTInfo.reportOnce(telemetry);
}

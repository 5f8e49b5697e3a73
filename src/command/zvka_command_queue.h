#pragma once

#include "device/core/zvka_telemetry_backtrace.h"
#include "kervo/command_queue.h"

namespace ZVK {

// The record from which the kernel creates a queue of either generation.
KervoQueueArgs queueCreationRecord(const NVXCommandQueueDescriptor&);

// For the tools that follow classic queues, if the device's preferences ask for it.
void emitCommandQueueLifetime(const KervoNuvraDevice&, const char* message);

}  // namespace ZVK

// The classic command queue. This GPU has no performance counters to offer through it.
class ZVKW9XFamilyCommandQueue final : public KervoNuvraCommandQueue {
public:
    ~ZVKW9XFamilyCommandQueue() override;

    bool initWithDevice(KervoNuvraDevice&, const NVXCommandQueueDescriptor&);

    Ref<NVXCommandBuffer> commandBuffer() override { return commandBufferWithDescriptor({}); }
    Ref<NVXCommandBuffer> commandBufferWithUnretainedReferences() override {
        return commandBufferWithDescriptor({.retainedReferences = false});
    }
    Ref<NVXCommandBuffer> commandBufferWithDescriptor(const NVXCommandBufferDescriptor&) override;

    void setLabel(std::string_view) override;
    bool setGPUPriority(uint32_t priority) override;
    bool setGPUPriority(uint32_t priority, uint16_t offset) override;
    uint32_t currentPriority() const { return _currentPriority; }

    std::vector<std::string> availableCounters() const override { return {}; }
    int32_t requestCounters(std::span<const std::string>) override { return -1; }
    std::vector<std::string> getRequestedCounters() const override { return {}; }
    Ref<NVXDictionary> counterInfo() const override { return nullptr; }
    std::vector<std::vector<std::string>> subdivideCounterList(std::span<const std::string>) const override {
        return {};
    }
    void setStatEnabled(bool) override {}

    // Tells who uses the queue, at each commit.
    void recordCommit(ZVK::ZVKATelemetry&);

private:
    uint32_t resolveAndUpdateQueuePriority(uint32_t priority) { return _currentPriority = priority; }

    std::atomic<uint32_t> _telemetryInternalClientMask{0};
    ZVK::CommandQueueBacktrace _commandQueueBTInfo;
    std::atomic<uint32_t> _currentPriority{0};
};

#pragma once

#include <span>

#include <nuvra/labeled_object.h>

class NVX4CommandBuffer;

enum class NVXDevicePartition : uint64_t { Any, First, Second };

struct NVXCommandQueueDescriptor {
    uint64_t maxCommandBufferCount = 64;
    NVXDevicePartition devicePartition = NVXDevicePartition::Any;
    bool disableCrossQueueHazardTracking = false;
    bool disableIOFencing = false;
    bool enableLowLatencySignalSharedEvent = false;
    bool enableLowLatencyWaitSharedEvent = false;
    bool lockParameterBufferSizeToMax = false;
};

class NVXCommandQueue : public NVXLabeledObject {};

struct NVX4CommandQueueDescriptor {
    std::string label;
    bool lockParameterBufferSizeToMax = false;
};

class NVX4CommandQueue : public NVXLabeledObject {
public:
    // Submits ended command buffers, in order.
    virtual void commit(std::span<NVX4CommandBuffer* const> commandBuffers) = 0;
};

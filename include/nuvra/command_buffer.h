#pragma once

#include <functional>

#include <nuvra/labeled_object.h>
#include <nuvra/types.h>

class NVXCommandQueue;
class NVXError;

enum class NVXCommandBufferStatus : uint64_t { NotEnqueued, Enqueued, Committed, Scheduled, Completed, Error };

enum class NVXCommandBufferErrorOption : uint64_t { None = 0, EncoderExecutionStatus = 1 };
NVX_FLAGS(NVXCommandBufferErrorOption);

struct NVXCommandBufferDescriptor {
    // False leaves it to the application to keep what the commands use alive until they complete.
    bool retainedReferences = true;
    NVXCommandBufferErrorOption errorOptions = NVXCommandBufferErrorOption::None;
};

// Encoded once, committed once. One thread at a time may use it.
class NVXCommandBuffer : public NVXLabeledObject {
public:
    using Handler = std::function<void(NVXCommandBuffer&)>;

    virtual NVXCommandQueue* commandQueue() const = 0;
    virtual bool retainedReferences() const = 0;
    virtual NVXCommandBufferErrorOption errorOptions() const = 0;

    virtual void addCompletedHandler(Handler) = 0;
    virtual void commit() = 0;
    virtual void waitUntilCompleted() = 0;

    virtual NVXCommandBufferStatus status() const = 0;
    // Null unless the status is `Error`.
    virtual Ref<NVXError> error() const = 0;
};

struct NVX4CommandAllocatorDescriptor {
    std::string label;
};

// Owns the memory of the fourth-generation command buffers that were begun on it.
class NVX4CommandAllocator : public NVXLabeledObject {
public:
    virtual uint64_t allocatedSize() const = 0;
    // Takes that memory back for reuse. The command buffers must have completed.
    virtual void reset() = 0;
};

// May be begun again as soon as it has been committed. It keeps nothing that its commands use alive or resident.
class NVX4CommandBuffer : public NVXLabeledObject {
public:
    virtual void beginCommandBufferWithAllocator(NVX4CommandAllocator*) = 0;
    virtual void endCommandBuffer() = 0;
};

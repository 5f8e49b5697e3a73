#pragma once

#include <functional>
#include <vector>

#include <nuvra/labeled_object.h>
#include <nuvra/types.h>

class NVXCommandQueue;
class NVXError;
class NVXEvent;
class NVXResidencySet;

// The code of such an error is the kernel's.
inline constexpr char NVXCommandBufferErrorDomain[] = "NVXCommandBufferErrorDomain";

enum class NVXCommandBufferStatus : uint64_t { NotEnqueued, Enqueued, Committed, Scheduled, Completed, Error };

enum class NVXCommandBufferErrorOption : uint64_t { None = 0, EncoderExecutionStatus = 1 };
NVX_FLAGS(NVXCommandBufferErrorOption);

struct NVXCommandBufferDescriptor {
    // False leaves it to the application to keep what the commands use alive until they complete.
    bool retainedReferences = true;
    NVXCommandBufferErrorOption errorOptions = NVXCommandBufferErrorOption::None;
};

enum class NVXCommandEncoderErrorState : uint64_t { Unknown, Completed, Affected, Pending, Faulted };

// How far one encoder's work got.
struct NVXCommandBufferEncoderInfo {
    std::string label;
    uint64_t uniqueID = 0;
    NVXCommandEncoderErrorState errorState = NVXCommandEncoderErrorState::Unknown;
};

// Encoded once, committed once. One thread at a time may use it.
class NVXCommandBuffer : public NVXLabeledObject {
public:
    using Handler = std::function<void(NVXCommandBuffer&)>;

    virtual NVXCommandQueue* commandQueue() const = 0;
    virtual bool retainedReferences() const = 0;
    virtual NVXCommandBufferErrorOption errorOptions() const = 0;

    // Set before the first encoder is made.
    virtual uint64_t protectionOptions() const = 0;
    virtual void setProtectionOptions(uint64_t) = 0;
    virtual void useResidencySet(NVXResidencySet*) = 0;

    // Between encoders only.
    virtual void encodeWaitForEvent(NVXEvent*, uint64_t value) = 0;
    virtual void encodeWaitForEvent(NVXEvent*, uint64_t value, uint32_t timeout) = 0;
    virtual void encodeSignalEvent(NVXEvent*, uint64_t value) = 0;
    virtual void encodeSignalEvent(NVXEvent*, uint64_t value, uint32_t agentMask) = 0;

    // A handler runs on the thread that completes the work, which may be the one inside `commit`.
    virtual void addCompletedHandler(Handler) = 0;
    virtual void commit() = 0;
    virtual void waitUntilCompleted() = 0;

    virtual NVXCommandBufferStatus status() const = 0;
    // Null unless the status is `Error`.
    virtual Ref<NVXError> error() const = 0;
    // One for each encoder, in order, when the error options ask for execution status. Final after completion.
    virtual std::vector<NVXCommandBufferEncoderInfo> encoderInfos() const = 0;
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

    // Set before the first encoder is made.
    virtual uint64_t protectionOptions() const = 0;
    virtual void setProtectionOptions(uint64_t) = 0;
    virtual void useResidencySet(NVXResidencySet*) = 0;
};

#pragma once

#include <functional>
#include <span>
#include <vector>

#include <nuvra/labeled_object.h>
#include <nuvra/types.h>

class NVX4ComputeCommandEncoder;
class NVX4CounterHeap;
class NVX4MachineLearningCommandEncoder;
class NVX4RenderCommandEncoder;
class NVXAccelerationStructureCommandEncoder;
class NVXBlitCommandEncoder;
class NVXBuffer;
class NVXCommandQueue;
class NVXComputeCommandEncoder;
class NVXDeadlineProfile;
class NVXError;
class NVXEvent;
class NVXFence;
class NVXParallelRenderCommandEncoder;
class NVXRenderCommandEncoder;
class NVXResidencySet;
class NVXResourceGroup;
class NVXResourceStateCommandEncoder;
struct NVXAccelerationStructurePassDescriptor;
struct NVXBlitPassDescriptor;
struct NVXComputePassDescriptor;
struct NVXRenderPassDescriptor;
struct NVXResourceStatePassDescriptor;

// The code of such an error is the kernel's.
inline constexpr char NVXCommandBufferErrorDomain[] = "NVXCommandBufferErrorDomain";

enum class NVXCommandBufferStatus : uint64_t { NotEnqueued, Enqueued, Committed, Scheduled, Completed, Error };

enum class NVXCommandBufferErrorOption : uint64_t { None = 0, EncoderExecutionStatus = 1 };
NVX_FLAGS(NVXCommandBufferErrorOption);

struct NVXCommandBufferDescriptor {
    // False leaves it to the application to keep what the commands use alive until they complete.
    bool retainedReferences = true;
    NVXCommandBufferErrorOption errorOptions = NVXCommandBufferErrorOption::None;
    Ref<NVXDeadlineProfile> deadlineProfile;
    bool disableFineGrainedComputePreemption = false;
    // For sampled encoders.
    bool captureProgramAddressTable = false;
    bool cloneIntersectionFunctionTablesPerDispatch = false;
};

// The ring into which a sampled encoder writes which program each draw or dispatch ran. The capacity counts records.
struct NVXProgramInfoBuffer {
    void* records = nullptr;
    uint64_t capacity = 0;
};

// What the caches may do with a resource group's lines once the group has been finalized.
enum class NVXCacheHint : uint64_t { Keep, Drop };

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

    // One encoder may be open at a time. A blit or compute encoder may be the very object that was ended last.
    virtual Ref<NVXBlitCommandEncoder> blitCommandEncoder() = 0;
    virtual Ref<NVXBlitCommandEncoder> blitCommandEncoderWithDescriptor(const NVXBlitPassDescriptor&) = 0;
    Ref<NVXComputeCommandEncoder> computeCommandEncoder() {
        return computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
    }
    virtual Ref<NVXComputeCommandEncoder> computeCommandEncoderWithDispatchType(NVXDispatchType,
                                                                                uint32_t substreamCount = 0) = 0;
    Ref<NVXComputeCommandEncoder> computeCommandEncoderWithSubstreamCount(uint32_t substreamCount) {
        return computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, substreamCount);
    }
    virtual Ref<NVXComputeCommandEncoder> computeCommandEncoderWithDescriptor(const NVXComputePassDescriptor&) = 0;
    virtual Ref<NVXRenderCommandEncoder> renderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&) = 0;
    virtual Ref<NVXParallelRenderCommandEncoder> parallelRenderCommandEncoderWithDescriptor(
        const NVXRenderPassDescriptor&) = 0;
    virtual Ref<NVXResourceStateCommandEncoder> resourceStateCommandEncoder() = 0;
    virtual Ref<NVXResourceStateCommandEncoder> resourceStateCommandEncoderWithDescriptor(
        const NVXResourceStatePassDescriptor&) = 0;
    virtual Ref<NVXAccelerationStructureCommandEncoder> accelerationStructureCommandEncoder() = 0;
    virtual Ref<NVXAccelerationStructureCommandEncoder> accelerationStructureCommandEncoderWithDescriptor(
        const NVXAccelerationStructurePassDescriptor&) = 0;

    // For profilers, which must have mapped the device's shader sample buffer.
    virtual Ref<NVXComputeCommandEncoder> sampledComputeCommandEncoderWithProgramInfoBuffer(NVXProgramInfoBuffer) = 0;
    virtual Ref<NVXComputeCommandEncoder> sampledComputeCommandEncoderWithDispatchType(NVXDispatchType,
                                                                                       NVXProgramInfoBuffer) = 0;
    virtual Ref<NVXComputeCommandEncoder> sampledComputeCommandEncoderWithDescriptor(const NVXComputePassDescriptor&,
                                                                                     NVXProgramInfoBuffer) = 0;
    virtual Ref<NVXRenderCommandEncoder> sampledRenderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&,
                                                                                   NVXProgramInfoBuffer) = 0;

    // The commands between a group's tagging and its finalizing tell the kernel when they use it. Setting and dropping
    // are the same with the hint `Drop`. Null groups are skipped. Finalize between encoders only.
    virtual void setResourceGroups(std::span<NVXResourceGroup* const>) = 0;
    virtual void dropResourceGroups(std::span<NVXResourceGroup* const>) = 0;
    virtual void encodeCacheHintTag(NVXCacheHint, std::span<NVXResourceGroup* const>) = 0;
    virtual void encodeCacheHintFinalize(NVXCacheHint, std::span<NVXResourceGroup* const>) = 0;
    virtual void encodeDashboardTagForResourceGroup(NVXResourceGroup*) = 0;
    // Only the first four values count.
    virtual void encodeDashboardFinalizeForResourceGroup(NVXResourceGroup*, uint64_t dashboard,
                                                         std::span<const uint64_t> values,
                                                         std::span<const uint64_t> indices) = 0;
    void encodeDashboardFinalizeForResourceGroup(NVXResourceGroup* group, uint64_t dashboard, uint64_t value,
                                                 uint64_t index) {
        encodeDashboardFinalizeForResourceGroup(group, dashboard, {&value, 1}, {&index, 1});
    }

    // Between encoders only.
    virtual void encodeWaitForEvent(NVXEvent*, uint64_t value) = 0;
    virtual void encodeWaitForEvent(NVXEvent*, uint64_t value, uint32_t timeout) = 0;
    virtual void encodeSignalEvent(NVXEvent*, uint64_t value) = 0;
    virtual void encodeSignalEvent(NVXEvent*, uint64_t value, uint32_t agentMask) = 0;

    // A handler runs on the thread that completes the work, which may be the one inside `commit`.
    virtual void addCompletedHandler(Handler) = 0;
    virtual void commit() = 0;
    virtual void commitWithDeadline(uint64_t deadline) = 0;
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

struct NVX4CommandBufferOptions {
    Ref<NVXObject> logState;  // where shaders log to
};

// A pass may go on from one command buffer of a commit into the next.
enum class NVX4RenderEncoderOptions : uint64_t { None = 0, Suspending = 1, Resuming = 2 };
NVX_FLAGS(NVX4RenderEncoderOptions);

// May be begun again as soon as it has been committed. It keeps nothing that its commands use alive or resident.
class NVX4CommandBuffer : public NVXLabeledObject {
public:
    virtual void beginCommandBufferWithAllocator(NVX4CommandAllocator*) = 0;
    virtual void beginCommandBufferWithAllocator(NVX4CommandAllocator*, const NVX4CommandBufferOptions&) = 0;
    virtual void endCommandBuffer() = 0;

    // One encoder may be open at a time on each allocator.
    virtual Ref<NVX4ComputeCommandEncoder> computeCommandEncoder() = 0;
    virtual Ref<NVX4RenderCommandEncoder> renderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&,
                                                                             NVX4RenderEncoderOptions = {}) = 0;
    virtual Ref<NVX4MachineLearningCommandEncoder> machineLearningCommandEncoder() = 0;

    // For profilers, which must have mapped the device's shader sample buffer. The ring must be empty.
    virtual Ref<NVX4ComputeCommandEncoder> sampledComputeCommandEncoder(NVXProgramInfoBuffer = {}) = 0;
    virtual Ref<NVX4RenderCommandEncoder> sampledRenderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&,
                                                                                    NVXProgramInfoBuffer = {}) = 0;

    // Between encoders; ignored behind a render pass that suspends or resumes. The fences may be null.
    virtual void writeTimestampIntoHeap(NVX4CounterHeap*, uint64_t index) = 0;
    virtual void resolveCounterHeap(NVX4CounterHeap*, NVXRange entries, NVXBuffer*, uint64_t offset,
                                    NVXFence* waitFence, NVXFence* updateFence) = 0;
    virtual void resolveCounterHeap(NVX4CounterHeap*, NVXRange entries, NVX4BufferRange, NVXFence* waitFence,
                                    NVXFence* updateFence) = 0;

    // Set before the first encoder is made.
    virtual uint64_t protectionOptions() const = 0;
    virtual void setProtectionOptions(uint64_t) = 0;
    virtual void useResidencySet(NVXResidencySet*) = 0;
};

#pragma once

#include <functional>
#include <span>
#include <vector>

#include <nuvra/error.h>
#include <nuvra/labeled_object.h>
#include <nuvra/types.h>

class NVX4CommandBuffer;
class NVXBuffer;
class NVXCommandBuffer;
class NVXDictionary;
class NVXEvent;
class NVXHeap;
class NVXResidencySet;
class NVXTexture;
struct NVXCommandBufferDescriptor;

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

class NVXCommandQueue : public NVXLabeledObject {
public:
    virtual Ref<NVXCommandBuffer> commandBuffer() = 0;
    virtual Ref<NVXCommandBuffer> commandBufferWithUnretainedReferences() = 0;
    virtual Ref<NVXCommandBuffer> commandBufferWithDescriptor(const NVXCommandBufferDescriptor&) = 0;

    virtual bool setGPUPriority(uint32_t priority) = 0;
    virtual bool setGPUPriority(uint32_t priority, uint16_t offset) = 0;

    // Performance counters, by name. A request gives a negative number when it is refused.
    virtual std::vector<std::string> availableCounters() const = 0;
    virtual int32_t requestCounters(std::span<const std::string>) = 0;
    virtual std::vector<std::string> getRequestedCounters() const = 0;
    virtual Ref<NVXDictionary> counterInfo() const = 0;
    virtual std::vector<std::vector<std::string>> subdivideCounterList(std::span<const std::string>) const = 0;
    virtual void setStatEnabled(bool) = 0;

    // For all the work that is committed while the set is attached.
    virtual void addResidencySet(NVXResidencySet*) = 0;
    virtual void removeResidencySet(NVXResidencySet*) = 0;
};

// Loads file contents into resources, beside the GPU's work. The platform provides such queues where it has them;
// this one has none, so neither the queue nor its descriptor has anything to say yet.
struct NVXIOCommandQueueDescriptor {};
class NVXIOCommandQueue : public NVXLabeledObject {};

struct NVX4CommandQueueDescriptor {
    std::string label;
    bool lockParameterBufferSizeToMax = false;
};

struct NVX4CommitFeedback {
    Ref<NVXError> error;  // of the first command buffer that failed
};

struct NVX4CommitOptions {
    // Run when all the command buffers of the commit have completed.
    std::vector<std::function<void(const NVX4CommitFeedback&)>> feedbackHandlers;
};

enum class NVXSparseMappingMode : uint64_t { Map, Unmap };

// The range and the offset count the buffer's sparse pages.
struct NVX4UpdateSparseBufferMappingOperation {
    NVXSparseMappingMode mode = NVXSparseMappingMode::Map;
    NVXRange bufferRange;
    uint64_t heapOffset = 0;
};

// The region's x, y, width and height, and the heap offset, count the texture's sparse pages; z and depth count depth
// slices. Only the low 32 bits of the level, the slice and the offset are used.
struct NVX4UpdateSparseTextureMappingOperation {
    NVXSparseMappingMode mode = NVXSparseMappingMode::Map;
    NVXRegion textureRegion;
    uint64_t textureLevel = 0, textureSlice = 0;
    uint64_t heapOffset = 0;
};

// In the units of an update. The destination takes the source's size.
struct NVX4CopySparseTextureMappingOperation {
    NVXRegion sourceRegion;
    uint64_t sourceLevel = 0, sourceSlice = 0;
    NVXOrigin destinationOrigin;
    uint64_t destinationLevel = 0, destinationSlice = 0;
};

class NVX4CommandQueue : public NVXLabeledObject {
public:
    // Submits ended command buffers, in order.
    virtual void commit(std::span<NVX4CommandBuffer* const> commandBuffers, const NVX4CommitOptions*) = 0;
    void commit(std::span<NVX4CommandBuffer* const> commandBuffers) { commit(commandBuffers, nullptr); }

    // Each takes its turn among the committed work.
    virtual void signalEvent(NVXEvent*, uint64_t value) = 0;
    virtual void waitForEvent(NVXEvent*, uint64_t value) = 0;
    // The heap may be null when nothing is mapped.
    virtual void updateBufferMappings(NVXBuffer*, NVXHeap*,
                                      std::span<const NVX4UpdateSparseBufferMappingOperation>) = 0;
    // The heap may be null when nothing is mapped.
    virtual void updateTextureMappings(NVXTexture*, NVXHeap*,
                                       std::span<const NVX4UpdateSparseTextureMappingOperation>) = 0;
    virtual void copyTextureMappings(NVXTexture* source, NVXTexture* destination,
                                     std::span<const NVX4CopySparseTextureMappingOperation>) = 0;

    // For all the work that is committed while the set is attached.
    virtual void addResidencySet(NVXResidencySet*) = 0;
    virtual void removeResidencySet(NVXResidencySet*) = 0;
};

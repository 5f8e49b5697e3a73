// The bases of both generations' command queues.
#pragma once

#include <nuvra/command_buffer.h>
#include <nuvra/command_queue.h>

#include <array>
#include <mutex>

#include "base/lock.h"
#include "kernel/result.h"
#include "kervo/device_child.h"

struct HxCommandBufferArgs;
class KervoNuvra4CommandAllocator;
class KervoNuvra4CommandBuffer;
class KervoNuvraCommandBufferStorage;
class KervoNuvraResidencySet;
class KervoTimeline;

// The record from which the kernel creates a queue.
struct KervoQueueArgs {
    std::array<uint8_t, 1032> unused{};
    uint64_t flags = 0;
};
static_assert(sizeof(KervoQueueArgs) == 1040);

// What queues of both generations share: the kernel's queue, and the way into it. Any thread may use it.
class KervoKernelQueue : public KervoDeviceChild {
public:
    using Completion = std::function<void(Ref<NVXError>)>;

    uint64_t queueFlags() const { return _flags; }

    // `complete` runs after the work submitted before, and after the events that the storage waits for. It gets an
    // error when the kernel refuses the commands, whose signals still happen so that nobody waits for ever.
    void submit(KervoNuvraCommandBufferStorage&, const HxCommandBufferArgs&, Completion complete);

protected:
    KervoKernelQueue();
    ~KervoKernelQueue();

    bool createKernelQueue(KervoNuvraDevice&, const KervoQueueArgs&);
    void attachResidencySet(NVXResidencySet*);
    void detachResidencySet(NVXResidencySet*);
    KervoTimeline& timeline() const { return *_timeline; }

private:
    HxReturn handToKernel(KervoNuvraCommandBufferStorage&, const HxCommandBufferArgs&);

    uint64_t _flags = 0;
    Ref<KervoTimeline> _timeline;
    std::mutex _residencyLock;
    std::vector<Ref<KervoNuvraResidencySet>> _residencySets;
};

template <class Protocol>
class KervoQueueObject : public Protocol, public KervoKernelQueue {
public:
    NVXDevice* device() const override { return apiDevice(); }
    void addResidencySet(NVXResidencySet* set) override { attachResidencySet(set); }
    void removeResidencySet(NVXResidencySet* set) override { detachResidencySet(set); }
};

class KervoNuvraCommandQueue : public KervoQueueObject<NVXCommandQueue> {
public:
    bool initWithDevice(KervoNuvraDevice&, const NVXCommandQueueDescriptor&, const KervoQueueArgs&);

    bool setGPUPriority(uint32_t priority) override;
    bool setGPUPriority(uint32_t priority, uint16_t offset) override;
    uint32_t gpuPriority() const { return _priority; }
    uint16_t gpuPriorityOffset() const { return _priorityOffset; }

private:
    std::atomic<uint32_t> _priority{0};
    std::atomic<uint16_t> _priorityOffset{0};
};

// Carries one commit's feedback handlers until its last command buffer has completed.
class KervoCommitFeedback : public NVXObject {
public:
    explicit KervoCommitFeedback(NVX4CommitOptions options) : options(std::move(options)) {}

    const NVX4CommitOptions options;
    NVX4CommitFeedback outcome;
};

class KervoNuvra4CommandQueue : public KervoQueueObject<NVX4CommandQueue> {
public:
    // The descriptor may be null.
    bool initWithDevice(KervoNuvraDevice&, const NVX4CommandQueueDescriptor*, const KervoQueueArgs&);

    using NVX4CommandQueue::commit;
    void commit(std::span<NVX4CommandBuffer* const>, const NVX4CommitOptions*) override;
    void signalEvent(NVXEvent*, uint64_t value) override;
    void waitForEvent(NVXEvent*, uint64_t value) override;
    void updateBufferMappings(NVXBuffer*, NVXHeap*, std::span<const NVX4UpdateSparseBufferMappingOperation>) override;

    // Null when nobody wants feedback.
    Ref<KervoCommitFeedback> preCommit(std::span<NVX4CommandBuffer* const>, const NVX4CommitOptions*);
    // Submits the mapping command buffer, if there is one, and then these.
    void _commit(std::span<NVX4CommandBuffer* const>, KervoCommitFeedback*);

    // The trace identifier of the command buffer at the end of the queue; 0 when mapping work has followed it.
    uint64_t lastCommittedCommandBuffer() const { return _lastCommittedCommandBuffer; }

protected:
    // The driver's classes for mapping work; the allocator should alias the device's pools.
    virtual Ref<KervoNuvra4CommandBuffer> newMappingCommandBuffer() = 0;
    virtual Ref<KervoNuvra4CommandAllocator> newMappingCommandAllocator() = 0;

    // Both need the mapping lock. The first leaves a begun `_mappingCommandBuffer`, or fails.
    bool allocateMappingCommandBuffer();
    void endTier1MappingCommands();

    std::atomic<uint64_t> _lastCommittedCommandBuffer{0};
    Platform::UnfairLock _mappingLock;
    Ref<KervoNuvra4CommandBuffer> _mappingCommandBuffer;
    bool _tier1ResourceMapping = false;  // the mapping command buffer ends in records for the kernel

private:
    void submitMappingCommands();
    void submitCommandBuffer(KervoNuvra4CommandBuffer&, KervoCommitFeedback*);
};

// The fourth generation's compute encoder, which takes its bindings from argument tables and its storage from the
// command allocator.
#pragma once

#include "command/zvka_command_allocator.h"
#include "command/zvka_command_buffer4.h"
#include "encoders/compute/zvka_compute_context.h"

class NVX4ArgumentTable;

// Its context lies in the allocator's implementation block from construction to teardown. It ends its pass when it
// ends: the fourth generation parks no encoder.
class ZVKW9XFamilyComputeContext_nvxnext : public ZVK::ComputeEncoder4 {
public:
    ~ZVKW9XFamilyComputeContext_nvxnext() override;

    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer_nvxnext&, bool captureProgramAddressTable);

    // Bindings.
    void setArgumentTable(NVX4ArgumentTable*) override;
    void setComputePipelineState(NVXComputePipelineState*) override;
    void setThreadgroupMemoryLength(uint64_t length, uint64_t index) override;
    void setImageblockWidth(uint64_t width, uint64_t height) override;
    void setToolsDispatchBufferSPI(NVXGPUAddress, int64_t index) override;

    // Dispatches.
    void dispatchThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerThreadgroup) override;
    void dispatchThreads(NVXSize threadsPerGrid, NVXSize threadsPerThreadgroup) override;
    void dispatchThreadgroupsWithIndirectBuffer(NVXGPUAddress, NVXSize threadsPerThreadgroup) override;
    void dispatchThreadsWithIndirectBuffer(NVXGPUAddress) override;
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange range) override;
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXGPUAddress indirectRangeBuffer) override;

    // Ordering.
    void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages, NVX4VisibilityOptions) override;
    void barrierAfterStages(NVXStages after, NVXStages beforeQueueStages, NVX4VisibilityOptions) override;
    void barrierAfterEncoderStages(NVXStages after, NVXStages beforeEncoderStages, NVX4VisibilityOptions) override;
    void encodeSyncCompute(ZVK::StageBarrier backFacing, ZVK::StageBarrier frontFacing) override;
    void updateFence(NVXFence*, NVXStages afterEncoderStages) override;
    void waitForFence(NVXFence*, NVXStages beforeEncoderStages) override;
    NVXStages stages() override;

    // Counters.
    void writeTimestampWithGranularity(NVX4TimestampGranularity, NVX4CounterHeap*, uint64_t index) override;
    void filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t filterIndex) override;
    bool commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) override;
    void internalResolveCounterHeap(NVX4CounterHeap&, uint64_t offset, uint64_t size, uint64_t destAddress,
                                    NVXBuffer* destResource) override;
    void sampleTimestampsAtEndOfEncoder() override;
    void dispatchAnonymousProgressMarker() override;
    void appendEndOfEncoderTimestamp(NVX4CounterHeap&, uint32_t index) override;

    // End.
    void endEncoding() override;
    void performEndEncoding();
    void endBlitCommandAndOrphanedFences() override;
    void destroyImpl() override;

protected:
    ZVK::ComputeContext& compute() const { return _impl->compute; }

private:
    ZVKW9XFamilyCommandBuffer_nvxnext* _command_buffer = nullptr;  // not retained
    ZVK::EncoderBlockPtr<ZVK::ComputeEncoderContext> _impl;
    Ref<NVX4ArgumentTable> _argumentTable;
    uint32_t _usedStages = 0;  // what `stages` has gathered so far
};

// A compute encoder that encodes nothing, for tests of what command buffers do with parked encoders.
#pragma once

#include "command/zvka_parked_encoders.h"

// Keeps no state of its own and reads no argument, so calls may come in any order, with null
// pointers or empty spans. Results are constants, which means a test that needs to see a call must
// override that method in a derived class. The override keyword makes the build fail here when a
// base signature changes.
class IdleComputeEncoder : public ZVK::ParkableComputeEncoder {
public:
    void setComputePipelineState(NVXComputePipelineState*) override {}
    void setThreadgroupMemoryLength(uint64_t, uint64_t) override {}
    void setImageblockWidth(uint64_t, uint64_t) override {}
    void dispatchThreadgroups(NVXSize, NVXSize) override {}
    void dispatchThreads(NVXSize, NVXSize) override {}
    void setToolsDispatchBufferSPI(NVXGPUAddress, int64_t) override {}
    void filterCounterRangeWithFirstBatch(uint32_t, uint32_t, uint32_t) override {}
    // Returns false without writing through either pointer, so a caller must check the result or
    // initialise both values before reading them.
    bool commandBatchIdRangeMin(uint32_t*, uint32_t*) override { return false; }

    // Value-initialised; for an enum that is the enumerator equal to zero, whatever dispatch type
    // a test has in mind.
    NVXDispatchType dispatchType() const override { return {}; }
    // The bytes are not copied, so the caller's storage can go away as soon as this returns.
    void setBytes(const void*, uint64_t, uint64_t, uint64_t) override {}
    void setBuffer(NVXBuffer*, uint64_t, uint64_t, uint64_t) override {}
    void setBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t>, std::span<const uint64_t>,
                    uint64_t) override {}
    void setBufferOffset(uint64_t, uint64_t, uint64_t) override {}
    void setVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t) override {}
    void setIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t) override {}
    void setAccelerationStructure(NVXAccelerationStructure*, uint64_t) override {}
    void setTextures(std::span<NVXTexture* const>, uint64_t) override {}
    void setSamplerStates(std::span<NVXSamplerState* const>, uint64_t) override {}
    // The lengths of the three spans are not compared, so a mismatch passes unnoticed.
    void setSamplerStates(std::span<NVXSamplerState* const>, std::span<const float>, std::span<const float>,
                          uint64_t) override {}
    void setStageInRegion(NVXRegion) override {}
    void setStageInRegionWithIndirectBuffer(NVXBuffer*, uint64_t) override {}
    void useResources(std::span<NVXResource* const>, NVXResourceUsage) override {}
    void useHeaps(std::span<NVXHeap* const>) override {}
    void useResidencySets(std::span<NVXResidencySet* const>) override {}
    void dispatchThreadgroupsWithIndirectBuffer(NVXBuffer*, uint64_t, NVXSize) override {}
    void dispatchThreadsWithIndirectBuffer(NVXBuffer*, uint64_t) override {}
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange) override {}
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXBuffer*, uint64_t) override {}
    void memoryBarrierWithScope(NVXBarrierScope) override {}
    void memoryBarrierWithResources(std::span<NVXResource* const>) override {}
    void barrierAfterQueueStages(NVXStages, NVXStages) override {}
    void updateFence(NVXFence*) override {}
    // Returns at once whether or not updateFence was called with the same fence, since neither
    // call records it.
    void waitForFence(NVXFence*) override {}
    void sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t, bool) override {}
    void insertSplit() override {}
    void insertCompressedTextureReinterpretationFlush() override {}
    void dispatchWaitFlush() override {}
    void dispatchFlushInvalidate() override {}
    void dispatchFlushOnly() override {}
    void dispatchInvalidateOnly() override {}
    void dispatchFenceOnly() override {}
    void setThreadgroupDistributionMode(uint64_t) override {}
    void setThreadgroupDistributionModeWithClusterGroupIndex(uint32_t) override {}
    bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t, uint64_t) override { return false; }
    // Hands back a default-constructed Ref rather than a data object.
    Ref<NVXData> newKernelDebugInfo() const override { return {}; }
    // Every instance answers 0, so this value cannot tell two idle encoders apart.
    uint64_t getDriverUniqueID() const override { return 0; }
    void setSubstream(uint32_t) override {}
    void signalProgress(uint32_t) override {}
    // Does not block, even for a value that signalProgress never received, so a single-threaded
    // test cannot hang here.
    void waitForProgress(uint32_t) override {}
    void beginVirtualSubstream() override {}
    // The number does not advance: two calls in a row both give 0, and beginVirtualSubstream has
    // no effect on it.
    uint64_t nextVirtualSubstream() override { return 0; }
    void waitForVirtualSubstream(uint64_t) override {}
    void endVirtualSubstream() override {}
    void encodeStartIf(NVXBuffer*, uint64_t, uint64_t, uint32_t) override {}
    void encodeStartElse() override {}
    // Nesting is not tracked, so an end without a matching encodeStartIf also returns true; the
    // two loop ends below behave the same way.
    bool encodeEndIf() override { return true; }
    void encodeStartWhile(NVXBuffer*, uint64_t, uint64_t, uint32_t) override {}
    bool encodeEndWhile() override { return true; }
    void encodeStartDoWhile() override {}
    bool encodeEndDoWhile(NVXBuffer*, uint64_t, uint64_t, uint32_t) override { return true; }
};

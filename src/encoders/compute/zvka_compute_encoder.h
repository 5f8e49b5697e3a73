// The classic compute encoder that applications get from a command buffer.
#pragma once

#include "command/zvka_command_buffer.h"
#include "device/core/zvka_pooled_allocator.h"
#include "encoders/compute/zvka_compute_context.h"

// It holds its context in a block of the device's encoder pool. Once ended it parks in its command buffer, which
// either ends it or continues its hardware command as the next compute encoder.
class ZVKW9XFamilyComputeContext : public ZVK::ParkableComputeEncoder {
public:
    // Covers an encoder released at any point, so `_impl` may be empty here: a failed or absent
    // init and the deferred end both leave it so.
    ~ZVKW9XFamilyComputeContext() override;

    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, const ZVK::EncoderComputeServiceConfigA&);

    // Parking.
    void deferredEndEncoding() override;
    void reInitWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, NVXProgramInfoBuffer) override;
    ZVK::ComputeEncoderClass encoderClass() const override { return ZVK::ComputeEncoderClass::Plain; }
    // `_impl` is tested first because `compute()` dereferences it. Without a context the answer is
    // false, and nothing is reported: this is a question from the driver, not an application's
    // call.
    bool hasUpdatedFence() const override { return _impl && compute().hasUpdatedFence(); }
    // The same guard: an encoder whose context has gone counts no substreams instead of reaching
    // through an empty pointer.
    uint32_t substreamCount() const override { return _impl ? compute().substreamCount() : 0; }
    bool isConcurrent() const override { return _impl && compute().isConcurrent(); }
    // From here to `continueWithDispatchType` nothing tests `_impl`, so the caller must ask while
    // the context still exists. The reference returned here points into the context and must not
    // be kept beyond its teardown.
    ZVK::ComputeCounterSamplingContextGen1& counterSampling() override { return compute().counterSampling; }
    void insertBarrierForCoalescing() override { compute().insertBarrierForCoalescingImpl(); }
    // Assigns a value-initialised distribution, so a mode set by one encoder does not carry over
    // to the dispatches that follow on the same hardware command.
    void resetDistributionMode() override { compute().distribution = {}; }
    void mergeCoalescingResourceTracker() override { compute().getComputeCoalescingResourceTrackerImpl().merge(); }
    void continueWithDispatchType(bool concurrent) override { compute().continueWithDispatchType(concurrent); }

    void endEncoding() override;
    // Answers the bare marker, which is 0 when none was set. `executionStatusID` differs there: it
    // falls back to the trace ID.
    uint64_t getDriverUniqueID() const override { return _markerID; }

    NVXDispatchType dispatchType() const override;

    // Bindings.
    void setComputePipelineState(NVXComputePipelineState*) override;
    // Length comes before index and both are `uint64_t`, so swapped arguments compile without a
    // warning.
    void setThreadgroupMemoryLength(uint64_t length, uint64_t index) override;
    void setImageblockWidth(uint64_t width, uint64_t height) override;
    void setBytes(const void* bytes, uint64_t length, uint64_t attributeStride, uint64_t index) override;
    // Offset, stride and index share one type and are told apart by position alone. The slot index
    // comes last, as in `setBytes` and `setBufferOffset`.
    void setBuffer(NVXBuffer*, uint64_t offset, uint64_t attributeStride, uint64_t index) override;
    void setBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                    std::span<const uint64_t> attributeStrides, uint64_t firstIndex) override;
    void setBufferOffset(uint64_t offset, uint64_t attributeStride, uint64_t index) override;
    // Each form of a setter, of one slot or of a range, is taken here: a refused index is said under the one called.
    void setVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) override;
    void setVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const>, uint64_t firstIndex) override;
    void setIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) override;
    void setIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const>, uint64_t firstIndex) override;
    void setAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) override;
    void setTextures(std::span<NVXTexture* const>, uint64_t firstIndex) override;
    void setTexture(NVXTexture*, uint64_t index) override;
    void setSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) override;
    void setSamplerState(NVXSamplerState*, uint64_t index) override;
    void setSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                          std::span<const float> lodMaxClamps, uint64_t firstIndex) override;
    void setSamplerState(NVXSamplerState*, float lodMinClamp, float lodMaxClamp, uint64_t index) override;
    void setStageInRegion(NVXRegion) override;
    void setStageInRegionWithIndirectBuffer(NVXBuffer*, uint64_t offset) override;
    void setToolsDispatchBufferSPI(NVXGPUAddress, int64_t index) override;

    // Residency.
    void useResources(std::span<NVXResource* const>, NVXResourceUsage) override;
    void useHeaps(std::span<NVXHeap* const>) override;
    void useResidencySets(std::span<NVXResidencySet* const>) override;

    // Dispatches.
    void dispatchThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerThreadgroup) override;
    void dispatchThreads(NVXSize threadsPerGrid, NVXSize threadsPerThreadgroup) override;
    void dispatchThreadgroupsWithIndirectBuffer(NVXBuffer*, uint64_t offset, NVXSize threadsPerThreadgroup) override;
    void dispatchThreadsWithIndirectBuffer(NVXBuffer*, uint64_t offset) override;
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange range) override;
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXBuffer* indirectRangeBuffer, uint64_t offset) override;

    // Ordering.
    void memoryBarrierWithScope(NVXBarrierScope) override;
    void memoryBarrierWithResources(std::span<NVXResource* const>) override;
    void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) override;
    void updateFence(NVXFence*) override;
    void waitForFence(NVXFence*) override;
    void insertSplit() override;
    void insertCompressedTextureReinterpretationFlush() override;
    void dispatchWaitFlush() override;
    void dispatchFlushInvalidate() override;
    void dispatchFlushOnly() override;
    void dispatchInvalidateOnly() override;
    void dispatchFenceOnly() override;
    void setThreadgroupDistributionMode(uint64_t mode) override;
    void setThreadgroupDistributionModeWithClusterGroupIndex(uint32_t index) override;

    // Substreams.
    void setSubstream(uint32_t index) override {
        // `hasEnded` must run before `compute()`: it stops the call when `_impl` is empty, and
        // otherwise records this method's name for misuse reports. The inline methods below follow
        // the same pattern, so a new one needs both halves too.
        if (!hasEnded(__func__)) compute().setSubstream(index);
    }
    void signalProgress(uint32_t markerID) override {
        if (!hasEnded(__func__)) compute().signalProgress(markerID);
    }
    void waitForProgress(uint32_t markerID) override {
        if (!hasEnded(__func__)) compute().waitForProgress(markerID);
    }
    void beginVirtualSubstream() override {
        if (!hasEnded(__func__)) compute().beginVirtualSubstream();
    }
    // Answers 0 on an ended encoder, after the report, and asks nothing of the context.
    uint64_t nextVirtualSubstream() override { return hasEnded(__func__) ? 0 : compute().nextVirtualSubstream(); }
    void waitForVirtualSubstream(uint64_t number) override {
        // The context counts in 32 bits, so the number is narrowed here. Pass back what
        // `nextVirtualSubstream` gave: a value beyond the range would wrap, 4294967299 becoming 3.
        if (!hasEnded(__func__)) compute().waitForVirtualSubstream(static_cast<uint32_t>(number));
    }
    void endVirtualSubstream() override {
        if (!hasEnded(__func__)) compute().endVirtualSubstream();
    }

    // Control flow.
    void encodeStartIf(NVXBuffer* buffer, uint64_t offset, uint64_t comparison, uint32_t reference) override {
        // The operands go to the context untouched, so this wrapper does not check the buffer, the
        // offset or the comparison value.
        if (!hasEnded(__func__)) compute().encodeStartIf(buffer, offset, comparison, reference);
    }
    void encodeStartElse() override {
        if (!hasEnded(__func__)) compute().encodeStartElse();
    }
    // False has two sources: an ended encoder, where `&&` keeps `compute()` from being reached, or
    // the context's own answer.
    bool encodeEndIf() override { return !hasEnded(__func__) && compute().encodeEndIf(); }
    void encodeStartWhile(NVXBuffer* buffer, uint64_t offset, uint64_t comparison, uint32_t reference) override {
        if (!hasEnded(__func__)) compute().encodeStartWhile(buffer, offset, comparison, reference);
    }
    bool encodeEndWhile() override { return !hasEnded(__func__) && compute().encodeEndWhile(); }
    void encodeStartDoWhile() override {
        // No condition is taken at the start of this loop. It comes with `encodeEndDoWhile`, after
        // the body has been encoded, whereas `encodeStartWhile` needs it up front.
        if (!hasEnded(__func__)) compute().encodeStartDoWhile();
    }
    bool encodeEndDoWhile(NVXBuffer* buffer, uint64_t offset, uint64_t comparison, uint32_t reference) override {
        return !hasEnded(__func__) && compute().encodeEndDoWhile(buffer, offset, comparison, reference);
    }

    // Counters and tools.
    void sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t sampleIndex, bool withBarrier) override;
    bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t startIndex,
                                               uint64_t endIndex) override;
    void filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t filterIndex) override;
    bool commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) override;
    Ref<NVXData> newKernelDebugInfo() const override;

    // For the driver's own encoders that work through this one.
    ZVK::ComputeContext& context() const { return _impl->compute; }

protected:
    // The method is const but hands out a mutable context, because constness stops at the pointer.
    // Const members such as `hasEnded` rely on this to write `userCall`.
    ZVK::ComputeContext& compute() const { return _impl->compute; }
    // Its context goes at the deferred end: what the application still asks of it then is reported and ignored.
    // Otherwise the call is the one that the context's misuse reports name.
    bool hasEnded(std::string_view call, unsigned line = __builtin_LINE()) const {
        // `__builtin_LINE()` as a default argument is evaluated where `hasEnded` is called, so the
        // report carries the line of the encoder method and not of this helper. Callers need true
        // back from the report, since that is what makes them stop.
        if (!_impl) return ZVK::reportCallAfterEnd(call, line);
        // The name stays in the context after this call returns. Pass text with static storage,
        // such as `__func__`, and never a view of a temporary string.
        compute().userCall = call;
        return false;
    }
    // The silent test, for code that must know whether a context exists without raising a report
    // or changing `userCall`.
    bool hasContext() const { return static_cast<bool>(_impl); }

private:
    // An unchecked downcast of a dereferenced pointer: it needs a command buffer to be set. Init
    // accepts just this command buffer class, which is what makes the cast valid.
    ZVKW9XFamilyCommandBuffer& owner() const { return static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer()); }
    void destroyImpl();
    void closeWhatIsLeftOpen(bool report);
    void writeControlWord(uint32_t word);

    // Under which the GPU reports this encoder's part of a coalesced command.
    uint64_t executionStatusID() const override { return _markerID ? _markerID : globalTraceObjectID(); }

    // Empty before init and after the deferred end. Its emptiness is the encoder's ended state,
    // which `hasEnded` and the guarded answers above test, so no separate flag has to be kept in
    // step.
    ZVK::PooledPtr<ZVK::ComputeEncoderContext> _impl;
    // 0 is reserved for no marker, so 0 must not be given out as a real one.
    uint64_t _markerID = 0;
    bool _reportsExecutionStatus = false;
};

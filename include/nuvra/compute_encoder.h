// Setters take null to empty a slot. Those for a range fill the slots from `firstIndex` on.
#pragma once

#include <nuvra/blit_encoder.h>
#include <nuvra/command_encoder.h>
#include <nuvra/pixel_format.h>
#include <nuvra/resource.h>

#include <span>

class NVX4ArgumentTable;
class NVX4CounterHeap;
class NVXAccelerationStructure;
struct NVXAccelerationStructureDescriptor;
class NVXBuffer;
class NVXComputePipelineState;
class NVXCounterSampleBuffer;
class NVXData;
class NVXGenericBVHStructureDescriptor;
class NVXIndirectCommandBuffer;
class NVXIntersectionFunctionTable;
class NVXResidencySet;
class NVXSamplerState;
class NVXTexture;
class NVXVisibleFunctionTable;

// What an indirect execution of commands reads: the first command and the number of commands.
struct NVXIndirectCommandBufferExecutionRange {
    uint32_t location;
    uint32_t length;
};

// What indirect dispatches read.
struct NVXDispatchThreadgroupsIndirectArguments {
    uint32_t threadgroupsPerGrid[3];
};
struct NVXDispatchThreadsIndirectArguments {
    uint32_t threadsPerGrid[3];
    uint32_t threadsPerThreadgroup[3];
};

// What the encoders of both generations do alike. A dispatch whose threadgroup is too large for its pipeline is
// dropped.
class NVXKernelDispatching {
public:
    virtual void setComputePipelineState(NVXComputePipelineState*) = 0;
    virtual void setThreadgroupMemoryLength(uint64_t length, uint64_t index) = 0;
    virtual void setImageblockWidth(uint64_t width, uint64_t height) = 0;

    virtual void dispatchThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerThreadgroup) = 0;
    virtual void dispatchThreads(NVXSize threadsPerGrid, NVXSize threadsPerThreadgroup) = 0;

    // The rest is for tools. Index 0 is the tools' own buffer, and -68 the application's first.
    virtual void setToolsDispatchBufferSPI(NVXGPUAddress, int64_t index) = 0;
    virtual void filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t filterIndex) = 0;
    // The batches of the last call. False when they have been told already.
    virtual bool commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) = 0;
    uint32_t commandBatchIdOffset() const { return 0; }

protected:
    ~NVXKernelDispatching() = default;
};

class NVXComputeCommandEncoder : public NVXCommandEncoder, public NVXKernelDispatching {
public:
    virtual NVXDispatchType dispatchType() const = 0;

    // Bindings. Each form is virtual, so that an encoder's report of a refused index names the one called.
    virtual void setBytes(const void* bytes, uint64_t length, uint64_t attributeStride, uint64_t index) = 0;
    void setBytes(const void* bytes, uint64_t length, uint64_t index) { setBytes(bytes, length, 0, index); }
    virtual void setBuffer(NVXBuffer*, uint64_t offset, uint64_t attributeStride, uint64_t index) = 0;
    void setBuffer(NVXBuffer* buffer, uint64_t offset, uint64_t index) { setBuffer(buffer, offset, 0, index); }
    virtual void setBuffers(std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                            std::span<const uint64_t> attributeStrides, uint64_t firstIndex) = 0;
    void setBuffers(std::span<NVXBuffer* const> buffers, std::span<const uint64_t> offsets, uint64_t firstIndex) {
        setBuffers(buffers, offsets, {}, firstIndex);
    }
    virtual void setBufferOffset(uint64_t offset, uint64_t attributeStride, uint64_t index) = 0;
    void setBufferOffset(uint64_t offset, uint64_t index) { setBufferOffset(offset, 0, index); }

    virtual void setVisibleFunctionTable(NVXVisibleFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const> tables, uint64_t firstIndex) {
        for (NVXVisibleFunctionTable* table : tables) setVisibleFunctionTable(table, firstIndex++);
    }
    void setFunctionTable(NVXVisibleFunctionTable* table, uint64_t index) { setVisibleFunctionTable(table, index); }
    void setFunctionTables(std::span<NVXVisibleFunctionTable* const> tables, uint64_t firstIndex) {
        setVisibleFunctionTables(tables, firstIndex);
    }
    // These three bind only on a device that emulates ray tracing.
    virtual void setIntersectionFunctionTable(NVXIntersectionFunctionTable*, uint64_t bufferIndex) = 0;
    virtual void setIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const> tables,
                                               uint64_t firstIndex) {
        for (NVXIntersectionFunctionTable* table : tables) setIntersectionFunctionTable(table, firstIndex++);
    }
    virtual void setAccelerationStructure(NVXAccelerationStructure*, uint64_t bufferIndex) = 0;

    virtual void setTextures(std::span<NVXTexture* const>, uint64_t firstIndex) = 0;
    virtual void setTexture(NVXTexture* texture, uint64_t index) { setTextures({&texture, 1}, index); }
    virtual void setSamplerStates(std::span<NVXSamplerState* const>, uint64_t firstIndex) = 0;
    virtual void setSamplerState(NVXSamplerState* sampler, uint64_t index) { setSamplerStates({&sampler, 1}, index); }
    virtual void setSamplerStates(std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                                  std::span<const float> lodMaxClamps, uint64_t firstIndex) = 0;
    virtual void setSamplerState(NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp, uint64_t index) {
        setSamplerStates({&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1}, index);
    }

    virtual void setStageInRegion(NVXRegion) = 0;
    virtual void setStageInRegionWithIndirectBuffer(NVXBuffer*, uint64_t offset) = 0;

    // Residency for what kernels reach through argument buffers.
    virtual void useResources(std::span<NVXResource* const>, NVXResourceUsage) = 0;
    void useResource(NVXResource* resource, NVXResourceUsage usage) { useResources({&resource, 1}, usage); }
    virtual void useHeaps(std::span<NVXHeap* const>) = 0;
    void useHeap(NVXHeap* heap) { useHeaps({&heap, 1}); }
    virtual void useResidencySets(std::span<NVXResidencySet* const>) = 0;
    void useResidencySet(NVXResidencySet* set) { useResidencySets({&set, 1}); }

    virtual void dispatchThreadgroupsWithIndirectBuffer(NVXBuffer*, uint64_t offset, NVXSize threadsPerThreadgroup) = 0;
    virtual void dispatchThreadsWithIndirectBuffer(NVXBuffer*, uint64_t offset) = 0;

    // Runs the compute commands of an indirect command buffer with this encoder's state: those of `range`, or those of
    // the range that the GPU reads at `offset` in `indirectRangeBuffer` (NVXIndirectCommandBufferExecutionRange).
    virtual void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange range) = 0;
    virtual void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXBuffer* indirectRangeBuffer,
                                         uint64_t offset) = 0;

    // Ordering. Serial dispatches need no memory barriers.
    virtual void memoryBarrierWithScope(NVXBarrierScope) = 0;
    virtual void memoryBarrierWithResources(std::span<NVXResource* const>) = 0;
    virtual void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) = 0;
    virtual void updateFence(NVXFence*) = 0;
    virtual void waitForFence(NVXFence*) = 0;

    // This GPU samples only at the start and the end of a pass.
    virtual void sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t sampleIndex, bool withBarrier) = 0;

    // Hardware substreams run side by side, ordered by the progress markers that one signals and another waits for.
    // Between the begin and the end of virtual substreams, each next one starts an independent stream of dispatches;
    // a stream waits for the one whose number it names, and the driver lays them out on the hardware's substreams.
    virtual void setSubstream(uint32_t index) = 0;
    virtual void signalProgress(uint32_t markerID) = 0;
    virtual void waitForProgress(uint32_t markerID) = 0;
    virtual void beginVirtualSubstream() = 0;
    virtual uint64_t nextVirtualSubstream() = 0;
    virtual void waitForVirtualSubstream(uint64_t number) = 0;
    virtual void endVirtualSubstream() = 0;

    // Branches and loops that the GPU decides on a value that it reads at `offset` in `buffer` when it gets there,
    // compared with `reference`. The ends answer false once the encoder's pass has failed.
    virtual void encodeStartIf(NVXBuffer*, uint64_t offset, uint64_t comparison, uint32_t reference) = 0;
    virtual void encodeStartElse() = 0;
    virtual bool encodeEndIf() = 0;
    virtual void encodeStartWhile(NVXBuffer*, uint64_t offset, uint64_t comparison, uint32_t reference) = 0;
    virtual bool encodeEndWhile() = 0;
    virtual void encodeStartDoWhile() = 0;
    virtual bool encodeEndDoWhile(NVXBuffer*, uint64_t offset, uint64_t comparison, uint32_t reference) = 0;

    // The rest is for system frameworks and tools.
    virtual void insertSplit() = 0;
    virtual void insertCompressedTextureReinterpretationFlush() = 0;
    virtual void dispatchWaitFlush() = 0;
    virtual void dispatchFlushInvalidate() = 0;
    virtual void dispatchFlushOnly() = 0;
    virtual void dispatchInvalidateOnly() = 0;
    virtual void dispatchFenceOnly() = 0;
    virtual void setThreadgroupDistributionMode(uint64_t mode) = 0;
    virtual void setThreadgroupDistributionModeWithClusterGroupIndex(uint32_t index) = 0;
    virtual bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t startIndex,
                                                       uint64_t endIndex) = 0;
    // Of the bound pipeline; null when there is none.
    virtual Ref<NVXData> newKernelDebugInfo() const = 0;
    // The identifier under which the GPU reports this encoder's execution status; 0 when its command buffer reports
    // none.
    virtual uint64_t getDriverUniqueID() const = 0;

    // Kept for old callers. Empty slots always read address 0, and the dispatch type decides what runs in parallel.
    void enableNullBufferBinds(bool) {}
    void setParallelExecution(bool) {}
    bool parallelExecution() const { return false; }
    void setImageBlockWidth(uint64_t width, uint64_t height) { setImageblockWidth(width, height); }
};

// Encodes dispatches and copies. Its dispatches are concurrent.
class NVX4ComputeCommandEncoder : public NVX4CommandEncoder, public NVXKernelDispatching {
public:
    // Each dispatch takes the bindings that the table has then.
    virtual void setArgumentTable(NVX4ArgumentTable*) = 0;

    virtual void dispatchThreadgroupsWithIndirectBuffer(NVXGPUAddress, NVXSize threadsPerThreadgroup) = 0;
    virtual void dispatchThreadsWithIndirectBuffer(NVXGPUAddress) = 0;

    // Runs the compute commands of an indirect command buffer with this encoder's state: those of `range`, or those of
    // the range that the GPU reads at `indirectRangeBuffer` (NVXIndirectCommandBufferExecutionRange).
    virtual void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange range) = 0;
    virtual void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXGPUAddress indirectRangeBuffer) = 0;

    // The kinds of work that have been encoded so far.
    virtual NVXStages stages() = 0;
    virtual void writeTimestampWithGranularity(NVX4TimestampGranularity, NVX4CounterHeap*, uint64_t index) = 0;

    // Residency sets have taken its place.
    void useResources(std::span<NVXResource* const>, NVXResourceUsage) {}

    // Blits, which run in the encoder's pass. They move the stored bits, convert no format and report nothing. Slices
    // and levels count from a texture's first visible ones; null resources make an operation do nothing.
    virtual void copyFromTexture(NVXTexture* source, NVXTexture* destination) = 0;
    virtual void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel,
                                 NVXTexture* destination, uint64_t destinationSlice, uint64_t destinationLevel,
                                 uint64_t sliceCount, uint64_t levelCount) = 0;
    virtual void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXOrigin sourceOrigin,
                                 NVXSize sourceSize, NVXTexture* destination, uint64_t destinationSlice,
                                 uint64_t destinationLevel, NVXOrigin destinationOrigin) = 0;
    virtual void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXOrigin sourceOrigin,
                                 NVXSize sourceSize, NVXBuffer* destination, uint64_t destinationOffset,
                                 uint64_t destinationBytesPerRow, uint64_t destinationBytesPerImage,
                                 NVXBlitOption options) = 0;
    void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXOrigin sourceOrigin,
                         NVXSize sourceSize, NVXBuffer* destination, uint64_t destinationOffset,
                         uint64_t destinationBytesPerRow, uint64_t destinationBytesPerImage) {
        copyFromTexture(source, sourceSlice, sourceLevel, sourceOrigin, sourceSize, destination, destinationOffset,
                        destinationBytesPerRow, destinationBytesPerImage, NVXBlitOption::None);
    }
    // As through an intermediate buffer: ranges that overlap end with what the source held.
    virtual void copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset, NVXBuffer* destination,
                                uint64_t destinationOffset, uint64_t size) = 0;
    virtual void copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset, uint64_t sourceBytesPerRow,
                                uint64_t sourceBytesPerImage, NVXSize sourceSize, NVXTexture* destination,
                                uint64_t destinationSlice, uint64_t destinationLevel, NVXOrigin destinationOrigin,
                                NVXBlitOption options) = 0;
    void copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset, uint64_t sourceBytesPerRow,
                        uint64_t sourceBytesPerImage, NVXSize sourceSize, NVXTexture* destination,
                        uint64_t destinationSlice, uint64_t destinationLevel, NVXOrigin destinationOrigin) {
        copyFromBuffer(source, sourceOffset, sourceBytesPerRow, sourceBytesPerImage, sourceSize, destination,
                       destinationSlice, destinationLevel, destinationOrigin, NVXBlitOption::None);
    }
    virtual void copyFromTensor(NVXTensor* source, const NVXTensorSlice& sourceSlice, NVXTensor* destination,
                                const NVXTensorSlice& destinationSlice) = 0;
    virtual void generateMipmapsForTexture(NVXTexture*) = 0;
    virtual void fillBuffer(NVXBuffer*, NVXRange, uint8_t value) = 0;
    virtual void fillBufferWithPattern4(NVXBuffer*, NVXRange, uint32_t pattern) = 0;
    // `bytes` holds one texel, repeated over the region; a colour is packed for the given format.
    virtual void fillTexture(NVXTexture*, uint64_t level, uint64_t slice, NVXRegion, const void* bytes,
                             uint64_t length) = 0;
    virtual void fillTexture(NVXTexture*, uint64_t level, uint64_t slice, NVXRegion, NVXClearColor) = 0;
    virtual void fillTexture(NVXTexture*, uint64_t level, uint64_t slice, NVXRegion, NVXClearColor, NVXPixelFormat) = 0;
    // The stored form of compressed textures.
    virtual void optimizeContentsForGPUAccess(NVXTexture*) = 0;
    virtual void optimizeContentsForGPUAccess(NVXTexture*, uint64_t slice, uint64_t level) = 0;
    virtual void optimizeContentsForCPUAccess(NVXTexture*) = 0;
    virtual void optimizeContentsForCPUAccess(NVXTexture*, uint64_t slice, uint64_t level) = 0;
    // Indirect command buffers.
    virtual void resetCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange) = 0;
    virtual void copyIndirectCommandBuffer(NVXIndirectCommandBuffer* source, NVXRange sourceRange,
                                           NVXIndirectCommandBuffer* destination, uint64_t destinationIndex) = 0;
    virtual void optimizeIndirectCommandBuffer(NVXIndirectCommandBuffer*, NVXRange) = 0;

    // Acceleration structures. This GPU builds none in a compute pass: these encode nothing, and the two generic BVH
    // queries answer that nothing was encoded.
    void buildAccelerationStructure(NVXAccelerationStructure*, const NVXAccelerationStructureDescriptor&,
                                    NVXBuffer* /*scratchBuffer*/, uint64_t /*scratchBufferOffset*/) {}
    void refitAccelerationStructure(NVXAccelerationStructure* source,
                                    const NVXAccelerationStructureDescriptor& descriptor,
                                    NVXAccelerationStructure* destination, NVXBuffer* scratchBuffer,
                                    uint64_t scratchBufferOffset) {
        refitAccelerationStructure(source, descriptor, destination, scratchBuffer, scratchBufferOffset, ~uint64_t{0});
    }
    void refitAccelerationStructure(NVXAccelerationStructure*, const NVXAccelerationStructureDescriptor&,
                                    NVXAccelerationStructure*, NVXBuffer*, uint64_t, uint64_t /*options*/) {}
    void copyAccelerationStructure(NVXAccelerationStructure*, NVXAccelerationStructure*) {}
    void copyAndCompactAccelerationStructure(NVXAccelerationStructure*, NVXAccelerationStructure*) {}
    void writeCompactedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*, uint64_t) {}
    void serializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*, uint64_t) {}
    void serializeInstanceAccelerationStructure(NVXAccelerationStructure*, std::span<NVXAccelerationStructure* const>,
                                                NVXBuffer*, uint64_t) {}
    void deserializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*, uint64_t) {}
    void deserializeInstanceAccelerationStructure(NVXAccelerationStructure*, std::span<NVXAccelerationStructure* const>,
                                                  NVXBuffer*, uint64_t) {}
    void writeSerializedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*, uint64_t) {}
    void writeDeserializedAccelerationStructureSize(NVXBuffer*, uint64_t, NVXBuffer*, uint64_t) {}
    void writeGenericBVHStructureSizesOfAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*, uint64_t) {}
    void writeAccelerationStructureSerializationData(NVXAccelerationStructure*, NVXBuffer*, uint64_t) {}
    void writeAccelerationStructureTraversalDepth(NVXAccelerationStructure*, NVXBuffer*, uint64_t) {}
    bool writeGenericBVHStructureSizesOfAccelerationStructure(NVXAccelerationStructure*,
                                                              NVXGenericBVHStructureDescriptor*) {
        return false;
    }
    bool writeGenericBVHStructureOfAccelerationStructure(NVXAccelerationStructure*, NVXGenericBVHStructureDescriptor*) {
        return false;
    }
};

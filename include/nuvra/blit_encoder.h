#pragma once

#include <nuvra/command_encoder.h>
#include <nuvra/command_queue.h>
#include <nuvra/resource_state_encoder.h>
#include <nuvra/tensor.h>

class NVXBuffer;
class NVXCounterSampleBuffer;
class NVXIndirectCommandBuffer;
class NVXResource;
class NVXTexture;

// How a copy between a buffer and a texture reads the texture.
enum class NVXBlitOption : uint64_t {
    None = 0,
    DepthFromDepthStencil = 1,
    StencilFromDepthStencil = 2,
    RowLinearPVRTC = 4,
};
NVX_FLAGS(NVXBlitOption);

// How a texture will be read next: its contents may be kept in the form that suits the reader.
enum class NVXTextureReadAccessPattern : uint64_t { Default = 0, Sequential = 1, Random = 2 };
enum class NVXTextureAccessor : uint64_t { Default = 0, GPU = 1, CPU = 2 };

// Copies, fills and the other work on resources that needs no shader of the application's. Slices and levels count
// from a texture's first visible ones. Null resources make an operation do nothing.
class NVXBlitCommandEncoder : public NVXCommandEncoder {
public:
    // Copies. They move the stored bits: no format is converted.
    virtual void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXOrigin sourceOrigin,
                                 NVXSize sourceSize, NVXTexture* destination, uint64_t destinationSlice,
                                 uint64_t destinationLevel, NVXOrigin destinationOrigin) = 0;
    // The options are not used.
    void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXOrigin sourceOrigin,
                         NVXSize sourceSize, NVXTexture* destination, uint64_t destinationSlice,
                         uint64_t destinationLevel, NVXOrigin destinationOrigin, NVXBlitOption) {
        copyFromTexture(source, sourceSlice, sourceLevel, sourceOrigin, sourceSize, destination, destinationSlice,
                        destinationLevel, destinationOrigin);
    }
    // Whole subresources, every level in full.
    virtual void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel,
                                 NVXTexture* destination, uint64_t destinationSlice, uint64_t destinationLevel,
                                 uint64_t sliceCount, uint64_t levelCount) = 0;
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
    virtual void copyFromTensor(NVXTensor* source, const NVXTensorSlice& sourceSlice, NVXTensor* destination,
                                const NVXTensorSlice& destinationSlice) = 0;

    // Fills.
    virtual void fillBuffer(NVXBuffer*, NVXRange, uint8_t value) = 0;
    virtual void fillBufferWithPattern4(NVXBuffer*, NVXRange, uint32_t pattern) = 0;
    // `bytes` holds one texel, repeated over the region.
    virtual void fillTexture(NVXTexture*, uint64_t level, uint64_t slice, NVXRegion, const void* bytes,
                             uint64_t length) = 0;
    virtual void generateMipmapsForTexture(NVXTexture*) = 0;

    // The stored form of compressed textures.
    virtual void optimizeContentsForGPUAccess(NVXTexture*) = 0;
    virtual void optimizeContentsForGPUAccess(NVXTexture*, uint64_t slice, uint64_t level) = 0;
    virtual void optimizeContentsForCPUAccess(NVXTexture*) = 0;
    virtual void optimizeContentsForCPUAccess(NVXTexture*, uint64_t slice, uint64_t level) = 0;
    virtual void optimizeContentsForTexture(NVXTexture*, NVXTextureReadAccessPattern, NVXTextureAccessor) = 0;
    virtual void optimizeContentsForTexture(NVXTexture*, NVXTextureReadAccessPattern, NVXTextureAccessor,
                                            uint64_t slice, uint64_t level) = 0;
    // Discards the contents.
    virtual void invalidateCompressedTexture(NVXTexture*) = 0;
    virtual void invalidateCompressedTexture(NVXTexture*, uint64_t slice, uint64_t level) = 0;
    // Memory is coherent: these do nothing.
    virtual void synchronizeResource(NVXResource*) = 0;
    virtual void synchronizeTexture(NVXTexture*, uint64_t slice, uint64_t level) = 0;

    // Indirect command buffers.
    virtual void resetCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange) = 0;
    virtual void copyIndirectCommandBuffer(NVXIndirectCommandBuffer* source, NVXRange sourceRange,
                                           NVXIndirectCommandBuffer* destination, uint64_t destinationIndex) = 0;
    virtual void optimizeIndirectCommandBuffer(NVXIndirectCommandBuffer*, NVXRange) = 0;

    // Sparse textures. Regions, levels and slices are in the texture's own units.
    virtual void updateTextureMappings(NVXTexture*, NVXSparseMappingMode, const NVXRegion* regions,
                                       const uint64_t* mipLevels, const uint64_t* slices, uint64_t numRegions) = 0;
    virtual void updateTextureMapping(NVXTexture*, NVXSparseMappingMode, NVXRegion region, uint64_t mipLevel,
                                      uint64_t slice) = 0;
    virtual void updateTextureMapping(NVXTexture*, NVXSparseMappingMode, NVXBuffer* indirectBuffer,
                                      uint64_t indirectBufferOffset) = 0;
    virtual void getTextureAccessCounters(NVXTexture*, NVXRegion region, uint64_t mipLevel, uint64_t slice,
                                          bool resetCounters, NVXBuffer* countersBuffer,
                                          uint64_t countersBufferOffset) = 0;
    virtual void resetTextureAccessCounters(NVXTexture*, NVXRegion region, uint64_t mipLevel, uint64_t slice) = 0;
    virtual void moveTextureMappingsFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel,
                                                NVXOrigin sourceOrigin, NVXSize sourceSize, NVXTexture* destination,
                                                uint64_t destinationSlice, uint64_t destinationLevel,
                                                NVXOrigin destinationOrigin) = 0;

    // Ordering.
    virtual void updateFence(NVXFence*) = 0;
    virtual void waitForFence(NVXFence*) = 0;
    virtual void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) = 0;

    // Counters and tools.
    virtual void sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t sampleIndex, bool withBarrier) = 0;
    virtual bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t startIndex,
                                                       uint64_t endIndex) = 0;
    virtual void resolveCounters(NVXCounterSampleBuffer*, NVXRange, NVXBuffer* destination,
                                 uint64_t destinationOffset) = 0;
    virtual void filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t filterIndex) = 0;
    // The batches of the last operation. False when it had none, or they have been told already.
    virtual bool commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) = 0;
    uint64_t commandBatchIdOffset() const { return 0; }
};

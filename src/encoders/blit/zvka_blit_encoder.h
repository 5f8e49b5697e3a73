// The classic blit encoder that applications get from a command buffer.
#pragma once

#include "command/zvka_command_buffer.h"
#include "device/core/zvka_pooled_allocator.h"
#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/compute/zvka_compute_context.h"

namespace ZVK {

// Both back ends and the encoder context that they write through, in one zero-filled block of the encoder's own. The
// legacy back end borrows the context's core, the compute-shader one its compute context.
struct BlitEncoderContext {
    BlitEncoderContext(ZVKW9XFamilyCommandBuffer&, const NVXLabeledObject* encoder, uint64_t encoderTraceID,
                       const NVXBlitPassDescriptor*);

    const DataBufferConfigs configs;
    ContextCommon common;
    ComputeContext compute;
    LegacyBlitContext legacy;
    BlitUtil::ResourceOverlappingTracker tracker;
    BlitContext computeBlits;
};

}  // namespace ZVK

// Holds no blit logic: each operation chooses its back end, moves the encoder's hardware work there when another back
// end has it, and runs that back end's body. Once ended it parks in its command buffer, which either ends it or
// continues its open command as the next blit encoder.
class ZVKW9XFamilyBlitContext final : public ZVK::ParkableBlitEncoder {
public:
    ~ZVKW9XFamilyBlitContext() override;

    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, const NVXBlitPassDescriptor*);

    // Parking.
    void endEncoding() override;
    void deferredEndEncoding() override;
    void reInitWithCommandBuffer(ZVKW9XFamilyCommandBuffer&) override;
    bool hasImplementation() const override { return _impl != nullptr; }
    // Either back end's: the compute-shader one places its fences when its pass ends, after whatever a continued
    // encoder would add to it.
    bool hasUpdatedFence() const override {
        return _impl && (_impl->legacy.hasUpdateFences() || !_impl->compute.updateFences.empty());
    }
    ZVK::BlitCounterSamplingContextGen1& counterSampling() override { return _impl->legacy.counterSampling(); }

    // Which back end owns the encoder's hardware command.
    bool isEncodingLegacyBlit() const { return _encodingLegacyBlit; }

    // Copies.
    void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXOrigin sourceOrigin,
                         NVXSize sourceSize, NVXTexture* destination, uint64_t destinationSlice,
                         uint64_t destinationLevel, NVXOrigin destinationOrigin) override;
    void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXTexture* destination,
                         uint64_t destinationSlice, uint64_t destinationLevel, uint64_t sliceCount,
                         uint64_t levelCount) override;
    void copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset, NVXBuffer* destination, uint64_t destinationOffset,
                        uint64_t size) override;
    void copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset, uint64_t sourceBytesPerRow,
                        uint64_t sourceBytesPerImage, NVXSize sourceSize, NVXTexture* destination,
                        uint64_t destinationSlice, uint64_t destinationLevel, NVXOrigin destinationOrigin,
                        NVXBlitOption options) override;
    void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXOrigin sourceOrigin,
                         NVXSize sourceSize, NVXBuffer* destination, uint64_t destinationOffset,
                         uint64_t destinationBytesPerRow, uint64_t destinationBytesPerImage,
                         NVXBlitOption options) override;
    void copyFromTensor(NVXTensor* source, const NVXTensorSlice& sourceSlice, NVXTensor* destination,
                        const NVXTensorSlice& destinationSlice) override;

    // Fills, mipmaps and compression states.
    void fillBuffer(NVXBuffer*, NVXRange, uint8_t value) override;
    void fillBufferWithPattern4(NVXBuffer*, NVXRange, uint32_t pattern) override;
    void fillTexture(NVXTexture*, uint64_t level, uint64_t slice, NVXRegion, const void* bytes,
                     uint64_t length) override;
    void generateMipmapsForTexture(NVXTexture*) override;
    void optimizeContentsForGPUAccess(NVXTexture*) override;
    void optimizeContentsForGPUAccess(NVXTexture*, uint64_t slice, uint64_t level) override;
    void optimizeContentsForCPUAccess(NVXTexture*) override;
    void optimizeContentsForCPUAccess(NVXTexture*, uint64_t slice, uint64_t level) override;
    void optimizeContentsForTexture(NVXTexture*, NVXTextureReadAccessPattern, NVXTextureAccessor) override;
    void optimizeContentsForTexture(NVXTexture*, NVXTextureReadAccessPattern, NVXTextureAccessor, uint64_t slice,
                                    uint64_t level) override;
    void invalidateCompressedTexture(NVXTexture*) override;
    void invalidateCompressedTexture(NVXTexture*, uint64_t slice, uint64_t level) override;
    void synchronizeResource(NVXResource*) override {}
    void synchronizeTexture(NVXTexture*, uint64_t, uint64_t) override {}

    // Indirect command buffers.
    void resetCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange) override;
    void copyIndirectCommandBuffer(NVXIndirectCommandBuffer* source, NVXRange sourceRange,
                                   NVXIndirectCommandBuffer* destination, uint64_t destinationIndex) override;
    void optimizeIndirectCommandBuffer(NVXIndirectCommandBuffer*, NVXRange) override;

    // Sparse textures.
    void updateTextureMappings(NVXTexture*, NVXSparseMappingMode, const NVXRegion* regions, const uint64_t* mipLevels,
                               const uint64_t* slices, uint64_t numRegions) override;
    void updateTextureMapping(NVXTexture*, NVXSparseMappingMode, NVXRegion region, uint64_t mipLevel,
                              uint64_t slice) override;
    void updateTextureMapping(NVXTexture*, NVXSparseMappingMode, NVXBuffer* indirectBuffer,
                              uint64_t indirectBufferOffset) override;
    void getTextureAccessCounters(NVXTexture*, NVXRegion region, uint64_t mipLevel, uint64_t slice, bool resetCounters,
                                  NVXBuffer* countersBuffer, uint64_t countersBufferOffset) override;
    void resetTextureAccessCounters(NVXTexture*, NVXRegion region, uint64_t mipLevel, uint64_t slice) override;
    void moveTextureMappingsFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel,
                                        NVXOrigin sourceOrigin, NVXSize sourceSize, NVXTexture* destination,
                                        uint64_t destinationSlice, uint64_t destinationLevel,
                                        NVXOrigin destinationOrigin) override;

    // Ordering.
    void updateFence(NVXFence*) override;
    void waitForFence(NVXFence*) override;
    void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) override;

    // Counters and tools.
    void sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t sampleIndex, bool withBarrier) override;
    bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t startIndex,
                                               uint64_t endIndex) override;
    void resolveCounters(NVXCounterSampleBuffer*, NVXRange, NVXBuffer* destination,
                         uint64_t destinationOffset) override;
    void filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t filterIndex) override;
    bool commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) override;

private:
    ZVKW9XFamilyCommandBuffer& owner() const { return static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer()); }
    ZVK::ContextCommon& common() const { return _impl->common; }
    ZVK::LegacyBlitContext& legacy() const { return _impl->legacy; }
    ZVK::BlitContext& computeBlits() const { return _impl->computeBlits; }

    // An encoder whose end has run has no block to encode into: a call on it is reported and does nothing. A parked
    // encoder still has its block, and its command buffer may continue it.
    bool hasEnded(std::string_view call, unsigned line = __builtin_LINE()) const {
        return !_impl && ZVK::reportCallAfterEnd(call, line);
    }
    // Moves the encoder's hardware work to the wanted back end, ending the other's command.
    void switchContextIfNeededImpl(bool wantCompute);
    void switchToLegacy() { switchContextIfNeededImpl(false); }
    // Runs one of the two bodies on the back end that the textures ask for, the first given asked first.
    template <class Legacy, class Compute>
    void run(const NVXTexture* first, const NVXTexture* second, Legacy&&, Compute&&);
    // Records the tokens that `body` writes, for `commandBatchIdRangeMin`.
    template <class Body>
    void bracket(Body&&);
    void destroyImpl();
    // ORs the legacy back end's feature masks into the device's.
    void recordUsage();

    // The encoder's block is a zero-filled allocation of its own.
    ZVK::OwnBlockPtr<ZVK::BlitEncoderContext> _impl;
    bool _encodingLegacyBlit = true;
};

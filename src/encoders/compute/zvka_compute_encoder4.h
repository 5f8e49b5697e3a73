// The fourth generation's compute encoder, which takes its bindings from argument tables and its storage from the
// command allocator.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "command/zvka_command_allocator.h"
#include "command/zvka_command_buffer4.h"
#include "encoders/compute/zvka_compute_context.h"
#include "encoders/compute/zvka_compute_encoder4_blits.h"

class NVX4ArgumentTable;
class NVXHeap;
class NVXTensor;
struct NVXTensorSlice;

namespace ZVK {

// What a fourth-generation compute encoder keeps in its allocator's implementation block: its context, then the blit
// back ends, which the first blit builds there (the queue's sparse-mapping encoder builds its one with the encoder),
// so that a blit needs no memory of its own but the compute-shader back end's argument table.
struct ComputeEncoder4Block {
    template <class... Arguments>
    explicit ComputeEncoder4Block(Arguments&&... arguments) : context(std::forward<Arguments>(arguments)...) {}

    ComputeEncoderContext context;
    // Declared after the context, so destroyed before it: the back ends work on its core to the end.
    std::optional<ComputeBlitContexts> blits;
};

}  // namespace ZVK

// Its context lies in the allocator's implementation block from construction to teardown. It ends its pass when it
// ends: the fourth generation parks no encoder.
class ZVKW9XFamilyComputeContext_nvxnext : public ZVK::ComputeEncoder4 {
public:
    ~ZVKW9XFamilyComputeContext_nvxnext() override;

    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer_nvxnext&, bool captureProgramAddressTable);
    // The encoder through which a queue changes the mappings of sparse textures: it keeps no command buffer, never
    // opens a compute pass and writes its work as hardware blit commands, which the command buffer ends at commit.
    bool initWithCommandBufferForQueueSparseOperation(ZVKW9XFamilyCommandBuffer_nvxnext&,
                                                      ZVKW9XFamilyCommandAllocator_nvxnext&);

    // Blits. Those that a multisampled texture takes run on the hardware blit passes, with the pass suspended.
    void copyFromTexture(NVXTexture* source, NVXTexture* destination) override;
    void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXTexture* destination,
                         uint64_t destinationSlice, uint64_t destinationLevel, uint64_t sliceCount,
                         uint64_t levelCount) override;
    void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXOrigin sourceOrigin,
                         NVXSize sourceSize, NVXTexture* destination, uint64_t destinationSlice,
                         uint64_t destinationLevel, NVXOrigin destinationOrigin) override;
    void copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel, NVXOrigin sourceOrigin,
                         NVXSize sourceSize, NVXBuffer* destination, uint64_t destinationOffset,
                         uint64_t destinationBytesPerRow, uint64_t destinationBytesPerImage,
                         NVXBlitOption options) override;
    void copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset, NVXBuffer* destination, uint64_t destinationOffset,
                        uint64_t size) override;
    void copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset, uint64_t sourceBytesPerRow,
                        uint64_t sourceBytesPerImage, NVXSize sourceSize, NVXTexture* destination,
                        uint64_t destinationSlice, uint64_t destinationLevel, NVXOrigin destinationOrigin,
                        NVXBlitOption options) override;
    void copyFromTensor(NVXTensor* source, const NVXTensorSlice& sourceSlice, NVXTensor* destination,
                        const NVXTensorSlice& destinationSlice) override;
    void generateMipmapsForTexture(NVXTexture*) override;
    void fillBuffer(NVXBuffer*, NVXRange, uint8_t value) override;
    void fillBufferWithPattern4(NVXBuffer*, NVXRange, uint32_t pattern) override;
    void fillTexture(NVXTexture*, uint64_t level, uint64_t slice, NVXRegion, const void* bytes,
                     uint64_t length) override;
    void fillTexture(NVXTexture*, uint64_t level, uint64_t slice, NVXRegion, NVXClearColor) override;
    void fillTexture(NVXTexture*, uint64_t level, uint64_t slice, NVXRegion, NVXClearColor, NVXPixelFormat) override;
    void optimizeContentsForGPUAccess(NVXTexture*) override;
    void optimizeContentsForGPUAccess(NVXTexture*, uint64_t slice, uint64_t level) override;
    void optimizeContentsForCPUAccess(NVXTexture*) override;
    void optimizeContentsForCPUAccess(NVXTexture*, uint64_t slice, uint64_t level) override;
    void resetCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange) override;
    void copyIndirectCommandBuffer(NVXIndirectCommandBuffer* source, NVXRange sourceRange,
                                   NVXIndirectCommandBuffer* destination, uint64_t destinationIndex) override;
    void optimizeIndirectCommandBuffer(NVXIndirectCommandBuffer*, NVXRange) override;

    // The mapping operations of the queue's sparse-mapping encoder, in array order.
    void updateTextureMappings(NVXTexture&, NVXHeap*,
                               std::span<const NVX4UpdateSparseTextureMappingOperation>) override;
    void updateTextureMappings(NVXTexture&, std::span<const NVXRegion> regions, const uint64_t* levels,
                               const uint64_t* slices, NVXHeap*, const uint32_t* modes, const uint64_t* heapOffsets);
    void copyTextureMappingsFromTexture(NVXTexture& source, NVXTexture& destination,
                                        std::span<const NVX4CopySparseTextureMappingOperation>) override;
    void copyTextureMappingsFromTexture(NVXTexture& source, const uint64_t* sourceSlices, const uint64_t* sourceLevels,
                                        const NVXOrigin* sourceOrigins, std::span<const NVXSize> sourceSizes,
                                        NVXTexture& destination, const uint64_t* destinationSlices,
                                        const uint64_t* destinationLevels, const NVXOrigin* destinationOrigins);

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
    void encodeSyncComputeWithBackFacingBarrierSrcMask(ZVK::StageBarrier backFacing,
                                                       ZVK::StageBarrier frontFacing) override;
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
    // Answers the command buffer that the end lets go of, for the teardown that may ask it for a synchronising pass.
    [[nodiscard]] Ref<KervoNuvra4CommandBuffer> performEndEncoding();
    void endBlitCommandAndOrphanedFences() override;
    void destroyImpl() override;

protected:
    ZVK::ComputeContext& compute() const { return _impl->context.compute; }
    // False once the encoder has ended.
    bool hasContext() const { return static_cast<bool>(_impl); }
    // An ended encoder has no context left: what the application still asks of it is reported and ignored.
    // Otherwise the call is the one that the context's misuse reports name.
    bool hasEnded(std::string_view call, unsigned line = __builtin_LINE()) const {
        if (!_impl) return ZVK::reportCallAfterEnd(call, line);
        compute().userCall = call;
        return false;
    }
    // Adds the stages of the context's stage word to those that `stages` answers.
    void gatherStages();
    // Builds both blit back ends at the first blit. False once the encoder has ended, and when there is no memory
    // for them, which is reported where the command buffer renders: the blit is left out and the next one tries
    // again.
    bool createBlitContextIfNeeded();
    // Null before the first blit, and once the encoder has ended.
    ZVK::ComputeBlitContexts* blits() const { return _impl && _impl->blits ? &*_impl->blits : nullptr; }
    // Once a barrier word or the end of a command orders the compute-shader blits so far behind everything before, a
    // later blit need not wait for them. Never mid-blit: a restart of the pass for room moves the blit under way on,
    // and a blit after it must still wait for that one.
    void forgetBlitDependencies() const;
    // Runs the compute-shader body unless one of the textures is multisampled; then the hardware one, with the pass
    // suspended around it.
    // Each in a user command scope with its label. On an ended encoder nothing runs, and the application's call, not
    // the label, is reported.
    template <class Hardware, class ComputeShader>
    void runBlit(std::string_view label, const NVXTexture* first, const NVXTexture* second, Hardware&&, ComputeShader&&,
                 std::string_view call = __builtin_FUNCTION(), unsigned line = __builtin_LINE());
    // Work of the compute-shader back end in the open pass: blit work of the encoder, with its call's batch range.
    template <class Body>
    void runComputeShaderBlit(Body&&);
    // Around every mapping selector: its tokens on the hardware blit context's core.
    template <class Body>
    void bracketMappings(std::string_view label, Body&&);
    // While addresses are captured: the programs that the hardware blit context has placed, into the open user
    // command.
    void publishBlitPrograms();
    // A pattern of 1 or 4 bytes.
    void fillBuffer(NVXBuffer&, NVXRange, std::span<const uint8_t> pattern, std::string_view call);
    ZVK::BlitContext& computeBlits() const;
    ZVK::LegacyBlitContext& legacyBlits() const;

private:
    ZVKW9XFamilyCommandBuffer_nvxnext* _command_buffer = nullptr;  // not retained
    ZVK::EncoderBlockPtr<ZVK::ComputeEncoder4Block> _impl;
    Ref<NVX4ArgumentTable> _argumentTable;
    uint32_t _usedStages = 0;  // what `stages` has gathered so far
};

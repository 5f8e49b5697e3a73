#pragma once

#include <string_view>

#include "command/zvka_command_buffer_record.h"
#include "command/zvka_encoders4.h"
#include "kervo/command_buffer4.h"

// The fourth generation's command buffer. It parks no encoder; its allocator tells the device of its activity.
class ZVKW9XFamilyCommandBuffer_nvxnext final : public KervoNuvra4CommandBuffer {
public:
    bool initWithDevice(KervoNuvraDevice&);

    ZVK::CommandBuffer& impl() const { return *_impl; }
    ZVK::Device& core() const { return _impl->device; }
    ZVKW9XFamilyCommandAllocator_nvxnext& allocator() const {
        return static_cast<ZVKW9XFamilyCommandAllocator_nvxnext&>(*commandAllocator());
    }
    const NVX4CommandBufferOptions& options() const { return _options; }

    void beginCommandBufferWithAllocator(NVX4CommandAllocator* allocator) override {
        beginCommandBufferWithAllocator(allocator, {});
    }
    void beginCommandBufferWithAllocator(NVX4CommandAllocator*, const NVX4CommandBufferOptions&) override;
    void endCommandBuffer() override;
    void endCommandBufferInternal() { KervoNuvra4CommandBuffer::endCommandBuffer(); }
    void fillCommandBufferArgs(HxCommandBufferArgs&) override;

    // Encoders. None follows a pass that suspends or resumes: that pass's command stays open until the queue merges it.
    Ref<NVX4ComputeCommandEncoder> computeCommandEncoder() override;
    Ref<NVX4RenderCommandEncoder> renderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&,
                                                                     NVX4RenderEncoderOptions = {}) override;
    Ref<NVX4MachineLearningCommandEncoder> machineLearningCommandEncoder() override;
    Ref<NVX4ComputeCommandEncoder> sampledComputeCommandEncoder(NVXProgramInfoBuffer = {}) override;
    Ref<NVX4RenderCommandEncoder> sampledRenderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&,
                                                                            NVXProgramInfoBuffer = {}) override;

    // The last render pass that suspended or resumed, until the queue has merged it.
    const ZVK::MergeableRender& mergeableRender() const { return _mergeableRender; }
    void releaseMergeableRender();

    // For the queue's sparse mappings. Null when it cannot be made.
    ZVK::ComputeEncoder4* allocateInternalSparseMappingEncoder();
    void commitEncoder() override;

    // Records for the kernel alone, written into reserved space and then closed.
    uint8_t* reserveKernelCommandBufferSpace(size_t bytes);
    void closeKernelCommands(size_t bytes, const uint8_t* records);

    // Work between encoders.
    void encodeSyncComputeWithBackFacingBarrierSrcMask(ZVK::StageBarrier backFacing, ZVK::StageBarrier frontFacing);
    void writeTimestampIntoHeap(NVX4CounterHeap*, uint64_t index) override;
    void resolveCounterHeap(NVX4CounterHeap*, NVXRange entries, NVXBuffer*, uint64_t offset, NVXFence* waitFence,
                            NVXFence* updateFence) override;
    void resolveCounterHeap(NVX4CounterHeap*, NVXRange entries, NVX4BufferRange, NVXFence* waitFence,
                            NVXFence* updateFence) override;

private:
    struct ResolveDestination {
        uint64_t address;
        NVXBuffer* resource;
        uint64_t room;  // the bytes that may be written from `address`
    };

    Ref<ZVK::ComputeEncoder4> newOwnComputeEncoder();
    // True, after reporting the misuse, when the command buffer is not begun, or while a mergeable render is held:
    // nothing may be encoded after it; or when another encoder is open. Reports name the application's call and its
    // line.
    bool refusesEncoder(std::string_view call = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const;
    bool cannotEncode(std::string_view call = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const;
    bool refusesSecondEncoder(std::string_view call = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const;
    void checkSampledEncoder(NVXProgramInfoBuffer, const char* notEnabledMessage,
                             std::string_view call = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const;
    void resolveCounterHeapInto(NVX4CounterHeap&, NVXRange entries, ResolveDestination, NVXFence* waitFence,
                                NVXFence* updateFence, std::string_view call = __builtin_FUNCTION(),
                                unsigned line = __builtin_LINE());

    ZVK::PooledPtr<ZVK::CommandBuffer> _impl;
    NVX4CommandBufferOptions _options;
    Ref<ZVK::ComputeEncoder4> _internalSparseMappingEncoder;
    ZVK::MergeableRender _mergeableRender;
};

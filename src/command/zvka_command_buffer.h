#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "command/zvka_command_buffer_record.h"
#include "command/zvka_encoder_factories.h"
#include "command/zvka_parked_encoders.h"
#include "kervo/command_buffer.h"

class ZVKW9XFamilyCommandQueue;

// The classic command buffer. It counts as device activity for as long as it lives.
class ZVKW9XFamilyCommandBuffer final : public KervoNuvraCommandBuffer {
public:
    ~ZVKW9XFamilyCommandBuffer() override;

    bool initWithQueue(ZVKW9XFamilyCommandQueue&, bool retainedReferences);
    void configWithCommandBufferDescriptor(const NVXCommandBufferDescriptor&);

    // What encoders ask.
    ZVK::CommandBuffer& impl() const { return *_impl; }
    ZVK::Device& core() const { return _impl->device; }
    NVXCommandBufferErrorOption getSupportedAndEnabledErrorOptions() const;
    bool reportsExecutionStatus() const {
        return hasAny(getSupportedAndEnabledErrorOptions(), NVXCommandBufferErrorOption::EncoderExecutionStatus);
    }
    bool captureProgramAddressTable() const { return _captureProgramAddressTable; }
    bool disableDeferredEndEncoding() const { return _disableDeferredEndEncoding; }
    void setDisableDeferredEndEncoding(bool disabled) { _disableDeferredEndEncoding = disabled; }
    // The preferences as they are now.
    static bool isComputeEncoderCoalescingDisabled();
    static bool isBlitEncoderCoalescingDisabled();
    static bool isEncoderCoalescingDisabled();

    // Parking.
    void setPreviousBlitCommandEncoder(ZVK::ParkableBlitEncoder* encoder) { _previousBlitCommandEncoder = encoder; }
    void setPreviousComputeCommandEncoder(ZVK::ParkableComputeEncoder* encoder) {
        _previousComputeCommandEncoder = encoder;
    }
    void setPreviousRenderCommandEncoder(ZVK::ParkableRenderEncoder* encoder) {
        _previousRenderCommandEncoder = encoder;
    }
    void commitEncoder() override;
    // A parallel pass's commands, in the sub command buffers that hold them, go in at the pass's end. An encoder made
    // beside the pass may still hold a command open here: then they wait for it to close, and until they are in,
    // nothing coalesces into that encoder, so no later work comes before them.
    void placeParallelPassCommands(std::vector<Ref<KervoNuvraCommandBufferStorage>> subs);
    // On yes the parked encoder has taken on the new pass, and is to be initialised again.
    bool tryCoalescingPreviousBlitCommandEncoder(const NVXBlitPassDescriptor*);
    bool tryCoalescingPreviousComputeCommandEncoderWithConfig(const ZVK::EncoderComputeServiceConfigA&,
                                                              ZVK::ComputeEncoderClass nextEncoderClass,
                                                              std::string_view call = __builtin_FUNCTION(),
                                                              unsigned line = __builtin_LINE());

    // Encoders.
    Ref<NVXBlitCommandEncoder> blitCommandEncoder() override { return blitCommandEncoderCommon(nullptr, __func__); }
    Ref<NVXBlitCommandEncoder> blitCommandEncoderWithDescriptor(const NVXBlitPassDescriptor& descriptor) override {
        return blitCommandEncoderCommon(&descriptor, __func__);
    }
    Ref<NVXComputeCommandEncoder> computeCommandEncoderWithDispatchType(NVXDispatchType,
                                                                        uint32_t substreamCount = 0) override;
    Ref<NVXComputeCommandEncoder> computeCommandEncoderWithDescriptor(const NVXComputePassDescriptor&) override;
    Ref<NVXComputeCommandEncoder> sampledComputeCommandEncoderWithProgramInfoBuffer(NVXProgramInfoBuffer) override;
    Ref<NVXComputeCommandEncoder> sampledComputeCommandEncoderWithDispatchType(NVXDispatchType,
                                                                               NVXProgramInfoBuffer) override;
    Ref<NVXComputeCommandEncoder> sampledComputeCommandEncoderWithDescriptor(const NVXComputePassDescriptor&,
                                                                             NVXProgramInfoBuffer) override;
    Ref<NVXRenderCommandEncoder> renderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&) override;
    Ref<NVXRenderCommandEncoder> subRenderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&,
                                                                       ZVK::SubRenderPass);
    Ref<NVXRenderCommandEncoder> sampledRenderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&,
                                                                           NVXProgramInfoBuffer) override;
    Ref<NVXRenderCommandEncoder> sampledSubRenderCommandEncoderWithDescriptor(
        const NVXRenderPassDescriptor&, ZVK::SubRenderPass, NVXProgramInfoBuffer,
        std::string_view call = __builtin_FUNCTION(), unsigned line = __builtin_LINE());
    Ref<NVXParallelRenderCommandEncoder> parallelRenderCommandEncoderWithDescriptor(
        const NVXRenderPassDescriptor&) override;
    Ref<NVXResourceStateCommandEncoder> resourceStateCommandEncoder() override;
    Ref<NVXResourceStateCommandEncoder> resourceStateCommandEncoderWithDescriptor(
        const NVXResourceStatePassDescriptor&) override;
    Ref<NVXAccelerationStructureCommandEncoder> accelerationStructureCommandEncoder() override;
    Ref<NVXAccelerationStructureCommandEncoder> accelerationStructureCommandEncoderWithDescriptor(
        const NVXAccelerationStructurePassDescriptor&) override;

    // Resource groups.
    void setResourceGroups(std::span<NVXResourceGroup* const>) override;
    void dropResourceGroups(std::span<NVXResourceGroup* const>) override;
    void encodeCacheHintTag(NVXCacheHint, std::span<NVXResourceGroup* const>) override;
    void encodeCacheHintFinalize(NVXCacheHint, std::span<NVXResourceGroup* const>) override;
    void encodeDashboardTagForResourceGroup(NVXResourceGroup*) override;
    using NVXCommandBuffer::encodeDashboardFinalizeForResourceGroup;
    void encodeDashboardFinalizeForResourceGroup(NVXResourceGroup*, uint64_t dashboard,
                                                 std::span<const uint64_t> values,
                                                 std::span<const uint64_t> indices) override;

    // Events.
    void encodeWaitForEvent(NVXEvent* event, uint64_t value) override { encodeWaitForEvent(event, value, 0); }
    void encodeWaitForEvent(NVXEvent*, uint64_t value, uint32_t timeout) override;
    void encodeSignalEvent(NVXEvent*, uint64_t value) override;
    void encodeSignalEvent(NVXEvent*, uint64_t value, uint32_t agentMask) override;

    // Commit and completion.
    void validate() override {}
    void commit() override;
    void commitWithDeadline(uint64_t deadline) override;
    void fillCommandBufferArgs(HxCommandBufferArgs&, KervoNuvraCommandQueue&) override;
    void getDriverEncoderInfoData(std::span<NVXCommandBufferEncoderInfo>) override;

    uint64_t deadline = 0;
    uint32_t deadline_namespace_id = 0;

protected:
    // A parallel pass's sub-encoders capture program addresses, and preempt their compute work, as the pass's own
    // command buffer does: their commands run as its own.
    NVXCommandBufferDescriptor subCommandBufferDescriptor() const override;

private:
    ZVKW9XFamilyCommandQueue& queue() const;

    // Misuse is reported, and encoding goes on. A report names the application's call and its line: the helpers
    // between it and the check hand them down.
    void checkNoEncoderIsOpen(std::string_view call = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) const;
    void checkSampledEncoder(const char* notEnabledMessage, std::string_view call, unsigned line) const;
    void finishEncodedWork(std::string_view call = __builtin_FUNCTION(), unsigned line = __builtin_LINE());
    void finalizeGroups(NVXCacheHint, std::span<NVXResourceGroup* const>);

    Ref<NVXBlitCommandEncoder> blitCommandEncoderCommon(const NVXBlitPassDescriptor*, std::string_view call,
                                                        unsigned line = __builtin_LINE());
    ZVK::EncoderComputeServiceConfigA computeConfig(NVXDispatchType, uint32_t substreamCount);
    ZVK::EncoderComputeServiceConfigA computeConfig(const NVXComputePassDescriptor&);
    Ref<NVXComputeCommandEncoder> computeCommandEncoderWithConfig(const ZVK::EncoderComputeServiceConfigA&,
                                                                  std::string_view call,
                                                                  unsigned line = __builtin_LINE());
    Ref<NVXComputeCommandEncoder> sampledComputeCommandEncoderWithConfig(ZVK::EncoderComputeServiceConfigA,
                                                                         NVXProgramInfoBuffer, std::string_view call,
                                                                         unsigned line = __builtin_LINE());
    Ref<NVXComputeCommandEncoder> continueParkedComputeEncoder(NVXProgramInfoBuffer);
    Ref<NVXAccelerationStructureCommandEncoder> _accelerationStructureCommandEncoderWithDescriptor(
        const NVXAccelerationStructurePassDescriptor*, std::string_view call, unsigned line = __builtin_LINE());
    void endParkedRenderEncoder(const NVXRenderPassDescriptor* nextPass);
    bool hasWaitingWork() const;
    // Whether a parallel pass's commands are among it.
    bool hasWaitingCommands() const;
    void placeWaitingWork();

    void writeKernelRecord(std::span<const uint8_t>);
    void placeKernelRecord(std::span<const uint8_t>);
    void placeRecordsOfTheOpenEncoder();
    void warnOfChangedPriority() const;
    void prepareDebugBuffer();
    std::span<const uint8_t> debugBuffer() const;

    ZVK::PooledPtr<ZVK::CommandBuffer> _impl;
    Ref<ZVK::ParkableBlitEncoder> _previousBlitCommandEncoder;
    Ref<ZVK::ParkableComputeEncoder> _previousComputeCommandEncoder;
    Ref<ZVK::ParkableRenderEncoder> _previousRenderCommandEncoder;
    // What cannot go into the kernel command buffer while a command is open there: a parallel pass's commands and
    // kernel records. It goes in, in order, once no command is open.
    using WaitingWork = std::variant<Ref<KervoNuvraCommandBufferStorage>, std::vector<uint8_t>>;
    std::vector<WaitingWork> _waitingWork;
    // Kernel records asked for while an encoder is open: they follow all of that encoder's work.
    std::vector<std::vector<uint8_t>> _recordsAfterOpenEncoder;
    bool _disableDeferredEndEncoding = false;
    bool _captureProgramAddressTable = false;
    bool _cloneIntersectionFunctionTablesPerDispatch = false;
};

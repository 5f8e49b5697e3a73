// The machine-learning encoder: one hardware command that carries only what orders the pass among the GPU's work.
#include "command/zvka_command_buffer4.h"
#include "command/zvka_encoder_factories.h"
#include "command/zvka_fence_list.h"
#include "encoders/common/zvka_context_common.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

constexpr DataBufferConfigs kNoDataBuffers{};

// Its command is open for as long as it lives.
struct MLContext {
    MLContext(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer, const NVXLabeledObject& encoder)
        : common({commandBuffer, commandBuffer.impl(), kNoDataBuffers, &encoder}),
          events(common.newCommand<MachineLearningCommandRec>().body),
          waits(common.device.fenceGroupPool()),
          updates(common.device.fenceGroupPool()) {
        common.barriers.deferredUnion.after |= InternalStage::kMachineLearning;
    }

    void endMLPass() {
        // The command carries the barriers as the end leaves them: `endEncoding` has made the deferred ones face both
        // ways, the end that is given its events leaves them out.
        common.barriers.deferredBackFacing = {};
        // Without its fence table the command would run unordered: it is skipped, and with it the events of the work
        // outside the GPU and the fence updates that were to follow it.
        const bool hasFences = !waits.empty() || !updates.empty();
        if (!common.encodeFences({&waits, &updates}, false) && hasFences) {
            reportFailure(ZVK_HERE,
                          "a machine-learning command could not hold its fences; the command is skipped, "
                          "and so are its events and its fence updates");
        }
        common.endCommand();
    }

    ContextCommon common;
    MachineLearningCommandRec& events;
    FenceList waits, updates;
};

uint16_t indexOf(NVXFence* fence) { return static_cast<KervoNuvraFence*>(fence)->_fenceIndex; }

uint32_t portOf(NVXEvent* event) { return event ? static_cast<KervoNuvraEvent*>(event)->eventName() : 0; }

// Calls after its end do nothing.
class ZVKW9XFamilyMLContext final : public KervoNuvra4MachineLearningCommandEncoder {
public:
    ~ZVKW9XFamilyMLContext() override {
        // Released while still open: no command end is written for what it had begun.
        if (_impl && commandBuffer())
            _impl->common.abandonOpenCommand(_impl->common.isCommandOpen() && !_impl->updates.empty());
    }

    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer) {
        if (!initWithCommandAllocator(commandBuffer.allocator())) return false;
        setCommandBuffer(&commandBuffer);
        _impl = commandBuffer.allocator().make<MLContext>(EncoderBlock::Implementation, &commandBuffer, commandBuffer,
                                                          *this);
        return _impl != nullptr;
    }

    void barrierAfterQueueStages(NVXStages after, NVXStages before, NVX4VisibilityOptions options) override {
        if (_impl) _impl->common.barriers.addBackFacingBarrier(rawValue(after), rawValue(before), rawValue(options));
    }
    void barrierAfterStages(NVXStages after, NVXStages before, NVX4VisibilityOptions options) override {
        if (_impl) _impl->common.barriers.addFrontFacingBarrier(rawValue(after), rawValue(before), rawValue(options));
    }
    void barrierAfterEncoderStages(NVXStages, NVXStages, NVX4VisibilityOptions) override {}

    void updateFence(NVXFence* fence, NVXStages) override {
        if (_impl && fence) _impl->updates.insertFence(indexOf(fence));
    }
    void waitForFence(NVXFence* fence, NVXStages) override {
        if (_impl && fence) _impl->waits.insertFence(indexOf(fence));
    }

    void endEncoding() override {
        if (_impl) _impl->common.barriers.foldDeferredBarriers();
        endEncodingWithSignalEvent(&event(), &event(), startEventValue(), endEventValue());
    }

    void endEncodingWithSignalEvent(NVXEvent* signalEvent, NVXEvent* waitEvent, uint64_t signalValue,
                                    uint64_t waitValue) override {
        if (!_impl) return;
        _impl->events = {signalValue, waitValue, portOf(signalEvent), portOf(waitEvent)};
        _impl->endMLPass();
        _impl.reset();
        KervoNuvra4MachineLearningCommandEncoder::endEncoding();
    }

private:
    EncoderBlockPtr<MLContext> _impl;
};

}  // namespace

Ref<NVX4MachineLearningCommandEncoder> newMachineLearningEncoder(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer) {
    const Ref<ZVKW9XFamilyMLContext> encoder = makeRef<ZVKW9XFamilyMLContext>();
    return encoder->initWithCommandBuffer(commandBuffer) ? encoder : nullptr;
}

}  // namespace ZVK

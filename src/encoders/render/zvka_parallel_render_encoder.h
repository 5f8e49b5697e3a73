// The classic API's parallel render encoder: one render pass that several threads encode, each through a sub-encoder
// of its own.
#pragma once

#include <memory>
#include <vector>

#include "base/lock.h"
#include "command/zvka_encoder_factories.h"
#include "encoders/common/zvka_framebuffer.h"
#include "kervo/command_encoder.h"

class ZVKW9XFamilyCommandBuffer;

namespace ZVK {

class ZVKW9XFamilyRenderContext;

// Builds the pass's framebuffer once, for all its sub-encoders. Each sub-encoder records into a sub command buffer; at
// the end they are joined, in the order of their creation, into as few hardware commands as the limits allow, and
// those are copied into the parent command buffer. Sub-encoders are made one after another; their registration and the
// end take a lock, so that their lists are never touched by two threads at once.
class ZVKW9XFamilyThreadedRenderPass : public KervoNuvraParallelRenderCommandEncoder {
public:
    ~ZVKW9XFamilyThreadedRenderPass() override;

    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, const NVXRenderPassDescriptor&);

    Ref<NVXRenderCommandEncoder> renderCommandEncoder() override;
    Ref<NVXRenderCommandEncoder> sampledRenderCommandEncoderWithProgramInfoBuffer(NVXProgramInfoBuffer) override;
    void endEncoding() override;

    void setColorStoreAction(NVXStoreAction, uint64_t colorAttachmentIndex) override;
    void setDepthStoreAction(NVXStoreAction) override;
    void setStencilStoreAction(NVXStoreAction) override;
    bool isMemorylessRender() const override;

    bool separateCommits() const override { return _separateCommits; }
    void setSeparateCommits(bool separate) override { _separateCommits = separate; }
    void filterCounterRangeWithFirstBatch(uint32_t, uint32_t, uint32_t) override {}
    void barrierAfterQueueStages(NVXStages, NVXStages) override {}
    bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t, uint64_t) override { return false; }
    bool setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t, uint64_t, uint64_t,
                                               uint64_t) override {
        return false;
    }

private:
    struct PassBlock;

    // Misuse that the command buffer finds is reported under `call`, the application's, and the line of its call here.
    Ref<NVXRenderCommandEncoder> newSubEncoder(std::optional<NVXProgramInfoBuffer>, std::string_view call,
                                               unsigned line = __builtin_LINE());
    void commit();

    ZVKW9XFamilyCommandBuffer* _parent = nullptr;  // held by the base class while encoding
    NVXRenderPassDescriptor _descriptor;
    std::unique_ptr<PassBlock> _impl;
    Platform::UnfairLock _lock;
    std::vector<Ref<NVXRenderCommandEncoder>> _subEncoders;
    std::vector<ZVKW9XFamilyRenderContext*> _subRenderCommandEncoders;
    bool _separateCommits = false;
};

}  // namespace ZVK

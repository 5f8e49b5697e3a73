// The bases of the fourth generation's encoders.
#pragma once

#include <nuvra/command_encoder.h>
#include <nuvra/compute_encoder.h>
#include <nuvra/render_encoder.h>

#include "kervo/command_buffer4.h"
#include "kervo/synchronization.h"

// Keeps its allocator alive, and its command buffer until it ends. An encoder that a command buffer owns is never
// given that command buffer.
template <class Protocol>
class KervoEncoder4Object : public KervoObject<Protocol> {
public:
    bool initWithCommandAllocator(KervoNuvra4CommandAllocator& allocator) {
        this->attachToDevice(*allocator.kervoDevice());
        _commandAllocator = &allocator;
        return true;
    }

    KervoNuvra4CommandAllocator* commandAllocator() const { return _commandAllocator.get(); }
    KervoNuvra4CommandBuffer* commandBuffer() const { return _commandBuffer.get(); }
    void setCommandBuffer(KervoNuvra4CommandBuffer* commandBuffer) { _commandBuffer = commandBuffer; }

    void endEncoding() override { _commandBuffer.reset(); }

private:
    Ref<KervoNuvra4CommandAllocator> _commandAllocator;
    Ref<KervoNuvra4CommandBuffer> _commandBuffer;
};

class KervoNuvra4ComputeCommandEncoder : public KervoEncoder4Object<NVX4ComputeCommandEncoder> {};
class KervoNuvra4RenderCommandEncoder : public KervoEncoder4Object<NVX4RenderCommandEncoder> {};

// The pass's work runs outside the GPU: the command signals the start value, and waits for the end value.
class KervoNuvra4MachineLearningCommandEncoder : public KervoEncoder4Object<NVX4MachineLearningCommandEncoder> {
public:
    bool initWithCommandAllocator(KervoNuvra4CommandAllocator& allocator) {
        return _event->initWithDevice(*allocator.kervoDevice()) &&
               KervoEncoder4Object::initWithCommandAllocator(allocator);
    }

    KervoNuvraEvent& event() const { return *_event; }
    uint64_t startEventValue() const { return 1; }
    uint64_t endEventValue() const { return 2; }

private:
    const Ref<KervoNuvraEvent> _event = makeRef<KervoNuvraEvent>();
};

// What a classic command buffer needs of the encoders that it parks.
//
// An encoder parks itself in `endEncoding` by leaving its hardware command open and handing itself to
// `setPrevious...CommandEncoder`. The command buffer then ends it, or continues it as the next encoder of its kind. A
// parked encoder does not own the command buffer. If that goes first, blit and compute encoders are released without
// being ended, and the application may hold them longer still: their destructors must leave the command buffer alone.
#pragma once

#include "command/zvka_counter_sampling.h"
#include "kervo/command_encoder.h"

class ZVKW9XFamilyCommandBuffer;

namespace ZVK {

// What a classic compute encoder is created, or continued, with.
struct EncoderComputeServiceConfigA {
    bool concurrentDispatch = false;
    const NVXComputePassDescriptor* descriptor = nullptr;
    uint32_t priority = 0;
    uint32_t substreamCount = 0;
    bool allowCoalescing = true;
    uint32_t protectionOptions = 0;
    bool captureProgramAddressTable = false;
    bool sampledEncoder = false;  // its commands say so, capturing or not
    bool cloneIntersectionFunctionTablesPerDispatch = false;
};

enum class ComputeEncoderClass { Plain, Sampled };

class ParkableBlitEncoder : public KervoNuvraBlitCommandEncoder {
public:
    virtual void deferredEndEncoding() = 0;
    virtual void reInitWithCommandBuffer(ZVKW9XFamilyCommandBuffer&) = 0;

    // The other two are asked only while it has.
    virtual bool hasImplementation() const = 0;
    virtual bool hasUpdatedFence() const = 0;
    virtual BlitCounterSamplingContextGen1& counterSampling() = 0;
};

class ParkableComputeEncoder : public KervoNuvraComputeCommandEncoder {
public:
    virtual void deferredEndEncoding() = 0;
    // Only a sampled encoder is given a ring.
    virtual void reInitWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, NVXProgramInfoBuffer) = 0;

    virtual ComputeEncoderClass encoderClass() const = 0;
    virtual bool hasUpdatedFence() const = 0;
    virtual uint32_t substreamCount() const = 0;
    virtual bool isConcurrent() const = 0;
    virtual ComputeCounterSamplingContextGen1& counterSampling() = 0;

    // The steps between two coalesced passes. The last notes the dispatch type and the state flags as the previous
    // pass's, and takes the new type.
    virtual void insertBarrierForCoalescing() = 0;
    virtual void resetDistributionMode() = 0;
    virtual void mergeCoalescingResourceTracker() = 0;
    virtual void continueWithDispatchType(bool concurrent) = 0;
};

class ParkableRenderEncoder : public KervoNuvraRenderCommandEncoder {
public:
    // Given the render pass that follows at once, it can drop the stores which that pass makes needless.
    virtual void deferredEndEncoding(const NVXRenderPassDescriptor* nextPass) = 0;
};

}  // namespace ZVK

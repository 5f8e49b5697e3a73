#pragma once

#include <nuvra/buffer.h>
#include <nuvra/pass_descriptor.h>

#include "hardware/zvka_command_records.h"

namespace ZVK {

// The timestamps that a compute, blit or resource-state pass takes at its start and at its end.
struct EncoderCounterSampling {
    static constexpr uint32_t kNoSample = CounterSampleRec::kNone;

    EncoderCounterSampling() = default;
    explicit EncoderCounterSampling(const NVXPassSampleBufferAttachments&);

    // For a pass descriptor, which may be null.
    template <class Descriptor>
    static EncoderCounterSampling of(const Descriptor* pass) {
        return pass ? EncoderCounterSampling(pass->sampleBufferAttachments) : EncoderCounterSampling();
    }

    // One command has one buffer, and samples only at its own start and end.
    bool canContinueWith(const EncoderCounterSampling& next) const {
        const bool shareBuffer = !sampleBuffer || !next.sampleBuffer || sampleBuffer == next.sampleBuffer;
        return shareBuffer && endIndex == kNoSample && next.startIndex == kNoSample;
    }
    void continueWith(const EncoderCounterSampling& next) {
        if (next.sampleBuffer) sampleBuffer = next.sampleBuffer;
        endIndex = next.endIndex;
    }

    Ref<NVXBuffer> sampleBuffer;  // the buffer behind the counter sample buffer
    uint32_t startIndex = kNoSample, endIndex = kNoSample;
};
using BlitCounterSamplingContextGen1 = EncoderCounterSampling;
using ComputeCounterSamplingContextGen1 = EncoderCounterSampling;

}  // namespace ZVK

#pragma once

#include <nuvra/buffer.h>
#include <nuvra/pass_descriptor.h>

#include "hardware/zvka_command_records.h"

struct NVXRenderPassDescriptor;

namespace ZVK {

// Where one encoder's timestamps go.
struct CounterSamplingContextGen1 {
    static constexpr uint32_t kNoSample = CounterSampleRec::kNone;

    struct Location {
        uint32_t& index;
        uint64_t requested;
    };

    // Both report what they refuse. A refused index becomes `kNoSample`, as do `kNoSample` itself and the API's
    // `kNVXCounterDontSample`, unreported.
    bool setCounterSampleBuffer(const NVXCounterSampleBuffer*);
    static bool validateSampleIndex(const NVXCounterSampleBuffer&, uint64_t requested, uint32_t& index);

    // Stores the indices, each `kNoSample` where refused, and takes the buffer if any is valid. True when one is, and
    // the buffer was taken; a buffer that is refused leaves every index `kNoSample`.
    bool sampleAt(const NVXCounterSampleBuffer&, std::initializer_list<Location>);
    // For a command that ends. Only the encoder's first command carries the start sample.
    CounterSampleRec takeRecord(uint32_t& startIndex, uint32_t endIndex) const;
    // Like that, for a compute command: it samples only with both indices, else not at all.
    CounterSampleRec takeRecordOfBoth(uint32_t& startIndex, uint32_t endIndex) const;
    // Whether those would give a command samples to take.
    bool hasRecord(uint32_t startIndex, uint32_t endIndex) const {
        return sampleBuffer && (startIndex != kNoSample || endIndex != kNoSample);
    }
    bool hasRecordOfBoth(uint32_t startIndex, uint32_t endIndex) const {
        return sampleBuffer && startIndex != kNoSample && endIndex != kNoSample;
    }

    Ref<NVXBuffer> sampleBuffer;  // the buffer behind the counter sample buffer
};

struct RenderCounterSamplingContextGen1 : CounterSamplingContextGen1 {
    explicit RenderCounterSamplingContextGen1(const NVXRenderPassDescriptor&);

    // For a part of a pass that another part begins: that part's first command takes the starts.
    void leaveStartsToAnotherPart() { vertexStartIndex = fragmentStartIndex = kNoSample; }
    // The part that goes on with a pass in a command of its own takes the starts that an earlier part's commands, all
    // skipped, did not take.
    void takeStartsLeftBy(const RenderCounterSamplingContextGen1& earlier) {
        if (!canTakeStartsOf(earlier)) return;
        if (vertexStartIndex == kNoSample) vertexStartIndex = earlier.vertexStartIndex;
        if (fragmentStartIndex == kNoSample) fragmentStartIndex = earlier.fragmentStartIndex;
    }
    // An index into one buffer means nothing in another.
    bool canTakeStartsOf(const RenderCounterSamplingContextGen1& earlier) const {
        return sampleBuffer.get() == earlier.sampleBuffer.get();
    }
    // Whether a command that takes `other`'s samples writes this part's too: a part that another begins has no starts.
    bool endsWith(const RenderCounterSamplingContextGen1& other) const {
        return canTakeStartsOf(other) && vertexStartIndex == kNoSample && fragmentStartIndex == kNoSample &&
               vertexEndIndex == other.vertexEndIndex && fragmentEndIndex == other.fragmentEndIndex;
    }
    // Whether any of the four would give a command samples to take.
    bool hasAnyRecord() const {
        return hasRecord(vertexStartIndex, vertexEndIndex) || hasRecord(fragmentStartIndex, fragmentEndIndex);
    }

    uint32_t vertexStartIndex = kNoSample, vertexEndIndex = kNoSample;
    uint32_t fragmentStartIndex = kNoSample, fragmentEndIndex = kNoSample;
    // The encoder placed them itself, rather than taking the pass descriptor's, which every part of a pass shares.
    bool isPlacedByEncoder = false;
};

// The timestamps that a compute, blit or resource-state pass takes at its start and at its end.
struct EncoderCounterSampling : CounterSamplingContextGen1 {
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

    uint32_t startIndex = kNoSample, endIndex = kNoSample;
};
using BlitCounterSamplingContextGen1 = EncoderCounterSampling;
using ComputeCounterSamplingContextGen1 = EncoderCounterSampling;

}  // namespace ZVK

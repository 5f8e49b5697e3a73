/*
 * Turns the sample indices that a pass descriptor asks for into the buffer and 32-bit indices that
 * commands carry. The constructors hand each attachment's indices to sampleAt, which checks them
 * and then keeps the buffer behind the attachment. As commands end, takeRecord or takeRecordOfBoth
 * builds their records from that state and uses up the start index. What is refused is reported
 * and becomes kNoSample, so encoding goes on without it.
 */
#include "command/zvka_counter_sampling.h"

#include <nuvra/render_pass.h>

#include "command/zvka_nvx_counters.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

constexpr const char* kSourceFile = "zvka_nvx_counters";

}  // namespace

bool CounterSamplingContextGen1::setCounterSampleBuffer(const NVXCounterSampleBuffer* buffer) {
    // The cast also gives null for a null argument, which is therefore reported as a wrong type.
    // After either refusal the buffer kept earlier stays in place.
    const auto* own = dynamic_cast<const ZVKNVXCounterSampleBuffer*>(buffer);
    if (!own) {
        reportFailure({kSourceFile, __LINE__, __func__},
                      "Error, counter sample buffer is not of type ZVKNVXCounterSampleBuffer");
    } else if (!own->buffer()) {
        reportFailure({kSourceFile, __LINE__, __func__}, "Error, invalid counter sample storage");
    } else {
        sampleBuffer = own->buffer();
    }
    return own && own->buffer();
}

// An index that the hardware's 32-bit field cannot hold is refused like any other beyond the buffer, never cut. The
// API's "don't sample" value is that field's own no-sample value widened, and asks for nothing, like it.
bool CounterSamplingContextGen1::validateSampleIndex(const NVXCounterSampleBuffer& buffer, uint64_t requested,
                                                     uint32_t& index) {
    // Written before any test, so each path that returns false leaves kNoSample behind.
    index = kNoSample;
    if (requested == kNoSample || requested == kNVXCounterDontSample) return false;
    // With 8 samples, 7 is accepted and 8 is refused. 0x100000000 fails the first comparison,
    // where low32 alone would have made it 0.
    if (requested < kNoSample && requested < buffer.sampleCount()) {
        index = low32(requested);
        return true;
    }
    reportFailure({kSourceFile, __LINE__, __func__}, "Invalid sample index: %llu > %u",
                  static_cast<unsigned long long>(requested), low32(buffer.sampleCount()));
    return false;
}

bool CounterSamplingContextGen1::sampleAt(const NVXCounterSampleBuffer& buffer,
                                          std::initializer_list<Location> locations) {
    bool isAnyValid = false;
    // The |= does not short-circuit, so each location gets its index written even after a valid
    // one is found.
    for (const Location& location : locations)
        isAnyValid |= validateSampleIndex(buffer, location.requested, location.index);
    if (!isAnyValid) return false;
    if (setCounterSampleBuffer(&buffer)) return true;
    // They were checked against this buffer only, and the one kept may be smaller.
    for (const Location& location : locations) location.index = kNoSample;
    return false;
}

CounterSampleRec CounterSamplingContextGen1::takeRecord(uint32_t& startIndex, uint32_t endIndex) const {
    // The start is spent even if no record results. With start 4 and end 5, the first command gets
    // {4, 5} and the next gets kNoSample and 5, so the end is written again by each later command.
    const uint32_t start = std::exchange(startIndex, kNoSample);
    if (!hasRecord(start, endIndex)) return kNoCounterSample;
    return {sampleBuffer->kervoResource().resourceID(), start, endIndex};
}

CounterSampleRec CounterSamplingContextGen1::takeRecordOfBoth(uint32_t& startIndex, uint32_t endIndex) const {
    // Here the spent start means that later commands get no record at all.
    const uint32_t start = std::exchange(startIndex, kNoSample);
    if (!hasRecordOfBoth(start, endIndex)) return kNoCounterSample;
    return {sampleBuffer->kervoResource().resourceID(), start, endIndex};
}

EncoderCounterSampling::EncoderCounterSampling(const NVXPassSampleBufferAttachments& attachments) {
    for (const NVXPassSampleBufferAttachment& attachment : attachments) {
        if (!attachment.sampleBuffer) continue;
        // Both indices are written anew for each attachment that has a buffer, so the last such
        // attachment decides them.
        sampleAt(*attachment.sampleBuffer,
                 {{startIndex, attachment.startOfEncoderSampleIndex}, {endIndex, attachment.endOfEncoderSampleIndex}});
    }
}

RenderCounterSamplingContextGen1::RenderCounterSamplingContextGen1(const NVXRenderPassDescriptor& pass) {
    for (const NVXRenderPassSampleBufferAttachment& attachment : pass.sampleBufferAttachments) {
        if (!attachment.sampleBuffer) continue;
        // One call covers all four indices, so a single valid one is enough to take the buffer for
        // both stages.
        sampleAt(*attachment.sampleBuffer, {{vertexStartIndex, attachment.startOfVertexSampleIndex},
                                            {vertexEndIndex, attachment.endOfVertexSampleIndex},
                                            {fragmentStartIndex, attachment.startOfFragmentSampleIndex},
                                            {fragmentEndIndex, attachment.endOfFragmentSampleIndex}});
    }
}

}  // namespace ZVK

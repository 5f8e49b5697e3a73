// The blit encoder's fences, barriers and counters. Fences and barriers go with whichever back end has the encoder;
// the counters live in the legacy back end, which they move the encoder to.
#include <nuvra/counters.h>

#include "base/settings.h"
#include "command/zvka_nvx_counters.h"
#include "encoders/blit/zvka_blit_encoder.h"
#include "encoders/common/zvka_counter_sampling_sdk.h"
#include "kervo/synchronization.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"

using namespace ZVK;

namespace {

constexpr uint64_t kBarrierOptions = 1;

}  // namespace

void ZVKW9XFamilyBlitContext::updateFence(NVXFence* fence) {
    if (hasEnded(__func__) || !fence) return;
    common().addToAPIList(fence);
    const uint16_t index = static_cast<KervoNuvraFence&>(*fence)._fenceIndex;
    FenceList& list = _encodingLegacyBlit ? legacy().updateFences() : _impl->compute.updateFences;
    list.insertFence(index);
}

void ZVKW9XFamilyBlitContext::waitForFence(NVXFence* fence) {
    if (hasEnded(__func__) || !fence) return;
    common().addToAPIList(fence);
    const uint16_t index = static_cast<KervoNuvraFence&>(*fence)._fenceIndex;
    FenceList& list = _encodingLegacyBlit ? legacy().waitFences() : _impl->compute.waitFences;
    list.insertFence(index);
}

// Recorded only: the commands that follow apply it.
void ZVKW9XFamilyBlitContext::barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) {
    if (hasEnded(__func__)) return;
    common().barriers.addBackFacingBarrier(static_cast<uint64_t>(after), static_cast<uint64_t>(beforeStages),
                                           kBarrierOptions);
}

void ZVKW9XFamilyBlitContext::sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t, bool) {
    if (Platform::settings().sdkVersion < kSampleCountersReportedFromSDK) return;
    NVXReportFailure("-[ZVKW9XFamilyBlitContext sampleCountersInBuffer:atSampleIndex:withBarrier:]", 812,
                     "NVXBlitCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this "
                     "device");
}

bool ZVKW9XFamilyBlitContext::setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer* buffer, uint64_t startIndex,
                                                                    uint64_t endIndex) {
    if (hasEnded(__func__)) return false;
    switchToLegacy();
    if (!buffer) return false;
    BlitCounterSamplingContextGen1& sampling = legacy().counterSampling();
    if (!sampling.sampleAt(*buffer, {{sampling.startIndex, startIndex}, {sampling.endIndex, endIndex}})) return false;
    legacy().listCounterSampleBuffer();
    return true;
}

void ZVKW9XFamilyBlitContext::resolveCounters(NVXCounterSampleBuffer* samples, NVXRange range, NVXBuffer* destination,
                                              uint64_t destinationOffset) {
    if (hasEnded(__func__)) return;
    switchToLegacy();
    if (!samples || !destination || range.length == 0) return;
    // A resolve reads only the buffer's samples and writes only inside the destination.
    const uint64_t sampleSize = samples->sampleSize();
    if (!resolveFits(range, samples->sampleCount(), resolveRoom(*destination, destinationOffset), sampleSize)) {
        reportFailure({"zvka_blit_legacy_template", 3602, "resolveCounters"},
                      "Cannot resolve NVXCounter data: out of bounds access");
        return;
    }
    const auto* own = dynamic_cast<const ZVKNVXCounterSampleBuffer*>(samples);
    if (!own || !own->buffer()) return;
    ZVKBuffer& source = *own->buffer();

    LegacyBlitContext& blits = legacy();
    BlitCounterSamplingContextGen1& sampling = blits.counterSampling();
    const auto first = static_cast<uint32_t>(range.location);
    const auto end = static_cast<uint32_t>(range.location + range.length);
    const auto readsStartSample = [&] {
        const uint32_t start = sampling.startIndex;
        return start != CounterSamplingContextGen1::kNoSample && sampling.sampleBuffer.get() == &source &&
               start >= first && start < end;
    };
    // The command that takes the start sample must end before the copy reads it. A pending command that is skipped
    // hands the sample on, and with none pending the copy's own command would take it: a command of its own takes it
    // then, or a fresh one after a refusal. Should none of them run, the copy's command must not take it either.
    if (readsStartSample()) {
        blits.endPreviousBlitCommand(false);
        if (!common().commandBuffer.skipRender())
            blits.encodeBarrierCommandUntil(false, [&] { return !readsStartSample(); });
        if (readsStartSample()) {
            sampling.startIndex = CounterSamplingContextGen1::kNoSample;
            if (!common().commandBuffer.skipRender())
                reportFailure(ZVK_HERE, "Could not take the start counter sample before its resolve");
        }
        blits.beginComputePass();
    }
    blits.resolvingCounters = true;
    blits.copyBufferToBuffer(*destination, destinationOffset, source, range.location * sampleSize,
                             range.length * sampleSize);
    blits.resolvingCounters = false;
}

void ZVKW9XFamilyBlitContext::filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t) {
    if (hasEnded(__func__)) return;
    switchToLegacy();
    common().firstCountedBatch = firstBatch;
    common().lastCountedBatch = lastBatch;
}

bool ZVKW9XFamilyBlitContext::commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) {
    if (hasEnded(__func__)) return false;
    switchToLegacy();
    return common().userDrawTokenIndex(minimum, maximum);
}

#include "command/zvka_counter_sampling.h"

#include "support/zvks_failure.h"

namespace ZVK {

EncoderCounterSampling::EncoderCounterSampling(const NVXPassSampleBufferAttachments& attachments) {
    for (const NVXPassSampleBufferAttachment& attachment : attachments) {
        if (attachment.sampleBuffer) ZVK_TODO("validating an attachment's indices and taking its buffer");
    }
}

}  // namespace ZVK

// What the passes other than render passes begin with, and the counter samples of every pass.
#pragma once

#include <array>

#include <nuvra/object.h>
#include <nuvra/types.h>

class NVXCounterSampleBuffer;

// As a sample index: take no sample at this point.
inline constexpr uint64_t kNVXCounterDontSample = ~uint64_t{0};
inline constexpr size_t kNVXMaxSampleBufferAttachments = 4;

struct NVXPassSampleBufferAttachment {
    Ref<NVXCounterSampleBuffer> sampleBuffer;
    uint64_t startOfEncoderSampleIndex = kNVXCounterDontSample;
    uint64_t endOfEncoderSampleIndex = kNVXCounterDontSample;
};
using NVXPassSampleBufferAttachments = std::array<NVXPassSampleBufferAttachment, kNVXMaxSampleBufferAttachments>;

struct NVXComputePassDescriptor {
    NVXDispatchType dispatchType = NVXDispatchType::Serial;
    uint32_t substreamCount = 0;
    // Whether the pass may continue the hardware command of the compute pass before it.
    bool allowCommandEncoderCoalescing = true;
    bool usedForRaytracingEmulation = false;
    NVXPassSampleBufferAttachments sampleBufferAttachments;
};

struct NVXBlitPassDescriptor {
    NVXPassSampleBufferAttachments sampleBufferAttachments;
};

struct NVXResourceStatePassDescriptor {
    NVXPassSampleBufferAttachments sampleBufferAttachments;
};

struct NVXAccelerationStructurePassDescriptor {
    bool enableSubstreams = false;
    NVXPassSampleBufferAttachments sampleBufferAttachments;

    // The compute pass that runs the builds and takes this pass's samples.
    NVXComputePassDescriptor convertToComputePassDescriptor() const {
        return {.usedForRaytracingEmulation = true, .sampleBufferAttachments = sampleBufferAttachments};
    }
};

#pragma once

#include "hardware/zvka_launch_token.h"
#include "programs/zvka_driver_variant.h"

namespace ZVK {

// A kernel of the blit encoders: a copy or fill, work on a sparse texture's page table, or a fast clear. It takes its
// arguments from a `BlitComputeArgumentTable` and a `BlitComputeDriverTable`.
class BlitComputeProgramVariant final : public DriverProgramVariant {
public:
    BlitComputeProgramVariant(W9X::Device&, const ZVCDeserializedReply&);

    const CDMEncoderGen5_2::InstanceToken& instanceToken() const { return _instanceToken; }

    // These two are rounded up to 16 bytes.
    uint32_t localMemoryWords() const { return _localMemoryWords; }
    uint32_t staticThreadgroupBytes() const { return _staticThreadgroupBytes; }
    uint32_t imageBlockSampleBytes() const { return _imageBlockSampleBytes; }

private:
    CDMEncoderGen5_2::InstanceToken _instanceToken;
    uint32_t _localMemoryWords;
    uint32_t _staticThreadgroupBytes;
    uint32_t _imageBlockSampleBytes;
};

}  // namespace ZVK

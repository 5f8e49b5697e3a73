// The compute encoders of profilers, which tell them which program each dispatch ran.
#pragma once

#include "encoders/common/zvka_program_sampling.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "encoders/compute/zvka_compute_encoder4.h"

// Classic: every dispatch writes a record into the caller's ring, and grids are never cut into bands, so that one
// record stands for one launch. While its command buffer captures program addresses, each dispatch also runs a copy
// of its program of its own.
class ZVKW9XFamilySampledComputeContext final : public ZVKW9XFamilyComputeContext, public NVXProgramAddressTableSource {
public:
    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, const ZVK::EncoderComputeServiceConfigA&,
                               NVXProgramInfoBuffer);
    // For a coalesced encoder: the ring begins again; the identifier and the dispatch count go on.
    void reInitWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, NVXProgramInfoBuffer) override;
    ZVK::ComputeEncoderClass encoderClass() const override { return ZVK::ComputeEncoderClass::Sampled; }

    void dispatchThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerThreadgroup) override;
    void dispatchThreads(NVXSize threadsPerGrid, NVXSize threadsPerThreadgroup) override;
    void dispatchThreadgroupsWithIndirectBuffer(NVXBuffer*, uint64_t offset, NVXSize threadsPerThreadgroup) override;
    void dispatchThreadsWithIndirectBuffer(NVXBuffer*, uint64_t offset) override;
    // Runs the commands without a record.
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange range) override;
    using ZVKW9XFamilyComputeContext::executeCommandsInBuffer;

    _NVXProgramAddressTable endEncodingAndRetrieveProgramAddressTable() override;

private:
    template <class Enqueue>
    void dispatchAndRecord(Enqueue&&, const ZVK::IndirectArguments* indirect = nullptr);

    ZVK::ProgramInfoRing _ring;
    uint32_t _dispatchCount = 0;
};

// Fourth generation: it writes no records, and always captures program addresses.
class ZVKW9XFamilySampledComputeContext_nvxnext final : public ZVKW9XFamilyComputeContext_nvxnext,
                                                        public NVXProgramAddressTableSource {
public:
    _NVXProgramAddressTable endEncodingAndRetrieveProgramAddressTable() override;
};

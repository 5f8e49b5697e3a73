// Copies and resets of indirect command ranges on the compute-shader back end: one uber blit dispatch of one thread
// per command, which works on the indirect command buffers' backing buffers.
#include <algorithm>
#include <cstring>

#include "compiler/zvka_driver_keys.h"
#include "device/core/zvka_device.h"
#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/compute/zvka_compute_context.h"
#include "kervo/resource.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"

namespace ZVK {
namespace {

// The source slot stays unbound when there is no source buffer.
constexpr uint32_t kDestinationSlot = 0, kSourceSlot = 1, kConstantsSlot = 2;

struct ICBBlitConstants {
    uint32_t destinationIndex, sourceIndex;
    uint32_t holdsComputeCommands;
    uint32_t operation;
};
// The struct is copied to the GPU byte for byte, so it has to stay four 32-bit words without
// padding. This checks the size but not the order of the fields.
static_assert(sizeof(ICBBlitConstants) == 16);

}  // namespace

void BlitContext::blitICBCommon(NVXResource& destination, uint32_t destinationIndex, NVXResource* source,
                                uint32_t sourceIndex, uint32_t count, ICBOperation operation,
                                bool holdsComputeCommands) {
    // An empty range has no threadgroup to size.
    if (count == 0) return;
    ContextCommon& common = _compute.common;
    const ComputePipeline& pipeline = common.device.driverPipelines().findOrCreateUberBlitPipeline(
        UberBlitProgramKey(UberBlitKind::IndirectCommands));
    // Aligned as buffer-bounds checking asks.
    const DataBuffer constants = _compute.allocateDataBuffer(sizeof(ICBBlitConstants));
    // Leaves before any binding or pipeline has changed, so the encoder's state is as it was.
    if (!constants) return;
    // Without a source its index is sent as 0, whatever the caller passed.
    const ICBBlitConstants values{destinationIndex, source ? sourceIndex : 0, holdsComputeCommands ? 1u : 0u,
                                  static_cast<uint32_t>(operation)};
    std::memcpy(constants.cpuAddress, &values, sizeof values);

    // Binds the backing buffer from its start. The first command is chosen by the indices in the
    // constants, not by an offset here.
    const auto bindBacking = [&](uint32_t slot, NVXResource& buffer) {
        DataBuffer binding;
        binding.gpuAddress = buffer.kervoResource()._res.gpuAddress;
        binding.resource = &buffer.kervoResource();
        _compute.bindings.setBytes(slot, binding);
        common.addToAPIList(&buffer);
    };
    bindBacking(kDestinationSlot, destination);
    if (source) bindBacking(kSourceSlot, *source);
    _compute.bindings.setBytes(kConstantsSlot, constants);

    // Remembered because the blit replaces the encoder's current pipeline; it is put back at the
    // end if there was one.
    const ComputePipeline* const previous = _compute.pipeline();
    _compute.setPipelineCommon(&pipeline);
    // One thread per command, in groups as large as the pipeline allows: with a limit of 512, 10
    // commands make one group of 10, and 1000 are split into groups of up to 512.
    const uint64_t threadgroup = std::min<uint64_t>(count, pipeline.maxTotalThreadsPerThreadgroup());
    _compute.executeKernelThreadsInternal({count, 1, 1}, {threadgroup, 1, 1});
    if (_compute.isConcurrent()) _compute.encodeBarrier();
    if (previous) _compute.setPipelineCommon(previous);
}

}  // namespace ZVK

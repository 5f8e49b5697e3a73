// The dispatch sequence that all compute-shader blits share, and their buffer copies and fills.
#include "encoders/blit/zvka_blit_vsl_dispatch.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "device/core/zvka_device.h"
#include "encoders/compute/zvka_compute_context.h"
#include "kervo/resource.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "resources/zvka_user_argument_table.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// Where the buffer kernels find their operands.
constexpr uint32_t kSourceSlot = 0, kDestinationSlot = 1, kBufferArgumentsSlot = 2;
constexpr uint32_t kWidestUnitLog2 = 4;

uint32_t unitLog2(uint64_t destination, uint64_t source, bool isFill) {
    if (isFill) return kWidestUnitLog2;
    const auto difference = static_cast<uint32_t>(destination) - static_cast<uint32_t>(source);
    return difference == 0 ? kWidestUnitLog2 : std::min<uint32_t>(std::countr_zero(difference), kWidestUnitLog2);
}

}  // namespace

VSLBlitDispatchContext::VSLBlitDispatchContext(ComputeContext& compute, BlitUtil::ResourceOverlappingTracker& tracker)
    : _compute(compute), _tracker(tracker) {}

DataBuffer VSLBlitDispatchContext::allocateArguments(uint64_t length) {
    // Rounded up to the alignment, which is also that of shader buffer-bounds checking.
    return _compute.allocateDataBuffer(length);
}

void VSLBlitDispatchContext::bindBuffer(uint32_t slot, const DataBuffer& data) {
    _compute.bindings.setBytes(slot, data);
}

void VSLBlitDispatchContext::bindBuffer(uint32_t slot, uint64_t address, NVXResource* resource) {
    DataBuffer data;
    data.gpuAddress = address;
    data.resource = resource ? &resource->kervoResource() : nullptr;
    bindBuffer(slot, data);
}

void VSLBlitDispatchContext::dispatch(const ComputePipeline& pipeline, const NVXSize& threads,
                                      const NVXSize& threadgroup) {
    const ComputePipeline* const previous = _compute.pipeline();
    _compute.setPipelineCommon(&pipeline);
    _compute.executeKernelThreadsInternal(threads, threadgroup);
    if (previous) _compute.setPipelineCommon(previous);
}

void VSLBlitDispatchContext::blitCDMBuffer(const BufferBlit& blit) {
    ContextCommon& common = _compute.common;
    const bool isFill = blit.source == nullptr;
    const uint64_t length = blit.length;
    const uint64_t destination = blit.destinationAddress;
    const uint32_t k = unitLog2(destination, blit.sourceAddress, isFill);
    const uint64_t unit = uint64_t{1} << k;
    const uint64_t head = std::min(length, alignUp(destination, unit) - destination);
    const uint64_t count = (length - head) >> k;
    const uint64_t tail = length - head - (count << k);

    const ComputePipeline& pipeline =
        common.device.driverPipelines().findOrCreateUberBlitPipeline(UberBlitProgramKey(UberBlitKind::ToBuffer));

    if (isFill) {
        // The smallest whole number of patterns that covers one unit.
        const uint64_t patternBytes = std::max<uint64_t>(blit.pattern.size(), 1);
        const uint64_t blockBytes = alignUp(unit, patternBytes);
        const DataBuffer block = allocateArguments(blockBytes);
        if (!block) return;
        for (uint64_t at = 0; at < blockBytes && !blit.pattern.empty(); at += patternBytes) {
            std::memcpy(block.cpuAddress + at, blit.pattern.data(), patternBytes);
        }
        bindBuffer(kSourceSlot, block);
    } else {
        bindBuffer(kSourceSlot, blit.sourceAddress, blit.source);
        common.addToAPIList(blit.source);
    }
    common.addToAPIList(&blit.destination);

    if (tracksDependencies) {
        const GPUVirtualAddressRange read{blit.sourceAddress, isFill ? 0 : length}, written{destination, length};
        if (_tracker.checkDependentBlits(read, written, {}, {})) _compute.encodeBarrier();
    }

    const auto patternBytes = static_cast<uint32_t>(blit.pattern.size());
    uint64_t offset = 0;
    const auto piece = [&](uint64_t elements, uint64_t elementBytes) {
        if (elements == 0) return;
        dispatchBufferPiece(pipeline, destination, blit.destination, static_cast<uint32_t>(offset), elements,
                            static_cast<uint32_t>(elementBytes), patternBytes);
        offset += elements * elementBytes;
    };
    piece(head, 1);
    piece(count, unit);
    piece(tail, 1);
}

void VSLBlitDispatchContext::dispatchBufferPiece(const ComputePipeline& pipeline, uint64_t destination,
                                                 NVXResource& destinationResource, uint32_t offset, uint64_t elements,
                                                 uint32_t elementBytes, uint32_t patternBytes) {
    const DataBuffer block = allocateArguments(sizeof(UberBlitBufferArguments));
    if (!block) return;
    UberBlitBufferArguments arguments{};
    arguments.sourceOffset = offset;
    arguments.destinationOffset = offset;
    arguments.elementBytes = elementBytes;
    arguments.patternBytes = patternBytes;
    arguments.sourceIsBuffer = 1;
    std::memcpy(block.cpuAddress, &arguments, sizeof arguments);
    bindBuffer(kDestinationSlot, destination, &destinationResource);
    bindBuffer(kBufferArgumentsSlot, block);
    const uint64_t threadgroup = std::min<uint64_t>(elements, pipeline.maxTotalThreadsPerThreadgroup());
    dispatch(pipeline, {elements, 1, 1}, {threadgroup, 1, 1});
}

void VSLBlitDispatchContext::blitCDMBufferToTexture(const BufferToTextureBlit&) {
    ZVK_TODO("VSLBlitDispatchContext::blitCDMBufferToTexture");
}

void VSLBlitDispatchContext::blitCDMTextureToBuffer(const TextureToBufferBlit&) {
    ZVK_TODO("VSLBlitDispatchContext::blitCDMTextureToBuffer");
}

void VSLBlitDispatchContext::blitCDMTextureToTexture(const TextureToTextureBlit&) {
    ZVK_TODO("VSLBlitDispatchContext::blitCDMTextureToTexture");
}

void VSLBlitDispatchContext::blitCDMSparseMiptail(const MiptailSide&, const MiptailSide&) {
    ZVK_TODO("VSLBlitDispatchContext::blitCDMSparseMiptail");
}

}  // namespace ZVK

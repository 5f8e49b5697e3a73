#include "indirect/zvka_render_indirect_execution.h"

#include <cstddef>
#include <tuple>

#include "command/zvka_data_buffer_allocator.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_vertex_stream_words.h"

namespace ZVK {
namespace {

using namespace VDMEncoderGen4;

const RenderPipeline& getVDMPatchUpVariant(W9X::Device& device, DriverPipelines::Generation generation) {
    return device.driverPipelines().vertexPipeline(DriverVertexFunction::IndirectPatchUp, generation);
}

const RenderPipeline& getRangeExecutionVariant(W9X::Device& device, DriverPipelines::Generation generation) {
    return device.driverPipelines().vertexPipeline(DriverVertexFunction::IndirectRange, generation);
}

void endSideStream(DataBufferAllocator& allocator, Pool stream, uint32_t barrier, uint64_t next) {
    // Where the pool cannot grow its tail reserve holds both words, since nothing follows them.
    std::ignore = allocator.reserveVDMTokenSpace(stream, sizeof barrier + sizeof(WordPair));
    allocator.write(stream, barrier);
    allocator.write(stream, link(next));
}

}  // namespace

RenderIndirectExecutionContextGen4::RenderIndirectExecutionContextGen4(W9X::Device& device,
                                                                       DataBufferAllocator& allocator,
                                                                       DriverPipelines::Generation generation)
    : execute_indirect_pipeline(getVDMPatchUpVariant(device, generation)),
      range_execution_pipeline(getRangeExecutionVariant(device, generation)),
      _allocator(allocator),
      _barrierWord(Barrier::word(device.constants().hasMultipleNonCoherentL2s) | Barrier::kInSideStream(true)) {}

void RenderIndirectExecutionContextGen4::completeRangeDraw() const {
    if (rangeDraw) storeUnaligned(rangeDraw + offsetof(DirectDrawRecord, vertexCount), rangeRecordCount);
}

void RenderIndirectExecutionContextGen4::patchVDMControlStreamAndReset(uint8_t* placeholder, uint64_t returnAddress,
                                                                       uint32_t& barrierCount) {
    storeUnaligned(placeholder, link(rangeStreamStart ? rangeStreamStart : patchStreamStart));
    if (rangeStreamStart) {
        endSideStream(_allocator, Pool::IndirectRenderRangeStream, _barrierWord, patchStreamStart);
        ++barrierCount;
    }
    endSideStream(_allocator, Pool::IndirectRenderPatchStream, _barrierWord | Barrier::kEndsPatching(true),
                  returnAddress);
    ++barrierCount;
    completeRangeDraw();

    rangeStreamStart = patchStreamStart = rangeRecordArray = 0;
    rangeRecordCount = 0;
    rangeDraw = nullptr;
}

}  // namespace ZVK

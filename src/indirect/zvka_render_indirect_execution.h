// The side streams through which a render encoder prepares indirect commands on the GPU.
#pragma once

#include <cstdint>

#include "pipelines/zvka_driver_pipelines.h"

namespace ZVK {

class DataBufferAllocator;
class RenderPipeline;
namespace W9X {
class Device;
}

// Part of a render encoder's context. Executions add the driver's draws to a patch stream and, for ranges that lie in
// GPU memory, to a range stream. Both run once, at a placeholder in the encoder's own stream, the range stream first.
class RenderIndirectExecutionContextGen4 {
public:
    // The device's first one of each API generation compiles that generation's two programs.
    RenderIndirectExecutionContextGen4(W9X::Device&, DataBufferAllocator&, DriverPipelines::Generation);

    bool hasOpenSideStreams() const { return patchStreamStart != 0; }

    // Tells the open range-execution draw, if there is one, how many records it has.
    void completeRangeDraw() const;
    // Links the open side streams in at the placeholder, ends each with a barrier, and forgets them.
    void patchVDMControlStreamAndReset(uint8_t* placeholder, uint64_t returnAddress, uint32_t& barrierCount);

    const RenderPipeline& execute_indirect_pipeline;  // rewrites the commands' words
    const RenderPipeline& range_execution_pipeline;

    // GPU addresses; 0 while the stream is not open.
    uint64_t rangeStreamStart = 0, patchStreamStart = 0;
    // The open range-execution draw: its `DirectDrawRecord`, and the range records that it reads.
    uint8_t* rangeDraw = nullptr;
    uint64_t rangeRecordArray = 0;
    uint32_t rangeRecordCount = 0;

private:
    DataBufferAllocator& _allocator;
    const uint32_t _barrierWord;
};

}  // namespace ZVK

// Maps and unmaps the pages of sparse textures.
#pragma once

#include <cstdint>

#include <nuvra/command_encoder.h>
#include <nuvra/command_queue.h>
#include <nuvra/types.h>

class NVXBuffer;
class NVXFence;
class NVXHeap;
class NVXTexture;

// Regions and origins count the texture's sparse tiles. A level from the first in the mip tail on stands for the
// whole tail.
class NVXResourceStateCommandEncoder : public NVXCommandEncoder {
public:
    virtual void updateFence(NVXFence*) = 0;
    virtual void waitForFence(NVXFence*) = 0;
    virtual void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) = 0;

    // Pages come from the texture's sparse heap, and go back to it.
    virtual void updateTextureMapping(NVXTexture*, NVXSparseMappingMode, NVXRegion, uint64_t mipLevel,
                                      uint64_t slice) = 0;
    virtual void updateTextureMappings(NVXTexture*, NVXSparseMappingMode, const NVXRegion* regions,
                                       const uint64_t* mipLevels, const uint64_t* slices, uint64_t numRegions) = 0;
    // For a placement sparse texture: the pages of a map lie in `heap` from `rangeOffset` pages on.
    virtual void updateTextureMapping(NVXTexture*, NVXSparseMappingMode, NVXRegion, uint64_t mipLevel, uint64_t slice,
                                      NVXHeap* heap, uint64_t rangeOffset) = 0;
    // The region, level and slice are read by the GPU from the buffer when the work runs.
    virtual void updateTextureMapping(NVXTexture*, NVXSparseMappingMode, NVXBuffer* indirectBuffer,
                                      uint64_t indirectBufferOffset) = 0;
    // The source's pages become the destination's.
    virtual void moveTextureMappingsFromTexture(NVXTexture* sourceTexture, uint64_t sourceSlice, uint64_t sourceLevel,
                                                NVXOrigin sourceOrigin, NVXSize sourceSize, NVXTexture* toTexture,
                                                uint64_t destinationSlice, uint64_t destinationLevel,
                                                NVXOrigin destinationOrigin) = 0;
};

// The classic resource-state encoder: it edits the page tables of sparse textures through a sparse-capable blit
// dispatch context, and commits its work when it ends, never later. The command buffer creates it; the application
// owns it.
#pragma once

#include <memory>
#include <string_view>

#include "device/core/zvka_pooled_allocator.h"
#include "encoders/blit/zvka_blit_sparse_context.h"
#include "encoders/common/zvka_context_common.h"
#include "kervo/command_encoder.h"

class ZVKW9XFamilyCommandBuffer;

class ZVKW9XFamilyResourceStateContext final : public KervoNuvraResourceStateCommandEncoder {
public:
    ~ZVKW9XFamilyResourceStateContext() override;

    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, const NVXResourceStatePassDescriptor* = nullptr);
    void endEncoding() override;

    void updateFence(NVXFence*) override;
    void waitForFence(NVXFence*) override;
    void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) override;

    void updateTextureMapping(NVXTexture*, NVXSparseMappingMode, NVXRegion, uint64_t mipLevel, uint64_t slice) override;
    void updateTextureMappings(NVXTexture*, NVXSparseMappingMode, const NVXRegion* regions, const uint64_t* mipLevels,
                               const uint64_t* slices, uint64_t numRegions) override;
    void updateTextureMapping(NVXTexture*, NVXSparseMappingMode, NVXRegion, uint64_t mipLevel, uint64_t slice,
                              NVXHeap* heap, uint64_t rangeOffset) override;
    void updateTextureMapping(NVXTexture*, NVXSparseMappingMode, NVXBuffer* indirectBuffer,
                              uint64_t indirectBufferOffset) override;
    void moveTextureMappingsFromTexture(NVXTexture* sourceTexture, uint64_t sourceSlice, uint64_t sourceLevel,
                                        NVXOrigin sourceOrigin, NVXSize sourceSize, NVXTexture* toTexture,
                                        uint64_t destinationSlice, uint64_t destinationLevel,
                                        NVXOrigin destinationOrigin) override;

private:
    // Once ended it has no block: what the application still asks of it is reported under that call and ignored.
    bool hasEnded(std::string_view call, unsigned line = __builtin_LINE()) const;

    // The encoder's common state, and the blit dispatch context that borrows it.
    struct Impl {
        Impl(ZVKW9XFamilyCommandBuffer&, const NVXLabeledObject* encoder, uint64_t traceID,
             const NVXResourceStatePassDescriptor*);

        const ZVK::DataBufferConfigs configs;
        ZVK::ContextCommon common;
        ZVK::W9X::BlitDispatchContext blits;
    };

    // A zero-filled allocation of its own.
    ZVK::OwnBlockPtr<Impl> _impl;  // null once the encoder has ended
};

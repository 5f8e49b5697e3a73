// The texture that applications hold, and the roads by which it comes to its memory.
#pragma once

#include "device/core/zvka_resource_info.h"
#include "kervo/texture.h"
#include "resources/zvka_texture_core.h"

// Every road builds the core, lets the framework find the memory, binds the addresses and finishes. After a failure
// the object can only be released. The device's deferred setup must have run before the texture is used.
class ZVKW9XFamilyTexture final : public KervoNuvraTexture {
public:
    ~ZVKW9XFamilyTexture() override;

    // `initialise` is given the new texture, and answers whether its road succeeded.
    template <class Initialise>
    static Ref<ZVKW9XFamilyTexture> make(Initialise&& initialise) {
        const auto texture = makeRef<ZVKW9XFamilyTexture>();
        return initialise(*texture) ? texture : nullptr;
    }

    const ZVK::Texture& impl() const { return _impl; }
    static const ZVK::Texture& implOf(const NVXTexture& texture) {
        return static_cast<const ZVKW9XFamilyTexture&>(texture)._impl;
    }

    // Fresh memory: a part of a shared buffer when it is less than a page, or else an allocation of its own.
    bool initWithDevice(KervoNuvraDevice&, const NVXTextureDescriptor&, bool isSuballocDisabled);

    // Pages that are mapped later. The page size is in bytes.
    bool initWithDeviceSparse(KervoNuvraDevice&, const NVXTextureDescriptor&, uint32_t sparsePageSize);
    bool initWithSparseHeap(ZVK::SparseTextureHeap&, const NVXTextureDescriptor&, uint32_t sparsePageSize);

    // In an automatic heap, and in a placement heap.
    bool initWithHeap(KervoNuvraHeap&, const NVXTextureDescriptor&);
    bool initWithHeap(KervoNuvraHeap&, const NVXTextureDescriptor&, uint64_t offset);

    // Memory that exists already.
    bool initWithBuffer(KervoNuvraBuffer&, const NVXTextureDescriptor&, uint64_t offset, uint64_t bytesPerRow);
    bool initWithDeviceBytes(KervoNuvraDevice&, void* bytes, uint64_t length, const NVXTextureDescriptor&,
                             NVXDeallocator);
    // One plane and slice of a surface, in the surface's layout.
    bool initWithDeviceSarvel(KervoNuvraDevice&, const NVXTextureDescriptor&, Sarvel&, uint64_t plane, uint64_t slice);
    // A whole surface, in the driver's layout. The descriptor is given the compression type that it was shared with.
    bool initWithSharedTextureHandle(Sarvel&, KervoNuvraDevice&, NVXTextureDescriptor&, NVXTextureCompressionType);

    // Views.
    bool initWithTexture(ZVKW9XFamilyTexture& parent, const ZVK::TextureViewRequest&);
    bool initWithCompressedTexture(ZVKW9XFamilyTexture& parent, NVXPixelFormat, NVXTextureType, uint64_t level,
                                   uint64_t slice);

    Ref<NVXTexture> newTextureViewWithPixelFormat(NVXPixelFormat, uint64_t resourceIndex = 0) override;
    Ref<NVXTexture> newTextureViewWithPixelFormat(NVXPixelFormat, NVXTextureType, NVXRange levels, NVXRange slices,
                                                  uint64_t resourceIndex = 0) override;
    Ref<NVXTexture> newTextureViewWithPixelFormat(NVXPixelFormat, NVXTextureType, NVXRange levels, NVXRange slices,
                                                  NVXTextureSwizzleChannels, uint64_t resourceIndex = 0) override;
    Ref<NVXTexture> newTextureViewWithDescriptor(const NVXTextureViewDescriptor&) override;
    Ref<NVXTexture> newCompressedTextureViewWithPixelFormat(NVXPixelFormat, NVXTextureType, uint64_t level,
                                                            uint64_t slice) override;

    // Queries.
    NVXResource& backingResource() override;
    NVXHeap* heap() const override;
    uint64_t resourceIndex() const override { return _impl.textureID(); }
    NVXWriteAccessPattern writeAccessPattern() const override;
    NVXColorSpaceConversion colorSpaceConversionMatrix() const override;
    NVXTextureCompressionFootprint compressionFootprint() const override;
    uint64_t compressionFeedback() const override { return rawValue(_impl.compressionFeedback()); }
    bool isSparse() const override { return _impl.isSparse(); }
    NVXTextureSparseTier sparseTextureTier() const override { return NVXTextureSparseTier{rawValue(_impl.sparseTier)}; }
    NVXSparseSurfaceDefaultValue sparseSurfaceDefaultValue() const override { return _impl.sparseSurfaceDefaultValue; }
    uint64_t firstMipmapInTail() const override { return _impl.firstMipInTail(true); }
    uint64_t tailSize() const override { return _impl.tailSize(true, false); }

    uint64_t getAlignment() const { return _impl.getBaseAlignment(); }
    uint64_t getCPUSizeBytes() const { return _impl.totalSizeView1; }
    uint64_t getGPUSizeBytes() const { return _impl.totalSize; }
    uint64_t getGPUMetadataSizeBytes() const;
    uint64_t getGPUResidencySizeBytes() const { return _impl.residencyTexture ? _impl.residencyTexture->totalSize : 0; }
    uint64_t getBytesPerRow() const { return _impl.getStride(ZVK::AddressingView::Memory); }

    // CPU access.
    void getBytes(void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, const NVXRegion&, uint64_t level,
                  uint64_t slice) const override;
    void replaceRegion(const NVXRegion&, uint64_t level, uint64_t slice, const void* bytes, uint64_t bytesPerRow,
                       uint64_t bytesPerImage) override;
    void generateMipmapLevel(uint64_t level, uint64_t slice) override { _impl.generateMipmapLevel(level, slice); }

    void emitResourceInfoTraceEvent() override;

private:
    // What a road knows of the memory beyond the descriptor.
    struct Backing {
        Sarvel* sarvel = nullptr;
        uint32_t plane = 0, slice = 0;
        bool isCompressedSarvel = false;
        KervoNuvraBuffer* buffer = nullptr;
        uint64_t bytesPerRow = 0;
        bool allowNPOT = false;  // the kernel can leave out pages that the texture never touches
        uint32_t sparsePageSize = 0;
        bool isHeapBacked = false;
    };

    bool initImplWithDevice(KervoNuvraDevice&, const NVXTextureDescriptor&, const Backing&);
    ZVK::ZVKNewTextureDataStruc initNewTextureData() const;

    // Finding memory.
    bool initWithFreshMemory(KervoNuvraDevice&, const NVXTextureDescriptor&, KervoSubResource* suballocation);
    bool initWithResidencyMap(KervoNuvraDevice&, const NVXTextureDescriptor&);
    bool initWithPageTable(KervoNuvraDevice&, const NVXTextureDescriptor&);
    bool initWithImplHeap(KervoNuvraHeap&, const NVXTextureDescriptor&, std::optional<uint64_t> offset);
    bool validateBufferTextureWithSize(uint64_t size) const;

    // Finishing. All return true, so that a road can end in them.
    bool bindAndFinish(bool shouldInitMetadata);
    bool finalizeTextureCreation();
    bool publishResourceRecord();

    Ref<NVXTexture> newView(const ZVK::TextureViewRequest&);

    std::array<uint64_t, 4> traceValues() const;
    void emitTextureResourceInfoSignpost(const char* action) const;

    ZVK::Texture _impl;
    bool _hasCPUMapping = false;
    // The framework lists a texture as soon as it has memory, so a tool can ask for it in the middle of a road.
    std::atomic<bool> _isComplete{false};
};

// There is one GPU family, so the generic texture and the family's are one class.
using ZVKTexture = ZVKW9XFamilyTexture;

namespace ZVK {
// The bytes of `buffer` that a texture over it may use: its whole allocation, except that a placement-sparse buffer
// keeps its residency bytes behind its length.
uint64_t usableTextureBytes(const KervoNuvraBuffer& buffer);
// The sparse page size of a texture over `buffer`; 0 when a code names no page size and the buffer is not sparse.
uint32_t sparsePageBytesOf(const KervoNuvraBuffer& buffer);
}  // namespace ZVK

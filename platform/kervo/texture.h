#pragma once

#include <nuvra/buffer.h>
#include <nuvra/texture.h>

#include "kervo/resource.h"

class KervoNuvraBuffer;

// The parts of a placement-sparse texture, in address order. Only the first is mapped by the application.
struct KervoSparseTextureSizes {
    uint64_t dataBytes = 0;
    NVXSparsePageSize pageSize = NVXSparsePageSize::Size16;  // in which the kernel maps
    uint64_t metadataBytes = 0;
    uint64_t residencyBytes = 0;  // starts on a page of the descriptor's size
};

// The base of the driver's textures. It keeps the shape and the memory; the layout is the driver's.
class KervoNuvraTexture : public KervoResourceObject<NVXTexture> {
public:
    // A memoryless texture gets no allocation.
    bool initWithDevice(KervoNuvraDevice&, const NVXTextureDescriptor&, uint64_t sysMemSize, const KervoResourceArgs&);
    bool initWithDevice(KervoNuvraDevice&, const NVXTextureDescriptor&, const KervoSparseTextureSizes&,
                        const KervoResourceArgs&);
    // The addresses are those of the plane's first slice, and the record's size is what lies from there on.
    bool initWithDevice(KervoNuvraDevice&, const NVXTextureDescriptor&, Sarvel&, uint64_t plane,
                        const KervoResourceArgs&);
    bool initWithDevice(KervoNuvraDevice&, const NVXTextureDescriptor&, void* sysMemPointer, uint64_t sysMemLength,
                        const KervoResourceArgs&, NVXDeallocator);
    // `range` comes from the device's `allocBufferSubDataWithLength`.
    bool initWithPrimaryBuffer(KervoSubResource& range, const NVXTextureDescriptor&);
    // A memoryless texture has no range.
    bool initWithHeap(KervoNuvraHeap&, KervoSubResource* range, const NVXTextureDescriptor&);
    bool initWithBuffer(KervoNuvraBuffer&, const NVXTextureDescriptor&, uint64_t offset, uint64_t bytesPerRow);

    // Views have their parent's addresses. They are refused levels or slices that the parent lacks.
    bool initWithTexture(KervoNuvraTexture& parent, NVXPixelFormat, NVXTextureType, NVXRange levels, NVXRange slices);
    bool initWithTexture(KervoNuvraTexture& parent, NVXPixelFormat, NVXTextureType, NVXRange levels, NVXRange slices,
                         NVXTextureSwizzleChannels);
    bool initWithCompressedTexture(KervoNuvraTexture& parent, NVXPixelFormat, NVXTextureType, uint64_t level,
                                   uint64_t slice);

    NVXTextureType textureType() const override { return _textureType; }
    NVXPixelFormat pixelFormat() const override { return _pixelFormat; }
    uint64_t width() const override { return _width; }
    uint64_t height() const override { return _height; }
    uint64_t depth() const override { return _depth; }
    uint64_t mipmapLevelCount() const override { return _mipmapLevelCount; }
    uint64_t sampleCount() const override { return _sampleCount; }
    uint64_t arrayLength() const override { return _arrayLength; }
    NVXTextureUsage usage() const override { return _usage; }
    NVXTexture* parentTexture() const override { return _parentTexture; }
    NVXBuffer* buffer() const override;
    uint64_t bufferOffset() const override { return _bufferOffset; }
    uint64_t bufferBytesPerRow() const override { return _bufferBytesPerRow; }

    // Only the driver knows the layout, and all that follows from it.
    uint64_t resourceIndex() const override { return 0; }
    NVXWriteAccessPattern writeAccessPattern() const override { return {}; }
    NVXColorSpaceConversion colorSpaceConversionMatrix() const override { return {}; }
    NVXTextureCompressionFootprint compressionFootprint() const override { return {}; }
    uint64_t compressionFeedback() const override { return 0; }
    bool isSparse() const override { return false; }
    NVXTextureSparseTier sparseTextureTier() const override { return {}; }
    NVXSparseSurfaceDefaultValue sparseSurfaceDefaultValue() const override { return {}; }
    uint64_t firstMipmapInTail() const override { return 0; }
    uint64_t tailSize() const override { return 0; }
    void getBytes(void*, uint64_t, uint64_t, const NVXRegion&, uint64_t, uint64_t) const override {}
    void replaceRegion(const NVXRegion&, uint64_t, uint64_t, const void*, uint64_t, uint64_t) override {}
    bool canGenerateMipmapLevels() const override { return false; }
    void generateMipmapLevel(uint64_t, uint64_t) override {}
    Ref<NVXTexture> newTextureViewWithPixelFormat(NVXPixelFormat, uint64_t) override { return {}; }
    Ref<NVXTexture> newTextureViewWithPixelFormat(NVXPixelFormat, NVXTextureType, NVXRange, NVXRange,
                                                  uint64_t) override {
        return {};
    }
    Ref<NVXTexture> newTextureViewWithPixelFormat(NVXPixelFormat, NVXTextureType, NVXRange, NVXRange,
                                                  NVXTextureSwizzleChannels, uint64_t) override {
        return {};
    }
    Ref<NVXTexture> newTextureViewWithDescriptor(const NVXTextureViewDescriptor&) override { return {}; }
    Ref<NVXTexture> newCompressedTextureViewWithPixelFormat(NVXPixelFormat, NVXTextureType, uint64_t,
                                                            uint64_t) override {
        return {};
    }

    uint64_t numFaces() const { return _numFaces; }
    bool isCompressed() const { return _isCompressed; }
    NVXTextureSwizzleChannels swizzle() const { return _swizzle; }
    NVXSparsePageSize placementSparsePageSize() const { return _placementSparsePageSize; }
    uint64_t protectionOptions() const { return _protectionOptions; }
    uint64_t parentRelativeLevel() const { return _parentRelativeLevel; }
    uint64_t parentRelativeSlice() const { return _parentRelativeSlice; }
    Sarvel* sarvel() const { return _res.info.sarvel; }
    uint64_t sarvelPlane() const { return _sarvelPlane; }

protected:
    NVXTextureType _textureType = NVXTextureType::Type2D;
    NVXPixelFormat _pixelFormat{};
    uint64_t _width = 0, _height = 0, _depth = 0;
    uint64_t _mipmapLevelCount = 0, _sampleCount = 0, _arrayLength = 0, _numFaces = 0;
    bool _isCompressed = false;
    KervoNuvraTexture* _parentTexture = nullptr;  // kept alive, like the buffer
    KervoNuvraBuffer* _buffer = nullptr;
    uint64_t _bufferOffset = 0, _bufferBytesPerRow = 0;

private:
    void takeShape(const NVXTextureDescriptor&);

    NVXTextureUsage _usage = NVXTextureUsage::Unknown;
    NVXTextureSwizzleChannels _swizzle;
    NVXSparsePageSize _placementSparsePageSize = NVXSparsePageSize::None;
    uint64_t _protectionOptions = 0;
    uint64_t _parentRelativeLevel = 0, _parentRelativeSlice = 0;
    uint64_t _sarvelPlane = 0;
};

// The base of the driver's texture layouts.
class KervoNuvraTextureLayout : public NVXTextureLayout, public KervoDeviceChild {
public:
    // Refuses a descriptor that is not valid.
    bool initWithDevice(KervoNuvraDevice&, const NVXTextureDescriptor&);

    const NVXTextureDescriptor& descriptor() const { return _descriptor; }

private:
    NVXTextureDescriptor _descriptor;
};

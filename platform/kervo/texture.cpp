#include "kervo/texture.h"

#include <nuvra/sarvel.h>

#include <algorithm>

#include "kernel/allocation.h"
#include "kervo/buffer.h"
#include "kervo/device.h"

namespace {

uint64_t faceCount(NVXTextureType type) {
    return type == NVXTextureType::TypeCube || type == NVXTextureType::TypeCubeArray ? 6 : 1;
}

bool liesWithin(NVXRange range, uint64_t count) {
    return range.length != 0 && range.location < count && range.length <= count - range.location;
}

}  // namespace

void KervoNuvraTexture::takeShape(const NVXTextureDescriptor& descriptor) {
    _textureType = descriptor.textureType;
    _pixelFormat = descriptor.pixelFormat;
    _width = descriptor.width;
    _height = descriptor.height;
    _depth = descriptor.depth;
    _mipmapLevelCount = descriptor.mipmapLevelCount;
    _sampleCount = descriptor.sampleCount;
    _arrayLength = descriptor.arrayLength;
    _numFaces = faceCount(_textureType);
    _usage = descriptor.usage;
    _swizzle = descriptor.swizzle;
    _placementSparsePageSize = descriptor.placementSparsePageSize;
    _protectionOptions = descriptor.protectionOptions;
}

bool KervoNuvraTexture::initWithDevice(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor,
                                       uint64_t sysMemSize, const KervoResourceArgs& args) {
    takeShape(descriptor);
    if (descriptor.storageMode() == NVXStorageMode::Memoryless) {
        attachWithoutMemory(device, descriptor.resourceOptions);
        return true;
    }
    return allocate(device, descriptor.resourceOptions, {.size = hxRoundUp(sysMemSize, kHxPageSize)}, args);
}

bool KervoNuvraTexture::initWithDevice(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor,
                                       const KervoSparseTextureSizes& sizes, const KervoResourceArgs& args) {
    takeShape(descriptor);
    const uint64_t pageBytes = std::max(sparsePageBytes(_placementSparsePageSize), sparsePageBytes(sizes.pageSize));
    const uint64_t residencyOffset = hxRoundUp(sizes.dataBytes + sizes.metadataBytes, pageBytes);
    if (!allocateSparse(device, descriptor.resourceOptions, {.alignment = pageBytes}, sizes.dataBytes,
                        residencyOffset - sizes.dataBytes + sizes.residencyBytes, args)) {
        return false;
    }
    if (sizes.metadataBytes != 0) _res.metadataAddress = _res.info.allocation->bytesFrom(sizes.dataBytes).data();
    return true;
}

bool KervoNuvraTexture::initWithDevice(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor, Sarvel& sarvel,
                                       uint64_t plane, const KervoResourceArgs& args) {
    if (plane >= SarvelGetPlaneCount(&sarvel)) return false;
    takeShape(descriptor);
    _sarvelPlane = plane;
    if (!allocateOverSarvel(device, descriptor.resourceOptions, sarvel, 0, args)) return false;
    const uint64_t planeOffset = SarvelGetBaseAddressOfPlane(&sarvel, plane) - SarvelGetBaseAddress(&sarvel);
    advanceAddresses(planeOffset);
    _res.info.resourceSize -= planeOffset;
    return true;
}

bool KervoNuvraTexture::initWithDevice(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor,
                                       void* sysMemPointer, uint64_t sysMemLength, const KervoResourceArgs& args,
                                       NVXDeallocator deallocator) {
    takeShape(descriptor);
    return allocateOverClientMemory(device, descriptor.resourceOptions,
                                    {.size = sysMemLength, .clientMemory = static_cast<uint8_t*>(sysMemPointer)},
                                    std::move(deallocator), sysMemLength, args);
}

bool KervoNuvraTexture::initWithPrimaryBuffer(KervoSubResource& range, const NVXTextureDescriptor& descriptor) {
    takeShape(descriptor);
    occupy(*range.backing.kervoDevice(), descriptor.resourceOptions, range);
    return true;
}

bool KervoNuvraTexture::initWithHeap(KervoNuvraHeap& heap, KervoSubResource* range,
                                     const NVXTextureDescriptor& descriptor) {
    if (!range && descriptor.storageMode() != NVXStorageMode::Memoryless) return false;
    takeShape(descriptor);
    occupyHeap(heap, descriptor.resourceOptions, range);
    return true;
}

bool KervoNuvraTexture::initWithBuffer(KervoNuvraBuffer& buffer, const NVXTextureDescriptor& descriptor,
                                       uint64_t offset, uint64_t bytesPerRow) {
    if (offset >= buffer.allocatedSize()) return false;
    takeShape(descriptor);
    _buffer = &buffer;
    _bufferOffset = offset;
    _bufferBytesPerRow = bytesPerRow;
    alias(buffer, offset);
    return true;
}

bool KervoNuvraTexture::initWithTexture(KervoNuvraTexture& parent, NVXPixelFormat pixelFormat, NVXTextureType type,
                                        NVXRange levels, NVXRange slices) {
    return initWithTexture(parent, pixelFormat, type, levels, slices, parent._swizzle);
}

bool KervoNuvraTexture::initWithTexture(KervoNuvraTexture& parent, NVXPixelFormat pixelFormat, NVXTextureType type,
                                        NVXRange levels, NVXRange slices, NVXTextureSwizzleChannels swizzle) {
    if (!liesWithin(levels, parent._mipmapLevelCount) || !liesWithin(slices, parent._arrayLength * parent._numFaces) ||
        slices.length % faceCount(type) != 0) {
        return false;
    }
    const auto atFirstLevel = [&](uint64_t size) { return std::max<uint64_t>(size >> levels.location, 1); };
    takeShape({.textureType = type,
               .pixelFormat = pixelFormat,
               .width = atFirstLevel(parent._width),
               .height = atFirstLevel(parent._height),
               .depth = atFirstLevel(parent._depth),
               .mipmapLevelCount = levels.length,
               .sampleCount = parent._sampleCount,
               .arrayLength = slices.length / faceCount(type),
               .usage = parent._usage,
               .swizzle = swizzle,
               .placementSparsePageSize = parent._placementSparsePageSize,
               .protectionOptions = parent._protectionOptions});
    _parentTexture = &parent;
    _parentRelativeLevel = levels.location;
    _parentRelativeSlice = slices.location;
    _buffer = parent._buffer;
    _bufferOffset = parent._bufferOffset;
    _bufferBytesPerRow = parent._bufferBytesPerRow;
    _sarvelPlane = parent._sarvelPlane;
    alias(parent);
    return true;
}

bool KervoNuvraTexture::initWithCompressedTexture(KervoNuvraTexture& parent, NVXPixelFormat pixelFormat,
                                                  NVXTextureType type, uint64_t level, uint64_t slice) {
    return initWithTexture(parent, pixelFormat, type, {level, 1}, {slice, 1});
}

NVXBuffer* KervoNuvraTexture::buffer() const { return _buffer; }

bool KervoNuvraTextureLayout::initWithDevice(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor) {
    if (!descriptor.validateWithDevice(&device)) return false;
    attachToDevice(device);
    _descriptor = descriptor;
    return true;
}

/*
 * Lays a texture out from its descriptor alone, then converts between linear bytes and texture
 * memory that the caller owns. Initialisation builds one core and keeps it. Each later call that
 * copies or initialises first points that core at the memory it was given, so the binding is state
 * the calls share. The finalising step needs no binding: it writes the watermark behind the data.
 */
#include "resources/zvka_texture_layout_object.h"

#include <cstring>

#include "device/core/zvka_device.h"
#include "kervo/device.h"

using namespace ZVK;

Texture ZVK::layOutTexture(const NVXTextureDescriptor& descriptor, bool isHeapOrBufferBacked) {
    TextureParameters parameters = TextureParameters::fromDescriptor(descriptor);
    parameters.placementSparse = false;
    parameters.allowSparseNPOT = !isHeapOrBufferBacked;
    parameters.heapOrBufferBacked = isHeapOrBufferBacked;
    return Texture(nullptr, parameters);
}

bool ZVKTextureLayout::initWithDevice(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor,
                                      bool isHeapOrBufferBacked) {
    if (!KervoNuvraTextureLayout::initWithDevice(device, descriptor)) return false;
    _impl = layOutTexture(descriptor, isHeapOrBufferBacked);
    _impl.device = &Device::of(device);  // compressed copies need its queue
    return _impl.valid;
}

NVXSize ZVKTextureLayout::copyGranularity() const {
    const BlockDimensions unit =
        _impl.compressionMetadata ? _impl.getMacroblockDimensions() : _impl.format->blockDimensions();
    return {unit.width, unit.height, 1};
}

const Texture& ZVKTextureLayout::over(const void* textureMemory) {
    // The binding lasts until the next call replaces it, so calls on one object must not overlap.
    // The const is cast away because reads and writes bind through the same pointer.
    _impl.bindMemory(static_cast<uint8_t*>(const_cast<void*>(textureMemory)), 0);
    return _impl;
}

void ZVKTextureLayout::initializeTextureMemory(void* textureMemory) { over(textureMemory).initializeMetadata(); }

void ZVKTextureLayout::copyFromLinearBytes(const void* linearBytes, NVXLinearPlacement linear, void* textureMemory,
                                           uint64_t slice, uint64_t level, const NVXRegion& region) {
    over(textureMemory)
        .writeRegion({region, slice, level, linear.bytesPerRow, linear.bytesPerImage},
                     static_cast<const uint8_t*>(linearBytes) + linear.offset);
}

void ZVKTextureLayout::copyFromTextureMemory(const void* textureMemory, uint64_t slice, uint64_t level,
                                             const NVXRegion& region, void* linearBytes, NVXLinearPlacement linear) {
    over(textureMemory)
        .readRegion({region, slice, level, linear.bytesPerRow, linear.bytesPerImage},
                    static_cast<uint8_t*>(linearBytes) + linear.offset);
}

void ZVKTextureLayout::finalizeTextureMemory(void* textureMemory) {
    // The watermark starts where the data ends, so the caller's memory must hold all of size(),
    // which counts both.
    std::memcpy(static_cast<uint8_t*>(textureMemory) + _impl.totalSizeView1, kLayoutWatermark.data(),
                kLayoutWatermark.size());
}

// The device's texture factories, and what it answers about textures that do not exist yet.
#include <nuvra/sarvel.h>
#include <nuvra/value.h>

#include "device/zvka_device_template.h"
#include "resources/zvka_texture.h"
#include "resources/zvka_texture_layout_object.h"
#include "resources/zvka_texture_page_tiles.h"
#include "resources/zvka_texture_view_pool.h"
#include "runtime/failure.h"

using namespace ZVK;

namespace {

// Among a surface's creation properties, it says that the surface holds a whole texture in the driver's layout.
constexpr char kZVKCompressionMode[] = "kZVKCompressionMode";

// Gives the compression mode stored on the surface, or nullopt if it has no creation properties.
// The surface overload of newTextureWithDescriptor chooses its initialiser by whether a value is
// present.
std::optional<int64_t> sharedCompressionMode(const Sarvel& surface) {
    const NVXDictionary* properties = SarvelGetCreationProperties(&surface);
    return properties ? properties->get(kZVKCompressionMode).asInteger() : std::nullopt;
}

}  // namespace

Ref<NVXTexture> ZVKW9XFamilyDevice::newTextureWithDescriptor(const NVXTextureDescriptor& descriptor) {
    setupDeferred();
    return ZVKTexture::make([&](ZVKTexture& texture) {
        // Sparse placement is decided first, because that path needs the descriptor's page size in
        // bytes. The setting that disables suborders of driver allocation is passed on only for
        // ordinary textures.
        if (descriptor.isPlacementSparse()) {
            return texture.initWithDeviceSparse(*this, descriptor, sparsePageBytes(descriptor.placementSparsePageSize));
        }
        return texture.initWithDevice(*this, descriptor, core().settings().disableDriverSuballocation);
    });
}

Ref<NVXTexture> ZVKW9XFamilyDevice::newTextureWithDescriptor(NVXTextureDescriptor& descriptor, Sarvel* surface,
                                                             uint64_t plane, uint64_t slice) {
    setupDeferred();
    // A null surface yields a null texture, and the check must come before the lambda, which
    // dereferences the pointer.
    if (!surface) return nullptr;
    return ZVKTexture::make([&](ZVKTexture& texture) {
        // The test is for presence, not value: a stored mode of 0 still takes this path. The whole
        // surface then holds one texture, so plane and slice are not used.
        if (const auto mode = sharedCompressionMode(*surface)) {
            return texture.initWithSharedTextureHandle(*surface, *this, descriptor,
                                                       static_cast<NVXTextureCompressionType>(*mode));
        }
        // Without a stored mode the surface is ordinary image memory, and plane and slice pick the
        // part of it that the texture covers.
        return texture.initWithDeviceSarvel(*this, descriptor, *surface, plane, slice);
    });
}

Ref<NVXTexture> ZVKW9XFamilyDevice::newTextureWithBytesNoCopy(void* bytes, uint64_t length,
                                                              const NVXTextureDescriptor& descriptor,
                                                              NVXDeallocator deallocator) {
    setupDeferred();
    // Outside internal builds the call acts as if the method did not exist: it reports an
    // unrecognized selector and returns null before any texture is made.
    if (!core().settings().isInternalBuild) {
        NVXReportFailure("newTextureWithBytesNoCopy:length:descriptor:deallocator:", __LINE__, "unrecognized selector");
        return nullptr;
    }
    return ZVKTexture::make([&](ZVKTexture& texture) {
        // The lambda captures by reference, so this moves from the method's own parameter. The
        // initialiser can therefore run only once per call.
        return texture.initWithDeviceBytes(*this, bytes, length, descriptor, std::move(deallocator));
    });
}

Ref<NVXTextureLayout> ZVKW9XFamilyDevice::newTextureLayoutWithDescriptor(const NVXTextureDescriptor& descriptor,
                                                                         bool isHeapOrBufferBacked) {
    // The layout object describes a texture without creating one; null means that its initialiser
    // turned the descriptor down.
    const auto layout = makeRef<ZVKTextureLayout>();
    return layout->initWithDevice(*this, descriptor, isHeapOrBufferBacked) ? layout : nullptr;
}

Ref<NVXTextureViewPool> ZVKW9XFamilyDevice::newTextureViewPoolWithDescriptor(
    const NVXTextureViewPoolDescriptor& descriptor, Ref<NVXError>* error) {
    setupDeferred();
    const auto pool = makeRef<ZVKW9XFamilyTextureViewPool>();
    return pool->initWithDevice(*this, descriptor, error) ? pool : nullptr;
}

Ref<NVXDictionary> ZVKW9XFamilyDevice::copySarvelSharedTextureProperties(const NVXTextureDescriptor& descriptor) {
    // The layout is built as neither heap nor buffer backed, since the surface holds the texture.
    // If it cannot be built, the allocation size is given as 0. The mode goes under the key that
    // sharedCompressionMode reads back, which is how a surface made with these properties reaches
    // the shared-texture path.
    const Ref<NVXTextureLayout> layout = newTextureLayoutWithDescriptor(descriptor, false);
    return makeRef<NVXDictionary>(NVXDictionary::Entries{{kSarvelAllocSize, layout ? layout->size() : 0},
                                                         {kZVKCompressionMode, rawValue(descriptor.compressionType)}});
}

NVXSizeAndAlign ZVKW9XFamilyDevice::heapTextureSizeAndAlignWithDescriptor(
    const NVXTextureDescriptor& descriptor) const {
    // A descriptor that fails validation and a layout that comes out invalid both give an empty
    // result, not an error.
    if (!descriptor.validateWithDevice(this)) return {};
    const Texture texture = layOutTexture(descriptor, true);
    if (!texture.valid) return {};
    return {texture.totalSizeView1, texture.getBaseAlignment()};
}

NVXSize ZVKW9XFamilyDevice::tileSizeWithSparsePageSize(NVXSparsePageSize pageSize, NVXTextureType,
                                                       NVXPixelFormat pixelFormat, uint64_t sampleCount) const {
    const TextureFormat& format = *W9X::TextureFormatTable::chooseTextureFormat(pixelFormat);
    // Samples count as extra bytes per element: 4 bytes at 4 samples are looked up as 16, so more
    // samples can mean a smaller tile.
    const TileShape tile = sparseTileShape(sparsePageBytes(pageSize), format.bytesPerElement * sampleCount);
    const BlockDimensions block = format.blockDimensions();
    // The tile shape counts elements, and a block-compressed element covers several texels. With
    // 4x4 blocks, a tile of 128 by 128 elements is 512 by 512 texels. Depth is 1 whatever the
    // texture type, which is ignored.
    return {block.width * tile.width(), block.height * tile.height(), 1};
}

uint64_t ZVKW9XFamilyDevice::minimumTextureBufferAlignmentForPixelFormat(NVXPixelFormat format) const {
    // A texture over a buffer is linear, so both queries share one answer.
    return minimumLinearTextureAlignmentForPixelFormat(format);
}

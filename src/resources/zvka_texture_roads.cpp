// The roads by which a texture object comes to its memory.
#include <nuvra/sarvel.h>

#include <cstring>

#include "base/settings.h"
#include "device/core/zvka_device.h"
#include "kernel/page.h"
#include "kervo/buffer.h"
#include "kervo/device.h"
#include "kervo/heap.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "resources/zvka_texture.h"
#include "resources/zvka_texture_layout_object.h"
#include "resources/zvka_texture_telemetry.h"

using namespace ZVK;

namespace {

// Applies to page tables that share a buffer; one with an allocation of its own does not use it.
constexpr uint64_t kPageTableAlignment = 1024;

// That of the widest texture buffer. No size overflows below it.
constexpr uint64_t kMaxBytesPerRow = uint64_t{1} << 32;

// Works on a copy, so the caller's descriptor keeps its options. Used where the CPU fills in the
// first contents of a sparse texture's own memory.
NVXTextureDescriptor initializedByCPU(NVXTextureDescriptor descriptor) {
    descriptor.resourceOptions |= NVXResourceOptions::CPUInitialized;
    return descriptor;
}

// Empty for the types that this family cannot read.
std::optional<bool> isPlaneCompressed(Sarvel& surface, uint64_t plane) {
    // The empty result is distinct from `false`: an uncompressed plane is usable, an unknown type
    // makes the caller refuse the surface.
    switch (SarvelGetCompressionTypeOfPlane(&surface, plane)) {
        case SarvelCompressionType::None: return false;
        case SarvelCompressionType::Tiles:
        case SarvelCompressionType::Interchange:
        case SarvelCompressionType::InterchangeLossy: return true;
        default: return std::nullopt;
    }
}

// In the strided orders the texture takes its size from the surface, so its pixels have to be checked against that.
// Its slices are the surface's: a surface of one slice places every slice of an array or cube at the same address.
bool surfacePlaneCovers(const Texture& texture) {
    Sarvel* surface = texture.surface;
    const uint32_t plane = texture.surfacePlane;
    // All planes of the format have to exist on the surface, counted from the plane that was asked
    // for.
    if (plane + texture.format->planeCount > SarvelGetPlaneCount(surface)) return false;
    // An array of two slices on a surface of one slice is refused here.
    if (!rangeFits(texture.surfaceSlice, texture.getNumSlices(), SarvelGetSliceCount(surface))) return false;
    if (texture.isLinear()) return texture.height <= SarvelGetHeightOfPlane(surface, plane);

    // The surface counts in tiles: with tiles 32 wide, 31 of them cover 992 texels, too few for a
    // width of 1000.
    const BlockDimensions tile = surfaceTileSize(surface, plane);
    return texture.width <= SarvelGetWidthInCompressedTilesOfPlane(surface, plane) * tile.width &&
           texture.height <= SarvelGetHeightInCompressedTilesOfPlane(surface, plane) * tile.height;
}

// Where the GPU addresses a texture and where its bytes lie in memory, which page tiles make differ. Over a surface
// both have to meet what the surface keeps.
constexpr AddressingView kBothViews[] = {AddressingView::GPU, AddressingView::Memory};

// From the first image of a plane.
uint64_t imageOffset(const Texture& texture, AddressingView view, uint32_t slice, uint32_t depthSlice, uint32_t plane) {
    // Taking away the plane's first image leaves the distance within the plane, whatever planes
    // lie before it. The depth slice counts for 3D textures only.
    return texture.getImageOffset(view, slice, 0, plane) - texture.getImageOffset(view, 0, 0, plane) +
           (texture.is3D() ? depthSlice * texture.depthSliceStep(view, plane) : 0);
}

// The GPU's own orders step from slice to slice by the texture's own layer sizes, which no word of its state can
// change. So each slice of an array or cube in them must already lie where the surface keeps that slice, and its
// headers where the surface keeps that slice's headers; on a surface of one slice, a second slice of a compressed
// texture would lie on the surface's headers. A plain array on a surface of one slice has the rest of its plane.
bool slicesLieWhereTheSurfaceKeepsThem(const Texture& texture) {
    Sarvel* surface = texture.surface;
    const uint32_t slices = texture.getNumSlices(), first = texture.surfaceSlice;
    const uint64_t surfaceSlices = SarvelGetSliceCount(surface);
    // One slice has nothing to step to, and a plain array on a surface of one slice is left to
    // `imagesStayInTheirSurfacePlane`. A compressed array on such a surface goes on and fails the
    // next test, as two slices do not fit in one.
    if (slices < 2 || (surfaceSlices < 2 && !texture.hasCompressedLevels())) return true;
    if (!rangeFits(first, slices, surfaceSlices)) return false;

    // `region` is one of the surface's address functions, for data or for headers. The step is
    // counted from the texture's first slice, not from the surface's slice 0.
    const auto surfaceStep = [&](auto region, uint32_t slice, uint32_t plane) {
        return uint64_t(region(surface, first + slice, plane) - region(surface, first, plane));
    };
    for (uint32_t plane = 0; plane < texture.format->planeCount; ++plane) {
        const uint32_t surfacePlane = texture.surfacePlane + plane;
        // Starts at 1, since the first slice is zero bytes from itself.
        for (uint32_t slice = 1; slice < slices; ++slice) {
            const uint64_t step =
                surfaceStep(SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane, slice, surfacePlane);
            // Both views have to agree with the surface, so a layout that page tiles shift in only
            // one of them is refused.
            for (const AddressingView view : kBothViews) {
                if (imageOffset(texture, view, slice, 0, plane) != step) return false;
            }
            if (!texture.hasCompressedLevels()) continue;
            // The memory is bound only after this check, so what counts is the difference between
            // two header addresses and not the addresses themselves.
            const Texture& headers = texture.compressionMetadata->metadataPlanes[plane];
            if (headers.getGPUVirtualAddress(slice) - headers.getGPUVirtualAddress(0) !=
                surfaceStep(SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane, slice, surfacePlane)) {
                return false;
            }
        }
    }
    return true;
}

// The GPU's own orders place a texture's planes, its depth slices and levels, and on a surface of one slice its later
// layers too, after its first image by its own sizes, however the surface spaced them. So each plane must begin where
// the surface keeps that plane, and end before the next thing that the surface keeps: the slice's headers, its next
// plane or the next slice. (On a surface of several slices, each later slice is held to its own.)
bool imagesStayInTheirSurfacePlane(const Texture& texture) {
    Sarvel* surface = texture.surface;
    const uint64_t slice = texture.surfaceSlice, surfaceSlices = SarvelGetSliceCount(surface);
    const uint64_t surfacePlanes = SarvelGetPlaneCount(surface);
    // Null for a slice or plane that the surface does not have. The surface is not asked about
    // indices out of range, and the last plane or slice simply has no neighbour.
    const auto data = [&](uint64_t ofSlice, uint64_t ofPlane) {
        return ofSlice < surfaceSlices && ofPlane < surfacePlanes
                   ? SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(surface, ofSlice, ofPlane)
                   : nullptr;
    };
    // Where the texture's first plane begins; the starts of all its planes are measured from here.
    const uint8_t* first = data(slice, texture.surfacePlane);
    // On a surface of one slice the last layer decides how far the texture reaches: 6 layers end
    // after layer 5. With more slices, only the first is measured here.
    const uint32_t lastSlice = surfaceSlices < 2 ? texture.getNumSlices() - 1 : 0;
    const uint32_t lastDepthSlice = texture.is3D() ? texture.depth - 1 : 0;
    for (uint32_t plane = 0; plane < texture.format->planeCount; ++plane) {
        const uint64_t surfacePlane = texture.surfacePlane + plane;
        const uint8_t* start = data(slice, surfacePlane);
        // Offsets need both addresses, so a plane without data on the surface refuses the texture.
        if (!first || !start) return false;

        // Which of these comes next in memory is up to the surface, so all three are compared.
        // Those that do not exist are null.
        const uint8_t* next[] = {
            SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(surface, slice, surfacePlane),
            data(slice, surfacePlane + 1),
            data(slice + 1, surfacePlane),
        };
        for (const AddressingView view : kBothViews) {
            // The plane has to begin exactly where the surface begins it. Being inside the right
            // region is not enough, as the GPU finds it by the texture's own offset.
            if (texture.getImageOffset(view, 0, 0, plane) != uint64_t(start - first)) return false;
            // The offset of the last image plus the end of its mip chain, which is the offset of
            // the level after the last. With 3 layers 64 KiB apart and chains of 60 KiB that makes
            // 2 * 64 + 60 = 188 KiB.
            const uint64_t bytes = imageOffset(texture, view, lastSlice, lastDepthSlice, plane) +
                                   texture.getLevelOffset(view, texture.mipChainLength, plane);
            for (const uint8_t* region : next) {
                // Regions that are missing, or that do not lie behind the plane's start, set no
                // limit. Ending exactly where the next region starts is allowed.
                if (region && region > start && bytes > uint64_t(region - start)) return false;
            }
        }
    }
    return true;
}

// First the bytes have to lie inside the surface's allocation, then the layout has to match. In
// the strided orders the surface dictates the spacing, so comparing sizes is enough; in the others
// the texture's own spacing is compared with the surface's.
bool fitsSurface(const Texture& texture, const uint8_t* data, const uint8_t* headers) {
    // Measures a part's whole size from its own start, so the same test serves the pixels and the
    // headers.
    const auto fits = [surface = texture.surface](const uint8_t* start, const Texture& part) {
        return rangeFits(start - SarvelGetBaseAddress(surface), part.totalSizeView1, SarvelGetAllocSize(surface));
    };
    return fits(data, texture) && (!headers || fits(headers, texture.compressionMetadata->metadataPlanes[0])) &&
           (texture.isStrided() ? surfacePlaneCovers(texture)
                                : imagesStayInTheirSurfacePlane(texture) && slicesLieWhereTheSurfaceKeepsThem(texture));
}

}  // namespace

// Codes outside the known range give 0, which the texture parameters read as not sparse.
uint32_t ZVK::sparsePageBytesOf(const KervoNuvraBuffer& buffer) {
    const NVXSparsePageSize code = buffer.placementSparsePageSize();
    return code >= NVXSparsePageSize::Size16 && code <= NVXSparsePageSize::Size256 ? sparsePageBytes(code) : 0;
}

// An ordinary buffer may have been allocated larger than its length, and a texture may use that
// rest: a length of 10000 in an allocation of 16384 offers 16384 bytes. A sparse buffer offers its
// length only.
uint64_t ZVK::usableTextureBytes(const KervoNuvraBuffer& buffer) {
    if (sparsePageBytesOf(buffer) != 0) return buffer.length();
    return std::max(buffer.length(), buffer.allocatedSize());
}

// Fresh memory

bool ZVKW9XFamilyTexture::initWithDevice(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor,
                                         bool isSuballocDisabled) {
    // The layout comes first, because the size and the alignment asked for below follow from it.
    if (!initImplWithDevice(device, descriptor, {.allowNPOT = true})) return false;

    Ref<KervoSubResource> range;
    // Only a texture smaller than a page shares a buffer with others. Memoryless textures have
    // nothing to place, and page-tiled or protected ones get an allocation of their own.
    if (!isSuballocDisabled && !_impl.isMemoryless() && !_impl.sparseNPOT && descriptor.protectionOptions == 0 &&
        getCPUSizeBytes() < kHxPageSize) {
        // This may come back empty. The texture then gets its own allocation in
        // `initWithFreshMemory`.
        range = device.allocBufferSubDataWithLength(getCPUSizeBytes(), suballocationOptions(descriptor.resourceOptions),
                                                    getAlignment());
    }
    // `_hasCPUMapping` is read after the memory has been set up, which the `&&` guarantees.
    // Without a mapping the metadata is not initialised from here.
    return initWithFreshMemory(device, descriptor, range.get()) && bindAndFinish(_hasCPUMapping);
}

// A null suballocation asks for an allocation of the texture's own.
bool ZVKW9XFamilyTexture::initWithFreshMemory(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor,
                                              KervoSubResource* suballocation) {
    if (suballocation) return initWithPrimaryBuffer(*suballocation, descriptor);
    return KervoNuvraTexture::initWithDevice(device, descriptor, getCPUSizeBytes(), initNewTextureData());
}

// The common end of most roads. It reads the addresses in `_res`, so the framework's part has to
// be initialised before. Callers pass false where the memory may already hold contents that fresh
// metadata would invalidate.
bool ZVKW9XFamilyTexture::bindAndFinish(bool shouldInitMetadata) {
    if (_impl.isMemoryless()) {
        // There is no memory to point at, so the CPU address is null and the GPU address a fixed
        // one.
        _impl.bindMemory(nullptr, kMemorylessGPUAddress);
    } else {
        _impl.bindMemory(_res.mappedCPUAddress, _res.mappedGPUAddress, _res.metadataAddress);
    }
    // Comes after binding, since until then the core has no memory in which to set the metadata
    // up.
    if (shouldInitMetadata) _impl.initializeMetadata();
    return finalizeTextureCreation();
}

// Sparse textures

bool ZVKW9XFamilyTexture::initWithDeviceSparse(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor,
                                               uint32_t sparsePageSize) {
    // The core settles the tier while it is initialised, so the tier can be read only after this
    // call.
    if (!initImplWithDevice(device, descriptor, {.sparsePageSize = sparsePageSize})) return false;
    switch (_impl.sparseTier) {
        // Either way the texture's own memory is new, and its metadata is always initialised.
        case SparseTier::ResidencyMap: return initWithResidencyMap(device, descriptor) && bindAndFinish(true);
        case SparseTier::PageTable: return initWithPageTable(device, descriptor) && bindAndFinish(true);
        default: return false;
    }
}

bool ZVKW9XFamilyTexture::initWithSparseHeap(SparseTextureHeap& heap, const NVXTextureDescriptor& descriptor,
                                             uint32_t sparsePageSize) {
    // The heap is recorded only once the texture is complete, so a failed one does not refer to
    // it.
    if (!initWithDeviceSparse(*heap.kervoDevice(), descriptor, sparsePageSize)) return false;
    _impl.sparseHeap = &heap;
    return true;
}

bool ZVKW9XFamilyTexture::initWithResidencyMap(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor) {
    // The GPU size includes the metadata, which is requested separately and so has to come off the
    // data: 1024 KiB with 16 KiB of metadata leaves 1008 KiB. The residency map is a third part.
    const KervoSparseTextureSizes sizes{.dataBytes = getGPUSizeBytes() - getGPUMetadataSizeBytes(),
                                        .pageSize = NVXSparsePageSize::Size16,
                                        .metadataBytes = getGPUMetadataSizeBytes(),
                                        .residencyBytes = getGPUResidencySizeBytes()};
    // This road takes placement sparse descriptors only; others are refused before any memory is
    // requested.
    return descriptor.isPlacementSparse() &&
           KervoNuvraTexture::initWithDevice(device, initializedByCPU(descriptor), sizes, initNewTextureData());
}

bool ZVKW9XFamilyTexture::initWithPageTable(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor) {
    const NVXTextureDescriptor mapped = initializedByCPU(descriptor);
    Ref<KervoSubResource> range;
    // In this tier the texture's CPU size is that of its table, which may be small enough to share
    // a buffer.
    if (getCPUSizeBytes() < kHxPageSize) {
        range = device.allocBufferSubDataWithLength(getCPUSizeBytes(), mapped.resourceOptions, kPageTableAlignment);
    }
    // A shared range has already been requested with the changed options, so the plain descriptor
    // will do. An allocation of its own still needs them. The table has to be cleared either way,
    // as its entries would otherwise be read as mappings.
    if (!initWithFreshMemory(device, range ? descriptor : mapped, range.get())) return false;
    // No page is mapped yet.
    if (_res.mappedCPUAddress) std::memset(_res.mappedCPUAddress, 0, getCPUSizeBytes());
    return true;
}

// Heaps

bool ZVKW9XFamilyTexture::initWithHeap(KervoNuvraHeap& heap, const NVXTextureDescriptor& descriptor) {
    // In an automatic heap the heap picks the place, so no offset is passed on. Any other type of
    // heap is refused.
    return heap.type() == NVXHeapType::Automatic && initWithImplHeap(heap, descriptor, std::nullopt);
}

bool ZVKW9XFamilyTexture::initWithHeap(KervoNuvraHeap& heap, const NVXTextureDescriptor& descriptor, uint64_t offset) {
    // A placement heap needs the caller's offset, and an automatic one has no use for it; the two
    // overloads keep them apart.
    return heap.type() == NVXHeapType::Placement && initWithImplHeap(heap, descriptor, offset);
}

// Textures in a heap may alias, so the metadata is left as it is.
bool ZVKW9XFamilyTexture::initWithImplHeap(KervoNuvraHeap& heap, const NVXTextureDescriptor& descriptor,
                                           std::optional<uint64_t> offset) {
    if (!initImplWithDevice(*heap.kervoDevice(), descriptor, {.isHeapBacked = true})) return false;

    Ref<KervoSubResource> range;
    // A memoryless texture takes no range and goes on with an empty one. For all others an empty
    // range means that the heap could not serve the request.
    if (!_impl.isMemoryless()) {
        const NVXResourceOptions options = descriptor.resourceOptions;
        range = offset ? heap.newSubResourceAtOffset(*offset, getCPUSizeBytes(), getAlignment(), options)
                       : heap.newSubResourceWithLength(getCPUSizeBytes(), getAlignment(), options);
        if (!range) return false;
    }
    return KervoNuvraTexture::initWithHeap(heap, range.get(), descriptor) && bindAndFinish(false);
}

// Memory that exists already

bool ZVKW9XFamilyTexture::initWithBuffer(KervoNuvraBuffer& buffer, const NVXTextureDescriptor& descriptor,
                                         uint64_t offset, uint64_t bytesPerRow) {
    // The page sizes have to be equal, also when neither is sparse: the buffer's mapping decides
    // where the texture's pages can lie. The limit on the pitch comes before any size is computed
    // from it.
    if (descriptor.placementSparsePageSize != buffer.placementSparsePageSize() || bytesPerRow > kMaxBytesPerRow) {
        return false;
    }
    const Backing backing{.buffer = &buffer, .bytesPerRow = bytesPerRow, .sparsePageSize = sparsePageBytesOf(buffer)};
    const uint64_t usableSize = usableTextureBytes(buffer);
    // The order matters: the texture's size is known only after the core is initialised, and the
    // range has to be checked before the framework ties the texture to the buffer. With 16384
    // usable bytes and an offset of 4096, up to 12288 bytes fit.
    if (!initImplWithDevice(*buffer.kervoDevice(), descriptor, backing) ||
        !rangeFits(offset, getCPUSizeBytes(), usableSize) ||
        !KervoNuvraTexture::initWithBuffer(buffer, descriptor, offset, bytesPerRow)) {
        return false;
    }
    Sarvel* surface = buffer.sarvel();
    // The surface's address is that of its plane, so the offset is added here. The framework's
    // mapped address is taken as it stands.
    _impl.bindBufferMemory(buffer, offset,
                           surface ? SarvelGetBaseAddressOfPlane(surface, 0) + offset : _res.mappedCPUAddress);
    _impl.initializeMetadata();
    // The watermark has to lie within what remains behind the offset, so that remainder is passed
    // and not the whole buffer.
    return finalizeTextureCreation() && validateBufferTextureWithSize(usableSize - offset);
}

bool ZVKW9XFamilyTexture::initWithDeviceBytes(KervoNuvraDevice& device, void* bytes, uint64_t length,
                                              const NVXTextureDescriptor& descriptor, NVXDeallocator deallocator) {
    // The length is compared with the computed size before the deallocator is moved on, so a
    // length that is too short leaves it unused in this call. The metadata is left alone, as the
    // bytes belong to the caller and may hold an image.
    return initImplWithDevice(device, descriptor, {.allowNPOT = true}) && length >= getCPUSizeBytes() &&
           KervoNuvraTexture::initWithDevice(device, descriptor, bytes, length, initNewTextureData(),
                                             std::move(deallocator)) &&
           bindAndFinish(false);
}

bool ZVKW9XFamilyTexture::initWithSharedTextureHandle(Sarvel& surface, KervoNuvraDevice& device,
                                                      NVXTextureDescriptor& descriptor,
                                                      NVXTextureCompressionType compressionMode) {
    // Changes the caller's descriptor, so that the layout computed here and the framework's
    // description name the same compression. The change stays even if the rest fails.
    descriptor.compressionType = compressionMode;
    return initImplWithDevice(device, descriptor, {.allowNPOT = true}) &&
           getCPUSizeBytes() <= SarvelGetAllocSize(&surface) &&
           KervoNuvraTexture::initWithDevice(device, descriptor, surface, 0, initNewTextureData()) &&
           bindAndFinish(false);
}

bool ZVKW9XFamilyTexture::initWithDeviceSarvel(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor,
                                               Sarvel& surface, uint64_t plane, uint64_t slice) {
    // A surface of one slice has no use for the index.
    const uint64_t shownSlice = SarvelGetSliceCount(&surface) > 1 ? slice : 0;
    // Either address can be null. Data is required below; missing headers only leave out the test
    // of where they lie.
    uint8_t* data = SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(&surface, shownSlice, plane);
    uint8_t* headers = SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(&surface, shownSlice, plane);
    const std::optional<bool> isCompressed = isPlaneCompressed(surface, plane);
    // `!isCompressed` asks whether the type is known at all, not whether the plane is compressed.
    if (!data || !isCompressed || SarvelIsTiled(&surface)) return false;

    // The core gets the surface's own pitch and compression, because it has to describe pixels
    // that already exist rather than choose a layout.
    const Backing backing{.sarvel = &surface,
                          .plane = low32(plane),
                          .slice = low32(shownSlice),
                          .isCompressedSarvel = *isCompressed,
                          .bytesPerRow = SarvelGetBytesPerRowOfPlane(&surface, plane),
                          .allowNPOT = true};
    // `fitsSurface` needs the finished layout, and it has to agree before the framework's object
    // is set up over the surface.
    if (!initImplWithDevice(device, descriptor, backing) || !fitsSurface(_impl, data, headers) ||
        !KervoNuvraTexture::initWithDevice(device, descriptor, surface, plane, initNewTextureData())) {
        return false;
    }
    // The framework maps the plane from its start, while `data` already points at the slice. So
    // only the GPU address needs the offset, and the size left for validation shrinks by it: with
    // 6 MiB allocated and a slice 2 MiB in, 4 MiB remain.
    const uint64_t sliceOffset = data - SarvelGetBaseAddressOfPlane(&surface, plane);
    _impl.bindMemory(data, _res.mappedGPUAddress + sliceOffset, headers);
    return finalizeTextureCreation() && validateBufferTextureWithSize(allocatedSize() - sliceOffset);
}

// A block-compressed texture has no linear form, so the memory must have been filled through a layout object.
bool ZVKW9XFamilyTexture::validateBufferTextureWithSize(uint64_t size) const {
    // Other textures carry no watermark and pass at once.
    if (!_impl.twiddledOnlyBacking) return true;
    // The watermark lies directly behind the texture's bytes, so the memory has to be larger than
    // the texture by the watermark's size.
    if (!rangeFits(getCPUSizeBytes(), kLayoutWatermark.size(), size)) return false;
    // Without a CPU address there is nothing to compare, and the texture is accepted on its size
    // alone.
    return !_impl.cpuAddress ||
           std::memcmp(_impl.cpuAddress + getCPUSizeBytes(), kLayoutWatermark.data(), kLayoutWatermark.size()) == 0;
}

// Views

bool ZVKW9XFamilyTexture::initWithTexture(ZVKW9XFamilyTexture& parent, const TextureViewRequest& request) {
    // The framework checks the ranges, which the core then relies on.
    if (!KervoNuvraTexture::initWithTexture(parent, request.pixelFormat, request.textureType, request.levels,
                                            request.slices, request.swizzle.value_or(parent.swizzle()))) {
        return false;
    }
    // The core decides whether the format and type can be shown over the parent's memory, and
    // reports a refusal through `valid`.
    _impl = parent._impl.makeView(request);
    if (!_impl.valid) return false;
    // Recorded only for views that take over the parent's swizzle, not for those that bring one.
    if (!request.swizzle) recordTextureView(_impl.device->telemetry(), *parent._impl.format, *_impl.format);
    // A view has no memory of its own: it takes the parent's binding, moved to its first slice.
    _impl.bindView(parent._impl, low32(request.slices.location));
    return finalizeTextureCreation();
}

// Shows one level and one slice of a block-compressed parent in another format. Unlike an ordinary
// view, binding can fail here too.
bool ZVKW9XFamilyTexture::initWithCompressedTexture(ZVKW9XFamilyTexture& parent, NVXPixelFormat format,
                                                    NVXTextureType type, uint64_t level, uint64_t slice) {
    if (!KervoNuvraTexture::initWithCompressedTexture(parent, format, type, level, slice)) return false;
    _impl = parent._impl.makeBlockView(format, type, low32(level));
    if (!_impl.valid || !_impl.bindBlockView(parent._impl, low32(level), low32(slice))) return false;
    // The sizes are taken from the core once more, since the framework's fields have to show the
    // view's own extent. This road ends with publishing the record instead of
    // `finalizeTextureCreation`.
    _width = _impl.width;
    _height = _impl.height;
    _depth = 1;
    return publishResourceRecord();
}

// The four forms of ordinary view below differ only in the request that they build; all are made
// here.
Ref<NVXTexture> ZVKW9XFamilyTexture::newView(const TextureViewRequest& request) {
    return make([&](ZVKTexture& view) { return view.initWithTexture(*this, request); });
}

Ref<NVXTexture> ZVKW9XFamilyTexture::newTextureViewWithPixelFormat(NVXPixelFormat format, uint64_t resourceIndex) {
    // Covers everything the parent shows: all its levels, and each face as a slice, so an array of
    // 2 cubes gives 12.
    return newView({format, _textureType, {0, _mipmapLevelCount}, {0, _arrayLength * _numFaces}, resourceIndex});
}

Ref<NVXTexture> ZVKW9XFamilyTexture::newTextureViewWithPixelFormat(NVXPixelFormat format, NVXTextureType type,
                                                                   NVXRange levels, NVXRange slices,
                                                                   uint64_t resourceIndex) {
    // The swizzle stays empty, which makes `initWithTexture` take the parent's.
    return newView({format, type, levels, slices, resourceIndex});
}

Ref<NVXTexture> ZVKW9XFamilyTexture::newTextureViewWithPixelFormat(NVXPixelFormat format, NVXTextureType type,
                                                                   NVXRange levels, NVXRange slices,
                                                                   NVXTextureSwizzleChannels swizzle,
                                                                   uint64_t resourceIndex) {
    // An explicit swizzle is used in place of the parent's, even if the two are equal.
    return newView({format, type, levels, slices, resourceIndex, swizzle});
}

Ref<NVXTexture> ZVKW9XFamilyTexture::newTextureViewWithDescriptor(const NVXTextureViewDescriptor& descriptor) {
    return newView(TextureViewRequest::fromDescriptor(descriptor));
}

Ref<NVXTexture> ZVKW9XFamilyTexture::newCompressedTextureViewWithPixelFormat(NVXPixelFormat format, NVXTextureType type,
                                                                             uint64_t level, uint64_t slice) {
    // Does not go through `newView`, since it names a single level and slice instead of ranges and
    // has no swizzle or reserved index.
    return make([&](ZVKTexture& view) { return view.initWithCompressedTexture(*this, format, type, level, slice); });
}

// Gives a texture core its addresses: those of memory of its own, or as a view those of its parent.
#include <nuvra/buffer.h>

#include <cstring>

#include "hardware/zvka_pixel_format_set.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {

// Memory

void Texture::bindMemory(uint8_t* newCPUAddress, uint64_t newGPUAddress, uint8_t* cpuMetadataAddress) {
    // The headers' distance is measured from the start of the same memory, so they are bound from
    // the new addresses passed in and not from those the core holds.
    bindMetadata(newCPUAddress, newGPUAddress, cpuMetadataAddress);
    // The map starts at the first sparse page boundary behind the texture. For an address of
    // 0x100000, a size of 0x12000 and pages of 0x4000, the end at 0x112000 is rounded up to
    // 0x114000. The CPU gets no address for it.
    if (residencyTexture) residencyTexture->bind(nullptr, roundUp(newGPUAddress + totalSize, requestedSparsePageSize));
    bind(newCPUAddress, newGPUAddress);
}

// Binds a texture that starts `offset` bytes into a buffer. The CPU address already includes that
// offset, while the GPU address is worked out here.
void Texture::bindBufferMemory(const NVXBuffer& buffer, uint64_t offset, uint8_t* newCPUAddress) {
    const uint64_t newGPUAddress = buffer.gpuAddress() + offset;
    if (!residencyTexture) return bindMemory(newCPUAddress, newGPUAddress);

    // The buffer keeps one map for all its pages, behind its length, whatever layout the texture has.
    bindMetadata(newCPUAddress, newGPUAddress, nullptr);
    const uint64_t bufferMap = buffer.gpuAddress() + roundUp(buffer.length(), requestedSparsePageSize);
    // Each page of the buffer has its own entry, so the texture's part begins at the entry of its
    // first page. With pages of 0x10000, an offset of 0x30000 skips three entries. The offset
    // should lie on a page boundary, as the division drops any remainder.
    residencyTexture->bind(nullptr, bufferMap + offset / requestedSparsePageSize * kResidencyBytesPerSparsePage);
    bind(newCPUAddress, newGPUAddress);
}

void Texture::bindMetadata(uint8_t* newCPUAddress, uint64_t newGPUAddress, uint8_t* cpuMetadataAddress) {
    if (!hasCompressedLevels()) return;
    // A caller with separate headers passes their address. Otherwise it follows from the pixels'
    // address, and it stays null when those have none.
    if (!cpuMetadataAddress && newCPUAddress) {
        cpuMetadataAddress = newCPUAddress + getMetadataDistance(AddressingView::Memory);
    }
    // The GPU distance can differ from the one in memory, so each address uses its own.
    compressionMetadata->bind(cpuMetadataAddress, newGPUAddress + getMetadataDistance(AddressingView::GPU));

    // The planes of a page-tiled texture lie closer together in memory than they do for the GPU.
    if (sparseNPOT && format->planeCount == 2 && newCPUAddress) {
        // This replaces the address that the bind above has just given the second plane, so it
        // must come after it.
        compressionMetadata->metadataPlanes[1].cpuAddress =
            newCPUAddress + planeOffsetView1 + getMetadataDistance(AddressingView::Memory, 1);
    }
}

// Fills the headers with their starting value through the CPU, so it has to follow bindMetadata.
// Planes without a CPU address are left untouched.
void Texture::initializeMetadata() const {
    if (!hasCompressedLevels()) return;
    const CompressionMetadataGen2& metadata = *compressionMetadata;
    for (uint32_t plane = 0; plane < metadata.planeCount; ++plane) {
        const Texture& headers = metadata.metadataPlanes[plane];
        const bool isLossy = metadata.footprint != ZVKTextureFootprint::Lossless;
        // The value is narrowed to a byte because memset repeats a single byte over the whole
        // plane.
        const auto value = static_cast<uint8_t>(isLossy ? 0 : metadata.getMetadataUncompressedValue(plane));
        if (headers.cpuAddress) std::memset(headers.cpuAddress, value, headers.totalSizeView1);
    }
}

// Views

TextureViewRequest TextureViewRequest::fromDescriptor(const NVXTextureViewDescriptor& view) {
    // The members are filled by position, so this order must follow their declaration in
    // TextureViewRequest.
    return {view.pixelFormat, view.textureType,       view.levels, view.slices, view.resourceIndex,
            view.swizzle,     view.writeAccessPattern};
}

// Builds the view's core without addresses; bindView supplies them. The first slice of the request
// is not used here and has to be passed to bindView. A refused request yields an empty core.
Texture Texture::makeView(const TextureViewRequest& request) const {
    if (isMemoryless()) return {};
    const bool showsCubes =
        request.textureType == NVXTextureType::TypeCube || request.textureType == NVXTextureType::TypeCubeArray;

    TextureParameters parameters = viewParameters();
    parameters.textureType = request.textureType;
    parameters.pixelFormat = request.pixelFormat;
    // Slices are counted in faces and cube arrays in cubes, so 12 slices make an array of 2.
    parameters.arrayLength = low32(request.slices.length / (showsCubes ? kCubeFaces : 1));
    // Levels in the request count from this texture's first, while the core counts from the whole
    // chain: level 1 of a view that starts at level 2 is level 3.
    parameters.firstLevel = firstLevel + low32(request.levels.location);
    parameters.levelCount = low32(request.levels.length);
    parameters.requestedResourceIndex = request.resourceIndex;
    if (request.swizzle) parameters.swizzle = NVXTextureSwizzleChannelsToKey(*request.swizzle);
    if (request.writeAccessPattern) {
        parameters.compressionSettings.writeAccessPattern = toUnderlying(*request.writeAccessPattern);
    }

    Texture view(device, parameters);
    if (!view.valid || !holdsMemoryOf(view)) return {};
    view.sparseHeap = sparseHeap;
    return view;
}

// A stencil view of a two-plane format shows the second plane, and other views start at the first.
uint32_t Texture::planeShownBy(const Texture& view) const {
    return format->planeCount == 2 && isStencilViewFormat(view.pixelFormat) ? 1 : 0;
}

// A view works out its own layout, which must not reach beyond the one that is there.
bool Texture::holdsMemoryOf(const Texture& view) const {
    // Smaller elements fit and larger ones do not: a 4-byte view of 8-byte elements passes this
    // test, the reverse fails. Blocks may not shrink, since that would give more elements to a
    // row. Headers and a residency map cannot be shown if the parent has none, and bindView relies
    // on that when it dereferences them.
    return view.memoryOrder == memoryOrder && view.elementBytes() <= elementBytes(planeShownBy(view)) &&
           view.blockWidth >= blockWidth && view.blockHeight >= blockHeight &&
           view.format->planeCount <= format->planeCount && (hasCompressedLevels() || !view.hasCompressedLevels()) &&
           (residencyTexture || !view.residencyTexture);
}

void Texture::bindView(const Texture& parent, uint32_t firstSlice) {
    const uint32_t plane = parent.planeShownBy(*this);
    if (hasCompressedLevels()) bindViewMetadata(parent, firstSlice, plane);
    if (residencyTexture) {
        residencyTexture->bind(nullptr, parent.residencyTexture->getGPUVirtualAddress(firstSlice, 0, 0, plane));
    }
    // However few slices the view shows, its second plane lies behind all the slices of the parent's first.
    if (format->planeCount == 2) {
        // If the first plane takes 0x1000 per slice over 4 slices and the second 0x400, then for
        // slice 1 the distance is 0x4400 minus 0x1000, or 0x3400. The view's own layout, knowing
        // fewer slices, would give less.
        const auto planeDistance = [&](AddressingView view) {
            return parent.getImageOffset(view, firstSlice, 0, 1) - parent.getImageOffset(view, firstSlice, 0, 0);
        };
        planeOffset = planeDistance(AddressingView::GPU);
        planeOffsetView1 = planeDistance(AddressingView::Memory);
    }
    // Level 0 is bound even when the view starts further down, because its first level still
    // counts from the start of the parent's chain.
    bind(parent.getCPUPtr(firstSlice, 0, plane), parent.getGPUVirtualAddress(firstSlice, 0, 0, plane));
}

void Texture::bindViewMetadata(const Texture& parent, uint32_t firstSlice, uint32_t plane) {
    CompressionMetadataGen2& metadata = *compressionMetadata;
    for (uint32_t index = 0; index < metadata.planeCount; ++index) {
        // A stencil view has its single header plane at index 0, which is the parent's plane 1, so
        // the two are added.
        const Texture& headers = parent.compressionMetadata->metadataPlanes[plane + index];
        if (!parent.hasSlicedSurface()) {
            metadata.metadataPlanes[index].bind(headers.getCPUPtr(firstSlice),
                                                headers.getGPUVirtualAddress(firstSlice));
            continue;
        }
        // The surface keeps the slice's headers, as far from the first slice's for the CPU as for the GPU.
        const uint64_t offset =
            parent.getMetadataGPUVirtualAddress(firstSlice, 0, 0, plane + index) - headers.gpuAddress;
        metadata.metadataPlanes[index].bind(headers.cpuAddress ? headers.cpuAddress + offset : nullptr,
                                            headers.gpuAddress + offset);
    }
    if (metadata.planeCount == 2) {
        // The spacing from the view's own layout no longer holds once the planes lie where the
        // parent put them.
        metadata.planeSpacing = metadata.metadataPlanes[1].gpuAddress - metadata.metadataPlanes[0].gpuAddress;
    }
}

Texture Texture::makeBlockView(NVXPixelFormat viewFormat, NVXTextureType type, uint32_t level,
                               uint64_t resourceIndex) const {
    // An ASTC block has 128 bits, as many as one RGBA32Uint texel, so each texel of the view
    // stands for one block.
    if (!isASTC || type != NVXTextureType::Type2D || viewFormat != NVXPixelFormat::RGBA32Uint) return {};

    TextureParameters parameters = viewParameters();
    parameters.textureType = type;
    parameters.pixelFormat = viewFormat;
    parameters.compressionSettings = ZVKTextureCompressionSettings::off();
    // The chosen level becomes the only level of a small texture measured in blocks: 100 texels in
    // blocks 8 wide make a width of 13.
    parameters.width = widthInBlocks(firstLevel + level);
    parameters.height = heightInBlocks(firstLevel + level);
    parameters.depth = parameters.mipmapLevelCount = parameters.sampleCount = parameters.arrayLength = 1;
    parameters.firstLevel = 0;
    parameters.levelCount = 1;
    // The surfaces are cleared so that the layout follows from these sizes and not from the
    // parent's surface.
    parameters.surface = parameters.bufferSurface = nullptr;
    parameters.surfacePlane = parameters.surfaceSlice = 0;
    parameters.requestedResourceIndex = resourceIndex;

    Texture view(device, parameters);
    view.sparseNPOT = sparseNPOT;
    if (sparseNPOT) view.sparseNPOTRecords = sparseNPOTRecords;
    view.sparseHeap = sparseHeap;
    return view;
}

bool Texture::bindBlockView(const Texture& parent, uint32_t level, uint32_t slice) {
    // The level must be the one given to makeBlockView, as the sizes were taken from it.
    const uint64_t address = parent.getGPUVirtualAddress(slice, parent.firstLevel + level);
    // The level's address becomes a base address here, and a small level deep in the chain may
    // start off the required alignment. The view is then left unbound.
    if (!isAligned(address, kLevelAlignment)) return false;
    bind(parent.getCPUPtr(slice, parent.firstLevel + level), address);
    return true;
}

}  // namespace ZVK

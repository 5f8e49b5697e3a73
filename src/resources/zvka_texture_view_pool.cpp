/*
 * Fills a run of image-state slots with views of textures and buffers, and returns the slot number
 * by which shaders name each view. The API class at the end unwraps API objects, narrows indices
 * to 32 bits and forwards to the pool. Where a setter needs a new view, it builds a Texture on the
 * stack, binds it to memory, traces it and lets it go once its states are in the slot. The setters
 * end in the same slot write or in the null texture, so a request that cannot be met still leaves
 * defined contents. Beside the slots, a list of shared references keeps the residency-map slots of
 * sparse views alive for as long as an index needs them.
 */
#include "resources/zvka_texture_view_pool.h"

#include <nuvra/error.h>
#include <nuvra/sarvel.h>

#include <cstring>

#include "device/core/zvka_device.h"
#include "device/core/zvka_null_image_state.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "device/core/zvka_trace_event.h"
#include "hardware/zvka_pixel_format_set.h"
#include "kervo/buffer.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"
#include "resources/zvka_texture_core.h"
#include "resources/zvka_texture_telemetry.h"

namespace ZVK {
namespace {

// The last argument is fixed, so these views are never reported as lying in a heap, and one over a
// buffer shows up as backed by a buffer.
void traceTextureInfo(const Texture& view, uint64_t traceID, bool isView) {
    if (!traceEventsEnabled()) return;
    const auto [id, size, description, backing] = view.assembleTextureInfoEmission(traceID, isView, false);
    traceEvent(kTextureInfoTraceCode, id, size, description, backing);
}

}  // namespace

std::unique_ptr<TextureViewPool> TextureViewPool::create(Device& device, uint32_t count, uint64_t baseIndex) {
    // Slots on sparse backing never move, so that pools can copy between them. Without it they are still addressed
    // under the pool's lock, so a pool does not depend on it.
    device.switchImageStatesToSparseBacking();
    // The switch above has taken place even when no pool comes of the call.
    if (count == 0) return nullptr;
    RangeAllocation slots = device.statePools().imageStates.allocate(count, baseIndex);
    if (!slots) return nullptr;
    // The constructor is private, which puts it out of reach of std::make_unique.
    return std::unique_ptr<TextureViewPool>(new TextureViewPool(device, std::move(slots)));
}

// The reference list takes its length from the member, not from the parameter, which has been
// moved from by then. This relies on `_slots` being declared before `_references`.
TextureViewPool::TextureViewPool(Device& device, RangeAllocation slots)
    : _device(device), _slots(std::move(slots)), _references(_slots.size) {}

// The core belongs to a texture that outlives the call, hence not temporary: its extra metadata is
// stored as it stands.
uint64_t TextureViewPool::setTexture(uint32_t index, const Texture* core) { return write(index, core, false); }

uint64_t TextureViewPool::setTextureView(uint32_t index, const Texture* parent, const TextureViewRequest& request,
                                         uint64_t traceID) {
    if (!parent) return setNullTexture(index);
    Texture view = parent->makeView(request);
    // Telemetry and tracing come after this test, so they hear only of views that were made.
    if (!view.valid) return setNullTexture(index);
    recordTextureView(_device.telemetry(), *parent->format, *view.format);
    view.bindView(*parent, low32(request.slices.location));
    traceTextureInfo(view, traceID, true);
    // The view dies when this returns. Marking it temporary makes the slot refer to a residency
    // map that the pool itself keeps.
    return write(index, &view, true);
}

uint64_t TextureViewPool::setTextureViewFromBuffer(uint32_t index, const KervoNuvraBuffer* buffer,
                                                   const NVXTextureDescriptor& descriptor, uint64_t offset,
                                                   uint64_t bytesPerRow) {
    // The descriptor is checked against the buffer's own device before any parameters are derived
    // from it.
    if (!buffer || !descriptor.validateWithDevice(buffer->device())) return setNullTexture(index);

    // Laid out as a texture that the application made over the buffer.
    TextureParameters parameters = TextureParameters::fromDescriptor(descriptor);
    parameters.bytesPerRow = bytesPerRow;
    parameters.setSparsePageSize(sparsePageBytesOf(*buffer));
    parameters.bufferSurface = buffer->sarvel();
    parameters.twiddledOnlyBacking = isTwiddledOnlyFormat(descriptor.pixelFormat);
    parameters.heapOrBufferBacked = true;
    Texture view(&_device, parameters);

    const uint64_t usableSize = usableTextureBytes(*buffer);
    // The offset is compared first, so the subtraction cannot wrap below zero. With 4096 usable
    // bytes, an offset of 4000 leaves 96, and a view that needs 256 becomes the null texture.
    if (!view.valid || offset > usableSize || usableSize - offset < view.totalSizeView1) {
        return setNullTexture(index);
    }
    Sarvel* surface = buffer->sarvel();
    view.bindBufferMemory(*buffer, offset,
                          (surface ? SarvelGetBaseAddressOfPlane(surface, 0) : buffer->_res.mappedCPUAddress) + offset);
    // On a surface of several slices the headers lie where the surface keeps them, not right behind the texels.
    if (surface && view.hasCompressedLevels() && SarvelGetSliceCount(surface) >= 2) {
        // The distance is measured between CPU addresses and applied to both address spaces. It
        // may be negative: converted to 64 unsigned bits, -16384 still moves the GPU address 16384
        // bytes down, because the sum wraps. A view without a CPU address gives the metadata none
        // either.
        const ptrdiff_t distance = SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(surface, 0, 0) -
                                   SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(surface, 0, 0);
        view.compressionMetadata->bind(view.cpuAddress ? view.cpuAddress + distance : nullptr,
                                       view.gpuAddress + static_cast<uint64_t>(distance));
        // The addresses are the ones already bound; the call is repeated because the metadata has
        // moved since.
        view.bind(view.cpuAddress, view.gpuAddress);
    }
    traceTextureInfo(view, buffer->_res.globalTraceObjectID, false);
    _device.telemetry().record(ZVKATelemetryUsage{TelemetryFeature::BufferTexture});
    return write(index, &view, true);
}

// Every setter with something to show comes through here. The plain case stores the core's states
// in the slot and drops the residency map that the index held before. A first-tier sparse texture
// also gets a second slot for its map, held by the index.
uint64_t TextureViewPool::write(uint32_t index, const Texture* core, bool isTemporary) {
    if (!core) return setNullTexture(index);
    Mempool& pool = *_slots.pool;
    const uint32_t slot = baseResourceID() + index;
    // A core with a slot of its own has its extra word in the pool already, and it is read back
    // from there. Other cores, such as views built on the stack, work it out.
    uint64_t extra =
        core->textureID() ? pool.read<uint64_t>(core->textureID(), kImageExtraTable) : core->getExtraTextureMetadata();

    if (core->sparseTier != SparseTier::ResidencyMap || !core->residencyTexture) {
        writeImageStateSlot(pool, slot, core->imageState, core->pbeState, extra);
        // The flag spares pools that never held a sparse view the visit to the list. The old map's
        // slot is let go only after the index has stopped naming it.
        if (_hasReferences) _references[index].reset();
        return slot;
    }
    // The view index keeps a slot of its own for the residency map. A temporary core gives its own back at once, so
    // shaders must find the map in the kept one.
    auto residency = std::make_shared<const RangeAllocation>(pool.allocate());
    const Texture& map = *core->residencyTexture;
    if (*residency) {
        // The map is there to be read: its write half is the null image's, not the map's own.
        writeImageStateSlot(pool, residency->index, map.imageState, _device.nullImageState().write,
                            map.getExtraTextureMetadata());
    }
    if (isTemporary) ExtraMetadata::kResidencySlot.set(extra, residency->index);
    writeImageStateSlot(pool, slot, core->imageState, core->pbeState, extra);
    // Replacing the pointer releases the previous map's slot, unless another index still shares
    // it. It therefore follows the write that takes the old name out of the slot.
    _references[index] = std::move(residency);
    _hasReferences = true;
    return slot;
}

uint64_t TextureViewPool::setNullTexture(uint32_t index) {
    const NullImageState& null = _device.nullImageState();
    const uint32_t slot = baseResourceID() + index;
    writeImageStateSlot(*_slots.pool, slot, null.read, null.write, 0);
    if (_hasReferences) _references[index].reset();
    return slot;
}

// Copies the raw slot contents, then shares the residency references that those contents depend
// on. Both runs are looked up through this pool's entries, so the two pools must draw on the same
// Mempool.
uint64_t TextureViewPool::copyResourceViewsFromPool(const TextureViewPool& source, uint32_t first, uint32_t count,
                                                    uint32_t destination) {
    const uint32_t from = source.baseResourceID() + first, to = baseResourceID() + destination;
    // Within one pool the ranges may overlap: copying from the far end first takes each view before it is overwritten.
    const bool backwards = to > from;
    // From slot 10 to slot 12 with a count of 4, the order is 3, 2, 1, 0: slot 15 takes 13, 14
    // takes 12, 13 takes 11 and 12 takes 10. The references below follow the same order for the
    // same reason.
    const auto nth = [&](uint32_t k) { return backwards ? count - 1 - k : k; };
    {
        const Mempool::Entries entries = _slots.pool->lockEntries();
        for (uint32_t step = 0; step < count; ++step) {
            const uint32_t k = nth(step);
            // A slot's state is spread over several tables with entries of different sizes, and is
            // complete only when each has been copied.
            for (size_t table = 0; table < kImageStatePoolLayout.tableCount(); ++table) {
                std::memmove(entries.at(to + k, table), entries.at(from + k, table),
                             kImageStatePoolLayout.entryBytes[table]);
            }
        }
    }
    const bool ontoItself = &source == this && first == destination;
    if (source._hasReferences) {
        for (uint32_t step = 0; step < count && !ontoItself; ++step) {
            const uint32_t k = nth(step);
            // Source and destination now hold the same map slot, which survives until the last
            // index that names it is rewritten or its pool goes away.
            _references[destination + k] = source._references[first + k];
        }
        _hasReferences = true;
    }
    return to;
}

}  // namespace ZVK

using namespace ZVK;

bool ZVKW9XFamilyTextureViewPool::initWithDevice(NVXDevice& device, const NVXTextureViewPoolDescriptor& descriptor,
                                                 Ref<NVXError>* error) {
    setDevice(&device);
    // A base index counts only when the descriptor forces it; zero leaves the choice of slots to
    // the allocator.
    const uint64_t base = descriptor.forceBaseResourceID ? descriptor.baseResourceID : 0;
    // A count beyond what a run of slots can hold gets no run.
    const uint64_t count = descriptor.resourceViewCount;
    // The comparison comes before the narrowing, which would turn a count of 2^32 + 1 into a pool
    // of one view.
    if (count <= UINT32_MAX) _impl = TextureViewPool::create(Device::of(device), low32(count), base);
    if (!_impl) {
        NVXSetError(error, "ZVKNuvraW9X", 1, "Could not create texture view pool");
        return false;
    }
    if (error) *error = nullptr;
    return true;
}

NVXResourceID ZVKW9XFamilyTextureViewPool::setTextureView(NVXTexture* texture, uint64_t index) {
    return _impl->setTexture(low32(index), texture ? &ZVKTexture::implOf(*texture) : nullptr);
}

NVXResourceID ZVKW9XFamilyTextureViewPool::setTextureView(NVXTexture* parent,
                                                          const NVXTextureViewDescriptor& descriptor, uint64_t index) {
    if (!parent) return _impl->setNullTexture(low32(index));
    // The view lives only in the pool's slot, so a resource index of the descriptor has no slot to name.
    TextureViewRequest request = TextureViewRequest::fromDescriptor(descriptor);
    request.resourceIndex = 0;
    return _impl->setTextureView(low32(index), &ZVKTexture::implOf(*parent), request,
                                 parent->kervoResource()._res.globalTraceObjectID);
}

NVXResourceID ZVKW9XFamilyTextureViewPool::setTextureViewFromBuffer(NVXBuffer* buffer,
                                                                    const NVXTextureDescriptor& descriptor,
                                                                    uint64_t offset, uint64_t bytesPerRow,
                                                                    uint64_t index) {
    // The cast is unchecked: the buffer must be one of this driver's.
    const auto* memory = buffer ? static_cast<const KervoNuvraBuffer*>(buffer) : nullptr;
    return _impl->setTextureViewFromBuffer(low32(index), memory, descriptor, offset, bytesPerRow);
}

NVXResourceID ZVKW9XFamilyTextureViewPool::copyResourceViewsFromPool(const NVXTextureViewPool& source,
                                                                     NVXRange sourceRange, uint64_t destinationIndex) {
    const TextureViewPool& from = static_cast<const ZVKW9XFamilyTextureViewPool&>(source).getImpl();
    return _impl->copyResourceViewsFromPool(from, low32(sourceRange.location), low32(sourceRange.length),
                                            low32(destinationIndex));
}

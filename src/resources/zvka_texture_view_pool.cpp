#include "resources/zvka_texture_view_pool.h"

#include <cstring>

#include "device/core/zvka_device.h"
#include "device/core/zvka_null_image_state.h"
#include "device/core/zvka_state_pools.h"
#include "resources/zvka_texture_core.h"
#include "resources/zvka_texture_telemetry.h"

namespace ZVK {

std::unique_ptr<TextureViewPool> TextureViewPool::create(Device& device, uint32_t count, uint64_t baseIndex) {
    // Slots on sparse backing never move, so that pools can copy between them. Without it they are still addressed
    // under the pool's lock, so a pool does not depend on it.
    device.switchImageStatesToSparseBacking();
    if (count == 0) return nullptr;
    RangeAllocation slots = device.statePools().imageStates.allocate(count, baseIndex);
    if (!slots) return nullptr;
    return std::unique_ptr<TextureViewPool>(new TextureViewPool(device, std::move(slots)));
}

TextureViewPool::TextureViewPool(Device& device, RangeAllocation slots)
    : _device(device), _slots(std::move(slots)), _references(_slots.size) {}

uint64_t TextureViewPool::setTexture(uint32_t index, const Texture* core) { return write(index, core, false); }

uint64_t TextureViewPool::setTextureView(uint32_t index, const Texture* parent, const TextureViewRequest& request) {
    if (!parent) return setNullTexture(index);
    Texture view = parent->makeView(request);
    if (!view.valid) return setNullTexture(index);
    recordTextureView(_device.telemetry(), *parent->format, *view.format);
    view.bindView(*parent, low32(request.slices.location));
    return write(index, &view, true);
}

uint64_t TextureViewPool::write(uint32_t index, const Texture* core, bool isTemporary) {
    if (!core) return setNullTexture(index);
    Mempool& pool = *_slots.pool;
    const uint32_t slot = baseResourceID() + index;
    uint64_t extra =
        core->textureID() ? pool.read<uint64_t>(core->textureID(), kImageExtraTable) : core->getExtraTextureMetadata();

    if (core->sparseTier != SparseTier::ResidencyMap || !core->residencyTexture) {
        writeImageStateSlot(pool, slot, core->imageState, core->pbeState, extra);
        if (_hasReferences) _references[index].reset();
        return slot;
    }
    // The view index keeps a slot of its own for the residency map. A temporary core gives its own back at once, so
    // shaders must find the map in the kept one.
    auto residency = std::make_shared<const RangeAllocation>(pool.allocate());
    const Texture& map = *core->residencyTexture;
    if (*residency) {
        writeImageStateSlot(pool, residency->index, map.imageState, _device.nullImageState().write,
                            map.getExtraTextureMetadata());
        if (isTemporary) ExtraMetadata::kResidencySlot.set(extra, residency->index);
    }
    writeImageStateSlot(pool, slot, core->imageState, core->pbeState, extra);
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

uint64_t TextureViewPool::copyResourceViewsFromPool(const TextureViewPool& source, uint32_t first, uint32_t count,
                                                    uint32_t destination) {
    {
        const Mempool::Entries entries = _slots.pool->lockEntries();
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t from = source.baseResourceID() + first + k, to = baseResourceID() + destination + k;
            for (size_t table = 0; table < kImageStatePoolLayout.tableCount(); ++table) {
                std::memmove(entries.at(to, table), entries.at(from, table), kImageStatePoolLayout.entryBytes[table]);
            }
        }
    }
    if (source._hasReferences) {
        for (uint32_t k = 0; k < count; ++k) {
            if (&source != this || first != destination) _references[destination + k] = source._references[first + k];
        }
        _hasReferences = true;
    }
    return baseResourceID() + destination;
}

}  // namespace ZVK

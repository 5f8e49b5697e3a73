// A run of image-state slots that the application fills with views, which shaders reach by resource identifier.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <nuvra/texture_view_pool.h>

#include "device/core/zvka_mempool_template.h"
#include "runtime/device_object.h"

class KervoNuvraBuffer;

namespace ZVK {

class Texture;
namespace W9X {
class Device;
}
using W9X::Device;
struct TextureViewRequest;

// Owned by the API object. Indices and copied ranges are the caller's to keep inside the pool.
class TextureViewPool {
public:
    // Empty without views or without a run of that many slots. A non-zero `baseIndex` names slots that the
    // application reserved: they are used, and never given back.
    static std::unique_ptr<TextureViewPool> create(Device&, uint32_t count, uint64_t baseIndex);
    TextureViewPool(const TextureViewPool&) = delete;
    TextureViewPool& operator=(const TextureViewPool&) = delete;

    uint32_t baseResourceID() const { return _slots.index; }
    uint32_t resourceViewCount() const { return _slots.size; }

    // Each returns the resource identifier of the slot it wrote. No core writes the null texture.
    uint64_t setTexture(uint32_t index, const Texture* core);
    uint64_t setNullTexture(uint32_t index);
    // A view of `parent`'s memory, or the null texture when none can be made. Tools know the view by `traceID`.
    uint64_t setTextureView(uint32_t index, const Texture* parent, const TextureViewRequest&, uint64_t traceID = 0);
    // A texture in `buffer` from `offset` on, or the null texture when the descriptor does not fit it.
    uint64_t setTextureViewFromBuffer(uint32_t index, const KervoNuvraBuffer* buffer, const NVXTextureDescriptor&,
                                      uint64_t offset, uint64_t bytesPerRow);
    uint64_t copyResourceViewsFromPool(const TextureViewPool& source, uint32_t first, uint32_t count,
                                       uint32_t destination);

private:
    // A slot that a view index keeps for a first-tier sparse texture's residency map.
    using SharedSlot = std::shared_ptr<const RangeAllocation>;

    TextureViewPool(Device&, RangeAllocation slots);
    uint64_t write(uint32_t index, const Texture* core, bool isTemporary);

    Device& _device;
    RangeAllocation _slots;
    std::vector<SharedSlot> _references;
    bool _hasReferences = false;
};

}  // namespace ZVK

class ZVKW9XFamilyTextureViewPool final : public NVXDeviceObject<NVXTextureViewPool> {
public:
    bool initWithDevice(NVXDevice&, const NVXTextureViewPoolDescriptor&, Ref<NVXError>* error);
    ZVK::TextureViewPool& getImpl() const { return *_impl; }

    uint64_t resourceViewCount() const override { return _impl->resourceViewCount(); }
    NVXResourceID baseResourceID() const override { return _impl->baseResourceID(); }
    NVXResourceID setTextureView(NVXTexture*, uint64_t index) override;
    NVXResourceID setTextureView(NVXTexture*, const NVXTextureViewDescriptor&, uint64_t index) override;
    NVXResourceID setTextureViewFromBuffer(NVXBuffer*, const NVXTextureDescriptor&, uint64_t offset,
                                           uint64_t bytesPerRow, uint64_t index) override;
    NVXResourceID copyResourceViewsFromPool(const NVXTextureViewPool& source, NVXRange sourceRange,
                                            uint64_t destinationIndex) override;

private:
    std::unique_ptr<ZVK::TextureViewPool> _impl;
};

// What the blit passes list of the resources that they touch.
#pragma once

#include <nuvra/resource.h>

#include "command/zvka_resource_usage.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "resources/zvka_texture.h"

namespace ZVK::BlitResources {

// Kernel list usages of the blit passes.
inline constexpr uint32_t kRead = ResourceUsage::kRead, kReadWrite = ResourceUsage::kReadWrite;
inline constexpr uint32_t kFragmentRead = ResourceUsage::kFragmentRead;
inline constexpr uint32_t kFragmentReadWrite = ResourceUsage::kFragmentReadWrite;
inline constexpr uint32_t kCounterData = 259;  // a counter sample buffer that counter resolution copies from

// The pages and queue of the heap that a texture is bound to. Nothing for other resources.
template <class Use>
void forEachSparseResource(NVXResource& object, Use&& use) {
    KervoNuvraResource& resource = object.kervoResource();
    if (resource._res.kind != KervoResourceKind::Texture) return;
    const Texture& texture = ZVKTexture::implOf(static_cast<NVXTexture&>(object));
    if (const Ref<SparseTextureHeap> heap = texture.sparseHeap.lock()) {
        use(heap->sparsePagesResource());
        use(heap->sparseQueueResource());
    }
}

}  // namespace ZVK::BlitResources

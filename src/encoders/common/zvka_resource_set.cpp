/*
 * Pairs a resource with the heap resources that a sparse texture needs, and adds them to a
 * residency list directly or as entries for a later one. `of` builds the set; the usage for the
 * resource and the one for its companions stay separate throughout.
 */
#include "encoders/common/zvka_resource_set.h"

#include "kervo/resource_list.h"
#include "resources/zvka_texture.h"

namespace ZVK {

ResourceSet ResourceSet::of(NVXResource& object) {
    KervoNuvraResource& resource = object.kervoResource();
    // The kind is tested before the cast below, which is valid for textures alone.
    if (resource._res.kind != KervoResourceKind::Texture) return {&resource, nullptr};
    return {&resource, ZVKTexture::implOf(static_cast<NVXTexture&>(object)).sparseHeap.lock()};
}

void ResourceSet::addTo(KervoResourceList& list, uint32_t usage, uint32_t companionUsage) const {
    if (resource) list.add(resource->_res.info, usage);
    addCompanionsTo(list, companionUsage);
}

void ResourceSet::addCompanionsTo(KervoResourceList& list, uint32_t usage) const {
    if (!sparseHeap) return;
    list.add(sparseHeap->sparsePagesResource()._res.info, usage);
    list.add(sparseHeap->sparseQueueResource()._res.info, usage);
}

void ResourceSet::appendEntries(std::vector<HxListedResource>& entries, uint32_t usage, uint32_t companionUsage) const {
    const auto append = [&](const KervoResourceInfo& info, uint32_t entryUsage) {
        // A resource without an allocation gives no entry, so a sparse texture adds at most three.
        if (info.allocation) entries.push_back({.allocation = info.allocation, .usage = entryUsage});
    };
    if (resource) append(resource->_res.info, usage);
    if (!sparseHeap) return;
    append(sparseHeap->sparsePagesResource()._res.info, companionUsage);
    append(sparseHeap->sparseQueueResource()._res.info, companionUsage);
}

}  // namespace ZVK

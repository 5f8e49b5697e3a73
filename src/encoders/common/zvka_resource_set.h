#pragma once

#include <vector>

#include "resources/zvka_sparse_texture_heap.h"

class KervoNuvraResource;
class KervoResourceList;
struct HxListedResource;

namespace ZVK {

// A buffer or texture, and what must be resident with it: the pages and the page queue of a sparse texture's heap.
struct ResourceSet {
    static ResourceSet of(NVXResource&);

    // Does nothing for an empty set.
    void addTo(KervoResourceList&, uint32_t usage, uint32_t companionUsage) const;
    void addCompanionsTo(KervoResourceList&, uint32_t usage) const;
    // What `addTo` adds, for a list that is to take all of a command's additions or none.
    void appendEntries(std::vector<HxListedResource>&, uint32_t usage, uint32_t companionUsage) const;

    KervoNuvraResource* resource = nullptr;  // borrowed
    Ref<SparseTextureHeap> sparseHeap;
};

}  // namespace ZVK

#pragma once

#include <nuvra/heap.h>

#include <mutex>

#include "kernel/range_allocator.h"
#include "kervo/resource.h"

// The base of the driver's automatic and placement heaps. The resources placed in a heap keep it alive.
class KervoNuvraHeap : public KervoObject<NVXHeap> {
public:
    bool initWithDevice(KervoNuvraDevice&, uint64_t size, NVXResourceOptions, const KervoResourceArgs&,
                        const NVXHeapDescriptor&);

    // For an automatic heap. Null when there is no room, or the storage or cache mode is not the heap's.
    Ref<KervoSubResource> newSubResourceWithLength(uint64_t length, uint64_t alignment, NVXResourceOptions);
    // For a placement heap, where ranges may overlap. Also null for an offset that is not aligned.
    Ref<KervoSubResource> newSubResourceAtOffset(uint64_t offset, uint64_t length, uint64_t alignment,
                                                 NVXResourceOptions);

    // The memory behind the whole heap; null until it is initialised.
    KervoNuvraBareResource* resource() const { return _resource.get(); }

    NVXHeapType type() const override { return _type; }
    NVXResourceOptions resourceOptions() const override { return _resource->resourceOptions(); }
    uint64_t size() const override { return _resource->size(); }
    uint64_t usedSize() const override;
    uint64_t currentAllocatedSize() const override { return size(); }
    uint64_t maxAvailableSizeWithAlignment(uint64_t alignment) const override;
    NVXPurgeableState setPurgeableState(NVXPurgeableState state) override {
        return _resource->setPurgeableState(state);
    }
    void setLabel(std::string_view) override;

    // Called in place of the backing resource's, when a tool asks the live resources to describe themselves again.
    virtual void emitResourceInfoTraceEvent() {}

private:
    bool accepts(NVXHeapType, NVXResourceOptions) const;

    NVXHeapType _type = NVXHeapType::Automatic;
    Ref<KervoNuvraBareResource> _resource;
    mutable std::mutex _lock;
    HxRangeAllocator _addresses{0, 0};
};

// Acceleration structures in a placement heap, of the class that the device's builder switch chooses.
#include <nuvra/device.h>

#include "raytracing/zvka_acceleration_structure.h"
#include "resources/zvka_user_heap.h"

// `Offset` is either empty or a single offset, and is passed straight to
// `newBufferWithDescriptor`, so one body serves the calls with a fixed place and those without. A
// `resourceIndex` of 0 lets the table choose the index.
template <class... Offset>
Ref<NVXAccelerationStructure> ZVKW9XFamilyHeap::placeAccelerationStructure(uint64_t size, uint64_t resourceIndex,
                                                                           Offset... offset) {
    if (storageMode() != NVXStorageMode::Private) return nullptr;
    NVXDevice& owner = *device();
    // The buffer has the size asked for; only the alignment is the device's.
    const uint64_t alignment = owner.heapAccelerationStructureSizeAndAlignWithSize(size).align;
    const Ref<NVXBuffer> buffer = newBufferWithDescriptor({.length = size, .alignment = alignment}, offset...);
    if (!buffer) return nullptr;

    // The buffer is the structure's alone.
    const auto own = [](auto structure, bool made) -> Ref<NVXAccelerationStructure> {
        // A failed initialiser ends here, before any link is made, and the caller gets null.
        if (!made) return nullptr;
        ZVK::linkOwnBuffer(*structure);
        return structure;
    };
    if (owner.capabilities().buildBVHForRIA) {
        auto structure = makeRef<ZVKW9XFamilyRayTracingAccelerationStructure>();
        // The arguments may be evaluated in either order: both refer to the same object, and `own`
        // looks at it only after the initialiser has run.
        return own(structure, structure->initWithBuffer(*buffer, owner, size, resourceIndex));
    }
    auto structure = makeRef<ZVKW9XFamilyRayTracingAccelerationStructureSW>();
    // The 0 is an offset within the new buffer, which already lies at its place in the heap, so
    // the heap offset must not be added again.
    return own(structure, structure->initWithBuffer(*buffer, 0, owner, resourceIndex));
}

Ref<NVXAccelerationStructure> ZVKW9XFamilyHeap::newAccelerationStructureWithSize(uint64_t size) {
    return placeAccelerationStructure(size, 0);
}

Ref<NVXAccelerationStructure> ZVKW9XFamilyHeap::newAccelerationStructureWithSize(uint64_t size, uint64_t offset) {
    return placeAccelerationStructure(size, 0, offset);
}

// This needs a name of its own because the overload with two integers already means size and
// offset. Calling that one with an index would compile and place the structure at the index's
// value.
Ref<NVXAccelerationStructure> ZVKW9XFamilyHeap::newAccelerationStructureWithSizeResourceIndex(uint64_t size,
                                                                                              uint64_t resourceIndex) {
    return placeAccelerationStructure(size, resourceIndex);
}

Ref<NVXAccelerationStructure> ZVKW9XFamilyHeap::newAccelerationStructureWithSize(uint64_t size, uint64_t offset,
                                                                                 uint64_t resourceIndex) {
    // The template takes the index before the offset, the reverse of this method's parameters. All
    // three are plain integers, so the compiler would not notice a swap.
    return placeAccelerationStructure(size, resourceIndex, offset);
}

// A heap without a device gives 0.
uint64_t ZVKW9XFamilyHeap::accelerationStructureSizeOf(const NVXAccelerationStructureDescriptor& descriptor) const {
    const NVXDevice* owner = device();
    return owner ? owner->accelerationStructureSizesWithDescriptor(descriptor).accelerationStructureSize : 0;
}

Ref<NVXAccelerationStructure> ZVKW9XFamilyHeap::newAccelerationStructureWithDescriptor(
    const NVXAccelerationStructureDescriptor& descriptor) {
    return newAccelerationStructureWithSize(accelerationStructureSizeOf(descriptor));
}

Ref<NVXAccelerationStructure> ZVKW9XFamilyHeap::newAccelerationStructureWithDescriptor(
    const NVXAccelerationStructureDescriptor& descriptor, uint64_t offset) {
    return newAccelerationStructureWithSize(accelerationStructureSizeOf(descriptor), offset);
}

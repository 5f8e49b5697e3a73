// The device's acceleration-structure factories. Applications get software structures: the runtime builds them.
#include "device/zvka_device_template.h"
#include "raytracing/zvka_acceleration_structure.h"

namespace {

using Software = ZVKW9XFamilyRayTracingAccelerationStructureSW;

template <class Init>
Ref<NVXAccelerationStructure> makeSoftware(Init init) {
    auto structure = makeRef<Software>();
    return init(*structure) ? structure : nullptr;
}

}  // namespace

Ref<NVXAccelerationStructure> ZVKW9XFamilyDevice::newAccelerationStructureWithSize(uint64_t size) {
    return newAccelerationStructureWithSize(size, 0);
}

Ref<NVXAccelerationStructure> ZVKW9XFamilyDevice::newAccelerationStructureWithSize(uint64_t size,
                                                                                   uint64_t resourceIndex) {
    return makeSoftware([&](Software& structure) {
        return structure.initWithDevice(*this, size, resourceIndex, NVXStorageMode::Private);
    });
}

Ref<NVXAccelerationStructure> ZVKW9XFamilyDevice::newAccelerationStructureWithSize(
    uint64_t size, const NVXAccelerationStructureAllocationDescriptor& descriptor) {
    const uint64_t resourceIndex = descriptor.forceResourceIndex ? descriptor.resourceIndex : 0;
    return makeSoftware([&](Software& structure) {
        return structure.initWithDevice(*this, size, resourceIndex, descriptor.storageMode);
    });
}

Ref<NVXAccelerationStructure> ZVKW9XFamilyDevice::newAccelerationStructureWithBuffer(NVXBuffer* buffer,
                                                                                     uint64_t offset) {
    return newAccelerationStructureWithBuffer(buffer, offset, 0);
}

Ref<NVXAccelerationStructure> ZVKW9XFamilyDevice::newAccelerationStructureWithBuffer(NVXBuffer* buffer, uint64_t offset,
                                                                                     uint64_t resourceIndex) {
    return makeSoftware(
        [&](Software& structure) { return buffer && structure.initWithBuffer(*buffer, offset, *this, resourceIndex); });
}

NVXSizeAndAlign ZVKW9XFamilyDevice::heapAccelerationStructureSizeAndAlignWithSize(uint64_t size) const {
    return heapBufferSizeAndAlignWithLength(size, NVXResourceOptions::None);
}

// The runtime builds this family's structures, so its sizes hold.
NVXSizeAndAlign ZVKW9XFamilyDevice::heapAccelerationStructureSizeAndAlignWithDescriptor(
    const NVXAccelerationStructureDescriptor& descriptor) const {
    return heapAccelerationStructureSizeAndAlignWithSize(
        accelerationStructureSizesWithDescriptor(descriptor).accelerationStructureSize);
}

Ref<NVXAccelerationStructure> ZVKW9XFamilyDevice::deserializeInstanceAccelerationStructureFromBytes(
    std::span<const uint8_t> serialized, std::span<NVXAccelerationStructure* const> primitives,
    const NVXAccelerationStructureDescriptor& descriptor) {
    const Ref<NVXAccelerationStructure> built =
        KervoNuvraDevice::deserializeInstanceAccelerationStructureFromBytes(serialized, primitives, descriptor);
    const auto* source = dynamic_cast<const KervoNuvraAccelerationStructure*>(built.get());
    if (!source) return nullptr;
    return makeSoftware([&](Software& structure) { return structure.initWithDevice(*this, *source); });
}

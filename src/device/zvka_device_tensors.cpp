// The device's tensor and rate-map factories.
#include "device/core/zvka_state_pools.h"
#include "device/zvka_device_template.h"
#include "resources/zvka_rate_map.h"
#include "resources/zvka_tensor.h"

// Creates tensors and rasterization rate maps for the device and answers size and ID queries about
// tensors. Both tensor factories run setupDeferred before anything else, then leave allocation and
// error reporting to ZVKW9XFamilyTensor. The size query and the ID lookup are const and skip that
// setup. A rate map is built in two steps, and the caller gets it only if its initialiser
// succeeds.
Ref<NVXTensor> ZVKW9XFamilyDevice::newTensorWithDescriptor(const NVXTensorDescriptor& descriptor,
                                                           Ref<NVXError>* error) {
    setupDeferred();
    return ZVKW9XFamilyTensor::create(*this, descriptor, error);
}

Ref<NVXTensor> ZVKW9XFamilyDevice::newTensorWithBuffer(NVXBuffer* buffer, const NVXTensorDescriptor& descriptor,
                                                       uint64_t offset, const NVXTensorExtents& strides,
                                                       Ref<NVXError>* error) {
    setupDeferred();
    // The descriptor must hold as the caller gave it, and so must the strides given beside it, which are the ones used.
    if (!descriptor.validateWithBuffer(buffer, offset, error)) return nullptr;
    // The caller's descriptor is const, so the strides are replaced in a copy.
    NVXTensorDescriptor strided = descriptor;
    strided.strides = strides;
    return ZVKW9XFamilyTensor::createOverBuffer(buffer, strided, offset, error);
}

NVXSizeAndAlign ZVKW9XFamilyDevice::tensorSizeAndAlignWithDescriptor(const NVXTensorDescriptor& descriptor) const {
    return ZVKW9XFamilyTensor::sizeAndAlign(descriptor);
}

NVXTensor* ZVKW9XFamilyDevice::nvxTensorFromGpuResourceID(NVXResourceID identifier) const {
    // This searches the same tensorStates pool in which reserveResourceIndicesForResourceType
    // reserves tensor indices.
    return ZVK::Tensor::ownerOf(core().statePools().tensorStates, identifier);
}

Ref<NVXRasterizationRateMap> ZVKW9XFamilyDevice::newRasterizationRateMapWithDescriptor(
    const NVXRasterizationRateMapDescriptor& descriptor) {
    auto map = makeRef<ZVKW9XFamilyRasterizationRateMap>();
    // On failure the only reference is dropped here, so a half-initialised map never leaves the
    // factory.
    return map->initWithDevice(*this, descriptor) ? map : nullptr;
}

// The device's buffer factories.
#include <nuvra/sarvel.h>

#include <cstring>

#include "device/zvka_device_template.h"
#include "resources/zvka_buffer.h"

using namespace ZVK;

namespace {

using BufferRef = Ref<ZVKW9XFamilyBuffer>;

// `initialise` is given the new buffer, and answers whether its road succeeded.
template <class Initialise>
BufferRef makeBuffer(Initialise&& initialise) {
    BufferRef buffer = makeRef<ZVKW9XFamilyBuffer>();
    return initialise(*buffer) ? buffer : nullptr;
}

// Fresh memory, filled from `bytes` unless that is null.
bool initWithCopy(ZVKBuffer& buffer, Device& core, const BufferParameters& parameters, const void* bytes,
                  const std::optional<GPUResourcePinningLocation>& pin = {}) {
    if (!buffer.initWithDevice(core.object(), parameters, core.settings().disableDriverSuballocation, pin))
        return false;
    if (bytes) std::memcpy(buffer.contents(), bytes, parameters.length);
    return true;
}

void recordBufferRequest(ZVKATelemetry& telemetry, NVXResourceOptions options,
                         TelemetryCount origin = TelemetryCount::NuvraAllocatedBuffer) {
    telemetry.record(TelemetryFeature::UntrackedResource,
                     hasAny(options, NVXResourceOptions::HazardTrackingModeUntracked));
    switch (storageModeOf(options)) {
        case NVXStorageMode::Shared: telemetry.count(TelemetryCount::StorageModeShared); break;
        case NVXStorageMode::Managed: telemetry.count(TelemetryCount::StorageModeManaged); break;
        case NVXStorageMode::Private: telemetry.count(TelemetryCount::StorageModePrivate); break;
        default: break;
    }
    telemetry.count(origin);
}

std::optional<GPUResourcePinningLocation> pinningLocationOf(const NVXBufferDescriptor& descriptor) {
    if (!descriptor.pinnedGPUAddress) return std::nullopt;
    return {{descriptor.pinnedGPUAddress, descriptor.parentGPUAddress, descriptor.parentGPUSize}};
}

}  // namespace

Ref<NVXBuffer> ZVKW9XFamilyDevice::newBufferWithLength(uint64_t length, NVXResourceOptions options) {
    recordBufferRequest(_telemetry, options);
    return makeBuffer([&](ZVKBuffer& buffer) { return initWithCopy(buffer, core(), {length, options}, nullptr); });
}

Ref<NVXBuffer> ZVKW9XFamilyDevice::newBufferWithLength(uint64_t length, NVXResourceOptions options,
                                                       NVXSparsePageSize placementSparsePageSize) {
    recordBufferRequest(_telemetry, options);
    return makeBuffer([&](ZVKBuffer& buffer) {
        return buffer.initWithDevicePlacementSparse(*this, {length, options}, placementSparsePageSize);
    });
}

Ref<NVXBuffer> ZVKW9XFamilyDevice::newBufferWithBytes(const void* bytes, uint64_t length, NVXResourceOptions options) {
    BufferRef result = makeBuffer([&](ZVKBuffer& buffer) {
        return initWithCopy(buffer, core(), {length, options}, bytes);
    });
    if (result) recordBufferRequest(_telemetry, options);
    return result;
}

Ref<NVXBuffer> ZVKW9XFamilyDevice::newBufferWithBytesNoCopy(void* bytes, uint64_t length, NVXResourceOptions options,
                                                            NVXDeallocator deallocator) {
    recordBufferRequest(_telemetry, options, TelemetryCount::ClientAllocatedBuffer);
    return makeBuffer([&](ZVKBuffer& buffer) {
        return buffer.initWithDeviceBytes(*this, bytes, {length, options}, std::move(deallocator));
    });
}

Ref<NVXBuffer> ZVKW9XFamilyDevice::newBufferWithSarvel(Sarvel* surface) {
    return makeBuffer([&](ZVKBuffer& buffer) { return surface && buffer.initWithDeviceSarvel(*this, *surface); });
}

Ref<NVXBuffer> ZVKW9XFamilyDevice::newBufferWithDescriptor(const NVXBufferDescriptor& descriptor) {
    const uint64_t pinnedAddress = descriptor.pinnedGPUAddress;
    BufferParameters parameters{.length = descriptor.length,
                                .options = descriptor.resourceOptions | makeResourceOptions(descriptor.storageMode),
                                .alignment = low32(descriptor.alignment),
                                .pointerTag = descriptor.pointerTag};
    const auto counted = [&](bool created) {
        if (created) recordBufferRequest(_telemetry, parameters.options);
        return created;
    };
    return makeBuffer([&](ZVKBuffer& buffer) {
        if (descriptor.placementSparsePageSize != NVXSparsePageSize::None) {
            parameters.alignment = 1;
            return buffer.initWithDevicePlacementSparse(*this, parameters, descriptor.placementSparsePageSize,
                                                        pinnedAddress);
        }
        if (!descriptor.addressRanges.empty()) {
            return counted(
                buffer.initWithDeviceAddressRanges(*this, descriptor.addressRanges, parameters, pinnedAddress));
        }
        if (descriptor.sarvel) return buffer.initWithDeviceSarvel(*this, *descriptor.sarvel, pinnedAddress);
        if (descriptor.noCopy) {
            return counted(buffer.initWithDeviceBytes(*this, descriptor.contents, parameters, descriptor.deallocator,
                                                      pinnedAddress));
        }
        return counted(initWithCopy(buffer, core(), parameters, descriptor.contents, pinningLocationOf(descriptor)));
    });
}

NVXSizeAndAlign ZVKW9XFamilyDevice::heapBufferSizeAndAlignWithLength(uint64_t length, NVXResourceOptions) const {
    return {length, kBufferPlacementAlignment};
}

// The device object's start-up and teardown.
#include "device/zvka_device_template.h"

#include "device/core/zvka_device_options.h"
#include "device/core/zvks_util.h"
#include "support/zvks_failure.h"

ZVK::W9X::Device& ZVK::W9X::Device::of(const NVXDevice& object) {
    // Unchecked: the object must be of this family and past a successful start-up.
    return static_cast<const ZVKW9XFamilyDevice&>(object).core();
}

bool ZVKW9XFamilyDevice::initWithAcceleratorPort(uint32_t acceleratorPort, ZVK::W9X::DeviceConstants constants) {
    if (!KervoNuvraDevice::initWithAcceleratorPort(acceleratorPort, ZVK::gatherDeviceOptions().kernelOptions)) {
        return false;
    }
    _impl = std::make_unique<ZVK::W9X::Device>(*this, _telemetry, constants);
    // The result is kept rather than acted on at once, because telemetry needs the core's
    // connection, and a failed core is destroyed below.
    const bool isConnected = _impl->setupImmediate();
    // `familyName()` is virtual and reaches the member class because this runs after construction,
    // not in a constructor.
    _telemetry.setup(familyName(), _impl->connection());
    _segmentByteThreshold = ZVK::getSystemMemorySize();
    if (!isConnected) {
        // Leaves the pointer null, which `_purgeDevice` tests for.
        _impl.reset();
        ZVK::reportFailure(
            {__FILE_NAME__, __LINE__, "-[ZVKW9XFamilyDevice initWithAcceleratorPort:simultaneousInstances:]"},
            "Device creation failed");
        return false;
    }
    _cdmSubstreamProcessor = std::make_unique<ZVK::W9X::EncoderComputeServiceCDMSubstreamProcessor>(*this);
    _registerForSignpostEnablement();
    return true;
}

// Telemetry stops as its member goes, while the base class still holds the kernel connection that it reports from.
ZVKW9XFamilyDevice::~ZVKW9XFamilyDevice() {
    _impl.reset();
    _cdmSubstreamProcessor.reset();
    _deregisterForSignpostEnablement();
}

void ZVKW9XFamilyDevice::_registerForSignpostEnablement() {
    // A weak reference, so that the registration does not keep the device alive. The lock holds
    // the device for the length of the replay and fails once it is gone.
    _signpostEnablementCallback = [weakDevice = Weak<ZVKW9XFamilyDevice>(this)](bool enabled) {
        if (!enabled) return;
        if (const Ref<ZVKW9XFamilyDevice> device = weakDevice.lock()) device->replaySignposts();
    };
    ZVK::zvkaSignpostRegisterForEnablement(_signpostEnablementCallback);
}

void ZVKW9XFamilyDevice::_deregisterForSignpostEnablement() {
    // The callback is empty if start-up failed before registering.
    if (_signpostEnablementCallback) ZVK::zvkaSignpostDeregisterForEnablement(_signpostEnablementCallback);
}

void ZVKW9XFamilyDevice::replaySignposts() {
    _pipelineStates.replay();
    memoryInfo().getAnnotationListAndEmitResourceInfo();
}

void ZVKW9XFamilyDevice::shrinkHeaps() { _impl->shrinkHeaps(); }

void ZVKW9XFamilyDevice::_purgeDevice() {
    // The core is purged before the base class, and skipped if start-up failed.
    if (_impl) _impl->purgeDevice(1);
    KervoNuvraDevice::_purgeDevice();
}

void ZVKW9XFamilyDevice::_incrementCommandQueueCount() {
    KervoNuvraDevice::_incrementCommandQueueCount();
    _telemetry.commandQueueCreated();
}

void ZVKW9XFamilyDevice::_decrementCommandQueueCount() {
    KervoNuvraDevice::_decrementCommandQueueCount();
    _telemetry.commandQueueDestroyed();
}

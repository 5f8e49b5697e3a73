/*
 * Fills in an object's links to its device and draws its trace identifier through them.
 */
#include "kervo/device_child.h"

#include "kervo/device.h"

void KervoDeviceChild::attachToDevice(KervoNuvraDevice& device) {
    _deviceHold = &device;
    _device = &device;
    _deviceRef = device.deviceRef();
    _globalTraceObjectID = KervoDeviceGetNextGlobalTraceID(_deviceRef.get());
}

NVXDevice* KervoDeviceChild::apiDevice() const { return _device; }

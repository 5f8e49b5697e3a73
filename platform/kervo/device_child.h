// How the objects that a device makes refer to it.
#pragma once

#include <nuvra/object.h>

class KervoDevice;
class KervoNuvraDevice;
class NVXDevice;

// The tie between an object and its device. It keeps the device alive, unless the device owns the object.
class KervoDeviceChild {
public:
    KervoDeviceChild(const KervoDeviceChild&) = delete;

    // All null, and 0, until the object has been initialised.
    KervoNuvraDevice* kervoDevice() const { return _device; }
    KervoDevice* deviceRef() const { return _deviceRef.get(); }
    uint64_t globalTraceObjectID() const { return _globalTraceObjectID; }

    // For an initialised object that the device holds, directly or not: otherwise neither would ever go. Commands
    // that use it may hold it longer, but their command buffer keeps the device alive.
    void setOwnedByDevice() { _deviceHold.reset(); }

protected:
    KervoDeviceChild() = default;
    ~KervoDeviceChild() = default;

    void attachToDevice(KervoNuvraDevice&);
    NVXDevice* apiDevice() const;

private:
    Ref<KervoNuvraDevice> _deviceHold;
    KervoNuvraDevice* _device = nullptr;
    Ref<KervoDevice> _deviceRef;
    uint64_t _globalTraceObjectID = 0;
};

// The base of a framework class that implements `Protocol`.
template <class Protocol>
class KervoObject : public Protocol, public KervoDeviceChild {
public:
    NVXDevice* device() const override { return apiDevice(); }
};

#pragma once

#include <string_view>

#include <nuvra/device.h>

// Answers `device()` for an API protocol, and keeps that device alive.
template <class Protocol>
class NVXDeviceObject : public Protocol {
public:
    NVXDevice* device() const override { return _device; }

    // For an object that the device itself holds, which would otherwise keep it from ever going.
    // To be called before any other thread sees the object.
    void setOwnedByDevice() { _deviceReference.reset(); }

protected:
    void setDevice(NVXDevice* device) {
        _device = device;
        _deviceReference = device;
    }

    bool initWithDeviceAndLabel(NVXDevice* device, std::string_view label) {
        setDevice(device);
        this->setLabel(label);
        return device != nullptr;
    }

private:
    NVXDevice* _device = nullptr;
    Ref<NVXDevice> _deviceReference;
};

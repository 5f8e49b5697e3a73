// How the runtime finds the driver's device classes: the module exports nothing, and registers them as it is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nuvra/device.h>

namespace Platform {

// Allocates a device and initialises it with the kernel's accelerator port. Null when that fails.
using DeviceFactory = Ref<NVXDevice> (*)(uint32_t acceleratorPort);

// Keeps a device class registered for as long as it lives. The driver defines one at namespace scope for each class.
class DeviceClassRegistration {
public:
    DeviceClassRegistration(std::string_view className, DeviceFactory);
    ~DeviceClassRegistration();

    DeviceClassRegistration(const DeviceClassRegistration&) = delete;
    DeviceClassRegistration& operator=(const DeviceClassRegistration&) = delete;

private:
    std::string _className;
};

// Null when no such class is registered. Loads nothing.
DeviceFactory findDeviceClass(std::string_view className);

// The folder of the driver's bundle, which lies beside the runtime's own library.
std::string driverBundlePath();

// The class by that name, from the bundle's module unless it is registered already. Null, with an error, otherwise.
DeviceFactory loadDeviceClass(std::string_view className, const std::string& bundlePath, Ref<NVXError>* error);

}  // namespace Platform

// Calls on a device's connection to the kernel driver.
#pragma once

#include <functional>

#include "kernel/connection.h"

namespace ZVK {

// The file that the failure lines of a device name, wherever they are written.
constexpr const char* kDeviceSourceFile = "zvka_device_template.cpp";

// Calls a method that has only an output record, and reports a failure under the name of the `operation`.
bool callO(HxConnection* connection, uint32_t selector, void* output, size_t outputSize, const char* operation);

// Whether a matching kernel driver answers. After one success no device of the process asks again.
bool checkDeviceConnectionSanity(HxConnection* connection);

// A device's port for the kernel's notifications, which arrive on the global queue. Owned by the device core; the
// destructor waits for a handler that is running.
class DeviceNotifications {
public:
    explicit DeviceNotifications(std::function<void(uint32_t value)> applySamplerQoSOverride);
    ~DeviceNotifications();

    bool hasPort() const { return bool(_port); }
    // A failure is reported, and costs the port.
    bool registerWith(HxConnection* connection);

private:
    static void deviceNotificationCallback(void* context, HxReturn result, uint64_t type, uint64_t value);
    void destroyPort();

    const std::function<void(uint32_t)> _applySamplerQoSOverride;
    Ref<HxNotificationPort> _port;
};

}  // namespace ZVK

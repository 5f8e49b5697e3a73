#include "device/core/zvks_driver_connection.h"

#include <cstring>
#include <string_view>

#include "base/lock.h"
#include "base/queue.h"
#include "base/state.h"
#include "support/zvks_bits.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

struct ConnectionSanity {
    std::atomic<bool> isConfirmed{false};
    Platform::UnfairLock lock;
};

enum class NotificationType : uint32_t { SamplerQoSOverride, Ignored };

bool isKernelDriverSane(HxConnection* connection) {
    const auto fail = [](const char* message) {
        reportFailure({__FILE_NAME__, __LINE__, "checkDeviceConnectionSanity"}, "%s", message);
        return false;
    };
    if (!connection) return fail("Not connected to kernel mode device.");

    HxDriverInfoRecord info{};
    if (!callO(connection, kHxMethodDriverInfo, &info, sizeof info, "getDriverInfo")) {
        return fail(
            "Could not query driver information from the KMD - This probably indicates a build, setup, or consistency "
            "issue");
    }
    const std::string_view features(info.features, strnlen(info.features, sizeof info.features));
    if (features.empty()) {
        return fail("The KMD features string is empty - This probably indicates a build, setup, or consistency issue");
    }
    if (features.find("release") == std::string_view::npos) {
        warn("NOTE: UMD was built in RELEASE mode, but KMD was not; is this what you intended?");
    }
    return true;
}

}  // namespace

bool callO(HxConnection* connection, uint32_t selector, void* output, size_t outputSize, const char* operation) {
    const HxReturn result = HxConnectCallStructMethod(connection, selector, nullptr, 0, output, &outputSize);
    if (result == kHxSuccess) return true;
    reportFailure(ZVK_HERE, "HxConnectCallStructMethod method:%u for:%s failed (0x%x - %s)", selector, operation,
                  result, HxErrorString(result));
    return false;
}

bool checkDeviceConnectionSanity(HxConnection* connection) {
    ConnectionSanity& sanity = Platform::state<ConnectionSanity>();
    if (sanity.isConfirmed) return true;
    std::lock_guard guard(sanity.lock);
    if (!sanity.isConfirmed) sanity.isConfirmed = isKernelDriverSane(connection);
    return sanity.isConfirmed;
}

DeviceNotifications::DeviceNotifications(std::function<void(uint32_t)> applySamplerQoSOverride)
    : _applySamplerQoSOverride(std::move(applySamplerQoSOverride)), _port(HxNotificationPortCreate()) {
    if (_port) HxNotificationPortSetDispatchQueue(_port.get(), Platform::dispatchAsync);
}

DeviceNotifications::~DeviceNotifications() { destroyPort(); }

bool DeviceNotifications::registerWith(HxConnection* connection) {
    const uint64_t reference[] = {0, reinterpret_cast<uintptr_t>(&deviceNotificationCallback),
                                  reinterpret_cast<uintptr_t>(this)};
    const HxReturn result = HxConnectCallAsyncScalarMethod(connection, kHxMethodRegisterNotifications,
                                                           HxNotificationPortGetWakePort(_port.get()), reference);
    if (result == kHxSuccess) return true;
    reportFailure({kDeviceSourceFile, __LINE__, "setupImmediate"},
                  "Halcyx HxConnectCallAsyncScalarMethod call with selector %u failed. %u: %s",
                  kHxMethodRegisterNotifications, result, HxErrorString(result));
    destroyPort();
    return false;
}

void DeviceNotifications::deviceNotificationCallback(void* context, HxReturn result, uint64_t type, uint64_t value) {
    if (result != kHxSuccess) return;
    switch (static_cast<NotificationType>(low32(type))) {
        case NotificationType::SamplerQoSOverride:
            static_cast<DeviceNotifications*>(context)->_applySamplerQoSOverride(low32(value));
            break;
        case NotificationType::Ignored: break;
        default: reportFailure({kDeviceSourceFile, __LINE__, __func__}, "Invalid ZVK device notification");
    }
}

void DeviceNotifications::destroyPort() {
    if (_port) HxNotificationPortDestroy(_port.get());
    _port.reset();
}

}  // namespace ZVK

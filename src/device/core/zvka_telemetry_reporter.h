// Sends a device's telemetry.
#pragma once

#include <nuvra/value.h>

#include "base/sources.h"
#include "device/core/zvka_telemetry.h"

namespace ZVK {

constexpr const char* kUsageEventName = "com.orvane.zvk.usage";
constexpr const char* kTranslationEventName = "com.orvane.zvk.translation";
constexpr const char* kBacktraceEventName = "com.orvane.zvk.frameworks";

using TelemetryPayload = NVXDictionary::Entries;

void sendEvent(const char* name, const TelemetryPayload& payload);

// The application's identifier, or the process's name, and its version when it has one.
TelemetryPayload applicationPayload();

// Owned by the telemetry state. It reports on a queue of its own, less and less often.
class TelemetryReporter {
public:
    TelemetryReporter(ZVKATelemetry& telemetry, std::string deviceName, HxConnection* connection);

    void stop();
    void reportBacktrace(const ZVKATelemetryBacktraceInfo& backtrace);

private:
    void report();
    void sampleKernelStatistics();
    void addCommandQueueCount(TelemetryPayload& payload);
    void addNewlyUsedFeatures(TelemetryPayload& payload);
    void sendUsageEvent(TelemetryPayload payload) const;
    void sendTranslationEvent();

    ZVKATelemetry& _telemetry;
    const std::string _deviceName;
    HxConnection* const _connection;
    ZVKATelemetryUsage _prevUsage;
    const Platform::SerialQueue _queue{"com.orvane.zvk.telemetry"};
    const Platform::SerialQueue _backtraceQueue{"com.orvane.zvk.telemetry.backtrace"};
    Platform::Timer _timer;
};

}  // namespace ZVK

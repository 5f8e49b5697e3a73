/*
 * Decides whether this process reports telemetry, and ties the device's counters to a reporter
 * that sends them. Recording touches only the atomics, so it works with or without a reporter;
 * setup() makes one only where capture is wanted.
 */
#include "device/core/zvka_telemetry.h"

#include <iterator>

#include "base/settings.h"
#include "base/state.h"
#include "device/core/zvka_telemetry_reporter.h"

namespace ZVK {
namespace {

// The labels that the platform's own frameworks give their command queues. The first stands for direct use.
constexpr std::string_view kClientKeys[] = {
    "com.orvane.direct",  "com.orvane.compositor",  "com.orvane.imaging", "com.orvane.vector",  "com.orvane.video",
    "com.orvane.camera",  "com.orvane.learning",    "com.orvane.vision",  "com.orvane.scenes",  "com.orvane.sprites",
    "com.orvane.spatial", "com.orvane.cartography", "com.orvane.web",     "com.orvane.widgets",
};

struct TelemetryCaptureDecision {
    // Matches any path that holds this text, so a bundle under "/Applications" qualifies too.
    const bool captures = Platform::settings().mainBundle.path.find("Application") != std::string::npos;
};

}  // namespace

bool shouldCaptureTelemetryData() { return Platform::state<TelemetryCaptureDecision>().captures; }

ZVKATelemetry::ZVKATelemetry() = default;

// Reports stop before any member goes. The reporter, declared last, is then destroyed first, while
// the counters it refers to still exist.
ZVKATelemetry::~ZVKATelemetry() { disableTelemetry(); }

void ZVKATelemetry::setup(std::string deviceName, HxConnection* connection) {
    if (!shouldCaptureTelemetryData()) return;
    _isEnabled = true;
    _reporter = std::make_unique<TelemetryReporter>(*this, std::move(deviceName), connection);
}

void ZVKATelemetry::disableTelemetry() {
    if (_reporter) _reporter->stop();
    _isEnabled = false;
}

uint32_t ZVKATelemetry::clientMaskForLabel(std::string_view label) {
    for (unsigned client = 0; client < std::size(kClientKeys); ++client) {
        // The position is the bit: "com.orvane.camera" is at 5 and gives 32, "com.orvane.direct"
        // at 0 gives kDirectClient.
        if (kClientKeys[client] == label) return uint32_t{1} << client;
    }
    // recordClients() counts such a queue as direct use.
    return 0;
}

void ZVKATelemetry::telemetryEmitBacktraceInfo(const ZVKATelemetryBacktraceInfo& backtrace) {
    if (_reporter) _reporter->reportBacktrace(backtrace);
}

ZVKATelemetryUsage ZVKATelemetry::usage() const {
    ZVKATelemetryUsage snapshot;
    // The words are loaded one after the other, so a feature recorded in between may show in the
    // second only.
    snapshot.words = {_usage[0], _usage[1]};
    return snapshot;
}

}  // namespace ZVK

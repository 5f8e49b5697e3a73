/*
 * Drains a device's counters into analytics events. A timer on the reporter's queue runs report(),
 * which samples the kernel, empties the slots into a payload, sends up to two events and sets the
 * timer again with a longer interval. The interval and the last command queue count are shared by
 * the process's devices. Backtraces go through a second queue, so they and the reports do not wait
 * for each other.
 */
#include "device/core/zvka_telemetry_reporter.h"

#include "base/events.h"
#include "base/settings.h"
#include "base/state.h"
#include "device/core/zvka_telemetry_backtrace.h"
#include "kernel/connection.h"

namespace ZVK {
namespace {

using std::chrono::seconds;

constexpr seconds kFirstInterval{60};
// The first interval doubled seven times: 60, 120, 240 and so on up to 7680.
constexpr seconds kLongestInterval{7680};

// Shared by all devices, each of which reports on its own queue.
struct TelemetryReportHistory {
    // Doubles the interval once per call until the limit. A failed exchange reloads `current`, so
    // the limit is tested again against what another device has just stored. The result is the
    // latest value, which may be longer than this call made it.
    seconds lengthenInterval() {
        seconds current = interval;
        while (current < kLongestInterval && !interval.compare_exchange_weak(current, 2 * current)) {
        }
        return interval;
    }

    std::atomic<seconds> interval{kFirstInterval};
    // Starts at 0, so a first count of 0 is not reported as a change.
    std::atomic<uint16_t> commandQueueCount{0};
};

TelemetryReportHistory& history() { return Platform::state<TelemetryReportHistory>(); }

template <class Record>
bool readStatistics(HxConnection* connection, uint32_t selector, Record& record) {
    size_t size = sizeof record;
    return HxConnectCallStructMethod(connection, selector, nullptr, 0, &record, &size) == kHxSuccess;
}

// Empties the first `count` slots into the payload. What is recorded meanwhile stays for the next report.
template <class KeyOf>
void takeSlots(TelemetryPayload& payload, std::atomic<uint64_t>* slots, unsigned count, KeyOf keyOf) {
    for (unsigned slot = 0; slot < count; ++slot) {
        // Reading and clearing are one step, so an event counted at that moment lands either in
        // this report or in the next. Zero slots add no key, which leaves the payload empty when
        // nothing happened.
        if (const uint64_t value = slots[slot].exchange(0)) payload[std::string(keyOf(slot))] = value;
    }
}

template <class Kind>
std::string_view keyOfSlot(unsigned slot) {
    return telemetryKey(static_cast<Kind>(slot));
}

}  // namespace

void sendEvent(const char* name, const TelemetryPayload& payload) {
    Platform::sendAnalyticsEvent(name, [&] { return makeRef<NVXDictionary>(payload); });
}

TelemetryPayload applicationPayload() {
    const Platform::Settings& process = Platform::settings();
    const Platform::MainBundle& bundle = process.mainBundle;
    TelemetryPayload payload{{"BundleIdentifier", bundle.identifier.value_or(process.processName)}};
    // Built in place: assigning a copy of a value trips the optimiser's uninitialised-use analysis on its string.
    if (const auto version = bundle.info.find("TvBundleVersion"); version != bundle.info.end())
        payload.emplace("BundleVersion", version->second);
    return payload;
}

TelemetryReporter::TelemetryReporter(ZVKATelemetry& telemetry, std::string deviceName, HxConnection* connection)
    : _telemetry(telemetry),
      _deviceName(std::move(deviceName)),
      _connection(connection),
      _timer(_queue, [this] { report(); }) {
    // A device made late starts with the interval the process has reached by then, not with 60
    // seconds.
    const seconds interval = history().interval;
    _timer.schedule(interval, interval);
}

void TelemetryReporter::stop() {
    // The queue is serial, so the cancellation runs after a report under way, and sync() returns
    // after both.
    _queue.sync([this] { _timer.cancel(); });
}

void TelemetryReporter::reportBacktrace(const ZVKATelemetryBacktraceInfo& backtrace) {
    // The frames are copied, since the command queue that owns them may be gone before the block
    // runs.
    _backtraceQueue.async([backtrace] { sendBacktraceEvent(backtrace); });
}

void TelemetryReporter::report() {
    // The mask is not cleared here: one direct commit lets the application's figures through in
    // later reports too.
    const bool usedDirectly = _telemetry.clientMask() & ZVKATelemetry::kDirectClient;
    TelemetryPayload payload;
    addCommandQueueCount(payload);
    // Must come before the slots are taken, so that the fresh pool sizes and translation counts go
    // out with this report.
    sampleKernelStatistics();
    if (usedDirectly) {  // what the platform's frameworks use says nothing about the application
        // When this branch is skipped its slots keep their values, which go out in the first
        // report after direct use.
        addNewlyUsedFeatures(payload);
        // The count ends before `Unreported`, so slots from there on are neither sent nor emptied.
        takeSlots(payload, _telemetry._textureCounts.data(), toUnderlying(TelemetryTexture::Unreported),
                  keyOfSlot<TelemetryTexture>);
        takeSlots(payload, _telemetry._genericMaxs.data(), kTelemetryMaxs, keyOfSlot<TelemetryMax>);
    }
    takeSlots(payload, _telemetry._genericCounts.data(), kTelemetryCounts, keyOfSlot<TelemetryCount>);
    sendUsageEvent(std::move(payload));
    sendTranslationEvent();

    const seconds interval = history().lengthenInterval();
    _timer.schedule(interval, interval);
}

void TelemetryReporter::addCommandQueueCount(TelemetryPayload& payload) {
    const uint16_t count = _telemetry.commandQsInFlight();
    // The exchange stores the new count and gives the old one. Counts of 3, 3 and 2 in turn send
    // 3, nothing, then 2.
    if (history().commandQueueCount.exchange(count) != count) payload["CommandQueuesInFlight"] = count;
}

void TelemetryReporter::sampleKernelStatistics() {
    HxPoolStatisticsRecord pools{};
    // A failed read leaves the maxima as they were and skips the translation statistics too.
    if (!readStatistics(_connection, kHxMethodPoolStatistics, pools)) return;
    _telemetry.raise(TelemetryMax::RenderUMAPoolSize, pools.renderSize);
    _telemetry.raise(TelemetryMax::RenderUMAPoolRequest, pools.renderRequest);
    _telemetry.raise(TelemetryMax::ComputeUMAPoolSize, pools.computeSize);
    _telemetry.raise(TelemetryMax::ComputeUMAPoolRequest, pools.computeRequest);

    std::array<uint64_t, kTLBEvents> buckets{};
    if (!readStatistics(_connection, kHxMethodTranslationStatistics, buckets)) return;
    for (unsigned slot = 0; slot < kTLBEvents; ++slot) raiseAtomically(_telemetry._tlbEvents[slot], buckets[slot]);
}

void TelemetryReporter::addNewlyUsedFeatures(TelemetryPayload& payload) {
    const ZVKATelemetryUsage usage = _telemetry.usage();
    // Starts past None, whose bit is set in place of unused features.
    for (unsigned bit = toUnderlying(TelemetryFeature::None) + 1; bit < kTelemetryFeatures; ++bit) {
        const auto feature = static_cast<TelemetryFeature>(bit);
        // Recording only adds bits, so a difference means a feature first used since the last
        // report. Each is thus sent once, with the value 1.
        if (usage.has(feature) != _prevUsage.has(feature)) payload[std::string(telemetryKey(feature))] = 1;
    }
    _prevUsage = usage;
}

void TelemetryReporter::sendUsageEvent(TelemetryPayload payload) const {
    // Tested before the merge, which adds an identifier and would make every payload non-empty.
    if (payload.empty()) return;
    payload.merge(applicationPayload());
    payload["SDK"] = std::to_string(Platform::settings().sdkVersion);
    payload["SOC"] = _deviceName;
    sendEvent(kUsageEventName, payload);
}

void TelemetryReporter::sendTranslationEvent() {
    TelemetryPayload payload;
    takeSlots(payload, _telemetry._tlbEvents.data(), kTLBEvents, tlbEventKey);
    if (!payload.empty()) sendEvent(kTranslationEventName, payload);
}

}  // namespace ZVK

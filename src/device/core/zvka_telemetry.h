// Counts which features and formats the application uses, and reports them now and then as analytics events.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "device/core/zvka_telemetry_keys.h"
#include "support/zvks_bits.h"
#include "support/zvks_update.h"

class HxConnection;

namespace ZVK {

struct ZVKATelemetryBacktraceInfo;
class TelemetryReporter;

// Features gathered on one thread, to be recorded in one go.
struct ZVKATelemetryUsage {
    constexpr ZVKATelemetryUsage() = default;
    constexpr ZVKATelemetryUsage(std::initializer_list<TelemetryFeature> features) {
        for (TelemetryFeature feature : features) set(feature);
    }

    constexpr void set(TelemetryFeature feature) { words[wordOf(feature)] |= maskOf(feature); }
    // An unused feature sets bit 0 in place of its own.
    constexpr void set(TelemetryFeature feature, bool used) { set(used ? feature : TelemetryFeature::None); }
    constexpr bool has(TelemetryFeature feature) const { return words[wordOf(feature)] & maskOf(feature); }

    constexpr ZVKATelemetryUsage& operator|=(const ZVKATelemetryUsage& other) {
        words[0] |= other.words[0];
        words[1] |= other.words[1];
        return *this;
    }

    std::array<uint64_t, 2> words{};

private:
    static constexpr unsigned wordOf(TelemetryFeature feature) { return toUnderlying(feature) / 64; }
    static constexpr uint64_t maskOf(TelemetryFeature feature) { return uint64_t{1} << toUnderlying(feature) % 64; }
};

// Only applications are reported on; tools and services are not.
bool shouldCaptureTelemetryData();

// A member of the device object. Any thread records without a lock, whether or not reports are sent.
class ZVKATelemetry {
public:
    // The client bit of work that the application itself committed.
    static constexpr uint32_t kDirectClient = 1;

    ZVKATelemetry();
    ~ZVKATelemetry();

    // The connection must outlive this object.
    void setup(std::string deviceName, HxConnection* connection);
    // Waits for a report that is under way. No other follows.
    void disableTelemetry();
    bool isEnabled() const { return _isEnabled.load(std::memory_order_relaxed); }

    void record(const ZVKATelemetryUsage& used) {
        for (unsigned word = 0; word < _usage.size(); ++word) {
            if (used.words[word]) _usage[word].fetch_or(used.words[word], std::memory_order_relaxed);
        }
    }
    void record(TelemetryFeature feature, bool used = true) {
        record(ZVKATelemetryUsage{used ? feature : TelemetryFeature::None});
    }
    void count(TelemetryCount counter, uint64_t events = 1) {
        _genericCounts[toUnderlying(counter)].fetch_add(events, std::memory_order_relaxed);
    }
    void count(TelemetryTexture format) {
        _textureCounts[toUnderlying(format)].fetch_add(1, std::memory_order_relaxed);
    }
    void raise(TelemetryMax maximum, uint64_t value) { raiseAtomically(_genericMaxs[toUnderlying(maximum)], value); }

    void commandQueueCreated() { _commandQsInFlight.fetch_add(1, std::memory_order_relaxed); }
    void commandQueueDestroyed() { _commandQsInFlight.fetch_sub(1, std::memory_order_relaxed); }

    // The client bit that a command queue gets for a label; 0 when the label names no client.
    static uint32_t clientMaskForLabel(std::string_view label);
    // For each commit, with its queue's client bits.
    void recordClients(uint32_t queueMask) {
        _clientMask.fetch_or(queueMask ? queueMask : kDirectClient, std::memory_order_relaxed);
    }

    // Reports, later and on another thread, which libraries the backtrace runs through.
    void telemetryEmitBacktraceInfo(const ZVKATelemetryBacktraceInfo& backtrace);

    // What has been recorded: usage for all time, the others since they were last reported.
    ZVKATelemetryUsage usage() const;
    uint32_t clientMask() const { return _clientMask; }
    uint16_t commandQsInFlight() const { return _commandQsInFlight; }
    uint64_t valueOf(TelemetryCount counter) const { return _genericCounts[toUnderlying(counter)]; }
    uint64_t valueOf(TelemetryTexture format) const { return _textureCounts[toUnderlying(format)]; }
    uint64_t valueOf(TelemetryMax maximum) const { return _genericMaxs[toUnderlying(maximum)]; }

private:
    friend class TelemetryReporter;

    template <size_t Count>
    using Slots = std::array<std::atomic<uint64_t>, Count>;

    Slots<2> _usage{};
    Slots<kTelemetryCounts> _genericCounts{};
    Slots<kTelemetryMaxs> _genericMaxs{};
    Slots<kTLBEvents> _tlbEvents{};
    Slots<kTelemetryTextures> _textureCounts{};
    std::atomic<uint16_t> _commandQsInFlight{0};
    std::atomic<uint32_t> _clientMask{0};
    std::atomic<bool> _isEnabled{false};
    std::unique_ptr<TelemetryReporter> _reporter;  // null when telemetry was never enabled
};

}  // namespace ZVK

// The log, signposts, trace and analytics events, and failure reports. Nothing is kept unless a test records it.
#pragma once

#include <nuvra/object.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

class NVXDictionary;

namespace Platform {

enum class LogLevel { Debug, Info, Default, Error, Fault };

struct LogLine {
    LogLevel level;
    std::string text;
};

struct Signpost {
    std::string subsystem, category;
    uint64_t identifier = 0;
    std::string name, format;
    std::vector<std::string> values;  // one for each conversion of the format; integers in decimal
};

struct TraceEvent {
    uint32_t eventClass, code;
    std::array<uint64_t, 4> arguments;
};

struct TracePoint {
    uint32_t code;
    std::array<uint64_t, 4> arguments;
};

struct AnalyticsEvent {
    std::string name;
    Ref<NVXDictionary> payload;
};

struct FailureReport {
    std::string method;
    unsigned line;
    std::string message;
};

// Whether anyone listens: ask before composing a log line or a signpost.
bool isRecordingEvents();

// The first word of the global GPU page: trace events are wanted while it is not zero.
extern std::atomic<uint32_t> gpuTraceSwitch;
inline bool isTracing() { return gpuTraceSwitch.load(std::memory_order_relaxed) != 0; }

void log(LogLevel, std::string text);
void record(Signpost);
void record(const TraceEvent&);
void record(const TracePoint&);
void record(FailureReport);

// The payload is asked for only if the event is wanted, and then before this returns.
void sendAnalyticsEvent(std::string name, const std::function<Ref<NVXDictionary>()>& payload);

struct RecordedEvents {
    std::vector<LogLine> log;
    std::vector<Signpost> signposts;
    std::vector<TraceEvent> traceEvents;
    std::vector<TracePoint> tracePoints;
    std::vector<AnalyticsEvent> analytics;
    std::vector<FailureReport> failureReports;
};

// For tests. Both last until `resetState`.
void startRecordingEvents();
void startTracing();  // also records

// What was recorded since the last call.
RecordedEvents takeRecordedEvents();

}  // namespace Platform

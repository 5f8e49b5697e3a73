/*
 * Collects events of several kinds in one shared recorder while recording is on, and drops them
 * otherwise. The `log` and `record` functions go through `append`, which picks the list by member
 * pointer, and `takeRecordedEvents` empties all lists together.
 */
#include "base/events.h"

#include <nuvra/value.h>

#include <mutex>

#include "base/state.h"

namespace Platform {

std::atomic<uint32_t> gpuTraceSwitch{0};

namespace {

struct Recorder {
    // The switch is a global outside the recorder, so it would otherwise stay on after the
    // recorder is gone.
    ~Recorder() { gpuTraceSwitch = 0; }

    std::atomic<bool> isOn{false};
    std::mutex lock;
    RecordedEvents events;
};

template <class Event>
void append(std::vector<Event> RecordedEvents::*list, Event event) {
    auto& recorder = state<Recorder>();
    // Tested before locking, so that an unwanted event costs no lock.
    if (!recorder.isOn) return;
    std::lock_guard guard(recorder.lock);
    (recorder.events.*list).push_back(std::move(event));
}

}  // namespace

bool isRecordingEvents() { return state<Recorder>().isOn; }

void log(LogLevel level, std::string text) { append(&RecordedEvents::log, {level, std::move(text)}); }
void record(Signpost signpost) { append(&RecordedEvents::signposts, std::move(signpost)); }
void record(const TraceEvent& event) { append(&RecordedEvents::traceEvents, event); }
void record(const TracePoint& point) { append(&RecordedEvents::tracePoints, point); }
void record(FailureReport report) { append(&RecordedEvents::failureReports, std::move(report)); }

void sendAnalyticsEvent(std::string name, const std::function<Ref<NVXDictionary>()>& payload) {
    // Tested here as well as in `append`, because the payload would otherwise be built for
    // nothing.
    if (!isRecordingEvents()) return;
    // A copy, because senders reuse their dictionaries.
    append(&RecordedEvents::analytics, {std::move(name), makeRef<NVXDictionary>(payload()->entries)});
}

void startRecordingEvents() { state<Recorder>().isOn = true; }

void startTracing() {
    startRecordingEvents();
    gpuTraceSwitch = 1;
}

RecordedEvents takeRecordedEvents() {
    auto& recorder = state<Recorder>();
    std::lock_guard guard(recorder.lock);
    // Leaves empty lists behind, while recording goes on.
    return std::exchange(recorder.events, {});
}

}  // namespace Platform

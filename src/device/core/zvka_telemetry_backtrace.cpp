/*
 * Turns the call stack of a queue's creation into a list of library names. capture() stores bare
 * addresses, which is cheap; reportOnce() passes them through the telemetry object to the
 * reporter, whose backtrace queue runs sendBacktraceEvent(). There the addresses become image
 * names, are filtered and are sent. One report count, shared by the queues, ends both capturing
 * and reporting.
 */
#include "device/core/zvka_telemetry_backtrace.h"

#include <algorithm>
#include <vector>

#include "base/process.h"
#include "base/settings.h"
#include "base/state.h"
#include "device/core/zvka_telemetry_reporter.h"

namespace ZVK {
namespace {

constexpr uint16_t kMaxBacktraceReports = 10;

// Images that lie on the way from every caller to the driver. A final "*" matches any ending.
constexpr std::string_view kIgnoredImages[] = {
    "ZVKNuvra*",
    "libnuvra.so*",
    "libnuvra-tools*",
    "libnuvra-capture*",
    "libnuvra-interpose*",
    "Kervo",
    "Marrow",
    "Tavrel",
    "TavrelUI",
    "libpthread*",
    "libc.so*",
    "ld-linux*",
    "libdl*",
    "librt*",
    "libstdc++*",
    "libc++*",
    "libgcc_s*",
    "libunwind*",
    "libdispatch*",
    "libnotify*",
    "libdbus*",
    "linux-vdso*",
};

// A queue made for one of these tells nothing about how the application uses the API.
constexpr std::string_view kGLESImages[] = {"libEGL.so.1", "libGLESv1_CM.so.1", "libGLESv2.so.2"};

struct BacktraceReportCount {
    std::atomic<uint16_t> reports{0};
};

std::atomic<uint16_t>& reportCount() { return Platform::state<BacktraceReportCount>().reports; }

bool wantsBacktraces() { return shouldCaptureTelemetryData() && reportCount() < kMaxBacktraceReports; }

bool isIgnored(std::string_view image) {
    return std::ranges::any_of(kIgnoredImages, [&](std::string_view entry) {
        // "libc.so*" takes "libc.so.6", while "Kervo" takes that exact name only.
        return entry.ends_with('*') ? image.starts_with(entry.substr(0, entry.size() - 1)) : image == entry;
    });
}

std::string imageNameOf(const void* address) {
    const std::optional<std::string> path = Platform::imagePathOf(address);
    if (!path) return "<Unknown>";
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is kept.
    const std::string name = path->substr(path->rfind('/') + 1);
    // The application's own executable is named "Direct", whatever it is called.
    return name == Platform::settings().processName ? "Direct" : name;
}

}  // namespace

void CommandQueueBacktrace::capture() {
    if (!wantsBacktraces()) return;
    _info.frameCount = static_cast<uint32_t>(Platform::captureBacktrace(_info.frames));
    // Set after the frames are written, so that a thread that sees the flag also sees them.
    _isUnreported = true;
}

void CommandQueueBacktrace::reportOnce(ZVKATelemetry& telemetry) {
    // The plain load spares later commits the exchange. Of several threads that get past it, the
    // exchange lets one through.
    if (_isUnreported && wantsBacktraces() && _isUnreported.exchange(false)) {
        telemetry.telemetryEmitBacktraceInfo(_info);
    }
}

std::string reportedFrameworks(std::span<const std::string> imageNames) {
    std::string joined;
    for (auto image = imageNames.begin(); image != imageNames.end(); ++image) {
        // A single such image discards the whole backtrace, including names already joined.
        if (std::ranges::count(kGLESImages, *image)) return {};
        // The search ends at the current image, so finding nothing before it means a first
        // appearance: "A", "libc.so.6", "B", "A" gives "A,B".
        if (isIgnored(*image) || std::find(imageNames.begin(), image, *image) != image) continue;
        joined += (joined.empty() ? "" : ",") + *image;
    }
    return joined;
}

void sendBacktraceEvent(const ZVKATelemetryBacktraceInfo& backtrace) {
    // Counted before the checks below, so a backtrace that sends nothing still uses up one report.
    ++reportCount();
    if (!Platform::settings().mainBundle.identifier) return;

    std::vector<std::string> imageNames;
    for (const void* frame : std::span(backtrace.frames).first(backtrace.frameCount)) {
        imageNames.push_back(imageNameOf(frame));
    }
    const std::string frameworks = reportedFrameworks(imageNames);
    if (frameworks.empty()) return;

    TelemetryPayload payload = applicationPayload();
    payload["Frameworks"] = frameworks;
    sendEvent(kBacktraceEventName, payload);
}

}  // namespace ZVK

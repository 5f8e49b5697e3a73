/*
 * Turns misuse reports and failed assertions into one line of text with their place in front. A
 * misuse goes to the event recorder or standard error and control returns, while a failed
 * assertion ends in Platform::crash.
 */
#include "runtime/failure.h"

#include <cstdio>
#include <string>

#include "base/crash.h"
#include "base/events.h"

namespace {

// For example, ("f", 7, "API misuse", "x") gives "f:7: API misuse: x".
std::string describe(std::string_view where, unsigned line, const char* kind, std::string_view text) {
    return std::string(where) + ":" + std::to_string(line) + ": " + kind + ": " + std::string(text);
}

}  // namespace

void NVXReportFailure(std::string_view method, unsigned line, std::string_view message) {
    if (Platform::isRecordingEvents()) {
        // The views are copied into strings, so the record does not depend on the caller's
        // buffers.
        Platform::record(Platform::FailureReport{std::string(method), line, std::string(message)});
    } else {
        std::fprintf(stderr, "%s\n", describe(method, line, "API misuse", message).c_str());
    }
}

void NVXReleaseAssertionFailure(std::string_view function, unsigned line, std::string_view condition) {
    Platform::crash(describe(function, line, "assertion failed", condition));
}

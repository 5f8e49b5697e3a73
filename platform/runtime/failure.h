// Reports of API misuse, and of broken invariants.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// Reports a misuse of the API on standard error, and returns.
void NVXReportFailure(std::string_view method, unsigned line, std::string_view message);

// Prints the failed condition and ends the process, in every build.
[[noreturn]] void NVXReleaseAssertionFailure(std::string_view function, unsigned line, std::string_view condition);

namespace Platform {

struct FailureReport {
    std::string method;
    unsigned line = 0;
    std::string message;
};

// While an observer is set it gets the reports in place of standard error, on the reporting thread.
void setFailureObserver(std::function<void(const FailureReport&)> observer);

}  // namespace Platform

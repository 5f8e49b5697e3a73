// Reports of API misuse, and of broken invariants.
#pragma once

#include <string_view>

// Reports a misuse of the API, and returns. The report goes to standard error, unless a test records events.
void NVXReportFailure(std::string_view method, unsigned line, std::string_view message);

// Prints the failed condition and ends the process, in every build.
[[noreturn]] void NVXReleaseAssertionFailure(std::string_view function, unsigned line, std::string_view condition);

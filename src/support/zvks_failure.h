// How the driver tells of its own failures, and how it ends the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ZVK {

// The place that a failure line names. Lines that tools know carry a fixed one; the others use `ZVK_HERE`.
struct FailureSite {
    const char* file;
    int line;
    const char* function;
};

#define ZVK_HERE (::ZVK::FailureSite{__FILE_NAME__, __LINE__, __func__})

// "ZVK: file:line:function: *** message" on standard error and in the log. Messages need no newline.
[[gnu::cold, gnu::format(printf, 2, 3)]] void reportFailure(const FailureSite&, const char* format, ...);

// The same line with "!!! ", for a failure that cannot be survived.
[[noreturn, gnu::cold, gnu::format(printf, 2, 3)]] void reportFatalFailure(const FailureSite&, const char* format, ...);

// "ZVK: message" on standard error.
[[gnu::cold, gnu::format(printf, 1, 2)]] void warn(const char* format, ...);

// Ends the process for a broken invariant, or with the compiler's message for a driver program.
[[noreturn, gnu::cold]] void fatalStop(std::string_view message = {});

inline void stopUnless(bool invariant, const char* message = "") {
    if (!invariant) [[unlikely]]
        fatalStop(message);
}

// Tells why a driver program did not compile, and shows its key. The code is an `NVXCompilerError`.
std::string describeCompileFailure(std::string_view message, uint32_t errorCode, std::span<const uint8_t> keyData);

}  // namespace ZVK

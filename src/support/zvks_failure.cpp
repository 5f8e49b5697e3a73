/*
 * Formats failure messages and sends them out, and ends the process for the fatal ones. Every
 * report made here passes through writeLine(), which puts it on standard error; the two failure
 * reports also go to the log, and a warning does not. fatalStop() bypasses this and hands its
 * message to the platform's crash routine.
 */
#include "support/zvks_failure.h"

#include <cstdio>
#include <cstdlib>

#include "base/crash.h"
#include "base/digest.h"
#include "base/events.h"
#include "base/text.h"

namespace ZVK {
namespace {

std::string writeLine(const std::string& text) {
    std::string line = "ZVK: " + text;
    // A message may bring its own newline, so one is added only where it is missing.
    if (!line.ends_with('\n')) line += '\n';
    std::fputs(line.c_str(), stderr);
    return line;
}

void writeFailureLine(const FailureSite& site, const char* mark, const std::string& message) {
    // The message is already formatted and goes in as an argument, so a percent sign in it is not
    // read as a directive.
    const std::string line =
        writeLine(Platform::format("%s:%d:%s: %s%s", site.file, site.line, site.function, mark, message.c_str()));
    Platform::log(Platform::LogLevel::Error, "ZVK: " + line);
    Platform::log(Platform::LogLevel::Info, "ZVK: " + line);
}

const char* compilerErrorName(uint32_t errorCode) {
    switch (errorCode) {
        case 1: return "NVXCompilerErrorFatalError";
        case 2: return "NVXCompilerErrorCompilationError";
        case 3: return "NVXCompilerErrorTimeout";
        default: return "UnknownErrorCode";
    }
}

}  // namespace

void reportFailure(const FailureSite& site, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    writeFailureLine(site, "*** ", Platform::formatList(format, arguments));
    va_end(arguments);
}

void reportFatalFailure(const FailureSite& site, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    writeFailureLine(site, "!!! ", Platform::formatList(format, arguments));
    va_end(arguments);
    // Comes last because abort() does not return: the line has to be written and logged before it.
    std::abort();
}

void warn(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    writeLine(Platform::formatList(format, arguments));
    va_end(arguments);
}

void fatalStop(std::string_view message) { Platform::crash(message); }

std::string describeCompileFailure(std::string_view message, uint32_t errorCode, std::span<const uint8_t> keyData) {
    return std::string(message) + " (" + compilerErrorName(errorCode) + "). " + Platform::hexadecimal(keyData);
}

}  // namespace ZVK

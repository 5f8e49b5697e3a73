#include "device/core/zvks_util.h"

#include <cstdio>

#include "base/clock.h"
#include "base/settings.h"
#include "base/state.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

void reportUnsupportedValue(const char* name, const std::string& text) {
    reportFailure({__FILE_NAME__, __LINE__, "findEnvVarNum"}, "Unsupported value for EV %s (%s)", name, text.c_str());
}

struct CachedTimebase {
    const TimebaseInfo info{Platform::timeBase().numerator, Platform::timeBase().denominator};
};

}  // namespace

std::string envText(const char* name) { return Platform::environmentVariable(name).value_or(""); }

bool findEnvVarNum(const char* name, uint64_t& value) {
    value = 0;
    const std::string text = envText(name);
    if (text.empty()) return false;

    unsigned long long number = 0;
    if (std::sscanf(text.c_str(), "0x%llx", &number) != 1 && std::sscanf(text.c_str(), "%llu", &number) != 1) {
        reportUnsupportedValue(name, text);
        return false;
    }
    value = number;
    return true;
}

void findEnvVarNum(const char* name, bool& value, bool fallback) {
    const std::string text = envText(name);
    const bool isReadable = text == "0" || text == "1";
    if (!isReadable && !text.empty()) reportUnsupportedValue(name, text);
    value = isReadable ? text == "1" : fallback;
}

size_t getSystemMemorySize() {
    const uint64_t size = Platform::settings().systemMemorySize;
    if (size == 0) {
        reportFatalFailure({__FILE_NAME__, __LINE__, "size_t getSystemMemorySize()"}, "Verification failed: %s",
                           "status == 0");
    }
    return size;
}

const TimebaseInfo& getTimebaseInfo() { return Platform::state<CachedTimebase>().info; }

}  // namespace ZVK

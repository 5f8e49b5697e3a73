// What the driver asks of the system it runs on: environment variables, memory size, time base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZVK {

// Empty for a variable that is not set.
std::string envText(const char* name);

// Reads "0x"-prefixed hexadecimal or decimal. Unset, empty or unreadable (which is reported) gives 0 and false.
bool findEnvVarNum(const char* name, uint64_t& value);
// Reads "0" or "1". Unset, empty or anything else (which is reported) gives `fallback`.
void findEnvVarNum(const char* name, bool& value, bool fallback);

inline uint64_t envNumber(const char* name) {
    uint64_t value = 0;
    findEnvVarNum(name, value);
    return value;
}

inline bool envFlag(const char* name, bool fallback = false) {
    bool value = fallback;
    findEnvVarNum(name, value, fallback);
    return value;
}

// Ends the process when the system does not say.
size_t getSystemMemorySize();

// The ratio of nanoseconds to ticks of the monotonic clock.
struct TimebaseInfo {
    uint32_t numerator, denominator;

    uint64_t nanoseconds(uint64_t ticks) const {
        return ticks / denominator * numerator + ticks % denominator * numerator / denominator;
    }
};
const TimebaseInfo& getTimebaseInfo();

}  // namespace ZVK

// Reports which libraries create command queues.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace ZVK {

class ZVKATelemetry;

struct ZVKATelemetryBacktraceInfo {
    uint32_t frameCount = 0;
    std::array<void*, 64> frames{};
};

// A member of a command queue: it notes where the queue was created, and tells of that at the queue's first commit.
// Both stop for good once the process has made ten reports.
class CommandQueueBacktrace {
public:
    void capture();
    // Any thread may call it.
    void reportOnce(ZVKATelemetry& telemetry);

private:
    ZVKATelemetryBacktraceInfo _info;
    std::atomic<bool> _isUnreported{false};
};

// The images worth reporting, each once, joined with commas. Empty when the backtrace should not be reported.
std::string reportedFrameworks(std::span<const std::string> imageNames);

void sendBacktraceEvent(const ZVKATelemetryBacktraceInfo& backtrace);

}  // namespace ZVK

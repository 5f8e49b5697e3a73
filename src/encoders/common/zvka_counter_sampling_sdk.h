// From which linked SDK the encoders that cannot sample counters at a point say so.
#pragma once

#include <cstdint>

namespace ZVK {

// Applications linked before it may still sample counters at a blit or dispatch point, and are told nothing.
constexpr uint32_t kSampleCountersReportedFromSDK = 0xA1000;

}  // namespace ZVK

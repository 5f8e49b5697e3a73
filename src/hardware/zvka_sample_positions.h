// Where the samples of a pixel lie.
#pragma once

#include <nuvra/types.h>

#include <span>

#include "hardware/zvka_fragment_command.h"

namespace ZVK {

// Those beyond the sample count are zeros.
using SamplePositions = std::array<FixedSamplePosition, kMaxSamplePositions>;

// Of the first eight, rounded to nearest.
SamplePositions fixedSamplePositions(std::span<const NVXSamplePosition>);

// The API's pattern, or the hardware's own. A count that has none gets one sample in the centre.
SamplePositions defaultSamplePositions(uint32_t sampleCount, bool native);

}  // namespace ZVK

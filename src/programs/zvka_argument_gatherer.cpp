#include "programs/zvka_argument_gatherer.h"

namespace ZVK {

using Code = DriverArgumentOffset;

void SegmentedArgumentGatherer::finalizeForOptimizedGather() {
    _isFinalized = true;
    _entryCount = static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t type = Code::kSegment.get(entries[i]);
        if (i == 0 || type != _segments.back().type) _segments.push_back({type, {}});
        _segments.back().values.push_back(Code::kWord.get(entries[i]));
    }
    entries.clear();
}

void SegmentedArgumentGatherer::finalizeForOptimizedGather(
    const std::optional<std::array<uint32_t, kGatherSegmentCount>>& bases, uint32_t wordBytes) {
    if (bases) {
        for (uint32_t entry : entries) {
            _combinedOffsets.push_back((*bases)[Code::kSegment.get(entry)] * 4 / wordBytes + Code::kWord.get(entry));
        }
    }
    finalizeForOptimizedGather();
}

}  // namespace ZVK

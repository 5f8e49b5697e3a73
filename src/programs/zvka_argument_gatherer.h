#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "hardware/zvka_gather_code.h"

namespace ZVK {

// The table behind each `GatherSegment`.
using GatherSources = std::array<GatherSource, kGatherSegmentCount>;

// A list of words to copy from an encoder's tables into an argument block. A variant writes `entries` and finalises
// them once; encoders then gather, 32 or 64 bits for each entry.
class SegmentedArgumentGatherer {
public:
    struct Segment {
        uint32_t type;  // GatherSegment
        std::vector<uint32_t> values;

        bool operator==(const Segment&) const = default;
    };

    // Does nothing for a position outside the list.
    void set(uint32_t position, uint32_t code) {
        if (position < entries.size()) entries[position] = code;
    }

    // Turns `entries` into runs that read from one table each.
    void finalizeForOptimizedGather();
    // The same, and with `bases`, which are in 32-bit words, also into places in a combined table.
    void finalizeForOptimizedGather(const std::optional<std::array<uint32_t, kGatherSegmentCount>>& bases,
                                    uint32_t wordBytes);

    // Both give the end of what they wrote.
    template <class Word>
    uint8_t* gatherArguments(uint8_t* destination, const GatherSources& sources) const {
        for (const Segment& segment : _segments)
            destination = copy<Word>(destination, sources[segment.type], segment.values);
        return destination;
    }
    template <class Word>
    uint8_t* gatherFromCombinedTable(uint8_t* destination, GatherSource table) const {
        return copy<Word>(destination, table, _combinedOffsets);
    }

    const std::vector<Segment>& segments() const { return _segments; }
    const std::vector<uint32_t>& combinedOffsets() const { return _combinedOffsets; }
    uint32_t entryCount() const { return _entryCount; }
    bool isFinalized() const { return _isFinalized; }

    std::vector<uint32_t> entries;  // DriverArgumentOffset

private:
    template <class Word>
    static uint8_t* copy(uint8_t* destination, GatherSource source, const std::vector<uint32_t>& indices) {
        for (uint32_t index : indices) {
            storeUnaligned(destination, source.at<Word>(index));
            destination += sizeof(Word);
        }
        return destination;
    }

    std::vector<Segment> _segments;
    std::vector<uint32_t> _combinedOffsets;
    uint32_t _entryCount = 0;
    bool _isFinalized = false;
};

}  // namespace ZVK

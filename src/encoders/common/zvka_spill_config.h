// The scratch needs of work that an encoder takes over from elsewhere: executed indirect commands, merged passes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace ZVK {

struct SpillConfig {
    // Keeps the larger of each field, and says whether any grew.
    bool mergeFrom(const SpillConfig& other) {
        bool grew = false;
        for (size_t i = 0; i < fields.size(); ++i) {
            grew |= other.fields[i] > fields[i];
            fields[i] = std::max(fields[i], other.fields[i]);
        }
        return grew;
    }

    std::array<uint32_t, 16> fields{};
};
static_assert(sizeof(SpillConfig) == 64);

}  // namespace ZVK

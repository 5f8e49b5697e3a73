// Copies of indirect commands onto an overlapping range of their own buffer, for every encoder that hosts blits. The
// commands of one piece are copied in no order, so such a copy goes in pieces no longer than the shift, the piece whose
// source would be overwritten first going first; ranges that only touch, a copy onto itself and a copy into another
// buffer stay one piece.
#pragma once

#include <cstdint>
#include <vector>

namespace Testing {

// Where one piece writes, from where, and how many commands.
struct CommandCopyPiece {
    uint32_t destination, source, count;
    bool operator==(const CommandCopyPiece&) const = default;
};

// A copy of `count` commands from `first` to `destination`, within one buffer or into another, and its pieces in the
// order in which they run.
struct CommandCopyCase {
    const char* name;
    bool sameBuffer;
    uint64_t first, count, destination;
    std::vector<CommandCopyPiece> pieces;
};

// Each reaches no command past the twelfth.
inline const std::vector<CommandCopyCase>& overlappingCommandCopies() {
    static const std::vector<CommandCopyCase> cases = {
        {"up by 2", true, 0, 6, 2, {{6, 4, 2}, {4, 2, 2}, {2, 0, 2}}},
        {"up by 3 with a short last piece", true, 0, 7, 3, {{7, 4, 3}, {4, 1, 3}, {3, 0, 1}}},
        {"up by 3 from the second command", true, 1, 7, 4, {{8, 5, 3}, {5, 2, 3}, {4, 1, 1}}},
        {"down by 2 with a short last piece", true, 4, 5, 2, {{2, 4, 2}, {4, 6, 2}, {6, 8, 1}}},
        {"down by 3 to the first command", true, 3, 5, 0, {{0, 3, 3}, {3, 6, 2}}},
        {"touching", true, 0, 4, 4, {{4, 0, 4}}},
        {"onto itself", true, 2, 5, 2, {{2, 2, 5}}},
        {"into another buffer", false, 0, 7, 3, {{3, 0, 7}}},
    };
    return cases;
}

}  // namespace Testing

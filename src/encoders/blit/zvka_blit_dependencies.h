// Which compute blits of one command must wait for the ones before them. Dispatches of a command run concurrently
// unless a barrier word parts them, so a blit that writes what an earlier one touched, or reads what an earlier one
// wrote, needs a barrier first.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace ZVK {

// A byte range of GPU memory. A length of 0 is no range.
struct GPUVirtualAddressRange {
    uint64_t address = 0;
    uint64_t length = 0;

    bool empty() const { return length == 0; }
    uint64_t end() const { return address + length; }
};

// Disjoint ranges in a search tree that lives in a fixed array; node 0 is the root, and child 0 means none. It
// allocates nothing, so that it can sit in an encoder and be emptied by setting its count.
template <uint16_t Capacity>
class AddressRangeSet {
public:
    static constexpr uint16_t kCapacity = Capacity;

    enum class Overlap : bool {
        Conflicts,  // a range that meets another is a conflict, as for writes
        Widens,     // the range that it meets grows to cover both, as for reads
    };

    // False for a conflict, or when the set is full and the range extends no node: either way a barrier must come.
    bool insert(uint64_t start, uint64_t end, Overlap overlap) {
        if (_count == 0) {
            _nodes[0] = {start, end, 0, 0};
            _count = 1;
            return true;
        }
        for (uint16_t index = 0;;) {
            Node& node = _nodes[index];
            if (node.start < end && node.end > start) {
                if (overlap == Overlap::Conflicts) return false;
                node.start = start < node.start ? start : node.start;
                node.end = end > node.end ? end : node.end;
                return true;
            }
            const bool left = start < node.start;
            uint16_t& child = left ? node.left : node.right;
            if (child != 0) {
                index = child;
                continue;
            }
            if (left && end == node.start) {
                node.start = start;
                return true;
            }
            if (!left && start == node.end) {
                node.end = end;
                return true;
            }
            if (_count == Capacity) return false;
            _nodes[_count] = {start, end, 0, 0};
            child = _count++;
            return true;
        }
    }

    bool overlaps(uint64_t start, uint64_t end) const {
        if (_count == 0) return false;
        for (uint16_t index = 0;;) {
            const Node& node = _nodes[index];
            if (node.start < end && node.end > start) return true;
            index = start < node.start ? node.left : node.right;
            if (index == 0) return false;
        }
    }

    void clear() { _count = 0; }
    uint16_t count() const { return _count; }

private:
    struct Node {
        uint64_t start, end;
        uint16_t left, right;
    };

    std::array<Node, Capacity> _nodes;
    uint16_t _count = 0;
};

// The reads and writes since the last barrier of one compute command.
template <uint16_t Capacity>
class DependentBlitTracker {
public:
    // Whether the next dispatch (source S, destination D and their compression metadata, any of which may be empty)
    // must be preceded by a barrier. When it must, the sets then describe that dispatch alone, since the barrier
    // orders everything before it.
    bool checkDependentBlits(GPUVirtualAddressRange source, GPUVirtualAddressRange destination,
                             GPUVirtualAddressRange sourceMetadata, GPUVirtualAddressRange destinationMetadata) {
        const bool dependent =
            !addWrite(destination) || !addRead(source) || !addWrite(destinationMetadata) || !addRead(sourceMetadata);
        if (!dependent) return false;
        clear();
        addWrite(destination);
        addWrite(destinationMetadata);
        addRead(source);
        addRead(sourceMetadata);
        return true;
    }

    // A new command starts without pending dispatches.
    void clear() {
        _reads.clear();
        _writes.clear();
    }

    const AddressRangeSet<Capacity>& reads() const { return _reads; }
    const AddressRangeSet<Capacity>& writes() const { return _writes; }

private:
    using Set = AddressRangeSet<Capacity>;

    // False when it depends on what is recorded.
    bool addWrite(GPUVirtualAddressRange range) {
        if (range.empty()) return true;
        return _writes.insert(range.address, range.end(), Set::Overlap::Conflicts) &&
               !_reads.overlaps(range.address, range.end());
    }
    bool addRead(GPUVirtualAddressRange range) {
        if (range.empty()) return true;
        return _reads.insert(range.address, range.end(), Set::Overlap::Widens) &&
               !_writes.overlaps(range.address, range.end());
    }

    Set _reads;
    Set _writes;
};

// What the legacy blit passes track in one compute command.
using BlitDependencyTracker = DependentBlitTracker<96>;

namespace BlitUtil {
// The same test, for the compute-shader blits of the compute back end.
using ResourceOverlappingTracker = DependentBlitTracker<96>;
}  // namespace BlitUtil

// A copy of `count` indirect commands from index `source` to index `destination`, as pieces of (destination, source,
// count) for `copy`. The threads of one launch, like the vertices of one draw, run in no order, so within one buffer
// a range that overlaps its source moves as a memory move does: in pieces no longer than the shift, of which none
// writes a command that it reads, the piece whose source would be overwritten first going first. The caller orders
// each piece behind the one before. Ranges that only touch, a copy onto itself and a copy between buffers are one
// piece. Steps are taken in 64 bits, so that a last piece near the top of the index range ends the walk.
template <typename Copy>
void forEachCommandCopyPiece(uint32_t destination, uint32_t source, uint32_t count, bool withinOneBuffer, Copy&& copy) {
    const uint32_t shift = destination > source ? destination - source : source - destination;
    if (!withinOneBuffer || shift == 0 || shift >= count) return copy(destination, source, count);
    if (destination < source) {
        for (uint64_t at = 0; at < count; at += shift) {
            const auto offset = static_cast<uint32_t>(at);
            copy(destination + offset, source + offset, std::min(shift, count - offset));
        }
        return;
    }
    for (uint32_t end = count; end > 0;) {
        const uint32_t commands = std::min(shift, end);
        end -= commands;
        copy(destination + end, source + end, commands);
    }
}

}  // namespace ZVK

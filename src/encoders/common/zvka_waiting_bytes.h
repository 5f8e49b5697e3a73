// Inline bytes that no command could hold, which an encoder keeps for a command that can.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ZVK {

// The bytes wait until the encoder binds them in a command with room for them, unless their slot is bound again
// first: then the later binding holds. A new offset for the slot waits with them, and so does a tool's address, which
// takes only the slot's address: a new offset after it moves the slot back into the bytes. `Stage` tells apart the
// bindings of an encoder whose slots share their numbers. Owned by the encoder's context.
template <class Stage>
class WaitingBytes {
public:
    struct Bytes {
        Stage stage;
        uint64_t slot, stride;
        std::vector<uint8_t> bytes;
        std::optional<uint64_t> offset;
        uint64_t offsetStride = 0;
        std::optional<uint64_t> toolsAddress;  // bound over the bytes, after the offset
    };

    bool empty() const { return _waiting.empty(); }

    void keep(Stage stage, uint64_t slot, const void* bytes, uint64_t length, uint64_t stride) {
        const auto* const first = static_cast<const uint8_t*>(bytes);
        _waiting.push_back({stage, slot, stride, std::vector<uint8_t>(first, first + length)});
    }
    // Bytes that still find no room, taken back in the order in which they wait.
    void keep(Bytes&& bytes) { _waiting.push_back(std::move(bytes)); }

    // What the application binds at these slots takes the place of their bytes.
    void forget(Stage stage, uint64_t first, uint64_t count = 1) {
        std::erase_if(_waiting, [&](const Bytes& waiting) {
            return waiting.stage == stage && waiting.slot >= first && waiting.slot - first < count;
        });
    }

    // False when no bytes wait at the slot, whose binding then takes the offset itself.
    bool holdOffset(Stage stage, uint64_t slot, uint64_t offset, uint64_t stride = 0) {
        Bytes* const found = find(stage, slot);
        if (!found) return false;
        found->offset = offset;
        found->offsetStride = stride;
        found->toolsAddress.reset();
        return true;
    }
    void holdToolsAddress(Stage stage, uint64_t slot, uint64_t address) {
        if (Bytes* const found = find(stage, slot)) found->toolsAddress = address;
    }

    // For binding them: what cannot be bound yet is kept again.
    std::vector<Bytes> take() { return std::exchange(_waiting, {}); }

private:
    Bytes* find(Stage stage, uint64_t slot) {
        const auto found = std::ranges::find_if(
            _waiting, [&](const Bytes& waiting) { return waiting.stage == stage && waiting.slot == slot; });
        return found == _waiting.end() ? nullptr : &*found;
    }

    std::vector<Bytes> _waiting;
};

}  // namespace ZVK

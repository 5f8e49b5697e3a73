// The tables that the kernel reads beside a command's record, and the GPU never sees.
#pragma once

#include <cstdint>
#include <utility>

#include "hardware/zvka_command_records.h"

class KervoNuvraCommandBufferStorage;

namespace ZVK {

class FenceList;

class SidebandBufferAllocator {
public:
    explicit SidebandBufferAllocator(KervoNuvraCommandBufferStorage& storage) : _storage(storage) {}

    // Null, after a report, when the buffer cannot grow. The offset counts from the buffer's start.
    uint8_t* allocate(uint32_t size, uint32_t alignment, uint32_t* offset = nullptr);
    // A command whose fence table found no room must be skipped: it would run without its ordering. A timestamp table
    // that finds none only loses its samples.
    void noteRefusedFenceTable() { _refused = true; }
    // Whether a fence table was refused since it was last asked.
    bool takeRefusal() { return std::exchange(_refused, false); }
    // Whether one was refused in the command being written; that command is skipped as it ends.
    bool hasRefusal() const { return _refused; }

private:
    KervoNuvraCommandBufferStorage& _storage;
    bool _refused = false;
};

// Any of them may be null. The first stages are compute, vertex, object and mesh; the second are fragment and tile.
struct CommandFences {
    FenceList* firstWaits = nullptr;
    FenceList* firstUpdates = nullptr;
    FenceList* secondWaits = nullptr;
    FenceList* secondUpdates = nullptr;
};

namespace FenceEncoder {

// Writes the command's fence table; `clear` empties the lists. False when there is no fence, and so no table, or when
// the sideband buffer has no room for it.
bool encode(SidebandBufferAllocator&, bool clear, ZVKStreamHardwareCommandRec&, const CommandFences&);

}  // namespace FenceEncoder
}  // namespace ZVK

/*
 * Carves blocks from the storage's sideband buffer, growing it on demand, and writes a command's
 * fence table into one. The table is sized from all four lists before its single allocation, then
 * filled with the counts and the fences in the same order. A refusal leaves the command's range
 * empty and is noted on the allocator.
 */
#include "command/zvka_sideband_buffer.h"

#include "command/zvka_fence_list.h"
#include "kervo/storage.h"
#include "support/zvks_bytes.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {

uint8_t* SidebandBufferAllocator::allocate(uint32_t size, uint32_t alignment, uint32_t* offset) {
    KervoGrowableBuffer& buffer = _storage.sidebandBuffer;
    const auto room = [&] { return buffer.size() - buffer.usedSize(); };
    // Covers the worst padding: 10 bytes aligned to 8 need 17, whatever address `current` holds.
    const size_t needed = size_t{size} + alignment - 1;

    if (!buffer.start) KervoNuvraCommandBufferStorageAllocSidebandBuffer(&_storage, needed);
    if (needed > room()) KervoNuvraCommandBufferStorageGrowSidebandBuffer(&_storage, needed - room());
    if (needed > room()) {
        reportFailure({"zvka_sideband_buffer", 69, "allocate"}, "Unable to allocate space required in sideband buffer");
        return nullptr;
    }

    uint8_t* const block = alignUp(buffer.current, alignment);
    buffer.current = block + size;
    if (offset) *offset = static_cast<uint32_t>(block - buffer.start);
    return block;
}

bool FenceEncoder::encode(SidebandBufferAllocator& sideband, bool clear, ZVKStreamHardwareCommandRec& command,
                          const CommandFences& fences) {
    // Both waits precede both updates, unlike the members of `CommandFences`.
    const std::array lists{fences.firstWaits, fences.secondWaits, fences.firstUpdates, fences.secondUpdates};
    SidebandTableCounts counts{};
    uint32_t total = 0;
    for (size_t i = 0; i < lists.size(); ++i) total += counts[i] = lists[i] ? lists[i]->count() : 0;

    SidebandRange& table = command.fenceTable = {};
    if (total == 0) return false;
    // Three fences fill 6 bytes but take 8.
    table.size = sizeof counts + alignUp(total * sizeof(uint16_t), 8);
    uint8_t* position = sideband.allocate(table.size, 1, &table.offset);
    if (!position) {
        table = {};
        sideband.noteRefusedFenceTable();
        return false;
    }
    storeUnaligned(position, counts);
    position += sizeof counts;
    for (FenceList* list : lists) {
        if (!list) continue;
        list->copyFences(position);
        position += list->count() * sizeof(uint16_t);
    }
    // Reached only once all are copied, so a refused table leaves its lists intact.
    for (FenceList* list : lists) {
        if (list && clear) list->clear();
    }
    return true;
}

}  // namespace ZVK

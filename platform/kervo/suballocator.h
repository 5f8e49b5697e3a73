#pragma once

#include <list>
#include <mutex>

#include "kernel/range_allocator.h"
#include "kervo/buffer.h"

// Places small resources in primary buffers that those with the same options share. The device and the placed ranges
// own it.
class KervoSuballocator : public NVXObject {
public:
    // Null for a page or more, or when no primary buffer can be had.
    Ref<KervoSubResource> allocate(KervoNuvraDevice&, uint64_t length, NVXResourceOptions, uint64_t alignment);
    // Creates the primary buffer at the parent's address if need be. Null when the range or the addresses are taken.
    Ref<KervoSubResource> allocateInParent(KervoNuvraDevice&, NVXRange range, NVXResourceOptions, NVXRange parent);
    // Releases the primary buffers that hold nothing.
    void purge();

private:
    struct Primary {
        Ref<KervoNuvraBuffer> buffer;
        HxRangeAllocator addresses;
        bool isPinned;
    };

    Primary* addPrimary(KervoNuvraDevice&, NVXResourceOptions, NVXRange place);
    Ref<KervoSubResource> lease(Primary&, uint64_t address, uint64_t length);
    void giveBack(Primary&, uint64_t address, uint64_t length);

    std::mutex _lock;
    std::list<Primary> _primaries;  // newest first
};

// The host memory of a command-buffer storage, which a device keeps warm from one command buffer to the next.
#pragma once

#include <vector>

#include "base/recycling.h"
#include "kernel/page.h"
#include "kervo/resource_list.h"
#include "runtime/resource_list.h"

// Bytes that are written from `start` on. Growth moves only `end`, unless it is asked to move the bytes, as a real
// framework's growth may: then pointers into them must be found again from `start` or `current`.
class KervoGrowableBuffer {
public:
    // All null until the first growth. The writer advances `current`.
    uint8_t* start = nullptr;
    uint8_t* current = nullptr;
    uint8_t* end = nullptr;

    explicit KervoGrowableBuffer(size_t limit) : _limit(limit) {}
    KervoGrowableBuffer(const KervoGrowableBuffer&) = delete;
    KervoGrowableBuffer& operator=(const KervoGrowableBuffer&) = delete;
    ~KervoGrowableBuffer() { clear(); }

    size_t usedSize() const { return current - start; }
    size_t size() const { return end - start; }

    enum class Growth : bool { InPlace, Moves };

    // Adds at least that many zeroed bytes. False at the limit, with nothing moved.
    bool grow(size_t bytes, Growth = Growth::InPlace);
    void clear();

private:
    bool moveBytes();

    const size_t _limit;
    HxHostMemory _reserved;
    // Where the bytes were before they moved: still mapped, so that a stale pointer writes where nobody reads, and
    // poisoned, so that the sanitizer build names it.
    std::vector<HxHostMemory> _left;
};

// The write positions in it change with every command, and it goes from thread to thread: it keeps to lines of its own.
struct alignas(Platform::kThreadSeparation) KervoCommandMemory {
    KervoGrowableBuffer commands{size_t{128} << 20};
    KervoGrowableBuffer sideband{size_t{16} << 20};
    KervoResourceList kernelResources;
    NVXResourceList apiResources;
    Platform::Giver giver = 0;  // the thread that handed it back last

    void clear();
};

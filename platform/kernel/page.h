// The page that the CPU and the GPU share, and memory mapped in such pages.
#pragma once

#include <cstdint>

// The system page size that the driver sees, whatever the host's is.
constexpr uint64_t kHxPageSize = 16384;

// Allocations below 4 GiB answer a second time this far above their address. Code that runs from indirect command
// buffers reaches the memory of their heaps there, and an indirect command buffer's own memory is addressed there.
constexpr uint64_t kHxApertureWindow = 0x11'0000'0000;

// `multiple` need not be a power of two; 0 counts as 1.
constexpr uint64_t hxRoundUp(uint64_t value, uint64_t multiple) {
    return multiple <= 1 ? value : (value + multiple - 1) / multiple * multiple;
}

// Zeroed, page-aligned host memory that is backed only where it is touched. Under AddressSanitizer the first byte
// after it is poisoned.
class HxHostMemory {
public:
    HxHostMemory() = default;
    explicit HxHostMemory(uint64_t size);
    HxHostMemory(HxHostMemory&& other) noexcept { swap(other); }
    HxHostMemory& operator=(HxHostMemory other) noexcept {
        swap(other);
        return *this;
    }
    ~HxHostMemory();

    // Null when the host refused.
    uint8_t* bytes() const { return _bytes; }
    uint64_t size() const { return _size; }

private:
    void swap(HxHostMemory& other);

    uint8_t* _mapping = nullptr;
    uint8_t* _bytes = nullptr;
    uint64_t _size = 0;
};

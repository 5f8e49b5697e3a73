/*
 * Maps anonymous host memory with two spare pages, for alignment and for a poisoned guard page; a
 * refused request leaves the object empty.
 */
#include "kernel/page.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <utility>

namespace {

// One page to align the start with, and one that stays poisoned after the end.
constexpr uint64_t kSlack = 2 * kHxPageSize;

uint64_t mappedSize(uint64_t size) { return hxRoundUp(size, kHxPageSize) + kSlack; }

}  // namespace

HxHostMemory::HxHostMemory(uint64_t size) {
    // Keeps the rounding and the slack from overflowing.
    if (size > UINT64_MAX / 2) return;
    void* mapping =
        mmap(nullptr, mappedSize(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return;
    _mapping = static_cast<uint8_t*>(mapping);
    // `mmap` aligns to the host's page only: a mapping at 0x5000 starts its bytes at 0x8000.
    _bytes = reinterpret_cast<uint8_t*>(hxRoundUp(reinterpret_cast<uintptr_t>(mapping), kHxPageSize));
    _size = size;
    ASAN_POISON_MEMORY_REGION(_bytes + _size, kHxPageSize);
}

HxHostMemory::~HxHostMemory() {
    if (!_mapping) return;
    // Poison would outlive the mapping and hit whatever is mapped there next.
    ASAN_UNPOISON_MEMORY_REGION(_bytes + _size, kHxPageSize);
    munmap(_mapping, mappedSize(_size));
}

void HxHostMemory::swap(HxHostMemory& other) {
    std::swap(_mapping, other._mapping);
    std::swap(_bytes, other._bytes);
    std::swap(_size, other._size);
}

/*
 * Hands out zeroed heap memory, with a shared countdown that can make one chosen allocation fail.
 */
#include "base/host_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/state.h"

namespace Platform {
namespace {

struct ZeroedAllocationFailure {
    std::atomic<uint64_t> allocationsUntilFailure{0};
};

bool shouldFail() {
    auto& until = state<ZeroedAllocationFailure>().allocationsUntilFailure;
    uint64_t left = until.load();
    // A failed exchange reloads `left`, so each call takes its own step. From 2, the first call
    // leaves 1 and succeeds, the next leaves 0 and fails, and later ones find 0 and succeed.
    while (left != 0 && !until.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

}  // namespace

void* allocateZeroed(size_t size) { return shouldFail() ? nullptr : std::calloc(1, size); }

void* allocateZeroed(size_t size, size_t alignment) {
    if (shouldFail()) return nullptr;
    void* const memory = std::aligned_alloc(alignment, size);
    if (memory) std::memset(memory, 0, size);
    return memory;
}

void failZeroedAllocation(uint64_t nth) { state<ZeroedAllocationFailure>().allocationsUntilFailure = nth; }

}  // namespace Platform

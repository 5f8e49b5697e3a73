#include "tests/texture_access/allocation_counter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

thread_local size_t tAllocations = 0;

}  // namespace

size_t Testing::allocationsOfThisThread() { return tAllocations; }

// The replaceable forms that all others of the standard library come to.
void* operator new(size_t size) {
    ++tAllocations;
    if (void* pointer = std::malloc(size ? size : 1)) return pointer;
    throw std::bad_alloc();
}

void* operator new(size_t size, std::align_val_t alignment) {
    ++tAllocations;
    const size_t bytes = static_cast<size_t>(alignment);
    if (void* pointer = std::aligned_alloc(bytes, (size + bytes) / bytes * bytes)) return pointer;
    throw std::bad_alloc();
}

void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { std::free(pointer); }

namespace {

// Without this, the tests that expect no allocation could not fail.
TEST(AllocationCounter, CountsTheAllocationsOfTheCallingThread) {
    const Testing::AllocationCounter allocations;
    EXPECT_EQ(allocations.count(), 0u);
    std::vector<uint8_t> bytes(100);
    asm volatile("" : : "r"(bytes.data()) : "memory");
    auto aligned = std::make_unique<std::array<std::max_align_t, 8>>();
    asm volatile("" : : "r"(aligned.get()) : "memory");
    EXPECT_EQ(allocations.count(), 2u);
}

}  // namespace

// Memory from the process heap for records that must be able to fail without ending the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform {

// Zeroed memory that `std::free` gives back. Null when there is none to be had, or when a test has made it fail.
void* allocateZeroed(size_t size);
// The same at a multiple of `alignment`, a power of two; `size` is a multiple of it.
void* allocateZeroed(size_t size, size_t alignment);

// The n-th `allocateZeroed` from now fails, once; 1 is the next and 0 none.
void failZeroedAllocation(uint64_t nth);

}  // namespace Platform

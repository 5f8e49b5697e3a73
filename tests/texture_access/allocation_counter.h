// Counts the heap allocations of the calling thread, for the copy and coding paths that must make none.
#pragma once

#include <cstddef>

namespace Testing {

size_t allocationsOfThisThread();

// The allocations that this thread has made since the counter was made.
class AllocationCounter {
public:
    AllocationCounter() : _start(allocationsOfThisThread()) {}
    size_t count() const { return allocationsOfThisThread() - _start; }

private:
    size_t _start;
};

}  // namespace Testing

// Small caches of free blocks, for the implementation records that come and go with every command buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "base/lock.h"
#include "base/recycling.h"

namespace ZVK {

// All blocks of a pool have the size of the largest request so far, so that the pool's owner need not know the types
// that live in them. Thread-safe; blocks must come back before the pool goes.
class PooledAllocator {
public:
    static constexpr uint32_t kMaxCapacity = 16;

    struct Block {
        void* memory = nullptr;
        size_t size = 0;
        Platform::Giver giver = 0;  // the thread that gave it back last
    };

    // Destroys an object made by `make`, and returns its block.
    struct Deleter {
        PooledAllocator* pool = nullptr;
        Block block;

        template <class T>
        void operator()(T* object) const {
            object->~T();
            pool->giveBack(block);
        }
    };

    template <class T>
    using Ptr = std::unique_ptr<T, Deleter>;

    // At most `capacity` free blocks are kept.
    explicit PooledAllocator(uint32_t capacity = 8) : _capacity(capacity) {}
    ~PooledAllocator() { shrink(1.0f); }

    // Null when there is no memory.
    template <class T, class... Arguments>
    Ptr<T> make(Arguments&&... arguments) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        const Block block = take(sizeof(T));
        if (!block.memory) return nullptr;
        return Ptr<T>(new (block.memory) T(std::forward<Arguments>(arguments)...), Deleter{this, block});
    }

    // The newest cached block that this thread gave back, else the newest, as it was left; or else a zero-filled one.
    Block take(size_t size);
    // A zero-filled block that shares no cache line with any other (see `Platform::kThreadSeparation`); null memory
    // when there is none. Released with `std::free`.
    static Block allocate(size_t size);
    void giveBack(Block);

    // Frees this fraction of the cached blocks, rounded down, oldest first. A negative fraction frees all.
    void shrink(float fraction);
    uint32_t cachedCount() const;

private:
    const uint32_t _capacity;
    mutable Platform::UnfairLock _lock;
    size_t _blockSize = 0;
    uint32_t _count = 0;
    std::array<Block, kMaxCapacity> _cached;  // oldest first
};

template <class T>
using PooledPtr = PooledAllocator::Ptr<T>;

// Destroys an object made by `makeInOwnBlock`, and frees its block.
struct OwnBlockDeleter {
    template <class T>
    void operator()(T* object) const {
        object->~T();
        std::free(object);
    }
};
template <class T>
using OwnBlockPtr = std::unique_ptr<T, OwnBlockDeleter>;

// An object in a zero-filled block of its own, as `PooledAllocator::allocate` gives it, which no pool keeps; null when
// there is no memory.
template <class T, class... Arguments>
OwnBlockPtr<T> makeInOwnBlock(Arguments&&... arguments) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    void* const memory = PooledAllocator::allocate(sizeof(T)).memory;
    if (!memory) return nullptr;
    return OwnBlockPtr<T>(new (memory) T(std::forward<Arguments>(arguments)...));
}

// The device core's block pools.
struct BlockPools {
    PooledAllocator commandBuffers;
    PooledAllocator encoders;  // compute and render
    PooledAllocator accelerationStructureBuilders{16};
    PooledAllocator framebuffers;
    PooledAllocator resourceGroupUsages;
    PooledAllocator geometryPipelineContexts;
    PooledAllocator tessellationContexts;
    PooledAllocator blitDispatchContexts;  // never shrunk

    void shrink(float fraction);
};

}  // namespace ZVK

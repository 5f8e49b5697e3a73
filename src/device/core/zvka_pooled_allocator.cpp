/*
 * Keeps freed blocks in a small array ordered from oldest to newest, so that records can reuse
 * memory without going to the heap. Taking prefers a cached block, giving back appends one while
 * there is room, and shrinking frees from the old end. The lock covers the array, the count and
 * the block size, while allocating and freeing happen outside it.
 */
#include "device/core/zvka_pooled_allocator.h"

#include <algorithm>
#include <cstdlib>

#include "base/host_memory.h"

namespace ZVK {

PooledAllocator::Block PooledAllocator::take(size_t size) {
    Block cached;
    size_t blockSize;
    {
        std::lock_guard guard(_lock);
        blockSize = _blockSize = std::max(_blockSize, size);
        if (_count) {
            const auto end = _cached.begin() + _count;
            const auto newest = Platform::newestGivenBackHere(_cached.begin(), end, &Block::giver);
            cached = *newest;
            // Closing the gap keeps the order from oldest to newest that shrink relies on.
            std::shift_left(newest, end, 1);
            --_count;
        }
    }
    if (cached.size >= blockSize) return cached;
    std::free(cached.memory);  // none, or one from before the blocks grew
    return allocate(blockSize);
}

PooledAllocator::Block PooledAllocator::allocate(size_t size) {
    constexpr size_t kSpan = Platform::kThreadSeparation;
    // Rounds up to whole spans, and to one span for size zero: with a span of 128, 200 bytes take
    // 256.
    const size_t rounded = std::max<size_t>((size + kSpan - 1) / kSpan, 1) * kSpan;
    return {Platform::allocateZeroed(rounded, kSpan), size};
}

void PooledAllocator::giveBack(Block block) {
    block.giver = Platform::thisGiver();
    {
        std::lock_guard guard(_lock);
        if (_count < _capacity) {
            _cached[_count++] = block;
            return;
        }
    }
    std::free(block.memory);
}

void PooledAllocator::shrink(float fraction) {
    std::array<Block, kMaxCapacity> oldest;
    uint32_t freed;
    {
        std::lock_guard guard(_lock);
        // Seven blocks at 0.5 free three; a fraction of 1 or more, below zero or NaN frees all.
        freed = fraction >= 0 && fraction < 1 ? static_cast<uint32_t>(static_cast<float>(_count) * fraction) : _count;
        std::copy_n(_cached.begin(), freed, oldest.begin());
        std::shift_left(_cached.begin(), _cached.begin() + _count, freed);
        _count -= freed;
    }
    for (uint32_t i = 0; i < freed; ++i) std::free(oldest[i].memory);
}

uint32_t PooledAllocator::cachedCount() const {
    std::lock_guard guard(_lock);
    return _count;
}

void BlockPools::shrink(float fraction) {
    for (PooledAllocator* pool : {&commandBuffers, &encoders, &accelerationStructureBuilders, &framebuffers,
                                  &resourceGroupUsages, &geometryPipelineContexts, &tessellationContexts}) {
        pool->shrink(fraction);
    }
}

}  // namespace ZVK

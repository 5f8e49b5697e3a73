// The heaps in which the driver places its own GPU code and data.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <span>
#include <utility>

#include <nuvra/object.h>

#include "base/queue.h"
#include "support/zvks_buffer_view.h"
#include "support/zvks_epoch.h"

class KervoNuvraBareResource;
class KervoNuvraDevice;

namespace ZVK {

struct HeapConfig {
    const char* queueLabel;
    bool inCodeAperture = false;  // the part of the address space from which the GPU fetches instructions
    uint64_t guard = 0;           // bytes left unused at each chunk's end, for the GPU's prefetching
    uint64_t header = 0;          // bytes before each allocation; 0 for the default
    Epoch* version = nullptr;     // moves when the heap gains a chunk
};

// A list of GPU resources carved into blocks. Free blocks are never merged: a chunk goes when all its bytes are free.
// Owned by the device core, which it does not keep alive. Thread-safe.
class Heap {
    struct Chunk;

public:
    // Owns one block, and must not outlive the heap.
    class Allocation {
    public:
        Allocation() = default;
        Allocation(Allocation&& other) noexcept : _block(std::exchange(other._block, {})) {}
        Allocation& operator=(Allocation other) noexcept {
            std::swap(_block, other._block);
            return *this;
        }
        ~Allocation() {
            if (_block.heap) _block.heap->deallocateImpl(_block);
        }

        explicit operator bool() const { return _block.heap != nullptr; }
        uint64_t gpuAddress() const { return _block.gpuAddress; }
        uint8_t* cpuAddress() const { return _block.cpuAddress; }
        uint64_t size() const { return _block.size; }  // as requested
        std::span<uint8_t> bytes() const { return {_block.cpuAddress, _block.size}; }
        BufferView view() const { return {_block.gpuAddress, _block.cpuAddress, _block.size}; }
        Heap* heap() const { return _block.heap; }
        // What a command that uses the block must list. Null for an empty handle.
        KervoNuvraBareResource* resource() const { return _block.chunk ? _block.chunk->resource.get() : nullptr; }

    private:
        friend class Heap;

        struct Block {
            uint64_t gpuAddress = 0;
            uint8_t* cpuAddress = nullptr;
            uint64_t size = 0;
            Chunk* chunk = nullptr;
            Heap* heap = nullptr;
        };

        explicit Allocation(const Block& block) : _block(block) {}

        Block _block;
    };

    Heap(KervoNuvraDevice&, const HeapConfig&);
    Heap(const Heap&) = delete;
    ~Heap();

    // Ends the process when there is no memory. The bytes are not cleared.
    [[nodiscard]] Allocation allocateImpl(uint64_t size);
    [[nodiscard]] Allocation allocateCopyOf(std::span<const uint8_t> bytes);
    [[nodiscard]] Allocation allocateZeroed(uint64_t size);

    // Destroys the chunks that hold no allocation.
    void shrink();

    // Calls `visit` with each chunk's `KervoNuvraBareResource&`, on the heap's queue.
    template <class Visit>
    void forEachResource(Visit&& visit) const {
        _queue.sync([&] {
            for (const Chunk& chunk : _chunks) visit(*chunk.resource);
        });
    }

private:
    // Free blocks are linked through their own headers.
    struct Chunk {
        uint8_t* takeBlock(uint64_t size);
        void pushFreeBlock(uint8_t* block, uint64_t size);
        uint8_t* popSmallBlock(uint64_t size);
        uint8_t* popLargeBlock(uint64_t size);

        Ref<KervoNuvraBareResource> resource;
        uint64_t capacity = 0;
        uint64_t freeBytes = 0;
        uint32_t smallListMask = 0;             // which small lists hold a block
        std::array<uint8_t*, 32> smallLists{};  // one for each block size up to 2,048
        uint8_t* largeList = nullptr;
    };

    void deallocateImpl(const Allocation::Block&);
    Allocation allocationIn(Chunk&, uint8_t* block, uint64_t size);
    Chunk& addChunk(uint64_t blockSize);
    Ref<KervoNuvraBareResource> createChunkResource(uint64_t blockSize);

    std::list<Chunk> _chunks;
    const Platform::SerialQueue _queue;
    KervoNuvraDevice& _device;
    const bool _inCodeAperture;
    uint64_t _chunkSize = 64 * 1024;
    const uint64_t _guard;
    const uint64_t _header;
    Epoch* const _version;
};

namespace W9X {

// The device core's four heaps.
struct HeapSet {
    explicit HeapSet(KervoNuvraDevice&);

    Heap& dataHeap(bool forIndirectCommandBuffers) { return forIndirectCommandBuffers ? indirectGeneric : generic; }
    Heap& codeHeap(bool forIndirectCommandBuffers) { return forIndirectCommandBuffers ? indirectCode : code; }
    void shrink();
    // The driver memory that every command keeps resident: all chunks of the two heaps of indirect command buffers.
    template <class Visit>
    void forEachAlwaysResident(Visit&& visit) const {
        indirectGeneric.forEachResource(visit);
        indirectCode.forEachResource(visit);
    }

    // An indirect command buffer may use any chunk of its two heaps, so encoders list them all again when this moves.
    Epoch version;
    Heap generic;
    Heap code;
    Heap indirectGeneric;
    Heap indirectCode;
};

}  // namespace W9X
}  // namespace ZVK

// The heaps that applications make.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "kervo/heap.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_sparse_texture_heap.h"

// An automatic or a placement heap.
class ZVKW9XFamilyHeap final : public KervoNuvraHeap {
public:
    ~ZVKW9XFamilyHeap() override;

    bool initWithDevice(KervoNuvraDevice&, const NVXHeapDescriptor&);

    Ref<NVXBuffer> newBufferWithLength(uint64_t length, NVXResourceOptions) override;
    Ref<NVXBuffer> newBufferWithLength(uint64_t length, NVXResourceOptions, uint64_t offset) override;
    Ref<NVXBuffer> newBufferWithDescriptor(const NVXBufferDescriptor&) override;
    Ref<NVXBuffer> newBufferWithDescriptor(const NVXBufferDescriptor&, uint64_t offset) override;
    Ref<NVXTexture> newTextureWithDescriptor(const NVXTextureDescriptor&) override;
    Ref<NVXTexture> newTextureWithDescriptor(const NVXTextureDescriptor&, uint64_t offset) override;
    Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(uint64_t size) override;
    Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(uint64_t size, uint64_t offset) override;
    Ref<NVXAccelerationStructure> newAccelerationStructureWithDescriptor(
        const NVXAccelerationStructureDescriptor&) override;
    Ref<NVXAccelerationStructure> newAccelerationStructureWithDescriptor(const NVXAccelerationStructureDescriptor&,
                                                                         uint64_t offset) override;
    Ref<NVXAccelerationStructure> newAccelerationStructureWithSizeResourceIndex(uint64_t size,
                                                                                uint64_t resourceIndex) override;
    // Size, offset and index are all 64-bit integers, so swapped arguments still compile. Two
    // integers already mean size and offset, which leaves an index without an offset to the
    // separately named method.
    Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(uint64_t size, uint64_t offset,
                                                                   uint64_t resourceIndex) override;

    void emitResourceInfoTraceEvent() override;

private:
    // With an offset in a placement heap, without one in an automatic heap.
    template <class... Offset>
    Ref<NVXBuffer> placeBuffer(const ZVK::BufferParameters&, Offset...);
    // placeAccelerationStructure() takes a plain size, so a descriptor has to go through
    // accelerationStructureSizeOf() before it can be placed.
    template <class... Offset>
    Ref<NVXAccelerationStructure> placeAccelerationStructure(uint64_t size, uint64_t resourceIndex, Offset...);
    uint64_t accelerationStructureSizeOf(const NVXAccelerationStructureDescriptor&) const;
    ZVK::BufferParameters parametersOf(const NVXBufferDescriptor&) const;
    void emitHeapResourceInfoSignpost(const char* action) const;

    std::atomic<bool> _isComplete{false};  // a tool can ask for the heap in the middle of its initialiser
};

// A buffer of pages, and a queue of the free ones from which the GPU's mapping work takes them.
class ZVKW9XFamilySparseHeap final : public ZVK::SparseTextureHeap {
public:
    // Until the buffers are set up, size() gives 0 and the inline methods that go through _pages
    // or _queue have nothing to reach; they do not test the references.
    bool initWithDevice(KervoNuvraDevice&, const NVXHeapDescriptor&);

    NVXHeapType type() const override { return NVXHeapType::Sparse; }
    NVXResourceOptions resourceOptions() const override { return _pages->resourceOptions(); }
    uint64_t size() const override { return _size; }
    uint64_t usedSize() const override;
    // The buffer's allocation includes the alignment padding, which is taken off so that callers
    // do not see it as heap memory.
    uint64_t currentAllocatedSize() const override { return _pages->allocatedSize() - _alignmentPadding; }
    // The whole size, whatever the alignment and however many pages are in use, so it is no
    // measure of free space.
    uint64_t maxAvailableSizeWithAlignment(uint64_t) const override { return _size; }
    NVXPurgeableState setPurgeableState(NVXPurgeableState state) override { return _pages->setPurgeableState(state); }

    using NVXHeap::newTextureWithDescriptor;
    // Declaring this overload hides the base's others of the same name; the using-declaration
    // keeps them callable on this class.
    Ref<NVXTexture> newTextureWithDescriptor(const NVXTextureDescriptor&) override;

    KervoNuvraResource& sparsePagesResource() const override { return *_pages; }
    KervoNuvraResource& sparseQueueResource() const override { return *_queue; }
    uint64_t sparsePageQueueAddress() const override { return _queue->gpuAddress(); }
    void removeTexture(NVXTexture&) override;

    // The two buffers, then the live textures that were made from the heap.
    std::vector<Ref<NVXResource>> resources() const;

private:
    // The identity is a bare address that keeps nothing alive, so it is fit for comparing and not
    // for following. A live texture is reached through the weak reference.
    struct Member {
        const NVXTexture* identity;
        Weak<NVXTexture> texture;
    };

    void fillPageQueue(uint32_t pageCount, uint32_t capacity);

    Ref<ZVKBuffer> _pages, _queue;
    uint64_t _size = 0;
    uint32_t _pageSize = 0;
    uint32_t _alignmentPadding = 0;

    // Mutable so that a const method such as resources() can lock it.
    mutable std::mutex _texturesLock;
    // These entries do not keep the textures alive, but resources() gives out strong references,
    // so a caller's list does for as long as it is held.
    std::vector<Member> _textures;
};

/*
 * Serves ranges of one backing resource to whatever is placed in the heap. Initialisation obtains
 * the memory and hands its address range to an allocator, which an automatic heap draws on; a
 * placement heap checks the caller's offset instead and reserves nothing. The lock guards the
 * allocator, both when a range is taken and when its destruction returns it.
 */
#include "kervo/heap.h"

bool KervoNuvraHeap::initWithDevice(KervoNuvraDevice& device, uint64_t size, NVXResourceOptions options,
                                    const KervoResourceArgs& args, const NVXHeapDescriptor& descriptor) {
    if (descriptor.type == NVXHeapType::Sparse || size != args.data.size) return false;
    attachToDevice(device);
    _type = descriptor.type;
    _resource = makeRef<KervoNuvraBareResource>();
    // The heap owns this resource and the resource owns the emitter, so a strong reference here
    // would close a cycle and neither would be freed.
    _resource->setResourceInfoEmitter([weakHeap = Weak(this)] {
        if (const Ref<KervoNuvraHeap> heap = weakHeap.lock()) heap->emitResourceInfoTraceEvent();
    });
    if (!_resource->initWithDevice(device, options, args)) {
        _resource.reset();
        return false;
    }
    _addresses = {_resource->gpuAddress(), size};
    return true;
}

bool KervoNuvraHeap::accepts(NVXHeapType type, NVXResourceOptions options) const {
    return type == _type && storageModeOf(options) == storageMode() && cpuCacheModeOf(options) == cpuCacheMode();
}

Ref<KervoSubResource> KervoNuvraHeap::newSubResourceWithLength(uint64_t length, uint64_t alignment,
                                                               NVXResourceOptions options) {
    if (!accepts(NVXHeapType::Automatic, options)) return nullptr;
    std::lock_guard guard(_lock);
    const std::optional<uint64_t> address = _addresses.allocate(length, alignment);
    if (!address) return nullptr;
    // The allocator deals in GPU addresses, so the base is subtracted: 0x10400 in a heap at
    // 0x10000 gives offset 0x400. The callback holds the heap, because the range must return to a
    // live allocator.
    return makeRef<KervoSubResource>(*_resource, *address - _resource->gpuAddress(), length, [=, heap = Ref(this)] {
        std::lock_guard guard(heap->_lock);
        heap->_addresses.free(*address, length);
    });
}

Ref<KervoSubResource> KervoNuvraHeap::newSubResourceAtOffset(uint64_t offset, uint64_t length, uint64_t alignment,
                                                             NVXResourceOptions options) {
    if (!accepts(NVXHeapType::Placement, options) || (alignment != 0 && offset % alignment != 0)) return nullptr;
    // Compared by subtraction because `offset + length` could wrap. In a heap of 0x1000, offset
    // 0xF00 leaves 0x100, so a length of 0x200 is refused.
    if (length == 0 || offset > size() || length > size() - offset) return nullptr;
    return makeRef<KervoSubResource>(*_resource, offset, length, nullptr);
}

uint64_t KervoNuvraHeap::usedSize() const {
    std::lock_guard guard(_lock);
    return _addresses.usedSize();
}

uint64_t KervoNuvraHeap::maxAvailableSizeWithAlignment(uint64_t alignment) const {
    std::lock_guard guard(_lock);
    return _addresses.largestFreeRange(alignment);
}

void KervoNuvraHeap::setLabel(std::string_view label) {
    NVXHeap::setLabel(label);
    _resource->setLabel(label);
}

/*
 * Takes a fourth-generation command buffer from idle through encoding to ended, and back to idle
 * on commit. Each begin draws new storage from an allocator, which holds its own reference to it
 * until the allocator is reset. Resetting a command buffer therefore drops one reference and does
 * not shrink the allocator.
 */
#include "kervo/command_buffer4.h"

#include "runtime/failure.h"

bool KervoNuvra4CommandAllocator::initWithDevice(KervoNuvraDevice& device) {
    attachToDevice(device);
    return true;
}

bool KervoNuvra4CommandAllocator::initWithDevice(KervoNuvraDevice& device,
                                                 const NVX4CommandAllocatorDescriptor& descriptor) {
    setLabel(descriptor.label);
    return initWithDevice(device);
}

bool KervoNuvra4CommandAllocator::initWithDeviceAndAliasToDevicePools(KervoNuvraDevice& device) {
    _aliasesDevicePools = true;
    return initWithDevice(device);
}

Ref<KervoNuvraCommandBufferStorage> KervoNuvra4CommandAllocator::newStorage() {
    // Fetched for each new storage, so pools that the device creates later are picked up. This
    // replaces whatever setHwResourcePool had stored.
    if (_aliasesDevicePools) _pools = kervoDevice()->hwResourcePoolTable();
    return _storages.emplace_back(makeRef<KervoNuvraCommandBufferStorage>(*kervoDevice(), _pools, false));
}

uint64_t KervoNuvra4CommandAllocator::allocatedSize() const {
    uint64_t size = 0;
    // Includes storage whose command buffer has since been reset or begun again.
    for (const Ref<KervoNuvraCommandBufferStorage>& storage : _storages) size += storage->allocatedSize();
    return size;
}

bool KervoNuvra4CommandBuffer::initWithDevice(KervoNuvraDevice& device) {
    attachToDevice(device);
    return true;
}

void KervoNuvra4CommandBuffer::beginCommandBufferWithAllocator(NVX4CommandAllocator* allocator) {
    if (_state == State::kEncoding) {
        NVXReportFailure("-[KervoNuvra4CommandBuffer beginCommandBufferWithAllocator:]", __LINE__,
                         "The command buffer has been begun and not ended");
    }
    // Lets go of the storage of an earlier recording, which the previous allocator still holds.
    resetCommandBuffer();
    _allocator = static_cast<KervoNuvra4CommandAllocator*>(allocator);
    _storage = _allocator->newStorage();
    _state = State::kEncoding;
}

void KervoNuvra4CommandBuffer::endCommandBuffer() {
    if (_state == State::kEncoding) {
        _state = State::kEnded;
    } else {
        NVXReportFailure("-[KervoNuvra4CommandBuffer endCommandBuffer]", __LINE__,
                         "The command buffer has not been begun");
    }
}

void KervoNuvra4CommandBuffer::resetCommandBuffer() {
    _storage.reset();
    _state = State::kIdle;
}

// Lets each begin and end pair be committed once, since a second call finds kIdle and returns
// false. The storage stays in place, so the queue can still read the commands after this.
bool KervoNuvra4CommandBuffer::markCommitted() {
    if (_state != State::kEnded) return false;
    _state = State::kIdle;
    return true;
}

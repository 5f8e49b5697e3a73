#include "device/core/zvka_device_internal_buffer.h"

#include "device/core/zvka_resource_info.h"
#include "resources/zvka_buffer.h"

namespace ZVK {

Ref<ZVKBuffer> DeviceInternalBuffer::getBufferInfo(uint32_t size) {
    std::lock_guard guard(_lock);
    if (_size < size) grow(size);
    return _buffer;
}

void DeviceInternalBuffer::grow(uint32_t size) {
    using Word = ResourceDriverWord;
    _size = size;
    _buffer.reset();

    const uint64_t length = uint64_t{size} * _bytesPerUnit + _extraBytes;
    const ZVKNewTextureDataStruc arguments{
        .data = KervoNewResourceData::linear(length),
        .driverWord = Word::kMemoryClass(Word::MemoryClass::Scratch) | Word::kDriverInternal(true)};
    Ref<ZVKBuffer> buffer = makeRef<ZVKBuffer>();
    if (!buffer->KervoNuvraBuffer::initWithDevice(_device, {.length = length, .sysMemSize = length}, arguments)) return;
    buffer->finishFrameworkCreation();
    buffer->setOwnedByDevice();
    _buffer = std::move(buffer);
}

void DeviceInternalBuffer::purge() {
    Ref<ZVKBuffer> released;  // outside the lock
    std::lock_guard guard(_lock);
    _size = 0;
    released.swap(_buffer);
}

}  // namespace ZVK

#pragma once

#include <cstdint>

#include <nuvra/object.h>

#include "base/lock.h"

class KervoNuvraDevice;
class ZVKBuffer;

namespace ZVK {

// A scratch buffer that all encoders of a device share, and that only grows. Owned by the device core, which it does
// not keep alive. Thread-safe.
class DeviceInternalBuffer {
public:
    // For the copy through which a pass reads the depth that it also writes. Sizes are in bytes.
    static DeviceInternalBuffer depthRWBounceBuffer(KervoNuvraDevice& device) { return {device, 1, 0}; }
    // For framebuffers. Sizes are in bytes per core.
    static DeviceInternalBuffer framebufferSharedBuffer(KervoNuvraDevice& device, uint32_t coreCount) {
        return {device, coreCount, 16};
    }

    DeviceInternalBuffer(KervoNuvraDevice& device, uint32_t bytesPerUnit, uint32_t extraBytes)
        : _device(device), _bytesPerUnit(bytesPerUnit), _extraBytes(extraBytes) {}

    // A buffer of at least this size. After a failed growth it is null, until a larger size is asked for or a purge.
    Ref<ZVKBuffer> getBufferInfo(uint32_t size);

    // Lets go of the buffer; the next request makes one of its own size.
    void purge();

private:
    void grow(uint32_t size);

    KervoNuvraDevice& _device;
    const uint32_t _bytesPerUnit;
    const uint32_t _extraBytes;

    Platform::UnfairLock _lock;
    Ref<ZVKBuffer> _buffer;
    uint32_t _size = 0;  // the largest asked for
};

}  // namespace ZVK

// The bases of the resources that are a buffer's memory seen as something else.
#pragma once

#include <nuvra/acceleration_structure.h>
#include <nuvra/indirect_command_buffer.h>
#include <nuvra/tensor.h>

#include "kervo/buffer.h"

// Keeps the buffer alive, and starts out with its addresses and length.
template <class Protocol>
class KervoBufferBackedObject : public KervoResourceObject<Protocol> {
public:
    KervoNuvraBuffer* backingBuffer() const { return _backingBuffer; }

protected:
    // Needs at least one byte after offset, so an empty buffer or an offset equal to the length is
    // refused before anything is set. With a 4096-byte buffer, offset 1024 gives a length of 3072,
    // and offset 4096 returns false.
    bool showBuffer(KervoNuvraBuffer& buffer, uint64_t offset) {
        if (offset >= buffer.length()) return false;
        _backingBuffer = &buffer;
        this->alias(buffer, offset);
        this->_res.gpuAddress = buffer._res.gpuAddress + offset;  // the driver may have moved it to the window
        this->_res.length = buffer.length() - offset;
        return true;
    }

private:
    // A plain pointer that holds no reference of its own. Null until showBuffer succeeds.
    KervoNuvraBuffer* _backingBuffer = nullptr;
};

class KervoNuvraTensor : public KervoBufferBackedObject<NVXTensor> {
public:
    // Fails only for an empty buffer, since offset 0 lies below every other length.
    bool initWithBuffer(KervoNuvraBuffer& buffer) { return showBuffer(buffer, 0); }
};

class KervoNuvraIndirectCommandBuffer : public KervoBufferBackedObject<NVXIndirectCommandBuffer> {
public:
    bool initWithBuffer(KervoNuvraBuffer& buffer, uint64_t maxCommandCount) {
        _maxCommandCount = maxCommandCount;
        return showBuffer(buffer, 0);
    }

    uint64_t maxCommandCount() const { return _maxCommandCount; }

private:
    uint64_t _maxCommandCount = 0;
};

class KervoNuvraAccelerationStructure : public KervoBufferBackedObject<NVXAccelerationStructure> {
public:
    bool initWithBuffer(KervoNuvraBuffer& buffer, uint64_t offset, uint64_t resourceIndex) {
        // Counted from the start of the backing buffer. The GPU address set by showBuffer already
        // includes it, so it must not be added to that address again.
        _bufferOffset = offset;
        _resourceIndex = resourceIndex;
        return showBuffer(buffer, offset);
    }

    uint64_t bufferOffset() const { return _bufferOffset; }
    uint64_t resourceIndex() const override { return _resourceIndex; }

private:
    uint64_t _bufferOffset = 0;
    uint64_t _resourceIndex = 0;
};

#pragma once

#include <nuvra/object.h>

#include <atomic>
#include <span>
#include <vector>

class TLXCounterSource;
class TLXCounterSourceGroup;

namespace ZVK {

// A profiler's buffer for shader samples. While it is mapped the counter framework samples the GPU; unmapping converts
// what it gathered into the buffer. Owned by the device core, and used by one thread at a time.
class ShaderSampleBuffer {
public:
    bool map(void* buffer, uint64_t size);
    void unmap();

    bool isMapped() const { return _buffer.data() != nullptr; }
    // A mapping without buffer or size lets sampled encoders run with nothing to deliver to.
    bool isSamplingEnabled() const { return isMapped() || _isEmptyMapping; }

    // Gives the value before. Only encoders whose identifier was given out here are named in the samples.
    uint32_t advanceGeneration();

private:
    void convertSamples(uint64_t marker);

    std::span<uint8_t> _buffer;
    bool _isEmptyMapping = false;
    std::atomic<uint32_t> _generation{0};
    std::vector<Ref<TLXCounterSourceGroup>> _groups;
    Ref<TLXCounterSource> _source;
};

}  // namespace ZVK

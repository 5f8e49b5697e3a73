// The device's compute substream processor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nuvra/object.h>

#include "base/queue.h"

class NVXDevice;

namespace ZVK {

// One per device, owned by the device object (it does not own the device): the serial queue on which compute
// substream fences are handled, and a chain of retained objects kept in a table of entries. The chain starts at
// `_head` and follows each entry's `next`; index 0 ends it, so entry 0 is never part of it.
class CDMSubstreamProcessor {
public:
    struct Entry {
        Ref<NVXObject> object;
        uint16_t next = 0;
    };

    CDMSubstreamProcessor(const CDMSubstreamProcessor&) = delete;
    CDMSubstreamProcessor& operator=(const CDMSubstreamProcessor&) = delete;
    // Releases every chained object, then the table, then the queue.
    virtual ~CDMSubstreamProcessor();

    const Platform::SerialQueue& queue() const { return _queue; }

protected:
    CDMSubstreamProcessor(std::string queueLabel, size_t entryCount);

    // Declared first, so that it goes after the table.
    Platform::SerialQueue _queue;
    uint16_t _head = 0;
    std::vector<Entry> _entries;
};

namespace W9X {

// The family's processor; it adds nothing to the base class's teardown.
class EncoderComputeServiceCDMSubstreamProcessor final : public CDMSubstreamProcessor {
public:
    static constexpr const char* kQueueLabel = "com.orvane.zvk.compute.substreamFences";
    static constexpr uint32_t kIndexLimit = 65536;  // every index that an entry's 16-bit link can name
    static constexpr uint32_t kTableCapacity = 2;   // entries of the table made with the processor

    explicit EncoderComputeServiceCDMSubstreamProcessor(NVXDevice& device)
        : CDMSubstreamProcessor(kQueueLabel, kTableCapacity), _device(device) {}

    NVXDevice& device() const { return _device; }
    uint32_t indexLimit() const { return _indexLimit; }
    uint32_t tableCapacity() const { return _tableCapacity; }

private:
    NVXDevice& _device;
    uint32_t _indexLimit = kIndexLimit;
    uint32_t _tableCapacity = kTableCapacity;
};

}  // namespace W9X
}  // namespace ZVK

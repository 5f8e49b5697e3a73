// Teardown of the compute substream processor.
#include "encoders/compute/zvka_substream_processor.h"

namespace ZVK {

CDMSubstreamProcessor::CDMSubstreamProcessor(std::string queueLabel, size_t entryCount)
    : _queue(std::move(queueLabel)), _entries(entryCount) {}

CDMSubstreamProcessor::~CDMSubstreamProcessor() {
    // An index outside the table ends the chain as 0 does; a chain can hold each entry at most once.
    uint16_t index = _head;
    for (size_t step = 0; index != 0 && index < _entries.size() && step < _entries.size(); ++step) {
        Entry& entry = _entries[index];
        entry.object = nullptr;
        index = entry.next;
    }
    _head = 0;
}

}  // namespace ZVK

#include "testing/stream.h"

#include <algorithm>
#include <iterator>

namespace Testing {
namespace {

template <class Predicate>
const StreamRecord* lastBefore(const Stream& stream, const Draw& draw, Predicate matches) {
    for (size_t i = draw.record; i-- > 0;) {
        if (matches(stream.records[i])) return &stream.records[i];
    }
    return nullptr;
}

}  // namespace

std::vector<StreamRecord> Stream::recordsOf(RecordKind kind) const {
    std::vector<StreamRecord> found;
    std::ranges::copy_if(records, std::back_inserter(found), [&](const auto& record) { return record.kind == kind; });
    return found;
}

std::vector<uint32_t> Stream::words() const {
    std::vector<uint32_t> all;
    for (const StreamRecord& record : records) {
        if (record.kind != RecordKind::Jump) all.insert(all.end(), record.words.begin(), record.words.end());
    }
    return all;
}

const StreamRecord* Stream::vertexProgramAt(const Draw& draw) const {
    return lastBefore(*this, draw, [](const StreamRecord& record) { return record.kind == RecordKind::VertexProgram; });
}

const StreamRecord* Stream::stateBlockAt(const Draw& draw, uint32_t firstWord) const {
    return lastBefore(
        *this, draw, [&](const StreamRecord& record) { return !record.block.empty() && record.block[0] == firstWord; });
}

}  // namespace Testing

/*
 * Answers questions about a stream that has already been walked: what was in force at a draw, and
 * what its programs load. State lookups scan backwards from the draw's record, so the nearest
 * earlier setting wins. They return pointers into the stream, which last only while its records
 * and programs stay in place.
 */
#include "testing/stream.h"

#include <algorithm>
#include <iterator>

namespace Testing {
namespace {

template <class Predicate>
const StreamRecord* lastBefore(const Stream& stream, const Draw& draw, Predicate matches) {
    // The index drops before the body runs, so the scan starts just before the draw and stops
    // after record 0. A draw whose record is 0, as indirect draws have, finds nothing.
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

const StateLoadProgram* Stream::programAt(uint64_t address) const {
    const auto found = programs.find(address);
    return found == programs.end() ? nullptr : &found->second;
}

const StateLoadProgram* Stream::fragmentProgramAt(const Draw& draw) const {
    for (size_t i = draw.record; i-- > 0;) {
        if (isFragmentStateBlock(records[i])) {
            // Clears the low 6 bits, as the walker does for its map keys: 0x1234567F looks up
            // 0x12345640.
            return programAt(records[i].block[2] & ~uint64_t{0x3F});
        }
    }
    return nullptr;
}

bool isFragmentStateBlock(const StreamRecord& record) {
    constexpr size_t kFragmentStateWords = 5;
    constexpr uint32_t kFragmentShaderWordsHeader = 0x800000;
    // The size test guards block[0] here and block[2] in callers.
    return record.kind == RecordKind::StateBlock && record.block.size() == kFragmentStateWords &&
           record.block[0] == kFragmentShaderWordsHeader;
}

std::optional<uint64_t> StateLoadProgram::pairAt(uint32_t firstRegister) const {
    const auto low = uniforms.find(firstRegister), high = uniforms.find(firstRegister + 1);
    if (low == uniforms.end() || high == uniforms.end()) return std::nullopt;
    return uint64_t{high->second} << 32 | low->second;
}

bool StateLoadProgram::loads(uint64_t address) const {
    for (const auto& [first, word] : uniforms) {
        // An empty pair equals no address, not even 0. Pairs may start on odd registers.
        if (pairAt(first) == address) return true;
    }
    return false;
}

}  // namespace Testing

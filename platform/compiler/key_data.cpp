/*
 * Driver keys are turned from a stream of 32-bit words into records and back, under one table that
 * gives each token its records in stream order. A stream is a token header, then the records, then
 * a terminator; a header holds a type in its low byte and, above that, the index of the word where
 * its item ends. Parsing and writing both walk the table, so a changed layout changes both at
 * once, and an unchanged parsed key serializes to the bytes it came from.
 */
#include "compiler/key_data.h"

#include <algorithm>
#include <cstring>

namespace Platform::CompilerCore {
namespace {

using Token = _ZVCStreamToken;
using Record = _ZVCRecordType;

struct RecordLayout {
    Record type{};
    size_t bodyWords = 1;  // 0 for a string, which may also be absent
};

// The slots fill from the front, and the first one of type zero ends them. When all four are in
// use, as for Fragment, the search stops at the end of the array.
struct StreamLayout {
    std::span<const RecordLayout> records() const {
        return {slots, std::ranges::find(slots, Record{}, &RecordLayout::type)};
    }

    Token token;
    RecordLayout slots[4] = {};
};

constexpr RecordLayout kFragment{Record::FragmentState, 18}, kDrawBuffers{Record::DrawBufferState, 10};
constexpr RecordLayout kSemantics{Record::VaryingSemantics, 0}, kTypes{Record::VaryingTypes, 0};

constexpr StreamLayout kLayouts[] = {
    {Token::Vertex, {{Record::VertexState, 6}, kSemantics, kTypes}},
    {Token::Fragment, {kFragment, kDrawBuffers, kSemantics, kTypes}},
    {Token::Tile, {kFragment, kDrawBuffers, {Record::TileState, 2}}},
    {Token::Compute, {{Record::ComputeState, 6}}},
    {Token::DynamicLibrary, {{Record::DynamicLibrary, 2}}},
    {Token::Object, {{Record::ObjectState, 8}}},
    {Token::Mesh, {{Record::MeshState, 8}, kSemantics, kTypes}},
    {Token::BackgroundObject, {{Record::BackgroundObject, 2}, kDrawBuffers}},
    {Token::BlitFragment, {kDrawBuffers, {Record::BlitFragment}}},
    {Token::BlitVertex, {{Record::BlitVertex}}},
    {Token::BlitCompute, {kDrawBuffers, {Record::BlitCompute}}},
    {Token::BlitSparse, {{Record::BlitSparse}}},
    {Token::BlitFastClear, {{Record::BlitFastClear}}},
    {Token::EndOfTile, {{Record::EndOfTile, 20}}},
    {Token::BVHBuilder, {{Record::BVHBuilder}}},
    {Token::TileDispatchVertex, {{Record::TileDispatchVertex}}},
    {Token::ControlFlowPredicate, {{Record::ControlFlowPredicate}}},
    {Token::BlitVertexFastClear, {{Record::BlitFastClear}}},
    {Token::StatelessLibrary, {{Record::StatelessLibrary, 6}}},
    {Token::UberBlit, {{Record::UberBlit}}},
    {Token::TensorBlit, {{Record::TensorBlit}}},
    {Token::TessellationObject, {{Record::TessellationObject}}},
    {Token::IndirectRenderPatchUp},
    {Token::IndirectRenderRange},
    {Token::IndirectComputeRange},
    {Token::IndirectComputePatch},
    {Token::ClearVisibility},
    {Token::PassthroughVertex},
    {Token::ContextSave},
    {Token::ContextRestore},
    {Token::ThreadgroupSizeOptimization},
    {Token::ProgressMarker},
    {Token::Utility},
    {Token::DummyFeedback},
    {Token::GeometrySetup},
    {Token::GeometryPostObject},
    {Token::GeometryPreMesh},
    {Token::VariableRatePatch},
};

// Null for a token outside the table, which `parse` rejects. `blank` and `serialize` use the
// result directly, so their token must be in the table.
const StreamLayout* layoutOf(Token token) {
    const auto* found = std::ranges::find(kLayouts, token, &StreamLayout::token);
    return found == std::end(kLayouts) ? nullptr : found;
}

// With its header a record fills an even number of words.
size_t paddedWords(size_t bodyWords) { return bodyWords | 1; }

uint32_t headerWord(uint8_t type, size_t endWord) { return uint32_t(endWord) << 8 | type; }

}  // namespace

std::optional<KeyData> KeyData::parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < 8 || bytes.size() % 4 != 0) return std::nullopt;
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());

    KeyData key;
    key._token = Token(words[0] & 0xFF);
    const StreamLayout* stream = layoutOf(key._token);
    if (!stream || words[0] >> 8 != 1) return std::nullopt;

    size_t next = 1;
    for (const RecordLayout& layout : stream->records()) {
        const bool isString = layout.bodyWords == 0;
        if (Record(words[next] & 0xFF) != layout.type) {
            // An absent string leaves `next` where it is, so the same header is matched against
            // the following layout.
            if (isString) continue;
            return std::nullopt;
        }
        const size_t start = next + 1, end = words[next] >> 8;
        // The end must leave at least one body word and must itself lie in the stream, so that the
        // next header or the terminator can be read there.
        if (end <= start || end >= words.size()) return std::nullopt;
        // A string may have any odd length, and its padding cannot be told from its text, so the
        // whole body is kept. Fixed records have an exact size: 18 words take up 19, and the last
        // has to be zero.
        const size_t bodyWords = isString ? end - start : layout.bodyWords;
        if (end - start != paddedWords(bodyWords)) return std::nullopt;
        if (bodyWords != end - start && words[end - 1] != 0) return std::nullopt;
        key._records[layout.type].assign(&words[start], &words[start] + bodyWords);
        next = end;
    }
    if (next + 1 != words.size() || words[next] != kZVCStreamTerminator) return std::nullopt;
    return key;
}

KeyData KeyData::blank(Token token) {
    KeyData key;
    key._token = token;
    for (const RecordLayout& layout : layoutOf(token)->records()) key._records[layout.type].resize(layout.bodyWords);
    return key;
}

std::vector<uint8_t> KeyData::serialize() const {
    std::vector<uint32_t> words{headerWord(uint8_t(_token), 1)};
    for (const RecordLayout& layout : layoutOf(_token)->records()) {
        const auto body = record(layout.type);
        if (body.empty()) continue;
        // The first record's header is word 1, so a 6-word body is padded to 7 and ends at 1 + 1 +
        // 7 = 9. The resize below adds the zero padding.
        const size_t end = words.size() + 1 + paddedWords(body.size());
        words.push_back(headerWord(uint8_t(layout.type), end));
        words.insert(words.end(), body.begin(), body.end());
        words.resize(end);
    }
    words.push_back(kZVCStreamTerminator);
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    return {bytes, bytes + words.size() * 4};
}

std::span<const uint32_t> KeyData::record(Record type) const {
    const auto found = _records.find(type);
    return found == _records.end() ? std::span<const uint32_t>() : found->second;
}

// Unlike the const overload, this adds an empty record when the type is absent.
std::span<uint32_t> KeyData::record(Record type) { return _records[type]; }

std::string KeyData::text(Record type) const {
    const auto body = record(type);
    if (body.empty()) return {};
    const auto* start = reinterpret_cast<const char*>(body.data());
    // Text that fills its last word has no zero after it, so the length is bounded by the body.
    return {start, strnlen(start, body.size_bytes())};
}

void KeyData::setText(Record type, std::string_view text) {
    std::vector<uint32_t>& body = _records[type];
    // Rounds up to whole words, with zeros after the text: five characters take two words and
    // leave three zero bytes. Empty text makes an empty body, which `serialize` leaves out.
    body.assign((text.size() + 3) / 4, 0);
    std::copy(text.begin(), text.end(), reinterpret_cast<char*>(body.data()));
}

}  // namespace Platform::CompilerCore

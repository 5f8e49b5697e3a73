#include "compiler/zvka_program_key.h"

#include "support/zvks_bits.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// The stream's first word has this shape too, with the token as its type.
struct RecordHeader {
    static constexpr BitField<0, 8> kType{};
    static constexpr BitField<8, 24> kEndWord{};  // counted from the start of the stream
};

constexpr size_t kWordBytes = 4;
constexpr size_t kRecordAlignment = 8;  // of header and body together
constexpr size_t kTypicalStreamBytes = 192;

}  // namespace

KeyStream::KeyStream(_ZVCStreamToken token) {
    _bytes.reserve(kTypicalStreamBytes);
    addWord(RecordHeader::kType(token) | RecordHeader::kEndWord(1));
}

void KeyStream::addString(_ZVCRecordType type, std::string_view text) {
    if (!text.empty()) addBytes(type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Ref<NVXData> KeyStream::finish() && {
    addWord(kZVCStreamTerminator);
    return makeRef<NVXData>(std::move(_bytes));
}

void KeyStream::addBytes(_ZVCRecordType type, std::span<const uint8_t> body) {
    const size_t end = _bytes.size() + alignUp(kWordBytes + body.size(), kRecordAlignment);
    addWord(RecordHeader::kType(type) | RecordHeader::kEndWord(end / kWordBytes));
    _bytes.insert(_bytes.end(), body.begin(), body.end());
    _bytes.resize(end);
}

void KeyStream::addWord(uint32_t word) {
    _bytes.resize(_bytes.size() + kWordBytes);
    storeUnaligned(&_bytes[_bytes.size() - kWordBytes], word);
}

}  // namespace ZVK

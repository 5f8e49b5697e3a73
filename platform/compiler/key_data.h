#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/stream_tokens.h"

namespace Platform::CompilerCore {

// Driver key data as the compiler reads it.
class KeyData {
public:
    // Nothing unless the stream has exactly the records of its token, each of the right size and padded with zeros.
    static std::optional<KeyData> parse(std::span<const uint8_t> bytes);

    // A stream with the token's records, all zero. Tests change them through `record`.
    static KeyData blank(_ZVCStreamToken);

    _ZVCStreamToken token() const { return _token; }
    std::vector<uint8_t> serialize() const;

    // The body of a record, without padding; empty for one that is absent.
    std::span<const uint32_t> record(_ZVCRecordType) const;
    std::span<uint32_t> record(_ZVCRecordType);
    std::string text(_ZVCRecordType) const;
    void setText(_ZVCRecordType, std::string_view);

private:
    _ZVCStreamToken _token{};
    std::map<_ZVCRecordType, std::vector<uint32_t>> _records;
};

constexpr uint32_t bitsOf(uint32_t word, unsigned first, unsigned count = 1) {
    return word >> first & ((1u << count) - 1);
}

}  // namespace Platform::CompilerCore

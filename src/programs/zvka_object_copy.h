#pragma once

#include <cstdint>
#include <span>
#include <vector>

class ZVCDeserializedReply;

namespace ZVK {

// A module's whole object file with its code as the GPU runs it, for debuggers. Empty unless they have asked for it.
class KeptObjectCopy {
public:
    KeptObjectCopy() = default;
    // Stays empty for a reply without debug information.
    explicit KeptObjectCopy(const ZVCDeserializedReply&);

    // `text` is the module's placed code.
    void updateText(std::span<const uint8_t> text);

    std::span<const uint8_t> bytes() const { return _bytes; }
    uint64_t textOffset() const { return _textOffset; }

private:
    std::vector<uint8_t> _bytes;
    uint64_t _textOffset = 0;
};

}  // namespace ZVK

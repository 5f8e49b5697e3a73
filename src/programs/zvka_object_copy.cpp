#include "programs/zvka_object_copy.h"

#include <algorithm>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "support/zvks_math.h"

namespace ZVK {

KeptObjectCopy::KeptObjectCopy(const ZVCDeserializedReply& reply) {
    if (!reply.functionInfo().debugInfo()) return;
    _bytes.assign(reply.buffer().begin(), reply.buffer().end());
    _textOffset = uint64_t(reply.section(ZVCSection::Text).data - reply.buffer().data());
}

void KeptObjectCopy::updateText(std::span<const uint8_t> text) {
    if (rangeFits(_textOffset, text.size(), _bytes.size())) std::ranges::copy(text, _bytes.data() + _textOffset);
}

}  // namespace ZVK

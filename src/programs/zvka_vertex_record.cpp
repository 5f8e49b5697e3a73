#include "programs/zvka_vertex_record.h"

#include "compiler/metadata.h"
#include "support/zvks_bytes.h"

namespace ZVK {

namespace {

constexpr uint32_t kVaryingCountsHeader = 0x100C0000;

struct VaryingCountWords {
    static constexpr BitField<0, 8> kSmooth{};
    static constexpr BitField<8, 8> kFlat{};
    static constexpr BitField<16, 8> kLinear{};

    explicit VaryingCountWords(const ZVCCodeTranslator::VaryingCounts& counts)
        : half(kSmooth(counts.smoothHalf()) | kFlat(counts.flatHalf()) | kLinear(counts.linearHalf())),
          full(kSmooth(counts.smooth()) | kFlat(counts.flat()) | kLinear(counts.linear())) {}

    uint32_t half, full;
};

struct VertexRecordWords {
    uint32_t header;
    VaryingCountWords shared, amplified;
};
static_assert(sizeof(VertexRecordWords) == VertexRecord::kWords * sizeof(uint32_t));

}  // namespace

VertexRecord::VertexRecord(Heap& genericHeap, const ZVCCodeTranslator::VaryingCounts* counts,
                           const ZVCCodeTranslator::VaryingCounts* amplifiedCounts) {
    const VertexRecordWords words{kVaryingCountsHeader, VaryingCountWords(ZVCMetadata::orEmpty(counts)),
                                  VaryingCountWords(ZVCMetadata::orEmpty(amplifiedCounts))};
    _allocation = genericHeap.allocateCopyOf(bytesOf(words));
}

}  // namespace ZVK

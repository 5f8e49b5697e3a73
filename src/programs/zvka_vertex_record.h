#pragma once

#include <cstdint>

#include "device/core/zvka_heap.h"
#include "hardware/zvka_vertex_stream_words.h"

namespace ZVCCodeTranslator {
struct VaryingCounts;
}

namespace ZVK {

// The state block that tells the primitive processor how many outputs of each kind a geometry stage writes. Owned by
// the stage's variant.
class VertexRecord {
public:
    static constexpr uint32_t kWords = 5;

    // Absent counts are zeros.
    explicit VertexRecord(Heap& genericHeap, const ZVCCodeTranslator::VaryingCounts* counts = nullptr,
                          const ZVCCodeTranslator::VaryingCounts* amplifiedCounts = nullptr);

    // What a vertex control stream points at the record with.
    VDMEncoderGen4::WordPair addressWord() const { return VDMEncoderGen4::stateWord(_allocation.gpuAddress(), kWords); }
    const Heap::Allocation& allocation() const { return _allocation; }
    KervoNuvraBareResource* resource() const { return _allocation.resource(); }

private:
    Heap::Allocation _allocation;
};

}  // namespace ZVK

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/core/zvka_heap.h"
#include "hardware/zvka_varying_table_bits.h"

class ZVCDeserializedReply;
namespace ZVCCodeTranslator {
struct FragmentInfo;
}
namespace ZVCCodeGenerator {
struct FragmentShaderIteration;
}

namespace ZVK {

// A geometry stage's outputs by name, in half slots.
using OutputLocations = std::unordered_map<std::string, uint32_t>;

// A blit's inputs are all perspective varyings that name their own locations, so one table serves each of its passes.
struct BlitVaryingTables {
    PPPEncoderGen5::VaryingTableBits first, second;
};
BlitVaryingTables blitVaryingTablesOf(const ZVCDeserializedReply&);

// Where each input of a fragment-like program comes from and how it is interpolated, in a GPU buffer with one region
// for each provoking vertex. Owned by a state-load state; a pipeline whose geometry stage moves outputs owns a clone.
class ProgramVaryingTable {
public:
    static constexpr unsigned kRegionCount = PPPEncoderGen5::kFlatShadings.size();

    // A program without inputs gets no buffer.
    ProgramVaryingTable(Heap&, const ZVCDeserializedReply&);
    // The copy has a buffer of its own.
    ProgramVaryingTable(const ProgramVaryingTable&);
    std::unique_ptr<ProgramVaryingTable> clone() const { return std::make_unique<ProgramVaryingTable>(*this); }

    // Moves the inputs whose names are in the map to those locations.
    void patch(const OutputLocations&);

    uint32_t entryCount() const { return _first.tables[0].count; }
    uint32_t secondEntryCount() const { return _second.tables[0].count; }
    // 0 without a buffer.
    uint64_t regionAddress(unsigned provokingVertex) const {
        return _allocation.gpuAddress() + provokingVertex * regionBytes();
    }
    const Heap::Allocation& allocation() const { return _allocation; }
    KervoNuvraBareResource* resource() const { return _allocation.resource(); }

private:
    using Iterations = std::span<const ZVCCodeGenerator::FragmentShaderIteration* const>;

    struct VITFragmentInfo {
        uint32_t entry;
        std::string name;
        uint32_t offset;  // how far into its output the input reads
    };

    // The inputs of one pass of the program.
    struct IterationSet {
        std::array<PPPEncoderGen5::VaryingTableBits, kRegionCount> tables;
        std::vector<VITFragmentInfo> namedEntries;
        uint32_t baseLocation = 1;  // the first that the rasteriser's own values leave free
    };

    static IterationSet updateVaryingTable(Iterations, const ZVCCodeTranslator::FragmentInfo&);
    uint64_t regionBytes() const { return _first.tables[0].bytes() + _second.tables[0].bytes(); }
    void place(Heap&);
    void fillVITBuffer();

    IterationSet _first, _second;
    Heap::Allocation _allocation;
};

}  // namespace ZVK

#include "programs/zvka_varying_table.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"

namespace ZVK {

using namespace PPPEncoderGen5;
using ZVCCodeGenerator::FragmentShaderIteration;
using ZVCCodeGenerator::IterationKind;
using ZVCCodeTranslator::VertexShaderOutIterator;
using ZVCMetadata::orEmpty;

namespace {

constexpr uint32_t kDepthLocation = 1;
constexpr uint32_t kBarycentricComponents = 2;

enum class Interpolation : uint8_t { Perspective, Flat };

IterationKind kindOf(const FragmentShaderIteration& iteration) { return IterationKind{iteration.kind()}; }

// The rasteriser's own values come before the geometry stage's outputs.
struct Locations {
    explicit Locations(std::span<const FragmentShaderIteration* const> iterations) {
        bool hasDepth = false, hasPerspective = false, hasLinear = false;
        for (const FragmentShaderIteration* iteration : iterations) {
            hasDepth |= kindOf(*iteration) == IterationKind::Depth;
            if (kindOf(*iteration) == IterationKind::Barycentrics)
                (iteration->source() ? hasLinear : hasPerspective) = true;
        }
        perspectiveBarycentrics = kDepthLocation + hasDepth;
        linearBarycentrics = perspectiveBarycentrics + hasPerspective * kBarycentricComponents;
        outputs = linearBarycentrics + hasLinear * kBarycentricComponents;
    }

    uint32_t perspectiveBarycentrics, linearBarycentrics, outputs;
};

struct Input {
    VaryingSource source;
    std::optional<VaryingShading> shading;  // none for flat, which depends on the region
    uint32_t components = 1;
    uint32_t location = 0;
    bool occupiesLocation = false;
    std::string_view name = {};
    uint32_t offset = 0;  // into the output that `name` names
};

const VertexShaderOutIterator& outputFor(const FragmentShaderIteration& iteration,
                                         const ZVCCodeTranslator::FragmentInfo& link) {
    const auto& indices = orEmpty(link.outputIndices());
    const auto& outputs = orEmpty(link.vertexOutputs());
    const auto source = static_cast<uint32_t>(iteration.source());
    const uint64_t index =
        source < indices.size() ? uint64_t{indices[source]} + ZVCCodeTranslator::kBuiltinOutputCount : outputs.size();
    return orEmpty(index < outputs.size() ? outputs[static_cast<uint32_t>(index)] : nullptr);
}

std::optional<VaryingShading> shadingOf(const VertexShaderOutIterator& output, IterationKind kind) {
    switch (Interpolation{output.interpolation()}) {
        case Interpolation::Perspective:
            return kind == IterationKind::CentroidVarying ? VaryingShading::PerspectiveAtCentroid
                                                          : VaryingShading::Perspective;
        case Interpolation::Flat: return std::nullopt;
    }
    return VaryingShading::Linear;
}

// None for the kinds that take no coefficients.
std::optional<Input> inputFor(const FragmentShaderIteration& iteration, const Locations& locations,
                              const ZVCCodeTranslator::FragmentInfo& link) {
    switch (kindOf(iteration)) {
        case IterationKind::ReciprocalW: return Input{VaryingSource::Output, VaryingShading::Linear};
        case IterationKind::PointCoordinate: return Input{VaryingSource::PointCoordinate, VaryingShading::Linear, 2};
        case IterationKind::Depth: return Input{VaryingSource::Depth, VaryingShading::Linear, 1, kDepthLocation, true};
        case IterationKind::PrimitiveId: return Input{VaryingSource::PrimitiveId, std::nullopt};
        case IterationKind::Barycentrics: {
            const bool isLinear = iteration.source() != 0;
            return Input{.source = VaryingSource::Barycentrics,
                         .shading = isLinear ? VaryingShading::Linear : VaryingShading::Perspective,
                         .components = kBarycentricComponents,
                         .location = isLinear ? locations.linearBarycentrics : locations.perspectiveBarycentrics,
                         .occupiesLocation = true};
        }
        case IterationKind::Varying:
        case IterationKind::CentroidVarying:
        case IterationKind::SampleVarying: {
            const VertexShaderOutIterator& output = outputFor(iteration, link);
            const auto offset = static_cast<uint32_t>(iteration.locationOffset());
            return Input{.source = VaryingSource::Output,
                         .shading = shadingOf(output, kindOf(iteration)),
                         .components = static_cast<uint32_t>(iteration.componentCount()),
                         .location = locations.outputs + output.location() / 2 + offset,
                         .occupiesLocation = !output.builtin(),
                         .name = orEmpty(output.name()),
                         .offset = offset};
        }
    }
    return std::nullopt;
}

void appendEntry(VaryingTableBits& table, const Input& input, int32_t inputSlot, VaryingShading flat) {
    table.entries[table.count++] = VaryingEntry::kComponentsMinusOne(input.components - 1) |
                                   VaryingEntry::kShading(input.shading.value_or(flat)) |
                                   VaryingEntry::kSource(input.source) | VaryingEntry::kLocation(input.location) |
                                   VaryingEntry::kInputSlot(inputSlot);
    VaryingHeader::kComponentCount.set(table.header,
                                       VaryingHeader::kComponentCount.get(table.header) + input.components);
    if (input.occupiesLocation) {
        VaryingHeader::kLocationEnd.set(
            table.header, std::max(VaryingHeader::kLocationEnd.get(table.header), input.location + input.components));
    }
}

std::vector<const FragmentShaderIteration*> iterationsOf(const auto* fragment) {
    const auto& iterations = orEmpty(orEmpty(fragment).iterations());
    return {iterations.begin(), iterations.end()};
}

VaryingTableBits blitVaryingTable(const auto* fragment) {
    constexpr uint32_t kFirstOutputLocation = 1;
    VaryingTableBits table;
    for (const FragmentShaderIteration* iteration : iterationsOf(fragment)) {
        if (table.count == VaryingTableBits::kMaxEntries) break;
        if (kindOf(*iteration) != IterationKind::Varying) continue;
        const Input input{.source = VaryingSource::Output,
                          .shading = VaryingShading::Perspective,
                          .components = static_cast<uint32_t>(iteration->componentCount()),
                          .location = kFirstOutputLocation + static_cast<uint32_t>(iteration->source()),
                          .occupiesLocation = true};
        appendEntry(table, input, iteration->inputSlot(), kFlatShadings[0]);
    }
    return table;
}

}  // namespace

BlitVaryingTables blitVaryingTablesOf(const ZVCDeserializedReply& reply) {
    return {blitVaryingTable(orEmpty(reply.backendMetadata()).fragment()),
            blitVaryingTable(orEmpty(reply.secondMetadata()).fragment())};
}

ProgramVaryingTable::ProgramVaryingTable(Heap& heap, const ZVCDeserializedReply& reply) {
    const auto& link = orEmpty(orEmpty(reply.linkMetadata()).fragment());
    _first = updateVaryingTable(iterationsOf(orEmpty(reply.backendMetadata()).fragment()), link);
    _second = updateVaryingTable(iterationsOf(orEmpty(reply.secondMetadata()).fragment()), link);
    place(heap);
}

ProgramVaryingTable::ProgramVaryingTable(const ProgramVaryingTable& source)
    : _first(source._first), _second(source._second) {
    if (source._allocation) place(*source._allocation.heap());
}

ProgramVaryingTable::IterationSet ProgramVaryingTable::updateVaryingTable(Iterations iterations,
                                                                          const ZVCCodeTranslator::FragmentInfo& link) {
    const Locations locations(iterations);
    IterationSet set;
    set.baseLocation = locations.outputs;
    for (const FragmentShaderIteration* iteration : iterations) {
        const uint32_t entry = set.tables[0].count;
        if (entry == VaryingTableBits::kMaxEntries) break;
        const std::optional<Input> input = inputFor(*iteration, locations, link);
        if (!input) continue;
        for (unsigned region = 0; region < kRegionCount; ++region) {
            appendEntry(set.tables[region], *input, iteration->inputSlot(), kFlatShadings[region]);
        }
        if (!input->name.empty()) set.namedEntries.push_back({entry, std::string(input->name), input->offset});
    }
    return set;
}

void ProgramVaryingTable::patch(const OutputLocations& locations) {
    for (IterationSet* set : {&_first, &_second}) {
        for (const auto& [entry, name, offset] : set->namedEntries) {
            const auto found = locations.find(name);
            if (found == locations.end()) continue;
            // As the entry was first written, with the output's new location.
            for (VaryingTableBits& table : set->tables) {
                VaryingEntry::kLocation.set(table.entries[entry], set->baseLocation + found->second / 2 + offset);
            }
        }
    }
    if (_allocation) fillVITBuffer();
}

void ProgramVaryingTable::place(Heap& heap) {
    if (regionBytes() == 0) return;
    _allocation = heap.allocateImpl(kRegionCount * regionBytes());
    fillVITBuffer();
}

void ProgramVaryingTable::fillVITBuffer() {
    uint8_t* next = _allocation.cpuAddress();
    for (unsigned region = 0; region < kRegionCount; ++region) {
        for (const VaryingTableBits* table : {&_second.tables[region], &_first.tables[region]}) {
            std::memcpy(next, table, table->bytes());
            next += table->bytes();
        }
    }
}

}  // namespace ZVK

#include "indirect/zvka_indirect_command_layout.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "support/zvks_bytes.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

using enum NVXIndirectCommandType;

constexpr uint32_t kNoOffset = 0xFFFFFFFF;

// Lays regions one after the other, each with one record per command.
class Placement {
public:
    Placement(uint64_t start, uint32_t count) : _cursor(start), _count(count) {}

    Region place(uint64_t stride, bool isPresent = true, uint64_t records = 0) {
        if (!isPresent) return Region::none();
        const Region region{static_cast<uint32_t>(_cursor), static_cast<uint32_t>(stride)};
        _fits = _fits && _cursor < kNoOffset && stride < kNoOffset;
        _cursor += stride * (records ? records : _count);
        return region;
    }
    // A table that the buffer does not have because it inherits its buffers.
    Region table(uint64_t stride, bool isPresent, bool isInherited) {
        return isInherited ? Region::empty() : place(stride, isPresent);
    }
    void skip(uint64_t bytes) { _cursor += bytes; }
    void alignTo(uint64_t alignment) { _cursor = roundUp(_cursor, alignment); }

    uint64_t cursor() const { return _cursor; }
    bool fits(uint64_t total) const { return _fits && total <= kNoOffset; }

private:
    uint64_t _cursor;
    const uint32_t _count;
    bool _fits = true;
};

uint32_t bindCount(uint64_t count, bool isInherited) { return isInherited ? 0 : static_cast<uint32_t>(count); }

// A count past its word would lay out tables for its low bits only, and the commands would lose the other slots. Only
// the counts of the buffer's kind are read.
bool countsFitTheirWords(const NVXIndirectCommandBufferDescriptor& d, bool isCompute) {
    const auto fit = [](std::initializer_list<uint64_t> counts) {
        return std::ranges::all_of(counts, [](uint64_t count) { return count <= UINT32_MAX; });
    };
    if (d.inheritBuffers) return true;
    return isCompute ? fit({d.maxKernelBufferBindCount})
                     : fit({d.maxVertexBufferBindCount, d.maxFragmentBufferBindCount, d.maxObjectBufferBindCount,
                            d.maxMeshBufferBindCount});
}

template <size_t N>
void putRegion(std::array<uint8_t, N>& header, size_t offset, const Region& region) {
    storeUnaligned(&header[offset], region.offset);
    storeUnaligned(&header[offset + 4], region.stride);
}

}  // namespace

IndirectCommandShape::IndirectCommandShape(const NVXIndirectCommandBufferDescriptor& descriptor)
    : types(descriptor.commandTypes),
      compute(hasAny(types, ConcurrentDispatch | ConcurrentDispatchThreads)),
      inheritsPipeline(descriptor.inheritPipelineState),
      inheritsBuffers(descriptor.inheritBuffers),
      hasAttributeStrides(descriptor.supportDynamicAttributeStride && !descriptor.inheritBuffers),
      draws(hasAny(types, Draw | DrawIndexed | DrawPatches | DrawIndexedPatches)),
      indexedDraws(hasAny(types, DrawIndexed)),
      patches(hasAny(types, DrawPatches | DrawIndexedPatches)),
      mesh(hasAny(types, DrawMeshThreadgroups | DrawMeshThreads)),
      kernelBuffers(bindCount(descriptor.maxKernelBufferBindCount, inheritsBuffers)),
      vertexBuffers(bindCount(descriptor.maxVertexBufferBindCount, inheritsBuffers)),
      fragmentBuffers(bindCount(descriptor.maxFragmentBufferBindCount, inheritsBuffers)),
      objectBuffers(bindCount(descriptor.maxObjectBufferBindCount, inheritsBuffers)),
      meshBuffers(bindCount(descriptor.maxMeshBufferBindCount, inheritsBuffers)),
      bindCountsFit(countsFitTheirWords(descriptor, compute)),
      descriptor(descriptor) {}

uint16_t IndirectCommandShape::notInheritedMask() const {
    const NVXIndirectCommandBufferDescriptor& d = descriptor;
    const bool inherited[] = {d.inheritDepthStencilState,  d.inheritDepthBias,        d.inheritDepthTestBounds,
                              d.inheritDepthClipMode,      d.inheritCullMode,         d.inheritStencilReferenceValues,
                              d.inheritFrontFacingWinding, d.inheritTriangleFillMode, d.inheritBlendColor,
                              d.inheritScissorRects,       d.inheritViewports};
    uint16_t mask = 0;
    for (size_t bit = 0; bit < std::size(inherited); ++bit) mask |= uint16_t{!inherited[bit]} << bit;
    return mask;
}

std::optional<ComputeCommandLayout> ComputeCommandLayout::make(const IndirectCommandShape& shape, uint32_t count) {
    if (!shape.bindCountsFit) return std::nullopt;
    const bool p = shape.inheritsPipeline, ib = shape.inheritsBuffers, s = shape.hasAttributeStrides;
    ComputeCommandLayout layout;
    layout.count = count;
    layout.bufferCount = shape.kernelBuffers;
    layout.types = static_cast<uint32_t>(rawValue(shape.types));
    layout.flags = 1 | uint32_t{p} << 1 | uint32_t{ib} << 2 | uint32_t{s} << 3;
    layout.branchOffset = p ? kNoOffset : 50 + (ib ? 0 : 16) + (s ? 16 : 0);

    Region* r = layout.regions.data();
    Placement placement(kHeaderBytes, count);
    r[kControlStream] = placement.place(kControlRecordBytes);
    placement.skip(8);  // the terminator
    r[kBufferTables] = placement.place(8 * uint64_t{layout.bufferCount});
    r[kDriverArguments] = placement.place(kDriverArgumentBytes);
    placement.alignTo(8);
    r[kPipelineRecords] = placement.place(kPipelineRecordBytes, !p);
    placement.alignTo(8);
    r[kAttributeStrides] = placement.place(4 * uint64_t{layout.bufferCount}, s);
    placement.alignTo(64);
    r[kPrograms] = placement.place(kProgramBytes);
    r[kThreadgroupMemory] = placement.place(kThreadgroupMemoryBytes);
    r[kPipelineStateAddresses] = p ? Region::empty() : placement.place(8);
    r[kDispatchArguments] = placement.place(kDispatchArgumentBytes);
    r[kDispatchKinds] = placement.place(1);

    layout.totalSize = std::max<uint64_t>(48 * uint64_t{count} + 620, placement.cursor());
    if (!placement.fits(layout.totalSize)) return std::nullopt;
    return layout;
}

std::array<uint8_t, ComputeCommandLayout::kHeaderBytes> ComputeCommandLayout::header() const {
    std::array<uint8_t, kHeaderBytes> bytes{};
    const uint32_t words[] = {flags, count, bufferCount, types, branchOffset, kTrailingWordOffset};
    for (size_t i = 0; i < std::size(words); ++i) storeUnaligned(&bytes[4 * i], words[i]);
    for (size_t i = 0; i < kRegionCount; ++i) putRegion(bytes, 24 + 8 * i, regions[i]);
    return bytes;
}

std::optional<RenderCommandLayout> RenderCommandLayout::make(const IndirectCommandShape& shape, uint32_t count) {
    if (!shape.bindCountsFit) return std::nullopt;
    const bool p = shape.inheritsPipeline, ib = shape.inheritsBuffers, s = shape.hasAttributeStrides;
    const bool draws = shape.draws, mesh = shape.mesh, patches = shape.patches, indexed = shape.indexedDraws;
    RenderCommandLayout layout;
    layout.count = count;
    layout.draws = draws;
    layout.mesh = mesh;
    layout.vertexBuffers = shape.vertexBuffers;
    layout.fragmentBuffers = shape.fragmentBuffers;
    layout.objectBuffers = shape.objectBuffers;
    layout.meshBuffers = shape.meshBuffers;
    layout.flags = uint32_t{p} << 1 | uint32_t{ib} << 2 | uint32_t{s} << 3;
    layout.classFlags = uint32_t{p} | uint32_t{patches} << 1 | uint32_t{draws} << 3 | uint32_t{mesh} << 4;
    layout.pipelineArgumentOffset = p ? 92 : 104;
    const uint32_t tables = ib ? 0 : 16;
    layout.fragmentBranch = p ? kNoOffset : 46 + tables;
    layout.vertexBranch = draws && !p ? 46 + tables + (s ? 16 : 0) : kNoOffset;
    layout.objectBranch = mesh && !p ? 66 + tables : kNoOffset;
    layout.meshBranch = mesh && !p ? 46 + tables : kNoOffset;
    layout.notInherited = shape.notInheritedMask();
    layout.maxScissorRects = static_cast<uint8_t>(shape.descriptor.maxScissorRectCount);
    layout.maxViewports = static_cast<uint8_t>(shape.descriptor.maxViewportCount);

    if (p) {
        layout.drawStateBytes = indexed || patches ? 16 : draws ? 8 : 0;
    } else {
        layout.drawStateBytes = patches ? 40 : indexed ? 28 : draws ? 20 : 0;
    }
    layout.drawWordBytes = patches ? 32 : indexed ? 24 : draws ? 16 : 0;
    if (mesh) {
        layout.drawStateBytes = std::max(layout.drawStateBytes, 1u);
        layout.drawWordBytes = std::max(layout.drawWordBytes, 1u);
    }
    const uint32_t drawStride = layout.drawStateBytes + layout.drawWordBytes + 20;

    Region* r = layout.regions.data();
    Placement placement(kHeaderBytes, count);
    r[kDrawRecords] = placement.place(drawStride, true, uint64_t{count} + 1);
    r[kStageStates] = placement.place(p ? 20 : 72);
    placement.alignTo(64);
    r[kFragmentPrograms] = placement.place(kProgramBytes);
    r[kVertexPrograms] = placement.place(kProgramBytes, draws);
    r[kObjectPrograms] = placement.place(kProgramBytes, mesh);
    r[kMeshPrograms] = placement.place(kProgramBytes, mesh);
    r[kVertexBuffers] = placement.table(8 * uint64_t{layout.vertexBuffers}, draws, ib);
    r[kObjectBuffers] = placement.table(8 * uint64_t{layout.objectBuffers}, mesh, ib);
    r[kMeshBuffers] = placement.table(8 * uint64_t{layout.meshBuffers}, mesh, ib);
    r[kFragmentBuffers] = placement.table(8 * uint64_t{layout.fragmentBuffers}, true, ib);
    r[kVertexArguments] = placement.place(kDriverArgumentBytes, draws);
    r[kVertexPipelines] = placement.place(kPipelineRecordBytes, draws && !p);
    r[kObjectArguments] = placement.place(kDriverArgumentBytes, mesh);
    r[kMeshArguments] = placement.place(kDriverArgumentBytes, mesh);
    r[kObjectPipelines] = placement.place(kPipelineRecordBytes, mesh && !p);
    r[kMeshPipelines] = placement.place(kPipelineRecordBytes, mesh && !p);
    r[kFragmentArguments] = placement.place(kDriverArgumentBytes);
    r[kFragmentPipelines] = placement.place(kPipelineRecordBytes, !p);
    r[kDrawBases] = placement.place(kDrawBaseBytes, draws);
    r[kMeshDispatches] = placement.place(kMeshDispatchBytes, mesh);
    placement.alignTo(8);
    r[kAttributeStrides] = placement.place(4 * uint64_t{layout.vertexBuffers}, s);
    r[kTessellation] = placement.place(kTessellationBytes, patches);
    r[kBookkeeping] = placement.place(kBookkeepingBytes);
    r[kObjectMemory] = placement.place(kObjectMemoryBytes, mesh);
    r[kObjectOffsets] = placement.place(kObjectOffsetBytes, mesh);

    layout.totalSize = std::max<uint64_t>(1664, placement.cursor());
    if (!placement.fits(layout.totalSize)) return std::nullopt;
    return layout;
}

std::array<uint8_t, RenderCommandLayout::kHeaderBytes> RenderCommandLayout::header() const {
    std::array<uint8_t, kHeaderBytes> bytes{};
    const auto put = [&](size_t offset, uint32_t value) { storeUnaligned(&bytes[offset], value); };
    const uint32_t drawArguments = draws ? pipelineArgumentOffset : kNoOffset;
    const uint32_t meshArguments = mesh ? pipelineArgumentOffset : kNoOffset;
    put(0, flags);
    put(4, count);
    put(8, vertexBuffers);
    put(12, fragmentBuffers);
    put(16, pipelineArgumentOffset);
    put(20, drawArguments);
    put(24, fragmentBranch);
    put(28, vertexBranch);
    put(72, classFlags);
    put(80, objectBuffers);
    put(84, meshArguments);
    put(88, objectBranch);
    put(92, mesh ? kObjectMemorySlots : 0);
    put(96, meshBuffers);
    put(100, meshArguments);
    put(104, meshBranch);
    put(108, 0);
    put(112, drawStateOffset());
    put(116, drawWordOffset());
    put(120, lastWordOffset());
    for (size_t i = 0; i < kHeaderPairs; ++i) putRegion(bytes, 124 + 8 * i, regions[i]);
    storeUnaligned(&bytes[316], notInherited);
    bytes[320] = maxScissorRects;
    bytes[321] = maxViewports;
    putRegion(bytes, 324, regions[kAttributeStrides]);
    putRegion(bytes, 332, regions[kTessellation]);
    putRegion(bytes, 348, regions[kBookkeeping]);
    putRegion(bytes, 364, regions[kObjectMemory]);
    putRegion(bytes, 372, regions[kObjectOffsets]);
    return bytes;
}

}  // namespace ZVK

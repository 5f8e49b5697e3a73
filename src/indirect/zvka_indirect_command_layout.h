// Where the records of an indirect command buffer lie in its memory. The execution programs and the GPU read the same
// layout through the header at offset 0.
#pragma once

#include <nuvra/indirect_command_buffer.h>

#include <array>
#include <cstdint>
#include <optional>

namespace ZVK {

// Record i lies at `offset + i * stride`. A buffer without the region holds all ones in both words; a table that the
// buffer inherits holds zeros and takes no space.
struct Region {
    static constexpr uint32_t kAbsent = 0xFFFFFFFF;

    uint32_t offset = kAbsent, stride = kAbsent;

    static constexpr Region none() { return {}; }
    static constexpr Region empty() { return {0, 0}; }
    bool present() const { return stride != 0 && stride != kAbsent; }
    uint64_t at(uint32_t index) const { return offset + uint64_t{index} * stride; }
};

// What an attribute-stride entry holds for a buffer bound without a stride.
inline constexpr uint32_t kNoAttributeStride = 0xFFFFFFFF;

// What a command's state-load program holds past its last instruction.
inline constexpr uint16_t kProgramFiller = 0x0018;

// The buffer bindings that commands inherit from the encoder: the application's 31, then driver slots 31 to 34.
inline constexpr uint32_t kInheritedBufferSlots = 35;

// What the descriptor decides, read once.
struct IndirectCommandShape {
    explicit IndirectCommandShape(const NVXIndirectCommandBufferDescriptor&);

    bool isCompute() const { return compute; }
    // The eleven states that render commands cannot set, one bit each, set for those not inherited.
    uint16_t notInheritedMask() const;

    NVXIndirectCommandType types;
    bool compute;
    bool inheritsPipeline, inheritsBuffers, hasAttributeStrides;
    bool draws, indexedDraws, patches, mesh;
    // Bind counts; 0 when buffers are inherited.
    uint32_t kernelBuffers = 0, vertexBuffers = 0, fragmentBuffers = 0, objectBuffers = 0, meshBuffers = 0;
    // Whether every bind count that is read fits its 32-bit header word.
    bool bindCountsFit = true;
    const NVXIndirectCommandBufferDescriptor descriptor;
};

// The 104-byte header of a compute buffer.
struct ComputeCommandLayout {
    static constexpr uint32_t kHeaderBytes = 104;
    static constexpr uint32_t kControlRecordBytes = 48, kTrailingWordOffset = 44;
    static constexpr uint32_t kDriverArgumentBytes = 280, kPipelineRecordBytes = 24, kProgramBytes = 128;
    static constexpr uint32_t kThreadgroupMemoryBytes = 152, kDispatchArgumentBytes = 32;

    enum RegionName {
        kControlStream,
        kBufferTables,
        kDriverArguments,
        kPipelineRecords,
        kPrograms,
        kThreadgroupMemory,
        kPipelineStateAddresses,
        kDispatchArguments,
        kDispatchKinds,
        kAttributeStrides,
        kRegionCount
    };

    // Empty when an offset or a bind count does not fit the header's words.
    static std::optional<ComputeCommandLayout> make(const IndirectCommandShape&, uint32_t count);
    std::array<uint8_t, kHeaderBytes> header() const;
    const Region& operator[](RegionName name) const { return regions[name]; }
    uint64_t terminatorOffset() const { return regions[kControlStream].at(count); }

    uint32_t flags = 0, count = 0, bufferCount = 0, types = 0;
    uint32_t branchOffset = 0;  // of the state-load program; all ones with an inherited pipeline
    std::array<Region, kRegionCount> regions{};
    uint64_t totalSize = 0;
};

// The 380-byte header of a render buffer.
struct RenderCommandLayout {
    static constexpr uint32_t kHeaderBytes = 380;
    static constexpr uint32_t kProgramBytes = 128, kDriverArgumentBytes = 152, kPipelineRecordBytes = 40;
    static constexpr uint32_t kDrawBaseBytes = 16, kMeshDispatchBytes = 52, kBookkeepingBytes = 16;
    static constexpr uint32_t kTessellationBytes = 8, kObjectMemoryBytes = 128, kObjectOffsetBytes = 124;
    static constexpr uint32_t kObjectMemorySlots = 31;

    // In the header's order of its twenty pairs, then the five that follow them.
    enum RegionName {
        kDrawRecords,
        kStageStates,
        kFragmentPrograms,
        kFragmentBuffers,
        kVertexPrograms,
        kVertexBuffers,
        kObjectPrograms,
        kObjectBuffers,
        kMeshPrograms,
        kMeshBuffers,
        kVertexArguments,
        kObjectArguments,
        kMeshArguments,
        kFragmentArguments,
        kVertexPipelines,
        kObjectPipelines,
        kMeshPipelines,
        kFragmentPipelines,
        kDrawBases,
        kMeshDispatches,
        kAttributeStrides,
        kTessellation,
        kBookkeeping,
        kObjectMemory,
        kObjectOffsets,
        kRegionCount
    };
    static constexpr uint32_t kHeaderPairs = 20;

    // Empty when an offset or a bind count does not fit the header's words.
    static std::optional<RenderCommandLayout> make(const IndirectCommandShape&, uint32_t count);
    std::array<uint8_t, kHeaderBytes> header() const;
    const Region& operator[](RegionName name) const { return regions[name]; }

    uint32_t drawStateOffset() const { return 16; }
    uint32_t drawWordOffset() const { return 16 + drawStateBytes; }
    uint32_t lastWordOffset() const { return 16 + drawStateBytes + drawWordBytes; }

    uint32_t flags = 0, count = 0, vertexBuffers = 0, fragmentBuffers = 0, objectBuffers = 0, meshBuffers = 0;
    uint32_t pipelineArgumentOffset = 0;  // 92 with an inherited pipeline, else 104
    uint32_t fragmentBranch = 0, vertexBranch = 0, objectBranch = 0, meshBranch = 0;
    uint32_t classFlags = 0;
    uint32_t drawStateBytes = 0, drawWordBytes = 0;
    bool draws = false, mesh = false;
    uint16_t notInherited = 0;
    uint8_t maxScissorRects = 0, maxViewports = 0;
    std::array<Region, kRegionCount> regions{};
    uint64_t totalSize = 0;
};

}  // namespace ZVK

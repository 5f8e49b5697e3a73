// Where the driver finds each resource that a compiled function names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hardware/zvka_state_load_encoder.h"
#include "programs/zvka_program_bindings.h"
#include "support/zvks_argument_mask.h"

namespace ZVK {

namespace W9X {
struct IndirectArgumentLayout;
}

// By argument-table index; any may be null.
using IndirectArgumentLayouts = std::span<const W9X::IndirectArgumentLayout* const>;

// Buffer slots that the driver binds itself. Stages that run as compute work number them differently.
struct DriverBufferSlots {
    // Those that point into the argument block itself.
    constexpr ArgumentMask<128> regions() const {
        return ArgumentMask<128>::of(readTextures, writtenTextures, samplers);
    }

    uint32_t readTextures, writtenTextures, samplers;  // the states of bindings that are indexed at run time
    uint32_t globalBindingTable;
};
inline constexpr DriverBufferSlots kRenderDriverSlots{49, 50, 53, 61};
inline constexpr DriverBufferSlots kComputeDriverSlots{44, 45, 48, 63};

// Where an indirect command keeps one driver word: two bits of table, thirty of index.
using DriverEIOffset = uint32_t;
inline constexpr DriverEIOffset kUnassignedEIOffset = 0x3FFFFFFF;

enum class RemapStyle : uint8_t { Direct, ExecuteIndirect };

enum class ZVKBindPointUpdateFrequency : uint8_t { Frequency0, Frequency1, Frequency2, Frequency3 };

namespace BindPoints {

inline constexpr uint32_t kFirstDriverBindPoint = 35;

struct BindPointLocation {
    ZVKBindPointUpdateFrequency frequency;
    uint32_t index;

    bool operator==(const BindPointLocation&) const = default;
};

// Where an indirect draw keeps a driver buffer.
BindPointLocation remapBindPoint(uint32_t bindPoint, ProgramType);
// The same for stages that run as compute work.
BindPointLocation remapComputeBindPoint(uint32_t bindPoint);

}  // namespace BindPoints

struct IndirectGather {
    uint16_t source, offset;
};

// Words that an indirect command gathers on the GPU. Each pair is the 64-bit list, then the 32-bit one.
struct IndirectGatherLists {
    std::array<std::vector<IndirectGather>, 2> gathers;
    std::array<std::vector<uint16_t>, 2> offsets;
};

// The defaults are those of the driver's own programs.
struct RemapOptions {
    ProgramType type = ProgramType::Driver;
    bool isDriverProgram = true;
    bool wideSamplers = false;  // three words each, with the border colour
    IndirectArgumentLayouts layouts{};
    uint64_t callerValue = 0;
    ReplyFunction function = ReplyFunction::Main;
    RemapStyle style = RemapStyle::Direct;
    std::span<const DriverEIOffset> executeIndirectOffsets{};  // for that style: one for each driver word
};

// Built once from a reply, and never changed.
struct ProgramBindingRemap {
    // The positions that direct bindings take, in 64-bit words.
    struct SlotRange {
        uint32_t length() const { return end - start; }
        bool contains(uint32_t position) const { return position >= start && position < end; }

        uint32_t start = 0, end = 0;
    };

    // Which bindings come from the indirect command in place of the argument block.
    struct Folding {
        bool textures = false, samplers = false, buffers = false, driverArguments = false;
    };

    static constexpr uint32_t kWordsPerTexture = 3;

    explicit ProgramBindingRemap(const ZVCDeserializedReply&, const RemapOptions& = {});

    static bool isShaderExecuteIndirectCompatible(const ZVCDeserializedReply&, bool computeLike);

    uint32_t wordsPerSampler() const { return wideSamplers ? 3 : 1; }

    // The argument block begins with the direct textures, samplers and buffers. These are positions in it.
    uint32_t texturePosition(uint32_t tableWord) const { return tableWord - textureRange.start; }
    uint32_t samplerPosition(uint32_t index) const {
        return textureRange.length() + wordsPerSampler() * index - samplerRange.start;
    }
    uint32_t bufferPosition(uint32_t index) const {
        return textureRange.length() + samplerRange.length() + index - bufferRange.start;
    }
    uint32_t directWords() const { return bufferPosition(bufferRange.end); }

    // The global textures follow, for reading and then for writing, and then the global samplers.
    uint32_t globalReadWords() const { return readsGlobalTextures ? globalTextureWords : 0; }
    uint32_t globalWriteWords() const { return writtenGlobalTextures.any() ? globalTextureWords : 0; }
    uint32_t globalWords() const { return globalReadWords() + globalWriteWords() + globalSamplerWords; }

    // One word for each position of the function's four tables.
    std::vector<bool> isTextureForWriting;
    std::vector<BindingWord> textures, samplers, buffers, driverArguments;
    SlotRange textureRange, samplerRange, bufferRange;

    // Bindings that the code indexes at run time.
    uint32_t globalTextureWords = 0, globalSamplerWords = 0;
    ArgumentMask<128> globalTextures, writtenGlobalTextures, globalSamplers;
    bool readsGlobalTextures = false;
    bool usesGlobalBindingTable = false;

    uint32_t samplerSlotsEnd = 0;  // one more than the highest sampler slot that the function loads itself
    uint64_t callerValue = 0;
    bool isDriverProgram = false;
    bool wideSamplers = false;

    // For gathering on the GPU. No reply asks for it yet, so these stay empty.
    uint32_t secondSamplerCount = 0;
    IndirectGatherLists indirect;
    std::array<std::vector<uint16_t>, 2> gatherTableOffsets;
    std::array<std::vector<IndirectGather>, 2> promotedBindings;
    bool hasGatherTable = false;
    Folding folding;
    ArgumentMask<128> executeIndirectDirectBuffers, executeIndirectDMABuffers;
};

// A stretch of a remap table that one load can serve: each word continues the first, or is a hole.
struct BindingRun {
    BindingWord first;
    uint32_t position;  // counted as its load range counts
    uint32_t count;
    uint32_t destination;
};

// The runs of a range of driver arguments, textures, samplers or buffers; none for the other kinds.
std::vector<BindingRun> bindingRuns(const ProgramBindingRemap&, const LoadRangeRecord&);
// The part of a run of plain slots that lies among its table's bindings in the argument block; none when no part does.
// A position that no binding takes reads as slot 0, which may lie before that table's first binding, or even before the
// block.
std::optional<BindingRun> blockPartOf(const ProgramBindingRemap&, const LoadRangeRecord&, const BindingRun&);

}  // namespace ZVK

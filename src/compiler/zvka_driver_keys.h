// The keys of the driver's own programs. What their words mean is known to whoever builds them.
#pragma once

#include <array>
#include <string>

#include "compiler/zvka_program_key.h"
#include "hardware/zvka_draw_buffer_state.h"

namespace ZVK {

// A key whose whole state is one word.
template <_ZVCStreamToken Token, _ZVCRecordType Record,
          DriverShaderCompilationMode Mode = DriverShaderCompilationMode::OnDemand>
struct OneWordKey : ProgramKey<Token, Mode> {
    constexpr OneWordKey() = default;
    constexpr explicit OneWordKey(uint32_t word) : state(word) {}

    void addToSerializeStream(KeyStream& stream) const { stream.addRecord(Record, state); }
    bool operator==(const OneWordKey& other) const { return state == other.state; }

    uint32_t state = 0;
};

template <_ZVCStreamToken Token, _ZVCRecordType Record>
using PrecompiledKey = OneWordKey<Token, Record, DriverShaderCompilationMode::Precompiled>;

using BlitVertexProgramKey = OneWordKey<_ZVCStreamToken::BlitVertex, _ZVCRecordType::BlitVertex>;
using TensorBlitProgramKey = OneWordKey<_ZVCStreamToken::TensorBlit, _ZVCRecordType::TensorBlit>;
using ComputeControlFlowPredicateProgramKey =
    OneWordKey<_ZVCStreamToken::ControlFlowPredicate, _ZVCRecordType::ControlFlowPredicate>;
using BlitSparseProgramKey = PrecompiledKey<_ZVCStreamToken::BlitSparse, _ZVCRecordType::BlitSparse>;
using BlitFastClearProgramKey = PrecompiledKey<_ZVCStreamToken::BlitFastClear, _ZVCRecordType::BlitFastClear>;
using BlitVertexFastClearProgramKey =
    PrecompiledKey<_ZVCStreamToken::BlitVertexFastClear, _ZVCRecordType::BlitFastClear>;
using UberBlitProgramKey = PrecompiledKey<_ZVCStreamToken::UberBlit, _ZVCRecordType::UberBlit>;
using TileDispatchVertexProgramKey =
    PrecompiledKey<_ZVCStreamToken::TileDispatchVertex, _ZVCRecordType::TileDispatchVertex>;

struct BVHBuilderProgramKey : PrecompiledKey<_ZVCStreamToken::BVHBuilder, _ZVCRecordType::BVHBuilder> {
    static constexpr BitField<0, 30> kKernel{};
    static constexpr BitField<30> kVerification{};
    static constexpr BitField<31> kVariant{};

    using OneWordKey::OneWordKey;

    bool isPrecompiledToPipelineCache() const { return !kVerification.get(state); }
};

struct TessellationObjectProgramKey
    : PrecompiledKey<_ZVCStreamToken::TessellationObject, _ZVCRecordType::TessellationObject> {
    using OneWordKey::OneWordKey;

    bool getSupportIndirectCommandBuffers() const { return true; }
};

// A blit that writes its destination as a render target.
template <_ZVCStreamToken Token, _ZVCRecordType Record>
struct DrawBufferBlitKey : ProgramKey<Token> {
    void addToSerializeStream(KeyStream& stream) const {
        stream.addRecord(_ZVCRecordType::DrawBufferState, ds);
        stream.addRecord(Record, state);
    }

    _ZVCDrawBufferState ds;
    uint32_t state = 0;
};

struct BlitFragmentProgramKey : DrawBufferBlitKey<_ZVCStreamToken::BlitFragment, _ZVCRecordType::BlitFragment> {
    bool operator==(const BlitFragmentProgramKey& other) const { return state == other.state && ds == other.ds; }
};

struct BlitComputeProgramKey : DrawBufferBlitKey<_ZVCStreamToken::BlitCompute, _ZVCRecordType::BlitCompute> {
    bool operator==(const BlitComputeProgramKey& other) const {
        return state == other.state && ds.describesSameTargetsAs(other.ds);
    }
};

// The program that loads or clears tile memory when a pass starts.
struct BackgroundObjectProgramKey : ProgramKey<_ZVCStreamToken::BackgroundObject> {
    // In `state`: the program learns its formats and actions when it runs.
    static constexpr BitField<40> kUber{};

    static BackgroundObjectProgramKey uberKey(uint32_t colorSampleCountPOT);
    static std::array<BackgroundObjectProgramKey, 3> enumerateUberKeys();

    void addToSerializeStream(KeyStream&) const;
    bool isPrecompiledToPipelineCache() const;
    bool operator==(const BackgroundObjectProgramKey& other) const { return ds == other.ds && state == other.state; }

    _ZVCDrawBufferState ds;
    uint64_t state = 0;
};

struct _ZVCEndOfTileState {
    // The two bits of the first word that an uber program is compiled for.
    static constexpr BitField<0> kUberStoresColor{};
    static constexpr BitField<25> kUberOption{};
    // In `flags`: the program learns its formats and actions when it runs.
    static constexpr BitField<57> kUber{};

    bool operator==(const _ZVCEndOfTileState& other) const { return words == other.words && flags == other.flags; }

    std::array<uint32_t, 17> words{};
    uint32_t _unused = 0;
    uint64_t flags = 0;
};
static_assert(sizeof(_ZVCEndOfTileState) == 80);

// The program that stores tile memory when a pass ends.
struct EndOfTileProgramKey : ProgramKey<_ZVCStreamToken::EndOfTile> {
    static EndOfTileProgramKey uberKey(bool storesColor, bool option);
    static std::array<EndOfTileProgramKey, 4> enumerateUberKeys();

    void addToSerializeStream(KeyStream& stream) const { stream.addRecord(_ZVCRecordType::EndOfTile, state); }
    bool isPrecompiledToPipelineCache() const;
    bool operator==(const EndOfTileProgramKey& other) const {
        return state == other.state && driverFields == other.driverFields;
    }

    _ZVCEndOfTileState state;
    std::array<uint16_t, 3> driverFields{};  // they tell variants apart, but the compiler does not see them
};

// The render-target formats that a library of framebuffer-access functions serves.
struct _ZVCStatelessPSODynamicLibraryStateZVP {
    // Adds a value's type to a function name, as in ".v4f32" or ".i16".
    static void appendNameComponent(std::string& name, bool isFloat, bool is32Bit, uint32_t componentsMinusOne);

    auto operator<=>(const _ZVCStatelessPSODynamicLibraryStateZVP&) const = default;

    std::array<uint32_t, 6> words{};
};

struct StatelessPSODynamicLibraryKey : ProgramKey<_ZVCStreamToken::StatelessLibrary> {
    void addToSerializeStream(KeyStream& stream) const { stream.addRecord(_ZVCRecordType::StatelessLibrary, state); }

    _ZVCStatelessPSODynamicLibraryStateZVP state;
};

}  // namespace ZVK

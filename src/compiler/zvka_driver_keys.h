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
using BlitSparseProgramKey = PrecompiledKey<_ZVCStreamToken::BlitSparse, _ZVCRecordType::BlitSparse>;

// The word of both fast-clear keys.
struct FastClearKeyWord {
    static constexpr BitField<2> kIsBase{};  // the program that needs no texel size
    static constexpr BitField<3, 8> kTexelBytes{};
};
using BlitFastClearProgramKey = PrecompiledKey<_ZVCStreamToken::BlitFastClear, _ZVCRecordType::BlitFastClear>;
using BlitVertexFastClearProgramKey =
    PrecompiledKey<_ZVCStreamToken::BlitVertexFastClear, _ZVCRecordType::BlitFastClear>;

enum class UberBlitKind : uint32_t {
    ToBuffer,  // copies and fills
    BufferToTexture,
    OtherBufferToTexture,  // for the formats that the one before does not serve
    TextureToTexture,
    FlaggedTextureToTexture,
    SparseMipTail,
    IndirectCommands,
    Count,
};

struct UberBlitProgramKey : PrecompiledKey<_ZVCStreamToken::UberBlit, _ZVCRecordType::UberBlit> {
    using OneWordKey::OneWordKey;
    constexpr explicit UberBlitProgramKey(UberBlitKind kind) : OneWordKey(static_cast<uint32_t>(kind)) {}
};

struct TileDispatchVertexProgramKey
    : PrecompiledKey<_ZVCStreamToken::TileDispatchVertex, _ZVCRecordType::TileDispatchVertex> {
    static constexpr BitField<0, 3> kMode{};
    // In the mode.
    static constexpr BitField<0> kTwoRegions{};
    static constexpr BitField<1> kIndirect{};
    static constexpr BitField<2> kRenderTargetIndex{};

    using OneWordKey::OneWordKey;

    bool operator==(const TileDispatchVertexProgramKey& other) const {
        return kMode.get(state) == kMode.get(other.state);
    }
};

struct ComputeControlFlowPredicateProgramKey
    : OneWordKey<_ZVCStreamToken::ControlFlowPredicate, _ZVCRecordType::ControlFlowPredicate> {
    static constexpr BitField<0, 5> kCode{};  // the comparison that the program makes; the other bits are 0

    using OneWordKey::OneWordKey;

    // Of an `eZVKCompareFunction`. Those that compare nothing get the first program.
    static constexpr ComputeControlFlowPredicateProgramKey forComparison(uint32_t function) {
        constexpr std::array<uint32_t, 7> kSelectors{0, 4, 0, 5, 2, 1, 3};
        return ComputeControlFlowPredicateProgramKey(kCode(function < kSelectors.size() ? kSelectors[function] : 0));
    }

    bool operator==(const ComputeControlFlowPredicateProgramKey& other) const {
        return kCode.get(state) == kCode.get(other.state);
    }
};

struct BVHBuilderProgramKey : PrecompiledKey<_ZVCStreamToken::BVHBuilder, _ZVCRecordType::BVHBuilder> {
    static constexpr BitField<0, 30> kKernel{};
    static constexpr BitField<30> kVerification{};
    static constexpr BitField<31> kVariant{};
    static constexpr uint32_t kKernelCount = 183;

    using OneWordKey::OneWordKey;

    // Only some kernels have a second form.
    static constexpr BVHBuilderProgramKey forKernel(uint32_t kernel, bool prefersVariant = false) {
        constexpr uint32_t kFirstWithVariant = 102, kLastWithVariant = 120;
        const bool hasVariant = kernel >= kFirstWithVariant && kernel <= kLastWithVariant;
        return BVHBuilderProgramKey(kKernel(kernel) | kVariant(prefersVariant && hasVariant));
    }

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

    // Which devices' programs it asks for. The compiler does not see it, and lookups do not compare it.
    uint32_t deviceClass = 0;
};

struct BlitComputeProgramKey : DrawBufferBlitKey<_ZVCStreamToken::BlitCompute, _ZVCRecordType::BlitCompute> {
    bool operator==(const BlitComputeProgramKey& other) const {
        return state == other.state && ds.describesSameTargetsAs(other.ds);
    }
};

// The program that loads or clears tile memory when a pass starts.
struct BackgroundObjectProgramKey : ProgramKey<_ZVCStreamToken::BackgroundObject> {
    // The fields of `state`. Masks have one bit for each colour attachment.
    static constexpr BitField<0, 16> kDimensionCodes{};  // two bits each
    static constexpr BitField<16, 8> kLayeredMask{};
    static constexpr BitField<24, 8> kClearMask{};
    static constexpr BitField<32, 8> kLoadMask{};
    static constexpr BitField<40> kUber{};  // the program learns its formats and actions when it runs
    static constexpr BitField<41, 3> kDeviceConfiguration{};

    static BackgroundObjectProgramKey uberKey(uint32_t colorSampleCountPOT);
    static std::array<BackgroundObjectProgramKey, 3> enumerateUberKeys();

    // The key of the uber program that can stand in for this one, if `allowsUber`.
    BackgroundObjectProgramKey uberForm() const;
    bool isUber() const { return *this == uberForm(); }
    bool allowsUber() const;

    // After a split the pass goes on with every attachment loaded.
    bool needsSecondVariant() const { return (ds.enabledBits() & ~kLoadMask.get(state)) != 0; }
    BackgroundObjectProgramKey secondKey() const;

    void addToSerializeStream(KeyStream&) const;
    bool isPrecompiledToPipelineCache() const;
    bool operator==(const BackgroundObjectProgramKey& other) const { return ds == other.ds && state == other.state; }

    _ZVCDrawBufferState ds;
    uint64_t state = 0;
};

// Its targets are the eight colour attachments, then their resolve targets.
struct _ZVCEndOfTileState {
    // The fields of a target's word.
    static constexpr BitField<0, 8> kStorageSelector{};  // 0 in tile memory, 1 in the spill area
    static constexpr BitField<8, 5> kComponentType{};
    static constexpr BitField<16, 8> kDimensionCode{};
    static constexpr BitField<24> kResolvesInSRGB{};
    static constexpr BitField<25> kHasSparsePageQueue{};
    static constexpr BitField<26, 3> kChannelCount{};
    static constexpr BitField<29> kResolvesInSoftware{};

    // The fields of `flags`.
    static constexpr BitField<0, 16> kStoredTargets{};
    static constexpr BitField<16, 16> kUnknownStoreTargets{};
    static constexpr BitField<32, 4> kColorSampleCount{};
    static constexpr BitField<36, 8> kImageblockBytes{};
    static constexpr BitField<54> kIsForPass{};
    static constexpr BitField<55> kIsSoftware{};
    static constexpr BitField<56> kNeedsExactProgram{};
    static constexpr BitField<57> kUber{};  // the program learns its formats and actions when it runs

    bool operator==(const _ZVCEndOfTileState& other) const { return words == other.words && flags == other.flags; }

    std::array<uint32_t, 17> words{};  // one for each target, and a spare one
    uint32_t _unused = 0;
    uint64_t flags = 0;
};
static_assert(sizeof(_ZVCEndOfTileState) == 80);

// The program that stores tile memory when a pass ends.
struct EndOfTileProgramKey : ProgramKey<_ZVCStreamToken::EndOfTile> {
    // They tell variants apart, but the compiler does not see them.
    struct TargetMasks {
        bool operator==(const TargetMasks&) const = default;

        uint16_t written = 0, discarded = 0, unknownStore = 0;
    };

    static EndOfTileProgramKey uberKey(bool spills, bool hasSparsePageQueue);
    static std::array<EndOfTileProgramKey, 4> enumerateUberKeys();

    // The key of the uber program that can stand in for this one, if `allowsUber`.
    EndOfTileProgramKey uberForm() const;
    bool isUber() const { return *this == uberForm(); }
    bool allowsUber() const;

    // At a split every colour attachment is stored, and nothing is resolved.
    bool needsSecondVariant() const { return targets != secondKey().targets; }
    EndOfTileProgramKey secondKey() const;

    void addToSerializeStream(KeyStream& stream) const { stream.addRecord(_ZVCRecordType::EndOfTile, state); }
    bool isPrecompiledToPipelineCache() const;
    bool operator==(const EndOfTileProgramKey& other) const { return state == other.state && targets == other.targets; }

    _ZVCEndOfTileState state;
    TargetMasks targets;
};

// The render-target formats that a library of framebuffer-access functions serves.
struct _ZVCStatelessPSODynamicLibraryStateZVP {
    // Adds a value's type to a function name, as in ".v4f32" or ".i16".
    static void appendNameComponent(std::string& name, bool isFloat, bool is32Bit, uint32_t componentsMinusOne);

    // NOLINTNEXTLINE(modernize-use-nullptr): the check takes the 0 of the made comparison for a pointer
    auto operator<=>(const _ZVCStatelessPSODynamicLibraryStateZVP&) const = default;

    std::array<uint32_t, 6> words{};
};

struct StatelessPSODynamicLibraryKey : ProgramKey<_ZVCStreamToken::StatelessLibrary> {
    void addToSerializeStream(KeyStream& stream) const { stream.addRecord(_ZVCRecordType::StatelessLibrary, state); }

    _ZVCStatelessPSODynamicLibraryStateZVP state;
};

}  // namespace ZVK

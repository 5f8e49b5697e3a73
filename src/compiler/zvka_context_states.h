// The records that tell the compiler what to specialise an application's function for. Each has a compile-options
// word, `common`. The bits that are not named stay zero on this family.
#pragma once

#include <array>
#include <cstdint>

#include "hardware/zvka_draw_buffer_state.h"

namespace ZVK {

// Equality compares every member, the unused word too, so two requests match only if whoever fills
// the record leaves spare words and unnamed bits at zero.
struct _ZVCComputeStateZVP {
    // `flags`
    static constexpr BitField<0> kWGSizeMultipleOfSIMDWidth{};
    // This flag sits at a different bit in each stage's record: 1 here, 2 for fragment, 19 for
    // vertex, 0 for object and 5 for mesh. A flags word can't be copied from one record to
    // another.
    static constexpr BitField<1> kCustomBorderColor{};
    static constexpr BitField<2> kSupportComputeSplitDispatch{};
    static constexpr BitField<3, 2> kTextureWriteFPRoundingMode{};
    static constexpr BitField<5> kSupportExternalVisibleFunctions{};
    static constexpr BitField<6> kEnableConservativeLMFencing{};
    static constexpr BitField<7> kEnableRTZFloatCastWA{};
    static constexpr BitField<8> kDebugTraceBufferEnabled{};
    static constexpr BitField<14> kDisableLicm{};

    bool operator==(const _ZVCComputeStateZVP&) const = default;

    uint64_t mutableBuffers = 0;
    uint32_t maxTotalThreadsPerThreadgroup = 0;
    uint32_t common = 0;
    uint32_t flags = 0;
    // The members before it end at byte 20, and the alignment of the 64-bit member rounds the size
    // up to 24. Naming the last four bytes gives them a definite zero instead of padding.
    uint32_t _unused = 0;
};
static_assert(sizeof(_ZVCComputeStateZVP) == 24);

// Holds no data: it only names the bits of the 32-bit word that
// `_ZVCFragmentContextStateZVP::fragmentState` stores.
struct _ZVCFragmentState {
    static constexpr BitField<0> kAlphaToCoverage{};
    static constexpr BitField<1> kAlphaToOne{};
    static constexpr BitField<2> kSampleCoverage{};
    static constexpr BitField<3> kSampleCoverageInvert{};
    static constexpr BitField<5> kLogicOp{};
    static constexpr BitField<6, 5> kLogicOpState{};
    static constexpr BitField<11> kAlphaTest{};
    static constexpr BitField<12, 4> kAlphaTestFunc{};  // SamplerCompareCode
    static constexpr BitField<16> kSmoothPoints{};
    static constexpr BitField<18> kOutputPointSize{};
    static constexpr BitField<20, 3> kPRIDAllocationStrategy{};
};

// Each field has a bit for each colour attachment.
struct _ZVCColorMaskState {
    // Attachment n owns bit n of each byte: full writes to attachment 2 alone set bits 2, 10, 18
    // and 26, or 0x04040404.
    static constexpr BitField<0, 8> kRedEnableBits{};
    static constexpr BitField<8, 8> kGreenEnableBits{};
    static constexpr BitField<16, 8> kBlueEnableBits{};
    static constexpr BitField<24, 8> kAlphaEnableBits{};
    // Starts at bit 32, so the mask has to be kept in a 64-bit word; a 32-bit copy would lose this
    // field.
    static constexpr BitField<32, 8> kMaskUnknown{};
};

struct _ZVCBlendState {
    static constexpr BitField<0> kEnable{};
    static constexpr BitField<1, 5> kSrc{};
    static constexpr BitField<6, 5> kDst{};
    static constexpr BitField<11, 5> kSrcA{};
    static constexpr BitField<16, 5> kDstA{};
    static constexpr BitField<21, 3> kEquation{};
    static constexpr BitField<24, 3> kEquationA{};
    static constexpr BitField<27> kUnknown{};  // linked in later; there are then no factors or equations
};

// A nibble for each output of the function: the attachment that it writes.
struct _ZVCLogicalToPhysicalRemap {
    // Digit n, counted from the right, is n, so output 3 writes attachment 3: 0x76543210 >> 12
    // ends in 3.
    static constexpr uint32_t kIdentity = 0x76543210;
    // Every nibble is 15, which is no index of the eight attachments, so it can't be taken for a
    // real mapping.
    static constexpr uint32_t kUnknown = 0xFFFFFFFF;
};

// For fragment and tile functions.
struct _ZVCFragmentContextStateZVP {
    // `flags`
    static constexpr BitField<1> kOpenGLMode{};
    static constexpr BitField<2> kCustomBorderColor{};
    static constexpr BitField<3> kEnableHLSLDiscardSemantics{};
    static constexpr BitField<4, 2> kTextureWriteFPRoundingMode{};
    static constexpr BitField<6> kSupportExternalVisibleFunctions{};
    static constexpr BitField<7> kDebugTraceBufferEnabled{};
    static constexpr BitField<8> kUsesMeshShader{};
    static constexpr BitField<14, 2> kStatelessPSOOverride{};
    static constexpr BitField<16> kLBRTOverride{};

    // Blend words are compared whole, even with kEnable clear, so factors left in a disabled word
    // make a different record.
    bool operator==(const _ZVCFragmentContextStateZVP&) const = default;

    uint32_t fragmentState = 0;  // _ZVCFragmentState
    uint32_t _unused1 = 0;
    uint64_t colorMaskState = 0;  // _ZVCColorMaskState
    uint64_t mutableBuffers = 0;
    // The size check below holds only with eight entries: 24 bytes before them, 32 here and 16
    // after make 72.
    std::array<uint32_t, kMaxDrawBuffers> blendState{};  // _ZVCBlendState
    uint32_t depthCompareClampMask = 0;
    uint32_t common = 0;
    // Does not start at zero: a record cleared to zero bytes would send every output to attachment
    // 0.
    uint32_t remap = _ZVCLogicalToPhysicalRemap::kIdentity;
    uint32_t flags = 0;
};
static_assert(sizeof(_ZVCFragmentContextStateZVP) == 72);

struct _ZVCTileState {
    static constexpr BitField<0> kDispatchSizeMatchesTileSize{};

    bool operator==(const _ZVCTileState&) const = default;

    uint32_t maxTotalThreadsPerThreadgroup = 0;
    uint32_t flags = 0;
};

struct _ZVCVertexContextStateZVP {
    // `flags`
    static constexpr BitField<0, 8> kClipDistanceEnableMask{};
    static constexpr BitField<8, 2> kPartitionMode{};
    static constexpr BitField<10, 2> kStepFunction{};
    static constexpr BitField<12, 2> kVertexAmplificationMode{};
    static constexpr BitField<14, 4> kMaxVertexAmplificationCount{};
    static constexpr BitField<18> kManufactureUnlinkedVaryings{};
    static constexpr BitField<19> kCustomBorderColor{};
    static constexpr BitField<20> kAddDefaultPointSize{};
    static constexpr BitField<21> kFlatVaryingAnalysis{};
    static constexpr BitField<22> kTessFactorFormat{};
    static constexpr BitField<23> kPositionInvariance{};
    static constexpr BitField<24> kEnableFMAFold{};
    static constexpr BitField<25> kSupportExternalVisibleFunctions{};
    static constexpr BitField<26> kDebugTraceBufferEnabled{};
    // Stays clear even with the vertex-program workaround on: archives hold keys without it.
    static constexpr BitField<27> kEnableFlushNANVaryings{};

    bool operator==(const _ZVCVertexContextStateZVP&) const = default;

    uint64_t mutableBuffers = 0;
    uint32_t depthCompareClampMask = 0;
    uint32_t common = 0;
    // Eight bytes wide although the named fields end at bit 27; with the members before it the
    // record fills 24 bytes without padding.
    uint64_t flags = 0;
};
static_assert(sizeof(_ZVCVertexContextStateZVP) == 24);

// Object and mesh functions have the same record, with flags of their own.
struct ThreadgroupStageState {
    // The object and mesh records inherit this and add no data, so it compares everything they
    // hold but can't tell the two stages apart.
    bool operator==(const ThreadgroupStageState&) const = default;

    uint64_t mutableBuffers = 0;
    uint32_t depthCompareClampMask = 0;
    uint32_t common = 0;
    uint32_t flags = 0;
    uint32_t maxTotalThreadsPerThreadgroup = 0;
    uint32_t payloadMemoryLength = 0;
    uint32_t _unused = 0;
};
static_assert(sizeof(ThreadgroupStageState) == 32);

struct _ZVCObjectContextStateZVP : ThreadgroupStageState {
    static constexpr BitField<0> kCustomBorderColor{};
    static constexpr BitField<1> kMeshNeedsTGCounts{};
    static constexpr BitField<2> kMeshNeedsOSGridPosition{};
    // A count of 2 is 0x10 here but 0x2 in the mesh record, so each flags word must be built with
    // its own record's constants.
    static constexpr BitField<3, 4> kMaxVertexAmplificationCount{};
};

struct _ZVCMeshContextStateZVP : ThreadgroupStageState {
    static constexpr BitField<0, 4> kMaxVertexAmplificationCount{};
    static constexpr BitField<4> kManufactureUnlinkedVaryings{};
    static constexpr BitField<5> kCustomBorderColor{};
    static constexpr BitField<7> kRunAnalysis{};
    static constexpr BitField<8> kNoObjectShader{};
};

}  // namespace ZVK

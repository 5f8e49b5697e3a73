// How vertex and kernel functions fetch their stage inputs from buffers.
#pragma once

#include <array>

#include <nuvra/types.h>

// The buffer arguments of one stage.
inline constexpr unsigned kNVXMaxBufferBindings = 31;
inline constexpr unsigned kNVXMaxVertexAttributes = 31;

// clang-format off
enum class NVXAttributeFormat : uint64_t {
    Invalid,
    UChar, UChar2, UChar3, UChar4,
    Char, Char2, Char3, Char4,
    UCharNormalized, UChar2Normalized, UChar3Normalized, UChar4Normalized,
    CharNormalized, Char2Normalized, Char3Normalized, Char4Normalized,
    UShort, UShort2, UShort3, UShort4,
    Short, Short2, Short3, Short4,
    UShortNormalized, UShort2Normalized, UShort3Normalized, UShort4Normalized,
    ShortNormalized, Short2Normalized, Short3Normalized, Short4Normalized,
    Half, Half2, Half3, Half4,
    Float, Float2, Float3, Float4,
    Int, Int2, Int3, Int4,
    UInt, UInt2, UInt3, UInt4,
    // Packed into 32 bits
    Int1010102Normalized, UInt1010102Normalized, UChar4Normalized_BGRA, FloatRG11B10, FloatRGB9E5,
};
// clang-format on

// In bytes; 0 for an invalid format.
uint32_t NVXAttributeFormatSize(NVXAttributeFormat);

enum class NVXStepFunction : uint64_t {
    Constant,
    PerVertex,
    PerInstance,
    PerPatch,
    PerPatchControlPoint,
    ThreadPositionInGridX,
    ThreadPositionInGridY,
    ThreadPositionInGridXIndexed,
    ThreadPositionInGridYIndexed,
};

// As a stride: it is given when the buffer is bound.
inline constexpr uint64_t kNVXBufferLayoutStrideDynamic = ~uint64_t{0};

struct NVXAttributeDescriptor {
    NVXAttributeFormat format = NVXAttributeFormat::Invalid;  // invalid: the attribute is unused
    uint64_t offset = 0;
    uint64_t bufferIndex = 0;
};

struct NVXBufferLayoutDescriptor {
    uint64_t stride = 0;
    NVXStepFunction stepFunction = NVXStepFunction::PerVertex;
    uint64_t stepRate = 1;
};

struct NVXVertexDescriptor {
    std::array<NVXAttributeDescriptor, kNVXMaxVertexAttributes> attributes;
    std::array<NVXBufferLayoutDescriptor, kNVXMaxBufferBindings> layouts;
};

struct NVXStageInputOutputDescriptor : NVXVertexDescriptor {
    // For the indexed step functions.
    NVXIndexType indexType = NVXIndexType::UInt16;
    uint64_t indexBufferIndex = 0;
};

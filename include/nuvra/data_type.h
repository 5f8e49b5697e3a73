#pragma once

#include <cstdint>

// The type of a tensor's elements, of a shader constant, or of a member of an argument buffer.
enum class NVXDataType : uint64_t {
    None = 0,
    Struct = 1,
    Array = 2,

    Float = 3,
    Half = 16,
    BFloat = 121,
    Int = 29,
    UInt = 33,
    Short = 37,
    UShort = 41,
    Char = 45,
    UChar = 49,
    ULong = 85,
    Int4Bit = 143,
    UInt4Bit = 144,

    Texture = 58,
    Sampler = 59,
    Pointer = 60,
    RenderPipeline = 78,
    ComputePipeline = 79,
    IndirectCommandBuffer = 80,
    VisibleFunctionTable = 115,
    IntersectionFunctionTable = 116,
    PrimitiveAccelerationStructure = 117,
    InstanceAccelerationStructure = 118,
    DepthStencilState = 139,
    Tensor = 140,
};

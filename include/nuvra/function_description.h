// There is no shading language: a shader function is declared by what it needs and what it touches.
//
//     NVXFunctionDescription add{.name = "add", .buffers = {{0}, {1}, {.index = 2, .written = true}}};
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A tile function is a kernel or a fragment function.
enum class NVXFunctionType : uint32_t {
    Vertex = 1,
    Fragment = 2,
    Kernel = 3,
    Visible = 5,
    Intersection = 6,
    Mesh = 7,
    Object = 8,
};

// Whether functions of this type are called by others.
constexpr bool isLinkable(NVXFunctionType type) {
    return type == NVXFunctionType::Visible || type == NVXFunctionType::Intersection;
}

// A buffer, texture or sampler that a function uses.
struct NVXShaderBinding {
    uint32_t index = 0;  // the encoder's binding index; in an argument buffer, the entry
    bool written = false;
    std::optional<uint32_t> argumentBuffer;  // the buffer index of the argument buffer that holds it
};

// A value that the driver supplies, such as the size of the grid. The kinds are the compiler's own numbers.
struct NVXShaderDriverValue {
    uint8_t kind = 0;
    uint32_t wordCount = 1;
    uint32_t code = 0;  // the binding that the value is about, for the kinds that have one
};

// A sampler that is fixed in the function.
struct NVXShaderConstantSampler {
    bool linear = false;
    uint8_t addressMode = 0;
    bool bindless = false;
};

enum class NVXShaderInterpolation : uint8_t { Perspective, Flat, Linear };

struct NVXShaderVarying {
    std::string name;
    uint32_t componentCount = 4;
    NVXShaderInterpolation interpolation = NVXShaderInterpolation::Perspective;
    bool perView = false;  // an output that differs between amplified views
};

// What a vertex or mesh function writes.
struct NVXShaderOutputs {
    std::vector<NVXShaderVarying> varyings;
    bool pointSize = false;
    bool renderTargetArrayIndex = false;
    bool viewportArrayIndex = false;
    uint32_t clipDistanceCount = 0;
};

enum class NVXShaderPatchType : uint8_t { Triangle, Quad };

// Makes a vertex function a post-tessellation one.
struct NVXShaderTessellation {
    NVXShaderPatchType patchType = NVXShaderPatchType::Triangle;
    uint32_t controlPointCount = 3;
    bool runsAsMeshStage = false;  // in software, in place of the hardware tessellator
};

enum class NVXShaderDepthOutput : uint8_t { Any, Greater, Less, None };

struct NVXShaderFragmentStage {
    std::vector<NVXShaderVarying> inputs;
    uint8_t writtenColorAttachments = 1;  // one bit each
    uint8_t readColorAttachments = 0;
    NVXShaderDepthOutput depthOutput = NVXShaderDepthOutput::None;
    bool discards = false;
    bool readsDepth = false;
    bool readsPrimitiveId = false;
    bool readsBarycentrics = false;
};

struct NVXShaderObjectStage {
    uint32_t payloadLength = 0;
    std::array<uint32_t, 3> maxMeshGrid{};
};

enum class NVXShaderTopology : uint8_t { Point, Line, Triangle };

struct NVXShaderMeshStage {
    uint32_t maxVertices = 3;
    uint32_t maxPrimitives = 1;
    NVXShaderTopology topology = NVXShaderTopology::Triangle;
    bool readsThreadgroupCounts = false;
    bool readsObjectGridPosition = false;
};

struct NVXFunctionDescription {
    std::string name;
    NVXFunctionType type = NVXFunctionType::Kernel;

    // Buffer indices from 31 up name buffers that the driver supplies.
    std::vector<NVXShaderBinding> buffers;
    std::vector<NVXShaderBinding> textures;
    std::vector<NVXShaderBinding> samplers;
    std::vector<uint32_t> threadgroupBuffers;  // indices whose length the encoder sets
    std::vector<NVXShaderDriverValue> driverValues;
    std::vector<NVXShaderConstantSampler> constantSamplers;
    std::vector<uint8_t> constantData;

    uint32_t registerCount = 16;  // at most 128
    uint32_t spillBytes = 0;
    bool largeStack = false;
    uint32_t instructionCount = 16;

    uint32_t threadgroupMemoryLength = 0;
    uint32_t imageblockSampleLength = 0;
    uint32_t maxTotalThreadsPerThreadgroup = 0;  // 0: the pipeline's limit, or what the registers allow
    bool needsWholeSIMDGroups = false;
    bool allowsThreadgroupSizeOptimization = false;
    bool dividesIntegers = false;  // through the driver's table

    NVXShaderOutputs outputs;
    std::optional<NVXShaderTessellation> tessellation;
    NVXShaderFragmentStage fragment;
    NVXShaderObjectStage object;
    NVXShaderMeshStage mesh;

    std::vector<std::string> calls;    // functions among the pipeline's linked functions
    std::vector<std::string> imports;  // functions that dynamic libraries export
    bool callsFunctionPointers = false;
    std::vector<std::string> externalConstants;  // 64-bit constants that relocations fill
    std::vector<std::string> functionConstants;  // each needs a value before the function can be compiled

    // When not empty, compiling the function fails with this message.
    std::string compileError;
};

// As a dynamic library, a library exports its visible and intersection functions.
struct NVXLibraryDescription {
    std::vector<NVXFunctionDescription> functions;
    std::string installName;

    // The contents of a library file.
    std::vector<uint8_t> serialize() const;
};

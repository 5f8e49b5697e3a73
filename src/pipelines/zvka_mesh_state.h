// The limits of a pipeline that has a mesh stage.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ZVK {

// What a descriptor asks for, what the functions declare, or what comes of the two. 0 leaves a value open.
struct MeshLimits {
    bool operator==(const MeshLimits&) const = default;

    std::array<uint32_t, 3> meshGrid{};
    uint64_t payloadLength = 0;
    uint64_t objectThreads = 0, meshThreads = 0;
};

struct MeshFunctionLimits {
    MeshLimits declared;
    uint32_t maxPrimitives = 0, maxVertices = 0;
};

// Settles every open value. False, with a message, when the two sides disagree or the device cannot meet them.
bool validateMeshState(const MeshLimits& descriptor, const MeshFunctionLimits&, uint32_t maxThreadsPerThreadgroup,
                       MeshLimits& settled, std::string& message);

}  // namespace ZVK

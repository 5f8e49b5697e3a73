#include "pipelines/zvka_mesh_state.h"

#include <optional>

namespace ZVK {
namespace {

using Grid = std::array<uint32_t, 3>;
using Failure = std::optional<std::string>;

constexpr Grid kMaxMeshTgsTier1 = {1024, 1, 1};
constexpr uint32_t kMaxPayloadBytes = 16384;
constexpr uint32_t kMaxPrimitives = 512;
constexpr uint32_t kMaxVertices = 256;

Failure checkLimit(const std::string& name, uint64_t value, uint32_t limit) {
    if (value <= limit) return {};
    return name + " > " + std::to_string(limit);
}

bool isGiven(const Grid& grid) { return grid[0] && grid[1] && grid[2]; }

Failure settleGrid(const Grid& asked, const Grid& declared, Grid& grid) {
    if (isGiven(asked) && isGiven(declared) && asked != declared)
        return "Mesh grid size mismatch between shader and descriptor";
    grid = isGiven(asked) ? asked : isGiven(declared) ? declared : kMaxMeshTgsTier1;
    return {};
}

Failure settleThreads(const std::string& name, uint64_t asked, uint64_t declared, uint32_t limit, uint64_t& threads) {
    if (asked && declared && asked != declared) return name + " mismatch between shader and descriptor";
    threads = asked ? asked : declared ? declared : limit;
    return checkLimit(name, threads, limit);
}

}  // namespace

bool validateMeshState(const MeshLimits& descriptor, const MeshFunctionLimits& functions,
                       uint32_t maxThreadsPerThreadgroup, MeshLimits& settled, std::string& message) {
    const MeshLimits& declared = functions.declared;
    settled.payloadLength = descriptor.payloadLength ? descriptor.payloadLength : declared.payloadLength;
    const Failure checks[] = {
        settleGrid(descriptor.meshGrid, declared.meshGrid, settled.meshGrid),
        checkLimit("Payload size", settled.payloadLength, kMaxPayloadBytes),
        checkLimit("max_primitives", functions.maxPrimitives, kMaxPrimitives),
        checkLimit("max_vertices", functions.maxVertices, kMaxVertices),
        settleThreads("maxTotalThreadsPerObjectThreadgroup", descriptor.objectThreads, declared.objectThreads,
                      maxThreadsPerThreadgroup, settled.objectThreads),
        settleThreads("maxTotalThreadsPerMeshThreadgroup", descriptor.meshThreads, declared.meshThreads,
                      maxThreadsPerThreadgroup, settled.meshThreads),
    };
    for (const Failure& failure : checks) {
        if (!failure) continue;
        message = *failure;
        return false;
    }
    return true;
}

}  // namespace ZVK

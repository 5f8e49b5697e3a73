#pragma once

#include <array>
#include <memory>
#include <optional>

#include "programs/zvka_compute_variant.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {

enum class MeshTopology : uint32_t { Points = 0, Lines = 1, Triangles = 3 };

// What the compiler says of a mesh function, or of a vertex function that runs as one.
struct MeshFunctionInfo {
    // Of one vertex or one primitive.
    struct OutputCount {
        uint32_t forViews(uint32_t views) const { return shared + views * perView; }

        uint32_t shared, perView;
    };

    explicit MeshFunctionInfo(const ZVCDeserializedReply&);

    uint32_t verticesPerPrimitive() const {
        return topology == MeshTopology::Points ? 1 : topology == MeshTopology::Lines ? 2 : 3;
    }

    std::array<uint32_t, 3> threadgroupSize;
    MeshTopology topology;
    uint32_t maxVertices, maxPrimitives;
    OutputCount vertexOutputs, primitiveOutputs;
    uint32_t threadgroupOutputBytes, threadgroupBytesPerView;
    uint32_t threadgroupMemoryWords;   // the function's own, without its output
    uint32_t declaredMaxTotalThreads;  // 0 when the function declares none
    uint32_t maxTotalThreadsPerThreadgroup;
    // The pipeline's object stage is compiled for these two.
    bool needsThreadgroupCounts, needsObjectGridPosition;
    bool usesTelemetryFeature;
};

class MeshProgramVariantESLState : public ProgramVariantESLState {
public:
    // In `bindingFlags`, which are bits of the render dirty word.
    static constexpr BitField<29, 4> kArgumentGroups{};  // ArgumentGroupFlags
    static constexpr uint64_t kLoadsArguments = uint64_t{3} << 33;
    static constexpr uint64_t kAlwaysUsed = uint64_t{1} << 35;

    MeshProgramVariantESLState(const VariantSource&, const BufferView& code);
    MeshProgramVariantESLState(const MeshProgramVariantESLState& source, const BufferView& copiedCode);

    void finalize(const ProgramBindingRemap&);

    // Present when some outputs differ between views. The fragment stage's varying table must then be patched.
    std::optional<OutputLocations> outputLocations;

private:
    void addBindingFlags(const ProgramBindingRemap&, bool hasLoads);
};

// A mesh function. The hardware has no such stage: the software geometry pipeline dispatches `computeVariant`, and
// `vertexVariant`, the pass-through function of the same reply, draws what that wrote. Each has its own code.
class MeshSWProgramVariant final : public StageProgramVariant {
public:
    MeshSWProgramVariant(const VariantSource&, const ProgramBindingRemap& passthroughRemap, const W9X::VsStateConfig&,
                         Ref<NVXData> instrumentationData = nullptr);
    MeshSWProgramVariant(const MeshSWProgramVariant& source);

    const MeshProgramVariantESLState& stateLoad() const { return _state; }
    const MeshFunctionInfo& function() const { return _function; }
    const VertexOutputControl& outputControl() const { return _outputControl; }
    const VertexRecord& vertexRecord() const { return *_record; }

    const ComputeProgramVariant& computeVariant() const { return _compute; }
    ComputeProgramVariant& computeVariant() { return _compute; }
    const VertexProgramVariant& vertexVariant() const { return _vertex; }
    VertexProgramVariant& vertexVariant() { return _vertex; }

private:
    void finalizeStage(const ProgramBindingRemap&, const ProgramBindingsAndDMAList&) override;
    void updateStage(const DynamicLoader::RuntimeState&) override;

    MeshProgramVariantESLState _state;
    const MeshFunctionInfo _function;
    const VertexOutputControl _outputControl;
    std::shared_ptr<const VertexRecord> _record;  // clones share it
    ComputeProgramVariant _compute;
    VertexProgramVariant _vertex;
};

// All that is kept of a compile that only finds out what a mesh function writes. It takes nothing from the device.
class MeshProgramAnalysis {
public:
    explicit MeshProgramAnalysis(const ZVCDeserializedReply& reply) : _varyings(outputVaryingsOf(reply)) {}

    const VertexProgramVaryings& varyings() const { return _varyings; }

private:
    const VertexProgramVaryings _varyings;
};

}  // namespace ZVK

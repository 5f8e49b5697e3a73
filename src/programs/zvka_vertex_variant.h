#pragma once

#include <memory>
#include <optional>

#include "compiler/zvka_varyings.h"
#include "hardware/zvka_vertex_output_control.h"
#include "programs/zvka_stage_variant.h"
#include "programs/zvka_varying_table.h"
#include "programs/zvka_vertex_record.h"

namespace ZVK {

class MeshSWProgramVariant;

// Of a vertex or mesh function.
VertexProgramVaryings outputVaryingsOf(const ZVCDeserializedReply&);

// A vertex function's state-load state, with the records that precede its draws.
class VertexProgramVariantESLState : public ProgramVariantESLState {
public:
    // In `bindingFlags`, which are bits of the render dirty word.
    static constexpr BitField<9, 4> kArgumentGroups{};  // ArgumentGroupFlags
    static constexpr uint64_t kLoadsArguments = 3 << 13;
    static constexpr uint64_t kAlwaysUsed = 1 << 15;

    VertexProgramVariantESLState(const VariantSource&, const BufferView& code, const W9X::VsStateConfig&);
    VertexProgramVariantESLState(const VertexProgramVariantESLState& source, const BufferView& copiedCode);

    // Merges the masks first. Some of the driver's vertex programs have these flags too.
    static void setBindingFlags(ProgramVariantESLState&, const VariantSource&);

    void finalize(const ProgramBindingRemap&);
    void updateWithRuntimeState(const DynamicLoader::RuntimeState&);

    const W9X::VsStateConfig config;
    VDMEncoderGen4::VsStateTokens tokens{};          // once finalised
    VDMEncoderGen4::VsStateTokens indirectTokens{};  // zeros without an execute-indirect program
    // Present when some outputs differ between views. The fragment stage's varying table must then be patched.
    std::optional<OutputLocations> outputLocations;

private:
    void buildExecuteIndirectProgram(const VariantSource&);
};

// How a post-tessellation function was compiled.
struct TessellationInfo {
    bool isPostTessellation() const { return mode != 0; }
    bool hasQuadPatches() const { return patchType == 1; }

    uint32_t mode = 0;
    uint32_t patchType = 0;
    uint32_t controlPointCount = 0;  // only for a function that runs as a mesh stage
    uint32_t factorStepFunction = 0;
    bool flag = false;
};

// A vertex function: an application's, the driver's, or the pass-through function of a mesh variant.
class VertexProgramVariant final : public StageProgramVariant {
public:
    VertexProgramVariant(const VariantSource&, const W9X::VsStateConfig&, Ref<NVXData> instrumentationData = nullptr);
    // A post-tessellation function that runs as `meshStage`, which was built from the same reply.
    VertexProgramVariant(const VariantSource&, std::shared_ptr<MeshSWProgramVariant> meshStage);
    VertexProgramVariant(const VertexProgramVariant& source);

    const VertexProgramVariantESLState& stateLoad() const { return _state; }
    const VertexOutputControl& outputControl() const { return _outputControl; }
    const VertexRecord& vertexRecord() const { return *_record; }
    const VertexProgramVaryings& varyings() const { return _varyings; }
    const TessellationInfo& tessellation() const { return _tessellation; }
    // Null unless the function runs as a mesh stage.
    MeshSWProgramVariant* meshStage() const { return _meshStage.get(); }
    uint32_t allocatedSize() const override;

private:
    void finalizeStage(const ProgramBindingRemap&, const ProgramBindingsAndDMAList&) override;
    void updateStage(const DynamicLoader::RuntimeState&) override;

    VertexProgramVariantESLState _state;
    const VertexOutputControl _outputControl;
    const VertexProgramVaryings _varyings;
    TessellationInfo _tessellation;
    // Clones share both.
    std::shared_ptr<const VertexRecord> _record;
    std::shared_ptr<MeshSWProgramVariant> _meshStage;
};

}  // namespace ZVK

// The stages of render and mesh pipelines, and the order in which they are made.
#pragma once

#include <functional>
#include <memory>

#include "hardware/zvka_vs_state_token.h"
#include "pipelines/zvka_pipeline_request.h"
#include "pipelines/zvka_raster_descriptor.h"
#include "pipelines/zvka_shader_factory.h"
#include "pipelines/zvka_stage_inputs.h"
#include "pipelines/zvka_stage_result.h"

namespace ZVK {

class FragmentProgramVariant;
class MeshProgramAnalysis;
class MeshSWProgramVariant;
class ObjectSWProgramVariant;
class VertexProgramVariant;
template <class Variant>
struct BuiltVariant;
struct StageReply;
struct StageRequest;

// A stage that the pipeline lacks has an empty result. A vertex function that runs as a mesh stage has its variant in
// `mesh`, behind the driver's own object stage; its statistics and its reflection stay in `vertex`.
struct RenderStages {
    RenderPipelineDescriptorInfo info;  // keeps the device alive, so it goes last
    StageResult<FragmentProgramVariant> fragment;
    StageResult<VertexProgramVariant> vertex;
    StageResult<MeshSWProgramVariant> mesh;
    StageResult<ObjectSWProgramVariant> object;
};

// Makes the variants of one descriptor, for a pipeline or for an archive. Each stage is keyed by the one before:
//
//     analysis of the geometry function -> fragment -> vertex -> tessellation object
//                                                   -> mesh   -> object
//
// A step runs where the result of the last one arrives. The request in flight owns the chain.
class RenderStageChain : public std::enable_shared_from_this<RenderStageChain> {
public:
    // Runs exactly once: with all stages, or with the error of the first that failed.
    using End = std::function<void(const RenderStages&, Ref<NVXError>)>;

    RenderStageChain(const UserShaderFactory&, RasterDescriptor, PipelineRequest, RenderPipelineDescriptorInfo, End);

    // The descriptor is valid, and lasts as long as `end`.
    static void run(const UserShaderFactory&, RasterDescriptor, PipelineRequest, RenderPipelineDescriptorInfo, End end);

private:
    void start();
    template <class Variant>
    void didAnalyze(const StageResult<Variant>&);
    void didCreateFragment(const StageResult<FragmentProgramVariant>&);
    void createGeometryStage();
    void didCreateVertex(const StageResult<VertexProgramVariant>&);
    void didCreateMesh(const StageResult<MeshSWProgramVariant>&);
    void didCreateObject(const StageResult<ObjectSWProgramVariant>&);

    // A completion that ends the chain after a failure, and else goes on with `step`.
    template <class Variant>
    StageCompletion<Variant> then(void (RenderStageChain::*step)(const StageResult<Variant>&));

    // The requests for single stages.
    void createVertexProgramAnalysis(StageCompletion<VertexProgramVariant>) const;
    void createMeshProgramAnalysis(StageCompletion<MeshProgramAnalysis>) const;
    void createFragmentProgramVariant(const VertexProgramVaryings&, StageCompletion<FragmentProgramVariant>) const;
    void createVertexProgramVariant(StageCompletion<VertexProgramVariant>) const;
    void createMeshProgramVariant(StageCompletion<MeshSWProgramVariant>) const;
    // Without an object function there is no object stage: it completes at once, with neither variant nor error.
    void createUserOrPassthroughObjectProgramVariant(StageCompletion<ObjectSWProgramVariant>) const;

    StageRequest stageRequest(const StageInputs&, const NVXLinkedFunctions&, Ref<NVXData> archiverId = nullptr) const;
    FragmentProgramVaryings fragmentVaryings() const;
    bool fragmentHasPrimId() const;

    RenderStages _stages;
    const UserShaderFactory _factory;
    const RasterDescriptor _descriptor;
    const PipelineRequest _request;
    const End _end;
};

// Of a mesh function, or of a vertex function that runs as one.
BuiltVariant<MeshSWProgramVariant> buildMeshVariant(const StageReply&, bool fragmentHasPrimId);
W9X::VsStateConfig vsStateConfigFor(const ZVCDeserializedReply&, bool fragmentHasPrimId);

// The driver's object stage in front of a vertex function that runs as a mesh stage. It waits for the compiler. The
// device keeps the variant, and a failure too.
StageResult<ObjectSWProgramVariant> createTessellationObjectProgramVariant(W9X::Device&, bool hasQuadPatches);

}  // namespace ZVK

#pragma once

#include <nuvra/reflection.h>

#include <optional>
#include <string>

#include "pipelines/zvka_render_pipeline_object.h"
#include "pipelines/zvka_render_stages.h"

namespace ZVK {

// Turns a complete set of variants into a render or mesh pipeline. It borrows everything, and is used once.
class RenderPipelineBuilder {
public:
    RenderPipelineBuilder(Device&, const RasterDescriptor&, const PipelineRequest&, const RenderStages&);

    // A pipeline that fails is gone before the failure is delivered.
    void constructRenderPipeline(const RenderPipelineDelivery&);

private:
    RenderPipeline& core() const { return _pipeline->impl(); }

    // Those that can fail leave their message in `_message`.
    bool initializeObject();
    void copySettings();
    bool installVertexStage();
    bool installMeshStages();
    bool settleMeshLimits();
    bool linkMeshStage();
    void installFragmentStage();
    bool linkFragmentStage();
    void prepareSpecialization();
    // `toldAs` is the stage whose reflection lists what was linked, when that is another.
    bool link(RenderStage, const StageInputs&, const NVXLinkedFunctions&, bool always = false,
              std::optional<RenderStage> toldAs = std::nullopt);
    bool finalize();

    // What tools are told. The reflection is null when it is not wanted, or no stage has any.
    Ref<NVXRenderPipelineReflection> report(bool wantsReflection);
    Ref<NVXDictionary> reportCompileStatistics() const;
    void gatherStageReflections();
    Ref<NVXRenderPipelineReflection> newReflection(const NVXDictionary* compileStatistics) const;
    void attachDebugInstrumentationData();

    Device& _device;
    const RasterDescriptor _descriptor;
    const PipelineRequest& _request;
    const RenderStages& _stages;

    Ref<ZVKW9XFamilyRenderPipeline> _pipeline = makeRef<ZVKW9XFamilyRenderPipeline>();
    std::string _message;
    PerRenderStage<DynamicLoader::DynamicLibraryFilter> _linkedLibraries;
    PerRenderStage<NVXStageReflection> _reflections;
};

}  // namespace ZVK

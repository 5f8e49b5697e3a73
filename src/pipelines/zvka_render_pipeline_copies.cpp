// Render pipelines that are made from another: clones, and those that share its variants.
#include "device/core/zvka_device.h"
#include "kervo/device.h"
#include "pipelines/zvka_function_table.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {

namespace {

// In the order in which their additional functions are linked.
std::vector<RenderStage> stagesOf(const RenderPipeline& pipeline) {
    using enum RenderStage;
    std::vector<RenderStage> stages{Vertex, Mesh, Object, Tile, Fragment};
    std::erase_if(stages, [&](RenderStage stage) { return !pipeline.variantOf(stage); });
    return stages;
}

}  // namespace

void RenderPipeline::clone(const RenderPipeline& source, Device& device) {
    cloneVariants(source);
    copyState(source);
    for (RenderStage stage : kRenderStages) {
        if (!_variants[stage]) continue;
        linked[stage].linkCopyOf(*_variants[stage], source.linked[stage], framebufferLinkageOf(stage).options(true));
    }
    // A core with only an object stage, or none, is left unfinished, as it came.
    if (vertex_variant || fragment_variant || tile_variant || mesh_variant) {
        finalizeStages(device);
        if (!tile_variant || mesh_variant) finalizeIndirection(device, 0);
    }
    cloneFunctionTables(source, device);
    noteBinaryLinkingBindings();  // finished or not
}

void RenderPipeline::cloneVariants(const RenderPipeline& source) {
    const auto depthOf = [&](RenderStage stage) { return source.runtimeState(stage).max_call_stack_depth; };
    setVertexVariant(ownedCopyOf(source.vertex_variant), depthOf(RenderStage::Vertex));
    setFragmentVariant(ownedCopyOf(source.fragment_variant), depthOf(RenderStage::Fragment), false);
    setTileVariant(ownedCopyOf(source.tile_variant), depthOf(RenderStage::Tile));
    setObjectVariant(ownedCopyOf(source.object_variant));
    setMeshVariant(ownedCopyOf(source.mesh_variant));
}

// The tables of object and mesh stages are left out.
void RenderPipeline::cloneFunctionTables(const RenderPipeline& source, Device& device) {
    const auto handlesOf = [&](RenderStage stage) {
        if (!_variants[stage]) return CloneHandleMap();
        return linked[stage].cloneHandles(*_variants[stage], source.linked[stage], *source._variants[stage]);
    };
    vft_set->cloneFrom(*source.vft_set, device.object(),
                       {{FunctionTableType::Vertex, handlesOf(RenderStage::Vertex)},
                        {FunctionTableType::Fragment, handlesOf(RenderStage::Fragment)},
                        {FunctionTableType::Tile, handlesOf(RenderStage::Tile)}});
}

void RenderPipeline::copyState(const RenderPipeline& source) {
    RenderPipelineSettings::operator=(source);
    setVaryingTable(source.program_varying_table);
}

bool RenderPipeline::mergeAndLinkAdditionalFunctions(std::span<const RenderStage> stages, const RenderPipeline& source,
                                                     Device& device, const AdditionalFunctions& functions,
                                                     std::string* message) {
    for (RenderStage stage : stages) {
        if (!linked[stage].mergeAndInsertAdditionalBinaryLinkedFunctions(device.object(), functions[stage]))
            return false;
    }
    for (RenderStage stage : stages) {
        FramebufferLinkage framebuffer = framebufferLinkageOf(stage);
        if (!mesh_variant) framebuffer.modules.clear();  // the source's link has already counted them in
        if (!incrementalLoad(stage, source, framebuffer, message)) return false;
    }
    return true;
}

void RenderPipeline::copyStateAndFunctionsFromOriginal(const RenderPipeline& source) {
    fragment_variant = source.fragment_variant;
    vertex_variant = source.vertex_variant;
    tile_variant = source.tile_variant;
    object_variant = source.object_variant;
    mesh_variant = source.mesh_variant;
    hardware_vertex_variant = source.hardware_vertex_variant;
    _variants = source._variants;
    for (RenderStage stage : kRenderStages) {
        if (_variants[stage]) recordResources(stage);
        linked[stage].deriveFrom(source.linked[stage]);
    }
    copyState(source);
    vft_set = source.vft_set;
}

bool RenderPipeline::deriveFrom(const RenderPipeline& source, Device& device, const AdditionalFunctions& functions,
                                std::string* message) {
    copyStateAndFunctionsFromOriginal(source);
    const std::vector<RenderStage> stages = stagesOf(*this);
    if (!mergeAndLinkAdditionalFunctions(stages, source, device, functions, message)) {
        // The device's figures for indirect commands take in what was linked before the failure.
        noteBinaryLinkingBindings();
        constructSpillParams(device);
        return false;
    }
    // The record for indirect commands copies the pass words, so they come first. The fragment stage's words would
    // lose the source's visibility group.
    if (fragment_variant && mesh_variant) takeFragmentPassState();
    if (fragment_variant && !mesh_variant) {
        isp_state.setFragmentState(fragment_variant->function().ispState);
        takeFragmentDepthDirection(device.has(CreationFlag::DisableConservativeDepth));
    }
    applyVisibilityGroup(isp_state);
    updateSharedVariants(stages, device);
    return true;
}

bool RenderPipeline::specializeFrom(const RenderPipeline& source, Device& device,
                                    const SpecializableRenderPipelineState& completed) {
    constexpr RenderStage kStage = RenderStage::Fragment;
    copyStateAndFunctionsFromOriginal(source);
    specializableState = completed;
    specializableState->unspecializedToDefault();
    linkSpecialization(device);
    applyVisibilityGroup(isp_state);  // the pass words just worked out would lose it
    const bool isLinked = incrementalLoad(kStage, source, framebufferLinkageOf(kStage), nullptr);
    updateSharedVariants({&kStage, 1}, device);
    return isLinked;
}

bool RenderPipeline::incrementalLoad(RenderStage stage, const RenderPipeline& source,
                                     const FramebufferLinkage& framebuffer, std::string* message) {
    return linked[stage].incrementalLoad(*_variants[stage], source.linked[stage],
                                         framebuffer.options(supports_indirect_command_buffers), message);
}

// The variants go first: the record for indirect commands copies their register and spill figures.
void RenderPipeline::updateSharedVariants(std::span<const RenderStage> stages, Device& device) {
    for (RenderStage stage : stages) _variants[stage]->updateWithRuntimeState(runtimeState(stage));
    noteBinaryLinkingBindings();
    constructSpillParams(device);
}

}  // namespace ZVK

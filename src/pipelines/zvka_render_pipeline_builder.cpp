/*
 * Builds one render or mesh pipeline from variants that are already chosen, filling a single
 * pipeline object step by step. Settings go in first, then the vertex stage or the object and mesh
 * stages, then the fragment stage, and the pipeline is finalized once its stages are linked. Steps
 * that can fail return false with their text in `_message`, which one failure delivery at the end
 * passes on. Whether the descriptor is a render or a mesh one is a separate question from whether
 * geometry runs as a vertex or a mesh stage, because a render descriptor can come with a mesh
 * variant.
 */
#include "pipelines/zvka_render_pipeline_builder.h"

#include "device/core/zvka_device.h"
#include "kervo/device.h"
#include "pipelines/zvka_mesh_state.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {
namespace {

// Stands in when a mesh descriptor gives zero for its threadgroup limit.
constexpr uint64_t kDefaultThreadgroupsPerMeshGrid = 1024;
constexpr uint8_t kDepthOnlyIncreases = 1;  // a fragment function's depth mode

void copyTessellationSettings(const NVXRenderPipelineDescriptor& descriptor, const TessellationInfo& function,
                              TessellationSettings& settings) {
    // By partition mode. Triangle patches have the even number below each.
    constexpr int32_t kQuadResourceTypes[] = {7, 1, 5, 3};

    const uint64_t partitionMode = rawValue(descriptor.tessellationPartitionMode);
    settings.tess_winding = descriptor.tessellationOutputWindingOrder == NVXWinding::CounterClockwise;
    settings.tess_partition_mode = static_cast<int32_t>(partitionMode);
    settings.tess_factor_step_function = static_cast<int32_t>(descriptor.tessellationFactorStepFunction);
    settings.max_tessellation_factor = low32(descriptor.maxTessellationFactor);
    settings.tess_factor_format = static_cast<int32_t>(descriptor.tessellationFactorFormat);
    settings.tessellation_factor_scale_enabled = descriptor.tessellationFactorScaleEnabled;
    // The entries are all odd, so the XOR with 1 takes one off for patch type 0: mode 2 gives 5
    // for quads and 5 ^ 1 = 4 for triangles. A mode past the end of the table leaves the resource
    // type as it was.
    if (partitionMode < std::size(kQuadResourceTypes))
        settings.tess_resource_type = kQuadResourceTypes[partitionMode] ^ (function.patchType == 0);
}

// What the descriptor asks for. The overload below gathers what the functions themselves declare,
// and `settleMeshLimits` has the two reconciled.
MeshLimits meshLimitsOf(const RasterDescriptor& descriptor) {
    const NVXSize grid = descriptor.meshGrid();
    return {.meshGrid = {low32(grid.width), low32(grid.height), low32(grid.depth)},
            .payloadLength = descriptor.payloadLength(),
            .objectThreads = descriptor.raster.maxTotalThreadsPerObjectThreadgroup,
            .meshThreads = descriptor.raster.maxTotalThreadsPerMeshThreadgroup};
}

MeshFunctionLimits meshLimitsOf(const MeshSWProgramVariant& mesh, const ObjectSWProgramVariant* object) {
    MeshFunctionLimits limits{.declared = {.meshThreads = mesh.function().declaredMaxTotalThreads},
                              .maxPrimitives = mesh.function().maxPrimitives,
                              .maxVertices = mesh.function().maxVertices};
    // Grid, payload and object threads are declared by the object function, so without one they
    // keep the defaults of `MeshLimits`.
    if (object) {
        limits.declared.meshGrid = object->function().maxMeshGrid;
        limits.declared.payloadLength = object->function().payloadLength;
        limits.declared.objectThreads = object->function().declaredMaxTotalThreads;
    }
    return limits;
}

// The features belong to the device and are shared by its pipelines. Flags are only ever raised
// here, so a pipeline without side effects does not undo what an earlier one announced.
void announceToIndirectCommands(const FragmentProgramVariant& fragment, IndirectPipelineFeatures& features) {
    if (fragment.figures().hasSideEffects) {
        features.fragmentSideEffects = true;
        if (!fragment.function().usesTelemetryFeature) features.fragmentSideEffectsWithoutLinkFlag = true;
    }
    if (fragment.function().depthMode() == kDepthOnlyIncreases) features.fragmentDepthOnlyIncreases = true;
}

}  // namespace

RenderPipelineBuilder::RenderPipelineBuilder(Device& device, const RasterDescriptor& descriptor,
                                             const PipelineRequest& request, const RenderStages& stages)
    : _device(device), _descriptor(descriptor), _request(request), _stages(stages) {}

// The object must be initialized before anything reaches `core()`, and variants must be installed
// before their stages are linked. The fragment stage is installed even when geometry has failed,
// but it is then neither linked nor finalized.
void RenderPipelineBuilder::constructRenderPipeline(const RenderPipelineDelivery& delivery) {
    if (initializeObject()) {
        copySettings();
        const bool hasGeometry = _stages.vertex.variant ? installVertexStage() : installMeshStages();
        installFragmentStage();
        if (hasGeometry && linkFragmentStage() && finalize()) {
            // The report is made while the builder still holds the pipeline, since the next line
            // moves it out.
            Ref<NVXRenderPipelineReflection> reflection = report(delivery.wantsReflection(_request));
            return delivery.succeed(std::move(_pipeline), std::move(reflection));
        }
    }
    _pipeline = nullptr;
    delivery.fail(PipelineError::Failed, _message);
}

bool RenderPipelineBuilder::initializeObject() {
    const auto initialize = [&] {
        if (_descriptor.render) return _pipeline->initWithDevice(&_device.object(), *_descriptor.render);
        const uint64_t threadgroups = _descriptor.mesh->maxTotalThreadgroupsPerMeshGrid();
        // A limit of 0 becomes 1024 here, while any other value, such as 16, is passed on as it
        // is.
        return _pipeline->initWithDevice(&_device.object(), *_descriptor.mesh,
                                         threadgroups ? threadgroups : kDefaultThreadgroupsPerMeshGrid);
    };
    if (!initialize()) {
        _message = "Internal error during render pipeline creation";
        return false;
    }
    for (const Ref<NVXObject>& program :
         {_stages.fragment.program, _stages.vertex.program, _stages.mesh.program, _stages.object.program}) {
        _pipeline->keepProgram(program);
    }
    return true;
}

// Runs before the stages are finalized, because finalizing reads these settings: indirect support
// decides whether a record and a heap slot are made, and the sample count goes into that record.
void RenderPipelineBuilder::copySettings() {
    const NVXRasterPipelineDescriptor& descriptor = _descriptor.raster;
    RenderPipelineSettings& settings = core();
    settings.max_vertex_amplification_count = low32(descriptor.maxVertexAmplificationCount);
    settings.sample_coverage = descriptor.sampleCoverage;
    settings.sample_count = low32(descriptor.rasterSampleCount);
    settings.sample_mask = descriptor.sampleMask;
    settings.setRasterizationEnabled(descriptor.rasterizationEnabled);
    settings.supports_indirect_command_buffers = descriptor.supportIndirectCommandBuffers;
}

// Needs a render descriptor, which is dereferenced unchecked. The variant is set before `link`,
// which looks it up in the core by stage.
bool RenderPipelineBuilder::installVertexStage() {
    const NVXRenderPipelineDescriptor& descriptor = *_descriptor.render;
    copyTessellationSettings(descriptor, _stages.vertex.variant->tessellation(), core());
    core().setVertexVariant(_stages.vertex.variant, low32(descriptor.maxVertexCallStackDepth));
    return link(RenderStage::Vertex, _stages.info.vertex, descriptor.vertexLinkedFunctions);
}

// The mesh variant must be present, while the object variant may be null.
bool RenderPipelineBuilder::installMeshStages() {
    const NVXRasterPipelineDescriptor& descriptor = _descriptor.raster;
    ObjectSWProgramVariant* const object = _stages.object.variant;
    core().setMeshVariant(_stages.mesh.variant);
    core().setObjectVariant(object);
    if (object && descriptor.supportIndirectCommandBuffers && object->function().payloadLength)
        _device.indirectPipelineFeatures().objectPayload = true;

    // Limits are settled before any linking, and the first step to fail stops the rest, so
    // `_message` tells of that step alone. A missing object stage counts as linked.
    return settleMeshLimits() &&
           (!object || link(RenderStage::Object, _stages.info.object, descriptor.objectLinkedFunctions)) &&
           linkMeshStage();
}

// Whether a vertex function runs as the mesh stage is the driver's choice, so it links what it imports either way, and
// tools hear of that as of its vertex stage.
bool RenderPipelineBuilder::linkMeshStage() {
    if (_stages.info.mesh.function || !_descriptor.render)
        return link(RenderStage::Mesh, _stages.info.mesh, _descriptor.raster.meshLinkedFunctions);
    // The code is loaded for the mesh stage, but the libraries found are listed under the vertex
    // stage, where a caller who supplied a vertex function will look for them.
    return link(RenderStage::Mesh, _stages.info.vertex, _descriptor.render->vertexLinkedFunctions, /*always=*/false,
                /*toldAs=*/RenderStage::Vertex);
}

// Weighs the descriptor's limits against those the functions declare and the device's thread
// width. The pipeline's geometry state is written only once they agree, so a refusal leaves it
// untouched and only `_message` filled.
bool RenderPipelineBuilder::settleMeshLimits() {
    const uint64_t maxThreads = _device.object().capabilities().maxThreadsPerThreadgroup.width;
    MeshLimits limits;
    if (!validateMeshState(meshLimitsOf(_descriptor), meshLimitsOf(*_stages.mesh.variant, _stages.object.variant),
                           low32(maxThreads), limits, _message)) {
        return false;
    }
    GeometryPipelineState& state = core().geometry_pipeline_state;
    state.max_mesh_tgs = limits.meshGrid;
    state.payload_size = low32(limits.payloadLength);
    state.object_max_threads_per_tg = low32(limits.objectThreads);
    state.mesh_max_threads_per_tg = low32(limits.meshThreads);
    return true;
}

void RenderPipelineBuilder::installFragmentStage() {
    FragmentProgramVariant* const fragment = _stages.fragment.variant;
    // Also called with null when there is no fragment function; only the announcement below needs
    // a variant.
    core().setFragmentVariant(fragment, low32(_descriptor.raster.maxFragmentCallStackDepth),
                              _device.has(CreationFlag::DisableConservativeDepth));
    if (fragment && _descriptor.raster.supportIndirectCommandBuffers)
        announceToIndirectCommands(*fragment, _device.indirectPipelineFeatures());
}

// A pipeline with no fragment stage succeeds at once. If attachment formats or partition offsets
// are still open, the stage is loaded even when it has no libraries or relocations to resolve, and
// the state for completing it later is set up first.
bool RenderPipelineBuilder::linkFragmentStage() {
    if (!_stages.fragment.variant) return true;
    const FragmentFunctionInfo& function = _stages.fragment.variant->function();
    const bool leavesFramebufferOpen = function.formatsAreLate || function.partitionOffsetsAreLate;
    if (leavesFramebufferOpen) prepareSpecialization();
    return link(RenderStage::Fragment, _stages.info.fragment, _descriptor.raster.fragmentLinkedFunctions,
                /*always=*/leavesFramebufferOpen);
}

void RenderPipelineBuilder::prepareSpecialization() {
    core().specializableLinkerState.emplace();
    SpecializableRenderPipelineState& state = core().specializableState.emplace();
    // Takes in what the descriptor already says about the framebuffer. The preset below then
    // overrides the mapping kind, so it has to come second.
    state.specialize(_descriptor.raster);
    if (_device.settings().renderTargetPreset.enabled)
        state.colorAttachmentMappingKind = ColorAttachmentMappingKind::LateBound;
}

// Expects the stage's variant to be installed already, as it is dereferenced to decide whether
// linking is needed. Returns true without loading when there is nothing to link, and the stage's
// library list then stays empty.
bool RenderPipelineBuilder::link(RenderStage stage, const StageInputs& inputs,
                                 const NVXLinkedFunctions& linkedFunctions, bool always,
                                 std::optional<RenderStage> toldAs) {
    // Inputs without a function have no relocations, but may still bring libraries.
    const auto relocations = inputs.function ? inputs.function->relocations() : std::vector<NVXRelocation>{};
    const StageLinkInputs linkInputs{linkedFunctions, inputs.libraries, relocations};
    if (!always && !LinkedStage::needsLinking(*core().variantOf(stage), linkInputs)) return true;
    return core().load(stage, linkInputs, &_linkedLibraries[toldAs.value_or(stage)], &_message);
}

bool RenderPipelineBuilder::finalize() {
    // Outputs that differ between views do not lie where the fragment function's own table expects them.
    const VertexProgramVariant* const vertex = _stages.vertex.variant;
    if (_stages.fragment.variant && vertex && vertex->stateLoad().outputLocations) {
        // The patch goes into a clone because the variant's own table serves every pipeline that
        // uses the variant, and other vertex functions may place their outputs differently.
        auto table = _stages.fragment.variant->stateLoad().varying_table.clone();
        table->patch(*vertex->stateLoad().outputLocations);
        core().setVaryingTable(std::move(table));
    }
    // Checked before the core is finalized, so a pipeline with too many resources never takes a
    // slot in the indirect heap.
    if (core().resources_overflowed) {
        _message = "Render pipeline uses too many resources";
        return false;
    }

    // The descriptor's type picks the overload, whichever stage the geometry runs in. False comes
    // back only when the heap slot cannot be had, which is why the message below speaks of the
    // resource index.
    if (_descriptor.render ? core().finalize(_device, *_descriptor.render)
                           : core().finalize(_device, *_descriptor.mesh))
        return true;
    _message = "Resource index is out of range";
    return false;
}

}  // namespace ZVK

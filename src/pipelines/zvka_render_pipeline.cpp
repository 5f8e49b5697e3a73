// Installing and linking the stages of a render pipeline.
#include "pipelines/zvka_render_pipeline.h"

#include <algorithm>

#include "kervo/resource.h"
#include "pipelines/zvka_function_table.h"
#include "pipelines/zvka_pipeline_binaries.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {

namespace {

using ResourceCallback = RenderPipeline::ResourceCallback;

constexpr uint32_t kGeometryCallStackDepth = 1;  // of object and mesh stages, whatever the descriptor says

// In the order in which profilers are told of them.
constexpr std::pair<RenderStage, std::string_view> kProfiledStages[] = {{RenderStage::Fragment, "fragment"},
                                                                        {RenderStage::Vertex, "vertex"},
                                                                        {RenderStage::Tile, "tile"},
                                                                        {RenderStage::Object, "object"},
                                                                        {RenderStage::Mesh, "mesh"}};

// Null for the stages that feed no vertices to the hardware.
KervoNuvraBareResource* vertexRecordOf(const ProgramVariantESLState& state) {
    return state.resources[ProgramVariantESLState::kVertexRecordSlot];
}

// Takes null and empty blocks alike, so callers can pass allocations that a stage may not have
// without testing them first.
void report(const Heap::Allocation* block, const ResourceCallback& visit) {
    if (block && *block) visit(*block->resource());
}

// The first two steps visit what `recordResources` puts in the resource table. The libraries and
// the indirect program come on top, and are not in that table.
void enumStageResources(const ProgramVariantESLState& state, const LinkedStage& linked, const ResourceCallback& visit) {
    state.forEachUniqueResource(visit);
    if (KervoNuvraBareResource* record = vertexRecordOf(state)) visit(*record);
    for (const DynamicLibraryUse& library : linked.dylib_resources) library->enumResources(visit);
    report(&state.executeIndirect.program, visit);
    report(state.executeIndirect.promotedResourceTable.get(), visit);
    // It has a resource slot otherwise.
    if (state.supportsIndirectCommandBuffers) report(&state.dataBlock->allocation(), visit);
}

}  // namespace

RenderPipeline::RenderPipeline(ZVKW9XFamilyRenderPipeline* object)
    : vft_set(std::make_shared<FunctionTableSet>()), _object(object) {}

// The device is fetched first because `driverFunction` is null once it has been moved from.
// `finalize` comes before `setVertexVariant`, which reads the variant's state to fill the resource
// table. The move into `_ownedVariants` hands over ownership without moving the variant itself, so
// the raw pointers that were just installed stay valid.
RenderPipeline::RenderPipeline(std::unique_ptr<VertexProgramVariant> driverFunction) : RenderPipeline() {
    Device& device = driverFunction->device();
    driverFunction->finalize();
    setRasterizationEnabled(false);
    setVertexVariant(driverFunction.get(), 1);
    _ownedVariants.push_back(std::move(driverFunction));
    constructSpillParams(device);
}

// Defined here because the header only forward-declares `StageProgramVariant`, and a `unique_ptr`
// cannot delete an incomplete type.
RenderPipeline::~RenderPipeline() = default;

void RenderPipeline::setVertexVariant(VertexProgramVariant* variant, uint32_t maxCallStackDepth) {
    vertex_variant = variant;
    // A null vertex variant leaves this pointer alone, so it cannot wipe out the pass-through
    // function that `setMeshVariant` may have put there.
    if (variant) hardware_vertex_variant = variant;
    install(RenderStage::Vertex, variant, maxCallStackDepth);
}

void RenderPipeline::setFragmentVariant(FragmentProgramVariant* variant, uint32_t maxCallStackDepth,
                                        bool clearQualifiedDepthDirection) {
    fragment_variant = variant;
    install(RenderStage::Fragment, variant, maxCallStackDepth);
    // Without a fragment function the hidden-surface words are set to write no tags and output no
    // depth. The return is needed, since everything below dereferences the variant.
    if (!variant) {
        isp_state.setFragmentState({.control = FragmentISPState::kTagwritedisable(true)});
        isp_state.setDepthDirection(FragmentFunctionInfo::kNoDepthOutput);
        return;
    }
    _ZvkPppStatePppCtrlPso::kPrimitiveIdPres.set(cull_state.ctl, variant->function().hasPrimId);
    takeFragmentPassState();
    takeFragmentDepthDirection(clearQualifiedDepthDirection);
}

void RenderPipeline::setTileVariant(TileProgramVariant* variant, uint32_t maxCallStackDepth) {
    tile_variant = variant;
    install(RenderStage::Tile, variant, maxCallStackDepth);
}

void RenderPipeline::setObjectVariant(ObjectSWProgramVariant* variant) {
    object_variant = variant;
    install(RenderStage::Object, variant, kGeometryCallStackDepth);
}

// `mesh_variant` must be set before `install`, because recording the mesh stage's resources reads
// it to reach the pass-through vertex function.
void RenderPipeline::setMeshVariant(MeshSWProgramVariant* variant) {
    mesh_variant = variant;
    if (variant) hardware_vertex_variant = &variant->vertexVariant();
    install(RenderStage::Mesh, variant, kGeometryCallStackDepth);
    if (!variant) return;

    const MeshFunctionInfo& function = variant->function();
    GeometryPipelineState& geometry = geometry_pipeline_state;
    // The sizes are worked out here for the amplification count of this moment. A count that is
    // changed later would leave them sized for the wrong number of views.
    geometry.vertex_size = function.vertexOutputs.forViews(max_vertex_amplification_count);
    geometry.primitive_size = function.primitiveOutputs.forViews(max_vertex_amplification_count);
    geometry.max_vertices = function.maxVertices;
    geometry.max_primitives = function.maxPrimitives;
    geometry.topology = function.verticesPerPrimitive();
}

// A table without a resource of its own is still used by `varyingTable`, but adds nothing to the
// resource table. With a null table, `varyingTable` falls back to the fragment variant's.
void RenderPipeline::setVaryingTable(std::shared_ptr<const ProgramVaryingTable> table) {
    program_varying_table = std::move(table);
    if (!program_varying_table || !program_varying_table->resource()) return;
    recordResource(*program_varying_table->resource(), fragment_resource_mask);
}

const ProgramVaryingTable& RenderPipeline::varyingTable() const {
    return program_varying_table ? *program_varying_table : fragment_variant->stateLoad().varying_table;
}

Mempool* RenderPipeline::cloneVisibleFunctionTableHeap() const { return vft_set->privatePool(); }

// The slot is filled first because `recordResources` finds the variant through it. A null variant
// only clears the slot.
void RenderPipeline::install(RenderStage stage, StageProgramVariant* variant, uint32_t maxCallStackDepth) {
    _variants[stage] = variant;
    if (!variant) return;
    recordResources(stage);
    linked[stage].seed(*variant, maxCallStackDepth);
}

void RenderPipeline::recordResources(RenderStage stage) {
    // In the order of `RenderStage`, which indexes it. Fragment and tile share one mask.
    const PerRenderStage<uint32_t*> masks{{&vertex_resource_mask, &fragment_resource_mask, &fragment_resource_mask,
                                           &object_resource_mask, &mesh_resource_mask}};
    recordResources(*_variants[stage], *masks[stage]);
    // The pass-through function runs in the hardware's vertex stage, so its resources go in the
    // vertex mask and not in the mesh mask.
    if (stage == RenderStage::Mesh) recordResources(mesh_variant->vertexVariant(), vertex_resource_mask);
}

void RenderPipeline::recordResources(const StageProgramVariant& variant, uint32_t& stageMask) {
    const auto record = [&](const KervoNuvraBareResource& resource) { recordResource(resource, stageMask); };
    variant.stateLoad().forEachUniqueResource(record);
    if (const KervoNuvraBareResource* vertexRecord = vertexRecordOf(variant.stateLoad())) record(*vertexRecord);
}

// A new resource that finds the table full is not written; creation fails on it.
void RenderPipeline::recordResource(const KervoNuvraBareResource& resource, uint32_t& stageMask) {
    const std::span used(resource_info.data(), resource_info_count);
    // A search that finds nothing gives the used count, which is also the next free slot. With 3
    // entries used, a resource already in entry 1 sets mask bit 1, while a new one is written to
    // entry 3 and sets bit 3.
    const size_t index = std::ranges::find(used, resource.resourceID(), &KervoResourceInfo::resourceID) - used.begin();
    // Reached only by a new resource when all 32 entries are used; one that is already listed
    // still gets its bit. Going on would write past the array and shift by 32, which is undefined.
    if (index == resource_info.size()) {
        resources_overflowed = true;
        return;
    }
    if (index == used.size()) resource_info[resource_info_count++] = resource._res.info;
    stageMask |= 1u << index;
}

bool RenderPipeline::fragmentLeavesFramebufferOpen() const {
    const FragmentFunctionInfo& function = fragment_variant->function();
    return function.formatsAreLate || function.partitionOffsetsAreLate;
}

// While formats or tile offsets are open, the function's own pass state is not taken and
// `isp_state` keeps what it had.
void RenderPipeline::takeFragmentPassState() {
    if (!fragmentLeavesFramebufferOpen()) isp_state.setFragmentState(fragment_variant->function().ispState);
}

// With the flag, a mode of 1 or 2 becomes 0; without it, both are kept. Any other mode passes
// through unchanged in either case.
void RenderPipeline::takeFragmentDepthDirection(bool clearQualifiedDepthDirection) {
    constexpr uint32_t kAnyDirection = 0, kGreater = 1, kLess = 2;
    const uint32_t direction = fragment_variant->function().depthMode();
    const bool isQualified = direction == kGreater || direction == kLess;
    isp_state.setDepthDirection(clearQualifiedDepthDirection && isQualified ? kAnyDirection : direction);
}

// The stage must have a variant. For an open fragment stage, the specialization is linked before
// the framebuffer linkage is gathered.
bool RenderPipeline::load(RenderStage stage, const StageLinkInputs& inputs, DynamicLoader::DynamicLibraryFilter* filter,
                          std::string* message) {
    StageProgramVariant& variant = *_variants[stage];
    if (stage == RenderStage::Fragment && fragmentLeavesFramebufferOpen()) linkSpecialization(variant.device());

    // Must stay a named local until `link` returns, because the options point into it.
    const FramebufferLinkage framebuffer = framebufferLinkageOf(stage);
    StageLinkOptions options = framebuffer.options(supports_indirect_command_buffers);
    options.filter = filter;
    return linked[stage].link(variant, inputs, options, message);
}

void RenderPipeline::enumResources(const ResourceCallback& visit) const {
    if (program_varying_table) report(&program_varying_table->allocation(), visit);
    for (RenderStage stage : kRenderStages) {
        if (!_variants[stage]) continue;
        enumStageResources(_variants[stage]->stateLoad(), linked[stage], visit);
        // These libraries belong to the pipeline and not to a stage, so they are tied to the
        // fragment stage. Without this test they would be reported again for each installed stage.
        if (stage != RenderStage::Fragment || !specializableLinkerState) continue;
        for (const DynamicLibraryUse& library : specializableLinkerState->libraries) {
            if (library) library->enumResources(visit);
        }
    }

    if (!supports_indirect_command_buffers) return;
    report(&ei_state.allocation, visit);
    // Covers stages without a variant too, as `report` skips tables that are not there.
    for (RenderStage stage : kRenderStages) {
        report(runtimeState(stage).got.get(), visit);
        report(runtimeState(stage).global_constructors.get(), visit);
    }
}

// Object and mesh stages are listed here under their own names, unlike in
// `appendProgramAddressTables`.
NVXBinariesByLabel RenderPipeline::pipelineBinaries() const {
    NVXBinariesByLabel binaries;
    for (const auto& [stage, name] : kProfiledStages) {
        if (_variants[stage]) addStageBinaries(binaries, *_variants[stage], linked[stage], name);
    }
    return binaries;
}

void RenderPipeline::appendProgramAddressTables(NVXMappedBinaries& entries) const {
    for (const auto& [stage, name] : kProfiledStages) {
        // The emulated stages' own code runs nowhere: their compute copies run in the emulation's commands, whose
        // captures name them, and the mesh function's pass-through program draws in the vertex stage.
        if (stage == RenderStage::Object) continue;
        if (stage == RenderStage::Mesh) {
            // Filed under the vertex stage's link and name, so a mesh pipeline has no entry called
            // "mesh".
            if (mesh_variant)
                appendStageAddressTables(entries, mesh_variant->vertexVariant(), linked[RenderStage::Vertex], "vertex");
            continue;
        }
        if (_variants[stage]) appendStageAddressTables(entries, *_variants[stage], linked[stage], name);
    }
}

}  // namespace ZVK

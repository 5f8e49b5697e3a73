// Completing a render pipeline once its stages are linked.
#include <algorithm>

#include "device/core/zvka_device.h"
#include "device/core/zvka_indirect_spill_info.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {

namespace {

// The fewer registers a program has, the more of its groups can be resident and need spill space.
SpillParamsCommon spillParamsOf(const ProgramVariant& variant, const DynamicLoader::RuntimeState& runtime,
                                uint32_t registerCount) {
    // Takes the smaller of the two register counts, which allows for the larger number of resident
    // groups: 64 in the program and 40 in the runtime state give 40.
    return SpillInfoGen2::getSpillParams(runtime.stackBytes(), variant.stateLoad().threadInvariantSpillBytes,
                                         std::min(registerCount, runtime.max_temporary_register_count));
}

void raiseIndirectSpill(Device& device, IndirectSpillInfo::Stage stage, const SpillParamsCommon& params) {
    device.indirectSpillInfo().with(stage, [&](SpillInfoGen2& info) { info.checkSpillParams(params); });
}

}  // namespace

// The visibility group is noted first because `finalizeStages` writes it into the pass words. The
// heap slot comes last because it stores the address of a record that `finalizeStages` builds.
// Only that last step can fail.
bool RenderPipeline::finalize(Device& device, const NVXRenderPipelineDescriptor& descriptor) {
    noteVisibilityGroup(descriptor.explicitVisibilityGroupID);
    finalizeStages(device);
    constructVisibleFunctionHandles(RenderStage::Vertex, descriptor.vertexLinkedFunctions);
    constructVisibleFunctionHandles(RenderStage::Fragment, descriptor.fragmentLinkedFunctions);
    return finalizeIndirection(device, descriptor.resourceIndex);
}

bool RenderPipeline::finalize(Device& device, const NVXMeshRenderPipelineDescriptor& descriptor) {
    noteVisibilityGroup(descriptor.explicitVisibilityGroupID);
    finalizeStages(device);
    constructVisibleFunctionHandles(RenderStage::Object, descriptor.objectLinkedFunctions);
    constructVisibleFunctionHandles(RenderStage::Mesh, descriptor.meshLinkedFunctions);
    constructVisibleFunctionHandles(RenderStage::Fragment, descriptor.fragmentLinkedFunctions);
    return finalizeIndirection(device, descriptor.resourceIndex);
}

// A tile pipeline takes no visibility group and no slot in the indirect heap, so nothing here can
// fail.
void RenderPipeline::finalize(Device& device, const NVXTileRenderPipelineDescriptor& descriptor) {
    finalizeStages(device);
    constructVisibleFunctionHandles(RenderStage::Tile, descriptor.linkedFunctions);
}

void RenderPipeline::finalizeStages(Device& device) {
    for (RenderStage stage : kRenderStages) {
        if (!_variants[stage]) continue;
        _variants[stage]->finalize();
        // Follows the variant's own finalizing and precedes `constructSpillParams`, which works
        // from the variants' figures.
        _variants[stage]->updateWithRuntimeState(runtimeState(stage));
    }
    if (fragment_variant) {
        takeFragmentPassState();
        takeFragmentDepthDirection(device.has(CreationFlag::DisableConservativeDepth));
    }
    applyVisibilityGroup(isp_state);  // before the record for indirect commands copies the words
    constructSpillParams(device);
    noteBinaryLinkingBindings();
    recordTelemetry(device);
    // A clone's variants are not announced to tools, so neither is its label.
    if (_object && _ownedVariants.empty()) _object->emitLabelSignpost(LabelOccasion::Creation);
}

// Does nothing for a stage without a variant, so the callers can name every stage their descriptor
// knows.
void RenderPipeline::constructVisibleFunctionHandles(RenderStage stage, const NVXLinkedFunctions& functions) {
    if (_variants[stage]) linked[stage].constructVisibleFunctionHandles(*_variants[stage], functions);
}

void RenderPipeline::noteVisibilityGroup(uint64_t visibilityGroup) {
    // The full 64-bit value is compared before it is narrowed. An ID of 0x100000001 is therefore
    // turned down, where narrowing first would have made it group 1. A value that is turned down
    // leaves the group unset.
    if (visibilityGroup < low32(kNVXNoVisibilityGroup)) explicit_visibility_group_id = low32(visibilityGroup);
}

void RenderPipeline::applyVisibilityGroup(ISPTokenIndirect& words) const {
    if (explicit_visibility_group_id) words.setVisibilityGroup(*explicit_visibility_group_id);
}

// Without support for indirect commands there is nothing to place, and that counts as success.
// Otherwise the pipeline gets one slot at the requested index, and false means the pool could not
// give it.
bool RenderPipeline::finalizeIndirection(Device& device, uint64_t resourceIndex) {
    if (!supports_indirect_command_buffers) return true;

    Mempool& pool = device.statePools().pipelines;
    resource_indirection_heap_allocation = pool.allocate(1, resourceIndex);
    if (!resource_indirection_heap_allocation) return false;
    // The slot holds the record's GPU address, so the record must have been built by now.
    pool.write(resource_indirection_heap_allocation.index, ei_state.pipeline_state_gpu_address);
    return true;
}

void RenderPipeline::noteBinaryLinkingBindings() {
    for (const StageProgramVariant* variant : _variants) {
        // The flag only accumulates: once a variant awaits linking it stays true, even if this is
        // called again later.
        requires_binary_linking_bindings |= variant && variant->stateLoad().awaitsLinking();
    }
}

void RenderPipeline::recordTelemetry(Device& device) const {
    for (RenderStage stage : kRenderStages) {
        const DynamicLoader::RuntimeState& runtime = runtimeState(stage);
        if (runtime.uses_dpg) device.telemetry().record(TelemetryFeature::MXU);
        if (runtime.ray_ifb_payload_variants) device.telemetry().record(TelemetryFeature::IntersectionFunctionBuffer);
    }
}

// Called again whenever linking changes the runtime figures, as in derived pipelines, and each
// call with indirect support builds a new record.
void RenderPipeline::constructSpillParams(Device& device) {
    if (vertex_variant) {
        // The register count comes from the hardware variant and the spill bytes from the vertex
        // variant, so both must be set whenever there is a vertex stage.
        vertex_spill_params = spillParamsOf(*vertex_variant, runtimeState(RenderStage::Vertex),
                                            hardware_vertex_variant->figures().temporaryRegisterCount);
    }
    if (fragment_variant) {
        fragment_tile_spill_params = spillParamsOf(*fragment_variant, runtimeState(RenderStage::Fragment),
                                                   fragment_variant->function().registerCount);
    }
    if (tile_variant) {
        // Fragment and tile stages share this field, and the tile stage's figures stand if both
        // are present.
        fragment_tile_spill_params = spillParamsOf(*tile_variant, runtimeState(RenderStage::Tile),
                                                   tile_variant->figures().temporaryRegisterCount);
    }
    // Past this point everything serves indirect commands alone. The device's spill figures have
    // to cover any pipeline that a command may name, so they are raised to take in this one.
    if (!supports_indirect_command_buffers) return;

    buildExecuteIndirectRecord(device);
    raiseIndirectSpill(device, IndirectSpillInfo::Stage::Vertex, vertex_spill_params);
    // Tested by variant because the shared field may hold a tile stage's figures, which do not
    // belong under the fragment stage.
    if (fragment_variant) raiseIndirectSpill(device, IndirectSpillInfo::Stage::Fragment, fragment_tile_spill_params);
}

}  // namespace ZVK

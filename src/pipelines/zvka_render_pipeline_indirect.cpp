// The record through which indirect commands name a render pipeline.
#include "device/core/zvka_device.h"
#include "hardware/zvka_indirect_render_pipeline_record.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "support/zvks_bytes.h"

namespace ZVK {

namespace {

using Record = IndirectRenderPipelineRecord;
using Header = _ZvkPppStateHeader;

// Assigns the header outright, so it must run before the stage functions, which add to it. The
// header already announces output selects and sizes, which `describeVertexStage` fills in; with no
// vertex variant they stay zero.
void describeFixedState(Record& record, const RenderPipeline& pipeline) {
    const ISPTokenIndirect& isp = pipeline.isp_state;
    const CullTokenIndirect& cull = pipeline.cull_state;
    Record::StateBlock& state = record.state;
    state.header = isp.header | cull.header | Header::kPresOutselects(true) | Header::kPresVsOutputSize(true);
    state.ispControl = _ZvkPppStateFrgCommonCtlPso::kUscEsl2.with(isp.ctl, true);
    state.frontFace = _ZvkPppStateFrgFaceCtlFPso::kObjtype.with(isp.fa, 0);
    state.backFace = _ZvkPppStateFrgFaceCtlBPso::kObjtype.with(isp.ba, 0);
    state.wClamp = cull.w_clamp;
    state.cullControl = cull.ctl;
    state.visQueryTagFlush = isp.vis_query_tag_flush;
    // These are the pipeline's own words, without the field changes made for the state block
    // above.
    record.isp = isp;
}

void describeVertexStage(Record& record, const VertexProgramVariant& variant, bool rasterizes) {
    const VertexProgramVariantESLState& stateLoad = variant.stateLoad();
    record.vertexProgram = Record::ProgramCall::to(stateLoad.executeIndirect.program.gpuAddress());

    // Read back from the CPU side of the variant's vertex record, whose address is not assumed to
    // be aligned for the array. Word 0 goes into the header, words 1 and 2 are the plain varyings,
    // and words 3 and 4 the amplified ones.
    const auto varyings =
        loadUnaligned<std::array<uint32_t, VertexRecord::kWords>>(variant.vertexRecord().allocation().cpuAddress());
    record.state.header |= Header::kPresVsAmplifyCtrl.with(varyings[0], false);
    record.state.varyingWords = {varyings[1], varyings[2]};
    record.state.amplifiedVaryingWords = {varyings[3], varyings[4]};
    // Assigned rather than added, so the fragment stage must come later with its own bits.
    record.state.outputSelects = variant.outputControl().selects & VertexOutputControl::kGeometryStageMask;
    record.state.outputSizes = variant.outputControl().sizes;

    using VertexState = Record::VertexState;
    // The flag is the index: entry 0 is for pipelines that discard rasterization, entry 1 for
    // those that rasterize.
    const VDMEncoderGen4::VsStateToken& token = stateLoad.indirectTokens[rasterizes];
    record.vertexState = {.header = VertexState::kHasAmplificationWord.with(token.header, false),
                          .resources = token.resources,
                          .program = (token.program & VertexState::kKeptProgramBits) | VertexState::kSetProgramBits,
                          .outputs = token.outputs,
                          .selection = token.selection};
}

// Needed only for a vertex function that runs after tessellation. The settings are the pipeline
// itself, passed as its base, while patch type and flag come from the function.
void describeTessellation(Record& record, const TessellationSettings& settings, const TessellationInfo& function) {
    record.flags |= Record::kTessellates(true);
    record.tessellation = TessellationStateRecord::from(settings, function.patchType, function.flag);
    record.tessellationFactors = Record::kPatchType(function.patchType) |
                                 Record::kFactorStepFunction(settings.tess_factor_step_function) |
                                 Record::kFactorFormat(settings.tess_factor_format);
}

// Expects a fragment variant and runs only for pipelines that rasterize. Otherwise its flag stays
// clear and its words stay zero.
void describeFragmentStage(Record& record, const RenderPipeline& pipeline) {
    const FragmentProgramVariantESLState& stateLoad = pipeline.fragment_variant->stateLoad();
    const FragmentFunctionInfo& function = pipeline.fragment_variant->function();
    record.flags |= Record::kHasFragmentStage(true);
    record.fragmentProgram = Record::ProgramCall::to(stateLoad.executeIndirect.program.gpuAddress());
    record.fragmentLdShdr = stateLoad.executeIndirect.ldShdr.halfwords;
    // Joins the fragment function's selects to those of the vertex stage, which are already in
    // place.
    record.state.outputSelects |= function.renderStateBits & FragmentRenderStateBits::kMask;
    // Each command has a state-load program of its own, whose address the kernels add.
    record.fragmentShaderWords =
        stateLoad.ei_fragment_shader_words.withAddresses(0, pipeline.varyingTable().regionAddress(0));
    // The two flags below are recorded only when the pass is derived late; otherwise they stay
    // clear.
    if (!pipeline.must_derive_mrt_masks_late) return;
    record.flags |= Record::kForcesTranslucentPass(function.pass.forcesTranslucentPass) |
                    Record::kIsPunchThrough(function.isPunchThrough());
}

void describeLatePass(Record& record, const RenderPipeline& pipeline) {
    // A sample count of 1 leaves the multisample flag clear, while 4 sets it.
    record.flags |= Record::kDerivesPassLate(true) | Record::kIsMultisampled(pipeline.sample_count > 1);
    record.logicalInputMask = pipeline.logical_input_mrt_mask;
    record.logicalOutputMask = pipeline.logical_output_mrt_mask;
}

// The member pointer says which address to fetch, so both tables list their stages in the same
// order: fragment, vertex, object, mesh. Tile stages have no place in them.
Record::StageAddresses addressesOf(const RenderPipeline& pipeline,
                                   uint64_t (DynamicLoader::RuntimeState::*address)() const) {
    const auto of = [&](RenderStage stage) { return (pipeline.runtimeState(stage).*address)(); };
    return {of(RenderStage::Fragment), of(RenderStage::Vertex), of(RenderStage::Object), of(RenderStage::Mesh)};
}

}  // namespace

// Pass words, cull state, spill figures and linked addresses must be final before this runs,
// because the record is a snapshot that later changes to the pipeline do not reach.
void RenderPipeline::buildExecuteIndirectRecord(Device& device) {
    const bool rasterizes = !_ZvkPppStatePppCtrlPso::kRasterizerDiscard.get(cull_state.ctl);
    // Starts from zero, so whatever a missing stage would have described reads as zero.
    Record record{};
    record.flags = Record::kRasterizes(rasterizes);
    describeFixedState(record, *this);
    if (const VertexProgramVariant* vertex = hardware_vertex_variant) {
        describeVertexStage(record, *vertex, rasterizes);
        if (vertex->tessellation().isPostTessellation()) describeTessellation(record, *this, vertex->tessellation());
    }
    // Another pipeline may be raising the figures of the variant that they share.
    if (rasterizes && fragment_variant) fragment_variant->whileUnchanged([&] { describeFragmentStage(record, *this); });
    if (must_derive_mrt_masks_late) describeLatePass(record, *this);
    record.globalOffsetTables = addressesOf(*this, &DynamicLoader::RuntimeState::gotAddress);
    record.globalConstructors = addressesOf(*this, &DynamicLoader::RuntimeState::globalConstructorsAddress);

    // Uploads the finished bytes, so nothing may be added to `record` after this. The address on
    // the next line is offset into the aperture window, and it is the one that
    // `finalizeIndirection` writes to the heap slot.
    ei_state.allocation = device.heaps().indirectCode.allocateCopyOf(bytesOf(record));
    ei_state.pipeline_state_gpu_address = ei_state.allocation.gpuAddress() + kHxApertureWindow;
}

}  // namespace ZVK

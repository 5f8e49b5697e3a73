/*
 * Gives each draw of a sampled pass its own copy of the current pipeline and reports where the
 * copy's programs lie. The constructor settles the encoder identifier and reports the background
 * and end-of-tile programs. After that setPipeline() only remembers a pipeline; an Invocation
 * around the draw clones and binds it, writes the ring's records and, once the draw is encoded,
 * adds the addresses to the capture. Ring and capture are independent, and either may be absent.
 * Fast-clear programs wait until the owning encoder publishes them, while the context still
 * exists.
 */
#include "encoders/render/zvka_sampled_render_context.h"

#include "device/core/zvka_device.h"
#include "device/core/zvka_shader_sample_buffer.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_background_object_variant.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "programs/zvka_end_of_tile_variant.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "runtime/failure.h"

namespace ZVK {
namespace {

bool isSampleBufferMapped(const RenderContext& render) { return render.common.device.shaderSampleBuffer().isMapped(); }

// A program that the pass as a whole runs.
struct PassProgram {
    // Only the ring uses the kind; the label, the identifier and the function ID go to the capture
    // alone.
    SampledProgram kind;
    std::string_view label;
    BufferView code;
    uint64_t uniqueIdentifier;
    uint32_t functionID;
};

}  // namespace

SampledStatePtr newSampledState(RenderContext& render, bool capturesProgramAddresses,
                                std::optional<NVXProgramInfoBuffer> ring) {
    return makeInOwnBlock<SampledRenderContext>(render, capturesProgramAddresses, ring);
}

SampledRenderContext::SampledRenderContext(RenderContext& render, bool capturesProgramAddresses,
                                           std::optional<NVXProgramInfoBuffer> ring)
    : _render(render) {
    // Ring, capture and encoder identifier must all be in place before recordPassPrograms() runs:
    // it writes to whichever of the two exists, and the ring's records carry the identifier.
    if (ring) _ring.emplace(*ring);
    if (capturesProgramAddresses) _capture.emplace();
    // While the device's sample buffer is mapped, samples name encoders by their trace identifier.
    if (!isSampleBufferMapped(render)) render.common.encoderIdentifier = takeSamplingIdentifier(render.common.device);
    render.common.sampledEncoder = true;
    recordPassPrograms();
}

// Runs once, from the constructor. These programs belong to no single draw, so their ring records
// carry kWholePass where those of a draw carry its invocation number.
void SampledRenderContext::recordPassPrograms() {
    const Framebuffer& framebuffer = _render.framebuffer();
    const ProgramVariant& background = framebuffer.getBGOProgramVariant(BGOProgramVariantType::Start);
    const EndOfTileProgramVariant& endOfTile = framebuffer.getEOTProgramVariant(EOTProgramVariantType::Final);
    const PassProgram passPrograms[] = {{SampledProgram::Background, "bgo", background.code(),
                                         background.uniqueIdentifier(), background.identity().functionID},
                                        {SampledProgram::EndOfTile, "eot", endOfTile.placement().code.view(),
                                         endOfTile.uniqueIdentifier(), endOfTile.identity().functionID}};
    for (const PassProgram& program : passPrograms) {
        const BufferView& code = program.code;
        if (_ring)
            _ring->write(program.kind, _render.common.encoderIdentifier, ProgramInfoRing::kWholePass,
                         isSampleBufferMapped(_render), code.gpuAddress, code.size);
        if (_capture) capture(program.label, code, program.uniqueIdentifier, program.functionID);
    }
    publishDriverPrograms();
}

// Callers check first that _capture is set. One program enters two tables: the internal one holds
// its code by CPU address under the label, the other its GPU range, and the unique identifier in
// both ties the entries together.
void SampledRenderContext::capture(std::string_view label, const BufferView& code, uint64_t uniqueIdentifier,
                                   uint32_t functionID) {
    const std::string name(label);
    // Programs with the same label gather in one list, as all fast-clear variants do.
    _capture->internalMappings()[name].push_back(
        {makeRef<NVXData>(code.cpuAddress, code.size), uniqueIdentifier, functionID});
    _capture->mappings().push_back({code.gpuAddress, code.size, uniqueIdentifier, name});
}

void SampledRenderContext::publishFastClearPrograms() {
    if (!_capture || !_render.isFastClearConverted()) return;
    for (const DriverVertexProgramVariant* variant : _render.fastClearPrograms())
        capture("blit-vertex-fast-clear", variant->code(), variant->uniqueIdentifier(), variant->identity().functionID);
}

// Called at construction, after each captured invocation and before the context goes, since the
// loader may have recorded more programs in between.
void SampledRenderContext::publishDriverPrograms() {
    if (!_capture) return;
    _render.stateLoader.appendProgramAddressTables(_capture->mappings(), _capture->internalMappings());
    if (SWGeometryPipelineContext* geometry = _render.existingGeometry()) geometry->handCapturedProgramsTo(*_capture);
}

// Needs a current pipeline, and one of the family's own class, as the cast is unchecked. Each call
// clones anew: three draws with one pipeline make three copies, so that each draw has program
// addresses of its own.
void SampledRenderContext::bindPrivateCopy() {
    Ref<ZVKW9XFamilyRenderPipeline> copy = static_cast<ZVKW9XFamilyRenderPipeline&>(*_current).newPrivateClone();
    // Has to precede the move into _copies, which empties `copy`. The reference taken below stays
    // valid, because the move passes on the ownership and leaves the pipeline where it is.
    _render.common.keepForTheWork(copy);
    const RenderPipeline& pipeline = ZVKW9XFamilyRenderPipeline::implOf(*copy);
    _copies.push_back(std::move(copy));
    _render.useFunctionTablePool(pipeline.cloneVisibleFunctionTableHeap());
    // The copy is bound, and the pipeline that it was made from goes along as the second argument;
    // runOwnPipelineExecution() binds the original itself and passes none.
    _render.setRenderPipelineStateCommon(pipeline, &ZVKW9XFamilyRenderPipeline::implOf(*_current));

    if (_ring) {
        const std::pair<const ProgramVariant*, SampledProgram> stages[] = {
            {pipeline.tile_variant, SampledProgram::Tile},
            {pipeline.vertex_variant, SampledProgram::Vertex},
            {pipeline.fragment_variant, SampledProgram::Fragment}};
        // A stage that the pipeline lacks is null and gets no record. With a vertex and a fragment
        // program but no tile program, the first draw writes two records, both numbered 0, and the
        // second draw two numbered 1.
        for (const auto& [variant, kind] : stages) {
            if (!variant) continue;
            const BufferView code = variant->code();
            _ring->write(kind, _render.common.encoderIdentifier, _invocation, isSampleBufferMapped(_render),
                         code.gpuAddress, code.size);
        }
    }
    // Advanced only after the loop, so that all records of one draw share a number.
    ++_invocation;
}

// Runs after the draw and reads the pipeline that the context then has bound, which is the copy
// from bindPrivateCopy() unless the draw itself changed it.
void SampledRenderContext::appendInvocationPrograms() {
    if (!_capture || !_render.pipeline()) return;
    _render.pipeline()->appendProgramAddressTables(_capture->mappings());
    publishDriverPrograms();
}

// The invocation lives as long as the if statement: its constructor binds the copy, draw() encodes
// with it, and its destructor gathers the addresses after draw() has returned.
void SampledRenderContext::runDraw(const DrawStep& draw, std::string_view call) {
    if (const Invocation invocation{*this, Invocation::TokenWindow::Kept}) return draw();
    // The pipeline set last was null, or none was set: there is no program to copy.
    NVXReportFailure(call, __LINE__, "no render pipeline is set; nothing is encoded");
}

void SampledRenderContext::runOwnPipelineExecution(const DrawStep& execution) {
    // Only in place of a copy: before any draw nothing is bound, as the application's encoder would have it.
    if (_current && _render.pipeline())
        _render.setRenderPipelineStateCommon(ZVKW9XFamilyRenderPipeline::implOf(*_current));
    // No invocation surrounds this: nothing is cloned, no ring record is written and the count
    // does not advance.
    execution();
}

void SampledRenderContext::runExecution(const DrawStep& execution) {
    if (const Invocation invocation{*this, Invocation::TokenWindow::Set}) return execution();
    // Refused as the render encoder refuses commands it cannot run: the range answered is that of nothing.
    ContextCommon& common = _render.common;
    // With a draw token of 7 both ends become 7, an empty range. The unbound invocation is gone by
    // now and, being of the Set kind, restored nothing.
    common.tokenWindowStart = common.tokenWindowEnd = common.userDrawToken;
    NVXReportFailure("executeCommandsInBuffer", __LINE__,
                     "the indirect commands inherit the pipeline state, but no render pipeline is set; nothing is "
                     "executed");
}

SampledRenderContext::Invocation::Invocation(SampledRenderContext& state, TokenWindow tokenWindow)
    : _state(state),
      _tokenWindowStart(state._render.common.tokenWindowStart),
      _tokenWindowEnd(state._render.common.tokenWindowEnd),
      _tokenWindow(tokenWindow),
      _isBound(false) {
    // Without a pipeline to copy nothing runs: no invocation is counted, and the table gets no array for it.
    if (!_state._current) return;
    // Opened before the clone is made, so that cloning, drawing and the gathering of addresses all
    // happen inside the scope.
    if (_state._capture) _scope.emplace(&*_state._capture);
    _state.bindPrivateCopy();
    _isBound = true;
}

// The addresses are gathered while the scope is still open. A Kept window then gets back the
// values saved at construction: a range of 4 to 9 before the draw is 4 to 9 after it, whatever the
// draw did to it.
SampledRenderContext::Invocation::~Invocation() {
    if (_isBound) _state.appendInvocationPrograms();
    _scope.reset();
    if (_tokenWindow == TokenWindow::Set) return;
    _state._render.common.tokenWindowStart = _tokenWindowStart;
    _state._render.common.tokenWindowEnd = _tokenWindowEnd;
}

}  // namespace ZVK

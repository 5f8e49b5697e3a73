// Binding a render pipeline, and the draws with their records in the vertex control stream.
#include <nuvra/buffer.h>

#include "device/core/zvka_device.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_vertex_stream_words.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_buffer.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

using namespace VDMEncoderGen4;

constexpr auto kDrawValueSlots =
    ArgumentMask<128>::of(RenderSlot::kBaseVertex, RenderSlot::kBaseInstance, RenderSlot::kBaseInstanceValue);
// The two of them that point into memory.
constexpr std::array<uint32_t, 2> kDrawValueSlotPair{RenderSlot::kBaseVertex, RenderSlot::kBaseInstance};

// In the vertex stage's state word: the values of patch draws (control points, patch indices, base instance).
constexpr uint16_t kTessellationValues = 1 << 5;

// Device trace events of a pipeline binding: the scratch that a stage's program needs, when it needs any.
enum class BindingEvent : uint32_t {
    VertexScratch = 131,
    FragmentScratch = 195,
    TileScratch = 451,
};

// New uses of a stage's variant, which must be made resident at the next draw.
bool hasTheSameWords(const RenderPipeline& one, const RenderPipeline& other) {
    return std::memcmp(&one.isp_state, &other.isp_state, sizeof one.isp_state) == 0;
}

// Whether the pass works out the same words for two pipelines of one fragment program and one attachment state: it
// works them out from a pipeline's own words, the channels that it touches and its visibility group.
bool worksOutTheSameWords(const RenderPipeline& one, const RenderPipeline& other) {
    return one.must_derive_mrt_masks_late && hasTheSameWords(one, other) &&
           one.explicit_visibility_group_id == other.explicit_visibility_group_id &&
           one.logical_input_mrt_mask == other.logical_input_mrt_mask &&
           one.logical_output_mrt_mask == other.logical_output_mrt_mask;
}

// Whether a draw's table has a control word for the type. Past its end there is none: a draw of such a type draws
// nothing, as a word read from beyond the table would leave the stream unreadable.
template <size_t Count>
constexpr bool hasControlWord(const std::array<uint32_t, Count>&, NVXPrimitiveType type) {
    return toUnderlying(type) < Count;
}

}  // namespace

// Pipelines

void RenderContext::setRenderPipelineStateCommon(const RenderPipeline& pipeline, const RenderPipeline* copied) {
    if (&pipeline == _pipeline) return;
    // A fresh command lists what this pipeline uses, not what the last did. A copy uses what its original does.
    _freshCommands.noteBoundStateChanged(copied ? copied : &pipeline);
    const RenderPipeline* const previous = _pipeline;
    _pipeline = &pipeline;
    const std::optional<uint32_t>& identity = pipeline.explicit_visibility_group_id;
    if (_ispIdentity) _ispIdentityChanged |= _ispIdentity != identity;
    _boundWithoutIdentityFirst |= !_ispIdentity && !identity;
    if (identity) _ispIdentity = identity;
    if (pipeline.tile_variant) return bindTilePipeline(pipeline);
    if (pipeline.vertex_variant && pipeline.vertex_variant->tessellation().isPostTessellation()) {
        dirty.vertexValues |= kTessellationValues;
        dirty.word |= RenderDirty::kVertexArguments;
        if (HWTessellationContext* const context = tessellation()) context->setRenderPipelineState(pipeline);
    }

    listCodeAllocations(pipeline, pipeline.vertex_resource_mask | pipeline.fragment_resource_mask);

    const VertexProgramVariant* const vertex = pipeline.hardware_vertex_variant;
    if (vertex != _vertex) {
        // An amplifying pipeline draws one view until the application sets the views.
        if ((dirty.flags & RenderDirtyBits::kDefaultViewMappings) && pipeline.max_vertex_amplification_count >= 2)
            setVertexAmplificationCount(1, nullptr);
        const VertexProgramVariant* const before = _vertex;
        _vertex = vertex;
        if (vertex) {
            fixedFunction.amplification.setVertexOutputs(vertex->outputControl(), vertexDriver.amplificationCount);
            dirty.word = (dirty.word & ~(RenderDirty::kAmplification | RenderDirty::kVertexArguments |
                                         RenderDirty::kVertexArgumentGroups | RenderDirty::kISPState)) |
                         vertex->stateLoad().bindingFlags | RenderDirty::kVertexState | RenderDirty::kAmplification |
                         RenderDirty::kISPState;
            noteNewUses(vertexBindings, *vertex, before, RenderDirty::kVertexBufferResources,
                        RenderDirty::kVertexTextureResources);
            if (_vertexSpill.checkSpillParams(pipeline.vertex_spill_params) && _record)
                writeSpillDescriptor(_vertexSpill, _record->vertex.spill);
            traceScratch(pipeline, RenderStage::Vertex, toUnderlying(BindingEvent::VertexScratch));
            recordProgramSideFlags();
        }
    }

    const bool attachmentsChanged = !previous || (previous->specializableState && pipeline.specializableState &&
                                                  *previous->specializableState != *pipeline.specializableState);
    const FragmentProgramVariant* const fragment = pipeline.fragment_variant;
    if (fragment != _fragment || attachmentsChanged) {
        const FragmentProgramVariant* const before = _fragment;
        _fragment = fragment;
        if (fragment) {
            fixedFunction.updateVirtualMapping(false, &pipeline);
            fixedFunction.updateFragmentShaderISPState(pipeline);
            fixedFunction.updateDepthBehavior(fragment);
            fixedFunction.amplification.setFragmentInputs(fragment->function().renderStateBits);
            dirty.word = (dirty.word & ~(RenderDirty::kAmplification | RenderDirty::kFragmentArguments |
                                         RenderDirty::kFragmentArgumentGroups)) |
                         fragment->stateLoad().bindingFlags | RenderDirty::kFragmentState |
                         RenderDirty::kAmplification | RenderDirty::kISPState;
            noteNewUses(fragmentBindings, *fragment, before, RenderDirty::kFragmentBufferResources,
                        RenderDirty::kFragmentTextureResources);
            if (_fragmentSpill.checkSpillParams(pipeline.fragment_tile_spill_params) && _record)
                writeSpillDescriptor(_fragmentSpill, _record->fragment.common.spill);
            fragmentWritesResources |= fragment->writtenBuffers().any() || fragment->writtenTextures().any();
            traceScratch(pipeline, RenderStage::Fragment, toUnderlying(BindingEvent::FragmentScratch));
            recordProgramSideFlags();
        } else {
            dirty.word &= ~(RenderDirty::kFragmentState | RenderDirty::kAmplification |
                            RenderDirty::kFragmentArgumentGroups | RenderDirty::kISPState);
            dirty.word |= RenderDirty::kAmplification | RenderDirty::kISPState;
            fixedFunction.clearFragmentShaderISPState();
        }
    } else if (pipeline.must_derive_mrt_masks_late) {
        // Words that the pass's attachments decide are the encoder's to work out, as for a new fragment program: such a
        // pipeline's own words are unfinished, and its visibility group changes the worked-out ones even where the
        // words it holds are those of the pipeline before.
        if (!worksOutTheSameWords(*previous, pipeline)) fixedFunction.updateFragmentShaderISPState(pipeline);
    } else if (!hasTheSameWords(*previous, pipeline)) {
        fixedFunction.takePipelineISPWords(pipeline);
    }

    if (fragmentDriver.sampleCoverage != pipeline.sample_coverage ||
        fragmentDriver.sampleMask != pipeline.sample_mask) {
        fragmentDriver.sampleCoverage = pipeline.sample_coverage;
        fragmentDriver.sampleMask = pipeline.sample_mask;
        if (pipeline.sample_coverage != 1.0f || pipeline.sample_mask != 0xFFFFFFFF) {
            constexpr uint16_t kSampleCoverageValues = 1 << 1;
            dirty.word |= RenderDirty::kFragmentArguments;
            dirty.fragmentValues |= kSampleCoverageValues;
        }
    }
    // Against what the draws have, which a tile pipeline leaves as it was.
    if (!_rasterBlock || fixedFunction.isRasterizationEnabled != pipeline.rasterization_enabled ||
        !(*_rasterBlock == pipeline.cull_state)) {
        fixedFunction.isRasterizationEnabled = pipeline.rasterization_enabled;
        _rasterBlock = pipeline.cull_state;
        dirty.word |= RenderDirty::kCullState;
    }
    // After the stages, whose new variants start their argument bits afresh.
    if (pipeline.requires_binary_linking_bindings) bindLinkingTables(pipeline);
    // The emulated stages have a context of their own; the hardware's vertex stage draws what they write.
    if (pipeline.mesh_variant) {
        if (SWGeometryPipelineContext* const context = geometry()) context->setRenderPipelineState(pipeline);
    }
}

// The resources that a stage's new variant uses and the one before it did not, or writes where it only read them: the
// next draw makes them resident. The linking-table slots are left out in either stage: their residency follows the
// pipeline's own linking tables, which the pipeline's binding marks and lists for both stages.
void RenderContext::noteNewUses(StageBindings& stage, const ProgramVariant& now, const ProgramVariant* before,
                                uint64_t buffersBit, uint64_t texturesBit) {
    ProgramVariant::SlotsToList slots = now.slotsToListAfter(before);
    slots.buffers.clear(RenderSlot::kOffsetTable);
    slots.buffers.clear(RenderSlot::kConstructors);
    stage.dirty.bufferResources |= slots.buffers;
    stage.dirty.textureResources |= slots.textures;
    if (slots.buffers.any()) dirty.word |= buffersBit;
    if (slots.textures.any()) dirty.word |= texturesBit;
}

// The pipeline's code allocations of the stages in `mask`, a bit for each of its resource records.
void RenderContext::listCodeAllocations(const RenderPipeline& pipeline, uint32_t mask) {
    for (uint32_t index = 0; index < pipeline.resource_info_count; ++index) {
        if (mask >> index & 1)
            common.kernelResourceList.add(pipeline.resource_info[index], ResourceUsage::kDriverInternal);
    }
}

// The stages' linked code reads its tables through two driver slots that the pipeline fills. They are dirty like any
// other binding, so the next draw gathers them and lists them as the driver's own, and so does a split. They are
// listed at once too: commands of an indirect command buffer that inherit the pipeline read them, and an execution
// makes none of the driver's slots resident.
void RenderContext::bindLinkingTables(const RenderPipeline& pipeline) {
    const auto bind = [&](RenderBindingStage stage, RenderStage programStage) {
        const DynamicLoader::RuntimeState& runtime = pipeline.runtimeState(programStage);
        StageBindings& stageBindings = bindings(stage);
        stageBindings.setLinkingTables(RenderSlot::kOffsetTable, RenderSlot::kConstructors, &runtime);
        stageBindings.listLinkingTables(RenderSlot::kOffsetTable, RenderSlot::kConstructors);
        if (runtime.got || runtime.global_constructors) markBuffers(stage, true);
    };
    bind(RenderBindingStage::Vertex, RenderStage::Vertex);
    bind(RenderBindingStage::Fragment, RenderStage::Fragment);
}

// Its tile program runs only in tile dispatches, in place of both stages' programs.
void RenderContext::bindTilePipeline(const RenderPipeline& pipeline) {
    listCodeAllocations(pipeline, pipeline.fragment_resource_mask);
    _vertex = nullptr;
    _fragment = nullptr;
    constexpr uint64_t kStageBits = RenderDirty::kVertexState | RenderDirty::kFragmentState |
                                    RenderDirty::kAmplification | RenderDirty::kVertexArgumentGroups |
                                    RenderDirty::kFragmentArgumentGroups | RenderDirty::kISPState;
    dirty.word = (dirty.word & ~kStageBits) | RenderDirty::kAmplification | RenderDirty::kISPState;
    fixedFunction.clearFragmentShaderISPState();
    tileDispatch.setTilePipeline(&pipeline);
    growTileProgramSpill(pipeline);
    traceScratch(pipeline, RenderStage::Tile, toUnderlying(BindingEvent::TileScratch));
    // Its writes count as the fragment work's, for the stores that the pass settles at its end.
    accumulatedFragmentFlag |= pipeline.tile_variant->figures().hasSideEffects;
}

void RenderContext::writeSpillDescriptor(SpillInfoGen2& spill, ZVKSpillDesc& descriptor) const {
    spill.allocateUSCSpillBuffer(descriptor, common.device.utilityPrograms().utilityAddress);
}

// The tile program spills into the vertex part's scratch, in each command that dispatches it.
void RenderContext::growTileProgramSpill(const RenderPipeline& pipeline) {
    if (_vertexSpill.checkSpillParams(pipeline.fragment_tile_spill_params) && _record)
        writeSpillDescriptor(_vertexSpill, _record->vertex.spill);
}

// The size that the stage's spill needs were made from: its stack with what its linked code adds.
void RenderContext::traceScratch(const RenderPipeline& pipeline, RenderStage stage, uint32_t event) const {
    if (const uint32_t bytes = pipeline.runtimeState(stage).stackBytes()) trace(event, bytes);
}

// The first flag of a program is that it stores to textures, the second that it writes memory in any way.
void RenderContext::recordProgramSideFlags() {
    if (!_record) return;
    if (_vertex) {
        _record->vertex.programFlag |= _vertex->figures().hasTextureStores;
        _record->vertex.secondProgramFlag |= _vertex->figures().hasSideEffects;
    }
    if (_fragment) {
        _record->fragment.common.programFlag |= _fragment->figures().hasTextureStores;
        accumulatedFragmentFlag |= _fragment->figures().hasSideEffects;
    }
}

// Draws

bool RenderContext::readsDrawValues() const {
    return _vertex && (_vertex->stateLoad().masks.combinedBuffers & kDrawValueSlots).any();
}

void RenderContext::beforeDraw(NVXPrimitiveType type, bool indexed) {
    common.tokenWindowStart = common.userDrawToken;
    if (_wasLastDrawIndexed != indexed) {
        _wasLastDrawIndexed = indexed;
        dirty.word |= RenderDirty::kVertexState;
    }
    fixedFunction.encodeISPPrimitiveType(type);
}

namespace {

// A draw whose values find no room writes them again once it has a command: until then the slots name nothing, as the
// previous draw's values would cost that command an entry.
bool forgetDrawValues(RenderContext& render) {
    for (const uint32_t slot : kDrawValueSlotPair) render.vertexBindings.setDriverBuffer(slot, 0, nullptr);
    return false;
}

// Out of line, so that a draw whose vertex program reads no draw values saves no registers for it.
[[gnu::noinline]] bool writeDrawValues(RenderContext& render, uint32_t baseVertex, uint32_t baseInstance) {
    DataBufferAllocator& allocator = render.common.allocator;
    const BufferView record = allocator.allocate(Pool::ShaderData, 8, 4);
    if (!record.cpuAddress) return forgetDrawValues(render);
    storeUnaligned(record.cpuAddress, std::array<uint32_t, 2>{baseVertex, baseInstance});
    KervoNuvraResource* const resource = allocator.resourceOf(Pool::ShaderData);
    render.vertexBindings.setDriverBuffer(RenderSlot::kBaseVertex, record.gpuAddress, resource);
    render.vertexBindings.setDriverBuffer(RenderSlot::kBaseInstance, record.gpuAddress + 4, resource);
    render.vertexBindings.setDriverBuffer(RenderSlot::kBaseInstanceValue, baseInstance, nullptr);
    render.dirty.word |= RenderDirty::kVertexArguments;
    return true;
}

}  // namespace

// A failed command never runs: where a split can replace it, the values wait for the draw's next command, as the
// draw's small blocks do, and the values written into the failed one would cost the next its room.
bool RenderContext::writeDrawData(uint32_t baseVertex, uint32_t baseInstance) {
    if (!readsDrawValues()) return true;
    if (isFailedCommandReplaceable()) [[unlikely]]
        return forgetDrawValues(*this);
    return writeDrawValues(*this, baseVertex, baseInstance);
}

bool RenderContext::pointDrawDataAtIndirect(NVXBuffer* buffer, uint64_t argumentAddress, bool indexed) {
    if (!readsDrawValues()) return true;
    KervoNuvraResource* const resource = buffer ? &buffer->kervoResource() : nullptr;
    uint64_t baseVertex = argumentAddress + (indexed ? 12 : 8);
    KervoNuvraResource* baseVertexResource = resource;
    if (!indexed && !_hasBaseVertex) {
        // Written where it runs, as a direct draw's values are.
        if (isFailedCommandReplaceable()) [[unlikely]]
            return forgetDrawValues(*this);
        const BufferView zero = common.allocator.allocate(Pool::ShaderData, 4, 4);
        if (!zero.cpuAddress) return forgetDrawValues(*this);
        storeUnaligned(zero.cpuAddress, uint32_t{0});
        baseVertex = zero.gpuAddress;
        baseVertexResource = common.allocator.resourceOf(Pool::ShaderData);
    }
    vertexBindings.setDriverBuffer(RenderSlot::kBaseVertex, baseVertex, baseVertexResource);
    vertexBindings.setDriverBuffer(RenderSlot::kBaseInstance, argumentAddress + (indexed ? 16 : 12), resource);
    dirty.word |= RenderDirty::kVertexArguments;
    return true;
}

bool RenderContext::emitLateDrawData(bool written) {
    if (!written) {
        failCommand();
        return false;
    }
    return encodeAndEmitRenderState();
}

RenderContext::DrawBuffers RenderContext::drawBuffers() const {
    DrawBuffers buffers{_lastIndexBuffer, _lastIndirectBuffer, {}, {}};
    for (size_t at = 0; at < kDrawValueSlotPair.size(); ++at) {
        buffers.valueAddresses[at] = vertexDriver.buffers.address(kDrawValueSlotPair[at]);
        buffers.valueResources[at] = vertexBindings.bufferResource(kDrawValueSlotPair[at]);
    }
    return buffers;
}

void RenderContext::giveUpDraw(const DrawBuffers& before) {
    _lastIndexBuffer = before.index;
    _lastIndirectBuffer = before.indirect;
    for (size_t at = 0; at < kDrawValueSlotPair.size(); ++at) {
        const uint32_t slot = kDrawValueSlotPair[at];
        if (vertexBindings.bufferResource(slot) != before.valueResources[at] ||
            vertexDriver.buffers.address(slot) != before.valueAddresses[at])
            vertexBindings.setDriverBuffer(slot, before.valueAddresses[at], before.valueResources[at]);
    }
    dropDraw();
}

void RenderContext::useIndexBuffer(const IndexBuffer& indices) {
    if (!indices.buffer || indices.buffer == _lastIndexBuffer) return;
    common.resourceGroupUsage.setAndBindResource(indices.buffer->kervoResource()._res, ResourceUsage::kRead);
    common.addResource(indices.buffer->kervoResource(), ResourceUsage::kRead);
    _lastIndexBuffer = indices.buffer;
}

void RenderContext::useIndirectBuffer(NVXBuffer* buffer) {
    if (!buffer || buffer == _lastIndirectBuffer) return;
    common.resourceGroupUsage.setAndBindResource(buffer->kervoResource()._res, ResourceUsage::kIndirectArguments);
    common.addResource(buffer->kervoResource(), ResourceUsage::kIndirectArguments);
    _lastIndirectBuffer = buffer;
}

bool RenderContext::restartFor(NVXPrimitiveType type) const {
    constexpr uint32_t kStripTypes = 0x114;
    const uint32_t code = static_cast<uint32_t>(type);
    if (_framebuffer.restartsStrips()) return code < 32 && (kStripTypes >> code & 1);
    return isPrimitiveRestartEnabled;
}

// A 16-bit index cannot hold a restart index past its range: the largest it holds restarts.
uint32_t RenderContext::emitIndexedDrawOpening(const IndexBuffer& indices) {
    const bool isShort = indices.type == NVXIndexType::UInt16;
    common.allocator.write(Pool::VertexStream,
                           restartIndex(isShort ? std::min(primitiveRestartIndex, 0xFFFFu) : primitiveRestartIndex));
    return lastReadableWord(indices.limitBytes);
}

void RenderContext::countPrimitives(NVXPrimitiveType type, uint32_t n, uint32_t instances) {
    uint32_t primitives = n;
    switch (static_cast<uint32_t>(type)) {
        case 1: primitives = n / 2; break;
        case 2: primitives = n - 1; break;
        case 3:
        case 9: primitives = n / 3; break;
        case 4:
        case 6: primitives = n - 2; break;
        case 7: primitives = n / 4; break;
        case 8: primitives = (n - 4) / 2 + 1; break;
        default: break;
    }
    _primitiveCount += primitives * instances;
}

void RenderContext::drawPrimitives(NVXPrimitiveType type, uint32_t vertexStart, uint32_t vertexCount,
                                   uint32_t instanceCount, uint32_t baseInstance) {
    if (!hasControlWord(PrimitiveTypeToVDMCTRLTypeNonIndexedDraw, type)) return;
    beforeDraw(type, false);
    const bool hasData = writeDrawData(_hasBaseVertex ? vertexStart : 0, baseInstance);
    if (!encodeAndEmitRenderState()) return dropDraw();
    if (!hasData && !emitLateDrawData(writeDrawData(_hasBaseVertex ? vertexStart : 0, baseInstance))) return dropDraw();
    common.allocator.write(Pool::VertexStream,
                           DirectDrawRecord{PrimitiveTypeToVDMCTRLTypeNonIndexedDraw[toUnderlying(type)], vertexCount,
                                            instanceCount, vertexStart});
    ++common.userDrawToken;
    countPrimitives(type, vertexCount, instanceCount);
    afterDraw();
}

void RenderContext::drawIndexedPrimitives(NVXPrimitiveType type, uint32_t indexCount, const IndexBuffer& indices,
                                          uint32_t instanceCount, int32_t baseVertex, uint32_t baseInstance) {
    // Without a byte to read, no limit keeps the GPU inside the buffer.
    if (indices.limitBytes == 0 || !hasControlWord(PrimitiveTypeToVDMCTRLTypeIndexedDraw, type)) return;
    beforeDraw(type, true);
    const DrawBuffers before = drawBuffers();
    useIndexBuffer(indices);
    const bool hasData = writeDrawData(static_cast<uint32_t>(baseVertex), baseInstance);
    if (!encodeAndEmitRenderState()) return giveUpDraw(before);
    if (!hasData && !emitLateDrawData(writeDrawData(static_cast<uint32_t>(baseVertex), baseInstance)))
        return giveUpDraw(before);

    const uint32_t limit = emitIndexedDrawOpening(indices);
    common.allocator.write(
        Pool::VertexStream,
        IndexedDrawRecord{indexedControl(PrimitiveTypeToVDMCTRLTypeIndexedDraw[toUnderlying(type)],
                                         toUnderlying(indices.type), restartFor(type), indices.address),
                          indexCount, instanceCount, static_cast<uint32_t>(baseVertex), limit});
    ++common.userDrawToken;
    countPrimitives(type, indexCount, instanceCount);
    afterDraw();
}

void RenderContext::drawPrimitivesIndirect(NVXPrimitiveType type, NVXBuffer* buffer, uint64_t argumentAddress) {
    if (!hasControlWord(PrimitiveTypeToVDMCTRLTypeNonIndexedDrawIndirect, type)) return;
    beforeDraw(type, false);
    const DrawBuffers before = drawBuffers();
    useIndirectBuffer(buffer);
    const bool hasData = pointDrawDataAtIndirect(buffer, argumentAddress, false);
    if (!encodeAndEmitRenderState()) return giveUpDraw(before);
    if (!hasData && !emitLateDrawData(pointDrawDataAtIndirect(buffer, argumentAddress, false)))
        return giveUpDraw(before);
    telemetryUsage.set(TelemetryFeature::IndirectDraw);
    common.allocator.write(Pool::VertexStream,
                           IndirectDrawRecord{PrimitiveTypeToVDMCTRLTypeNonIndexedDrawIndirect[toUnderlying(type)],
                                              indirectArguments(argumentAddress)});
    ++common.userDrawToken;
    _isPrimitiveCountValid = false;
    afterDraw();
}

void RenderContext::drawIndexedPrimitivesIndirect(NVXPrimitiveType type, const IndexBuffer& indices, NVXBuffer* buffer,
                                                  uint64_t argumentAddress) {
    if (indices.limitBytes == 0 || !hasControlWord(PrimitiveTypeToVDMCTRLTypeIndexedDrawIndirect, type)) return;
    beforeDraw(type, true);
    const DrawBuffers before = drawBuffers();
    useIndexBuffer(indices);
    useIndirectBuffer(buffer);
    pointDrawDataAtIndirect(buffer, argumentAddress, true);
    if (!encodeAndEmitRenderState()) return giveUpDraw(before);
    telemetryUsage.set(TelemetryFeature::IndirectDraw);

    const uint32_t limit = emitIndexedDrawOpening(indices);
    common.allocator.write(
        Pool::VertexStream,
        IndexedIndirectDrawRecord{indexedControl(PrimitiveTypeToVDMCTRLTypeIndexedDrawIndirect[toUnderlying(type)],
                                                 toUnderlying(indices.type), restartFor(type), indices.address),
                                  indirectArguments(argumentAddress), limit});
    ++common.userDrawToken;
    _isPrimitiveCountValid = false;
    afterDraw();
}

// The state that a mesh draw's output is drawn with, emitted before the draw's stages run: a split for its room moves
// the whole draw, stages and all, to the next command.
RenderContext::EmulatedDraw RenderContext::emitEmulatedMeshState(NVXPrimitiveType type) {
    beforeDraw(type, false);
    const uint32_t passes = _passCount;
    if (!encodeAndEmitRenderState()) {
        dropDraw();
        return EmulatedDraw::Failed;
    }
    return _passCount != passes ? EmulatedDraw::Split : EmulatedDraw::Drawn;
}

// The draw of a mesh draw's output: the vertex stream calls the sub-stream in its record, which the emulation's kernels
// complete.
void RenderContext::drawEmulatedMesh(uint64_t subStream) {
    common.allocator.write(Pool::VertexStream, call(subStream));
    ++common.userDrawToken;
    _isPrimitiveCountValid = false;
    afterDraw();
}

}  // namespace ZVK

namespace ZVK {

// Patches

HWTessellationContext* RenderContext::tessellation() {
    if (_tessellation || _tessellationRefused) [[likely]]
        return _tessellation.get();
    _tessellation = common.device.blockPools().tessellationContexts.make<HWTessellationContext>(*this);
    if (!_tessellation) {
        _tessellationRefused = true;
        reportLostRenderWork(ZVK_HERE, common.commandBuffer,
                             "no memory for the tessellation state of a render encoder; its patch draws are left out");
    }
    return _tessellation.get();
}

void RenderContext::setTessellationFactorBuffer(NVXBuffer* buffer, uint64_t offset, uint32_t instanceStride) {
    if (HWTessellationContext* const context = tessellation())
        context->setTessellationFactorBuffer(buffer, offset, instanceStride);
}

void RenderContext::setTessellationFactorScale(float scale) {
    if (HWTessellationContext* const context = tessellation()) context->setTessellationFactorScale(scale);
}

void RenderContext::drawPatches(uint32_t controlPoints, const HWTessellationContext::Patches& patches,
                                uint32_t patchStart, uint32_t patchCount, uint32_t instanceCount, uint32_t baseInstance,
                                std::string_view call) {
    HWTessellationContext* const context = tessellation();
    common.tokenWindowStart = common.userDrawToken;
    if (!context || !context->acceptsPatchDraw(call)) return closeTokenWindow();
    vertexDriver.patch.controlPointCount = controlPoints;
    vertexDriver.patch.hasPatchIndexBuffer = patches.patchIndices != nullptr;
    vertexDriver.patch.baseInstance = baseInstance;
    dirty.vertexValues |= kTessellationValues;
    dirty.word |= RenderDirty::kVertexArguments;
    telemetryUsage.set(TelemetryFeature::Tessellation);
    if (!context->drawPatches(patches, patchStart, patchCount, instanceCount, baseInstance)) return dropDraw();
    // The tessellator makes primitives that are not counted. Cleared here, as the draw may have moved to a new command.
    _isPrimitiveCountValid = false;
    afterDraw();
}

void RenderContext::drawPatches(uint32_t controlPoints, const HWTessellationContext::Patches& patches,
                                NVXBuffer& indirect, uint64_t indirectOffset, std::string_view call) {
    HWTessellationContext* const context = tessellation();
    common.tokenWindowStart = common.userDrawToken;
    if (!context || !context->acceptsPatchDraw(call)) return closeTokenWindow();
    vertexDriver.patch.controlPointCount = controlPoints;
    vertexDriver.patch.hasPatchIndexBuffer = patches.patchIndices != nullptr;
    dirty.vertexValues |= kTessellationValues;
    dirty.word |= RenderDirty::kVertexArguments;
    telemetryUsage.set(TelemetryFeature::Tessellation);
    const DrawBuffers before = drawBuffers();
    if (!context->drawPatches(patches, indirect, indirectOffset)) return giveUpDraw(before);
    _isPrimitiveCountValid = false;
    afterDraw();
}

}  // namespace ZVK

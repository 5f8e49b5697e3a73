// What a render context does only for the fourth generation: stages bound to argument tables, and the note of what a
// merge must rebase.
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "indirect/zvka_argument_table.h"

namespace ZVK {
namespace {

// Every slot that a table can fill: its buffers lie below the driver's, its textures and samplers anywhere.
ArgumentMask<128> userBufferSlots() {
    ArgumentMask<128> mask;
    for (uint32_t slot = 0; slot < kFirstDriverBufferSlot; ++slot) mask.set(slot);
    return mask;
}

ArgumentMask<128> allSlots() {
    ArgumentMask<128> mask;
    mask.words.fill(~uint64_t{0});
    return mask;
}

}  // namespace

void RenderContext::setArgumentTable(RenderBindingStage stage, const ArgumentTable* table) {
    BoundTable& bound = _argumentTables[toUnderlying(stage)];
    if (bound.table == table) return;
    bound = {table, kNothingGathered};
    (stage == RenderBindingStage::Vertex ? _vertexTables : _fragmentTables).setArgumentTable(table);
}

// A table that was edited since it was gathered, or never gathered, is gathered whole. The generation is taken as it
// is gathered, so that the next edit moves it on. A stage whose table was taken away is gathered whole once too, so
// that its programs read none of the bindings of the table before.
void RenderContext::noteArgumentTableEdits() {
    static const ArgumentMask<128> kBuffers = userBufferSlots(), kOthers = allSlots();
    constexpr uint64_t kGatheredWithoutTable = 0;
    for (const RenderBindingStage stage : {RenderBindingStage::Vertex, RenderBindingStage::Fragment}) {
        BoundTable& bound = _argumentTables[toUnderlying(stage)];
        const bool neverGathered = bound.gathered == kNothingGathered;
        if (!neverGathered && (!bound.table || bound.table->generation() == bound.gathered)) continue;
        bound.gathered = bound.table ? bound.table->capture() : kGatheredWithoutTable;
        DirtyBindings& slots = bindings(stage).dirty;
        slots.buffers |= kBuffers;
        slots.textures |= kOthers;
        slots.samplers |= kOthers;
        markBuffers(stage, false);
        // The table may have gained a written texture with compressed levels, which the command must be told of.
        dirty.word |= bindingBitsOf(stage).textureResources;
    }
}

void RenderContext::noteISPIndexBlock() {
    if (_group.grouped)
        _ispIndexBlocks.push_back(common.allocator.getPointer(Pool::ISPIndices) - sizeof(ISPIndexToken));
}

}  // namespace ZVK

namespace ZVK {
namespace {

using Stages = NVXRenderStages;

bool has(Stages stages, Stages some) { return (stages & some) != Stages::None; }

constexpr Stages kRenderStages = Stages::Vertex | Stages::Fragment | Stages::Tile | Stages::Object | Stages::Mesh;
constexpr Stages kHardwareStages = Stages::Vertex | Stages::Fragment | Stages::Tile;
constexpr Stages kPixelStages = Stages::Fragment | Stages::Tile;
constexpr Stages kVertexSideStages = Stages::Vertex | Stages::Object | Stages::Mesh;
constexpr uint64_t kResourceAlias = 2;

// Vertex control-stream barriers of the fourth generation.
constexpr uint32_t kQueueBarrier = 0x2100017E, kAliasBarrier = 0x2100097E;
constexpr uint32_t kVertexBarrier = 0x21000960, kVertexBarrierAllL2s = 0x2100097C;

}  // namespace

bool RenderContext::writeVertexBarrier(uint32_t word) {
    if (!stateLoader.reserveVertexBarrier() &&
        !retryInFreshCommand([&] { return stateLoader.reserveVertexBarrier() ? Retried::Held : Retried::Lost; })) {
        failCommand();
        return false;
    }
    ++vertexBarrierCount;
    common.allocator.write(Pool::VertexStream, word);
    return true;
}

bool RenderContext::writeVertexBarrier() {
    return writeVertexBarrier(_hasMultipleNonCoherentL2s ? kVertexBarrierAllL2s : kVertexBarrier);
}

// Where the stream has no room the fresh command fails, and the next one writes it.
void RenderContext::writePendingQueueBarrier() {
    if (!common.barriers.deferredBackFacingPending) return;
    if (!stateLoader.reserveVertexBarrier()) return failCommand();
    ++vertexBarrierCount;
    common.allocator.write(Pool::VertexStream, kQueueBarrier);
}

// The word goes in before the tracker takes the barrier: a split for its room ends the command before it, which then
// neither carries the barrier nor, when it was already lost, leaves the word pending for the fresh command to write at
// its start and again here.
void RenderContext::barrierAfterQueueStages(uint64_t after, uint64_t before, uint64_t options) {
    if (common.barriers.asksStreamBarrier(options)) writeQueueBarrier(before);
    common.barriers.addBackFacingBarrier(after, before, options);
}

void RenderContext::writeQueueBarrier(uint64_t before) {
    if (before & toUnderlying(Stages::Object | Stages::Mesh)) {
        // A command whose setup stream has no room left for it ends here, without it: its geometry work all came
        // before the barrier. The command that follows keeps room for it, or is lost. A pass that may not be split
        // loses the command instead, as one that cannot hold its stores does; a command already lost runs nothing that
        // the word would order, and is not begun again for it.
        if (_geometry && !isCommandSkipped() && !_geometry->keepRoomForAliasBarrier()) {
            const auto keepRoom = [&] { return _geometry->keepRoomForAliasBarrier(); };
            const bool kept = maySplit()
                                  ? retryInFreshCommand([&] { return keepRoom() ? Retried::Held : Retried::Lost; })
                                  : keepRoom();
            if (!kept) _geometry->losePass();
        }
        _queueBarrierBeforeGeometry = true;
    }
    writeVertexBarrier(kQueueBarrier);
}

void RenderContext::barrierAfterEncoderStages(NVXRenderStages after, NVXRenderStages before, uint64_t options) {
    static const bool supportsAfterFragment = supportsAfterFragmentBarriers();
    if (!has(after, kRenderStages) || !has(before, kRenderStages)) return;
    const bool alias = options & kResourceAlias;
    const Stages afterHardware = after & kHardwareStages;
    const bool afterVertexOnly = afterHardware == Stages::Vertex;
    const bool afterMeshOnly = (after & (kHardwareStages | Stages::Mesh)) == Stages::Mesh;
    const bool afterObjectOnly = !has(after, kHardwareStages | Stages::Mesh);
    const bool beforeObject = has(before, Stages::Object);
    const bool beforeMeshWithoutObject = has(before, Stages::Mesh) && !beforeObject;
    const bool beforeVertexPreGeometry = !has(before, Stages::Object | Stages::Mesh) && has(before, Stages::Vertex);

    const bool splits = (afterVertexOnly && beforeMeshWithoutObject) ||
                        ((afterVertexOnly || afterMeshOnly) && beforeObject) ||
                        (has(after, kPixelStages) && supportsAfterFragment);
    // The emulated object and mesh stages order their work in their own compute streams.
    const auto computeBarrier = [this](GeometryStage stage, eZVKBarrierVisibility visibility) {
        if (SWGeometryPipelineContext* const context = geometry()) context->barrier(stage, visibility);
    };
    if (afterObjectOnly && alias) computeBarrier(GeometryStage::Object, eZVKBarrierVisibility::AllStages);
    if (afterMeshOnly && alias) computeBarrier(GeometryStage::Mesh, eZVKBarrierVisibility::AllStages);
    // The commands of earlier executions must have been prepared before a vertex barrier holds later draws back.
    if (afterVertexOnly && alias) {
        closeIndirectSideStreams();
        if (!writeVertexBarrier(kAliasBarrier)) return;
    }
    if (splits) {
        restartRenderPass(dirty.word, SplitReason::kMemoryBarrier, false);
    } else if (afterVertexOnly && !alias && beforeVertexPreGeometry) {
        closeIndirectSideStreams();
        writeVertexBarrier();
    } else if (beforeObject && afterObjectOnly && !alias) {
        computeBarrier(GeometryStage::Object, eZVKBarrierVisibility::Dispatches);
    } else if (beforeMeshWithoutObject && afterMeshOnly && !alias) {
        computeBarrier(GeometryStage::Mesh, eZVKBarrierVisibility::Dispatches);
    }
}

void RenderContext::writeTimestamp(NVXRenderStages stages, const ZVKTimestampEntry& entry) {
    TimestampList& vertexSide = workEncoded ? vertexEndTimestamps : vertexStartTimestamps;
    TimestampList& pixelSide = workEncoded ? fragmentEndTimestamps : fragmentStartTimestamps;
    if (has(stages, kVertexSideStages | kPixelStages)) common.listTimestampSamplesWhileRoom(entry);
    if (has(stages, kVertexSideStages)) vertexSide.push_back(entry);
    if (has(stages, kPixelStages)) pixelSide.push_back(entry);
}

// The copy of the tools buffer's address that programs read, written again at the next draw that reads it. Until then
// the slot names the last copy without its block: a command begun for that draw must not list the block of the one it
// replaces, while the commands of an execution, for which no copy is written, read the slot as the last draw left it
// (and the command that holds them lists its block).
void RenderContext::setToolsDispatchBuffer(uint64_t address, uint32_t index, NVXRenderStages stages,
                                           std::string_view call) {
    // The fourth generation's tables tell their programs that the slots' lengths have changed.
    const bool marksLengths = _encoding == CommandEncoding::Next;
    // The tools buffer takes only the slot's address: bytes that wait at the slot stay what a new offset there moves
    // within, and are bound under the tools buffer as the next command begins.
    const uint64_t slot = uint64_t{RenderSlot::kTools} + index;
    const auto holdUnderTools = [&](BytesStage bytesStage) {
        if (!_pendingBytes.empty()) [[unlikely]]
            _pendingBytes.holdToolsAddress(bytesStage, slot, address);
    };
    // A stage whose slots the index passes ignores the call: its programs' copy of the address is not written again.
    if (has(stages, Stages::Vertex)) {
        holdUnderTools(BytesStage::Vertex);
        if (vertexBindings.setRawAddress(slot, address, call)) {
            _isVertexToolsBufferPending = true;
            if (KervoNuvraResource* const block = vertexBindings.bufferResource(RenderSlot::kToolsWord))
                _vertexToolsCopyBlock = block;
            vertexBindings.setDriverBuffer(RenderSlot::kToolsWord, vertexDriver.buffers.address(RenderSlot::kToolsWord),
                                           nullptr);
            if (marksLengths) markBuffers(RenderBindingStage::Vertex, false);
        }
    }
    if (has(stages, Stages::Fragment)) {
        holdUnderTools(BytesStage::Fragment);
        if (fragmentBindings.setRawAddress(slot, address, call)) {
            _isFragmentToolsBufferPending = true;
            if (KervoNuvraResource* const block = fragmentBindings.bufferResource(RenderSlot::kToolsWord))
                _fragmentToolsCopyBlock = block;
            fragmentBindings.setDriverBuffer(RenderSlot::kToolsWord,
                                             fragmentDriver.common.buffers.address(RenderSlot::kToolsWord), nullptr);
            if (marksLengths) markBuffers(RenderBindingStage::Fragment, false);
        }
    }
    if (has(stages, Stages::Tile)) {
        holdUnderTools(BytesStage::Tile);
        tileDispatch.setToolsDispatchBuffer(address, index, call);
    }
    for (const GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh}) {
        if (!has(stages, stage == GeometryStage::Object ? Stages::Object : Stages::Mesh)) continue;
        if (SWGeometryPipelineContext* const context = geometry())
            context->setToolsDispatchBuffer(stage, address, index, call);
    }
}

void RenderContext::setColorAttachmentMap(const ColorAttachmentMap* map) {
    fixedFunction.colorAttachmentMap = map ? *map : kIdentityAttachmentMap;
    fixedFunction.updateVirtualMapping(false, _pipeline);
}

}  // namespace ZVK

// Splitting a render pass into one more hardware command, with everything bound carried over.
#include "device/core/zvka_trace_event.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {
namespace {

constexpr uint32_t kSplitEvent = 2;
constexpr uint32_t kDataUsageBefore = ResourceUsage::kReadWrite | ResourceUsage::kFragmentReadWrite;
constexpr uint32_t kDataUsageAfter = ResourceUsage::kRead | ResourceUsage::kFragmentRead;

// Everything that a bound variant can need at its next draw.
constexpr uint64_t kRedirtyBase = 0xFFFFF0701C0701FE;

}  // namespace

uint64_t RenderContext::computeSplitReasons() const {
    uint64_t reasons = 0;
    if (common.isResourceListFull()) reasons |= SplitReason::kResourceListFull;
    DataBufferAllocator& allocator = common.allocator;
    const auto isFull = [&](Pool pool, uint32_t records, uint64_t recordBytes) {
        const uint64_t left = allocator.bytesLeft(pool);
        return records >= ISPIndexToken::kMaxRecords || left < recordBytes;
    };
    (void)allocator.getPointer(Pool::DepthBiases);
    if (isFull(Pool::Scissors, scissorRecordCount(allocator), sizeof(IPFEncoderGen4::ScissorBits)))
        reasons |= SplitReason::kScissorsFull;
    if (isFull(Pool::DepthBiases, depthBiasRecordCount(allocator), sizeof(IPFEncoderGen4::DepthBiasBits)))
        reasons |= SplitReason::kDepthBiasesFull;
    return reasons;
}

void RenderContext::restartRenderPass(uint64_t& dirtyWord, uint64_t reasons, bool bindNull) {
    // A split for room alone, or for a barrier, would begin one more command lost as it opens: what asked for room is
    // lost with this one, and a barrier orders nothing between commands that never run. The application's own splits
    // still end it. The open command goes on listing what it listed, the ended command's data block among them.
    if (!_splittingPastLeftBuffers && freshCommandsAreLost() && (reasons & ~SplitReason::kMemoryBarrier) == 0) {
        if (reasons == 0) failCommand();
        return;
    }
    _listedEndedDataBlockApart = false;
    // The ended command and the one that follows it see the same framebuffer.
    const auto held = lockFramebuffer();
    const uint64_t mask = reasons | computeSplitReasons();
    // A handler may encode into the command that is about to end. A split made for the room that its work needs is part
    // of the one that the handlers are hearing of, and is not told again: a handler that draws would be called anew by
    // every split that its draw asks for, without end where no command has room for the draw. The application's own
    // splits and barriers made from a handler are told as any other.
    constexpr uint64_t kAskedByTheApplication = SplitReason::kInsertSplit | SplitReason::kMemoryBarrier;
    if (!_isTellingSplitHandlers || (reasons & kAskedByTheApplication)) {
        const SetWhileAlive telling(_isTellingSplitHandlers, true);
        for (const SplitHandler& handler : _splitHandlers) handler(mask);
    }
    // Ending this command and beginning the next is the split's own work, not a handler's, even when a handler asked
    // for it: a further split that the begin needs is told.
    const SetWhileAlive ownWork(_isTellingSplitHandlers, false);

    _record->useSplitPrograms();
    forgetOpenCommandData();
    KervoNuvraResource* const data = common.allocator.resourceOf(Pool::ShaderData);
    if (data) common.addToKernelList(*data, kDataUsageBefore);

    _inSplitEnd = true;
    // The ended command is never the pass's last, so it consumes the waits. Nor may it become fast clears even when
    // nothing was drawn yet: the next command reloads what it stores, cleared attachments that no store keeps too.
    _restarting = true;
    endRenderPassCommon(true, true, true, false);
    _restarting = false;
    _inSplitEnd = false;
    // A skipped command runs neither its load actions nor its stores: the next one loads what it would have loaded.
    if (!_endSkipped) _restartedAfterSplit = true;
    ++_passCount;
    trace(kSplitEvent, mask);

    const bool wasOpening = std::exchange(_isOpening, true);
    beginRenderPass();
    // The block that the ended command wrote into stays readable to the new one, which reloads from it.
    if (data) {
        const uint32_t free = common.kernelResourceList.freeCount();
        const bool wasFull = common.isResourceListFull();
        common.addToKernelList(*data, kDataUsageAfter);
        _listedEndedDataBlockApart =
            common.kernelResourceList.freeCount() != free || (!wasFull && common.isResourceListFull());
    }
    // The command before reported the groups of what the slots hold; this one, which draws through them, does too.
    for (StageBindings* stage : {&vertexBindings, &fragmentBindings, &tileDispatch.bindings})
        stage->restoreGroupHints();
    if (_geometry) {
        for (const GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh})
            _geometry->service(stage).bindings.restoreGroupHints();
    }
    common.relistDeclaredResources();
    _freshCommands.noteListedAllButBindings(common);
    common.noteListedAsItOpened();
    relistBoundState(bindNull);
    if (_tessellation) _tessellation->noteSplit(isPostTessellationBound());
    dirtyWord = redirtyValue();
    // The metadata block lies in the ended command's data, which the new one need not list: written again, as the
    // depth-range table is.
    fixedFunction.noteMetadataLost();
    // A command that cannot list what is bound must not run; the next draw's room check moves on to a fresh one.
    if (common.isResourceListFull()) failCommand();
    _isOpening = wasOpening;
    noteOpened(true);
    if (_tessellation) _tessellation->forgetIndirectBuffer();
    // The timestamps of a skipped command are this one's to take. Their buffers are listed behind its first work,
    // which they must not crowd out, and ahead of what follows it, as they are where a timestamp is asked for.
    _opened.listsTimestampsAfterFirstWork = _endSkipped;
    // The application's split and a barrier's open a command for whatever follows: one lost only for a data block that
    // it began behind the ended commands' data and moved past is followed by one begun where the pools now stand,
    // which binds as this one would have.
    constexpr uint64_t kSplitsForWhatFollows = SplitReason::kInsertSplit | SplitReason::kMemoryBarrier;
    if (!_splittingPastLeftBuffers && (reasons & kSplitsForWhatFollows) && isCommandFailed())
        restartPastLeftBuffers(dirtyWord, 0, bindNull);
}

bool RenderContext::listsBuffersThatOneBegunPastDoesNot() const {
    // A command that began the shader data in a fresh block, listed the ended command's block apart from it and then
    // found its list full: one begun now begins in this command's block and lists that alone. A buffer refused while
    // the list had room would be asked for again by the next command.
    const bool endedBlockAlone =
        common.kernelResourceList.freeCount() == 0 && listsEndedDataBlockAFreshCommandDoesNot();
    return common.allocator.outgrewBufferBegunBehindEarlierData() || endedBlockAlone;
}

bool RenderContext::restartPastLeftBuffers(uint64_t& dirtyWord, uint64_t reasons, bool bindNull) {
    if (!listsBuffersThatOneBegunPastDoesNot()) return false;
    _splittingPastLeftBuffers = true;
    restartRenderPass(dirtyWord, reasons, bindNull);
    _splittingPastLeftBuffers = false;
    return true;
}

void RenderContext::listPendingTimestampSamples() {
    for (const TimestampList* list :
         {&vertexStartTimestamps, &vertexEndTimestamps, &fragmentStartTimestamps, &fragmentEndTimestamps})
        for (const ZVKTimestampEntry& entry : *list) common.listTimestampSamplesWhileRoom(entry);
}

// The fourth generation's argument tables list the application's buffers and textures again at the next draw.
void RenderContext::relistBoundState(bool bindNull) {
    const bool listsUserBindings = _encoding == CommandEncoding::Classic;
    if (_pipeline) listCodeAllocations(*_pipeline, _pipeline->vertex_resource_mask | _pipeline->fragment_resource_mask);
    // A dispatch in the new command runs the tile program bound last, whichever pipeline is bound now.
    if (const RenderPipeline* const tile = tileDispatch.pipeline()) growTileProgramSpill(*tile);
    if (_vertex) {
        if (_vertexSpill.checkSpillParams(_pipeline->vertex_spill_params))
            writeSpillDescriptor(_vertexSpill, _record->vertex.spill);
        const BindingMasks& masks = _vertex->stateLoad().masks;
        masks.combinedBuffers.forEach([&](uint32_t slot) {
            if (listsUserBindings || slot >= kFirstDriverBufferSlot)
                bindVertexBufferResource(slot, _vertex->writtenBuffers().test(slot) ? 3 : 1, bindNull);
        });
        masks.combinedTextures.forEach([&](uint32_t slot) {
            if (listsUserBindings && vertexBindings.texture(slot))
                bindVertexTextureResource(slot, _vertex->writtenTextures().test(slot), bindNull ? 1 : 0);
        });
    }
    if (_fragment) {
        if (_fragmentSpill.checkSpillParams(_pipeline->fragment_tile_spill_params))
            writeSpillDescriptor(_fragmentSpill, _record->fragment.common.spill);
        const BindingMasks& masks = _fragment->stateLoad().masks;
        masks.combinedBuffers.forEach([&](uint32_t slot) {
            if (listsUserBindings || slot >= kFirstDriverBufferSlot)
                bindFragmentBufferResource(slot, _fragment->writtenBuffers().test(slot), bindNull);
        });
        masks.combinedTextures.forEach([&](uint32_t slot) {
            if (listsUserBindings && fragmentBindings.texture(slot))
                bindFragmentTextureResources(slot, _fragment->writtenTextures().test(slot));
        });
    }
    recordProgramSideFlags();
    if (_lastIndexBuffer) {
        common.resourceGroupUsage.setAndBindResource(_lastIndexBuffer->kervoResource()._res, ResourceUsage::kRead);
        common.addToKernelList(_lastIndexBuffer->kervoResource(), ResourceUsage::kRead);
    }
    if (_lastIndirectBuffer) {
        common.resourceGroupUsage.setAndBindResource(_lastIndirectBuffer->kervoResource()._res,
                                                     ResourceUsage::kIndirectArguments);
        common.addToKernelList(_lastIndirectBuffer->kervoResource(), ResourceUsage::kIndirectArguments);
    }
    if (visibilityResultsUsed && (dirty.flags & RenderDirtyBits::kVisibilityResources)) {
        listVisibilityResources();
        dirty.flags &= ~RenderDirtyBits::kVisibilityResources;
    }
    if (const Ref<NVXBuffer>& bounce = depthReadWrite.buffer) {
        common.addToAPIList(bounce.get());
        common.addToKernelList(bounce->kervoResource(), ResourceUsage::kFragmentReadWrite);
    }
}

uint64_t RenderContext::redirtyValue() const {
    uint64_t word = kRedirtyBase;
    if (_vertex) word |= RenderDirty::kVertexState | _vertex->stateLoad().bindingFlags;
    if (_fragment) {
        word |= _fragment->stateLoad().bindingFlags;
    } else {
        word &= ~RenderDirty::kFragmentState;
    }
    constexpr uint64_t kObjectState = uint64_t{1} << 4, kMeshState = uint64_t{1} << 5;
    const SWGeometryPipelineContext* const geometry = existingGeometry();
    const ObjectSWProgramVariant* const object = geometry ? geometry->objectVariant() : nullptr;
    const MeshSWProgramVariant* const mesh = geometry ? geometry->meshVariant() : nullptr;
    if (object) {
        word |= object->stateLoad().bindingFlags;
    } else {
        word &= ~kObjectState;
    }
    if (mesh) {
        word |= mesh->stateLoad().bindingFlags;
    } else {
        word &= ~kMeshState;
    }
    return word;
}

}  // namespace ZVK

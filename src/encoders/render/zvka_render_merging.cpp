// Joining the passes of several encoders into one hardware command: the head's. The followers' streams are linked after
// the head's, and their per-draw records and lists are carried over with their indices rebased.
#include <algorithm>
#include <cstring>

#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_vertex_stream_words.h"

namespace ZVK {
namespace {

// Of the ISP index block's second word: the first scissor record, and the depth-bias record.
constexpr uint32_t kLowHalf = 0xFFFF;

void appendMissing(TimestampList& into, const TimestampList& from) {
    for (const ZVKTimestampEntry& entry : from) {
        const bool present = std::any_of(into.begin(), into.end(), [&](const ZVKTimestampEntry& kept) {
            return kept.samples == entry.samples && kept.index == entry.index;
        });
        if (!present) into.push_back(entry);
    }
}

// The follower's mode takes over when it asks for more: 2 over anything, 1 over 0.
void mergeMode(uint32_t& head, uint32_t follower) {
    if (follower == 2 || (follower == 1 && head == 0)) head = follower;
}

void mergeRecord(ZVKRenderCommandRec& head, const ZVKRenderCommandRec& follower) {
    mergeMode(head.vertex.memoryAccess, follower.vertex.memoryAccess);
    mergeMode(head.fragment.common.memoryAccess, follower.fragment.common.memoryAccess);
    head.vertex.programFlag |= follower.vertex.programFlag;
    head.vertex.secondProgramFlag |= follower.vertex.secondProgramFlag;
    head.vertex.writesCompressedTextures |= follower.vertex.writesCompressedTextures;
    head.fragment.common.writesCompressedTextures |= follower.fragment.common.writesCompressedTextures;
    head.fragment.common.programFlag |= follower.fragment.common.programFlag;
    head.fragment.textureHints[0] |= follower.fragment.textureHints[0];
    head.fragment.textureHints[1] |= follower.fragment.textureHints[1];
    using Common = ZVK3DCommandCommonRec;
    if (Common::kUsesPointOrLineSize.get(follower.fragment.common.passFlags))
        Common::kUsesPointOrLineSize.set(head.fragment.common.passFlags, true);
    if (follower.fragment.samplerTableGeneration > head.fragment.samplerTableGeneration) {
        head.fragment.samplerTableAddress = follower.fragment.samplerTableAddress;
        head.fragment.samplerTableCount = follower.fragment.samplerTableCount;
        head.fragment.samplerTableGeneration = follower.fragment.samplerTableGeneration;
    }
}

// The records that a command has written into one of its pools.
std::span<const uint8_t> recordsOf(DataBufferAllocator& allocator, Pool pool) {
    uint8_t* const base = allocator.getBasePointer(pool);
    return {base, static_cast<size_t>(allocator.getPointer(pool) - base)};
}

}  // namespace

// A pass that drew meshes has compute work of its own, which cannot join another command. A lost command never runs,
// and its stream may never have had a buffer: it joins no command, and no pass goes on from it.
// The record past the copies that a follower names without writing one must lie within the records that an index can
// name, as the copies do.
bool RenderContext::canJoinChain(const SubEncoderChainingContext& chain) {
    return !isCommandFailed() && !chain.previous->isCommandFailed() && _passCount <= 1 &&
           (!_geometry || !_geometry->anyDrawMeshCalls()) &&
           chain.scissorCount + scissorRecordCount(common.allocator) <= ISPIndexToken::kMaxRecords &&
           chain.depthBiasCount + depthBiasRecordCount(common.allocator) +
                   (namesPastCopiesAfterJoining(chain) ? 1 : 0) <=
               ISPIndexToken::kMaxRecords;
}

bool RenderContext::reserveRoomToJoin(const SubEncoderChainingContext& chain, RenderContext& follower) {
    DataBufferAllocator& allocator = common.allocator;
    (void)allocator.getPointer(Pool::DepthBiases);
    (void)follower.common.allocator.getPointer(Pool::DepthBiases);
    const uint32_t scissors =
        chain.scissorCount - scissorRecordCount(allocator) + scissorRecordCount(follower.common.allocator);
    const uint32_t depthBiases = chain.depthBiasCount - depthBiasRecordCount(allocator) +
                                 depthBiasRecordCount(follower.common.allocator) +
                                 (follower.namesPastCopiesAfterJoining(chain) ? 1 : 0);
    return reserveScissorRecords(scissors) && reserveDepthBiasSpace(allocator, _record->fragment.common, depthBiases);
}

void RenderContext::appendSubEncoderToChain(SubEncoderChainingContext& chain) {
    RenderContext& head = *chain.head;
    const bool isHead = &head == this;
    const bool hadLayerMask = _framebuffer.hasLayerMask();
    // A lost command runs neither its load actions nor its stores. A part that ends the pass alone, after earlier parts
    // stored their tiles, stores in a fresh command that reloads them. A part that begins the pass with a clear clears
    // in a fresh command, which the parts after it join; without one, the next part's reload loads the same.
    const bool leavesItsWorkUndone = continuesChain() ? loads() && _framebuffer.masks().clear : !loads();
    if (isHead && isCommandFailed() && leavesItsWorkUndone) {
        if (maySplit()) restartForLostEnd();
        // Should the fresh command be lost too, or the pass not begin again (its targets keep nothing between commands,
        // or a pipeline fixed its object tags), the clear goes with it. A command that held nothing else ends as
        // quietly as a split does, so it is said here: the next part only reloads what nobody cleared. One that took
        // work is said as it ends.
        if (isCommandFailed() && continuesChain() && tookNothingSinceLost()) reportLostWork();
    }
    // A resolve given during the pass may need a layer mask that no command's begin placed. While the head's stream is
    // linked to none, a pool without room for it sends the group on into a fresh command, whose begin places it, and
    // the head's draws are kept; the pass's last command, which lists it, is lost only if that finds no room either.
    if (isHead && !isCommandFailed() && maySplit() && !_framebuffer.allocateDatabufferResources(common.allocator))
        restartForRoom();
    if (isHead) chain.headPlacedLayerMask = !hadLayerMask && _framebuffer.hasLayerMask();
    if (!continuesChain()) storeEndOfTileForChain(isHead ? nullptr : &head);
    // A follower's pass never ends by itself, so its visibility clear, its rate-map patch draw and the side streams of
    // its indirect executions are settled here as the end of a pass would.
    if (!isHead) {
        settleDriverDraws();
        closeIndirectSideStreams();
    }
    if (chain.passClearedVisibility) clearOnlyWhatEarlierPartsDidNot(*chain.passClearedVisibility);
    if (!isHead) chain.namesPastCopies = namesPastCopiesAfterJoining(chain);
    (void)common.allocator.getPointer(Pool::DepthBiases);
    chain.scissorCount += scissorRecordCount(common.allocator);
    chain.depthBiasCount += depthBiasRecordCount(common.allocator);

    // The stream of the encoder before goes on in this one's. A part whose command is lost joins no chain, so both
    // streams have their buffers here; should one still lack it, the merged command is lost rather than linked
    // through nothing.
    if (chain.previous && chain.previous != this) {
        if (_record->vertex.streamStart && chain.previous->common.allocator.getPointer(Pool::VertexStream)) {
            chain.previous->common.allocator.write(Pool::VertexStream,
                                                   VDMEncoderGen4::link(_record->vertex.streamStart));
        } else {
            head.skipCurrentCommand();
        }
    }

    chain.vertexSpill.mergeFrom(_vertexSpill);
    chain.fragmentSpill.mergeFrom(_fragmentSpill);

    head.workEncoded |= workEncoded;
    head.depthStencilAccess |= depthStencilAccess;
    head.currentDepthStencilAccess = currentDepthStencilAccess;
    // The end of the merged stream runs the stall that any part has armed.
    head.isStallWorkaroundArmed |= isStallWorkaroundArmed;
    head.visibilityResultsUsed |= visibilityResultsUsed;
    head.accumulatedFragmentFlag |= accumulatedFragmentFlag;
    if (!isHead) {
        // Only the head commits; what a joined part used reaches the device with it, and the head's command waits for
        // and holds up what the part's barriers name.
        head.telemetryUsage |= telemetryUsage;
        head.common.barriers.merge(common.barriers);
        head.vertexBarrierCount += vertexBarrierCount;
        head._primitiveCount += _primitiveCount;
        head._isPrimitiveCountValid &= _isPrimitiveCountValid;
        head._drawsEmitted |= _drawsEmitted;
        // A pipeline that fixes the object tags does so for the whole pass, which the head's command now holds: it
        // carries what a part bound last, and reloads its tiles where the part's bindings, following the head's,
        // changed it. Once a part has bound an identity, its own flag says the rest.
        if (head._ispIdentity) {
            head._ispIdentityChanged |=
                _boundWithoutIdentityFirst || (_ispIdentity && *head._ispIdentity != *_ispIdentity);
        }
        if (_ispIdentity) head._ispIdentity = _ispIdentity;
        head._ispIdentityChanged |= _ispIdentityChanged;
        // The head's end gives the merged command its texture hint from these.
        head._linearFragmentTextures += _linearFragmentTextures;
        head._otherFragmentTextures += _otherFragmentTextures;
        mergeRecord(*head._record, *_record);
        // Only the head's command ends and commits, so depth that a part samples while writing it is redirected and
        // copied back there. Every part takes the one buffer of the device, which the merged lists hold.
        if (depthReadWrite.buffer && depthReadWrite.mode > head.depthReadWrite.mode) {
            if (!head.depthReadWrite.buffer) head.depthReadWrite.buffer = depthReadWrite.buffer;
            head.depthReadWrite.mode = depthReadWrite.mode;
        }
    }
    // Only the head's pass end sizes the tile memory, for the largest arguments that any part's dispatches left.
    head.tileDispatch.pendingArgumentUnits =
        std::max(head.tileDispatch.pendingArgumentUnits, tileDispatch.pendingArgumentUnits);
    chain.previous = this;
}

void RenderContext::storeEndOfTileForChain(RenderContext* mergedInto) {
    if (_hasChainEndOfTile) return;
    // The encoder that ends the pass stores what the hardware's end of tile cannot, before its stream is linked. A
    // restart for room begins a fresh command, which holds it; a follower's that found no room is written again should
    // the part end the pass in a group of its own.
    _hasChainEndOfTile = emitSWEndOfTileIfNeeded(mergedInto);
}

bool RenderContext::storeEndOfTileBeforeJoining() {
    if (!_hasChainEndOfTile) {
        // The head keeps the record that the end of tile names, so the part's own pool need not have room for it.
        _namedRecordKeptByHead = true;
        _hasChainEndOfTile = tryEmitSWEndOfTile();
        _namedRecordKeptByHead = false;
        _endOfTileNamesHeadsRecord &= _hasChainEndOfTile;
    }
    return _hasChainEndOfTile;
}

void RenderContext::keepOwnRoomForEndOfTile() {
    if (!_endOfTileNamesHeadsRecord) return;
    _endOfTileNamesHeadsRecord = false;
    if (reserveDepthBiasRecords(1)) return;
    // The end of tile's words name memory outside this command, which must not run with them.
    failCommand();
    _hasChainEndOfTile = false;
}

std::optional<ChainGroupEnd> chainGroup(std::span<const ChainPart> parts, SubEncoderChainingContext& chain,
                                        KervoNuvraResidencySetList* residencySets) {
    KervoNuvraCommandBufferStorage& headStorage = *parts.front().storage;
    // A group that does not end the pass never lists the layer mask. One that its head placed would cost the command
    // that ends the pass a list entry for another command's pool, which its own pool spares.
    const auto cutShort = [&](size_t last) {
        if (chain.headPlacedLayerMask) chain.head->framebuffer().forgetLayerMask();
        return ChainGroupEnd{last, false};
    };
    for (size_t index = 0; index < parts.size(); ++index) {
        RenderContext* const render = parts[index].render;
        if (!render) return cutShort(index - 1);
        if (index != 0) {
            KervoNuvraCommandBufferStorage& storage = *parts[index].storage;
            // The follower's command buffer is emptied once its pass has joined, so one that holds earlier commands
            // keeps them and runs them before its pass, which goes on in a group of its own. So does one whose
            // records the head's pools cannot take: the group's earlier work is not lost with it.
            bool joins = storage.segments().empty() && render->canJoinChain(chain);
            // The part that ends the pass writes its software end of tile first, whose records and resources the head
            // must take too.
            if (joins && !render->continuesChain())
                joins = render->storeEndOfTileBeforeJoining() && render->canJoinChain(chain);
            // Whichever command the group's end becomes, it lists the pass's resolve targets where it can no longer
            // split, so the head lists them before any join, a middle part's too, can leave them no entry.
            joins = joins && chain.head->tryListResolveTargets() && chain.head->reserveRoomToJoin(chain, *render) &&
                    KervoResourceListMergeLists(&headStorage, &storage) &&
                    (!residencySets || KervoNuvraCommandBufferStorageMergeResidencySetList(&storage, *residencySets));
            if (!joins) {
                render->keepOwnRoomForEndOfTile();
                return cutShort(index - 1);
            }
        }
        render->appendSubEncoderToChain(chain);
        if (!render->continuesChain()) {
            // What settling its pass as it was appended listed goes to the head's command too.
            if (index != 0 && !KervoResourceListMergeLists(&headStorage, parts[index].storage))
                chain.head->skipCurrentCommand();
            return ChainGroupEnd{index, true};
        }
    }
    return std::nullopt;
}

void RenderContext::takeStartsLeftBy(const RenderContext& earlier) {
    _earlierGroupRan |= earlier.anyCommandOfThePassRan();
    takeTimestampsLeftBy(earlier);
    const RenderCounterSamplingContextGen1& left = earlier.counterSampling;
    if (!_firstRunSamples) {
        counterSampling.takeStartsLeftBy(left);
        return;
    }
    if (!counterSampling.canTakeStartsOf(left)) return;
    uint8_t* const commands = common.storage.kernelCommandBuffer.start;
    const auto recordAt = [&](size_t offset) { return loadUnaligned<CounterSampleRec>(commands + offset); };
    // The command listed the sample buffer only if it took samples of either stage.
    uint32_t resourceID = recordAt((*_firstRunSamples)[0]).resourceID;
    if (resourceID == CounterSampleRec::kNone) resourceID = recordAt((*_firstRunSamples)[1]).resourceID;
    bool lost = false;
    const std::array starts{left.vertexStartIndex, left.fragmentStartIndex};
    for (size_t stage = 0; stage < starts.size(); ++stage) {
        CounterSampleRec sample = recordAt((*_firstRunSamples)[stage]);
        if (starts[stage] == CounterSampleRec::kNone || sample.startIndex != CounterSampleRec::kNone) continue;
        // A later command would give a start after this one's work, so none is given.
        if (resourceID == CounterSampleRec::kNone) {
            lost = true;
            continue;
        }
        sample.resourceID = resourceID;
        sample.startIndex = starts[stage];
        storeUnaligned(commands + (*_firstRunSamples)[stage], sample);
    }
    if (lost) common.reportSamplesLost("render");
}

// A skipped command leaves its timestamps to the next command of the pass, and so does the last of a group. Those after
// the work are taken again by every command, so the pass's last gives them; those before it only by a command that is
// still to run first.
void RenderContext::takeTimestampsLeftBy(const RenderContext& earlier) {
    if (!earlier._lastEndSkipped) return;
    appendMissing(vertexEndTimestamps, earlier.vertexEndTimestamps);
    appendMissing(fragmentEndTimestamps, earlier.fragmentEndTimestamps);
    if (earlier.vertexStartTimestamps.empty() && earlier.fragmentStartTimestamps.empty()) return;
    if (_firstRunSamples) {
        // A later command would give a time after the work of the one that ran first.
        common.reportTimestampsLost("render");
        return;
    }
    appendMissing(vertexStartTimestamps, earlier.vertexStartTimestamps);
    appendMissing(fragmentStartTimestamps, earlier.fragmentStartTimestamps);
}

void RenderContext::reportTimestampsLeftToNone() const {
    if (!_lastEndSkipped) return;
    if (endTimestampCount() != _endTimestampsSettled || !vertexStartTimestamps.empty() ||
        !fragmentStartTimestamps.empty())
        common.reportTimestampsLost("render");
}

void RenderContext::finishChain(SubEncoderChainingContext& chain, std::span<RenderContext* const> followers,
                                bool isComplete) {
    DataBufferAllocator& allocator = common.allocator;
    ZVK3DCommandCommonRec& fragment = _record->fragment.common;
    if (!followers.empty()) {
        (void)allocator.getPointer(Pool::DepthBiases);
        const uint32_t moreScissors = chain.scissorCount - scissorRecordCount(allocator);
        // The record past the copies that a follower names was claimed as it joined; it is kept here with the rest.
        const uint32_t moreDepthBiases =
            chain.depthBiasCount - depthBiasRecordCount(allocator) + (chain.namesPastCopies ? 1 : 0);
        // The pools grow with their records kept, and the command is given their new place.
        if (!reserveScissorRecords(moreScissors) || !reserveDepthBiasSpace(allocator, fragment, moreDepthBiases)) {
            failCommand();
        }
        if (_vertexSpill.mergeFrom(chain.vertexSpill) || _vertexSpill.changed())
            writeSpillDescriptor(_vertexSpill, _record->vertex.spill);
        if (_fragmentSpill.mergeFrom(chain.fragmentSpill) || _fragmentSpill.changed())
            writeSpillDescriptor(_fragmentSpill, fragment.spill);
    }
    for (RenderContext* follower : followers) {
        if (isCommandFailed()) break;
        const uint32_t scissorBase = scissorRecordCount(allocator), depthBiasBase = depthBiasRecordCount(allocator);
        for (const Pool pool : {Pool::Scissors, Pool::DepthBiases}) {
            DataBufferAllocator& from = follower->common.allocator;
            const std::span<const uint8_t> records = recordsOf(from, pool);
            uint8_t* const at = allocator.getPointer(pool);
            std::memcpy(at, records.data(), records.size());
            allocator.setPointer(pool, at + records.size());
            // The follower's draws now read the copies, which its rate-map patches must reach.
            if (pool == Pool::Scissors && !records.empty()) {
                retargetScissorPatches(follower->_scissorPatchRecords,
                                       from.gpuAddressOf(pool, from.getBasePointer(pool)), records.size(),
                                       allocator.gpuAddressOf(pool, at));
            }
        }
        for (uint8_t* block : follower->_ispIndexBlocks) {
            const uint32_t indices = loadUnaligned<uint32_t>(block + sizeof(uint32_t));
            const uint32_t scissor = (indices + scissorBase) & kLowHalf;
            const uint32_t depthBias = ((indices >> 16) + depthBiasBase) & kLowHalf;
            storeUnaligned(block + sizeof(uint32_t), scissor | depthBias << 16);
        }
        isStallWorkaroundArmed |= follower->isStallWorkaroundArmed;
        follower->isStallWorkaroundArmed = isStallWorkaroundArmed;
        vertexUpdates.merge(follower->vertexUpdates);
        fragmentUpdates.merge(follower->fragmentUpdates);
        vertexWaits.merge(follower->vertexWaits);
        fragmentWaits.merge(follower->fragmentWaits);
        appendMissing(vertexEndTimestamps, follower->vertexStartTimestamps);
        appendMissing(vertexEndTimestamps, follower->vertexEndTimestamps);
        appendMissing(fragmentEndTimestamps, follower->fragmentStartTimestamps);
        appendMissing(fragmentEndTimestamps, follower->fragmentEndTimestamps);
    }
    // A stream whose buffer was refused as its command began has no room for the end word: the command is lost.
    if (chain.previous->common.allocator.getPointer(Pool::VertexStream))
        chain.previous->emitEndCommandStream();
    else
        failCommand();

    // A group that a limit cut short stores and reloads as a split does, for the next group goes on with the pass.
    if (isComplete) {
        _framebuffer.settleDepthOnlyStore(accumulatedFragmentFlag);
        markFinal();
        endRenderPassCommon(false, false, false, false);
    } else {
        _record->useSplitPrograms();
        _inSplitEnd = true;
        endRenderPassCommon(true, false, false, false);
        _inSplitEnd = false;
    }
    commitCommon();
    // The group's fences are all in the head now, and no later command of this context would carry them, not even
    // when a limit cut the group short. Nor its samples.
    encodeFencesOfSkippedEnd();
    common.reportSamplesLeftAtEnd("render");
    // The command has one place for samples, which the head's own fill. A follower's pass ends in no command of its
    // own, so the samples that it placed itself are taken by none; those of its pass descriptor only where they are
    // the head's too.
    for (const RenderContext* follower : followers) {
        const RenderCounterSamplingContextGen1& sampling = follower->counterSampling;
        if (sampling.hasAnyRecord() && (sampling.isPlacedByEncoder || !sampling.endsWith(counterSampling)))
            common.reportSamplesLost("render");
    }
}

}  // namespace ZVK

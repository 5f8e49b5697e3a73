// What a draw writes before its record: the residency of what changed, and the state blocks that are dirty.
#include <nuvra/buffer.h>

#include <cstring>

#include "device/core/zvka_device.h"
#include "device/core/zvka_device_internal_buffer.h"
#include "device/core/zvka_heap.h"
#include "device/core/zvka_state_pools.h"
#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_fragment_shader_words.h"
#include "indirect/zvka_argument_table.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_varying_table.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_texture.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

// Apart, and cold, so that the draw's check of the heaps' version needs no registers saved.
[[gnu::cold]] void listAlwaysResidentHeaps(ContextCommon& common, const W9X::HeapSet& heaps) {
    heaps.forEachAlwaysResident([&common](const KervoNuvraResource& resource) {
        common.addToKernelList(resource, ResourceUsage::kDriverInternal);
    });
}

constexpr uint64_t kStreamBytes = 176, kStateBlockBytes = 624, kRasterTokenBytes = 527;
constexpr uint64_t kMeshCallBytes = sizeof(VDMEncoderGen4::WordPair);
// Beyond the bytes of the stages' uniform blocks: the vertex block's alignment, and the fragment block's room.
constexpr uint64_t kVertexUniformPadding = 7, kFragmentUniformPadding = 14;
using ResourceUsage::kFragmentRead;
constexpr uint32_t kVertexRead = ResourceUsage::kRead, kVertexWritten = ResourceUsage::kReadWrite;
constexpr uint32_t kFragmentWritten = ResourceUsage::kFragmentReadWrite;
// Of the depth-stencil access flags.
constexpr uint16_t kDepthWriteAccess = 2;

using DepthReadWriteMode = Framebuffer::DepthReadWriteWAState::Mode;

constexpr uint64_t kVertexOnlyBits = RenderDirty::kVertexState | RenderDirty::kVertexArguments |
                                     RenderDirty::kVertexBufferResources | RenderDirty::kVertexTextureResources;
constexpr uint64_t kFragmentOnlyBits = RenderDirty::kFragmentState | RenderDirty::kFragmentArguments |
                                       RenderDirty::kFragmentBufferResources | RenderDirty::kFragmentTextureResources;

// The raster block of a draw without a pipeline.
constexpr CullTokenIndirect kNoPipelineRaster{0x00410000, 0, 0x80};

// The fragment driver slot of the viewports' depth ranges.
constexpr uint32_t kDepthRangeSlot = 35;
constexpr uint32_t kMetadataSlot = 63;

Pool rasterTokenPool(const ContextCommon& common) {
    return common.commandBuffer.contentProtection() ? Pool::ShaderData : Pool::ContextState;
}

}  // namespace

// The flag that the pipeline took from the stage's program when it was built: code linked in later does not change it.
// A tile pipeline runs its tile program in the fragment stage.
bool RenderContext::pipelineStageStoresTextures(bool fragmentStage) const {
    if (!_pipeline) return false;
    const ProgramVariant* variant = _vertex;
    if (fragmentStage) variant = _fragment;
    if (fragmentStage && _pipeline->tile_variant) variant = _pipeline->tile_variant;
    return variant && variant->figures().hasTextureStores;
}

// The fragment part of a command is told whether its programs reach memory: they do once a fragment program that reads
// buffers of the driver's draws there, unless its depth and stencil attachments have said so already. The compiler
// gives a fragment program no further flag for it.
void RenderContext::noteFragmentMemoryAccess() {
    uint32_t& access = _record->fragment.common.memoryAccess;
    if (!_fragment || access != 0) [[likely]]
        return;
    static constexpr ArgumentMask<128> kUserSlots = [] {
        ArgumentMask<128> mask;
        for (uint32_t slot = 0; slot < kFirstDriverBufferSlot; ++slot) mask.set(slot);
        return mask;
    }();
    if ((_fragment->stateLoad().masks.combinedBuffers & ~kUserSlots).any())
        access = ZVK3DCommandCommonRec::kProgramsAccessMemory;
}

void RenderContext::noteDeclaredCompressedWrites() {
    if (!_pipeline || !common.writesCompressedTextures) return;
    if (pipelineStageStoresTextures(false)) _record->vertex.writesCompressedTextures = 1;
    if (pipelineStageStoresTextures(true)) _record->fragment.common.writesCompressedTextures = 1;
}

bool RenderContext::encodeAndEmitRenderState(bool forced) {
    _drawsEmitted = true;
    workEncoded = true;
    if (_encoding == CommandEncoding::Next) noteArgumentTableEdits();
    // No split can give the draw a command that opens, but for one begun past the lost commands' data: it is lost with
    // this one.
    if (freshCommandsAreLost() && !beganPastLeftBuffersWhereFreshCommandsAreLost()) [[unlikely]] {
        failCommand();
        return false;
    }
    if (!placeAnyPendingBlocks()) [[unlikely]]
        return false;
    // A small block goes into a command that can run: a failed one moves the draw on first, as its room check would,
    // and a block that its pool could not take does so too.
    const bool writesDepthRanges = needsDepthRangeTable(forced);
    const auto heldOrLost = [](bool held) { return held ? Retried::Held : Retried::Lost; };
    if (writesDepthRanges && (isCommandFailed() || !writeDepthRangeTable())) [[unlikely]] {
        if (!retryInFreshCommand([&] { return heldOrLost(writeDepthRangeTable()); }, kSplitForWhatFollows)) {
            failCommand();
            return false;
        }
    }
    if (fixedFunction.pendingMetadata() && (isCommandFailed() || !writePendingMetadata())) [[unlikely]] {
        if (!retryInFreshCommand([&] { return heldOrLost(writeSmallBlocksAgain(forced)); }, kSplitForWhatFollows)) {
            failCommand();
            return false;
        }
    }
    const bool toolsPending = _isVertexToolsBufferPending || _isFragmentToolsBufferPending;
    if (!forced && toolsPending && (isCommandFailed() || !copyToolsDispatchAddresses())) [[unlikely]] {
        const auto writeAgain = [&] {
            return heldOrLost(writeSmallBlocksAgain(forced) && copyToolsDispatchAddresses());
        };
        if (!retryInFreshCommand(writeAgain, kSplitForWhatFollows)) {
            failCommand();
            return false;
        }
    }
    // After the small blocks, whose lack of room may move the draw to a new command: that one is told of the tables.
    listStatePools(forced);
    listResidentDriverResources();
    noteFragmentMemoryAccess();
    // The table is written above or not at all; a draw with nothing else dirty makes no call.
    uint64_t word = dirty.word & ~RenderDirty::kDepthRangeTable;
    if (!_vertex) word &= ~kVertexOnlyBits;
    if (!_fragment) word &= ~kFragmentOnlyBits;
    // The argument groups can be stale only after a change of arguments or of the pass's control mask.
    if (dirty.word & (RenderDirty::kVertexArguments | RenderDirty::kFragmentArguments)) {
        word |= stateLoader.extractProgramVariantArgumentDirtyBits(_vertex, _fragment, dirty, vertexBindings.dirty,
                                                                   fragmentBindings.dirty);
    } else if (_fragment && (dirty.flags & RenderDirtyBits::kPassControlMaskType)) {
        stateLoader.choosePassControlMaskType(*_fragment);
    }
    noteDeclaredCompressedWrites();

    constexpr uint64_t kResidencyBits = RenderDirty::kVertexBufferResources | RenderDirty::kVertexTextureResources |
                                        RenderDirty::kFragmentBufferResources | RenderDirty::kFragmentTextureResources;
    if (!forced && (word & kResidencyBits)) addDirtyResidency(word, vertexBindings.dirty, fragmentBindings.dirty);
    if (word & (RenderDirty::kVertexTextureResources | RenderDirty::kFragmentTextureResources))
        noteCompressedWrites(word);
    vertexBindings.dirty = {};
    fragmentBindings.dirty = {};
    // The pass's control-mask type stays open until a draw rasterises: as the raster block it runs behind says.
    if (_pipeline && fixedFunction.isRasterizationEnabled) dirty.flags &= ~RenderDirtyBits::kPassControlMaskType;
    // A table not written here stays stale for the commands of a later execution, which read it whatever this draw's
    // programs do: for ranges set since, or a split that left it in the ended command.
    dirty.word &= RenderDirty::kDepthRangeTable;
    dirty.vertexValues = dirty.fragmentValues = 0;
    attachDepthBounceBufferIfNeeded();

    if (!reserveDraw(word)) [[unlikely]] {
        // Refused by the list of a command that a split has just opened for this work: a split would open one more
        // that refuses it too.
        noteListRefusalOfFirstWork();
        // The split re-dirties a copy of the word, so that the new command gets all state again; the word itself
        // stays in a register.
        uint64_t redirtied = word;
        const uint64_t reasons = overrunsScissorRecords(drawScissorRecords()) ? SplitReason::kScissorsFull : 0;
        // The split's command may fill its list with the ended command's data block only as the draw lists the rest of
        // its state there: one split more begins a command that lists that block alone.
        const auto writeAgain = [&] {
            // The tables written for the ended command, by this draw or one before it, lie in its data block, which the
            // new one lists only while it goes on in that block, and executed commands reach them without a slot of the
            // bound programs that would list them: the new command gets its own.
            dirty.word |= redirtied & RenderDirty::kDepthRangeTable;
            if (!writeSmallBlocksAgain(forced)) return Retried::Lost;
            // The new command knows nothing yet of the device's tables: the draw is its first, and tells it of them as
            // a command's first draw does. Executed commands reach them with no binding that would list them there.
            listStatePools(forced);
            // The new command holds none of the tables that the slots named before: those that the draw's programs read
            // are listed with the buffers bound now.
            if (!forced) addDirtyResidency(dirty.word, vertexBindings.dirty, fragmentBindings.dirty);
            word = redirtied | dirty.word;
            // What the draw writes concerns the command that it now lies in.
            noteFragmentMemoryAccess();
            noteDeclaredCompressedWrites();
            if (word & (RenderDirty::kVertexTextureResources | RenderDirty::kFragmentTextureResources))
                noteCompressedWrites(word);
            dirty.word &= RenderDirty::kDepthRangeTable;
            vertexBindings.dirty = {};
            fragmentBindings.dirty = {};
            return reserveDraw(word) ? Retried::Held : Retried::Refused;
        };
        if (!retryInFreshCommand(writeAgain, {.dirtyWord = &redirtied, .reasons = reasons, .pastLostOpening = true}))
            [[unlikely]] {
            failCommand();
            return false;
        }
    }
    if (depthReadWrite.mode == DepthReadWriteMode::Attached) depthReadWrite.mode = DepthReadWriteMode::InUse;
    // Tested here, so that a draw with nothing dirty makes no call.
    if (word != 0) emitState(word, forced);
    return true;
}

// Depth that the pass writes while a fragment program samples it goes through a buffer of the device, which the
// commit copies back.
void RenderContext::attachDepthBounceBufferIfNeeded() {
    if (depthReadWrite.mode != DepthReadWriteMode::None || !(depthStencilAccess & kDepthWriteAccess)) [[likely]]
        return;
    if (samplesDepthAttachment()) attachDepthBounceBuffer();
}

void RenderContext::attachDepthBounceBuffer() {
    Ref<ZVKBuffer> bounce = common.device.depthRWBounceBuffer().getBufferInfo(
        static_cast<uint32_t>(_framebuffer.getDepthRWBounceBufferSize()));
    if (!bounce) return;
    depthReadWrite.buffer = std::move(bounce);
    common.addToAPIList(depthReadWrite.buffer.get());
    common.addToKernelList(depthReadWrite.buffer->kervoResource(), ResourceUsage::kFragmentReadWrite);
    depthReadWrite.mode = DepthReadWriteMode::Attached;
}

bool RenderContext::samplesDepthAttachment() const {
    const Texture* depth = _framebuffer.attachment(kDepthAttachment).texture;
    if (!depth) return false;
    // The fourth generation's fragments find their textures in the table, by the texture's identifier.
    if (_encoding == CommandEncoding::Next) {
        const ArgumentTable* const table = _argumentTables[toUnderlying(RenderBindingStage::Fragment)].table;
        if (!table || depth->textureID() == 0) return false;
        for (uint32_t index = 0; index < table->textureCount; ++index) {
            if (table->boundTextures.test(index) && table->texture(index).identifier == depth->textureID()) return true;
        }
        return false;
    }
    for (uint32_t slot = 0; slot < kTextureSlots; ++slot) {
        const NVXTexture* texture = fragmentBindings.texture(slot);
        if (texture && &ZVKTexture::implOf(*texture) == depth) return true;
    }
    return false;
}

// The fragment stage's table of each viewport's depth range

bool RenderContext::needsDepthRangeTable(bool forced) const {
    // Commands executed from an indirect buffer may bring fragment programs of their own that read it.
    if (!forced && !(_fragment && _fragment->stateLoad().masks.combinedBuffers.test(kDepthRangeSlot))) return false;
    return (dirty.word & RenderDirty::kDepthRangeTable) || fragmentDriver.common.buffers.address(kDepthRangeSlot) == 0;
}

bool RenderContext::writeDepthRangeTable() {
    std::array<uint32_t, 33> table;
    table.fill(0xFFFFFFFF);
    table[0] = std::max(clipRects.regionCount(), 1u);
    if (fixedFunction.depthClipMode != NVXDepthClipMode::Clip) {
        for (uint32_t viewport = 0; viewport < ClipRectContextGen3::kMaxRegions; ++viewport) {
            const DepthRange range = clipRects.depthRange(viewport);
            const auto [low, high] = std::minmax(range.minimum, range.maximum);
            std::memcpy(&table[1 + 2 * viewport], &low, sizeof low);
            std::memcpy(&table[2 + 2 * viewport], &high, sizeof high);
        }
    }
    const DataBuffer copy = DataBuffer::allocate(common, Pool::FragmentData, sizeof table);
    if (!copy) return false;
    storeUnaligned(copy.cpuAddress, table);
    fragmentBindings.setDriverBuffer(kDepthRangeSlot, copy);
    fragmentDriver.common.buffers.secondAddress(kDepthRangeSlot) = 0;
    dirty.word = (dirty.word & ~RenderDirty::kDepthRangeTable) | RenderDirty::kFragmentArguments;
    return true;
}

// The device's tables of texture, sampler, tensor and acceleration-structure states and of function tables, which
// functions index at run time. Both stages see them in the same driver slots; a draw lists them when its functions use
// them.
void RenderContext::listStatePools(bool forced) {
    StatePools& pools = common.device.statePools();
    const uint32_t epoch = pools.epoch.value();
    // Left by a jump, so that the common case saves no registers for the call.
    if (_statePoolEpoch != epoch || !_hasListedStatePools) [[unlikely]]
        return listChangedStatePools(pools, epoch, forced);
    // Samplers come and go while the epoch stands.
    if (_samplerTable.isStale(pools.samplerStates)) [[unlikely]]
        listSamplerTable(pools);
}

// Apart, and cold, so that the draw's check of the epoch needs no registers saved.
void RenderContext::listChangedStatePools(StatePools& pools, uint32_t epoch, bool forced) {
    _statePoolEpoch = epoch;
    _hasListedStatePools = true;
    // The commands of an indirect command buffer reach the device's tables without a binding that lists them, and
    // no binding lists a table that no slot holds.
    const bool listsNow = forced || _hasExecutedCommands;
    registerStatePools(renderStatePoolRows(pools, _functionTablePool), _statePoolChunks, common, false,
                       [&](uint32_t slot, const ChunkInfo& chunk) {
                           if (slot) {
                               bindStatePool(slot, chunk, listsNow);
                               return;
                           }
                           if (chunk.buffer)
                               common.addToKernelList(chunk.buffer->kervoResource(), ResourceUsage::kDriverInternal);
                       });
    listSamplerTable(pools);
    noteTablesListedByEveryCommand(common, _statePoolChunks[RenderStatePool::kPipelines],
                                   _statePoolChunks[RenderStatePool::kIndirectCommands], _samplerTable.chunk());
}

void RenderContext::listSamplerTable(StatePools& pools) {
    // The command names the table only once its list holds it: one that the list refuses is left out, and the draw
    // that found the list full goes on in a new command, which lists the table again.
    if (_samplerTable.list(pools.samplerStates, common.apiResourceList) &&
        !bindStatePool(RenderSlot::kSamplerStates, _samplerTable.chunk(), true))
        return;
    if (_samplerTable.chunk().gpuAddress) _samplerTable.fields().storeInto(_record->fragment);
}

// The slots keep the tables' addresses, which a command that a split began still finds there, but not their buffers: a
// table that has moved since may be gone by the time that the new command lists the slots that its programs read.
void RenderContext::forgetListedStatePools() {
    _hasListedStatePools = false;
    _statePoolChunks = {};
    _samplerTable.forget();
    const auto unbind = [&](uint32_t slot) {
        vertexBindings.setDriverBuffer(slot, vertexDriver.buffers.address(slot), nullptr);
        fragmentBindings.setDriverBuffer(slot, fragmentDriver.common.buffers.address(slot), nullptr);
    };
    for (const StatePoolRow& row : renderStatePoolRows(common.device.statePools(), _functionTablePool)) {
        for (size_t table = 0; table < row.chunkCount; ++table) {
            if (row.slots[table]) unbind(row.slots[table]);
        }
    }
    unbind(RenderSlot::kSamplerStates);
}

bool RenderContext::bindStatePool(uint32_t slot, const ChunkInfo& chunk, bool listNow) {
    KervoNuvraResource* const resource = chunk.buffer ? &chunk.buffer->kervoResource() : nullptr;
    vertexBindings.setDriverBuffer(slot, chunk.gpuAddress, resource);
    fragmentBindings.setDriverBuffer(slot, chunk.gpuAddress, resource);
    dirty.word |= RenderDirty::kVertexArguments | RenderDirty::kVertexBufferResources |
                  RenderDirty::kFragmentArguments | RenderDirty::kFragmentBufferResources;
    return !listNow || !resource || common.addToKernelList(*resource, ResourceUsage::kDriverInternal);
}

// Driver memory that every command keeps resident; listed again whenever it has grown.
void RenderContext::listResidentDriverResources() {
    W9X::HeapSet& heaps = common.device.heaps();
    const uint32_t version = heaps.version.value();
    if (_hasListedResidentHeaps && version == _residentHeapVersion) [[likely]]
        return;
    _residentHeapVersion = version;
    _hasListedResidentHeaps = true;
    listAlwaysResidentHeaps(common, heaps);
}

// A program reads the tools dispatch buffer's address from a word that the command holds.
bool RenderContext::copyToolsDispatchAddresses() {
    const auto copy = [this](const BindingMasks* masks, bool& pending, StageBindings& bindings,
                             const uint64_t* addresses, Pool pool, uint64_t dirtyBit) {
        if (!pending || !masks || !masks->combinedBuffers.test(RenderSlot::kToolsWord)) return true;
        const DataBuffer word = DataBuffer::allocate(common, pool, sizeof(uint64_t));
        if (!word) return false;
        storeUnaligned(word.cpuAddress, addresses[RenderSlot::kTools - kFirstDriverBufferSlot]);
        bindings.setDriverBuffer(RenderSlot::kToolsWord, word);
        dirty.word |= dirtyBit;
        pending = false;
        return true;
    };
    return copy(_vertex ? &_vertex->stateLoad().masks : nullptr, _isVertexToolsBufferPending, vertexBindings,
                vertexDriver.buffers.addresses.data(), Pool::ShaderData, RenderDirty::kVertexArguments) &&
           copy(_fragment ? &_fragment->stateLoad().masks : nullptr, _isFragmentToolsBufferPending, fragmentBindings,
                fragmentDriver.common.buffers.addresses.data(), Pool::FragmentData, RenderDirty::kFragmentArguments);
}

bool RenderContext::writeSmallBlocksAgain(bool forced) {
    if (needsDepthRangeTable(forced) && !writeDepthRangeTable()) return false;
    return !fixedFunction.pendingMetadata() || writePendingMetadata();
}

// What a fragment function that was compiled without formats learns of its pass.
bool RenderContext::writePendingMetadata() {
    const DataBuffer copy = DataBuffer::allocate(common, Pool::FragmentData, sizeof(StatelessPsoMetadata));
    if (!copy) return false;
    storeUnaligned(copy.cpuAddress, *fixedFunction.pendingMetadata());
    fragmentBindings.setDriverBuffer(kMetadataSlot, copy);
    dirty.word |= RenderDirty::kFragmentArguments;
    fixedFunction.noteMetadataWritten();
    return true;
}

// Residency

void RenderContext::addDirtyResidency(uint64_t word, const DirtyBindings& vertexSlots,
                                      const DirtyBindings& fragmentSlots) {
    if (_vertex) {
        const BindingMasks& masks = _vertex->stateLoad().masks;
        if (word & RenderDirty::kVertexBufferResources) {
            (vertexSlots.bufferResources & masks.combinedBuffers).forEach([&](uint32_t slot) {
                if (vertexBindings.bufferResource(slot))
                    bindVertexBufferResource(slot, _vertex->writtenBuffers().test(slot) ? kVertexWritten : kVertexRead,
                                             true);
            });
        }
        if (word & RenderDirty::kVertexTextureResources) {
            (vertexSlots.textureResources & masks.combinedTextures).forEach([&](uint32_t slot) {
                bindVertexTextureResource(slot, _vertex->writtenTextures().test(slot), kVertexRead);
            });
        }
    }
    if (_fragment) {
        const BindingMasks& masks = _fragment->stateLoad().masks;
        if (word & RenderDirty::kFragmentBufferResources) {
            (fragmentSlots.bufferResources & masks.combinedBuffers).forEach([&](uint32_t slot) {
                if (fragmentBindings.bufferResource(slot))
                    bindFragmentBufferResource(slot, _fragment->writtenBuffers().test(slot), true);
            });
        }
        if (word & RenderDirty::kFragmentTextureResources) {
            (fragmentSlots.textureResources & masks.combinedTextures).forEach([&](uint32_t slot) {
                bindFragmentTextureResources(slot, _fragment->writtenTextures().test(slot));
            });
        }
    }
}

// The command is told when a stage writes a texture with compressed levels, which the GPU must then keep coherent.
void RenderContext::noteCompressedWrites(uint64_t word) {
    const auto compressed = [this](RenderBindingStage stage) -> const ArgumentMask<kTextureSlots>* {
        if (_encoding == CommandEncoding::Next) {
            const ArgumentTable* const table = _argumentTables[toUnderlying(stage)].table;
            return table ? &table->compressedTextures : nullptr;
        }
        const FixedLayoutUserArgumentTable* const table = bindings(stage).userTable();
        return table ? &table->compressedTextures : nullptr;
    };
    if (_vertex && (word & RenderDirty::kVertexTextureResources)) {
        const ArgumentMask<kTextureSlots>* const marked = compressed(RenderBindingStage::Vertex);
        if (marked && (_vertex->writtenTextures() & *marked).any()) _record->vertex.writesCompressedTextures = 1;
    }
    if (_fragment && (word & RenderDirty::kFragmentTextureResources)) {
        const ArgumentMask<kTextureSlots>* const marked = compressed(RenderBindingStage::Fragment);
        if (marked && (_fragment->writtenTextures() & *marked).any())
            _record->fragment.common.writesCompressedTextures = 1;
    }
}

void RenderContext::bindVertexBufferResource(uint32_t slot, uint32_t usage, bool bindNull) {
    bindStageBufferResource(vertexBindings, slot, usage, bindNull);
}

void RenderContext::bindFragmentBufferResource(uint32_t slot, bool written, bool bindNull) {
    bindStageBufferResource(fragmentBindings, slot, written ? kFragmentWritten : kFragmentRead, bindNull);
}

// Both stages' slots follow one rule: the driver's own tables are listed as such, and an empty user slot is listed as
// an empty binding when asked.
void RenderContext::bindStageBufferResource(StageBindings& stage, uint32_t slot, uint32_t usage, bool bindNull) {
    KervoNuvraResource* const resource = stage.bufferResource(slot);
    if (!resource) {
        if (bindNull && slot < kFirstDriverBufferSlot) common.kernelResourceList.add(kKervoNullResourceInfo, usage);
        return;
    }
    if (RenderSlot::kDriverOwned.test(slot)) {
        common.addToKernelList(*resource, ResourceUsage::kDriverInternal);
        return;
    }
    stage.bindBufferResourceToCommand(slot, usage);
}

void RenderContext::bindFragmentTextureResources(uint32_t slot, bool written) {
    fragmentBindings.bindTextureResourceToCommand(slot, written ? kFragmentWritten : kFragmentRead, kFragmentRead);
}

void RenderContext::bindVertexTextureResource(uint32_t slot, bool written, uint32_t furtherUsage) {
    vertexBindings.bindTextureResourceToCommand(slot, written ? kVertexWritten : kVertexRead, furtherUsage);
}

// Room

// What a setter could not place even in a new command: a failed command never runs, so they go into a fresh one where
// the pass may be split, or where the draw's room check would split it anyway for the full list.
// One split for them all: what the fresh command cannot hold stays pending, and that command is lost with the draw.
bool RenderContext::placePendingBlocks() {
    const bool restarts = isFailedCommandReplaceable();
    if (restarts) restartForRoom();
    const bool wasPlacing = std::exchange(_isPlacingInFreshCommand, restarts);
    const bool placed = (!_areViewMappingsPending || uploadViewMappings()) &&
                        (_pendingBytes.empty() || placePendingBytes()) &&
                        (_pendingVisibilityClearEntries.empty() || appendPendingVisibilityClearEntries());
    _isPlacingInFreshCommand = wasPlacing;
    return placed;
}

bool RenderContext::placeAnyPendingBlocks() {
    if (!hasPendingBlocks()) return true;
    // Where fresh commands are lost, the work may still run in one begun past the lost commands' data, as a draw's
    // does: the blocks go there, ahead of the work.
    if (freshCommandsAreLost()) (void)beganPastLeftBuffersWhereFreshCommandsAreLost();
    if (placePendingBlocks()) return true;
    if (_command) failCommand();
    return false;
}

bool RenderContext::reserveDraw(uint64_t& word) {
    DataBufferAllocator& allocator = common.allocator;
    bool hasRoom = true;
    // The rate patches first: a new block of records comes with a patch draw, whose blocks displace state that this
    // draw then sets again after it, with room for that too.
    if (clipRects.needsRatePatches()) [[unlikely]] {
        hasRoom = reserveRatePatches();
        // The table's mark stays until the table is written, as the emission leaves it.
        word |= dirty.word & ~RenderDirty::kDepthRangeTable;
        dirty.word &= RenderDirty::kDepthRangeTable;
    }
    const bool vertexLoad = _vertex && (word & RenderDirty::kVertexStateLoad);
    const bool fragmentLoad = _fragment && (word & RenderDirty::kFragmentStateLoad);
    const Pool rasterPool = rasterTokenPool(common);

    // With the emulated geometry stages, a mesh draw calls its sub-stream after the state.
    hasRoom &= allocator.reserveVDMTokenSpace(Pool::VertexStream, kStreamBytes + (_geometry ? kMeshCallBytes : 0));
    // The vertex block's room is kept whether the program is placed again or not.
    const uint64_t vertexArguments = _vertex ? _vertex->gatherPlan().sizes.blockBytes : 0;
    hasRoom &= allocator.reserve(Pool::ShaderData, vertexArguments + kVertexUniformPadding +
                                                       (rasterPool == Pool::ShaderData ? kRasterTokenBytes : 0));
    hasRoom &= allocator.reserve(Pool::StateBlocks, kStateBlockBytes);
    if (rasterPool != Pool::ShaderData) hasRoom &= allocator.reserve(rasterPool, kRasterTokenBytes);
    if (vertexLoad) hasRoom &= allocator.reserve(Pool::StateLoadPrograms, ProgramEmitter::stateLoadSpace(*_vertex));
    if (fragmentLoad) {
        hasRoom &= allocator.reserve(Pool::FragmentStateLoadPrograms, ProgramEmitter::stateLoadSpace(*_fragment));
        hasRoom &= allocator.reserve(stateLoader.fragmentArgumentPool(),
                                     _fragment->gatherPlan().sizes.blockBytes + kFragmentUniformPadding);
    }
    hasRoom &= allocator.reserve(Pool::ISPIndices, sizeof(ISPIndexToken));
    const uint32_t viewports = drawScissorRecords();
    hasRoom &= reserveScissorRecords(viewports);
    hasRoom &= reserveDepthBiasSpace(allocator, _record->fragment.common);
    if (!hasRoom) return false;
    // The split test: the resource list, and the records that the ISP index token can still name.
    return !common.isResourceListFull() && !overrunsScissorRecords(viewports) &&
           depthBiasRecordCount(allocator) < ISPIndexToken::kMaxRecords;
}

bool RenderContext::reserveRatePatches() {
    // A record for each viewport of the raster token, and for each scissor.
    constexpr uint64_t kPatchBytes = 2 * ClipRectContextGen3::kMaxRegions * sizeof(RatePatchRecord);
    DataBufferAllocator& allocator = common.allocator;
    const bool moves = allocator.bytesLeft(Pool::RatePatches) < kPatchBytes;
    if (!allocator.reserve(Pool::RatePatches, kPatchBytes)) return false;
    // The records of one patch draw lie in one block.
    return !moves || openRatePatchDraw();
}

// Emission

void RenderContext::emitState(uint64_t word, bool forExecution) {
    // Each block below is written only when its bit is set.
    DataBufferAllocator& allocator = common.allocator;

    if (word & RenderDirty::kClipState) emitClipState(word);
    if (word & RenderDirty::kDepthBias) {
        fixedFunction.indices.depthBias = static_cast<uint16_t>(depthBiasRecordCount(allocator));
        allocator.write(Pool::DepthBiases, fixedFunction.depthBiasBits());
        word |= RenderDirty::kISPIndices;
    }
    // The commands of an indirect command buffer start their own programs, or the pipeline's for indirect commands:
    // the programs of the bound pipeline are placed again by the next draw. Its vertex outputs stay in force.
    if (forExecution) [[unlikely]] {
        if (_vertex && (word & RenderDirty::kVertexState))
            allocator.write(Pool::VertexStream, _vertex->vertexRecord().addressWord());
    } else if (_vertex && (word & RenderDirty::kVertexStateLoad)) {
        stateLoader.emitVertexProgramVariantAndArguments(
            *_vertex, _vertexTables,
            {.isRasterizationEnabled = fixedFunction.isRasterizationEnabled,
             .provokingVertexCode = fixedFunction.provokingVertexCode,
             .amplificationCount = vertexDriver.amplificationCount,
             .withVertexRecord = (word & RenderDirty::kVertexState) != 0});
        _globalTables[toUnderlying(RenderBindingStage::Vertex)].note(_vertex->gatherPlan(), vertexBindings,
                                                                     common.allocator, kVertexSidePools.arguments);
    }
    if (_fragment && (word & RenderDirty::kFragmentStateLoad) && !forExecution) {
        emitFragmentState();
        _globalTables[toUnderlying(RenderBindingStage::Fragment)].note(
            _fragment->gatherPlan(), fragmentBindings, common.allocator, stateLoader.fragmentArgumentPool());
    }

    // The blocks that the stream points at. A change of arguments alone writes none of them.
    constexpr uint64_t kStreamBlocks = RenderDirty::kAmplification | RenderDirty::kISPState |
                                       RenderDirty::kRasterToken | RenderDirty::kCullState | RenderDirty::kISPIndices;
    if (!(word & kStreamBlocks)) return;
    const VertexStreamEmitter stream = stateLoader.stream();
    if (word & RenderDirty::kAmplification) stream.emitStateBlock(fixedFunction.amplification);
    if (word & RenderDirty::kISPState) {
        // Executed commands run their own fragment programs, not the bound one.
        fixedFunction.encodePointLineWidth(forExecution ? nullptr : _fragment, _record->fragment.common);
        stream.emitStateBlock(fixedFunction.emittedISP(forExecution));
        stream.emitStateBlock(fixedFunction.emittedPipelineISP());
    }
    if (word & RenderDirty::kRasterToken) {
        const uint64_t token = stream.emitStateBlock(fixedFunction.rasterToken, rasterTokenPool(common));
        if (clipRects.needsRatePatches()) writeViewportPatches(token);
    }
    if (word & RenderDirty::kCullState) {
        // A tile pipeline rasterizes nothing: the draws keep the block of the pipeline bound before it.
        stream.emitStateBlock(_rasterBlock.value_or(kNoPipelineRaster));
        stream.emitStateBlock(fixedFunction.cull);
    }
    if (word & RenderDirty::kISPIndices) {
        stream.emitStateBlock(fixedFunction.indices, Pool::ISPIndices);
        noteISPIndexBlock();
    }
}

// Apart, so that a draw without a rate map keeps no room on its stack for the records.
void RenderContext::writeViewportPatches(uint64_t rasterToken) {
    constexpr uint64_t kFirstViewport = 4, kViewportBytes = 8;
    for (uint32_t index = 0; index < std::max(clipRects.regionCount(), 1u); ++index) {
        common.allocator.write(Pool::RatePatches,
                               clipRects.patchRecord(RatePatchRecord::Kind::Viewport, index,
                                                     rasterToken + kFirstViewport + kViewportBytes * index));
        notePatchRecord();
    }
}

void RenderContext::emitClipState(uint64_t& word) {
    using Control = ISPToken::Control;
    const bool wasEnabled = Control::kScenable.get(fixedFunction.isp.ctl);
    const bool changed = clipRects.updateClipRegions(word);
    // A new command has none of the records that the last one wrote, whether a rate map is active or not.
    const bool recordsLost = std::exchange(_hasNoScissorRecords, false);
    bool isEnabled = _usesScissorRecords;
    // A mutable map's regions are in screen pixels, and whole bins there are not whole bins of the physical pixels
    // that the bins clip.
    if (clipRects.isTileAligned() && !clipRects.needsRatePatches()) {
        // The bins clip every region exactly; the mode is kept for the draws after.
        isEnabled = false;
    } else if (changed || recordsLost || ((word & RenderDirty::kDepthClamp) && !clipRects.rateMap())) {
        // Regions that cover the target and more keep the mode they had, against full-target records with the default
        // depth range (no range is narrowed here): the pass's default one, or a new one for each region when there are
        // several, since each reads the record after the last.
        uint32_t firstScissor = _defaultScissorIndex;
        if (clipRects.canUseScissorConfigReg()) {
            _usesScissorRecords = false;
        } else if (clipRects.anyPartialScreenClip()) {
            _usesScissorRecords = true;
            firstScissor = scissorRecordCount(common.allocator);
            for (uint32_t index = 0; index < std::max(clipRects.regionCount(), 1u); ++index) {
                if (uint8_t* const patch = clipRects.setScissorBits(common.allocator, index)) {
                    notePatchRecord();
                    _scissorPatchRecords.push_back(patch);
                }
            }
        } else if (_usesScissorRecords && clipRects.regionCount() > 1) {
            firstScissor = scissorRecordCount(common.allocator);
            for (uint32_t index = 0; index < clipRects.regionCount(); ++index)
                common.allocator.write(Pool::Scissors, clipRects.defaultScissor());
        }
        if (_usesScissorRecords) {
            fixedFunction.indices.firstScissor = static_cast<uint16_t>(firstScissor);
            word |= RenderDirty::kISPIndices;
        }
        isEnabled = _usesScissorRecords;
    }
    Control::kScenable.set(fixedFunction.isp.ctl, isEnabled);
    if (wasEnabled != isEnabled) word |= RenderDirty::kISPState;
}

void RenderContext::emitFragmentState() {
    const PlacedProgram placed =
        stateLoader.fragmentEmitter().emit(*_fragment, _fragmentTables, stateLoader.fragmentTransform());
    const ProgramVaryingTable& varyings = _pipeline->varyingTable();
    const FragmentShaderWords words = _fragment->stateLoad().fragment_shader_words.withAddresses(
        placed.stateLoad.gpuAddress, varyings.regionAddress(fixedFunction.provokingVertexCode));
    stateLoader.stream().emitStateBlock(words);
}

}  // namespace ZVK

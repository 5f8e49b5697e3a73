// The draws that a render pass carries besides the application's: the visibility clear, the patch draws of a rate
// map and the software end of tile.
#include <algorithm>
#include <iterator>
#include <optional>

#include "device/core/zvka_device.h"
#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_driver_draw_records.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_rate_map.h"

namespace ZVK {
namespace {

constexpr uint64_t kVisibilityClearStreamBytes = 96;
constexpr uint64_t kEntryBytes = sizeof(uint16_t);

// What the five blocks of a driver draw (a visibility clear, a patch draw of a rate map) displace of an application
// draw's state, the amplification block among them.
constexpr uint64_t kRedirtyAfterDriverDraw =
    RenderDirty::kVertexState | RenderDirty::kAmplification | RenderDirty::kISPState | RenderDirty::kDepthBias |
    RenderDirty::kRasterToken | RenderDirty::kCullState | RenderDirty::kISPIndices | uint64_t{1} << 51 |
    uint64_t{1} << 52 | RenderDirty::kDepthClamp;

}  // namespace

template <class Third>
void RenderContext::emitDriverState(const DriverStateBlocks& blocks, const Third& third, Pool pool) {
    const VertexStreamEmitter stream = stateLoader.stream(pool);
    stream.emitStateBlock(blocks.first);
    stream.emitStateBlock(blocks.second);
    stream.emitStateBlock(third);
    stream.emitStateBlock(blocks.fourth);
    stream.emitStateBlock(blocks.fifth);
}

// The fast clears' third block is constant.
template void RenderContext::emitDriverState(const DriverStateBlocks&, const std::array<uint32_t, 4>&, Pool);
// The draws that prepare indirect commands.
template void RenderContext::emitDriverState(const DriverStateBlocks&, const AmplificationToken&, Pool);

// Visibility clears

bool RenderContext::reserveVisibilityClearDatabufferSpace() {
    DataBufferAllocator& allocator = common.allocator;
    const DriverVertexProgramVariant& program = common.device.clearVisibilityVariant();
    // Each pool is tried, so that all that can grow have grown.
    bool hasRoom = allocator.reserveVDMTokenSpace(Pool::VertexStream, kVisibilityClearStreamBytes, Reservation::Extend);
    hasRoom &= allocator.reserveMore(kVertexSidePools.arguments, ProgramEmitter::argumentSpace(program));
    hasRoom &= allocator.reserveMore(Pool::StateBlocks, VertexStreamEmitter::kDriverStateBlockBytes);
    hasRoom &= allocator.reserveMore(kVertexSidePools.stateLoad, ProgramEmitter::stateLoadSpace(program));
    return hasRoom;
}

void RenderContext::emitVisibilityClear() {
    DataBufferAllocator& allocator = common.allocator;
    const DriverVertexProgramVariant& program = common.device.clearVisibilityVariant();
    _visibilityClear = {.recordStart = allocator.getPointer(Pool::VertexStream)};
    listProgramResources(common, program.stateLoad());

    NVXBuffer* const results = _framebuffer.visibilitySource();
    stateLoader.emitVertexProgramVariantAndArguments(program,
                                                     ClearVisibilityArgumentTable{results ? results->gpuAddress() : 0});
    emitDriverState(kVisibilityClearState, AmplificationToken::of(program.outputControl()));
    const uint64_t chunkBytes = common.device.dataBufferParams()[toUnderlying(Pool::Visibility)].size;
    uint8_t* const record = allocator.write(
        Pool::VertexStream, VisibilityClearDrawRecord::at(allocator.getGPUAddress(Pool::Visibility), chunkBytes));
    _visibilityClear.countField = record + offsetof(VisibilityClearDrawRecord, entryCount);
    _visibilityClear.resumeAddress = allocator.getGPUAddress(Pool::VertexStream);
    ++common.userDrawToken;
    --_primitiveCount;  // by the entries, less one
}

void RenderContext::finalizeVisibilityClear() {
    VisibilityClear& clear = _visibilityClear;
    if (clear.entryCount == 1) {
        // A draw of one entry reads two: the second repeats the first, in the room set aside with it. It is taken from
        // the pool, or the next list would begin on it. Nothing else writes the pool, so the room lies right behind.
        const BufferView repeat = common.allocator.take(Pool::Visibility, kEntryBytes);
        std::copy_n(clear.firstEntry, kEntryBytes, repeat.cpuAddress);
        clear.entryCount = 2;
        storeUnaligned(clear.countField, clear.entryCount);
    } else if (clear.entryCount == 0 && clear.recordStart) {
        jumpOverVisibilityClear(clear.recordStart, clear.resumeAddress);
        clear.resumeAddress = 0;
    }
}

void RenderContext::jumpOverVisibilityClear(uint8_t*& recordStart, uint64_t resumeAddress) {
    storeUnaligned(recordStart, VDMEncoderGen4::link(resumeAddress));
    recordStart = nullptr;
    ++skippedDriverDraws;
}

// The GPU adds each draw's count to the result: a second clear of an offset, after a split or a move of the pool, would
// zero what the pass's draws before it counted. The entries of a failed command are not cleared: it never runs.
bool RenderContext::isVisibilityEntryCleared(uint16_t entry) const {
    return std::ranges::binary_search(_clearedVisibilityEntries, entry) &&
           !(isCommandFailed() &&
             std::ranges::find(_openCommandVisibilityEntries, entry) != _openCommandVisibilityEntries.end());
}

void RenderContext::appendVisibilityClearEntry(uint16_t entry) {
    if (isVisibilityEntryCleared(entry)) return;
    // A failed command never runs: the entry waits for a command that does, the one that takes its place or the next
    // that the pass begins. Given to the failed command, it would be lost while later draws count into the offset.
    if (isCommandFailed()) {
        _pendingVisibilityClearEntries.push_back(entry);
        return;
    }
    DataBufferAllocator& allocator = common.allocator;
    const uint64_t bytes = _visibilityClear.entryCount == 0 ? 2 * kEntryBytes : kEntryBytes;
    if (!_visibilityClear.countField || allocator.bytesLeft(Pool::Visibility) < bytes) {
        // The entries of one draw are one list: a pool that moves needs a draw of its own. Everything before it has
        // been written, the clear before among them: what that left unused is not claimed again, or claims would grow
        // with every move until no buffer holds them.
        allocator.beginReservations();
        bool hasRoom = allocator.reserve(Pool::Visibility, 2 * kEntryBytes);
        hasRoom = reserveVisibilityClearDatabufferSpace() && hasRoom;
        if (!hasRoom) {
            // The pass goes on in a new command, which begins with a clear of its own.
            const auto hasRoomNow = [&] {
                return !isCommandFailed() && _visibilityClear.countField &&
                       allocator.bytesLeft(Pool::Visibility) >= 2 * kEntryBytes;
            };
            const bool placed = mayRestartForRoom()
                                    ? retryInFreshCommand([&] { return hasRoomNow() ? Retried::Held : Retried::Lost; })
                                    : hasRoomNow();
            if (!placed) {
                failCommand();
                _pendingVisibilityClearEntries.push_back(entry);
                return;
            }
        } else {
            finalizeVisibilityClear();
            emitVisibilityClear();
            dirty.word |= kRedirtyAfterDriverDraw;
        }
    }
    const BufferView placed = allocator.take(Pool::Visibility, kEntryBytes);
    storeUnaligned(placed.cpuAddress, entry);
    if (_visibilityClear.entryCount == 0) {
        _visibilityClear.firstEntry = placed.cpuAddress;
        _visibilityClearLists.push_back(_visibilityClear);
    }
    storeUnaligned(_visibilityClear.countField, ++_visibilityClear.entryCount);
    _clearedVisibilityEntries.insert(std::ranges::upper_bound(_clearedVisibilityEntries, entry), entry);
    _openCommandVisibilityEntries.push_back(entry);
    noteWorkTaken();
}

// A skipped command clears nothing: the offsets that its clears held wait for the command that the split begins, as
// the draws after it may count into them, and the pass's results are zeroed all the same.
void RenderContext::settleClearedVisibilityEntries(bool skipped) {
    if (skipped) {
        for (const uint16_t entry : _openCommandVisibilityEntries) {
            const auto [first, last] =
                std::equal_range(_clearedVisibilityEntries.begin(), _clearedVisibilityEntries.end(), entry);
            _clearedVisibilityEntries.erase(first, last);
            if (_restarting &&
                std::ranges::find(_pendingVisibilityClearEntries, entry) == _pendingVisibilityClearEntries.end())
                _pendingVisibilityClearEntries.push_back(entry);
        }
    }
    _openCommandVisibilityEntries.clear();
}

// A dropped entry's place repeats one that stays, which the same draw clears before any of the part's draws: the lists
// keep their lengths, and the open one its room for what comes after. A clear left with nothing is jumped over.
void RenderContext::clearOnlyWhatEarlierPartsDidNot(std::vector<uint16_t>& passCleared) {
    const auto isCleared = [&](uint16_t entry) { return std::ranges::binary_search(passCleared, entry); };
    for (VisibilityClear& list : _visibilityClearLists) {
        if (!list.recordStart) continue;
        const auto count = loadUnaligned<uint32_t>(list.countField);
        const auto entryAt = [&](uint32_t index) { return list.firstEntry + index * kEntryBytes; };
        std::optional<uint16_t> kept;
        for (uint32_t index = 0; index < count && !kept; ++index) {
            const auto entry = loadUnaligned<uint16_t>(entryAt(index));
            if (!isCleared(entry)) kept = entry;
        }
        if (!kept) {
            jumpOverVisibilityClear(list.recordStart, list.resumeAddress);
            // Should the open clear be given more, a draw of its own takes them.
            if (_visibilityClear.countField == list.countField) _visibilityClear = {};
            continue;
        }
        for (uint32_t index = 0; index < count; ++index)
            if (isCleared(loadUnaligned<uint16_t>(entryAt(index)))) storeUnaligned(entryAt(index), *kept);
    }
    std::vector<uint16_t> cleared;
    std::ranges::set_union(passCleared, _clearedVisibilityEntries, std::back_inserter(cleared));
    passCleared = std::move(cleared);
}

void RenderContext::keepWhatTheGroupCleared(std::vector<uint16_t>& passCleared,
                                            const std::vector<uint16_t>& beforeGroup) const {
    if (!_lastEndSkipped) return;
    std::vector<uint16_t> cleared;
    std::ranges::set_union(beforeGroup, _clearedVisibilityEntries, std::back_inserter(cleared));
    passCleared = std::move(cleared);
}

bool RenderContext::appendPendingVisibilityClearEntries() {
    for (const uint16_t entry : std::exchange(_pendingVisibilityClearEntries, {})) appendVisibilityClearEntry(entry);
    return _pendingVisibilityClearEntries.empty();
}

// Patch draws of a rate map

uint8_t* RenderContext::emitVRRPatchDraw(const RenderPipeline& program, uint64_t records) {
    DataBufferAllocator& allocator = common.allocator;
    const WarpFunction* const map = clipRects.rateMap();
    // The draw reads the map's data itself: the framebuffer lists it only for a map that gives rates to the pass.
    // Room for its arguments beyond what the caller has set aside. Without either nothing is written, and the caller
    // moves on to a new command: the open one keeps the pass's earlier draws.
    if (map && !common.addToKernelList(*map->gpuAllocation.resource(), ResourceUsage::kDriverInternal)) return nullptr;
    if (!allocator.reserveMore(kVertexSidePools.arguments, 8)) return nullptr;
    stateLoader.emitVertexProgramVariantAndArguments(program, {{records}, {map ? map->tablesAddress() : 0}});
    emitDriverState(kRatePatchState, AmplificationToken::of(program.vertex_variant->outputControl()));
    uint8_t* const record = allocator.write(
        Pool::VertexStream, RatePatchDrawRecord{.barrier = VDMEncoderGen4::Barrier::word(_hasMultipleNonCoherentL2s)});
    ++common.userDrawToken;
    ++vertexBarrierCount;
    dirty.word |= kRedirtyAfterDriverDraw;
    return record + offsetof(RatePatchDrawRecord, draw);
}

// The software end of tile

bool RenderContext::tryEmitSWEndOfTile() {
    bool split = false;
    tileDispatch.softwareEndOfTile().dispatch(*_record, split, &common.userDrawToken);
    dirty.word |= RenderDirty::kAfterTileProgram;
    return !split;
}

bool RenderContext::emitSWEndOfTileIfNeeded(RenderContext* mergedInto) {
    bool written = tryEmitSWEndOfTile();
    // A follower's stream runs in the head's command, which a split of its own would leave behind.
    if (!written && maySplit() && !mergedInto) {
        written = retryInFreshCommand([&] {
            finalizeVisibilityClear();
            return tryEmitSWEndOfTile() ? Retried::Held : Retried::Lost;
        });
    }
    if (!written) (mergedInto ? mergedInto : this)->failCommand();
    return written;
}

}  // namespace ZVK

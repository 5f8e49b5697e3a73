// Tile dispatches inside a render pass, and the warp of their regions through a rate map.
#include <cmath>
#include <utility>

#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_driver_draw_records.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_rate_map.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uint64_t kThreadgroupMemoryFlag = 0x80000000;

// A warped right or bottom edge: rounded up, but an edge in the middle of a pixel stays in that pixel.
uint64_t roundEnd(float edge) {
    const float floor = std::floor(edge);
    return saturatedToU32(edge - floor == 0.5f ? floor : std::ceil(edge));
}

uint64_t roundStart(float edge) { return saturatedToU32(std::floor(edge)); }

}  // namespace

template <class Dispatch, class Reopen>
bool RenderContext::runTileDispatch(Dispatch&& dispatch, Reopen&& reopen) {
    _drawsEmitted = true;
    workEncoded = true;
    bool failed = false;
    common.barriers.deferredUnion.after |= InternalStage::kTile;
    common.barriers.deferredUnion.before |= InternalStage::kTile;
    dispatch(failed);
    // A lost command that a fresh one begun past the lost commands' data may replace, as a draw's does. Else a full
    // list, or a full scissor array, splits even a pass that may not split otherwise, as a draw's room check does: the
    // open command could not hold the dispatch, and failing it would lose the work that it does hold.
    if (failed) {
        // Refused by the list of a command that a split has just opened for it, or for the bytes that waited for it, as
        // a draw's room check may be: a split would open one more that refuses it too.
        noteListRefusalOfFirstWork();
        // What the dispatch needs before it in the new command comes first.
        const auto retry = [&] {
            failed = !reopen();
            if (!failed) dispatch(failed);
            // The fresh command's list refused its first work as any fresh command's would: a command begun past the
            // ended command's data that refuses it too replaces one lost so, and shows that fresh commands are lost.
            if (failed) noteListRefusalOfFirstWork();
            return failed ? Retried::Refused : Retried::Held;
        };
        failed = !retryRefusedWork(retry, [&] { return isRoomWorthARestart() || overrunsScissorRecords(1); });
    }
    // Of the command that holds the dispatch, for the tile program that it runs: the one bound last, though a pipeline
    // that draws may be bound in its place since.
    const TileProgramVariant* const tile = tileDispatch.variant();
    if (tile && common.writesCompressedTextures && tile->figures().hasTextureStores)
        _record->fragment.common.writesCompressedTextures = 1;
    if (failed) {
        failCommand();
    } else {
        noteWorkTaken();
    }
    telemetryUsage.set(TelemetryFeature::TileDispatch);
    dirty.word |= RenderDirty::kAfterTileProgram;
    return !failed;
}

bool RenderContext::dispatchThreadsImpl(NVXSize threads, std::span<const NVXRegion> regions,
                                        std::optional<uint32_t> index) {
    // What a setter could not place goes first into the command that holds the dispatch.
    if (!placeAnyPendingBlocks()) [[unlikely]]
        return false;
    return runTileDispatch(
        [&](bool& failed) {
            tileDispatch.dispatchThreads(threads, failed, &common.userDrawToken, *_record, regions, index);
        },
        [] { return true; });
}

bool RenderContext::dispatchWarpedThreads(NVXSize threads, const NVXRegion& region, std::optional<uint32_t> index) {
    const WarpFunction* const map = clipRects.rateMap();
    if (!map || _framebuffer.rateMapLayerCount() == 0) return dispatchThreadsImpl(threads, {&region, 1}, index);
    if (!placeAnyPendingBlocks()) [[unlikely]]
        return false;

    const std::vector<NVXRegion> regions = warpedRegions(region, index);
    uint8_t* record = reserveTileDispatchPatchRecord();
    if (!record && isRoomWorthARestart())
        retryInFreshCommand(
            [&] { return (record = reserveTileDispatchPatchRecord()) ? Retried::Held : Retried::Lost; });
    if (!record) {
        failCommand();
        return false;
    }
    TileDispatchIndirectTable table;
    runTileDispatch(
        [&](bool& failed) {
            table = tileDispatch.dispatchThreadsWithIndirectParameters(threads, failed, &common.userDrawToken, *_record,
                                                                       regions, index);
        },
        // The new command's patch draw, and the record in it.
        [&] { return (record = reserveTileDispatchPatchRecord()) != nullptr; });
    if (isCommandFailed() || !record) return false;
    storeUnaligned(record, TileDispatchPatchRecord{
                               .layerCount = index ? 1 : map->layerCount,
                               .table = table.gpuAddress,
                               .threadsWidth = low32(threads.width),
                               .threadsHeight = low32(threads.height),
                               .tileWidth = tileWidth(),
                               .tileHeight = tileHeight(),
                               .x = low32(region.origin.x),
                               .y = low32(region.origin.y),
                               .width = low32(region.size.width),
                               .height = low32(region.size.height),
                               .renderTargetIndex = index.value_or(TileDispatchPatchRecord::kNoRenderTargetIndex)});
    notePatchRecord();
    return true;
}

// The regions in physical pixels: one for each layer when the dispatch runs for all of them.
std::vector<NVXRegion> RenderContext::warpedRegions(const NVXRegion& region, std::optional<uint32_t> index) const {
    const WarpFunction& map = *clipRects.rateMap();
    const float x0 = static_cast<float>(region.origin.x), y0 = static_cast<float>(region.origin.y);
    const float x1 = static_cast<float>(region.origin.x + region.size.width);
    const float y1 = static_cast<float>(region.origin.y + region.size.height);
    // A mutable map's rates may change until the command runs, and the GPU warps the regions from the patch record;
    // as for scissors, its corners are taken unmapped, which leaves the dispatch room for every tile they may cover.
    const auto physical = [&](NVXCoordinate2D screen, uint32_t layer) {
        return map.isMutable ? screen : map.physicalCoordinate(screen, layer);
    };
    const auto warp = [&](uint32_t layer) {
        const NVXCoordinate2D start = physical({x0, y0}, layer);
        const NVXCoordinate2D end = physical({x1, y1}, layer);
        const uint64_t x = roundStart(start.x), y = roundStart(start.y);
        return NVXRegion{{x, y, 0}, {roundEnd(end.x) - x, roundEnd(end.y) - y, 0}};
    };

    std::vector<NVXRegion> regions;
    if (!index && map.layerCount >= 2) {
        for (uint32_t layer = 0; layer < map.layerCount; ++layer) regions.push_back(warp(map.clampLayer(layer)));
    } else {
        regions.push_back(warp(map.clampLayer(index.value_or(0))));
    }
    return regions;
}

uint8_t* RenderContext::reserveTileDispatchPatchRecord() {
    DataBufferAllocator& allocator = common.allocator;
    constexpr uint64_t kRecordBytes = sizeof(TileDispatchPatchRecord);
    if (_ratePatches.draw && allocator.bytesLeft(Pool::RatePatches) >= kRecordBytes)
        return allocator.take(Pool::RatePatches, kRecordBytes).cpuAddress;

    // The records of one patch draw lie in one block: a new block needs a new draw.
    if (!allocator.reserve(Pool::RatePatches, kRecordBytes) || !openRatePatchDraw()) return nullptr;
    return allocator.take(Pool::RatePatches, kRecordBytes).cpuAddress;
}

bool RenderContext::openRatePatchDraw() {
    DataBufferAllocator& allocator = common.allocator;
    skipEmptyPatchDraw();
    const RenderPipeline& program =
        common.device.driverPipelines().vertexPipeline(DriverVertexFunction::VariableRatePatch);
    listCodeAllocations(program, program.vertex_resource_mask);
    if (!stateLoader.reserveBatchingDrawDataBufferSpace(*program.vertex_variant)) return false;
    _ratePatches.recordCount = 0;
    _ratePatches.linkPosition = allocator.getPointer(Pool::VertexStream);
    _ratePatches.draw = emitVRRPatchDraw(program, allocator.getGPUAddress(Pool::RatePatches));
    // A draw that was never written is not jumped over either.
    if (!_ratePatches.draw) {
        _ratePatches = {};
        return false;
    }
    _ratePatches.afterAddress = allocator.getGPUAddress(Pool::VertexStream);
    return true;
}

void RenderContext::notePatchRecord() {
    if (!_ratePatches.draw) return;
    storeUnaligned(_ratePatches.draw + offsetof(VDMEncoderGen4::DirectDrawRecord, vertexCount),
                   ++_ratePatches.recordCount);
    ++_primitiveCount;
}

void RenderContext::skipEmptyPatchDraw() {
    if (_ratePatches.recordCount == 0 && _ratePatches.linkPosition) {
        storeUnaligned(_ratePatches.linkPosition, VDMEncoderGen4::link(_ratePatches.afterAddress));
        ++skippedDriverDraws;
    }
    _ratePatches = {};
}

bool RenderContext::setThreadgroupMemoryLength(uint64_t, uint64_t offset, uint64_t index) {
    if (index >= tileDispatch.driver.threadgroupOffsets.size() || index >= fragmentDriver.threadgroupOffsets.size())
        return false;
    const auto word = static_cast<uint32_t>(offset + kThreadgroupMemoryFlag);
    tileDispatch.driver.threadgroupOffsets[index] = word;
    // Tile dispatches gather their arguments each time; a fragment program only when its arguments are stale, and no
    // argument group tracks these words.
    if (std::exchange(fragmentDriver.threadgroupOffsets[index], word) != word)
        dirty.word |= RenderDirty::kFragmentArgumentGroups;
    return true;
}

}  // namespace ZVK

// Sparse mapping requests: each level and slice of a request becomes a record of inputs, which joins a batch or, for
// textures mapped from explicit heap ranges, is dispatched on its own.
#include <algorithm>

#include <nuvra/buffer.h>
#include <nuvra/heap.h>

#include "device/core/zvka_device.h"
#include "encoders/blit/zvka_blit_resources.h"
#include "encoders/blit/zvka_blit_sparse_context.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_fast_clear_arguments.h"
#include "kervo/heap.h"
#include "programs/zvka_blit_compute_variant.h"
#include "programs/zvka_driver_programs.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_compression_metadata.h"
#include "support/zvks_bytes.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {

namespace {

using Type = BlitDispatchContextGen2::eZVKSparseTextureDispatchType;
using Mode = NVXSparseMappingMode;

// What the indirect mapping program reads at the buffer's offset: the region in tiles, then the level and the slice.
struct IndirectMappingArguments {
    uint32_t x, y, z, width, height, depth, level, slice;
};
static_assert(sizeof(IndirectMappingArguments) == 32);

constexpr uint32_t kThreadgroupEdge = 32;
constexpr uint64_t kRecordRoom = sizeof(ZVKSparseTextureConstInputs) + 7;
constexpr uint32_t kOverlapThreadgroupBytes = 4096;
constexpr uint32_t kMetadataCopyProgram = 0x802;

// A mode that is not a map is taken as an unmap in every form: a placement map in any other mode has no heap range,
// and would point the tiles at address 0.
Mode mappingModeOf(Mode mode) { return mode == Mode::Map ? Mode::Map : Mode::Unmap; }

Type typeOf(const BlitDispatchContextGen2::SparseTextureRequest& request) {
    if (request.destination) return Type::Move;
    if (request.countersBuffer || request.resetCounters) return Type::Counters;
    return mappingModeOf(request.mode) == Mode::Map ? Type::Map : Type::Unmap;
}

const Texture& coreOf(const NVXTexture& texture) { return ZVKTexture::implOf(texture); }

// The sparse programs write entries at the texture's address, which only a page-table texture holds them at: any other
// texture's memory, a residency-map texture's texels included, would be taken for a table.
bool hasPageTable(const Texture& texture) { return texture.sparseTier == SparseTier::PageTable; }

// Maps and unmaps without a heap range take pages from the texture's sparse heap and give them back to it, through the
// heap's page queue. A texture placed from explicit heap ranges has no such heap, and one whose heap has gone has
// none left: the program would work on a queue at address 0.
bool hasPageQueue(const Texture& texture) { return texture.sparseHeap.lock() != nullptr; }

bool isThreeDimensional(const Texture& texture) { return texture.textureType == NVXTextureType::Type3D; }

// A view shows its memory's levels from `firstLevel` on, and the page table is the memory's: the level that a caller
// names through the view is this level of the memory, and one that the view does not show is none. Every level past
// this point counts from the memory's level 0.
std::optional<uint32_t> memoryLevelOf(const Texture& texture, uint64_t level) {
    if (level >= texture.levelCount) return std::nullopt;
    return texture.firstLevel + static_cast<uint32_t>(level);
}

uint32_t depthAtLevel(const Texture& texture, uint32_t level) { return Texture::sizeAtLevel(texture.depth, level); }

// Tile and pixel coordinates past 32 bits lie past every level. Kept at the largest value that 32 bits hold they are
// clipped as such, where their low bits would name a tile or pixel near the level's start.
uint32_t clamped32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

uint32_t pixelsOf(uint64_t tiles, uint32_t tileEdge) {
    return tileEdge != 0 && tiles > UINT32_MAX / tileEdge ? UINT32_MAX : clamped32(tiles * tileEdge);
}

// The slices that a level's entries are kept for: its depth planes for a volume, else the texture's slices.
uint32_t layersAtLevel(const Texture& texture, uint32_t level) {
    return isThreeDimensional(texture) ? depthAtLevel(texture, level) : texture.getNumSlices();
}

// Traces the end of a request on every way out.
struct TracedRequest {
    explicit TracedRequest(const ContextCommon& context) : context(context) {
        traceBlitEvent(BlitTraceEvent::BlitStart, context);
    }
    ~TracedRequest() { traceBlitEvent(BlitTraceEvent::BlitEnd, context); }
    const ContextCommon& context;
};

// A copy within one level of one texture must not overwrite entries that it has still to read: 1 when the
// destination starts inside the source, 2 when it ends inside it. A view of later slices holds its memory's table from
// its first slice on, so the two sides are compared where their entries lie: the level's first entries, then the
// region's.
uint8_t overlapOrderOf(const ZVKSparseTextureConstInputs& source, const ZVKSparseTextureConstInputs& destination) {
    const uint64_t destinationTable = source.secondAddress;
    if (source.pageTable + pageTableEntryOffset(source.baseIndex) !=
        destinationTable + pageTableEntryOffset(destination.baseIndex)) {
        return 0;
    }
    const auto entryAt = [](uint64_t table, const ZVKSparseTextureConstInputs& record, uint16_t x, uint16_t y) {
        return table + 4 * uint64_t{get_pte_offset(record, x, y, 0)};
    };
    const auto width = static_cast<uint16_t>(source.width), height = static_cast<uint16_t>(source.height);
    const uint64_t s0 = entryAt(source.pageTable, source, 0, 0), d0 = entryAt(destinationTable, destination, 0, 0);
    const uint64_t s1 = entryAt(source.pageTable, source, width, height);
    if (s0 <= d0 && d0 < s1) return 1;
    const uint64_t d1 = entryAt(destinationTable, destination, width, height);
    return s0 < d1 && d1 <= s1 ? 2 : 0;
}

}  // namespace

std::optional<BlitDispatchContextGen2::PlacementPages> BlitDispatchContextGen2::placementPageAddress(
    const NVXHeap* heap, const NVXTexture& texture, uint64_t tileOffset) {
    if (!heap || heap->type() != NVXHeapType::Placement) return std::nullopt;
    const KervoNuvraBareResource* const backing = static_cast<const KervoNuvraHeap&>(*heap).resource();
    const uint64_t pageSize = coreOf(texture).sparsePageSize;
    // Checked in tiles, where an offset far past the heap cannot wrap round into it.
    if (!backing || pageSize == 0 || tileOffset >= heap->size() / pageSize) return std::nullopt;
    return PlacementPages{backing->gpuAddress() + tileOffset * pageSize, backing->gpuAddress() + heap->size()};
}

void BlitDispatchContextGen2::sparseTexture(const SparseTextureRequest& request) {
    _requestLostBatchStorage = false;
    const Texture& texture = coreOf(request.texture);
    if (!hasPageTable(texture) || (request.destination && !hasPageTable(coreOf(*request.destination)))) return;

    const Type type = typeOf(request);
    if (!request.placement && (type == Type::Map || type == Type::Unmap) && !hasPageQueue(texture)) return;
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(texture);
    const uint32_t apiTail = texture.firstMipInTail(true);
    const uint32_t hardwareTail = geometry.hardwareTailLevel();
    // The levels that the memory shows; its layout and page table hold the whole chain.
    const uint32_t levels = texture.mipmapLevelCount;
    const std::optional<uint32_t> shown = memoryLevelOf(texture, request.level);
    // Level A stands for the whole tail.
    if (!shown || *shown > apiTail || *shown >= levels) return;
    const uint32_t level = *shown;
    const bool threeD = isThreeDimensional(texture);
    // Entries past the slices that the table holds belong to other memory, and a level that the destination lacks
    // has no tiles to take the mappings: such requests are dropped as a bad level is.
    const Texture* const target = request.destination ? &coreOf(*request.destination) : nullptr;
    if (!threeD && request.slice >= texture.getNumSlices()) return;
    std::optional<uint32_t> targetLevel;
    if (target) {
        targetLevel = memoryLevelOf(*target, request.destinationLevel);
        if (!targetLevel || *targetLevel >= target->mipmapLevelCount) return;
    }

    uint64_t heapAddress = request.heapAddress;
    const uint64_t pageSize = texture.sparsePageSize;
    const auto encodeLevel = [&](uint32_t at, bool wholeLevel) {
        const bool isAPITail = at == apiTail || wholeLevel;
        // A whole level goes to the destination memory's level of the same number, whatever levels either side's
        // view shows: the tail goes onto the tail.
        const uint64_t destinationLevel = !target ? 0 : wholeLevel ? at : *targetLevel;
        if (target && destinationLevel >= target->mipmapLevelCount) return;
        // The counters that the caller has room for are those of the level asked for; a whole level after it only
        // has its counters reset, when that is asked for.
        if (wholeLevel && type == Type::Counters && !request.resetCounters) return;
        const auto one = [&](uint64_t slice, uint64_t destinationSlice, uint32_t index) {
            if (target && destinationSlice >= layersAtLevel(*target, static_cast<uint32_t>(destinationLevel))) return;
            const SubRequest sub{request,
                                 type,
                                 at,
                                 static_cast<uint32_t>(slice),
                                 static_cast<uint32_t>(destinationLevel),
                                 static_cast<uint32_t>(destinationSlice),
                                 index,
                                 wholeLevel,
                                 heapAddress,
                                 request.region};
            heapAddress += pageSize * sparseTextureImpl(sub);
        };
        if (!threeD) return one(request.slice, request.destinationSlice, 0);
        // The depth range is cut to the planes that the level has.
        const uint64_t planes = depthAtLevel(texture, at);
        const uint64_t first = isAPITail ? 0 : std::min<uint64_t>(request.region.origin.z, planes);
        const uint64_t count = isAPITail ? planes : std::min<uint64_t>(request.region.size.depth, planes - first);
        for (uint32_t index = 0; index < count; ++index) {
            const uint64_t destinationPlane = request.destinationOrigin.z + index;
            if (destinationPlane < index) break;  // past every plane there is
            one(first + index, destinationPlane, index);
        }
    };

    if (request.placement && level == apiTail && type != Type::Move) {
        // Levels stored lossy are halved, so the packed tail may begin before the API's tail; the run then starts at
        // the packed tail.
        const uint32_t runFrom = std::min(apiTail, hardwareTail);
        const uint32_t depth = threeD ? depthAtLevel(texture, runFrom) : 1;
        // Each depth slice takes the heap's tiles after those of the slices before it.
        uint64_t mapped = 0;
        for (uint32_t index = 0; index < depth; ++index) {
            mapped += mapTail(request, geometry, runFrom, threeD ? index : static_cast<uint32_t>(request.slice), index,
                              mapped);
        }
        return;
    }
    encodeLevel(level, false);
    // The levels after A that have pages of their own go whole with it, up to the packed tail's, or up to the last
    // level the texture shows where the tail lies beyond that.
    if (!request.placement && level == apiTail) {
        for (uint32_t whole = apiTail + 1; whole <= std::min(hardwareTail, levels - 1); ++whole) {
            encodeLevel(whole, true);
        }
    }
}

// A placement request for the tail maps a run of tiles that goes on from each level of the tail into the next.
uint64_t BlitDispatchContextGen2::mapTail(const SparseTextureRequest& request, const SparsePageTableGeometry& geometry,
                                          uint32_t fromLevel, uint32_t slice, uint32_t index, uint64_t mappedBefore) {
    const Texture& texture = coreOf(request.texture);
    const uint64_t pageSize = texture.sparsePageSize;
    const uint32_t hardwareTail = geometry.hardwareTailLevel();
    const uint64_t runStart = request.region.origin.x, runEnd = runStart + request.region.size.width;
    const bool tallerThanWide = texture.height > texture.width;
    const uint32_t lastLevel = std::min(hardwareTail, texture.mipmapLevelCount - 1);
    // The run's tiles are the tail's pages. Where halved levels begin the packed tail before the API's tail, its
    // pages are asked for at the API's tail level, whose record is the packed tail's: asked for at the packed level
    // itself, the run would be cut to that level's own tiles.
    const uint32_t apiTail = texture.firstMipInTail(true);

    // A volume's smaller levels have fewer depth planes: the run of a plane ends at the first level without it, whose
    // entries for that plane are no tiles of the texture.
    const auto hasPlane = [&](uint32_t level) {
        return !isThreeDimensional(texture) || slice < depthAtLevel(texture, level);
    };

    uint64_t levelStart = 0, mapped = 0;
    for (uint32_t level = fromLevel; level <= lastLevel && levelStart < runEnd && hasPlane(level); ++level) {
        const uint64_t bytes = level < hardwareTail ? geometry.levelBytes(level) : geometry.tailSize();
        const uint64_t levelEnd = levelStart + divideRoundingUp(bytes, pageSize);
        const uint64_t first = std::max(runStart, levelStart), end = std::min(runEnd, levelEnd);
        if (first < end) {
            const auto local = static_cast<uint32_t>(first - levelStart);
            const auto count = static_cast<uint32_t>(end - first);
            const NVXRegion region =
                tallerThanWide ? NVXRegion{{0, local, 0}, {1, count, 1}} : NVXRegion{{local, 0, 0}, {count, 1, 1}};
            const SubRequest sub{
                request,
                typeOf(request),
                std::max(level, apiTail),
                slice,
                static_cast<uint32_t>(request.destinationLevel),
                static_cast<uint32_t>(request.destinationSlice),
                index,
                false,
                request.heapAddress == 0 ? 0 : request.heapAddress + pageSize * (mappedBefore + mapped),
                region};
            mapped += sparseTextureImpl(sub);
        }
        levelStart = levelEnd;
    }
    return mapped;
}

void BlitDispatchContextGen2::barrierIfDependent() {
    BlitDependencyTracker& tracker = dependencies();
    if (tracker.reads().count() == 0 && tracker.writes().count() == 0) return;
    barrierOrEndCommand();
    tracker.clear();
}

bool BlitDispatchContextGen2::bindSparseTexturePerSubDispatchResources(const SubRequest& sub, bool* poolGrew) {
    const SparseTextureRequest& request = sub.request;
    ContextCommon& common = context();
    bindComputeResources(request.texture, nullptr, sub.type != Type::Counters);
    if (request.destination) bindComputeResources(*request.destination, nullptr, true);
    if (request.countersBuffer) {
        common.addToAPIList(request.countersBuffer);
        listBlitResource(request.countersBuffer->kervoResource(), BlitResources::kReadWrite);
    }
    // Whichever command lists the request is the one that holds its work, a fresh one after a restart included: that
    // command ends with the word that orders later work after it.
    _sparseInPass = true;

    DataBufferAllocator& allocator = common.allocator;
    *poolGrew = allocator.bytesLeft(Pool::SparseInputs) < kRecordRoom;
    const bool roomy = allocator.reserve(Pool::SparseInputs, kRecordRoom) &&
                       (!request.destination || reserveBesideBatch(Pool::ShaderData, kRecordRoom));
    // A fresh command lists the records' buffer only once the request takes from it: it costs an entry as what the
    // request names does.
    if (const KervoNuvraPooledResource* records = allocator.resourceOf(Pool::SparseInputs)) nameBlitResource(*records);
    return roomy && !common.isResourceListFull();
}

BlitDispatchContextGen2::Placed BlitDispatchContextGen2::placeRecord(Pool pool,
                                                                     const ZVKSparseTextureConstInputs& record) {
    const BufferView view = allocateBesideBatch(pool, sizeof record, 8);
    if (!view.cpuAddress) return {};
    storeUnaligned(view.cpuAddress, record);
    return {view.gpuAddress, view.cpuAddress};
}

namespace {

void fillRequestBytes(ZVKSparseTextureConstInputs& record, const Texture& texture, Mode mode, bool resetCounters) {
    const uint32_t elementBytes = texture.elementBytes();
    record.isMap = mappingModeOf(mode) == Mode::Map;
    record.resetCounters = resetCounters;
    record.threadsPerElement = static_cast<uint8_t>(std::max(64 / elementBytes, 16 / texture.sampleCount));
}

}  // namespace

ZVKSparseTextureConstInputs BlitDispatchContextGen2::destinationRecordOf(const SubRequest& sub, bool clip) const {
    const SparseTextureRequest& request = sub.request;
    const Texture& destination = coreOf(*request.destination);
    ZVKSparseTextureConstInputs record{};
    zvkCalcSparseInputs(
        sparseInputsRequest(destination, sub.destinationSlice, sub.destinationLevel,
                            clamped32(request.destinationOrigin.x), clamped32(request.destinationOrigin.y),
                            clamped32(sub.region.size.width), clamped32(sub.region.size.height), clip),
        record);
    fillRequestBytes(record, destination, request.mode, request.resetCounters);
    return record;
}

// The program writes one 32-bit counter per tile of the record's region, at the offset of its depth plane.
bool BlitDispatchContextGen2::countersFit(const SubRequest& sub, const ZVKSparseTextureConstInputs& record) {
    const NVXBuffer* const buffer = sub.request.countersBuffer;
    if (!buffer || sub.wholeLevel) return true;
    const uint64_t bytes = uint64_t{record.width} * record.height * 4;
    const uint64_t length = buffer->length(), offset = sub.request.countersBufferOffset;
    if (bytes == 0) return true;
    // Counted in planes, so that no offset wraps round into the buffer.
    return offset <= length && sub.index < (length - offset) / bytes;
}

// Taken at the first record that a request encodes: only a request that has something to map can lose it, and a
// command buffer that renders nothing loses nothing that it wants. The rest of a request that lost it goes with it.
// Placement requests are never batched, and go on without it.
bool BlitDispatchContextGen2::holdsBatchStorage(const SubRequest& sub) {
    if (_requestLostBatchStorage) return false;
    if (ensureBatchStorage() || sub.request.placement) return true;
    _requestLostBatchStorage = true;
    if (context().commandBuffer.skipRender()) return false;
    if (sub.type == Type::Counters) {
        reportFailure(ZVK_HERE, "no memory to batch sparse mappings; the access-counter request is left out");
    } else {
        reportFailure(ZVK_HERE, "no memory to batch sparse mappings; the mapping is left out");
    }
    return false;
}

uint32_t BlitDispatchContextGen2::sparseTextureImpl(const SubRequest& sub) {
    const TracedRequest traced(context());
    const SparseTextureRequest& request = sub.request;
    const Texture& texture = coreOf(request.texture);

    ZVKSparseTextureConstInputs record{};
    zvkCalcSparseInputs(sparseInputsRequest(texture, sub.slice, sub.level, clamped32(sub.region.origin.x),
                                            clamped32(sub.region.origin.y), clamped32(sub.region.size.width),
                                            clamped32(sub.region.size.height), !request.placement),
                        record);
    fillRequestBytes(record, texture, request.mode, request.resetCounters);
    record.pageTable = texture.gpuAddress;
    record.wholeLevel = sub.wholeLevel;
    // Entries past the heap would point at memory that other resources may hold. The tiles still count, so that the
    // rest of the request starts past the heap's end too and is dropped with it.
    if (request.placement && sub.type == Type::Map) {
        const uint64_t bytes = uint64_t{record.width} * record.height * texture.sparsePageSize;
        if (sub.heapAddress > request.heapEnd || bytes > request.heapEnd - sub.heapAddress) {
            return record.width * record.height;
        }
    }

    if (sub.type == Type::Counters && !countersFit(sub, record)) {
        reportFailure(ZVK_HERE,
                      "texture access counters would be written past the end of their buffer; the read "
                      "is left out");
        return 0;
    }

    if (!holdsBatchStorage(sub)) return 0;
    barrierIfDependent();
    beginComputePassIfNeeded(false);
    bool poolGrew = false;
    beginBlitNaming();
    const bool canList = bindSparseTexturePerSubDispatchResources(sub, &poolGrew);
    const BufferView slot = context().allocator.allocate(Pool::SparseInputs, sizeof record, 8);
    const Placed placed{slot.gpuAddress, slot.cpuAddress};

    if (request.placement) return dispatchPlacement(sub, record, placed, canList);

    ZVKSparseTextureConstInputs destination{};
    switch (sub.type) {
        case Type::Counters:
            // Written at the level's own index, a whole level's counters would land on those of the level asked for.
            record.secondAddress = request.countersBuffer && !sub.wholeLevel
                                       ? request.countersBuffer->gpuAddress() + request.countersBufferOffset +
                                             uint64_t{sub.index} * record.width * record.height * 4
                                       : 0;
            break;
        case Type::Map:
        case Type::Unmap:
            if (const Ref<SparseTextureHeap> heap = texture.sparseHeap.lock()) {
                record.secondAddress = heap->sparsePageQueueAddress();
            }
            break;
        case Type::Move:
            record.isMove = 1;
            record.secondAddress = coreOf(*request.destination).gpuAddress;
            destination = destinationRecordOf(sub, true);
            break;
        case Type::None: return 0;
    }
    const Coalesced coalesced =
        coalesceOrRestart(sub, record, placed, sub.type == Type::Move ? &destination : nullptr, canList, poolGrew);
    if (sub.type == Type::Move && coalesced != Coalesced::Dropped) {
        if (coalesced == Coalesced::Conflicts) dispatchCoalescedSparseTextureShaderBatch();
        copyMoveMetadata(sub);
    }
    return 0;
}

bool BlitDispatchContextGen2::tryCoalesce(ZVKSparseTextureConstInputs& record, uint64_t recordAddress, Type type,
                                          const ZVKSparseTextureConstInputs* destination, bool* conflict) {
    switch (type) {
        case Type::Counters: return tryCoalesceSparseTextureGetCounter(record, recordAddress);
        case Type::Map:
        case Type::Unmap: return tryCoalesceSparseTextureMapUnmap(record, recordAddress, type);
        case Type::Move: return tryCoalesceSparseTextureMoveMap(record, recordAddress, *destination, conflict);
        case Type::None: break;
    }
    return false;
}

BlitDispatchContextGen2::Coalesced BlitDispatchContextGen2::coalesceOrRestart(const SubRequest& sub,
                                                                              ZVKSparseTextureConstInputs& record,
                                                                              Placed placed,
                                                                              ZVKSparseTextureConstInputs* destination,
                                                                              bool canList, bool poolGrew) {
    DataBufferAllocator& allocator = context().allocator;
    bool conflict = false;
    const auto join = [&](Placed at) {
        if (destination) {
            const Placed target = placeRecord(Pool::ShaderData, *destination);
            if (!target.cpuAddress) return false;
            record.destinationRecord = target.gpuAddress;
        }
        if (!tryCoalesce(record, at.gpuAddress, sub.type, destination, &conflict)) return false;
        storeUnaligned(at.cpuAddress, record);
        return true;
    };

    const auto joined = [&] { return conflict ? Coalesced::Conflicts : Coalesced::Joined; };
    if (placed.cpuAddress && canList && isBatchOpen() && (!poolGrew || _batchCount == 0) && join(placed)) {
        return joined();
    }
    dispatchCoalescedSparseTextureShaderBatch();
    const bool pageTablesUpdated = _pageTablesUpdated;
    if (placed.cpuAddress && canList && startSparseTextureCoalescedDispatch(sub.type) &&
        !context().isResourceListFull() && join(placed)) {
        return joined();
    }
    // The batch that could not start here maps nothing in this command, which ends saying only what it changed.
    _pageTablesUpdated = pageTablesUpdated;
    // The kernel's list is full, or a pool could not grow: the request goes into a fresh command.
    bool listed = false;
    const auto relist = [&] {
        bool grew = false;
        listed = bindSparseTexturePerSubDispatchResources(sub, &grew);
        return listed;
    };
    FreshCommandRetry retry(*this, relist, ListedAlready{});
    if (!retry.moveUnlessKnownLost()) return Coalesced::Dropped;
    const bool started = startSparseTextureCoalescedDispatch(sub.type);
    const BufferView fresh = allocator.allocate(Pool::SparseInputs, sizeof record, 8);
    if (!listed || !started || !fresh.cpuAddress || !join({fresh.gpuAddress, fresh.cpuAddress})) {
        giveUpOpenCommand();
        return Coalesced::Dropped;
    }
    return conflict ? Coalesced::Conflicts : Coalesced::Joined;
}

// Placement requests write their entries from the record alone, so they are never batched.
uint32_t BlitDispatchContextGen2::dispatchPlacement(const SubRequest& sub, ZVKSparseTextureConstInputs& record,
                                                    Placed placed, bool canList) {
    const SparseTextureRequest& request = sub.request;
    const Texture& texture = coreOf(request.texture);
    dispatchCoalescedSparseTextureShaderBatch();

    uint32_t mapped = 0;
    ZVKSparseTextureConstInputs destination{};
    switch (sub.type) {
        case Type::Map:
            record.placementPages = texture.sparsePageSize >> 14;
            record.placementEntry = placementPageEntry(sub.heapAddress);
            mapped = record.width * record.height;
            break;
        case Type::Unmap: break;
        case Type::Move: {
            record.isAPITailLevel = sub.level == texture.firstMipInTail(true);
            record.isMove = 1;
            record.secondAddress = coreOf(*request.destination).gpuAddress;
            destination = destinationRecordOf(sub, false);
            record.overlapOrder = overlapOrderOf(record, destination);
            break;
        }
        case Type::Counters:
        case Type::None: return 0;
    }
    const BlitComputeProgramVariant& variant = context().device.driverPrograms().findOrCreateBlitProgramVariant(
        BlitSparseProgramKey(toUnderlying(SparseProgram::Placement)));
    const bool dispatches = record.width != 0 && record.height != 0;
    BlitComputeDriverTable driver{};
    // A copy onto its own entries reads them all into the group's memory before it writes any. That order holds only
    // within one group, so such a copy runs as a single group of 32 x 32 threads.
    const bool overlaps = record.overlapOrder != 0;
    driver.threadgroupSize = overlaps ? std::array<uint32_t, 3>{kThreadgroupEdge, kThreadgroupEdge, 1}
                                      : std::array<uint32_t, 3>{std::min(record.width, kThreadgroupEdge),
                                                                std::min(record.height, kThreadgroupEdge), 1};
    const uint32_t threads = driver.threadgroupSize[0] * driver.threadgroupSize[1];

    // A fresh command lists the textures and the program again, and takes the records anew.
    bool fresh = false;
    const auto relist = [&] {
        bool grew = false;
        const bool listed = bindSparseTexturePerSubDispatchResources(sub, &grew);
        if (dispatches) prepareVariant(variant, threads);
        fresh = true;
        return listed;
    };
    FreshCommandRetry retry(*this, relist, ListedAlready{});
    if (!canList && !retry.moveUnlessKnownLost()) return mapped;
    if (dispatches) prepareVariant(variant, threads);
    const bool written = retry.run([&] {
        if (fresh || !placed.cpuAddress) placed = placeRecord(Pool::SparseInputs, record);
        if (!placed.cpuAddress) return false;
        if (sub.type == Type::Move) {
            const Placed target = placeRecord(Pool::ShaderData, destination);
            if (!target.cpuAddress) return false;
            record.destinationRecord = target.gpuAddress;
        }
        storeUnaligned(placed.cpuAddress, record);
        return !dispatches || reserveSparseDispatches(variant, 1, true);
    });
    // Set in the command that holds the record, which a restart has ended the earlier one before.
    _pageTablesUpdated = true;
    // An empty region has no threads to run.
    if (!written || !dispatches) return mapped;

    driver.gridSize = overlaps ? std::array<uint32_t, 3>{kThreadgroupEdge, kThreadgroupEdge, 1}
                               : std::array<uint32_t, 3>{record.width, record.height, 1};
    BlitComputeArgumentTable arguments{};
    arguments.buffers[0] = placed.gpuAddress;
    const uint32_t extraBytes = variant.localMemoryWords() * 4 + (overlaps ? kOverlapThreadgroupBytes : 0);
    if (!emitSparseDispatch(variant, arguments, driver, extraBytes)) giveUpOpenCommand();
    return mapped;
}

namespace {

// The words that the metadata copy reads, in macroblocks.
struct MetadataCopyArguments {
    uint32_t sourceWidth, sourceHeight;
    uint32_t destinationWidth, destinationHeight;
    uint32_t sourceX, sourceY;
    uint32_t destinationX, destinationY;
    uint8_t sourceHasWideSurfaceTiles;
    std::array<uint8_t, 3> padding;
};
static_assert(sizeof(MetadataCopyArguments) == 36);

// The compression headers of one slice of a level: a volume's requests come one depth slice at a time.
uint64_t headersOf(const Texture& texture, uint32_t slice, uint32_t level) {
    const Texture& headers = texture.compressionMetadata->metadataPlanes[0];
    return isThreeDimensional(texture) ? headers.getGPUVirtualAddress(0, level, slice)
                                       : headers.getGPUVirtualAddress(slice, level, 0);
}

// Of the memory's level, where `levelHasMetadata` takes one that a view shows.
bool hasHeadersAt(const Texture& texture, uint32_t level) {
    return texture.compressionMetadata && level < texture.compressedLevelCount();
}

uint32_t macroblocksAcross(uint32_t size, uint32_t level, uint32_t macroblock) {
    return divideRoundingUp(Texture::sizeAtLevel(size, level), macroblock);
}

// A move's record of a level at or past the API's tail, or in the packed tail, takes the whole level from its first
// tile, whatever region and origin the request names: so do the level's headers.
bool movesWholeLevel(const Texture& texture, uint32_t level) {
    return level >= SparsePageTableGeometry::of(texture).firstWholeLevel(texture.firstMipInTail(true));
}

}  // namespace

// Moved pages keep their compression headers only if the headers move with them.
void BlitDispatchContextGen2::copyMoveMetadata(const SubRequest& sub) {
    const SparseTextureRequest& request = sub.request;
    const Texture& source = coreOf(request.texture);
    const Texture& destination = coreOf(*request.destination);
    // A level in the packed tail moves the tail's pages, and with them every level that they hold: from the tail's
    // first level, which a lossy texture's halved levels may put before the level asked for.
    const uint32_t tail = SparsePageTableGeometry::of(destination).hardwareTailLevel();
    const bool inTail = sub.level >= tail;
    const uint32_t firstMoved = inTail ? tail : sub.level;
    const uint32_t lastLevel = inTail ? source.mipmapLevelCount : sub.level + 1;
    if (sub.destinationLevel < sub.level - firstMoved) return;
    const uint32_t firstTarget = sub.destinationLevel - (sub.level - firstMoved);

    const BlitComputeProgramVariant* variant = nullptr;
    for (uint32_t level = firstMoved; level < lastLevel; ++level) {
        // The headers go to the level that the pages go to.
        const uint32_t target = firstTarget + (level - firstMoved);
        if (!hasHeadersAt(destination, target) || !hasHeadersAt(source, level)) continue;
        // Smaller levels of a volume may not reach the depth slice.
        if (isThreeDimensional(source) &&
            (sub.slice >= depthAtLevel(source, level) || sub.destinationSlice >= depthAtLevel(destination, target)))
            continue;
        ContextCommon& common = context();
        if (!variant) {
            variant = &common.device.driverPrograms().findOrCreateBlitProgramVariant(
                BlitFastClearProgramKey(kMetadataCopyProgram));
        }
        prepareVariant(*variant, kThreadgroupEdge);

        const uint32_t tileWidth = destination.sparseTileWidth, tileHeight = destination.sparseTileHeight;
        const BlockDimensions macroblock = destination.getMacroblockDimensions();
        const uint32_t mw = std::max(macroblock.width, 1u), mh = std::max(macroblock.height, 1u);
        const bool wholeSource = movesWholeLevel(source, level);
        const NVXRegion& region = sub.region;
        const NVXOrigin to = movesWholeLevel(destination, target) ? NVXOrigin{} : request.destinationOrigin;
        const uint32_t x0 = wholeSource ? 0 : pixelsOf(region.origin.x, tileWidth);
        const uint32_t y0 = wholeSource ? 0 : pixelsOf(region.origin.y, tileHeight);
        const uint32_t x1 = wholeSource ? source.levelWidth(level)
                                        : pixelsOf(saturatingAdd(region.origin.x, region.size.width), tileWidth);
        const uint32_t y1 = wholeSource ? source.levelHeight(level)
                                        : pixelsOf(saturatingAdd(region.origin.y, region.size.height), tileHeight);
        const uint32_t dx0 = pixelsOf(to.x, tileWidth), dy0 = pixelsOf(to.y, tileHeight);

        const MetadataCopyArguments words{
            .sourceWidth = macroblocksAcross(source.width, level, mw),
            .sourceHeight = macroblocksAcross(source.height, level, mh),
            .destinationWidth = macroblocksAcross(destination.width, target, mw),
            .destinationHeight = macroblocksAcross(destination.height, target, mh),
            .sourceX = divideRoundingUp(x0, mw),
            .sourceY = divideRoundingUp(y0, mh),
            .destinationX = divideRoundingUp(dx0, mw),
            .destinationY = divideRoundingUp(dy0, mh),
            .sourceHasWideSurfaceTiles = BlitDispatchParametersGen2_2::hasWideTiles(source),
            .padding = {}};
        // A region that reaches the level's edge takes its last, partial macroblock too.
        const uint32_t endColumn = x1 >= source.levelWidth(level) ? words.sourceWidth : x1 / mw;
        const uint32_t endRow = y1 >= source.levelHeight(level) ? words.sourceHeight : y1 / mh;
        if (endColumn <= words.sourceX || endRow <= words.sourceY) continue;
        const uint32_t wideFactor = (source.sampleCount > 2 ? 2 * mw : mw) == 32 ? 4 : 1;

        // A fresh command lists both textures and the program again, and takes the block anew.
        const auto relist = [&] {
            // The fresh command touches both sparse textures, and ends with the word that says so.
            setupSparseStateForCompute(&destination, &source);
            bindComputeResources(request.texture, nullptr, true);
            bindComputeResources(*request.destination, nullptr, true);
            prepareVariant(*variant, kThreadgroupEdge);
            return !common.isResourceListFull();
        };
        FreshCommandRetry retry(*this, relist);
        if (common.isResourceListFull()) (void)retry.orMove(false);
        // The block and the room for the dispatch are had in one command.
        BufferView block;
        const bool placed = retry.run([&] {
            block = allocateBesideBatch(Pool::ShaderData, sizeof words, 8);
            return block.cpuAddress && reserveSparseDispatches(*variant, 1, false);
        });
        if (!placed) return;
        storeUnaligned(block.cpuAddress, words);
        BlitComputeArgumentTable arguments{};
        arguments.buffers[0] = block.gpuAddress;
        arguments.buffers[1] = headersOf(destination, sub.destinationSlice, target);
        arguments.buffers[2] = headersOf(source, sub.slice, level);
        BlitComputeDriverTable driver{};
        driver.threadgroupSize = {kThreadgroupEdge, 1, 1};
        driver.gridSize = {(endColumn - words.sourceX) * wideFactor, endRow - words.sourceY, 1};
        // The emission reserved for the copy alone; the batch claims again the room that the copy left it.
        if (!emitSparseDispatch(*variant, arguments, driver, 0, SparseDispatch::MetadataCopy) ||
            (isBatchOpen() && !reserveBatchDispatch())) {
            giveUpOpenCommand();
            return;
        }
    }
}

void BlitDispatchContextGen2::sparseTextureIndirect(NVXTexture& object, NVXBuffer& buffer, uint64_t offset,
                                                    NVXSparseMappingMode mode) {
    const TracedRequest traced(context());
    const Texture& texture = coreOf(object);
    if (!hasPageTable(texture) || !hasPageQueue(texture)) return;
    // The whole offset is taken: cut to fewer bits it would name other arguments than the application's.
    if (!holdsRecord<IndirectMappingArguments>(&buffer, offset)) {
        reportFailure(ZVK_HERE,
                      "indirect mapping arguments would be read past the end of their buffer; the mapping "
                      "is left out");
        return;
    }
    // The program reads a level of the view from the buffer and finds it in the memory's geometry, which the block
    // below gives it with no first level: through a view that starts further down it would edit another level.
    if (texture.firstLevel != 0) return;
    // The block has room for one element size, which the program finds every level's pages and the arguments' tiles
    // with. Levels stored lossy hold twice the elements to a page, so on them it would edit other levels' entries, or
    // entries past the table.
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(texture);
    if (geometry.shape().lossyLevels != 0) {
        reportFailure(ZVK_HERE,
                      "an indirect mapping cannot find the pages of a texture whose levels are stored lossy; the "
                      "mapping is left out");
        return;
    }
    ContextCommon& common = context();
    barrierIfDependent();
    beginComputePassIfNeeded(true);

    constexpr uint32_t kThreads = 512;
    const BlitComputeProgramVariant* variant = nullptr;
    const auto relist = [&] {
        bindComputeResources(object, nullptr, false);
        common.addToAPIList(&buffer);
        listBlitResource(buffer.kervoResource(), BlitResources::kRead);
        if (variant) prepareVariant(*variant, kThreads);
        return !common.isResourceListFull();
    };
    FreshCommandRetry retry(*this, relist);
    retry.bind();

    // What the program needs to find the entries of the region that it reads: the page table's geometry as direct
    // requests compute it, over the levels in memory.
    struct Parameters {
        uint32_t pageSize, width, height, depth, blockWidth, blockHeight, elementBytes, levelCount;
        uint32_t hardwareTailLevel, apiTailLevel, tailSize, mode, isASTC, isThreeDimensional, one, zero;
        uint64_t pageQueue, pageTable;
    };
    static_assert(sizeof(Parameters) == 80);
    const Ref<SparseTextureHeap> heap = texture.sparseHeap.lock();
    const Parameters parameters{
        .pageSize = texture.sparsePageSize,
        .width = texture.width,
        .height = texture.height,
        .depth = texture.depth,
        .blockWidth = texture.blockWidth,
        .blockHeight = texture.blockHeight,
        .elementBytes = texture.elementBytes(),
        .levelCount = texture.mipChainLength,
        .hardwareTailLevel = geometry.hardwareTailLevel(),
        .apiTailLevel = texture.firstMipInTail(true),
        .tailSize = static_cast<uint32_t>(geometry.tailSize()),
        .mode = static_cast<uint32_t>(mappingModeOf(mode)),
        .isASTC = texture.isASTC,
        .isThreeDimensional = isThreeDimensional(texture),
        .one = 1,
        .zero = 0,
        .pageQueue = heap ? heap->sparsePageQueueAddress() : 0,
        .pageTable = texture.gpuAddress,
    };
    variant = &prepareVariant(common.device.driverPrograms().findOrCreateBlitProgramVariant(
                                  BlitSparseProgramKey(toUnderlying(SparseProgram::Indirect))),
                              kThreads);
    // The scratch record, the parameters and the room for the dispatch are had in one command.
    DataBufferAllocator& allocator = common.allocator;
    BufferView scratch, block;
    const bool placed = retry.run([&] {
        scratch = allocator.allocate(Pool::ContextState, sizeof(ZVKSparseTextureConstInputs), 8);
        block = allocator.allocate(Pool::ShaderData, sizeof parameters, 8);
        return scratch.cpuAddress && block.cpuAddress && reserveSparseDispatches(*variant, 1, true);
    });
    if (!placed) return;
    storeUnaligned(scratch.cpuAddress, ZVKSparseTextureConstInputs{});
    storeUnaligned(block.cpuAddress, parameters);

    BlitComputeArgumentTable arguments{};
    arguments.buffers[0] = scratch.gpuAddress;
    arguments.buffers[1] = block.gpuAddress;
    arguments.buffers[2] = buffer.gpuAddress() + offset;
    BlitComputeDriverTable driver{};
    driver.threadgroupSize = {kThreadgroupEdge, 16, 1};
    driver.gridSize = {kThreadgroupEdge, 16, 1};
    if (!emitSparseDispatch(*variant, arguments, driver, variant->localMemoryWords() * 4 * kThreads + 4100)) {
        giveUpOpenCommand();
    }
    _pageTablesUpdated = _sparseInPass = true;
}

}  // namespace ZVK

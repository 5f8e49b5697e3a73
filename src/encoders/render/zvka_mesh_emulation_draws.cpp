// Mesh draws: the object and mesh stages as compute work, and the call that lets the pass draw what they wrote.
#include <nuvra/buffer.h>

#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "kervo/resource.h"
#include "pipelines/zvka_render_pipeline.h"

namespace ZVK {
namespace {

using namespace MeshEmulation;

bool hasZeroAxis(const NVXSize& size) { return size.width == 0 || size.height == 0 || size.depth == 0; }

// Whether every count of the draw's launches fits its 32-bit word: the grid with the threadgroup of the stage that is
// dispatched on it, and the mesh threadgroup, which an object stage's draw dispatches from memory.
bool fitsLaunchWords(const SWGeometryPipelineContext::MeshDraw& draw, bool hasObjectStage) {
    const NVXSize& first = hasObjectStage ? draw.objectThreadgroup : draw.meshThreadgroup;
    const NVXSize grid = draw.indirectArguments ? NVXSize{} : draw.grid;
    const bool fits = draw.inThreads ? threadGridFitsWords(grid, first) : threadgroupGridFitsWords(grid, first);
    return fits && threadGridFitsWords({}, draw.meshThreadgroup);
}

// A zero divisor gives a zero count.
uint32_t divided(uint64_t value, uint64_t divisor, bool roundUp) {
    if (divisor == 0) return 0;
    return static_cast<uint32_t>(roundUp ? (value + divisor - 1) / divisor : value / divisor);
}

template <class Field>
void storeField(uint8_t* record, size_t offset, Field value) {
    storeUnaligned(record + offset, value);
}

}  // namespace

void SWGeometryPipelineContext::drawMeshThreadgroups(const NVXSize& threadgroups, const NVXSize& objectThreadgroup,
                                                     const NVXSize& meshThreadgroup) {
    drawMeshCommonWithRetry(
        {.grid = threadgroups, .objectThreadgroup = objectThreadgroup, .meshThreadgroup = meshThreadgroup});
}

void SWGeometryPipelineContext::drawMeshThreads(const NVXSize& threads, const NVXSize& objectThreadgroup,
                                                const NVXSize& meshThreadgroup) {
    drawMeshCommonWithRetry({.inThreads = true,
                             .grid = threads,
                             .objectThreadgroup = objectThreadgroup,
                             .meshThreadgroup = meshThreadgroup});
}

void SWGeometryPipelineContext::drawMeshThreadgroupsWithIndirectBuffer(NVXBuffer& buffer, uint64_t offset,
                                                                       const NVXSize& objectThreadgroup,
                                                                       const NVXSize& meshThreadgroup) {
    ComputeContext& first = hasObjectStage() ? _object : _mesh;
    first.encodeIndirectComputeParameters(&buffer, offset, ComputeSlot::kGrid);
    drawMeshCommonWithRetry({.indirectArguments = buffer.gpuAddress() + offset,
                             .indirectResource = &buffer.kervoResource(),
                             .objectThreadgroup = objectThreadgroup,
                             .meshThreadgroup = meshThreadgroup});
}

void SWGeometryPipelineContext::drawMeshThreadgroupsWithIndirectBuffer(uint64_t arguments,
                                                                       const NVXSize& objectThreadgroup,
                                                                       const NVXSize& meshThreadgroup) {
    drawMeshCommonWithRetry(
        {.indirectArguments = arguments, .objectThreadgroup = objectThreadgroup, .meshThreadgroup = meshThreadgroup});
}

void SWGeometryPipelineContext::drawMeshCommonWithRetry(const MeshDraw& draw) {
    // Every mesh draw that reaches the context is noted, whether it then runs or is dropped.
    _render.telemetryUsage.set(hasObjectStage() ? TelemetryFeature::ObjectDispatch : TelemetryFeature::MeshDispatch);
    // The context outlives its pipeline, and a binding makes it before any: the stages that it holds are not the
    // bound pipeline's unless that one has them.
    const RenderPipeline* const bound = _render.pipeline();
    if (!_meshVariant || !bound || !bound->mesh_variant) return;
    // Work above the pipeline's limits is the application's mistake, and is dropped.
    if (hasObjectStage() && threadsIn(draw.objectThreadgroup) > _parameters.objectMaxThreads) return;
    if (threadsIn(draw.meshThreadgroup) > _parameters.meshMaxThreads) return;
    // So is a count that its launch word cannot hold: none of the draw runs, rather than the low bits of it.
    if (!fitsLaunchWords(draw, hasObjectStage())) return;
    // A direct draw of an empty grid encodes nothing, yet the pass has a draw: no command is begun or split for it.
    if (!draw.indirectArguments && hasZeroAxis(draw.grid)) {
        _render.markPassHasDraws();
        return;
    }
    // What a setter could not place goes first. A lost command takes no draw: the draw goes on in a fresh one. One lost
    // as it began held nothing, and the fresh command is where the draw is first tried. One that earlier work lost
    // stands for the draw's first try, which it refuses: the fresh command is its retry. Where the pass begins no fresh
    // command, the draw is lost with the command, and said with it.
    if (!_render.placeAnyPendingBlocks()) return;
    const auto encoding = _render.encodingMeshWork(draw.indirectResource);
    if (_render.isCommandSkipped()) {
        // Lost to another pipeline's work, the command stands for no try of this draw: the fresh command is its first,
        // with the room retry of one.
        const bool firstTry = _render.lostToAnotherPipelinesWork();
        switch (_render.replaceLostCommand()) {
            case RenderContext::LostCommand::Lost: return losePass();
            case RenderContext::LostCommand::AfterEarlierWork: return retryInSplitCommand(draw, firstTry);
            case RenderContext::LostCommand::AsItBegan: break;
        }
    }
    const Outcome outcome = drawMeshCommon(draw);
    if (outcome.kind == Outcome::Done) return;
    retryInSplitCommand(draw, true,
                        outcome.kind == Outcome::NeedsSplit ? std::optional(outcome.splitMask) : std::nullopt);
}

// The split's own command may be lost as it begins, and then takes no draw. Where the draw's own room check split the
// pass and the split's list refuses the draw only for buffers that it began behind the ended commands' data, one begun
// where the pools now stand is the draw's last try; so is it where the split's command is lost as it opens for such
// buffers alone, before any of the bound state. Where no command holds the draw, its stages are lost with it.
void SWGeometryPipelineContext::retryInSplitCommand(const MeshDraw& draw, bool splitForTheDraw,
                                                    std::optional<uint64_t> splitMask) {
    const auto drawAgain = [&] {
        const Outcome outcome = drawMeshCommon(draw);
        if (outcome.kind == Outcome::NeedsSplit && splitForTheDraw && !_render.isCommandSkipped())
            return RenderContext::Retried::Refused;
        const bool held = outcome.kind == Outcome::Done && !_render.isCommandSkipped();
        return held ? RenderContext::Retried::Held : RenderContext::Retried::Lost;
    };
    bool movedPast = false;
    if (splitMask) {
        _render.restartRenderPass(_render.dirty.word, *splitMask, true);
        movedPast = _render.movedPastLeftBuffersWhereLostHoldingNothing(*splitMask);
    }
    if (!_render.writeAgainAfterSplit(drawAgain, {}, movedPast)) losePass();
}

SWGeometryPipelineContext::Outcome SWGeometryPipelineContext::drawMeshCommon(const MeshDraw& draw) {
    _render.markPassHasDraws();
    // A lost command takes no more work; one that a setter failed is replaced first when it can be.
    if (!_render.placeAnyPendingBlocks() || _render.isCommandSkipped()) return {};
    if (!_header) return {Outcome::NeedsSplit, SplitReason::kResourceListFull};
    const bool isIndirect = draw.indirectArguments != 0;
    if (!isIndirect && hasZeroAxis(draw.grid)) return {};

    addStageFlags();
    if (_render.fragmentVariant()) _common.barriers.deferredUnion.before |= InternalStage::kFragment;

    uint64_t record = 0;
    uint8_t* const bytes = placeDrawRecord(record);
    if (!bytes) return {Outcome::NeedsSplit, SplitReason::kResourceListFull};
    _object.driverTable.geometryDrawRecord = record;
    _mesh.driverTable.geometryDrawRecord = record;
    _render.vertexDriver.geometryDrawRecord = record;
    markVertexDriverWord(GeometryValue::kDrawRecord);

    std::array<uint32_t, 3> counts{};
    if (!isIndirect) {
        const std::array<uint64_t, 3> grid{draw.grid.width, draw.grid.height, draw.grid.depth};
        const NVXSize& divisor = hasObjectStage() ? draw.objectThreadgroup : draw.meshThreadgroup;
        const std::array<uint64_t, 3> unit{divisor.width, divisor.height, divisor.depth};
        for (size_t axis = 0; axis < 3; ++axis) {
            // Without an object stage, a thread grid is rounded down to whole mesh threadgroups.
            counts[axis] =
                draw.inThreads ? divided(grid[axis], unit[axis], hasObjectStage()) : static_cast<uint32_t>(grid[axis]);
        }
    }
    fillDrawRecord(bytes, draw, counts);
    // The output's state first: where it has no room, the pass splits before any stage of the draw runs in this
    // command.
    switch (_render.emitEmulatedMeshState(_parameters.primitiveType)) {
        case RenderContext::EmulatedDraw::Split: return {Outcome::Split};
        case RenderContext::EmulatedDraw::Failed: return {};
        case RenderContext::EmulatedDraw::Drawn: break;
    }

    PassedOverObjectWork objectWork{.placeholderBefore = _lastObjectPlaceholder,
                                    .entriesBefore = capturedObjectEntries()};
    const bool objectDispatched = dispatchObjectStage(draw, counts);
    objectWork.entriesAfter = capturedObjectEntries();
    if (!objectDispatched) {
        passOverObjectWork(objectWork);
        return splitOutcome(_object);
    }
    if ((_passDrawCount == 0 && !runPreMeshKernel()) || !dispatchMeshStage(draw, record, counts)) {
        passOverObjectWork(objectWork);
        return splitOutcome(_mesh);
    }

    storeField(bytes, offsetof(DrawRecord, subStream), kSubStreamCall);
    storeField(bytes, offsetof(DrawRecord, subStreamEnd), kSubStreamEnd);
    _render.drawEmulatedMesh(record + offsetof(DrawRecord, subStream));
    if (++_passDrawCount % kRecordsPerChunk == 0) _chunkLinkSlot = bytes + sizeof(DrawRecord);
    return {};
}

// The GPU finds record n of a pass at place n mod 288 of chunk n / 288, so a chunk lies in one buffer. A later chunk's
// first record reserves room for all of it and the link after it. The pass's first chunk may begin in a buffer with
// less room than that: its records stay there, so that a short pass needs no second buffer, and the pass splits where
// the buffer is full.
uint8_t* SWGeometryPipelineContext::placeDrawRecord(uint64_t& gpuAddress) {
    constexpr uint64_t kChunkBytes = kRecordsPerChunk * sizeof(DrawRecord) + sizeof(uint64_t);
    constexpr uint64_t kRecordRoom = sizeof(DrawRecord) + kDrawRecordAlignment - 1;
    DataBufferAllocator& allocator = _common.allocator;
    const bool startsChunk = _passDrawCount % kRecordsPerChunk == 0;
    const bool recordFits = allocator.bytesLeft(Pool::GeometryDraws) >= kRecordRoom;
    if (!startsChunk && !recordFits) {
        // The pass splits; the buffer that the room is found in, or refused, is the next command's.
        [[maybe_unused]] const bool grown = allocator.reserve(Pool::GeometryDraws, kChunkBytes);
        return nullptr;
    }
    // Records and links keep the pool aligned, so a chunk needs no more than the pool's minimum room.
    const uint64_t room = startsChunk && (_passDrawCount != 0 || !recordFits) ? kChunkBytes : kRecordRoom;
    if (!allocator.reserve(Pool::GeometryDraws, room)) return nullptr;
    const BufferView record = allocator.take(Pool::GeometryDraws, sizeof(DrawRecord), kDrawRecordAlignment);
    gpuAddress = record.gpuAddress;
    // The header named where the pool stood as the pass began, which the room taken for the chunk may have moved.
    if (_passDrawCount == 0) storeUnaligned(_header + offsetof(HeaderRecord, firstDrawRecord), record.gpuAddress);
    // The records of a pass continue at a new address after each full chunk.
    if (_passDrawCount != 0 && startsChunk && _chunkLinkSlot) storeUnaligned(_chunkLinkSlot, record.gpuAddress);
    return record.cpuAddress;
}

void SWGeometryPipelineContext::fillDrawRecord(uint8_t* record, const MeshDraw& draw,
                                               const std::array<uint32_t, 3>& counts) const {
    const MeshPipelineParameters& p = _parameters;
    storeField(record, offsetof(DrawRecord, outputLayout),
               kOutputLayoutBase | uint64_t{p.payloadLength} << kOutputLayoutPayloadShift);
    storeField(record, offsetof(DrawRecord, indexBytes),
               static_cast<uint16_t>((p.topologyClass * p.primitiveCount + 3) & ~3u));
    storeField(record, offsetof(DrawRecord, vertexBytes), static_cast<uint16_t>(p.vertexBytes));
    storeField(record, offsetof(DrawRecord, primitiveBytes),
               static_cast<uint16_t>(p.primitiveCount * p.primitiveBytes));
    storeField(record, offsetof(DrawRecord, hasObjectStage), uint8_t{hasObjectStage()});
    if (draw.indirectArguments) {
        storeField(record, offsetof(DrawRecord, threadgroupCount), uint64_t{0});
        storeField(record, offsetof(DrawRecord, isIndirect), uint8_t{1});
        storeField(record, offsetof(DrawRecord, indirectArguments), draw.indirectArguments);
    } else {
        const uint32_t total = counts[0] * counts[1] * counts[2];
        storeField(record, offsetof(DrawRecord, threadgroupCount), uint64_t{total});
        storeField(record, offsetof(DrawRecord, isIndirect), uint8_t{0});
    }
}

// False when the object context needs a split.
bool SWGeometryPipelineContext::dispatchObjectStage(const MeshDraw& draw, const std::array<uint32_t, 3>& counts) {
    if (!hasObjectStage()) return true;
    const ComputeContext::CapturedStage stage{_object, "object"};
    _object.setPipelineCommon(&_objectPipeline);
    addStageFlags();
    if (draw.indirectArguments) {
        _object.executeKernelThreadgroupsIndirectInternal({draw.indirectArguments, draw.indirectResource},
                                                          draw.objectThreadgroup);
    } else if (draw.inThreads) {
        _object.executeKernelThreadsInternal(draw.grid, draw.objectThreadgroup);
    } else {
        _object.executeKernelCommonImpl(draw.objectThreadgroup, {counts[0], counts[1], counts[2]});
    }
    if (_object.splitRequested) return false;
    // The last of these becomes the jump back to the post-object kernel.
    if (!_object.reserveStream(sizeof kPlaceholderPair)) {
        _object.splitRequested = true;
        return false;
    }
    _lastObjectPlaceholder = _common.allocator.write(Pool::ObjectStream, kPlaceholderPair);
    return true;
}

// A draw that found no room for its placeholder or its mesh work is drawn in the next command, object work and all: the
// object work that it left in this command's stream is jumped over, or it would run here too, with no mesh work to read
// it. A capturing encoder names only the copies that run.
void SWGeometryPipelineContext::passOverObjectWork(const PassedOverObjectWork& work) {
    if (!hasObjectStage()) return;
    _lastObjectPlaceholder = work.placeholderBefore;
    if (!work.placeholderBefore) _objectWorkPassedOver = true;
    if (!_object.capture) return;
    NVXMappedBinaries& entries = _object.capture->mappings();
    if (work.entriesAfter > entries.size() || work.entriesBefore > work.entriesAfter) return;
    const auto first = entries.begin() + static_cast<std::ptrdiff_t>(work.entriesBefore);
    entries.erase(first, entries.begin() + static_cast<std::ptrdiff_t>(work.entriesAfter));
}

size_t SWGeometryPipelineContext::capturedObjectEntries() {
    return _object.capture ? _object.capture->mappings().size() : 0;
}

// False when the mesh context needs a split.
bool SWGeometryPipelineContext::dispatchMeshStage(const MeshDraw& draw, uint64_t record,
                                                  const std::array<uint32_t, 3>& counts) {
    const ComputeContext::CapturedStage stage{_mesh, "mesh"};
    _mesh.setPipelineCommon(&_meshPipeline);
    addStageFlags();
    if (hasObjectStage()) {
        KervoNuvraResource* const records = _common.allocator.resourceOf(Pool::GeometryDraws);
        _mesh.executeKernelThreadgroupsIndirectInternal({record + offsetof(DrawRecord, meshThreadgroups), records},
                                                        draw.meshThreadgroup);
    } else if (draw.indirectArguments) {
        _mesh.executeKernelThreadgroupsIndirectInternal({draw.indirectArguments, draw.indirectResource},
                                                        draw.meshThreadgroup);
    } else {
        _mesh.executeKernelCommonImpl(draw.meshThreadgroup, {counts[0], counts[1], counts[2]});
    }
    return !_mesh.splitRequested;
}

}  // namespace ZVK

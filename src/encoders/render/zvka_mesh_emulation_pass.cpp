// How each render pass begins and ends its emulated geometry work, and carries it in its command.
#include "device/core/zvka_device.h"
#include "encoders/common/zvka_driver_generation.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "kervo/resource.h"

namespace ZVK {
namespace {

using namespace MeshEmulation;

constexpr NVXSize kKernelThreadgroup{32, 1, 1}, kOneThreadgroup{1, 1, 1};
constexpr uint64_t kLinkBytes = sizeof(CDMWord::Link);

}  // namespace

// Each API generation's passes bind copies of their own.
const ComputePipeline& SWGeometryPipelineContext::driverKernel(DriverKernel kernel) const {
    return _common.device.driverPipelines().kernel(kernel, driverGenerationOf(_render.encoding()));
}

void SWGeometryPipelineContext::addStageFlags() {
    StageBarrier& state = _common.barriers.deferredUnion;
    state.after |= InternalStage::kMesh | (hasObjectStage() ? InternalStage::kObject : 0);
}

SWGeometryPipelineContext::Outcome SWGeometryPipelineContext::splitOutcome(const ComputeContext& service) const {
    if (!service.splitRequested) return {};
    return {Outcome::NeedsSplit, SplitReason::kResourceListFull};
}

uint8_t* SWGeometryPipelineContext::bindKernelArguments(ComputeContext& service, uint64_t stateBlock,
                                                        bool writeStateBlock) {
    const DataBuffer header = service.allocateDataBuffer(sizeof(uint64_t));
    const DataBuffer state = service.allocateDataBuffer(sizeof(uint64_t));
    if (!header || !state) return nullptr;
    storeUnaligned(header.cpuAddress, _headerAddress);
    if (writeStateBlock) storeUnaligned(state.cpuAddress, stateBlock);
    service.bindings.setDriverBuffer(GeometrySlot::kHeaderRecord, header);
    service.bindings.setDriverBuffer(GeometrySlot::kStateBlock, state);
    return state.cpuAddress;
}

SWGeometryPipelineContext::Outcome SWGeometryPipelineContext::beginRenderPass() {
    _passDrawCount = 0;
    _beginFailed = false;
    _chunkLinkSlot = nullptr;
    _lastObjectPlaceholder = nullptr;
    _objectWorkPassedOver = false;
    _header = nullptr;
    _setupArgumentSlot = nullptr;
    _linkA = _linkB = nullptr;
    forgetDrawRecord();

    // Nothing is written where there is no room: the pass is then split, or its command lost.
    DataBufferAllocator& allocator = _common.allocator;
    const BufferView state = allocator.allocate(Pool::GeometryState, kStateBlockBytes, kStateBlockAlignment);
    const BufferView header = allocator.allocate(Pool::ShaderData, sizeof(HeaderRecord), kHeaderAlignment);
    const uint64_t firstRecord = allocator.getGPUAddress(Pool::GeometryDraws);
    if (!state.cpuAddress || !header.cpuAddress || !firstRecord) return loseBegin();
    const KervoNuvraPooledResource* const stateBuffer = allocator.resourceOf(Pool::GeometryState);
    _stateBufferHandle = stateBuffer->resourceID();
    _stateBlock = state.gpuAddress;
    _stateBlockOffset = state.gpuAddress - stateBuffer->gpuAddress();
    _header = header.cpuAddress;
    _headerAddress = header.gpuAddress;
    storeUnaligned(_header + offsetof(HeaderRecord, firstDrawRecord), firstRecord);
    storeUnaligned(_header + offsetof(HeaderRecord, recordsPerChunk), kRecordsPerChunk);

    Outcome outcome;
    if (!reserveServiceBegin()) return loseBegin();
    _object.beginComputePass();
    beginObjectStream();
    if (_object.splitRequested) {
        _beginFailed = true;
        outcome = {Outcome::NeedsSplit, SplitReason::kResourceListFull};
    }

    if (!reserveServiceBegin()) return loseBegin();
    _mesh.beginComputePass();
    if (!reserveServiceBegin()) return loseBegin();
    _setup.beginComputePass();
    _setup.setPipelineCommon(&driverKernel(DriverKernel::GeometrySetup));
    _setupArgumentSlot = bindKernelArguments(_setup, 0, false);
    addStageFlags();
    if (_setupArgumentSlot) _setup.executeKernelCommonImpl(kKernelThreadgroup, kOneThreadgroup);
    if (_setup.splitRequested || (_render.hasQueueBarrierBeforeGeometry() && !keepRoomForAliasBarrier())) {
        _beginFailed = true;
        outcome = {Outcome::NeedsSplit, outcome.splitMask | SplitReason::kResourceListFull};
    }
    publishStateBlock();
    return outcome;
}

// A compute pass cannot begin without its context-save area, its command slots and its pass data. They are reserved
// before it begins, so that a pass that has no room for them is split or lost before anything is written.
bool SWGeometryPipelineContext::reserveServiceBegin() {
    constexpr uint64_t kAreaAlignment = 128, kScratchSlotBytes = 4 * 15;
    // The pass record, the stage-in region, the threadgroup-optimisation batch and the grids of its kernel, each at the
    // widest alignment that bounds checking asks for.
    constexpr uint64_t kPassDataBytes = 6144;
    DataBufferAllocator& allocator = _common.allocator;
    return allocator.reserve(Pool::ContextState,
                             _render.contextSwitcher.sizes.compute + kAreaAlignment + kScratchSlotBytes) &&
           allocator.reserve(Pool::ShaderData, kPassDataBytes) && !_common.isResourceListFull();
}

SWGeometryPipelineContext::Outcome SWGeometryPipelineContext::loseBegin() {
    _beginFailed = true;
    _header = nullptr;
    return {Outcome::NeedsSplit, SplitReason::kResourceListFull};
}

// Link word A jumps over the post-object kernel to the object work of the draws; the last of that work jumps back to
// the kernel, and link word B, behind the kernel, to the end of the stream.
void SWGeometryPipelineContext::beginObjectStream() {
    DataBufferAllocator& allocator = _common.allocator;
    if (!_object.reserveStream(kLinkBytes)) {
        _object.splitRequested = true;
        return;
    }
    _linkA = allocator.write(Pool::ObjectStream, CDMWord::jump(0));
    _objectStreamResume = allocator.getGPUAddress(Pool::ObjectStream);
    runPostObjectKernel();
    if (!_object.reserveStream(kLinkBytes)) {
        _object.splitRequested = true;
        return;
    }
    _linkB = allocator.write(Pool::ObjectStream, CDMWord::jump(0));
    storeUnaligned(_linkA, CDMWord::jump(allocator.getGPUAddress(Pool::ObjectStream)));
}

// Its barrier opens no shaping batch: this part of the stream runs after all object work, and the object dispatches
// that the GPU shapes read what the batch opened as the pass began writes, ahead of the first of them.
void SWGeometryPipelineContext::runPostObjectKernel() {
    _object.encodeBarrier();
    _object.setPipelineCommon(&driverKernel(DriverKernel::GeometryPostObject));
    if (!bindKernelArguments(_object, _stateBlock, true)) return;
    addStageFlags();
    _object.executeKernelCommonImpl(kKernelThreadgroup, kOneThreadgroup);
}

bool SWGeometryPipelineContext::runPreMeshKernel() {
    _mesh.setPipelineCommon(&driverKernel(DriverKernel::GeometryPreMesh));
    if (!bindKernelArguments(_mesh, _stateBlock, true)) return false;
    addStageFlags();
    _mesh.executeKernelCommonImpl(kKernelThreadgroup, kOneThreadgroup);
    _mesh.encodeMemoryBarrier();
    return !_mesh.splitRequested;
}

void SWGeometryPipelineContext::publishStateBlock() {
    _object.driverTable.geometryStateBlock = _stateBlock;
    _mesh.driverTable.geometryStateBlock = _stateBlock;
    _render.vertexDriver.geometryStateBlock = _stateBlock;
    markVertexDriverWord(GeometryValue::kStateBlock);
}

void SWGeometryPipelineContext::forgetDrawRecord() {
    _object.driverTable.geometryDrawRecord = 0;
    _mesh.driverTable.geometryDrawRecord = 0;
    _render.vertexDriver.geometryDrawRecord = 0;
    markVertexDriverWord(GeometryValue::kDrawRecord);
}

void SWGeometryPipelineContext::markVertexDriverWord(uint16_t value) {
    _render.dirty.word |= RenderDirty::kVertexArguments;
    _render.dirty.vertexValues |= value;
}

void SWGeometryPipelineContext::endRenderPass(bool split) {
    const bool hasDraws = _passDrawCount != 0;
    if (split && !hasDraws) skipCommand();
    if (hasDraws) {
        if (_setupArgumentSlot) storeUnaligned(_setupArgumentSlot, _stateBlock);
        patchObjectStream();
        storeUnaligned(_header + offsetof(HeaderRecord, drawCount), _passDrawCount);
    }
    _setup.endComputePass(split);
    _object.endComputePass(split);
    _mesh.endComputePass(split);
    if (hasDraws) buildEmulationCommand();
    _header = nullptr;
}

void SWGeometryPipelineContext::patchObjectStream() {
    if (!_linkA || !_linkB) return;
    if (_lastObjectPlaceholder) {
        storeUnaligned(_lastObjectPlaceholder, CDMWord::jump(_objectStreamResume));
        storeUnaligned(_linkB, CDMWord::jump(_common.allocator.getGPUAddress(Pool::ObjectStream)));
    } else {
        // The post-object kernel runs where it stands; object work behind it that no draw of the pass draws is jumped
        // over.
        storeUnaligned(_linkA, kPlaceholderPair);
        if (_objectWorkPassedOver) {
            storeUnaligned(_linkB, CDMWord::jump(_common.allocator.getGPUAddress(Pool::ObjectStream)));
        } else {
            storeUnaligned(_linkB, kPlaceholderPair);
        }
    }
}

// The render command grows by the payload, and becomes one of kind 5.
void SWGeometryPipelineContext::buildEmulationCommand() {
    uint8_t* const payload = _common.extendBody(Payload::kBytes);
    _common.command().kind = HardwareCommandKind::RenderWithEmulation;
    uint8_t* command = payload + Payload::kCommands;
    for (const StagedComputeCommand* block : {&_setupBlock, &_objectBlock, &_meshBlock}) {
        writeStagedRecord(command, *block);
        command += Payload::kCommandBytes;
    }
    storeUnaligned(payload + Payload::kStateBufferHandle, _stateBufferHandle);
    storeUnaligned(payload + Payload::kStateBlockOffset, _stateBlockOffset);
}

void SWGeometryPipelineContext::writeStagedRecord(uint8_t* destination, const StagedComputeCommand& block) const {
    StagedComputeCommand record{};
    record.stream.fenceTable = block.stream.fenceTable;
    record.stream.bodySize = sizeof(ZVKComputeCommandRec);
    record.stream.kind = HardwareCommandKind::Compute;
    const BarrierTracker::CommandBarriers carried = _common.barriers.forCommand();
    record.stream.backFacingBarrier = carried.backFacing;
    record.stream.frontFacingBarrier = carried.frontFacing;
    record.stream.commandState = carried.state;
    record.body = block.body;
    storeUnaligned(destination, record);
}

void SWGeometryPipelineContext::finalizeMeshFences() {
    if (_render.vertexWaits.empty()) return;
    _setup.waitFences.merge(_render.vertexWaits);
    _waitsGivenToSetup.merge(_render.vertexWaits);
    _render.vertexWaits.clear();
}

void SWGeometryPipelineContext::settleMeshFences(bool commandSkipped) {
    if (commandSkipped) _render.vertexWaits.merge(_waitsGivenToSetup);
    _waitsGivenToSetup.clear();
}

// Nothing else is written into the setup stream after its kernel, so the room lasts until the command ends.
bool SWGeometryPipelineContext::keepRoomForAliasBarrier() { return _setup.reserveStream(sizeof(uint32_t)); }

void SWGeometryPipelineContext::encodeResourceAliasQueueBarrier() {
    _setup.writeControlWord(CDMWord::kAllStagesBarrier);
}

}  // namespace ZVK

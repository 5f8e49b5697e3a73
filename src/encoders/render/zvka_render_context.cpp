// A render context's commands: how each begins and ends, the end of its stream, and the commit.
#include "encoders/render/zvka_render_context.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nuvra/rasterization_rate_map.h>
#include <nuvra/render_pass.h>

#include <nuvra/buffer.h>

#include "device/core/zvka_device.h"
#include "device/core/zvka_heap.h"
#include "device/core/zvka_trace_event.h"
#include "encoders/common/zvka_driver_generation.h"
#include "encoders/common/zvka_fence_command.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "hardware/zvka_vertex_stream_words.h"
#include "indirect/zvka_indirect_command_layout.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_device_state_loader.h"
#include "programs/zvka_driver_fragment_variant.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_buffer.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

enum class RenderEvent : uint32_t {
    CommandBegins = 0,
    CommandEnds = 1,
    Split = 2,
    BeginsWithSpill = 3,
    EndsWithReload = 4,
};

constexpr uint64_t kPassBlockBytes = 88, kPassBlockAlignment = 16;
constexpr uint64_t kBeginStreamBytes = 48, kBeginStateBlockBytes = 1060;

// The first bytes of the block that every command of a pass reads: where its samples lie, and the command buffer's
// private data.
struct PassBlock {
    std::array<uint8_t, 16> reserved{};
    std::array<float, 2 * kMaxSamplePositions> samplePositions{};
    uint64_t privateData = 0;
};
static_assert(sizeof(PassBlock) == kPassBlockBytes);

StageBindings::UserTable userTableOf(const RenderContext::Config& config) {
    return config.encoding == CommandEncoding::Classic ? StageBindings::UserTable::Own : StageBindings::UserTable::None;
}

FixedFunctionState::Options fixedFunctionOptions(const W9X::Device& device) {
    return FixedFunctionState::Options::of(device);
}

// The open render command where it lies now: growing a command may move the command memory.
HardwareCommand<ZVKRenderCommandRec>* openRenderCommand(const ContextCommon& common) {
    using Command = HardwareCommand<ZVKRenderCommandRec>;
    static_assert(std::is_standard_layout_v<Command>);
    auto* const stream = reinterpret_cast<uint8_t*>(&common.command());
    return reinterpret_cast<Command*>(stream - offsetof(Command, stream));
}

}  // namespace

RenderContext::RenderContext(ContextCommon& core, Framebuffer& framebuffer, const NVXRenderPassDescriptor& descriptor,
                             const Config& config)
    : common(core),
      vertexBindings(core, vertexDriver.buffers,
                     {ResourceGroupBindingType::VertexBuffer, ResourceGroupBindingType::VertexTexture},
                     userTableOf(config)),
      fragmentBindings(core, fragmentDriver.common.buffers,
                       {ResourceGroupBindingType::FragmentBuffer, ResourceGroupBindingType::FragmentTexture},
                       userTableOf(config)),
      fixedFunction(fixedFunctionOptions(core.device), framebuffer, dirty, fragmentDriver),
      clipRects(framebuffer.width(), framebuffer.height(), descriptor.rasterizationRateMap.get(),
                fixedFunction.rasterToken),
      stateLoader(core, framebuffer, config.capturesProgramAddresses),
      contextSwitcher(core.device.gpu()),
      tileDispatch({core, stateLoader, framebuffer, _vertexSpill, _primitiveCount,
                    config.group.grouped ? &_ispIndexBlocks : nullptr, this},
                   userTableOf(config)),
      vertexUpdates(core.device.fenceGroupPool()),
      fragmentUpdates(core.device.fenceGroupPool()),
      vertexWaits(core.device.fenceGroupPool()),
      fragmentWaits(core.device.fenceGroupPool()),
      counterSampling(descriptor),
      _framebuffer(framebuffer),
      _framebufferLock(config.framebufferLock),
      _descriptor(descriptor),
      _group(config.group),
      _hasMultipleNonCoherentL2s(core.device.constants().hasMultipleNonCoherentL2s),
      _vertexTables(GatherSource::of(vertexDriver),
                    SelfAddressFields::of(vertexDriver.buffers, kRenderDriverSlots, vertexDriver.uniformRegion)),
      _fragmentTables(GatherSource::of(fragmentDriver),
                      SelfAddressFields::of(fragmentDriver.common.buffers, kRenderDriverSlots,
                                            fragmentDriver.common.uniformRegion)),
      _dataBufferConfigs(config.dataBufferConfigs),
      _encoding(config.encoding) {
    if (_encoding == CommandEncoding::Classic) {
        _vertexTables.setArgumentTable(*vertexBindings.userTable());
        _fragmentTables.setArgumentTable(*fragmentBindings.userTable());
    }
    telemetryUsage.set(TelemetryFeature::Render);
    needsStallWorkaround = core.device.has(CreationFlag::EnableZLSStall);
    // Applications built for older handheld SDKs give their vertex functions no first vertex in non-indexed draws.
    constexpr uint32_t kFirstSDKWithBaseVertex = 11;
    _hasBaseVertex = !core.device.settings().isHandheldBeforeSDK(kFirstSDKWithBaseVertex);
    dirty.word |= 0x005F500000000004;
    dirty.flags = RenderDirtyBits::kPassControlMaskType | RenderDirtyBits::kDefaultViewMappings;
    depthStencilAccess = framebuffer.initialDepthStencilAccess();
    const FramebufferGeometryRec& geometry = framebuffer.geometry();
    for (unsigned sample = 0; sample < kMaxSamplePositions; ++sample) {
        fragmentDriver.samplePositions[2 * sample] = geometry.samplePositions[sample].x / 16.0f;
        fragmentDriver.samplePositions[2 * sample + 1] = geometry.samplePositions[sample].y / 16.0f;
    }
    // Another sub-encoder of the pass may give a resolve target meanwhile.
    const auto held = lockFramebuffer();
    framebuffer.addAPIResources(common.apiResourceList, common.apiResourceList);
    if (descriptor.rasterizationRateMap) common.addToAPIList(descriptor.rasterizationRateMap.get());
    // The device's first encoder of each API generation makes the programs that prepare indirect commands, whether it
    // runs any or not; each generation's encoders run copies of their own.
    _indirectExecution.emplace(core.device, core.allocator, driverGenerationOf(_encoding));
    beginRenderPass();
}

RenderContext::~RenderContext() = default;

SWGeometryPipelineContext* RenderContext::geometry() {
    if (_geometry || _geometryRefused) [[likely]]
        return _geometry.get();
    _geometry = common.device.blockPools().geometryPipelineContexts.make<SWGeometryPipelineContext>(*this);
    if (!_geometry) {
        _geometryRefused = true;
        reportLostRenderWork(ZVK_HERE, common.commandBuffer,
                             "no memory for the object and mesh stages of a render encoder; its object and mesh work "
                             "is left out");
        return nullptr;
    }
    if (_dataBufferConfigs) RenderUSCStateLoader::keepRoomForGeometry(*_dataBufferConfigs, common.device.gpu());
    // The open pass becomes one with emulated geometry at once.
    _geometry->beginFirstPass();
    return _geometry.get();
}

void RenderContext::trace(uint32_t code, uint64_t first, uint64_t second) const {
    traceEvent(code, common.commandBufferTraceID, common.encoderTraceID, first, second);
}

// Begin

void RenderContext::beginRenderPass() {
    const auto held = lockFramebuffer();
    const bool wasOpening = std::exchange(_isOpening, true);
    // Each command reports what it writes, the attachments first.
    _framebuffer.updateResourceGroupUsage(common.resourceGroupUsage);
    const bool opened = openHardwareCommand();
    // The emulated geometry begins before the command lists the driver's programs and resources, which would otherwise
    // take the room that it needs. Where it splits the pass, the split has set up the command that it began.
    if (!_geometry || beginGeometryPass()) {
        if (opened) setUpHardwareCommand();
        writePendingQueueBarrier();
    }
    _isOpening = wasOpening;
    // A split lists the bound state after this, and says so itself.
    if (!wasOpening) {
        _freshCommands.noteListedAllButBindings(common);
        common.noteListedAsItOpened();
        noteOpened(false);
    }
}

// What the command is opened with. A split goes on opening the fresh command after its begin: it lists what is bound,
// which a short list may refuse.
void RenderContext::noteOpened(bool relisted) {
    if (_isOpening) {
        _opened.relistedAsItOpened = relisted;
        return;
    }
    const bool replacesOneLostAsItOpened = _opened.lostAsItOpened && !_opened.refusedWithRoomAsItOpened &&
                                           !_opened.tookWork && !_opened.refusedWhatAFreshCommandMayHold;
    _opened = {.lostAsItOpened = isCommandFailed(),
               .refusedWithRoomAsItOpened = common.bufferRefusedWithRoom(),
               .listFilledAsItOpened = common.kernelResourceList.freeCount() == 0,
               .relistedAsItOpened = relisted,
               .replacesOneLostAsItOpened = replacesOneLostAsItOpened,
               .dataEndAsItOpened = common.allocator.writePosition(Pool::ShaderData),
               .begunPastLeftBuffers = _splittingPastLeftBuffers};
    _freshCommands.noteOpened(common, _opened.lostAsItOpened && !_opened.refusedWithRoomAsItOpened,
                              replacesOneLostAsItOpened, true, [&](ListedBy by) { return boundResources(by); });
    // Lost as it opened with nothing of the bound state listed, where it lists buffers left behind that one begun past
    // them does not: what that taught of fresh commands may not hold for that one.
    _opened.lossLearntBehindLostData = _opened.lostAsItOpened && !_splittingPastLeftBuffers &&
                                       boundResources(ListedBy::TheWholeCommand) == 0 && freshCommandsAreLost() &&
                                       listsBuffersThatOneBegunPastDoesNot();
    // Setters may change the slots before the command refuses its first work; a fresh command opened as this one was
    // would refuse it too, and only one opened with fewer resources may hold it.
    if (replacesOneLostAsItOpened && relisted && !_opened.lostAsItOpened)
        _opened.heldAsItOpened = listedForBoundState(ListedBy::TheWholeCommand, false);
}

void RenderContext::forgetOpenCommandData() {
    if (_isOpening || !isCommandFailed() || !_opened.lostAsItOpened || _opened.tookWork) return;
    const uint8_t* const position = common.allocator.writePosition(Pool::ShaderData);
    if (position && position == _opened.dataEndAsItOpened)
        (void)common.allocator.forgetOpenCommandData(Pool::ShaderData);
}

// A command that a split opened with what is bound, and whose list refuses the first work given to it, holds none of it
// as surely as one that the list refused as it opened: a fresh command opened the same way refuses that work too.
void RenderContext::noteRefusedAsFreshCommandsWould() {
    _opened.lostAsItOpened = true;
    _opened.refusedWithRoomAsItOpened = false;
    if (!_opened.replacesOneLostAsItOpened) return;
    // What it opened with, and what setters bound since that the work listed: a fresh command that lists less of the
    // bound state may hold work like it.
    std::vector<uint32_t> held;
    std::ranges::set_union(_opened.heldAsItOpened, listedForBoundState(ListedBy::TheWholeCommand, false),
                           std::back_inserter(held));
    _opened.lossLearntBehindLostData =
        held.empty() && !_opened.begunPastLeftBuffers && oneBegunPastMayHoldWhatItRefused();
    _freshCommands.noteHeldNoneOfTheWorkMovedToIt(held.size(), _workListing);
}

bool RenderContext::isPostTessellationBound() const { return _vertex && _vertex->tessellation().isPostTessellation(); }

size_t RenderContext::boundResources(ListedBy by, bool withTileStage) const {
    return listedForBoundState(by, false, withTileStage).size();
}

std::vector<uint32_t> RenderContext::listedForBoundState(ListedBy by, bool withInheritedBuffers,
                                                         bool withTileStage) const {
    // A fresh command lists again what the pipeline's vertex and fragment programs read of the application's slots, the
    // last index and indirect buffers, the visibility results once the pass counts into them, and the tessellator's
    // factors and last indirect buffer where a split lists them again; a resource that more than one of them holds is
    // listed once. It lists nothing of the tile and the emulated object and mesh stages: the work of a tile or a mesh
    // pipeline lists what they hold as it runs, so their slots count only while such a pipeline is bound.
    std::array<StageBindings::ReadSlots, 7> stages;
    size_t count = 0;
    const auto resourceOf = [](NVXBuffer* buffer) -> const KervoNuvraResource* {
        return buffer ? &buffer->kervoResource() : nullptr;
    };
    const bool listsFactors = _tessellation && _tessellation->relistsInASplit(isPostTessellationBound());
    constexpr uint32_t kDriverSlots = StageBindings::kMaxBufferSlots - kFirstDriverBufferSlot;
    std::array<const KervoNuvraResource*, 5 + stages.size() * kDriverSlots> others{
        resourceOf(_lastIndexBuffer), resourceOf(_lastIndirectBuffer),
        resourceOf(visibilityResultsUsed ? _framebuffer.visibilitySource() : nullptr),
        resourceOf(listsFactors ? _tessellation->factorBuffer() : nullptr),
        resourceOf(listsFactors ? _tessellation->lastIndirectBuffer() : nullptr)};
    size_t otherCount = 5;  // null ones are left out
    // The application binds the driver's slots too, which the stages count beside its own.
    const auto addStage = [&](const StageBindings& bindings, const ArgumentMask<128>& buffers,
                              const ArgumentMask<128>& textures) {
        stages[count++] = {&bindings, buffers, textures};
        for (uint32_t slot = kFirstDriverBufferSlot; slot < StageBindings::kMaxBufferSlots; ++slot)
            if (buffers.test(slot)) others[otherCount++] = bindings.bufferResource(slot);
    };
    // A tile dispatch lists the slots that its program reads, the driver's among them, and nothing else that is bound.
    if (withTileStage && _pipeline && _pipeline->tile_variant) {
        const BindingMasks& masks = _pipeline->tile_variant->stateLoad().masks;
        addStage(tileDispatch.bindings, masks.combinedBuffers, masks.combinedTextures);
    }
    // The slots that keep what the application bound: in the mesh stages the driver sets the later ones for each
    // draw, and commands inherit no more. Each stage lists those that its program reads.
    ArgumentMask<128> bindable;
    for (uint32_t slot = 0; slot < kInheritedBufferSlots; ++slot) bindable.set(slot);
    if (_geometry && _pipeline && _pipeline->mesh_variant) {
        const auto addGeometryStage = [&](GeometryStage stage, const auto* variant) {
            if (!variant) return;
            const BindingMasks& masks = variant->stateLoad().masks;
            addStage(_geometry->service(stage).bindings, masks.combinedBuffers & bindable, masks.combinedTextures);
        };
        addGeometryStage(GeometryStage::Object, _pipeline->object_variant);
        addGeometryStage(GeometryStage::Mesh, _pipeline->mesh_variant);
    }
    const auto readBy = [&](const StageBindings& bindings, const auto* variant) {
        if (!variant || _encoding != CommandEncoding::Classic) return;
        const BindingMasks& masks = variant->stateLoad().masks;
        addStage(bindings, masks.combinedBuffers, masks.combinedTextures);
    };
    readBy(vertexBindings, _vertex);
    readBy(fragmentBindings, _fragment);
    // An execution of commands that inherit buffers lists every buffer bound in their slots, the driver's among them.
    if (withInheritedBuffers) {
        for (const StageBindings* bindings : {&vertexBindings, &fragmentBindings}) addStage(*bindings, bindable, {});
    }
    // With no program bound no stage reads a slot, but a split lists the draws' own buffers all the same.
    if (count == 0 && _encoding == CommandEncoding::Classic) stages[count++] = {&vertexBindings, {}, {}};
    return StageBindings::heldAllocations({stages.data(), count}, others, by);
}

// A pass begins its emulated geometry in every command. Where that finds no room, the pass is split once and begun
// again in the next command; the split that retries loses that command if it fails there too. The command that could
// not begin holds no work, and has not yet listed what is bound, which its begin already names: it is passed over. So
// is the one that the retry loses: it is lost as it opens, and the work given to it goes on in a fresh command.
bool RenderContext::beginGeometryPass() {
    const SWGeometryPipelineContext::Outcome outcome = _geometry->beginRenderPass();
    if (outcome.kind == SWGeometryPipelineContext::Outcome::Done) return true;
    if (_isRetryingGeometryBegin) {
        _geometry->losePass();
        return true;
    }
    failCommand();
    restartForGeometryBegin(outcome.splitMask);
    return false;
}

void RenderContext::restartForGeometryBegin(uint64_t reasons) {
    _isRetryingGeometryBegin = true;
    restartRenderPass(dirty.word, reasons, true);
    _isRetryingGeometryBegin = false;
}

bool RenderContext::openHardwareCommand() {
    const bool isMemoryless = _framebuffer.isMemorylessRender();
    vertexBarrierCount = 0;
    _hasExecutedCommands = false;
    _primitiveCount = 0;
    _isPrimitiveCountValid = true;
    common.barriers.deferredUnion.before |= InternalStage::kFragment;
    trace(toUnderlying(RenderEvent::CommandBegins), isMemoryless);

    _command = &common.newCommand<ZVKRenderCommandRec>();
    _record = &_command->body;
    _stallReturnSlot = nullptr;
    _startsRedirection = false;
    _ispIndexBlocks.clear();
    _scissorPatchRecords.clear();
    _hasChainEndOfTile = false;
    _vertexSpill = {};
    _fragmentSpill = {};
    _visibilityClear = {};
    _ratePatches = {};
    tileDispatch.forgetListedResources();

    // The per-group block, which the kernel needs for any command that it runs: without it the command is skipped.
    const uint32_t groups = common.device.gpu().clusterCount;
    const BufferView perGroup =
        common.allocator.allocate(Pool::ContextState, perGroupBlockBytes(groups), kPerGroupBlockAlignment);
    if (!perGroup.cpuAddress) {
        fillCommandHeader();
        failCommand();
        return false;
    }

    if (needsStallWorkaround && !placeStallWorkaround()) {
        fillCommandHeader();
        _record->vertex.perGroupBlock = perGroup.gpuAddress;
        failCommand();
        return false;
    }

    const bool hasRoom = common.allocator.reserveVDMTokenSpace(Pool::VertexStream, kBeginStreamBytes) &&
                         common.allocator.reserve(Pool::StateBlocks, kBeginStateBlockBytes);
    fillCommandHeader();
    _record->vertex.perGroupBlock = perGroup.gpuAddress;
    if (!hasRoom) {
        // Nothing can be written for this command; the pass goes on in the next one, if any.
        failCommand();
        return false;
    }

    const DriverProgramRequirements& requirements = _framebuffer.driverProgramRequirements();
    if (_fragmentSpill.checkSpillParams(
            SpillInfoGen2::getSpillParams(requirements.spillBytes, 0, requirements.fewestRegisters)))
        writeSpillDescriptor(_fragmentSpill, _record->fragment.common.spill);
    return true;
}

void RenderContext::setUpHardwareCommand() {
    if (loads()) {
        vertexDriver.buffers.address(RenderSlot::kPassBlock) = 0;
        fragmentDriver.common.buffers.address(RenderSlot::kPassBlock) = 0;
    }

    if (!contextSwitcher.setupRenderCommand(*_record, common.allocator) ||
        !stateLoader.setupRenderCommand(*_record, _framebuffer, loads())) {
        failCommand();
        return;
    }
    if (_vertexSpill.checkSpillParams({})) writeSpillDescriptor(_vertexSpill, _record->vertex.spill);
    if (_record->fragment.driverProgramsSpill) trace(toUnderlying(RenderEvent::BeginsWithSpill));

    ZVK3DCommandCommonRec& fragment = _record->fragment.common;
    fragment.passFlags = ZVK3DCommandCommonRec::kBasePassFlags;
    ZVK3DCommandCommonRec::kUsesScissorRegister.set(fragment.passFlags, clipRects.canUseScissorConfigReg());
    ZVK3DCommandCommonRec::kDepthIsUnorm16.set(fragment.passFlags, _framebuffer.isDepthUnorm16());
    if (clipRects.canUseScissorConfigReg()) fragment.scissorRegister = clipRects.defaultScissor().bounds();
    reserveDefaultScissor();

    if (_framebuffer.visibilitySource()) {
        if (clearsVisibilityResults()) {
            // There is no command before this one to split from.
            if (!reserveVisibilityClearDatabufferSpace()) {
                failCommand();
                return;
            }
            emitVisibilityClear();
        }
        dirty.flags |= RenderDirtyBits::kVisibilityResources;
    }
    // The GPU writes the bounds of a mutable rate map; there is no command before this one to split from.
    if (clipRects.needsRatePatches() && !openRatePatchDraw()) {
        failCommand();
        return;
    }

    // Blocks that found no room in an earlier command of the pass are placed in this one; the others are in place.
    if (!_framebuffer.allocateDatabufferResources(common.allocator)) {
        failCommand();
        return;
    }
    addDriverResources();
    _linearFragmentTextures = _otherFragmentTextures = 0;
    if (ZVKBuffer* const divideTable = common.device.fastIntegerDivideBuffer())
        common.addToKernelList(divideTable->kervoResource(), ResourceUsage::kDriverInternal);
    forgetListedStatePools();
    writePassBlock();
    if (const Ref<NVXBuffer>& samples = counterSampling.sampleBuffer) {
        common.addToAPIList(samples.get());
        common.addToKernelList(samples->kervoResource(), ResourceUsage::kCounterSamples);
    }
    // The pass block's private data and the counter samples come after the driver's resources: a list that refused
    // them leaves a command that must not run either.
    if (common.isResourceListFull()) failCommand();
}

// A draw that holds up the depth store until the tiles' work is done. The stream jumps over it, and into it at the end
// of a command that needs it.
bool RenderContext::placeStallWorkaround() {
    DataBufferAllocator& allocator = common.allocator;
    const DeviceUSCStateLoader& programs = common.device.stateLoader();
    if (!stateLoader.reserveStallZStoreWA(programs)) return false;
    uint8_t* const placeholder = allocator.write(Pool::VertexStream, VDMEncoderGen4::WordPair{});
    _stallBlockStart = allocator.getGPUAddress(Pool::VertexStream);
    stateLoader.setupForceStallZStoreWAShaders(programs);

    const VertexStreamEmitter stream = stateLoader.stream();
    stream.emitStateBlock(stallRasterToken());
    stream.emitStateBlock(std::array<uint32_t, 2>{0x00200000, 0x00000480});
    const FragmentISPState& isp = programs.dummyFeedbackVariant().ispState();
    stream.emitStateBlock(std::array<uint32_t, 5>{0x0200004A, (isp.control & 0xE6600000) | 0x200, 0x07200000,
                                                  0x07200000, isp.passInfo & 0x1FFFF});
    stream.emitStateBlock(
        std::array<uint32_t, 7>{0x010000B5, 0x00000200, 0x07200F00, 0x0E000000, 0x07200F00, 0x0E000000, 0});
    allocator.write(Pool::VertexStream, VDMEncoderGen4::DirectDrawRecord{0x61C40900, 3, 1, 0});
    _stallReturnSlot = allocator.write(Pool::VertexStream, VDMEncoderGen4::WordPair{});
    storeUnaligned(placeholder, VDMEncoderGen4::link(allocator.getGPUAddress(Pool::VertexStream)));
    return true;
}

PPPEncoderGen5::RasterToken RenderContext::stallRasterToken() const {
    const float width = static_cast<float>(_framebuffer.width()), height = static_cast<float>(_framebuffer.height());
    PPPEncoderGen5::RasterToken token{.header = kRasterTokenHeader};
    token.viewportWords[0] = RegionClipWord::of({0, _framebuffer.width(), 0, _framebuffer.height()});
    token.viewportRecords[0] = {width / 2, width / 2, height / 2, -height / 2, 1.0f, 0.0f};
    return token;
}

void RenderContext::fillCommandHeader() {
    ZVKStreamHardwareCommandRec& stream = common.command();
    stream.fenceTable = {};
    stream.timestampTable = {};

    ZVKRenderCommandRec& record = *_record;
    record.fragment.geometry = _framebuffer.renderGeometry();
    record.vertex.streamStart = common.allocator.getGPUAddress(Pool::VertexStream);
    record.vertex.perGroupBlockValid = 1;
    record.vertex.kickSlotControl = kKickSlotControl;
    record.fragment.kickSlotControl = kKickSlotControl;
    record.vertex.isMemorylessRender = _framebuffer.isMemorylessRender();
    record.fragment.isMemorylessRender = _framebuffer.isMemorylessRender();
    record.vertex.usesNativeConventions = _framebuffer.usesNativeConventions();
    (void)common.allocator.getPointer(Pool::DepthBiases);  // created on demand, so that the array has a base
    record.fragment.common.scissorArray = common.allocator.getGPUAddress(Pool::Scissors);
    record.fragment.common.depthBiasArray = common.allocator.getGPUAddress(Pool::DepthBiases);
    if (NVXBuffer* visibility = _framebuffer.visibilitySource())
        record.fragment.visibilityBuffer = visibility->gpuAddress() & ((uint64_t{1} << 40) - 1);
    if (common.commandBuffer.skipRender()) {
        record.vertex.skipsVertexWork = 1;
        record.fragment.common.skipsFragmentWork = 1;
    }
    record.vertex.counterSample = kNoCounterSample;
    record.fragment.common.counterSample = kNoCounterSample;
}

bool RenderContext::reserveScissorRecords(uint32_t count) {
    DataBufferAllocator& allocator = common.allocator;
    // Only a mutable rate map leaves patch records to follow; a draw without one pays for no lookup.
    if (_scissorPatchRecords.empty()) return reserveScissorSpace(allocator, _record->fragment.common, count);
    uint8_t* const base = allocator.getBasePointer(Pool::Scissors);
    const uint64_t written = static_cast<uint64_t>(allocator.getPointer(Pool::Scissors) - base);
    const uint64_t from = written ? allocator.gpuAddressOf(Pool::Scissors, base) : 0;
    if (!reserveScissorSpace(allocator, _record->fragment.common, count)) return false;
    if (written) retargetScissorPatches(_scissorPatchRecords, from, written, _record->fragment.common.scissorArray);
    return true;
}

void RenderContext::retargetScissorPatches(std::span<uint8_t* const> patches, uint64_t from, uint64_t size,
                                           uint64_t to) {
    if (from == to) return;
    for (uint8_t* patch : patches) {
        uint8_t* const target = patch + offsetof(RatePatchRecord, target);
        const uint64_t address = loadUnaligned<uint64_t>(target);
        if (address >= from && address - from < size) storeUnaligned(target, address - from + to);
    }
}

void RenderContext::reserveDefaultScissor() {
    const uint32_t viewports = std::max(clipRects.regionCount(), 1u);
    if (!reserveScissorRecords(viewports)) {
        failCommand();
        return;
    }
    _defaultScissorIndex = scissorRecordCount(common.allocator);
    common.allocator.write(Pool::Scissors, clipRects.defaultScissor());
    _usesScissorRecords = false;
    _hasNoScissorRecords = true;
    dirty.word |= RenderDirty::kClipState | RenderDirty::kDepthClamp;
}

std::unique_lock<std::recursive_mutex> RenderContext::lockFramebuffer() const {
    return _framebufferLock ? std::unique_lock(*_framebufferLock) : std::unique_lock<std::recursive_mutex>();
}

bool RenderContext::clearsVisibilityResults() const {
    return _descriptor.visibilityResultType == NVXVisibilityResultType::Reset;
}

void RenderContext::addDriverResources() {
    // The fourth generation lists them with its first pipeline.
    _hasListedResidentHeaps = false;
    if (_encoding == CommandEncoding::Classic || _pipeline) listResidentDriverResources();
    _framebuffer.addGPUResources(common.kernelResourceList, common.resourceGroupUsage,
                                 Framebuffer::kAttachmentResources);
    if (common.isResourceListFull()) failCommand();
}

void RenderContext::writePassBlock() {
    const BufferView block = common.allocator.allocate(Pool::ShaderData, kPassBlockBytes, kPassBlockAlignment);
    if (!block.cpuAddress) {
        failCommand();
        return;
    }
    PassBlock pass;
    std::copy_n(fragmentDriver.samplePositions.begin(), pass.samplePositions.size(), pass.samplePositions.begin());
    if (NVXBuffer* const privateData = common.commandBuffer.privateData()) {
        pass.privateData = privateData->gpuAddress() + common.commandBuffer.privateDataOffset();
        common.addToKernelList(privateData->kervoResource(), ResourceUsage::kDriverInternal);
    }
    storeUnaligned(block.cpuAddress, pass);
    KervoNuvraResource* const resource = common.allocator.resourceOf(Pool::ShaderData);
    vertexBindings.setDriverBuffer(RenderSlot::kPassBlock, block.gpuAddress, resource);
    fragmentBindings.setDriverBuffer(RenderSlot::kPassBlock, block.gpuAddress, resource);
    tileDispatch.bindings.setDriverBuffer(RenderSlot::kPassBlock, block.gpuAddress, resource);
    dirty.word |= RenderDirty::kVertexArguments | RenderDirty::kFragmentArguments;
}

// End

void RenderContext::endRenderPassCommon(bool partial, bool emitEnd, bool geometryFlag, bool allowFastClear) {
    // The command takes the store actions, resolve targets and late store programs as they are now.
    const auto held = lockFramebuffer();
    std::optional<std::pair<uint32_t, uint32_t>> startsBeforeTail;
    // A lost command runs neither its load actions nor its stores. Earlier commands of the pass stored their tiles as
    // a split ends them, but only the last resolves, and stores what the hardware form cannot reach: a pass whose last
    // command was lost after them ends in a fresh command that reloads those tiles. A grouped part's end is the
    // merge's to decide.
    if (stores() && !_inSplitEnd && !_group.grouped && !loads() && isCommandFailed() && maySplit() &&
        _framebuffer.mayStoreOrResolveOnlyAtTheEnd())
        restartForLostEnd();
    // A grouped part places its entries when its encoder ends; the merge that ends its pass can begin no command.
    if (!_group.grouped) placePendingVisibilityClearEntries();
    // Before the fast-clear test: an open depth or stencil store becomes a store that it must keep. A lost last command
    // decides them too once an earlier command of the pass ran: the resolve command after the pass resolves what that
    // command stored, as it does after a merged or parallel pass.
    if (!isCommandFailed() || anyCommandOfThePassRan()) finalizeStores();
    const bool converts = allowFastClear && !_drawsEmitted && _framebuffer.isFastClearConversionAllowedForEmptyRender();
    if (!isCommandFailed()) {
        if (!converts || !convertToFastClears()) endNormally(emitEnd);
        startsBeforeTail = {counterSampling.vertexStartIndex, counterSampling.fragmentStartIndex};
        endCommonTail();
    } else {
        // A failed command never runs, so neither do its driver draws: they are jumped over, and counted, as those
        // of a command that runs are when they have nothing to do.
        settleDriverDraws();
        // Nor its placeholder and side streams: the next execution opens its own in the command that holds it.
        closeIndirectSideStreams();
    }
    // Its payload follows the render body directly.
    if (_geometry) {
        // The barrier orders every later draw of the pass, so each command after it carries it.
        if (_queueBarrierBeforeGeometry) _geometry->encodeResourceAliasQueueBarrier();
        _geometry->endRenderPass(geometryFlag);
        // Its payload grows the command, which may move the command memory and the record with it.
        _command = openRenderCommand(common);
        _record = &_command->body;
    }
    trace(toUnderlying(RenderEvent::CommandEnds), common.kernelResourceList.count(),
          common.kernelResourceList.refusalCount());
    reportSkippedCommand();
    _endSkipped = isEndingCommandSkipped();
    _lastEndSkipped = _endSkipped;
    settleClearedVisibilityEntries(_endSkipped);
    // One skipped after its tail took them writes none of them: they are owed again.
    if (const std::optional<size_t> settled = std::exchange(_settledBeforeTail, std::nullopt); settled && _endSkipped)
        _endTimestampsSettled = *settled;
    if (const char* const loss = std::exchange(_timestampLossAtTail, nullptr); loss && !_endSkipped)
        reportFailure(ZVK_HERE, "%s", loss);
    // The timestamps after the work that a split left to this command, and that it did not take either (it is skipped,
    // or failed), are written by no command: the report of its work does not speak for them. Nor are those before the
    // work when no command of the pass ran. A skipped part whose pass goes on leaves them to the part after it.
    const bool startsLeft = _endSkipped && (!vertexStartTimestamps.empty() || !fragmentStartTimestamps.empty());
    if (!_restarting && !(_endSkipped && continuesChain()) &&
        (endTimestampCount() != _endTimestampsSettled || startsLeft)) {
        common.reportTimestampsLost("render");
        _endTimestampsSettled = endTimestampCount();
    }
    // The geometry stages place their fence tables last, so a command may be skipped after its tail took what the
    // pass had waiting: it leaves all of that to the next command.
    if (_geometry) _geometry->settleMeshFences(_endSkipped);
    if (_endSkipped && startsBeforeTail)
        std::tie(counterSampling.vertexStartIndex, counterSampling.fragmentStartIndex) = *startsBeforeTail;
    if (!_endSkipped && !_firstRunSamples) {
        const uint8_t* const commands = common.storage.kernelCommandBuffer.start;
        _firstRunSamples = {
            static_cast<size_t>(reinterpret_cast<uint8_t*>(&_record->vertex.counterSample) - commands),
            static_cast<size_t>(reinterpret_cast<uint8_t*>(&_record->fragment.common.counterSample) - commands)};
    }
    // Only a command that runs starts the redirection: the buffer holds nothing of a skipped one, so the next command
    // loads depth from the texture again, and without one the commit has nothing to copy back. A split inside the end
    // (the end of tile's) has ended the command before this one, which may have started it and run.
    if (_endSkipped && _startsRedirection) depthReadWrite.mode = Framebuffer::DepthReadWriteWAState::Mode::InUse;
    // A command that runs has taken the pass's waits: a fence command after a skipped resolve must not wait again.
    // The samples before the pass's work are taken as a command begins, so only the first command that runs takes
    // them: a later one would give a time after the earlier commands' work.
    if (!_endSkipped) {
        vertexWaits.clear();
        fragmentWaits.clear();
        if (partial) {
            vertexStartTimestamps.clear();
            fragmentStartTimestamps.clear();
        }
    }
    common.endCommand();
    // A part of a pass that a later part ends leaves what it used to the command that the later part ends; a split has
    // ended a command of its own.
    if (stores() || _inSplitEnd) common.resourceGroupUsage.reset();
    _command = nullptr;
    _record = nullptr;
}

// A command buffer that renders nothing loses nothing that it wants. A command whose fence table found no room is
// skipped with all its work as well, though its skip word is written only as it ends.
void RenderContext::reportSkippedCommand() const {
    if (isEndingCommandSkipped() && !heldNothingWhenLost()) reportLostWork();
}

void RenderContext::reportLostWork() const {
    reportLostRenderWork(ZVK_HERE, common.commandBuffer,
                         "a render command could not hold all of its work; the command is skipped");
}

void reportLostRenderWork(const FailureSite& site, const KervoCommandBufferBase& commandBuffer, const char* what) {
    if (!commandBuffer.skipRender()) reportFailure(site, "%s", what);
}

// A command that ends the pass loses its load and store actions; one that a split ends leaves them to the next. One
// that a split ends while it is still being opened (its emulated geometry could not begin) was given nothing yet.
bool RenderContext::heldNothingWhenLost() const {
    if (!_inSplitEnd) return false;
    if (_isOpening) return true;
    return tookNothingSinceLost();
}

bool RenderContext::tookNothingSinceLost() const {
    return _opened.lostAsItOpened && !_opened.tookWork && !_opened.refusedWork;
}

RenderContext::LostCommand RenderContext::replaceLostCommand() {
    if (!_command) return LostCommand::Lost;
    const bool heldNothing = tookNothingSinceLost();
    const LostCommand replaced = heldNothing ? LostCommand::AsItBegan : LostCommand::AfterEarlierWork;
    // One that earlier work lost in a pass that may not split stays lost: the loss is said once, and a split would
    // break the pass for the draws after it.
    if (!heldNothing && !maySplit()) return LostCommand::Lost;
    if (freshCommandsAreLost()) {
        // A loss learnt where the bound state took nothing, from work that only the data block begun behind the lost
        // commands' data left without room, says nothing of a command begun where the pools now stand: the work goes
        // there, once.
        if (!std::exchange(_opened.lossLearntBehindLostData, false)) return LostCommand::Lost;
        return beganPastLeftBuffersAndTheEndedBlock() ? replaced : LostCommand::Lost;
    }
    if (!isRoomWorthARestart()) return LostCommand::Lost;
    if (!retryInFreshCommand([&] { return isCommandFailed() ? Retried::Lost : Retried::Held; }))
        return LostCommand::Lost;
    return replaced;
}

bool RenderContext::beganPastLeftBuffersAndTheEndedBlock() {
    if (!freshCommandsAreLost() || !restartPastLeftBuffers(dirty.word, 0, true)) return false;
    if (isCommandFailed()) (void)restartPastLeftBuffers(dirty.word, 0, true);
    return !isCommandFailed();
}

void RenderContext::placePendingVisibilityClearEntries() {
    // One that a command that runs has cleared since needs no fresh command.
    std::erase_if(_pendingVisibilityClearEntries, [&](uint16_t entry) { return isVisibilityEntryCleared(entry); });
    if (_pendingVisibilityClearEntries.empty() || _inSplitEnd) return;
    // A fresh command for them is the end's.
    const auto forTheEnd = askingForTheEnd();
    (void)placePendingBlocks();
}

void RenderContext::settleDriverDraws() {
    skipEmptyPatchDraw();
    finalizeVisibilityClear();
}

// Once, by the command that stores the pass; the merge decides a group's.
void RenderContext::finalizeStores() {
    if (!stores() || _group.grouped || _storesFinalized) return;
    _framebuffer.finalizeStoreActions();
    _framebuffer.settleDepthOnlyStore(accumulatedFragmentFlag);
    _storesFinalized = true;
}

void RenderContext::endNormally(bool emitEnd) {
    if (stores()) {
        finalizeStores();
        // Either may move the rest of the pass into a new command, which is then the one that ends here.
        placeLateFramebufferBlocks(emitEnd && !_inSplitEnd);
        if (emitEnd && !_inSplitEnd) emitSWEndOfTileIfNeeded();
    }
    settleDriverDraws();

    ZVKRenderCommandRec& record = *_record;
    const PlaceInPass place{loads(), stores()};
    if (place.isLast) {
        _framebuffer.traceFramebufferEvents(common.commandBufferTraceID, common.encoderTraceID);
        telemetryUsage |= _framebuffer.telemetryUsage();
    }
    // Not only the last: the end of tile of a split names the targets too.
    listResolveTargets();
    using DepthReadWriteMode = Framebuffer::DepthReadWriteWAState::Mode;
    const bool wasRedirected = depthReadWrite.mode == DepthReadWriteMode::Redirected;
    _framebuffer.assignRenderRegisters(record, place, &depthReadWrite);
    const bool redirectStarted = !wasRedirected && depthReadWrite.mode == DepthReadWriteMode::Redirected;
    _startsRedirection = redirectStarted;
    _framebuffer.assignCommandFields(record, place, depthStencilAccess, redirectStarted);
    // The next command of the pass begins with what the bound state does.
    depthStencilAccess = static_cast<uint16_t>(currentDepthStencilAccess);

    record.fragment.isWholePass = place.isFirst && place.isLast;
    if (!place.isFirst || _ispIdentityChanged) {
        record.fragment.common.reloadsTiles = 1;
        trace(toUnderlying(RenderEvent::EndsWithReload));
    }
    if (!visibilityResultsUsed) record.fragment.visibilityBuffer = 0;
    // The fragments sample only linear memory.
    const uint8_t textureHint = _linearFragmentTextures && !_otherFragmentTextures ? 2 : 0;
    record.fragment.textureHints = {textureHint, textureHint};
    closeIndirectSideStreams();
    stateLoader.setTileDispatchSize(std::exchange(tileDispatch.pendingArgumentUnits, 0));
    stateLoader.emitDriverProgramArguments(record, _framebuffer, _ispIdentity.has_value());
    if (emitEnd) emitEndCommandStream();

    if (_geometry && _geometry->anyDrawMeshCalls()) _geometry->finalizeMeshFences();
    // Waits are consumed by the first command of a pass that runs, once its end knows that it runs; updates are
    // repeated by every one of them. A table that finds no room has its command skipped, and the waits then go on to
    // the next command.
    const bool placed = common.encodeFences({&vertexWaits, &vertexUpdates, &fragmentWaits,
                                             leavesFragmentUpdatesToTrailingCommand() ? nullptr : &fragmentUpdates},
                                            false);
    if (placed) telemetryUsage.set(TelemetryFeature::Fences);

    record.fragment.common.objectTagControl =
        _ispIdentity ? ZVK3DCommandCommonRec::kPipelineObjectTags : ZVK3DCommandCommonRec::kDefaultObjectTags;
    if (_ispIdentity) {
        record.vertex.isMemorylessRender = 1;
        record.fragment.isMemorylessRender = 1;
    }
}

void RenderContext::endCommonTail() {
    ZVKRenderCommandRec& record = *_record;
    record.vertex.barrierCount = vertexBarrierCount;
    record.vertex.isSmall = _isPrimitiveCountValid && _primitiveCount < ZVKTACommandRec::kSmallCommandPrimitives;
    // A command is skipped as it ends when its fence table found no room or it could not list a resolve target; then
    // the next command of the pass takes the start of its samples.
    const bool takesSamples =
        takesCounterSamples(ContextCommon::kVertexSamplePair | ContextCommon::kFragmentSamplePair);
    record.vertex.counterSample =
        counterSampleOf(takesSamples, counterSampling.vertexStartIndex, counterSampling.vertexEndIndex);
    record.fragment.common.counterSample =
        counterSampleOf(takesSamples, counterSampling.fragmentStartIndex, counterSampling.fragmentEndIndex);
    // So do its timestamps: the start ones go on with the pass and the end ones stay, so the command drops none.
    if (!isEndingCommandSkipped() && (!vertexStartTimestamps.empty() || !vertexEndTimestamps.empty() ||
                                      !fragmentStartTimestamps.empty() || !fragmentEndTimestamps.empty())) {
        // Only the first command that runs takes the start ones; the command after a split takes the end ones again.
        const bool nextCommandTakesThem =
            _restarting && vertexStartTimestamps.empty() && fragmentStartTimestamps.empty();
        // Those that an earlier command of the pass took keep its time where this one cannot take them again.
        const bool earlierCommandTookThem = vertexStartTimestamps.empty() && fragmentStartTimestamps.empty() &&
                                            _endTimestampsSettled == endTimestampCount();
        // A loss is told once the command is known to run: one skipped after its tail leaves them owed instead.
        const char* untold = nullptr;
        const bool took = common.encodeTimestampLists(
            common.command(),
            {&vertexStartTimestamps, &vertexEndTimestamps, &fragmentStartTimestamps, &fragmentEndTimestamps},
            nextCommandTakesThem || earlierCommandTookThem, &untold);
        _timestampLossAtTail = untold;
        // Those that it neither took nor told of are still owed to a later command.
        if (took || untold)
            _settledBeforeTail = std::exchange(_endTimestampsSettled, endTimestampCount());
        else if (!nextCommandTakesThem)
            _endTimestampsSettled = endTimestampCount();
    }
    record.fragment.encoder = common.encoderIdentity(common.sampledEncoder);
    record.vertex.tilerConfiguration = ZVKTACommandRec::kTilerConfiguration;
    record.vertex.tilerConfigurationValid = 1;
    const uint8_t bounds = common.device.shaderBufferBounds().settings >> 5 & 1;
    record.vertex.shaderBufferBounds = bounds;
    record.fragment.common.shaderBufferBounds = bounds;
}

// The words that end a stream lie in the pool's tail reserve. An armed stall runs once, just before the end; the
// framebuffer never exempts a storing command from it.
void RenderContext::emitEndCommandStream() {
    DataBufferAllocator& allocator = common.allocator;
    if (needsStallWorkaround && isStallWorkaroundArmed && _stallReturnSlot) {
        allocator.write(Pool::VertexStream, VDMEncoderGen4::link(_stallBlockStart));
        storeUnaligned(_stallReturnSlot, VDMEncoderGen4::link(allocator.getGPUAddress(Pool::VertexStream)));
        _stallReturnSlot = nullptr;
        dirty.word = redirtyValue();
    }
    allocator.write(Pool::VertexStream, VDMEncoderGen4::kEnd);
}

// The framebuffer never exempts a pass from the depth copy. A part of a grouped pass that does not store copies back
// too: the pass goes on in another encoder's command, which loads depth from the texture.
void RenderContext::commitCommon() {
    // Fast clears write the resolve targets themselves. A pass of which no command ran stored no samples to resolve.
    const bool resolves =
        stores() && !_fastClearConverted && _framebuffer.needsResolveCommand() && anyCommandOfThePassRan();
    if (depthReadWrite.buffer) {
        if (copiesDepthBack()) encodeDepthCopy(false, !resolves, depthReadWrite.buffer.get());
        depthReadWrite.buffer.reset();
    }
    if (resolves) encodeDepthCopy(true, true);
    common.device.telemetry().record(telemetryUsage);
}

void RenderContext::encodeFencesOfSkippedEnd() {
    if (!_endSkipped) return;
    FenceList waits(common.device.fenceGroupPool()), updates(common.device.fenceGroupPool());
    collectLeftoverFences(waits, updates);
    // Its stream goes where the emulated geometry stages' compute streams go; the pass has ended.
    if (!encodeFenceCommand(common, Pool::GeometrySetupStream, waits, updates, "render", common.sampledEncoder)) return;
    clearLeftoverFences();
    common.device.telemetry().record(TelemetryFeature::Fences);
}

// A command failed on its way to the end, or whose fence table finds no room, is skipped as it ends.
bool RenderContext::isEndingCommandSkipped() const {
    return common.command().skip != 0 || common.sideband.hasRefusal();
}

bool RenderContext::takesCounterSamples(uint8_t pairs) {
    // Only the pairs that have samples are waited for.
    uint8_t waiting = 0;
    if ((pairs & ContextCommon::kVertexSamplePair) &&
        counterSampling.hasRecord(counterSampling.vertexStartIndex, counterSampling.vertexEndIndex))
        waiting |= ContextCommon::kVertexSamplePair;
    if ((pairs & ContextCommon::kFragmentSamplePair) &&
        counterSampling.hasRecord(counterSampling.fragmentStartIndex, counterSampling.fragmentEndIndex))
        waiting |= ContextCommon::kFragmentSamplePair;
    return !isEndingCommandSkipped() && common.listSampleBuffer(counterSampling.sampleBuffer.get(), waiting);
}

CounterSampleRec RenderContext::counterSampleOf(bool takes, uint32_t& startIndex, uint32_t endIndex) const {
    return takes ? counterSampling.takeRecord(startIndex, endIndex) : kNoCounterSample;
}

// A command that runs takes the waits of the pass, so only a skipped one leaves any.
void RenderContext::collectLeftoverFences(FenceList& waits, FenceList& updates) const {
    collectLeftoverWaits(waits);
    for (const FenceList* list : {&vertexUpdates, &fragmentUpdates}) updates.merge(*list);
}

void RenderContext::collectLeftoverWaits(FenceList& waits) const {
    for (const FenceList* list : {&vertexWaits, &fragmentWaits}) waits.merge(*list);
}

void RenderContext::clearLeftoverFences() {
    for (FenceList* list : {&vertexWaits, &fragmentWaits, &vertexUpdates, &fragmentUpdates}) list->clear();
    _endSkipped = false;
}

}  // namespace ZVK

// Vertex-stage blits of the legacy back end. Each vertex-program invocation reads one element and stores it through
// a buffer address; nothing is rasterised, so the fragment side of the render command is a dummy 1 x 1 target.
#include <cstring>

#include "device/core/zvka_device.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_image_state.h"
#include "encoders/blit/zvka_blit_program_keys.h"
#include "encoders/blit/zvka_blit_resources.h"
#include "encoders/blit/zvka_blit_texture_dispatch.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_framebuffer.h"
#include "encoders/common/zvka_vertex_emission.h"
#include "encoders/render/zvka_render_context_areas.h"
#include "hardware/zvka_driver_draw_records.h"
#include "hardware/zvka_driver_draw_tables.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "hardware/zvka_render_command.h"
#include "programs/zvka_driver_programs.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "resources/zvka_texture.h"

namespace ZVK {
namespace {

using namespace BlitResources;

// What the common draw state and a draw take of the vertex stream and of the state-block pool.
constexpr uint64_t kCommonStateStreamBytes = 48, kCommonStateBlockBytes = 588, kDrawStreamBytes = 56;
constexpr uint32_t kOneViewportHeader = 0x00000C00;
constexpr uint32_t kSmallCommandInstances = ZVKTACommandRec::kSmallCommandPrimitives;
constexpr uint8_t kNoSample = 0xFF;

// The viewport of a 1 x 1 target, the only one.
PPPEncoderGen5::RasterToken onePixelViewport() {
    PPPEncoderGen5::RasterToken token;
    token.header = kOneViewportHeader;
    token.viewportRecords[0] = {0.5f, 0.5f, 0.5f, -0.5f, 0.0f, 1.0f};
    return token;
}

}  // namespace

// What distinguishes the three vertex-stage blits.
struct BlitDispatchContext::VertexStageBlit {
    NVXResource& written;
    NVXResource* read;
    uint32_t keyWord;
    bool listsIndirectCommandHeaps;
    BlitVertexArgumentTable arguments{};
    BlitVertexDriverTable driver{};
    uint32_t vertexCount, instanceCount;
};

HardwareCommand<ZVKRenderCommandRec>& BlitDispatchContext::startTAHardwareCommand() {
    endPreviousBlitCommand(false);
    HardwareCommand<ZVKRenderCommandRec>& command = _context.newCommand<ZVKRenderCommandRec>();
    initializeCommand(command.stream, true);
    holdsBlitWork();
    _vertexStageInstances = 0;
    if (!setupVertexStageCommand(command.body)) _context.skipCommand();
    if (_context.commandBuffer.skipRender()) {
        command.body.vertex.skipsVertexWork = 1;
        command.body.fragment.common.skipsFragmentWork = 1;
    }
    listCounterSampleBuffer();
    return command;
}

bool BlitDispatchContext::setupVertexStageCommand(ZVKRenderCommandRec& record) {
    DataBufferAllocator& allocator = _context.allocator;
    record.vertex.streamStart = allocator.getGPUAddress(Pool::VertexStream);

    const uint32_t groups = _context.device.gpu().clusterCount;
    const BufferView perGroup =
        allocator.allocate(Pool::ContextState, perGroupBlockBytes(groups), kPerGroupBlockAlignment);
    if (!perGroup.cpuAddress) return false;
    record.vertex.perGroupBlock = perGroup.gpuAddress;
    record.vertex.perGroupBlockValid = 1;

    // The dummy target lives in the fragment context pool, where each command begins.
    const BufferView targetMemory = prepareFragmentContextPool();
    if (!targetMemory.cpuAddress) return false;
    TextureParameters parameters;
    parameters.textureType = NVXTextureType::Type2D;
    parameters.pixelFormat = NVXPixelFormat::R8Uint;
    parameters.usage = NVXTextureUsage::RenderTarget;
    parameters.storageMode = NVXStorageMode::Private;
    parameters.width = parameters.height = parameters.depth = 1;
    parameters.requestedOrder = ZVKHardwareTextureMemoryOrder::Tiled;
    Texture target(&_context.device, parameters);
    target.bind(targetMemory.cpuAddress, targetMemory.gpuAddress);

    const AttachmentImage image{ResourceSet{}, &target, 0, 0, 0};
    const FramebufferDriverConfig config(std::span(&image, 1), {.clearValue = 0, .load = true, .store = true});
    Framebuffer framebuffer(_context.device);
    if (!framebuffer.init(_context.record, config, 1, 1, Framebuffer::Commands::Single)) return false;
    framebuffer.finalizeStoreActions();

    ZVK3DCommandCommonRec& fragment = record.fragment.common;
    if (!_loader.setupBlitCommand(fragment, _context, framebuffer)) return false;
    const uint64_t utilityAddress = _context.device.utilityPrograms().utilityAddress;
    if (_spill.checkSpillParams(SpillInfoGen2::getSpillParams(_loader.scratchMaximum, 0, _loader.registerCount)))
        _spill.allocateUSCSpillBuffer(fragment.spill, utilityAddress);

    if (!framebuffer.allocateDatabufferResources(allocator)) return false;
    framebuffer.assignRenderRegisters(record, PlaceInPass{});
    // The split slots take the words before the end-of-tile program, and nothing after them.
    record.fragment.splitPrograms.kernel00 = fragment.programs.kernel00;
    record.fragment.splitPrograms.backgroundObject = fragment.programs.backgroundObject;
    record.fragment.geometry = framebuffer.renderGeometry();

    fragment.skipsFragmentWork = 1;
    record.vertex.isBlit = 1;
    return _contextSwitcher.setupRenderCommand(record, allocator);
}

void BlitDispatchContext::bindTAResources(NVXResource& written, NVXResource* read) {
    listBlitResources(written, read, nullptr, {kRead, kReadWrite, kRead});
}

bool BlitDispatchContext::encodeTACommonDrawState() {
    DataBufferAllocator& allocator = _context.allocator;
    if (!allocator.reserveVDMTokenSpace(Pool::VertexStream, kCommonStateStreamBytes) ||
        !allocator.reserve(Pool::StateBlocks, kCommonStateBlockBytes))
        return false;
    const VertexStreamEmitter stream(allocator);
    stream.emitStateBlock(kFastClearState.first);
    stream.emitStateBlock(kFastClearState.second);
    stream.emitStateBlock(onePixelViewport());
    stream.emitStateBlock(kFastClearState.fourth);
    stream.emitStateBlock(kFastClearState.fifth);
    return true;
}

bool BlitDispatchContext::encodeTADraw(const DriverVertexProgramVariant& variant, BlitVertexArgumentTable& arguments,
                                       BlitVertexDriverTable& driver, uint32_t vertexCount, uint32_t instanceCount) {
    listProgramResources(_context, variant.stateLoad());
    DataBufferAllocator& allocator = _context.allocator;
    const AmplificationToken outputs = AmplificationToken::of(variant.outputControl());
    if (!allocator.reserveVDMTokenSpace(Pool::VertexStream, kDrawStreamBytes) ||
        !ProgramEmitter(allocator, kVertexSidePools).reserve(EmittedProgram(variant)) ||
        !allocator.reserve(Pool::StateBlocks, sizeof outputs))
        return false;
    const VertexStreamEmitter stream(allocator, _loader.tracker);
    stream.emitVertexRecord(variant);
    stream.emitProgram(variant, ProgramTables(GatherSource::of(driver), GatherSource::of(arguments),
                                              {.readTextures = &arguments.firstImageRegion,
                                               .samplers = &arguments.samplerRegion,
                                               .uniformRegion = &driver.uniformRegion}));
    stream.emitStateBlock(outputs);
    allocator.write(Pool::VertexStream,
                    VDMEncoderGen4::DirectDrawRecord{VDMEncoderGen4::PrimitiveTypeToVDMCTRLTypeNonIndexedDraw[0],
                                                     vertexCount, instanceCount, 0});
    ++_context.userDrawToken;
    _vertexStageInstances += uint64_t{vertexCount} * instanceCount;
    return true;
}

void BlitDispatchContext::finishVertexStageCommand(HardwareCommand<ZVKRenderCommandRec>& command, bool complete) {
    ZVKRenderCommandRec& record = command.body;
    if (complete) _context.allocator.write(Pool::VertexStream, VDMEncoderGen4::kEnd);
    // Compute-encoder contexts, which every host of this context has, take small commands as such.
    record.vertex.isSmall = _vertexStageInstances < kSmallCommandInstances ? 1 : 0;
    if (!complete || _context.isResourceListFull()) _context.skipCommand();
    if (command.stream.skip != 0) return;
    record.fragment.encoder = _context.encoderIdentity(_sampledEncoder);
    sampleAtCommandEnd(record.vertex.counterSample);
    std::memset(&record.fragment.common.counterSample, kNoSample, sizeof record.fragment.common.counterSample);
}

void BlitDispatchContext::encodeVertexStageBlit(const VertexStageBlit& blit) {
    // A blit with nothing to draw has nothing to do: it leaves the pending command open and begins none.
    if (blit.vertexCount == 0 || blit.instanceCount == 0) return;
    traceBlitEvent(BlitTraceEvent::BlitStart, _context);
    encodeVertexStageCommand(blit);
    traceBlitEvent(BlitTraceEvent::BlitEnd, _context);
}

void BlitDispatchContext::encodeVertexStageCommand(const VertexStageBlit& blit) {
    const auto token = _context.userDrawToken;
    HardwareCommand<ZVKRenderCommandRec>* command = &startTAHardwareCommand();
    bool complete = drawVertexStageBlit(blit, *command);
    if (!complete && passOverIncompleteCommand()) {
        // A draw written into the command passed over is not one of the encoder's.
        _context.userDrawToken = token;
        finishVertexStageCommand(*command, false);
        command = &startTAHardwareCommand();
        complete = drawVertexStageBlit(blit, *command);
    }
    finishVertexStageCommand(*command, complete);
}

bool BlitDispatchContext::drawVertexStageBlit(const VertexStageBlit& blit,
                                              HardwareCommand<ZVKRenderCommandRec>& command) {
    bindTAResources(blit.written, blit.read);
    if (blit.listsIndirectCommandHeaps) {
        W9X::HeapSet& heaps = _context.device.heaps();
        const auto add = [&](KervoNuvraBareResource& resource) {
            _context.addToKernelList(resource, ResourceUsage::kDriverInternal);
        };
        heaps.indirectGeneric.forEachResource(add);
        heaps.indirectCode.forEachResource(add);
    }
    const DriverVertexProgramVariant& variant =
        _context.device.driverPrograms().findOrCreateBlitProgramVariant(BlitVertexProgramKey(blit.keyWord));
    if (_spill.checkSpillParams(variant.spillParams()))
        _spill.allocateUSCSpillBuffer(command.body.fragment.common.spill,
                                      _context.device.utilityPrograms().utilityAddress);
    BlitVertexArgumentTable arguments = blit.arguments;
    BlitVertexDriverTable driver = blit.driver;
    // A begin that could not complete leaves nothing to draw into; what the list could not take, the command cannot
    // run without.
    return command.stream.skip == 0 && encodeTACommonDrawState() &&
           encodeTADraw(variant, arguments, driver, blit.vertexCount, blit.instanceCount) &&
           !_context.isResourceListFull();
}

void BlitDispatchContext::blitTextureToBufferWithTA(NVXResource& destination, uint64_t destinationAddress,
                                                    NVXResource& source, const Texture& sourceView,
                                                    const BlitRegion& region, uint32_t bytesPerElement,
                                                    uint32_t bytesPerRow, uint32_t blitTextureFormat) {
    VertexStageBlit blit{
        .written = destination,
        .read = &source,
        .keyWord = blitTextureToBufferVertexKey(sourceView.textureType, sourceView.sampleCount, bytesPerElement,
                                                blitTextureFormat, region.sourceX != 0 || region.sourceY != 0),
        .listsIndirectCommandHeaps = false,
        .vertexCount = region.width,
        .instanceCount = region.height};
    blit.arguments.image = blitImageState(sourceView, region.sourceSlice);
    blit.arguments.sampler = _context.device.defaultSamplerState();
    blit.driver.destinationAddress = destinationAddress;
    blit.driver.sourceOrigin = (region.sourceX & 0xFFFF) | region.sourceY << 16;
    blit.driver.rowPitch = bytesPerElement ? bytesPerRow / bytesPerElement : 0;
    blit.driver.sourceSlice = region.sourceSlice;
    encodeVertexStageBlit(blit);
}

void BlitDispatchContext::blitResetICBWithTA(NVXResource& buffer, uint32_t location, uint32_t length,
                                             bool holdsComputeCommands) {
    VertexStageBlit blit{.written = buffer,
                         .read = nullptr,
                         .keyWord = indirectCommandsVertexKey(true, holdsComputeCommands),
                         .listsIndirectCommandHeaps = true,
                         .vertexCount = length,
                         .instanceCount = 1};
    blit.driver.destinationAddress = gpuAddressOf(buffer);
    blit.driver.destinationIndex = location;
    encodeVertexStageBlit(blit);
}

// Each piece is a command of its own, which runs after the one before it as every vertex-stage blit does; the copy is
// traced as one blit.
void BlitDispatchContext::blitCopyICBWithTA(NVXResource& destination, uint32_t destinationIndex, NVXResource& source,
                                            uint32_t sourceLocation, uint32_t sourceLength, bool holdsComputeCommands) {
    if (sourceLength == 0) return;
    traceBlitEvent(BlitTraceEvent::BlitStart, _context);
    forEachCommandCopyPiece(destinationIndex, sourceLocation, sourceLength, &source == &destination,
                            [&](uint32_t to, uint32_t at, uint32_t commands) {
                                VertexStageBlit blit{.written = destination,
                                                     .read = &source,
                                                     .keyWord = indirectCommandsVertexKey(false, holdsComputeCommands),
                                                     .listsIndirectCommandHeaps = true,
                                                     .vertexCount = commands,
                                                     .instanceCount = 1};
                                blit.driver.sourceAddress = gpuAddressOf(source);
                                blit.driver.destinationAddress = gpuAddressOf(destination);
                                blit.driver.sourceIndex = at;
                                blit.driver.destinationIndex = to;
                                encodeVertexStageCommand(blit);
                            });
    traceBlitEvent(BlitTraceEvent::BlitEnd, _context);
}

}  // namespace ZVK

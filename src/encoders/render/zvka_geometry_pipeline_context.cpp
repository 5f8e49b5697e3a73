// The emulated geometry stages: their compute contexts, the pipeline that they run, and the stage bindings.
#include "encoders/render/zvka_geometry_pipeline_context.h"

#include "device/core/zvka_device.h"
#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_vertex_output_control.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {

ComputeContextConfig SWGeometryPipelineContext::serviceConfig(RenderContext& render, Pool pool,
                                                              StagedComputeCommand& block) {
    // The fourth generation's stages gather from argument tables, as its compute encoder does.
    return {.encoding = render.encoding(),
            .streamPool = pool,
            .concurrentDispatch = true,
            .captureProgramAddressTable = render.stateLoader.tracker() != nullptr,
            .stagedCommand = &block};
}

SWGeometryPipelineContext::SWGeometryPipelineContext(RenderContext& render)
    : _render(render),
      _common(render.common),
      _object(render.common, serviceConfig(render, Pool::ObjectStream, _objectBlock)),
      _mesh(render.common, serviceConfig(render, Pool::MeshStream, _meshBlock)),
      _setup(render.common, serviceConfig(render, Pool::GeometrySetupStream, _setupBlock)),
      _waitsGivenToSetup(render.common.device.fenceGroupPool()) {}

SWGeometryPipelineContext::~SWGeometryPipelineContext() = default;

void SWGeometryPipelineContext::beginFirstPass() {
    const Outcome outcome = beginRenderPass();
    if (outcome.kind == Outcome::Done) return;
    // The new pass begins the emulation again, and loses the command if that fails too.
    _render.restartForGeometryBegin(outcome.splitMask);
}

// Each dispatch of a capturing stage ran a copy of its program at addresses of its own; a sampled encoder reports them
// with the draw that they served.
void SWGeometryPipelineContext::handCapturedProgramsTo(ProgramAddressCapture& into) {
    for (ComputeContext* service : {&_setup, &_object, &_mesh}) {
        if (!service->capture) continue;
        const _NVXProgramAddressTable captured = service->capture->take();
        NVXMappedBinaries& mappings = into.mappings();
        mappings.insert(mappings.end(), captured.encoderMappings.begin(), captured.encoderMappings.end());
        for (const NVXMappedBinaries& command : captured.perInvocationMappings)
            mappings.insert(mappings.end(), command.begin(), command.end());
        into.addBinaries(captured.internalMappings);
    }
}

void SWGeometryPipelineContext::skipCommand() {
    for (StagedComputeCommand* block : {&_setupBlock, &_objectBlock, &_meshBlock}) block->stream.skip = 1;
}

void SWGeometryPipelineContext::losePass() {
    skipCommand();
    _render.skipCurrentCommand();
}

// Pipelines

void SWGeometryPipelineContext::setRenderPipelineState(const RenderPipeline& pipeline) {
    MeshSWProgramVariant* const mesh = pipeline.mesh_variant;
    if (!mesh) return;
    ObjectSWProgramVariant* const object = pipeline.object_variant;
    _objectVariant = object;
    _meshVariant = mesh;

    const GeometryPipelineState& geometry = pipeline.geometry_pipeline_state;
    const NVXPrimitiveType primitive = geometry.topology == 3   ? NVXPrimitiveType::Triangle
                                       : geometry.topology == 2 ? NVXPrimitiveType::Line
                                                                : NVXPrimitiveType::Point;
    _parameters = {.objectMaxThreads = object ? object->function().maxTotalThreadsPerThreadgroup : 0,
                   .meshMaxThreads = mesh->function().maxTotalThreadsPerThreadgroup,
                   .payloadLength = geometry.payload_size,
                   .vertexBytes = geometry.vertex_size,
                   .primitiveCount = geometry.max_primitives,
                   .primitiveBytes = geometry.primitive_size,
                   .topologyClass = geometry.topology,
                   .primitiveType = primitive};

    if (object) {
        _objectPipeline.installBorrowedVariant(object->computeVariant(), pipeline.linked[RenderStage::Object]);
        _object.forgetListedPipeline();
        _object.setPipelineCommon(&_objectPipeline);
    }
    // An amplifying pipeline draws one view until the application sets the views: the encoder settles that, and
    // its view mappings with it, and hands the count on to both stages.
    const bool defaultPending = _render.dirty.flags & RenderDirtyBits::kDefaultViewMappings;
    if (defaultPending && pipeline.max_vertex_amplification_count >= 2) {
        _render.setVertexAmplificationCount(1, nullptr);
    } else {
        setAmplificationCount(_render.vertexDriver.amplificationCount);
    }
    _meshPipeline.installBorrowedVariant(mesh->computeVariant(), pipeline.linked[RenderStage::Mesh]);
    _mesh.forgetListedPipeline();
    _mesh.setPipelineCommon(&_meshPipeline);
}

bool SWGeometryPipelineContext::exportsPointSize() const {
    const VertexProgramVariant* const vertex = _render.vertexVariant();
    return vertex && VertexOutputControl::kPointSize.get(vertex->outputControl().selects);
}

void SWGeometryPipelineContext::setAmplificationCount(uint32_t count) {
    _object.driverTable.amplificationCount = count;
    _mesh.driverTable.amplificationCount = count;
    _render.dirty.word |= RenderDirty::kISPState;
}

// Bindings

// A stage's context cannot begin a command of its own: where it has no room, the render pass is split. Bytes that the
// command which the split begins cannot hold either wait for the next draw, as the other stages' do; until then the
// slot keeps what it held, and no draw of the failed command runs.
void SWGeometryPipelineContext::setBytes(GeometryStage stage, uint64_t slot, const void* bytes, uint64_t length,
                                         std::string_view call) {
    ComputeContext& context = service(stage);
    // As the other stages': an index that the stage lacks is said before anything is copied.
    if (!context.bindings.isBufferSlot(slot, call)) return;
    _render.forgetPendingGeometryBytes(stage, slot);
    const DataBuffer copy = _render.copyBytes(bytes, length, [&] { return context.allocateDataBuffer(length); });
    if (!copy) return _render.keepPendingGeometryBytes(stage, slot, bytes, length);
    context.bindings.setBytes(slot, copy, 0, call);
}

void SWGeometryPipelineContext::setBuffer(GeometryStage stage, uint64_t slot, NVXBuffer* buffer, uint64_t offset,
                                          std::string_view call) {
    _render.forgetPendingGeometryBytes(stage, slot);
    service(stage).bindings.setBuffer(slot, buffer, offset, 0, call);
}

void SWGeometryPipelineContext::setBuffers(GeometryStage stage, uint64_t first, std::span<NVXBuffer* const> buffers,
                                           std::span<const uint64_t> offsets, std::string_view call) {
    _render.forgetPendingGeometryBytes(stage, first, buffers.size());
    service(stage).bindings.setBuffers(first, buffers, offsets, {}, call);
}

void SWGeometryPipelineContext::setBufferOffset(GeometryStage stage, uint64_t slot, uint64_t offset,
                                                std::string_view call) {
    if (_render.holdPendingGeometryBytesOffset(stage, slot, offset)) return;
    service(stage).bindings.setBufferOffset(slot, offset, 0, call);
}

void SWGeometryPipelineContext::setVisibleFunctionTable(GeometryStage stage, uint64_t slot,
                                                        NVXVisibleFunctionTable* table, std::string_view call) {
    _render.forgetPendingGeometryBytes(stage, slot);
    service(stage).bindings.setVisibleFunctionTable(slot, table, call);
}

void SWGeometryPipelineContext::setIntersectionFunctionTable(GeometryStage stage, uint64_t slot,
                                                             NVXIntersectionFunctionTable* table,
                                                             std::string_view call) {
    _render.forgetPendingGeometryBytes(stage, slot);
    service(stage).bindings.setIntersectionFunctionTable(slot, table, call);
}

void SWGeometryPipelineContext::setTextures(GeometryStage stage, uint64_t first, std::span<NVXTexture* const> textures,
                                            std::string_view call) {
    service(stage).bindings.setTextures(first, textures, call);
}

void SWGeometryPipelineContext::setSamplers(GeometryStage stage, uint64_t first,
                                            std::span<NVXSamplerState* const> samplers, std::string_view call) {
    service(stage).bindings.setSamplers(first, samplers, call);
}

void SWGeometryPipelineContext::setSamplers(GeometryStage stage, uint64_t first,
                                            std::span<NVXSamplerState* const> samplers,
                                            std::span<const float> lodMinClamps, std::span<const float> lodMaxClamps,
                                            std::string_view call) {
    service(stage).bindings.setSamplers(first, samplers, lodMinClamps, lodMaxClamps, call);
}

void SWGeometryPipelineContext::setThreadgroupMemoryLength(GeometryStage stage, uint64_t length, uint64_t index,
                                                           std::string_view call) {
    service(stage).setThreadgroupMemoryLength(length, index, call);
}

void SWGeometryPipelineContext::setDispatchPrivateBuffer(GeometryStage stage, uint64_t address, int64_t index) {
    const std::optional<uint32_t> slot = ComputeContext::toolsSlot(index);
    if (!slot) return;
    setToolsAddress(stage, *slot, address);
}

void SWGeometryPipelineContext::setToolsDispatchBuffer(GeometryStage stage, uint64_t address, uint32_t index,
                                                       std::string_view call) {
    setToolsAddress(stage, uint64_t{ComputeSlot::kTools} + index, address, call);
}

// Only the slot's address: bytes that wait there stay what a new offset moves within.
void SWGeometryPipelineContext::setToolsAddress(GeometryStage stage, uint64_t slot, uint64_t address,
                                                std::string_view call) {
    _render.holdPendingGeometryBytesToolsAddress(stage, slot, address);
    service(stage).bindings.setRawAddress(slot, address, call);
}

void SWGeometryPipelineContext::barrier(GeometryStage stage, eZVKBarrierVisibility visibility) {
    service(stage).encodeMemoryBarrier(visibility);
}

}  // namespace ZVK

#include "pipelines/zvka_render_pipeline_object.h"

#include <nuvra/reflection.h>

#include <bit>

#include "device/core/zvka_device.h"
#include "pipelines/zvka_function_conversion.h"
#include "pipelines/zvka_function_table.h"
#include "pipelines/zvka_pipeline_binaries.h"
#include "pipelines/zvka_pipeline_error.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "runtime/compiler4.h"

using namespace ZVK;

namespace {

// Empty unless exactly one stage is named.
std::optional<RenderStage> singleStageOf(NVXRenderStages stages) {
    if (!std::has_single_bit(rawValue(stages)) || stages > NVXRenderStages::Mesh) return std::nullopt;
    return RenderStage(std::countr_zero(rawValue(stages)));
}

FunctionTableType tableTypeOf(RenderStage stage) {
    return FunctionTableType(toUnderlying(FunctionTableType::Vertex) + toUnderlying(stage));
}

VariantIdentity identityOf(const ProgramVariant* variant) {
    if (!variant) return {};
    return {variant->identity().functionID, variant->uniqueIdentifier(), variant->identity().requestHash};
}

uint32_t telemetryIDOf(const ProgramVariant* variant) { return variant ? low32(variant->uniqueIdentifier()) : 0; }

// Null for a tile descriptor.
const NVX4RasterPipelineDescriptor* rasterPartOf(const NVX4AnyRenderPipelineDescriptor& descriptor) {
    if (const auto* mesh = std::get_if<NVX4MeshRenderPipelineDescriptor>(&descriptor)) return mesh;
    return std::get_if<NVX4RenderPipelineDescriptor>(&descriptor);
}

bool awaitsSpecialization(const RenderPipeline& pipeline) {
    return pipeline.specializableState && pipeline.specializableState->hasAnyUnspecialized();
}

template <class Descriptor>
Descriptor descriptorShowing(const RenderPipeline& pipeline) {
    Descriptor descriptor;
    if (awaitsSpecialization(pipeline)) {
        pipeline.specializableState->reconstructColorAttachments(descriptor.colorAttachments);
    }
    return descriptor;
}

std::nullptr_t fail(Ref<NVXError>* error, std::string message) {
    if (error) *error = makePipelineError(PipelineError::Internal, std::move(message));
    return nullptr;
}

}  // namespace

void ZVKW9XFamilyRenderPipeline::keepProgram(Ref<NVXObject> program) {
    if (program) _programs.push_back(std::move(program));
}

bool ZVKW9XFamilyRenderPipeline::initWithParent(ZVKW9XFamilyRenderPipeline& parent) {
    _basePipeline = &parent;
    return _NVXRenderPipelineState::initWithParent(parent);
}

bool ZVKW9XFamilyRenderPipeline::initWithUnretainedParent(ZVKW9XFamilyRenderPipeline& parent) {
    _programs = parent.base()._programs;
    return _NVXRenderPipelineState::initWithParent(parent);
}

Ref<ZVKW9XFamilyRenderPipeline> ZVKW9XFamilyRenderPipeline::newPrivateClone() {
    Ref<ZVKW9XFamilyRenderPipeline> clone = newSibling();
    clone->initWithParent(*this);
    clone->_impl.clone(_impl, Device::of(*device()));
    return clone;
}

std::string ZVKW9XFamilyRenderPipeline::derivationFailure() const {
    return _impl.mesh_variant ? "Failed to allocate a new mesh pipeline" : "Failed to allocate a new pipeline";
}

uint64_t ZVKW9XFamilyRenderPipeline::maxTotalThreadsPerThreadgroup() const {
    return _impl.tile_variant ? _impl.tile_variant->function().maxTotalThreadsPerThreadgroup : 0;
}

uint64_t ZVKW9XFamilyRenderPipeline::maxTotalThreadsPerObjectThreadgroup() const {
    return _impl.object_variant ? _impl.object_variant->function().maxTotalThreadsPerThreadgroup : 0;
}

uint64_t ZVKW9XFamilyRenderPipeline::maxTotalThreadsPerMeshThreadgroup() const {
    return _impl.mesh_variant ? _impl.mesh_variant->function().maxTotalThreadsPerThreadgroup : 0;
}

uint64_t ZVKW9XFamilyRenderPipeline::imageblockSampleLength() const {
    if (_impl.fragment_variant) return _impl.fragment_variant->stateLoad().pass.imageblockSampleLength;
    return _impl.tile_variant ? _impl.tile_variant->stateLoad().pass.imageblockSampleLength : 0;
}

uint64_t ZVKW9XFamilyRenderPipeline::imageblockMemoryLengthForDimensions(NVXSize size) const {
    return low32(size.width * size.height * imageblockSampleLength() * _impl.sample_count);
}

uint64_t ZVKW9XFamilyRenderPipeline::uniqueIdentifier() const {
    if (_impl.supports_indirect_command_buffers) return _impl.ei_state.pipeline_state_gpu_address;
    return reinterpret_cast<uintptr_t>(&_impl);
}

uint64_t ZVKW9XFamilyRenderPipeline::allocatedSize() const {
    uint32_t bytes = low32(_impl.ei_state.allocation.size());
    for (RenderStage stage : {RenderStage::Vertex, RenderStage::Tile, RenderStage::Fragment}) {
        if (const StageProgramVariant* variant = _impl.variantOf(stage)) bytes += variant->allocatedSize();
    }
    return bytes;
}

NVXFunctionHandle* ZVKW9XFamilyRenderPipeline::functionHandleWithFunction(const NVXFunction* function,
                                                                          NVXRenderStages stages) const {
    const auto stage = singleStageOf(stages);
    return stage ? _impl.linked[*stage].function_handle_map.functionHandleWithFunction(function) : nullptr;
}

NVXFunctionHandle* ZVKW9XFamilyRenderPipeline::functionHandleWithName(const std::string& name,
                                                                      NVXRenderStages stages) const {
    const auto stage = singleStageOf(stages);
    return stage ? _impl.linked[*stage].function_handle_map.functionHandleWithName(name) : nullptr;
}

NVXFunctionHandle* ZVKW9XFamilyRenderPipeline::functionHandleWithBinaryFunction(const NVX4BinaryFunction* binary,
                                                                                NVXRenderStages stages) const {
    if (!binary) return nullptr;
    return functionHandleWithFunction(static_cast<const _NVX4BinaryFunction*>(binary)->function().get(), stages);
}

Ref<NVXVisibleFunctionTable> ZVKW9XFamilyRenderPipeline::newVisibleFunctionTableWithDescriptor(
    const NVXVisibleFunctionTableDescriptor& descriptor, NVXRenderStages stages) {
    const auto stage = singleStageOf(stages);
    return stage ? _impl.vft_set->newVisibleFunctionTable(*this, descriptor, tableTypeOf(*stage)) : nullptr;
}

Ref<NVXIntersectionFunctionTable> ZVKW9XFamilyRenderPipeline::newIntersectionFunctionTableWithDescriptor(
    const NVXIntersectionFunctionTableDescriptor& descriptor, NVXRenderStages stages) {
    const auto stage = singleStageOf(stages);
    return stage ? _impl.vft_set->newIntersectionFunctionTable(*this, descriptor, tableTypeOf(*stage)) : nullptr;
}

Ref<NVXRenderPipelineState> ZVKW9XFamilyRenderPipeline::newRenderPipelineStateWithAdditionalBinaryFunctions(
    const NVXRenderPipelineFunctionsDescriptor& descriptor, Ref<NVXError>* error) {
    const RenderPipeline::AdditionalFunctions functions{
        {descriptor.vertexAdditionalBinaryFunctions, descriptor.fragmentAdditionalBinaryFunctions,
         descriptor.tileAdditionalBinaryFunctions, descriptor.objectAdditionalBinaryFunctions,
         descriptor.meshAdditionalBinaryFunctions}};
    std::string message = derivationFailure();
    const Ref<ZVKW9XFamilyRenderPipeline> derived = newSibling();
    if (!derived->initWithParent(base()) ||
        !derived->_impl.deriveFrom(_impl, Device::of(*device()), functions, &message)) {
        return fail(error, std::move(message));
    }
    return derived;
}

Ref<NVXRenderPipelineState> ZVKW9XFamilyRenderPipeline::newRenderPipelineStateWithBinaryFunctions(
    const NVX4RenderPipelineBinaryFunctionsDescriptor& binaries, Ref<NVXError>* error) {
    NVXRenderPipelineFunctionsDescriptor functions;
    const std::pair<NVXFunctions*, const NVX4BinaryFunctions*> stages[] = {
        {&functions.vertexAdditionalBinaryFunctions, &binaries.vertexAdditionalBinaryFunctions},
        {&functions.fragmentAdditionalBinaryFunctions, &binaries.fragmentAdditionalBinaryFunctions},
        {&functions.tileAdditionalBinaryFunctions, &binaries.tileAdditionalBinaryFunctions},
        {&functions.meshAdditionalBinaryFunctions, &binaries.meshAdditionalBinaryFunctions},
        {&functions.objectAdditionalBinaryFunctions, &binaries.objectAdditionalBinaryFunctions},
    };
    for (const auto& [into, from] : stages) {
        std::optional<NVXFunctions> converted = getBinaryFunctions(*from);
        if (!converted) return fail(error, derivationFailure());
        *into = std::move(*converted);
    }
    return newRenderPipelineStateWithAdditionalBinaryFunctions(functions, error);
}

NVX4AnyRenderPipelineDescriptor ZVKW9XFamilyRenderPipeline::newRenderPipelineDescriptorForSpecialization() const {
    if (_impl.tile_variant) return NVX4TileRenderPipelineDescriptor();
    if (_impl.mesh_variant) return descriptorShowing<NVX4MeshRenderPipelineDescriptor>(_impl);
    return descriptorShowing<NVX4RenderPipelineDescriptor>(_impl);
}

Ref<NVXRenderPipelineState> ZVKW9XFamilyRenderPipeline::newRenderPipelineStateBySpecializationWithDescriptor(
    const NVX4AnyRenderPipelineDescriptor& anyDescriptor, NVXRenderPipelineState* pipeline, Ref<NVXError>* error) {
    auto* const source = dynamic_cast<ZVKW9XFamilyRenderPipeline*>(pipeline);
    if (!source) return fail(error, "Provided pipeline was not of the correct type");
    if (!awaitsSpecialization(source->_impl)) return source;
    const NVX4RasterPipelineDescriptor* descriptor = rasterPartOf(anyDescriptor);
    if (!descriptor) return fail(error, "Provided descriptor was of incorrect type");

    const auto specialized = makeRef<ZVKW9XFamilyRenderPipeline>();
    if (!specialized->initWithUnretainedParent(*source)) return fail(error, "Failed to allocate new pipeline object");

    SpecializableRenderPipelineState state = *source->_impl.specializableState;
    state.specialize(descriptor->colorAttachments, descriptor->colorAttachmentMappingState,
                     descriptor->rasterSampleCount, descriptor->colorSampleCount);
    if (!specialized->_impl.specializeFrom(source->_impl, Device::of(*source->device()), state)) {
        return fail(error, "Specialization failed");
    }
    return specialized;
}

Ref<NVXFunctionReflection> ZVKW9XFamilyRenderPipeline::functionReflectionWithFunctionDescriptor(
    NVX4FunctionDescriptor* descriptor, NVXRenderStages stages) const {
    const auto stage = singleStageOf(stages);
    return stage ? newFunctionReflectionWithFunctionDescriptor(descriptor, device(), reflectionData(*stage)) : nullptr;
}

Ref<NVXData> ZVKW9XFamilyRenderPipeline::newShaderDebugInfo(NVXRenderStages stages) const {
    const auto stage = singleStageOf(stages);
    const StageProgramVariant* variant = stage ? _impl.variantOf(*stage) : nullptr;
    return variant ? binaryDataOf(*variant) : nullptr;
}

uint32_t ZVKW9XFamilyRenderPipeline::getVertexShaderTelemetryID() const { return telemetryIDOf(_impl.vertex_variant); }

uint32_t ZVKW9XFamilyRenderPipeline::getFragmentShaderTelemetryID() const {
    return telemetryIDOf(_impl.fragment_variant);
}

void ZVKW9XFamilyRenderPipeline::emitLabelSignpost(LabelOccasion occasion) const {
    const std::string text = label();
    if (text.empty()) return;
    const auto of = [&](RenderStage stage) { return identityOf(_impl.variantOf(stage)); };
    using enum RenderStage;
    emitRenderPipelineLabel(occasion, text, {of(Vertex), of(Fragment), of(Tile), of(Mesh), of(Object)});
}

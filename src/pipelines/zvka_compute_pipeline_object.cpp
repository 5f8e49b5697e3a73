// The compute pipeline that applications hold.
#include <nuvra/pipeline_descriptor.h>
#include <nuvra/reflection.h>

#include <bit>

#include "device/core/zvka_device.h"
#include "hardware/zvka_compute_pipeline_record.h"
#include "kervo/device.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_function_conversion.h"
#include "pipelines/zvka_pipeline_error.h"
#include "runtime/compiler4.h"
#include "support/zvks_math.h"

using namespace ZVK;

namespace {

// The text for a derivation that fails without a reason of its own.
constexpr const char* kDerivationFailure = "Failed to allocate a new pipeline";

// Null gives null. The cast relies on every binary function being an object of the runtime's own
// class.
Ref<NVXFunction> functionOf(const NVX4BinaryFunction* binary) {
    return binary ? static_cast<const _NVX4BinaryFunction*>(binary)->function() : nullptr;
}

}  // namespace

bool ZVKW9XFamilyComputePipeline::initWithDevice(NVXDevice* device, const NVXComputePipelineDescriptor& descriptor,
                                                 Ref<NVXObject> program) {
    _cp = std::move(program);
    return _NVXComputePipelineState::initWithDevice(device, descriptor);
}

// The device is taken from the variant and not from the source's object, which is null for the
// driver's own kernels. The reference to that object is set before the core is cloned from it.
Ref<ZVKW9XFamilyComputePipeline> ZVKW9XFamilyComputePipeline::newPrivateClone(const ComputePipeline& source) {
    auto clone = makeRef<ZVKW9XFamilyComputePipeline>();
    clone->setDevice(&source.getComputeVariant().device().object());
    clone->_basePipeline = source.object();
    clone->_impl.cloneFrom(source);
    return clone;
}

uint64_t ZVKW9XFamilyComputePipeline::threadExecutionWidth() const { return ComputePipeline::kThreadExecutionWidth; }

uint64_t ZVKW9XFamilyComputePipeline::staticThreadgroupMemoryLength() const {
    return _impl.getComputeVariant().kernel().staticThreadgroupMemoryLength;
}

// Rounds each side up to a power of two, the sample count up to a multiple of 16 and the sample
// size up to a multiple of 8. With 5 bytes a sample, 20 by 10 becomes 32 by 16, or 512 samples of
// 8 bytes, which is 4096. The depth plays no part.
uint64_t ZVKW9XFamilyComputePipeline::imageblockMemoryLengthForDimensions(NVXSize size) const {
    const uint32_t sampleBytes = _impl.getComputeVariant().kernel().imageblockBytes;
    const auto width = static_cast<uint32_t>(size.width), height = static_cast<uint32_t>(size.height);
    // An empty size or a kernel without an imageblock needs nothing. Without this test a 0 by 0
    // size would count as one sample, since bit_ceil(0) is 1, and would then be rounded up to 16.
    if (width * height * alignUp(sampleBytes, 4u) == 0) return 0;
    const auto samples = static_cast<uint32_t>(std::bit_ceil(uint64_t{width}) * std::bit_ceil(uint64_t{height}));
    return alignUp(sampleBytes, 8u) * alignUp(samples, 16u);
}

// Both forms are addresses, so the value tells pipelines apart only while they live; a later
// pipeline may get the same one.
uint64_t ZVKW9XFamilyComputePipeline::uniqueIdentifier() const {
    return _impl.supportsIndirectCommandBuffers() ? _impl.pipelineStateGPUAddress()
                                                  : reinterpret_cast<uintptr_t>(&_impl);
}

uint64_t ZVKW9XFamilyComputePipeline::allocatedSize() const {
    return _impl.getComputeVariant().allocatedSize() +
           (_impl.supportsIndirectCommandBuffers() ? sizeof(ExecuteIndirectComputePipelineRecord) : 0);
}

NVXFunctionHandle* ZVKW9XFamilyComputePipeline::functionHandleWithFunction(const NVXFunction* function) const {
    return _impl.linked().function_handle_map.functionHandleWithFunction(function);
}

NVXFunctionHandle* ZVKW9XFamilyComputePipeline::functionHandleWithName(const std::string& name) const {
    return _impl.linked().function_handle_map.functionHandleWithName(name);
}

// Looks up by the function that the binary wraps, so a null binary becomes a lookup of a null
// function.
NVXFunctionHandle* ZVKW9XFamilyComputePipeline::functionHandleWithBinaryFunction(
    const NVX4BinaryFunction* binary) const {
    return functionHandleWithFunction(functionOf(binary).get());
}

// The table comes from the set in the core. A derived pipeline shares that set with its source, so
// both make their tables from the same one.
Ref<NVXVisibleFunctionTable> ZVKW9XFamilyComputePipeline::newVisibleFunctionTableWithDescriptor(
    const NVXVisibleFunctionTableDescriptor& descriptor) {
    return _impl.visibleFunctionTables().newVisibleFunctionTable(*this, descriptor, FunctionTableType::Compute);
}

Ref<NVXIntersectionFunctionTable> ZVKW9XFamilyComputePipeline::newIntersectionFunctionTableWithDescriptor(
    const NVXIntersectionFunctionTableDescriptor& descriptor) {
    return _impl.visibleFunctionTables().newIntersectionFunctionTable(*this, descriptor, FunctionTableType::Compute);
}

// This family's handles take no slots, so it has no use for the resource indices.
Ref<NVXComputePipelineState> ZVKW9XFamilyComputePipeline::newComputePipelineStateWithAdditionalBinaryFunctions(
    const NVXFunctions& functions, std::span<const uint64_t>, Ref<NVXError>* error) {
    // If B is derived from A and C from B, C holds A as its base and takes its parent state from
    // there, while its core is derived from B's. The child gets no program reference of its own:
    // the base that it holds keeps alive the program whose cache has the variant.
    const auto child = makeRef<ZVKW9XFamilyComputePipeline>();
    child->_basePipeline = _basePipeline ? _basePipeline : Ref<NVXObject>(this);
    // Every derived pipeline is made from the one that was made from the descriptor, whatever came between.
    const auto& base = static_cast<const ZVKW9XFamilyComputePipeline&>(*child->_basePipeline);
    // Set beforehand, so that it stands when the parent step fails or the core gives no message of
    // its own.
    std::string message = kDerivationFailure;
    if (child->initWithParent(base) && child->_impl.deriveFrom(_impl, functions, &message)) return child;
    if (error) *error = makePipelineError(PipelineError::Internal, std::move(message));
    return nullptr;
}

Ref<NVXComputePipelineState> ZVKW9XFamilyComputePipeline::newComputePipelineStateWithBinaryFunctions(
    const std::vector<Ref<NVX4BinaryFunction>>& binaries, Ref<NVXError>* error) {
    // An empty optional means that the binaries could not be turned into functions, and then
    // nothing is derived. An empty list of functions is a different case and goes on.
    const std::optional<NVXFunctions> functions = getBinaryFunctions(binaries);
    if (!functions) {
        if (error) *error = makePipelineError(PipelineError::Internal, kDerivationFailure);
        return nullptr;
    }
    return newComputePipelineStateWithAdditionalBinaryFunctions(*functions, error);
}

// Works from the data stored when the pipeline was created, which is null if no reflection was
// asked for then.
Ref<NVXFunctionReflection> ZVKW9XFamilyComputePipeline::functionReflectionWithFunctionDescriptor(
    NVX4FunctionDescriptor* descriptor) const {
    return newFunctionReflectionWithFunctionDescriptor(descriptor, device(), reflectionData());
}

// Keeps the low 32 bits of the variant's identifier. The number belongs to the variant, so
// pipelines that share one report the same value.
uint32_t ZVKW9XFamilyComputePipeline::getComputeKernelTelemetryID() const {
    return static_cast<uint32_t>(_impl.getComputeVariant().uniqueIdentifier());
}

// Callers need not check for a label: a pipeline without one emits nothing.
void ZVKW9XFamilyComputePipeline::emitLabelSignpost(LabelOccasion occasion) const {
    if (label().empty()) return;
    const ComputeProgramVariant& variant = _impl.getComputeVariant();
    emitComputePipelineLabel(
        occasion, label(), {variant.identity().functionID, variant.uniqueIdentifier(), variant.identity().requestHash});
}

/*
 * Fills the facts that pipeline states answer their queries from, then passes device and label to
 * the shared base initializer, whose result becomes the result of the call. The facts come either
 * from a descriptor or, whole, from a parent state. Render states also keep debug data in one slot
 * per stage, which the getter and setter find by the position of the stage's bit. Function handles
 * take the same route to the base initializer, and a free function bundles a descriptor, device
 * and data into a reflection object.
 */
#include "runtime/pipeline_state.h"

#include <bit>

#include <nuvra/function_descriptor4.h>
#include <nuvra/reflection.h>
#include <nuvra/render_pipeline_descriptor.h>

bool _NVXComputePipelineState::initWithDevice(NVXDevice* device, const NVXComputePipelineDescriptor& descriptor) {
    _facts.supportIndirectCommandBuffers = descriptor.supportIndirectCommandBuffers;
    _facts.requiredThreads = descriptor.requiredThreadsPerThreadgroup;
    return initWithDeviceAndLabel(device, descriptor.label);
}

// The debug data reference is copied with the other facts, so both states share that object until
// one of them is given another.
bool _NVXComputePipelineState::initWithParent(const _NVXComputePipelineState& parent) {
    _facts = parent._facts;
    return initWithDeviceAndLabel(parent.device(), parent.label());
}

bool _NVXRenderPipelineState::initWithDevice(NVXDevice* device, const NVXRenderPipelineDescriptor& descriptor) {
    _facts.supportIndirectCommandBuffers = descriptor.supportIndirectCommandBuffers;
    return initWithDeviceAndLabel(device, descriptor.label);
}

bool _NVXRenderPipelineState::initWithDevice(NVXDevice* device, const NVXMeshRenderPipelineDescriptor& descriptor,
                                             uint64_t maxTotalThreadgroupsPerMeshGrid) {
    // The tile facts are not touched here and keep their defaults.
    _facts.supportIndirectCommandBuffers = descriptor.supportIndirectCommandBuffers;
    _facts.requiredObjectThreads = descriptor.requiredThreadsPerObjectThreadgroup;
    _facts.requiredMeshThreads = descriptor.requiredThreadsPerMeshThreadgroup;
    // This limit comes from the caller's argument, while the other facts are read from the
    // descriptor.
    _facts.maxMeshThreadgroups = maxTotalThreadgroupsPerMeshGrid;
    return initWithDeviceAndLabel(device, descriptor.label);
}

bool _NVXRenderPipelineState::initWithDeviceAndTileDesc(NVXDevice* device,
                                                        const NVXTileRenderPipelineDescriptor& descriptor) {
    _facts.threadgroupSizeMatchesTileSize = descriptor.threadgroupSizeMatchesTileSize;
    _facts.requiredTileThreads = descriptor.requiredThreadsPerThreadgroup;
    return initWithDeviceAndLabel(device, descriptor.label);
}

bool _NVXRenderPipelineState::initWithParent(const _NVXRenderPipelineState& parent) {
    _facts = parent._facts;
    return initWithDeviceAndLabel(parent.device(), parent.label());
}

Ref<NVXDebugInstrumentationData> _NVXRenderPipelineState::debugInstrumentationData(NVXRenderStages stage) const {
    // A value of zero or a mask of several stages has no single slot, so it gives null instead of
    // reaching the array. A stage value of 4 reads slot 2.
    if (!std::has_single_bit(rawValue(stage)) || stage > NVXRenderStages::Mesh) return nullptr;
    return _facts.debugData[std::countr_zero(rawValue(stage))];
}

void _NVXRenderPipelineState::setDebugInstrumentationData(NVXRenderStages stage,
                                                          Ref<NVXDebugInstrumentationData> data) {
    // A zero stage has no set bit, so the index is the full bit width and `at` throws, as it does
    // for a bit past the last slot.
    _facts.debugData.at(std::countr_zero(rawValue(stage))) = std::move(data);
}

bool _NVXFunctionHandle::initWithFunctionType(NVXFunctionType type, std::string name, NVXDevice* device) {
    _functionType = type;
    _name = std::move(name);
    // A handle has a name but no label, so the base gets an empty one.
    return initWithDeviceAndLabel(device, {});
}

Ref<NVXFunctionReflection> newFunctionReflectionWithFunctionDescriptor(NVX4FunctionDescriptor* descriptor,
                                                                       NVXDevice* device, Ref<NVXData> reflectionData) {
    if (!descriptor || !reflectionData) return nullptr;
    auto reflection = makeRef<NVXFunctionReflection>();
    reflection->functionDescriptor = descriptor;
    reflection->device = device;
    reflection->data = std::move(reflectionData);
    return reflection;
}

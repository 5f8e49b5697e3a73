// The device's services for profilers and replay tools.
#include "device/core/zvka_performance_state.h"
#include "device/core/zvka_shader_sample_buffer.h"
#include "device/core/zvka_state_pools.h"
#include "device/zvka_device_template.h"

using namespace ZVK;

// Forwards profiler and replay requests to objects owned by the device core. The performance calls
// all go to one performanceState object, so assertions, the consistent state and its info act on
// shared state. Sample-buffer calls map, unmap and query a single shaderSampleBuffer. The last two
// methods deal with resource indices: one reserves given indices in the pool for a type, the other
// tells whether a type is patched by index.
Ref<NVXPerformanceStateAssertion> ZVKW9XFamilyDevice::newPerformanceStateAssertion(NVXDevicePerformanceState state,
                                                                                   Ref<NVXError>* error) {
    return core().performanceState().newAssertion(*this, state, error);
}

NVXDevicePerformanceState ZVKW9XFamilyDevice::currentPerformanceState() const {
    return core().performanceState().currentState();
}

bool ZVKW9XFamilyDevice::enableConsistentPerfState(uint32_t level) {
    return core().performanceState().enableConsistentState(level);
}

bool ZVKW9XFamilyDevice::disableConsistentPerfState() {
    core().performanceState().disableConsistentState();
    // Disabling reports no result of its own, so this is true even if no consistent state was
    // enabled.
    return true;
}

Ref<NVXDictionary> ZVKW9XFamilyDevice::getConsistentPerfStateInfoAndReset(bool reset) {
    return core().performanceState().consistentStateInfo(reset);
}

Ref<NVXDictionary> ZVKW9XFamilyDevice::getConsistentPerfStateMappingTable() const {
    return core().performanceState().mappingTable();
}

Ref<NVXDeadlineProfile> ZVKW9XFamilyDevice::newProfileWithExecutionSize(uint64_t size) {
    auto profile = makeRef<ZVKW9XFamilyDeadlineProfile>();
    // The profile is initialised with a device reference from deviceRef, not with *this as in the
    // other factories.
    return profile->initWithDevice(*deviceRef(), size) ? profile : nullptr;
}

bool ZVKW9XFamilyDevice::mapShaderSampleBufferWithBuffer(void* buffer, uint64_t, uint64_t size) {
    // Only the address and size are passed on; the unnamed middle argument has no effect.
    return core().shaderSampleBuffer().map(buffer, size);
}

void ZVKW9XFamilyDevice::unmapShaderSampleBuffer() { core().shaderSampleBuffer().unmap(); }

bool ZVKW9XFamilyDevice::isShaderSampleBufferMapped() const { return core().shaderSampleBuffer().isMapped(); }

void ZVKW9XFamilyDevice::reserveResourceIndicesForResourceType(NVXResourceType type,
                                                               std::span<const uint64_t> indices) {
    using enum NVXResourceType;
    StatePools& pools = core().statePools();
    switch (type) {
        case Texture: return pools.imageStates.reserve(indices);
        case Sampler: return pools.samplerStates.reserve(indices);
        case Pipeline: return pools.pipelines.reserve(indices);
        case IndirectCommandBuffer: return pools.indirectCommandBuffers.reserve(indices);
        case VisibleFunctionTable:
        // Visible and intersection function tables share one reservation call, so an index
        // reserved for either goes to the same place.
        case IntersectionFunctionTable: return pools.addFunctionTableReservations(indices);
        case AccelerationStructure:
            // When buildBVHForRIA is set, nothing is reserved for acceleration structures and the
            // request is silently dropped.
            if (!capabilities().buildBVHForRIA) pools.accelerationStructures.reserve(indices);
            return;
        case Tensor: return pools.tensorStates.reserve(indices);
        // Types without a pool here, such as Buffer, are ignored without a report.
        default: return;
    }
}

NVXResourcePatchingType ZVKW9XFamilyDevice::resourcePatchingTypeForResourceType(NVXResourceType type) const {
    using enum NVXResourceType;
    // This relies on the order of the enumerators: Tensor is the last indexed type. A type added
    // after it gets None, while one added before it counts as Indexed unless excluded here, as
    // Buffer and DepthStencilState are.
    const bool isIndexed = type <= Tensor && type != Buffer && type != DepthStencilState;
    return isIndexed ? NVXResourcePatchingType::Indexed : NVXResourcePatchingType::None;
}

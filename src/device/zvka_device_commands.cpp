// The device's factories of queues, command buffers and what goes with them.
#include "base/settings.h"
#include "command/zvka_command_buffer4.h"
#include "command/zvka_command_queue.h"
#include "command/zvka_command_queue4.h"
#include "command/zvka_late_eval_event.h"
#include "command/zvka_resource_group.h"
#include "device/zvka_device_template.h"

using namespace ZVK;

namespace {

template <class T, class... Arguments>
Ref<T> create(Arguments&&... arguments) {
    Ref<T> object = makeRef<T>();
    return object->initWithDevice(std::forward<Arguments>(arguments)...) ? object : nullptr;
}

}  // namespace

Ref<NVXCommandQueue> ZVKW9XFamilyDevice::newCommandQueue() { return newCommandQueueWithDescriptor({}); }

Ref<NVXCommandQueue> ZVKW9XFamilyDevice::newCommandQueueWithDescriptor(const NVXCommandQueueDescriptor& descriptor) {
    emitCommandQueueLifetime(*this, "CommandQueue is allocated!");
    Ref<NVXCommandQueue> queue = create<ZVKW9XFamilyCommandQueue>(*this, descriptor);
    setupDeferred();
    return queue;
}

Ref<NVX4CommandQueue> ZVKW9XFamilyDevice::newNVX4CommandQueue() {
    setupDeferred();
    return create<ZVKW9XFamilyCommandQueue_nvxnext>(*this, nullptr);
}

Ref<NVX4CommandQueue> ZVKW9XFamilyDevice::newNVX4CommandQueueWithDescriptor(
    const NVX4CommandQueueDescriptor& descriptor, Ref<NVXError>*) {
    setupDeferred();
    return create<ZVKW9XFamilyCommandQueue_nvxnext>(*this, &descriptor);
}

Ref<NVX4CommandAllocator> ZVKW9XFamilyDevice::newCommandAllocator() {
    return newCommandAllocatorWithDescriptor({}, nullptr);
}

Ref<NVX4CommandAllocator> ZVKW9XFamilyDevice::newCommandAllocatorWithDescriptor(
    const NVX4CommandAllocatorDescriptor& descriptor, Ref<NVXError>*) {
    setupDeferred();
    return create<ZVKW9XFamilyCommandAllocator_nvxnext>(*this, descriptor);
}

Ref<NVX4CommandAllocator> ZVKW9XFamilyDevice::newDevicePoolAliasedCommandAllocator() {
    const auto allocator = makeRef<ZVKW9XFamilyCommandAllocator_nvxnext>();
    return allocator->initWithDeviceAndAliasToDevicePools(*this) ? allocator : nullptr;
}

Ref<NVX4CommandBuffer> ZVKW9XFamilyDevice::newCommandBuffer() {
    setupDeferred();
    return create<ZVKW9XFamilyCommandBuffer_nvxnext>(*this);
}

Ref<NVXEvent> ZVKW9XFamilyDevice::newLateEvalEvent() { return create<ZVKW9XFamilyLateEvalEvent>(*this); }

Ref<NVXResourceGroup> ZVKW9XFamilyDevice::newResourceGroupFromResources(std::span<NVXResource* const> resources) {
    if (Platform::bootArgument("disable_drop_hints") != 0) return nullptr;
    return create<ZVKW9XFamilyResourceGroup>(core(), resources);
}

Ref<NVXIOCommandQueue> ZVKW9XFamilyDevice::newIOCommandQueueWithDescriptor(
    const NVXIOCommandQueueDescriptor& descriptor, Ref<NVXError>* error) {
    _telemetry.record(TelemetryFeature::FastResourceLoading);
    return KervoNuvraDevice::newIOCommandQueueWithDescriptor(descriptor, error);
}

std::string_view ZVKW9XFamilyDevice::blitContextClass() const { return "ZVKW9XFamilyBlitContext"; }
std::string_view ZVKW9XFamilyDevice::renderContextClass() const { return "ZVKW9XFamilyRenderContext"; }
std::string_view ZVKW9XFamilyDevice::computeContextClass() const { return "ZVKW9XFamilyComputeContext"; }
std::string_view ZVKW9XFamilyDevice::threadedRenderPassClass() const { return "ZVKW9XFamilyThreadedRenderPass"; }

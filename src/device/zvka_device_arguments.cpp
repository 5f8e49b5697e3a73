// The device's factories of argument tables, layouts and encoders.
#include <nuvra/data.h>

#include "device/zvka_device_template.h"
#include "indirect/zvka_argument_encoder.h"
#include "indirect/zvka_argument_layout.h"
#include "indirect/zvka_argument_table.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "indirect/zvka_indirect_command_encoder.h"
#include "runtime/compiler4.h"

Ref<NVX4ArgumentTable> ZVKW9XFamilyDevice::newArgumentTableWithDescriptor(const NVX4ArgumentTableDescriptor& descriptor,
                                                                          Ref<NVXError>*) {
    // Empty texture slots hold the null texture, which the deferred setup makes.
    if (descriptor.maxTextureBindCount != 0) setupDeferred();
    auto table = makeRef<ZVKW9XFamilyArgumentTable_nvxnext>();
    return table->initWithDescriptor(descriptor, *this) ? table : nullptr;
}

Ref<NVXIndirectArgumentBufferLayout> ZVKW9XFamilyDevice::newIndirectArgumentBufferLayoutWithStructType(
    const NVXStructType& type) {
    return makeRef<ZVKW9XFamilyIndirectArgumentBufferLayout>(type);
}

Ref<NVXArgumentEncoder> ZVKW9XFamilyDevice::newArgumentEncoderWithLayout(NVXIndirectArgumentBufferLayout* layout) {
    auto encoder = makeRef<ZVKW9XFamilyIndirectArgumentEncoder>();
    return encoder->initWithLayout(layout, *this) ? encoder : nullptr;
}

Ref<NVXIndirectCommandBuffer> ZVKW9XFamilyDevice::newIndirectCommandBufferWithDescriptor(
    const NVXIndirectCommandBufferDescriptor& descriptor, uint64_t maxCommandCount, NVXResourceOptions options) {
    setupDeferred();
    auto buffer = makeRef<ZVKW9XFamilyIndirectCommandBuffer>();
    return buffer->initWithDevice(*this, descriptor, maxCommandCount, options) ? buffer : nullptr;
}

Ref<NVXIndirectRenderCommandEncoder> ZVKW9XFamilyDevice::newIndirectRenderCommandEncoderWithBuffer(
    NVXIndirectCommandBuffer* buffer) {
    setupDeferred();
    auto encoder = makeRef<ZVKW9XFamilyIndirectRenderCommandEncoder>();
    return encoder->initWithBuffer(buffer) ? encoder : nullptr;
}

Ref<NVXIndirectComputeCommandEncoder> ZVKW9XFamilyDevice::newIndirectComputeCommandEncoderWithBuffer(
    NVXIndirectCommandBuffer*) {
    return nullptr;
}

Ref<NVXIndirectCommandBuffer> ZVKW9XFamilyDevice::newIndirectCommandBufferWithDescriptorMaxCount(
    const NVXIndirectCommandBufferDescriptor&, uint64_t, NVXResourceOptions) {
    return nullptr;
}

Ref<NVXVisibleFunctionTable> ZVKW9XFamilyDevice::newVisibleFunctionTableWithDescriptor(
    const NVXVisibleFunctionTableDescriptor&) {
    return nullptr;
}

NVXFunctionHandle* ZVKW9XFamilyDevice::functionHandleWithFunction(const NVXFunction*) { return nullptr; }

NVXFunctionHandle* ZVKW9XFamilyDevice::functionHandleWithFunction(const NVXFunction*, uint64_t) { return nullptr; }

NVXFunctionHandle* ZVKW9XFamilyDevice::functionHandleWithBinaryFunction(const NVX4BinaryFunction* binary) {
    return functionHandleWithFunction(binary ? static_cast<const _NVX4BinaryFunction*>(binary)->function().get()
                                             : nullptr);
}

Ref<NVXData> ZVKW9XFamilyDevice::indirectArgumentBufferDecodingData() const {
    return makeRef<NVXData>(std::vector<uint8_t>());
}

void ZVKW9XFamilyDevice::setIndirectArgumentBufferDecodingData(const NVXData*) {}

#include <nuvra/argument_encoder.h>
#include <nuvra/argument_table.h>
#include <nuvra/command_queue.h>
#include <nuvra/data.h>
#include <nuvra/function_table.h>
#include <nuvra/heap.h>
#include <nuvra/indirect_command_buffer.h>
#include <nuvra/rasterization_rate_map.h>
#include <nuvra/residency_set.h>

#include <functional>

#include "command/zvka_command_allocator.h"
#include "command/zvka_command_buffer4.h"
#include "command/zvka_command_queue.h"
#include "command/zvka_command_queue4.h"
#include "command/zvka_late_eval_event.h"
#include "command/zvka_nvx_counters.h"
#include "command/zvka_residency_set.h"
#include "indirect/zvka_argument_encoder.h"
#include "indirect/zvka_argument_layout.h"
#include "indirect/zvka_argument_table.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "indirect/zvka_indirect_command_encoder.h"
#include "member_device.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_rate_map.h"
#include "resources/zvka_texture.h"
#include "resources/zvka_texture_layout_object.h"
#include "resources/zvka_texture_view_pool.h"
#include "resources/zvka_user_heap.h"

namespace {

using ZVK::TelemetryFeature;

// Whether the device's deferred setup runs first, not at all, or once the object has been made.
enum class Deferred { Yes, No, After };

template <class Class, class Object>
bool is(const Ref<Object>& object) {
    return dynamic_cast<const Class*>(object.get()) != nullptr;
}

struct Row {
    const char* request;
    Deferred deferred;
    // Asks, and says whether the answer is the row's.
    std::function<bool(ZVKW9XFamilyDevice&)> answers;
};

using Factories = MemberDeviceTest;

TEST_F(Factories, EachRequestRunsTheDeferredSetupAsItsRowSaysAndAnswersAsItsRowSays) {
    uint8_t bytes[64] = {};
    const NVXIndirectCommandBufferDescriptor draws{.commandTypes = NVXIndirectCommandType::Draw};
    const std::vector<Row> rows = {
        {"newCommandQueue", Deferred::After,
         [](auto& device) { return is<ZVKW9XFamilyCommandQueue>(device.newCommandQueue()); }},
        {"newCommandQueueWithDescriptor:", Deferred::After,
         [](auto& device) { return is<ZVKW9XFamilyCommandQueue>(device.newCommandQueueWithDescriptor({})); }},
        {"newNVX4CommandQueue", Deferred::Yes,
         [](auto& device) { return is<ZVKW9XFamilyCommandQueue_nvxnext>(device.newNVX4CommandQueue()); }},
        {"newNVX4CommandQueueWithDescriptor:error:", Deferred::Yes,
         [](auto& device) {
             return is<ZVKW9XFamilyCommandQueue_nvxnext>(device.newNVX4CommandQueueWithDescriptor({}, nullptr));
         }},
        {"newCommandAllocator", Deferred::Yes,
         [](auto& device) { return is<ZVKW9XFamilyCommandAllocator_nvxnext>(device.newCommandAllocator()); }},
        {"newCommandAllocatorWithDescriptor:error:", Deferred::Yes,
         [](auto& device) {
             return is<ZVKW9XFamilyCommandAllocator_nvxnext>(device.newCommandAllocatorWithDescriptor({}, nullptr));
         }},
        {"newDevicePoolAliasedCommandAllocator", Deferred::No,
         [](auto& device) {
             return is<ZVKW9XFamilyCommandAllocator_nvxnext>(device.newDevicePoolAliasedCommandAllocator());
         }},
        {"newCommandBuffer", Deferred::Yes,
         [](auto& device) { return is<ZVKW9XFamilyCommandBuffer_nvxnext>(device.newCommandBuffer()); }},
        {"newArgumentTableWithDescriptor:error: without textures", Deferred::No,
         [](auto& device) {
             return is<ZVKW9XFamilyArgumentTable_nvxnext>(
                 device.newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr));
         }},
        // Its empty texture slots hold the null texture, which the deferred setup makes.
        {"newArgumentTableWithDescriptor:error: with textures", Deferred::Yes,
         [](auto& device) {
             return is<ZVKW9XFamilyArgumentTable_nvxnext>(device.newArgumentTableWithDescriptor(
                 {.maxTextureBindCount = 2, .initializeBindings = true}, nullptr));
         }},
        {"newTextureViewPoolWithDescriptor:error:", Deferred::Yes,
         [](auto& device) {
             return is<ZVKW9XFamilyTextureViewPool>(
                 device.newTextureViewPoolWithDescriptor({.resourceViewCount = 4}, nullptr));
         }},
        {"newLateEvalEvent", Deferred::No,
         [](auto& device) { return is<ZVKW9XFamilyLateEvalEvent>(device.newLateEvalEvent()); }},
        {"allocResidencySet", Deferred::No,
         [](auto& device) {
             const Ref<KervoNuvraResidencySet> set = device.allocResidencySet();
             return is<ZVKW9XFamilyResidencySet>(set) && !set->deviceRef();
         }},
        {"newBufferWithLength:options:", Deferred::No,
         [](auto& device) { return is<ZVKW9XFamilyBuffer>(device.newBufferWithLength(64, {})); }},
        {"newBufferWithBytes:length:options:", Deferred::No,
         [&](auto& device) { return is<ZVKW9XFamilyBuffer>(device.newBufferWithBytes(bytes, sizeof bytes, {})); }},
        {"newBufferWithBytesNoCopy:length:options:deallocator:", Deferred::No,
         [&](auto& device) {
             return is<ZVKW9XFamilyBuffer>(device.newBufferWithBytesNoCopy(bytes, sizeof bytes, {}, nullptr));
         }},
        {"newBufferWithLength:options:placementSparsePageSize:", Deferred::No,
         [](auto& device) {
             return is<ZVKW9XFamilyBuffer>(device.newBufferWithLength(64 * 1024, {}, NVXSparsePageSize::Size16));
         }},
        {"newBufferWithDescriptor:", Deferred::No,
         [](auto& device) { return is<ZVKW9XFamilyBuffer>(device.newBufferWithDescriptor({.length = 64})); }},
        {"newTextureWithDescriptor:", Deferred::Yes,
         [](auto& device) { return is<ZVKW9XFamilyTexture>(device.newTextureWithDescriptor({})); }},
        // Only internal builds of the platform have it.
        {"newTextureWithBytesNoCopy:length:descriptor:deallocator:", Deferred::Yes,
         [&](auto& device) { return !device.newTextureWithBytesNoCopy(bytes, sizeof bytes, {}, nullptr); }},
        {"newIndirectCommandBufferWithDescriptor:maxCommandCount:options:", Deferred::Yes,
         [&](auto& device) {
             return is<ZVKW9XFamilyIndirectCommandBuffer>(device.newIndirectCommandBufferWithDescriptor(draws, 4, {}));
         }},
        {"newIndirectCommandBufferWithDescriptor:maxCount:options:", Deferred::No,
         [&](auto& device) { return !device.newIndirectCommandBufferWithDescriptorMaxCount(draws, 4, {}); }},
        // A buffer that this device did not make gives nil, once the setup has run.
        {"newIndirectRenderCommandEncoderWithBuffer:", Deferred::Yes,
         [](auto& device) { return !device.newIndirectRenderCommandEncoderWithBuffer(nullptr); }},
        {"newIndirectComputeCommandEncoderWithBuffer:", Deferred::No,
         [](auto& device) { return !device.newIndirectComputeCommandEncoderWithBuffer(nullptr); }},
        {"newIOCommandQueueWithDescriptor:error:", Deferred::No,
         [](auto& device) {
             const bool isNil = !device.newIOCommandQueueWithDescriptor({}, nullptr);
             return isNil && device.core().telemetry().usage().has(TelemetryFeature::FastResourceLoading);
         }},
        {"newHeapWithDescriptor:", Deferred::No,
         [](auto& device) { return is<ZVKW9XFamilyHeap>(device.newHeapWithDescriptor({.size = 64 * 1024})); }},
        {"newHeapWithDescriptor: sparse", Deferred::No,
         [](auto& device) {
             return is<ZVKW9XFamilySparseHeap>(
                 device.newHeapWithDescriptor({.type = NVXHeapType::Sparse, .size = 64 * 1024}));
         }},
        {"newTextureLayoutWithDescriptor:isHeapOrBufferBacked:", Deferred::No,
         [](auto& device) { return is<ZVKTextureLayout>(device.newTextureLayoutWithDescriptor({}, false)); }},
        {"newIndirectArgumentBufferLayoutWithStructType:", Deferred::No,
         [](auto& device) {
             return is<ZVKW9XFamilyIndirectArgumentBufferLayout>(
                 device.newIndirectArgumentBufferLayoutWithStructType(NVXStructType{}));
         }},
        {"newArgumentEncoderWithLayout:", Deferred::No,
         [](auto& device) {
             const auto layout = device.newIndirectArgumentBufferLayoutWithStructType(NVXStructType{});
             return is<ZVKW9XFamilyIndirectArgumentEncoder>(device.newArgumentEncoderWithLayout(layout.get()));
         }},
        {"newRasterizationRateMapWithDescriptor:", Deferred::No,
         [](auto& device) {
             const NVXRasterizationRateLayerDescriptor layer{{1}, {1}};
             return is<ZVKW9XFamilyRasterizationRateMap>(
                 device.newRasterizationRateMapWithDescriptor({.screenSize = {64, 64, 1}, .layers = {layer}}));
         }},
        {"newCounterSampleBufferWithDescriptor:error:", Deferred::No,
         [](auto& device) {
             const NVXCounterSet timestamps = device.counterSets().at(0);
             return is<ZVKNVXCounterSampleBuffer>(
                 device.newCounterSampleBufferWithDescriptor({.counterSet = timestamps, .sampleCount = 4}, nullptr));
         }},
        {"newCounterSampleBufferWithLength:label:error:", Deferred::No,
         [](auto& device) {
             return is<ZVKNVXCounterSampleBuffer>(device.newCounterSampleBufferWithLength(64, "samples", nullptr));
         }},
        {"newCounterHeapWithDescriptor:error:", Deferred::No,
         [](auto& device) {
             return is<ZVKTimestampCounterHeap>(device.newCounterHeapWithDescriptor({.count = 4}, nullptr));
         }},
        {"newVisibleFunctionTableWithDescriptor:", Deferred::No,
         [](auto& device) { return !device.newVisibleFunctionTableWithDescriptor({}); }},
        {"functionHandleWithFunction:", Deferred::No,
         [](auto& device) { return !device.functionHandleWithFunction(nullptr); }},
        {"functionHandleWithFunction:resourceIndex:", Deferred::No,
         [](auto& device) { return !device.functionHandleWithFunction(nullptr, 3); }},
        {"functionHandleWithBinaryFunction:", Deferred::No,
         [](auto& device) { return !device.functionHandleWithBinaryFunction(nullptr); }},
        {"indirectArgumentBufferDecodingData", Deferred::No,
         [&](auto& device) {
             const NVXData given(bytes, sizeof bytes);
             device.setIndirectArgumentBufferDecodingData(&given);
             const auto data = device.indirectArgumentBufferDecodingData();
             return data && data->size() == 0;
         }},
        {"context classes", Deferred::No,
         [](auto& device) {
             return device.blitContextClass() == "ZVKW9XFamilyBlitContext" &&
                    device.renderContextClass() == "ZVKW9XFamilyRenderContext" &&
                    device.computeContextClass() == "ZVKW9XFamilyComputeContext" &&
                    device.threadedRenderPassClass() == "ZVKW9XFamilyThreadedRenderPass";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const Ref<ZVKW9XFamilyDevice> device = create();
        const auto hasSetUp = [&] { return bool(device->hwResourcePools()[0]); };
        ASSERT_FALSE(hasSetUp());
        EXPECT_TRUE(row.answers(*device));
        EXPECT_EQ(hasSetUp(), row.deferred != Deferred::No);
    }
}

}  // namespace

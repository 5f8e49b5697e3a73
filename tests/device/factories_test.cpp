/*
 * Checks the factory methods of ZVKW9XFamilyDevice: the class or nil that each request gives back,
 * and whether the request triggers the device's deferred setup before the object, after it or not
 * at all. A table of rows drives the main test, with a new device for each row because the setup
 * leaves its mark on the device. The remaining tests cover constants and refusals, the timestamps,
 * the announcements of classic command queues and the telemetry marks of heap requests. They
 * observe the device through its return values, standard error, recorded signposts and usage bits.
 */
#include <nuvra/argument_encoder.h>
#include <nuvra/argument_table.h>
#include <nuvra/command_queue.h>
#include <nuvra/data.h>
#include <nuvra/error.h>
#include <nuvra/function_table.h>
#include <nuvra/heap.h>
#include <nuvra/indirect_command_buffer.h>
#include <nuvra/rasterization_rate_map.h>
#include <nuvra/residency_set.h>
#include <nuvra/sarvel.h>

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/events.h"
#include "base/settings.h"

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
#include "kervo/device_child.h"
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
    // The cast of a null pointer gives null, so a factory that returned nil fails its row here
    // without a separate check. A class derived from the expected one passes.
    return dynamic_cast<const Class*>(object.get()) != nullptr;
}

// One request to the device. The name appears in failure messages through SCOPED_TRACE, and
// answers both makes the request and judges the result, so a row can also expect nil or look at
// side effects.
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
    // The texture rows below use the same 32 by 32 size for their descriptors, so that texture and
    // plane agree.
    const SarvelPlaneDescriptor plane{.width = 32, .height = 32, .bytesPerElement = 4};
    const Ref<Sarvel> surface = SarvelCreate({.planes = {plane}});
    // Two slices, so that the row which asks for slice 1 names one that exists.
    const Ref<Sarvel> slices = SarvelCreate({.planes = {plane}, .sliceCount = 2});
    // The trace identifier of the framework object that a row made: the framework hands them out in order as objects
    // are initialised, so it tells whether the deferred setup came before the object or after it.
    uint64_t madeID = 0;
    // Hands the object through unchanged, so it can wrap a factory call inside a row. An object
    // that is null or no KervoDeviceChild leaves madeID at 0, and the order check is then skipped
    // for that row.
    const auto made = [&madeID](auto object) {
        if (const auto* child = dynamic_cast<const KervoDeviceChild*>(object.get()))
            madeID = child->globalTraceObjectID();
        return object;
    };
    // The lambdas capture the locals above by reference and run inside this test, so those locals
    // outlive them. Rows that expect a setup but do not use made have just the fact of the setup
    // checked, not its order.
    const std::vector<Row> rows = {
        {"newCommandQueue", Deferred::After,
         [&](auto& device) { return is<ZVKW9XFamilyCommandQueue>(made(device.newCommandQueue())); }},
        {"newCommandQueueWithDescriptor:", Deferred::After,
         [&](auto& device) { return is<ZVKW9XFamilyCommandQueue>(made(device.newCommandQueueWithDescriptor({}))); }},
        {"newNVX4CommandQueue", Deferred::Yes,
         [&](auto& device) { return is<ZVKW9XFamilyCommandQueue_nvxnext>(made(device.newNVX4CommandQueue())); }},
        {"newNVX4CommandQueueWithDescriptor:error:", Deferred::Yes,
         [&](auto& device) {
             return is<ZVKW9XFamilyCommandQueue_nvxnext>(made(device.newNVX4CommandQueueWithDescriptor({}, nullptr)));
         }},
        {"newCommandAllocator", Deferred::Yes,
         [&](auto& device) { return is<ZVKW9XFamilyCommandAllocator_nvxnext>(made(device.newCommandAllocator())); }},
        {"newCommandAllocatorWithDescriptor:error:", Deferred::Yes,
         [&](auto& device) {
             return is<ZVKW9XFamilyCommandAllocator_nvxnext>(
                 made(device.newCommandAllocatorWithDescriptor({}, nullptr)));
         }},
        {"newDevicePoolAliasedCommandAllocator", Deferred::No,
         [](auto& device) {
             // No order is recorded here or in the other rows marked No, because without a setup
             // there is nothing to compare with.
             return is<ZVKW9XFamilyCommandAllocator_nvxnext>(device.newDevicePoolAliasedCommandAllocator());
         }},
        {"newCommandBuffer", Deferred::Yes,
         [&](auto& device) { return is<ZVKW9XFamilyCommandBuffer_nvxnext>(made(device.newCommandBuffer())); }},
        {"newArgumentTableWithDescriptor:error: without textures", Deferred::No,
         [](auto& device) {
             // A table with buffers alone has no texture slots to fill, so it can be made without
             // the setup; the next row shows the opposite case.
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
             // The set has its class already but belongs to no device, since it was allocated and
             // not initialised. The class test comes first, so a null set is not dereferenced.
             return is<ZVKW9XFamilyResidencySet>(set) && !set->deviceRef();
         }},
        {"newBufferWithLength:options:", Deferred::No,
         [](auto& device) { return is<ZVKW9XFamilyBuffer>(device.newBufferWithLength(64, {})); }},
        {"newBufferWithBytes:length:options:", Deferred::No,
         [&](auto& device) { return is<ZVKW9XFamilyBuffer>(device.newBufferWithBytes(bytes, sizeof bytes, {})); }},
        {"newBufferWithBytesNoCopy:length:options:deallocator:", Deferred::No,
         [&](auto& device) {
             // The buffer uses the test's own array directly. The array outlives the buffer, which
             // is released before the lambda returns, and there is no deallocator because the
             // memory is not the buffer's to free.
             return is<ZVKW9XFamilyBuffer>(device.newBufferWithBytesNoCopy(bytes, sizeof bytes, {}, nullptr));
         }},
        {"newBufferWithLength:options:placementSparsePageSize:", Deferred::No,
         [](auto& device) {
             return is<ZVKW9XFamilyBuffer>(device.newBufferWithLength(64 * 1024, {}, NVXSparsePageSize::Size16));
         }},
        {"newBufferWithDescriptor:", Deferred::No,
         [](auto& device) { return is<ZVKW9XFamilyBuffer>(device.newBufferWithDescriptor({.length = 64})); }},
        {"newBufferWithSarvel:", Deferred::No,
         [&](auto& device) { return is<ZVKW9XFamilyBuffer>(device.newBufferWithSarvel(surface.get())); }},
        {"newTextureWithDescriptor:", Deferred::Yes,
         [&](auto& device) { return is<ZVKW9XFamilyTexture>(made(device.newTextureWithDescriptor({}))); }},
        {"newTextureWithDescriptor:sarvel:plane:", Deferred::Yes,
         [&](auto& device) {
             NVXTextureDescriptor descriptor{.width = 32, .height = 32};
             return is<ZVKW9XFamilyTexture>(made(device.newTextureWithDescriptor(descriptor, surface.get(), 0)));
         }},
        {"newTextureWithDescriptor:sarvel:plane:slice:", Deferred::Yes,
         [&](auto& device) {
             NVXTextureDescriptor descriptor{.width = 32, .height = 32};
             // Plane 0 and slice 1: the last index selects the second of the two slices.
             return is<ZVKW9XFamilyTexture>(made(device.newTextureWithDescriptor(descriptor, slices.get(), 0, 1)));
         }},
        // Only internal builds of the platform have it.
        {"newTextureWithBytesNoCopy:length:descriptor:deallocator:", Deferred::Yes,
         [&](auto& device) { return !device.newTextureWithBytesNoCopy(bytes, sizeof bytes, {}, nullptr); }},
        {"newIndirectCommandBufferWithDescriptor:maxCommandCount:options:", Deferred::Yes,
         [&](auto& device) {
             return is<ZVKW9XFamilyIndirectCommandBuffer>(
                 made(device.newIndirectCommandBufferWithDescriptor(draws, 4, {})));
         }},
        {"newIndirectCommandBufferWithDescriptor:maxCount:options:", Deferred::No,
         [&](auto& device) { return !device.newIndirectCommandBufferWithDescriptorMaxCount(draws, 4, {}); }},
        // The buffer is made without its factory, which would run the setup itself.
        {"newIndirectRenderCommandEncoderWithBuffer:", Deferred::Yes,
         [&](auto& device) {
             const auto buffer = makeRef<ZVKW9XFamilyIndirectCommandBuffer>();
             // The initialisation comes first in the condition, so the encoder is requested only
             // for a buffer that is ready. The setup seen afterwards then belongs to the encoder
             // request.
             return buffer->initWithDevice(device, draws, 4, {}) &&
                    is<ZVKW9XFamilyIndirectRenderCommandEncoder>(
                        device.newIndirectRenderCommandEncoderWithBuffer(buffer.get()));
         }},
        {"newIndirectComputeCommandEncoderWithBuffer:", Deferred::No,
         [](auto& device) { return !device.newIndirectComputeCommandEncoderWithBuffer(nullptr); }},
        {"newIOCommandQueueWithDescriptor:error:", Deferred::No,
         [](auto& device) {
             // The request is made before the usage is read. It returns nil and still marks
             // FastResourceLoading, so a refused request counts as use.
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
             // The layout is held in a local so that it stays alive while the encoder is being
             // made from it.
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
             // at() throws if the device offers no counter sets, which fails the test instead of
             // reading past the end.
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
             // The descriptor names no type and gets a timestamp heap, whereas the explicit
             // Invalid type is refused in the next test.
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
             // The getter does not give back what was set: 64 bytes go in, and the answer is a
             // data object that exists but has size 0.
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
    // Collects the rows whose order was really compared. Its size is checked at the end because a
    // row drops out silently when madeID stays 0; the 11 must be changed when a row that uses made
    // with a setup is added or removed.
    std::vector<std::string> ordered;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        // A new device for each row, since a setup run for one request would hide whether the next
        // one needs it.
        const Ref<ZVKW9XFamilyDevice> device = create();
        // The first hardware resource pool exists once the deferred setup has run, which makes it
        // the sign to look for.
        const auto hasSetUp = [&] { return bool(device->hwResourcePools()[0]); };
        // Creating the device must not run the setup itself, or the check after the request would
        // prove nothing.
        ASSERT_FALSE(hasSetUp());
        // The rows share this variable, so a value left from the row before would pass for this
        // row's object.
        madeID = 0;
        EXPECT_TRUE(row.answers(*device));
        EXPECT_EQ(hasSetUp(), row.deferred != Deferred::No);
        // Later objects have larger identifiers. If the null buffer has 5 and the object 9, the
        // setup came first and the row must say Yes; if the object has 5 and the null buffer 9,
        // the comparison is false, which fits After.
        if (madeID == 0 || !hasSetUp()) continue;
        // The setup makes the null buffer.
        EXPECT_EQ(madeID > device->core().nullBuffer()->globalTraceObjectID(), row.deferred == Deferred::Yes);
        ordered.emplace_back(row.request);
    }
    // Every row whose object the framework initialises has had its order checked.
    EXPECT_EQ(ordered.size(), 11u);
}

TEST_F(Factories, PlacementAndCounterQuestionsAnswerTheFamilysConstantsAndRefuseOtherHeapTypes) {
    const Ref<ZVKW9XFamilyDevice> device = create();
    const NVXResourceOptions untrackedPrivate =
        NVXResourceOptions::HazardTrackingModeUntracked | NVXResourceOptions::StorageModePrivate;
    // The size comes back as it was asked for and is not rounded up; the alignment is a separate
    // 256. After 1000 bytes at offset 0, the next buffer would thus start at 1024, which is left
    // to the caller.
    EXPECT_EQ(device->heapBufferSizeAndAlignWithLength(1, {}), (NVXSizeAndAlign{1, 256}));
    EXPECT_EQ(device->heapBufferSizeAndAlignWithLength(1000, untrackedPrivate), (NVXSizeAndAlign{1000, 256}));
    EXPECT_EQ(device->queryTimestampFrequency(), 24'000'000u);

    // Captured separately from the next call, to show that the supported type prints nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(device->sizeOfCounterHeapEntry(NVX4CounterHeapType::Timestamp), 8u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(device->sizeOfCounterHeapEntry(NVX4CounterHeapType::Invalid), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ZVK: NVXCounterHeap: Only timestamp counter heaps are currently supported.\n");

    Ref<NVXError> error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device->newCounterHeapWithDescriptor({NVX4CounterHeapType::Invalid, 4}, &error));
    // The error argument is optional: with a null pointer the request is still refused and still
    // prints its line, which is why the message is expected twice.
    EXPECT_FALSE(device->newCounterHeapWithDescriptor({NVX4CounterHeapType::Invalid, 4}, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ZVK: NVXCounterHeap: Only timestamp counter heaps are currently supported.\n"
              "ZVK: NVXCounterHeap: Only timestamp counter heaps are currently supported.\n");
    // An assertion and not an expectation, because the lines below dereference the error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NVXCounterHeapDomain");
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), "Type must be NVXCounterHeapTypeTimestamp");
}

// Both clocks read the one monotonic clock, in nanoseconds.
TEST_F(Factories, TimestampsAreTheMonotonicClockInNanoseconds) {
    // A tick of 125/3 ns makes 10^9 x 3 / 125 = 24,000,000 ticks a second, the same number that
    // queryTimestampFrequency gives. With a ratio other than 1, ticks returned in place of
    // nanoseconds would show up.
    Platform::takeOverClock({.numerator = 125, .denominator = 3});
    const Ref<ZVKW9XFamilyDevice> device = create();
    // The clock stands still but for the step: 125 s are 3 x 10^9 ticks of 125/3 ns.
    uint64_t cpu = 0, gpu = 0;
    device->sampleTimestamps(cpu, gpu);
    Platform::advanceClock(std::chrono::seconds(125));
    uint64_t cpuLater = 0, gpuLater = 0;
    device->sampleTimestamps(cpuLater, gpuLater);
    // Exact equality is possible because the clock does not move between the two readings inside
    // one call.
    EXPECT_EQ(cpu, gpu);
    EXPECT_EQ(cpuLater, gpuLater);
    EXPECT_EQ(cpuLater - cpu, 125'000'000'000u);
    // The product is taken before the division: 10 ticks give 1250 / 3 = 416 ns, while dividing
    // first would give 3 x 125 = 375. The step above is a whole number of nanoseconds, so rounding
    // does not disturb the difference.
    EXPECT_EQ(Platform::absoluteTime() * 125 / 3, cpuLater);
}

// A classic queue is announced before it exists, and only under the preference.
TEST_F(Factories, ClassicQueuesAreAnnouncedUnderTheLifetimePreference) {
    Platform::startRecordingEvents();
    for (const bool isPreferred : {false, true}) {
        SCOPED_TRACE(isPreferred);
        // Set before the device is created, and in both directions, so the second round does not
        // depend on what the first left behind.
        Platform::settings().preferences["CommandQueueLifetimeTracing"] = isPreferred;
        const Ref<ZVKW9XFamilyDevice> device = create();
        // Discards what creating the device recorded, so that the messages below come from the
        // queue.
        Platform::takeRecordedEvents();
        Ref<NVXCommandQueue> queue = device->newCommandQueue();
        ASSERT_TRUE(queue);
        // Each call empties the recording, so the second one sees just what the release of the
        // queue added. Signposts with other names are filtered out.
        const auto lifetimeMessages = [] {
            std::vector<std::string> messages;
            for (const Platform::Signpost& signpost : Platform::takeRecordedEvents().signposts) {
                if (signpost.name == "CommandQueueLifetime") messages.push_back(signpost.format);
            }
            return messages;
        };
        // Without the preference the expected list is empty, so both rounds share the same two
        // checks.
        const auto expected = [&](const char* message) {
            return isPreferred ? std::vector<std::string>{message} : std::vector<std::string>{};
        };
        EXPECT_EQ(lifetimeMessages(), expected("CommandQueue is allocated!"));
        // Drops the test's reference while the device is still alive; the queue is destroyed here
        // and not at the end of the round.
        queue = nullptr;
        EXPECT_EQ(lifetimeMessages(), expected("CommandQueue is deallocated!"));
    }
}

// Marked before the heap is made, so a refused heap counts too.
TEST_F(Factories, HeapRequestsMarkTheirKindInTheTelemetry) {
    using enum TelemetryFeature;
    // The list in marked must follow the order in which the loop below asks for the features,
    // because the two vectors are compared element by element.
    struct Case {
        NVXHeapDescriptor descriptor;
        std::vector<TelemetryFeature> marked;
    };
    // A sparse heap marks Heaps alone, and so does a heap that does not name a hazard tracking
    // mode. The last case has size 0 and is refused, yet carries the same marks as the placement
    // heap that succeeds.
    const Case cases[] = {
        {{.size = 64 * 1024}, {Heaps}},
        {{.size = 64 * 1024, .resourceOptions = NVXResourceOptions::HazardTrackingModeTracked}, {Heaps, TrackedHeaps}},
        {{.type = NVXHeapType::Placement, .size = 64 * 1024}, {Heaps, PlacementHeaps}},
        {{.type = NVXHeapType::Sparse, .size = 64 * 1024}, {Heaps}},
        {{.type = NVXHeapType::Placement, .size = 0}, {Heaps, PlacementHeaps}},
    };
    for (const auto& [descriptor, marked] : cases) {
        // Usage bits stay set on a device, so a shared one would carry the marks of one case into
        // the next.
        const Ref<ZVKW9XFamilyDevice> device = create();
        // Size 0 is the one refused value among these cases, so the size alone tells whether a
        // heap is expected.
        EXPECT_EQ(bool(device->newHeapWithDescriptor(descriptor)), descriptor.size != 0);
        std::vector<TelemetryFeature> seen;
        for (const TelemetryFeature feature : {Heaps, TrackedHeaps, PlacementHeaps}) {
            if (device->core().telemetry().usage().has(feature)) seen.push_back(feature);
        }
        EXPECT_EQ(seen, marked) << rawValue(descriptor.type) << " " << rawValue(descriptor.resourceOptions);
    }
}

}  // namespace

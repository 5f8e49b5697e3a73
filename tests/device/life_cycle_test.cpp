/*
 * Creates devices against a simulated kernel and platform and follows them from start-up through
 * deferred setup and purging to destruction. Where a test changes the hardware or makes a kernel
 * step fail, it does so before creating the device, which takes its configuration during creation.
 * setupDeferred() is a separate, later step that fills the state and resource pools. Results are
 * read from the device's accessors, from captured standard error and from the events the platform
 * records. When a test ends, the fixture checks that no kernel allocation or connection is left,
 * so every device and reference must be gone by then.
 */
#include <thread>

#include "base/sources.h"
#include "device/core/zvka_compiler_target.h"
#include "device/core/zvka_device_internal_buffer.h"
#include "device/core/zvka_heap.h"
#include "device/core/zvka_pooled_allocator.h"
#include "device/core/zvka_state_pools.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "kernel/allocation.h"
#include "kernel/connection.h"
#include "kervo/resource_pool.h"
#include "member_device.h"
#include "resources/zvka_buffer.h"
#include "testing/death_tests.h"

namespace ZVK {
namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;

using StartUp = MemberDeviceTest;
using DeferredSetup = MemberDeviceTest;
using Teardown = MemberDeviceTest;

// Includes the newline, so EndsWith(kCreationFailed) also proves that nothing was printed after
// it.
constexpr const char* kCreationFailed =
    "-[ZVKW9XFamilyDevice initWithAcceleratorPort:simultaneousInstances:]: *** Device creation failed\n";

// For the 9A and 9B classes the target depends on the revision: 1 gives 0x10015 and 3 gives
// 0x30015 on ZVKW9BDevice. ZVKW9EDevice keeps 0x10013 for both revisions listed.
TEST_F(StartUp, MembersDifferInNameTargetAndConstants) {
    const struct {
        const char* className;
        uint32_t revision;
        const char* familyName;
        int32_t target;
        bool hasMultiple;
    } cases[] = {
        {"ZVKW9BDevice", 1, "Kalder 80", 0x10015, true},  {"ZVKW9BDevice", 3, "Kalder 80", 0x30015, true},
        {"ZVKW9ADevice", 1, "Kalder 60", 0x10014, false}, {"ZVKW9ADevice", 3, "Kalder 60", 0x30014, false},
        {"ZVKW9EDevice", 2, "Kalder 40", 0x10013, false}, {"ZVKW9EDevice", 3, "Kalder 40", 0x10013, false},
    };
    for (const auto& row : cases) {
        kernel().setAccelerator({.revision = row.revision});
        const Ref<ZVKW9XFamilyDevice> device = create(row.className);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->familyName(), row.familyName);
        EXPECT_EQ(device->core().compilerTarget().code, row.target);
        EXPECT_EQ(device->core().constants().hasMultipleZVCs, row.hasMultiple);
        EXPECT_EQ(device->core().constants().hasMultipleNonCoherentL2s, row.hasMultiple);
        EXPECT_EQ(device->_segmentByteThreshold, Platform::settings().systemMemorySize);
    }

    // Other revisions name no compiler target, and so no chip whose driver programs could be found.
    kernel().setAccelerator({.revision = 2});
    // ZVKW9EDevice is left out because it does have a target for revision 2, as its row in the
    // table shows.
    for (const char* className : {"ZVKW9ADevice", "ZVKW9BDevice"}) {
        EXPECT_THAT(
            standardErrorOf([&] { EXPECT_FALSE(create(className)); }),
            AllOf(HasSubstr("*** FATAL: driver shader binary file not found in "), HasSubstr(" for extension !!!")));
        expectNothingLeft();
    }
}

// Both refusals return null, but only the principal class explains itself on standard error.
TEST_F(StartUp, ThePrincipalClassRefusesAloudAndABadPortSilently) {
    EXPECT_EQ(standardErrorOf([] { EXPECT_FALSE(create("ZVKW9ADevice", 0)); }), "");
    EXPECT_EQ(standardErrorOf([] { EXPECT_FALSE(create("ZVKPrincipalDevice")); }),
              "Attempting to load Nuvra bundle via ZVKPrincipalDevice is not supported!\n");
    // The recorded log is counted apart from standard error: it has two entries after the two
    // refusals, although standard error received a single line.
    EXPECT_EQ(Platform::takeRecordedEvents().log.size(), 2u);
}

// Entry n of the table, counted from one, lists what is printed when the nth kernel call of a
// creation fails. A failed connection prints nothing, and a failed driver query prints three
// lines.
TEST_F(StartUp, EachFailingKernelCallIsReportedAndLeavesNothing) {
    const std::vector<std::string> messagesByCall[] = {
        {},                 // connecting
        {kCreationFailed},  // creating the notification port
        {"callO: *** HxConnectCallStructMethod method:258 for:getDriverInfo failed (0xe00002bc - ",
         "checkDeviceConnectionSanity: *** Could not query driver information from the KMD", kCreationFailed},
        {"setupImmediate: *** Halcyx HxConnectCallStructMethod with selector 256 failed. 3758097084: ",
         kCreationFailed},
        {"setupImmediate: *** Halcyx HxConnectCallAsyncScalarMethod call with selector 263 failed. ", kCreationFailed},
    };
    // Incremented before use, so the first round fails call 1, the connection.
    uint64_t call = 0;
    for (const std::vector<std::string>& messages : messagesByCall) {
        // The previous round ended with a successful creation, so the process state is reset
        // before the next failure is armed.
        startAfresh();
        kernel().failCall(++call);
        const std::string text = standardErrorOf([] { EXPECT_FALSE(create()); });
        // Each message is one line, so comparing the number of newlines with the number of
        // messages catches unexpected extra output as well.
        EXPECT_EQ(std::ranges::count(text, '\n'), std::ssize(messages)) << text;
        for (const std::string& message : messages) EXPECT_THAT(text, HasSubstr(message));
        expectNothingLeft();
        // The armed failure hits a single call, so creation works again right after it. The
        // temporary device is destroyed at the end of this statement.
        EXPECT_TRUE(create());
    }
}

// A failed step marks the creation as failed but does not end it: with three methods failing at
// once, all three errors appear, and the final message comes once they have been printed.
TEST_F(StartUp, AFailedKernelStepLeavesTheLaterStepsToRun) {
    const std::string expected[] = {
        "checkDeviceConnectionSanity: *** Could not query driver information from the KMD",
        "setupImmediate: *** Halcyx HxConnectCallStructMethod with selector 256 failed.",
        "setupImmediate: *** Halcyx HxConnectCallAsyncScalarMethod call with selector 263 failed.",
        kCreationFailed,
    };
    for (const uint32_t method : {kHxMethodDriverInfo, kHxMethodGPUConfiguration, kHxMethodRegisterNotifications}) {
        kernel().failMethod(method, kHxError);
    }
    const std::string text = standardErrorOf([] { EXPECT_FALSE(create()); });
    size_t at = 0;
    for (const std::string& line : expected) {
        // Searching from the previous match enforces the order. If a line is missing, the position
        // becomes npos and the searches after it fail too.
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << " in order in\n" << text;
    }
}

TEST_F(StartUp, TheMemorySizeIsReadEvenForADeviceAlreadyLost) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    kernel().failMethod(kHxMethodGPUConfiguration, kHxError);
    // A size of zero fails the verification that guards the memory query. The pattern wants the
    // selector 256 error before it, which proves that the query still ran after the kernel step
    // had failed.
    Platform::settings().systemMemorySize = 0;
    EXPECT_DEATH(create(), "selector 256 failed.*!!! Verification failed: status == 0");
}

// Three creations in one process: the first complains about the empty feature string and fails at
// selector 263, so the check runs again for the second. That one succeeds, though with a note, and
// the third is silent about the same empty string.
TEST_F(StartUp, TheKernelDriverIsCheckedUntilItHasPassedOnce) {
    kernel().setAccelerator({.kernelFeatures = ""});
    kernel().failMethod(kHxMethodRegisterNotifications, kHxError);
    EXPECT_THAT(standardErrorOf([] { EXPECT_FALSE(create()); }),
                AllOf(HasSubstr("The KMD features string is empty"), HasSubstr("263"), EndsWith(kCreationFailed)));
    // Setting the method's result to success lifts the failure, which would otherwise last for
    // further creations.
    kernel().failMethod(kHxMethodRegisterNotifications, kHxSuccess);

    kernel().setAccelerator({.kernelFeatures = "debug"});
    EXPECT_EQ(standardErrorOf([] { EXPECT_TRUE(create()); }),
              "ZVK: NOTE: UMD was built in RELEASE mode, but KMD was not; is this what you intended?\n");
    kernel().setAccelerator({.kernelFeatures = ""});
    EXPECT_EQ(standardErrorOf([] { EXPECT_TRUE(create()); }), "");
}

TEST_F(StartUp, OnlyUnknownNotificationsAreReported) {
    const Ref<ZVKW9XFamilyDevice> device = create();
    const auto post = [&](HxReturn result, uint64_t type) {
        return standardErrorOf([&] {
            EXPECT_TRUE(device->core().connection()->postNotification(result, type, 5));
            // The notification is handled on the global queue, so the wait must happen inside the
            // capture or the message could arrive after it has ended.
            Platform::waitForGlobalQueue();
        });
    };
    EXPECT_EQ(post(kHxSuccess, 0), "");
    // The low 32 bits hold 1 and the bits above them hold 7; such a type is accepted silently.
    // Type 2 is reported, but only when the result is a success, as the next two checks show.
    EXPECT_EQ(post(kHxSuccess, 0x7'0000'0001), "");
    EXPECT_EQ(post(kHxError, 2), "");
    EXPECT_THAT(post(kHxSuccess, 2), EndsWith("deviceNotificationCallback: *** Invalid ZVK device notification\n"));
}

TEST_F(DeferredSetup, EveryDeviceGetsTheOptionsAndPoolsForItsOwnGPU) {
    const auto expectSetUp = [](ZVKW9XFamilyDevice& device, uint64_t sizeOfPool10) {
        EXPECT_EQ(device.deviceCreationFlags(), 0x12u);
        EXPECT_EQ(device.kernelOptions(), 0x10);
        EXPECT_EQ(device.name(), "Acme Graphics");
        EXPECT_EQ(device.vendorName(), "Acme");
        device.setupDeferred();
        // A null entry would make the access to pool 10 below crash, so this check returns from
        // the lambda first.
        ASSERT_EQ(std::ranges::count(device.hwResourcePools(), Ref<KervoNuvraResourcePool>()), 0);
        EXPECT_EQ(device.hwResourcePools()[10]->resourceArgs().data.size, sizeOfPool10);
    };
    Platform::setEnvironmentVariable("NVX_COMPAT_TRACKED_HEAP", "1");
    Platform::setEnvironmentVariable("NVX_COMPAT_DEVICE_NAME", "Acme Graphics");
    Ref<ZVKW9XFamilyDevice> first = create();
    // The variable changes after the first device exists, yet both devices must report the same
    // flags, 0x12 and 0x10.
    Platform::setEnvironmentVariable("NVX_COMPAT_TRACKED_HEAP", "0");
    kernel().setAccelerator({.coreCount = 4, .clusterCount = 1});
    const Ref<ZVKW9XFamilyDevice> second = create("ZVKW9BDevice");

    // The first device is set up after the accelerator has changed, but its pool 10 still has the
    // size for the configuration it was created with: 75648, not 52352.
    expectSetUp(*first, 75648);
    expectSetUp(*second, 52352);
    // Destroying one device must not disturb the pools of another, and repeating the setup leaves
    // the size as it was.
    first.reset();
    expectSetUp(*second, 52352);
    expectSetUp(*create(), 52352);
}

TEST_F(DeferredSetup, ReservedEntriesStandForNullObjects) {
    const Ref<ZVKW9XFamilyDevice> device = create();
    StatePools& pools = device->core().statePools();
    EXPECT_EQ(pools.imageStates.count(), 0u);
    device->setupDeferred();

    EXPECT_THAT(
        (std::array{pools.imageStates.count(), pools.samplerStates.count(), pools.accelerationStructures.count(),
                    pools.tensorStates.count(), pools.pipelines.count(), pools.functionTables.count()}),
        ElementsAre(16, 1024, 16, 16, 32, 32));
    // Entry 0 of these two pools holds a fixed marker value instead of an address.
    EXPECT_EQ(pools.pipelines.read<uint64_t>(0), 0x1AB0300u);
    EXPECT_EQ(pools.indirectCommandBuffers.read<uint64_t>(0), 0x1AB0400u);

    using Words = std::array<uint64_t, 3>;
    // Both image entries point at the null buffer and keep bits 4 to 39 of its address, placed
    // differently. For address 0x1000 the read word is 0x400 | 0x20000000000 = 0x20000000400, and
    // the write word is 0x100.
    const uint64_t address = device->core().nullBuffer()->gpuAddress();
    EXPECT_TRUE(device->core().connection()->addressSpace().bytesAt(address, 128));
    EXPECT_EQ(pools.imageStates.read<Words>(0, kImageReadTable),
              (Words{0x0B6D0012, (address >> 2 & 0x3FFFFFFFFC) | 0x20000000000, 0}));
    EXPECT_EQ(pools.imageStates.read<Words>(0, kImageWriteTable),
              (Words{0x2000000000000014, address >> 4 & 0xFFFFFFFFF, 0}));
}

// Objects made before the first factory that needs the setup keep their entries; the pool they grew is not shrunk.
TEST_F(DeferredSetup, APoolThatGrewBeforeTheSetupKeepsItsSizeAndEntries) {
    const Ref<ZVKW9XFamilyDevice> device = create();
    Mempool& pipelines = device->core().statePools().pipelines;
    std::vector<RangeAllocation> taken;
    // Forty objects exceed the 32 entries that the setup reserves for pipelines, so the pool is
    // already larger than the setup asks for.
    for (uint64_t value = 1; value <= 40; ++value) {
        taken.push_back(pipelines.allocate());
        ASSERT_TRUE(taken.back());
        pipelines.write(taken.back().index, value);
    }
    const uint32_t grown = pipelines.count();
    // Entry 0 stays out of the objects' hands, so forty of them need at least 41 entries.
    ASSERT_GT(grown, 40u);
    device->setupDeferred();
    EXPECT_EQ(pipelines.count(), grown);
    EXPECT_EQ(pipelines.read<uint64_t>(0), 0x1AB0300u);
    for (uint64_t value = 1; value <= 40; ++value) {
        EXPECT_EQ(pipelines.read<uint64_t>(taken[value - 1].index), value);
    }
}

TEST_F(DeferredSetup, RunsOnceHoweverManyThreadsAsk) {
    const Ref<ZVKW9XFamilyDevice> device = create();
    std::array<Ref<KervoNuvraResourcePool>, 4> seen;
    {
        // The threads are joined when this vector leaves the inner scope, so every element of seen
        // is written before it is read below. Each thread writes only its own element.
        std::vector<std::jthread> threads;
        for (Ref<KervoNuvraResourcePool>& pool : seen) {
            threads.emplace_back([&] {
                device->setupDeferred();
                pool = device->hwResourcePools()[0];
            });
        }
    }
    // Four null references would also compare equal, so the first must be checked before the count
    // means anything.
    ASSERT_TRUE(seen[0]);
    EXPECT_EQ(std::ranges::count(seen, seen[0]), 4);
}

TEST_F(DeferredSetup, EndsTheProcessWithoutMemory) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    const Ref<ZVKW9XFamilyDevice> device = create();
    HxAddressSpace& space = device->core().connection()->addressSpace();
    std::vector<Ref<HxAllocation>> everything;
    // Takes blocks of each size until none fits, then halves the size down to a single page, so
    // that no gap is left for the setup. The vector keeps the blocks taken.
    for (uint64_t size = kHxAddressLimit; size >= kHxPageSize; size /= 2) {
        while (Ref<HxAllocation> taken = space.allocate({.size = size, .addressesOnly = true}))
            everything.push_back(taken);
    }
    EXPECT_DEATH(device->setupDeferred(), "!!! Failed to allocate");
}

// A device whose every cache holds something.
class Purge : public MemberDeviceTest {
protected:
    Purge() {
        // The clock is taken over before the device exists, so that its idle timers run on the
        // time the tests advance.
        Platform::takeOverClock();
        device = create();
        device->setupDeferred();
        // Read after the deferred setup, so that the setup's own allocations do not count as
        // cached.
        allocationsAtRest = kernel().liveAllocations();

        Device& core = device->core();
        for (PooledAllocator* pool : {&core.blockPools().encoders, &core.blockPools().blitDispatchContexts}) {
            // All eight blocks are held at once, which forces eight distinct ones; they return to
            // the pool's cache when the array is destroyed.
            std::array<PooledPtr<int>, 8> blocks;
            for (PooledPtr<int>& block : blocks) block = pool->make<int>();
        }
        (void)core.heaps().indirectCode.allocateImpl(100);
        // With the heap allocation before it and the depth buffer after it, this makes the three
        // GPU allocations that cached() reports.
        core.framebufferSharedBuffer().getBufferInfo(100);
        core.depthRWBounceBuffer().getBufferInfo(100);
    }

    // Encoder blocks, blit blocks and GPU allocations.
    std::array<size_t, 3> cached() const {
        const BlockPools& pools = device->core().blockPools();
        return {pools.encoders.cachedCount(), pools.blitDispatchContexts.cachedCount(),
                kernel().liveAllocations() - allocationsAtRest};
    }

    Ref<ZVKW9XFamilyDevice> device;
    size_t allocationsAtRest;
};

// Nothing is freed while a command buffer is active, however long that lasts. Nine seconds after
// completion two encoder blocks are gone, and after twelve the rest and all GPU memory are. The
// blit blocks stay throughout.
TEST_F(Purge, IdlenessFreesBlocksFirstAndGPUMemoryLast) {
    device->core().alertCommandBufferActivityStart();
    Platform::advanceClock(60s);
    EXPECT_THAT(cached(), ElementsAre(8, 8, 3));
    device->core().alertCommandBufferActivityComplete();
    Platform::advanceClock(9s);
    EXPECT_THAT(cached(), ElementsAre(6, 8, 3));
    Platform::advanceClock(3s);
    EXPECT_THAT(cached(), ElementsAre(0, 8, 0));
}

// The clock is not advanced here: shrinkHeaps() gives back one GPU allocation immediately, and
// _purgeDevice() gives back the other two and the encoder blocks.
TEST_F(Purge, RequestsActAtOnce) {
    device->shrinkHeaps();
    EXPECT_THAT(cached(), ElementsAre(8, 8, 2));
    device->_purgeDevice();
    EXPECT_THAT(cached(), ElementsAre(0, 8, 0));
}

TEST_F(Teardown, NoTimerOrCallbackOutlivesTheDevice) {
    Platform::takeOverClock();
    Platform::settings().mainBundle.path = "/Applications/Game";
    Ref<ZVKW9XFamilyDevice> device = create();
    device->setupDeferred();
    device->_incrementCommandQueueCount();
    Platform::advanceClock(60s);
    // Taking the events also clears them, so the count at the end covers only what happens after
    // the device is gone.
    EXPECT_EQ(Platform::takeRecordedEvents().analytics.size(), 1u);

    device->_decrementCommandQueueCount();
    // This reference keeps the connection alive beyond its device, so that a notification can
    // still be posted and must find no receiver.
    const Ref<HxConnection> connection = device->core().connection();
    device.reset();
    EXPECT_FALSE(connection->postNotification(kHxSuccess, 0, 1));
    Platform::postNotification(kSignpostEnablementNotification, 1);
    Platform::postMemoryPressure(Platform::MemoryPressure::Critical);
    // An hour is far beyond the 60 seconds that produced an event above, so a surviving timer
    // would show up.
    Platform::advanceClock(1h);
    EXPECT_EQ(Platform::takeRecordedEvents().analytics.size(), 0u);
}

TEST_F(Teardown, DevicesComeAndGoOnManyThreadsWhileSignpostsAreSwitched) {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < 3; ++thread) {
        threads.emplace_back([] {
            for (int round = 0; round < 10; ++round) create()->setupDeferred();
        });
    }
    // There is no explicit expectation: the test passes if the notifications, alternating between
    // 0 and 1, can race with creation and destruction. The threads are joined at the end of the
    // body, before the fixture looks for leftovers.
    for (uint64_t round = 0; round < 200; ++round)
        Platform::postNotification(kSignpostEnablementNotification, round % 2);
}

TEST_F(StartUp, EachDeviceGetsASubstreamProcessorOfItsOwn) {
    const Ref<ZVKW9XFamilyDevice> first = create();
    const Ref<ZVKW9XFamilyDevice> second = create("ZVKW9BDevice");
    for (const ZVKW9XFamilyDevice* device : {first.get(), second.get()}) {
        const W9X::EncoderComputeServiceCDMSubstreamProcessor* processor = device->cdmSubstreamProcessor();
        ASSERT_NE(processor, nullptr);
        // Compares addresses, so a processor shared between devices would fail for one of them.
        EXPECT_EQ(&processor->device(), device);
        EXPECT_EQ(processor->indexLimit(), 65536u);
        EXPECT_EQ(processor->tableCapacity(), 2u);
        EXPECT_FALSE(processor->queue().label().empty());
    }
    EXPECT_NE(first->cdmSubstreamProcessor(), second->cdmSubstreamProcessor());
}

TEST_F(StartUp, SwitchingSignpostsOnReplaysLiveResources) {
    const Ref<ZVKW9XFamilyDevice> device = create();
    const Ref<ZVKBuffer> buffer = makeRef<ZVKW9XFamilyBuffer>();
    // The buffer must be live before signposts are switched on, since it is the switch that
    // reports existing resources.
    ASSERT_TRUE(buffer->initInternalBufferWithDevice(*device, 64, NVXResourceOptions::None));
    Platform::postNotification(kSignpostEnablementNotification, 1);
    EXPECT_THAT(Platform::takeRecordedEvents().signposts,
                testing::Contains(testing::Field(&Platform::Signpost::values, testing::Contains("Echo"))));
}

// The backing of an indirect command buffer is made by the framework alone, and is a buffer all the same.
TEST_F(StartUp, BuffersMadeOutsideTheRoadsAnswerToolsToo) {
    const Ref<ZVKW9XFamilyDevice> device = create();
    const auto commands =
        staticRefCast<ZVKW9XFamilyIndirectCommandBuffer>(device->newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::Draw}, 4, NVXResourceOptions::None));
    ASSERT_TRUE(commands);
    const std::string identifier = std::to_string(commands->backingBuffer()._res.globalTraceObjectID);
    // Discards what was recorded while the buffer was made, so that the match below can only come
    // from the switch.
    Platform::takeRecordedEvents();
    Platform::postNotification(kSignpostEnablementNotification, 1);
    EXPECT_THAT(
        Platform::takeRecordedEvents().signposts,
        testing::Contains(testing::Field(&Platform::Signpost::values,
                                         testing::AllOf(testing::Contains("Echo"), testing::Contains(identifier)))));
}

}  // namespace
}  // namespace ZVK

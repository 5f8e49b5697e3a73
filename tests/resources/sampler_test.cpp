/*
 * Checks the life of sampler states: sharing by descriptor and label, slots in the device's
 * sampler pool, and the quality field that a notification changes in live samplers. The tests
 * compare encoded words, read either from the sampler object or from its pool entry, since the two
 * may differ after a notification. Bindless constant samplers and registered lists of constant
 * words go through the registry and follow the same notifications. The telemetry bits that
 * samplers leave and the sharing of depth-stencil states are covered at the end.
 */
#include "resources/zvka_sampler.h"

#include <thread>

#include <gmock/gmock.h>

#include "base/queue.h"
#include "base/settings.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "kernel/connection.h"
#include "resources/zvka_sampler_registry.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

// The field is the eleven bits 43 to 53. A notification of 5 is expected to put kReducedQuality
// there, and one of 0 to clear it.
constexpr uint64_t kQoSField = 0x003FF80000000000, kReducedQuality = 0x003E780000000000;

uint64_t wordOf(const Ref<NVXSamplerState>& sampler) { return ZVKW9XFamilySampler::implOf(*sampler).encodedState(); }

class SamplerTest : public Testing::DeviceFixture {
protected:
    Device& core() { return Device::of(device()); }
    Mempool& pool() { return core().statePools().samplerStates; }

    Ref<NVXSamplerState> make(const NVXSamplerDescriptor& api) { return device().newSamplerStateWithDescriptor(api); }
    Ref<NVXSamplerState> makePooled(const std::string& label, uint64_t index = 0) {
        return make({.label = label, .supportArgumentBuffers = true, .resourceIndex = index});
    }

    void notify(uint64_t value) {
        ASSERT_TRUE(core().connection()->postNotification(kHxSuccess, 0, value));
        // The notification is handled off this thread; without the wait the caller could compare
        // words that are not updated yet.
        Platform::waitForGlobalQueue();
    }
};

TEST_F(SamplerTest, EqualDescriptorsFromManyThreadsGiveOneObject) {
    device();
    std::array<Ref<NVXSamplerState>, 6> samplers;
    {
        // The threads join at the end of this block, so every element of samplers is written
        // before the comparison.
        std::vector<std::jthread> threads;
        for (auto& sampler : samplers) {
            threads.emplace_back([&] {
                // Each result is dropped at once, so the last release of a sampler in one thread
                // competes with another thread's request for the same descriptor.
                for (int i = 0; i < 50; ++i) makePooled("short-lived");
                sampler = makePooled("shared");
            });
        }
    }
    EXPECT_THAT(samplers, testing::Each(samplers[0]));
    EXPECT_EQ(samplers[0]->label(), "shared");
    EXPECT_NE(makePooled("other"), samplers[0]);
}

TEST_F(SamplerTest, OnlySamplersForArgumentBuffersTakeASlot) {
    const auto plain = make({}), pooled = makePooled("any"), named = makePooled("named", 900);
    EXPECT_EQ(plain->resourceIndex(), 0u);
    EXPECT_EQ(plain->uniqueIdentifier(), reinterpret_cast<uintptr_t>(&ZVKW9XFamilySampler::implOf(*plain)));
    EXPECT_EQ(pooled->uniqueIdentifier(), 29u);
    EXPECT_EQ(named->resourceIndex(), 900u);
    EXPECT_EQ(pool().read<uint64_t>(900), wordOf(named));
    EXPECT_FALSE(makePooled("beyond", 1024));
}

TEST_F(SamplerTest, AFullPoolRefusesUntilASamplerGoes) {
    std::vector<Ref<NVXSamplerState>> samplers;
    // Labels differ so that nothing is shared and each sampler takes a slot of its own. Slots 1 to
    // 1023 are then full, while slot 0 is not handed out and reads as 0.
    for (int i = 1; i <= 1023; ++i) samplers.push_back(makePooled(std::to_string(i)));
    EXPECT_FALSE(makePooled("late"));
    EXPECT_FALSE(core().samplers().allocateBindlessConstantSampler({}));
    EXPECT_EQ(pool().read<uint64_t>(0), 0u);
    samplers[6].reset();
    // The seventh sampler held slot 7, the only free one now.
    EXPECT_EQ(makePooled("late")->resourceIndex(), 7u);
}

TEST_F(SamplerTest, NoDescriptorReadsAsZeros) {
    EXPECT_EQ(wordOf(device().newSamplerStateWithDescriptor(nullptr)), 1ull << 38 | 7ull << 39 | 1ull << 42);
}

// The pool entries keep the word of their sampler's creation: work in flight reads them.
TEST_F(SamplerTest, ANotificationReachesEveryLiveSamplerButNotItsPoolEntry) {
    SamplerRegistry& registry = core().samplers();
    const auto early = makePooled("early");
    const auto direct = make({});
    const auto bindless = registry.allocateBindlessConstantSampler({});
    EXPECT_EQ(registry.allocateBindlessConstantSampler({}), bindless);
    // Only the index is kept: the sampler itself is released at the end of this statement.
    const uint32_t gone = makePooled("gone")->resourceIndex();
    uint64_t constant = ~0ull;
    const ConstantSamplerList list{reinterpret_cast<uint8_t*>(&constant)};
    registry.registerConstantSamplerList(list);
    // Registering already writes the current quality, 0 at this point, into the field and leaves
    // the other bits of the word as they were.
    EXPECT_EQ(constant, ~kQoSField);
    const uint64_t before = wordOf(early);
    const auto slotOf = [&](uint64_t index) { return pool().read<uint64_t>(static_cast<uint32_t>(index)); };

    notify(5);
    EXPECT_EQ(wordOf(early), (before & ~kQoSField) | kReducedQuality);
    EXPECT_EQ(constant, ~kQoSField | kReducedQuality);
    // Has to be read before late is made, which may take over the freed slot.
    EXPECT_EQ(slotOf(gone) & kQoSField, 0u);  // freed: no sampler owns it
    const auto late = makePooled("late");
    for (const uint64_t word : {wordOf(direct), bindless->encodedState(), wordOf(late)}) {
        EXPECT_EQ(word & kQoSField, kReducedQuality);
    }
    EXPECT_EQ(slotOf(early->resourceIndex()), before);
    EXPECT_EQ(slotOf(bindless->resourceIndex()) & kQoSField, 0u);
    // Made after the notification, late was written to the pool with the reduced quality already
    // in its word.
    EXPECT_EQ(slotOf(late->resourceIndex()), wordOf(late));

    registry.unregisterConstantSamplerList(list);
    notify(0);
    EXPECT_EQ(wordOf(late) & kQoSField, 0u);
    EXPECT_EQ(wordOf(early), before);
    // The list was unregistered before the second notification, so its word keeps what the first
    // one wrote.
    EXPECT_EQ(constant & kQoSField, kReducedQuality);
    EXPECT_EQ(slotOf(late->resourceIndex()) & kQoSField, kReducedQuality);
}

TEST_F(SamplerTest, TelemetryNotesTheFeaturesUsed) {
    Platform::settings().mainBundle.path = "/Applications/Test.app";
    using enum NVXSamplerAddressMode;
    make({});
    EXPECT_EQ(core().telemetry().usage().words[0], 1u << 0 | 1 << 9 | 1 << 15);
    make({.maxAnisotropy = 2,
          .sAddressMode = Repeat,
          .tAddressMode = MirrorRepeat,
          .rAddressMode = ClampToZero,
          .reductionMode = NVXSamplerReductionMode::Minimum,
          .normalizedCoordinates = false,
          .lodMaxClamp = 3,
          .lodBias = 1,
          .lodAverage = true});
    // These are bit 0 and bits 8 to 18, which include the three bits noted for the default
    // sampler.
    EXPECT_EQ(core().telemetry().usage().words[0], 0x7FF01u);
}

using DepthStencilTest = Testing::DeviceFixture;

TEST_F(DepthStencilTest, StatesAreSharedByKeyAndLabelAndStayWithTheDevice) {
    const auto make = [&](const char* label) {
        return device().newDepthStencilStateWithDescriptor({label, NVXCompareFunction::Less});
    };
    // Only a weak reference is held, so the state has to be kept alive by the device. Had it gone,
    // lock() would give null and differ from the state made next.
    const Weak<NVXDepthStencilState> first = make("a");
    const auto again = make("a");
    EXPECT_EQ(again, first.lock());
    EXPECT_NE(again, make("b"));
    EXPECT_EQ(again->device(), &device());
    EXPECT_TRUE(again->readsDepth());
    EXPECT_FALSE(again->writesDepth() || again->readsStencil() || again->writesStencil());
}

}  // namespace
}  // namespace ZVK

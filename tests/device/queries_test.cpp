/*
 * Checks the answers devices give about their capabilities, identity and compatibility with
 * compiled code. Answers that depend on the hardware are tested by changing the simulated
 * accelerator and creating a new device, while an environment variable can change an answer on an
 * existing one. The compatibility tests run tables of offered inputs against one device.
 */
#include "member_device.h"
#include "runtime/compiler.h"

namespace {

using DeviceQueries = MemberDeviceTest;
using testing::ElementsAre;

constexpr uint32_t kGPU = 0x1000013;

TEST_F(DeviceQueries, QuestionsWithAnArgument) {
    const Ref<NVXDevice> device = create();
    // Asks one question for the values 0 to 16 and returns those answered with yes, so a list also
    // proves that the other values are refused.
    const auto accepted = [&](bool (NVXDeviceQueries::*question)(uint64_t) const) {
        std::vector<uint64_t> values;
        for (uint64_t value = 0; value <= 16; ++value) {
            if ((*device.*question)(value)) values.push_back(value);
        }
        return values;
    };
    EXPECT_THAT(accepted(&NVXDevice::supportsPrimitiveType), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_THAT(accepted(&NVXDevice::supportsVertexAmplificationCount), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_THAT(accepted(&NVXDevice::supportsSampleCount), ElementsAre(1, 2, 4));
    EXPECT_THAT(accepted(&NVXDevice::supportsTextureWriteRoundingMode), ElementsAre(0, 1, 2));
    EXPECT_THAT(accepted(&NVXDevice::supportsCounterSampling), ElementsAre(0));
}

TEST_F(DeviceQueries, AnswersFollowTheKernelsConfiguration) {
    // With valid masks the cores are the set bits: 0xF0 and 0x0F have four each, which gives 8.
    // The second configuration marks its masks invalid, and coreCount supplies the 14.
    kernel().setAccelerator({.firstCoreMask = {}, .secondCoreMask = {0xF0, 0x0F}, .revision = 1});
    Ref<NVXDevice> device = create("ZVKW9EDevice");
    EXPECT_EQ(device->name(), "Orvane Kalder 40");
    EXPECT_EQ(device->gpuCoreCount(), 8u);
    EXPECT_EQ(device->gpuRevisionName(), "A0");
    EXPECT_FALSE(device->supportsAtomicFloat());

    kernel().setAccelerator({.coreMasksValid = false, .revision = 7, .coreCount = 14});
    device = create("ZVKW9EDevice");
    EXPECT_EQ(device->gpuCoreCount(), 14u);
    EXPECT_EQ(device->gpuRevisionName(), "UnknownRev");
    EXPECT_TRUE(device->supportsAtomicFloat());
}

TEST_F(DeviceQueries, AnswersFollowTheProcess) {
    const Ref<NVXDevice> device = create();
    EXPECT_FALSE(device->supportsBGR10A2());
    EXPECT_FALSE(device->isDepth24Stencil8PixelFormatSupported());
    // The variable is read again at each query, so the same device changes its answer. The text
    // 256 counts as off although it is not zero; its low eight bits are.
    for (const auto& [text, isSupported] : {std::pair{"1", true}, {"256", false}}) {
        Platform::setEnvironmentVariable("ZVK_SUPPORT_D24_S8", text);
        EXPECT_EQ(device->isDepth24Stencil8PixelFormatSupported(), isSupported);
    }
    Platform::settings().operatingSystem = Platform::OperatingSystem::Handheld;
    EXPECT_TRUE(create()->supportsBGR10A2());
}

TEST_F(DeviceQueries, TheArchitectureNamesTheChip) {
    const Ref<NVXDevice> device = create("ZVKW9BDevice");
    EXPECT_EQ(device->architecture(), (NVXArchitecture{kGPU, 0x1F2, "B0"}));
    EXPECT_THAT(device->targetDeviceArchitecture(), testing::FieldsAre(kGPU, 0x1F2, 0x20001, 0x1000002));
    EXPECT_STREQ(device->targetDeviceInfo()->variantName, "w9b3");
}

TEST_F(DeviceQueries, TheNewestArchitectureThatRunsIsChosen) {
    const Ref<NVXDevice> device = create();
    const NVXArchitecture older{kGPU, 0x172}, ours{kGPU, 0x1B2}, sibling{kGPU, 0x1F2}, newer{kGPU, 0x232};
    // The processor entry has the same second number as this device's own architecture but another
    // first one, and is refused for that.
    const NVXArchitecture unknown{kGPU, 0x999}, processor{7, 0x1B2};
    const std::pair<std::vector<NVXArchitecture>, NVXArchitecture> cases[] = {
        {{}, {}},
        {{newer, unknown, processor}, {}},
        {{newer, older}, older},
        {{older, sibling, ours, older}, sibling},
    };
    for (const auto& [offered, chosen] : cases) EXPECT_EQ(device->getMostCompatibleArchitecture(offered), chosen);
}

// The lowest accepted target depends on the platform: platform 1 refuses 0x0F0400 and takes
// 0x100000, while platform 4 already takes 0x0C0000. A target of 0 passes on platform 1, and
// plugin 0x20002 fails even with an accepted target.
TEST_F(DeviceQueries, PrecompiledCodeNeedsARecentTargetAndThisDriverVersion) {
    const Ref<NVXDevice> device = create();
    const struct {
        uint32_t target, platform, plugin;
        bool isCompatible;
    } cases[] = {
        {0x0F0400, 1, 0x20001, false}, {0x100000, 1, 0x20001, true},  {0x100000, 1, 0x20002, false},
        {0, 1, 0x20001, true},         {0x120900, 2, 0x20001, false}, {0x130000, 3, 0x20001, true},
        {0x0B0000, 4, 0x20001, false}, {0x0C0000, 4, 0x20001, true},  {0x010000, 5, 0x20001, true},
    };
    for (const auto& [target, platform, plugin, isCompatible] : cases) {
        EXPECT_EQ(device->isVendorSliceCompatibleWithDeploymentTarget(target, platform, 0, plugin), isCompatible)
            << std::hex << target << " on " << platform;
    }
}

}  // namespace

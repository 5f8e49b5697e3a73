/*
 * Creates a device for each of three family members in turn and checks the name and feature
 * profile it reports.
 */
#include "testing/device_fixture.h"

namespace {

using DeviceCreation = Testing::DeviceFixture;

TEST_F(DeviceCreation, TheLoadedModuleOffersEveryMemberOfTheFamily) {
    const std::pair<NVXFamilyMember, const char*> members[] = {{NVXFamilyMember::W9A, "Orvane Kalder 60"},
                                                               {NVXFamilyMember::W9B, "Orvane Kalder 80"},
                                                               {NVXFamilyMember::W9E, "Orvane Kalder 40"}};
    for (const auto& [member, name] : members) {
        // A failed creation ends the whole test, so the checks below never run without this
        // member's device.
        ASSERT_TRUE(createDevice(member));
        EXPECT_EQ(device().name(), name);
        EXPECT_EQ(device().capabilities().featureProfile, 9u);
    }
}

}  // namespace

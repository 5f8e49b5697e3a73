/*
 * Creates a device for each of three family members in turn, gathers the family names that they
 * report in a set, and expects exactly three distinct names and a device class that can be found.
 */
#include <set>

#include "runtime/device_registry.h"
#include "testing/device_fixture.h"

namespace {

using Loading = Testing::DeviceFixture;

TEST_F(Loading, EachFamilyMemberComesFromTheModule) {
    std::set<std::string> families;
    for (const NVXFamilyMember member : {NVXFamilyMember::W9A, NVXFamilyMember::W9B, NVXFamilyMember::W9E}) {
        Ref<NVXError> error;
        ASSERT_TRUE(createDevice(member, &error)) << error->localizedDescription();
        families.emplace(device().familyName());
    }
    EXPECT_EQ(families, (std::set<std::string>{"Kalder 40", "Kalder 60", "Kalder 80"}));
    EXPECT_TRUE(Platform::findDeviceClass("ZVKPrincipalDevice"));
}

}  // namespace

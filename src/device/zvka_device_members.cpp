// The device classes that the runtime creates by name.
#include <cstdio>

#include "base/events.h"
#include "device/zvka_device_template.h"
#include "runtime/device_registry.h"

namespace {

// All that differs between the members of the family. Compiler target 0 names no chip.
struct MemberTraits {
    const char* familyName;
    int32_t targetForA0, targetForB0, targetForOtherRevisions;
    // A member that leaves these out, as the first and last below do, gets the defaults of the
    // struct.
    ZVK::W9X::DeviceConstants constants;

    // For `kW9A`, revision A0 gives 0x10014, B0 gives 0x30014 and any other revision gives 0.
    // `kW9E` gives 0x10013 for all of them.
    constexpr int32_t compilerTarget(ZVK::GPURevision revision) const {
        if (revision == ZVK::GPURevision::A0) return targetForA0;
        return revision == ZVK::GPURevision::B0 ? targetForB0 : targetForOtherRevisions;
    }
};

constexpr MemberTraits kW9A{"Kalder 60", 0x10014, 0x30014, 0};
constexpr MemberTraits kW9B{
    "Kalder 80", 0x10015, 0x30015, 0, {.hasMultipleZVCs = true, .hasMultipleNonCoherentL2s = true}};
constexpr MemberTraits kW9E{"Kalder 40", 0x10013, 0x10013, 0x10013};

// The traits are a reference parameter, so each traits object yields a distinct class, and that
// object must have static storage.
template <const MemberTraits& kMember>
class MemberDevice final : public ZVKW9XFamilyDevice {
public:
    // Has the signature that the registration table needs: a port goes in, and a device or null
    // comes out.
    static Ref<NVXDevice> create(uint32_t acceleratorPort) {
        Ref<MemberDevice> device = makeRef<MemberDevice>();
        return device->initWithAcceleratorPort(acceleratorPort) ? device : nullptr;
    }

    std::string familyName() const override { return kMember.familyName; }
    // Types 0 to 8 are accepted; 9 and above are refused.
    bool supportsPrimitiveType(uint64_t type) const override { return type <= 8; }

private:
    bool initWithAcceleratorPort(uint32_t acceleratorPort) {
        // The order matters: `core()` dereferences a pointer that the family's start-up sets, and
        // the revision is read from that core. After a failure the pointer is null again, and `&&`
        // keeps the second half from running.
        return ZVKW9XFamilyDevice::initWithAcceleratorPort(acceleratorPort, kMember.constants) &&
               core().setupCompiler(kMember.compilerTarget(core().gpu().revision));
    }
};

using ZVKW9ADevice = MemberDevice<kW9A>;
using ZVKW9BDevice = MemberDevice<kW9B>;
using ZVKW9EDevice = MemberDevice<kW9E>;

// A bundle must name one principal class, but this one has a class for each chip.
Ref<NVXDevice> refusePrincipalDevice(uint32_t) {
    const std::string refusal = "Attempting to load Nuvra bundle via ZVKPrincipalDevice is not supported!\n";
    std::fputs(refusal.c_str(), stderr);
    Platform::log(Platform::LogLevel::Error, "ZVK: " + refusal);
    Platform::log(Platform::LogLevel::Info, "ZVK: " + refusal);
    // The same answer as a failed creation, so the runtime needs no special case.
    return nullptr;
}

// The strings are the names by which the runtime asks for a class, so renaming a C++ alias must
// leave them as they are.
const Platform::DeviceClassRegistration kDeviceClasses[] = {
    {"ZVKPrincipalDevice", refusePrincipalDevice},
    {"ZVKW9ADevice", ZVKW9ADevice::create},
    {"ZVKW9BDevice", ZVKW9BDevice::create},
    {"ZVKW9EDevice", ZVKW9EDevice::create},
};

}  // namespace

/*
 * Finds the driver's device classes by name and creates devices from them. A driver module
 * registers its factories through `DeviceClassRegistration` objects; a lookup that misses loads
 * the module and then looks again. The registry's lock covers single lookups and changes, never
 * the loading itself.
 */
#include "runtime/device_registry.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <nuvra/error.h>

#include "base/process.h"
#include "kernel/accelerator.h"

namespace {

// Names both the bundle and the module file inside it, and is also what the runtime's own image is
// looked up by.
constexpr char kBundleName[] = "ZVKNuvraW9X";

// Not part of the resettable platform state: a module registers its classes only once, as it is loaded.
struct Registry {
    std::mutex lock;
    // The transparent comparison lets a `string_view` be looked up without making a string.
    std::map<std::string, Platform::DeviceFactory, std::less<>> classes;
};

Registry& registry() {
    // Made on first use, so it is ready even for registrations that run during static
    // initialisation.
    static Registry instance;
    return instance;
}

void fail(Ref<NVXError>* error, NVXDeviceError code, std::string description) {
    NVXSetError(error, NVXDeviceErrorDomain, rawValue(code), std::move(description));
}

// The module stays loaded: its code may be running on a queue for as long as the process lives.
bool loadModule(const std::string& bundlePath, Ref<NVXError>* error) {
    const std::string path = bundlePath + "/" + kBundleName;
    // `RTLD_NOW` makes unresolved symbols fail here instead of at a later call.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return true;
    fail(error, NVXDeviceError::DriverNotLoaded, std::string("The driver could not be loaded: ") + dlerror());
    return false;
}

std::string deviceClassName(NVXFamilyMember member) {
    switch (member) {
        case NVXFamilyMember::W9A: return "ZVKW9ADevice";
        case NVXFamilyMember::W9B: return "ZVKW9BDevice";
        case NVXFamilyMember::W9E: return "ZVKW9EDevice";
    }
    // Reached for any member without a class of its own above.
    return "ZVKPrincipalDevice";
}

}  // namespace

namespace Platform {

DeviceClassRegistration::DeviceClassRegistration(std::string_view className, DeviceFactory factory)
    : _className(className) {
    std::lock_guard guard(registry().lock);
    // A later registration under the same name replaces the earlier factory.
    registry().classes[_className] = factory;
}

DeviceClassRegistration::~DeviceClassRegistration() {
    std::lock_guard guard(registry().lock);
    registry().classes.erase(_className);
}

DeviceFactory findDeviceClass(std::string_view className) {
    std::lock_guard guard(registry().lock);
    const auto found = registry().classes.find(className);
    return found == registry().classes.end() ? nullptr : found->second;
}

std::string driverBundlePath() {
    // Resolved once, since the loader's path may be relative to a working directory that changes.
    static const std::string path = [] {
        std::error_code ignored;
        const std::filesystem::path library = std::filesystem::absolute(imagePathOf(kBundleName).value_or(""), ignored);
        // An image at /opt/lib/x gives /opt/lib/ZVKNuvraW9X.bundle.
        return (library.parent_path() / kBundleName).string() + ".bundle";
    }();
    return path;
}

DeviceFactory loadDeviceClass(std::string_view className, const std::string& bundlePath, Ref<NVXError>* error) {
    if (DeviceFactory factory = findDeviceClass(className)) return factory;
    // No lock may be held here, because the module's registrations take it while `dlopen` runs.
    if (!loadModule(bundlePath, error)) return nullptr;

    // The module can load and still lack this class, which is reported as a separate error.
    DeviceFactory factory = findDeviceClass(className);
    if (!factory) fail(error, NVXDeviceError::NoDeviceClass, "The driver has no class " + std::string(className));
    return factory;
}

}  // namespace Platform

Ref<NVXDevice> NVXCreateDevice(NVXFamilyMember member, Ref<NVXError>* error) {
    const std::string className = deviceClassName(member);
    // On failure `error` is already filled in, so the null factory is simply passed on as a null
    // device.
    const Platform::DeviceFactory factory = Platform::loadDeviceClass(className, Platform::driverBundlePath(), error);
    if (!factory) return nullptr;

    Ref<NVXDevice> device = factory(kHxAcceleratorPort);
    if (!device) fail(error, NVXDeviceError::CreationFailed, className + " could not be initialised");
    return device;
}

/*
 * Maps class names to encoder factories for the whole process. Registrations add and remove
 * entries as they are constructed and destroyed, and lookups share their lock.
 */
#include "kervo/debug_encoder_class.h"

#include <map>
#include <mutex>

namespace {

// Not part of the resettable platform state: a module registers its classes only once, as it is loaded.
struct Registry {
    std::mutex lock;
    std::map<std::string, KervoDebugEncoderFactory, std::less<>> classes;
};

Registry& registry() {
    // Made on first use, so a registration at namespace scope works whatever the order of static
    // initialisation. Being complete before that registration is, it is also destroyed after it.
    static Registry instance;
    return instance;
}

}  // namespace

KervoDebugEncoderClassRegistration::KervoDebugEncoderClassRegistration(std::string_view className,
                                                                       KervoDebugEncoderFactory factory)
    : _className(className) {
    std::lock_guard guard(registry().lock);
    registry().classes[_className] = factory;
}

KervoDebugEncoderClassRegistration::~KervoDebugEncoderClassRegistration() {
    std::lock_guard guard(registry().lock);
    registry().classes.erase(_className);
}

KervoDebugEncoderFactory KervoFindDebugEncoderClass(std::string_view className) {
    std::lock_guard guard(registry().lock);
    const auto found = registry().classes.find(className);
    return found == registry().classes.end() ? nullptr : found->second;
}

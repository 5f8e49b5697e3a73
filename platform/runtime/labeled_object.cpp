#include <nuvra/labeled_object.h>

#include <mutex>

namespace {

// Labels are touched too rarely to be worth a lock in every object.
constinit std::mutex labelLock;

}  // namespace

std::string NVXLabeledObject::label() const {
    std::lock_guard guard(labelLock);
    return _label;
}

void NVXLabeledObject::setLabel(std::string_view label) {
    std::lock_guard guard(labelLock);
    _label = label;
}

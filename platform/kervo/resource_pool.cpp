#include "kervo/resource_pool.h"

#include "kernel/kernel.h"

bool KervoNuvraResourcePool::initWithDevice(KervoNuvraDevice& device, const KervoResourceArgs& args,
                                            NVXResourceOptions options) {
    _device = &device;
    _args = args;
    _options = options;
    return args.data.size != 0;
}

KervoResourceArgs KervoNuvraResourcePool::resourceArgs() const {
    std::lock_guard guard(_lock);
    return _args;
}

void KervoNuvraResourcePool::setResourceArgs(const KervoResourceArgs& args) {
    std::vector<Ref<KervoNuvraPooledResource>> old;  // released after the lock
    {
        std::lock_guard guard(_lock);
        _args = args;
        ++_argsGeneration;
        std::swap(old, _idle);
    }
    // A buffer of the old record that a thread puts in its place meanwhile is dropped when it is taken.
    clearPlaces();
}

Ref<KervoNuvraPooledResource> KervoNuvraResourcePool::takeResource() {
    if (HxKernel::shared().refusesPooledBuffer()) return nullptr;
    Place& place = placeOfThisThread();
    Ref<KervoNuvraPooledResource> resource;
    {
        std::lock_guard guard(place.lock);
        resource = std::move(place.resource);
    }
    if (resource && resource->_argsGeneration == _argsGeneration) return resource;
    resource = nullptr;  // one of an old record, released before the pool's lock is taken

    std::lock_guard guard(_lock);
    if (!_idle.empty()) {
        const auto idle = Platform::newestGivenBackHere(_idle.begin(), _idle.end(),
                                                        [](const auto& resource) { return resource->_giver; });
        resource = std::move(*idle);
        _idle.erase(idle);
        return resource;
    }
    // Before making one, what other threads keep in their places (a thread that has stopped would keep its own).
    for (Place& other : _places) {
        std::lock_guard otherGuard(other.lock);
        if (other.resource && other.resource->_argsGeneration == _argsGeneration) return std::move(other.resource);
    }
    resource = makeRef<KervoNuvraPooledResource>();
    resource->_argsGeneration = _argsGeneration;
    return resource->initWithDevice(*_device, _options, _args) ? resource : nullptr;
}

void KervoNuvraResourcePool::recycle(Ref<KervoNuvraPooledResource> resource) {
    if (resource->_argsGeneration != _argsGeneration) return;
    resource->_giver = Platform::thisGiver();
    Place& place = placeOfThisThread();
    {
        std::lock_guard guard(place.lock);
        std::swap(resource, place.resource);
    }
    // The one that was there goes behind the others, still newer than the rest of this thread's.
    if (!resource) return;
    std::lock_guard guard(_lock);
    if (resource->_argsGeneration == _argsGeneration) _idle.push_back(std::move(resource));
}

void KervoNuvraResourcePool::purge() {
    std::vector<Ref<KervoNuvraPooledResource>> idle;  // released after the lock
    {
        std::lock_guard guard(_lock);
        std::swap(idle, _idle);
    }
    clearPlaces();
}

void KervoNuvraResourcePool::clearPlaces() {
    for (Place& place : _places) {
        Ref<KervoNuvraPooledResource> resource;  // released after the place's lock, which the guard gives up first
        std::lock_guard guard(place.lock);
        std::swap(resource, place.resource);
    }
}

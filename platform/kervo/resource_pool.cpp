#include "kervo/resource_pool.h"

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
    std::lock_guard guard(_lock);
    _args = args;
    ++_argsGeneration;
    _idle.clear();
}

Ref<KervoNuvraPooledResource> KervoNuvraResourcePool::takeResource() {
    std::lock_guard guard(_lock);
    if (!_idle.empty()) {
        const auto idle = Platform::newestGivenBackHere(_idle.begin(), _idle.end(),
                                                        [](const auto& resource) { return resource->_giver; });
        Ref<KervoNuvraPooledResource> resource = std::move(*idle);
        _idle.erase(idle);
        return resource;
    }
    Ref<KervoNuvraPooledResource> resource = makeRef<KervoNuvraPooledResource>();
    resource->_argsGeneration = _argsGeneration;
    return resource->initWithDevice(*_device, _options, _args) ? resource : nullptr;
}

void KervoNuvraResourcePool::recycle(Ref<KervoNuvraPooledResource> resource) {
    resource->_giver = Platform::thisGiver();
    std::lock_guard guard(_lock);
    if (resource->_argsGeneration == _argsGeneration) _idle.push_back(std::move(resource));
}

void KervoNuvraResourcePool::purge() {
    std::lock_guard guard(_lock);
    _idle.clear();
}

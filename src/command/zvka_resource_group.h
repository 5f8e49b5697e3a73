#pragma once

#include <nuvra/resource.h>

#include <span>
#include <vector>

#include "device/core/zvka_device.h"

// Holds one of its device's 256 group indices, and that bit in each member's membership mask. Its resources keep the
// device alive.
class ZVKW9XFamilyResourceGroup final : public NVXResourceGroup {
public:
    ~ZVKW9XFamilyResourceGroup() override;

    // Fails without a resource, or without a free index.
    bool initWithDevice(ZVK::Device&, std::span<NVXResource* const>);

    bool containsResource(NVXResource&) const override;
    uint16_t index() const { return _resourceGroup; }

private:
    ZVK::Device* _device = nullptr;  // null until an index has been taken
    uint16_t _resourceGroup = 0;
    std::vector<Ref<NVXResource>> _resources;
};

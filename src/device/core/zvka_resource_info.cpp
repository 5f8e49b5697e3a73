/*
 * Packs the device's registry ID into the low 32 bits, and the resource's two attribute bytes into
 * bits 32 to 39 and 48 to 55.
 */
#include "device/core/zvka_resource_info.h"

#include "kervo/device.h"
#include "kervo/resource.h"

namespace ZVK {

uint64_t packedResourceInfo(const KervoNuvraResource& resource) {
    constexpr BitField<0, 32> kRegistryID{};
    constexpr BitField<32, 8> kFirstAttribute{};
    constexpr BitField<48, 8> kSecondAttribute{};
    return kRegistryID(resource.kervoDevice()->registryID()) | kFirstAttribute(resource._res.attributes[0]) |
           kSecondAttribute(resource._res.attributes[1]);
}

}  // namespace ZVK

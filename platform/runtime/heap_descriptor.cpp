/*
 * Checks a heap's type, size (0 to 2^40, both included) and storage mode, without consulting the
 * device.
 */
#include <nuvra/heap.h>

bool NVXHeapDescriptor::validateWithDevice(const NVXDevice*) const {
    constexpr uint64_t kAddressSpace = uint64_t{1} << 40;
    return type <= NVXHeapType::Sparse && size <= kAddressSpace && storageMode() != NVXStorageMode::Memoryless;
}

#include "kervo/command_memory.h"

#include <cstring>

namespace {

// Small, so that ordinary command buffers go through growth.
constexpr size_t kGrowthStep = 1024;

}  // namespace

bool KervoGrowableBuffer::grow(size_t bytes) {
    if (bytes > _limit - size()) return false;
    if (!_reserved.bytes()) _reserved = HxHostMemory(_limit);
    if (!_reserved.bytes()) return false;
    if (!start) start = current = end = _reserved.bytes();
    const size_t added = hxRoundUp(bytes, kGrowthStep);
    std::memset(end, 0, added);
    end += added;
    return true;
}

void KervoGrowableBuffer::clear() { start = current = end = nullptr; }

void KervoCommandMemory::clear() {
    commands.clear();
    sideband.clear();
    kernelResources.clear();
    apiResources.clear();
}

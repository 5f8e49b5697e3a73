/*
 * Serves buffers smaller than a page by cutting ranges out of larger primary buffers, so that they
 * need no memory mapping of their own. Both allocation calls find or add a primary under the lock,
 * reserve a range of its addresses and lease it out as a zeroed sub-resource. The sub-resource
 * carries a callback that returns the range through giveBack, which may drop a primary that has
 * become empty. Primaries placed at a requested address are pinned and serve only
 * allocateInParent.
 */
#include "kervo/suballocator.h"

#include <algorithm>
#include <cstring>

#include "kernel/page.h"

namespace {

constexpr uint64_t kPrimaryBufferSize = 8 * kHxPageSize;

}  // namespace

Ref<KervoSubResource> KervoSuballocator::allocate(KervoNuvraDevice& device, uint64_t length, NVXResourceOptions options,
                                                  uint64_t alignment) {
    if (length == 0 || length >= kHxPageSize || alignment > kHxPageSize) return nullptr;
    std::lock_guard guard(_lock);
    for (Primary& primary : _primaries) {
        if (primary.isPinned || primary.buffer->resourceOptions() != options) continue;
        if (const auto address = primary.addresses.allocate(length, alignment)) return lease(primary, *address, length);
    }
    Primary* fresh = addPrimary(device, options, {0, kPrimaryBufferSize});
    // The result needs no check: a new primary has eight free pages, while aligning skips at most
    // one page and the length is under one.
    return fresh ? lease(*fresh, *fresh->addresses.allocate(length, alignment), length) : nullptr;
}

Ref<KervoSubResource> KervoSuballocator::allocateInParent(KervoNuvraDevice& device, NVXRange range,
                                                          NVXResourceOptions options, NVXRange parent) {
    // Subtracts instead of adding the two, which could overflow. In a parent of 64 bytes, a range
    // of 32 at 48 fails, as only 16 are left.
    if (range.length == 0 || range.location > parent.length || range.length > parent.length - range.location) {
        return nullptr;
    }
    std::lock_guard guard(_lock);
    const auto existing = std::ranges::find_if(_primaries, [&](const Primary& primary) {
        return primary.buffer->gpuAddress() == parent.location && primary.buffer->resourceOptions() == options;
    });
    Primary* primary = existing != _primaries.end() ? &*existing : addPrimary(device, options, parent);
    const uint64_t address = parent.location + range.location;
    if (!primary || !primary->addresses.allocateAt(address, range.length)) return nullptr;
    return lease(*primary, address, range.length);
}

// Also drops the empty primary that giveBack spares; one with a range still leased stays.
void KervoSuballocator::purge() {
    std::lock_guard guard(_lock);
    _primaries.remove_if([](const Primary& primary) { return primary.addresses.usedSize() == 0; });
}

KervoSuballocator::Primary* KervoSuballocator::addPrimary(KervoNuvraDevice& device, NVXResourceOptions options,
                                                          NVXRange place) {
    const Ref<KervoNuvraBuffer> buffer = makeRef<KervoNuvraBuffer>();
    const KervoBufferRequest request{
        .length = place.length, .options = options, .sysMemSize = place.length, .gpuAddress = place.location};
    if (!buffer->initWithDevice(device, request, {KervoNewResourceData::linear(place.length)})) return nullptr;
    buffer->setOwnedByDevice();
    // New primaries go to the front, where giveBack looks for the newest. A location of 0 means
    // that no address was asked for, which leaves the primary unpinned.
    _primaries.push_front({buffer, {buffer->gpuAddress(), place.length}, place.location != 0});
    return &_primaries.front();
}

// Called with the lock held. The range is cleared because an earlier lease may have written to it.
Ref<KervoSubResource> KervoSuballocator::lease(Primary& primary, uint64_t address, uint64_t length) {
    const uint64_t offset = address - primary.buffer->gpuAddress();
    std::memset(primary.buffer->_res.mappedCPUAddress + offset, 0, length);
    return makeRef<KervoSubResource>(*primary.buffer, offset, length,
                                     [=, self = Ref(this), &primary] { self->giveBack(primary, address, length); });
}

// The newest primary buffer stays when it is empty, so that making and dropping one small buffer maps no memory.
void KervoSuballocator::giveBack(Primary& primary, uint64_t address, uint64_t length) {
    std::lock_guard guard(_lock);
    primary.addresses.free(address, length);
    // A pinned primary goes as soon as it is empty, even from the front. An unpinned one with a
    // newer primary before it goes as well.
    if (primary.addresses.usedSize() != 0 || (!primary.isPinned && &primary == &_primaries.front())) return;
    _primaries.remove_if([&](const Primary& other) { return &other == &primary; });
}

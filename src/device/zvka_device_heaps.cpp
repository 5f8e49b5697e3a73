// The device's factories of heaps, residency sets and counters.
#include <nuvra/error.h>

#include "base/clock.h"
#include "command/zvka_nvx_counters.h"
#include "command/zvka_residency_set.h"
#include "device/core/zvks_util.h"
#include "device/zvka_device_template.h"
#include "resources/zvka_user_heap.h"
#include "support/zvks_failure.h"

using namespace ZVK;

namespace {

// Builds in two steps for the factories below: the object is made empty, then `initWithDevice`
// gets all the arguments. If that answers false, the half-made object is released on return and
// the caller gets null.
template <class Object, class... Arguments>
Ref<Object> create(Arguments&&... arguments) {
    const auto object = makeRef<Object>();
    return object->initWithDevice(std::forward<Arguments>(arguments)...) ? object : nullptr;
}

// Creation and entry size both ask here, so a type that cannot be created also has size 0. Each
// refusal logs the warning again.
bool isSupported(NVX4CounterHeapType type) {
    if (type == NVX4CounterHeapType::Timestamp) return true;
    warn("NVXCounterHeap: Only timestamp counter heaps are currently supported.\n");
    return false;
}

}  // namespace

Ref<NVXHeap> ZVKW9XFamilyDevice::newHeapWithDescriptor(const NVXHeapDescriptor& descriptor) {
    _telemetry.record(TelemetryFeature::Heaps);
    // The flag carries the condition, so the call is made for untracked heaps too.
    _telemetry.record(TelemetryFeature::TrackedHeaps,
                      descriptor.hazardTrackingMode() == NVXHazardTrackingMode::Tracked);
    _telemetry.record(TelemetryFeature::PlacementHeaps, descriptor.type == NVXHeapType::Placement);
    // Sparse heaps have a class of their own. Placement heaps share the ordinary class, which
    // learns the type from the descriptor.
    if (descriptor.type == NVXHeapType::Sparse) return create<ZVKW9XFamilySparseHeap>(*this, descriptor);
    return create<ZVKW9XFamilyHeap>(*this, descriptor);
}

// Constructed but not initialised: unlike the factories above, no `initWithDevice` runs here, so
// that step is left to the caller.
Ref<KervoNuvraResidencySet> ZVKW9XFamilyDevice::allocResidencySet() { return makeRef<ZVKW9XFamilyResidencySet>(); }

std::vector<NVXCounterSet> ZVKW9XFamilyDevice::counterSets() const {
    return {{NVXCommonCounterSetTimestamp,
             NVXCommonCounterSetTimestampDescription,
             {{NVXCommonCounterTimestamp, NVXCommonCounterTimestampDescription}}}};
}

Ref<NVXCounterSampleBuffer> ZVKW9XFamilyDevice::newCounterSampleBufferWithDescriptor(
    const NVXCounterSampleBufferDescriptor& descriptor, Ref<NVXError>* error) {
    return create<ZVKNVXCounterSampleBuffer>(*this, descriptor, error);
}

Ref<NVXCounterSampleBuffer> ZVKW9XFamilyDevice::newCounterSampleBufferWithLength(uint64_t length,
                                                                                 std::string_view label,
                                                                                 Ref<NVXError>* error) {
    return create<ZVKNVXCounterSampleBuffer>(*this, length, label, NVXResourceOptions::None, error);
}

Ref<NVX4CounterHeap> ZVKW9XFamilyDevice::newCounterHeapWithDescriptor(const NVX4CounterHeapDescriptor& descriptor,
                                                                      Ref<NVXError>* error) {
    // The type is tested first, so the error below is written just for a wrong type; a failure
    // while the heap initialises gets the same `error` pointer.
    if (isSupported(descriptor.type)) return create<ZVKTimestampCounterHeap>(*this, descriptor, error);
    NVXSetError(error, "NVXCounterHeapDomain", 1, "Type must be NVXCounterHeapTypeTimestamp");
    return nullptr;
}

uint64_t ZVKW9XFamilyDevice::sizeOfCounterHeapEntry(NVX4CounterHeapType type) const {
    return isSupported(type) ? kTimestampSampleBytes : 0;
}

// In ticks per second, so 24,000 ticks make one millisecond.
uint64_t ZVKW9XFamilyDevice::queryTimestampFrequency() const { return 24'000'000; }

void ZVKW9XFamilyDevice::sampleTimestamps(uint64_t& cpuTimestamp, uint64_t& gpuTimestamp) const {
    const auto base = getTimebaseInfo();
    using Wide = unsigned __int128;
    // Multiplying before dividing keeps the fraction, and the 128-bit product cannot overflow on a
    // large tick count. With a ratio of 125/3, 24 ticks give 24 * 125 / 3 = 1000. Both outputs get
    // this one reading, so the pair has no skew.
    cpuTimestamp = gpuTimestamp =
        static_cast<uint64_t>(Wide{Platform::absoluteTime()} * base.numerator / base.denominator);
}

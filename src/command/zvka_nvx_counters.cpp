/*
 * Creates and reads two kinds of timestamp array, both backed by a counter sample buffer of 8-byte
 * samples. Each checks its size before it allocates, and reports a refusal through the optional
 * error object. Resolving copies samples out of CPU-visible memory through one shared helper,
 * which gives null for a range that does not fit. The heap can also zero a range or fill its
 * memory with a byte.
 */
#include "command/zvka_nvx_counters.h"

#include <nuvra/error.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

using namespace ZVK;
using Platform::format;

namespace {

constexpr uint32_t kMaxBytes = 32768;
// 32768 / 8 = 4096 samples, the same limit in samples that the sample buffer applies in bytes.
constexpr uint64_t kMaxSamples = kMaxBytes / kTimestampSampleBytes;

// Returns false so that a caller can report and fail in one return statement; `refuseHeap` does
// the same and also logs a warning.
bool refuse(Ref<NVXError>* error, std::string message,
            NVXCounterSampleBufferError code = NVXCounterSampleBufferError::Invalid) {
    NVXSetError(error, NVXCounterErrorDomain, rawValue(code), std::move(message));
    return false;
}

bool refuseHeap(Ref<NVXError>* error, std::string message) {
    NVXSetError(error, "NVXTimestampCounterHeapDomain", 1, std::move(message));
    warn("NVXCounterHeap: Invalid heap size requested.\n");
    return false;
}

Ref<NVXData> copySamples(const ZVKBuffer& buffer, uint64_t count, NVXRange range) {
    // With 4 samples, the range {2, 2} copies 16 bytes from byte 16, while {3, 2} gives null
    // rather than a shortened copy. An empty range gives null too.
    if (range.length == 0 || !rangeFits(range.location, range.length, count)) return nullptr;
    return makeRef<NVXData>(buffer.cpuAddress() + range.location * kTimestampSampleBytes,
                            range.length * kTimestampSampleBytes);
}

}  // namespace

bool ZVKNVXCounterSampleBuffer::initWithDevice(KervoNuvraDevice& device,
                                               const NVXCounterSampleBufferDescriptor& descriptor,
                                               Ref<NVXError>* error) {
    if (error) error->reset();
    const NVXCounterSet& set = descriptor.counterSet;
    // Must come before the counter's name is checked, because that reads element 0.
    if (set.counters.size() != 1) return refuse(error, "Invalid counter set size. Expecting 1 counter");
    if (set.name != NVXCommonCounterSetTimestamp) {
        return refuse(error, format("Invalid counter set name. Expecting: %s. Found: %s", NVXCommonCounterSetTimestamp,
                                    set.name.c_str()));
    }
    if (set.counters[0].name != NVXCommonCounterTimestamp) {
        return refuse(error, format("Invalid counter name. Expecting: %s. Found: %s", NVXCommonCounterTimestamp,
                                    set.counters[0].name.c_str()));
    }
    // A product that overflows becomes UINT64_MAX, which the length check in the other overload
    // refuses. A sample count of 0 gives length 0 and is refused there as well.
    const uint64_t length = checkedMultiply(descriptor.sampleCount, kTimestampSampleBytes).value_or(UINT64_MAX);
    return initWithDevice(device, length, descriptor.label, makeResourceOptions(descriptor.storageMode), error);
}

bool ZVKNVXCounterSampleBuffer::initWithDevice(KervoNuvraDevice& device, uint64_t length, std::string_view label,
                                               NVXResourceOptions options, Ref<NVXError>* error) {
    const auto shownLength = static_cast<unsigned long long>(length);
    // Lengths from 8 to 32768 bytes in steps of 8 pass: 16 gives two samples, and 12 fails the
    // alignment check below.
    if (length == 0 || length > kMaxBytes) {
        return refuse(error, format("Invalid sample buffer length: %llu B. Expected range: %zu -> %u", shownLength,
                                    size_t{kTimestampSampleBytes}, kMaxBytes));
    }
    if (!isAligned(length, kTimestampSampleBytes)) {
        return refuse(error, format("Invalid sample buffer length: %llu B. Length must be aligned to %zu B",
                                    shownLength, size_t{kTimestampSampleBytes}));
    }
    _buffer = makeRef<ZVKBuffer>();
    if (!_buffer->initCounterSampleBufferWithDevice(device, length, options)) {
        return refuse(error, "Cannot allocate sample buffer", NVXCounterSampleBufferError::OutOfMemory);
    }
    setLabel(label);
    _sampleCount = length / kTimestampSampleBytes;
    return true;
}

Ref<NVXData> ZVKNVXCounterSampleBuffer::resolveCounterRange(NVXRange range) const {
    return copySamples(*_buffer, _sampleCount, range);
}

bool ZVKTimestampCounterHeap::initWithDevice(KervoNuvraDevice& device, const NVX4CounterHeapDescriptor& descriptor,
                                             Ref<NVXError>* error) {
    _count = descriptor.count;
    if (_count == 0) return refuseHeap(error, "Heap size cannot be 0");
    // Checked before the multiplication below, which therefore reaches at most 4096 * 8 = 32768
    // and cannot overflow.
    if (_count > kMaxSamples) {
        return refuseHeap(
            error, format("Requested Heap size is too large (requested %llu max is %llu)",
                          static_cast<unsigned long long>(_count), static_cast<unsigned long long>(kMaxSamples)));
    }
    _backing = makeRef<ZVKBuffer>();
    // `refuseHeap` runs only when the allocation fails, and its false becomes the result.
    return _backing->initCounterSampleBufferWithDevice(device, _count * kTimestampSampleBytes, {}) ||
           refuseHeap(
               error,
               "Cannot create heap; there are too many heaps already allocated in this process or on the system.");
}

void ZVKTimestampCounterHeap::setLabel(std::string_view label) {
    NVX4CounterHeap::setLabel(label);
    // The label may be set before there is a backing buffer; then only the base class takes it.
    if (_backing) _backing->setLabel(label);
}

Ref<NVXData> ZVKTimestampCounterHeap::resolveCounterRange(NVXRange range) const {
    return copySamples(*_backing, _count, range);
}

void ZVKTimestampCounterHeap::invalidateCounterRange(NVXRange range) {
    // Keeps the subtraction below from wrapping. Unlike a resolve, a range that runs past the end
    // is cut short: with 10 samples, location 8 and length 5 zero two samples, 16 bytes.
    if (range.location >= _count) return;
    std::memset(_backing->cpuAddress() + range.location * kTimestampSampleBytes, 0,
                std::min(range.length, _count - range.location) * kTimestampSampleBytes);
}

void ZVKTimestampCounterHeap::fillWithByte(uint8_t byte) {
    // Covers the backing buffer's whole length, which is taken from the buffer and not from the
    // sample count.
    std::memset(_backing->cpuAddress(), byte, _backing->length());
}

// The two arrays of timestamps: the classic sample buffer and the fourth generation's heap.
#pragma once

#include <nuvra/counters.h>

#include <cstdint>

#include "resources/zvka_buffer.h"
#include "support/zvks_math.h"

namespace ZVK {
constexpr uint64_t kTimestampSampleBytes = 8;

// The bytes that a resolve may write into `buffer` from `offset`.
inline uint64_t resolveRoom(const NVXBuffer& buffer, uint64_t offset) {
    return offset <= buffer.length() ? buffer.length() - offset : 0;
}
// Whether a resolve of `range` reads only the `count` samples there are and writes only the `room` bytes that its
// destination has, `sampleBytes` to a sample as the copy takes them. Compared without wrapping: a range whose end
// lies past 2^64 does not fit.
constexpr bool resolveFits(NVXRange range, uint64_t count, uint64_t room, uint64_t sampleBytes) {
    return rangeFits(range.location, range.length, count) && range.length <= room / sampleBytes;
}
}  // namespace ZVK

// Its buffer keeps the device alive.
class ZVKNVXCounterSampleBuffer final : public NVXCounterSampleBuffer {
public:
    bool initWithDevice(KervoNuvraDevice&, const NVXCounterSampleBufferDescriptor&, Ref<NVXError>*);
    bool initWithDevice(KervoNuvraDevice&, uint64_t length, std::string_view label, NVXResourceOptions, Ref<NVXError>*);

    ZVKBuffer* buffer() const override { return _buffer.get(); }

    NVXDevice* device() const override { return _buffer->device(); }
    uint64_t sampleCount() const override { return _sampleCount; }
    Ref<NVXData> resolveCounterRange(NVXRange) const override;

private:
    Ref<ZVKBuffer> _buffer;
    uint64_t _sampleCount = 0;
};

class ZVKTimestampCounterHeap final : public NVX4CounterHeap {
public:
    static ZVKBuffer& backingOf(const NVX4CounterHeap& heap) {
        return *static_cast<const ZVKTimestampCounterHeap&>(heap)._backing;
    }
    // Whether a timestamp may be written at the index: a slot index, which the hardware holds in 32 bits.
    static bool hasSlot(const NVX4CounterHeap* heap, uint64_t index) {
        return heap && index <= UINT32_MAX && index < heap->count();
    }

    bool initWithDevice(KervoNuvraDevice&, const NVX4CounterHeapDescriptor&, Ref<NVXError>*);

    NVXDevice* device() const override { return _backing->device(); }
    void setLabel(std::string_view) override;
    NVX4CounterHeapType type() const override { return NVX4CounterHeapType::Timestamp; }
    uint64_t count() const override { return _count; }
    Ref<NVXData> resolveCounterRange(NVXRange) const override;
    void invalidateCounterRange(NVXRange) override;
    void fillWithByte(uint8_t) override;

private:
    Ref<ZVKBuffer> _backing;
    uint64_t _count = 0;
};

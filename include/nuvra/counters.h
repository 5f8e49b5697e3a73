// GPU timestamps, the only counters of this family. Each sample is 8 bytes.
#pragma once

#include <string>
#include <vector>

#include <nuvra/data.h>
#include <nuvra/resource.h>

class NVXBuffer;

inline constexpr char NVXCommonCounterSetTimestamp[] = "timestamp";
inline constexpr char NVXCommonCounterSetTimestampDescription[] = "Timestamp counters";
inline constexpr char NVXCommonCounterTimestamp[] = "GPUTimestamp";
inline constexpr char NVXCommonCounterTimestampDescription[] = "The GPU's time when the sample was taken";

inline constexpr char NVXCounterErrorDomain[] = "NVXCounterErrorDomain";
enum class NVXCounterSampleBufferError : int64_t { OutOfMemory, Invalid, Internal };

struct NVXCounter {
    std::string name, description;
};

struct NVXCounterSet {
    std::string name, description;
    std::vector<NVXCounter> counters;
};

struct NVXCounterSampleBufferDescriptor {
    NVXCounterSet counterSet;  // one of the device's
    std::string label;
    NVXStorageMode storageMode = NVXStorageMode::Shared;
    uint64_t sampleCount = 0;
};

// Receives the timestamps that classic encoders sample.
class NVXCounterSampleBuffer : public NVXLabeledObject {
public:
    virtual uint64_t sampleCount() const = 0;
    // Bytes of one sample.
    uint64_t sampleSize() const { return 8; }
    // Where the samples live: sample i at byte i x sampleSize().
    virtual NVXBuffer* buffer() const = 0;
    // Null for a range that is empty or not wholly inside.
    virtual Ref<NVXData> resolveCounterRange(NVXRange samples) const = 0;
};

enum class NVX4CounterHeapType : int64_t { Invalid, Timestamp };

struct NVX4CounterHeapDescriptor {
    NVX4CounterHeapType type = NVX4CounterHeapType::Timestamp;
    uint64_t count = 0;
};

// Receives the timestamps that fourth-generation encoders write.
class NVX4CounterHeap : public NVXLabeledObject {
public:
    virtual NVX4CounterHeapType type() const = 0;
    virtual uint64_t count() const = 0;
    // Null for a range that is empty or not wholly inside.
    virtual Ref<NVXData> resolveCounterRange(NVXRange entries) const = 0;
    // Zeroes the entries that exist.
    virtual void invalidateCounterRange(NVXRange entries) = 0;
    virtual void fillWithByte(uint8_t) = 0;
};

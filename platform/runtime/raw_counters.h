// Tallyx, the raw GPU counter framework. No GPU runs, so a source replays the records that a test gave it.
#pragma once

#include <nuvra/value.h>

#include <span>

struct TLXTrigger {
    std::string name;
    NVXDictionary::Entries options;
};

struct TLXRingBufferInfo {
    const uint8_t* base;
    uint64_t size, dataOffset, dataSize;
};

class TLXCounterSource final : public NVXObject {
public:
    static constexpr uint64_t kSampleMarker = 0x4C504D4153584C54;

    explicit TLXCounterSource(std::string sourceName) : name(std::move(sourceName)) {}

    void setOptions(NVXDictionary::Entries newOptions) { options = std::move(newOptions); }
    bool requestTriggers(std::vector<TLXTrigger>);
    bool requestCounters(std::vector<std::string>);
    bool setEnabled(bool enable);

    std::optional<TLXRingBufferInfo> ringBufferInfoAtIndex(uint32_t index) const;
    void resetRawDataPostProcessor() {}
    // Moves whole records from `read`, which it advances, towards `write`, and gives their size in `written`.
    // False when there is nothing more to take.
    bool postProcessRawDataWithRingBufferIndex(uint32_t index, std::span<const uint8_t> ring, uint64_t& read,
                                               uint64_t write, std::span<uint8_t> output, uint64_t& written) const;

    // For tests: adds a record, which begins with its marker, to the ring.
    void addRecord(std::span<const uint64_t> wordsAfterMarker);

    std::string name;
    uint32_t ringBufferNum = 1;
    bool canBeEnabled = true;

    // What the client has asked for.
    NVXDictionary::Entries options;
    std::vector<TLXTrigger> triggers;
    std::vector<std::string> counters;
    bool enabled = false;

private:
    std::vector<uint8_t> _ring = std::vector<uint8_t>(8);  // one word is always free
};

class TLXCounterSourceGroup final : public NVXObject {
public:
    void setOptions(NVXDictionary::Entries newOptions) { options = std::move(newOptions); }
    bool startSampling();
    void stopSampling() { sampling = false; }
    uint64_t sampleMarker() const { return TLXCounterSource::kSampleMarker; }

    std::vector<Ref<TLXCounterSource>> sourceList;
    NVXDictionary features;
    NVXDictionary::Entries options;
    bool sampling = false;
};

// The machine's groups: at first one, with one firmware source. Tests may change them.
struct TLXFramework {
    TLXFramework();

    std::vector<Ref<TLXCounterSourceGroup>> groups;
    bool isOpen = false;
};

std::vector<Ref<TLXCounterSourceGroup>> TLXCopyAllCounterSourceGroup();
// Stops and disables everything.
void TLXReleaseAllCounterSourceGroup();

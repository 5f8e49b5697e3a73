/*
 * Replays stored counter samples in place of a running GPU. Records, each led by a marker, are
 * appended to a source's ring, and the post-processor copies them out, cutting the output at a
 * marker. A group samples only if one of its sources is enabled. Opening and releasing work on one
 * shared framework state.
 */
#include "runtime/raw_counters.h"

#include <algorithm>
#include <cstring>

#include "base/state.h"

namespace {

constexpr size_t kWord = sizeof(uint64_t);

bool isMarker(const uint8_t* word) { return std::memcmp(word, &TLXCounterSource::kSampleMarker, kWord) == 0; }

}  // namespace

bool TLXCounterSource::requestTriggers(std::vector<TLXTrigger> requested) {
    triggers = std::move(requested);
    return true;
}

bool TLXCounterSource::requestCounters(std::vector<std::string> requested) {
    counters = std::move(requested);
    return true;
}

bool TLXCounterSource::setEnabled(bool enable) {
    // The result tells whether the source is now as requested: disabling succeeds in any case,
    // enabling only if `canBeEnabled` is set.
    enabled = enable && canBeEnabled;
    return enabled == enable;
}

std::optional<TLXRingBufferInfo> TLXCounterSource::ringBufferInfoAtIndex(uint32_t index) const {
    if (index >= ringBufferNum) return std::nullopt;
    // The data size leaves out the free last word, so a new ring reports 0. The pointer holds only
    // until `addRecord` resizes the ring.
    return TLXRingBufferInfo{_ring.data(), _ring.size(), 0, _ring.size() - kWord};
}

bool TLXCounterSource::postProcessRawDataWithRingBufferIndex(uint32_t index, std::span<const uint8_t> ring,
                                                             uint64_t& read, uint64_t write, std::span<uint8_t> output,
                                                             uint64_t& written) const {
    written = 0;
    if (index >= ringBufferNum || read >= write || write > ring.size()) return false;
    // Starts with as many whole words as fit, then steps back to a marker. With three 24-byte
    // records and 60 bytes of output, 56 becomes 48, which is two records. Reaching `write` needs
    // no marker.
    written = std::min<uint64_t>(write - read, output.size() / kWord * kWord);
    while (written > 0 && read + written < write && !isMarker(&ring[read + written])) written -= kWord;
    std::copy_n(&ring[read], written, output.begin());
    read += written;
    return read < write;
}

void TLXCounterSource::addRecord(std::span<const uint64_t> wordsAfterMarker) {
    // The marker goes into the free last word, and the growth leaves a new free one. Two words
    // turn an 8-byte ring into 32 bytes.
    const size_t start = _ring.size() - kWord;
    _ring.resize(_ring.size() + kWord + wordsAfterMarker.size_bytes());
    std::memcpy(&_ring[start], &kSampleMarker, kWord);
    std::ranges::transform(std::as_bytes(wordsAfterMarker), &_ring[start + kWord], std::to_integer<uint8_t>);
}

bool TLXCounterSourceGroup::startSampling() {
    return sampling = std::ranges::any_of(sourceList, [](const auto& source) { return source->enabled; });
}

TLXFramework::TLXFramework() : groups{makeRef<TLXCounterSourceGroup>()} {
    groups[0]->sourceList.push_back(makeRef<TLXCounterSource>("Firmware"));
}

std::vector<Ref<TLXCounterSourceGroup>> TLXCopyAllCounterSourceGroup() {
    auto& framework = Platform::state<TLXFramework>();
    framework.isOpen = true;
    return framework.groups;
}

void TLXReleaseAllCounterSourceGroup() {
    auto& framework = Platform::state<TLXFramework>();
    for (const auto& group : framework.groups) {
        group->stopSampling();
        for (const auto& source : group->sourceList) source->setEnabled(false);
    }
    framework.isOpen = false;
}

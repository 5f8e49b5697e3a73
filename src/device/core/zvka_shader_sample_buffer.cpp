/*
 * Turns GPU counter samples into the legacy records that a profiler reads from its own buffer.
 * Mapping picks a counter source, sizes its ring after the buffer and starts sampling; unmapping
 * stops it and pulls the ring through scratch memory in chunks. A writer splits the chunks at
 * marker words, tracks which encoder is running and writes the converted samples. Encoder
 * identifiers come from the generation counter, which is how the writer tells known encoders from
 * others.
 */
#include "device/core/zvka_shader_sample_buffer.h"

#include <algorithm>

#include "base/settings.h"
#include "device/core/zvks_driver_connection.h"
#include "kernel/page.h"
#include "runtime/raw_counters.h"
#include "support/zvks_bits.h"
#include "support/zvks_bytes.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr size_t kWord = 8;
constexpr uint32_t kUnknownEncoder = 0xFFFFFFFF;
constexpr size_t kMaxRawRecordSize = 4608;
constexpr size_t kScratchSize = 256 * 1024;

// Each is followed by its payload.
struct RawSample {
    uint64_t timestamp;
    uint32_t value, unused12;
    uint64_t type;  // up to 5, the even ones begin an encoder and the odd ones end it
    uint32_t encoder, unused28;
};

struct LegacySample {
    static constexpr uint16_t kMagic = 0xFEED;
    static constexpr BitField<0, 2> kVersion{};
    static constexpr BitField<6, 8> kPayloadWords{};
    static constexpr BitField<14, 34> kFiller{};
    static constexpr BitField<48, 16> kTag{};

    uint64_t header, timestamp;
    uint32_t value, encoder;
    uint64_t reserved;
};
// As both headers take 32 bytes, a converted record is no longer than its raw one and fits a
// staging array of kMaxRawRecordSize.
static_assert(sizeof(RawSample) == 32 && sizeof(LegacySample) == 32);

// Gives the bytes written. The header's length wraps at 256 words, and the record with it.
size_t generateLegacyFormatSample(uint32_t encoder, std::span<const uint8_t> record, uint8_t* output) {
    if (record.size() < sizeof(RawSample) || record.size() > kMaxRawRecordSize) {
        reportFailure({kDeviceSourceFile, __LINE__, __func__}, "Error, insufficient sample buffer space!\n");
        return 0;
    }
    using Legacy = LegacySample;
    const auto raw = loadUnaligned<RawSample>(record.data());
    const std::span<const uint8_t> payload = record.subspan(sizeof raw);
    const uint64_t header = Legacy::kVersion(3) | Legacy::kPayloadWords(payload.size() / kWord) |
                            Legacy::kFiller.kMask | Legacy::kTag(Legacy::kMagic);
    storeUnaligned(output, Legacy{header, raw.timestamp, raw.value, encoder, 0});
    std::ranges::copy(payload, output + sizeof(Legacy));
    // A payload of 2400 bytes is 300 words, which the eight-bit field keeps as 44, so 32 + 352 =
    // 384 bytes count. The copy above still writes the whole payload, so the output needs room for
    // it.
    return sizeof(Legacy) + kWord * Legacy::kPayloadWords.get(header);
}

// Writes raw records, converted and named after their encoder, round and round the profiler's buffer.
class LegacySampleWriter {
public:
    LegacySampleWriter(std::span<uint8_t> buffer, uint32_t generation) : _buffer(buffer), _generation(generation) {}

    void addRecords(std::span<const uint8_t> words, uint64_t marker) {
        // The length must be a multiple of eight, or the last load would pass the end;
        // convertSamples rounds up for that.
        const auto nextMarker = [&](size_t offset) {
            while (offset < words.size() && loadUnaligned<uint64_t>(&words[offset]) != marker) offset += kWord;
            return offset;
        };
        for (size_t start = nextMarker(0), end; start < words.size(); start = end) {
            // The search starts one word on, past the record's own marker. The last record runs to
            // the end of the words.
            end = nextMarker(start + kWord);
            add(words.subspan(start, end - start));
        }
    }

    // When the ring had lost an encoder's beginning, its end still says whose the samples before it are.
    void nameOrphans() {
        if (_current != kUnknownEncoder || _lastEnded == kUnknownEncoder) return;
        // Samples vary in length, so the walk back goes word by word and knows a header by its
        // tag.
        for (size_t offset = _afterLastEnd + kWord; offset >= kWord;) {
            offset -= kWord;
            if (!rangeFits(offset, offsetof(LegacySample, reserved), _buffer.size())) continue;
            if (LegacySample::kTag.get(loadUnaligned<uint64_t>(&_buffer[offset])) != LegacySample::kMagic) continue;
            uint8_t* encoder = &_buffer[offset + offsetof(LegacySample, encoder)];
            if (loadUnaligned<uint32_t>(encoder) != kUnknownEncoder) return;
            storeUnaligned(encoder, _lastEnded);
        }
    }

private:
    void add(std::span<const uint8_t> record) {
        if (record.size() < sizeof(RawSample)) return;
        const auto raw = loadUnaligned<RawSample>(record.data());
        // With a generation of 9, type 3 from encoder 7 ends it and type 2 begins it; the same
        // from encoder 9 changes nothing.
        const bool isBoundary = raw.type <= 5 && raw.encoder < _generation;
        const bool isEnd = isBoundary && raw.type % 2 == 1;
        if (isBoundary) (isEnd ? _lastEnded : _current) = raw.encoder;

        // A record without payload moves the encoder state but writes no sample.
        if (record.size() > sizeof(RawSample)) {
            std::array<uint8_t, kMaxRawRecordSize> staging{};
            append({staging.data(), generateLegacyFormatSample(_current, record, staging.data())});
        }
        if (isEnd) _afterLastEnd = _position;
    }

    void append(std::span<const uint8_t> sample) {
        if (sample.size() > _buffer.size()) return;
        // In a buffer of 100 bytes at position 80, 20 bytes are left and 16 are usable: a 32-byte
        // sample puts 16 there and 16 at the start, and the position becomes 16.
        if (const size_t room = alignDown(_buffer.size() - _position, kWord); sample.size() > room) {
            std::ranges::copy(sample.first(room), _buffer.data() + _position);
            sample = sample.subspan(room);
            _position = 0;
        }
        std::ranges::copy(sample, _buffer.data() + _position);
        _position += sample.size();
    }

    const std::span<uint8_t> _buffer;
    const uint32_t _generation;
    uint32_t _current = kUnknownEncoder, _lastEnded = kUnknownEncoder;
    size_t _position = 0, _afterLastEnd = 0;
};

// A source with one ring buffer is required because convertSamples reads ring 0 alone.
TLXCounterSource* chooseSource(const TLXCounterSourceGroup& group) {
    if (group.sourceList.empty()) return nullptr;
    const bool isAlone = group.sourceList.size() == 1;
    TLXCounterSource* source = group.sourceList[isAlone ? 0 : 1].get();
    return source && source->name.starts_with(isAlone ? "Firmware" : "RDE") && source->ringBufferNum == 1 ? source
                                                                                                          : nullptr;
}

bool startSampling(TLXCounterSourceGroup& group, TLXCounterSource& source, uint32_t mappedSize) {
    const NVXValue& disableMCH = group.features.get("SupportOption_DisableMCH");
    group.setOptions({{"DisableOverlap", true},
                      {"DisableMCH", disableMCH.asBoolean().value_or(disableMCH.asInteger().value_or(0) != 0)}});
    if (!source.requestTriggers({{"KickBoundary"}, {"TimerFixed", {{"Period", 100}}}}) ||
        !source.requestCounters({"TLX_TIMESTAMP", "TLX_GPU_CYCLES", "TLX_SAMPLE_TYPE", "TLX_ENCODER_ID"})) {
        return false;
    }

    // The ring is as large as the buffer for a lone source and half as large again otherwise,
    // rounded up to pages, plus one page: 65536 bytes with several sources and 4096-byte pages ask
    // for 100 KB. The widening keeps the product from overflowing 32 bits.
    const uint64_t rawSize = uint64_t{mappedSize} * (group.sourceList.size() == 1 ? 4 : 6) / 4;
    const uint64_t ringSize = alignUp(rawSize, kHxPageSize) + kHxPageSize;
    source.setOptions({{"ShaderProfiler", true}, {"BufferSizeInKB", ringSize / 1024}});
    return source.setEnabled(true) && group.startSampling();
}

}  // namespace

bool ShaderSampleBuffer::map(void* buffer, uint64_t size) {
    _isEmptyMapping = !buffer && low32(size) == 0;
    if (_isEmptyMapping) return true;

    std::vector<Ref<TLXCounterSourceGroup>> groups = TLXCopyAllCounterSourceGroup();
    TLXCounterSource* source = groups.empty() ? nullptr : chooseSource(*groups[0]);
    if (!source || !startSampling(*groups[0], *source, low32(size))) {
        TLXReleaseAllCounterSourceGroup();
        return false;
    }
    // The buffer, groups and source are set once sampling runs, so a failed start leaves them as
    // they were. Just the low 32 bits of the size count.
    _buffer = {static_cast<uint8_t*>(buffer), buffer ? low32(size) : 0};
    _generation = 0;
    _groups = std::move(groups);
    _source = source;
    return true;
}

void ShaderSampleBuffer::unmap() {
    if (std::exchange(_isEmptyMapping, false)) return;

    // The marker and the samples come from the group and the source, so both are used before the
    // members are cleared.
    const uint64_t marker = _groups.empty() ? 0 : _groups[0]->sampleMarker();
    if (!_groups.empty()) _groups[0]->stopSampling();
    if (_source && _source->ringBufferNum == 1) {
        convertSamples(marker);
    } else {
        reportFailure({kDeviceSourceFile, __LINE__, "unmapShaderSampleBuffer"},
                      "Should not be here as SPI is not supported in current chip!\n");
    }

    _buffer = {};
    _groups.clear();
    _source = nullptr;
    TLXReleaseAllCounterSourceGroup();
}

void ShaderSampleBuffer::convertSamples(uint64_t marker) {
    const std::optional<TLXRingBufferInfo> ring = _source->ringBufferInfoAtIndex(0);
    if (!ring) return;

    // Reading starts one word past dataSize, going round: in a ring of 1024 bytes, 1000 gives 1008
    // and 1016 gives 0.
    uint64_t read = (ring->dataSize + kWord) % ring->size;
    _source->resetRawDataPostProcessor();
    std::vector<uint8_t> scratch(kScratchSize);
    // After identifiers 0, 1 and 2 were given out this yields 3, so the writer accepts just those
    // below it.
    LegacySampleWriter writer(_buffer, advanceGeneration());
    for (bool more = true; more;) {
        uint64_t written = 0;
        more = _source->postProcessRawDataWithRingBufferIndex(0, {ring->base, ring->size}, read, ring->dataSize,
                                                              scratch, written);
        if (written == 0) break;
        writer.addRecords({scratch.data(), alignUp(written, kWord)}, marker);
    }
    writer.nameOrphans();
}

uint32_t ShaderSampleBuffer::advanceGeneration() {
    uint32_t before = _generation.load();
    // 0xFFFFFFFF is passed over since it stands for an unknown encoder: after 0xFFFFFFFE comes 0.
    // A failed exchange reloads the value and tries again.
    while (!_generation.compare_exchange_weak(before, before + 1 == kUnknownEncoder ? 0 : before + 1)) {
    }
    return before;
}

}  // namespace ZVK

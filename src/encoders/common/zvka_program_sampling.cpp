#include "encoders/common/zvka_program_sampling.h"

#include <array>

#include "device/core/zvka_device.h"
#include "device/core/zvka_shader_sample_buffer.h"
#include "support/zvks_bits.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

constexpr uint32_t kLow24 = 0xFFFFFF;

// Little-endian, at any alignment.
struct ProgramInfoRecord {
    std::array<uint32_t, 2> words;
    uint64_t codeStart, codeEnd;
};
static_assert(sizeof(ProgramInfoRecord) == 24);

}  // namespace

uint32_t takeSamplingIdentifier(W9X::Device& device) { return device.shaderSampleBuffer().advanceGeneration(); }

void ProgramInfoRing::write(SampledProgram kind, uint32_t encoder, uint32_t invocation, bool isSampleBufferMapped,
                            uint64_t codeStart, uint64_t codeSize) {
    // A ring with no room takes no records.
    if (!_buffer.records || _buffer.capacity == 0) return;
    const uint32_t inFirst = isSampleBufferMapped ? invocation : encoder;
    const uint32_t inSecond = isSampleBufferMapped ? encoder : invocation;
    const ProgramInfoRecord record{
        {toUnderlying(kind) | (inFirst & kLow24) << 8, inSecond}, codeStart, codeStart + codeSize};
    storeUnaligned(static_cast<uint8_t*>(_buffer.records) + size_t{_next} * sizeof record, record);
    _next = static_cast<uint32_t>((_next + 1) % _buffer.capacity);
}

void ProgramAddressCapture::open(std::string_view label) {
    if (_depth++ == 0) {
        _current.clear();
        _label = label;
    }
}

void ProgramAddressCapture::close() {
    if (_depth == 0 || --_depth != 0) return;
    _table.perInvocationMappings.get().push_back(std::move(_current));
    _current = {};
    _label.clear();
}

void ProgramAddressCapture::addBinaries(const NVXBinariesByLabel& binaries) {
    for (const auto& [key, list] : binaries) {
        for (const _NVXPipelineStateBinary& binary : list) {
            if (_seen.insert(binary.uniqueIdentifier).second) _table.internalMappings[key].push_back(binary);
        }
    }
}

void ProgramAddressCapture::appendTrackedPrograms(W9X::Device& device, StateLoaderProgramsTracker& programs) {
    programs.appendProgramAddressTables(device, mappings(), _table.internalMappings.get(), _label);
}

}  // namespace ZVK

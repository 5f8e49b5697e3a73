#include "hardware/zvka_state_load_encoder.h"

#include <algorithm>

#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr size_t kUsualProgramBytes = 284;
constexpr size_t kMaxClosingBytes = 28;
constexpr uint8_t kAllPreambleRegisters = 0x80;

// By `ProgramVariantType`.
constexpr uint8_t kProgramTypes[] = {1, 2, 1, 2, 7, 3, 8, 3, 3, 4, 5, 2, 6, 1, 2, 3, 1, 1, 1, 2, 2};

void raiseCount(uint8_t& count, uint32_t endSlot) { count = std::max(count, static_cast<uint8_t>(endSlot)); }

}  // namespace

ProgramType programTypeOf(ProgramVariantType type) {
    const uint32_t index = toUnderlying(type);
    return index < std::size(kProgramTypes) ? ProgramType{kProgramTypes[index]} : ProgramType::Vertex;
}

ESLStateLoadEncoderGen1::ESLStateLoadEncoderGen1(ProgramVariantType type, LoadShaderEmitType form)
    : _type(type), _form(form) {
    _bytes.reserve(kUsualProgramBytes);
}

void ESLStateLoadEncoderGen1::appendBytes(const uint8_t* bytes, size_t count) {
    _bytes.resize(_bytes.size() + count);
    std::copy_n(bytes, count, _bytes.end() - static_cast<ptrdiff_t>(count));
}

uint32_t ESLStateLoadEncoderGen1::addImageStateDMA(uint32_t firstSlot, uint32_t count, uint64_t address) {
    using namespace ESLWord;
    const uint32_t words = divideRoundingUp(count, kMaxStatesPerDMA);
    for (uint32_t word = 0, done = 0; word < words; ++word, done += kMaxStatesPerDMA) {
        append(imageStateDMA(firstSlot + done, std::min(count - done, kMaxStatesPerDMA),
                             address + uint64_t{done} * kImageStateBytes));
    }
    raiseImageStateCount(firstSlot + count);
    return words;
}

void ESLStateLoadEncoderGen1::addSamplerStateDMA(uint32_t firstSlot, uint32_t count, uint64_t address) {
    append(ESLWord::samplerStateDMA(firstSlot, count, address));
    raiseCount(samplerStateCount, firstSlot + count);
}

uint32_t ESLStateLoadEncoderGen1::addUniformDMA(uint32_t firstRegister, uint32_t wordCount, uint64_t address) {
    using namespace ESLWord;
    const uint32_t words = divideRoundingUp(wordCount, kMaxWordsPerUniformDMA);
    for (uint32_t word = 0, done = 0; word < words; ++word, done += kMaxWordsPerUniformDMA) {
        append(uniformDMA(firstRegister + done, std::min(wordCount - done, kMaxWordsPerUniformDMA),
                          address + uint64_t{done} * sizeof(uint32_t)));
    }
    return words;
}

void ESLStateLoadEncoderGen1::addEmulatedIndirectUniformDMA(uint32_t firstRegister, uint32_t count,
                                                            uint32_t baseRegister, uint32_t byteOffset) {
    for (uint32_t i = 0; i < count; ++i) {
        append(ESLWord::emulatedUniformLoad(firstRegister + i, baseRegister, byteOffset / 4 + i));
    }
    append(ESLWord::kWaitForLoads);
}

void ESLStateLoadEncoderGen1::raiseImageStateCount(uint32_t endSlot) { raiseCount(imageStateCount, endSlot); }

void ESLStateLoadEncoderGen1::addLinkPlaceholder(uint32_t firstSlot) {
    using ESLWord::kFiller;
    constantSamplerBound = static_cast<uint8_t>(firstSlot);
    _linkPlaceholderOffset = static_cast<uint16_t>(size());
    _hasLinkPlaceholder = true;
    append(std::array{kFiller, kFiller, kFiller, kFiller});
}

void ESLStateLoadEncoderGen1::patchLdshdr(uint32_t temporaries, uint64_t entryAddress, uint64_t codeSize,
                                          uint32_t spillBytes, bool needsAllPreambleRegisters) {
    ldShdr = {};
    ldShdr.halfwords[LdShdr::kCode] = 0x0D;
    ldShdr.halfwords[LdShdr::kRegisters] = 0x8D;
    ldShdr.setCodeSize(codeSize);
    ldShdr.setEntry(entryAddress);
    ldShdr.setGranules(LdShdr::granulesFor(temporaries));
    ldShdr.setSpill(spillBytes);
    if (needsAllPreambleRegisters) preambleRegisterNeed = std::max(preambleRegisterNeed, kAllPreambleRegisters);
}

// The vertex stage cannot start a shader with a single granule.
void ESLStateLoadEncoderGen1::applyMinimumGranules(LdShdr& instruction) const {
    if (programTypeOf(_type) == ProgramType::Vertex && instruction.granules() == 1) instruction.setGranules(2);
}

void ESLStateLoadEncoderGen1::patchLdshdrTempSpillSize(uint32_t temporaries, uint32_t spillBytes) {
    LdShdr patched = ldShdr;
    patched.setGranules(LdShdr::granulesFor(temporaries));
    patched.setSpill(spillBytes);
    applyMinimumGranules(patched);
    if (patched == ldShdr) return;
    ldShdr = patched;
    rewriteLdShdr();
}

void ESLStateLoadEncoderGen1::moveToCode(const BufferView& code, uint32_t entryOffset) {
    ldShdr.setEntry(code.gpuAddress + entryOffset);
    rewriteLdShdr();
    if (!codeRange) return;
    codeRange.code.gpuAddress = code.gpuAddress + codeRange.start;
    codeRange.code.cpuAddress = code.cpuAddress + codeRange.start;
    if (_isFinished && isClosable()) storeUnaligned(&_bytes[_jumpOffset], ESLWord::jump(codeRange.code.gpuAddress));
}

std::span<const uint8_t> ESLStateLoadEncoderGen1::ldShdrBytes() const {
    switch (_form) {
        case LoadShaderEmitType::Full: return bytesOf(ldShdr);
        case LoadShaderEmitType::Short: return bytesOf(ldShdr).subspan(sizeof(SpecLM));
        default: return {};
    }
}

void ESLStateLoadEncoderGen1::rewriteLdShdr() {
    if (_isFinished && isClosable()) std::ranges::copy(ldShdrBytes(), _bytes.begin() + _ldShdrOffset);
}

void ESLStateLoadEncoderGen1::finish() {
    _isFinished = true;
    _rewritesLdShdr = _form == LoadShaderEmitType::Full && isClosable();
    if (!isClosable()) return;
    applyMinimumGranules(ldShdr);
    _bytes.reserve(_bytes.size() + kMaxClosingBytes);

    _ldShdrOffset = static_cast<uint16_t>(size());
    appendBytes(ldShdrBytes().data(), ldShdrBytes().size());

    const bool isFragment = _type == ProgramVariantType::Fragment;
    if (isFragment) _trailerOffset = static_cast<uint16_t>(size());
    if (isFragment || trailerValue) append(ESLWord::trailer(trailerValue));

    if (codeRange) {
        append(ESLWord::kWait);
        _jumpOffset = static_cast<uint16_t>(size());
        append(ESLWord::jump(codeRange.code.gpuAddress));
    } else {
        append(ESLWord::kEnd);
    }
    _bytes.resize(alignUp(_bytes.size(), 8));
}

}  // namespace ZVK

// State-load programs as the shader core would run them: the words that load uniform registers, image states and
// sampler states from memory, the immediate loads, and the instruction that starts the shader. Written from the
// instruction formats alone.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "testing/stream_walker.h"

namespace Testing {
namespace {

using Platform::format;

constexpr size_t kMostBytes = 4096;  // no program of the driver comes near this
constexpr size_t kImageStateBytes = 24, kSamplerStateBytes = 8;

// 16-bit words.
constexpr uint16_t kEnd = 0x0088, kBeforeJump = 0x0038, kAfterLoads = 0x0138, kFiller = 0x0008, kJump = 0xC080;
// Low bytes of the longer instructions.
constexpr uint8_t kStartShader = 0x4D, kStartShaderShort = 0x0D, kTrailer = 0x58, kUniformLoad = 0x1D,
                  kImmediateLoad = 0x5D, kImageStates = 0xDD, kSamplerStates = 0x9D, kHeapImageStates = 0xED,
                  kTableBase = 0x62, kTextureIDConversion = 0x0E;
constexpr uint32_t kEmulatedLoad = 0x105;
constexpr uint8_t kHighRegisterBit = 0x20;  // in the opcode byte: bit 7 of the register

constexpr uint64_t bits(uint64_t word, unsigned first, unsigned count) {
    return word >> first & ((uint64_t{1} << count) - 1);
}

// The address layout of every word that loads from memory: bits 2 to 39 of the address in bits 26 to 63.
constexpr uint64_t sourceOf(uint64_t word) { return bits(word, 26, 38) << 2; }

uint32_t registerOf(uint64_t word) { return uint32_t(bits(word, 9, 7) | (word & kHighRegisterBit) << 2); }

// A count field that writes its largest value as 0.
uint32_t countOf(uint64_t word, unsigned first, unsigned width) {
    const uint32_t count = uint32_t(bits(word, first, width));
    return count ? count : 1u << width;
}

class ProgramReader {
public:
    ProgramReader(const CommandMemory& memory, uint64_t address) : _memory(memory) { _program.address = address; }

    StateLoadProgram read() {
        if (!_memory.require(_program.address, 8, "a state-load program")) return std::move(_program);
        for (uint64_t offset = 0; offset < kMostBytes;) {
            const std::optional<size_t> size = step(_program.address + offset);
            if (!size) return std::move(_program);
            if (*size == 0) {
                _program.isDecoded = true;
                return std::move(_program);
            }
            offset += *size;
        }
        _memory.complain(format("the state-load program at 0x%" PRIx64 " does not end", _program.address));
        return std::move(_program);
    }

private:
    template <class T>
    std::optional<T> at(uint64_t address) const {
        const uint64_t aligned = address & ~uint64_t{3};
        const std::vector<uint32_t> words = _memory.peek(aligned, (address - aligned + sizeof(T) + 3) / 4);
        if (words.empty()) {
            _memory.complain(format("the state-load program at 0x%" PRIx64 " runs past its memory", _program.address));
            return std::nullopt;
        }
        T value;
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(words.data()) + (address - aligned), sizeof value);
        return value;
    }

    // The size of the instruction at the address; 0 at the end, nothing when the program cannot be read on.
    std::optional<size_t> step(uint64_t address) {
        const std::optional<uint16_t> half = at<uint16_t>(address);
        if (!half) return std::nullopt;
        if (*half == kEnd) return 0;
        if (*half == kBeforeJump) {
            const std::optional<uint16_t> next = at<uint16_t>(address + 2);
            if (!next) return std::nullopt;
            return *next == kJump ? 0 : 2;  // the jump goes on into the shader's own constant code
        }
        if (*half == kAfterLoads || *half == kFiller) return 2;
        const uint8_t opcode = uint8_t(*half);
        if (opcode == kTrailer) return 4;
        if (opcode == kStartShader || opcode == kStartShaderShort) return startShader(address, opcode == kStartShader);

        const std::optional<uint64_t> word = at<uint64_t>(address);
        if (!word) return std::nullopt;
        if (!load(*word)) return std::nullopt;
        return 8;
    }

    std::optional<size_t> startShader(uint64_t address, bool isFull) {
        const uint64_t fields = isFull ? address + 4 : address;  // the short form leaves out the first two fields
        const std::optional<uint16_t> low = at<uint16_t>(fields + 2), high = at<uint16_t>(fields + 4);
        if (!low || !high) return std::nullopt;
        _program.shaderAddress = uint64_t{*high} << 16 | (*low & ~uint64_t{0x3F});
        return isFull ? 14 : 10;
    }

    // False for a word that the decoder does not know: the program is then not read on, but is no fault.
    bool load(uint64_t word) {
        const uint8_t opcode = uint8_t(word);
        switch (opcode & ~kHighRegisterBit) {
            case kUniformLoad: uniforms(word); return true;
            case kImmediateLoad: _program.uniforms[registerOf(word)] = uint32_t(bits(word, 24, 32)); return true;
            default: break;
        }
        switch (opcode) {
            case kImageStates: imageStates(word); return true;
            case kSamplerStates: samplerStates(word); return true;
            // These read from addresses that registers hold: there is nothing to check.
            case kHeapImageStates:
            case kTableBase:
            case kTextureIDConversion: return true;
            default: return bits(word, 0, 11) == kEmulatedLoad;
        }
    }

    void samplerStates(uint64_t word) {
        const uint64_t source = sourceOf(word);
        _memory.require(source, kSamplerStateBytes * countOf(word, 20, 6),
                        "the sampler states of a state-load program");
        _program.samplerSources.push_back(source);
    }

    // A run of uniform words. Two of them that fill a register pair and name GPU memory above 4 GiB are an address,
    // which must be listed or resident like any other that the command reaches. Below 4 GiB, where code and the
    // driver's small pools lie, a 32-bit constant followed by a zero word would look like an address too, so those
    // pairs are left alone; so is a value that names no memory.
    void uniforms(uint64_t word) {
        const uint64_t source = sourceOf(word);
        const uint32_t first = registerOf(word), count = countOf(word, 21, 5);
        if (!_memory.require(source, 4 * count, "the uniform words of a state-load program")) return;
        const std::vector<uint32_t> words = _memory.peek(source, count);
        for (uint32_t i = 0; i < count; ++i) _program.uniforms[first + i] = words[i];
        for (uint32_t i = first % 2; i + 1 < count; i += 2) {
            const uint64_t value = uint64_t{words[i + 1]} << 32 | words[i];
            if (value >> 32 == 0 || !_memory.namesMemory(value)) continue;
            const std::string what =
                format("register %u of the program at 0x%" PRIx64 ", an address,", first + i, _program.address);
            _memory.require(value, 1, what.c_str());
        }
    }

    void imageStates(uint64_t word) {
        const uint64_t source = sourceOf(word);
        const uint32_t count = countOf(word, 20, 6);
        if (!_memory.require(source, kImageStateBytes * count, "the image states of a state-load program")) return;
        const std::vector<uint32_t> words = _memory.peek(source, kImageStateBytes / 4 * count);
        for (uint32_t i = 0; i < count; ++i) {
            std::array<uint64_t, 3> state;
            std::memcpy(state.data(), &words[6 * i], sizeof state);
            _program.imageStates.push_back(state);
        }
    }

    const CommandMemory& _memory;
    StateLoadProgram _program;
};

}  // namespace

StateLoadProgram decodeStateLoadProgram(const CommandMemory& memory, uint64_t address) {
    return ProgramReader(memory, address).read();
}

}  // namespace Testing

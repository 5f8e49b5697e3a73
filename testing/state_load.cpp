// State-load programs as the shader core would run them: the words that load uniform registers, image states and
// sampler states from memory, the immediate loads, the words that load through registers, and the instruction that
// starts the shader. Written from the instruction formats alone. A word that is none of these is a fault: the decoder
// would otherwise accept loads that it never read.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "testing/stream_walker.h"

namespace Testing {
namespace {

using Platform::format;

constexpr size_t kMostBytes = 4096;  // no program of the driver comes near this, nor a chain of them
constexpr size_t kImageStateBytes = 24, kSamplerStateBytes = 8;

// 16-bit words.
constexpr uint16_t kEnd = 0x0088, kWait = 0x0038, kWaitForLoads = 0x0138, kFiller = 0x0008, kJump = 0xC080;
constexpr uint16_t kRecordFiller = 0x0018;  // what fills an indirect command's program record around its program
// Low bytes of the longer instructions.
constexpr uint8_t kLocalMemory = 0x4D, kStartShader = 0x0D, kTrailer = 0x58, kUniformLoad = 0x1D, kImmediateLoad = 0x5D,
                  kImageStates = 0xDD, kSamplerStates = 0x9D, kRegisterImageStates = 0xED, kTableStates = 0xAD,
                  kOffsetLoad = 0x2D, kOffsetLoadHigh = 0x6D, kPairMove = 0xC5, kArithmetic = 0x0E,
                  kAlignedPairOffset = 0xAE, kPairToTemporary = 0x7E, kInheritedPipelineEnd = 0x72;
constexpr uint8_t kHighRegisterBit = 0x20;  // in the opcode byte: bit 7 of the register
// Low 10 or 11 bits.
constexpr uint32_t kMoveToTemporary = 0x162, kRegisterLoad = 0x105;
// An inherited-state program ends in one of these, unless a jump into the program of its pipeline follows.
constexpr uint64_t kInheritedEnd = 0x140400A40A42297E;
constexpr std::array<uint8_t, 6> kInheritedPipelineTail{0x72, 0x29, 0x20, 0x00, 0x04, 0x14};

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
    ProgramReader(const CommandMemory& memory, uint64_t address, LoadedImageStates states)
        : _memory(memory), _at(address), _states(states) {
        _program.address = address;
    }

    StateLoadProgram read() {
        if (!_memory.require(_at, 8, "a state-load program")) return std::move(_program);
        for (size_t read = 0; read < kMostBytes;) {
            const uint64_t address = _at;
            const std::optional<Step> step = stepAt(address);
            if (!step) return std::move(_program);
            if (step->isEnd) {
                _program.isDecoded = true;
                return std::move(_program);
            }
            read += step->size;
            _at = step->next ? *step->next : address + step->size;
        }
        _memory.complain(format("the state-load program at 0x%" PRIx64 " does not end", _program.address));
        return std::move(_program);
    }

private:
    struct Step {
        size_t size = 0;
        bool isEnd = false;
        std::optional<uint64_t> next;  // where a jump goes on
    };

    template <class T>
    std::optional<T> at(uint64_t address) const {
        static_assert(sizeof(T) <= 8);
        const uint64_t aligned = address & ~uint64_t{3};
        std::array<uint32_t, 3> words{};
        if (!_memory.peek(aligned, std::span(words).first((address - aligned + sizeof(T) + 3) / 4))) {
            _memory.complain(format("the state-load program at 0x%" PRIx64 " runs past its memory", _program.address));
            return std::nullopt;
        }
        T value;
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(words.data()) + (address - aligned), sizeof value);
        return value;
    }

    // Nothing when the program cannot be read on.
    std::optional<Step> stepAt(uint64_t address) {
        _previousTemporary = std::exchange(_lastTemporary, std::nullopt);
        const std::optional<uint16_t> half = at<uint16_t>(address);
        if (!half) return std::nullopt;
        if (*half == kEnd) return Step{.isEnd = true};
        if (*half == kWait) {
            const std::optional<uint16_t> next = at<uint16_t>(address + 2);
            if (!next) return std::nullopt;
            return Step{.size = 2, .isEnd = *next == kJump};  // that jump goes on into the shader's own constant code
        }
        if (*half == kWaitForLoads || *half == kFiller || *half == kRecordFiller) return Step{.size = 2};
        if (*half == kJump) return jump(address);
        const uint8_t opcode = uint8_t(*half);
        if (opcode == kTrailer) return Step{.size = 4};
        if (opcode == kStartShader) return startShader(address);
        if (opcode == kLocalMemory) return Step{.size = 4};  // the first word of the full LdShdr, or on its own
        if (opcode == kInheritedPipelineEnd) {
            const std::optional<bool> isTail = isInheritedPipelineTail(address);
            if (!isTail) return std::nullopt;
            if (*isTail) return inheritedEnd(address, kInheritedPipelineTail.size());
        }

        const std::optional<uint64_t> word = at<uint64_t>(address);
        if (!word) return std::nullopt;
        if (*word == kInheritedEnd) return inheritedEnd(address, sizeof kInheritedEnd);
        if (opcode == kPairToTemporary && bits(*word, 32, 10) == 0x080) return Step{.size = 6};
        if (!load(*word)) {
            _memory.complain(format("the state-load program at 0x%" PRIx64 " holds the unknown word 0x%016" PRIx64
                                    " at offset %" PRIu64,
                                    _program.address, *word, address - _program.address));
            return std::nullopt;
        }
        return Step{.size = 8};
    }

    // The end of an inherited-state program, unless a jump into the pipeline's program follows it.
    std::optional<Step> inheritedEnd(uint64_t address, size_t size) const {
        const std::optional<uint16_t> next = at<uint16_t>(address + size);
        if (!next) return std::nullopt;
        return Step{.size = size, .isEnd = *next != kJump};
    }

    // Into the next program of a chain: an inherited-state program goes on into the program of its pipeline.
    std::optional<Step> jump(uint64_t address) {
        const std::optional<uint16_t> low = at<uint16_t>(address + 2), high = at<uint16_t>(address + 4);
        if (!low || !high) return std::nullopt;
        const uint64_t target = uint64_t{*high} << 16 | (*low & ~1u);
        if (!_jumpedTo.insert(target).second) {
            _memory.complain(format("the state-load program at 0x%" PRIx64 " jumps in a loop", _program.address));
            return std::nullopt;
        }
        if (!_memory.require(target, 8, "the state-load program that a state-load program jumps to"))
            return std::nullopt;
        _hasJumped = true;
        return Step{.size = 6, .next = target};
    }

    // Nothing when the bytes cannot be read.
    std::optional<bool> isInheritedPipelineTail(uint64_t address) const {
        std::array<uint8_t, kInheritedPipelineTail.size()> bytes;
        for (size_t i = 0; i < bytes.size(); i += 2) {
            const std::optional<uint16_t> half = at<uint16_t>(address + i);
            if (!half) return std::nullopt;
            std::memcpy(&bytes[i], &*half, 2);
        }
        return bytes == kInheritedPipelineTail;
    }

    // The load-shader instruction in its short form, which the full form begins with its local-memory word.
    std::optional<Step> startShader(uint64_t address) {
        const std::optional<uint16_t> low = at<uint16_t>(address + 2), high = at<uint16_t>(address + 4);
        if (!low || !high) return std::nullopt;
        _program.shaderAddress = uint64_t{*high} << 16 | (*low & ~uint64_t{0x3F});
        // The instruction holds only the low 32 bits of the entry: code lies where those reach.
        _memory.require(*_program.shaderAddress, 4, "the shader that a state-load program starts");
        return Step{.size = 10};
    }

    // False for a word that the decoder does not know.
    bool load(uint64_t word) {
        if (bits(word, 0, 10) == kMoveToTemporary) {
            moveToTemporary(word);
            return true;
        }
        const uint8_t opcode = uint8_t(word);
        switch (opcode & ~kHighRegisterBit) {
            case kUniformLoad: uniforms(word); return true;
            case kImmediateLoad: _program.uniforms[registerOf(word)] = uint32_t(bits(word, 24, 32)); return true;
            default: break;
        }
        switch (opcode) {
            case kImageStates: imageStates(word); return true;
            case kSamplerStates: samplerStates(word); return true;
            // These load through addresses that registers hold, or move values between registers: there is no memory
            // to check.
            case kRegisterImageStates:
            case kTableStates:
            case kOffsetLoad:
            case kOffsetLoadHigh:
            case kPairMove:
            case kArithmetic:
            case kAlignedPairOffset: return true;
            default: return bits(word, 0, 11) == kRegisterLoad;
        }
    }

    // Two moves into the temporaries T and T + 1, T even, are a load record: the 64-bit address of an argument table or
    // of what an indirect command's shader reads. When it is not 0 it must be listed or resident. Only the first
    // program of a chain loads records: the program that it jumps to reads them, and may use the same temporaries for
    // addresses of its own.
    void moveToTemporary(uint64_t word) {
        const uint32_t temporary = uint32_t(bits(word, 10, 5) | bits(word, 60, 2) << 5);
        const uint32_t value = uint32_t(bits(word, 16, 32));
        _program.temporaries[temporary] = value;
        if (_previousTemporary && temporary == *_previousTemporary + 1 && *_previousTemporary % 2 == 0) {
            const uint64_t address = uint64_t{value} << 32 | _program.temporaries[*_previousTemporary];
            if (address != 0) {
                _memory.require(address, 1, [&] {
                    return format("temporary %u of the program at 0x%" PRIx64 ", an address,", *_previousTemporary,
                                  _program.address);
                });
            }
            if (!_hasJumped) _program.loadRecords[*_previousTemporary] = address;
        }
        _lastTemporary = temporary;
    }

    void samplerStates(uint64_t word) {
        const uint64_t source = sourceOf(word);
        _memory.require(source, kSamplerStateBytes * countOf(word, 20, 6),
                        "the sampler states of a state-load program");
        _program.samplerSources.push_back(source);
    }

    // A run of uniform words. Two neighbours that name GPU memory above 4 GiB are an address, which must be listed or
    // resident like any other that the command reaches. They need not begin on an even register: the driver's own
    // arguments place the tile spill area's address at an odd one. Below 4 GiB, where code and the driver's small
    // pools lie, a 32-bit constant followed by a zero word would look like an address too, so those pairs are left
    // alone; so is a value that names no memory, and 0, the address that an unbound buffer slot holds.
    void uniforms(uint64_t word) {
        const uint64_t source = sourceOf(word);
        const uint32_t first = registerOf(word), count = countOf(word, 21, 5);
        if (!_memory.require(source, 4 * count, "the uniform words of a state-load program")) return;
        const std::vector<uint32_t> words = _memory.peek(source, count);
        for (uint32_t i = 0; i < count; ++i) _program.uniforms[first + i] = words[i];
        for (uint32_t i = 0; i + 1 < count; ++i) {
            const uint64_t value = uint64_t{words[i + 1]} << 32 | words[i];
            if (value >> 32 == 0 || !_memory.namesMemory(value)) continue;
            _memory.require(value, 1, [&] {
                return format("register %u of the program at 0x%" PRIx64 ", an address,", first + i, _program.address);
            });
            ++i;  // its high word begins no other address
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
            requireImageMemory(state);
        }
    }

    // A background program loads an attachment, which may be memoryless, and a state that names nothing loads nothing.
    void requireImageMemory(const std::array<uint64_t, 3>& state) const {
        const uint64_t address = imageStateAddress(state);
        switch (_states) {
            case LoadedImageStates::Textures:
                requireTexture(state);
                requireCompanion(state, "the companion of a texture that a state-load program reads or writes");
                break;
            case LoadedImageStates::Attachments:
                if (address != 0 && address != kMemorylessAddress) {
                    _memory.require(address, 1, "an attachment that a tile loads");
                    requireCompanion(state, "the companion of an attachment that a tile loads");
                }
                break;
            case LoadedImageStates::ColourTargets: break;
        }
    }

    void requireCompanion(const std::array<uint64_t, 3>& state, const char* what) const {
        if (const uint64_t companion = companionAddress(state)) _memory.require(companion, 1, what);
    }

    // A shader reads a texture through its image state, and writes one through its pixel back-end words, which a
    // program loads in the same way. Nothing in the three words tells the two forms apart, so the form whose address
    // lies in GPU memory is the one that the shader uses; where both do, reaching either is enough. Words that are all
    // zero describe no texture: driver programs load them for slots that their kind of work leaves unused.
    void requireTexture(const std::array<uint64_t, 3>& state) const {
        constexpr const char* kWhat = "a texture that a state-load program reads or writes";
        if (state == std::array<uint64_t, 3>{}) return;
        const uint64_t read = imageStateAddress(state), written = pixelBackEndAddress(state);
        const bool readNamesMemory = _memory.namesMemory(read), writtenNamesMemory = _memory.namesMemory(written);
        if (readNamesMemory && writtenNamesMemory) {
            if (!_memory.isResident(read, 1) && !_memory.isResident(written, 1)) _memory.require(read, 1, kWhat);
        } else {
            _memory.require(writtenNamesMemory ? written : read, 1, kWhat);
        }
    }

    const CommandMemory& _memory;
    uint64_t _at;
    const LoadedImageStates _states;
    StateLoadProgram _program;
    std::optional<uint32_t> _lastTemporary, _previousTemporary;  // moved into by this word and by the one before
    std::unordered_set<uint64_t> _jumpedTo;
    bool _hasJumped = false;
};

}  // namespace

uint64_t imageStateAddress(const std::array<uint64_t, 3>& state) { return bits(state[1], 2, 36) << 4; }

uint64_t pixelBackEndAddress(const std::array<uint64_t, 3>& words) { return bits(words[1], 0, 36) << 4; }

uint64_t companionAddress(const std::array<uint64_t, 3>& words) {
    constexpr uint64_t kLinearArrayKind = 3;
    const bool isExtended = bits(words[1], 63, 1) != 0;
    const bool isLinearArray = bits(words[0], 0, 4) == kLinearArrayKind && bits(words[0], 4, 2) == 0;
    return isExtended && !isLinearArray ? bits(words[2], 0, 36) << 4 : 0;
}

StateLoadProgram decodeStateLoadProgram(const CommandMemory& memory, uint64_t address, LoadedImageStates states) {
    return ProgramReader(memory, address, states).read();
}

}  // namespace Testing

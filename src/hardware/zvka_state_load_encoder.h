// The program that loads a shader's image states, sampler states and uniforms, and then starts it.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "hardware/zvka_gather_code.h"
#include "hardware/zvka_state_load_words.h"
#include "support/zvks_buffer_view.h"

namespace ZVK {

// Tools see these numbers.
enum class ProgramVariantType : uint32_t {
    Vertex = 0,
    Fragment = 1,
    TileDispatchVertex = 2,
    Tile = 3,  // a tile dispatch's program, which loads as a fragment program
    Object = 4,
    Mesh = 6,
    Compute = 8,
    BackgroundObject = 9,
    EndOfTile = 10,
    SoftwareEndOfTile = 11,
    BlitVertex = 13,
    BlitFragment = 14,
    BlitCompute = 15,
    FastClearVertex = 16,
    ClearVisibility = 17,
    PassthroughVertex = 18,
    DummyFeedback = 19,
    DeferredAttributes = 20,  // loads only: its program is never closed
};

enum class ProgramType : uint32_t {
    Driver = 0,
    Vertex = 1,
    Fragment = 2,  // tile programs too
    Compute = 3,
    BackgroundObject = 4,
    EndOfTile = 5,
    Object = 7,
    Mesh = 8,
};

ProgramType programTypeOf(ProgramVariantType);

constexpr bool isComputeLike(ProgramType type) {
    return type == ProgramType::Compute || type == ProgramType::Object || type == ProgramType::Mesh;
}

enum class LoadShaderEmitType : uint32_t { Full, Short, None };

// Which parts of a program take an address at emission. They lie in the order prefix, relocatable words, table words,
// double-table words; of the rest only the immediates change. Sources are `DriverArgumentOffset` codes.
struct StateLoadPatches {
    struct Site {
        uint32_t source, offset;  // of a pair of words that receives the address
    };
    struct DoubleTableWord {
        uint32_t source, element;  // the source holds the CPU address of an array of GPU addresses
    };

    uint32_t prefixBytes = 0;
    std::vector<Site> heapBases, argumentTableBases;  // in the prefix
    uint32_t relocatableWords = 0;
    std::vector<uint32_t> tableWords;
    std::vector<DoubleTableWord> doubleTableWords;
    std::vector<Site> immediates;  // from the end of the double-table words
};

// The addresses of one draw or dispatch.
struct StateLoadAddresses {
    uint64_t argumentBlock = 0;
    GatherSource argumentTable;  // for sources outside the driver segment
    GatherSource driverTable;
};

// What the pass state changes in the LdShdr of an emitted program.
struct LdShdrTransformNone {
    void operator()(LdShdr&) const {}
};

struct LdShdrTransformFragment {
    void operator()(LdShdr&) const;

    uint32_t localMemoryWord;
    uint32_t temporaryRegisterCount;
};

struct LdShdrTransformCompute {
    void operator()(LdShdr& instruction) const { instruction.setLocalMemory(applied(instruction.localMemory())); }
    // It changes nothing but the local memory word.
    SpecLM applied(SpecLM) const;
    // As bytes, which the compiler compares a word pair at a time; the fields leave no padding.
    bool operator==(const LdShdrTransformCompute& other) const { return std::memcmp(this, &other, sizeof other) == 0; }

    uint32_t imageBlockWordsPerSample, sampleCount, imageBlockWidth, imageBlockHeight;
    uint32_t threadgroupBytes;
};
static_assert(std::has_unique_object_representations_v<LdShdrTransformCompute>);

// The compute transform through the word it gave last, when the word it is given and the transform are the same
// again, as they mostly are from one dispatch to the next. Its owner keeps `Last`, which never goes stale.
struct RememberedComputeTransform {
    struct Last {
        bool isSet = false;
        LdShdrTransformCompute transform{};
        uint32_t before = 0, after = 0;  // local memory words
    };

    void operator()(LdShdr& instruction) const {
        const SpecLM before = instruction.localMemory();
        if (!last.isSet || last.before != before.word || !(last.transform == transform))
            last = {
                .isSet = true, .transform = transform, .before = before.word, .after = transform.applied(before).word};
        instruction.setLocalMemory({last.after});
    }

    const LdShdrTransformCompute& transform;
    Last& last;
};

// Builds one state-load program. Its owner appends loads, fills in the LdShdr and calls `finish`; from then on any
// number of threads may emit it.
class ESLStateLoadEncoderGen1 {
public:
    // Code that computes constants ahead of the threads. The program ends with a jump to it.
    struct CodeRange {
        static constexpr uint64_t kNone = 0xFFFFFFFF;

        explicit operator bool() const { return code.gpuAddress != kNone; }

        uint8_t temporaryRegisterCount = 0;
        uint32_t start = 0;  // in the variant's code
        BufferView code{.gpuAddress = kNone};
    };

    explicit ESLStateLoadEncoderGen1(ProgramVariantType, LoadShaderEmitType = LoadShaderEmitType::Full);

    // Building. The functions that may append several words say how many.
    template <class Word>
    void append(const Word& word) {
        const auto bytes = bytesOf(word);
        appendBytes(bytes.data(), bytes.size());
    }
    uint32_t addImageStateDMA(uint32_t firstSlot, uint32_t count, uint64_t address);
    void addSamplerStateDMA(uint32_t firstSlot, uint32_t count, uint64_t address);
    uint32_t addUniformDMA(uint32_t firstRegister, uint32_t wordCount, uint64_t address);
    void addEmulatedIndirectUniformDMA(uint32_t firstRegister, uint32_t count, uint32_t baseRegister,
                                       uint32_t byteOffset);
    void raiseImageStateCount(uint32_t endSlot);
    // Leaves room for the load of the samplers of libraries that are linked later, from `firstSlot` on.
    void addLinkPlaceholder(uint32_t firstSlot);

    void patchLdshdr(uint32_t temporaries, uint64_t entryAddress, uint64_t codeSize, uint32_t spillBytes,
                     bool needsAllPreambleRegisters);
    void finish();

    // These two also rewrite a finished program. The first stores nothing unless the instruction changes.
    void patchLdshdrTempSpillSize(uint32_t temporaries, uint32_t spillBytes);
    void moveToCode(const BufferView& code, uint32_t entryOffset);

    // Writes `size()` bytes, rounded up to 8, and gives their end.
    template <class Transform = LdShdrTransformNone>
    uint8_t* emitUscStateLoad(uint8_t* destination, const StateLoadPatches& patches,
                              const StateLoadAddresses& addresses, const Transform& transform = {}) const {
        uint8_t* end = copyAndRelocate(destination, patches, addresses);
        // Untransformed, the copy already holds `ldShdr`: `finish` and each later change write it into the program.
        if constexpr (!std::is_same_v<Transform, LdShdrTransformNone>) {
            if (_rewritesLdShdr) {
                LdShdr instruction = ldShdr;
                transform(instruction);
                storeUnaligned(destination + _ldShdrOffset, instruction);
            }
        }
        return end;
    }
    // Turns the link placeholder of an emitted program, if it has one, into the load of `count` samplers.
    void fillLinkPlaceholder(uint8_t* emitted, uint32_t count, uint64_t address) const;

    ProgramVariantType type() const { return _type; }
    LoadShaderEmitType form() const { return _form; }
    bool isFinished() const { return _isFinished; }
    std::span<const uint8_t> bytes() const { return _bytes; }
    uint32_t size() const { return static_cast<uint32_t>(_bytes.size()); }
    uint16_t ldShdrOffset() const { return _ldShdrOffset; }
    uint16_t trailerOffset() const { return _trailerOffset; }  // fragment programs only
    bool hasLinkPlaceholder() const { return _hasLinkPlaceholder; }

    // What the program needs of the shader core. The state counts are one more than the highest slot loaded.
    uint8_t imageStateCount = 0;
    uint8_t samplerStateCount = 0;
    uint8_t constantSamplerBound = 0;  // the first sampler slot that is left to linked libraries
    uint8_t preambleRegisterNeed = 0;
    uint32_t uniformRegisterNeed = 0;

    // What `finish` writes. Once finished, change it only through `patchLdshdrTempSpillSize` and `moveToCode`,
    // which also rewrite the program: an untransformed emission takes the instruction from the program's bytes.
    LdShdr ldShdr;
    CodeRange codeRange;
    uint16_t trailerValue = 0;

private:
    bool isClosable() const { return _type != ProgramVariantType::DeferredAttributes; }
    void appendBytes(const uint8_t* bytes, size_t count);
    void applyMinimumGranules(LdShdr&) const;
    std::span<const uint8_t> ldShdrBytes() const;
    void rewriteLdShdr();
    uint8_t* copyAndRelocate(uint8_t* destination, const StateLoadPatches&, const StateLoadAddresses&) const;

    std::vector<uint8_t> _bytes;
    ProgramVariantType _type;
    LoadShaderEmitType _form;
    uint16_t _ldShdrOffset = 0, _trailerOffset = 0, _jumpOffset = 0, _linkPlaceholderOffset = 0;
    bool _hasLinkPlaceholder = false;
    bool _isFinished = false;
    bool _rewritesLdShdr = false;  // a finished, closed program with a full LdShdr, which emission may transform
};

namespace W9X {
using ESLEncoder = ESLStateLoadEncoderGen1;
}

}  // namespace ZVK

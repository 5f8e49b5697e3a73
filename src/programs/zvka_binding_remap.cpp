/*
 * Translates the resource numbers in a compile reply into words that say where the driver finds
 * each resource, and cuts load ranges into pieces that one load can serve. The
 * `ProgramBindingRemap` constructor drives a `RemapBuilder`, which sizes the tables and then fills
 * them record by record, widening the range of positions that direct bindings take. With the
 * execute-indirect style, buffers and driver arguments name places in the indirect command instead
 * of slots. Later `bindingRuns` splits a load range by these tables, and `blockPartOf` clips a run
 * of plain slots to what the argument block holds.
 */
#include "programs/zvka_binding_remap.h"

#include <algorithm>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "resources/zvka_indirect_argument_layout.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

using BindPoints::BindPointLocation;
using BindPoints::kFirstDriverBindPoint;
using Class = BindingWord::Class;
using ZVCCodeGenerator::LoadKind;
using enum ZVKBindPointUpdateFrequency;

struct BindPointRow {
    uint32_t bindPoint;
    BindPointLocation location;
};

constexpr BindPointRow kComputeBindPoints[] = {
    {35, {Frequency0, 1}}, {36, {Frequency0, 2}}, {40, {Frequency0, 3}}, {56, {Frequency1, 0}}, {58, {Frequency1, 1}},
    {62, {Frequency1, 2}}, {63, {Frequency3, 0}}, {67, {Frequency0, 4}}, {68, {Frequency0, 0}},
};
constexpr BindPointRow kMeshBindPoints[] = {{36, {Frequency0, 5}}, {37, {Frequency0, 4}}, {38, {Frequency1, 3}}};
constexpr BindPointRow kObjectBindPoints[] = {
    {35, {Frequency0, 9}}, {36, {Frequency0, 10}}, {37, {Frequency0, 13}}, {38, {Frequency0, 14}},
    {39, {Frequency1, 4}}, {40, {Frequency1, 3}},  {41, {Frequency0, 12}},
};
constexpr BindPointRow kOtherStageBindPoints[] = {
    {39, {Frequency0, 4}}, {41, {Frequency0, 5}}, {44, {Frequency0, 1}}, {45, {Frequency0, 2}}, {46, {Frequency0, 3}},
};
constexpr BindPointRow kAllRenderBindPoints[] = {
    {59, {Frequency1, 0}}, {60, {Frequency1, 1}}, {61, {Frequency3, 0}},
    {62, {Frequency0, 7}}, {65, {Frequency1, 2}}, {67, {Frequency0, 0}},
};

// The first table with the bind point wins. One that no table lists falls in Frequency2, counted
// from 35: compute bind point 37 gives index 2. The caller must not pass less than 35, as the
// unsigned subtraction would wrap; `bufferWord` handles those numbers earlier.
BindPointLocation locate(uint32_t bindPoint, std::initializer_list<std::span<const BindPointRow>> tables) {
    for (const auto rows : tables) {
        const auto row = std::ranges::find(rows, bindPoint, &BindPointRow::bindPoint);
        if (row != rows.end()) return row->location;
    }
    return {Frequency2, bindPoint - kFirstDriverBindPoint};
}

const DriverBufferSlots& driverSlots(bool computeLike) {
    return computeLike ? kComputeDriverSlots : kRenderDriverSlots;
}

// Fills the tables of a remap. A record outside its table writes nothing.
class RemapBuilder {
public:
    RemapBuilder(ProgramBindingRemap& remap, const RemapOptions& options)
        : _remap(remap), _options(options), _isComputeLike(isComputeLike(options.type)) {}

    // Must run before `addBuffer`, which can only turn `readsGlobalTextures` on, while this
    // assigns it.
    void readGlobalBindings(const ZVCCodeTranslator::FunctionInfo& link) {
        const ArgumentMask<128> read{{link.globalReadTexturesLow(), link.globalReadTexturesHigh()}};
        _remap.writtenGlobalTextures = {{link.globalWrittenTexturesLow(), link.globalWrittenTexturesHigh()}};
        _remap.globalTextures = read | _remap.writtenGlobalTextures;
        _remap.globalSamplers = {{link.globalSamplers(), 0}};
        // Counts the union of read and written textures, and each of the two regions in the block
        // has this full size. Reading textures 0 and 2 and writing 2 gives 2 * 3 = 6 words for
        // either region.
        _remap.globalTextureWords = ProgramBindingRemap::kWordsPerTexture * _remap.globalTextures.count();
        _remap.globalSamplerWords = _remap.globalSamplers.count();
        _remap.readsGlobalTextures = read.any();
    }

    // Must come before any record is added, because writes past the end of a table are dropped.
    // Sizes arrive in bytes and round up, so 12 bytes of buffer table make two 64-bit words.
    void sizeTables(const ZVCCodeGenerator::ShaderInfo& shader) {
        _remap.textures.resize(divideRoundingUp(shader.textureTableBytes(), 8));
        _remap.isTextureForWriting.resize(_remap.textures.size());
        _remap.samplers.resize(divideRoundingUp(shader.samplerTableBytes(), 8));
        _remap.buffers.resize(divideRoundingUp(shader.bufferTableBytes(), 8));
        _remap.driverArguments.resize(divideRoundingUp(shader.driverArgumentBytes(), 4));
    }

    void addTexture(const BindingRecord& record) {
        constexpr uint32_t kWords = ProgramBindingRemap::kWordsPerTexture;
        const uint32_t position = kWords * record.index;
        const bool isDirect = !record.code.isInArgumentTable();
        // Texture 2 takes words 6 to 8, so the range grows to cover 6 up to, but not including, 9.
        if (isDirect) widen(_remap.textureRange, position, kWords);

        // A direct texture is renumbered to its position in the table, whatever slot the code
        // named. An entry in an argument table gets the word offset of its descriptor there, and
        // the loop counts on from either.
        const BindingWord first = isDirect ? BindingWord::of(Class::Slot, position) : resolveEntry(record.code);
        for (uint32_t i = 0; i < kWords && position + i < _remap.textures.size(); ++i) {
            _remap.textures[position + i] = first.advancedBy(i);
            _remap.isTextureForWriting[position + i] = record.kind == ZVCCodeGenerator::kWrittenTextureKind;
        }
    }

    void addSampler(const BindingRecord& record) {
        BindingWord word = record.code;
        if (word.isPlaceholder()) {
            // Drops whatever number the placeholder carried, so that all placeholders in this
            // table are equal.
            word = BindingWord::of(Class::Placeholder, 0);
        } else if (!word.isInArgumentTable()) {
            word = BindingWord::of(Class::Slot, record.index);
            // The table has one word for each sampler, but the range counts words in the block.
            // Sampler 2 widens it by 2 to 3, or by 6 to 9 when samplers are wide.
            widen(_remap.samplerRange, _remap.wordsPerSampler() * record.index, _remap.wordsPerSampler());
        }
        store(_remap.samplers, record.index, word);
    }

    void addBuffer(const BindingRecord& record) {
        const DriverBufferSlots& slots = driverSlots(_isComputeLike);
        // A function can read global textures through this driver buffer without its link
        // information saying so; either sign is enough to keep the region in the block.
        _remap.readsGlobalTextures |= record.code.word == slots.readTextures;
        _remap.usesGlobalBindingTable |= record.code.word == slots.globalBindingTable;

        const uint32_t position = DriverArgumentOffset::kWord(record.index / 2);
        // The range is widened before `store` checks the position, so it does not depend on the
        // size of the table.
        if (!record.code.isInArgumentTable()) widen(_remap.bufferRange, position, 1);
        store(_remap.buffers, position, bufferWord(record, position));
    }

    // Only the function's own sampler loads count; for other kinds `end` stays 0 and the maximum
    // is unchanged.
    void addLoadRange(const LoadRangeRecord& range) {
        uint32_t end = 0;
        if (LoadKind(range.kind) == LoadKind::Samplers) {
            end = range.destination + range.count;
        } else if (LoadKind(range.kind) == LoadKind::ConstantSamplers && range.selector == 0) {
            // The count is in 32-bit units, two for each 64-bit word. With 12 of them at
            // destination 1, narrow samplers end at 1 + 6 = 7 and wide ones at 1 + 2 = 3.
            end = range.destination + range.count / 2 / _remap.wordsPerSampler();
        }
        _remap.samplerSlotsEnd = std::max(_remap.samplerSlotsEnd, end);
    }

    void addDriverArguments(std::span<const BindingRecord> records) {
        std::vector<BindingWord>& words = _remap.driverArguments;
        // In the direct style each driver word sits at its own index, so the records are not
        // needed.
        if (_options.style == RemapStyle::Direct) {
            for (uint32_t i = 0; i < words.size(); ++i) words[i] = BindingWord::of(Class::Slot, i);
            return;
        }
        const auto offsets = _options.executeIndirectOffsets;
        // Both loops below index `offsets` by word number, and this check is what keeps them
        // within it.
        stopUnless(offsets.size() >= words.size(), "too few execute-indirect offsets");
        for (uint32_t i = 0; i < words.size(); ++i) words[i] = driverWordAt(offsets[i]);
        // Runs after the general loop because it overwrites its words. Both halves of a pair get
        // the same word, made from the offset of the first half. If the pair starts at the last
        // word, `store` drops the second half.
        for (const BindingRecord& record : records) {
            if (record.kind != DriverArgumentKind::kValuePair || record.index >= words.size()) continue;
            const BindingWord pair = BindingWord::of(Class::ValuePair, offsets[record.index]);
            store(words, record.index, pair);
            store(words, record.index + 1, pair);
        }
    }

private:
    // An `end` of 0 marks an empty range; without that test the first start would be compared with
    // the default 0 and the range would always begin there. The result is one span with its gaps:
    // textures 0 and 2 give 0 to 9, including the three words of texture 1.
    static void widen(ProgramBindingRemap::SlotRange& range, uint32_t start, uint32_t length) {
        range.start = range.end ? std::min(range.start, start) : start;
        range.end = std::max(range.end, start + length);
    }

    static void store(std::vector<BindingWord>& table, uint32_t position, BindingWord word) {
        if (position < table.size()) table[position] = word;
    }

    // Turns a byte offset in the table into a 64-bit word index, so offset 40 gives word 5. A
    // table without a layout gives word 0.
    BindingWord resolveEntry(BindingWord code) const {
        const auto* layout = code.table() < _options.layouts.size() ? _options.layouts[code.table()] : nullptr;
        return BindingWord::inTable(code.table(), layout ? low32(layout->offsetOf(code.slot()) / 8) : 0);
    }

    // The order of the tests matters, since each one relies on the earlier ones having taken their
    // cases.
    BindingWord bufferWord(const BindingRecord& record, uint32_t position) const {
        const BindingWord code = record.code;
        const bool isWholeTable = record.kind != 0;
        if (code.isInArgumentTable()) return isWholeTable ? BindingWord::inTable(code.table(), 0) : code;
        if (_options.style == RemapStyle::Direct) return BindingWord::of(Class::Slot, position);
        // Must precede the remapping: neither table of bind points lists this slot, so it would
        // otherwise turn into an ordinary Frequency2 buffer.
        if (code.word == driverSlots(_isComputeLike).samplers) return code;
        if (code.word < kFirstDriverBindPoint) return BindingWord::of(Class::SmallCode, code.word);

        // Follows the order of the frequency enumeration, which indexes it. Compute bind point 58
        // is at Frequency1, index 1, and so becomes class Frequency1 with index 1.
        constexpr Class kClasses[] = {Class::Frequency0, Class::Frequency1, Class::Frequency2, Class::Frequency3};
        const auto [frequency, index] = _isComputeLike ? BindPoints::remapComputeBindPoint(code.word)
                                                       : BindPoints::remapBindPoint(code.word, _options.type);
        return BindingWord::of(kClasses[toUnderlying(frequency)], index);
    }

    BindingWord driverWordAt(DriverEIOffset offset) const {
        constexpr BitField<0, 30> kIndex{};
        constexpr BitField<30, 2> kTable{};
        constexpr Class kClasses[] = {Class::Frequency2, Class::Frequency0, Class::DriverOffset2, Class::DriverOffset3};
        // Only the index bits are compared, so an unassigned word is recognised whatever its table
        // bits are.
        if (kIndex.get(offset) == kUnassignedEIOffset) return BindingWord::of(Class::Placeholder, 0);

        // In the first table the driver words follow the addresses of the driver buffers.
        const uint32_t addressWords = kTable.get(offset) != 0 ? 0 : _isComputeLike ? 0x44 : 0x46;
        // For compute-like work, offset 2 in table 0 becomes index 2 + 0x44 = 70 of Frequency2; a
        // render stage gets 72. The other tables add nothing.
        return BindingWord::of(kClasses[kTable.get(offset)], offset + addressWords);
    }

    ProgramBindingRemap& _remap;
    const RemapOptions& _options;
    const bool _isComputeLike;
};

// How the positions of a load range relate to the words of its remap table.
struct RangeTable {
    std::span<const BindingWord> words;
    uint32_t wordsPerPosition = 1, positionsPerWord = 1;
};

// A texture position spans three table words, whereas two buffer positions share one. Kinds
// without a table give empty words, which yield no runs.
RangeTable tableOf(const ProgramBindingRemap& remap, LoadKind kind) {
    switch (kind) {
        case LoadKind::DriverArguments: return {.words = remap.driverArguments};
        case LoadKind::Textures: return {.words = remap.textures, .wordsPerPosition = remap.kWordsPerTexture};
        case LoadKind::Samplers: return {.words = remap.samplers};
        case LoadKind::Buffers: return {.words = remap.buffers, .positionsPerWord = 2};
        default: return {};
    }
}

// The slots whose bindings the argument block holds, counted as the table's plain words count them. It holds every
// driver argument.
ProgramBindingRemap::SlotRange blockSlots(const ProgramBindingRemap& remap, LoadKind kind) {
    switch (kind) {
        case LoadKind::Textures: return remap.textureRange;
        case LoadKind::Samplers:
            return {remap.samplerRange.start / remap.wordsPerSampler(),
                    remap.samplerRange.end / remap.wordsPerSampler()};
        case LoadKind::Buffers: return remap.bufferRange;
        default: return {0, BindingWord::kSlot.kMax + 1};
    }
}

// Each word is compared with the first one advanced by its distance, so a hole does not reset the
// count: slot 4, slot 5, a hole and slot 7 make a run of 4, while slot 4 and slot 6 make a run of
// 1. The result is at least 1, which keeps `bindingRuns` moving.
uint32_t runLength(std::span<const BindingWord> words) {
    uint32_t length = 1;
    while (length < words.size() &&
           (words[length].word == BindingWord::kHole || words[length] == words[0].advancedBy(length))) {
        ++length;
    }
    return length;
}

}  // namespace

BindPointLocation BindPoints::remapBindPoint(uint32_t bindPoint, ProgramType type) {
    switch (type) {
        case ProgramType::Mesh: return locate(bindPoint, {kMeshBindPoints, kAllRenderBindPoints});
        case ProgramType::Object: return locate(bindPoint, {kObjectBindPoints, kAllRenderBindPoints});
        default: return locate(bindPoint, {kOtherStageBindPoints, kAllRenderBindPoints});
    }
}

BindPointLocation BindPoints::remapComputeBindPoint(uint32_t bindPoint) {
    return locate(bindPoint, {kComputeBindPoints});
}

ProgramBindingRemap::ProgramBindingRemap(const ZVCDeserializedReply& reply, const RemapOptions& options)
    : callerValue(options.callerValue), isDriverProgram(options.isDriverProgram), wideSamplers(options.wideSamplers) {
    // The builder writes into this object and asks it for the sampler width, so the initialisers
    // above must already have set `wideSamplers`.
    RemapBuilder builder(*this, options);
    if (options.function != ReplyFunction::Auxiliary) builder.readGlobalBindings(reply.functionInfo());
    builder.sizeTables(shaderInfoOf(reply, options.function));

    const ProgramBindingsAndDMAList bindings(reply, options.function);
    for (const BindingRecord& record : bindings.textures) builder.addTexture(record);
    for (const BindingRecord& record : bindings.samplers) builder.addSampler(record);
    for (const BindingRecord& record : bindings.buffers) builder.addBuffer(record);
    for (const LoadRangeRecord& range : bindings.loadRanges) builder.addLoadRange(range);
    builder.addDriverArguments(bindings.driverArguments);
}

// An indirect command binds buffers only, so textures and samplers must come through argument tables.
bool ProgramBindingRemap::isShaderExecuteIndirectCompatible(const ZVCDeserializedReply& reply, bool computeLike) {
    const auto isDirect = [](const BindingRecord& record) { return !record.code.isInArgumentTable(); };
    const auto isBound = [&](const BindingRecord& record) { return isDirect(record) && !record.code.isPlaceholder(); };
    const auto describesBound = [&](const BindingRecord& record) {
        using namespace DriverArgumentKind;
        return (describesTexture(record.kind) || describesSampler(record.kind)) && isBound(record);
    };
    // Driver buffers that hold texture states mean that bound textures are indexed at run time.
    // The sampler buffer counts only when the function has global samplers.
    const auto holdsBoundStates = [&, slots = driverSlots(computeLike)](const BindingRecord& record) {
        const uint32_t slot = record.code.slot();
        return isDirect(record) && (slot == slots.readTextures || slot == slots.writtenTextures ||
                                    (slot == slots.samplers && reply.functionInfo().globalSamplers() != 0));
    };

    const ProgramBindingsAndDMAList bindings(reply);
    return std::ranges::none_of(bindings.textures, isDirect) && std::ranges::none_of(bindings.samplers, isBound) &&
           std::ranges::none_of(bindings.driverArguments, describesBound) &&
           std::ranges::none_of(bindings.buffers, holdsBoundStates);
}

// Walks the range in positions but looks for continuity in table words, converting with the ratios
// from `tableOf`. For buffers, start 2 and count 3 end at position 5 and word 3; if words 1 and 2
// continue each other, they cover 4 positions, which the end of the range cuts to 3.
std::vector<BindingRun> bindingRuns(const ProgramBindingRemap& remap, const LoadRangeRecord& range) {
    const auto [words, wordsPerPosition, positionsPerWord] = tableOf(remap, LoadKind(range.kind));
    // Summed in 64 bits so that a large start and count cannot wrap.
    const uint64_t end = uint64_t{range.start} + range.count;
    const uint64_t endWord =
        std::min<uint64_t>(divideRoundingUp(end * wordsPerPosition, positionsPerWord), words.size());

    std::vector<BindingRun> runs;
    for (uint32_t position = range.start; position < end; position += runs.back().count) {
        const uint64_t word = uint64_t{position} * wordsPerPosition / positionsPerWord;
        // The table may be shorter than the range; positions beyond it get no run.
        if (word >= endWord) break;
        // The length is in words. Four matching words of textures make one whole position, and
        // fewer than three still count as one, so that the loop advances.
        const uint32_t length = runLength(words.subspan(word, endWord - word));
        // A value of two registers may be loaded only in part; the register after the range is another's.
        const auto count = static_cast<uint32_t>(
            std::min<uint64_t>(std::max(length * positionsPerWord / wordsPerPosition, 1u), end - position));
        runs.push_back({words[word], position, count, range.destination + position - range.start});
    }
    return runs;
}

// `run` must come from `bindingRuns` for the same range, as both count positions by the same
// table. With buffer slots 2 to 5 in the block and a run of 8 positions from slot 1, the run
// covers slots 1 to 5. The first slot is cut off, so 2 positions are skipped and 6 are kept,
// starting at slot 2.
std::optional<BindingRun> blockPartOf(const ProgramBindingRemap& remap, const LoadRangeRecord& range,
                                      const BindingRun& run) {
    const LoadKind kind{static_cast<uint8_t>(range.kind)};
    const RangeTable table = tableOf(remap, kind);
    const ProgramBindingRemap::SlotRange slots = blockSlots(remap, kind);

    // Each word of a run names the slot after the one before it.
    const uint64_t first = run.first.slot();
    const uint64_t end = first + divideRoundingUp(uint64_t{run.count} * table.wordsPerPosition, table.positionsPerWord);
    const uint64_t start = std::max<uint64_t>(first, slots.start), stop = std::min<uint64_t>(end, slots.end);
    if (start >= stop) return std::nullopt;

    // Rounding up can put `end` past the last position: 7 buffer positions fill 4 words, which
    // convert back to 8, so the result is capped at the run's own count.
    const auto positionOf = [&](uint64_t slot) {
        const uint64_t position = (slot - first) * table.positionsPerWord / table.wordsPerPosition;
        return static_cast<uint32_t>(std::min<uint64_t>(position, run.count));
    };
    const uint32_t skipped = positionOf(start), kept = positionOf(stop) - skipped;
    // An overlap smaller than one whole position rounds down to nothing and must not become an
    // empty load.
    if (kept == 0) return std::nullopt;
    // Slot, position and destination move on together, so each value kept still lands in the
    // register it had in the full run.
    return BindingRun{run.first.advancedBy(static_cast<uint32_t>(start - first)), run.position + skipped, kept,
                      run.destination + skipped};
}

}  // namespace ZVK

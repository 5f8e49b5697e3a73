// Turns a function's load ranges into the words of its state-load program, grouped by how emission relocates them.
#include <algorithm>
#include <tuple>

#include "compiler/metadata.h"
#include "programs/zvka_state_load_state.h"
#include "support/zvks_update.h"

namespace ZVK {
namespace {

using ZVCCodeGenerator::LoadKind;

constexpr uint32_t kConstantSamplerLoad = 0, kConstantImageLoad = 1;  // selectors of `LoadKind::ConstantSamplers`

// Appends the loads to the state's encoder in four groups: table textures, argument block, tables,
// absolute addresses. The patches describe the first by its length in bytes, the second by a word
// count and the third by one entry for each word, so these hold only while each group is
// contiguous and the order stays. It keeps references, not copies, and serves one call of
// buildLoads.
class LoadBuilder {
public:
    LoadBuilder(ProgramVariantESLState& state, const VariantSource& source, std::span<const LoadRangeRecord> ranges)
        : _state(state),
          _encoder(state.encoder),
          _patches(state.patches),
          _remap(source.remap),
          _shader(shaderInfoOf(source.reply, source.function)),
          _ranges(ranges) {}

    void build() {
        addTableTextures();
        while (_encoder.size() % sizeof(uint64_t)) _encoder.append(ESLWord::kFiller);
        // The filler rounds the prefix up to a multiple of 8 bytes, so the argument block loads
        // start on a 64-bit boundary.
        _patches.prefixBytes = _encoder.size();

        // Each pass walks all ranges before the next one starts. One range can feed several
        // passes, as its plain slots and its table entries are loaded in different groups.
        for (const LoadRangeRecord& range : _ranges) addArgumentBlockLoads(range);
        for (const LoadRangeRecord& range : _ranges) addTableLoads(range);
        for (const LoadRangeRecord& range : _ranges) addAbsoluteLoads(range);
    }

private:
    // The table holds only its identifier, from which the program finds the image state in a heap.
    struct TableTexture {
        auto order() const { return std::tuple(entry.table(), entry.slot(), stateSlot); }

        BindingWord entry;
        uint32_t stateSlot;
        // An index of a pair, not of a register: pair 1 is uniform registers 2 and 3.
        uint32_t heapBasePair;
    };

    void addTableTextures() {
        std::vector<TableTexture> textures;
        for (const LoadRangeRecord& range : _ranges) {
            if (LoadKind(range.kind) != LoadKind::Textures) continue;
            // Collecting can itself append heap base loads to the encoder, which therefore precede
            // the wait and the table loads below.
            for (const BindingRun& run : bindingRuns(_remap, range)) collectTableTextures(run, textures);
        }
        if (textures.empty()) return;

        _encoder.append(ESLWord::kWait);
        std::ranges::stable_sort(textures, {}, &TableTexture::order);  // equal keys may differ in their heap
        // As the textures are sorted by table, each base is loaded once: tables 2, 2, 5 give two
        // base loads. The empty optional differs from every table number, so the first texture
        // loads its base too.
        std::optional<uint32_t> loadedTable;
        for (const TableTexture& texture : textures) {
            if (loadedTable != texture.entry.table()) addTableBaseLoad(loadedTable.emplace(texture.entry.table()));
            addTableTexture(texture);
        }
    }

    void collectTableTextures(const BindingRun& run, std::vector<TableTexture>& textures) {
        // Plain slots are left to addArgumentBlockLoads, and an image state needs no lookup by
        // identifier.
        if (run.first.isPlainSlot() || run.first.is(BindingWord::Class::ImageState)) return;
        for (uint32_t i = 0; i < run.count; ++i) {
            // The position counts textures while the remap lists words, so the first word of a
            // texture stands for the whole of it.
            const uint32_t word = _remap.kWordsPerTexture * (run.position + i);
            textures.push_back(
                {_remap.textures[word], run.destination + i, heapBasePair(_remap.isTextureForWriting[word])});
        }
    }

    // Loads the heap's base into the next pair of uniform registers when it is first asked for.
    uint32_t heapBasePair(bool forWriting) {
        std::optional<uint32_t>& pair = _heapBasePairs[forWriting];
        if (!pair) {
            pair = static_cast<uint32_t>(_patches.heapBases.size());
            // Pair n takes registers 2n and 2n + 1, so pair 1 needs four registers in all.
            raiseTo(_encoder.uniformRegisterNeed, 2 * *pair + 2);
            // The offset is taken before the two immediates are appended, so it points at the
            // first of them. Their zeros hold the place of the heap's base.
            _patches.heapBases.push_back({_state.layout.heapBaseCodes[forWriting], _encoder.size()});
            addImmediatePair(2 * *pair, 0);
        }
        return *pair;
    }

    void addTableBaseLoad(uint32_t table) {
        // The offset must be noted before the append, or the patch would point past the load.
        _patches.argumentTableBases.push_back({_state.layout.bufferCode(table), _encoder.size()});
        _encoder.append(ESLWord::kArgumentTableBaseLoads);
        raiseTo(_encoder.preambleRegisterNeed, ESLWord::kArgumentTableTemporaries);
    }

    // Relies on the base of the texture's table having been loaded last. The entry load must be
    // waited for before the conversion uses its result, and the DMA then finds the image state
    // relative to the heap base pair.
    void addTableTexture(const TableTexture& texture) {
        constexpr uint32_t kHeapOffset = 4;
        _encoder.append(ESLWord::argumentEntryLoad(texture.entry.slot()));
        _encoder.append(ESLWord::kWaitForLoads);
        _encoder.append(ESLWord::kTextureIDConversion);
        _encoder.append(ESLWord::heapImageStateDMA(texture.stateSlot, 1, kHeapOffset, texture.heapBasePair));
        // A slot is an index and the need is a count, so slot 5 raises it to 6.
        _encoder.raiseImageStateCount(texture.stateSlot + 1);
    }

    void addArgumentBlockLoads(const LoadRangeRecord& range) {
        const LoadKind kind{static_cast<uint8_t>(range.kind)};
        // Reserved slots count whether or not a load fills them: destination 4 with count 3 gives
        // 7.
        if (kind == LoadKind::ReservedImageSlots) _encoder.raiseImageStateCount(range.destination + range.count);
        for (const BindingRun& run : bindingRuns(_remap, range)) {
            if (!run.first.isPlainSlot()) continue;
            // A run without a part in the block adds nothing. For the others the returned word
            // count extends the relocatable group.
            if (const auto part = blockPartOf(_remap, range, run))
                _patches.relocatableWords += addLoad(kind, *part, blockOffset(kind, part->first.slot()));
        }
    }

    // Gives bytes from the start of the argument block. Textures, samplers and buffers are found
    // by their remapped position in units of 8 bytes. Driver arguments follow them in units of 4,
    // so slot 3 after 10 words lies at 80 + 12 = 92.
    uint32_t blockOffset(LoadKind kind, uint32_t slot) const {
        switch (kind) {
            case LoadKind::Textures: return 8 * _remap.texturePosition(slot);
            case LoadKind::Samplers: return 8 * _remap.samplerPosition(slot);
            case LoadKind::Buffers: return 8 * _remap.bufferPosition(slot);
            default: return 8 * wordsBeforeDriverArguments() + 4 * slot;
        }
    }

    uint32_t wordsBeforeDriverArguments() const {
        const auto& folding = _remap.folding;
        // A folded group takes no room in the block. With 4 texture words, 2 folded sampler words
        // and 3 buffer words, the sum before the global words is 7. Of the two gather lists only
        // the first is counted.
        return (folding.textures ? 0 : _remap.textureRange.length()) +
               (folding.samplers ? 0 : _remap.samplerRange.length()) +
               (folding.buffers ? 0 : _remap.bufferRange.length()) + _remap.globalWords() + _remap.secondSamplerCount +
               static_cast<uint32_t>(_remap.indirect.gathers[0].size());
    }

    void addTableLoads(const LoadRangeRecord& range) {
        const LoadKind kind{static_cast<uint8_t>(range.kind)};
        if (kind == LoadKind::ArgumentTableWords && !BindingWord{range.selector}.isInArgumentTable()) {
            // Here the selector is itself a buffer index. The buffer is marked so that the masks
            // include it, as this load reads from it.
            _state.masks.bindings.buffers.set(range.selector);
            // The start counts 32-bit words and is widened before the multiplication: 0x40000000
            // gives 0x100000000, where 32 bits would wrap to 0.
            recordTableWords(_encoder.addUniformDMA(range.destination, range.count, 4 * uint64_t{range.start}),
                             _state.layout.bufferCode(range.selector));
        }
        for (const BindingRun& run : bindingRuns(_remap, range)) {
            const BindingWord first = run.first;
            // Textures in argument tables were already loaded by addTableTextures, and a sampler
            // placeholder has nothing to load.
            const bool isInPrefix = kind == LoadKind::Textures && first.isInArgumentTable();
            const bool isUnbound = kind == LoadKind::Samplers && first.isPlaceholder();
            if (first.isPlainSlot() || isInPrefix || isUnbound) continue;
            // Driver arguments are 4 bytes apart and the other kinds 8, so slot 5 lies at byte 20
            // or 40. Source 0 marks words that do not belong to an argument table.
            recordTableWords(addLoad(kind, run, first.slot() * (kind == LoadKind::DriverArguments ? 4 : 8)),
                             first.isInArgumentTable() ? _state.layout.bufferCode(first.table()) : 0);
        }
    }

    // Adds one entry for each word, so two words from source 7 append 7, 7 and the list stays in
    // step with the words.
    void recordTableWords(uint32_t count, uint32_t source) {
        _patches.tableWords.insert(_patches.tableWords.end(), count, source);
    }

    // Gives the number of words.
    uint32_t addLoad(LoadKind kind, const BindingRun& run, uint32_t offset) {
        switch (kind) {
            case LoadKind::Textures: return _encoder.addImageStateDMA(run.destination, run.count, offset);
            // Counts as one word however many samplers it loads, while the other two calls report
            // their own number.
            case LoadKind::Samplers: _encoder.addSamplerStateDMA(run.destination, run.count, offset); return 1;
            default: return _encoder.addUniformDMA(run.destination, run.count, offset);
        }
    }

    // Records nothing in the patches, because the data block's addresses are already final. The
    // block must therefore exist before the loads are built.
    void addAbsoluteLoads(const LoadRangeRecord& range) {
        const uint64_t offset = 4 * uint64_t{range.start};
        const uint64_t constants = _state.dataBlock->constantData().gpuAddress;
        const uint64_t samplers = _state.dataBlock->constantSamplersAddress();
        switch (LoadKind(range.kind)) {
            case LoadKind::ConstantData:
                _encoder.addUniformDMA(range.destination, range.count, constants + offset);
                break;
            case LoadKind::ConstantSamplers:
                if (range.selector == kConstantImageLoad) {
                    _encoder.addImageStateDMA(range.destination, 1, samplers + offset);
                } else if (range.selector == kConstantSamplerLoad) {
                    // Halving turns 32-bit words into 64-bit ones, and the division gives
                    // samplers: a count of 8 with two words per sampler loads 2.
                    _encoder.addSamplerStateDMA(range.destination, range.count / 2 / _remap.wordsPerSampler(),
                                                samplers);
                }
                break;
            case LoadKind::ConstantDataAddress: addImmediatePair(range.destination, taggedPointer(constants)); break;
            case LoadKind::Zero: _encoder.append(ESLWord::immediateLoad(range.destination, 0)); break;
            // The remaining kinds belong to the earlier passes.
            default: break;
        }
    }

    // Code that stores to memory expects these tags above the address.
    uint64_t taggedPointer(uint64_t address) const {
        if (!_shader.hasBufferStores()) return address;
        // The tag replaces everything above the low 40 bits. Address 0x1234 becomes
        // 0x0000FF0000001234, or 0x9000FF0000001234 if the code stores to textures as well.
        return (address & lowBits(40)) | (_shader.hasTextureStores() ? 0x9000FF0000000000 : 0x0000FF0000000000);
    }

    void addImmediatePair(uint32_t firstRegister, uint64_t value) {
        // The low half goes into the first register: 0x100000002 at register 4 puts 2 in register
        // 4 and 1 in register 5.
        _encoder.append(ESLWord::immediateLoad(firstRegister, low32(value)));
        _encoder.append(ESLWord::immediateLoad(firstRegister + 1, high32(value)));
    }

    ProgramVariantESLState& _state;
    ESLStateLoadEncoderGen1& _encoder;
    StateLoadPatches& _patches;
    const ProgramBindingRemap& _remap;
    const ZVCCodeGenerator::ShaderInfo& _shader;
    const std::span<const LoadRangeRecord> _ranges;
    std::array<std::optional<uint32_t>, 2> _heapBasePairs;  // for reading, for writing
};

}  // namespace

// Reads the layout and the data block and adds to the masks, so the state must have set all three
// before.
void ProgramVariantESLState::buildLoads(const VariantSource& source, std::span<const LoadRangeRecord> ranges) {
    LoadBuilder(*this, source, ranges).build();
}

}  // namespace ZVK

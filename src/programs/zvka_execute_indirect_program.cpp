/*
 * Builds a second state load for a program, one whose arguments are fetched through addresses held
 * in registers, for use by indirect execution. `setupExecuteIndirectESL` makes a remap and an
 * encoder of its own, lets the uniform ABI settle its registers, and has `LoadEmitter` turn each
 * load range into encoder commands. A range that cannot be expressed makes the whole setup return
 * false. After the last such check the header is completed, the promoted bindings are written out
 * as a table, and the finished program is placed in the indirect code heap.
 */
#include "programs/zvka_execute_indirect_program.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_execute_indirect_words.h"
#include "programs/zvka_uniform_abi.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using ZVCCodeGenerator::LoadKind;
using ZVCMetadata::orEmpty;
constexpr uint32_t kNone = ExecuteIndirectUniformABI::kNone;

// Inclusive: a shader that needs exactly 256 is still accepted.
constexpr uint32_t kMaxSharedRegisters = 256;
constexpr uint32_t kMinimumComputeTemporaries = 8;
constexpr uint32_t kFirstTableWord = 0x100000;

constexpr uint32_t kImageStateTableClass = 7;

// The loads of an execute-indirect program, record by record, after the plan.
class LoadEmitter {
public:
    // Reads both addresses through `state.dataBlock`, which must therefore exist already. The
    // remap, the ABI and the encoder are kept by reference and have to outlive the emitter.
    LoadEmitter(const ProgramVariantESLState& state, const ProgramBindingRemap& remap, ExecuteIndirectUniformABI& abi,
                ESLStateLoadEncoderGen1& encoder)
        : _remap(remap),
          _abi(abi),
          _encoder(encoder),
          // A state for indirect command buffers has its data block in the code heap, and its addresses already
          // read that heap as data.
          _constants(state.dataBlock->constantData().gpuAddress),
          _samplers(state.dataBlock->constantSamplersAddress()) {}

    // False means that the range has no equivalent here, and the caller then gives up the whole
    // setup. A kind without a case counts as such a range.
    bool emit(const LoadRangeRecord& range) {
        switch (LoadKind(range.kind)) {
            case LoadKind::DriverArguments: return forEachRun(range, &LoadEmitter::addDriverArguments);
            case LoadKind::Textures: return forEachRun(range, &LoadEmitter::addTextures);
            case LoadKind::Samplers: return true;  // planning saw that none is bound
            case LoadKind::Buffers: return forEachRun(range, &LoadEmitter::addBuffers);
            case LoadKind::ArgumentTableWords: {
                const uint32_t table = range.selector;
                // The table's address has to sit in a register pair before anything is loaded
                // through it, so this comes before `tablePairFor`. Later driver arguments from the
                // same table rely on it too, as they do not load the address themselves.
                if (!_abi.preparePromotedResourceTable(_encoder, table)) return false;
                // `start` counts 32-bit words and the ABI takes bytes: start 5 gives offset 20.
                _abi.addUnalignedIndirectUniformDMA(_encoder, range.destination, range.count, _abi.tablePairFor(table),
                                                    4 * uint64_t{range.start});
                return true;
            }
            case LoadKind::ConstantData:
                _abi.addUniformDMA(_encoder, range.destination, range.count, _constants + 4 * uint64_t{range.start});
                return true;
            case LoadKind::ConstantSamplers:
                // The selector tells two kinds of state behind one address apart: 0 loads samplers
                // from its beginning, with half of `count` as their number, so 8 gives 4; 1 loads
                // a single image state at a word offset. Other selectors add no load and still
                // succeed.
                if (range.selector == 0) {
                    _encoder.addSamplerStateDMA(range.destination, range.count / 2, _samplers);
                } else if (range.selector == 1) {
                    _encoder.addImageStateDMA(range.destination, 1, _samplers + 4 * uint64_t{range.start});
                }
                return true;
            case LoadKind::ConstantDataAddress:
                // Here the program wants the address itself, not the data behind it, so its two
                // words are written as an immediate.
                _abi.addImmediateDMA(_encoder, range.destination, 2, _constants);
                return true;
            case LoadKind::Zero: _abi.addImmediateDMA(_encoder, range.destination, 1, 0); return true;
            case LoadKind::ReservedImageSlots:
                // Loads nothing, but makes the image state count reach past the reserved slots:
                // destination 4 with count 2 raises it to 6.
                _encoder.raiseImageStateCount(range.destination + range.count);
                return true;
            default: return false;
        }
    }

private:
    // Stops at the first run that fails. Commands of earlier runs stay in the encoder, which is
    // harmless only because the caller drops the encoder on failure.
    bool forEachRun(const LoadRangeRecord& range, bool (LoadEmitter::*add)(const BindingRun&)) {
        for (const BindingRun& run : bindingRuns(_remap, range)) {
            if (!(this->*add)(run)) return false;
        }
        return true;
    }

    // Only the first word of a run is examined; the whole run is then loaded as one stretch from
    // there.
    bool addDriverArguments(const BindingRun& run) {
        const BindingWord first = run.first;
        // Such words need no load through a table, so the run is passed over as a success.
        if (first.word < kFirstTableWord || first.isPlaceholder()) return true;
        uint32_t pair = kNone;
        if (first.isInArgumentTable()) {
            // Only textures and table words load a table's address; without one, the pair would hold another's.
            if (!_abi.holdsTable(first.table())) return false;
            pair = _abi.tablePairFor(first.table());
        } else if (ExecuteIndirectUniformABI::servesClass(first.table())) {
            pair = _abi.pairOfClass(first.table());
        } else {
            ExecuteIndirectUniformABI::warnSecondLevelIndirection();
            return false;
        }
        if (pair == kNone) return false;
        // Slots of driver arguments count 32-bit words, so slot 6 is byte 24. `addBuffers` scales
        // by 8 instead, because its slots hold 64-bit addresses.
        _abi.addIndirectUniformDMA(_encoder, run.destination, run.count, pair, 4 * first.slot());
        return true;
    }

    bool addTextures(const BindingRun& run) {
        const BindingWord first = run.first;
        if (!first.isInArgumentTable() && first.table() != kImageStateTableClass) return false;
        const uint32_t word = ProgramBindingRemap::kWordsPerTexture * run.position;
        // The flags are indexed by word, not by texture, hence the scaled position. A texture
        // beyond the end of the flags counts as read only.
        const bool isWritten = word < _remap.isTextureForWriting.size() && _remap.isTextureForWriting[word];
        return _abi.addIndirectImageStateDMA(_encoder, !isWritten, first, run.destination, run.count);
    }

    bool addBuffers(const BindingRun& run) {
        const BindingWord first = run.first;
        if (first.isInArgumentTable() || !ExecuteIndirectUniformABI::servesClass(first.table())) {
            ExecuteIndirectUniformABI::warnSecondLevelIndirection();
            return false;
        }
        // Checked for `Frequency3` as well, although the move below does not use the pair.
        const uint32_t pair = _abi.pairOfClass(first.table());
        if (pair == kNone) return false;
        // This class is served by a register move from `slotASource` instead of a load from
        // memory. A run of 2 moves both words of the pair, any other count just one.
        if (first.is(BindingWord::Class::Frequency3)) {
            const uint32_t mask = run.count == 2 ? EIWord::kMoveBothWords : EIWord::kMoveOneWord;
            _encoder.append(EIWord::pairMove(run.destination, _abi.slotASource, mask));
        } else {
            _abi.addIndirectUniformDMA(_encoder, run.destination, run.count, pair, 8 * first.slot());
        }
        return true;
    }

    const ProgramBindingRemap& _remap;
    ExecuteIndirectUniformABI& _abi;
    ESLStateLoadEncoderGen1& _encoder;
    const uint64_t _constants, _samplers;
};

}  // namespace

// Two counts, then a code and an offset for each binding. A first-list binding of a kind without a code keeps code 0;
// a second-list binding of kind 4 is left out, and the counts say so.
void buildPromotedResourceTable(ProgramVariantESLState& state,
                                const std::array<std::vector<IndirectGather>, 2>& promotedBindings, Heap& heap) {
    const auto& [first, second] = promotedBindings;
    // With nothing promoted, the state keeps no table and its gather size is not touched.
    if (first.empty() && second.empty()) return;
    ExecuteIndirectState& indirect = state.executeIndirect;
    // The gathered data takes 8 bytes for each first-list binding and 4 for each second-list one.
    // Three and two give 32 bytes here, while the table below takes 4 * 5 + 4 = 24.
    indirect.promotedResourceGatherBytes = static_cast<uint32_t>(8 * first.size() + 4 * second.size());

    auto table = std::make_shared<Heap::Allocation>(heap.allocateZeroed(4 * (first.size() + second.size()) + 4));
    state.allocatedBytes += static_cast<uint32_t>(table->size());
    // The first four bytes are left for the two counts, which are known only after both loops.
    uint8_t* record = table->cpuAddress() + 4;
    uint16_t firstCount = 0, secondCount = 0;
    const auto write = [&](uint16_t code, uint16_t offset, uint16_t& count) {
        storeUnaligned(record, std::array{code, offset});
        record += 4;
        ++count;
    };
    // With the `kDirect` bit set, the low 11 bits are the code itself: 0x8005 gives code 5.
    // Without it they are a kind that the loops translate, so 2 in the first list gives 0x4000.
    constexpr uint16_t kDirect = 0x8000, kValue = 0x7FF;
    for (const auto [source, offset] : first) {
        const uint32_t value = source & kValue;
        if (source & kDirect) {
            write(value, offset, firstCount);
        } else {
            write(value == 2 ? 0x4000 : value == 3 ? 0x1000 : 0, offset, firstCount);
        }
    }
    for (const auto [source, offset] : second) {
        const uint32_t value = source & kValue;
        if (source & kDirect) {
            write(value, offset, secondCount);
        } else if (value != 4) {
            // Unlike in the first list, a kind without a translation is written as it is, not as
            // 0.
            write(value == 3 ? 0x1000 : value == 6 ? 0x2000 : value == 8 ? 0x8000 : value, offset, secondCount);
        }
    }
    // The second list starts at byte 4 + 4 * `firstCount`. Left-out bindings leave zeroed records
    // at the end, which the counts do not cover.
    storeUnaligned(table->cpuAddress(), std::array{firstCount, secondCount});
    indirect.promotedResourceTable = std::move(table);
}

bool setupExecuteIndirectESL(ProgramVariantESLState& state, const VariantSource& source,
                             const ExecuteIndirectOptions& options) {
    const ProgramVariantType type = state.encoder.type();
    if (type == ProgramVariantType::DeferredAttributes ||
        !ProgramBindingRemap::isShaderExecuteIndirectCompatible(source.reply, type == ProgramVariantType::Compute)) {
        return false;
    }
    ESLStateLoadEncoderGen1 encoder(type, options.form);
    const auto& shader = shaderInfoOf(source.reply, source.function);
    const std::vector<LoadRangeRecord> ranges = ProgramBindingsAndDMAList(source.reply, source.function).loadRanges;

    // Positions differ from those in `source.remap`, so only its driver flag is taken over. This
    // remap also collects the promoted bindings that are written out below.
    const ProgramBindingRemap remap(source.reply, {.type = programTypeOf(type),
                                                   .isDriverProgram = source.remap.isDriverProgram,
                                                   .layouts = source.layouts,
                                                   .function = source.function,
                                                   .style = RemapStyle::ExecuteIndirect,
                                                   .executeIndirectOffsets = options.driverOffsets});
    ExecuteIndirectUniformABI abi;
    // The ABI has to know all ranges before the first one is emitted, since the emitter asks it
    // for register pairs.
    if (!abi.setProgramSharedRegisterCount(ranges, remap, encoder)) return false;
    LoadEmitter emitter(state, remap, abi, encoder);
    for (const LoadRangeRecord& range : ranges) {
        if (!emitter.emit(range)) return false;
    }
    abi.addDisplacedMoves(encoder);

    uint32_t temporaries = shader.temporaryRegisterCount();
    // A compute shader with 3 temporaries is given 8; one with 12 keeps 12.
    if (type == ProgramVariantType::Compute) temporaries = std::max(temporaries, kMinimumComputeTemporaries);
    encoder.patchLdshdr(temporaries, state.entryAddress(), state.code.size, shader.spillBytes(),
                        state.threadInvariantSpillBytes != 0);
    encoder.trailerValue = orEmpty(source.reply.secondMetadata()).trailer();
    state.handOverCodeRange(encoder);
    // The last check that can fail. `state.executeIndirect` is written below it, so a rejected
    // program leaves no half-filled result there.
    if (shader.sharedRegisterCount() > kMaxSharedRegisters) return false;

    ExecuteIndirectState& indirect = state.executeIndirect;
    // The loads may need more registers than the shader itself, so the larger figure counts.
    indirect.sharedRegisterCount = std::max(shader.sharedRegisterCount(), abi.sharedRegisterNeed());
    Heap& heap = source.device.heaps().indirectCode;
    buildPromotedResourceTable(state, remap.promotedBindings, heap);

    // These header changes must be made before `finish`.
    if (isComputeLike(programTypeOf(type))) encoder.ldShdr.setThreadgroupMemory(state.threadgroupMemoryBytes);
    if (options.fragmentFlags) options.fragmentFlags->applyTo(encoder.ldShdr);
    encoder.finish();
    // The local encoder is moved from here on; placing works on the stored one. The program's size
    // is added after `place`, which provides the allocation.
    indirect.encoder.emplace(std::move(encoder));
    indirect.place(heap);
    state.allocatedBytes += static_cast<uint32_t>(indirect.program.size());
    return true;
}

}  // namespace ZVK

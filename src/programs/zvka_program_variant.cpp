/*
 * Turns a compile reply into a placed, linkable program variant and plans how its arguments are
 * gathered. The constructor reads the figures, places the code and records usage; the stage class
 * then hands over its state through `attach`, which relocates a user function's code. For a user
 * layout the argument plan waits in `_pending` until `finalize` completes it under the mutex,
 * whereas a driver layout is planned at once. A clone shares the source's pending data and
 * identifier but owns a copy of its sections, so `cloneProgramInfo` has to relocate them again.
 */
#include "programs/zvka_program_variant.h"

#include <algorithm>
#include <map>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "support/zvks_failure.h"
#include "support/zvks_update.h"

namespace ZVK {

using ZVCMetadata::orEmpty;

struct ProgramVariant::Pending {
    explicit Pending(const VariantSource& source) : remap(source.remap), bindings(source.reply, source.function) {
        const auto* indices = source.reply.functionInfo().argumentIndexMap();
        // A reply without the map leaves the optional empty, and no positions are planned. That
        // differs from an empty map, with which the first buffer outside the argument table would
        // stop the program.
        if (!indices) return;
        argumentIndices.emplace();
        for (const auto* index : *indices) (*argumentIndices)[index->slot()] = index->argument();
    }

    ProgramBindingRemap remap;
    ProgramBindingsAndDMAList bindings;
    std::optional<std::map<uint32_t, uint32_t>> argumentIndices;  // by buffer slot
};

FunctionFigures::FunctionFigures(const VariantSource& source) {
    const auto& shader = shaderInfoOf(source.reply, source.function);
    const auto& link = source.reply.functionInfo();

    entryOffset = entryOffsetOf(source.reply, source.function);
    temporaryRegisterCount = shader.temporaryRegisterCount();
    spillBytes = shader.spillBytes();
    threadInvariantSpillBytes = shader.threadInvariantSpillBytes();
    interfaceRegisterBytes = shader.interfaceRegisterBytes();
    frameBytes = shader.frameBytes();
    callFrameBytes = shader.callFrameBytes();
    scratchAreaBytes = shader.hasScratchArea() ? link.scratchAreaBytes() : 0;
    scratchReadBytes = shader.scratchReadBytes();
    scratchWriteBytes = shader.scratchWriteBytes();
    samplerSlotsEnd = source.remap.samplerSlotsEnd;
    // The first field is widened before the shift, since shifting 32 bits by 32 is undefined. Bit
    // 3 of the middle field thus lands on bit 35 of the first word.
    indirectlyWrittenTextures = {
        {uint64_t{link.indirectlyWrittenTextures32()} << 32 | link.indirectlyWrittenTextures0(),
         link.indirectlyWrittenTextures64()}};

    hasTextureStores = shader.hasTextureStores();
    // The order of these assignments matters: this one reads `hasTextureStores`, and
    // `needsBuiltinState` below reads this result and the spill sizes.
    hasSideEffects =
        shader.hasBufferStores() || hasTextureStores || shader.hasAtomics() || shader.hasOtherSideEffects();
    readsThreadgroupSystemRegisters = DynamicLoader::readsThreadgroupSystemRegisters(shader);
    needsBuiltinState = spillBytes || threadInvariantSpillBytes || orEmpty(shader.buffers()).size() != 0 ||
                        hasSideEffects || shader.needsSpillState();
    needsFastIntegerDivide = shader.needsFastIntegerDivide();
    hasLargeStack = link.largeStack();
    usesRaytracing = link.usesRaytracing();
    usesArgumentBuffers = link.usesArgumentBuffers();
}

// Members are initialised in the order of their declaration, so the identity and the placed code
// exist before the announcement that refers to them, and outlive it on destruction.
ProgramVariant::ProgramVariant(const ArgumentTableLayout& layout, const VariantSource& source)
    : _device(source.device),
      _layout(layout),
      _uniqueIdentifier(_device.nextUniqueIdentifier()),
      _identity(source.reply, source.label),
      _figures(source),
      _statistics(source.reply, shaderInfoOf(source.reply, source.function)),
      _placement(_device.heaps(), source.reply, source.supportsIndirectCommandBuffers),
      _announcement(_device, _identity, _uniqueIdentifier, code()) {
    if (_device.switches().shaderDebugInfoCaching) _objectCopy = KeptObjectCopy(source.reply);
    readUsage(source.reply, shaderInfoOf(source.reply, source.function));

    if (layout.isUser) {
        // A non-null `_pending` is what marks the variant as not finalised. The driver branch
        // never sets it, which is why `finalize` does nothing there.
        _pending = std::make_shared<Pending>(source);
    } else {
        const ProgramBindingsAndDMAList bindings(source.reply);
        _plan.planArguments(layout, source.remap, bindings);
        markWrittenBindings(source.remap, bindings);
    }
}

// The announcement is left at its silent default, and the state pointer stays null until
// `cloneProgramInfo` sets it. The pending data is shared but constant, so source and clone can
// each finalise and drop their own reference.
ProgramVariant::ProgramVariant(const ProgramVariant& source)
    : _plan(source._plan),
      _writtenTextures(source._writtenTextures),
      _writtenBuffers(source._writtenBuffers),
      _device(source._device),
      _layout(source._layout),
      _uniqueIdentifier(source._uniqueIdentifier),
      _identity(source._identity),
      _figures(source._figures),
      _statistics(source._statistics),
      _placement(source._placement),
      _isClone(true),
      _memoryRanges(source._memoryRanges),
      _objectCopy(source._objectCopy),
      _linkInfo(source._linkInfo),
      _visibleFunctions(source._visibleFunctions),
      _pending(source._pending),
      _globalBindings(source._globalBindings) {}

ProgramVariant::~ProgramVariant() = default;

void ProgramVariant::readUsage(const ZVCDeserializedReply& reply, const ZVCCodeGenerator::ShaderInfo& shader) {
    for (uint32_t code : orEmpty(shader.usedSlotCodes())) {
        if (BindingWord{code}.isPlainSlot()) _writtenTextures.set(code);
    }
    for (const auto* argument : orEmpty(shader.driverArguments())) {
        if (argument->kind() == DriverArgumentKind::kBufferUse && argument->written()) {
            _writtenBuffers.set(BindingWord{argument->code()}.slot());
        }
    }

    const auto& starts = orEmpty(reply.functionInfo().memoryRangeStarts());
    const auto& lengths = orEmpty(reply.functionInfo().memoryRangeLengths());
    _memoryRanges.reserve(starts.size());
    // A start without a matching length gets length 0: with three starts and two lengths, the
    // third range is empty.
    for (uint32_t i = 0; i < starts.size(); ++i)
        _memoryRanges.push_back({starts[i], i < lengths.size() ? lengths[i] : 0});
}

// The data section comes from the state's data block and not from the placement, so `_stateLoad`
// must be set before this is called.
DynamicLoader::PlacedSections ProgramVariant::placedSections() const {
    return {code(), _placement.constants.view(), _placement.strings.view(), _stateLoad->dataBlock->constantData(),
            _placement.common.view()};
}

ProgramVariant::SlotsToList ProgramVariant::slotsToListAfter(const ProgramVariant* before) const {
    const BindingMasks& masks = stateLoad().masks;
    if (!before) return {masks.combinedBuffers, masks.combinedTextures};
    if (before == this) return {};
    const BindingMasks& old = before->stateLoad().masks;
    // Example for the buffers: with uses 0111 now and 0011 before, and writes 0010 now and none
    // before, bit 2 is listed as newly used and bit 1 as newly written, giving 0110. Bit 0 is
    // skipped, because its use has not changed.
    return {masks.combinedBuffers & (~old.combinedBuffers | (_writtenBuffers & ~before->_writtenBuffers)),
            masks.combinedTextures & (~old.combinedTextures | (_writtenTextures & ~before->_writtenTextures))};
}

DynamicLoader::ModuleInfo ProgramVariant::moduleInfo() const {
    return {&_linkInfo, _isClone ? placedSections().withSharedData() : placedSections()};
}

void ProgramVariant::attach(ProgramVariantESLState& state, const ZVCDeserializedReply& reply) {
    // The state comes first, because `placedSections` reads it. The link information must then be
    // filled in before its relocations can be applied.
    _stateLoad = &state;
    state.adoptSections(_placement);
    if (!_layout.isUser) return;
    _linkInfo.initialize(reply, _device, _identity.name, DynamicLoader::ModuleKind::Program);
    _linkInfo.applyInternalRelocations(placedSections());
    _visibleFunctions.populate(reply, code().gpuAddress);
}

void ProgramVariant::cloneProgramInfo(ProgramVariantESLState& state) {
    _stateLoad = &state;
    state.adoptSections(_placement);
    // The copied code already holds addresses of the source's sections, so applying the
    // relocations afresh would add a second address to the first.
    _linkInfo.relocateCopy(placedSections());
}

void ProgramVariant::finalize() {
    const std::lock_guard guard(_mutex);
    if (!_pending) return;
    // These names refer into `*_pending`, so the reset has to stay the last step.
    const auto& [remap, bindings, argumentIndices] = *_pending;
    _plan.planArguments(_layout, remap, bindings);
    planBindingPositions(*_pending);
    markWrittenBindings(remap, bindings);
    finalizeStage(remap, bindings);
    _pending.reset();
}

bool ProgramVariant::isFinalized() const {
    const std::lock_guard guard(_mutex);
    return !_pending;
}

void ProgramVariant::planBindingPositions(const Pending& pending) {
    if (!pending.argumentIndices) return;
    std::map<uint32_t, uint32_t> positions;
    for (const BindingRecord& buffer : pending.bindings.buffers) {
        if (buffer.code.isInArgumentTable()) continue;
        const auto index = pending.argumentIndices->find(buffer.code.slot());
        stopUnless(index != pending.argumentIndices->end(), "a buffer is missing from the argument index map");
        // The key is odd, twice the remapped position plus one. If `buffer.index` is 6 and the
        // remap puts buffer 3 at position 4, the key is 9. The map sorts the keys and keeps the
        // last value for a repeated one.
        positions[2 * pending.remap.bufferPosition(buffer.index / 2) + 1] = index->second;
    }
    _plan.bindingPositions.assign(positions.begin(), positions.end());
}

void ProgramVariant::markWrittenBindings(const ProgramBindingRemap& remap, const ProgramBindingsAndDMAList& bindings) {
    const auto mark = [](ArgumentMask<128>& mask, std::span<const BindingRecord> records) {
        for (const BindingRecord& record : records) {
            if (record.written && !record.code.isInArgumentTable()) mask.set(record.code.slot());
        }
    };
    mark(_writtenTextures, bindings.textures);
    mark(_writtenBuffers, bindings.buffers);
    _writtenTextures |= remap.writtenGlobalTextures;

    const auto writesIndirectly = [](const BindingRecord& record) {
        return record.kind == DriverArgumentKind::kIndirectTextureWrite && !record.code.isInArgumentTable() &&
               !record.code.isPlaceholder();
    };
    // Such a write does not say which texture it reaches, so every texture that the compiler lists
    // as indirectly written is marked.
    if (_layout.isUser && _figures.hasTextureStores &&
        std::ranges::any_of(bindings.driverArguments, writesIndirectly)) {
        markIndirectlyWrittenTextures();
    }
}

void ProgramVariant::markIndirectlyWrittenTextures() {
    // Encoders read this mask without the mutex, so it is not rewritten with the value it already
    // has.
    storeIfChanged(_writtenTextures, _writtenTextures | _figures.indirectlyWrittenTextures);
}

void ProgramVariant::finalizeDriverArguments(const ProgramBindingRemap& remap,
                                             const ProgramBindingsAndDMAList& bindings) {
    _plan.finalizeDriverArguments(_layout);
    if (remap.usesGlobalBindingTable) mergeGlobalBindings({bindings.globalBindings, remap.samplerSlotsEnd});
}

void ProgramVariant::updateWithRuntimeState(const DynamicLoader::RuntimeState& runtime) {
    // The mutex is not recursive, so an `updateStage` override must not call `finalize`,
    // `isFinalized`, `whileUnchanged` or `updateObjectCopy` on this variant.
    const std::lock_guard guard(_mutex);
    updateStage(runtime);
}

void ProgramVariant::mergeGlobalBindings(const DynamicLoader::GlobalBindingTableLayout& linked) {
    // Raised ahead of the early return below, since a link can bring more samplers while the masks
    // stay the same.
    raiseTo(_globalBindings.sampler_state_registers_count, linked.sampler_state_registers_count);
    if (_layout.isUser) _stateLoad->masks.addGlobalBindings(linked, _layout);

    // The table follows from the masks alone.
    DynamicLoader::GlobalBindingMasks& masks = _globalBindings;
    // Merging into a copy shows whether anything is new. Linking the same bindings again then
    // neither stores the masks nor rebuilds the table information.
    DynamicLoader::GlobalBindingMasks merged = masks;
    merged.addBindings(linked);
    if (merged == masks) return;
    masks = merged;
    _plan.updateGlobalBindingTableInfo(_layout, masks);
}

// The limit itself is allowed: without a large stack, 65536 bytes pass and 65537 do not.
bool exceedsStackLimit(const ProgramVariant& variant, uint32_t bytes) {
    constexpr uint32_t kStackLimit = 64 * 1024;
    constexpr uint32_t kLargeStackLimit = 1024 * 1024;
    return bytes > (variant.figures().hasLargeStack ? kLargeStackLimit : kStackLimit);
}

}  // namespace ZVK

// The programs that load a pass's tiles and store them, and their keys.
#include "command/zvka_command_buffer_record.h"
#include "encoders/common/zvka_framebuffer.h"
#include "programs/zvka_background_object_variant.h"
#include "programs/zvka_driver_programs.h"
#include "programs/zvka_end_of_tile_variant.h"
#include "programs/zvka_software_end_of_tile_variant.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {
namespace {

using EndOfTile = _ZVCEndOfTileState;
using TargetMasks = EndOfTileProgramKey::TargetMasks;

// A pass that is not layered reaches one layer of an array as a plain image.
HardwareImageKind storedImageKind(const ZVKHardwareTextureLayout& layout, bool isLayeredPass) {
    using enum HardwareImageKind;
    // Multisampling is tested first, so the layering of the pass has no effect on a multisampled
    // image. Of the rest, a cube counts as an array: it is Image2DArray in a layered pass and
    // Image2D in any other.
    if (layout.isMultisample()) return layout.isArray() ? Image2DMultisampleArray : Image2DMultisample;
    if (layout.isArray() || layout.isCube()) return isLayeredPass ? Image2DArray : Image2D;
    return layout.is3D() ? Image3D : Image2D;
}

// Puts the masks into the key and derives its two flag fields from them. With written 0b11 and
// discarded 0b10, the stored field becomes 0b01. Calling it again on a copied key replaces the
// earlier choice, which is how the software key is made from the final one.
void setTargets(EndOfTileProgramKey& key, TargetMasks targets) {
    key.targets = targets;
    EndOfTile::kStoredTargets.set(key.state.flags, targets.written & ~targets.discarded);
    EndOfTile::kUnknownStoreTargets.set(key.state.flags, targets.written & targets.unknownStore);
}

}  // namespace

// What the hardware form of the store program leaves to the software form.
struct Framebuffer::SoftwareStores {
    // The targets that the software form must handle, with a resolve bit kept apart from the color
    // bit of the same attachment.
    TargetMasks targets;
    // Set once a target that is not wholly discarded has a storage selector other than zero.
    // makeEndOfTileKey then moves every store to the software form.
    bool storesSpilledTarget = false;
};

uint32_t renderTargetConfigurationClass(const Device& device) {
    return renderTargetConfigurationClass(toUnderlying(device.settings().renderTargetPreset.mode));
}

// The bit cast compiles only while the table's field and the key's member have the same size, so a
// change to one layout must be made in the other too.
void setKeyState(BackgroundObjectDriverArgumentTable& table, const BackgroundObjectProgramKey& key) {
    table.drawBufferState = std::bit_cast<decltype(table.drawBufferState)>(key.ds);
    table.passWord = key.state;
}

void setKeyState(EndOfTileDriverArgumentTable& table, const EndOfTileProgramKey& key) {
    table.keyState = std::bit_cast<decltype(table.keyState)>(key.state);
}

// The empty variant comes from the device and can be had at any time. The others are pointers that
// choosePrograms fills in, so it must have run before they are asked for.
const BackgroundObjectProgramVariant& Framebuffer::getBGOProgramVariant(BGOProgramVariantType type) const {
    if (type == BGOProgramVariantType::Empty)
        return _device.driverPrograms().emptyBackgroundObjectVariant(traceArgument());
    return type == BGOProgramVariantType::Start ? *_startVariant : *_resumeVariant;
}

const EndOfTileProgramVariant& Framebuffer::getEOTProgramVariant(EOTProgramVariantType type) const {
    if (type == EOTProgramVariantType::Empty) return _device.driverPrograms().emptyEndOfTileVariant(traceArgument());
    return type == EOTProgramVariantType::Final ? *_finalVariant : *_splitVariant;
}

// Both choosers must run before setKeyState, which copies the keys that they make. A pass of a
// single command takes the start and final keys, and a pass of several takes the resume and split
// keys.
void Framebuffer::choosePrograms(CommandBuffer& commandBuffer, Commands commands) {
    chooseBackgroundPrograms(commandBuffer);
    chooseEndOfTilePrograms(commandBuffer);
    setKeyState(_backgroundDriverArguments, commands == Commands::Single ? _startKey : _resumeKey);
    setKeyState(_endOfTileArguments, commands == Commands::Single ? _finalKey : _splitKey);

    // The maxima cover all four variants and only ever raise what _requirements already holds.
    // With 10, 14, 12 and 8 registers for start, resume, split and final, mostRegisters becomes at
    // least 14.
    for (const FunctionFigures* figures : {&_startVariant->figures(), &_resumeVariant->figures(),
                                           &_splitVariant->figures(), &_finalVariant->figures()}) {
        _requirements.spillBytes = std::max(_requirements.spillBytes, figures->spillBytes);
        _requirements.mostRegisters = std::max(_requirements.mostRegisters, figures->temporaryRegisterCount);
    }
    // Only the start and final variants count here, and the value is replaced, not accumulated. In
    // the example of 10, 14, 12 and 8 registers it is 8.
    _requirements.fewestRegisters =
        std::min(_startVariant->figures().temporaryRegisterCount, _finalVariant->figures().temporaryRegisterCount);
}

// Loading

void Framebuffer::chooseBackgroundPrograms(CommandBuffer& commandBuffer) {
    _startKey = makeBackgroundKey();
    // When no second variant is needed, both keys are equal, so choosePrograms may copy either one
    // into the argument table.
    _resumeKey = _startKey.needsSecondVariant() ? _startKey.secondKey() : _startKey;

    const auto variants =
        _device.driverPrograms().populateBackgroundObjectProgramVariants(_startKey, {}, traceArgument());
    // The command buffer has to take over the use that the lookup reports as held. The two variant
    // pointers kept below do not record it.
    if (variants.holdsUberUse()) commandBuffer.holdUberVariantUse(UberProgramKind::BackgroundObject);
    _startVariant = variants.variant;
    _resumeVariant = variants.second;
}

BackgroundObjectProgramKey Framebuffer::makeBackgroundKey() const {
    using Key = BackgroundObjectProgramKey;
    // Each color attachment has two bits of dimensionCodes, from bit 2 * index up: code 2 at index
    // 3 adds 2 << 6, or 128. An attachment that is not present leaves its bits zero. Layering goes
    // into a separate mask with one bit per attachment.
    uint32_t dimensionCodes = 0, layeredMask = 0;
    forEachSetBit(_masks.present & kColorAttachmentBits, [&](unsigned index) {
        const AttachmentImage& image = _attachments[index];
        const AttachmentAddressing addressing = makeAttachmentAddressing(*image.texture, image.slice, image.depthPlane);
        dimensionCodes |= addressing.dimensionCode << 2 * index;
        if (addressing.isLayered) layeredMask |= attachmentBit(index);
    });

    Key key;
    key.ds = _drawBufferState;
    key.state = Key::kDimensionCodes(dimensionCodes) | Key::kLayeredMask(layeredMask) | Key::kClearMask(_masks.clear) |
                Key::kLoadMask(_masks.load) | Key::kDeviceConfiguration(renderTargetConfigurationClass(_device));
    return key;
}

// Storing

void Framebuffer::chooseEndOfTilePrograms(CommandBuffer& commandBuffer) {
    // Filled by makeEndOfTileKey as a second result, so it may be read only after that call.
    SoftwareStores software;
    _finalKey = makeEndOfTileKey(software);
    _splitKey = _finalKey.secondKey();
    // Kept for chooseLateStorePrograms, which uses it to send a late resolve to the form of the
    // program that can perform it.
    _softwareResolveTargets = software.targets.unknownStore;

    DriverPrograms& programs = _device.driverPrograms();
    const auto variants = programs.populateEndOfTileProgramVariants(_finalKey, {}, traceArgument());
    if (variants.holdsUberUse()) commandBuffer.holdUberVariantUse(UberProgramKind::EndOfTile);
    _finalVariant = variants.variant;
    _splitVariant = variants.second;

    // Without software work, no software variant is looked up and _softwareEndOfTile keeps its
    // value. mayStoreOrResolveOnlyAtTheEnd tests that pointer before it uses it.
    if (software.targets.written == 0) return;
    // The software key differs from the final key only in its target masks and its software flag.
    // The words that describe the targets are shared, so both forms agree on formats and
    // dimensions.
    EndOfTileProgramKey softwareKey = _finalKey;
    setTargets(softwareKey, software.targets);
    EndOfTile::kIsSoftware.set(softwareKey.state.flags, true);
    _softwareEndOfTile = &programs.findOrCreateSWEndOfTileVariant(softwareKey, {}, traceArgument());
}

EndOfTileProgramKey Framebuffer::makeEndOfTileKey(SoftwareStores& software) const {
    EndOfTileProgramKey key;
    key.state.flags = EndOfTile::kColorSampleCount(_colorSampleCount) | EndOfTile::kImageblockBytes(imageblockBytes()) |
                      EndOfTile::kIsForPass(true);
    forEachSetBit(_masks.present & kColorAttachmentBits,
                  [&](unsigned index) { addEndOfTileTargets(index, key, software); });

    // The hardware form cannot reach the spill area, and then the software form takes over every store.
    TargetMasks hardware = key.targets;
    if (software.storesSpilledTarget) {
        // Marks all that was written as discarded, so that setTargets leaves the hardware form no
        // stores. With written 0b0101 and discarded 0b0001, software gains 0b0100 and the stored
        // field for hardware becomes 0.
        software.targets.unknownStore |= hardware.unknownStore;
        software.targets.written |= hardware.written & ~hardware.discarded;
        hardware = {.written = hardware.written, .discarded = hardware.written};
    }
    setTargets(key, hardware);
    return key;
}

void Framebuffer::addEndOfTileTargets(unsigned index, EndOfTileProgramKey& key, SoftwareStores& software) const {
    const uint32_t drawBuffer = _drawBufferState.encoded[index];
    const uint32_t bit = attachmentBit(index);
    const bool isMultisampled = _colorSampleCount > 1;
    const bool isUnknown = _masks.unknownStore & bit;
    // An attachment that resolves without storing skips its store, one that stores without
    // resolving skips its resolve, and a discarded one skips both. If store and resolve are both
    // set, neither is skipped. An undecided attachment that is in none of these masks skips
    // neither, so its program can still do either.
    const bool skipsStore = ((_masks.resolve & ~_masks.store) | _masks.discard) & bit;
    const bool skipsResolve = ((_masks.store & ~_masks.resolve) | _masks.discard) & bit;

    uint16_t written = colorTargetBit(index);
    uint16_t discarded = skipsStore ? colorTargetBit(index) : 0;
    key.state.words[index] = endOfTileTargetWord(index, _attachments[index]);

    // A pass under the native conventions may be given its resolve target later.
    if (_resolveTargets[index] || (isMultisampled && _usesNativeConventions)) {
        written |= resolveTargetBit(index);
        if (skipsResolve) discarded |= resolveTargetBit(index);

        const bool isFloat32 =
            ZVCDrawBuffer::kPBESourceFormat.get(drawBuffer) == toUnderlying(eZVKTextureFormatEncoding::F32);
        // Only a multisampled F32 color whose resolve is not skipped goes to the software form.
        const bool resolvesInSoftware = isFloat32 && isMultisampled && !skipsResolve;
        key.state.words[kMaxDrawBuffers + index] =
            endOfTileTargetWord(index, _resolveTargets[index]) |
            EndOfTile::kResolvesInSRGB(isMultisampled && ZVCDrawBuffer::kGammaCorrection.get(drawBuffer)) |
            EndOfTile::kResolvesInSoftware(resolvesInSoftware);
        if (resolvesInSoftware) {
            // Software takes over the attachment's store together with its resolve. Its copy of
            // discarded must be taken before the next statement, which for a decided action widens
            // discarded to all that is written and so stops the hardware form. For a pass that
            // only resolves, software gets both bits as written and the color bit as discarded,
            // leaving it just the resolve. An undecided action is noted in unknownStore instead,
            // and the hardware bits stay.
            software.targets.written |= written;
            software.targets.discarded |= discarded;
            (isUnknown ? software.targets.unknownStore : discarded) |= written;
        }
    }

    key.targets.written |= written;
    key.targets.discarded |= discarded;
    if (isUnknown) key.targets.unknownStore |= written;
    // Comes last because it needs the final value of discarded. An attachment that was just handed
    // to software with a decided action is wholly discarded here and does not count as spilled.
    software.storesSpilledTarget |= discarded != written && EndOfTile::kStorageSelector.get(key.state.words[index]);
}

bool Framebuffer::mayStoreOrResolveOnlyAtTheEnd() const {
    const uint32_t undecided = undecidedStores();
    // A resolve, decided or not, counts only if it has a target. This answers without looking at
    // the software program.
    if ((_masks.resolve | undecided) & _masks.hasResolveTarget) return true;
    const uint32_t softwareStores = _endOfTileArguments.softwareLateStores | (undecided & kColorAttachmentBits);
    return _softwareEndOfTile && _softwareEndOfTile->hasTargetToStore(softwareStores & 0xFFFF);
}

// The programs were built from a word that says whether the target has a sparse page queue. A
// target with a sparse heap is accepted in any case. One without is accepted only if neither the
// final nor the split key expects the queue, as either may be in use.
bool Framebuffer::canStoreIntoColorResolveTarget(unsigned index, const AttachmentImage& target) const {
    const auto usesPageQueue = [&](const EndOfTileProgramKey& key) {
        return EndOfTile::kHasSparsePageQueue.get(key.state.words[kMaxDrawBuffers + index]);
    };
    return target.resources.sparseHeap || !(usesPageQueue(_finalKey) || usesPageQueue(_splitKey));
}

uint32_t Framebuffer::endOfTileTargetWord(unsigned index, const AttachmentImage& image) const {
    const uint32_t drawBuffer = _drawBufferState.encoded[index];
    const HardwareImageKind kind =
        image ? storedImageKind(*image.texture, _renderTargetArrayLength > 1) : HardwareImageKind::Image2D;
    // The quotient tells which imageblock's worth of storage holds the color. With 16-byte
    // imageblocks, offset 8 gives 0 and offset 16 gives 1. Anything above zero lies beyond the
    // imageblock, and addEndOfTileTargets treats it as spilled.
    return EndOfTile::kStorageSelector(ZVCDrawBuffer::kOutputPartitionOffset.get(drawBuffer) / imageblockBytes()) |
           EndOfTile::kComponentType(ZVCDrawBuffer::kPBESourceFormat.get(drawBuffer)) |
           EndOfTile::kChannelCount(ZVCDrawBuffer::kNumWrittenComponents.get(drawBuffer)) |
           EndOfTile::kDimensionCode(kind) | EndOfTile::kHasSparsePageQueue(bool(image.resources.sparseHeap));
}

}  // namespace ZVK

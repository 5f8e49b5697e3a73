// Store actions and resolve targets, which stay open until the pass ends.
#include "device/core/zvka_device.h"
#include "encoders/common/zvka_framebuffer.h"

namespace ZVK {
namespace {

// The lowest code that setDepthStencilResolveTarget lets a plane have once it is given a target.
constexpr uint32_t kFirstSampleFilterCode = 1;

void assignBits(uint32_t& mask, uint32_t bits, bool on) { mask = on ? mask | bits : mask & ~bits; }

}  // namespace

// Late store actions

void Framebuffer::setColorStoreAction(NVXStoreAction action, unsigned index, bool drop) {
    // Only an attachment whose action was left open can be set late; a call for any other is
    // ignored. The bit in unknownStore is not cleared here, so a later call may still change the
    // action.
    if (index >= kMaxDrawBuffers || !(_masks.unknownStore & attachmentBit(index))) return;
    // The request is remembered even if it has no effect. When it has one, recordStoreAction
    // overwrites it with the action that really applies.
    _storeActions[index] = action;
    if (const auto effective = effectiveLateAction(index, action, drop)) {
        recordStoreAction(index, *effective);
        chooseLateStorePrograms(index, *effective);
    }
}

void Framebuffer::setDepthStencilStoreAction(DepthStencilPlane plane, NVXStoreAction action) {
    const unsigned attachment = attachmentOf(plane);
    if (!(_masks.unknownStore & attachmentBit(attachment))) return;
    _storeActions[attachment] = action;
    // No program masks are chosen as for color: depth and stencil are stored through registers,
    // which finalizeStoreActions settles.
    if (const auto effective = effectiveLateAction(attachment, action, false))
        recordStoreAction(attachment, *effective);
}

void Framebuffer::decideStore(unsigned attachment, bool keep) {
    const NVXStoreAction action =
        withoutMemorylessStore(attachment, keep ? NVXStoreAction::Store : NVXStoreAction::DontCare);
    // Color passes drop as true, so that a DontCare decided here is carried out and not turned
    // into a store. It also still needs its bit in unknownStore, whereas depth and stencil are
    // recorded without that test.
    if (attachment < kMaxDrawBuffers) return setColorStoreAction(action, attachment, true);
    recordStoreAction(attachment, action);
}

// A memoryless attachment lies in no memory: a store that the driver decides for it keeps only a resolve into a target.
NVXStoreAction Framebuffer::withoutMemorylessStore(unsigned attachment, NVXStoreAction action) const {
    const uint32_t bit = attachmentBit(attachment);
    if (!(_masks.memoryless & bit)) return action;
    // With a target, StoreAndMultisampleResolve becomes MultisampleResolve. Without one it becomes
    // DontCare, as does a plain Store in either case.
    return isResolving(action) && (_masks.hasResolveTarget & bit) ? NVXStoreAction::MultisampleResolve
                                                                  : NVXStoreAction::DontCare;
}

// None when the attachment stays as it was.
std::optional<NVXStoreAction> Framebuffer::effectiveLateAction(unsigned attachment, NVXStoreAction action,
                                                               bool drop) const {
    // Stores and resolves pass through as they are. Of the rest only DontCare can have an effect:
    // it is kept if drop is set or the attachment is memoryless, becomes Store for a pass without
    // native conventions on a device with the creation flag, and otherwise changes nothing.
    if (isStoring(plainStoreAction(attachment, action)) || isResolving(action)) return action;
    if (action != NVXStoreAction::DontCare) return std::nullopt;
    if (drop || (_masks.memoryless & attachmentBit(attachment))) return action;
    if (!_usesNativeConventions && _device.has(CreationFlag::RuntimeAttachmentAction2)) return NVXStoreAction::Store;
    return std::nullopt;
}

void Framebuffer::recordStoreAction(unsigned attachment, NVXStoreAction action) {
    const uint32_t bit = attachmentBit(attachment);
    _storeActions[attachment] = action;
    // Each of the three bits is set or cleared anew, so a second decision leaves no trace of the
    // first. Going from DontCare to Store, for example, clears discard as it sets store.
    assignBits(_masks.store, bit, isStoring(plainStoreAction(attachment, action)));
    assignBits(_masks.resolve, bit, isResolving(action));
    assignBits(_masks.discard, bit, action == NVXStoreAction::DontCare);
}

void Framebuffer::chooseLateStorePrograms(unsigned index, NVXStoreAction action) {
    const uint32_t targets =
        (isStoring(action) ? colorTargetBit(index) : 0) | (isResolving(action) ? resolveTargetBit(index) : 0);
    uint32_t& hardware = _endOfTileArguments.hardwareLateStores;
    uint32_t& software = _endOfTileArguments.softwareLateStores;
    // Both bits of the attachment are removed from both masks first. Otherwise a target chosen by
    // an earlier call would still be stored after the action changed.
    for (uint32_t* mask : {&hardware, &software}) *mask &= ~uint32_t(colorTargetBit(index) | resolveTargetBit(index));

    // A resolve goes to exactly one form of the program. Testing the color bit is enough, because
    // addEndOfTileTargets hands an attachment's color and resolve bits to software together.
    if (isResolving(action)) {
        (_softwareResolveTargets & colorTargetBit(index) ? software : hardware) |= targets;
    } else {
        // A plain store is enabled in the hardware form and, when tiles spill, in the software
        // form too, since makeEndOfTileKey may have moved the stores there. DontCare arrives with
        // no targets and enables neither.
        hardware |= targets;
        if (_tileMemory.spillBytesPerTile) software |= targets;
    }
}

// Late resolve targets and hints

void Framebuffer::setColorResolveTarget(unsigned index, const AttachmentImage& target,
                                        std::optional<bool> flipVertically) {
    _resolveTargets[index] = target;
    _masks.hasResolveTarget |= attachmentBit(index);
    // When the caller gives no orientation, the attachment's own bit in _verticalFlipMask decides.
    configurePBE(target, index, true, flipVertically.value_or(_verticalFlipMask & attachmentBit(index)));
}

void Framebuffer::setDepthStencilResolveTarget(DepthStencilPlane plane, const AttachmentImage& target) {
    _resolveTargets[attachmentOf(plane)] = target;
    _masks.hasResolveTarget |= attachmentBit(attachmentOf(plane));
    // Raises a code that is still below the first-sample filter and keeps one that is already
    // higher.
    _resolveFilterCodes[plane] = std::max(_resolveFilterCodes[plane], kFirstSampleFilterCode);
}

void Framebuffer::setCleared(DepthStencilPlane plane) {
    _masks.load &= ~attachmentBit(attachmentOf(plane));
    // The stored contents are sorted by the load mask, so they have to be derived again once it
    // changes.
    deriveStoreResults();
}

// The end of the pass

// Before the stores are finalised, a store that was decided may still be decided again.
void Framebuffer::deriveStoreResults() {
    const uint32_t undecided = undecidedStores();
    const uint32_t stored = _masks.store | undecided;
    // Each stored attachment falls into exactly one of these two masks, depending on whether the
    // pass loaded it.
    _storesLoadedContents = stored & _masks.load;
    _storesUnloadedContents = stored & ~_masks.load;
    // An undecided color with a target counts as pending. A resolve that finalizeStoreActions
    // chose by default does not, so _defaultedResolves is taken out.
    _isResolvePending =
        (undecided & _masks.hasResolveTarget & kColorAttachmentBits) || (_masks.resolve & ~_defaultedResolves);
}

void Framebuffer::finalizeStoreActions() {
    // Attachments that have been decided leave the mask first. The results are then derived before
    // the loop gives open planes a default, so those defaults do not alter them.
    _masks.unknownStore = undecidedStores();
    deriveStoreResults();
    for (const DepthStencilPlane plane : kDepthStencilPlanes) {
        const uint32_t bit = attachmentBit(attachmentOf(plane));
        // A plane still open at the end is stored and resolved, so that neither result is lost.
        // This must come before the test below, which then sees the default resolve too. Color
        // attachments keep their bits in unknownStore.
        if (_masks.unknownStore & bit) {
            recordStoreAction(attachmentOf(plane),
                              withoutMemorylessStore(attachmentOf(plane), NVXStoreAction::StoreAndMultisampleResolve));
            _masks.unknownStore &= ~bit;
            _defaultedResolves |= bit;
        }
        if (_masks.resolve & _masks.hasResolveTarget & bit) patchResolveStoreActions(plane);
    }
}

// The hardware resolves as it stores, so a plane that is also stored as it is needs a command of its own.
void Framebuffer::patchResolveStoreActions(DepthStencilPlane plane) {
    using Registers = DepthStencilRegisters;
    const uint32_t bit = attachmentBit(attachmentOf(plane));
    const bool isStored = _masks.store & bit;
    const DepthStencilSurface target = _resolveTargets[attachmentOf(plane)].resolveSurface(plane);

    // If the plane is also stored, the last command keeps its own store and a later command writes
    // the target. If it is only resolved, the last command's store is pointed at the target and no
    // extra command is needed.
    Registers& registers = isStored ? _resolveRegisters : _lastRenderRegisters;
    registers.planes[plane].store = target;
    registers.setStoreMetadata(plane, target.metadataBase);
    // Stencil may take the sample that depth's filter picks.
    Registers::kDepthResolveFilter.set(registers.control, _resolveFilterCodes[kDepthPlane]);
    if (plane == kStencilPlane) Registers::kStencilResolveFilter.set(registers.control, _resolveFilterCodes[plane]);

    if (isStored) {
        // The extra command needs the load as well as the store: it reads back the plane that the
        // pass stored and resolves it on the way out.
        _resolveCommandOperations |= DepthStencilOperations::both(plane);
    } else {
        // The accesses passed to assignCommandFields may leave this plane out. Forcing the load at
        // the start and the store at the end makes the resolve happen all the same.
        if (_masks.load & bit) _forcedFirstOperations |= DepthStencilOperations::load(plane);
        _forcedLastOperations |= DepthStencilOperations::store(plane);
    }
}

void Framebuffer::settleDepthOnlyStore(bool isForbidden) {
    // Without store metadata the control bit is left as it is. As patchResolveStoreActions may
    // replace the metadata address, this belongs after finalizeStoreActions.
    if (_lastRenderRegisters.planes[kDepthPlane].store.metadataBase == 0) return;
    DepthStencilRegisters::kStandalone.set(_lastRenderRegisters.control, _isDepthOnly && !isForbidden);
}

}  // namespace ZVK

/*
 * Derives the uber and second-variant keys of the programs that start and end a pass. An uber key
 * keeps just a few traits of the exact key, and a key counts as uber when it equals its own uber
 * form. What `uberForm` keeps or drops therefore also decides which keys are treated as
 * precompiled. The second keys serve a pass that is split.
 */
#include "compiler/zvka_driver_keys.h"

namespace ZVK {

using DrawBufferSummary = _ZVCDrawBufferStateInternal;
using EndOfTile = _ZVCEndOfTileState;

BackgroundObjectProgramKey BackgroundObjectProgramKey::uberKey(uint32_t colorSampleCountPOT) {
    BackgroundObjectProgramKey key;
    key.ds.state =
        DrawBufferSummary::kLIBSpillingKnown(true) | DrawBufferSummary::kColorSampleCountPOT(colorSampleCountPOT);
    key.state = kUber(true);
    return key;
}

std::array<BackgroundObjectProgramKey, 3> BackgroundObjectProgramKey::enumerateUberKeys() {
    return {uberKey(0), uberKey(1), uberKey(2)};
}

void BackgroundObjectProgramKey::addToSerializeStream(KeyStream& stream) const {
    stream.addRecord(_ZVCRecordType::BackgroundObject, state);
    stream.addRecord(_ZVCRecordType::DrawBufferState, ds);
}

BackgroundObjectProgramKey BackgroundObjectProgramKey::uberForm() const {
    BackgroundObjectProgramKey uber = uberKey(DrawBufferSummary::kColorSampleCountPOT.get(ds.state));
    // The slab bit is carried over, so an uber key with slabs still equals its own uber form,
    // although `enumerateUberKeys` lists only keys without it.
    uber.ds.state |= ds.state & DrawBufferSummary::kUseSlabs.kMask;
    return uber;
}

bool BackgroundObjectProgramKey::allowsUber() const {
    // Spilling must be known to be off: the uber key states exactly that, so it can't stand in for
    // an unknown or spilling layout.
    return kDeviceConfiguration.get(state) == 0 && DrawBufferSummary::kLIBSpillingKnown.get(ds.state) &&
           !DrawBufferSummary::kLIBSpilling.get(ds.state);
}

// With attachments 0 and 1 enabled, clear mask 1 and load mask 2 become 0 and 3, so the result
// needs no second variant itself.
BackgroundObjectProgramKey BackgroundObjectProgramKey::secondKey() const {
    BackgroundObjectProgramKey second = *this;
    kClearMask.set(second.state, 0);
    kLoadMask.set(second.state, ds.enabledBits());
    return second;
}

// The system's cache holds the empty program and the uber programs, those with and without slabs.
bool BackgroundObjectProgramKey::isPrecompiledToPipelineCache() const {
    return isUber() || *this == BackgroundObjectProgramKey();
}

EndOfTileProgramKey EndOfTileProgramKey::uberKey(bool spills, bool hasSparsePageQueue) {
    EndOfTileProgramKey key;
    key.state.words[0] = EndOfTile::kStorageSelector(spills) | EndOfTile::kHasSparsePageQueue(hasSparsePageQueue);
    key.state.flags = EndOfTile::kUber(true);
    return key;
}

std::array<EndOfTileProgramKey, 4> EndOfTileProgramKey::enumerateUberKeys() {
    return {uberKey(false, false), uberKey(true, false), uberKey(false, true), uberKey(true, true)};
}

EndOfTileProgramKey EndOfTileProgramKey::uberForm() const {
    uint32_t anyTarget = 0;
    // One target outside tile memory is enough, since the OR keeps its selector nonzero.
    for (uint32_t word : state.words) anyTarget |= word;
    return uberKey(EndOfTile::kStorageSelector.get(anyTarget) != 0, EndOfTile::kHasSparsePageQueue.get(anyTarget));
}

bool EndOfTileProgramKey::allowsUber() const {
    return !EndOfTile::kIsSoftware.get(state.flags) && !EndOfTile::kNeedsExactProgram.get(state.flags);
}

EndOfTileProgramKey EndOfTileProgramKey::secondKey() const {
    EndOfTileProgramKey second = *this;
    // Drops the resolve targets and resets the other two masks: written 0x0103 becomes 0x0003.
    second.targets = {.written = static_cast<uint16_t>(targets.written & lowBits(kMaxDrawBuffers))};
    // The compiler sees the state and not `targets`, so the stored mask has to follow the new
    // written mask.
    EndOfTile::kStoredTargets.set(second.state.flags, second.targets.written);
    EndOfTile::kUnknownStoreTargets.set(second.state.flags, 0);
    return second;
}

bool EndOfTileProgramKey::isPrecompiledToPipelineCache() const { return isUber() || *this == EndOfTileProgramKey(); }

void _ZVCStatelessPSODynamicLibraryStateZVP::appendNameComponent(std::string& name, bool isFloat, bool is32Bit,
                                                                 uint32_t componentsMinusOne) {
    name += '.';
    // Zero means a scalar, which gets no count; 1 with a 16-bit float gives ".v2f16".
    if (componentsMinusOne != 0) name.append("v").append(std::to_string(componentsMinusOne + 1));
    name += isFloat ? 'f' : 'i';
    name += is32Bit ? "32" : "16";
}

}  // namespace ZVK

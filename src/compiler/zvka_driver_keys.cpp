#include "compiler/zvka_driver_keys.h"

#include <algorithm>

namespace ZVK {

using DrawBufferSummary = _ZVCDrawBufferStateInternal;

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

// The system's cache holds the empty program and the uber programs, those with and without slabs.
bool BackgroundObjectProgramKey::isPrecompiledToPipelineCache() const {
    BackgroundObjectProgramKey uber = uberKey(DrawBufferSummary::kColorSampleCountPOT.get(ds.state));
    uber.ds.state |= ds.state & DrawBufferSummary::kUseSlabs.kMask;
    return *this == uber || *this == BackgroundObjectProgramKey();
}

EndOfTileProgramKey EndOfTileProgramKey::uberKey(bool storesColor, bool option) {
    EndOfTileProgramKey key;
    key.state.words[0] = _ZVCEndOfTileState::kUberStoresColor(storesColor) | _ZVCEndOfTileState::kUberOption(option);
    key.state.flags = _ZVCEndOfTileState::kUber(true);
    return key;
}

std::array<EndOfTileProgramKey, 4> EndOfTileProgramKey::enumerateUberKeys() {
    return {uberKey(false, false), uberKey(true, false), uberKey(false, true), uberKey(true, true)};
}

bool EndOfTileProgramKey::isPrecompiledToPipelineCache() const {
    return *this == EndOfTileProgramKey() || std::ranges::count(enumerateUberKeys(), *this) != 0;
}

void _ZVCStatelessPSODynamicLibraryStateZVP::appendNameComponent(std::string& name, bool isFloat, bool is32Bit,
                                                                 uint32_t componentsMinusOne) {
    name += '.';
    if (componentsMinusOne != 0) name.append("v").append(std::to_string(componentsMinusOne + 1));
    name += isFloat ? 'f' : 'i';
    name += is32Bit ? "32" : "16";
}

}  // namespace ZVK

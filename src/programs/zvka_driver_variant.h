// What the variants of the driver's own programs share.
#pragma once

#include "hardware/zvka_spill.h"
#include "programs/zvka_driver_arguments.h"
#include "programs/zvka_program_variant.h"

namespace ZVK {

// All in which one kind's way to its arguments differs from another's.
struct DriverProgramLayout {
    ArgumentTableLayout table;
    std::span<const DriverValue> values{};  // the driver-table words behind each kind of request
    // A kind that names no driver words may leave their list as it was sized: all 0, and not finalised.
    bool finalizesDriverArguments = true;
};

// For a program whose state-load program finds no address in any table.
constexpr ArgumentTableLayout layoutWithoutArgumentTable(ProgramVariantType type) {
    return {
        .variantType = type,
        .textureWord = [](uint32_t, bool) { return ArgumentTableLayout::kNoWord; },
        .samplerWord = [](uint32_t) { return ArgumentTableLayout::kNoWord; },
        .bufferCode = [](uint32_t) { return DriverArgumentOffset::kNoSource; },
        .heapBaseCodes = {DriverArgumentOffset::kNoSource, DriverArgumentOffset::kNoSource},
        .buffersForTableTextures = ArgumentMask<128>::of(0),
        .buffersForTableSamplers = ArgumentMask<128>::of(0),
    };
}

// For a program without textures or samplers. Its heaps of image states count as buffer 0.
constexpr ArgumentTableLayout layoutWithBuffers(ProgramVariantType type, uint32_t (*bufferCode)(uint32_t slot)) {
    ArgumentTableLayout layout = layoutWithoutArgumentTable(type);
    layout.bufferCode = bufferCode;
    layout.heapBaseCodes = {bufferCode(0), bufferCode(0)};
    return layout;
}

// Every buffer is the first word of the driver table, a `ClearVisibilityArgumentTable`.
constexpr ArgumentTableLayout clearVisibilityLayout(ProgramVariantType type) {
    return layoutWithBuffers(type, [](uint32_t) { return DriverArgumentOffset::in(GatherSegment::Driver, 0); });
}

// The codes of the 32-bit words that a driver program asks for. A word that no request names reads driver word 0.
std::vector<uint32_t> driverArgumentCodes(std::span<const DriverValue>, const ZVCDeserializedReply&);

// Owned by a cache or a slot of the device core. It is never finalised, linked or cloned: once its kind's constructor
// has run, any thread may read it.
class DriverProgramVariant : public ProgramVariant {
protected:
    // Places the code, plans the gathers and builds the loads. The kind then closes the state-load program, with
    // `_stateLoad.encoder.finish()`, and derives its hardware words. The layout is a constant.
    DriverProgramVariant(const DriverProgramLayout&, W9X::Device&, const ZVCDeserializedReply&);
    DriverProgramVariant(const DriverProgramLayout&, const VariantSource&);

    SpillParamsCommon computeSpillParams() const;

    ProgramVariantESLState _stateLoad;
};

}  // namespace ZVK

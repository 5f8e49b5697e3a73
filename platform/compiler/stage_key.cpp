/*
 * Unpacks the key's records into one flat set of fields, so that the stage code need not know the
 * word layouts. Records place the facts they share at different words and bits, so each has its
 * own block, and an absent record leaves the defaults. The blocks run in turn: where a key holds
 * several records, a later one overwrites the fields they share.
 */
#include "compiler/stage_key.h"

namespace Platform::CompilerCore {

StageKey::StageKey(const KeyData& key)
    : varyingSemantics(key.text(_ZVCRecordType::VaryingSemantics)),
      varyingTypes(key.text(_ZVCRecordType::VaryingTypes)) {
    using enum _ZVCRecordType;
    if (const auto state = key.record(VertexState); !state.empty()) {
        const uint32_t flags = state[4];
        readOptions(state[3]);
        factorStepFunction = bitsOf(flags, 10, 2);
        viewCount = bitsOf(flags, 14, 4);
        manufacturesVaryings = bitsOf(flags, 18);
        wideSamplers = bitsOf(flags, 19);
        addsPointSize = bitsOf(flags, 20);
    }
    if (const auto state = key.record(ObjectState); !state.empty()) {
        readOptions(state[3]);
        wideSamplers = bitsOf(state[4], 0);
        maxTotalThreads = state[5];
        payloadLength = state[6];
    }
    if (const auto state = key.record(MeshState); !state.empty()) {
        const uint32_t flags = state[4];
        readOptions(state[3]);
        viewCount = bitsOf(flags, 0, 4);
        manufacturesVaryings = bitsOf(flags, 4);
        wideSamplers = bitsOf(flags, 5);
        maxTotalThreads = state[5];
    }
    if (const auto state = key.record(FragmentState); !state.empty()) {
        readOptions(state[15]);
        wideSamplers = bitsOf(state[17], 2);
        readRenderTargets(state, key.record(DrawBufferState));
    }
    if (const auto state = key.record(ComputeState); !state.empty()) {
        maxTotalThreads = state[2];
        readOptions(state[3]);
        wideSamplers = bitsOf(state[4], 1);
    }
    if (const auto state = key.record(TileState); !state.empty()) maxTotalThreads = state[0];
    if (const auto state = key.record(DynamicLibrary); !state.empty()) readOptions(state[0]);
}

// Bits 10 to 25 hold the register limit, which can thus be at most 65535.
void StageKey::readOptions(uint32_t word) {
    wantsStatistics = bitsOf(word, 0);
    maxRegisters = bitsOf(word, 10, 16);
    wantsDebugInfo = bitsOf(word, 26);
}

void StageKey::readRenderTargets(std::span<const uint32_t> state, std::span<const uint32_t> drawBuffers) {
    constexpr uint32_t kUnknownFormat = 23;
    const uint32_t channelEnables = state[2], unknownMasks = state[3];
    const auto blendWords = state.subspan(6, kRenderTargetCount);

    // The word after the eight targets is a mask with one bit for each target, so drawBuffers must
    // hold at least nine words.
    presentTargets = uint8_t(drawBuffers[kRenderTargetCount]);
    for (unsigned target = 0; target < kRenderTargetCount; ++target) {
        const bool maskIsUnknown = bitsOf(unknownMasks, target);
        for (unsigned channel = 0; channel < 4; ++channel) {
            // The key groups the enables by channel, eight targets to a byte; the result groups
            // them by target. Channel 1 of target 2 moves from bit 10 to bit 9. An unknown mask
            // counts as written, so that no component is dropped.
            const bool written = maskIsUnknown || bitsOf(channelEnables, 8 * channel + target);
            writtenComponents |= uint32_t(written) << (4 * target + channel);
        }
        blendedTargets |= bitsOf(blendWords[target], 0) << target;
        const bool blendIsUnknown = bitsOf(blendWords[target], 27);
        const bool formatIsUnknown = bitsOf(drawBuffers[target], 0, 5) == kUnknownFormat;
        // One unknown part in a single target is enough to set this.
        linksFramebufferAccess |= maskIsUnknown || blendIsUnknown || formatIsUnknown;
    }
}

}  // namespace Platform::CompilerCore

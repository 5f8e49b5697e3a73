/*
 * Derives the thread limits of a tile function from its compile reply, and keeps the state-load
 * program that starts it. Construction attaches the state to the base class and finalizes it
 * unless the code awaits linking. finalizeStage notes whether the function reads tile parameters,
 * and updateStage merges a runtime state's bindings and figures.
 */
#include "programs/zvka_tile_variant.h"

#include <algorithm>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "hardware/zvka_thread_limits.h"
#include "programs/zvka_program_bindings.h"

namespace ZVK {

using ZVCMetadata::orEmpty;

TileFunctionInfo::TileFunctionInfo(const ZVCDeserializedReply& reply, uint32_t descriptorThreadLimit) {
    const auto* tile = orEmpty(reply.architectureMetadata()).tile();
    // The function's own limit replaces the descriptor's whenever the reply has a tile record,
    // even if that limit is 0.
    requestedThreadLimit = tile ? tile->maxTotalThreadsPerThreadgroup() : descriptorThreadLimit;
    maxTotalThreadsPerThreadgroup =
        largestTileThreads(maxTotalThreads(requestedThreadLimit, reply.shaderInfo().temporaryRegisterCount()));
    usesTelemetryFeature = orEmpty(tile).usesTelemetryFeature();
}

TileProgramVariant::TileProgramVariant(const VariantSource& source, uint32_t descriptorThreadLimit,
                                       Ref<NVXData> instrumentationData)
    : StageProgramVariant(W9X::UserTileArgumentTableLayout, source, std::move(instrumentationData)),
      _state(source, code(), _ZVCDrawBufferState{}),
      _function(source.reply, descriptorThreadLimit) {
    attach(_state, source.reply);
    finalizeUnlessAwaitingLink();
}

// The clone's state is built on its own copy of the code, while the tile parameter flag is copied,
// as this constructor does not scan the bindings again.
TileProgramVariant::TileProgramVariant(const TileProgramVariant& source)
    : StageProgramVariant(source),
      _state(source._state, code()),
      _function(source._function),
      _readsTileParameters(source._readsTileParameters) {
    cloneProgramInfo(_state);
}

void TileProgramVariant::finalizeStage(const ProgramBindingRemap& remap, const ProgramBindingsAndDMAList& bindings) {
    _state.finalize(remap);
    // The kinds of the threads per tile and of the tile parameters.
    constexpr uint32_t kFirstTileParameterKind = 0x36, kLastTileParameterKind = 0x39;
    // One record of kind 0x36 to 0x39, both included, is enough; an empty list gives false.
    _readsTileParameters = std::ranges::any_of(bindings.driverArguments, [](const BindingRecord& record) {
        return record.kind >= kFirstTileParameterKind && record.kind <= kLastTileParameterKind;
    });
    planDriverArguments(kTileDriverValues, remap, bindings);
}

void TileProgramVariant::updateStage(const DynamicLoader::RuntimeState& runtime) {
    mergeGlobalBindings(runtime.global_binding_table_layout);
    _state.updateWithRuntimeState(runtime);
}

}  // namespace ZVK

// The second state-load program of a variant that may run from indirect command buffers.
#pragma once

#include <optional>
#include <span>

#include "hardware/zvka_fragment_shader_words.h"
#include "programs/zvka_state_load_state.h"

namespace ZVK {

// What a stage adds to the facts in its state.
struct ExecuteIndirectOptions {
    std::span<const DriverEIOffset> driverOffsets;
    LoadShaderEmitType form;
    std::optional<FragmentLdShdrFlags> fragmentFlags = std::nullopt;
};

// Builds, finishes and places `state.executeIndirect`. False, leaving it empty, for a function that cannot have one.
bool setupExecuteIndirectESL(ProgramVariantESLState& state, const VariantSource&, const ExecuteIndirectOptions&);

// Places the table from which an indirect command gathers the promoted bindings, unless both lists are empty.
void buildPromotedResourceTable(ProgramVariantESLState& state,
                                const std::array<std::vector<IndirectGather>, 2>& promotedBindings, Heap&);

}  // namespace ZVK

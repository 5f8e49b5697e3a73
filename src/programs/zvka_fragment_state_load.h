#pragma once

#include "hardware/zvka_draw_buffer_state.h"
#include "hardware/zvka_fragment_shader_words.h"
#include "programs/zvka_state_load_state.h"
#include "programs/zvka_varying_table.h"

namespace ZVK {

// The state-load state of fragment, tile and software end-of-tile programs. Owned by their variant.
class FragmentProgramVariantESLState : public ProgramVariantESLState {
public:
    // In `bindingFlags`, which are bits of the render dirty word.
    static constexpr BitField<39, 4> kArgumentGroups{};  // ArgumentGroupFlags
    static constexpr BitField<43> kLoadsArguments{};

    // Programs that are not compiled for render targets pass an empty draw-buffer state.
    FragmentProgramVariantESLState(const VariantSource&, const BufferView& code, const _ZVCDrawBufferState&);
    // The clone has its own varying table.
    FragmentProgramVariantESLState(const FragmentProgramVariantESLState& source, const BufferView& copiedCode);

    void finalize(const ProgramBindingRemap&);
    void updateWithRuntimeState(const DynamicLoader::RuntimeState&);

    // What the compiler says of the program's pass.
    struct PassFacts {
        uint32_t shaderPassInfo = 0;
        uint32_t launchFlags = 0;
        FragmentLdShdrFlags ldShdrFlags;
        bool hasSecondPass = false;
        bool usesImageblock = false;  // known for tile programs only
        uint32_t imageblockSampleLength = 0, imageblockDataBytes = 0;
    };

    const PassFacts pass;
    const ProgramVaryingTable varyingTable;
    FragmentShaderWords shaderWords;          // once finalised
    FragmentShaderWords indirectShaderWords;  // for the execute-indirect program

private:
    void adoptVaryingTable();
    void buildExecuteIndirectProgram(const VariantSource&, uint32_t sampleCount);
    void setBindingFlags(const ProgramBindingRemap&, bool hasLoads);
};

}  // namespace ZVK

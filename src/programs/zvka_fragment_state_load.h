#pragma once

#include "hardware/zvka_draw_buffer_state.h"
#include "hardware/zvka_fragment_shader_words.h"
#include "hardware/zvka_vertex_stream_words.h"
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
        uint32_t shader_pass_info = 0;
        uint32_t launchFlags = 0;
        FragmentLdShdrFlags ldShdrFlags;
        bool has_second_iteration_list = false;
        bool usesImageblock = false;  // known for tile programs only
        uint32_t imageblockSampleLength = 0, imageblockDataBytes = 0;
    };

    const PassFacts pass;
    const ProgramVaryingTable varying_table;
    FragmentShaderWords fragment_shader_words;     // once finalised
    FragmentShaderWords ei_fragment_shader_words;  // for the execute-indirect program
    // As a per-tile dispatch writes them. It draws with no provoking vertex of its own, so flat inputs read the first
    // region of the varying table.
    FragmentShaderWords tileShaderWords(uint64_t stateLoadProgram) const {
        return fragment_shader_words.withAddresses(stateLoadProgram, varying_table.regionAddress(0));
    }
    // The word that points a control stream at either of those, before it has their address.
    static constexpr VDMEncoderGen4::WordPair shader_words_link =
        VDMEncoderGen4::stateWord(0, FragmentShaderWords::kWords);

private:
    void adoptVaryingTable();
    void buildExecuteIndirectProgram(const VariantSource&, uint32_t sampleCount);
    void setBindingFlags(const ProgramBindingRemap&, bool hasLoads);
};

}  // namespace ZVK

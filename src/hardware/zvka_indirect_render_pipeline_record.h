// A render pipeline as the kernels that execute indirect command buffers read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "hardware/zvka_ppp_pipeline_words.h"
#include "hardware/zvka_tessellation_state.h"

namespace ZVK {

struct IndirectRenderPipelineRecord {
    // The state-load instruction that runs a stage's execute-indirect program.
    struct ProgramCall {
        static constexpr ProgramCall to(uint64_t address) {
            return {0xC080, uint16_t(address & ~uint64_t{1}), uint16_t(address >> 16)};
        }

        uint16_t opcode, addressLow, addressHigh;
    };

    // One state block of the primitive processor.
    struct StateBlock {
        uint32_t header;
        uint32_t ispControl, frontFace, backFace;
        float wClamp;
        uint32_t outputSelects;
        std::array<uint32_t, 2> varyingWords;
        uint32_t cullControl;
        uint32_t visQueryTagFlush;
        uint32_t outputSizes;
        std::array<uint32_t, 2> amplifiedVaryingWords;
    };

    // A `VsStateToken` without its last word.
    struct VertexState {
        static constexpr BitField<5> kHasAmplificationWord{};  // in `header`
        static constexpr uint32_t kKeptProgramBits = 0x3B, kSetProgramBits = 0x4;

        uint32_t header, resources, program, outputs, selection;
    };

    struct StageAddresses {
        uint64_t fragment, vertex, object, mesh;
    };

    static constexpr BitField<0> kPatchType{};  // in `tessellationFactors`
    static constexpr BitField<1, 2> kFactorStepFunction{};
    static constexpr BitField<3> kFactorFormat{};

    static constexpr BitField<0> kRasterizes{};  // in `flags`
    static constexpr BitField<1> kTessellates{};
    static constexpr BitField<2> kHasFragmentStage{};
    static constexpr BitField<4> kDerivesPassLate{};  // from the next three flags and the two logical masks
    static constexpr BitField<5> kForcesTranslucentPass{};
    static constexpr BitField<6> kIsMultisampled{};
    static constexpr BitField<7> kIsPunchThrough{};

    ProgramCall vertexProgram;
    std::array<uint16_t, 6> _unused06;
    ProgramCall fragmentProgram;
    std::array<uint16_t, 7> fragmentLdShdr;
    uint16_t _unused26;
    StateBlock state;
    ISPTokenIndirect isp;
    VertexState vertexState;
    uint32_t _unused84;
    FragmentShaderWords fragmentShaderWords;
    uint8_t tessellationFactors;
    std::array<uint8_t, 7> _unused9D;
    TessellationStateRecord tessellation;
    uint8_t flags;
    std::array<uint8_t, 7> _unusedB1;
    StageAddresses globalOffsetTables, globalConstructors;
    uint64_t _unusedF8;
    std::array<uint64_t, 4> shaderConfigTables;  // vertex, fragment, object, mesh
    std::array<uint64_t, 2> _unused120;
    uint64_t logicalInputMask, logicalOutputMask;
    std::array<uint64_t, 3> _unused140;
};
static_assert(sizeof(IndirectRenderPipelineRecord) == 344);
static_assert(offsetof(IndirectRenderPipelineRecord, state) == 0x28);
static_assert(offsetof(IndirectRenderPipelineRecord, fragmentShaderWords) == 0x88);
static_assert(offsetof(IndirectRenderPipelineRecord, flags) == 0xB0);
static_assert(offsetof(IndirectRenderPipelineRecord, logicalInputMask) == 0x130);

}  // namespace ZVK

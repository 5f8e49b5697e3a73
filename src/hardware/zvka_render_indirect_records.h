// What a render encoder hands the driver programs that prepare an indirect command buffer's draws for one execution.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "hardware/zvka_draw_buffer_state.h"
#include "hardware/zvka_vertex_stream_words.h"

namespace ZVK {

// Read by the patch program. Only the named fields are written; the others keep what the pool held.
struct RenderIndirectExecutionParameters {
    static constexpr uint32_t kFixedWord = 14;
    static constexpr uint8_t kInheritedPipeline = 1, kOwnPipelines = 2;
    static constexpr uint32_t kStateWordLowBits = 0x3F;  // of the words that a draw adds a program address to

    uint32_t isDirect;  // 1 when the range was given on the CPU
    uint32_t _unused04;
    uint64_t range;  // first command in bits 0-31 and last in 32-63, or the address of the range record
    std::array<uint8_t, 0x18> _unused10;
    uint8_t inheritsBuffers;
    std::array<uint8_t, 3> _unused29;
    uint32_t zero2C;
    uint64_t zero30;
    uint32_t fixedWord;
    uint32_t _unused3C;
    uint64_t zero40;
    uint8_t pipelineMode;
    std::array<uint8_t, 3> _unused49;
    std::array<uint32_t, 3> vertexStateWords;  // of the bound vertex function's state record, without its program
    std::array<uint32_t, 2> vertexStateTail;
    std::array<uint8_t, 4> _unused60;
    std::array<uint32_t, 2> fragmentStateWord;
    uint32_t fragmentSecondWord;
    uint32_t fragmentAttachmentWord;
    uint32_t fragmentLastWord;
    std::array<uint8_t, 8> _unused78;
    std::array<uint32_t, 5> ispBlock;
    std::array<uint8_t, 0x1C> _unused94;
    std::array<uint16_t, 7> fragmentStateLoad;  // the LdShdr of the pipeline's fragment program for commands
    std::array<uint8_t, 0x12> _unusedBE;
    std::array<uint8_t, 6> vertexJump;
    std::array<uint8_t, 4> _unusedD6;
    std::array<uint8_t, 6> fragmentJump;
    std::array<uint8_t, 0x34> _unusedE0;
    std::array<uint8_t, 8> colorAttachmentMap;  // the physical attachment of each logical one
    std::array<uint8_t, 4> _unused11C;
    _ZVCDrawBufferState drawBufferState;  // the pass's, by which commands find their attachments in tile memory
    std::array<float, 4> blendColor;
    std::array<uint8_t, 0x188> _unused158;
};
static_assert(sizeof(RenderIndirectExecutionParameters) == 736);
static_assert(offsetof(RenderIndirectExecutionParameters, inheritsBuffers) == 0x28 &&
              offsetof(RenderIndirectExecutionParameters, fixedWord) == 0x38 &&
              offsetof(RenderIndirectExecutionParameters, pipelineMode) == 0x48 &&
              offsetof(RenderIndirectExecutionParameters, vertexStateWords) == 0x4C &&
              offsetof(RenderIndirectExecutionParameters, vertexStateTail) == 0x58 &&
              offsetof(RenderIndirectExecutionParameters, fragmentStateWord) == 0x64 &&
              offsetof(RenderIndirectExecutionParameters, ispBlock) == 0x80 &&
              offsetof(RenderIndirectExecutionParameters, fragmentStateLoad) == 0xB0 &&
              offsetof(RenderIndirectExecutionParameters, vertexJump) == 0xD0 &&
              offsetof(RenderIndirectExecutionParameters, fragmentJump) == 0xDA &&
              offsetof(RenderIndirectExecutionParameters, colorAttachmentMap) == 0x114 &&
              offsetof(RenderIndirectExecutionParameters, drawBufferState) == 0x120 &&
              offsetof(RenderIndirectExecutionParameters, blendColor) == 0x148);

// One execution whose range lies in GPU memory, as the range program reads it. Those of one range draw follow one
// another.
struct RenderIndirectRangeRecord {
    uint64_t commandBuffer;   // the indirect command buffer object's own address
    uint64_t range;           // the application's range record
    uint64_t patchArguments;  // the indirect arguments of the execution's patch draw
    uint64_t callTarget;      // the slot that the range program turns into a call of the first command
};
static_assert(sizeof(RenderIndirectRangeRecord) == 32);

// Words of the encoder's own stream around an execution.
namespace RenderIndirectWords {
inline constexpr VDMEncoderGen4::WordPair kPlaceholder{0x80000000, 0};
inline constexpr uint32_t kAmplification = 0x40000020;
inline constexpr uint32_t kVertexProgram = 0x40000040;
inline constexpr uint32_t kFragmentProgramBlock = 0x00100000;
inline constexpr uint32_t kAmplificationBlock = 0x04000000;
inline constexpr uint64_t kProgramAddressMask = ~uint64_t{0x3F};
}  // namespace RenderIndirectWords

}  // namespace ZVK

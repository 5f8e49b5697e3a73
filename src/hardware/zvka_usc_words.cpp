/*
 * Splits a finished program's packed resources over the two words and leaves the pass bits and the
 * address at zero for `at` to add.
 */
#include "hardware/zvka_usc_words.h"

#include "hardware/zvka_shader_resource_word.h"

namespace ZVK {

USCWords USCWords::of(const ESLStateLoadEncoderGen1& finished, uint32_t sharedRegisterCount) {
    using Resources = ShaderResourceWord;
    const uint32_t resources = Resources::pack(finished, sharedRegisterCount, /*wideSamplers=*/false);
    // The preamble field changes words: it is cleared in `control` and written to `program`.
    return {
        .control = Resources::kPreambleRegisters.with(resources, 0),
        .program = Resources::kProgramSizeClass(Resources::programSizeClass(finished)) |
                   kPreambleRegisters(Resources::kPreambleRegisters.get(resources)),
    };
}

}  // namespace ZVK

#include "hardware/zvka_shader_resource_word.h"

#include <algorithm>

#include "hardware/zvka_state_load_encoder.h"
#include "support/zvks_math.h"
#include "support/zvks_update.h"

namespace ZVK {
namespace {

uint32_t atLeastOneUnit(uint32_t count, uint32_t unit) { return std::max(divideRoundingUp(count, unit), 1u); }

}  // namespace

uint32_t ShaderResourceWord::pack(const ESLStateLoadEncoderGen1& encoder, uint32_t sharedRegisterCount,
                                  bool wideSamplers) {
    const uint32_t sharedRegisters = std::max(sharedRegisterCount, encoder.uniformRegisterNeed);
    const uint32_t preambleRegisters = std::max(encoder.codeRange.temporaryRegisterCount, encoder.preambleRegisterNeed);
    return kSharedRegisters(atLeastOneUnit(sharedRegisters, 32)) |
           kImageStates(divideRoundingUp<uint32_t>(encoder.imageStateCount, 8)) |
           kSamplerClass(samplerClass(encoder.samplerStateCount, wideSamplers)) |
           kPreambleRegisters(atLeastOneUnit(preambleRegisters, 8));
}

uint32_t ShaderResourceWord::samplerClass(uint32_t samplerStateCount, bool wideSamplers) {
    if (wideSamplers) return samplerStateCount <= 8 ? 6 : 7;
    constexpr uint8_t kClassOfFours[] = {0, 1, 2, 3, 3, 4};
    const uint32_t fours = divideRoundingUp(samplerStateCount, 4);
    return fours < std::size(kClassOfFours) ? kClassOfFours[fours] : 5;
}

uint32_t ShaderResourceWord::programSizeClass(const ESLStateLoadEncoderGen1& encoder) {
    return encoder.size() < 256 ? encoder.size() / 64 : 0;
}

void ShaderResourceWord::updateSamplerClass(uint32_t& word, uint32_t samplerStateCount, bool wideSamplers) {
    storeIfChanged(word, kSamplerClass.with(word, samplerClass(samplerStateCount, wideSamplers)));
}

}  // namespace ZVK

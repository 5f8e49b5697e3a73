/*
 * Packs a finished program and its configuration into the vertex stage's tokens, one for each
 * pairing of flag and selector. They leave here with no program address and no amplification,
 * which `at` and `amplified` put into copies.
 */
#include "hardware/zvka_vs_state_token.h"

#include <algorithm>

#include "hardware/zvka_shader_resource_word.h"

namespace ZVK::VDMEncoderGen4 {
namespace {

using Config = W9X::VsStateConfig;

constexpr uint32_t kHeader = 0x4000002E;
constexpr uint32_t kWithoutFlagA = 0x30;
constexpr uint32_t kStoresToMemory = 0x4;
constexpr unsigned kComplexityScale = 3;

// Eighths of the output sum, less one. 20 outputs without spilling give 21 >> 3 = 2, stored as 1.
// The floor of 1 keeps sums below 8 from wrapping below zero.
uint32_t complexity(const Config& config) {
    const uint32_t outputs = config.firstLinkageCount + config.thirdLinkageCount + (config.spillBytes ? 2 : 1);
    return std::max(outputs >> kComplexityScale, 1u) - 1;
}

bool usesViews(const Config& config) {
    return config.linkageFlags & (Config::kReadsViewIndex | Config::kReadsViewCount | Config::kLayerPerView);
}

}  // namespace

VsStateToken::VsStateToken(const ESLStateLoadEncoderGen1& finished, const Config& config, bool flagA, uint32_t selector,
                           bool wideSamplers)
    : header(kHeader),
      resources(ShaderResourceWord::pack(finished, config.registerCount, wideSamplers) | kUsesViews(usesViews(config))),
      program(ShaderResourceWord::programSizeClass(finished)),
      outputs(kOutputCount(config.firstLinkageCount) | kComplexity(complexity(config)) |
              kAmplifiedOutputCount(config.thirdLinkageCount)),
      selection((flagA ? 0 : kWithoutFlagA) | selector | (config.linkageFlags & Config::kSelectorFlag) |
                (config.metadataFlag ? kStoresToMemory : 0)) {}

VsStateTokens makeVsStateTokens(const ESLStateLoadEncoderGen1& finished, const Config& config, bool wideSamplers) {
    VsStateTokens tokens;
    // The index's low bit is the flag and the rest the selector, so entry 5 has selector 2 with
    // the flag set.
    for (uint32_t i = 0; i < tokens.size(); ++i) tokens[i] = {finished, config, i % 2 != 0, i / 2, wideSamplers};
    return tokens;
}

}  // namespace ZVK::VDMEncoderGen4

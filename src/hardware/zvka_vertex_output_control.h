#pragma once

#include <cstdint>

#include "hardware/zvka_vs_state_token.h"

namespace ZVK {

// Which of its optional outputs a geometry stage writes, and how large its output is.
struct VertexOutputControl {
    // In `selects`. The low bits enable one clip plane each.
    static constexpr BitField<18> kPointSize{};
    static constexpr BitField<19> kLayerOrViewport{};
    static constexpr BitField<20> kViewport{};
    static constexpr BitField<24> kViewIndex{};
    static constexpr BitField<25> kViewCount{};
    static constexpr BitField<26> kLayerPerView{};
    static constexpr BitField<27> kViewportPerView{};
    static constexpr uint32_t kClipPlaneBits = 0x70E3FFFF;
    // What encoders take of it.
    static constexpr uint32_t kGeometryStageMask = 0x0F1C00FF;

    // In `sizes`.
    static constexpr BitField<0, 8> kOutputCount{};
    static constexpr BitField<16, 8> kAmplifiedOutputCount{};

    static constexpr VertexOutputControl from(const W9X::VsStateConfig& config) {
        using Config = W9X::VsStateConfig;
        const auto has = [&](int flags) { return (config.linkageFlags & flags) != 0; };
        return {.selects = (kClipPlaneBits & low32(lowBits(config.secondLinkageCount % 32))) |
                           kPointSize(has(Config::kWritesPointSize)) |
                           kLayerOrViewport(has(Config::kWritesLayer | Config::kWritesViewportIndex)) |
                           kViewport(has(Config::kWritesViewportIndex)) | kViewIndex(has(Config::kReadsViewIndex)) |
                           kViewCount(has(Config::kReadsViewCount)) | kLayerPerView(has(Config::kLayerPerView)) |
                           kViewportPerView(has(Config::kViewportPerView)),
                .sizes = kOutputCount(config.firstLinkageCount) | kAmplifiedOutputCount(config.thirdLinkageCount)};
    }

    uint32_t selects = 0;
    uint32_t sizes = 0;
};

}  // namespace ZVK

// What the tessellator is told before a draw of patches.
#pragma once

#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK {

// As a pipeline's descriptor gave them. The defaults are those of a pipeline without a vertex stage.
struct TessellationSettings {
    static constexpr int32_t kFractionalOdd = 2;

    int32_t tess_winding = 2;  // 1 is counter-clockwise
    int32_t tess_partition_mode = 3;
    int32_t tess_resource_type = 8;
    int32_t tess_factor_step_function = 4;
    int32_t tess_factor_format = 0;
    uint32_t max_tessellation_factor = 0;
    bool tessellation_factor_scale_enabled = false;
};

// A record of the vertex control stream.
struct TessellationStateRecord {
    static constexpr uint32_t kHeader = 0x40000090;
    static constexpr uint32_t kUnitFactorScale = 0x3C00;  // a 16-bit float

    static constexpr BitField<16> kFunctionFlag{};  // in `control`
    static constexpr BitField<17, 2> kFactorStepFunction{};
    static constexpr BitField<19> kFactorFormat{};
    static constexpr BitField<20> kPatchType{};
    static constexpr BitField<21> kAlwaysSet{};
    static constexpr BitField<23, 6> kMaxFactorMinusOne{};
    static constexpr BitField<29> kWinding{};
    static constexpr BitField<30, 2> kPartitionMode{};

    // The patch type and the flag are the post-tessellation function's.
    static constexpr TessellationStateRecord from(const TessellationSettings& settings, uint32_t patchType,
                                                  bool functionFlag) {
        const bool isOdd = settings.tess_partition_mode == TessellationSettings::kFractionalOdd;
        return {.header = kHeader,
                .control = kFunctionFlag(functionFlag) | kFactorStepFunction(settings.tess_factor_step_function) |
                           kFactorFormat(settings.tess_factor_format) | kPatchType(patchType) | kAlwaysSet(true) |
                           kMaxFactorMinusOne(settings.max_tessellation_factor - 1 - isOdd) |
                           kWinding(settings.tess_winding) | kPartitionMode(settings.tess_partition_mode),
                .factorScale = kUnitFactorScale};
    }

    uint32_t header = 0;
    uint32_t control = 0;
    uint32_t factorScale = 0;
};
static_assert(sizeof(TessellationStateRecord) == 12);

}  // namespace ZVK

/*
 * Fills the words of a compute launch token that depend on the kernel and the device. A token for
 * an indirect command can start without a kernel and get its resource fields from
 * `patchPipelineParams` later.
 */
#include "hardware/zvka_launch_token.h"

#include "hardware/zvka_shader_resource_word.h"

namespace ZVK::CDMEncoderGen5_2 {
namespace {

constexpr uint32_t kIndirectCommandProgram = 4;

constexpr uint32_t distributionFor(bool hasMultipleZVCs) { return hasMultipleZVCs ? 0xC0000000 : 0x40000000; }

}  // namespace

InstanceToken::InstanceToken(const ESLStateLoadEncoderGen1& finished, const LaunchParameters& parameters)
    : control(ShaderResourceWord::pack(finished, parameters.sharedRegisterCount, parameters.wideSamplers) | kAlwaysSet |
              kTokenFlag(parameters.tokenFlag)),
      program(ShaderResourceWord::programSizeClass(finished)),
      distribution(distributionFor(parameters.hasMultipleZVCs)) {}

InstanceTokenEI::InstanceTokenEI(bool hasMultipleZVCs) {
    control = kAlwaysSet;
    program = kIndirectCommandProgram;
    distribution = distributionFor(hasMultipleZVCs);
}

// The old resource fields are cleared before the new ones go in, so a token can be patched again
// for another kernel; `distribution` and the bits outside those fields stay.
void InstanceTokenEI::patchPipelineParams(const ESLStateLoadEncoderGen1& finished, uint32_t sharedRegisterCount) {
    control = (control & ~ShaderResourceWord::kMask) | ShaderResourceWord::pack(finished, sharedRegisterCount, false);
    ShaderResourceWord::kProgramSizeClass.set(program, ShaderResourceWord::programSizeClass(finished));
}

}  // namespace ZVK::CDMEncoderGen5_2

/*
 * Packs a finished state-load program's sizes and flags into the fragment state block, whose
 * addresses are added later by `withAddresses`, and patches the fragment-only bits into an LdShdr
 * instruction.
 */
#include "hardware/zvka_fragment_shader_words.h"

#include "hardware/zvka_shader_resource_word.h"

namespace ZVK {

FragmentShaderWords::FragmentShaderWords(const ESLStateLoadEncoderGen1& finished, uint32_t sharedRegisterCount,
                                         bool wideSamplers, uint32_t launchFlags)
    : header(kHeader),
      resources(ShaderResourceWord::pack(finished, sharedRegisterCount, wideSamplers)),
      program(ShaderResourceWord::programSizeClass(finished)),
      flags(kLaunchFlags(launchFlags)) {}

void FragmentShaderWords::setVaryingCounts(uint32_t first, uint32_t second) {
    // The set that runs first goes into `kVaryingCount`: counts (5, 3) store 3 there and 5 as the
    // second pass's, while (5, 0) store 5 and 0.
    kVaryingCount.set(resources, second ? second : first);
    kSecondPassVaryingCount.set(resources, second ? first : 0);
}

void FragmentLdShdrFlags::applyTo(LdShdr& instruction) const {
    constexpr BitField<8> kUsesTileMemory{};
    constexpr BitField<9> kOverlapsPasses{};
    kUsesTileMemory.set(instruction.halfwords[LdShdr::kCode], usesTileMemory);
    kOverlapsPasses.set(instruction.halfwords[LdShdr::kCode], overlapsPasses);

    // The second pass's granules straddle two halfwords.
    constexpr BitField<13, 3> kGranulesLow{};
    constexpr BitField<0, 2> kGranulesHigh{};
    const uint32_t granules = LdShdr::granulesFor(secondPassTemporaries);
    // Three low bits go here and the rest into the spill halfword: 13 granules split into 5 and 1.
    kGranulesLow.set(instruction.halfwords[LdShdr::kRegisters], granules);
    kGranulesHigh.set(instruction.halfwords[LdShdr::kSpill], granules >> kGranulesLow.kWidth);
}

}  // namespace ZVK

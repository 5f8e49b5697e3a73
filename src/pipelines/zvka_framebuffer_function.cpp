#include "pipelines/zvka_framebuffer_function.h"

#include <array>
#include <string_view>

#include "compiler/zvka_context_states.h"
#include "compiler/zvka_specialization_state.h"
#include "programs/zvka_fragment_variant.h"

namespace ZVK {

namespace {

using Summary = _ZVCDrawBufferStateInternal;

enum KeyWord { kFixedWord, kUnusedWord, kFormatWord, kConfigurationWord, kBlendWord, kFlagsWord };
constexpr uint32_t kFixedWordValue = 512;

// The type of a value that the fragment function hands over or receives.
struct Component {
    static constexpr BitField<0> kIsFloat{};
    static constexpr BitField<1> kIs32Bit{};
    static constexpr BitField<2, 2> kCountMinusOne{};
};

struct Flags {
    static constexpr BitField<0> kValid{};
    static constexpr BitField<1, 4> kWriteMask{};
    static constexpr BitField<5> kDiscard{};
    static constexpr BitField<6> kRead{};
    static constexpr BitField<7> kHasLogicOp{};
    static constexpr BitField<8, 5> kLogicOp{};
    static constexpr BitField<13, 4> kComponent{};
    static constexpr BitField<17> kHasSecondComponent{};
    static constexpr BitField<18, 4> kSecondComponent{};
    static constexpr BitField<22> kUndefinedResult{};
    static constexpr BitField<23> kGLConvention{};
    static constexpr BitField<24> kFastMath{};
    static constexpr BitField<25> kNullTarget{};
    static constexpr BitField<26, 2> kRounding{};
    static constexpr BitField<28> kFixedSampleCount{};
};

constexpr std::array<std::string_view, ZVCDrawBuffer::kUnspecifiedFormat> kFormatNames{
    "Invalid", "SRGBUnorm8", "Snorm8",  "Unorm8",           "Sint8",
    "Uint8",   "Snorm16",    "Unorm16", "Sint16",           "Uint16",
    "Sint32",  "Uint32",     "F16",     "F16SignedClamped", "F16UnsignedClamped",
    "XR10",    "XRF16",      "F32",     "Uint1010102",      "Unorm1010102",
    "F9e5",    "F111110",    "SRGBXR10"};
constexpr std::array<std::string_view, 8> kSwizzleNames{"RGBA", "BGRA", "RABG", "RAGB", "GABR", "GBRA", "A000", ""};

constexpr bool bitOf(uint32_t mask, unsigned target) { return mask >> target & 1; }
constexpr uint32_t pairOf(uint32_t fields, unsigned target) { return fields >> 2 * target & 3; }

uint32_t componentOf(const FramebufferAccessInfo::Access& access, unsigned target) {
    const bool isPresent = bitOf(access.mask, target);
    return Component::kIsFloat(isPresent && bitOf(access.floatMask, target)) |
           Component::kIs32Bit(isPresent && bitOf(access.wideMask, target)) |
           Component::kCountMinusOne(pairOf(access.sizes, target));
}

uint32_t writeFlags(unsigned target, const FramebufferAccessInfo& access, std::optional<uint32_t> logicOp) {
    return Flags::kDiscard(bitOf(access.discardMask, target)) | Flags::kHasLogicOp(logicOp.has_value()) |
           Flags::kLogicOp(logicOp.value_or(0)) | Flags::kComponent(componentOf(access.writes, target)) |
           Flags::kHasSecondComponent(bitOf(access.secondWrites.mask, target)) |
           Flags::kSecondComponent(componentOf(access.secondWrites, target)) |
           Flags::kUndefinedResult(bitOf(access.undefinedResultMask, target));
}

// One function serves every place in tile memory, and every set of other render targets.
uint32_t configurationWord(uint32_t summary) {
    summary &= ~(Summary::kEnabledBits.kMask | Summary::kForceSoftwareEmulatedRaytracing.kMask);
    return Summary::kOutputPartitionSize.with(summary, Summary::kUnknownSize);
}

std::string withArgument(std::string_view part, uint32_t argument) {
    return std::string(part) + '(' + std::to_string(argument) + ')';
}

void appendTarget(std::string& name, uint32_t format, uint32_t configuration) {
    name += kFormatNames.at(ZVCDrawBuffer::kPBESourceFormat.get(format));
    name += '.' + std::to_string(ZVCDrawBuffer::kNumWrittenComponents.get(format)) + '.';
    name += kSwizzleNames[ZVCDrawBuffer::kPreEmitSwizzle.get(format)];
    if (ZVCDrawBuffer::kGammaCorrection.get(format)) name += ".gammaCorrection";
    if (ZVCDrawBuffer::kPacked.get(format)) name += ".packed";

    const bool nothingSpills =
        Summary::kLIBSpillingKnown.get(configuration) && !Summary::kLIBSpilling.get(configuration);
    if (nothingSpills || ZVCDrawBuffer::kKnownOnLIB.get(format)) {
        name += ".vouchedNoLIBSpilling";
    } else {
        name += ".LIBSpilling." + std::to_string(1 << Summary::kColorSampleCountPOT.get(configuration));
    }
}

void appendComponent(std::string& name, uint32_t component) {
    _ZVCStatelessPSODynamicLibraryStateZVP::appendNameComponent(name, Component::kIsFloat.get(component),
                                                                Component::kIs32Bit.get(component),
                                                                Component::kCountMinusOne.get(component));
}

void appendOptions(std::string& name, uint32_t flags, uint32_t configuration) {
    if (Flags::kDiscard.get(flags)) name += ".discard";
    if (Flags::kUndefinedResult.get(flags)) name += ".undef";
    if (Flags::kGLConvention.get(flags)) name += ".gl";
    if (Flags::kFastMath.get(flags)) name += ".fast_math";
    if (Flags::kNullTarget.get(flags)) name += ".null";
    name += withArgument(".rtz", Flags::kRounding.get(flags));
    if (Summary::kUseSlabs.get(configuration)) name += ".slabs";
    if (Flags::kFixedSampleCount.get(flags)) {
        name += withArgument(".fixed_sample_count", 1 << Summary::kSampleCountPOT.get(configuration));
    }
}

}  // namespace

StatelessPSODynamicLibraryKey framebufferFunctionKey(FramebufferDirection direction, unsigned target,
                                                     const FramebufferAccessInfo& access,
                                                     const _ZVCDrawBufferState& drawBuffers,
                                                     const SpecializableRenderPipelineState& attachments) {
    uint32_t flags = Flags::kValid(true) | Flags::kWriteMask(attachments.writeMask(target)) |
                     Flags::kGLConvention(access.usesGLConvention) | Flags::kFastMath(access.usesFastMath) |
                     Flags::kNullTarget(!bitOf(drawBuffers.enabledBits(), target)) |
                     Flags::kRounding(pairOf(access.roundingModes, target)) |
                     Flags::kFixedSampleCount(access.hasFixedSampleCount);
    flags |= direction == FramebufferDirection::Read
                 ? Flags::kRead(true) | Flags::kComponent(componentOf(access.reads, target))
                 : writeFlags(target, access, attachments.logicOp);

    StatelessPSODynamicLibraryKey key;
    auto& words = key.state.words;
    words[kFixedWord] = kFixedWordValue;
    words[kFormatWord] =
        ZVCDrawBuffer::kOutputPartitionOffset.with(drawBuffers.encoded[target], ZVCDrawBuffer::kUnknownOffset);
    words[kConfigurationWord] = configurationWord(drawBuffers.state);
    words[kBlendWord] = blendWord(attachments.blendStates[target]);
    words[kFlagsWord] = flags;
    return key;
}

std::string framebufferFunctionName(const StatelessPSODynamicLibraryKey& key) {
    const auto& words = key.state.words;
    const uint32_t flags = words[kFlagsWord];
    const bool reads = Flags::kRead.get(flags);

    std::string name = reads ? "zvc.read_framebuffer." : "zvc.write_framebuffer.";
    appendTarget(name, words[kFormatWord], words[kConfigurationWord]);
    if (_ZVCBlendState::kEnable.get(words[kBlendWord])) name += withArgument(".blend", words[kBlendWord]);
    if (Flags::kHasLogicOp.get(flags)) name += withArgument(".logic_op", Flags::kLogicOp.get(flags));
    name += withArgument(".color_mask", Flags::kWriteMask.get(flags));
    appendComponent(name, Flags::kComponent.get(flags));
    if (Flags::kHasSecondComponent.get(flags) && !reads) appendComponent(name, Flags::kSecondComponent.get(flags));
    appendOptions(name, flags, words[kConfigurationWord]);
    return name;
}

}  // namespace ZVK

/*
 * Combines a compile reply with a draw-buffer state into the pass bits and pass type of a fragment
 * program. getShaderPassInfo() guards deriveShaderPassInfo(), which shifts the render targets'
 * bits above the explicit ones and fills those from the program's own image-block layout. One
 * `overlaps` flag runs through both steps and then helps to choose the type. Callers take
 * `explicitBits` from explicitPassBitsOf(), so that the split of the word agrees with the presence
 * of a layout.
 */
#include "programs/zvka_fragment_pass_info.h"

#include <algorithm>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "hardware/zvka_shader_pass_info.h"

namespace ZVK {

using ZVCMetadata::orEmpty;

namespace {

const ZVCCodeTranslatorW4::ExplicitLIBInfo* explicitLayoutOf(const ZVCDeserializedReply& reply) {
    return orEmpty(orEmpty(reply.architectureMetadata()).fragment()).explicitLayout();
}

uint64_t maskAt(const flatbuffers::Vector<uint64_t>* masks, uint32_t target) {
    return target < orEmpty(masks).size() ? masks->Get(target) : 0;
}

}  // namespace

uint32_t getShaderPassInfoExplicitLIB(uint32_t bitBudget, const ZVCCodeTranslatorW4::ExplicitLIBInfo& layout,
                                      const ZVCCodeGenerator::FragmentShaderInfo& fragment, bool& overlaps) {
    uint32_t written = 0, read = 0;
    for (uint32_t target = 0; target < kMaxDrawBuffers; ++target) {
        const uint64_t low = maskAt(layout.lowMasks(), target), high = maskAt(layout.highMasks(), target);
        const uint64_t writtenLow = fragment.imageblockWriteMask() & low;
        const uint64_t writtenHigh = fragment.imageblockWriteMaskHigh() & high;
        // With a budget of 8, target 2 gets bit 2 and targets from 7 up get bit 7. With 0, the
        // unsigned subtraction wraps to the largest value, so min() keeps the target's own number.
        const uint32_t bit = 1u << std::min(bitBudget - 1, target);  // a budget of 0 is no limit
        if (writtenLow || writtenHigh) {
            written |= bit;
            // A target whose low mask is 0xFF but of which only 0x0F is written counts as partly
            // written.
            overlaps |= writtenLow != low || writtenHigh != high;
        }
        if ((fragment.imageblockReadMask() & low) || (fragment.imageblockReadMaskHigh() & high)) read |= bit;
    }
    // Compared after bits are shared: with a budget of 2, writing target 1 and reading target 2
    // overlap on bit 1.
    overlaps |= (written & read) != 0;
    return written;
}

FragmentPassInfo deriveShaderPassInfo(const _ZVCDrawBufferState& drawBuffers, const ZVCDeserializedReply& reply,
                                      uint32_t explicitBits) {
    const auto& fragment = orEmpty(orEmpty(reply.backendMetadata()).fragment());
    const auto& link = orEmpty(reply.linkMetadata());

    uint32_t bits = 0;
    bool overlaps = false;
    if (!drawBuffers.anyFunction(&_ZVCDrawBufferState::isRtFormatUnknown)) {
        const auto& masks = orEmpty(link.passMasks());
        const auto targets =
            zvksGetShaderPassInfo(kShaderPassBits - explicitBits, drawBuffers, masks.inputMask(), masks.outputMask());
        // With 8 explicit bits, a target mask of 0b101 becomes 0x500, and an explicit write to
        // target 0 makes it 0x501.
        bits = targets.mask << explicitBits;
        overlaps = targets.isTranslucent;
        if (const auto* layout = explicitLayoutOf(reply)) {
            bits |= getShaderPassInfoExplicitLIB(explicitBits, *layout, fragment, overlaps);
        }
    }
    return {bits, passTypeFor(fragment.passKind(), orEmpty(link.fragment()).forcesTranslucentPass(), overlaps)};
}

FragmentPassInfo getShaderPassInfo(const _ZVCDrawBufferState& drawBuffers, const ZVCDeserializedReply& reply,
                                   uint32_t explicitBits) {
    if (!orEmpty(reply.backendMetadata()).fragment() || !orEmpty(reply.linkMetadata()).passMasks()) return {};
    return deriveShaderPassInfo(drawBuffers, reply, explicitBits);
}

uint32_t explicitPassBitsOf(const ZVCDeserializedReply& reply) {
    return explicitLayoutOf(reply) ? kExplicitLayoutPassBits : 0;
}

}  // namespace ZVK

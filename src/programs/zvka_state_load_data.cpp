/*
 * Lays out one GPU block of up to four parts, in the order constant data, constant samplers,
 * gather table, second samplers, and fills it during construction. The address of an absent
 * sampler or gather part stays 0, and without any part nothing is allocated. The writers remember
 * where they put each sampler word, and the registry holds that list from the end of construction
 * until destruction. Bindless samplers are kept alive by shared pointers instead.
 */
#include "programs/zvka_state_load_data.h"

#include <algorithm>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "programs/zvka_binding_remap.h"
#include "resources/zvka_sampler.h"
#include "resources/zvka_sampler_registry.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

using ZVCMetadata::orEmpty;

constexpr size_t kSamplerBytes = sizeof(uint64_t);

// Four counts, the two lists of gathers, the two lists of offsets.
std::vector<uint16_t> gatherTableOf(const ProgramBindingRemap& remap) {
    if (!remap.hasGatherTable) return {};
    const auto& gathers = remap.indirect.gathers;
    const auto& offsets = remap.gatherTableOffsets;

    std::vector<uint16_t> table;
    table.reserve(gathers.size() + offsets.size());
    for (const auto& list : gathers) table.push_back(static_cast<uint16_t>(list.size()));
    for (size_t i = 0; i < offsets.size(); ++i) {
        // An empty offset list is given the length of its gathers: gathers of 3 and 1 with offsets
        // of 0 and 2 give the counts 3, 1, 3, 2.
        table.push_back(static_cast<uint16_t>(offsets[i].empty() ? gathers[i].size() : offsets[i].size()));
    }
    for (const auto& list : gathers) {
        // Each gather takes two entries, its source before its offset.
        for (IndirectGather gather : list) table.insert(table.end(), {gather.source, gather.offset});
    }
    for (const auto& list : offsets) table.insert(table.end(), list.begin(), list.end());
    return table;
}

// Null when the area has no such element.
template <class Element>
uint8_t* elementOf(std::span<uint8_t> area, uint32_t index) {
    // The division drops a partial element at the end, so 12 bytes hold one 64-bit word.
    return index < area.size() / sizeof(Element) ? &area[index * sizeof(Element)] : nullptr;
}

uint64_t samplerWordOf(const ZVCCodeTranslator::ConstantSampler& sampler) {
    return SamplerStateEncoderGen4::SamplerStateFields(SamplerDescriptor::from(sampler)).word0;
}

}  // namespace

StateLoadDataBlock::StateLoadDataBlock(Device& device, const ZVCDeserializedReply& reply,
                                       const ZVCCodeGenerator::ShaderInfo& shader, const ProgramBindingRemap& remap,
                                       bool forIndirectCommandBuffers)
    : _registry(device.samplers()) {
    const auto& constants = orEmpty(shader.constantData());
    const std::vector<uint16_t> gatherTable = gatherTableOf(remap);
    const size_t samplerBytes = shader.constantSamplerBytes();
    const size_t secondBytes = kSamplerBytes * remap.secondSamplerCount;

    // An alignment of 1 leaves the offset alone when no samplers follow: 20 bytes of constants put
    // samplers at 24, but end at 20 without them.
    const size_t samplersOffset = alignUp<size_t>(constants.size(), samplerBytes ? kSamplerBytes : 1);
    const size_t tableOffset = samplersOffset + samplerBytes;
    const size_t secondOffset =
        alignUp(tableOffset + std::span(gatherTable).size_bytes(), secondBytes ? kSamplerBytes : 1);
    // Leaves the allocation empty and the addresses 0. The destructor then has no list to
    // withdraw.
    if (secondOffset + secondBytes == 0) return;

    Heap& heap = forIndirectCommandBuffers ? device.heaps().indirectCode : device.heaps().generic;
    // Zeroed, so padding and sampler slots that no writer fills read as 0.
    _allocation = heap.allocateZeroed(secondOffset + secondBytes);
    // Only the GPU addresses move into the window; the writes below go through the CPU view of the
    // same memory.
    const uint64_t base = _allocation.gpuAddress() + (forIndirectCommandBuffers ? kHxApertureWindow : 0);
    const std::span<uint8_t> block = _allocation.bytes();

    std::copy_n(constants.data(), constants.size(), block.data());
    // The size includes the padding before the samplers, so 20 bytes of constants can show as 24.
    _constantData = {base, block.data(), samplersOffset};
    if (samplerBytes) {
        _constantSamplersAddress = base + samplersOffset;
        writeConstantSamplers(block.subspan(samplersOffset, samplerBytes), reply, shader);
    }
    if (!gatherTable.empty()) {
        _gatherTableAddress = base + tableOffset;
        std::memcpy(&block[tableOffset], gatherTable.data(), std::span(gatherTable).size_bytes());
    }
    if (secondBytes) {
        _secondSamplersAddress = base + secondOffset;
        writeSecondSamplers(block.subspan(secondOffset), reply);
    }
    // Comes after both writers, so the list is complete when the registry receives it.
    if (!_samplerWords.empty()) _registry.registerConstantSamplerList(_samplerWords);
}

StateLoadDataBlock::~StateLoadDataBlock() {
    // Withdraws the same list that the constructor registered, before the block's memory is
    // released with the members.
    if (!_samplerWords.empty()) _registry.unregisterConstantSamplerList(_samplerWords);
}

// The border colour that follows a wide sampler stays 0.
void StateLoadDataBlock::writeConstantSamplers(std::span<uint8_t> area, const ZVCDeserializedReply& reply,
                                               const ZVCCodeGenerator::ShaderInfo& shader) {
    const auto& samplers = orEmpty(reply.functionInfo().constantSamplers());
    for (const auto* use : orEmpty(shader.constantSamplerSlots())) {
        // A use that names a sampler beyond the reply's list is skipped, and its slot keeps its
        // zeros.
        if (use->samplerIndex() >= samplers.size()) continue;
        const auto& sampler = *samplers[use->samplerIndex()];

        // An inline sampler is stored as its state word and joins the registered list. A bindless
        // one is stored as a 32-bit identifier, so it stays out of that list.
        if (use->kind() == ZVCCodeGenerator::kInlineSamplerKind) {
            uint8_t* word = elementOf<uint64_t>(area, use->slot());
            // emplace_back returns the stored pointer, so the word is recorded and written in one
            // step.
            if (word) storeUnaligned(_samplerWords.emplace_back(word), samplerWordOf(sampler));
        } else if (use->kind() == ZVCCodeGenerator::kBindlessSamplerKind) {
            uint8_t* identifier = elementOf<uint32_t>(area, use->slot());
            auto shared = _registry.allocateBindlessConstantSampler(SamplerDescriptor::from(sampler));
            if (!shared) reportFailure(ZVK_HERE, "no sampler slot is left for a constant sampler");
            if (!shared || !identifier) continue;
            storeUnaligned(identifier, low32(shared->uniqueIdentifier()));
            // Holding the sampler keeps it alive as long as the block that contains its
            // identifier.
            _bindlessSamplers.push_back(std::move(shared));
        }
    }
}

void StateLoadDataBlock::writeSecondSamplers(std::span<uint8_t> area, const ZVCDeserializedReply& reply) {
    const auto& samplers = orEmpty(reply.functionInfo().constantSamplers());
    for (uint32_t i = 0; i < samplers.size(); ++i) {
        // Samplers beyond the end of the area are left out.
        uint8_t* word = elementOf<uint64_t>(area, i);
        if (word) storeUnaligned(_samplerWords.emplace_back(word), samplerWordOf(*samplers[i]));
    }
}

}  // namespace ZVK

/*
 * Sorts the resources a compiled program names into five groups of bit masks, by the route each
 * takes to the hardware. The constructor reads the binding list: plain hardware slots go to
 * `direct`, slots named by driver arguments go mainly to `dma`, and both are mirrored in
 * `bindings`, which also takes the argument tables. `merge` then moves folded groups to the
 * execute-indirect ones and fills the combined masks, which the constructor leaves empty.
 * `addGlobalBindings` adds bits to `bindings` and the combined masks alone.
 */
#include "programs/zvka_binding_masks.h"

#include <utility>

#include "programs/zvka_argument_table_layout.h"
#include "programs/zvka_link_info.h"
#include "support/zvks_update.h"

namespace ZVK {
namespace {

using Part = ArgumentMask<128> MaskGroup::*;

void mark(BindingMasks& masks, MaskGroup& group, Part part, BindingWord code) {
    (group.*part).set(code.word);
    (masks.bindings.*part).set(code.word);
}

// A resource in an argument table takes no hardware slot, so its own number is not recorded. What
// counts is the buffer that holds the table, plus the buffers the layout needs for reaching such
// entries.
void markResource(BindingMasks& masks, Part part, BindingWord code, const ArgumentMask<128>& buffersForTable) {
    if (!code.isInArgumentTable()) return mark(masks, masks.direct, part, code);
    masks.bindings.buffers.set(code.table());
    masks.bindings.buffers |= buffersForTable;
}

void markDriverArgument(BindingMasks& masks, const BindingRecord& record) {
    using namespace DriverArgumentKind;
    const BindingWord code = record.code;
    if (describesTexture(record.kind) || describesSampler(record.kind)) {
        if (code.isInArgumentTable()) {
            masks.bindings.buffers.set(code.table());
        } else if (!code.isPlaceholder()) {
            mark(masks, masks.dma, describesTexture(record.kind) ? &MaskGroup::textures : &MaskGroup::samplers, code);
        }
    } else if (describesBufferBounds(record.kind)) {
        // Bounds are data about a buffer and go to `dma`, while a plain use of one, below, counts
        // as a direct binding.
        mark(masks, masks.dma, &MaskGroup::buffers, code);
    } else if (record.kind == kBufferUse) {
        mark(masks, masks.direct, &MaskGroup::buffers, code);
    } else {
        // Driver values are no bindings, so `bindings` does not show them. An untracked kind gives
        // 0 and changes nothing.
        masks.dma.driverValues |= driverValueFlag(record.kind);
    }
}

}  // namespace

uint16_t driverValueFlag(uint32_t driverArgumentKind) {
    constexpr std::pair<uint8_t, uint8_t> kBits[] = {
        {0x1B, 0}, {0x1C, 1}, {0x18, 2}, {0x19, 3}, {0x3B, 4},  {0x3C, 5},  {0x3D, 5},  {0x4B, 6},
        {0x54, 7}, {0x55, 7}, {0x6C, 8}, {0x6F, 9}, {0x70, 10}, {0x76, 11}, {0x77, 12}, {0x78, 13},
    };
    // Kinds may share a bit: 0x3C and 0x3D both give 1 << 5, which is 32, so the mask cannot tell
    // them apart. A new bit must stay below 16 to fit the return type.
    for (const auto& [kind, bit] : kBits) {
        if (kind == driverArgumentKind) return static_cast<uint16_t>(1 << bit);
    }
    return 0;
}

MaskGroup& MaskGroup::operator|=(const MaskGroup& other) {
    buffers |= other.buffers;
    textures |= other.textures;
    samplers |= other.samplers;
    driverValues |= other.driverValues;
    return *this;
}

BindingMasks::BindingMasks(const ArgumentTableLayout& layout, const ProgramBindingRemap& remap,
                           const ProgramBindingsAndDMAList& list) {
    for (const BindingRecord& texture : list.textures) {
        markResource(*this, &MaskGroup::textures, texture.code, layout.buffersForTableTextures);
    }
    for (const BindingRecord& sampler : list.samplers) {
        markResource(*this, &MaskGroup::samplers, sampler.code, layout.buffersForTableSamplers);
    }
    for (const BindingRecord& buffer : list.buffers) {
        // The plain-slot test comes first because a slot number inside an argument table could
        // equal a reserved buffer's by chance.
        const bool isReserved = buffer.code.isPlainSlot() && layout.reservedBuffers.test(buffer.code.slot());
        if (!isReserved) markResource(*this, &MaskGroup::buffers, buffer.code, {});
    }

    const MaskGroup global{.buffers = {}, .textures = remap.globalTextures, .samplers = remap.globalSamplers};
    direct |= global;
    bindings |= global;
    for (const BindingRecord& record : list.driverArguments) markDriverArgument(*this, record);

    // These buffers are not mirrored in `bindings`; they reach `combinedBuffers` only through the
    // union that `merge` takes.
    executeIndirectDirect.buffers = remap.executeIndirectDirectBuffers;
    executeIndirectDMA.buffers = remap.executeIndirectDMABuffers;
    executeIndirectBuffers = remap.executeIndirectDirectBuffers | remap.executeIndirectDMABuffers;
}

void BindingMasks::merge(const ProgramBindingRemap& remap) {
    // The exchange empties the source, so `getDirtyArguments` no longer reports `direct` for what
    // the indirect command supplies. The target is ORed, since the constructor may already have
    // put buffers there. `bindings` is not folded and still shows the resource.
    if (remap.folding.textures) executeIndirectDirect.textures |= std::exchange(direct.textures, {});
    if (remap.folding.samplers) executeIndirectDirect.samplers |= std::exchange(direct.samplers, {});
    if (remap.folding.buffers) executeIndirectDirect.buffers |= std::exchange(direct.buffers, {});
    // The whole group moves, with its textures, samplers and buffers as well as its driver values.
    if (remap.folding.driverArguments) executeIndirectDMA |= std::exchange(dma, {});

    // Assigning is enough even after `addGlobalBindings`, because that also sets its bits in
    // `bindings`, which is part of the union.
    const MaskGroup all = unionOfGroups();
    combinedBuffers = all.buffers;
    combinedTextures = all.textures;
}

void BindingMasks::addGlobalBindings(const DynamicLoader::GlobalBindingMasks& global,
                                     const ArgumentTableLayout& layout) {
    // The table's bits number the application's slots; threadgroup arguments are no bindings.
    MaskGroup used;
    used.buffers.words[0] = global.global_binding_buffers.words[0];
    // Keeps to the constructor's rule that a reserved buffer is not a binding of the application.
    used.buffers &= ~layout.reservedBuffers;
    used.textures = global.global_binding_textures;
    used.samplers.words[0] = global.global_binding_samplers.words[0];
    // Other threads read these masks without the variant's lock, and most updates add nothing: only a change stores.
    storeIfChanged(bindings.buffers, bindings.buffers | used.buffers);
    storeIfChanged(bindings.textures, bindings.textures | used.textures);
    storeIfChanged(bindings.samplers, bindings.samplers | used.samplers);
    storeIfChanged(combinedBuffers, combinedBuffers | used.buffers);
    storeIfChanged(combinedTextures, combinedTextures | used.textures);
}

MaskGroup BindingMasks::unionOfGroups() const {
    MaskGroup all;
    for (const MaskGroup* group : {&direct, &bindings, &dma, &executeIndirectDirect, &executeIndirectDMA})
        all |= *group;
    return all;
}

DirtyArguments BindingMasks::getDirtyArguments() const {
    return {direct.any(), bindings.any(), dma.any(), executeIndirectDirect.any(), executeIndirectDMA.any()};
}

}  // namespace ZVK

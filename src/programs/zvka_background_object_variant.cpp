#include "programs/zvka_background_object_variant.h"

#include "hardware/zvka_shader_pass_info.h"
#include "hardware/zvka_tile_program_tables.h"
#include "programs/zvka_driver_argument_tables.h"
#include "programs/zvka_fragment_pass_info.h"

namespace ZVK {
namespace {

#define DRIVER_WORD(field) ZVK_TABLE_WORD(BackgroundObjectDriverArgumentTable, field)
#define ARGUMENT_WORD(field) ZVK_TABLE_WIDE_WORD(BackgroundObjectArgumentTable, field)

constexpr DriverValue kValues[] = {
    DriverValue::element(0x00, DRIVER_WORD(clearColors), 4),
    DriverValue::element(0x01, DRIVER_WORD(layerIndices)),
    DriverValue::element(0x02, DRIVER_WORD(renderTransforms), 6),
    {0x40, DRIVER_WORD(uniformRegion), 2},
    {0x69, DRIVER_WORD(spillArea.address), 2},
    {0x6A, DRIVER_WORD(spillArea.bytesPerTile)},
    {0x6B, DRIVER_WORD(spillArea.imageblockBytes)},
    {0x79, DRIVER_WORD(clearColors), 32},
    {0x7A, DRIVER_WORD(layerIndices), 8},
    {0x7B, DRIVER_WORD(renderTransforms), 48},
    {0x7C, DRIVER_WORD(drawBufferState), 10},
    {0x7D, DRIVER_WORD(passWord), 2},
    {0x8C, DRIVER_WORD(spillArea.extraWord)},
};

constexpr uint32_t textureWord(uint32_t slot, bool forWriting) {
    return ARGUMENT_WORD(images) + (forWriting ? 0 : ProgramBindingRemap::kWordsPerTexture * slot);
}

constexpr uint32_t samplerWord(uint32_t slot) { return ARGUMENT_WORD(samplers) + slot; }

constexpr uint32_t bufferCode(uint32_t slot) {
    constexpr uint32_t kDriverTableSlot = 62;
    if (slot == kDriverTableSlot) return DriverArgumentOffset::in(GatherSegment::Driver, 0);
    const bool isImages = slot == kRenderDriverSlots.readTextures;
    return DriverArgumentOffset::in(GatherSegment::Buffers,
                                    isImages ? ARGUMENT_WORD(firstImageRegion) : ARGUMENT_WORD(samplerRegion));
}

constexpr uint32_t kImageHeapSlot = 0, kSamplerHeapSlot = 52;

constexpr DriverProgramLayout kLayout{
    .table =
        {
            .variantType = ProgramVariantType::BackgroundObject,
            .textureWord = textureWord,
            .samplerWord = samplerWord,
            .bufferCode = bufferCode,
            .heapBaseCodes = {bufferCode(kImageHeapSlot), bufferCode(kImageHeapSlot)},
            .buffersForTableTextures = ArgumentMask<128>::of(kImageHeapSlot, kSamplerHeapSlot),
            .buffersForTableSamplers = ArgumentMask<128>::of(kSamplerHeapSlot),
            .reservedBuffers = kRenderDriverSlots.regions(),
            .globalBindingTableStart = 2 * ARGUMENT_WORD(samplerRegion),
        },
    .values = kValues,
};

constexpr uint32_t explicitBitsOf(PassControlMaskType type) {
    return type == PassControlMaskType::AllBits ? 0 : kExplicitLayoutPassBits;
}

// An uber program writes all channels of the attachments that the pass clears or loads. The nibbles are added, so a
// count above four carries into the next attachments' nibbles.
uint32_t uberPassBits(const BackgroundObjectProgramKey& key, uint32_t explicitBits) {
    const uint32_t filled = key.kClearMask.get(key.state) | key.kLoadMask.get(key.state);
    uint32_t writtenChannels = 0;
    bool areFormatsKnown = true;
    forEachSetBit(key.ds.enabledBits(), [&](unsigned target) {
        const uint32_t channels = ZVCDrawBuffer::kNumWrittenComponents.get(key.ds.encoded[target]);
        areFormatsKnown &= !key.ds.isRtFormatUnknown(target);
        if (channels != 0 && (filled >> target & 1))
            writtenChannels += low32(lowBits(std::max(channels, 4u))) << 4 * target;
    });
    if (!areFormatsKnown) return 0;
    return zvksGetShaderPassInfo(kShaderPassBits - explicitBits, key.ds, 0, writtenChannels).mask << explicitBits;
}

}  // namespace

BackgroundObjectProgramVariant::BackgroundObjectProgramVariant(W9X::Device& device, const ZVCDeserializedReply& reply,
                                                               const BackgroundObjectProgramKey& key)
    : DriverProgramVariant(kLayout, device, reply), UberRole(key.isUber()) {
    _stateLoad.encoder.finish();
    _words = USCWords::of(_stateLoad.encoder, _stateLoad.sharedRegisterCount);
    for (const auto type : {PassControlMaskType::AllBits, PassControlMaskType::AboveExplicitLayout}) {
        _passBits[toUnderlying(type)] = getShaderPassInfo(key.ds, reply, explicitBitsOf(type)).bits;
    }
}

USCWords BackgroundObjectProgramVariant::uscWords(uint64_t address, PassControlMaskType type) const {
    return _words.at(address, _passBits[toUnderlying(type)]);
}

USCWords BackgroundObjectProgramVariant::uscWords(uint64_t address, PassControlMaskType type,
                                                  const BackgroundObjectProgramKey& passKey) const {
    return isUber() ? calculateBackgroundObjectBits(address, type, passKey) : uscWords(address, type);
}

// This form holds only the low half of the address.
USCWords BackgroundObjectProgramVariant::calculateBackgroundObjectBits(uint64_t address, PassControlMaskType type,
                                                                       const BackgroundObjectProgramKey& key) const {
    return _words.at(low32(address), type == PassControlMaskType::None ? 0 : uberPassBits(key, explicitBitsOf(type)));
}

}  // namespace ZVK

/*
 * Works out, when a variant is built, which words of an `EndOfTileDriverArgumentTable` its program
 * reads, and later copies them into an argument block. The constructor plans two gathers: 64-bit
 * words for the direct bindings and the image and sampler regions behind them, then 32-bit driver
 * words. `gatherArguments` carries out both plans, but first writes the block's own addresses into
 * the table, because planned words read them back. The hardware form also builds a state load and
 * derives its USC words from that.
 */
#include "programs/zvka_end_of_tile_variant.h"

#include "device/core/zvka_device.h"
#include "hardware/zvka_tile_program_tables.h"
#include "programs/zvka_driver_argument_tables.h"

namespace ZVK {
namespace {

#define WORD(field) ZVK_TABLE_WORD(EndOfTileDriverArgumentTable, field)
#define WIDE_WORD(field) ZVK_TABLE_WIDE_WORD(EndOfTileDriverArgumentTable, field)

constexpr uint32_t kTargets = 16;
constexpr uint32_t kWordsPerTexture = ProgramBindingRemap::kWordsPerTexture;

// Takes 16 words at a stride of two: from an array of 64-bit addresses it picks words 0, 2, 4 and
// so on up to 30, the low half of each address in little-endian order.
constexpr DriverValue lowHalves(uint8_t kind, uint32_t word) {
    return {.kind = kind, .word = word, .count = kTargets, .step = 2};
}

// The two forms differ only in the word behind kind 0x3F, which is the parameter. `extraWords` is
// read as rows of 16 words: kind 0x84 starts at row 3, which is word 48 of the array, and kind
// 0x85 at row 0.
constexpr auto valuesWithLateStoresAt(uint32_t lateStoresWord) {
    return std::to_array<DriverValue>({
        DriverValue::element(0x01, WORD(layerIndices)),
        DriverValue::element(0x02, WORD(renderTransforms), 6),
        DriverValue::element(0x03, WORD(pixelBackEndStates), 6),
        DriverValue::element(0x05, WORD(levelsAndSlices)),
        {0x3F, lateStoresWord},
        {0x40, WORD(uniformRegion), 2},
        DriverValue::element(0x63, WORD(pageQueueAddresses), 2),
        DriverValue::element(0x64, WORD(sparseBaseAddresses), 2),
        {0x69, WORD(spillArea.address), 2},
        {0x6A, WORD(spillArea.bytesPerTile)},
        {0x6B, WORD(spillArea.imageblockBytes)},
        {0x7A, WORD(layerIndices), kTargets},
        {0x7E, WORD(levelsAndSlices), kTargets},
        lowHalves(0x7F, WORD(sparseBaseAddresses)),
        lowHalves(0x80, WORD(pageQueueAddresses)),
        {0x81, WORD(keyState), 20},
        DriverValue::element(0x84, WORD(extraWords) + 3 * kTargets),
        DriverValue::element(0x85, WORD(extraWords) + 0 * kTargets),
        DriverValue::element(0x86, WORD(extraWords) + 1 * kTargets),
        DriverValue::element(0x87, WORD(extraWords) + 4 * kTargets),
        DriverValue::element(0x88, WORD(channelFields)),
        DriverValue::element(0x89, WORD(extraAddresses), 2),
        DriverValue::element(0x8A, WORD(extraWords) + 2 * kTargets),
        {0x8C, WORD(spillArea.extraWord)},
        DriverValue::element(0x8D, WORD(tileMemoryRemainders)),
        {0x8E, WORD(tileMemoryRemainders), kTargets},
    });
}

constexpr auto kHardwareValues = valuesWithLateStoresAt(WORD(hardwareLateStores));
constexpr auto kSoftwareValues = valuesWithLateStoresAt(WORD(softwareLateStores));

// Maps the three region slots to the table fields that `gatherArguments` fills with addresses
// inside the block. Other slots give 0.
constexpr uint32_t bufferWord(uint32_t slot) {
    switch (slot) {
        case kRenderDriverSlots.readTextures: return WIDE_WORD(firstImageRegion);
        case kRenderDriverSlots.writtenTextures: return WIDE_WORD(secondImageRegion);
        case kRenderDriverSlots.samplers: return WIDE_WORD(samplerRegion);
        default: return 0;
    }
}

// Plans one texture as `kWordsPerTexture` consecutive entries. The state array in the table is
// read at the same stride, so slot 2 starts at `states + 2 * kWordsPerTexture`.
void planTexture(SegmentedArgumentGatherer& gatherer, uint32_t position, uint32_t states, uint32_t slot) {
    for (uint32_t i = 0; i < kWordsPerTexture; ++i) {
        gatherer.set(position + i,
                     DriverArgumentOffset::in(GatherSegment::Driver, states + kWordsPerTexture * slot + i));
    }
}

// These programs are announced on internal builds only, whatever their reply asks for.
ProgramIdentity unreportedIdentity(const ZVCDeserializedReply& reply) {
    ProgramIdentity identity(reply, {});
    identity.reportsCompileEvent = false;
    return identity;
}

constexpr ArgumentTableLayout kHardwareLayout = layoutWithoutArgumentTable(ProgramVariantType::EndOfTile);

}  // namespace

EndOfTileProgramVariantBase::EndOfTileProgramVariantBase(const VariantSource& source, Form form)
    : _uniqueIdentifier(source.device.nextUniqueIdentifier()),
      _identity(unreportedIdentity(source.reply)),
      _figures(source),
      _placement(source.device.heaps(), source.reply, /*forIndirectCommandBuffers=*/false,
                 ProgramPlacement::Sections::CodeAndConstants),
      _announcement(source.device, _identity, _uniqueIdentifier, _placement.code.view()),
      _hasDriverTextures(source.remap.globalTextures.any()),
      _hasDriverSamplers(source.remap.globalSamplers.any()) {
    // The entries need their full size first, since planning sets them by position. Each gatherer
    // is finalized only after its last entry is set.
    _arguments.entries.resize(source.remap.directWords() + source.remap.globalWords());
    planDirectBindings(source.remap, ProgramBindingsAndDMAList(source.reply));
    planRegions(source.remap);
    _arguments.finalizeForOptimizedGather();

    _driverWords.entries =
        driverArgumentCodes(form == Form::Hardware ? kHardwareValues : kSoftwareValues, source.reply);
    _driverWords.finalizeForOptimizedGather();
}

// A texture is always one to write. Samplers are not bound directly.
void EndOfTileProgramVariantBase::planDirectBindings(const ProgramBindingRemap& remap,
                                                     const ProgramBindingsAndDMAList& bindings) {
    for (const BindingRecord& buffer : bindings.buffers) {
        if (buffer.code.isInArgumentTable()) continue;
        // The halving turns buffer index 6 into remap position 3.
        _arguments.set(remap.bufferPosition(buffer.index / 2), bufferWord(buffer.code.slot()));
    }
    for (const BindingRecord& texture : bindings.textures) {
        if (texture.code.isInArgumentTable()) continue;
        planTexture(_arguments, remap.texturePosition(kWordsPerTexture * texture.index), WIDE_WORD(pixelBackEndStates),
                    texture.code.word);
    }
}

void EndOfTileProgramVariantBase::planRegions(const ProgramBindingRemap& remap) {
    // The regions start right behind the direct words and are packed: `position` advances once per
    // texture in use, so global slots 1 and 4 end up side by side.
    uint32_t position = remap.directWords();
    const auto planImages = [&](uint32_t states) {
        remap.globalTextures.forEach([&](uint32_t slot) {
            planTexture(_arguments, position, states, slot);
            position += kWordsPerTexture;
        });
    };
    // Positions count 64-bit words and offsets count bytes, so position 10 gives 80. The offset is
    // recorded even if the region stays empty; it then equals the next one.
    _firstImageRegion = 8 * position;
    if (remap.globalReadWords()) planImages(WIDE_WORD(images));
    _secondImageRegion = 8 * position;
    if (remap.globalWriteWords()) planImages(WIDE_WORD(pixelBackEndStates));
    _samplerRegion = 8 * position;
    if (_hasDriverSamplers) _arguments.set(position, WIDE_WORD(sampler));  // the table has only one
}

// `block` and `blockAddress` must name the same memory. The call writes to the table, so threads
// may share the variant but not a table.
void EndOfTileProgramVariantBase::gatherArguments(EndOfTileDriverArgumentTable& table, uint8_t* block,
                                                  uint64_t blockAddress) const {
    // These addresses must be in the table before the first gather, which copies them into the
    // buffer entries planned through `bufferWord`.
    if (_hasDriverTextures) {
        table.firstImageRegion = blockAddress + _firstImageRegion;
        table.secondImageRegion = blockAddress + _secondImageRegion;
    }
    if (_hasDriverSamplers) table.samplerRegion = blockAddress + _samplerRegion;

    const GatherSources sources{GatherSource::of(table)};
    block = _arguments.gatherArguments<uint64_t>(block, sources);
    if (_driverWords.entryCount() == 0) return;
    // With 10 entries of 64 bits the driver words start at byte 80, and this becomes `blockAddress
    // + 88`. It is set before the second gather because kind 0x40 reads it.
    table.uniformRegion = blockAddress + driverWordsOffset() + 8;
    _driverWords.gatherArguments<uint32_t>(block, sources);
}

// The source and its remap are temporaries that last only until the delegated constructor returns,
// so no member may keep a reference to them.
EndOfTileProgramVariant::EndOfTileProgramVariant(W9X::Device& device, const ZVCDeserializedReply& reply,
                                                 const EndOfTileProgramKey& key)
    : EndOfTileProgramVariant({device, reply, ProgramBindingRemap(reply)}, key) {}

EndOfTileProgramVariant::EndOfTileProgramVariant(const VariantSource& source, const EndOfTileProgramKey& key)
    : EndOfTileProgramVariantBase(source, Form::Hardware),
      UberRole(key.isUber()),
      _stateLoad(kHardwareLayout, source, placement().code.view()) {
    _stateLoad.adoptSections(placement());
    // The words are derived from the encoder, so it has to be finished first.
    _stateLoad.encoder.finish();
    _words = USCWords::of(_stateLoad.encoder, _stateLoad.sharedRegisterCount);
}

}  // namespace ZVK

#include "encoders/render/zvka_render_state_loader.h"

#include <algorithm>
#include <span>
#include <utility>

#include "encoders/common/zvka_context_common.h"
#include "programs/zvka_background_object_variant.h"
#include "programs/zvka_device_state_loader.h"
#include "programs/zvka_end_of_tile_variant.h"
#include "tests/encoders/common/framebuffer_fixture.h"

namespace {

using testing::ElementsAre;
using Kind = ProgramVariantType;

// Where the kernel reads a command's tile programs: the set of the whole pass, and the set after a split.
constexpr size_t kPassSlots = 688, kSplitSlots = 1568;
constexpr size_t kBackground = 160, kEndOfTile = 192, kEndOfTileAgain = 208;
constexpr size_t kTileMemory = 1128;

struct SlotWords {
    bool operator==(const SlotWords&) const = default;

    std::array<uint64_t, 2> background, endOfTile, endOfTileAgain;
};

template <class Record>
SlotWords slotsAt(const Record& record, size_t set) {
    using Pair = std::array<uint64_t, 2>;
    return {fieldAt<Pair>(record, set + kBackground), fieldAt<Pair>(record, set + kEndOfTile),
            fieldAt<Pair>(record, set + kEndOfTileAgain)};
}

// The program that a pair of words starts.
uint64_t programOf(const std::array<uint64_t, 2>& words) { return words[1] & ~uint64_t{63}; }

class RenderStateLoader : public FramebufferFixture {
protected:
    struct Command {
        ZVKRenderCommandRec record{};
        std::vector<Kind> written;
        std::vector<uint64_t> addresses;
    };

    // One command of a pass, from its beginning to its end.
    Command encode(const Framebuffer& framebuffer, bool appliesLoadActions) {
        Command command;
        if (!context)
            context.emplace(ContextCommon::Parameters{*commandBuffer, commandBuffer->impl(), renderConfigs()});
        if (!loader) loader.emplace(*context, framebuffer, true);
        loader->tracker()->entries.clear();
        EXPECT_TRUE(loader->setupRenderCommand(command.record, framebuffer, appliesLoadActions));
        loader->emitDriverProgramArguments(command.record, framebuffer, false);
        for (const auto& entry : loader->tracker()->entries) {
            command.written.push_back(entry.kind);
            command.addresses.push_back(entry.program.gpuAddress);
        }
        return command;
    }

    // The render encoders' pools on the command buffer's GPU, which the context borrows.
    const DataBufferConfigs& renderConfigs() {
        if (!configs) configs = RenderUSCStateLoader::dataBufferConfigs(commandBuffer->impl().device.gpu());
        return *configs;
    }
    std::optional<DataBufferConfigs> configs;
    std::optional<ContextCommon> context;
    std::optional<RenderUSCStateLoader> loader;
};

TEST_F(RenderStateLoader, APassThatLoadsAndStoresAllNeedsOneProgramOfEach) {
    attach(color, target(Format::RGBA8Unorm), Load::Load, Store::Store);
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    const Command command = encode(*framebuffer, true);

    EXPECT_THAT(command.written, ElementsAre(Kind::BackgroundObject, Kind::EndOfTile));
    const SlotWords pass = slotsAt(command.record, kPassSlots), split = slotsAt(command.record, kSplitSlots);
    EXPECT_EQ(pass, split);
    EXPECT_EQ(pass.endOfTile, pass.endOfTileAgain);
    EXPECT_EQ(programOf(pass.background), command.addresses[0]);
    EXPECT_EQ(programOf(pass.endOfTile), command.addresses[1]);
    EXPECT_EQ(command.addresses[0] % 64, 0);

    // 32 x 32 pixels of 8 bytes: four units of 2 KiB.
    EXPECT_EQ(framebuffer->tileMemory().totalBytes, 8192);
    EXPECT_EQ(fieldAt<uint64_t>(command.record, kTileMemory) & 63, 4);
}

// The tile dispatches' argument bytes, counted in 8-byte units, become 64-byte units in bits 6-10 of the word, which
// keeps the tile memory in bits 0-5; each command's end folds the count it is given.
TEST_F(RenderStateLoader, FoldsTheTileDispatchSizeBesideTheTileMemory) {
    attach(color, target(Format::RGBA8Unorm), Load::Load, Store::Store);
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    const std::pair<uint32_t, uint64_t> cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {248, 31}, {256, 0}, {0, 0}};
    for (const auto& [eightByteUnits, field] : cases) {
        ZVKRenderCommandRec record{};
        if (!context)
            context.emplace(ContextCommon::Parameters{*commandBuffer, commandBuffer->impl(), renderConfigs()});
        if (!loader) loader.emplace(*context, *framebuffer, false);
        ASSERT_TRUE(loader->setupRenderCommand(record, *framebuffer, true));
        loader->setTileDispatchSize(eightByteUnits);
        loader->emitDriverProgramArguments(record, *framebuffer, false);
        const uint64_t word = fieldAt<uint64_t>(record, kTileMemory);
        EXPECT_EQ(word >> 6 & 31, field) << eightByteUnits;
        EXPECT_EQ(word & 63, 4) << eightByteUnits;  // 32 x 32 pixels of 8 bytes
        EXPECT_EQ(word >> 11, 0) << eightByteUnits;
    }
}

// Every program that runs on the pass's tiles is told where its image block lies: 32 x 32 pixels of 8 bytes, after the
// threadgroup memory that the pass asks for. The tile-memory word counts both, in units of 2 KiB.
TEST_F(RenderStateLoader, EveryTileProgramIsToldWhereThePassesImageBlockLies) {
    struct Row {
        uint32_t threadgroupBytes, localMemoryWord;
        uint64_t units;
    };
    // Shape 47, one sample of 8 bytes, memory up to the block's end in units of 256 bytes.
    for (const Row& row : {Row{0, 0x2010BD4D, 4}, Row{256, 0x2110BD4D, 5}}) {
        SCOPED_TRACE(row.threadgroupBytes);
        attach(color, target(Format::RGBA8Unorm), Load::Clear, Store::DontCare);
        pass.threadgroupMemoryLength = row.threadgroupBytes;
        const auto framebuffer = build();
        ASSERT_TRUE(framebuffer);
        loader.reset();
        context.reset();
        const Command command = encode(*framebuffer, true);
        EXPECT_EQ(fieldAt<uint64_t>(command.record, kTileMemory) & 63, row.units);

        using BGO = BGOProgramVariantType;
        using EOT = EOTProgramVariantType;
        const auto offsetOf = [](const auto& variant) { return variant.stateLoad().encoder.ldShdrOffset(); };
        std::vector<uint32_t> offsets = {offsetOf(framebuffer->getBGOProgramVariant(BGO::Resume)),
                                         offsetOf(framebuffer->getBGOProgramVariant(BGO::Start)),
                                         offsetOf(framebuffer->getEOTProgramVariant(EOT::Split)),
                                         offsetOf(framebuffer->getEOTProgramVariant(EOT::Final))};
        std::vector<StateLoaderProgramsTracker::Entry> written = loader->tracker()->entries;
        loader->tracker()->entries.clear();
        ZVK3DCommandCommonRec resolve{};
        ASSERT_TRUE(loader->setupResolveCommand(resolve, *framebuffer));
        offsets.push_back(offsetOf(framebuffer->getBGOProgramVariant(BGO::Empty)));
        offsets.push_back(offsetOf(framebuffer->getEOTProgramVariant(EOT::Empty)));
        for (const auto& entry : loader->tracker()->entries) written.push_back(entry);

        ASSERT_EQ(written.size(), offsets.size());
        for (size_t index = 0; index < written.size(); ++index) {
            EXPECT_EQ(loadUnaligned<uint32_t>(written[index].program.cpuAddress + offsets[index]), row.localMemoryWord)
                << "program " << index;
        }
    }
}

TEST_F(RenderStateLoader, OnlyTheFirstCommandStartsWithTheLoadActions) {
    attach(color, target(Format::RGBA8Unorm), Load::Clear, Store::Store);
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    ASSERT_NE(framebuffer->startBackgroundKey(), framebuffer->resumeBackgroundKey());

    const Command first = encode(*framebuffer, true);
    EXPECT_THAT(first.written, ElementsAre(Kind::BackgroundObject, Kind::BackgroundObject, Kind::EndOfTile));
    const SlotWords pass = slotsAt(first.record, kPassSlots), split = slotsAt(first.record, kSplitSlots);
    EXPECT_EQ(programOf(split.background), first.addresses[0]);  // the resume program, which loads everything
    EXPECT_EQ(programOf(pass.background), first.addresses[1]);
    EXPECT_EQ(pass.endOfTile, split.endOfTile);

    const Command later = encode(*framebuffer, false);
    EXPECT_THAT(later.written, ElementsAre(Kind::BackgroundObject, Kind::EndOfTile));
    EXPECT_EQ(slotsAt(later.record, kPassSlots), slotsAt(later.record, kSplitSlots));
}

// With full pass control the background words of both slot sets carry no pass information; otherwise the loader's mask
// type, 0 until a fragment program changes it, places it above the 15-bit control field. The compiler is held so that
// the uber variant, whose pass information comes from the pass's own key, stands in for the whole test.
TEST_F(RenderStateLoader, APassWithFullPassControlStartsItsTilesWithoutPassInformation) {
    attach(color, target(Format::RGBA8Unorm), Load::Load, Store::Store);
    holdCompiler();
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    context.emplace(ContextCommon::Parameters{*commandBuffer, commandBuffer->impl(), renderConfigs()});
    loader.emplace(*context, *framebuffer, false);
    for (const bool fullPassControl : {false, true}) {
        SCOPED_TRACE(fullPassControl ? "full pass control" : "pass information of mask type 0");
        ZVKRenderCommandRec record{};
        ASSERT_TRUE(loader->setupRenderCommand(record, *framebuffer, true));
        loader->emitDriverProgramArguments(record, *framebuffer, fullPassControl);
        for (const size_t set : {kPassSlots, kSplitSlots}) {
            const uint64_t control = slotsAt(record, set).background[0];
            EXPECT_EQ(control >> 15 == 0, fullPassControl) << set;
        }
    }
}

// With the compiler held, one uber program stands in for both load programs and one for both store programs: each
// placement then reads its own key, which the first command's start and final programs take over the framebuffer's,
// and the start program's words carry that key's pass information. The blocks lie in their pool in the order of
// placement: resume, start, split, final. A load that clears fills the target as the resume program's does; one that
// leaves it undefined does not, and gives the start program other pass information.
TEST_F(RenderStateLoader, TheFirstCommandsUberProgramsReadTheirOwnKeys) {
    holdCompiler();
    for (const Load action : {Load::Clear, Load::DontCare}) {
        SCOPED_TRACE(static_cast<int>(action));
        attach(color, target(Format::RGBA8Unorm), action, Store::DontCare);
        const auto framebuffer = build();
        ASSERT_TRUE(framebuffer);
        const BackgroundObjectProgramVariant& load = framebuffer->getBGOProgramVariant(BGOProgramVariantType::Start);
        const EndOfTileProgramVariant& store = framebuffer->getEOTProgramVariant(EOTProgramVariantType::Final);
        ASSERT_TRUE(load.isUber() && &load == &framebuffer->getBGOProgramVariant(BGOProgramVariantType::Resume));
        ASSERT_TRUE(store.isUber() && &store == &framebuffer->getEOTProgramVariant(EOTProgramVariantType::Split));
        const BackgroundObjectProgramKey &startKey = framebuffer->startBackgroundKey(),
                                         &resumeKey = framebuffer->resumeBackgroundKey();
        ASSERT_NE(startKey, resumeKey);
        ASSERT_FALSE(framebuffer->finalEndOfTileKey() == framebuffer->splitEndOfTileKey());

        context.emplace(ContextCommon::Parameters{*commandBuffer, commandBuffer->impl(), renderConfigs()});
        loader.emplace(*context, *framebuffer, false);
        ASSERT_TRUE(context->allocator.reserve(Pool::FragmentData, 8192));
        const uint8_t* next = context->allocator.getPointer(Pool::FragmentData);
        const auto block = [&next](uint32_t bytes) {
            next = reinterpret_cast<const uint8_t*>(alignUp(reinterpret_cast<uintptr_t>(next), 8));
            return std::span(std::exchange(next, next + bytes), bytes);
        };
        ZVKRenderCommandRec record{};
        ASSERT_TRUE(loader->setupRenderCommand(record, *framebuffer, true));
        loader->emitDriverProgramArguments(record, *framebuffer, false);
        const uint32_t loadBytes = load.gatherPlan().sizes.blockBytes, storeBytes = store.argumentBlockBytes();
        const auto resume = block(loadBytes), start = block(loadBytes), split = block(storeBytes),
                   final = block(storeBytes);

        const auto holds = [](std::span<const uint8_t> block, const auto& state) {
            const auto bytes = std::as_bytes(std::span(&state, 1));
            return std::ranges::search(std::as_bytes(block), bytes).size() == bytes.size();
        };
        EXPECT_TRUE(holds(resume, resumeKey.state));
        EXPECT_TRUE(holds(start, startKey.state));
        EXPECT_TRUE(holds(split, framebuffer->splitEndOfTileKey().state));
        EXPECT_TRUE(holds(final, framebuffer->finalEndOfTileKey().state));

        const auto wordsOf = [](const std::array<uint64_t, 2>& pair) { return USCWords{pair[0], pair[1]}; };
        const std::array<uint64_t, 2> passWords = slotsAt(record, kPassSlots).background,
                                      splitWords = slotsAt(record, kSplitSlots).background;
        EXPECT_EQ(wordsOf(passWords), load.uscWords(programOf(passWords), PassControlMaskType::AllBits, startKey));
        EXPECT_EQ(wordsOf(splitWords), load.uscWords(programOf(splitWords), PassControlMaskType::AllBits, resumeKey));
        loader.reset();
        context.reset();
    }
    releaseCompiler();
}

TEST_F(RenderStateLoader, OnlyTheLastStoreDropsWhatIsNotKept) {
    attach(color, target(Format::RGBA8Unorm), Load::Load, Store::DontCare);
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    ASSERT_NE(framebuffer->finalEndOfTileKey(), framebuffer->splitEndOfTileKey());

    const Command command = encode(*framebuffer, true);
    EXPECT_THAT(command.written, ElementsAre(Kind::BackgroundObject, Kind::EndOfTile, Kind::EndOfTile));
    const SlotWords pass = slotsAt(command.record, kPassSlots), split = slotsAt(command.record, kSplitSlots);
    EXPECT_EQ(programOf(split.endOfTile), command.addresses[1]);
    EXPECT_EQ(programOf(pass.endOfTile), command.addresses[2]);
    EXPECT_EQ(pass.endOfTile, pass.endOfTileAgain);
    EXPECT_EQ(pass.background, split.background);
}

TEST_F(RenderStateLoader, AResolveCommandLoadsAndStoresNoColour) {
    attach(color, target(Format::RGBA8Unorm), Load::Clear, Store::DontCare);
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    encode(*framebuffer, true);
    loader->tracker()->entries.clear();

    ZVK3DCommandCommonRec record{};
    ASSERT_TRUE(loader->setupResolveCommand(record, *framebuffer));
    const auto& entries = loader->tracker()->entries;
    ASSERT_EQ(entries.size(), 2);
    const SlotWords slots = slotsAt(record, 0);
    EXPECT_EQ(programOf(slots.background), entries[0].program.gpuAddress);
    EXPECT_EQ(programOf(slots.endOfTile), entries[1].program.gpuAddress);
    EXPECT_EQ(slots.endOfTile, slots.endOfTileAgain);
}

TEST_F(RenderStateLoader, TheDepthStoreStallWritesOnlyWhatItReserved) {
    attach(depth, target(Format::Depth32Float), Load::Clear, Store::Store);
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    encode(*framebuffer, true);
    loader->tracker()->entries.clear();

    DataBufferAllocator& allocator = context->allocator;
    const Pool pools[] = {Pool::VertexStream,      Pool::ShaderData,
                          Pool::StateLoadPrograms, Pool::FragmentStateLoadPrograms,
                          Pool::StateBlocks,       loader->fragmentArgumentPool()};
    const DeviceUSCStateLoader& programs = core().stateLoader();
    ASSERT_TRUE(loader->reserveStallZStoreWA(programs));
    std::vector<std::pair<const uint8_t*, uint64_t>> reserved;
    for (const Pool pool : pools) reserved.emplace_back(allocator.getPointer(pool), allocator.reservedBytes(pool));
    const uint8_t* triangle = allocator.getPointer(Pool::ShaderData);

    loader->setupForceStallZStoreWAShaders(programs);
    for (size_t index = 0; index < std::size(pools); ++index) {
        const auto& [start, bytes] = reserved[index];
        EXPECT_LE(uint64_t(allocator.getPointer(pools[index]) - start), bytes) << int(pools[index]);
    }
    // One triangle that covers the whole target, in clip space.
    EXPECT_EQ((loadUnaligned<std::array<float, 9>>(triangle)), (std::array<float, 9>{-1, 1, 0, 3, 1, 0, -1, -3, 0}));
    std::vector<Kind> written;
    for (const auto& entry : loader->tracker()->entries) written.push_back(entry.kind);
    EXPECT_THAT(written, ElementsAre(Kind::DummyFeedback, Kind::PassthroughVertex));
}

TEST_F(RenderStateLoader, PublishesTheProgramsItWroteOnce) {
    attach(color, target(Format::RGBA8Unorm), Load::Load, Store::Store);
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    const Command command = encode(*framebuffer, true);

    NVXMappedBinaries mappings;
    NVXBinariesByLabel binaries;
    loader->appendProgramAddressTables(mappings, binaries);
    ASSERT_EQ(mappings.size(), 2);
    EXPECT_EQ(mappings[0].type, "bgo-sl");
    EXPECT_EQ(mappings[1].type, "eot-sl");
    EXPECT_EQ(mappings[0].mappedAddress, command.addresses[0]);
    // Identifiers come from the device's one counter, which compiles on other threads also draw from.
    EXPECT_GT(mappings[1].binaryUniqueId, mappings[0].binaryUniqueId);
    ASSERT_EQ(binaries["bgo-sl"].size(), 1);
    EXPECT_EQ(binaries["bgo-sl"][0].binary->size(), mappings[0].mappedSize);
    EXPECT_EQ(binaries["bgo-sl"][0].uniqueIdentifier, mappings[0].binaryUniqueId);

    // Published once; a label given files everything under it, and a kind without a label has none.
    loader->appendProgramAddressTables(mappings, binaries);
    EXPECT_EQ(mappings.size(), 2);
    encode(*framebuffer, true);
    loader->tracker()->append(ProgramVariantType{21}, {}, 0);
    NVXMappedBinaries labelled;
    NVXBinariesByLabel byLabel;
    loader->appendProgramAddressTables(labelled, byLabel, "profiled");
    EXPECT_EQ(labelled.size(), 3);
    EXPECT_EQ(byLabel.size(), 1);
    EXPECT_EQ(byLabel["profiled"].size(), 3);
    loader->tracker()->append(ProgramVariantType{21}, {}, 0);
    loader->appendProgramAddressTables(labelled, byLabel);
    EXPECT_EQ(labelled.back().type, "");
}

TEST_F(RenderStateLoader, ACommandWhosePoolsCannotGrowGetsNoPrograms) {
    attach(color, target(Format::RGBA8Unorm), Load::Clear, Store::DontCare);
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    context.emplace(ContextCommon::Parameters{*commandBuffer, commandBuffer->impl(), renderConfigs()});
    loader.emplace(*context, *framebuffer, true);
    context->kernelResourceList.setCapacity(0);
    for (const Pool pool : {Pool::FragmentStateLoadPrograms, Pool::FragmentData}) {
        while (context->allocator.allocate(pool, 256).cpuAddress) {
        }
    }

    ZVKRenderCommandRec record{};
    EXPECT_FALSE(loader->setupRenderCommand(record, *framebuffer, true));
    loader->emitDriverProgramArguments(record, *framebuffer, false);
    EXPECT_TRUE(loader->tracker()->entries.empty());
    EXPECT_EQ(slotsAt(record, kPassSlots), SlotWords{});
    EXPECT_EQ(slotsAt(record, kSplitSlots), SlotWords{});
    EXPECT_EQ(fieldAt<uint64_t>(record, kTileMemory), 0);
}

TEST(TileMemoryWord, CountsUnitsOfTwoKilobytes) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2048, 1}, {2049, 2}, {129024, 63}};
    for (const auto& [bytes, units] : cases) EXPECT_EQ(TileMemoryWord::unitsFor(bytes), units) << bytes;
    EXPECT_EQ(TileMemoryWord::kMaxBytes, 129024);
}

}  // namespace

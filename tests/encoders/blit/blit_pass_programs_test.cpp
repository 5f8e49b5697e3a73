/*
 * Runs the blit state loader on a real command buffer and checks the words it produces against the
 * submitted command. Both tests build a framebuffer, open a pass context with a dispatch context
 * on top, and let the loader work while a fast 2D command is open. They then bind the target, end
 * and commit the blit, and read the submission back. The first looks at the tile's load and store
 * programs, the second at the argument words of a fragment program.
 */
#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_program_keys.h"
#include "encoders/common/zvka_framebuffer_config.h"
#include "encoders/common/zvka_programs_tracker.h"
#include "hardware/zvka_driver_draw_tables.h"
#include "hardware/zvka_fragment_command.h"
#include "programs/zvka_driver_fragment_variant.h"
#include "programs/zvka_driver_programs.h"
#include "tests/encoders/common/framebuffer_fixture.h"

namespace {

// A base rather than a member, and listed first: bases are constructed in order, so the
// configurations exist by the time ContextCommon's constructor is handed them.
struct BlitPassConfigs {
    const DataBufferConfigs configs;
};

struct BlitPassContext : private BlitPassConfigs, ContextCommon {
    explicit BlitPassContext(ZVKW9XFamilyCommandBuffer& owner)
        : BlitPassConfigs{BlitUSCStateLoader::dataBufferConfigs(owner.impl().device.gpu())},
          ContextCommon({owner, owner.impl(), configs}) {}
};

using BlitPassPrograms = FramebufferFixture;

TEST_F(BlitPassPrograms, ARenderBlitsPassLoadsAndStoresItsTileWithProgramsThatItsCommandLists) {
    attach(color, target(NVXPixelFormat::RGBA8Unorm), Load::Load, Store::Store);
    std::unique_ptr<Framebuffer> framebuffer = build(FramebufferDriverConfig(pass), Framebuffer::Commands::Single);
    ASSERT_TRUE(framebuffer);

    // The optionals let the test end both lifetimes by hand. The dispatch context is built on the
    // pass context, so it is reset first, and both are gone before the command buffer is
    // committed.
    std::optional<BlitPassContext> context(std::in_place, *commandBuffer);
    std::optional<BlitDispatchContext> blits(std::in_place, *context, BlitDispatchContext::Owner{});
    BlitUSCStateLoader loader;
    HardwareCommand<ZVKFastRenderCommandRec>& command = blits->startFast2DHardwareCommand();
    ASSERT_TRUE(loader.setupBlitCommand(command.body.common, *context, *framebuffer));
    blits->bindFast2DResources(*color.texture, nullptr);
    blits->endFast2DHardwareCommand(command);
    blits->commit();
    const uint32_t units = TileMemoryWord::unitsFor(framebuffer->tileMemory().totalBytes);
    blits.reset();
    context.reset();

    const Testing::Submission submission = commit(commandBuffer);
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& blit = submission.commands[0];
    for (const size_t offset : {0xA8, 0xC8}) {
        // The low six bits are not part of the address, so they are masked off before the lookup
        // in the command's resources.
        const uint64_t stateLoad = blit.body.at<uint64_t>(offset) & ~uint64_t{0x3F};
        EXPECT_NE(stateLoad, 0u) << offset;
        EXPECT_TRUE(blit.usageOf(stateLoad).has_value()) << offset;
    }
    using Pair = std::array<uint64_t, 2>;
    // Each pair is 16 bytes, so this also shows that the word checked at 0xC8 is repeated at 0xD8.
    EXPECT_EQ(blit.body.at<Pair>(0xC0), blit.body.at<Pair>(0xD0));
    EXPECT_GE(units, 1u);
    EXPECT_EQ(blit.body.at<uint64_t>(0x1B8) & 0x3F, units);
    EXPECT_EQ(loader.localMemoryWord & 0x3F, units);
}

}  // namespace

namespace {

TEST_F(BlitPassPrograms, AFragmentBlitProgramIsPlacedInTheFragmentPoolsWithItsArguments) {
    attach(color, target(NVXPixelFormat::RGBA8Unorm), Load::Load, Store::Store);
    std::unique_ptr<Framebuffer> framebuffer = build(FramebufferDriverConfig(pass), Framebuffer::Commands::Single);
    ASSERT_TRUE(framebuffer);

    std::optional<BlitPassContext> context(std::in_place, *commandBuffer);
    std::optional<BlitDispatchContext> blits(std::in_place, *context, BlitDispatchContext::Owner{});
    BlitUSCStateLoader loader;
    StateLoaderProgramsTracker tracker;
    // Set before the arguments are emitted, since the entry read below is recorded during that
    // call.
    loader.tracker = &tracker;
    const BlitFragmentProgramVariant& variant = core().driverPrograms().findOrCreateBlitProgramVariant(
        blitFragmentKey(blitTargetConfig(NVXPixelFormat::RGBA8Unorm, 1), 0x10, 0));
    HardwareCommand<ZVKFastRenderCommandRec>& command = blits->startFast2DHardwareCommand();
    BlitFragmentArgumentTable arguments;
    BlitFragmentDriverTable driver;
    const auto words = loader.emitFragmentProgramVariantArguments(*context, variant, arguments, driver, *framebuffer);
    ASSERT_TRUE(words);
    const FragmentShaderWords& own = variant.shaderWords();
    EXPECT_EQ((*words)[0], own.resources);
    // The second word has two sources: the low six bits come from the variant, the rest from the
    // state load's address. That address is a multiple of 64, so the parts cannot overlap: 0x1240
    // with low bits 5 gives 0x1245.
    EXPECT_EQ((*words)[1] & 63, own.program & 63);
    EXPECT_EQ((*words)[2], own.varyings);
    ASSERT_EQ(tracker.entries.size(), 1u);
    EXPECT_EQ(tracker.entries[0].kind, ProgramVariantType::BlitFragment);
    const uint64_t stateLoad = tracker.entries[0].program.gpuAddress;
    EXPECT_EQ(stateLoad % 64, 0u);
    EXPECT_EQ((*words)[1] & ~63u, low32(stateLoad));
    blits->bindFast2DResources(*color.texture, nullptr);
    blits->endFast2DHardwareCommand(command);
    blits->commit();
    blits.reset();
    context.reset();

    const Testing::Submission submission = commit(commandBuffer);
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.commands[0].usageOf(stateLoad), ResourceUsage::kFragmentRead);
}

}  // namespace

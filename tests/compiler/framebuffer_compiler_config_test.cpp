/*
 * Checks how color formats are packed into the imageblock of a tile and how an open pipeline state
 * gets filled in. The TileLayout tests set eight formats on a config, build its draw buffer state
 * and read back bit fields of the encoded words, the summary word and the byte counts. Formats
 * must be set, directly or through initialize, before buildDrawBufferState runs, since the build
 * lays out what it finds. The Specialization tests feed one or more descriptors to a pipeline
 * state and check which fields stay open, which are kept and which defaults close them.
 */
#include "compiler/zvka_framebuffer_compiler_config.h"

#include <gmock/gmock.h>
#include <nuvra/render_pipeline_descriptor.h>

namespace {

using namespace ZVK;
using enum NVXPixelFormat;
using Formats = std::vector<NVXPixelFormat>;
using Kind = ColorAttachmentMappingKind;
using Numbers = std::vector<uint32_t>;

// Sets all eight slots, with Invalid for those past the end of the list, so that no slot depends
// on the config's initial values. An Invalid entry inside the list leaves a hole in the same way.
FramebufferCompilerConfig configOf(const Formats& formats, Kind mode = Kind::Identity, bool large = false) {
    FramebufferCompilerConfig config{.mappingMode = mode, .largeImageblock = large};
    for (unsigned index = 0; index < 8; ++index)
        config.setColorFormat(index, index < formats.size() ? formats[index] : Invalid);
    config.buildDrawBufferState();
    return config;
}

// Reads one bit field from the encoded word of each enabled target. Disabled slots are skipped, so
// positions in the result count enabled targets and not slots: with slots 0, 2, 3 and 4 enabled,
// the second number belongs to slot 2. The shift binds tighter than the mask, so the field is
// moved down first and then cut.
Numbers fieldOfEachTarget(const FramebufferCompilerConfig& config, unsigned shift, uint32_t mask) {
    Numbers values;
    for (unsigned slot = 0; slot < 8; ++slot) {
        if (config.drawBufferState.state >> slot & 1)
            values.push_back(config.drawBufferState.encoded[slot] >> shift & mask);
    }
    return values;
}

TEST(TileLayout, PlacesAndSpills) {
    // The summary word has the enabled targets in its low byte and the imageblock size in nine
    // bits from bit 12. All nine bits set replace the size when a target spills, when the mapping
    // is late bound or when a format is open. Bit 22 is set in the rows that spill nothing. Four
    // RGBA8 targets give 1 << 22 | 16 << 12 | 0xF, which is 0x41000F.
    constexpr uint32_t kUnknownSize = 0x1FF000, kKnown = 1 << 22;
    const Formats fiveWide(5, RGBA32Float);
    // The first four targets end at byte 56. The fifth would end at 72, past the budget of 64, so
    // it is placed at 64 and counted as spilled. The one-byte target after it would still fit in
    // the gap at 56 but goes to 80 and spills as well, which makes 16 + 1 = 17 spilled bytes.
    const Formats pastBudget = {RGBA32Float, RGBA32Float, RGBA32Float, RG32Float, RGBA32Float, R8Unorm};
    // Sizes are rounded up to a multiple of eight, with eight as the least. In the row for own
    // alignment the targets start at 0, 2, 4 and 8 and end at 12, which becomes 16. A common
    // alignment gives each target the room of the strictest one, 4 * 4 = 16, and an offset of
    // 0xFF, as the place is not known. An open format reserves 16 bytes: after one byte it starts
    // at 4 at the earliest, so the next target lands at 20.
    const struct {
        const char* name;
        FramebufferCompilerConfig config;
        Numbers offsets, fits;
        uint32_t imageblockBytes, spillBytes, summary;
    } cases[] = {
        {"none", configOf({}), {}, {}, 8, 0, kKnown | 8 << 12},
        {"four bytes each",
         configOf(Formats(4, RGBA8Unorm)),
         {0, 4, 8, 12},
         {1, 1, 1, 1},
         16,
         0,
         kKnown | 16 << 12 | 0xF},
        {"own alignment",
         configOf({R8Unorm, Invalid, R16Float, R8Unorm, R32Float}),
         {0, 2, 4, 8},
         {1, 1, 1, 1},
         16,
         0,
         kKnown | 16 << 12 | 0x1D},
        {"common alignment",
         configOf({R8Unorm, R8Unorm, R8Unorm, R32Float}, Kind::LateBound),
         Numbers(4, 0xFF),
         {1, 1, 1, 1},
         16,
         0,
         kKnown | kUnknownSize | 0xF},
        {"small budget", configOf(fiveWide), {0, 16, 32, 48, 64}, {1, 1, 1, 1, 0}, 64, 16, kUnknownSize | 0x1F},
        {"large budget",
         configOf(fiveWide, Kind::Identity, true),
         {0, 16, 32, 48, 64},
         Numbers(5, 1),
         80,
         0,
         kKnown | 80 << 12 | 0x1F},
        {"common overflow", configOf(fiveWide, Kind::Unspecialized), Numbers(5, 0xFF), Numbers(5, 0), 64, 16,
         kUnknownSize | 0x1F},
        {"spilling sticks",
         configOf(pastBudget),
         {0, 16, 32, 48, 64, 80},
         {1, 1, 1, 1, 0, 0},
         64,
         17,
         kUnknownSize | 0x3F},
        {"unspecified",
         configOf({R8Unorm, Unspecialized, R8Unorm}),
         {0, 0xFF, 20},
         {1, 1, 1},
         24,
         0,
         kKnown | kUnknownSize | 7},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        // Bits 12 to 19 of an encoded word are the byte offset and bit 20 tells whether the target
        // fits. A spilled target with a fixed mapping still has an offset, counted on from the
        // budget.
        EXPECT_EQ(fieldOfEachTarget(expected.config, 12, 0xFF), expected.offsets);
        EXPECT_EQ(fieldOfEachTarget(expected.config, 20, 1), expected.fits);
        EXPECT_EQ(expected.config.imageblockBytes, expected.imageblockBytes);
        EXPECT_EQ(expected.config.spillBytes, expected.spillBytes);
        EXPECT_EQ(expected.config.drawBufferState.state, expected.summary);
    }
}

// The first target is unpacked, type 9, if the whole layout still fits with it at eight bytes: 8 +
// 3 * 16 + 8 = 64 just does. One more R32Float would make 68, so it stays packed at four bytes,
// type 18, and the total is 64 again. A second target with an open format, or a late-bound
// mapping, keeps it packed too, however little is in use.
TEST(TileLayout, TenBitIntegersAreUnpackedOnlyWhenThereIsKnownRoom) {
    const struct {
        FramebufferCompilerConfig config;
        uint32_t type, packedMask;
    } cases[] = {
        {configOf({RGB10A2Uint}), 9, 0},
        {configOf({RGB10A2Uint, Unspecialized}), 18, 1},
        {configOf({RGB10A2Uint}, Kind::LateBound), 18, 1},
        {configOf({RGB10A2Uint, RGBA32Float, RGBA32Float, RGBA32Float, RG32Float}), 9, 0},
        {configOf({RGB10A2Uint, RGBA32Float, RGBA32Float, RGBA32Float, RG32Float, R32Float}), 18, 1},
    };
    for (const auto& [config, type, packedMask] : cases) {
        // The mask takes the low byte and bit 25. The type is in the low five bits, the three bits
        // above it hold 4 in either form, and bit 25 must agree with the target's bit in
        // packed1010102Mask.
        EXPECT_EQ(config.drawBufferState.encoded[0] & 0x20000FF, type | 4 << 5 | packedMask << 25);
        EXPECT_EQ(config.packed1010102Mask, packedMask);
        EXPECT_EQ(config.spillBytes, 0u);
    }
}

TEST(TileLayout, APassMapsSlotsAndAsksForASampleLength) {
    // The map is indexed by draw buffer slot and holds the color attachment to use: slot 0 takes
    // attachment 1, slot 1 takes none and slot 2 takes attachment 0.
    FramebufferCompilerConfig config{
        .colorIndexMap = {1, kNoColorAttachment, 0, 3, 4, 5, 6, 7}, .rasterSampleCount = 4, .colorSampleCount = 2};
    for (unsigned index = 0; index < 8; ++index)
        config.setColorFormat(index, index == 0 ? R16Float : index == 1 ? RGBA8Unorm_sRGB : Invalid);
    // Stale contents show what a build overwrites. The word of the unmapped slot 1 keeps its 77,
    // while of the state bits 23 to 28 only bit 23 is set afterwards.
    config.drawBufferState = {.encoded = {0, 77}, .state = 0x1F800000};
    config.buildDrawBufferState(20);
    // Bits 9 to 11 are left out of the comparison, so this test says nothing about the swizzle.
    const auto withoutSwizzle = [&](unsigned slot) { return config.drawBufferState.encoded[slot] & ~0xE00u; };
    // Offsets follow the order of the attachments, not of the slots. Attachment 0, two bytes of
    // R16Float, is at 0 although slot 2 uses it, and attachment 1 follows at 2, seen in slot 0 as
    // the 2 << 12 within 0x102183.
    EXPECT_EQ((Numbers{withoutSwizzle(0), withoutSwizzle(1), withoutSwizzle(2)}), (Numbers{0x102183, 77, 0x10002C}));
    // The length of 20 asked for is more than the six bytes in use, so it wins and is rounded up
    // to 24, the 0x18000 in this word. The 0x600 is made of the base-two logarithms of the sample
    // counts: 2 << 8 for four raster samples and 1 << 10 for two color samples.
    EXPECT_EQ(config.drawBufferState.state, 0xC18605u);
    config.buildDrawBufferState(200);
    // A length beyond the budget is cut to the budget of 64.
    EXPECT_EQ(config.imageblockBytes, 64u);
}

// Compares configs initialized from a pipeline and its overrides with configs set by hand. The
// late-bound override must act like a LateBound mapping with the large imageblock.
TEST(TileLayout, OverridesHideThePipelinesFormatsOrItsMapping) {
    NVXRenderPipelineDescriptor descriptor;
    descriptor.colorAttachments[0].pixelFormat = RGBA8Unorm;
    SpecializableRenderPipelineState pipeline;
    pipeline.specialize(descriptor);
    const auto built = [&](_ZVCStatelessPSOOverride stateless, bool lateBound) {
        FramebufferCompilerConfig config;
        config.initialize(pipeline, stateless, _LateBoundRenderTargetOverride(lateBound));
        config.buildDrawBufferState();
        return config;
    };
    EXPECT_EQ(built(StatelessPipelineMode::Off, false).drawBufferState, configOf({RGBA8Unorm}).drawBufferState);
    EXPECT_EQ(built(StatelessPipelineMode::Off, true).drawBufferState,
              configOf({RGBA8Unorm}, Kind::LateBound, true).drawBufferState);

    const FramebufferCompilerConfig stateless = built(StatelessPipelineMode::PartialCall, false);
    // A stateless pipeline hides the one known format, so all eight targets are enabled with type
    // 23, the open format. Only the first has a known offset, because 0 suits whatever alignment
    // the format turns out to need. Eight times 16 bytes is 128: half of it spills with the small
    // budget, and all of it fits with the large one.
    EXPECT_EQ(fieldOfEachTarget(stateless, 0, 0x1F), Numbers(8, 23));
    EXPECT_EQ(fieldOfEachTarget(stateless, 12, 0xFF), (Numbers{0, 255, 255, 255, 255, 255, 255, 255}));
    EXPECT_EQ((Numbers{stateless.imageblockBytes, stateless.spillBytes}), (Numbers{64, 64}));
    EXPECT_EQ(built(StatelessPipelineMode::Call, true).imageblockBytes, 128u);
}

class Specialization : public testing::Test {
protected:
    // The destination alpha factor is left at its default, so the tests also see how an untouched
    // field is stored.
    Specialization() {
        descriptor.colorAttachments[1] = {.pixelFormat = RGBA8Unorm,
                                          .writeMask = NVXColorWriteMask::Red | NVXColorWriteMask::Green,
                                          .blendingState = NVXBlendingState::Enabled,
                                          .rgbBlendOperation = NVXBlendOperation::Max,
                                          .sourceRGBBlendFactor = NVXBlendFactor::SourceAlpha,
                                          .destinationRGBBlendFactor = NVXBlendFactor::OneMinusSource1Alpha,
                                          .alphaBlendOperation = NVXBlendOperation::Subtract,
                                          .sourceAlphaBlendFactor = NVXBlendFactor::BlendColor};
    }

    NVXRenderPipelineDescriptor descriptor;
    // Refers into the descriptor above, which therefore has to be declared first. Writing through
    // it changes what the next specialize call reads.
    NVXRenderPipelineColorAttachmentDescriptor& attachment = descriptor.colorAttachments[1];
    SpecializableRenderPipelineState state;
};

TEST_F(Specialization, ACompleteDescriptorLeavesNothingOpen) {
    descriptor.rasterSampleCount = 4;
    descriptor.logicOperationEnabled = true;
    descriptor.logicOperation = NVXLogicOperation::NoOp;
    state.specialize(descriptor);
    // Blend factors are stored as one more than their raw value. The untouched destination alpha
    // factor is the 1 in fourth place. Write masks take four bits for each attachment, so
    // attachment 1 fills bits 4 to 7, and attachments without a format add none. The color sample
    // count was not set and follows the raster count.
    EXPECT_FALSE(state.hasAnyUnspecialized());
    EXPECT_EQ(state.blendStates[1], (ZVKBlendState{NVXBlendingState::Enabled, 5, 19, 12, 1, 2, 4}));
    EXPECT_EQ(state.writeMasks, 0x30u);
    EXPECT_EQ(state.colorSampleCount, 4);
    EXPECT_EQ(state.logicOp, 16u);
}

TEST_F(Specialization, EachOpenFieldIsNoticedReconstructedAndDefaulted) {
    using Attachment = NVXRenderPipelineColorAttachmentDescriptor;
    const Attachment complete = attachment;
    const std::function<void(Attachment&)> openings[] = {
        [](Attachment& a) { a.pixelFormat = Unspecialized; },
        [](Attachment& a) { a.writeMask = NVXColorWriteMask::Unspecialized; },
        [](Attachment& a) { a.destinationAlphaBlendFactor = NVXBlendFactor::Unspecialized; },
        [](Attachment& a) { a.rgbBlendOperation = NVXBlendOperation::Unspecialized; },
    };
    for (const auto& open : openings) {
        // Restores the attachment before opening a field, so that exactly one field is open in
        // each round.
        open(attachment = complete);
        // specialize fills only what is open, so values of the round before would stay if the
        // state were not reset.
        state = {};
        state.specialize(descriptor);
        EXPECT_TRUE(state.hasAnyUnspecialized());
        NVXRenderPipelineColorAttachmentDescriptorArray reconstructed;
        state.reconstructColorAttachments(reconstructed);
        // The open field has to come back as open, not as a default, for the whole array to match.
        EXPECT_EQ(reconstructed, descriptor.colorAttachments);
        state.unspecializedToDefault();
        EXPECT_FALSE(state.hasAnyUnspecialized());
    }
}

TEST_F(Specialization, LaterDescriptorsAndDefaultsFillOnlyWhatIsOpen) {
    // Attachment 1 starts with a known format and destination factor but open source factors and
    // write mask. Attachment 2 and the mapping are open altogether.
    attachment.sourceRGBBlendFactor = attachment.sourceAlphaBlendFactor = NVXBlendFactor::Unspecialized;
    attachment.writeMask = NVXColorWriteMask::Unspecialized;
    descriptor.colorAttachments[2] = {Unspecialized, NVXColorWriteMask::Unspecialized, NVXBlendingState::Unspecialized};
    descriptor.colorAttachmentMappingState = NVXColorAttachmentMappingState::Unspecialized;
    state.specialize(descriptor);

    // The second descriptor disagrees with a format that is already known, which must be ignored.
    // Of the two factors set next, only the source factor was open, so it becomes 3 while the
    // destination factor stays 19.
    attachment.pixelFormat = R8Unorm;
    attachment.sourceRGBBlendFactor = attachment.destinationRGBBlendFactor = NVXBlendFactor::SourceColor;
    state.specialize(descriptor);
    state.unspecializedToDefault();
    // What no descriptor supplied gets a default: the source alpha factor becomes 2, the mask of
    // attachment 1 all four channels, the mapping LateBound, and attachment 2 an Invalid format
    // with blending disabled. Without a format attachment 2 also has no bits in the write masks,
    // hence 0xF0 and not 0xFF0.
    EXPECT_EQ(state.colorPixelFormats, (std::array<NVXPixelFormat, 8>{Invalid, RGBA8Unorm}));
    EXPECT_EQ(state.blendStates[1], (ZVKBlendState{NVXBlendingState::Enabled, 3, 19, 2, 1, 2, 4}));
    EXPECT_EQ(state.blendStates[2].blendingState, NVXBlendingState::Disabled);
    EXPECT_EQ(state.writeMasks, 0xF0u);
    EXPECT_EQ(state.colorAttachmentMappingKind, Kind::LateBound);
}

TEST_F(Specialization, MappingStates) {
    // Indexed by the raw value of the mapping state. A remapped pipeline counts as open just like
    // an unspecialized one.
    const std::pair<Kind, bool> expected[] = {
        {Kind::Identity, false}, {Kind::LateBound, false}, {Kind::Remapped, true}, {Kind::Unspecialized, true}};
    for (uint64_t mapping = 0; mapping < 4; ++mapping) {
        descriptor.colorAttachmentMappingState = NVXColorAttachmentMappingState(mapping);
        state = {};
        state.specialize(descriptor);
        EXPECT_EQ(std::pair(state.colorAttachmentMappingKind, state.hasAnyUnspecialized()), expected[mapping]);
    }
}

}  // namespace

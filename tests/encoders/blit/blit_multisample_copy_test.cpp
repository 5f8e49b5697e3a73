// How the legacy back end lays buffer rows over multisampled textures: direct images, folded ones, and the cases
// that neither serves.
#include <gtest/gtest.h>

#include "encoders/blit/zvka_blit_multisample_copies.h"

namespace {

using namespace ZVK;

// 4 samples of 4 bytes, 64 x 64 blocks, rows of 1024 bytes at an aligned address, in a buffer that goes on far past
// them.
constexpr MultisampleCopyShape kSquare{.address = 0x10000,
                                       .rowBytes = 1024,
                                       .elementBytes = 4,
                                       .sampleCount = 4,
                                       .width = 64,
                                       .height = 64,
                                       .originX = 3,
                                       .originY = 5,
                                       .format = 9,
                                       .originInside = true,
                                       .bufferBytes = UINT64_MAX};

MultisampleCopyShape with(MultisampleCopyShape shape, auto&& change) {
    change(shape);
    return shape;
}

TEST(MultisampleCopyPlan, RowsThatFitAreReadAsOneWideImage) {
    const MultisampleCopyPlan plan = planBufferToMultisampleTexture(kSquare);
    ASSERT_TRUE(plan.image);
    EXPECT_EQ(std::tuple(plan.image->width, plan.image->height, plan.image->rowPitch),
              std::tuple(256u, 64u, uint64_t{1024}));
    const auto& c = plan.config;
    EXPECT_EQ(c.programKind, 4u);
    EXPECT_EQ(std::tuple(c.sampleCount, c.argumentALow, c.argumentAHigh, c.format), std::tuple(4u, 3u, 5u, 9u));
    EXPECT_EQ(std::tuple(c.argumentB, c.argumentC, c.argumentD), std::tuple(64u, 64u, 64u));  // T = 256 / 4
    EXPECT_EQ(std::tuple(c.framebufferWidth, c.framebufferHeight, c.argumentE, c.unused),
              std::tuple(256u, 64u, 256u, 1024u));
    EXPECT_EQ(std::tuple(c.destinationX, c.destinationY, c.width, c.height), std::tuple(3u, 5u, 64u, 64u));
    EXPECT_EQ(c.argumentF, 0u);
    EXPECT_EQ(c.keyFlags, (std::array<uint8_t, 4>{0, 0, 0, 1}));
}

TEST(MultisampleCopyPlan, ATooWideImageIsFoldedUntilItFits) {
    // P = 32768, T = 8192, W = 32768: one fold gives 16384, still too wide; two give 8192 x 256.
    const MultisampleCopyShape wide =
        with(kSquare, [](auto& s) { s.width = 8192, s.rowBytes = 131072, s.originInside = false; });
    const MultisampleCopyPlan plan = planBufferToMultisampleTexture(wide);
    ASSERT_TRUE(plan.image);
    EXPECT_EQ(std::tuple(plan.image->width, plan.image->height, plan.image->rowPitch),
              std::tuple(8192u, 256u, uint64_t{32768}));
    EXPECT_EQ(plan.config.programKind, 4u);
    EXPECT_EQ(std::tuple(plan.config.framebufferWidth, plan.config.framebufferHeight, plan.config.argumentE,
                         plan.config.unused),
              std::tuple(8192u, 256u, 8192u, 32768u));
    EXPECT_EQ(plan.config.argumentF, 13u);
    EXPECT_EQ(plan.config.keyFlags, (std::array<uint8_t, 4>{1, 1, 0, 0}));
}

// The image is shaped from the whole pitch: cut to 32 bits, a pitch of 8 x (2^32 + 128) bytes would be one of 128
// elements, and a row of 4096 pixels would be folded into a 64 x 2 image. Whole, no image fits the row: the buffer is
// addressed directly, or written by the vertex stage.
TEST(MultisampleCopyPlan, OneRowWithAPitchPast32BitsIsShapedFromTheWholePitch) {
    const MultisampleCopyShape row = with(kSquare, [](auto& s) {
        s.elementBytes = 8, s.width = 4096, s.height = 1, s.rowBytes = uint64_t{8} * ((uint64_t{1} << 32) + 128);
    });
    const MultisampleCopyPlan toTexture = planBufferToMultisampleTexture(row);
    EXPECT_FALSE(toTexture.image);
    EXPECT_EQ(toTexture.config.programKind, 1u);
    EXPECT_EQ(std::tuple(toTexture.config.framebufferWidth, toTexture.config.framebufferHeight,
                         toTexture.config.argumentF, toTexture.config.keyFlags[0]),
              std::tuple(16384u, 1u, 0u, uint8_t{0}));
    const MultisampleCopyPlan toBuffer = planMultisampleTextureToBuffer(row);
    EXPECT_TRUE(toBuffer.needsVertexStage);
    EXPECT_FALSE(toBuffer.image);
}

TEST(MultisampleCopyPlan, RowsThatNoImageServesAreAddressedDirectly) {
    // Two samples, an unaligned address: neither direct nor folded.
    const MultisampleCopyShape unaligned = with(kSquare, [](auto& s) { s.sampleCount = 2, s.address += 4; });
    const MultisampleCopyPlan plan = planBufferToMultisampleTexture(unaligned);
    EXPECT_FALSE(plan.image);
    EXPECT_EQ(plan.config.programKind, 1u);
    EXPECT_EQ(std::tuple(plan.config.sampleCount, plan.config.argumentD, plan.config.framebufferWidth),
              std::tuple(2u, 128u, 128u));

    const auto step = planBufferToMultisampleTextureStep(with(kSquare, [](auto& s) { s.sampleCount = 1; }), 6);
    EXPECT_EQ(std::tuple(step.programKind, step.sampleCount, step.destinationSlice, step.argumentD),
              std::tuple(1u, 1u, 6u, 256u));
}

TEST(MultisampleCopyPlan, TextureToBufferFoldsOnlyAlignedRowsAndElseNeedsTheVertexStage) {
    const MultisampleCopyPlan direct = planMultisampleTextureToBuffer(kSquare);
    ASSERT_TRUE(direct.image);
    EXPECT_EQ(direct.config.programKind, 3u);
    EXPECT_EQ(std::tuple(direct.config.destinationX, direct.config.width, direct.config.height),
              std::tuple(0u, 256u, 64u));

    // T = 66: P = 264 is no multiple of 16, nor are the folds 132 and 66.
    const MultisampleCopyShape unfoldable = with(kSquare, [](auto& s) { s.rowBytes = 264 * 4; });
    EXPECT_TRUE(planMultisampleTextureToBuffer(unfoldable).needsVertexStage);

    // W = 16384 is too wide; T = 4104 folds once into rows of 8208 = 513 * 16 pixels.
    const MultisampleCopyShape folded =
        with(kSquare, [](auto& s) { s.width = 4096, s.rowBytes = uint64_t{4104} * 4 * 4; });
    const MultisampleCopyPlan fold = planMultisampleTextureToBuffer(folded);
    ASSERT_TRUE(fold.image);
    EXPECT_EQ(std::tuple(fold.image->width, fold.image->height, fold.image->rowPitch),
              std::tuple(8208u, 128u, uint64_t{8208 * 4}));
    EXPECT_EQ(std::tuple(fold.config.programKind, fold.config.width, fold.config.height, fold.config.argumentF),
              std::tuple(3u, 8208u, 128u, 4104u));
    EXPECT_EQ(fold.config.keyFlags, (std::array<uint8_t, 4>{1, 0, 1, 1}));

    EXPECT_TRUE(planMultisampleTextureToBuffer(with(kSquare, [](auto& s) { s.address += 8; })).needsVertexStage);
}

// A folded image of T pixels a row, wider than the region, takes in the padding of every row, the last one's too, and
// the render blit stores all of it. A buffer that ends with the region's last texel would be written past its end,
// over whatever lies after it: the vertex stage, which writes only the region, takes such rows. The direct image
// ends with the last texel.
TEST(MultisampleCopyPlan, TextureToBufferFoldsOnlyAnImageThatTheBufferHolds) {
    constexpr uint64_t kPitch = uint64_t{4104} * 4 * 4, kLastRowEnd = 63 * kPitch + 4096 * 4 * 4;
    struct Row {
        uint64_t bufferBytes;
        bool folds;
    };
    for (const Row row : {Row{64 * kPitch, true}, Row{64 * kPitch - 1, false}, Row{kLastRowEnd, false}}) {
        SCOPED_TRACE(row.bufferBytes);
        const MultisampleCopyPlan plan = planMultisampleTextureToBuffer(with(kSquare, [&](auto& s) {
            s.width = 4096, s.height = 64, s.rowBytes = kPitch, s.bufferBytes = row.bufferBytes;
        }));
        EXPECT_EQ(plan.image.has_value(), row.folds);
        EXPECT_EQ(plan.needsVertexStage, !row.folds);
    }
    const MultisampleCopyShape direct = with(kSquare, [](auto& s) { s.bufferBytes = 63 * 1024 + 64 * 16; });
    EXPECT_EQ(planMultisampleTextureToBuffer(direct).config.programKind, 3u);
    EXPECT_TRUE(planMultisampleTextureToBuffer(with(direct, [](auto& s) { --s.bufferBytes; })).needsVertexStage);
}

// A folded image lays a buffer row out as T pixels of 2^L sample slots, so row r lands at r x T x 2^L x e bytes: the
// buffer's own pitch only when the row is whole pixels filling their slots. Rows of any other pitch, and a direct
// image whose pitch the hardware cannot hold in units of 16 bytes, take the paths that address the rows by their
// pitch: the program that reads the buffer directly, or the vertex stage.
TEST(MultisampleCopyPlan, RowsThatNoImageLaysOutAtTheirPitchAreNeitherFoldedNorLaidOverDirectly) {
    struct Row {
        const char* name;
        uint32_t elementBytes, sampleCount, width, height;
        uint64_t rowBytes;
    };
    const Row rows[] = {
        // 65 elements of 8 bytes: 16.25 pixels, which a fold of 32 x 32 would lay at 512 r.
        {"a quarter pixel over", 8, 4, 16, 16, 520},
        // P = 256 elements of 4 bytes would pass both directions' direct test, but 1026 bytes are no whole units.
        {"a pitch of no whole units", 4, 4, 64, 64, 1026},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const MultisampleCopyShape shape = with(kSquare, [&](auto& s) {
            s.elementBytes = row.elementBytes, s.sampleCount = row.sampleCount, s.width = row.width,
            s.height = row.height, s.rowBytes = row.rowBytes;
        });
        const MultisampleCopyPlan toTexture = planBufferToMultisampleTexture(shape);
        EXPECT_FALSE(toTexture.image);
        EXPECT_EQ(toTexture.config.programKind, 1u);
        EXPECT_EQ(toTexture.config.keyFlags[0], 0u);
        const MultisampleCopyPlan toBuffer = planMultisampleTextureToBuffer(shape);
        EXPECT_TRUE(toBuffer.needsVertexStage);
        EXPECT_FALSE(toBuffer.image);
    }
    // Whole pixels at a pitch of whole units still fold: 16 pixels of 4 samples of 8 bytes, too wide for no fold.
    const MultisampleCopyShape whole = with(kSquare, [](auto& s) {
        s.elementBytes = 8, s.width = 4096, s.height = 16, s.rowBytes = uint64_t{4096} * 4 * 8;
    });
    const MultisampleCopyPlan fold = planBufferToMultisampleTexture(whole);
    ASSERT_TRUE(fold.image);
    EXPECT_EQ(std::tuple(fold.image->width, fold.image->height, fold.image->rowPitch),
              std::tuple(8192u, 32u, uint64_t{8192 * 8}));
}

}  // namespace

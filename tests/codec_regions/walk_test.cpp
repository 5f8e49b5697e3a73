/*
 * Runs the walk over the macroblocks of a region with a fake codec, to see which of them it
 * encodes or decodes, in what order, and whether through a buffer or the queue. The write and read
 * helpers start a walk, which calls back into compress and decompress; these log each call through
 * the static pointer to the running fixture, and takeCalls hands the log to the test. Further
 * tests check the stored bytes, concurrent writers and the choice of staging.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <thread>

#include "base/queue.h"
#include "codec_regions/zvks_macroblock_walk.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using Bytes = std::vector<uint8_t>;
using ComponentType = eZVKTextureFormatComponentType;

// A level of 40 x 20 one-byte pixels, under a codec that keeps the valid pixels as they are and tells of its calls.
class MacroblockWalk : public testing::Test {
protected:
    static constexpr uint32_t kWidth = 40, kHeight = 20, kSlotBytes = 256;

    // The codec callbacks are static and get no context argument, so they find the fixture through
    // this pointer.
    MacroblockWalk() { current = this; }

    // Rows are packed at the width of the region, so a caller's buffer needs just width * height
    // bytes.
    void write(const Region2D& region, const uint8_t* pixels = nullptr) {
        processCompressedRegion2D(access(), {data.data(), metadata.data()}, region,
                                  LinearRows<CopyDirection::Store>{pixels ? pixels : client.data(), region.width});
    }

    void read(const Region2D& region, uint8_t* pixels = nullptr) {
        processCompressedRegion2D(access(), {data.data(), metadata.data()}, region,
                                  LinearRows<CopyDirection::Load>{pixels ? pixels : client.data(), region.width});
    }

    // Empties the log, so each expectation sees only the calls since the one before.
    std::vector<std::string> takeCalls() { return std::exchange(calls, {}); }

    // The level is 3x2 macroblocks, but interleaving numbers them 0, 1, 4 and 2, 3, 6, so seven
    // slots are needed and number 5 stays unused. The 0xEE fill shows up stray writes, and zero
    // headers decode to zero pixels.
    Bytes data = Bytes(7 * kSlotBytes, 0xEE), metadata = Bytes(7 * 8, 0), client = Bytes(kWidth * kHeight, 7);
    bool staged = false, recording = true;

private:
    // Writes only width * height bytes, leaving the rest of the slot as it was, and keeps the size
    // in the headers for decompress.
    static void compress(const uint8_t* pixels, size_t bytesPerRow, uint8_t* slot, uint8_t* headers, uint8_t width,
                         uint8_t height, ComponentType type) {
        current->record("encode " + std::to_string(width) + "x" + std::to_string(height), pixels, slot, headers, type);
        for (size_t row = 0; row < height; ++row) std::memcpy(slot + row * width, pixels + row * bytesPerRow, width);
        headers[0] = width;
        headers[1] = height;
    }

    // Fills all 16x16 pixels even where the macroblock is cut by the level's edge, so the
    // destination must have room for them.
    static void decompress(uint8_t* pixels, size_t bytesPerRow, const uint8_t* slot, const uint8_t* headers,
                           ComponentType type) {
        current->record("decode", pixels, slot, headers, type);
        for (size_t row = 0; row < 16; ++row) {
            std::memset(pixels + row * bytesPerRow, 0, 16);
            if (row < headers[1]) std::memcpy(pixels + row * bytesPerRow, slot + row * headers[0], headers[0]);
        }
    }

    // The pointers may belong to unrelated arrays, where only the standard function objects
    // guarantee a consistent order.
    static bool isIn(const Bytes& bytes, const uint8_t* pointer) {
        return std::less_equal()(bytes.data(), pointer) && std::less()(pointer, bytes.data() + bytes.size());
    }

    // Headers are addressed in place even when the slot is staged, so their offset identifies the
    // macroblock in both modes.
    void record(const std::string& what, const uint8_t* pixels, const uint8_t* slot, const uint8_t* headers,
                ComponentType type) {
        if (!recording) return;
        EXPECT_EQ(type, ComponentType::Float);
        EXPECT_EQ(isIn(data, slot), !staged);
        calls.push_back("#" + std::to_string((headers - metadata.data()) / 8) + " " + what +
                        (isIn(client, pixels) ? "" : " buffered") + (queue.isCurrent() ? " queued" : ""));
    }

    // Built anew for each call, so a change of staged takes effect at the next walk.
    MacroblockAccess access() const {
        return {kCodec, MacroblockPlacement::twiddled(kCodec, kWidth, kHeight), ComponentType::Float, staged, queue};
    }

    static constexpr OrvaneCompressionGen2::MacroblockCodec kCodec{16, 16, 1, 8, kSlotBytes, compress, decompress};
    static inline MacroblockWalk* current;
    Platform::SerialQueue queue;
    std::vector<std::string> calls;
};

TEST_F(MacroblockWalk, OnlyPartialMacroblocksQueue) {
    for (bool staging : {false, true}) {
        staged = staging;
        write({0, 0, kWidth, kHeight});
        EXPECT_THAT(takeCalls(), ElementsAre("#0 encode 16x16", "#1 encode 16x16", "#4 encode 8x16", "#2 encode 16x4",
                                             "#3 encode 16x4", "#6 encode 8x4"));
        // Pixels 15 to 38 cover only part of macroblocks 0 and 4, whose other pixels must be
        // decoded and encoded again as one queued step. Macroblock 1 is covered whole and needs
        // neither.
        write({15, 0, 24, 16});
        EXPECT_THAT(takeCalls(),
                    ElementsAre("#0 decode buffered queued", "#0 encode 16x16 buffered queued", "#1 encode 16x16",
                                "#4 decode buffered queued", "#4 encode 8x16 buffered queued"));
        // Macroblock 4 is wholly covered but only 8 pixels wide, so it needs a buffer yet no
        // queue. Stopping at row 18 leaves out the last row of 3 and 6, which makes them partial.
        read({16, 0, 24, 19});
        EXPECT_THAT(takeCalls(), ElementsAre("#1 decode", "#4 decode buffered", "#3 decode buffered queued",
                                             "#6 decode buffered queued"));
    }
}

TEST_F(MacroblockWalk, EmptyRegionsTouchNothing) {
    write({0, 0, 0, 5});
    read({0, 0, 5, 0});
    EXPECT_THAT(takeCalls(), ElementsAre());
}

TEST_F(MacroblockWalk, StagingMovesOneSlotAndNothingOfTheStack) {
    staged = true;
    Bytes expected = data;
    // The encoder writes just 64 bytes, so the zeros after them must come from a cleared staging
    // slot, copied back whole. The neighbouring slots keep 0xEE.
    std::fill_n(&expected[3 * kSlotBytes], kSlotBytes, 0);
    std::fill_n(&expected[3 * kSlotBytes], 16 * 4, 7);

    write({16, 16, 16, 4});
    EXPECT_EQ(data, expected);
}

TEST_F(MacroblockWalk, ThreadsThatShareAMacroblockLoseNothing) {
    // The log is a plain vector, which threads may not append to at once.
    recording = false;
    for (bool staging : {false, true}) {
        staged = staging;
        // Leaving the loop body joins the threads, so staged never changes under a running walk.
        std::vector<std::jthread> threads;
        for (uint32_t column = 0; column < 4; ++column) {
            threads.emplace_back([this, column] {
                // Four strips of 4 pixels share macroblock 0, so each write must preserve what the
                // other three threads stored.
                const Region2D strip{4 * column, 0, 4, 16};
                for (unsigned round = 0; round < 300; ++round) {
                    const Bytes written(64, static_cast<uint8_t>(round + column));
                    Bytes found(64);
                    write(strip, written.data());
                    read(strip, found.data());
                    ASSERT_EQ(found, written);
                }
            });
        }
    }
}

// Other bits have no say: 0x10FF carries 0 in the tested four and 0x1100 carries 1, giving the
// same answers as 0x000 and 0x100.
TEST(MacroblockStaging, FollowsBitsEightToElevenOfTheCacheMode) {
    for (uint32_t mode : {0x000, 0x200, 0x300, 0x400, 0x500, 0x301, 0x10FF}) EXPECT_FALSE(stagesMacroblocks(mode));
    for (uint32_t mode : {0x100, 0x600, 0x700, 0x800, 0xC00, 0xF00, 0x1100}) EXPECT_TRUE(stagesMacroblocks(mode));
}

}  // namespace
}  // namespace ZVK

#include <gmock/gmock.h>

#include "hardware/zvka_binding_records.h"
#include "resources/zvka_user_argument_table.h"

namespace ZVK {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

struct BoundCase {
    uint32_t settings;
    uint64_t length, offset;
    uint32_t expected;
};

// A length past what 32 bits name gives the largest bound they do, never a cut one that lets the shader read only a
// part of the buffer, or none of it.
constexpr BoundCase kBoundCases[] = {
    {0, 100, 40, 100},                            // the length, whatever the offset
    {1 << 3, 100, 40, 60},                        // what remains after the offset
    {1 << 3, 100, 100, 0},                        // an offset at the end
    {1 << 3, 100, 200, 0},                        // or beyond it
    {1 | 1 << 5, 10, 0, 3},                       // in 4-byte units, rounded up
    {1, 10, 0, 10},                               // in bytes
    {0, 4 * kGiB - 1, 0, 0xFFFF'FFFF},            // the longest length that fits
    {0, 4 * kGiB, 0, 0xFFFF'FFFF},                // and past it
    {0, 0x1'0000'0010, 0, 0xFFFF'FFFF},           //
    {1, 4 * kGiB, 0, 0xFFFF'FFFF},                //
    {1, 5 * kGiB, 0, 0xFFFF'FFFF},                //
    {1 << 3, 5 * kGiB, kGiB, 0xFFFF'FFFF},        // exactly 4 GiB remain
    {1 << 3, 5 * kGiB, kGiB + 1, 0xFFFF'FFFF},    // one byte fewer
    {1 << 3, 5 * kGiB, 2 * kGiB, 3 * kGiB},       // what remains of a long buffer fits
    {1 << 3, 5 * kGiB, 5 * kGiB, 0},              // an offset at the end of a long buffer
    {1 | 1 << 5, 16 * kGiB - 4, 0, 0xFFFF'FFFF},  // the last word that fits
    {1 | 1 << 5, 16 * kGiB, 0, 0xFFFF'FFFF},      //
    {1 | 1 << 5, 17 * kGiB, 0, 0xFFFF'FFFF},      //
    {1 | 1 << 5, 5 * kGiB, 0, 5 * kGiB / 4},      // a long buffer counted in words fits
    // What remains is counted from the low 56 bits of the length, as a draw's index limit is.
    {1 << 3, (uint64_t{1} << 56) + 100, 40, 60},
    {1 << 3, (uint64_t{1} << 56) + 100, 200, 0},
};

constexpr ShaderBufferBounds bounds(uint32_t settings) { return {.settings = settings}; }

TEST(BindingRecords, TheBoundWordFollowsTheBoundsSetting) {
    for (const BoundCase& c : kBoundCases) {
        EXPECT_EQ(bufferBoundWord(bounds(c.settings), c.length, c.offset), c.expected)
            << c.settings << " " << c.length << " " << c.offset;
    }
    EXPECT_EQ(inlineBytesAlignment(bounds(1)), 256u);
    EXPECT_EQ(inlineBytesAlignment(bounds(0)), 16u);
}

// The table's setter writes the bound that the offset gives, and a new offset recomputes it from the whole length, not
// from the 32-bit length column, which keeps the low bits of the length.
TEST(BindingRecords, TheTableBoundsTheWholeBufferAtEveryOffset) {
    for (const BoundCase& c : kBoundCases) {
        FixedLayoutUserArgumentTable table{NullImageState{}};
        const BufferView buffer{0x12'3456'7800, nullptr, c.length};
        table.setBuffer(3, buffer, c.offset, bounds(c.settings));
        EXPECT_EQ(table.bufferBounds[3].bound, c.expected) << c.settings << " " << c.length << " " << c.offset;
        EXPECT_EQ(table.bufferBounds[3].base, 0x1234'5678u);
        EXPECT_EQ(table.bufferLengths[3], static_cast<uint32_t>(c.length)) << "the column keeps the low 32 bits";

        table.setBuffer(3, buffer, 0, bounds(c.settings));
        table.setBoundOffset(3, c.offset, bounds(c.settings));
        EXPECT_EQ(table.bufferBounds[3].bound, c.expected) << c.settings << " " << c.length << " " << c.offset;
        EXPECT_EQ(table.bufferBounds[3].base, 0x1234'5678u) << "a new offset leaves the address half";
    }
}

TEST(BindingRecords, LevelOfDetailClampsReplaceTheSamplersOwn) {
    const uint64_t word = ~uint64_t{0};
    const auto clamps = [&](float minimum, float maximum) {
        const uint64_t clamped = withLodClamps(word, minimum, maximum);
        EXPECT_EQ(clamped >> 20, word >> 20) << "only the clamp bits change";
        return std::pair<uint32_t, uint32_t>(clamped & 0x3FF, clamped >> 10 & 0x3FF);
    };
    EXPECT_EQ(clamps(2.5f, 1.0f), (std::pair<uint32_t, uint32_t>{64, 64}));
    EXPECT_EQ(clamps(-1.0f, 20.0f), (std::pair<uint32_t, uint32_t>{0, 896}));
    EXPECT_EQ(clamps(0.51f, 1.0f), (std::pair<uint32_t, uint32_t>{32, 64}));
}

}  // namespace
}  // namespace ZVK

#include <gmock/gmock.h>

#include "hardware/zvka_binding_records.h"
#include "resources/zvka_user_argument_table.h"

namespace ZVK {
namespace {

TEST(BindingRecords, TheBoundWordFollowsTheBoundsSetting) {
    constexpr auto bounds = [](uint32_t settings) { return ShaderBufferBounds{.settings = settings}; };
    struct Case {
        uint32_t settings;
        uint64_t length, offset;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 100, 40, 100},            // the length, whatever the offset
        {1 << 3, 100, 40, 60},        // what remains after the offset
        {1 << 3, 100, 100, 0},        // an offset at the end
        {1 << 3, 100, 200, 0},        // or beyond it
        {1 | 1 << 5, 10, 0, 3},       // in 4-byte units, rounded up
        {1, 10, 0, 10},               // in bytes
        {0, 0x1'0000'0010, 0, 0x10},  // cut to 32 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bufferBoundWord(bounds(c.settings), c.length, c.offset), c.expected)
            << c.settings << " " << c.length << " " << c.offset;
    }
    EXPECT_EQ(inlineBytesAlignment(bounds(1)), 256u);
    EXPECT_EQ(inlineBytesAlignment(bounds(0)), 16u);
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

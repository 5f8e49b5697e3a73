/*
 * Covers the small helpers that other code builds on: bit fields, overflow-aware arithmetic, byte
 * comparison, argument masks, an atomic maximum and failure reports. The inputs sit at the limits,
 * such as the last bit of a word or the largest integer, where a careless shift or sum goes wrong.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/events.h"
#include "base/state.h"
#include "support/zvks_argument_mask.h"
#include "support/zvks_bits.h"
#include "support/zvks_bytes.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"
#include "support/zvks_update.h"

namespace ZVK {
namespace {

TEST(BitField, CutsItsValueAndLeavesTheOtherBits) {
    constexpr BitField<8, 4> kLow{};
    constexpr BitField<24, 40> kHigh{};
    // The field takes four bits from bit 8, so 0x15 is cut to 5 and bit 4 does not spill into bit
    // 12.
    EXPECT_EQ(kLow.with(~uint64_t{0}, 0x15), 0xFFFF'FFFF'FFFF'F5FFu);
    EXPECT_EQ(kLow(-1), 0xF00u);
    EXPECT_EQ(kHigh(0x1AB'0000'0001), 0xAB00'0000'0100'0000u);
    EXPECT_EQ(kHigh.get(uint64_t{0xAB00'0000'01FF'FFFF}), 0xAB'0000'0001u);
    // A mask for the full width cannot come from 1 << 64, which is undefined in C++.
    EXPECT_EQ((BitField<0, 64>::kMask), ~uint64_t{0});
    // Bits above the fourth are ignored: 0x1F8 leaves 8, whose top bit is the sign, hence -8.
    EXPECT_EQ(signExtend(0x1F8, 4), -8);
}

TEST(Math, DoesNotWrapAtTheLimits) {
    // The alignment has 32 bits and the value 64. A mask computed in 32 bits would clear the upper
    // half of the value.
    EXPECT_EQ(alignUp(uint64_t{0x1'0000'0001}, 64u), 0x1'0000'0040u);
    EXPECT_EQ(roundUp(301u, 300), 600u);
    // Adding 1 before dividing would wrap to 0 in 32 bits.
    EXPECT_EQ(divideRoundingUp(UINT32_MAX, 2), 0x8000'0000u);
    EXPECT_FALSE(checkedAdd(UINT64_MAX, 1));
    EXPECT_FALSE(checkedMultiply(0x1'0000u, 0x1'0000u));
    EXPECT_TRUE(rangeFits(8, 0, 8));
    EXPECT_FALSE(rangeFits(8, UINT64_MAX - 3, 16));
}

// Every length in words, a half word and single bytes: each byte inside counts, the first one past the end does not.
TEST(Bytes, SameLeadingBytesSeesEveryByteItIsGivenAndNoOther) {
    // The length travels in the argument's type, because the comparison needs it as a template
    // argument at compile time.
    const auto check = [](auto length) {
        constexpr size_t kLength = decltype(length)::value;
        std::array<uint8_t, 80> left{}, right{};
        // 80 bytes leave room for the longest length, 76, plus the byte past the end and the shift
        // by one.
        for (size_t index = 0; index < left.size(); ++index) left[index] = right[index] = uint8_t(index * 7 + 1);
        EXPECT_TRUE(sameLeadingBytes<kLength>(left.data(), right.data())) << kLength;
        for (size_t index = 0; index < kLength; ++index) {
            right[index] ^= 0x80;
            EXPECT_FALSE(sameLeadingBytes<kLength>(left.data(), right.data())) << kLength << " byte " << index;
            // Flipping the same bit again restores the byte, so each round tests a single
            // difference.
            right[index] ^= 0x80;
        }
        right[kLength] ^= 0xFF;
        EXPECT_TRUE(sameLeadingBytes<kLength>(left.data(), right.data())) << kLength;
        right[kLength] ^= 0xFF;
        // Misaligned blocks compare alike.
        EXPECT_TRUE(sameLeadingBytes<kLength>(left.data() + 1, right.data() + 1)) << kLength;
    };
    check(std::integral_constant<size_t, 3>{});
    check(std::integral_constant<size_t, 8>{});
    check(std::integral_constant<size_t, 12>{});
    check(std::integral_constant<size_t, 15>{});
    check(std::integral_constant<size_t, 76>{});
}

// Every word counts, the last one's highest bit too.
TEST(ArgumentMask, AnyAndEqualityReadEveryWord) {
    EXPECT_FALSE(ArgumentMask<128>{}.any());
    // The first and last bit of both words. slot ^ 64 is the same bit in the other word, such as
    // 127 for 63.
    for (const uint32_t slot : {0u, 63u, 64u, 127u}) {
        const ArgumentMask<128> mask = ArgumentMask<128>::of(slot);
        EXPECT_TRUE(mask.any()) << slot;
        EXPECT_NE(mask, ArgumentMask<128>{}) << slot;
        EXPECT_NE(mask, ArgumentMask<128>::of(slot ^ 64)) << slot;
        EXPECT_EQ(mask, ArgumentMask<128>::of(slot)) << slot;
    }
}

TEST(Update, ThreadsThatRaiseAtOnceLeaveTheLargestValue) {
    std::atomic<uint32_t> maximum{5};
    std::vector<std::thread> threads;
    for (uint32_t thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&, thread] {
            // Each thread raises through its own values, 4 apart. If reading and storing were
            // separate steps, a smaller value could overwrite a larger one; the largest is 9999 *
            // 4 + 3 = 39999.
            for (uint32_t value = 0; value < 10000; ++value) raiseAtomically(maximum, value * 4 + thread);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(maximum.load(), 9999u * 4 + 3);
    raiseAtomically(maximum, 7u);
    EXPECT_EQ(maximum.load(), 9999u * 4 + 3);
}

TEST(Failure, LineGoesToStandardErrorAndTwiceToTheLog) {
    Platform::startRecordingEvents();
    testing::internal::CaptureStderr();
    reportFailure({"zvks_util", 7, "find"}, "bad %s", "value");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ZVK: zvks_util:7:find: *** bad value\n");

    const auto log = Platform::takeRecordedEvents().log;
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].level, Platform::LogLevel::Error);
    EXPECT_EQ(log[1].level, Platform::LogLevel::Info);
    // The second entry repeats the whole line, newline included, behind another prefix.
    EXPECT_EQ(log[1].text, "ZVK: ZVK: zvks_util:7:find: *** bad value\n");
    Platform::resetState();
}

TEST(FailureDeathTest, StopsPrintWhyBeforeTheyAbort) {
    // Death tests run the statement in a child process and match what it writes to standard error,
    // so the abort does not end the test run.
    EXPECT_DEATH(reportFatalFailure({"file", 1, "function"}, "lost"), "ZVK: file:1:function: !!! lost");
    EXPECT_DEATH(stopUnless(false, "Deprecated method"), "Deprecated method");
}

}  // namespace
}  // namespace ZVK

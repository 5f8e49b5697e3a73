/*
 * Exercises the record of spill and preemption needs that a command gathers before its descriptor
 * is written. Needs go in through the check methods or through a merge, each of which reports
 * whether it raised anything, and allocateUSCSpillBuffer then writes the maxima into a descriptor.
 * Writing also settles the record: the same need checked again reports nothing new until a larger
 * one arrives. The tests therefore depend on the order of checks, merges and descriptor writes,
 * and they copy a record when they want to look at it without settling it.
 */
#include "hardware/zvka_spill.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using enum eZVKComputeDispatchType;

// Writes the needs into a zeroed descriptor at a fixed address. This changes the record, which
// afterwards owes nothing, so some tests call it for that effect alone and drop the result.
ZVKSpillDesc descriptorOf(SpillInfoGen2& info) {
    ZVKSpillDesc descriptor{};
    info.allocateUSCSpillBuffer(descriptor, 0x1000);
    return descriptor;
}

// A size on a bound belongs to the lower class and one byte more to the next, as with 1024 and
// 1025. Class 0 has two meanings: no bytes at all, and more than the largest bound of 0x400000, so
// a caller can't tell them apart by the class.
TEST(Spill, SizeClassesTakeTheSmallestBoundThatHolds) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0},       {1, 1},        {1024, 1},     {1025, 2},      {4096, 4},      {4097, 5},     {12288, 6},
        {196608, 11}, {0x80000, 13}, {0x80001, 14}, {0x200000, 14}, {0x400000, 15}, {0x400001, 0}, {UINT32_MAX, 0}};
    for (const auto& [bytes, sizeClass] : cases) EXPECT_EQ(SpillInfoGen2::sizeClass(bytes), sizeClass) << bytes;
}

// The arguments are the spill size, a second size and the register count. Either size alone makes
// the result differ from the default, but only a spill size gives a class and a slot count.
TEST(Spill, ParametersFollowSpillSizeAndRegisters) {
    EXPECT_EQ(SpillInfoGen2::getSpillParams(0, 0, 100), SpillParamsCommon{});
    EXPECT_EQ(SpillInfoGen2::getSpillParams(0, 8, 100), (SpillParamsCommon{true, 0, 0, 8, 0}));
    // 32 and 33 bytes lie on the two sides of a class bound, hence classes 1 and 2. With few
    // registers the slot count stays at 97, whether the count is 0 or 4.
    EXPECT_EQ(SpillInfoGen2::getSpillParams(32, 0, 0), (SpillParamsCommon{true, 1, 0, 0, 97}));
    EXPECT_EQ(SpillInfoGen2::getSpillParams(33, 0, 4), (SpillParamsCommon{true, 2, 0, 0, 97}));
    // 6656 / 32 * 2 + 62 = 478, which holds 448 threads.
    EXPECT_EQ(SpillInfoGen2::getSpillParams(33, 4, 125), (SpillParamsCommon{true, 2, 0, 4, 15}));
}

// The fewer threadgroups may be resident, the more bytes each is given, in steps rather than by an
// exact division: 10 gives 6144 and 9 gives 8192. A count of 0 is accepted and gives the largest
// amount.
TEST(Spill, LocalMemoryLimitsResidentThreadgroups) {
    const std::pair<uint32_t, uint32_t> cases[] = {{300, 256}, {32, 2048}, {10, 6144},
                                                   {9, 8192},  {1, 34816}, {0, 65536}};
    for (const auto& [count, bytes] : cases) EXPECT_EQ(SpillInfoGen2::CalculateLocalMemoryForUSCMaxTG(count), bytes);
}

// Two checks are gathered before the one write, and each wins in one field: the first has the
// larger second size and slot count, and the second still reports a change although its slots are
// fewer.
TEST(Spill, DescriptorHoldsTheMaximaAndLeavesTheKernelsBytes) {
    SpillInfoGen2 info;
    EXPECT_FALSE(info.checkSpillParams({}));
    EXPECT_TRUE(info.checkSpillParams(SpillInfoGen2::getSpillParams(33, 100, 4)));
    EXPECT_TRUE(info.checkSpillParams(SpillInfoGen2::getSpillParams(33, 4, 125)));

    ZVKSpillDesc descriptor;
    // Fills the descriptor with a pattern that the code under test has no reason to write, so that
    // bytes it must leave alone can be told from bytes it sets to zero.
    std::memset(&descriptor, 0xEE, sizeof descriptor);
    info.allocateUSCSpillBuffer(descriptor, 0x12'3456'7800);

    std::array<uint8_t, sizeof descriptor> expected;
    expected.fill(0xEE);
    // Bytes 8 to 23 and 32 to 116 are written, with zero where no need was given. Bytes 0 to 7 and
    // 24 to 31 must keep the pattern.
    std::memset(&expected[8], 0, 16);
    std::memset(&expected[32], 0, 85);
    storeUnaligned<uint64_t>(&expected[8], 0x12'3456'7800);
    expected[36] = 4;
    expected[44] = 32;
    // The slot counts start at byte 52 with four bytes for each class, and 33 bytes of spill
    // belong to class 2. The two checks gave 97 and 15 slots for that class, and the larger is
    // kept.
    expected[52 + 2 * 4] = 97;
    EXPECT_EQ(std::memcmp(&descriptor, expected.data(), sizeof descriptor), 0);

    // The needs were settled by the write above, so repeating a check raises nothing. The next
    // write then leaves the address in its zeroed descriptor at 0.
    EXPECT_FALSE(info.checkSpillParams(SpillInfoGen2::getSpillParams(33, 100, 4)));
    EXPECT_EQ(descriptorOf(info).utilityProgramAddress, 0u);
}

// The number of groups is the threadgroup size divided by 32, rounded up, but at most the slot
// count. 65 threads make 3 groups, and 1024 would make 32 but are held to the 15 slots that 125
// registers allow. A size of 0 means unknown and gives the full 32.
TEST(Spill, ComputeCountsTheGroupsOfOneThreadgroup) {
    const std::pair<uint32_t, uint32_t> cases[] = {{65, 3}, {1024, 15}, {0, 32}};
    for (const auto& [threads, groups] : cases) {
        SpillInfoGen2 info;
        EXPECT_TRUE(info.checkSpillParamsForCompute(64, 0, 125, threads));
        EXPECT_EQ(descriptorOf(info).groupsPerThreadgroup, groups);
    }
}

TEST(Spill, ComputeWithOnlyASecondSizeStillCountsGroups) {
    // Without a spill there is no slot count, so a known threadgroup raises nothing, and an unknown one all 32.
    const std::pair<uint32_t, uint32_t> cases[] = {{65, 0}, {0, 32}};
    for (const auto& [threads, groups] : cases) {
        SpillInfoGen2 info;
        // With no spill size the check still returns true in both cases, because the second size
        // of 48 is a need of its own.
        EXPECT_TRUE(info.checkSpillParamsForCompute(0, 48, 125, threads));
        EXPECT_EQ(descriptorOf(info).groupsPerThreadgroup, groups);
    }
}

// The space is 128 bytes for each register and group, plus the local memory. Registers are rounded
// up to a multiple of 8 and 3 are added, so 4 gives 11 and 125 gives 131. Groups are threads
// divided by 32: 96 threads make 3. Local memory is rounded up to a multiple of 2048, so 5000
// becomes 6144, except that the fixed kind stops at 32768.
TEST(Spill, PreemptionSpaceAndResidency) {
    // Serves twice: in the table it marks the rows that pass a null pointer, and it is the
    // starting value of the output. The same comparison then proves that the output was left
    // untouched in those rows.
    constexpr uint32_t kNotAsked = UINT32_MAX;
    const struct {
        PreemptionRequest request;
        // In the rows that count local memory, apart from the fixed kind, the residency agrees
        // with 34816 divided by the bytes, rounded up and doubled: 6144 gives 6 and so 12, and
        // 2048 gives 17 and so 34. In the second row, 129 over 64 rounds up to 3.
        uint32_t localMemory, bytes, resident;
    } cases[] = {
        {{4, 0, 64, 0, false, KnownThreadgroup}, kNotAsked, 128 * 11 * 2, 96},
        {{4, 0, 64, 129, true, KnownThreadgroup}, kNotAsked, 128 * 11 * 2, 3},
        {{16, 5000, 96, 0, false, KnownThreadgroup}, kNotAsked, 128 * 19 * 3 + 6144, 12},
        {{125, 0, 0, 0, false, UnknownThreadgroup}, kNotAsked, 128 * 131 * 14, 17},
        {{8, 60000, 32, 0, false, FixedLocalMemory}, kNotAsked, 128 * 11 * 32 + 32768, 96},
        {{8, 70000, 32, 0, false, KnownThreadgroup}, kNotAsked, 128 * 11 + 71680, 2},
        {{8, 0, 32, 0, false, KnownThreadgroup}, 2048, 128 * 11 + 2048, 34},
        {{8, 0, 512, 0, false, KnownThreadgroup}, 10240, 128 * 11 * 16 + 10240, 8},
        {{8, 0, 0, 0, false, KnownThreadgroup}, 2048, 2048, 34},
    };
    for (const auto& [request, localMemory, bytes, resident] : cases) {
        SCOPED_TRACE(bytes);
        SpillInfoGen2 info;
        uint32_t programmed = kNotAsked;
        // A null pointer tells the check that the caller won't program the local memory. With a
        // pointer, even a request for no local memory is given some, as the rows with 2048 and
        // 10240 show.
        uint32_t* out = localMemory == kNotAsked ? nullptr : &programmed;
        EXPECT_TRUE(info.checkPreemption(request, out));
        EXPECT_EQ(programmed, localMemory);
        EXPECT_EQ(info.preemptionBytes(), bytes);
        const ZVKSpillDesc descriptor = descriptorOf(info);
        EXPECT_EQ(descriptor.residentThreadgroups, resident);
        EXPECT_EQ(descriptor.preemptionSizeClass, SpillInfoGen2::sizeClass(bytes));
        // Resets the output before the repeated check. That check raises nothing, yet it still has
        // to deliver the local memory size, since the caller programs it for each piece of work.
        programmed = kNotAsked;
        EXPECT_FALSE(info.checkPreemption(request, out));
        EXPECT_EQ(programmed, localMemory);
    }
}

// A check that repeats an earlier request raises nothing, but one that differs only in whether the caller lets the
// local memory be programmed, or that follows another request, is worked out again.
TEST(Spill, RepeatedPreemptionChecksMatchTheirRequest) {
    // The two requests differ in size so that one can displace the other as the request seen last.
    // Small needs 128 * 11 = 1408 bytes of registers, and large needs 7296 bytes plus 6144 of
    // local memory.
    const PreemptionRequest small{8, 0, 32, 0, false, KnownThreadgroup},
        large{16, 5000, 96, 0, false, KnownThreadgroup};
    SpillInfoGen2 info;
    uint32_t programmed = 0;
    EXPECT_TRUE(info.checkPreemption(small, &programmed));
    EXPECT_EQ(programmed, 2048u);
    EXPECT_EQ(descriptorOf(info).residentThreadgroups, 34u);

    // The same request without the pointer has no programmed local memory to limit it, so its
    // residency is 96 instead of 34. If the check matched on the request alone, it would miss this
    // raise.
    EXPECT_TRUE(info.checkPreemption(small));
    EXPECT_EQ(descriptorOf(info).residentThreadgroups, 96u);

    EXPECT_TRUE(info.checkPreemption(large));
    EXPECT_EQ(info.preemptionBytes(), 128u * 19 * 3 + 6144);
    // Settles the needs of the large request. The small check that follows lies below them in
    // space and residency and must return false, but its output has to be worked out again and not
    // left at 0.
    descriptorOf(info);
    programmed = 0;
    EXPECT_FALSE(info.checkPreemption(small, &programmed));
    EXPECT_EQ(programmed, 2048u);

    // A fresh record of needs owes every one of them again.
    info = {};
    EXPECT_TRUE(info.checkPreemption(small, &programmed));
}

// Work that joins a command brings its needs: each field of the descriptor is the larger of the two, whichever side
// merges into which, and a merge says whether it raised anything.
TEST(Spill, AMergeKeepsTheLargerOfEachNeed) {
    SpillInfoGen2 first;  // the larger state-load scratch, residency and groups
    first.checkSpillParams(SpillInfoGen2::getSpillParams(33, 100, 4));
    first.checkPreemption({8, 0, 32, 0, false, KnownThreadgroup});
    // The second record is set up to lose where the first wins. A threadgroup of 65 threads limits
    // its groups, while 16 registers, 96 threads and 5000 bytes give it the larger preemption
    // space.
    SpillInfoGen2 second;  // the larger preemption space, and a slot count of another class
    second.checkSpillParamsForCompute(4096, 0, 125, 65);
    second.checkPreemption({16, 5000, 96, 0, false, KnownThreadgroup});

    // Takes the record by value, so that reading a descriptor settles only the copy. The originals
    // go into the merges below with their needs still unwritten.
    const auto descriptorOfCopy = [](SpillInfoGen2 info) { return descriptorOf(info); };
    const ZVKSpillDesc a = descriptorOfCopy(first), b = descriptorOfCopy(second);
    // Makes sure that neither record is larger throughout. If one were, a merge that simply took
    // one side whole would pass.
    ASSERT_GT(a.stateLoadSizeClass, b.stateLoadSizeClass);
    ASSERT_LT(a.preemptionSizeClass, b.preemptionSizeClass);
    ASSERT_GT(a.residentThreadgroups, b.residentThreadgroups);
    ASSERT_GT(a.groupsPerThreadgroup, b.groupsPerThreadgroup);
    // Starts from the first descriptor and replaces the fields that may differ, so what is left,
    // such as the address, is expected to be the same in both.
    ZVKSpillDesc expected = a;
    expected.stateLoadSizeClass = std::max(a.stateLoadSizeClass, b.stateLoadSizeClass);
    expected.preemptionSizeClass = std::max(a.preemptionSizeClass, b.preemptionSizeClass);
    expected.residentThreadgroups = std::max(a.residentThreadgroups, b.residentThreadgroups);
    expected.groupsPerThreadgroup = std::max(a.groupsPerThreadgroup, b.groupsPerThreadgroup);
    for (uint32_t sizeClass = 0; sizeClass < kSpillSizeClassCount; ++sizeClass)
        expected.slotsPerClass[sizeClass] = std::max(a.slotsPerClass[sizeClass], b.slotsPerClass[sizeClass]);

    // Runs the merge in both directions, since the result may not depend on which command takes in
    // the other.
    for (const bool firstTakesSecond : {true, false}) {
        SCOPED_TRACE(firstTakesSecond);
        SpillInfoGen2 into = firstTakesSecond ? first : second;
        const SpillInfoGen2& from = firstTakesSecond ? second : first;
        // Settles the target's own needs first. The merge must return true because of what the
        // other side raises, not because of something the target still owed.
        descriptorOf(into);
        EXPECT_TRUE(into.mergeFrom(from));
        EXPECT_EQ(into.preemptionBytes(), std::max(first.preemptionBytes(), second.preemptionBytes()));
        const ZVKSpillDesc merged = descriptorOf(into);
        EXPECT_EQ(std::memcmp(&merged, &expected, sizeof merged), 0);
        // After the merge the target covers both sources, so merging either again raises nothing.
        EXPECT_FALSE(into.mergeFrom(first));
        EXPECT_FALSE(into.mergeFrom(second));
    }
}

// Needs that the joining work had yet to write into a descriptor are owed by the command that takes them, even when
// they raise nothing there.
TEST(Spill, AMergeOwesTheNeedsThatTheOtherHadNotWritten) {
    SpillInfoGen2 written;
    written.checkSpillParams(SpillInfoGen2::getSpillParams(33, 100, 4));
    // The copy is taken before the original is written, which gives two records with equal needs,
    // one settled and one still owing.
    SpillInfoGen2 owed = written;
    descriptorOf(written);
    ASSERT_FALSE(written.changed());
    // The return value and changed() answer different questions. Nothing is raised because the
    // needs are equal, but the record now owes a write, and a caller that looked only at the
    // return value would skip it.
    EXPECT_FALSE(written.mergeFrom(owed));
    EXPECT_TRUE(written.changed());
    // A nonzero address shows that the descriptor was really written a second time. The write
    // settles the record again, which the merge below relies on.
    EXPECT_EQ(descriptorOf(written).utilityProgramAddress, 0x1000u);

    // An empty record has nothing to owe, so merging it must not cause another write.
    EXPECT_FALSE(written.mergeFrom(SpillInfoGen2{}));
    EXPECT_FALSE(written.changed());
}

}  // namespace
}  // namespace ZVK

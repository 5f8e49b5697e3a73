/*
 * Exercises the text side of the builder's debug log on the CPU: how packed 64-bit values are
 * formatted, which log kinds the catalogue holds, and what a dump prints for a given log. The dump
 * tests share one byte buffer, which the fixture initializes and its helpers fill at the offsets
 * of the log layout. dump() captures stderr, while cell() and blankLines() rebuild the expected
 * table. An initialized log prints nothing until an assertion line is set, so failAssertion() or a
 * stored line number has to come before a dump that should have output.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <gmock/gmock.h>

#include "base/events.h"
#include "raytracing/zvka_bvh_debug_log.h"
#include "support/zvks_bytes.h"

namespace {

using namespace ZVK;
using Layout = BVHDebugLog;

// The first argument lands in the top 16 bits and the last in the lowest, the order in which the
// four-column formatters print them.
uint64_t fields(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
    return uint64_t{a} << 48 | uint64_t{b} << 32 | uint64_t{c} << 16 | d;
}

// Formatters for a single 32-bit value read the low half and ignore the high one, as the rows with
// 0x9999 and 0xDEAD show.
uint64_t halves(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }

TEST(BVHDebugLogFormatters, PackedFieldsPrintInTheirColumns) {
    const uint64_t allSet = ~uint64_t{0};
    // Column widths are minimums: 123456789 is printed in full in a column of eight. The sign
    // depends on the formatter, so 0xFFFF is -1 for int16x4Formatter and 65535 for
    // uint16x4Formatter, and int32_hex32_Formatter prints its high half unsigned. boundsFormatter
    // takes an unsigned integer and three half-precision floats, where 0x3C00 is 1 and 0x7C00 is
    // infinity.
    const struct {
        DebugLogFormatter formatter;
        uint64_t value;
        const char* text;
    } rows[] = {
        {nothingFormatter, 1234, ""},
        {intFormatter, allSet, "-1"},
        {uintFormatter, allSet, "18446744073709551615"},
        {hex64Formatter, 0xABCDEF, "0x0000000000abcdef"},
        {hex32Formatter, halves(0x1234, 0xBEEF), "0x0000beef"},
        {hex32Formatter, halves(0x9999, 0xBEEF), "0x0000beef"},
        {int32x2Formatter, halves(0xFFFFFFFF, 5), "      -1,       5"},
        {int32x2Formatter, halves(123456789, 0x80000000), "123456789,-2147483648"},
        {int32_hex32_Formatter, halves(0xFFFFFFFF, 0xABCD), "4294967295,0x0000abcd"},
        {int32_hex32_Formatter, halves(3, 0xFFFFFFFF), "       3,0xffffffff"},
        {hex16x4Formatter, fields(1, 0xFFFF, 0xA0, 0xB), "0x(0001,ffff,00a0,000b)"},
        {int16x4Formatter, fields(1, 0xFFFF, 0xA0, 0xB), "   1,  -1, 160,  11"},
        {uint16x4Formatter, fields(1, 0xFFFF, 0xA0, 0xB), "   1,65535, 160,  11"},
        {float32Formatter, halves(0xDEAD, 0x3F800000), "       1"},
        {float32Formatter, std::bit_cast<uint32_t>(0.5f), "     0.5"},
        {float32Formatter, std::bit_cast<uint32_t>(1e6f), "   1e+06"},
        {float32Formatter, std::bit_cast<uint32_t>(-0.0f), "      -0"},
        {float32Formatter, std::bit_cast<uint32_t>(0.0001f), "  0.0001"},
        {float32Formatter, std::bit_cast<uint32_t>(123456.0f), "  123456"},
        {float32Formatter, std::bit_cast<uint32_t>(1234567.0f), "1.23457e+06"},
        {boundsFormatter, fields(7, 0x3C00, 0xBC00, 0), "   7,       1,      -1,       0"},
        {boundsFormatter, fields(65535, 0x3800, 0x7C00, 0x8000), "65535,     0.5,     inf,      -0"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.formatter(row.value), row.text) << std::hex << row.value;
}

TEST(BVHDebugLogCatalogue, HoldsEveryKindOnceWithTheStatedFormatters) {
    const DebugLogCatalogue catalogue = buildDebugLogCatalogue();
    // The tallies by formatter and by group below each add up to this total, so a kind that is
    // added or removed changes all three.
    ASSERT_EQ(catalogue.size(), 234u);

    std::map<DebugLogFormatter, int> uses;
    std::map<uint32_t, int> groups;
    std::map<std::string, int> labels;
    size_t longest = 0;
    for (const auto& [logId, entry] : catalogue) {
        ASSERT_NE(entry.formatter, nullptr);
        ++uses[entry.formatter];
        // Groups are the id without its low byte, so 0x0846 and 0x0848 both count in group 0x08.
        ++groups[logId >> 8];
        ++labels[entry.label];
        longest = std::max(longest, entry.label.size());
    }
    EXPECT_EQ(uses, (std::map<DebugLogFormatter, int>{{int32x2Formatter, 121},
                                                      {intFormatter, 42},
                                                      {nothingFormatter, 15},
                                                      {uintFormatter, 14},
                                                      {int16x4Formatter, 13},
                                                      {int32_hex32_Formatter, 8},
                                                      {hex32Formatter, 6},
                                                      {hex64Formatter, 5},
                                                      {boundsFormatter, 4},
                                                      {float32Formatter, 3},
                                                      {uint16x4Formatter, 2},
                                                      {hex16x4Formatter, 1}}));
    EXPECT_EQ(groups, (std::map<uint32_t, int>{{0x00, 3},  {0x01, 6},  {0x02, 11}, {0x03, 14}, {0x04, 8},
                                               {0x05, 33}, {0x06, 9},  {0x07, 10}, {0x08, 26}, {0x09, 3},
                                               {0x0A, 2},  {0x0B, 1},  {0x0C, 3},  {0x0D, 10}, {0x0F, 9},
                                               {0x1F, 4},  {0x4F, 24}, {0x8F, 12}, {0xCF, 3},  {0xFF, 43}}));
    // Labels are not unique. Seven of them stand for two kinds each, so a kind has to be
    // identified by its id and not by its text.
    std::set<std::string> repeated;
    for (const auto& [label, count] : labels) {
        if (count > 1) repeated.insert(label);
        EXPECT_LE(count, 2) << label;
    }
    EXPECT_EQ(repeated,
              (std::set<std::string>{"BVH8 Level,NodeCount", "BVH8 Node Start,End", "LeafIndex,PrimIndex",
                                     "LeafIndex,GeomIndex", "NodeID", "numLeavesInQtb", "Level,NodeCountInLevel"}));
    EXPECT_EQ(longest, 92u);
    EXPECT_EQ(catalogue.at(0xFF92).label.size(), 92u);

    // Three ids from groups that do exist, and one just past 16 bits. The first three serve in the
    // dump tests as kinds without a label.
    for (const uint32_t absent : {0x0001u, 0x0004u, 0x0104u, 0x10000u}) EXPECT_FALSE(catalogue.contains(absent));
    const struct {
        uint32_t logId;
        const char* label;
        DebugLogFormatter formatter;
    } found[] = {
        {0x0000, "UNINITIALIZED", nothingFormatter},
        {0x0846, "NodeID", intFormatter},
        {0x0848, "NodeID", intFormatter},
        {0x0400, "BVH8 Level,NodeCount", int32x2Formatter},
        {0x0500, "BVH8 Level,NodeCount", int32x2Formatter},
        {0x0283, "numMatchesInSIMD, matchingTHreads", int32_hex32_Formatter},
        {0xFF90, "kGenericTLeaves,innerChildSpaceSize,lhbSize,swLeafSpaceSize,swLeafSpaceSize", int16x4Formatter},
    };
    // Labels are compared letter by letter, with their spelling as it is in the catalogue.
    for (const auto& row : found) {
        EXPECT_EQ(catalogue.at(row.logId).label, row.label) << row.logId;
        EXPECT_EQ(catalogue.at(row.logId).formatter, row.formatter) << row.logId;
    }
}

// A log filled by hand, as the kernels would leave it.
class BVHDebugLogDump : public ::testing::Test {
protected:
    // The vector starts out as zeros, and initializing sets both assertion lines to 0xFFFFFFFF,
    // the state without an assertion.
    BVHDebugLogDump() : _log(Layout::kBytes) { initializeBVHDebugLog(_log.data()); }

    void failAssertion(uint32_t line0, uint32_t line1, const char* file = "build.nvx") {
        storeUnaligned(at(Layout::kAssertLine0), line0);
        storeUnaligned(at(Layout::kAssertLine1), line1);
        // The name is copied without its terminator. The zeros already in the buffer end it.
        std::memcpy(at(Layout::kAssertFile), file, std::strlen(file));
    }
    // The dispatch and the x of the threadgroup also select the records that a dump prints.
    void setAsserter(uint32_t dispatch, std::array<uint32_t, 3> threadgroup) {
        storeUnaligned(at(Layout::kAssertDispatch), dispatch);
        storeUnaligned(at(Layout::kAssertThreadgroup), threadgroup);
    }
    void setCounts(uint32_t entries, uint32_t nontemporal) {
        storeUnaligned(at(Layout::kEntryCount), entries);
        storeUnaligned(at(Layout::kNontemporalEntryCount), nontemporal);
    }
    void setRecord(uint32_t slot, const BVHDebugLogEntry& entry) {
        std::memcpy(at(Layout::kEntries + size_t{slot} * sizeof entry), &entry, sizeof entry);
    }
    uint8_t* at(size_t offset) { return _log.data() + offset; }

    std::string dump(const char* label) {
        testing::internal::CaptureStderr();
        bvhPrintDebugBufferContents(_log.data(), label, false);
        return testing::internal::GetCapturedStderr();
    }

    // Right-aligns the text to 23 characters. Longer text stays whole and gets no padding, and the
    // comparison keeps the unsigned subtraction from wrapping round.
    static std::string cell(const std::string& text) {
        return std::string(text.size() < 23 ? 23 - text.size() : 0, ' ') + text + "; ";
    }
    // A record prints its 32 lanes as four lines of eight cells, so one without valid lanes is
    // four of these lines.
    static std::string blankLines(int count) {
        std::string lines;
        for (int i = 0; i < count; ++i) {
            for (int lane = 0; lane < 8; ++lane) lines += cell("");
            lines += '\n';
        }
        return lines;
    }

    std::vector<uint8_t> _log;
};

TEST_F(BVHDebugLogDump, PrintsTheAssertionAndTheAssertingGroupsRecords) {
    failAssertion(120, 121);
    setAsserter(3, {4, 5, 6});
    storeUnaligned(at(Layout::kAssertThreadInThreadgroup), std::array<uint32_t, 3>{7, 8, 9});
    storeUnaligned(at(Layout::kAssertSimdInThreadgroup), uint32_t{2});
    // Each context word is printed in hexadecimal, as unsigned, as signed and as the float in its
    // low 32 bits. 0x3F800000 therefore gives 1065353216 twice and then 1.0.
    storeUnaligned(at(Layout::kAssertContext), uint64_t{0x3F800000});
    storeUnaligned(at(Layout::kAssertContext + 8), ~uint64_t{0});
    setCounts(3, 3);

    // This record matches the asserter in dispatch 3 and threadgroup x 4. Its y and z differ and
    // it is printed all the same, as they take no part in the choice. Mask 0x5 makes lanes 0 and 2
    // valid.
    BVHDebugLogEntry depth{.dispatch = 3, .threadgroup = {4, 99, 98}, .wave = 1, .logId = 0x0103, .laneMask = 0x5};
    depth.values[0] = 7;
    depth.values[1] = 100;  // invalid lane: not printed
    depth.values[2] = static_cast<uint64_t>(-2);
    setRecord(1, depth);
    setRecord(0, {.dispatch = 3, .threadgroup = {5, 5, 6}, .logId = 0x0103, .laneMask = 1});  // another threadgroup
    // From the asserting threadgroup, but kind 0x0001 is dropped without being counted as
    // unlabeled, so it leaves no trace in the expected text.
    setRecord(2, {.dispatch = 3, .threadgroup = {4, 5, 6}, .logId = 0x0001, .laneMask = 1});

    std::string expected =
        "**** BVH ASSERTION FAILED FOR \"Refit\" ON FILE build.nvx LINE 120 or 121 *** \n"
        "Dispatch 3, TG {4, 5, 6}, Thread In TG {7, 8, 9}, Simd In TG 2\n"
        "ctx 0: 0x        3f800000, 1065353216, 1065353216, 1.000000\n"
        "ctx 1: 0xffffffffffffffff, 18446744073709551615, -1, -nan\n";
    // The log has ten context words, and the eight not set above print as zeros.
    for (int i = 2; i < 10; ++i) expected += "ctx " + std::to_string(i) + ": 0x               0, 0, 0, 0.000000\n";
    expected += "*** Debug Log ***\n3 entries (3 nontemporal)\n";
    expected += "WideTreeDepth, logID 0x00000103, logSlot 1, Dispatch[3], TG[4,99,98], Wave1, Mask0x00000005\n";
    expected += cell("7") + cell("") + cell("-2");
    for (int lane = 3; lane < 8; ++lane) expected += cell("");
    expected += "\n" + blankLines(3) + "\n";
    expected += "**** BVH ASSERTION FAILED ON FILE build.nvx LINE 120 or 121 *** \n";

    // The messages are also collected as platform events, apart from stderr, and the recording has
    // to be on before the dump runs.
    Platform::startRecordingEvents();
    EXPECT_EQ(dump(kRefitLogLabel), expected);
    const auto log = Platform::takeRecordedEvents().log;
    ASSERT_FALSE(log.empty());
    // The headline goes out twice with the same text, first as an error and then as info.
    EXPECT_EQ(log[0].level, Platform::LogLevel::Error);
    EXPECT_EQ(log[0].text, "ZVK: **** BVH ASSERTION FAILED FOR \"Refit\" ON FILE build.nvx LINE 120 or 121 *** \n");
    EXPECT_EQ(log[1].level, Platform::LogLevel::Info);
    EXPECT_EQ(log[1].text, log[0].text);
}

TEST_F(BVHDebugLogDump, PrintsNothingWithoutAnAssertion) {
    setCounts(1, 1);
    // The asserter fields are still zero, so this record would match them. The unset assertion
    // lines alone keep the dump silent.
    setRecord(0, {.logId = 0x0103, .laneMask = 1});
    EXPECT_EQ(dump("Refit"), "");

    testing::internal::CaptureStderr();
    bvhPrintDebugBufferContents(nullptr, "Refit", true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "*** BVH Build Debug Log == nil ***\n");

    // One line field is enough.
    storeUnaligned(at(Layout::kAssertLine1), uint32_t{40});
    // The first line number still holds 0xFFFFFFFF and prints as -1. An empty file name leaves two
    // spaces, and a null label drops the FOR part.
    EXPECT_THAT(dump(nullptr), testing::StartsWith("**** BVH ASSERTION FAILED ON FILE  LINE -1 or 40 *** \n"));
}

TEST_F(BVHDebugLogDump, ReadsTheSlotsThatTheCountsName) {
    failAssertion(1, 2);
    // Never-written slots belong to dispatch 0 and threadgroup x 0, as the asserter here does.
    const auto slotsPrinted = [&](uint32_t entries, uint32_t nontemporal) {
        setCounts(entries, nontemporal);
        const std::string text = dump(nullptr);
        size_t count = 0;
        for (size_t at = text.find("UNINITIALIZED"); at != std::string::npos; at = text.find("UNINITIALIZED", at + 1))
            ++count;
        return count;
    };
    // The larger count decides, and when the two differ four more slots are read: max(5, 3) + 4 =
    // 9, in either order. The result is capped at 16384. 0xFFFFFFFF + 4 wraps to 3 in 32 bits
    // before the cap applies.
    EXPECT_EQ(slotsPrinted(5, 5), 5u);
    EXPECT_EQ(slotsPrinted(5, 3), 9u);
    EXPECT_EQ(slotsPrinted(3, 5), 9u);
    EXPECT_EQ(slotsPrinted(20000, 20000), 16384u);
    EXPECT_EQ(slotsPrinted(0xFFFFFFFF, 0), 3u);  // the extra four wrap round

    setCounts(0, 0);
    EXPECT_THAT(dump(nullptr), testing::EndsWith("*** Debug Log ***\n0 entries (0 nontemporal)\n"
                                                 "**** BVH ASSERTION FAILED ON FILE build.nvx LINE 1 or 2 *** \n"));
}

TEST_F(BVHDebugLogDump, BlankRecordAndUnlabeledKinds) {
    failAssertion(1, 2);
    setAsserter(0, {0, 0, 0});
    setCounts(4, 4);
    // Kinds 0x0004 and 0x0104 are counted as unlabeled, one with a full lane mask and one with
    // none. Kind 0x0001 is passed over without being counted, so the message says 2 and not 3.
    setRecord(1, {.logId = 0x0004, .laneMask = 0xFFFFFFFF});
    setRecord(2, {.logId = 0x0104});
    setRecord(3, {.logId = 0x0001});
    // A zero mask prints as ten zeros without 0x, as the alternate hexadecimal form of printf does
    // for zero.
    const std::string expectedBlock =
        "UNINITIALIZED, logID 0x00000000, logSlot 0, Dispatch[0], TG[0,0,0], Wave0, Mask0000000000\n" + blankLines(4) +
        "\n";
    EXPECT_THAT(dump(nullptr), testing::EndsWith("4 entries (4 nontemporal)\n" + expectedBlock +
                                                 "**** 2 UNLABELED LOG MESSAGES SKIPPED \n"
                                                 "**** BVH ASSERTION FAILED ON FILE build.nvx LINE 1 or 2 *** \n"));
}

TEST_F(BVHDebugLogDump, LongTextsAreNeitherCutNorReadPastTheirFields) {
    failAssertion(1, 2);
    // The name fills its field to the last byte, so the reader has to stop at 256 characters by
    // itself.
    std::memset(at(Layout::kAssertFile), 'f', Layout::kAssertFileBytes);  // no zero byte
    setAsserter(1, {0, 0, 0});
    setCounts(1, 1);
    // 3 << 7 marks lanes 7 and 8 as valid, the last cell of the first line and the first cell of
    // the second.
    BVHDebugLogEntry wide{.dispatch = 1, .logId = 0x0322, .laneMask = 3 << 7};
    // 0x0001 is the smallest half-precision value, 2^-24, and prints as 5.96046e-08. That makes
    // the cell longer than 23 characters, and it still has to appear in full.
    wide.values[7] = fields(65535, 1, 0x8001, 0x3555);
    wide.values[8] = fields(2, 0, 0, 0);
    setRecord(0, wide);
    const std::string text = dump(nullptr);
    EXPECT_THAT(text, testing::HasSubstr("ON FILE " + std::string(256, 'f') + " LINE"));
    EXPECT_THAT(text, testing::HasSubstr("65535,5.96046e-08,-5.96046e-08,0.333252; \n" +
                                         cell("   2,       0,       0,       0") + cell("")));
}

TEST(BVHDebugLog, CreationLeavesNoAssertionAndLabelsNameTheOperation) {
    // Starts from 0xAA, so that a byte the initialization fails to write is found by the count of
    // zeros below.
    std::vector<uint8_t> log(Layout::kBytes, 0xAA);
    initializeBVHDebugLog(log.data());
    EXPECT_EQ(loadUnaligned<uint32_t>(&log[Layout::kAssertLine0]), 0xFFFFFFFFu);
    EXPECT_EQ(loadUnaligned<uint32_t>(&log[Layout::kAssertLine1]), 0xFFFFFFFFu);
    EXPECT_EQ(log[Layout::kEnabled], 1);
    // Nine bytes are not zero: two line numbers of four 0xFF bytes each, and the enabled byte.
    EXPECT_EQ(std::count(log.begin(), log.end(), 0), static_cast<ptrdiff_t>(Layout::kBytes - 9));
    // The address is printed in hexadecimal without a prefix and the leaf count in decimal.
    EXPECT_EQ(topDownBuildLogLabel(0x1234abc00, 77), "Top-down BVH Builder - GPUVA (1234abc00) - leaf count: 77");
}

}  // namespace

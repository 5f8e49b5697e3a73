/*
 * Checks the words that ProgramVaryingTable builds for the inputs of a fragment program. The tests
 * fill `source` through addOutput and addIteration, turn it into a table with build, and compare
 * the words of one of its three equal regions. In an expected entry the third byte is the input's
 * index, the second its location, and the lowest two bits its component count less one. Clones are
 * patched beside the table they came from, to show that a move reaches only the clone.
 */
#include "programs/zvka_varying_table.h"

#include "stage_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using ::testing::ElementsAre;

class VaryingTableTest : public StageFixture {
protected:
    // Gives the `source` of the inputs that read it.
    int32_t addOutput(const char* name, uint32_t location, uint8_t interpolation = 0, bool builtin = false) {
        auto& link = edit(source.link.fragment);
        while (link.vertexOutputs.size() < 6) append(link.vertexOutputs);
        // Output indices count from the record after the first six. This runs before the append,
        // so the first output gets 6 - 6 = 0 and the second 7 - 6 = 1.
        link.outputIndices.push_back(uint32_t(link.vertexOutputs.size() - 6));
        auto& output = append(link.vertexOutputs);
        output.name = name;
        output.location = location;
        output.interpolation = interpolation;
        output.builtin = builtin;
        return int32_t(link.outputIndices.size() - 1);
    }

    ProgramVaryingTable build() { return {core().heaps().code, parse(source)}; }

    static std::vector<uint32_t> region(const ProgramVaryingTable& table, unsigned index) {
        // The regions lie one after another in one buffer, so a region starts at its address less
        // the buffer's and runs for a third of the bytes.
        const auto bytes = table.allocation().bytes();
        return wordsOf(bytes.subspan(table.regionAddress(index) - table.allocation().gpuAddress(), bytes.size() / 3));
    }

    Reply source = bareReply();
};

TEST_F(VaryingTableTest, RasteriserValuesComeBeforeTheOutputs) {
    auto& fragment = source.backend.fragment;
    // In the header 0x0C0D the high byte sums the components, 4 + 2 + 2 + 1 + 1 + 2 = 12, and the
    // low byte is the first location past the colour, 9 + 4 = 13.
    addIteration(fragment, 1, addOutput("color", 4), 4, 9, 1);
    addIteration(fragment, 8, 1, 0, 1);
    addIteration(fragment, 8, 0, 0, 3);
    // This input gets no entry, so seven inputs give a header and six words.
    addIteration(fragment, 3);
    addIteration(fragment, 6, 0, 0, 5);
    addIteration(fragment, 0, 0, 0, 6);
    addIteration(fragment, 5, 0, 0, 7);

    // Depth takes location 1 and the barycentrics 2 to 5, so the colour lies at 6 + 4 / 2 + 1.
    EXPECT_THAT(region(build(), 0), ElementsAre(0x0C0D, 0x09091F, 0x0104AD, 0x0302BD, 0x05012C, 0x06000C, 0x07004D));
}

TEST_F(VaryingTableTest, RegionsDifferOnlyInTheFlatCode) {
    auto& fragment = source.backend.fragment;
    addIteration(fragment, 1, addOutput("flat", 0, 1), 2, 0);
    addIteration(fragment, 7, 0, 0, 2);
    addIteration(fragment, 9, addOutput("centroid", 4), 1, 3);
    addIteration(fragment, 9, addOutput("linear", 6, 2), 1, 4);
    // A builtin output still gets an entry, at 1 + 40 / 2 = 0x15, but the header's low byte stays
    // 5, one past the linear input at 4.
    addIteration(fragment, 10, addOutput("uncounted", 40, 0, true), 1, 5);

    const ProgramVaryingTable table = build();
    const uint32_t flatCodes[] = {0, 24, 8};
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_THAT(region(table, i), ElementsAre(0x0605, 0x000101 + flatCodes[i], 0x020060 + flatCodes[i], 0x030314,
                                                  0x04040C, 0x05151C));
    }
}

TEST_F(VaryingTableTest, PatchingACloneMovesNamedInputsOfBothSets) {
    const int32_t moved = addOutput("moved", 0);
    addIteration(source.backend.fragment, 1, moved, 1, 0);
    addIteration(source.backend.fragment, 1, addOutput("", 2), 1, 1);
    addIteration(source.backend.fragment, 1, addOutput("kept", 4), 1, 2);
    addIteration(source.second.emplace().fragment, 6);
    addIteration(source.second->fragment, 1, moved, 1, 1);

    const ProgramVaryingTable table = build();
    const std::unique_ptr<ProgramVaryingTable> clone = table.clone();
    // The new location 20 gives 1 + 20 / 2 = 0x0B in the first set, and 0x0C in the second, where
    // a rasteriser value comes before the outputs. The second set lies first in the region, and
    // both headers stay as built.
    clone->patch({{"moved", 20}, {"", 40}});

    EXPECT_EQ(table.entryCount(), 3u);
    EXPECT_EQ(table.secondEntryCount(), 2u);
    EXPECT_THAT(region(table, 2), ElementsAre(0x203, 0x12C, 0x1021C, 0x304, 0x0011C, 0x1021C, 0x2031C));
    EXPECT_THAT(region(*clone, 2), ElementsAre(0x203, 0x12C, 0x10C1C, 0x304, 0x00B1C, 0x1021C, 0x2031C));
}

// Inputs that read into one output, as the elements of an array do, stay that far into it when it moves.
TEST_F(VaryingTableTest, PatchingKeepsEachInputsOffsetIntoItsOutput) {
    const int32_t array = addOutput("array", 4);
    addIteration(source.backend.fragment, 1, array, 1, 0, 0);
    addIteration(source.backend.fragment, 1, array, 1, 1, 1);

    const ProgramVaryingTable table = build();
    ASSERT_THAT(region(table, 0), ElementsAre(0x0205, 0x0031C, 0x1041C));
    const std::unique_ptr<ProgramVaryingTable> same = table.clone(), moved = table.clone();
    same->patch({{"array", 4}});
    // The base moves from 1 + 4 / 2 = 3 to 1 + 10 / 2 = 6, and the second input keeps its distance
    // of one, at 7.
    moved->patch({{"array", 10}});
    EXPECT_THAT(region(*same, 0), ElementsAre(0x0205, 0x0031C, 0x1041C));
    EXPECT_THAT(region(*moved, 1), ElementsAre(0x0205, 0x0061C, 0x1071C));
}

TEST_F(VaryingTableTest, WithoutEntriesThereIsNoBuffer) {
    addIteration(source.backend.fragment, 2);
    ProgramVaryingTable table = build();
    table.patch({{"any", 2}});
    EXPECT_FALSE(table.allocation());
    EXPECT_FALSE(table.clone()->allocation());
    EXPECT_EQ(table.regionAddress(2), 0u);
}

TEST_F(VaryingTableTest, TooManyInputsAndMissingOutputsStayInBounds) {
    // No outputs exist, so no index from -1 to 128 finds one, and the last entry shows location 1.
    // A header and 127 entries make 128 words, or 512 bytes a region.
    for (int i = 0; i < 130; ++i) addIteration(source.backend.fragment, 1, i - 1, 1, i);
    const ProgramVaryingTable table = build();
    EXPECT_EQ(table.entryCount(), 127u);
    EXPECT_EQ(table.allocation().size(), 3u * 512);
    EXPECT_EQ(region(table, 1).back(), 0x7E011Cu);
}

}  // namespace
}  // namespace ZVK

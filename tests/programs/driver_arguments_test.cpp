#include "programs/zvka_driver_arguments.h"

#include <numeric>

#include "stage_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using Words = std::vector<uint32_t>;

constexpr uint32_t kUntouched = 0x3FFFFFFF;

Words run(uint32_t first, size_t count) {
    Words words(count);
    std::iota(words.begin(), words.end(), first);
    return words;
}

struct Case {
    uint8_t kind;
    uint32_t code;
    Words entries;
    std::optional<Words> offsets = std::nullopt;  // the same as the entries, unless given
};

class DriverArgumentsTest : public StageFixture {
protected:
    std::pair<Words, Words> write(const DriverValueTable& table, DriverValueTable::Request request, uint32_t size) {
        Words entries(size, kUntouched);
        table.writeGatherEntries(request, entries, 4);

        Reply reply = bareReply();
        edit(reply.backend.shader).driverArgumentBytes = 4 * size - 2;
        auto& record = append(reply.backend.shader->driverArguments);
        std::tie(record.kind, record.code, record.index) = std::tie(request.kind, request.code, request.index);
        return {entries, table.executeIndirectOffsets(parse(reply).shaderInfo(), 4)};
    }

    void check(const DriverValueTable& table, const std::vector<Case>& cases) {
        const auto padded = [](Words words) {
            words.insert(words.begin(), kUntouched);
            words.resize(260, kUntouched);
            return words;
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << std::hex << "kind " << int{c.kind} << ", code " << c.code);
            const auto [entries, offsets] = write(table, {c.kind, c.code, 1}, 260);
            EXPECT_EQ(entries, padded(c.entries));
            EXPECT_EQ(offsets, padded(c.offsets.value_or(c.entries)));
        }
    }
};

TEST_F(DriverArgumentsTest, FactsAboutBindingsAreTheSameInEveryStage) {
    for (const auto* table :
         {&kComputeDriverValues, &kVertexDriverValues, &kFragmentDriverValues, &kTileDriverValues}) {
        check(*table, {{0x0B, 1, run(0x40000020, 4), run(0x20, 4)},
                       {0x0C, 3, run(0x40000054, 4), run(0x54, 4)},
                       {0x0D, 1, {0x40000024}, {{0x24}}},
                       {0x10, 1, {0x40000025}, {{0x25}}},
                       {0x11, 1, {0x40000026}, {{0x26}}},
                       {0x3E, 1, {0x40000027}, {{0x27}}},
                       {0x5D, 1, {0x40000028}, {{0x28}}},
                       {0x5D, 0x400001, {0}},
                       {0x61, 1, run(0x4000002A, 2), run(0x2A, 2)},
                       {0x62, 2, run(0x60000010, 2), run(0x10, 2)},
                       {0x71, 2, {0x60000010}, {{0x10}}},
                       {0x6D, 5, {0xC000000A}, {{10}}},
                       {0x6E, 0x80000005, {0xC000000B}, {{11}}},
                       {0x0C, 0x80000003, {}},
                       {0x5D, 0x80400003, {}},
                       {0x71, 0x80000003, {}},
                       {0x78, 0, {}}});
    }
}

TEST_F(DriverArgumentsTest, Compute) {
    std::vector<Case> cases{{0x83, 0x12, {0x80000012}, {{0xC0000012}}},
                            {0x5E, 0, {3}, {{0x40000021}}},
                            {0x2A, 0, {0x1D6}, {{0x40000020}}},
                            {0x2B, 5, {0x1DF}, {{0x40000027}}},
                            {0x2C, 0, {16, 17}, run(0x4000001E, 2)},
                            {0x3A, 0, {0x1D7}},
                            {0x40, 0, {18, 19}},
                            {0x48, 0, run(20, 3), run(0x4000000C, 3)},
                            {0x49, 0, run(23, 3), run(0x0F, 3)},
                            {0x54, 0, {0x1D9}},
                            {0x6F, 0, {0x1D8}, {{0x40000045}}},
                            {0x76, 0, {26, 27}},
                            {0x77, 0, {28, 29}}};
    for (const auto& [kind, word] : {std::pair{0x26u, 4u}, {0x23, 7}, {0x2D, 10}, {0x20, 13}}) {
        for (uint32_t i = 0; i < 3; ++i) cases.push_back({uint8_t(kind + i), 9, {word + i}, {{0x4000000E + word + i}}});
    }
    check(kComputeDriverValues, cases);
}

TEST_F(DriverArgumentsTest, Vertex) {
    std::vector<Case> cases{{0x83, 0x12, {0x80000012}, {{0xC0000012}}},
                            {0x3C, 3, {0xAA}, {{0x4000001E}}},
                            {0x3C, 5, {0xB3}, {{0x4000001F}}},
                            {0x3D, 0, {0xA6}},
                            {0x40, 0, {4, 5}},
                            {0x4A, 0, {0}},
                            {0x54, 0, {0xB8}},
                            {0x55, 0, {0xB9}},
                            {0x6C, 0, {0xBA}},
                            {0x76, 0, {6, 7}},
                            {0x77, 0, {8, 9}}};
    const Words patch{0xA7, 0xA9, 0xB7, 0xAA, 0xAB, 0xB3, 0xA8, 0xB4, 0xB5,
                      0xB6, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xAC, 0};
    for (uint32_t code = 0; code < patch.size(); ++code) {
        if (code != 3 && code != 5) cases.push_back({0x3C, code, {patch[code]}});
    }
    check(kVertexDriverValues, cases);
}

TEST_F(DriverArgumentsTest, FragmentAndTile) {
    for (const auto* table : {&kFragmentDriverValues, &kTileDriverValues}) {
        check(*table, {{64, 0, {4, 5}}, {105, 0, {6, 7}}, {106, 0, {8}}, {107, 0, {9}}, {140, 0, {10}}});
    }
    check(kFragmentDriverValues, {{131, 0x12, {0x80000012}, {{0x12}}},
                                  {24, 0, {226}},
                                  {25, 0, {225}},
                                  {27, 0, run(219, 4)},
                                  {28, 0, {223, 224}},
                                  {43, 0x100003, {0x100000 + 187}},
                                  {54, 0, {}},
                                  {56, 0, {227}},
                                  {75, 0, run(168, 8)},
                                  {111, 0, {484}},
                                  {112, 0, {485}},
                                  {142, 0, run(228, 256)}});
    check(kTileDriverValues, {{43, 0x100003, {171}},
                              {54, 0, {464}},
                              {55, 0, {465}},
                              {56, 0, {462}},
                              {57, 0, {463}},
                              {75, 0, {}},
                              {111, 0, {459}},
                              {142, 0, run(203, 256)}});
}

TEST_F(DriverArgumentsTest, NothingIsWrittenPastTheEnd) {
    const Words clipped{kUntouched, 228, 229}, untouched(3, kUntouched);
    EXPECT_EQ(write(kFragmentDriverValues, {142, 0, 1}, 3), std::pair(clipped, clipped));
    EXPECT_EQ(write(kFragmentDriverValues, {142, 0, 0xFFFFFFFF}, 3), std::pair(untouched, untouched));
}

}  // namespace
}  // namespace ZVK

/*
 * Checks what VertexProgramVariant derives from a compiled vertex function: the record of output
 * counts, binding flags, output locations, the plan for driver arguments, and the tokens that
 * change when functions are linked. The tests compile a small description with function, make a
 * variant with build and read its stateLoad. Finalising comes before the updates with runtime
 * state, and a clone goes through it separately from its source while both use one vertex record.
 */
#include "programs/zvka_vertex_variant.h"

#include "compiler/zvka_vs_state_config.h"
#include "stage_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class VertexVariantTest : public StageFixture {
protected:
    static Reply function(NVXFunctionDescription description = {}) {
        // Set here whatever the caller passed, so the descriptions in the tests can leave the type
        // out.
        description.type = NVXFunctionType::Vertex;
        return compile(_ZVCStreamToken::Vertex, description);
    }

    VertexProgramVariant build(const Reply& reply, bool wideSamplers = false) {
        const VariantSource source = sourceOf(reply, ProgramType::Vertex, wideSamplers);
        return {source, VsStateConfigGen2(source.reply)};
    }
};

TEST(VertexOutputControlTest, PacksClipPlanesFlagsAndSizes) {
    // A count n gives a mask of n low bits, in which bits 18 to 20 are replaced by flags: 22 gives
    // 0x3FFFFF, less 0x1C0000, so 0x23FFFF. A count of 32 leaves no mask bits. Flags 0x04 to 0x20
    // move up by 22 places, so 0x14 becomes 0x05000000.
    const struct {
        uint32_t clipDistances;
        uint8_t flags;
        uint32_t selects;
    } cases[] = {{0, 0x00, 0},         {3, 0x80, 0x040007}, {18, 0x40, 0x03FFFF},  {22, 0x00, 0x23FFFF},
                 {32, 0x01, 0x080000}, {0, 0x02, 0x180000}, {0, 0x14, 0x05000000}, {0, 0x28, 0x0A000000}};
    for (const auto& c : cases) {
        const auto control = VertexOutputControl::from({.firstLinkageCount = 0x105,
                                                        .secondLinkageCount = c.clipDistances,
                                                        .thirdLinkageCount = 0x203,
                                                        .linkageFlags = c.flags});
        EXPECT_EQ(control.selects, c.selects);
        // The first and third counts are cut to a byte each: 0x105 leaves 0x05, and 0x203 leaves
        // 0x03 in the upper half.
        EXPECT_EQ(control.sizes, 0x030005u);
    }
}

TEST_F(VertexVariantTest, TheRecordCountsTheOutputs) {
    Reply reply = function();
    countVaryings(*reply.link.vertex->varyingCounts, 0);
    // The base is wider than a byte, and the record keeps only the low one: its last two words
    // hold 0x11 to 0x16.
    countVaryings(*reply.link.vertex->amplifiedVaryingCounts, 0x110);
    const VertexProgramVariant variant = build(reply);

    const Heap::Allocation& record = variant.vertexRecord().allocation();
    EXPECT_THAT(wordsOf(record.bytes()), ElementsAre(0x100C0000, 0x060504, 0x030201, 0x161514, 0x131211));
    // The rotation puts the low half of the address in the upper word. The mask clears bits 8 to
    // 25, where 0x500 is then set.
    EXPECT_EQ(std::bit_cast<uint64_t>(variant.vertexRecord().addressWord()),
              (std::rotl(record.gpuAddress(), 32) & 0xFFFFFFFC000000FF) | 0x500);
    EXPECT_EQ(variant.stateLoad().resources[0], record.resource());
    EXPECT_EQ(variant.stateLoad().uniqueResourceMask, 0b101u);
    // The record's five words add 20 bytes to the size of the code.
    EXPECT_EQ(variant.allocatedSize(), reply.code.size() + 20);
}

TEST_F(VertexVariantTest, BindingFlagsNameTheGroupsInUse) {
    // A bare function has 0x8000 alone. Constant data, a buffer or a driver value each bring
    // 0x6000, to which the buffer adds 0x200 and the driver value 0x800.
    EXPECT_EQ(build(function()).stateLoad().bindingFlags, 0x8000u);
    EXPECT_EQ(build(function({.constantData = {1}})).stateLoad().bindingFlags, 0xE000u);
    EXPECT_EQ(build(function({.buffers = {{0}}})).stateLoad().bindingFlags, 0xE200u);
    EXPECT_EQ(build(function({.driverValues = {{0x54}}})).stateLoad().bindingFlags, 0xE800u);
}

TEST_F(VertexVariantTest, OutputLocationsAreKeptWhenViewsDiffer) {
    EXPECT_FALSE(build(function({.outputs = {{{"a"}}}})).stateLoad().outputLocations);
    EXPECT_FALSE(
        build(function({.outputs = {{{"a", 4, NVXShaderInterpolation::Linear, true}}}})).stateLoad().outputLocations);

    const VertexProgramVariant variant =
        build(function({.outputs = {{{.name = "view", .perView = true}, {"a", 3}, {""}}}}));
    // The per-view output is declared first, yet `a` takes location 0 and `view` comes after it.
    EXPECT_THAT(variant.stateLoad().outputLocations.value(), UnorderedElementsAre(Pair("a", 0), Pair("view", 14)));
    EXPECT_EQ(variant.varyings().varying_types, "344");
}

TEST_F(VertexVariantTest, ThePlanGathersTheEncodersValues) {
    const VertexProgramVariant variant = build(function(
        {.driverValues = {{0x55}, {0x3C, 1, 5}, {0x3C, 1, 3}, {0x3D}}, .tessellation = {{NVXShaderPatchType::Quad}}}));
    VertexDriverArgumentTable table;
    table.viewMask = 7;
    table.patch.controlPointCount = 16;
    table.patch.hasPatchIndexBuffer = 1;
    // The values come in the order of the declared driver values, not of the table's fields. The
    // last is the bit pattern of 1.0f, which this test does not set.
    EXPECT_THAT(gather(variant.gatherPlan().driverArguments, table), ElementsAre(7, 16, 1, 0x3F800000));
    EXPECT_TRUE(variant.tessellation().isPostTessellation());
    EXPECT_TRUE(variant.tessellation().hasQuadPatches());
}

TEST_F(VertexVariantTest, AFunctionThatRunsAsAMeshStageTakesItsPatchesFromThere) {
    const Reply reply = function({.tessellation = {{NVXShaderPatchType::Quad, 9, true}}});
    // No state configuration is passed, so the patch type and the 9 control points have to come
    // from the reply.
    const VertexProgramVariant variant(sourceOf(reply, ProgramType::Driver), nullptr);
    EXPECT_TRUE(variant.tessellation().hasQuadPatches());
    EXPECT_EQ(variant.tessellation().controlPointCount, 9u);
}

TEST_F(VertexVariantTest, LinkedSamplersRaiseTheClassOfAllTokensForGood) {
    // The first element is written as a tuple because the list's element type is deduced from it;
    // the braces of the second are then converted.
    for (const auto& [wide, before, after] : {std::tuple{false, 0u, 3u}, {true, 6, 7}}) {
        VertexProgramVariant variant = build(function({.callsFunctionPointers = true}), wide);
        variant.finalize();
        for (const auto& token : variant.stateLoad().tokens) EXPECT_EQ(samplerClassIn(token.resources), before);

        variant.updateWithRuntimeState(linked(40, 0x1FFF));
        // Both arguments are smaller than in the update before, so a variant that simply took the
        // latest state would fall back here.
        variant.updateWithRuntimeState(linked(20, 1));
        for (const auto& token : variant.stateLoad().tokens) EXPECT_EQ(samplerClassIn(token.resources), after);
        EXPECT_EQ(granulesOf(variant), 10u);
    }
}

TEST_F(VertexVariantTest, ACloneSharesTheRecordAndIsFinalisedOnItsOwn) {
    VertexProgramVariant source = build(function({.buffers = {{3}}, .callsFunctionPointers = true}));
    {
        VertexProgramVariant clone(source);
        clone.finalize();
        EXPECT_EQ(entryOf(clone), uint32_t(clone.code().gpuAddress + source.figures().entryOffset));
        EXPECT_EQ(clone.stateLoad().tokens[5].header, 0x4000002Eu);
        EXPECT_EQ(&clone.vertexRecord(), &source.vertexRecord());
    }
    // The clone is gone by now. Its finalising must have left the source's state alone, and the
    // record they shared must still be readable below.
    EXPECT_FALSE(source.isFinalized());
    source.finalize();
    EXPECT_EQ(entryOf(source), uint32_t(source.code().gpuAddress + source.figures().entryOffset));
    EXPECT_EQ(wordsOf(source.vertexRecord().allocation().bytes())[0], 0x100C0000u);
}

}  // namespace
}  // namespace ZVK

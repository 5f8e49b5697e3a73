/*
 * Checks that destroying a fragment program gives back the memory of its variants, by comparing
 * the kernel's allocation counts before and after.
 */
#include "programs/zvka_program_objects.h"

#include "stage_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;

using ProgramObjectsTest = StageFixture;

TEST_F(ProgramObjectsTest, VariantsReturnAllTheirMemoryWithTheirProgram) {
    const auto trimmedAllocations = [&] {
        // Memory that the heaps hold but no longer use would still be counted, so shrink() has to
        // run first.
        core().heaps().shrink();
        return kernel().liveAllocations();
    };
    const auto before = trimmedAllocations();

    // Too large to fit beside what the heaps already hold.
    Reply reply = compile(_ZVCStreamToken::Fragment, {.type = NVXFunctionType::Fragment,
                                                      .constantData = std::vector<uint8_t>(100'000),
                                                      .fragment = {.inputs = {{"color"}}}});
    reply.code.resize(100'000);
    auto holder = makeRef<ZVKW9XFamilyComputeOrFragmentOrTileProgram>();
    for (uint32_t i = 0; i < 5; ++i) {
        FragmentProgramKey key;
        key.cs.depthCompareClampMask = i;
        const auto lookup = holder->fragment().program().getOrCreateVariantEntry(key);
        ASSERT_TRUE(lookup.isNew());
        lookup.entry->finish({std::make_unique<FragmentProgramVariant>(sourceOf(reply, ProgramType::Fragment), key)});
    }
    // The loop's first key, with a mask of 0, equals a default key, so this finds an entry and
    // makes no sixth.
    EXPECT_FALSE(holder->fragment().program().getOrCreateVariantEntry({}).isNew());
    // The count has to differ while the variants live, or the last comparison would prove nothing.
    EXPECT_NE(trimmedAllocations(), before);

    holder = nullptr;
    EXPECT_EQ(trimmedAllocations(), before);
}

}  // namespace
}  // namespace ZVK

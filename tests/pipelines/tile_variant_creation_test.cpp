/*
 * Calls the tile shader factory directly, without building a pipeline, and checks the program
 * variant or the failure it hands back. Each test makes a descriptor with tile() and passes it to
 * create(), which prepares the stage inputs, runs the factory and returns the result of its
 * callback. The recorded compiler requests then show whether a compile took place and what it
 * carried.
 */
#include "compiler/compiler_core.h"
#include "device/core/zvka_telemetry.h"
#include "pipelines/zvka_pipeline_request.h"
#include "pipelines/zvka_shader_factory.h"
#include "pipelines/zvka_stage_inputs.h"
#include "programs/zvka_tile_variant.h"
#include "tests/pipelines/compute_pipeline_fixture.h"

namespace ZVK {
namespace {

class TileVariantCreation : public Testing::ComputePipelineFixture {
protected:
    NVXTileRenderPipelineDescriptor tile(NVXFunctionDescription description) {
        NVXTileRenderPipelineDescriptor descriptor;
        descriptor.tileFunction = function(std::move(description));
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        return descriptor;
    }

    StageResult<TileProgramVariant> create(const NVXTileRenderPipelineDescriptor& descriptor,
                                           PipelineRequest request = {}) {
        // The factory takes the serialized tile data along with the descriptor, so both must come
        // from the same descriptor to describe one request.
        const StageInputs inputs{descriptor.tileFunction,
                                 descriptor.newSerializedTileDataWithFlags(kStageSerializationFlags, {}, nullptr),
                                 {}};
        std::optional<StageResult<TileProgramVariant>> result;
        int calls = 0;
        // The callback writes to locals of this method, so it must have run by the time the call
        // returns. The count catches a missing answer as well as a repeated one; a missing answer
        // gives an empty result, which callers see as a null variant.
        core().tileShaderFactory().createTileProgramVariant(descriptor, request, inputs, [&](const auto& made) {
            result = made;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return result.value_or(StageResult<TileProgramVariant>{});
    }

    static size_t tileCompiles() { return compiler().requests(_ZVCStreamToken::Tile).size(); }
};

TEST_F(TileVariantCreation, TheRegistersOrTheFunctionSetTheLargestTile) {
    // With no stated limit, written as 0, the register count decides: 52 registers allow 1024
    // threads and 64 allow 832. A stated limit of 384 is taken as it is, while one of 3 gives 0
    // threads and the variant is still made.
    const struct {
        uint32_t registers, statedLimit, threads;
    } cases[] = {{52, 0, 1024}, {64, 0, 832}, {16, 384, 384}, {16, 3, 0}};
    for (const auto& [registers, statedLimit, threads] : cases) {
        SCOPED_TRACE(registers);
        // Both numbers go into the name, so the two cases with 16 registers become t16_384 and
        // t16_3 and stay distinct functions.
        const auto descriptor = tile({.name = "t" + std::to_string(registers) + "_" + std::to_string(statedLimit),
                                      .registerCount = registers,
                                      .maxTotalThreadsPerThreadgroup = statedLimit});
        const auto result = create(descriptor);
        ASSERT_NE(result.variant, nullptr) << result.message.value_or("");
        EXPECT_EQ(result.variant->function().maxTotalThreadsPerThreadgroup, threads);
    }
    EXPECT_TRUE(core().telemetry().usage().has(TelemetryFeature::TileCompile));
}

TEST_F(TileVariantCreation, AnEqualRequestTakesTheCachedVariant) {
    const auto descriptor = tile({.name = "t"});
    const auto first = create(descriptor);
    ASSERT_NE(first.variant, nullptr);
    EXPECT_EQ(tileCompiles(), 1u);
    // Compares pointers: the second request must return the very same variant, and the unchanged
    // count shows that it did so without compiling.
    EXPECT_EQ(create(descriptor).variant, first.variant);
    EXPECT_EQ(tileCompiles(), 1u);
}

TEST_F(TileVariantCreation, TooMuchStackFails) {
    // The failure arrives through the same single callback as a success, as a null variant with a
    // code and a text.
    const auto result = create(tile({.name = "deep", .spillBytes = 70000}));
    EXPECT_EQ(result.variant, nullptr);
    EXPECT_EQ(result.error, NVXCompilerError::CompilationError);
    EXPECT_EQ(result.message, "Tile function exceeds available stack space");
}

// Unlike the other stages, a tile request names no pipeline cache, so a library that forbids compiling does not stop
// it, and its reply may carry a second pass.
TEST_F(TileVariantCreation, TakesNoPipelineCacheAndAcceptsASecondPass) {
    using namespace Platform::CompilerCore;
    auto descriptor = tile({.name = "t"});
    descriptor.pipelineLibrary = makeRef<NVXPipelineLibrary>();
    descriptor.pipelineLibrary->setDisableRunTimeCompilation(true);
    Reply reply = compileFunction({.name = "t"}, KeyData::blank(_ZVCStreamToken::Tile));
    // Creating the optional second pass is what makes this reply differ from an ordinary one.
    reply.second.emplace().trailer = 1;
    compiler().intercept(
        [binary = reply.write()](const Platform::CompilerRequest& request, NVXBinaryRequestReply& answer) {
            // Replaces the whole answer, not just its binary, and leaves alone other kinds of
            // request and answers that have no binary.
            if (request.token() == _ZVCStreamToken::Tile && answer.binary) answer = {.binary = binary};
        });
    const auto result = create(descriptor);
    // Taken out before the checks, because a failed ASSERT leaves the test at once.
    compiler().intercept(nullptr);
    EXPECT_NE(result.variant, nullptr) << result.message.value_or("");
    ASSERT_EQ(tileCompiles(), 1u);
    EXPECT_FALSE(compiler().requests(_ZVCStreamToken::Tile)[0].hasPipelineCache);
}

}  // namespace
}  // namespace ZVK

// One frame that uses most of what the encoders can do, committed with the kernel's resource list cut to every length
// from 1 to 64 entries, and again with each of its GPU allocations refused in turn. A short list must never end the
// process, and a refused allocation may end it only in one of the driver's stated stops. Otherwise every launch, draw
// and call reaches only memory that its command lists or that is resident (the harness decodes every submission); a
// command that cannot be encoded is skipped and hands the first-command mark on; and work is never doubled, nor lost
// from a command that runs.
#include <gmock/gmock.h>
#include <nuvra/nuvra.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/death_tests.h"
#include "testing/device_fixture.h"

namespace {

using Testing::Command;
using Testing::CommandKind;
using Testing::Submission;

constexpr uint64_t kLength = 65536;  // a page or more, so that each buffer is an allocation of its own
constexpr uint64_t kEqual = 2;
// Each application launch has a width of threadgroups of its own, and each application draw a vertex count of its own,
// so that the ones that arrive can be told from the driver's own work.
constexpr uint32_t kFirstLaunchWidth = 1000, kFirstDrawCount = 3000;

// What the frame asked for, by the marks that it gave its launches and draws.
struct Asked {
    // Both lists grow in the order of encoding and with rising values, so they are sorted as they
    // stand. workProblems relies on this: it sorts what arrived but compares it with these lists
    // directly.
    std::vector<uint32_t> launchWidths, drawCounts;
};

// SetUp makes the resources, the encode methods fill a frame, and the frame methods commit it and
// return what went wrong as text. Returning text instead of asserting lets RefusedGrowth run the
// same frame in a child process and print the result there. The derived tests shrink the list or
// arm a refusal in the test body, so after SetUp is done.
class ResourcePressure : public Testing::DeviceFixture {
protected:
    // GoogleTest does not run the test body after a fatal failure in here, so the frame code uses
    // the objects that are asserted here and in the two make methods without checking them again.
    void SetUp() override {
        ASSERT_TRUE(createDevice(NVXFamilyMember::W9A));
        queue = device().newCommandQueue();
        for (auto& buffer : buffers) {
            buffer = device().newBufferWithLength(kLength, {});
            ASSERT_TRUE(buffer);
        }
        // The order matters: the indirect commands store the kernel pipeline and buffers 20 and
        // 21, so the buffers come first, then the pipelines, then the indirect commands.
        makePipelines();
        makeIndirectCommands();
        target = device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                                    .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                    .width = 256,
                                                    .height = 128,
                                                    .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                    .usage = NVXTextureUsage::RenderTarget});
        // Four levels of 64, 32, 16 and 8 texels a side, so generating the mipmaps has three
        // levels to fill from level 0. Both generations' frames do this with the same texture.
        mipmapped =
            device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                               .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                               .width = 64,
                                               .height = 64,
                                               .mipmapLevelCount = 4,
                                               .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                               .usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget});
        sparseHeap = device().newHeapWithDescriptor(
            {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
        ASSERT_TRUE(target && mipmapped && sparseHeap);
        // From 1024 down to 1 makes 11 levels, the full chain. Level 0 alone has 1024 * 1024
        // texels of 4 bytes, which is 4 MiB, the whole size given to the heap; encodeBlits maps
        // just a few small regions of it.
        sparse = sparseHeap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                       .width = 1024,
                                                       .height = 1024,
                                                       .mipmapLevelCount = 11,
                                                       .resourceOptions = NVXResourceOptions::StorageModePrivate});
        ASSERT_TRUE(sparse);
        fence = device().newFence();

        queue4 = device().newNVX4CommandQueue();
        allocator = device().newCommandAllocator();
        residency = device().newResidencySetWithDescriptor({}, nullptr);
        ASSERT_TRUE(queue4 && allocator && residency);
        // The fourth-generation frame hands over buffers as bare GPU addresses, so their memory
        // counts as resident through this set. It holds the buffers and the two textures that this
        // frame touches; the sparse texture is used by the classic frame alone and stays out. A
        // resource newly used by encodeFourthGeneration has to be added here before the commit.
        for (const auto& buffer : buffers) residency->addAllocation(buffer.get());
        for (NVXAllocation* allocation : std::initializer_list<NVXAllocation*>{target.get(), mipmapped.get()})
            residency->addAllocation(allocation);
        residency->commit();
    }

    // Puts the one description into a library of its own and looks the function up by its name. If
    // the library cannot be made the result is null, which goes on into the pipeline descriptor;
    // the callers assert the finished pipeline.
    Ref<NVXFunction> function(const NVXFunctionDescription& description) {
        const Ref<NVXLibrary> library = device().newLibraryWithDescription({{description}});
        return library ? library->newFunctionWithName(description.name) : nullptr;
    }

    void makePipelines() {
        Ref<NVXError> error;
        NVXComputePipelineDescriptor compute;
        compute.computeFunction = function({.name = "k", .buffers = {{.index = 0}}});
        // Needed because makeIndirectCommands stores this pipeline in the commands of the
        // dispatches buffer.
        compute.supportIndirectCommandBuffers = true;
        kernel = device().newComputePipelineStateWithDescriptor(&compute, &error);
        ASSERT_TRUE(kernel);

        // Vertex and fragment functions both declare buffer 0, the slot that
        // drawWithBuffersOfTheirOwn binds anew for each draw. The output and the input share the
        // name "color"; the mesh function below uses that name too, so that it can be paired with
        // the same fragment function.
        const NVXFunctionDescription vertex{
            .name = "v", .type = NVXFunctionType::Vertex, .buffers = {{.index = 0}}, .outputs = {{{"color"}}}};
        const NVXFunctionDescription fragment{
            .name = "f", .type = NVXFunctionType::Fragment, .buffers = {{.index = 0}}, .fragment = {{{"color"}}}};
        NVXRenderPipelineDescriptor render;
        render.vertexFunction = function(vertex);
        render.fragmentFunction = function(fragment);
        render.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        render.supportIndirectCommandBuffers = true;
        draws = device().newRenderPipelineStateWithDescriptor(&render, &error);
        ASSERT_TRUE(draws);

        // A copy of the vertex function, so it keeps buffer 0 and the color output. The render
        // descriptor is reused as well: the fragment function and the pixel format carry over from
        // the draws pipeline, and whatever should differ has to be set again before the next
        // pipeline is made.
        NVXFunctionDescription postTessellation = vertex;
        postTessellation.name = "pt";
        postTessellation.tessellation = NVXShaderTessellation{};
        render.vertexFunction = function(postTessellation);
        render.supportIndirectCommandBuffers = false;
        render.maxTessellationFactor = 16;
        patches = device().newRenderPipelineStateWithDescriptor(&render, &error);
        ASSERT_TRUE(patches);

        NVXTileRenderPipelineDescriptor tile;
        tile.tileFunction = function({.name = "t"});
        tile.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        tiles = device().newRenderPipelineStateWithTileDescriptor(&tile, &error);
        ASSERT_TRUE(tiles);

        NVXMeshRenderPipelineDescriptor mesh;
        mesh.objectFunction = function(
            {.name = "o", .type = NVXFunctionType::Object, .object = {.payloadLength = 48, .maxMeshGrid = {8, 1, 1}}});
        mesh.meshFunction = function(
            {.name = "m", .type = NVXFunctionType::Mesh, .outputs = {{{"color"}}}, .mesh = {.maxPrimitives = 5}});
        mesh.fragmentFunction = function(fragment);
        mesh.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        meshes = device().newRenderPipelineStateWithMeshDescriptor(&mesh, &error);
        ASSERT_TRUE(meshes);
    }

    // Both buffers have room for four commands, but just commands 0 and 1 are encoded, and the
    // frame executes the range {0, 2} to match. Their sizes stay far below the marks: 1 and 2
    // threadgroups against 1000, and 3 and 6 vertices against 3000, so workProblems does not take
    // them for the application's marked work.
    void makeIndirectCommands() {
        dispatches = device().newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
        // With inheritPipelineState the commands hold no pipeline of their own; encodeRender has
        // to set the draws pipeline on the encoder before it executes them.
        indirectDraws = device().newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .maxVertexBufferBindCount = 2},
            4, {});
        ASSERT_TRUE(dispatches && indirectDraws);
        for (uint64_t index = 0; index < 2; ++index) {
            const auto command = dispatches->indirectComputeCommandAtIndex(index);
            command->setComputePipelineState(kernel.get());
            command->setKernelBuffer(buffers[20 + index].get(), 0, 0);
            command->concurrentDispatchThreadgroups({index + 1, 1, 1}, {32, 1, 1});
            indirectDraws->indirectRenderCommandAtIndex(index)->drawPrimitives(NVXPrimitiveType::Triangle, 0,
                                                                               3 * (index + 1), 1, 0);
        }
    }

    // The passes of both frames draw into the one target. Load and Store keep what an earlier pass
    // left there.
    NVXRenderPassDescriptor pass() const {
        NVXRenderPassDescriptor pass;
        pass.colorAttachments[0].texture = target;
        pass.colorAttachments[0].loadAction = NVXLoadAction::Load;
        pass.colorAttachments[0].storeAction = NVXStoreAction::Store;
        return pass;
    }

    // Buffers of its own for each launch, so that a short list fills.
    void encodeCompute(NVXCommandBuffer& commandBuffer, Asked& asked) {
        const auto encoder = commandBuffer.computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent, 2);
        ASSERT_TRUE(encoder);
        encoder->setComputePipelineState(kernel.get());
        // Binds the given buffer to slot 0 and launches with the next free mark. The width is 1000
        // plus the number of launches asked for so far, so it has to be read before push_back. The
        // seven calls in this pass give 1000 to 1006. At 32 threads a group, width 1003 arrives as
        // a grid of 32096 threads, which workProblems divides by 32 again.
        const auto launch = [&](size_t buffer) {
            encoder->setBuffer(buffers[buffer].get(), 0, 0);
            const auto width = static_cast<uint32_t>(kFirstLaunchWidth + asked.launchWidths.size());
            encoder->dispatchThreadgroups({width, 1, 1}, {32, 1, 1});
            asked.launchWidths.push_back(width);
        };
        for (size_t i = 0; i < 4; ++i) launch(i);
        // These two launches take their sizes from buffers 4 and 5, so no width is known here and
        // nothing is added to asked.
        encoder->dispatchThreadgroupsWithIndirectBuffer(buffers[4].get(), 0, {32, 1, 1});
        encoder->dispatchThreadsWithIndirectBuffer(buffers[5].get(), 0);
        // The launch inside the condition is added to asked like the others, so workProblems
        // expects to find it among the launches of the submission, next to the unconditional ones.
        encoder->encodeStartIf(buffers[6].get(), 0, kEqual, 1);
        launch(7);
        encoder->encodeEndIf();
        encoder->beginVirtualSubstream();
        launch(8);
        encoder->nextVirtualSubstream();
        launch(9);
        encoder->endVirtualSubstream();
        // The indirect commands bind buffers 20 and 21 themselves and the encoder gets no
        // setBuffer call for them. They are therefore named here, together with the indirect
        // command buffer, before the commands are executed.
        encoder->useResource(dispatches.get(), NVXResourceUsage::Read);
        encoder->useResource(buffers[20].get(), NVXResourceUsage::Read);
        encoder->useResource(buffers[21].get(), NVXResourceUsage::Read);
        encoder->executeCommandsInBuffer(dispatches.get(), NVXRange{0, 2});
        // First link of a chain through one fence: this pass updates it, the empty pass below
        // waits and updates it again, and the vertex stage of the render pass waits for that. The
        // encode methods have to run in this order.
        encoder->updateFence(fence.get());
        encoder->endEncoding();

        // A pass with nothing in it but fences still has its barrier.
        const auto empty = commandBuffer.computeCommandEncoder();
        empty->waitForFence(fence.get());
        empty->updateFence(fence.get());
        empty->endEncoding();
    }

    // Mixes marked draws with tile, mesh, patch and indirect work in one pass, then draws through
    // a parallel encoder. The four calls of drawWithBuffersOfTheirOwn make eight marked draws,
    // with counts from 3000 to 3021; the other work is not added to asked.
    void encodeRender(NVXCommandBuffer& commandBuffer, Asked& asked) {
        const auto encoder = commandBuffer.renderCommandEncoderWithDescriptor(pass());
        ASSERT_TRUE(encoder);
        encoder->waitForFence(fence.get(), NVXRenderStages::Vertex);
        drawWithBuffersOfTheirOwn(*encoder, 10, asked);
        encoder->setRenderPipelineState(tiles.get());
        encoder->dispatchThreadsPerTile({32, 32, 1});
        // No buffer is set for the mesh draw or for the functions of the patch draw. The last ones
        // set on this encoder come from the second draw above: buffer 11 for the vertex stage and
        // buffer 25 for the fragment stage.
        encoder->setRenderPipelineState(meshes.get());
        encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->setRenderPipelineState(patches.get());
        encoder->setTessellationFactorBuffer(buffers[14].get(), 16, 0);
        encoder->drawPatches(3, 2, 5, nullptr, 0, 4, 1);
        // The draws pipeline has to be current again before the indirect draws run, as they
        // inherit it; otherwise they would meet the patches pipeline that was set last.
        encoder->setRenderPipelineState(draws.get());
        encoder->useResource(indirectDraws.get(), NVXResourceUsage::Read);
        encoder->executeCommandsInBuffer(indirectDraws.get(), NVXRange{0, 2});
        drawWithBuffersOfTheirOwn(*encoder, 12, asked);
        encoder->endEncoding();

        const auto parallel = commandBuffer.parallelRenderCommandEncoderWithDescriptor(pass());
        ASSERT_TRUE(parallel);
        // Both encoders are open at the same time and both are ended before their parent. The
        // first is filled completely before the second, so the counts rise in the order in which
        // the encoders were created.
        const auto first = parallel->renderCommandEncoder(), second = parallel->renderCommandEncoder();
        drawWithBuffersOfTheirOwn(*first, 16, asked);
        drawWithBuffersOfTheirOwn(*second, 18, asked);
        first->endEncoding();
        second->endEncoding();
        parallel->endEncoding();
    }

    // Encodes two marked draws. It sets the pipeline itself, so it can follow work with another
    // pipeline or start on a new encoder.
    void drawWithBuffersOfTheirOwn(NVXRenderCommandEncoder& encoder, size_t firstBuffer, Asked& asked) {
        encoder.setRenderPipelineState(draws.get());
        for (size_t buffer = firstBuffer; buffer < firstBuffer + 2; ++buffer) {
            encoder.setVertexBuffer(buffers[buffer].get(), 0, 0);
            // Fragment buffers lie 14 places above the vertex buffers, so the two ranges do not
            // overlap. The highest call starts at 18 and takes 18 and 19 for vertices and 32 and
            // 33 for fragments; 33 is the last index of the array, so a higher start would run
            // past its end.
            encoder.setFragmentBuffer(buffers[buffer + 14].get(), 0, 0);
            // Steps of 3 keep the count a whole number of triangles: 3000, 3003, 3006 and so on.
            // The size is read before push_back, which makes the first count exactly 3000, the
            // lowest that workProblems accepts as a mark.
            const auto count = static_cast<uint32_t>(kFirstDrawCount + 3 * asked.drawCounts.size());
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, count);
            asked.drawCounts.push_back(count);
        }
    }

    // Nothing here is added to asked. Whatever launches or draws the driver uses to carry these
    // operations out are told apart by their sizes in workProblems.
    void encodeBlits(NVXCommandBuffer& commandBuffer) {
        const auto blits = commandBuffer.blitCommandEncoder();
        blits->copyFromBuffer(buffers[22].get(), 0, buffers[23].get(), 4096, 1024);
        blits->fillBuffer(buffers[23].get(), {8192, 4096}, 0x5A);
        // Unlike the fill above, which starts at 8192 and covers 4096 bytes, this one starts
        // inside a word and has an odd length: it covers bytes 3 to 4003.
        blits->fillBuffer(buffers[22].get(), {3, 4001}, 0x17);
        blits->generateMipmapsForTexture(mipmapped.get());
        blits->endEncoding();

        const auto mappings = commandBuffer.resourceStateCommandEncoder();
        ASSERT_TRUE(mappings);
        // Four separate updates of level 0 with regions of 2 by 1 at (0, 0), (2, 1), (4, 2) and
        // (6, 3). They lie on a diagonal and do not overlap.
        for (uint32_t x = 0; x < 4; ++x) {
            mappings->updateTextureMapping(sparse.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(2 * x, x, 2, 1), 0,
                                           0);
        }
        mappings->endEncoding();
    }

    // The fourth generation's compute encoder does its blits with the compute back end.
    void encodeFourthGeneration(NVX4CommandBuffer& commandBuffer, Asked& asked) {
        const auto table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
        const auto compute = commandBuffer.computeCommandEncoder();
        compute->setArgumentTable(table.get());
        compute->setComputePipelineState(kernel.get());
        // The table is attached to the encoder once, and its slot 0 is rewritten for each launch,
        // so the address has to be set before the dispatch that is to use it. Marks start over
        // with each Asked: this frame has widths 1000 to 1002 and, further down, counts 3000, 3003
        // and 3006.
        for (size_t buffer = 0; buffer < 3; ++buffer) {
            table->setAddress(buffers[buffer]->gpuAddress(), 0);
            const auto width = static_cast<uint32_t>(kFirstLaunchWidth + asked.launchWidths.size());
            compute->dispatchThreadgroups({width, 1, 1}, {32, 1, 1});
            asked.launchWidths.push_back(width);
        }
        compute->copyFromBuffer(buffers[22].get(), 0, buffers[23].get(), 4096, 1024);
        compute->fillBuffer(buffers[23].get(), {8192, 4096}, 0x5A);
        compute->generateMipmapsForTexture(mipmapped.get());
        compute->endEncoding();

        const auto render = commandBuffer.renderCommandEncoderWithDescriptor(pass(), {});
        ASSERT_TRUE(render);
        render->setRenderPipelineState(draws.get());
        render->setArgumentTable(table.get(), NVXRenderStages::Vertex);
        for (size_t buffer = 10; buffer < 13; ++buffer) {
            table->setAddress(buffers[buffer]->gpuAddress(), 0);
            const auto count = static_cast<uint32_t>(kFirstDrawCount + 3 * asked.drawCounts.size());
            render->drawPrimitives(NVXPrimitiveType::Triangle, 0, count, 1, 0);
            asked.drawCounts.push_back(count);
        }
        render->setRenderPipelineState(tiles.get());
        render->dispatchThreadsPerTile({8, 8, 1});
        render->endEncoding();
    }

    // Compute goes first because the render pass waits for the fence that the compute passes
    // update. The returned marks cover the launches and draws; the blits leave none.
    Asked encodeFrame(NVXCommandBuffer& commandBuffer) {
        Asked asked;
        encodeCompute(commandBuffer, asked);
        encodeRender(commandBuffer, asked);
        encodeBlits(commandBuffer);
        return asked;
    }

    // Commits a frame of each generation and says what went wrong with them.
    std::vector<std::string> frameProblems() {
        // The classic frame is committed and its submissions are taken before the
        // fourth-generation frame is encoded. This keeps the two apart, as both use the same
        // marks. The second frame runs even if the first had problems.
        std::vector<std::string> problems = classicFrameProblems();
        for (std::string& problem : fourthGenerationFrameProblems()) problems.push_back(std::move(problem));
        return problems;
    }

    std::vector<std::string> fourthGenerationFrameProblems() {
        const Ref<NVX4CommandBuffer> commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        Asked asked;
        encodeFourthGeneration(*commandBuffer, asked);
        // Attached before the command buffer is ended and committed, so that the addresses in the
        // argument table lead to resident memory.
        commandBuffer->useResidencySet(residency.get());
        commandBuffer->endCommandBuffer();
        queue4->commit(std::array{commandBuffer.get()});
        return submissionProblems(asked);
    }

    std::vector<std::string> classicFrameProblems() {
        const Ref<NVXCommandBuffer> commandBuffer = queue->commandBuffer();
        const Asked asked = encodeFrame(*commandBuffer);
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        std::vector<std::string> problems;
        // Error is accepted as an orderly end as well, since a frame may be short of memory or
        // have commands skipped. Any other status after the wait is a problem.
        if (commandBuffer->status() != NVXCommandBufferStatus::Completed &&
            commandBuffer->status() != NVXCommandBufferStatus::Error) {
            problems.push_back("the command buffer ended as " +
                               std::to_string(static_cast<int>(commandBuffer->status())));
        }
        for (std::string& problem : submissionProblems(asked)) problems.push_back(std::move(problem));
        return problems;
    }

    // Compares each submission by itself with everything that was asked, so a frame has to arrive
    // in one submission; split over two, both halves would be reported as having lost work. The
    // listing is added once for a submission with trouble, whether the harness noted it or the two
    // checks here found it.
    std::vector<std::string> submissionProblems(const Asked& asked) {
        std::vector<std::string> problems;
        for (const Submission& submission : takeSubmissions()) {
            const size_t before = problems.size();
            for (std::string& problem : firstMarkProblems(submission)) problems.push_back(std::move(problem));
            for (std::string& problem : workProblems(submission, asked)) problems.push_back(std::move(problem));
            if (!submission.problems.empty() || problems.size() > before)
                problems.push_back(Testing::listing(submission));
        }
        return problems;
    }

    // A skipped command hands the first-command mark on, so the first command that runs carries it.
    static std::vector<std::string> firstMarkProblems(const Submission& submission) {
        // With skipped, skipped, running, the command at index 2 must carry the mark. If every
        // command was skipped there is none to carry it, and that is no problem. The index in the
        // message counts skipped commands too.
        const auto running = std::ranges::find_if(submission.commands, [](const Command& c) { return !c.isSkipped; });
        if (running == submission.commands.end() || running->isFirst) return {};
        return {"command " + std::to_string(running - submission.commands.begin()) + " runs first without the mark"};
    }

    // Each marked launch and draw arrives at most once, and all of them when no command of their kind was skipped.
    static std::vector<std::string> workProblems(const Submission& submission, const Asked& asked) {
        // One skipped command excuses missing work of its kind in the whole submission, because
        // the marks do not tell which command held them. Doubled work is reported in either case.
        bool computeSkipped = false, renderSkipped = false;
        for (const Command& command : submission.commands) {
            if (!command.isSkipped) continue;
            computeSkipped |= command.kind == CommandKind::Compute;
            renderSkipped |= command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation;
        }
        std::vector<uint32_t> widths, counts;
        for (const Testing::Launch& launch : submission.launches()) {
            // The grid is in threads, so dividing by the group width of 32 gives back the mark:
            // 32000 / 32 = 1000. Launches with other group widths, or with fewer than 1000 groups,
            // such as the indirect ones with 1 and 2, are passed over.
            if (launch.threadgroup[0] == 32 && launch.grid[0] / 32 >= kFirstLaunchWidth)
                widths.push_back(launch.grid[0] / 32);
        }
        for (const Testing::Draw& draw : submission.draws()) {
            if (draw.count >= kFirstDrawCount) counts.push_back(draw.count);
        }
        std::vector<std::string> problems;
        // Takes what was found by value because it sorts it; equal marks are then neighbours.
        // Found {1000, 1002} against wanted {1000, 1001, 1002} gives "2 of 3" if nothing was
        // skipped. A doubled mark also makes the lists differ, so without a skip it is reported
        // under both headings.
        const auto compare = [&](const char* what, std::vector<uint32_t> found, const std::vector<uint32_t>& wanted,
                                 bool someSkipped) {
            std::ranges::sort(found);
            if (std::ranges::adjacent_find(found) != found.end()) problems.push_back(std::string(what) + " doubled");
            if (!someSkipped && found != wanted)
                problems.push_back(std::string(what) + " lost from commands that run: " + std::to_string(found.size()) +
                                   " of " + std::to_string(wanted.size()));
        };
        compare("launches", widths, asked.launchWidths, computeSkipped);
        compare("draws", counts, asked.drawCounts, renderSkipped);
        return problems;
    }

    Ref<NVXCommandQueue> queue;
    // The index decides the use: 0 to 9 for the compute pass, where 4 and 5 hold sizes and 6 the
    // value of the condition, 10 to 13 and 16 to 19 for vertices, 14 for tessellation factors, 20
    // and 21 for the indirect launches, 22 and 23 for blits, and 24 to 27 and 30 to 33 for
    // fragments. The fourth-generation frame reuses some of them.
    std::array<Ref<NVXBuffer>, 34> buffers;
    Ref<NVXComputePipelineState> kernel;
    Ref<NVXRenderPipelineState> draws, patches, tiles, meshes;
    Ref<NVXIndirectCommandBuffer> dispatches, indirectDraws;
    Ref<NVXTexture> target, mipmapped, sparse;
    Ref<NVXHeap> sparseHeap;
    Ref<NVXFence> fence;
    Ref<NVX4CommandQueue> queue4;
    Ref<NVX4CommandAllocator> allocator;
    Ref<NVXResidencySet> residency;
};

// Runs the frame without shrinking the list or refusing memory. A problem that shows here too does
// not come from the pressure that the other tests add.
TEST_F(ResourcePressure, WithTheFullListTheFrameRunsWhole) {
    const std::vector<std::string> problems = frameProblems();
    EXPECT_THAT(problems, testing::IsEmpty());
}

class ShortResourceList : public ResourcePressure, public testing::WithParamInterface<uint32_t> {};

TEST_P(ShortResourceList, LeavesNoCommandWithMemoryThatItDoesNotList) {
    // Done after SetUp and before the first encoder is made, so the short list applies to the
    // whole frame but not to the making of its resources.
    shrinkResourceList(GetParam());
    for (const std::string& problem : frameProblems()) ADD_FAILURE() << problem;
}

// The end of testing::Range is exclusive, so this gives 64 tests, for 1 to 64 entries, each with a
// fixture and a device of its own.
INSTANTIATE_TEST_SUITE_P(Entries, ShortResourceList, testing::Range(1u, 65u));

// Each GPU allocation of the frame is refused in turn, and then each buffer that a command buffer takes from its
// resource pools, cached or new, each in a process of its own. The frame then ends as it should, or in one of the
// driver's stated stops for memory that a command cannot do without.
enum class Refusal { Allocation, PooledBuffer };

// The parent counts upwards in eachInTurn and starts a process for each number; the child runs
// frameWithRefusal and ends there. What the child finds comes back through its exit status and its
// stderr, since its variables and test failures stay in its own memory.
class RefusedGrowth : public ResourcePressure {
protected:
    // The accepted predicate takes the first two as good ends, and the second also stops the loop.
    // kFrameWentWrong is not accepted, so it fails the test.
    static constexpr int kFrameEnded = 0, kFailureNeverCame = 10, kFrameWentWrong = 11;

    static void refuse(Refusal refusal, uint64_t nth) {
        if (refusal == Refusal::Allocation) {
            failAllocation(nth);
        } else {
            failPooledBuffer(nth);
        }
    }
    static bool refuses(Refusal refusal) {
        HxKernel& kernel = Testing::DeviceHarness::kernel();
        return refusal == Refusal::Allocation ? kernel.refusesAllocation() : kernel.refusesPooledBuffer();
    }

    // Must not return: EXPECT_EXIT needs the statement to end the process. The refusal is armed
    // after SetUp, so the count starts with the frame.
    [[noreturn]] void frameWithRefusal(Refusal refusal, uint64_t nth) {
        refuse(refusal, nth);
        std::vector<std::string> problems = frameProblems();
        bool pending = false;
        // Finds out whether the refusal is still waiting by asking for it up to nth more times,
        // which relies on each question counting as one request. With nth = 12 and a frame that
        // made 9 requests, the third question is refused, so the frame did not come to the
        // twelfth. If the frame already met the refusal, none of the questions is refused.
        for (uint64_t step = 0; step < nth && !pending; ++step) pending = refuses(refusal);
        for (std::string& problem : takeProblems()) problems.push_back(std::move(problem));
        for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
        std::fprintf(stderr, "frame ended\n");
        // _exit does not flush the stdio streams, and the parent matches this text.
        std::fflush(stderr);
        // Problems come first, so a faulty frame is reported as such even when the refusal was not
        // reached.
        _exit(!problems.empty() ? kFrameWentWrong : pending ? kFailureNeverCame : kFrameEnded);
    }

    // Refuses the first, the second and so on, until one is asked for that the frame never comes to.
    void eachInTurn(Refusal refusal, const char* what) {
        W9X_USE_THREADSAFE_DEATH_TESTS();
        bool reachedTheEnd = false;
        uint64_t refused = 1;
        // The limit of 5000 ends the loop if the frame meets a refusal every time; reachedTheEnd
        // is then still false and the check below fails.
        for (; refused < 5000 && !reachedTheEnd; ++refused) {
            SCOPED_TRACE(std::string(what) + " " + std::to_string(refused) + " refused");
            // GoogleTest calls this in the parent with the child's wait status, which is why it
            // can set reachedTheEnd. Among signals just SIGABRT passes, the way a stated stop ends
            // the process; a segmentation fault, for one, fails.
            const auto accepted = [&](int status) {
                if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGABRT;
                if (!WIFEXITED(status)) return false;
                reachedTheEnd = WEXITSTATUS(status) == kFailureNeverCame;
                return WEXITSTATUS(status) == kFrameEnded || reachedTheEnd;
            };
            // An accepted status is not enough: stderr also has to be empty, or contain the last
            // line of frameWithRefusal or the driver's crash message.
            EXPECT_EXIT(frameWithRefusal(refusal, refused), accepted, "^$|frame ended|Nuvra crashed: ");
            if (HasFailure()) break;
        }
        EXPECT_TRUE(reachedTheEnd);
        EXPECT_GT(refused, 10u);
        // The loop adds one more after the round that reached the end. If the frame makes 40
        // requests, round 41 is the first whose refusal stays pending, refused ends as 42, and 40
        // is recorded.
        RecordProperty(what, std::to_string(refused - 2));
    }
};

TEST_F(RefusedGrowth, EachAllocationOfTheFrameInTurn) { eachInTurn(Refusal::Allocation, "allocations"); }

TEST_F(RefusedGrowth, EachBufferThatAPoolTakesInTurn) { eachInTurn(Refusal::PooledBuffer, "pool buffers"); }

}  // namespace

// Each feature of the driver, encoded through the loaded module for each member of the family and each API generation
// that offers it, and read back from what the kernel received. The harness fails a test whose submissions the decoder
// does not accept; the scenarios check that the launches, draws and resources asked for are there.
#include <gmock/gmock.h>
#include <nuvra/nuvra.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>

#include "base/settings.h"
#include "kervo/resource.h"
#include "testing/device_fixture.h"

namespace {

using namespace Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

enum class Generation { Classic, Fourth };

constexpr uint64_t kLength = 65536;  // a page or more, so that each buffer is an allocation of its own
constexpr uint32_t kTileDispatchPrimitive = 0xD;
constexpr uint32_t kTessellatorState = 0x40000090;
// Linked code reaches its offset table through the register pair after its first buffer's. Object and mesh functions
// run as compute kernels, which read it one pair later: the render stages' link slot, which compute launches fill with
// a driver pool, comes first.
constexpr uint32_t kLinkedPair = 2, kLinkedComputePair = 4;
// How a command lists memory that only the driver's own work reads.
constexpr uint32_t kDriverInternal = 128;

struct Case {
    NVXFamilyMember member;
    Generation generation;
    size_t scenario;
};

// The scenarios are free functions of the table, so the helpers are public.
class Features : public DeviceFixture, public ::testing::WithParamInterface<Case> {
public:
    Generation generation() const { return GetParam().generation; }
    bool isFourth() const { return generation() == Generation::Fourth; }

    Ref<NVXFunction> function(const NVXFunctionDescription& description) {
        const Ref<NVXLibrary> library = device().newLibraryWithDescription({{description}});
        return library ? library->newFunctionWithName(description.name) : nullptr;
    }
    Ref<NVXComputePipelineState> computePipeline(NVXComputePipelineDescriptor descriptor) {
        Ref<NVXError> error;
        Ref<NVXComputePipelineState> state = device().newComputePipelineStateWithDescriptor(&descriptor, &error);
        EXPECT_TRUE(state) << (error ? error->localizedDescription() : "");
        return state;
    }
    Ref<NVXComputePipelineState> computePipeline(const NVXFunctionDescription& kernel = kKernel) {
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = function(kernel);
        return computePipeline(std::move(descriptor));
    }
    NVXRenderPipelineDescriptor renderDescriptor() {
        NVXRenderPipelineDescriptor descriptor;
        descriptor.vertexFunction = function(kVertex);
        descriptor.fragmentFunction = function(kFragment);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        return descriptor;
    }
    Ref<NVXRenderPipelineState> renderPipeline(const NVXRenderPipelineDescriptor& descriptor) {
        Ref<NVXError> error;
        Ref<NVXRenderPipelineState> state = device().newRenderPipelineStateWithDescriptor(&descriptor, &error);
        EXPECT_TRUE(state) << (error ? error->localizedDescription() : "");
        return state;
    }
    Ref<NVXBuffer> newBuffer(uint64_t length = kLength) {
        Ref<NVXBuffer> buffer = device().newBufferWithLength(length, {});
        EXPECT_TRUE(buffer);
        if (buffer) _resources.push_back(buffer.get());
        return buffer;
    }
    Ref<NVXTexture> newTexture(NVXTextureDescriptor descriptor) {
        Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        EXPECT_TRUE(texture);
        if (texture) _resources.push_back(texture.get());
        return texture;
    }
    // A 256 x 128 colour target: eight tiles by four.
    NVXRenderPassDescriptor pass() {
        if (!_target) {
            _target = newTexture({.textureType = NVXTextureType::Type2D,
                                  .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                  .width = 256,
                                  .height = 128,
                                  .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                  .usage = NVXTextureUsage::RenderTarget});
        }
        NVXRenderPassDescriptor pass;
        pass.colorAttachments[0].texture = _target;
        pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
        pass.colorAttachments[0].storeAction = NVXStoreAction::Store;
        return pass;
    }

    Ref<NVXCommandBuffer> commandBuffer() {
        if (!_queue) _queue = device().newCommandQueue();
        return _queue->commandBuffer();
    }
    Submission commit(const Ref<NVXCommandBuffer>& commandBuffer) {
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Completed);
        return checked(takeSubmission());
    }

    // Begun with an allocator. The application makes its memory resident in this generation: everything that the
    // scenario made goes into one residency set.
    Ref<NVX4CommandBuffer> commandBuffer4() {
        if (!_allocator) _allocator = device().newCommandAllocator();
        Ref<NVX4CommandBuffer> commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(_allocator.get());
        return commandBuffer;
    }
    Submission commit4(const Ref<NVX4CommandBuffer>& commandBuffer, std::vector<NVXAllocation*> more = {}) {
        const Ref<NVXResidencySet> residency = device().newResidencySetWithDescriptor({}, nullptr);
        for (NVXResource* resource : _resources) residency->addAllocation(resource);
        for (NVXAllocation* allocation : more) residency->addAllocation(allocation);
        residency->commit();
        commandBuffer->useResidencySet(residency.get());
        commandBuffer->endCommandBuffer();
        if (!_queue4) _queue4 = device().newNVX4CommandQueue();
        _queue4->commit(std::array{commandBuffer.get()});
        return checked(takeSubmission());
    }

    // A fourth-generation compute encoder with one dispatch of the pipeline, the buffer bound at index 0.
    Submission dispatch4(NVXComputePipelineState& pipeline, NVXBuffer& buffer, NVXSize threadgroups) {
        const auto table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 2}, nullptr);
        table->setAddress(buffer.gpuAddress(), 0);
        const auto commandBuffer = commandBuffer4();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setArgumentTable(table.get());
        encoder->setComputePipelineState(&pipeline);
        encoder->dispatchThreadgroups(threadgroups, {32, 1, 1});
        encoder->endEncoding();
        return commit4(commandBuffer);
    }
    Submission dispatch(NVXComputePipelineState& pipeline, NVXBuffer& buffer, NVXSize threadgroups) {
        if (isFourth()) return dispatch4(pipeline, buffer, threadgroups);
        const auto commandBuffer = this->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(&pipeline);
        encoder->setBuffer(&buffer, 0, 0);
        encoder->dispatchThreadgroups(threadgroups, {32, 1, 1});
        encoder->endEncoding();
        Submission submission = commit(commandBuffer);
        EXPECT_TRUE(isListed(submission, buffer.gpuAddress()));
        return submission;
    }
    Ref<NVX4Compiler> compiler4(Ref<NVX4PipelineDataSetSerializer> serializer = nullptr) {
        Ref<NVXError> error;
        Ref<NVX4Compiler> made =
            device().newCompilerWithDescriptor({.pipelineDataSetSerializer = std::move(serializer)}, &error);
        EXPECT_TRUE(made) << (error ? error->localizedDescription() : "");
        return made;
    }
    std::string path(const char* name) const {
        return ::testing::TempDir() + "features-" + std::to_string(getpid()) + "-" + name;
    }

    static Submission checked(Submission submission) {
        EXPECT_THAT(submission.problems, IsEmpty()) << listing(submission, Detail::EveryRecord);
        return submission;
    }
    // A bound address reaches the kernel in a register pair that its state-load program loads. The decoder checks
    // that each address loaded so lies in memory that is listed or resident.
    static bool loads(const Submission& submission, uint64_t program, uint64_t address) {
        return std::ranges::any_of(submission.commands, [&](const Command& command) {
            const StateLoadProgram* loaded = command.stream.programAt(program);
            return loaded && loaded->loads(address);
        });
    }
    static std::vector<const Command*> commandsOf(const Submission& submission, std::vector<CommandKind> kinds) {
        std::vector<const Command*> commands;
        for (const Command& command : submission.commands) {
            if (std::ranges::find(kinds, command.kind) != kinds.end()) commands.push_back(&command);
        }
        return commands;
    }
    static std::vector<const Command*> renderCommands(const Submission& submission) {
        return commandsOf(submission, {CommandKind::Render, CommandKind::FastRender});
    }
    // Listed by some command that is not skipped.
    static bool isListed(const Submission& submission, uint64_t gpuAddress) {
        return std::ranges::any_of(submission.commands, [gpuAddress](const Command& command) {
            return !command.isSkipped && command.usageOf(gpuAddress);
        });
    }

    // A library that exports "helper", for the functions that import it, and the same as a dynamic library of the
    // device.
    Ref<NVXLibrary> exportingHelper() {
        return device().newLibraryWithDescription({{{.name = "helper", .type = NVXFunctionType::Visible}}});
    }
    Ref<NVXDynamicLibrary> helperLibrary() {
        const Ref<NVXLibrary> exporting = exportingHelper();
        Ref<NVXError> error;
        Ref<NVXDynamicLibrary> library = exporting ? device().newDynamicLibrary(exporting.get(), &error) : nullptr;
        EXPECT_TRUE(library) << (error ? error->localizedDescription() : "");
        return library;
    }
    // A linked stage's program loads its first buffer in the first pair and its offset table in the linked code's
    // pair; empty, the code would read its table at address 0. The decoder has checked that what a pair names is
    // listed.
    static void expectLinkedTable(const Submission& submission, const StateLoadProgram& loaded,
                                  const NVXBuffer& first) {
        EXPECT_EQ(loaded.pairAt(0), std::optional<uint64_t>(first.gpuAddress()));
        const std::optional<uint64_t> table = loaded.pairAt(kLinkedPair);
        ASSERT_TRUE(table);
        EXPECT_NE(*table, 0u);
        EXPECT_TRUE(isListed(submission, *table));
    }

    static inline const NVXFunctionDescription kKernel{.name = "k", .buffers = {{.index = 0}}};
    static inline const NVXFunctionDescription kVertex{
        .name = "v", .type = NVXFunctionType::Vertex, .buffers = {{.index = 0}}, .outputs = {{{"color"}}}};
    static inline const NVXFunctionDescription kFragment{
        .name = "f", .type = NVXFunctionType::Fragment, .fragment = {{{"color"}}}};

    Ref<NVXTexture> _target;
    std::vector<NVXResource*> _resources;  // kept alive by the scenario

private:
    Ref<NVXCommandQueue> _queue;
    Ref<NVX4CommandQueue> _queue4;
    Ref<NVX4CommandAllocator> _allocator;
};

// Compute: direct and indirect dispatches with their grids, and the bound buffer listed.

void compute(Features& test) {
    const auto kernel = test.computePipeline();
    const auto buffer = test.newBuffer();
    Submission submission;
    if (test.isFourth()) {
        const auto commandBuffer = test.commandBuffer4();
        const auto table = test.device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
        table->setAddress(buffer->gpuAddress() + 256, 0);
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setArgumentTable(table.get());
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({3, 2, 1}, {32, 1, 1});
        encoder->dispatchThreads({100, 1, 1}, {32, 1, 1});
        encoder->dispatchThreadgroupsWithIndirectBuffer(buffer->gpuAddress() + 512, {16, 1, 1});
        encoder->endEncoding();
        submission = test.commit4(commandBuffer);
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->setBuffer(buffer.get(), 256, 0);
        encoder->dispatchThreadgroups({3, 2, 1}, {32, 1, 1});
        encoder->dispatchThreads({100, 1, 1}, {32, 1, 1});
        encoder->dispatchThreadgroupsWithIndirectBuffer(buffer.get(), 512, {16, 1, 1});
        encoder->endEncoding();
        submission = test.commit(commandBuffer);
        EXPECT_TRUE(Features::isListed(submission, buffer->gpuAddress()));
    }
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.commands[0].kind, CommandKind::Compute);
    const std::vector<Launch> launches = submission.launches();
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_EQ(launches[0].grid, (Size3{96, 2, 1}));
    EXPECT_EQ(launches[0].threadgroup, (Size3{32, 1, 1}));
    EXPECT_EQ(launches[1].grid, (Size3{100, 1, 1}));
    EXPECT_EQ(launches[1].threadgroup, (Size3{32, 1, 1}));
    EXPECT_EQ(launches[2].indirectAddress, buffer->gpuAddress() + 512);
    for (const Launch& launch : launches) {
        EXPECT_NE(launch.stateLoadProgram, 0u);
        EXPECT_TRUE(Features::loads(submission, launch.stateLoadProgram, buffer->gpuAddress() + 256));
    }
}

// Render: a pass with a plain and an indexed draw, each with its counts, primitive and program.

void render(Features& test) {
    const auto pipeline = test.renderPipeline(test.renderDescriptor());
    const auto vertices = test.newBuffer(), indices = test.newBuffer();
    Submission submission;
    if (test.isFourth()) {
        const auto commandBuffer = test.commandBuffer4();
        const auto table = test.device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
        table->setAddress(vertices->gpuAddress() + 64, 0);
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass(), {});
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 3, 6, 2, 0);
        encoder->drawIndexedPrimitives(NVXPrimitiveType::TriangleStrip, 12, NVXIndexType::UInt16,
                                       indices->gpuAddress() + 32, 24, 3, 0, 0);
        encoder->endEncoding();
        submission = test.commit4(commandBuffer);
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->setVertexBuffer(vertices.get(), 64, 0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 3, 6, 2);
        encoder->drawIndexedPrimitives(NVXPrimitiveType::TriangleStrip, 12, NVXIndexType::UInt16, indices.get(), 32, 3);
        encoder->endEncoding();
        submission = test.commit(commandBuffer);
        EXPECT_TRUE(Features::isListed(submission, vertices->gpuAddress()));
        EXPECT_TRUE(Features::isListed(submission, indices->gpuAddress()));
    }
    const auto commands = Features::renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    const Draw &plain = stream.draws[0], &indexed = stream.draws[1];
    EXPECT_EQ(plain.kind, DrawKind::Vertices);
    EXPECT_EQ(plain.primitiveCode, 6u);
    EXPECT_EQ(plain.count, 6u);
    EXPECT_EQ(plain.instanceCount, 2u);
    EXPECT_EQ(plain.start, 3u);
    EXPECT_EQ(indexed.kind, DrawKind::Indexed);
    EXPECT_EQ(indexed.primitiveCode, 9u);
    EXPECT_EQ(indexed.count, 12u);
    EXPECT_EQ(indexed.instanceCount, 3u);
    EXPECT_EQ(indexed.bufferAddress, indices->gpuAddress() + 32);
    EXPECT_EQ(indexed.indexBytes, 2u);
    // The last word that the draw may read: of the rest of the buffer from the offset, or of the length given.
    const uint64_t readable = test.isFourth() ? 24 : kLength - 32;
    EXPECT_EQ(indexed.indexLimit, readable / 4 - 1);
    EXPECT_EQ(indexed.restartIndex, std::optional<uint32_t>(0xFFFF));  // a strip restarts at the largest index
    // The pass stores its tiles into the 256 x 128 target, which the decoder found listed or resident.
    ASSERT_TRUE(commands[0]->tilePrograms);
    const std::vector<ColourTarget>& targets = commands[0]->tilePrograms->colourTargets;
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets[0].slot, 0u);
    EXPECT_EQ(targets[0].width, 256u);
    EXPECT_EQ(targets[0].height, 128u);
    EXPECT_EQ(targets[0].levelCount, 1u);
    for (const Draw& draw : stream.draws) {
        const StreamRecord* program = stream.vertexProgramAt(draw);
        ASSERT_TRUE(program);
        EXPECT_TRUE(Features::loads(submission, program->target, vertices->gpuAddress() + 64));
    }
}

// Tile dispatches: one triangle for a whole tile, three vertices for each tile otherwise.

void tile(Features& test) {
    NVXTileRenderPipelineDescriptor descriptor;
    descriptor.tileFunction = test.function({.name = "t"});
    descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    Ref<NVXError> error;
    const auto pipeline = test.device().newRenderPipelineStateWithTileDescriptor(&descriptor, &error);
    ASSERT_TRUE(pipeline) << (error ? error->localizedDescription() : "");
    Submission submission;
    if (test.isFourth()) {
        const auto commandBuffer = test.commandBuffer4();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass(), {});
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        ASSERT_EQ(encoder->tileWidth(), 32u);
        encoder->dispatchThreadsPerTile({32, 32, 1});
        encoder->dispatchThreadsPerTile({8, 8, 1});
        encoder->endEncoding();
        submission = test.commit4(commandBuffer);
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        ASSERT_EQ(encoder->tileWidth(), 32u);
        encoder->dispatchThreadsPerTile({32, 32, 1});
        encoder->dispatchThreadsPerTile({8, 8, 1});
        encoder->endEncoding();
        submission = test.commit(commandBuffer);
    }
    const auto commands = Features::renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    std::vector<Draw> draws;
    for (const Draw& draw : commands[0]->stream.draws) {
        if (draw.primitiveCode == kTileDispatchPrimitive) draws.push_back(draw);
    }
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].count, 3u);
    EXPECT_EQ(draws[1].count, 3u * 8 * 4);
}

// Mesh draws: one render command that carries the setup, object and mesh compute work of the emulation.

// A mesh pipeline of the object, mesh and fragment functions: from the device's mesh descriptor in the classic
// generation, from a compiler's in the fourth.
Ref<NVXRenderPipelineState> meshPipeline(Features& test, const NVXFunctionDescription& object,
                                         const NVXFunctionDescription& mesh) {
    Ref<NVXError> error;
    Ref<NVXRenderPipelineState> pipeline;
    if (test.isFourth()) {
        const auto functions = test.device().newLibraryWithDescription({{object, mesh, Features::kFragment}});
        NVX4MeshRenderPipelineDescriptor descriptor;
        descriptor.objectFunctionDescriptor = makeRef<NVX4LibraryFunctionDescriptor>(functions, object.name);
        descriptor.meshFunctionDescriptor = makeRef<NVX4LibraryFunctionDescriptor>(functions, mesh.name);
        descriptor.fragmentFunctionDescriptor =
            makeRef<NVX4LibraryFunctionDescriptor>(functions, Features::kFragment.name);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        const NVX4AnyRenderPipelineDescriptor any = descriptor;
        const auto compiler = test.compiler4();
        if (compiler) pipeline = compiler->newRenderPipelineStateWithDescriptor(&any, {}, &error);
    } else {
        NVXMeshRenderPipelineDescriptor descriptor;
        descriptor.objectFunction = test.function(object);
        descriptor.meshFunction = test.function(mesh);
        descriptor.fragmentFunction = test.function(Features::kFragment);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        pipeline = test.device().newRenderPipelineStateWithMeshDescriptor(&descriptor, &error);
    }
    EXPECT_TRUE(pipeline) << (error ? error->localizedDescription() : "");
    return pipeline;
}

void mesh(Features& test) {
    const auto pipeline = meshPipeline(
        test, {.name = "o", .type = NVXFunctionType::Object, .object = {.payloadLength = 48, .maxMeshGrid = {8, 1, 1}}},
        {.name = "m", .type = NVXFunctionType::Mesh, .outputs = {{{"color"}}}, .mesh = {.maxPrimitives = 5}});
    ASSERT_TRUE(pipeline);
    Submission submission;
    if (test.isFourth()) {
        const auto commandBuffer = test.commandBuffer4();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass(), {});
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        submission = test.commit4(commandBuffer);
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        submission = test.commit(commandBuffer);
    }

    const auto commands = Features::commandsOf(submission, {CommandKind::RenderWithEmulation});
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(Features::renderCommands(submission).empty());
    const Command& command = *commands[0];
    ASSERT_EQ(command.emulation.size(), 3u);
    for (const Command& compute : command.emulation) {
        EXPECT_EQ(compute.kind, CommandKind::Compute);
        EXPECT_FALSE(compute.isSkipped);
        EXPECT_FALSE(compute.stream.launches.empty());
    }
    // The object stage runs the draws' threadgroups in the order of the draws; the mesh stage has a launch for each.
    const std::vector<Launch>& objects = command.emulation[1].stream.launches;
    ASSERT_GE(objects.size(), 2u);
    EXPECT_EQ(objects[0].grid, (Size3{64, 3, 1}));
    EXPECT_EQ(objects[1].grid, (Size3{32, 1, 1}));
    EXPECT_GE(command.emulation[2].stream.launches.size(), 2u);
}

// Tessellation: the tessellator's state once, then each patch draw with its factors.

void tessellation(Features& test) {
    NVXRenderPipelineDescriptor descriptor = test.renderDescriptor();
    NVXFunctionDescription postTessellation = Features::kVertex;
    postTessellation.name = "pt";
    postTessellation.tessellation = NVXShaderTessellation{};
    descriptor.vertexFunction = test.function(postTessellation);
    descriptor.tessellationPartitionMode = NVXTessellationPartitionMode::FractionalOdd;
    descriptor.maxTessellationFactor = 16;
    const auto pipeline = test.renderPipeline(descriptor);
    const auto factors = test.newBuffer();
    const auto commandBuffer = test.commandBuffer();
    const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
    ASSERT_TRUE(encoder);
    encoder->setRenderPipelineState(pipeline.get());
    encoder->setTessellationFactorBuffer(factors.get(), 16, 0);
    encoder->drawPatches(3, 2, 5, nullptr, 0, 4, 1);
    encoder->drawPatches(3, 0, 7, nullptr, 0, 1, 0);
    encoder->endEncoding();
    const Submission submission = test.commit(commandBuffer);

    const auto commands = Features::renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    size_t tessellatorStates = 0;
    for (const StreamRecord& record : stream.records) {
        if (!record.words.empty() && record.words[0] == kTessellatorState) {
            ++tessellatorStates;
            ASSERT_GE(record.words.size(), 2u);
            EXPECT_EQ(record.words[1] >> 30, 2u);          // fractional odd
            EXPECT_EQ(record.words[1] >> 23 & 0x3F, 14u);  // the largest factor, 16, less two
        }
    }
    EXPECT_EQ(tessellatorStates, 1u);
    ASSERT_EQ(stream.draws.size(), 2u);
    EXPECT_EQ(stream.draws[0].kind, DrawKind::Patches);
    EXPECT_EQ(stream.draws[0].count, 5u);
    EXPECT_EQ(stream.draws[0].instanceCount, 4u);
    EXPECT_EQ(stream.draws[0].start, 2u);
    EXPECT_EQ(stream.draws[0].bufferAddress, factors->gpuAddress() + 16);
    EXPECT_EQ(stream.draws[1].count, 7u);
    EXPECT_EQ(stream.draws[1].start, 0u);
    EXPECT_TRUE(Features::isListed(submission, factors->gpuAddress()));
}

// Blits: a buffer copy, a fill and a mipmap chain. The classic generation takes the legacy back end unless the bundle
// setting turns compute-shader blits on; the setting is read once, and each test runs in a process of its own.

struct BlitWork {
    Ref<NVXBuffer> source, destination;
    Ref<NVXTexture> mipmapped;
};

BlitWork blitWork(Features& test) {
    return {test.newBuffer(), test.newBuffer(),
            test.newTexture({.textureType = NVXTextureType::Type2D,
                             .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                             .width = 64,
                             .height = 64,
                             .mipmapLevelCount = 4,
                             .resourceOptions = NVXResourceOptions::StorageModePrivate,
                             .usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget})};
}

// The copy and the fill move 16 bytes a thread. The legacy back end writes the whole chain below the first level, 32 x
// 32 and smaller, in one downsampling pass; compute blits write each level from the one before, behind a barrier.
void checkBlits(const Submission& submission, const BlitWork& work, bool isLegacy) {
    EXPECT_TRUE(Features::isListed(submission, work.source->gpuAddress()));
    EXPECT_TRUE(Features::isListed(submission, work.destination->gpuAddress()));
    const auto computes = Features::commandsOf(submission, {CommandKind::Compute});
    ASSERT_EQ(computes.size(), 1u) << listing(submission);
    const Stream& stream = computes[0]->stream;
    std::vector<Size3> grids;
    for (const Launch& launch : stream.launches) grids.push_back(launch.grid);
    // The copy reads the source and writes the destination 4096 bytes on; the fill writes it 8192 bytes on.
    ASSERT_GE(stream.launches.size(), 2u);
    EXPECT_TRUE(Features::loads(submission, stream.launches[0].stateLoadProgram, work.source->gpuAddress()));
    EXPECT_TRUE(
        Features::loads(submission, stream.launches[0].stateLoadProgram, work.destination->gpuAddress() + 4096));
    EXPECT_TRUE(
        Features::loads(submission, stream.launches[1].stateLoadProgram, work.destination->gpuAddress() + 8192));
    if (isLegacy) {
        EXPECT_THAT(grids, ElementsAre(Size3{64, 1, 1}, Size3{256, 1, 1}));
        EXPECT_EQ(submission.commands.size(), 2u);
        EXPECT_EQ(Features::commandsOf(submission, {CommandKind::FastRender}).size(), 1u) << listing(submission);
        return;
    }
    EXPECT_EQ(submission.commands.size(), 1u);
    ASSERT_THAT(grids,
                ElementsAre(Size3{64, 1, 1}, Size3{256, 1, 1}, Size3{32, 32, 1}, Size3{16, 16, 1}, Size3{8, 8, 1}));
    for (size_t level = 3; level < 5; ++level) {
        const size_t record = stream.launches[level].record;
        ASSERT_GT(record, 0u);
        EXPECT_EQ(stream.records[record - 1].kind, RecordKind::Barrier) << level;
    }
}

void classicBlits(Features& test, bool computeShaderBlits) {
    if (computeShaderBlits) {
        auto setting = makeRef<NVXDictionary>();
        setting->set("EnableVSLBlit", NVXValue(true));
        Platform::settings().mainBundle.info["ZVKDriverSetting"] = NVXValue(setting);
    }
    const BlitWork work = blitWork(test);
    const auto commandBuffer = test.commandBuffer();
    const auto encoder = commandBuffer->blitCommandEncoder();
    encoder->copyFromBuffer(work.source.get(), 0, work.destination.get(), 4096, 1024);
    encoder->fillBuffer(work.destination.get(), {8192, 4096}, 0x5A);
    encoder->generateMipmapsForTexture(work.mipmapped.get());
    encoder->endEncoding();
    const Submission submission = test.commit(commandBuffer);
    checkBlits(submission, work, !computeShaderBlits);
}

// A 300 x 200 chain of nine levels without compression, on the legacy back end. While both sides of the next level
// halve evenly, a pass writes as many levels as they allow (at most five); once the next level fits in 32 x 32, one
// pass writes all that remain. So the passes begin at levels 1 (150 x 100, writing levels 1 and 2), 3 (37 x 25) and 4
// (18 x 12, writing levels 4 to 8). Each pass rasterises over the first level it writes one triangle whose far
// corners lie at twice that level's size rounded up to whole tiles, and lists the texture once, read and written by
// the fragment stage.
void checkMipmapPasses(const Submission& submission) {
    constexpr uint32_t kFragmentReadWrite = 12;
    constexpr std::array<uint32_t, 2> kFirstLevels[] = {{150, 100}, {37, 25}, {18, 12}};
    const auto passes = Features::commandsOf(submission, {CommandKind::FastRender});
    ASSERT_EQ(passes.size(), std::size(kFirstLevels)) << listing(submission);
    const HxAllocation* texture = nullptr;
    for (size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE("pass " + std::to_string(i));
        const Command& command = *passes[i];
        ASSERT_FALSE(command.isSkipped);
        ASSERT_TRUE(command.fastRender && command.fastRender->block) << listing(submission);
        const FastRenderPass& pass = *command.fastRender;
        const auto [width, height] = kFirstLevels[i];
        EXPECT_THAT(pass.renderArea, ElementsAre(0u, 0u, width, height));
        EXPECT_EQ(pass.sampleCount, 1u);
        ASSERT_GT(pass.tileWidth, 0u);
        ASSERT_GT(pass.tileHeight, 0u);

        const PrimitiveBlock& block = *pass.block;
        EXPECT_EQ(block.primitiveCount, 1u);
        ASSERT_EQ(block.vertexCount, 3u);
        EXPECT_THAT(block.triangles, ElementsAre(std::array<uint32_t, 3>{0, 1, 2}));
        const auto wholeTiles = [](uint32_t size, uint32_t tile) { return double((size + tile - 1) / tile * tile); };
        const double farX = wholeTiles(2 * width, pass.tileWidth), farY = wholeTiles(2 * height, pass.tileHeight);
        EXPECT_THAT(block.positions, ElementsAre(std::array<double, 2>{0, 0}, std::array<double, 2>{farX, 0},
                                                 std::array<double, 2>{0, farY}));
        if (pass.tileWidth == 32 && pass.tileHeight == 32 && i == 0) {
            // 2 x 150 and 2 x 100 in whole 32-pixel tiles; a coordinate is 256 a pixel above 0x100000.
            EXPECT_THAT(block.fixedPositions[1], ElementsAre(0x100000u + 320 * 256, 0x100000u));
            EXPECT_THAT(block.fixedPositions[2], ElementsAre(0x100000u, 0x100000u + 224 * 256));
        }
        ASSERT_EQ(block.varyingBytes, 4u);
        for (const std::vector<uint32_t>& varying : block.varyings) EXPECT_EQ(varying[0], 0x7F000000u);  // 1.0
        EXPECT_TRUE(command.usageOf(block.positionAddress));
        EXPECT_TRUE(command.usageOf(block.address));

        // The attachment: the one allocation that the fragment stage reads and writes and that can hold the first
        // level (the blits' small tracking buffer is the other).
        std::vector<const HxAllocation*> written;
        for (const HxListedResource& listed : command.resources) {
            if (listed.usage == kFragmentReadWrite && listed.allocation->size() >= 300 * 200 * 4)
                written.push_back(listed.allocation.get());
        }
        ASSERT_EQ(written.size(), 1u) << listing(submission);
        const auto big = written.begin();
        if (!texture) texture = *big;
        EXPECT_EQ(*big, texture) << "every pass writes the same texture";

        // The tiles start from the texture's image state and end in its pixel back-end words: the whole 300 x 200
        // texture with its 9 levels, from its first level. The decoder has checked that both lie in listed memory.
        ASSERT_TRUE(command.tilePrograms);
        const TilePrograms& programs = *command.tilePrograms;
        ASSERT_FALSE(programs.attachmentAddresses.empty());
        EXPECT_TRUE(texture->contains(programs.attachmentAddresses[0]));
        ASSERT_FALSE(programs.colourTargets.empty());
        const ColourTarget& target = programs.colourTargets[0];
        EXPECT_EQ(target.slot, 0u);
        EXPECT_TRUE(texture->contains(target.address));
        EXPECT_EQ(target.address, programs.attachmentAddresses[0]);
        EXPECT_EQ(target.width, 300u);
        EXPECT_EQ(target.height, 200u);
        EXPECT_EQ(target.level, 0u);
        EXPECT_EQ(target.levelCount, 9u);
        // Neither depth nor stencil is loaded or stored.
        ASSERT_TRUE(command.depthStencil);
        EXPECT_FALSE(command.depthStencil->depth.isLoaded || command.depthStencil->depth.isStored);
        EXPECT_FALSE(command.depthStencil->stencil.isLoaded || command.depthStencil->stencil.isStored);
    }
}

void legacyBlits(Features& test) {
    classicBlits(test, false);
    const Ref<NVXTexture> texture = test.newTexture({.textureType = NVXTextureType::Type2D,
                                                     .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                     .width = 300,
                                                     .height = 200,
                                                     .mipmapLevelCount = 9,
                                                     .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                     .usage = NVXTextureUsage::ShaderRead,
                                                     .allowGPUOptimizedContents = false});
    const auto commandBuffer = test.commandBuffer();
    const auto encoder = commandBuffer->blitCommandEncoder();
    encoder->generateMipmapsForTexture(texture.get());
    encoder->endEncoding();
    checkMipmapPasses(test.commit(commandBuffer));
}
void computeShaderBlits(Features& test) { classicBlits(test, true); }

void blits4(Features& test) {
    const BlitWork work = blitWork(test);
    const auto commandBuffer = test.commandBuffer4();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromBuffer(work.source.get(), 0, work.destination.get(), 4096, 1024);
    encoder->fillBuffer(work.destination.get(), {8192, 4096}, 0x5A);
    encoder->generateMipmapsForTexture(work.mipmapped.get());
    encoder->endEncoding();
    checkBlits(test.commit4(commandBuffer), work, false);
}

// Indirect command buffers: the range is called where its commands lie, with the state they inherit before it.

void indirectCommands(Features& test) {
    NVXComputePipelineDescriptor descriptor;
    descriptor.computeFunction = test.function(Features::kKernel);
    descriptor.supportIndirectCommandBuffers = true;
    const auto kernel = test.computePipeline(std::move(descriptor));
    const auto buffer = test.newBuffer();
    const auto commands = test.device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    ASSERT_TRUE(commands);
    for (uint64_t index = 1; index < 3; ++index) {
        const auto command = commands->indirectComputeCommandAtIndex(index);
        command->setComputePipelineState(kernel.get());
        command->setKernelBuffer(buffer.get(), 64 * index, 0);
        command->concurrentDispatchThreadgroups({index + 1, 1, 1}, {32, 1, 1});
    }
    Submission submission;
    if (test.isFourth()) {
        const auto commandBuffer = test.commandBuffer4();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
        encoder->endEncoding();
        submission = test.commit4(commandBuffer, {commands.get()});
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->useResource(commands.get(), NVXResourceUsage::Read);
        encoder->useResource(buffer.get(), NVXResourceUsage::Read);
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
        encoder->endEncoding();
        submission = test.commit(commandBuffer);
        EXPECT_TRUE(Features::isListed(submission, commands->uniqueIdentifier()));
        EXPECT_TRUE(Features::isListed(submission, buffer->gpuAddress()));
    }
    ASSERT_EQ(submission.commands.size(), 1u);
    const Stream& stream = submission.commands[0].stream;
    EXPECT_EQ(stream.launches.at(0).grid, (Size3{32, 1, 1}));
    const std::vector<StreamRecord> calls = stream.recordsOf(RecordKind::IndirectCall);
    ASSERT_EQ(calls.size(), 1u);
    // Into the second command of the four, not the first.
    const uint64_t start = commands->uniqueIdentifier();
    EXPECT_GT(calls[0].target, start);
    EXPECT_LT(calls[0].target, start + commands->allocatedSize());
    EXPECT_EQ(stream.recordsOf(RecordKind::ExecutionState).size(), 1u);
    // The decoder reads the commands from the one called to the end of the buffer: the two encoded, then the last,
    // which is still empty.
    ASSERT_EQ(stream.indirectLaunches.size(), 3u);
    EXPECT_EQ(stream.indirectLaunches[0].grid, (Size3{64, 1, 1}));
    EXPECT_EQ(stream.indirectLaunches[1].grid, (Size3{96, 1, 1}));
    EXPECT_EQ(stream.indirectLaunches[2].grid, (Size3{}));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(stream.indirectLaunches[i].threadgroup, (Size3{32, 1, 1}));
        EXPECT_TRUE(stream.programAt(stream.indirectLaunches[i].stateLoadProgram));
    }
}

// Argument buffers: an encoded buffer address that a dispatch reads through the argument buffer.

void argumentBuffers(Features& test) {
    const auto kernel = test.computePipeline();
    const auto arguments = test.newBuffer(), target = test.newBuffer();
    const NVXArgumentType pointer{.dataType = NVXDataType::Pointer,
                                  .indirectArgumentType = {.type = NVXIndirectArgumentType::Buffer}};
    const NVXArgumentType constant{.dataType = NVXDataType::UInt,
                                   .indirectArgumentType = {.type = NVXIndirectArgumentType::Constant,
                                                            .indirectConstantDataType = NVXDataType::UInt,
                                                            .indirectConstantDataSize = 4,
                                                            .indirectConstantAlignment = 4}};
    const auto layout =
        test.device().newIndirectArgumentBufferLayoutWithStructType({{{0, 0, pointer}, {1, 8, constant}}});
    ASSERT_TRUE(layout);
    const auto encoder = test.device().newArgumentEncoderWithLayout(layout.get());
    ASSERT_TRUE(encoder);
    encoder->setArgumentBuffer(arguments.get(), 256);
    encoder->setBuffer(target.get(), 16, 0);
    const uint32_t value = 0xC0FFEE;
    ASSERT_TRUE(encoder->constantDataAtIndex(1));
    std::memcpy(encoder->constantDataAtIndex(1), &value, sizeof value);

    Submission submission;
    if (test.isFourth()) {
        // The table holds the argument buffer's address, which holds the target's.
        submission = test.dispatch4(*kernel, *arguments, {1, 1, 1});
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto compute = commandBuffer->computeCommandEncoder();
        compute->setComputePipelineState(kernel.get());
        compute->setBuffer(arguments.get(), 256, 0);
        compute->useResource(target.get(), NVXResourceUsage::Read);
        compute->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        compute->endEncoding();
        submission = test.commit(commandBuffer);
        EXPECT_TRUE(Features::isListed(submission, arguments->gpuAddress()));
        EXPECT_TRUE(Features::isListed(submission, target->gpuAddress()));
    }
    ASSERT_EQ(submission.launches().size(), 1u);
    const uint64_t bound = arguments->gpuAddress() + (test.isFourth() ? 0 : 256);
    EXPECT_TRUE(Features::loads(submission, submission.launches()[0].stateLoadProgram, bound));
    const Record encoded = submission.read(arguments->gpuAddress() + 256, 12);
    EXPECT_EQ(encoded.at<uint64_t>(0), target->gpuAddress() + 16);
    EXPECT_EQ(encoded.at<uint32_t>(8), value);
}

// Heaps: a buffer placed in a heap, used through the heap.

void heaps(Features& test) {
    const auto kernel = test.computePipeline();
    const auto heap = test.device().newHeapWithDescriptor(
        {.size = 1 << 20, .resourceOptions = NVXResourceOptions::StorageModeShared});
    ASSERT_TRUE(heap);
    const auto placed = heap->newBufferWithLength(kLength, NVXResourceOptions::StorageModeShared);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->heap(), heap.get());
    Submission submission;
    if (test.isFourth()) {
        const auto table = test.device().newArgumentTableWithDescriptor({.maxBufferBindCount = 2}, nullptr);
        table->setAddress(placed->gpuAddress(), 0);
        const auto commandBuffer = test.commandBuffer4();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setArgumentTable(table.get());
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        submission = test.commit4(commandBuffer, {heap.get()});
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->setBuffer(placed.get(), 0, 0);
        encoder->useHeap(heap.get());
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        submission = test.commit(commandBuffer);
        EXPECT_TRUE(Features::isListed(submission, placed->gpuAddress()));
    }
    ASSERT_EQ(submission.launches().size(), 1u);
    EXPECT_EQ(submission.launches()[0].grid, (Size3{64, 1, 1}));
    EXPECT_TRUE(Features::loads(submission, submission.launches()[0].stateLoadProgram, placed->gpuAddress()));
}

// Sparse mappings: the classic generation maps two tiles of a sparse texture through a resource-state encoder; the
// fourth maps a page of a placement sparse texture from a placement heap through the queue, which writes the work
// into a command of its own.

// The record that a placement request hands to its mapping program: some register pair of the launch's program holds
// its address, and it names the texture's page table at byte 0x40.
std::optional<Record> sparseRecordOf(const Submission& submission, const Launch& launch, uint64_t pageTable) {
    constexpr size_t kRecordBytes = 96;
    const StateLoadProgram* program = nullptr;
    for (const Command& command : submission.commands) {
        if (!program) program = command.stream.programAt(launch.stateLoadProgram);
    }
    if (!program) return std::nullopt;
    for (const auto& [first, word] : program->uniforms) {
        const std::optional<uint64_t> address = program->pairAt(first);
        if (!address || *address % 8) continue;
        try {
            Record record = submission.read(*address, kRecordBytes);
            if (record.at<uint64_t>(0x40) == pageTable) return record;
        } catch (const std::exception&) {
            // not an address of memory
        }
    }
    return std::nullopt;
}

void sparseMappings(Features& test) {
    Submission submission;
    if (test.isFourth()) {
        // RGBA8, 512 x 256, one level, 64 KiB pages: 4-byte elements, so a page is a tile of 2^14 elements, 128 x 128
        // pixels (2^7 by 2^7), and the level is 4 x 2 tiles. Not written by shaders, so the texture keeps its pages
        // of 64 KiB and its mappings are GPU work.
        const Ref<NVXTexture> texture = test.newTexture({.width = 512,
                                                         .height = 256,
                                                         .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                         .placementSparsePageSize = NVXSparsePageSize::Size64});
        ASSERT_TRUE(texture);
        const auto heap =
            test.device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                                 .size = 1 << 22,
                                                 .maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::Size64});
        ASSERT_TRUE(heap);
        // A buffer at offset 0 of the heap shows where its memory starts.
        const Ref<NVXBuffer> heapStart = heap->newBufferWithLength(4096, NVXResourceOptions::StorageModePrivate, 0);
        ASSERT_TRUE(heapStart);
        const auto queue = test.device().newNVX4CommandQueue();
        const std::array<NVX4UpdateSparseTextureMappingOperation, 2> operations{{
            {.textureRegion = {{0, 0, 0}, {2, 1, 1}}, .heapOffset = 3},
            {.mode = NVXSparseMappingMode::Unmap, .textureRegion = {{3, 0, 0}, {1, 1, 1}}},
        }};
        queue->updateTextureMappings(texture.get(), heap.get(), operations);
        queue->commit({});
        submission = Features::checked(test.takeSubmission());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Command& command = submission.commands[0];
        EXPECT_EQ(command.kind, CommandKind::Compute);
        EXPECT_FALSE(command.isSkipped);
        // The program edits the texture's page table, so the texture is listed as read and written. Every command
        // lists the null buffer too, which may share the page table's allocation.
        const uint64_t pageTable = texture->kervoResource()._res.mappedGPUAddress;
        EXPECT_EQ(command.usageOf(pageTable).value_or(0) & ~kDriverInternal, 3u);

        // A placement request is dispatched alone, one thread for each tile of its region.
        const std::vector<Launch> launches = submission.launches();
        ASSERT_EQ(launches.size(), 2u) << listing(submission, Detail::EveryRecord);
        EXPECT_EQ(launches[0].grid, (Size3{2, 1, 1}));
        EXPECT_EQ(launches[0].threadgroup, (Size3{2, 1, 1}));
        EXPECT_EQ(launches[1].grid, (Size3{1, 1, 1}));
        EXPECT_EQ(launches[1].threadgroup, (Size3{1, 1, 1}));

        struct Wanted {
            uint32_t x, width;
            uint8_t isMap;
            uint32_t entry, pages;
        };
        // Mapped from 3 pages into the heap: 3 x 64 KiB on, in 16 KiB pages, with the two top bits set.
        const uint64_t mapped = heapStart->gpuAddress() + 3 * 65536;
        const Wanted wanted[] = {{0, 2, 1, uint32_t((mapped >> 14) & 0x3FFFFFF) | 0xC0000000u, 4}, {3, 1, 0, 0, 0}};
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            const std::optional<Record> record = sparseRecordOf(submission, launches[i], pageTable);
            ASSERT_TRUE(record) << listing(submission, Detail::EveryRecord);
            EXPECT_EQ(record->at<uint32_t>(0x10), wanted[i].x);  // region, in tiles
            EXPECT_EQ(record->at<uint32_t>(0x14), 0u);
            EXPECT_EQ(record->at<uint32_t>(0x2C), wanted[i].width);
            EXPECT_EQ(record->at<uint32_t>(0x30), 1u);
            EXPECT_EQ(record->at<uint32_t>(0x18), 0u);  // level 0 of slice 0 starts the table
            EXPECT_EQ(record->at<uint32_t>(0x1C), 2u);  // 2^9 elements across, tiles of 2^7
            EXPECT_EQ(record->at<uint32_t>(0x20), 1u);  // 2^8 down
            EXPECT_EQ(record->at<uint32_t>(0x24), 7u);
            EXPECT_EQ(record->at<uint32_t>(0x28), 7u);
            EXPECT_EQ(record->at<uint8_t>(0x34), 16u);  // max(64 / 4, 16 / 1)
            EXPECT_EQ(record->at<uint8_t>(0x35), 4u);
            EXPECT_EQ(record->at<uint8_t>(0x36), wanted[i].isMap);
            EXPECT_EQ(record->at<uint8_t>(0x37), 0u);
            EXPECT_EQ(record->at<uint8_t>(0x39), 1u);  // square tiles: x first
            EXPECT_EQ(record->at<uint8_t>(0x3A), 0u);
            EXPECT_EQ(record->at<uint64_t>(0x48), 0u);
            EXPECT_EQ(record->at<uint32_t>(0x50), wanted[i].entry);
            EXPECT_EQ(record->at<uint32_t>(0x54), wanted[i].pages);
        }
        return;
    }
    const auto heap = test.device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_TRUE(heap);
    const auto texture = heap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                         .width = 1024,
                                                         .height = 1024,
                                                         .mipmapLevelCount = 11,
                                                         .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(texture);
    const auto commandBuffer = test.commandBuffer();
    const auto encoder = commandBuffer->resourceStateCommandEncoder();
    ASSERT_TRUE(encoder);
    encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, 2, 1), 0, 0);
    encoder->endEncoding();
    submission = test.commit(commandBuffer);
    ASSERT_EQ(submission.commands.size(), 1u);
    // The program edits the texture's page table, so the texture is listed as read and written.
    const uint64_t pageTable = texture->kervoResource()._res.mappedGPUAddress;
    EXPECT_EQ(submission.commands[0].usageOf(pageTable), 3u);
    // One batch: a threadgroup of 32 x 32 for it.
    const std::vector<Launch> launches = submission.launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].threadgroup, (Size3{32, 32, 1}));
    EXPECT_EQ(launches[0].grid, (Size3{32, 32, 1}));
    // RGBA8 on 16 KiB pages: a page is 2^12 elements, a tile of 64 x 64 pixels (2^6 by 2^6), and level 0 is 2^10 pixels
    // square, 16 x 16 tiles.
    const std::optional<Record> record = sparseRecordOf(submission, launches[0], pageTable);
    ASSERT_TRUE(record) << listing(submission, Detail::EveryRecord);
    EXPECT_EQ(record->at<uint32_t>(0x10), 0u);  // region, in tiles
    EXPECT_EQ(record->at<uint32_t>(0x14), 0u);
    EXPECT_EQ(record->at<uint32_t>(0x2C), 2u);
    EXPECT_EQ(record->at<uint32_t>(0x30), 1u);
    EXPECT_EQ(record->at<uint32_t>(0x18), 0u);  // level 0 starts the table
    EXPECT_EQ(record->at<uint32_t>(0x1C), 4u);  // 2^10 across, tiles of 2^6
    EXPECT_EQ(record->at<uint32_t>(0x20), 4u);
    EXPECT_EQ(record->at<uint32_t>(0x24), 6u);
    EXPECT_EQ(record->at<uint32_t>(0x28), 6u);
    EXPECT_EQ(record->at<uint8_t>(0x35), 4u);
    EXPECT_EQ(record->at<uint8_t>(0x36), 1u);  // a map
    EXPECT_EQ(record->at<uint8_t>(0x37), 0u);
    // The batch's first record names its counter, which starts at 0xFFFFFFFF beside the batch's two tiles.
    const uint64_t counter = record->at<uint64_t>(8);
    ASSERT_NE(counter, 0u);
    EXPECT_EQ(submission.read(counter, 8).at<uint64_t>(0), 0xFFFFFFFFull | uint64_t{2} << 32);
}

// Archives: a pipeline whose functions come from an archive, with any compile forbidden. The classic archive is
// filled by an addition; the fourth generation's is saved from a harvesting compiler and opened from its file.

void archives(Features& test) {
    Ref<NVXError> error;
    Ref<NVXComputePipelineState> kernel;
    if (test.isFourth()) {
        const auto serializer = test.device().newPipelineDataSetSerializer();
        NVX4ComputePipelineDescriptor descriptor;
        descriptor.computeFunctionDescriptor = makeRef<NVX4LibraryFunctionDescriptor>(
            test.device().newLibraryWithDescription({{Features::kKernel}}), Features::kKernel.name);
        ASSERT_TRUE(test.compiler4(serializer)->newComputePipelineStateWithDescriptor(&descriptor, {}, &error));
        const std::string file = test.path("archive");
        ASSERT_TRUE(serializer->serializeAsArchiveAndFlushToURL(file, &error));
        const auto archive = test.device().newArchiveWithURL(file, &error);
        std::remove(file.c_str());
        ASSERT_TRUE(archive) << (error ? error->localizedDescription() : "");
        Features::compiler().startLog();
        kernel = archive->newComputePipelineStateWithDescriptor(descriptor, &error);
        EXPECT_THAT(Features::compiler().requests(), IsEmpty());
    } else {
        const auto archive = test.device().newBinaryArchiveWithDescriptor({}, &error);
        ASSERT_TRUE(archive) << (error ? error->localizedDescription() : "");
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = test.function(Features::kKernel);
        ASSERT_TRUE(archive->addComputePipelineFunctionsWithDescriptor(&descriptor, NVXPipelineOption::None, &error));
        descriptor.binaryArchives = {archive};
        kernel = test.device().newComputePipelineStateWithDescriptor(
            &descriptor, NVXPipelineOption::FailOnBinaryArchiveMiss, nullptr, &error);
        // The same request for a kernel that the archive does not hold fails, so the one above came from the archive.
        NVXComputePipelineDescriptor missing;
        missing.computeFunction = test.function({.name = "absent", .buffers = {{.index = 0}}});
        ASSERT_TRUE(missing.computeFunction);
        missing.binaryArchives = {archive};
        Ref<NVXError> missError;
        EXPECT_FALSE(test.device().newComputePipelineStateWithDescriptor(
            &missing, NVXPipelineOption::FailOnBinaryArchiveMiss, nullptr, &missError));
        EXPECT_TRUE(missError);
    }
    ASSERT_TRUE(kernel) << (error ? error->localizedDescription() : "");
    const auto buffer = test.newBuffer();
    const Submission submission = test.dispatch(*kernel, *buffer, {5, 1, 1});
    ASSERT_EQ(submission.launches().size(), 1u);
    EXPECT_EQ(submission.launches()[0].grid, (Size3{160, 1, 1}));
}

// Dynamic libraries: a kernel that imports a function which a preloaded library exports.

void dynamicLibraries(Features& test) {
    const auto exporting = test.exportingHelper();
    ASSERT_TRUE(exporting);
    NVXFunctionDescription kernel = Features::kKernel;
    kernel.imports = {"helper"};
    Ref<NVXError> error;
    Ref<NVXComputePipelineState> pipeline;
    if (test.isFourth()) {
        const auto compiler = test.compiler4();
        const auto library = compiler->newDynamicLibrary(exporting.get(), &error);
        ASSERT_TRUE(library) << (error ? error->localizedDescription() : "");
        NVX4ComputePipelineDescriptor descriptor;
        descriptor.computeFunctionDescriptor =
            makeRef<NVX4LibraryFunctionDescriptor>(test.device().newLibraryWithDescription({{kernel}}), kernel.name);
        const NVX4PipelineStageDynamicLinkingDescriptor linking{.preloadedLibraries = {library}};
        pipeline = compiler->newComputePipelineStateWithDescriptor(&descriptor, &linking, {}, &error);
        ASSERT_TRUE(pipeline) << (error ? error->localizedDescription() : "");
    } else {
        const auto library = test.helperLibrary();
        ASSERT_TRUE(library);
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = test.function(kernel);
        descriptor.preloadedLibraries = {library};
        pipeline = test.computePipeline(std::move(descriptor));
        ASSERT_TRUE(pipeline);
    }
    // Without the library the kernel cannot be linked.
    NVXComputePipelineDescriptor unlinked;
    unlinked.computeFunction = test.function(kernel);
    EXPECT_FALSE(test.device().newComputePipelineStateWithDescriptor(&unlinked, &error));

    const auto buffer = test.newBuffer();
    const Submission submission = test.dispatch(*pipeline, *buffer, {1, 4, 1});
    const std::vector<Launch> launches = submission.launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].grid, (Size3{32, 4, 1}));
    const StateLoadProgram* loaded = submission.commands.at(0).stream.programAt(launches[0].stateLoadProgram);
    ASSERT_TRUE(loaded);
    Features::expectLinkedTable(submission, *loaded, *buffer);
}

// Linked render stages: vertex and fragment functions that import a function which a preloaded library exports.

void makeLinkedRenderPipeline(Features& test, Ref<NVXRenderPipelineState>& pipeline) {
    const auto exporting = test.exportingHelper();
    ASSERT_TRUE(exporting);
    NVXFunctionDescription vertex = Features::kVertex, fragment = Features::kFragment;
    vertex.imports = fragment.imports = {"helper"};
    Ref<NVXError> error;
    if (test.isFourth()) {
        const auto compiler = test.compiler4();
        const auto library = compiler->newDynamicLibrary(exporting.get(), &error);
        ASSERT_TRUE(library) << (error ? error->localizedDescription() : "");
        const auto functions = test.device().newLibraryWithDescription({{vertex, fragment}});
        NVX4RenderPipelineDescriptor descriptor;
        descriptor.vertexFunctionDescriptor = makeRef<NVX4LibraryFunctionDescriptor>(functions, vertex.name);
        descriptor.fragmentFunctionDescriptor = makeRef<NVX4LibraryFunctionDescriptor>(functions, fragment.name);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        NVX4RenderPipelineDynamicLinkingDescriptor linking;
        linking.vertexLinkingDescriptor.preloadedLibraries = {library};
        linking.fragmentLinkingDescriptor.preloadedLibraries = {library};
        const NVX4AnyRenderPipelineDescriptor any = descriptor;
        pipeline = compiler->newRenderPipelineStateWithDescriptor(&any, &linking, {}, &error);
        ASSERT_TRUE(pipeline) << (error ? error->localizedDescription() : "");
    } else {
        const auto library = test.helperLibrary();
        ASSERT_TRUE(library);
        NVXRenderPipelineDescriptor descriptor = test.renderDescriptor();
        descriptor.vertexFunction = test.function(vertex);
        descriptor.fragmentFunction = test.function(fragment);
        descriptor.vertexPreloadedLibraries = {library};
        descriptor.fragmentPreloadedLibraries = {library};
        pipeline = test.renderPipeline(descriptor);
        ASSERT_TRUE(pipeline);
    }
}

void linkedRender(Features& test) {
    Ref<NVXRenderPipelineState> pipeline;
    makeLinkedRenderPipeline(test, pipeline);
    ASSERT_TRUE(pipeline);
    const auto vertices = test.newBuffer();
    Submission submission;
    if (test.isFourth()) {
        const auto commandBuffer = test.commandBuffer4();
        const auto table = test.device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
        table->setAddress(vertices->gpuAddress(), 0);
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass(), {});
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
        encoder->endEncoding();
        submission = test.commit4(commandBuffer);
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->setVertexBuffer(vertices.get(), 0, 0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        submission = test.commit(commandBuffer);
    }
    const auto commands = Features::renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 1u);
    const StreamRecord* program = stream.vertexProgramAt(stream.draws[0]);
    ASSERT_TRUE(program);
    const StateLoadProgram* loaded = stream.programAt(program->target);
    ASSERT_TRUE(loaded);
    Features::expectLinkedTable(submission, *loaded, *vertices);
}

// A pipeline derived from a linked one shares its stages' programs, so only its tables make its bind dirty: the draw
// after it gathers the vertex stage's arguments again. Every command that draws with a linked pipeline lists the
// table that its draws load as the driver's own, the command that a split begins included.
void linkedRenderTables(Features& test) {
    Ref<NVXRenderPipelineState> first;
    makeLinkedRenderPipeline(test, first);
    ASSERT_TRUE(first);
    const auto visible =
        test.device().newLibraryWithDescription({{{.name = "added", .type = NVXFunctionType::Visible}}});
    const Ref<NVXFunction> added = visible->newFunctionWithDescriptor(
        {.name = "added", .options = NVXFunctionDescriptor::kCompileToBinary}, nullptr);
    ASSERT_TRUE(added);
    Ref<NVXError> error;
    const Ref<NVXRenderPipelineState> second = first->newRenderPipelineStateWithAdditionalBinaryFunctions(
        {.vertexAdditionalBinaryFunctions = {added}}, &error);
    ASSERT_TRUE(second) << (error ? error->localizedDescription() : "");
    const auto vertices = test.newBuffer();
    const auto draw = [&](auto& encoder) {
        encoder.setRenderPipelineState(first.get());
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder.setRenderPipelineState(second.get());
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder.insertSplit();
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder.endEncoding();
    };
    Submission submission;
    if (test.isFourth()) {
        const auto commandBuffer = test.commandBuffer4();
        const auto table = test.device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
        table->setAddress(vertices->gpuAddress(), 0);
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass(), {});
        ASSERT_TRUE(encoder);
        encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex);
        draw(*encoder);
        submission = test.commit4(commandBuffer);
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
        ASSERT_TRUE(encoder);
        encoder->setVertexBuffer(vertices.get(), 0, 0);
        draw(*encoder);
        submission = test.commit(commandBuffer);
    }
    const auto commands = Features::renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    std::vector<uint64_t> programs;
    for (const Command* command : commands) {
        for (const Draw& drawn : command->stream.draws) {
            const StreamRecord* program = command->stream.vertexProgramAt(drawn);
            ASSERT_TRUE(program);
            programs.push_back(program->target);
            const StateLoadProgram* loaded = command->stream.programAt(program->target);
            ASSERT_TRUE(loaded);
            const std::optional<uint64_t> table = loaded->pairAt(kLinkedPair);
            ASSERT_TRUE(table);
            EXPECT_NE(*table, 0u);
            EXPECT_EQ(command->usageOf(*table), std::optional<uint32_t>(kDriverInternal));
        }
    }
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_NE(programs[1], programs[0]) << "binding the derived pipeline left its tables ungathered";
}

// Linked object and mesh stages: both import a function which a preloaded library exports. They run as compute work
// inside the render command, so their code reaches its offset table through a compute launch's registers.

void linkedMesh(Features& test) {
    const auto library = test.helperLibrary();
    ASSERT_TRUE(library);
    Ref<NVXError> error;
    const NVXFunctionDescription object{.name = "o",
                                        .type = NVXFunctionType::Object,
                                        .buffers = {{.index = 0}},
                                        .object = {.payloadLength = 48, .maxMeshGrid = {8, 1, 1}},
                                        .imports = {"helper"}};
    const NVXFunctionDescription mesh{.name = "m",
                                      .type = NVXFunctionType::Mesh,
                                      .buffers = {{.index = 0}},
                                      .outputs = {{{"color"}}},
                                      .mesh = {.maxPrimitives = 5},
                                      .imports = {"helper"}};
    Ref<NVXRenderPipelineState> pipeline;
    if (test.isFourth()) {
        const auto compiler = test.compiler4();
        const auto functions = test.device().newLibraryWithDescription({{object, mesh, Features::kFragment}});
        NVX4MeshRenderPipelineDescriptor descriptor;
        descriptor.objectFunctionDescriptor = makeRef<NVX4LibraryFunctionDescriptor>(functions, object.name);
        descriptor.meshFunctionDescriptor = makeRef<NVX4LibraryFunctionDescriptor>(functions, mesh.name);
        descriptor.fragmentFunctionDescriptor =
            makeRef<NVX4LibraryFunctionDescriptor>(functions, Features::kFragment.name);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        NVX4RenderPipelineDynamicLinkingDescriptor linking;
        linking.objectLinkingDescriptor.preloadedLibraries = {library};
        linking.meshLinkingDescriptor.preloadedLibraries = {library};
        const NVX4AnyRenderPipelineDescriptor any = descriptor;
        pipeline = compiler->newRenderPipelineStateWithDescriptor(&any, &linking, {}, &error);
    } else {
        NVXMeshRenderPipelineDescriptor descriptor;
        descriptor.objectFunction = test.function(object);
        descriptor.meshFunction = test.function(mesh);
        descriptor.fragmentFunction = test.function(Features::kFragment);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.objectPreloadedLibraries = {library};
        descriptor.meshPreloadedLibraries = {library};
        pipeline = test.device().newRenderPipelineStateWithMeshDescriptor(&descriptor, &error);
    }
    ASSERT_TRUE(pipeline) << (error ? error->localizedDescription() : "");

    const auto objectData = test.newBuffer(), meshData = test.newBuffer();
    Submission submission;
    if (test.isFourth()) {
        const auto objectTable = test.device().newArgumentTableWithDescriptor({.maxBufferBindCount = 2}, nullptr);
        const auto meshTable = test.device().newArgumentTableWithDescriptor({.maxBufferBindCount = 2}, nullptr);
        objectTable->setAddress(objectData->gpuAddress(), 0);
        meshTable->setAddress(meshData->gpuAddress(), 0);
        const auto commandBuffer = test.commandBuffer4();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass(), {});
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->setArgumentTable(objectTable.get(), NVXRenderStages::Object);
        encoder->setArgumentTable(meshTable.get(), NVXRenderStages::Mesh);
        encoder->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        submission = test.commit4(commandBuffer);
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->setObjectBuffer(objectData.get(), 0, 0);
        encoder->setMeshBuffer(meshData.get(), 0, 0);
        encoder->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        submission = test.commit(commandBuffer);
    }

    const auto commands = Features::commandsOf(submission, {CommandKind::RenderWithEmulation});
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(commands[0]->emulation.size(), 3u);
    // The launches of a stage's function, one a draw, load the stage's buffer in the first pair and its offset table
    // in the pair of the linked code's slot; empty, the code would read its table at address 0. The decoder has
    // checked that what a pair names is listed. The emulation's own kernels run on the same streams and link nothing.
    std::set<uint64_t> tables;
    const auto checkStage = [&](const Command& compute, const NVXBuffer& data) {
        size_t launches = 0;
        for (const Launch& launch : compute.stream.launches) {
            const StateLoadProgram* loaded = compute.stream.programAt(launch.stateLoadProgram);
            ASSERT_TRUE(loaded);
            if (loaded->pairAt(0) != std::optional<uint64_t>(data.gpuAddress())) continue;
            ++launches;
            const std::optional<uint64_t> table = loaded->pairAt(kLinkedComputePair);
            ASSERT_TRUE(table);
            EXPECT_NE(*table, 0u);
            EXPECT_TRUE(Features::isListed(submission, *table));
            tables.insert(*table);
        }
        EXPECT_EQ(launches, 2u);
    };
    checkStage(commands[0]->emulation[1], *objectData);
    checkStage(commands[0]->emulation[2], *meshData);
    // The two stages were linked apart, so each has a table of its own.
    EXPECT_EQ(tables.size(), 2u);
}

// A linked post-tessellation vertex function: the patch draws reach its offset table as ordinary draws do.

void linkedTessellation(Features& test) {
    const auto library = test.helperLibrary();
    ASSERT_TRUE(library);
    NVXFunctionDescription postTessellation = Features::kVertex;
    postTessellation.name = "pt";
    postTessellation.tessellation = NVXShaderTessellation{};
    postTessellation.imports = {"helper"};
    NVXRenderPipelineDescriptor descriptor = test.renderDescriptor();
    descriptor.vertexFunction = test.function(postTessellation);
    descriptor.vertexPreloadedLibraries = {library};
    const auto pipeline = test.renderPipeline(descriptor);
    ASSERT_TRUE(pipeline);
    const auto controlPoints = test.newBuffer(), factors = test.newBuffer();
    const auto commandBuffer = test.commandBuffer();
    const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
    ASSERT_TRUE(encoder);
    encoder->setRenderPipelineState(pipeline.get());
    encoder->setVertexBuffer(controlPoints.get(), 0, 0);
    encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
    encoder->drawPatches(3, 0, 4, nullptr, 0, 1, 0);
    encoder->endEncoding();
    const Submission submission = test.commit(commandBuffer);

    const auto commands = Features::renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 1u);
    const StreamRecord* program = stream.vertexProgramAt(stream.draws[0]);
    ASSERT_TRUE(program);
    const StateLoadProgram* loaded = stream.programAt(program->target);
    ASSERT_TRUE(loaded);
    Features::expectLinkedTable(submission, *loaded, *controlPoints);
}

// A linked tile function: its dispatches reach the tile stage's offset table through the tile program's registers.

void linkedTile(Features& test) {
    const auto library = test.helperLibrary();
    ASSERT_TRUE(library);
    Ref<NVXError> error;
    NVXTileRenderPipelineDescriptor descriptor;
    descriptor.tileFunction = test.function({.name = "t", .buffers = {{.index = 0}}, .imports = {"helper"}});
    descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.preloadedLibraries = {library};
    const auto pipeline = test.device().newRenderPipelineStateWithTileDescriptor(&descriptor, &error);
    ASSERT_TRUE(pipeline) << (error ? error->localizedDescription() : "");

    const auto data = test.newBuffer();
    Submission submission;
    if (test.isFourth()) {
        const auto table = test.device().newArgumentTableWithDescriptor({.maxBufferBindCount = 2}, nullptr);
        table->setAddress(data->gpuAddress(), 0);
        const auto commandBuffer = test.commandBuffer4();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass(), {});
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->setArgumentTable(table.get(), NVXRenderStages::Tile);
        encoder->dispatchThreadsPerTile({32, 32, 1});
        encoder->endEncoding();
        submission = test.commit4(commandBuffer);
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->setTileBuffer(data.get(), 0, 0);
        encoder->dispatchThreadsPerTile({32, 32, 1});
        encoder->endEncoding();
        submission = test.commit(commandBuffer);
    }
    const auto commands = Features::renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    const auto dispatch = std::ranges::find(stream.draws, kTileDispatchPrimitive, &Draw::primitiveCode);
    ASSERT_NE(dispatch, stream.draws.end());
    const StateLoadProgram* loaded = stream.fragmentProgramAt(*dispatch);
    ASSERT_TRUE(loaded);
    Features::expectLinkedTable(submission, *loaded, *data);
}

// A linked kernel in indirect commands: its launches there read the offset table that its direct launches load, so
// a command buffer that only runs the indirect commands must list that table too.

void linkedIndirectDispatches(Features& test) {
    const auto library = test.helperLibrary();
    ASSERT_TRUE(library);
    NVXFunctionDescription kernel = Features::kKernel;
    kernel.imports = {"helper"};
    NVXComputePipelineDescriptor descriptor;
    descriptor.computeFunction = test.function(kernel);
    descriptor.supportIndirectCommandBuffers = true;
    descriptor.preloadedLibraries = {library};
    const auto pipeline = test.computePipeline(std::move(descriptor));
    ASSERT_TRUE(pipeline);
    const auto buffer = test.newBuffer();

    const Submission direct = test.dispatch(*pipeline, *buffer, {1, 1, 1});
    ASSERT_EQ(direct.launches().size(), 1u);
    const std::vector<Launch> launches = direct.launches();
    const StateLoadProgram* loaded = direct.commands.at(0).stream.programAt(launches[0].stateLoadProgram);
    ASSERT_TRUE(loaded);
    const std::optional<uint64_t> table = loaded->pairAt(kLinkedPair);
    ASSERT_TRUE(table);
    ASSERT_NE(*table, 0u);

    const auto commands = test.device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 2, {});
    ASSERT_TRUE(commands);
    const auto command = commands->indirectComputeCommandAtIndex(0);
    command->setComputePipelineState(pipeline.get());
    command->setKernelBuffer(buffer.get(), 0, 0);
    command->concurrentDispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    const auto commandBuffer = test.commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->useResource(commands.get(), NVXResourceUsage::Read);
    encoder->useResource(buffer.get(), NVXResourceUsage::Read);
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
    encoder->endEncoding();
    const Submission indirect = test.commit(commandBuffer);
    ASSERT_EQ(indirect.commands.size(), 1u);
    ASSERT_FALSE(indirect.commands[0].stream.indirectLaunches.empty());
    EXPECT_EQ(indirect.commands[0].stream.indirectLaunches[0].grid, (Size3{64, 1, 1}));
    EXPECT_TRUE(Features::isListed(indirect, *table));
}

// Linked vertex and fragment functions in indirect draws that set their own pipeline: the draws read the vertex
// stage's offset table that a direct draw loads, so a pass that only runs the indirect draws must list it too.

void linkedIndirectDraws(Features& test) {
    const auto library = test.helperLibrary();
    ASSERT_TRUE(library);
    NVXFunctionDescription vertex = Features::kVertex, fragment = Features::kFragment;
    vertex.imports = fragment.imports = {"helper"};
    NVXRenderPipelineDescriptor descriptor = test.renderDescriptor();
    descriptor.vertexFunction = test.function(vertex);
    descriptor.fragmentFunction = test.function(fragment);
    descriptor.vertexPreloadedLibraries = {library};
    descriptor.fragmentPreloadedLibraries = {library};
    descriptor.supportIndirectCommandBuffers = true;
    const auto pipeline = test.renderPipeline(descriptor);
    ASSERT_TRUE(pipeline);
    const auto vertices = test.newBuffer();

    const auto direct = test.commandBuffer();
    const auto encoder = direct->renderCommandEncoderWithDescriptor(test.pass());
    ASSERT_TRUE(encoder);
    encoder->setRenderPipelineState(pipeline.get());
    encoder->setVertexBuffer(vertices.get(), 0, 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission drawn = test.commit(direct);
    const auto drawnCommands = Features::renderCommands(drawn);
    ASSERT_EQ(drawnCommands.size(), 1u);
    const Stream& stream = drawnCommands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 1u);
    const StreamRecord* program = stream.vertexProgramAt(stream.draws[0]);
    ASSERT_TRUE(program);
    const StateLoadProgram* loaded = stream.programAt(program->target);
    ASSERT_TRUE(loaded);
    const std::optional<uint64_t> table = loaded->pairAt(kLinkedPair);
    ASSERT_TRUE(table);
    ASSERT_NE(*table, 0u);

    const auto commands = test.device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 2, {});
    ASSERT_TRUE(commands);
    const auto command = commands->indirectRenderCommandAtIndex(0);
    command->setRenderPipelineState(pipeline.get());
    command->setVertexBuffer(vertices.get(), 0, 0);
    command->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    const auto commandBuffer = test.commandBuffer();
    const auto indirectEncoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
    ASSERT_TRUE(indirectEncoder);
    indirectEncoder->useResource(commands.get(), NVXResourceUsage::Read);
    indirectEncoder->useResource(vertices.get(), NVXResourceUsage::Read);
    indirectEncoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
    indirectEncoder->endEncoding();
    const Submission indirect = test.commit(commandBuffer);
    EXPECT_EQ(Features::renderCommands(indirect).size(), 1u);
    EXPECT_TRUE(Features::isListed(indirect, *table));
}

// Indirect render commands: a range of draws that inherit the pipeline, called from the pass after the driver's
// patch draw has prepared them.

void indirectDraws(Features& test) {
    NVXRenderPipelineDescriptor descriptor = test.renderDescriptor();
    descriptor.supportIndirectCommandBuffers = true;
    const auto pipeline = test.renderPipeline(descriptor);
    const auto commands = test.device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritPipelineState = true, .maxVertexBufferBindCount = 2}, 8,
        {});
    ASSERT_TRUE(commands);
    for (uint64_t index = 2; index < 5; ++index)
        commands->indirectRenderCommandAtIndex(index)->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * index, 1, 0);
    Submission submission;
    if (test.isFourth()) {
        const auto commandBuffer = test.commandBuffer4();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass(), {});
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{2, 3});
        encoder->endEncoding();
        submission = test.commit4(commandBuffer, {commands.get()});
    } else {
        const auto commandBuffer = test.commandBuffer();
        const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(test.pass());
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->useResource(commands.get(), NVXResourceUsage::Read);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{2, 3});
        encoder->endEncoding();
        submission = test.commit(commandBuffer);
        EXPECT_TRUE(Features::isListed(submission, commands->uniqueIdentifier()));
    }
    const auto render = Features::renderCommands(submission);
    ASSERT_EQ(render.size(), 1u);
    const Stream& stream = render[0]->stream;
    // The application's draw, then the driver's patch draw of a point for each of the three commands.
    ASSERT_GE(stream.draws.size(), 2u);
    EXPECT_EQ(stream.draws[0].primitiveCode, 6u);
    EXPECT_EQ(stream.draws[0].count, 3u);
    size_t patchDraws = 0;
    for (const Draw& draw : stream.draws) {
        if (draw.primitiveCode == 0) {
            ++patchDraws;
            EXPECT_EQ(draw.count, 3u);
        }
    }
    EXPECT_EQ(patchDraws, 1u);
    std::vector<uint64_t> calls;
    for (const StreamRecord& record : stream.recordsOf(RecordKind::IndirectCall)) calls.push_back(record.target);
    ASSERT_EQ(calls.size(), 1u);
    const uint64_t start = commands->uniqueIdentifier();
    EXPECT_GT(calls[0], start);
    EXPECT_LT(calls[0], start + commands->allocatedSize());
}

// Pipelines of every kind in which the function named `importer` imports `symbol` and no descriptor names a library:
// k compute, v and f render, pt post-tessellation vertex (classic only), o and m mesh, t tile. Whether it was made.
bool createImporting(Features& test, std::string_view importer, const std::string& symbol, Ref<NVXError>* error) {
    const auto described = [&](NVXFunctionDescription description) {
        if (description.name == importer) description.imports = {symbol};
        return description;
    };
    NVXFunctionDescription postTessellation = Features::kVertex;
    postTessellation.name = "pt";
    postTessellation.tessellation = NVXShaderTessellation{};
    const NVXFunctionDescription kernel = described(Features::kKernel), fragment = described(Features::kFragment),
                                 vertex = described(importer == "pt" ? postTessellation : Features::kVertex),
                                 object = described({.name = "o",
                                                     .type = NVXFunctionType::Object,
                                                     .object = {.payloadLength = 16, .maxMeshGrid = {8, 1, 1}}}),
                                 mesh = described({.name = "m",
                                                   .type = NVXFunctionType::Mesh,
                                                   .outputs = {{{"color"}}},
                                                   .mesh = {.maxPrimitives = 5}}),
                                 tile = described({.name = "t", .buffers = {{.index = 0}}});
    constexpr auto kFormat = NVXPixelFormat::RGBA8Unorm;
    NVXDevice& device = test.device();

    if (test.isFourth()) {
        const auto compiler = test.compiler4();
        const auto function = [&](const NVXFunctionDescription& description) {
            return makeRef<NVX4LibraryFunctionDescriptor>(device.newLibraryWithDescription({{description}}),
                                                          description.name);
        };
        if (importer == "k") {
            NVX4ComputePipelineDescriptor descriptor;
            descriptor.computeFunctionDescriptor = function(kernel);
            return compiler->newComputePipelineStateWithDescriptor(&descriptor, {}, error) != nullptr;
        }
        NVX4AnyRenderPipelineDescriptor any;
        if (importer == "v" || importer == "f") {
            NVX4RenderPipelineDescriptor descriptor;
            descriptor.vertexFunctionDescriptor = function(vertex);
            descriptor.fragmentFunctionDescriptor = function(fragment);
            descriptor.colorAttachments[0].pixelFormat = kFormat;
            any = descriptor;
        } else if (importer == "o" || importer == "m") {
            NVX4MeshRenderPipelineDescriptor descriptor;
            descriptor.objectFunctionDescriptor = function(object);
            descriptor.meshFunctionDescriptor = function(mesh);
            descriptor.fragmentFunctionDescriptor = function(fragment);
            descriptor.colorAttachments[0].pixelFormat = kFormat;
            any = descriptor;
        } else {
            NVX4TileRenderPipelineDescriptor descriptor;
            descriptor.tileFunctionDescriptor = function(tile);
            descriptor.colorAttachments[0].pixelFormat = kFormat;
            any = descriptor;
        }
        return compiler->newRenderPipelineStateWithDescriptor(&any, {}, error) != nullptr;
    }

    if (importer == "k") {
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = test.function(kernel);
        return device.newComputePipelineStateWithDescriptor(&descriptor, error) != nullptr;
    }
    if (importer == "o" || importer == "m") {
        NVXMeshRenderPipelineDescriptor descriptor;
        descriptor.objectFunction = test.function(object);
        descriptor.meshFunction = test.function(mesh);
        descriptor.fragmentFunction = test.function(fragment);
        descriptor.colorAttachments[0].pixelFormat = kFormat;
        return device.newRenderPipelineStateWithMeshDescriptor(&descriptor, error) != nullptr;
    }
    if (importer == "t") {
        NVXTileRenderPipelineDescriptor descriptor;
        descriptor.tileFunction = test.function(tile);
        descriptor.colorAttachments[0].pixelFormat = kFormat;
        return device.newRenderPipelineStateWithTileDescriptor(&descriptor, error) != nullptr;
    }
    NVXRenderPipelineDescriptor descriptor;
    descriptor.vertexFunction = test.function(vertex);
    descriptor.fragmentFunction = test.function(fragment);
    descriptor.colorAttachments[0].pixelFormat = kFormat;
    return device.newRenderPipelineStateWithDescriptor(&descriptor, error) != nullptr;
}

// An import that no library of the device exports fails the link of every kind of pipeline alike, with the loader's
// report. One that a library of the device exports is found for every kind alike, whether a descriptor names the
// library or not.

void unresolvedImports(Features& test) {
    std::vector<std::string_view> importers{"k", "v", "f", "o", "m", "t"};
    if (!test.isFourth()) importers.push_back("pt");
    for (std::string_view importer : importers) {
        Ref<NVXError> error;
        EXPECT_FALSE(createImporting(test, importer, "nowhere", &error)) << importer;
        EXPECT_TRUE(error) << importer;
        if (!error) continue;
        EXPECT_EQ(error->code(), 2) << importer;
        EXPECT_EQ(error->localizedDescription(),
                  "Undefined symbols:\n  nowhere, referenced from: " + std::string(importer) + "\n");
    }
    const auto library = test.helperLibrary();
    ASSERT_TRUE(library);
    for (std::string_view importer : importers) {
        Ref<NVXError> error;
        EXPECT_TRUE(createImporting(test, importer, "helper", &error))
            << importer << ": " << (error ? error->localizedDescription() : "");
    }
}

struct Scenario {
    const char* name;
    void (*classic)(Features&);
    void (*fourth)(Features&);
};

const Scenario kScenarios[] = {
    {"Compute", compute, compute},
    {"Render", render, render},
    {"Tile", tile, tile},
    {"Mesh", mesh, mesh},
    {"Tessellation", tessellation, nullptr},
    {"LegacyBlits", legacyBlits, nullptr},
    {"ComputeShaderBlits", computeShaderBlits, blits4},
    {"IndirectDispatches", indirectCommands, indirectCommands},
    {"IndirectDraws", indirectDraws, indirectDraws},
    {"ArgumentBuffers", argumentBuffers, argumentBuffers},
    {"Heaps", heaps, heaps},
    {"SparseMappings", sparseMappings, sparseMappings},
    {"Archives", archives, archives},
    {"DynamicLibraries", dynamicLibraries, dynamicLibraries},
    {"LinkedRender", linkedRender, linkedRender},
    {"LinkedRenderTables", linkedRenderTables, linkedRenderTables},
    {"LinkedMesh", linkedMesh, linkedMesh},
    {"LinkedTessellation", linkedTessellation, nullptr},
    {"LinkedTile", linkedTile, linkedTile},
    {"LinkedIndirectDispatches", linkedIndirectDispatches, nullptr},
    {"LinkedIndirectDraws", linkedIndirectDraws, nullptr},
    {"UnresolvedImports", unresolvedImports, unresolvedImports},
};

TEST_P(Features, ReachTheKernelAsAsked) {
    ASSERT_TRUE(createDevice(GetParam().member));
    const Scenario& scenario = kScenarios[GetParam().scenario];
    (isFourth() ? scenario.fourth : scenario.classic)(*this);
}

std::vector<Case> cases() {
    std::vector<Case> cases;
    for (NVXFamilyMember member : {NVXFamilyMember::W9A, NVXFamilyMember::W9B, NVXFamilyMember::W9E}) {
        for (size_t scenario = 0; scenario < std::size(kScenarios); ++scenario) {
            if (kScenarios[scenario].classic) cases.push_back({member, Generation::Classic, scenario});
            if (kScenarios[scenario].fourth) cases.push_back({member, Generation::Fourth, scenario});
        }
    }
    return cases;
}

std::string nameOf(const Case& param) {
    const char* member = param.member == NVXFamilyMember::W9A   ? "W9A"
                         : param.member == NVXFamilyMember::W9B ? "W9B"
                                                                : "W9E";
    return std::string(member) + (param.generation == Generation::Classic ? "Classic" : "Fourth") +
           kScenarios[param.scenario].name;
}

void PrintTo(const Case& param, std::ostream* out) { *out << nameOf(param); }

INSTANTIATE_TEST_SUITE_P(System, Features, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return nameOf(info.param); });

}  // namespace

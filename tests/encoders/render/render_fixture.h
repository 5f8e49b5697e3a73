// A device, a colour target and a pipeline, for render passes read back from what the kernel received.
#pragma once

#include <gmock/gmock.h>
#include <nuvra/heap.h>
#include <nuvra/indirect_command_buffer.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/events.h"
#include "command/zvka_command_buffer.h"
#include "encoders/render/zvka_render_encoder.h"
#include "encoders/render/zvka_render_encoder4.h"
#include "hardware/zvka_depth_stencil_registers.h"
#include "hardware/zvka_fragment_command.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "hardware/zvka_render_command.h"
#include "kervo/synchronization.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "testing/device_fixture.h"
#include "tests/encoders/common/pressure_sweep.h"

namespace RenderTesting {

using namespace ZVK;
using namespace Testing;

// Record offsets from the start of a render command's body.
constexpr size_t kFragmentPart = 688;
constexpr size_t kReloadsTiles = kFragmentPart + 0x375;
constexpr size_t kIsWholePass = 0x888;
constexpr size_t kScissorArrayOf = kFragmentPart + 0xE0;
constexpr size_t kDepthBiasArrayOf = kFragmentPart + 0xE8;
constexpr uint32_t kEndOfStream = 0xC0000000;

// Only a pass's first command starts its tiles with another program than the one that reloads them.
inline bool startsWithTheLoadActions(const Command& command) {
    using Words = std::array<uint64_t, 2>;
    return command.body.at<Words>(offsetof(ZVKRenderCommandRec, fragment.common.programs.backgroundObject)) !=
           command.body.at<Words>(offsetof(ZVKRenderCommandRec, fragment.splitPrograms.backgroundObject));
}

// A pass that bound over bytes whose pool was refused ran without a report, its last command among `commands` runs, and
// the slot that its last draw read, at `address`, holds what was bound last: the `bound` address, or, with none, the
// `bytes` as the submission holds them.
inline void expectTheSlotHoldsWhatWasBoundLast(const Submission& submission,
                                               const std::vector<const Command*>& commands, uint64_t address,
                                               std::optional<uint64_t> bound, std::span<const uint8_t> bytes) {
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_FALSE(commands.empty());
    EXPECT_FALSE(commands.back()->isSkipped);
    if (bound) {
        EXPECT_EQ(address, *bound);
        return;
    }
    ASSERT_NE(address, 0u) << "the bytes were dropped";
    EXPECT_EQ(submission.read(address, bytes.size()).bytes, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// An offset that two draws read from, and the index limit that each of them takes from it.
using OffsetAndLimit = std::pair<uint64_t, uint32_t>;

// Each draw's depth-bias record, as the command's array holds it: the bias of each draw in stream order. Empty when a
// draw has no index block.
inline std::vector<float> drawnDepthBiases(const Submission& submission, const Command& command) {
    std::vector<float> biases;
    for (const Draw& draw : command.stream.draws) {
        const StreamRecord* indices = command.stream.stateBlockAt(draw, ISPIndexToken{}.header);
        if (!indices) return {};
        const uint32_t index = indices->block.at(1) >> 16;
        biases.push_back(submission.read(command.body.at<uint64_t>(kDepthBiasArrayOf) + 12 * index, 12).at<float>(0));
    }
    return biases;
}

class RenderPassFixture : public DeviceFixture {
protected:
    // A single-sample two-dimensional texture of the pass's size, 256 x 128.
    static NVXTextureDescriptor passTarget(NVXPixelFormat format, NVXTextureUsage usage = NVXTextureUsage::RenderTarget,
                                           NVXResourceOptions options = NVXResourceOptions::StorageModePrivate) {
        return {.textureType = NVXTextureType::Type2D,
                .pixelFormat = format,
                .width = 256,
                .height = 128,
                .resourceOptions = options,
                .usage = usage};
    }

    RenderPassFixture() {
        Platform::startRecordingEvents();
        pass.colorAttachments[0].texture = device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA8Unorm));
        pass.colorAttachments[0].loadAction = NVXLoadAction::Load;
        pass.colorAttachments[0].storeAction = NVXStoreAction::Store;

        pipeline = newPipeline();
        EXPECT_TRUE(pipeline);
    }

    // A pipeline of the fixture's two functions, as a test has left them, drawing into an RGBA8 target; `adjust` may
    // change the descriptor first.
    template <class Adjust>
    Ref<NVXRenderPipelineState> newPipeline(Adjust adjust) {
        NVXRenderPipelineDescriptor descriptor;
        descriptor.vertexFunction = newFunction(vertexFunction);
        descriptor.fragmentFunction = newFunction(fragmentFunction);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        adjust(descriptor);
        Ref<NVXError> error;
        return device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    }
    Ref<NVXRenderPipelineState> newPipeline() {
        return newPipeline([](NVXRenderPipelineDescriptor&) {});
    }
    // A pipeline whose vertex function reads the buffers of slots 0 to 29, and a buffer for each of those slots and
    // for each spare: bound, the slots fill a fresh command of the default list as it opens.
    struct WidePipeline {
        static constexpr uint32_t kSlots = 30;
        Ref<NVXRenderPipelineState> state;
        std::vector<Ref<NVXBuffer>> buffers;  // the slots' buffers, then the spares
        const Ref<NVXBuffer>& spare(uint32_t which = 0) const { return buffers.at(kSlots + which); }
        void bindBuffers(NVXRenderCommandEncoder& encoder) const {
            for (uint32_t i = 0; i < kSlots; ++i) encoder.setVertexBuffer(buffers[i].get(), 0, i);
        }
    };
    // The fixture's vertex function, as a test has left it, named `name` and reading every slot of a wide pipeline.
    NVXFunctionDescription wideVertexFunction(std::string name = "wide") const {
        NVXFunctionDescription wide = vertexFunction;
        wide.name = std::move(name);
        for (uint32_t i = 0; i < WidePipeline::kSlots; ++i) wide.buffers.push_back({.index = i});
        return wide;
    }
    // A pipeline whose post-tessellation vertex function reads every slot of a wide pipeline.
    Ref<NVXRenderPipelineState> widePostTessellationPipeline() {
        const NVXFunctionDescription before = vertexFunction;
        vertexFunction = wideVertexFunction("widePostTessellation");
        vertexFunction.tessellation = NVXShaderTessellation{.patchType = NVXShaderPatchType::Triangle};
        Ref<NVXRenderPipelineState> made = newPipeline();
        vertexFunction = before;
        return made;
    }
    // A wide pipeline beside the fixture's fragment function, with `spares` buffers more than its slots; `adjust` may
    // change the descriptor first. The fixture's vertex function stays as it was.
    template <class Adjust>
    WidePipeline widePipeline(uint32_t spares, Adjust adjust) {
        WidePipeline wide;
        const NVXFunctionDescription before = vertexFunction;
        vertexFunction = wideVertexFunction();
        wide.state = newPipeline(adjust);
        vertexFunction = before;
        for (uint32_t i = 0; i < WidePipeline::kSlots + spares; ++i)
            wide.buffers.push_back(device().newBufferWithLength(1 << 16, {}));
        return wide;
    }
    WidePipeline widePipeline(uint32_t spares = 0) {
        return widePipeline(spares, [](NVXRenderPipelineDescriptor&) {});
    }
    // The driver slots where programs read the device's image-state table, one for each of its three buffers.
    static std::vector<NVXShaderBinding> imageTableBindings() { return {{.index = 47}, {.index = 48}, {.index = 51}}; }
    // A pipeline whose two functions read the application's buffers `alsoRead` and the image-state table, and nothing
    // else; the fixture's functions stay as they were.
    Ref<NVXRenderPipelineState> tableReadingPipeline(std::vector<NVXShaderBinding> alsoRead = {}) {
        const NVXFunctionDescription vertexBefore = vertexFunction, fragmentBefore = fragmentFunction;
        const std::vector<NVXShaderBinding> table = imageTableBindings();
        alsoRead.insert(alsoRead.end(), table.begin(), table.end());
        vertexFunction.buffers = fragmentFunction.buffers = alsoRead;
        Ref<NVXRenderPipelineState> state = newPipeline();
        vertexFunction = vertexBefore;
        fragmentFunction = fragmentBefore;
        return state;
    }
    // A tile pipeline whose kernel reads the image-state table.
    Ref<NVXRenderPipelineState> tableReadingTilePipeline() {
        return tilePipeline({.name = "t", .buffers = imageTableBindings()});
    }
    // A buffer of eight counter samples of the device's first counter set.
    Ref<NVXCounterSampleBuffer> newSampleBuffer() {
        Ref<NVXError> error;
        return device().newCounterSampleBufferWithDescriptor(
            {.counterSet = device().counterSets().at(0), .sampleCount = 8}, &error);
    }
    // Gives the pass descriptor a new sample buffer, which its vertex work samples into indices 0 and 1 and its
    // fragment work into 2 and 3.
    Ref<NVXCounterSampleBuffer> sampleThePassFromItsDescriptor() {
        Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
        pass.sampleBufferAttachments[0] = {.sampleBuffer = samples,
                                           .startOfVertexSampleIndex = 0,
                                           .endOfVertexSampleIndex = 1,
                                           .startOfFragmentSampleIndex = 2,
                                           .endOfFragmentSampleIndex = 3};
        return samples;
    }
    // A pass of three parts whose first command is skipped, the second part split or not, and sampled from its
    // descriptor with or without end samples: the starts and ends, vertex then fragment, of each command after the
    // skipped one.
    struct SkippedFirstPartRow {
        bool splits, sampledAtEnd;
        std::vector<uint32_t> starts, ends;
    };
    static std::vector<SkippedFirstPartRow> skippedFirstPartRows() {
        constexpr uint32_t kNone = 0xFFFFFFFF;
        return {{false, true, {0, 2}, {1, 3}},
                {true, true, {0, 2, kNone, kNone}, {1, 3, 1, 3}},
                {true, false, {kNone, kNone, kNone, kNone}, {kNone, kNone, kNone, kNone}}};
    }
    void sampleThePassAtItsEnd(bool sampled) {
        pass.sampleBufferAttachments[0].endOfVertexSampleIndex = sampled ? 1 : kNVXCounterDontSample;
        pass.sampleBufferAttachments[0].endOfFragmentSampleIndex = sampled ? 3 : kNVXCounterDontSample;
    }
    // The starts lie in the first command that runs; without end samples none takes them, and they are reported lost,
    // unless the command buffer renders nothing by request, which means to take none.
    static void expectSamplesOfRow(const std::vector<const Command*>& commands, const std::string& reported,
                                   const SkippedFirstPartRow& row, bool rendersNothing = false) {
        constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
        ASSERT_EQ(commands.size(), 1 + row.starts.size() / 2);
        EXPECT_TRUE(commands[0]->isSkipped);
        std::vector<uint32_t> starts, ends;
        for (const Command* command : std::span(commands).subspan(1)) {
            EXPECT_FALSE(command->isSkipped);
            for (const size_t sample : {kVertexSample, kFragmentSample}) {
                starts.push_back(command->body.at<uint32_t>(sample + 4));
                ends.push_back(command->body.at<uint32_t>(sample + 8));
            }
        }
        EXPECT_EQ(starts, row.starts);
        EXPECT_EQ(ends, row.ends);
        EXPECT_EQ(
            reported.find("the counter samples of a render encoder found no command to take them; they are lost") !=
                std::string::npos,
            !row.sampledAtEnd && !rendersNothing);
    }
    // Of the render commands of `submissions`, two run: the first carries the pass descriptor's starts, the second
    // none.
    static void expectTheStartsInTheFirstOfTwoCommandsThatRan(std::span<const Submission> submissions) {
        constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
        std::vector<const Command*> ran;
        for (const Submission& submission : submissions)
            for (const Command& command : submission.commands)
                if (isRenderCommand(command) && !command.isSkipped) ran.push_back(&command);
        ASSERT_EQ(ran.size(), 2u);
        EXPECT_EQ(ran[0]->body.at<uint32_t>(kVertexSample + 4), 0u);
        EXPECT_EQ(ran[0]->body.at<uint32_t>(kFragmentSample + 4), 2u);
        EXPECT_EQ(ran[1]->body.at<uint32_t>(kVertexSample + 4), 0xFFFFFFFFu);
        EXPECT_EQ(ran[1]->body.at<uint32_t>(kFragmentSample + 4), 0xFFFFFFFFu);
    }
    // For counter samples placed with vertex end 6 and fragment end 3: the encoder's end says they are lost exactly
    // when no command that runs took one of the two pairs (where a command is skipped, it may have lost them with its
    // work, and says so itself). A resolve or copy back after the pass takes the fragment pair alone. Gives whether
    // they were lost with every command running.
    static bool expectSamplesLostOnlyWhereNoCommandTookThem(const Submission& submission, const std::string& reported) {
        constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
        constexpr size_t kTrailingFragmentSample =
            offsetof(ZVKFastRenderCommandRec, common) + offsetof(ZVK3DCommandCommonRec, counterSample);
        bool vertexTaken = false, fragmentTaken = false, skips = false;
        for (const Command& command : submission.commands) {
            if (command.kind != CommandKind::Render && command.kind != CommandKind::FastRender) continue;
            skips |= command.isSkipped;
            if (command.isSkipped) continue;
            if (command.kind == CommandKind::Render) {
                vertexTaken |= command.body.at<uint32_t>(kVertexSample + 8) == 6u;
                fragmentTaken |= command.body.at<uint32_t>(kFragmentSample + 8) == 3u;
            } else {
                fragmentTaken |= command.body.at<uint32_t>(kTrailingFragmentSample + 8) == 3u;
            }
        }
        const bool taken = vertexTaken && fragmentTaken;
        const bool lost =
            reported.find("the counter samples of a render encoder found no command to take them; they are lost") !=
            std::string::npos;
        if (taken) {
            EXPECT_FALSE(lost) << reported;
        }
        if (!skips) {
            EXPECT_EQ(lost, !taken) << "vertex pair taken " << vertexTaken << ", fragment pair taken " << fragmentTaken
                                    << "\n"
                                    << reported;
        }
        return lost && !skips;
    }
    // Places those samples in `encoder`, then `end` encodes what follows them up to the pass's end; commits with what
    // the end reports caught, gives the resource list its whole length back and checks the samples as above.
    bool placeSamplesAndExpectThemLostOnlyWhereNoCommandTookThem(NVXRenderCommandEncoder& encoder,
                                                                 NVXCounterSampleBuffer& samples,
                                                                 const std::function<void()>& end) {
        testing::internal::CaptureStderr();
        encoder.setNVXCounterSampleLocationWithBuffer(&samples, 5, 6, 2, 3);
        end();
        const Submission submission = commit();
        const std::string reported = testing::internal::GetCapturedStderr();
        shrinkResourceList(16384);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return expectSamplesLostOnlyWhereNoCommandTookThem(submission, reported);
    }
    // A private 256 x 128 four-sample render target array of `layers` layers.
    static NVXTextureDescriptor layeredMultisampleTarget(NVXPixelFormat format, uint32_t layers) {
        return {.textureType = NVXTextureType::Type2DMultisampleArray,
                .pixelFormat = format,
                .width = 256,
                .height = 128,
                .sampleCount = 4,
                .arrayLength = layers,
                .resourceOptions = NVXResourceOptions::StorageModePrivate,
                .usage = NVXTextureUsage::RenderTarget};
    }
    // Draws into a 256 x 128 four-sample colour target of `layers` layers, with a pipeline to match; gives back a
    // one-sample array of as many layers to resolve it into.
    Ref<NVXTexture> useLayeredMultisampleTarget(uint32_t layers) {
        NVXTextureDescriptor descriptor = layeredMultisampleTarget(NVXPixelFormat::RGBA8Unorm, layers);
        pass.colorAttachments[0].texture = device().newTextureWithDescriptor(descriptor);
        pass.renderTargetArrayLength = layers;
        pipeline = newPipeline([](NVXRenderPipelineDescriptor& pipeline) { pipeline.rasterSampleCount = 4; });
        descriptor.textureType = NVXTextureType::Type2DArray;
        descriptor.sampleCount = 1;
        return device().newTextureWithDescriptor(descriptor);
    }
    // The depth attachment of a layered multisampled target of `layers` layers, and the one-sample depth texture that
    // a resolve writes; null when either cannot be made.
    Ref<NVXTexture> useLayeredMultisampleDepth(uint32_t layers) {
        NVXTextureDescriptor descriptor = layeredMultisampleTarget(NVXPixelFormat::Depth32Float, layers);
        pass.depthAttachment.texture = device().newTextureWithDescriptor(descriptor);
        descriptor.textureType = NVXTextureType::Type2DArray;
        descriptor.sampleCount = 1;
        Ref<NVXTexture> resolved = device().newTextureWithDescriptor(descriptor);
        return pass.depthAttachment.texture ? resolved : nullptr;
    }

    // Indirect commands whose programs load every kind of record, each of which names memory: commands of a pipeline
    // whose vertex function calls into a preloaded library (so the pipeline has an offset table), with attribute
    // strides and a tool value, drawing triangles (even commands) or patches (odd ones).
    struct RecordLoadingCommands {
        Ref<NVXRenderPipelineState> pipeline;
        Ref<NVXIndirectCommandBuffer> buffer;
        Ref<NVXBuffer> patchIndices, factors, tools, vertices;
        static constexpr uint64_t kToolsWord = 12;  // byte 96 of the vertex stage's record, which no draw writes
    };
    RecordLoadingCommands newRecordLoadingCommands(uint32_t count) {
        NVXFunctionDescription exported{.name = "f"};
        exported.type = NVXFunctionType::Visible;
        const auto library =
            device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, "libf"}).get(), nullptr);
        EXPECT_TRUE(library);
        vertexFunction.imports = {"f"};
        RecordLoadingCommands made;
        made.pipeline = newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
            descriptor.supportIndirectCommandBuffers = true;
            descriptor.vertexPreloadedLibraries = {library};
        });
        EXPECT_TRUE(made.pipeline);
        NVXIndirectCommandBufferDescriptor descriptor{
            .commandTypes = NVXIndirectCommandType::Draw | NVXIndirectCommandType::DrawPatches,
            .supportDynamicAttributeStride = true,
            .maxVertexBufferBindCount = 2};
        made.buffer = device().newIndirectCommandBufferWithDescriptor(descriptor, count, {});
        for (Ref<NVXBuffer>* buffer : {&made.patchIndices, &made.factors, &made.tools, &made.vertices}) {
            *buffer = device().newBufferWithLength(4096, {});
        }
        for (uint32_t i = 0; i < count; ++i) {
            const auto command = made.buffer->indirectRenderCommandAtIndex(i);
            command->setRenderPipelineState(made.pipeline.get());
            command->setVertexBuffer(made.vertices.get(), 0, 16, 0);
            if (i % 2) {
                command->drawPatches({.controlPointsPerPatch = 3,
                                      .patchCount = 1,
                                      .patchIndexBuffer = made.patchIndices.get(),
                                      .patchIndexBufferOffset = 32,
                                      .tessellationFactorBuffer = made.factors.get()});
            } else {
                command->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
            }
            command->setToolsDispatchBufferSPI(made.tools->gpuAddress() + 8, RecordLoadingCommands::kToolsWord,
                                               NVXRenderStages::Vertex);
        }
        return made;
    }
    Ref<NVXFunction> newFunction(const NVXFunctionDescription& description) {
        return device().newLibraryWithDescription({{description}})->newFunctionWithName(description.name);
    }
    // A tile pipeline of the kernel `tile`, drawing into an RGBA8 target.
    Ref<NVXRenderPipelineState> tilePipeline(NVXFunctionDescription tile) {
        NVXTileRenderPipelineDescriptor descriptor;
        tile.type = NVXFunctionType::Kernel;
        descriptor.tileFunction = newFunction(tile);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        Ref<NVXError> error;
        Ref<NVXRenderPipelineState> state =
            device().newRenderPipelineStateWithTileDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        EXPECT_TRUE(state);
        return state;
    }
    // A tile pipeline whose kernel reads every slot of its own, with a buffer for each.
    struct WideTilePipeline {
        static constexpr uint32_t kSlots = 30;
        Ref<NVXRenderPipelineState> state;
        std::vector<Ref<NVXBuffer>> buffers;
        void bindBuffers(NVXRenderCommandEncoder& encoder) const {
            for (uint32_t i = 0; i < kSlots; ++i) encoder.setTileBuffer(buffers[i].get(), 0, i);
        }
    };
    WideTilePipeline wideTilePipeline() {
        WideTilePipeline wide;
        NVXFunctionDescription kernel{.name = "t"};
        for (uint32_t i = 0; i < WideTilePipeline::kSlots; ++i) kernel.buffers.push_back({.index = i});
        wide.state = tilePipeline(kernel);
        for (uint32_t i = 0; i < WideTilePipeline::kSlots; ++i)
            wide.buffers.push_back(device().newBufferWithLength(1 << 16, {}));
        return wide;
    }
    // Tile dispatches that a short list holds in no command: the wide tile pipeline with its buffers bound, or a
    // two-slot tile program that reads a buffer of its own allocation (it takes an entry of the list) and bytes set
    // before each dispatch.
    struct TileWorkThatNoCommandHolds {
        WideTilePipeline wide;
        Ref<NVXRenderPipelineState> reading;
        Ref<NVXBuffer> read;
        void encode(NVXRenderCommandEncoder& e, bool withBytes, uint32_t calls) const {
            if (withBytes) {
                e.setRenderPipelineState(reading.get());
                e.setTileBuffer(read.get(), 0, 1);
            } else {
                wide.bindBuffers(e);
                e.setRenderPipelineState(wide.state.get());
            }
            for (uint32_t call = 0; call < calls; ++call) {
                if (withBytes) {
                    const std::array<uint32_t, 4> bytes{call, 1, 2, 3};
                    e.setTileBytes(bytes.data(), sizeof bytes, 0);
                }
                e.dispatchThreadsPerTile({8, 8, 1});
            }
        }
    };
    TileWorkThatNoCommandHolds tileWorkThatNoCommandHolds() {
        return {wideTilePipeline(), tilePipeline({.name = "t", .buffers = {{.index = 0}, {.index = 1}}}),
                device().newBufferWithLength(1 << 16, {})};
    }
    Ref<NVXRenderCommandEncoder> begin() {
        if (!commandBuffer) commandBuffer = device().newCommandQueue()->commandBuffer();
        Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        EXPECT_TRUE(encoder);
        if (encoder) encoder->setRenderPipelineState(pipeline.get());
        return encoder;
    }
    // An encoder of the pass on the fixture's command buffer, with no pipeline set: when `inParallel` the only
    // sub-encoder of a parallel pass, whose encoder `parallel` then holds, else a plain one.
    Ref<NVXRenderCommandEncoder> beginAloneOrInParallel(bool inParallel,
                                                        Ref<NVXParallelRenderCommandEncoder>& parallel) {
        if (!inParallel) return commandBuffer->renderCommandEncoderWithDescriptor(pass);
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        EXPECT_TRUE(parallel);
        return parallel ? parallel->renderCommandEncoder() : nullptr;
    }
    struct SparseTarget {
        Ref<NVXHeap> heap;
        Ref<NVXTexture> texture;
        uint64_t pages = 0, queue = 0;  // GPU addresses of the heap's page table and page queue
    };
    // A private 256 by 128 RGBA8 texture with the given usage on a sparse heap of its own with 16 KiB pages; neither
    // when the heap is refused.
    SparseTarget newSparseTexture(NVXTextureUsage usage) {
        SparseTarget made;
        made.heap = device().newHeapWithDescriptor(
            {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
        if (!made.heap) return made;
        auto& sparseHeap = static_cast<ZVK::SparseTextureHeap&>(*made.heap);
        made.pages = sparseHeap.sparsePagesResource()._res.gpuAddress;
        made.queue = sparseHeap.sparseQueueResource()._res.gpuAddress;
        made.texture = made.heap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                            .width = 256,
                                                            .height = 128,
                                                            .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                            .usage = usage});
        return made;
    }
    // The splits that an application asks for, each with the usage that the command it begins lists a vertex
    // texture's further allocations with (a sparse heap's pages and page queue): the read usage after insertSplit,
    // none after a memory barrier, where they only stay resident.
    struct AskedSplit {
        const char* name;
        void (*split)(NVXRenderCommandEncoder&);
        uint32_t furtherUsage;
    };
    static constexpr AskedSplit kAskedSplits[] = {
        {"insertSplit", [](NVXRenderCommandEncoder& e) { e.insertSplit(); }, 1},
        {"textureBarrier", [](NVXRenderCommandEncoder& e) { e.textureBarrier(); }, 0},
        {"memoryBarrier",
         [](NVXRenderCommandEncoder& e) {
             e.memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Fragment, NVXRenderStages::Fragment);
         },
         0},
    };
    // The kinds of render encoder that a test runs one encoding on.
    enum class EncoderKind { Plain, Parallel, FourthGeneration };
    static constexpr std::array kEncoderKinds{EncoderKind::Plain, EncoderKind::Parallel, EncoderKind::FourthGeneration};
    // An encoder of the pass in a command buffer of its own, with no pipeline set: `encoder4` on the fourth generation,
    // else `encoder`, a plain one or the only sub-encoder of `parallel`; `context` is its render context either way.
    struct EncoderOfKind {
        Ref<NVXParallelRenderCommandEncoder> parallel;
        Ref<NVXRenderCommandEncoder> encoder;
        Ref<NVX4CommandAllocator> allocator;
        Ref<NVX4CommandQueue> queue;
        Ref<NVX4CommandBuffer> commandBuffer4;
        Ref<NVX4RenderCommandEncoder> encoder4;
        RenderContext* context = nullptr;
    };
    EncoderOfKind beginEncoderOfKind(EncoderKind kind) {
        EncoderOfKind made;
        if (kind == EncoderKind::FourthGeneration) {
            made.allocator = device().newCommandAllocator();
            made.queue = device().newNVX4CommandQueue();
            made.commandBuffer4 = device().newCommandBuffer();
            made.commandBuffer4->beginCommandBufferWithAllocator(made.allocator.get());
            made.encoder4 =
                made.commandBuffer4->renderCommandEncoderWithDescriptor(pass, NVX4RenderEncoderOptions::None);
            EXPECT_TRUE(made.encoder4);
            if (made.encoder4) made.context = static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*made.encoder4).context();
        } else {
            commandBuffer = device().newCommandQueue()->commandBuffer();
            made.encoder = beginAloneOrInParallel(kind == EncoderKind::Parallel, made.parallel);
            EXPECT_TRUE(made.encoder);
            if (made.encoder) made.context = &contextOf(*made.encoder);
        }
        return made;
    }
    // Binds the fixture's pipeline and draws a triangle list of `vertices`, on whichever generation `made` is.
    void drawWithThePipeline(EncoderOfKind& made, uint32_t vertices = 3) {
        if (made.encoder4) {
            made.encoder4->setRenderPipelineState(pipeline.get());
            made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, 0, vertices);
        } else {
            made.encoder->setRenderPipelineState(pipeline.get());
            made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, vertices);
        }
    }
    // Ends the encoder (and its parallel pass) and commits its command buffer.
    Submission endAndCommit(EncoderOfKind& made) {
        if (made.encoder4) {
            made.encoder4->endEncoding();
            made.commandBuffer4->endCommandBuffer();
            NVX4CommandBuffer* const committed = made.commandBuffer4.get();
            made.queue->commit({&committed, 1});
            return takeSubmission();
        }
        made.encoder->endEncoding();
        if (made.parallel) made.parallel->endEncoding();
        return commit();
    }
    // Runs `body` on a plain or parallel encoder of the pass and commits it. The submission is well formed, and each
    // loss in it is said once, with the first-command mark handed on.
    Submission encodeCheckedOfKind(EncoderKind kind, const std::function<void(NVXRenderCommandEncoder&)>& body) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        if (!made.encoder) {
            ADD_FAILURE() << "no plain or parallel encoder";
            testing::internal::GetCapturedStderr();
            return {};
        }
        body(*made.encoder);
        const Submission submission = endAndCommit(made);
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        expectEachLossReportedAndTheMarkHandedOn({&submission, 1}, reported);
        return submission;
    }
    // Whether a submission's last render command, which stores, and its resolve command run.
    struct PassEnd {
        bool lastRuns = false, resolveRuns = false;
    };
    static PassEnd passEndOf(const Submission& submission) {
        PassEnd end;
        for (const Command& command : submission.commands) {
            if (command.kind == CommandKind::Render) end.lastRuns = !command.isSkipped;
            if (command.kind == CommandKind::FastRender) end.resolveRuns = !command.isSkipped;
        }
        return end;
    }
    // A private render target of four samples, and the single-sample texture that it resolves into.
    struct ResolvedTarget {
        Ref<NVXTexture> samples, resolved;
    };
    ResolvedTarget newResolvedTarget(NVXPixelFormat format, uint32_t width, uint32_t height) {
        NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2DMultisample,
                                        .pixelFormat = format,
                                        .width = width,
                                        .height = height,
                                        .sampleCount = 4,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                        .usage = NVXTextureUsage::RenderTarget};
        ResolvedTarget target{device().newTextureWithDescriptor(descriptor)};
        descriptor.textureType = NVXTextureType::Type2D;
        descriptor.sampleCount = 1;
        target.resolved = device().newTextureWithDescriptor(descriptor);
        return target;
    }
    // A pass whose colour target of four samples resolves into `sparse`, on a sparse heap, so that the store programs
    // chosen at its start use that heap's page queue; and the targets it may be given in place of it during the pass,
    // each with whether the pass takes it: a plain texture, without a page queue, and one on another sparse heap.
    struct SparseResolvePass {
        std::vector<Ref<NVXHeap>> heaps;
        Ref<NVXTexture> sparse, otherSparse, plain;
        std::array<std::pair<Ref<NVXTexture>, bool>, 2> lateTargets() const {
            return {{{plain, false}, {otherSparse, true}}};
        }
    };
    // Sets `pass` and `pipeline` to draw at four samples and resolve into a 256 x 128 texture on a sparse heap. The
    // caller asserts that the textures and the pipeline were made.
    SparseResolvePass useSparseResolveTarget() {
        const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
        const NVXTextureDescriptor single{.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                          .width = 256,
                                          .height = 128,
                                          .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                          .usage = NVXTextureUsage::RenderTarget};
        SparseResolvePass made{.plain = color.resolved};
        const auto newSparse = [&]() -> Ref<NVXTexture> {
            made.heaps.push_back(device().newHeapWithDescriptor(
                {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size16}));
            return made.heaps.back() ? made.heaps.back()->newTextureWithDescriptor(single) : nullptr;
        };
        made.sparse = newSparse();
        made.otherSparse = newSparse();
        pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterSampleCount = 4; });
        pass.colorAttachments[0].texture = color.samples;
        pass.colorAttachments[0].resolveTexture = made.sparse;
        pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
        return made;
    }
    // Whether the events recorded since they were last taken report a refused resolve target as an error.
    static bool takeResolveTargetRefusal() {
        return std::ranges::any_of(Platform::takeRecordedEvents().log, [](const Platform::LogLine& line) {
            return line.level == Platform::LogLevel::Error && line.text.find("resolve target") != std::string::npos;
        });
    }
    // Makes the pass's colour target a fresh memoryless one of the fixture's size and format, which nothing stores.
    void useMemorylessColorTarget() {
        pass.colorAttachments[0].texture = device().newTextureWithDescriptor(passTarget(
            NVXPixelFormat::RGBA8Unorm, NVXTextureUsage::RenderTarget, NVXResourceOptions::StorageModeMemoryless));
        pass.colorAttachments[0].storeAction = NVXStoreAction::DontCare;
    }
    // Makes the pass draw into five RGBA32Float targets, cleared and stored: more than tile memory holds, so that the
    // software end of tile stores every one of them. The fixture's pipeline draws into them.
    static void useSpilledFormats(NVXRenderPipelineDescriptor& descriptor) {
        for (unsigned index = 0; index < 5; ++index)
            descriptor.colorAttachments[index].pixelFormat = NVXPixelFormat::RGBA32Float;
    }
    void useSpilledStoredTargets() {
        for (unsigned index = 0; index < 5; ++index) {
            pass.colorAttachments[index].texture =
                device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA32Float));
            pass.colorAttachments[index].loadAction = NVXLoadAction::Clear;
            pass.colorAttachments[index].storeAction = NVXStoreAction::Store;
        }
        pipeline = newPipeline(useSpilledFormats);
        ASSERT_TRUE(pipeline);
    }
    // Makes the pass draw only into a fresh 64 x 64 depth target of four samples, which it stores and resolves, and
    // the fixture's pipeline one that draws into it.
    void useResolvedDepthOnlyTarget() {
        const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 64, 64);
        pass.colorAttachments[0].texture = nullptr;
        pass.depthAttachment.texture = depth.samples;
        pass.depthAttachment.resolveTexture = depth.resolved;
        pass.depthAttachment.storeAction = NVXStoreAction::StoreAndMultisampleResolve;
        pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
            descriptor.rasterSampleCount = 4;
            descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
        });
        ASSERT_TRUE(pipeline);
    }
    // Makes the pass's colour target a 256 x 128 one of four samples in `format`, stored and resolved into a
    // single-sample texture, and the fixture's pipeline one that draws into it.
    void useResolvedMultisampledTarget(NVXPixelFormat format) {
        const ResolvedTarget target = newResolvedTarget(format, 256, 128);
        pass.colorAttachments[0].texture = target.samples;
        pass.colorAttachments[0].resolveTexture = target.resolved;
        pass.colorAttachments[0].storeAction = NVXStoreAction::StoreAndMultisampleResolve;
        pipeline = newPipeline([format](NVXRenderPipelineDescriptor& descriptor) {
            descriptor.colorAttachments[0].pixelFormat = format;
            descriptor.rasterSampleCount = 4;
        });
    }
    // Makes the pass draw into a four-sample R32Float target that it resolves, which only a software end of tile can
    // do, and into four-sample depth that it loads and stores; the fixture's pipeline draws into both, and its fragment
    // function samples texture 0. Gives the depth texture.
    Ref<NVXTexture> useEndOfTileTargetAndMultisampledDepth() {
        useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
        pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
        const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
        pass.depthAttachment.texture = depth.samples;
        pass.depthAttachment.loadAction = NVXLoadAction::Load;
        pass.depthAttachment.storeAction = NVXStoreAction::Store;
        fragmentFunction.textures = {{0}};
        pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
            descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::R32Float;
            descriptor.rasterSampleCount = 4;
            descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
        });
        EXPECT_TRUE(pipeline);
        return depth.samples;
    }
    // A texture that shaders may write, with compressed levels.
    Ref<NVXTexture> newCompressedWritableTexture() {
        const NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2D,
                                              .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                              .width = 256,
                                              .height = 256,
                                              .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                              .usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::ShaderWrite,
                                              .compressionType = NVXTextureCompressionType::Lossy};
        return device().newTextureWithDescriptor(descriptor);
    }
    static RenderContext& contextOf(NVXRenderCommandEncoder& encoder) {
        return *static_cast<ZVKW9XFamilyRenderContext&>(encoder).heldContext();
    }
    // Leaves the context's resource list no room for another entry until the pass splits; the split's new command has
    // the list's whole room again.
    static void fillTheListUntilASplit(RenderContext& context) {
        KervoResourceList& list = context.common.kernelResourceList;
        const uint32_t capacity = list.capacity();
        list.setCapacity(list.count());
        context.addSplitHandler([&list, capacity](uint64_t) { list.setCapacity(capacity); });
    }
    // Leaves no byte free in the context's current buffer of `pool`.
    static void useUpThePool(RenderContext& context, Pool pool) {
        DataBufferAllocator& allocator = context.common.allocator;
        allocator.setPointer(pool, allocator.getPointer(pool) + allocator.bytesLeft(pool));
    }
    Submission commit() {
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        commandBuffer = nullptr;
        return takeSubmission();
    }
    // What the queue is given for `encode` on a sampled render encoder of the pass: of the fourth generation, or of
    // the classic one, whose command buffer captures its programs' addresses where `capturing` says so and whose sample
    // records go to `ring` (24 bytes each). Where no encoder is made the test fails and nothing is encoded.
    template <class Encode>
    Submission encodeSampled(bool fourth, bool capturing, std::span<uint8_t> ring, Encode&& encode) {
        if (fourth) {
            const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
            const Ref<NVX4CommandBuffer> commandBuffer4 = device().newCommandBuffer();
            commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
            const Ref<NVX4RenderCommandEncoder> encoder =
                commandBuffer4->sampledRenderCommandEncoderWithDescriptor(pass);
            EXPECT_TRUE(encoder);
            if (encoder) encode(*encoder);
            commandBuffer4->endCommandBuffer();
            device().newNVX4CommandQueue()->commit(std::array{commandBuffer4.get()});
            return takeSubmission();
        }
        commandBuffer =
            device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = capturing});
        const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->sampledRenderCommandEncoderWithDescriptor(
            pass, {ring.data(), static_cast<uint32_t>(ring.size() / 24)});
        EXPECT_TRUE(encoder);
        if (encoder) encode(*encoder);
        return commit();
    }
    // A private 256 x 128 depth texture, which the pass loads and stores.
    const Ref<NVXTexture>& attachLoadedDepth(NVXTextureUsage usage) {
        pass.depthAttachment.texture =
            device().newTextureWithDescriptor(passTarget(NVXPixelFormat::Depth32Float, usage));
        pass.depthAttachment.loadAction = NVXLoadAction::Load;
        pass.depthAttachment.storeAction = NVXStoreAction::Store;
        return pass.depthAttachment.texture;
    }
    // Makes the pass load and store depth that shaders may read, and the fixture's pipeline one that draws into it with
    // a fragment function that samples texture 0. Gives a depth state that writes the depth.
    Ref<NVXDepthStencilState> useSampledAndWrittenDepth() {
        attachLoadedDepth(NVXTextureUsage::RenderTarget | NVXTextureUsage::ShaderRead);
        fragmentFunction.textures = {{0}};
        pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
            descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
        });
        return device().newDepthStencilStateWithDescriptor({"depth", NVXCompareFunction::Less, true});
    }
    // The driver slots in which every stage finds the device's state tables.
    static constexpr std::array<uint32_t, 8> kStateTableSlots{47, 48, 51, 52, 54, 55, 57, 66};
    // The usage of memory that a command lists for the driver's own reads.
    static constexpr uint32_t kDriverUsage = 128;
    // Each of `tables` is listed in `command` for the driver.
    static void expectListedForTheDriver(const Command& command, const std::vector<uint64_t>& tables) {
        for (const uint64_t table : tables)
            EXPECT_EQ(command.usageOf(table).value_or(0) & kDriverUsage, kDriverUsage) << std::hex << table;
    }
    // The fragment stage's driver slot of the depth-range table: the count of viewport copies, then each copy's clamped
    // range, two floats at 4 + 8 * copy.
    static constexpr uint32_t kDepthRangeSlot = 35;
    static uint64_t depthRangeTable(const RenderContext& context) {
        return context.fragmentDriver.common.buffers.address(kDepthRangeSlot);
    }
    // The range that the depth-range table gives viewport copy `copy`.
    static std::pair<float, float> depthRangeOf(const Record& table, uint32_t copy = 0) {
        return {table.at<float>(4 + 8 * size_t{copy}), table.at<float>(8 + 8 * size_t{copy})};
    }
    // Makes the fixture's fragment function one that reads the depth-range table, and the pipeline one of it.
    void readDepthRangesInTheFragmentStage() {
        fragmentFunction.buffers = {{.index = kDepthRangeSlot}};
        pipeline = newPipeline();
    }
    // Where a render or fast render command loads (or stores) depth.
    static uint64_t depthAddressWord(const Command& command, bool load) {
        const size_t at = command.kind == CommandKind::Render
                              ? offsetof(ZVKRenderCommandRec, fragment) + offsetof(ZVK3DCommandRec, common)
                              : offsetof(ZVKFastRenderCommandRec, common);
        const auto registers =
            command.body.at<DepthStencilRegisters>(at + offsetof(ZVK3DCommandCommonRec, depthStencil));
        const DepthStencilSurface& surface =
            load ? registers.planes[kDepthPlane].load : registers.planes[kDepthPlane].store;
        return surface.base & DepthStencilSurface::kAddress.kMask;
    }
    // The commands of a pass whose depth went through the bounce buffer at `bounce`, in the order they run: each finds
    // depth where the one before left it, each that reaches the buffer lists it, and the last leaves depth in the
    // texture that the first loaded it from.
    static void expectDepthBouncedThroughThePass(const std::vector<const Command*>& commands, uint64_t bounce) {
        ASSERT_FALSE(commands.empty());
        constexpr uint32_t kBounceUsage = 12;
        const uint64_t word = DepthStencilSurface::addressWord(bounce);
        const uint64_t texture = depthAddressWord(*commands.front(), true);
        ASSERT_NE(texture, word);
        uint64_t holder = texture;
        bool bounced = false;
        for (size_t index = 0; index < commands.size(); ++index) {
            const Command& command = *commands[index];
            SCOPED_TRACE("command " + std::to_string(index));
            const uint64_t load = depthAddressWord(command, true), store = depthAddressWord(command, false);
            EXPECT_EQ(load, holder);
            holder = store;
            bounced |= store == word;
            if (command.kind == CommandKind::FastRender) {
                EXPECT_EQ(command.body.at<uint32_t>(offsetof(ZVKFastRenderCommandRec, isDepthCopy)), 1u);
            }
            if (load == word || store == word) {
                EXPECT_EQ(command.usageOf(bounce), kBounceUsage);
            }
        }
        EXPECT_TRUE(bounced);
        EXPECT_EQ(holder, texture);
    }
    // Depth that went into the bounce buffer whose address word is `bounce` is copied back into the texture whose word
    // is `texture` exactly once, by a command that runs.
    static void expectOneCopyBack(const Submission& submission, uint64_t bounce, uint64_t texture) {
        std::vector<const Command*> copies;
        for (const Command& command : submission.commands) {
            if (command.kind == CommandKind::FastRender && depthAddressWord(command, true) == bounce)
                copies.push_back(&command);
        }
        ASSERT_EQ(copies.size(), 1u) << "the depth that went into the buffer never reaches the texture";
        EXPECT_FALSE(copies[0]->isSkipped);
        EXPECT_EQ(depthAddressWord(*copies[0], false), texture);
    }
    // A pass whose only render command was skipped as it ended starts no copy back of its depth: one would put a buffer
    // that nothing wrote into the texture.
    static void expectNoCopyBackRuns(const Submission& submission) {
        for (const Command& command : submission.commands)
            EXPECT_FALSE(command.kind == CommandKind::FastRender && !command.isSkipped)
                << "a copy back ran after the only render command of its pass was skipped";
    }
    // After a software end of tile that split the pass inside its end, with pool buffers refused: the command that the
    // split ended ran, storing depth into the bounce buffer, and exactly one copy back puts that depth into the
    // texture. Gives whether the command after the split was lost.
    static bool expectTheSplitsCopyBack(const Submission& submission, uint64_t bounce) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        if (commands.size() != 2 || commands[0]->isSkipped || depthAddressWord(*commands[0], false) != bounce) {
            ADD_FAILURE() << "the end of tile did not split the pass after a command that ran into the buffer";
            return false;
        }
        expectOneCopyBack(submission, bounce, depthAddressWord(*commands[0], true));
        return commands[1]->isSkipped;
    }
    // Draws until the vertex stream's buffer has grown once, then until its next buffer is as full as the first was
    // when it grew: the stream's next reservation then needs a new buffer.
    template <class Draw>
    static void drawToTheStreamsGrowthEdge(const DataBufferAllocator& allocator, Draw draw) {
        const auto left = [&] {
            draw();
            return allocator.bytesLeft(Pool::VertexStream);
        };
        uint64_t edge = left();
        for (uint64_t next = left(); next <= edge; next = left()) edge = next;
        while (left() > edge) {
        }
    }
    // A render command, with or without the emulated geometry stages.
    static bool isRenderCommand(const Command& command) {
        return command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation;
    }
    // Of the render commands of `submissions`: each skipped one is reported at most once in `reported` (one lost as it
    // began, whose work a split moved to a fresh command, lost nothing and is not: the callers check that, with
    // nothing reported, all the work ran), and while any runs, one that runs carries the command buffer's
    // first-command mark.
    static void expectEachLossReportedAndTheMarkHandedOn(std::span<const Submission> submissions,
                                                         const std::string& reported) {
        constexpr std::string_view kSkipped = "the command is skipped";
        size_t skipped = 0, commands = 0, reports = 0;
        bool marked = false;
        for (const Submission& submission : submissions) {
            for (const Command& command : submission.commands) {
                if (!isRenderCommand(command)) continue;
                ++commands;
                skipped += command.isSkipped;
                marked |= command.isFirst && !command.isSkipped;
            }
        }
        for (size_t at = reported.find(kSkipped); at != std::string::npos; at = reported.find(kSkipped, at + 1))
            ++reports;
        EXPECT_LE(reports, skipped) << reported;
        if (skipped < commands) {
            EXPECT_TRUE(marked) << "no command that runs carries the first-command mark";
        }
    }
    // The forms of tile dispatch that a pass may hold: over whole tiles, over a region of one layer, and over a region
    // warped by the pass's rate map.
    enum class TileDispatchForm { WholeTiles, ARegionOfOneLayer, Warped };
    static constexpr TileDispatchForm kTileDispatchForms[] = {
        TileDispatchForm::WholeTiles, TileDispatchForm::ARegionOfOneLayer, TileDispatchForm::Warped};
    template <class Encoder>
    static void dispatchTiles(Encoder& encoder, TileDispatchForm form) {
        switch (form) {
            case TileDispatchForm::WholeTiles: return encoder.dispatchThreadsPerTile({32, 32, 1});
            case TileDispatchForm::ARegionOfOneLayer:
                return encoder.dispatchThreadsPerTile({8, 8, 1}, {{30, 30, 0}, {4, 4, 1}}, 0);
            case TileDispatchForm::Warped: return encoder.dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 32, 1}});
        }
    }
    // The work of the pass below, on either generation of encoder: draws 3 vertices, dispatches over tiles in `form`
    // through `tile`, draws 6 and dispatches again; ends the encoder.
    template <class Encoder>
    void drawAndDispatchTilesTwice(Encoder& encoder, NVXRenderPipelineState& tile, TileDispatchForm form) {
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder.setRenderPipelineState(&tile);
        dispatchTiles(encoder, form);
        encoder.setRenderPipelineState(pipeline.get());
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        encoder.setRenderPipelineState(&tile);
        dispatchTiles(encoder, form);
        encoder.endEncoding();
    }
    // Runs `encode` (a form, giving what was submitted) for each form under every pressure of the sweep; the pass it
    // encodes does the work of `drawAndDispatchTilesTwice`. A dispatch that a refusal moves runs once, in
    // a command after the patch draw that warps it there; whatever is lost is reported and hands the first-command mark
    // on, and where nothing is reported everything runs once.
    template <class Encode>
    void expectTileDispatchesUnderPressureToRunOnceOrBeReported(Encode&& encode) {
        constexpr uint32_t kTileDispatchPrimitive = 0xD;
        const NVXRasterizationRateLayerDescriptor uniform{{1, 1}, {1, 1}};
        const Ref<NVXRasterizationRateMap> map =
            device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {uniform, uniform}});
        size_t whole = 0, runs = 0;
        const auto run = [&](const std::string& name, const std::function<void()>& pressure) {
            for (const TileDispatchForm form : kTileDispatchForms) {
                SCOPED_TRACE(testing::Message() << name << ", form " << static_cast<int>(form));
                pass.rasterizationRateMap = form == TileDispatchForm::Warped ? map : nullptr;
                testing::internal::CaptureStderr();
                pressure();
                const std::vector<Submission> submissions = encode(form);
                Testing::liftPressure(64);
                const std::string reported = testing::internal::GetCapturedStderr();
                ++runs;

                expectEachLossReportedAndTheMarkHandedOn(submissions, reported);
                std::map<uint32_t, size_t> drawn;
                for (const Submission& submission : submissions) {
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    for (const Command* command : renderCommands(submission)) {
                        if (command->isSkipped) continue;
                        std::optional<size_t> patchDraw;
                        for (const Draw& draw : command->stream.draws) {
                            if (draw.primitiveCode == kTileDispatchPrimitive) {
                                ++drawn[kTileDispatchPrimitive];
                                if (form == TileDispatchForm::Warped) {
                                    EXPECT_TRUE(patchDraw) << "a warped dispatch before any patch draw of its command";
                                }
                            } else if (draw.primitiveCode == 0 && draw.kind == DrawKind::Vertices) {
                                patchDraw = draw.record;
                            } else {
                                ++drawn[draw.count];
                            }
                        }
                    }
                }
                const std::map<uint32_t, size_t> asked{{3, 1}, {6, 1}, {kTileDispatchPrimitive, 2}};
                for (const auto& [kind, count] : drawn) EXPECT_LE(count, asked.at(kind)) << kind;
                if (reported.empty()) {
                    ++whole;
                    for (const auto& [kind, count] : asked) EXPECT_EQ(drawn[kind], count) << kind;
                }
            }
        };
        sweepPressure(run);
        // A pool's first growth refused wherever it comes: the dispatch that meets it moves to a fresh command, whose
        // pools then grow.
        for (const Pool pool : {Pool::VertexStream, Pool::ShaderData, Pool::FragmentData, Pool::StateLoadPrograms,
                                Pool::FragmentStateLoadPrograms, Pool::DepthBiases, Pool::Scissors, Pool::ISPIndices,
                                Pool::ContextState, Pool::FragmentContextState, Pool::RatePatches, Pool::StateBlocks}) {
            for (uint64_t bytesFree = 0; bytesFree <= 1024; bytesFree += 16) {
                run("pool " + std::to_string(toUnderlying(pool)) + " with " + std::to_string(bytesFree) +
                        " bytes and its growth refused",
                    [&] {
                        narrowPoolClassBuffer(toUnderlying(pool), bytesFree);
                        failPoolClassBuffer(toUnderlying(pool), 2);
                    });
            }
        }
        pass.rasterizationRateMap = nullptr;
        EXPECT_GT(whole, runs / 2) << "too few settings let the whole pass run";
    }
    static std::vector<const Command*> renderCommands(const Submission& submission) {
        std::vector<const Command*> commands;
        for (const Command& command : submission.commands) {
            if (command.kind == CommandKind::Render) commands.push_back(&command);
        }
        return commands;
    }
    // Checks that `submission` reports no problem and holds one render command, whose draws come two to each of `cases`
    // in order, each with the index limit of its case; gives back those draws, or none when there are not as many.
    static std::vector<Draw> expectTwoDrawsForEachIndexLimit(const Submission& submission,
                                                             std::span<const OffsetAndLimit> cases) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        EXPECT_EQ(commands.size(), 1u);
        if (commands.size() != 1) return {};
        const std::vector<Draw>& draws = commands[0]->stream.draws;
        EXPECT_EQ(draws.size(), 2 * cases.size());
        if (draws.size() != 2 * cases.size()) return {};
        for (size_t i = 0; i < draws.size(); ++i) EXPECT_EQ(draws[i].indexLimit, cases[i / 2].second) << "draw " << i;
        return draws;
    }
    // How many times `said` reports that a command is skipped.
    static size_t skipReportsIn(const std::string& said) {
        size_t reports = 0;
        for (size_t at = said.find("the command is skipped"); at != std::string::npos;
             at = said.find("the command is skipped", at + 1)) {
            ++reports;
        }
        return reports;
    }
    // The render commands of a pass committed as several submissions: those that run, in order, and the number lost.
    // No submission may have a problem.
    struct RunningAndLost {
        std::vector<const Command*> running;
        size_t lost = 0;
    };
    // The commands point into the submissions, which must outlive them.
    static RunningAndLost runningAndLost(std::vector<Submission>&&) = delete;
    static RunningAndLost runningAndLost(const std::vector<Submission>& submissions) {
        RunningAndLost commands;
        for (const Submission& submission : submissions) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) {
                    ++commands.lost;
                } else {
                    commands.running.push_back(command);
                }
            }
        }
        return commands;
    }
    // A map over the fixture's target whose rates may change until the command runs: the GPU patches its bounds.
    Ref<NVXRasterizationRateMap> mutableRateMap() {
        return device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1},
                                                               .layers = {{}},
                                                               .mutability = NVXRateMapMutability::Mutable,
                                                               .minFactor = 0.5f});
    }
    // The GPU addresses of the scissor patch records that `allocator` has written since its rate-patch pool stood at
    // `from`.
    static std::vector<uint64_t> scissorPatchesSince(DataBufferAllocator& allocator, const uint8_t* from) {
        std::vector<uint64_t> patches;
        const uint8_t* const end = allocator.getPointer(Pool::RatePatches);
        if (from < allocator.getBasePointer(Pool::RatePatches) || from > end)
            from = allocator.getBasePointer(Pool::RatePatches);
        for (const uint8_t* at = from; at + sizeof(RatePatchRecord) <= end; at += sizeof(RatePatchRecord)) {
            if (loadUnaligned<RatePatchRecord>(at).kind == RatePatchRecord::Kind::Scissor)
                patches.push_back(allocator.gpuAddressOf(Pool::RatePatches, at));
        }
        return patches;
    }
    // What `patches` target, as the kernel received them.
    static std::set<uint64_t> patchTargets(const Submission& submission, const std::vector<uint64_t>& patches) {
        std::set<uint64_t> targets;
        for (const uint64_t patch : patches) {
            targets.insert(
                submission.read(patch, sizeof(RatePatchRecord)).at<uint64_t>(offsetof(RatePatchRecord, target)));
        }
        return targets;
    }
    // Where the scissor record `index` of `command`'s array lies.
    static uint64_t scissorRecord(const Command& command, uint32_t index) {
        return command.body.at<uint64_t>(kScissorArrayOf) + 16 * uint64_t{index};
    }
    // A scissor record of the fixture's whole 256 x 128 target that clamps depth to [zmin, zmax].
    static void expectWholeTargetRecord(const Record& scissor, float zmin, float zmax) {
        EXPECT_EQ(scissor.at<uint32_t>(0), 256u);
        EXPECT_EQ(scissor.at<uint32_t>(4), 128u);
        EXPECT_EQ(scissor.at<float>(8), zmin);
        EXPECT_EQ(scissor.at<float>(12), zmax);
    }
    // The scissor record that `draw` reads, or 0 without one.
    static uint64_t scissorReadBy(const Command& command, const Draw& draw) {
        const StreamRecord* indices = command.stream.stateBlockAt(draw, ISPIndexToken{}.header);
        if (!indices) return 0;
        return scissorRecord(command, indices->block.at(1) & 0xFFFF);
    }
    // How many times `command` updates `fence`, after either of its parts.
    static size_t updatesOf(const Command& command, uint16_t fence) {
        return std::ranges::count(command.fences.updatesAfterFirst, fence) +
               std::ranges::count(command.fences.updatesAfterSecond, fence);
    }
    // The commands in their order, each R for a render command or C for a copy back, followed by how many times it
    // updates `fence`; separated by spaces.
    static std::string kindsAndUpdates(const Submission& submission, uint16_t fence) {
        std::string order;
        for (const Command& command : submission.commands) {
            if (!order.empty()) order += ' ';
            order += command.kind == CommandKind::FastRender ? 'C' : 'R';
            order += std::to_string(updatesOf(command, fence));
        }
        return order;
    }
    // The fences that the commands which run update, in their order, each with whether a command that runs had waited
    // for `waited` by then (in it or before it). A pass with mesh draws waits before its geometry stages in the setup
    // stage that its command carries.
    static std::vector<std::pair<uint16_t, bool>> updatesInOrder(const Submission& submission, uint16_t waited) {
        const auto waitsFor = [waited](const Command& command) {
            return !command.isSkipped && std::ranges::count(command.fences.waitsBeforeFirst, waited) +
                                                 std::ranges::count(command.fences.waitsBeforeSecond, waited) !=
                                             0;
        };
        std::vector<std::pair<uint16_t, bool>> updates;
        bool waitRan = false;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            const FenceTable& fences = command.fences;
            waitRan |= waitsFor(command) || std::ranges::any_of(command.emulation, waitsFor);
            for (const auto* list : {&fences.updatesAfterFirst, &fences.updatesAfterSecond}) {
                for (const uint16_t fence : *list) updates.emplace_back(fence, waitRan);
            }
        }
        return updates;
    }
    // A fence that a pass waits for and one that each stage updates, with the index of each in the fence tables.
    struct StageFences {
        Ref<NVXFence> waited, vertexUpdated, fragmentUpdated;
        uint16_t w, v, f;
    };
    StageFences newStageFences() {
        const auto indexOf = [](const Ref<NVXFence>& fence) {
            return static_cast<KervoNuvraFence&>(*fence)._fenceIndex;
        };
        StageFences fences{device().newFence(), device().newFence(), device().newFence(), 0, 0, 0};
        fences.w = indexOf(fences.waited);
        fences.v = indexOf(fences.vertexUpdated);
        fences.f = indexOf(fences.fragmentUpdated);
        return fences;
    }
    // The fences that the commands which run update, each expected to come after the waits for `waited`.
    static std::set<uint16_t> updatesAfterWaits(const Submission& submission, uint16_t waited) {
        std::set<uint16_t> run;
        for (const auto& [fence, afterWait] : updatesInOrder(submission, waited)) {
            EXPECT_TRUE(afterWait) << "update " << fence << " runs before the waits";
            run.insert(fence);
        }
        return run;
    }
    // A submission that refused allocations may have cut short: it is well formed, no update that runs comes before the
    // waits for `waited`, and both stages' updates run unless what is lost was told. Gives how many render commands
    // were skipped.
    static size_t expectUpdatesAfterWaitsOrTold(const Submission& submission, const std::string& told, uint16_t waited,
                                                uint16_t vertexUpdated, uint16_t fragmentUpdated) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t skipped = 0;
        for (const Command* command : renderCommands(submission)) skipped += command->isSkipped;
        const std::set<uint16_t> run = updatesAfterWaits(submission, waited);
        EXPECT_TRUE((run.contains(vertexUpdated) && run.contains(fragmentUpdated)) ||
                    told.find("Could not place") != std::string::npos)
            << told;
        return skipped;
    }
    // The records between two draws of one stream, or before the first.
    static size_t recordsBefore(const Stream& stream, size_t draw) {
        const size_t start = draw == 0 ? 0 : stream.draws[draw - 1].record + 1;
        return stream.draws[draw].record - start;
    }

    NVXFunctionDescription vertexFunction{.name = "v", .type = NVXFunctionType::Vertex, .outputs = {{{"color"}}}};
    NVXFunctionDescription fragmentFunction{.name = "f", .type = NVXFunctionType::Fragment, .fragment = {{{"color"}}}};
    NVXRenderPassDescriptor pass;
    Ref<NVXRenderPipelineState> pipeline;
    Ref<NVXCommandBuffer> commandBuffer;
};

}  // namespace RenderTesting

// What the render setters write into the stages' tables and mark for the next draw.
#include <functional>
#include <map>
#include <span>

#include <nuvra/buffer.h>

#include "base/settings.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "hardware/zvka_render_command.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/render/render_fixture.h"

using namespace RenderTesting;

namespace {

// Repeats and order are kept, so a matcher on the result checks how often a call was reported as
// well as its name: one call reported for two stages gives the same name twice. No reports give an
// empty vector.
std::vector<std::string> methodsOf(const std::vector<Platform::FailureReport>& reports) {
    std::vector<std::string> methods;
    for (const Platform::FailureReport& report : reports) methods.push_back(report.method);
    return methods;
}

// The tests change the inherited `pass`, `pipeline`, `vertexFunction`, `fragmentFunction` and
// `commandBuffer` before they call `begin()`. GoogleTest builds a new fixture for each test, so
// such changes do not reach the next test, but they do last from one loop iteration to the next
// within a test.
class RenderBindings : public RenderPassFixture {
protected:
    // One 256 by 128 slice at four bytes per RGBA8 texel, 131072 bytes. It serves as the distance
    // between slices too, so slice 2 is expected to start 262144 bytes after the texture's base.
    // It must be changed together with the sizes in `newSlicedTargetInAGroup`.
    static constexpr uint64_t kSliceBytes = 256 * 128 * 4;

    // A three-slice RGBA8 array texture to render into, in a group of its own.
    struct SlicedTarget {
        // Null when the device could not make the texture. The other two members then keep their
        // defaults, so a test asserts `texture` and `group` before it uses `base`.
        Ref<NVXTexture> texture;
        Ref<NVXResourceGroup> group;
        // The GPU address of slice 0. Slice n is expected at `base + n * kSliceBytes`.
        uint64_t base = 0;
    };
    // Making the group does not by itself put the target into play: a command buffer has to be
    // given the group with `setResourceGroups` before its encoder begins. The tests that use this
    // helper run the same target both ways.
    SlicedTarget newSlicedTargetInAGroup() {
        SlicedTarget target;
        target.texture = device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DArray,
                                                            .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                            .width = 256,
                                                            .height = 128,
                                                            .arrayLength = 3,
                                                            .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                            .usage = NVXTextureUsage::RenderTarget});
        // Without this return a failed texture would be dereferenced two lines down. The caller's
        // assertion on the returned members ends the test instead.
        if (!target.texture) return target;
        target.group = device().newResourceGroupFromResources(std::array<NVXResource*, 1>{target.texture.get()});
        target.base = target.texture->kervoResource()._res.gpuAddress;
        return target;
    }

    // The pass loads and stores one colour attachment for each slice, and the pipeline writes them all.
    void renderIntoSlices(const SlicedTarget& target, std::span<const uint32_t> slices) {
        // The position in `slices` is the attachment and the value is the slice: {0, 2} puts slice
        // 0 in attachment 0 and slice 2 in attachment 1. Attachments from an earlier call with
        // more slices are not cleared, so within one test the calls have to go from fewer slices
        // to more.
        for (uint32_t index = 0; index < slices.size(); ++index) {
            pass.colorAttachments[index].texture = target.texture;
            pass.colorAttachments[index].slice = slices[index];
            pass.colorAttachments[index].loadAction = NVXLoadAction::Load;
            pass.colorAttachments[index].storeAction = NVXStoreAction::Store;
        }
        // The callback starts at attachment 1 because attachment 0 is left as `newPipeline` sets
        // it up. The result replaces the fixture's pipeline and may be null, which the callers
        // assert after this returns.
        pipeline = newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
            for (uint32_t index = 1; index < slices.size(); ++index)
                descriptor.colorAttachments[index].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        });
    }
};

// Inline bytes mark the slot's arguments to be gathered again, but nothing to list: their pool goes with the command.
// The slot's second address stays what it was.
TEST_F(RenderBindings, BytesMarkTheArgumentsOnly) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    // This is a reference into the live encoder, not a copy. An ended encoder loses its context,
    // so whatever is to be checked in it has to be read before `endEncoding()`.
    RenderContext& context = contextOf(*encoder);
    for (const RenderBindingStage stage : {RenderBindingStage::Vertex, RenderBindingStage::Fragment}) {
        SCOPED_TRACE(static_cast<int>(stage));
        const bool vertex = stage == RenderBindingStage::Vertex;
        StageBindings& bindings = vertex ? context.vertexBindings : context.fragmentBindings;
        const std::array<uint8_t, 20> bytes{1, 2, 3};
        // A real buffer goes in first so that the slot has a second address to keep. On an empty
        // slot the later comparison could not tell an address left alone from one that was
        // cleared.
        vertex ? encoder->setVertexBuffer(buffer.get(), 0, 3) : encoder->setFragmentBuffer(buffer.get(), 0, 3);
        const uint64_t second = bindings.userTable()->secondAddresses[3];
        // The marks of the buffer bound above would otherwise still be set, and the check that the
        // bytes leave `bufferResources` unmarked could not hold.
        bindings.dirty = {};
        vertex ? encoder->setVertexBytes(bytes.data(), bytes.size(), 3)
               : encoder->setFragmentBytes(bytes.data(), bytes.size(), 3);
        EXPECT_TRUE(bindings.dirty.buffers.test(3));
        EXPECT_FALSE(bindings.dirty.bufferResources.test(3));
        // The table records the 20 bytes as given, not the 32 that they take up in their pool.
        EXPECT_EQ(bindings.userTable()->bufferLengths[3], 20u);
        EXPECT_EQ(bindings.userTable()->secondAddresses[3], second);
    }
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// Inline bytes go to the first 16-byte boundary of their pool, and the pool moves on by the length rounded up to 16:
// 20 bytes take 32. The vertex stage's pool is the shader data, the fragment and tile stages' the fragment data; the
// emulated stages place theirs as a kernel does.
TEST_F(RenderBindings, BytesArePlacedAtTheNextBoundaryAndTakeTheirRoundedLength) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    const std::array<uint8_t, 20> bytes{9, 8, 7, 6, 5, 4, 3, 2, 1};
    // Its length is not a multiple of 16, so each row also covers a short copy made just before
    // the one that is measured.
    const std::array<uint8_t, 3> odd{1, 2, 3};
    // The geometry stages come into being with the first of their setters, which for the object
    // row is the first `row.set`. A lambda puts the lookup off until then and repeats it at each
    // use, so no pointer is held from before the stage was set.
    const auto object = [&] { return &context.geometry()->service(GeometryStage::Object); };
    const struct {
        const char* stage;
        Pool pool;
        std::function<void(const void*, uint64_t)> set;
        // This function and the next return references, so the lambdas in the rows spell out their
        // return types. A lambda without one would return a copy, and the reference handed out by
        // `std::function` would then point to a temporary that is already gone.
        std::function<const StageBindings&()> bindings;
        std::function<DataBufferAllocator&()> allocator;
    } rows[] = {
        {"vertex", Pool::ShaderData, [&](const void* p, uint64_t n) { encoder->setVertexBytes(p, n, 3); },
         [&]() -> const StageBindings& { return context.vertexBindings; },
         [&]() -> DataBufferAllocator& { return context.common.allocator; }},
        {"fragment", Pool::FragmentData, [&](const void* p, uint64_t n) { encoder->setFragmentBytes(p, n, 3); },
         [&]() -> const StageBindings& { return context.fragmentBindings; },
         [&]() -> DataBufferAllocator& { return context.common.allocator; }},
        {"tile", Pool::FragmentData, [&](const void* p, uint64_t n) { encoder->setTileBytes(p, n, 3); },
         [&]() -> const StageBindings& { return context.tileDispatch.bindings; },
         [&]() -> DataBufferAllocator& { return context.common.allocator; }},
        {"object", Pool::ShaderData, [&](const void* p, uint64_t n) { encoder->setObjectBytes(p, n, 3); },
         [&]() -> const StageBindings& { return object()->bindings; },
         [&]() -> DataBufferAllocator& { return object()->common.allocator; }},
    };
    // The addresses are kept because the contents can be read back only from the submission, after
    // the encoder has ended and the table is out of reach.
    std::vector<uint64_t> copies;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stage);
        // Three bytes first, so that the next copy does not begin at a boundary.
        row.set(odd.data(), odd.size());
        // The address of the pool's next free byte, taken after the short copy. The checks below
        // measure from here, so nothing else may be placed in the pool between this line and the
        // next setter.
        const uint64_t before = row.allocator().getGPUAddress(row.pool);
        row.set(bytes.data(), bytes.size());
        const uint64_t copy = row.bindings().userTable()->bufferAddresses[3];
        // This check and the next two together pin the copy to the first boundary at or after
        // `before`: a multiple of 16, not below it and less than 16 above it. With `before` at
        // 0x1008 the one address that passes is 0x1010.
        EXPECT_EQ(copy % 16, 0u);
        EXPECT_GE(copy, before);
        EXPECT_LT(copy - before, 16u);
        // The pool moves on from the start of the copy, not from `before`: a copy at 0x1010 leaves
        // the next free byte at 0x1030, as 20 rounds up to 32.
        EXPECT_EQ(row.allocator().getGPUAddress(row.pool), copy + 32);
        EXPECT_EQ(row.bindings().userTable()->bufferLengths[3], 20u);
        copies.push_back(copy);
    }
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    // The bytes are compared in what was submitted, so a right address in the table with a wrong
    // copy behind it fails here. All four stages used the same 20 bytes, so one comparison serves
    // every row.
    for (const uint64_t copy : copies)
        EXPECT_EQ(submission.read(copy, bytes.size()).bytes, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Unlike a kernel's, a draw's arguments are gathered again only for marked slots, so emptying a slot marks it: the
// draw after it no longer reads the buffer that the slot held, in either stage.
TEST_F(RenderBindings, EmptyingASlotGathersItAgain) {
    // Both functions declare slot 3, so that a draw has a reason to load from it. `newPipeline`
    // builds from these descriptions, which is why they are changed before it is called and why
    // the pipeline is made again.
    vertexFunction.buffers = fragmentFunction.buffers = {{.index = 3}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // Each stage gets a buffer of its own, so an address found in a program tells which stage's
    // binding it came from.
    const Ref<NVXBuffer> vertexBuffer = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> fragmentBuffer = device().newBufferWithLength(256, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setVertexBuffer(vertexBuffer.get(), 0, 3);
    encoder->setFragmentBuffer(fragmentBuffer.get(), 0, 3);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    // Nothing but the two emptied slots changes between the draws. If emptying did not mark a
    // slot, the second draw would go on with the programs gathered for the first and still load
    // the old addresses.
    encoder->setVertexBuffer(nullptr, 0, 3);
    encoder->setFragmentBuffer(nullptr, 0, 3);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    const auto commands = renderCommands(submission);
    // Both draws have to be in the same command. In a command of its own the second draw would be
    // gathered afresh, and the mark of the emptied slot would no longer be what is tested.
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    // Gives a pair, the vertex stage first and the fragment stage second. The fragment program is
    // found from the draw directly, the vertex one through a record whose target leads to the
    // program. A stage for which no record or program is found counts as not loading the address.
    const auto loads = [&](const Draw& draw, uint64_t address) {
        const StreamRecord* vertex = stream.vertexProgramAt(draw);
        const StateLoadProgram* vertexProgram = vertex ? stream.programAt(vertex->target) : nullptr;
        const StateLoadProgram* fragmentProgram = stream.fragmentProgramAt(draw);
        return std::pair{vertexProgram && vertexProgram->loads(address),
                         fragmentProgram && fragmentProgram->loads(address)};
    };
    // These two show that the helper does find a bound address, which gives the two negative
    // checks on the second draw their meaning.
    EXPECT_EQ(loads(stream.draws[0], vertexBuffer->gpuAddress()).first, true);
    EXPECT_EQ(loads(stream.draws[0], fragmentBuffer->gpuAddress()).second, true);
    EXPECT_EQ(loads(stream.draws[1], vertexBuffer->gpuAddress()).first, false);
    EXPECT_EQ(loads(stream.draws[1], fragmentBuffer->gpuAddress()).second, false);
}

// The object and mesh stages run as kernels, whose arguments are gathered whole at every dispatch: there the marks say
// only what to make resident, so an emptied slot, a new offset or a sampler marks nothing, while a range marks its
// empty slots too. An emptied user slot holds nothing of the buffer that it held, nor the offset given with the nil.
TEST_F(RenderBindings, TheEmulatedStagesMarkOnlyWhatFillsASlot) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    // An empty descriptor gives a sampler with default settings. What it samples is of no account
    // here, as the test looks at the marks alone.
    const Ref<NVXSamplerState> sampler = device().newSamplerStateWithDescriptor({});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    for (const GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh}) {
        SCOPED_TRACE(static_cast<int>(stage));
        const bool object = stage == GeometryStage::Object;
        // The emulated stages have setters of their own, so the helper picks the one for the stage
        // of this iteration and lets the same steps run on both.
        const auto setBuffer = [&](NVXBuffer* bound, uint64_t offset, uint64_t slot) {
            object ? encoder->setObjectBuffer(bound, offset, slot) : encoder->setMeshBuffer(bound, offset, slot);
        };
        // Slot 3 keeps its buffer to be given a new offset, slot 4 is an application slot that
        // will be emptied, and slot 40 is one that the driver's table holds, to be emptied as
        // well.
        setBuffer(buffer.get(), 16, 3);
        setBuffer(buffer.get(), 16, 4);
        setBuffer(buffer.get(), 16, 40);
        // Looked up after the first setters, because `existingGeometry()` has nothing to return
        // until one of them has brought the stages into being.
        StageBindings& bindings = contextOf(*encoder).existingGeometry()->service(stage).bindings;
        // A reference to the live table. The checks further down read through it what the later
        // setters wrote, without asking for it again.
        const FixedLayoutUserArgumentTable& table = *bindings.userTable();
        // The three buffers above have left marks. They are cleared here so that the masks can be
        // expected to be wholly empty after the calls that follow.
        bindings.dirty = {};

        // The offset 32 comes with a nil buffer and has to be dropped: the slot's address is
        // expected to be 0 afterwards, not 32. The same goes for the driver's slot 40 in the next
        // call.
        setBuffer(nullptr, 32, 4);
        setBuffer(nullptr, 32, 40);
        object ? encoder->setObjectTexture(nullptr, 5) : encoder->setMeshTexture(nullptr, 5);
        object ? encoder->setObjectSamplerState(sampler.get(), 1) : encoder->setMeshSamplerState(sampler.get(), 1);
        object ? encoder->setObjectSamplerState(sampler.get(), 0.0f, 2.0f, 2)
               : encoder->setMeshSamplerState(sampler.get(), 0.0f, 2.0f, 2);
        // The new offset counts from the start of the buffer. Slot 3 held offset 16, so the
        // address has to become the buffer's plus 48, not plus 64.
        object ? encoder->setObjectBufferOffset(48, 3) : encoder->setMeshBufferOffset(48, 3);
        object ? encoder->setObjectVisibleFunctionTable(nullptr, 6) : encoder->setMeshVisibleFunctionTable(nullptr, 6);
        // Seven kinds of call were made since the marks were cleared, and one wrong mark from any
        // of them fails here. The checks come before the range setter below, which is expected to
        // mark.
        EXPECT_FALSE(bindings.dirty.buffers.any());
        EXPECT_FALSE(bindings.dirty.bufferResources.any());
        EXPECT_FALSE(bindings.dirty.textures.any());
        EXPECT_FALSE(bindings.dirty.textureResources.any());
        EXPECT_FALSE(bindings.dirty.samplers.any());
        EXPECT_EQ(bindings.bufferResource(4), nullptr);
        EXPECT_EQ(table.bufferAddresses[4], 0u);
        EXPECT_EQ(table.secondAddresses[4], 0u);
        EXPECT_EQ(table.bufferLengths[4], 0u);
        EXPECT_EQ(table.bufferBounds[4].bound, 0u);
        EXPECT_EQ(table.bufferBounds[4].base, 0u);
        // The driver's columns are asked by the binding slot itself, so 40 is passed as it is. The
        // application's table holds no words for that slot, so its emptying has to be checked
        // here.
        DriverBufferColumns<69>& driver = contextOf(*encoder).existingGeometry()->service(stage).driverTable.buffers;
        EXPECT_EQ(driver.address(40), 0u);
        EXPECT_EQ(driver.secondAddress(40), 0u);
        EXPECT_EQ(table.bufferAddresses[3], buffer->gpuAddress() + 48);

        // Slots 60 to 67 lie in both halves of the masks.
        std::array<NVXBuffer*, 8> range{buffer.get(), nullptr, buffer.get(), nullptr,
                                        nullptr,      nullptr, buffer.get(), buffer.get()};
        const std::array<uint64_t, 8> offsets{};
        // Eight entries from slot 60 fill slots 60 to 67. The entries for 61, 63, 64 and 65 are
        // nil, and those slots are still expected to be marked.
        object ? encoder->setObjectBuffers(range, offsets, 60) : encoder->setMeshBuffers(range, offsets, 60);
        // The loop looks one slot beyond the range at either end. Slot 68 is the last that these
        // stages have, so a mask built one bit too long would show there.
        for (uint32_t slot = 59; slot <= 68; ++slot) {
            EXPECT_EQ(bindings.dirty.bufferResources.test(slot), slot >= 60 && slot < 68) << slot;
        }
        const std::array<uint8_t, 20> bytes{1, 2, 3};
        object ? encoder->setObjectBytes(bytes.data(), bytes.size(), 7) : encoder->setMeshBytes(bytes.data(), 20, 7);
        // Slot 7 was outside the range set above, so its mark can come from the bytes alone.
        EXPECT_TRUE(bindings.dirty.buffers.test(7));
        EXPECT_EQ(table.bufferLengths[7], 20u);
    }
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// An index that names no slot is refused and said under the setter that the application called, in every stage. The
// call is ignored: it marks nothing for the next draw to gather again.
TEST_F(RenderBindings, ABindingIndexPastTheSlotsIsReportedUnderItsSetter) {
    // Well past the last slot of each kind of binding. Two of the cases use the first index that
    // is refused instead, 128 for textures and 70 for buffers, so the boundary itself is covered
    // too.
    constexpr uint64_t kPast = 1000;
    // The range setters take spans, which need an element with an address. These three named null
    // pointers provide one, so that a range of one binding can be passed without making an object.
    NVXBuffer* const noBuffer = nullptr;
    NVXTexture* const noTexture = nullptr;
    NVXSamplerState* const noSampler = nullptr;
    // A plain pointer is enough, as the pass descriptor holds the reference for the length of the
    // test.
    NVXTexture* const texture = pass.colorAttachments[0].texture.get();
    const Ref<NVXVisibleFunctionTable> functions =
        pipeline->newVisibleFunctionTableWithDescriptor({.functionCount = 4}, NVXRenderStages::Fragment);
    ASSERT_TRUE(functions);
    const uint64_t offset = 0;
    const uint32_t word = 7;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    // The geometry stages exist before, as the first of their setters brings them into being.
    encoder->setObjectBuffer(nullptr, 0, 0);
    // A mark that is already set would hide the same mark made by a refused call. The draw comes
    // after the setter above so that the pending marks are taken up before the cases start.
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const RenderContext& context = contextOf(*encoder);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"setVertexTextures",
         [&] {
             // Textures have slots 0 to 127, so this is the first index that names none. The
             // texture is a real one, so a nil binding cannot be the reason that nothing is
             // marked.
             encoder->setVertexTextures({&texture, 1}, 128);
         }},
        {"setFragmentVisibleFunctionTable", [&] { encoder->setFragmentVisibleFunctionTable(functions.get(), 70); }},
        {"setTileVisibleFunctionTable", [&] { encoder->setTileVisibleFunctionTable(functions.get(), kPast); }},
        {"setVertexBuffer", [&] { encoder->setVertexBuffer(nullptr, 0, kPast); }},
        {"setFragmentBufferOffset", [&] { encoder->setFragmentBufferOffset(0, kPast); }},
        {"setFragmentBytes", [&] { encoder->setFragmentBytes(&word, sizeof word, kPast); }},
        {"setVertexSamplerStates",
         [&] {
             encoder->setVertexSamplerStates({&noSampler, 1}, kPast);
         }},
        {"setFragmentTextures",
         [&] {
             encoder->setFragmentTextures({&noTexture, 1}, kPast);
         }},
        {"setTileBuffers",
         [&] {
             // Both spans hold one entry, as a range of buffers needs an offset for each of them.
             encoder->setTileBuffers({&noBuffer, 1}, {&offset, 1}, kPast);
         }},
        {"setObjectBuffer", [&] { encoder->setObjectBuffer(nullptr, 0, kPast); }},
        {"setMeshTextures",
         [&] {
             encoder->setMeshTextures({&noTexture, 1}, kPast);
         }},
    };
    for (const auto& [call, set] : cases) {
        SCOPED_TRACE(call);
        // This is a copy on purpose: `context` is a live reference, and comparing it with itself
        // would pass whatever the call did.
        const RenderDirtyBits before = context.dirty;
        // Recording starts again for each case and is read straight after the call, so the single
        // report expected below belongs to this setter alone.
        Platform::startRecordingEvents();
        set();
        const auto reports = Platform::takeRecordedEvents().failureReports;
        // An assertion rather than an expectation, because the next lines read the first element.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].method, call);
        EXPECT_EQ(reports[0].message, "Binding index is out of range");
        // The dirty word and the two values fields are kept apart, so all three are compared. A
        // texture setter that got past the index check would touch a values field as well as the
        // word.
        EXPECT_EQ(context.dirty.word, before.word);
        EXPECT_EQ(context.dirty.vertexValues, before.vertexValues);
        EXPECT_EQ(context.dirty.fragmentValues, before.fragmentValues);
    }
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// A setter of one slot is said under its own name, and a setter of a range under the range's, though each is made of
// the other: a texture, a sampler with or without clamps, a fragment or tile buffer; function tables by the range.
TEST_F(RenderBindings, ASingleSlotOrRangeSetterIsReportedUnderItsOwnName) {
    constexpr uint64_t kPast = 1000;
    NVXTexture* const texture = pass.colorAttachments[0].texture.get();
    // The tables are nil, yet a report is expected: the index is checked whether or not there is
    // something to bind.
    NVXVisibleFunctionTable* const noFunctions = nullptr;
    NVXIntersectionFunctionTable* const noIntersections = nullptr;
    // One entry each, so a range setter has exactly one slot to refuse and gives exactly one
    // report.
    const std::span<NVXVisibleFunctionTable* const> vfts{&noFunctions, 1};
    const std::span<NVXIntersectionFunctionTable* const> ifts{&noIntersections, 1};
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    using Set = std::function<void(NVXRenderCommandEncoder&)>;
    // Some names stand twice because the sampler setters have two forms, with and without
    // level-of-detail clamps, and both are to be reported under the same name. Function tables
    // appear in their range form.
    const std::pair<const char*, Set> cases[] = {
        {"setVertexTexture", [&](auto& e) { e.setVertexTexture(texture, kPast); }},
        {"setVertexSamplerState", [](auto& e) { e.setVertexSamplerState(nullptr, kPast); }},
        {"setVertexSamplerState", [](auto& e) { e.setVertexSamplerState(nullptr, 0.5f, 2.0f, kPast); }},
        {"setFragmentBuffer", [](auto& e) { e.setFragmentBuffer(nullptr, 0, kPast); }},
        {"setFragmentTexture", [&](auto& e) { e.setFragmentTexture(texture, kPast); }},
        {"setFragmentSamplerState", [](auto& e) { e.setFragmentSamplerState(nullptr, kPast); }},
        {"setFragmentSamplerState", [](auto& e) { e.setFragmentSamplerState(nullptr, 0.5f, 2.0f, kPast); }},
        {"setTileBuffer", [](auto& e) { e.setTileBuffer(nullptr, 0, kPast); }},
        {"setTileTexture", [&](auto& e) { e.setTileTexture(texture, kPast); }},
        {"setTileSamplerState", [](auto& e) { e.setTileSamplerState(nullptr, kPast); }},
        {"setTileSamplerState", [](auto& e) { e.setTileSamplerState(nullptr, 0.5f, 2.0f, kPast); }},
        {"setObjectTexture", [&](auto& e) { e.setObjectTexture(texture, kPast); }},
        {"setObjectSamplerState", [](auto& e) { e.setObjectSamplerState(nullptr, kPast); }},
        {"setObjectSamplerState", [](auto& e) { e.setObjectSamplerState(nullptr, 0.5f, 2.0f, kPast); }},
        {"setMeshTexture", [&](auto& e) { e.setMeshTexture(texture, kPast); }},
        {"setMeshSamplerState", [](auto& e) { e.setMeshSamplerState(nullptr, kPast); }},
        {"setMeshSamplerState", [](auto& e) { e.setMeshSamplerState(nullptr, 0.5f, 2.0f, kPast); }},
        {"setVertexVisibleFunctionTables", [&](auto& e) { e.setVertexVisibleFunctionTables(vfts, kPast); }},
        {"setFragmentVisibleFunctionTables", [&](auto& e) { e.setFragmentVisibleFunctionTables(vfts, kPast); }},
        {"setTileVisibleFunctionTables", [&](auto& e) { e.setTileVisibleFunctionTables(vfts, kPast); }},
        {"setObjectVisibleFunctionTables", [&](auto& e) { e.setObjectVisibleFunctionTables(vfts, kPast); }},
        {"setMeshVisibleFunctionTables", [&](auto& e) { e.setMeshVisibleFunctionTables(vfts, kPast); }},
        {"setVertexIntersectionFunctionTables", [&](auto& e) { e.setVertexIntersectionFunctionTables(ifts, kPast); }},
        {"setFragmentIntersectionFunctionTables",
         [&](auto& e) { e.setFragmentIntersectionFunctionTables(ifts, kPast); }},
        {"setTileIntersectionFunctionTables", [&](auto& e) { e.setTileIntersectionFunctionTables(ifts, kPast); }},
        {"setObjectIntersectionFunctionTables", [&](auto& e) { e.setObjectIntersectionFunctionTables(ifts, kPast); }},
        {"setMeshIntersectionFunctionTables", [&](auto& e) { e.setMeshIntersectionFunctionTables(ifts, kPast); }},
    };
    for (const auto& [call, set] : cases) {
        SCOPED_TRACE(call);
        // Restarting the recording keeps a report left by one setter from being counted for the
        // next.
        Platform::startRecordingEvents();
        set(*encoder);
        const auto reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), 1u);
        // The name is what this test is about. A single-slot setter that hands its work to the
        // range setter, or the other way round, must still pass on the name that the application
        // used.
        EXPECT_EQ(reports[0].method, call);
        EXPECT_EQ(reports[0].message, "Binding index is out of range");
    }
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// A range that runs past the last slot binds and marks the slots that it reaches, and says the slot past them. The
// combined setter binds the half that its slot takes: a sampler alone marks the stage's arguments, and no texture.
TEST_F(RenderBindings, ARangeThatRunsPastTheLastSlotBindsTheSlotsThatItReaches) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    const Ref<NVXSamplerState> sampler = device().newSamplerStateWithDescriptor({});
    ASSERT_TRUE(buffer && sampler);
    NVXTexture* const texture = pass.colorAttachments[0].texture.get();
    // Each range has two entries and starts at the last slot of its kind: buffers at 69, textures
    // at 127, samplers at 15. The first entry fits, and the second would go to 70, 128 or 16,
    // which is refused.
    const std::array<NVXBuffer*, 2> buffers{buffer.get(), buffer.get()};
    const std::array<uint64_t, 2> offsets{};
    const std::array<NVXTexture*, 2> textures{texture, texture};
    const std::array<NVXSamplerState*, 2> samplers{sampler.get(), sampler.get()};
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    using namespace RenderDirty;
    // A row gives the exact state expected after one call on cleared marks. Since the words are
    // compared for equality, a mark too many fails as surely as one missing.
    struct Case {
        const char* call;
        std::function<void()> set;
        uint64_t word;
        uint16_t fragmentValues;
        // Looks at the stage's own masks, which are separate from the context's dirty word. A
        // function is needed because the masks have to be read after the call, not when the table
        // is built.
        std::function<bool()> slotMarked;
    };
    const Case cases[] = {
        {"setVertexBuffers", [&] { encoder->setVertexBuffers(buffers, offsets, 69); },
         kVertexArguments | kVertexBufferResources, 0,
         [&] {
             // Both masks are wanted for a buffer: the first has the slot's arguments gathered
             // again, the second has the buffer made resident.
             return context.vertexBindings.dirty.buffers.test(69) &&
                    context.vertexBindings.dirty.bufferResources.test(69);
         }},
        {"setFragmentTextures", [&] { encoder->setFragmentTextures(textures, 127); },
         kFragmentArguments | kFragmentTextureResources, 16,
         [&] { return context.fragmentBindings.dirty.textures.test(127); }},
        {"setFragmentSamplerStates", [&] { encoder->setFragmentSamplerStates(samplers, 15); }, kFragmentArguments, 0,
         [&] { return context.fragmentBindings.dirty.samplers.test(15); }},
        {"setFragmentTexture", [&] { encoder->setFragmentTexture(texture, 128, sampler.get(), 15); },
         kFragmentArguments, 0,
         [&] {
             // The texture half names slot 128 and is refused, the sampler half names slot 15 and
             // is bound. The empty texture mask shows that the refused half left no trace, and the
             // one report expected below is that half's.
             return context.fragmentBindings.dirty.samplers.test(15) && !context.fragmentBindings.dirty.textures.any();
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.call);
        // The marks live in three places, the context's and those of each stage. All are cleared,
        // because a bit left by the row before would break the exact comparison of this one.
        context.dirty = {};
        context.vertexBindings.dirty = {};
        context.fragmentBindings.dirty = {};
        Platform::startRecordingEvents();
        row.set();
        // Exactly one report, although the call also bound a slot: the refusal of the second entry
        // does not undo the first.
        EXPECT_THAT(methodsOf(Platform::takeRecordedEvents().failureReports), ::testing::ElementsAre(row.call));
        EXPECT_EQ(context.dirty.word, row.word);
        EXPECT_EQ(context.dirty.vertexValues, 0u);
        EXPECT_EQ(context.dirty.fragmentValues, row.fragmentValues);
        // Checked last and separately, as the dirty word says that the stage has something to
        // gather but not which slot it is.
        EXPECT_TRUE(row.slotMarked());
    }
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// An empty range refuses nothing, so it marks its stage as every range does, wherever it starts.
TEST_F(RenderBindings, AnEmptyRangeMarksItsStage) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    using namespace RenderDirty;
    // A row names the call for the trace and gives the marks expected of it. The name is not
    // compared with a report here, so it may carry a few words of explanation.
    struct Case {
        const char* call;
        std::function<void()> set;
        uint64_t word;
        uint16_t fragmentValues;
        // The default lets rows leave the field out. One row sets it, the vertex textures, as the
        // counterpart of the value that the fragment textures leave in `fragmentValues`.
        uint16_t vertexValues = 0;
    };
    // The rows come in two groups: starts within the slots, and starts at 70, 128, 16 and 1000,
    // which a range with one entry would have refused. The expected marks are of the same kind in
    // both groups.
    const Case cases[] = {
        {"setVertexBuffers", [&] { encoder->setVertexBuffers({}, {}, 3); }, kVertexArguments | kVertexBufferResources,
         0},
        {"setFragmentTextures", [&] { encoder->setFragmentTextures({}, 3); },
         kFragmentArguments | kFragmentTextureResources, 16},
        {"setFragmentSamplerStates", [&] { encoder->setFragmentSamplerStates({}, 3); }, kFragmentArguments, 0},
        {"setFragmentSamplerStates with clamps", [&] { encoder->setFragmentSamplerStates({}, {}, {}, 3); },
         kFragmentArguments, 0},
        // Past the last slot: a range of no bindings names no slot, so nothing is refused or said.
        {"setFragmentBuffers past the slots", [&] { encoder->setFragmentBuffers({}, {}, 70); },
         kFragmentArguments | kFragmentBufferResources, 0},
        {"setVertexTextures past the slots", [&] { encoder->setVertexTextures({}, 128); },
         kVertexArguments | kVertexTextureResources, 0, 16},
        {"setVertexSamplerStates past the slots", [&] { encoder->setVertexSamplerStates({}, 16); }, kVertexArguments,
         0},
        {"setVertexSamplerStates with clamps past the slots",
         [&] { encoder->setVertexSamplerStates({}, {}, {}, 1000); }, kVertexArguments, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.call);
        // Clearing the context's marks is enough here. An empty range names no slot, so the
        // stages' slot masks are not examined.
        context.dirty = {};
        Platform::startRecordingEvents();
        row.set();
        // A check of the starting index alone, made without looking at the length of the range,
        // would report the rows past the slots and fail here.
        EXPECT_THAT(Platform::takeRecordedEvents().failureReports, ::testing::IsEmpty());
        EXPECT_EQ(context.dirty.word, row.word);
        EXPECT_EQ(context.dirty.fragmentValues, row.fragmentValues);
        EXPECT_EQ(context.dirty.vertexValues, row.vertexValues);
    }
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// Bytes that no command would have room for wait only at a slot that exists: an index that names none is said at once
// under the setter that the application called, as it is when the pool has room, and so is a new offset at it. The
// call costs the pass nothing, and the draws after it report nothing more. The emulated stages have one slot fewer
// than the others: index 69 names none there.
TEST_F(RenderBindings, AnIndexPastTheSlotsIsReportedUnderItsSetterWhenTheBytesFindNoRoom) {
    // Needed for the tile dispatch at the end of each pass. It is made once, outside the loop, as
    // it does not depend on the row.
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
    using Set = std::function<void(NVXRenderCommandEncoder&, uint64_t slot)>;
    // Each row pairs the bytes setter of a stage with the offset setter of the same stage, and
    // both are called at the same refused slot.
    const struct {
        const char* bytesCall;
        Set setBytes;
        const char* offsetCall;
        Set setOffset;
        // Where it is not 1000 it is the first index refused: 70 for the vertex and tile stages,
        // 69 for the object stage.
        uint64_t slot;
        // The pool from which the stage would take room for its bytes. It is retired before the
        // call, so the bytes would need a new buffer that they cannot get.
        Pool pool;
    } rows[] = {
        {"setVertexBytes", [&](auto& e, uint64_t s) { e.setVertexBytes(bytes.data(), bytes.size(), s); },
         "setVertexBufferOffset", [](auto& e, uint64_t s) { e.setVertexBufferOffset(8, s); }, 70, Pool::ShaderData},
        {"setFragmentBytes", [&](auto& e, uint64_t s) { e.setFragmentBytes(bytes.data(), bytes.size(), s); },
         "setFragmentBufferOffset", [](auto& e, uint64_t s) { e.setFragmentBufferOffset(8, s); }, 1000,
         Pool::FragmentData},
        {"setTileBytes", [&](auto& e, uint64_t s) { e.setTileBytes(bytes.data(), bytes.size(), s); },
         "setTileBufferOffset", [](auto& e, uint64_t s) { e.setTileBufferOffset(8, s); }, 70, Pool::FragmentData},
        {"setObjectBytes", [&](auto& e, uint64_t s) { e.setObjectBytes(bytes.data(), bytes.size(), s); },
         "setObjectBufferOffset", [](auto& e, uint64_t s) { e.setObjectBufferOffset(8, s); }, 69, Pool::ShaderData},
        {"setMeshBytes", [&](auto& e, uint64_t s) { e.setMeshBytes(bytes.data(), bytes.size(), s); },
         "setMeshBufferOffset", [](auto& e, uint64_t s) { e.setMeshBufferOffset(8, s); }, 1000, Pool::ShaderData},
    };
    // Taking the events leaves recording on, so the helper can be called three times after one
    // start and each time gives what was reported since the last. It checks the message on the
    // way, which the callers therefore do not.
    const auto methods = [] {
        std::vector<std::string> names;
        for (const auto& report : Platform::takeRecordedEvents().failureReports) {
            EXPECT_EQ(report.message, "Binding index is out of range");
            names.push_back(report.method);
        }
        return names;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytesCall);
        // Each row has its own encoder and its own submission, so a pool retired for one stage
        // does not carry over to the next.
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        // The geometry stages exist before their pool is refused.
        encoder->setObjectBuffer(nullptr, 0, 0);
        // Without this the bytes could still fit in the buffer that the pool has open, and the
        // refusal set up below would not be met.
        contextOf(*encoder).common.allocator.retireBuffer(row.pool);
        Platform::startRecordingEvents();
        // The second argument is the number of requests to refuse, far more than these calls make.
        // The refusals last until `failPooledBuffer(0)`.
        failPooledBuffer(1, 100);
        row.setBytes(*encoder, row.slot);
        // The index has to be checked before room is sought. Bytes kept waiting for a slot that
        // does not exist would be reported late, at a draw, or not at all.
        EXPECT_THAT(methods(), testing::ElementsAre(row.bytesCall));
        row.setOffset(*encoder, row.slot);
        EXPECT_THAT(methods(), testing::ElementsAre(row.offsetCall));
        // Refusals end before the draw, so the rest of the pass has room and a command lost or
        // split can be put down to the ignored calls.
        failPooledBuffer(0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setRenderPipelineState(tile.get());
        encoder->dispatchThreadsPerTile({8, 8, 1});
        // This take covers both draws' setters and the tile dispatch. A report here would mean
        // that something of the refused bytes was left waiting and was tried again.
        EXPECT_THAT(methods(), testing::IsEmpty());
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // The ignored call cost the pass no command: both draws and the tile dispatch run in the first.
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_FALSE(commands[0]->isSkipped);
        EXPECT_EQ(commands[0]->stream.draws.size(), 3u);
    }
}

// A tools index past a stage's driver slots is said under the application's call, once for each stage named.
TEST_F(RenderBindings, AToolsIndexPastTheSlotsIsReportedUnderTheApplicationsCall) {
    using enum NVXRenderStages;
    // Five stages alone and one combination of three. The combination shows that the refusal for
    // one stage does not keep the others from being reported.
    for (const NVXRenderStages stages : {Vertex, Fragment, Tile, Object, Mesh, Vertex | Tile | Mesh}) {
        SCOPED_TRACE(static_cast<int>(stages));
        // Each stage is one bit, so the number of bits set is the number of reports to expect: one
        // for a single stage, three for `Vertex | Tile | Mesh`.
        const size_t named = std::popcount(static_cast<uint32_t>(stages));
        const Ref<NVXRenderCommandEncoder> classic = begin();
        Platform::startRecordingEvents();
        // Index 3 is the one past the slots. The other tests of this setter use index 0, which is
        // taken.
        classic->setToolsDispatchBufferSPI(0x1000, 3, stages);
        // A vector of `named` equal strings is compared with the reports in full, so a stage left
        // out and a stage reported twice both fail.
        EXPECT_THAT(methodsOf(Platform::takeRecordedEvents().failureReports),
                    testing::ElementsAreArray(std::vector<std::string>(named, "setToolsDispatchBufferSPI")));
        classic->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
}

// The classic encoder's object stage refuses and says a threadgroup memory index past its table, as the fourth
// generation's does, under the setter that the application called.
TEST_F(RenderBindings, AnObjectThreadgroupMemoryIndexPastTheTableIsRefusedAndSaid) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    Platform::startRecordingEvents();
    // The last index that the table has. The call is accepted, and it also brings the object stage
    // into being, which the `existingGeometry()` lookup below relies on.
    encoder->setObjectThreadgroupMemoryLength(512, kMaxThreadgroupArguments - 1);
    // One past the last index, with a different length on purpose. If the index were clamped
    // instead of refused, the last entry would read 64 and not 512.
    encoder->setObjectThreadgroupMemoryLength(64, kMaxThreadgroupArguments);
    const auto& lengths =
        contextOf(*encoder).existingGeometry()->service(GeometryStage::Object).driverTable.threadgroupLengths;
    EXPECT_EQ(lengths[kMaxThreadgroupArguments - 1], 512u);
    const auto reports = Platform::takeRecordedEvents().failureReports;
    // One report for two calls: the accepted index before it has to stay silent.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "setObjectThreadgroupMemoryLength");
    EXPECT_EQ(reports[0].message, "index is beyond the threadgroup memory arguments");
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// The tile stage's threadgroup memory index past the table is refused and said at a line of its own, not at the line of
// the end's report.
TEST_F(RenderBindings, ATileThreadgroupMemoryIndexPastTheTableIsSaidAtItsOwnLine) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    Platform::startRecordingEvents();
    // The same boundary as on the object stage: the last index is taken and the next one refused.
    // Here the call carries an offset as well, 256 for the accepted one.
    encoder->setThreadgroupMemoryLength(64, 256, kMaxThreadgroupArguments - 1);
    encoder->setThreadgroupMemoryLength(64, 512, kMaxThreadgroupArguments);
    // The stored word is the offset 256, which is 0x100, with the top bit set. Had the refused
    // call written over the last entry, its offset 512 would show as 0x80000200.
    EXPECT_EQ(contextOf(*encoder).tileDispatch.driver.threadgroupOffsets[kMaxThreadgroupArguments - 1], 0x80000100u);
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "setThreadgroupMemoryLength");
    EXPECT_EQ(reports[0].message, "index is beyond the threadgroup memory arguments");
    // Method and message say which call failed, while the line tells apart the places in the
    // encoder that report. That is why the report's third part is checked too.
    EXPECT_NE(reports[0].line, 255u);
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// What the application asks of an encoder after its real end is ignored, and quietly: no setter says anything, and the
// end's is the only report of a call after the end. Neither pass gains or loses work by it.
TEST_F(RenderBindings, CallsAfterTheRealEndAreIgnoredQuietly) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    ASSERT_TRUE(buffer);
    NVXTexture* const texture = pass.colorAttachments[0].texture.get();
    const uint32_t word = 7;
    const Ref<NVXRenderCommandEncoder> first = begin();
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->endEncoding();
    const Ref<NVXRenderCommandEncoder> second = begin();
    // Checked once the second encoder has begun. All the calls below depend on the first encoder
    // having no context left, so the test stops here if it still has one.
    ASSERT_EQ(static_cast<ZVKW9XFamilyRenderContext&>(*first).context(), nullptr);
    Platform::startRecordingEvents();
    first->setVertexBuffer(buffer.get(), 0, 1);
    first->setFragmentTexture(texture, 1);
    // This index, and the 1000 in two of the calls below, would be reported on an encoder that is
    // still open. After the end the missing context has to be noticed before the index is looked
    // at.
    first->setFragmentSamplerState(nullptr, 1000);
    first->setTileBytes(&word, sizeof word, 2);
    first->setObjectBuffer(buffer.get(), 0, 1);
    first->setMeshTexture(texture, 1);
    first->setObjectThreadgroupMemoryLength(64, 1000);
    first->setThreadgroupMemoryLength(64, 0, 1000);
    // Names a stage of each kind, one that the encoder runs itself and one that is emulated, so
    // both paths are tried without a context.
    first->setToolsDispatchBufferSPI(0x1000, 0, NVXRenderStages::Vertex | NVXRenderStages::Object);
    first->setRenderPipelineState(pipeline.get());
    // Six vertices match neither the 3 of the first pass nor the 9 of the second, so this draw
    // would be recognised if it landed in either command.
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    EXPECT_THAT(Platform::takeRecordedEvents().failureReports, ::testing::IsEmpty());
    // The second encoder still works after the stray calls on the first, and its own draw is the
    // one that its command is checked for.
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
    second->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    const auto commands = renderCommands(submission);
    // One command for each encoder. The calls after the end must neither add a command nor merge
    // the two.
    ASSERT_EQ(commands.size(), 2u);
    const uint64_t vertices[] = {3, 9};
    for (size_t index = 0; index < commands.size(); ++index) {
        SCOPED_TRACE(index);
        ASSERT_EQ(commands[index]->stream.draws.size(), 1u);
        // The vertex count identifies the draw: the first command has to hold the draw of 3 and
        // the second the draw of 9.
        EXPECT_EQ(commands[index]->stream.draws[0].count, vertices[index]);
    }
}

// Bytes whose pool is refused a buffer, in the open command and again in the one that the split begins, still reach
// the next draw that runs, in either stage. A refused pool leaves the command's resource list full, which splits even a
// pass into a memoryless target: its bytes go on in the new command too.
TEST_F(RenderBindings, BytesWhosePoolWasRefusedReachTheNextDrawThatRuns) {
    vertexFunction.buffers = fragmentFunction.buffers = {{.index = 3}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    for (const bool memoryless : {false, true})
        for (const RenderBindingStage stage : {RenderBindingStage::Vertex, RenderBindingStage::Fragment}) {
            // Counting up moves the point at which room is found again. With one refusal the open
            // command fails and a later request may succeed; higher counts also refuse the command
            // that the split begins.
            for (const uint64_t refusals : {1, 2, 3, 4, 5, 6, 7, 8}) {
                SCOPED_TRACE(testing::Message() << static_cast<int>(stage) << ", " << refusals << " refused"
                                                << (memoryless ? ", memoryless" : ""));
                const bool vertex = stage == RenderBindingStage::Vertex;
                // The target is changed in the fixture's pass and not changed back, so the
                // memoryless round has to be the last of the outer loop.
                if (memoryless) useMemorylessColorTarget();
                const Ref<NVXRenderCommandEncoder> encoder = begin();
                // Confirms that the pass is of the kind this round is meant for. Otherwise the
                // memoryless round could pass by testing a stored target again.
                ASSERT_EQ(encoder->isMemorylessRender(), memoryless);
                // Gives the open command work of its own before the bytes come, so a split has a
                // real command to end.
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                RenderContext& context = contextOf(*encoder);
                // The pool's open buffer is given up, which forces the setter to ask for a new one
                // and so to meet the refusals.
                context.common.allocator.retireBuffer(vertex ? Pool::ShaderData : Pool::FragmentData);
                const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
                failPooledBuffer(1, refusals);
                vertex ? encoder->setVertexBytes(bytes.data(), bytes.size(), 3)
                       : encoder->setFragmentBytes(bytes.data(), bytes.size(), 3);
                // What is left of the higher counts is called off here. The draw that follows can
                // then get room, and the bytes that still wait have to be placed by it.
                failPooledBuffer(0);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                // Read after the draw, since waiting bytes have no address before it, and before
                // the end, since the context goes with it.
                const uint64_t address =
                    (vertex ? context.vertexBindings : context.fragmentBindings).userTable()->bufferAddresses[3];
                encoder->endEncoding();

                const Submission submission = commit();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const auto commands = renderCommands(submission);
                ASSERT_FALSE(commands.empty());
                ASSERT_FALSE(commands.back()->isSkipped);
                // The draw that reads the bytes is the last one of the last command, whether or
                // not the pass was split. An earlier command may hold the first draw.
                const Stream& stream = commands.back()->stream;
                ASSERT_FALSE(stream.draws.empty());
                const Draw& draw = stream.draws.back();
                // The vertex stage's program is reached through its record, the fragment stage's
                // from the draw. A missing record leaves `program` null, which the assertion below
                // turns into a failure.
                const StreamRecord* record = stream.vertexProgramAt(draw);
                const StateLoadProgram* program =
                    vertex ? (record ? stream.programAt(record->target) : nullptr) : stream.fragmentProgramAt(draw);
                ASSERT_NE(program, nullptr);
                // Address 0 means that the bytes were not placed at all. The failure is recorded
                // and the loop goes on, so that the run shows which other refusal counts fail too.
                if (address == 0) {
                    ADD_FAILURE() << "the bytes were dropped";
                    continue;
                }
                // Both halves are needed: the draw's program has to load from this address, and
                // the memory there has to hold the bytes. Either one alone could be right while
                // the draw reads something else.
                EXPECT_TRUE(program->loads(address));
                EXPECT_EQ(submission.read(address, bytes.size()).bytes,
                          std::vector<uint8_t>(bytes.begin(), bytes.end()));
            }
        }
}

// Bytes longer than any buffer of their pool fit in no command. A pass into a memoryless target, which may not be
// split, is not split for them: its one command is lost, where a split would only add another that cannot hold them
// either. Any other pass keeps its earlier draws in the command that the split ends.
TEST_F(RenderBindings, BytesThatNoPoolBufferHoldsSplitOnlyAPassThatMaySplit) {
    vertexFunction.buffers = {{.index = 3}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    for (const bool memoryless : {false, true}) {
        SCOPED_TRACE(memoryless ? "memoryless" : "stored");
        // As the switch to a memoryless target stays in the fixture's pass, the stored round runs
        // first.
        if (memoryless) useMemorylessColorTarget();
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        ASSERT_EQ(encoder->isMemorylessRender(), memoryless);
        // The size is asked of the device instead of being written down here, so the bytes stay
        // too long if the pool's parameters change.
        const uint64_t poolBytes =
            contextOf(*encoder).common.device.dataBufferParams()[toUnderlying(Pool::ShaderData)].size;
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        // Longer by 64 than a whole buffer of the pool, so not even an empty one could take them.
        // No refusal has to be arranged, as the length alone is enough.
        const std::vector<uint8_t> bytes(poolBytes + 64, 7);
        encoder->setVertexBytes(bytes.data(), bytes.size(), 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_FALSE(commands.empty());
        if (memoryless) {
            // A split would show as a second command. The one command holds the earlier draw too,
            // which is lost along with it.
            EXPECT_EQ(commands.size(), 1u);
            EXPECT_TRUE(commands.front()->isSkipped);
        } else {
            // A lower limit, because the number of commands after the first is not what this test
            // fixes. The first has to run with the earlier draw, and the last has to be lost.
            ASSERT_GE(commands.size(), 2u);
            EXPECT_FALSE(commands.front()->isSkipped);
            // The command that the split ended holds the draw made before the bytes, and not the
            // later one, which needed them.
            EXPECT_EQ(commands.front()->stream.draws.size(), 1u);
            EXPECT_TRUE(commands.back()->isSkipped);
        }
    }
}

// Bytes that fit in no command stay waiting, and each later draw splits once to place them in a fresh command. That
// command, refused them too, is lost with the draw; it is not split again into an empty command that runs, reloading
// and storing the tiles for nothing, while the split handlers hear of a second split.
TEST_F(RenderBindings, WaitingBytesThatFitNowhereSplitOncePerDraw) {
    vertexFunction.buffers = fragmentFunction.buffers = {{.index = 3}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // More than one, so that a cost that grows with each draw can be told from one that is paid
    // once.
    constexpr uint32_t kLaterDraws = 3;
    for (const bool vertex : {true, false}) {
        SCOPED_TRACE(vertex ? "vertex" : "fragment");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        uint32_t splits = 0;
        // Counts the splits as the application hears of them. The commands are counted separately
        // below, and the two numbers have to agree with each other.
        encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t) { ++splits; });
        // Takes the size of the pool that this stage's bytes go to: shader data for the vertex
        // stage, fragment data for the fragment stage.
        const uint64_t poolBytes =
            contextOf(*encoder)
                .common.device.dataBufferParams()[toUnderlying(vertex ? Pool::ShaderData : Pool::FragmentData)]
                .size;
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        // Too long for any buffer of the pool, so the bytes are still waiting at each of the later
        // draws.
        const std::vector<uint8_t> bytes(poolBytes + 64, 7);
        vertex ? encoder->setVertexBytes(bytes.data(), bytes.size(), 3)
               : encoder->setFragmentBytes(bytes.data(), bytes.size(), 3);
        for (uint32_t draw = 0; draw < kLaterDraws; ++draw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        // One split when the bytes are set and one at each later draw: 1 + 3 = 4. A second attempt
        // within a draw would make it 7.
        EXPECT_EQ(splits, 1 + kLaterDraws);
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        // The first command, the one begun when the bytes were set, and one for each later draw: 2
        // + 3 = 5.
        ASSERT_EQ(commands.size(), 2 + kLaterDraws);
        EXPECT_FALSE(commands.front()->isSkipped);
        EXPECT_EQ(commands.front()->stream.draws.size(), 1u);
        // Starts at 1 because command 0 holds the draw made before the bytes and runs. The four
        // after it are lost, and none of them may be an empty command that runs.
        for (size_t index = 1; index < commands.size(); ++index) EXPECT_TRUE(commands[index]->isSkipped) << index;
    }
}

// A tools buffer set at a tools slot, where bytes wait for the next draw, is what that draw reads, in either stage.
TEST_F(RenderBindings, AToolsBufferSetAfterRefusedBytesIsWhatTheNextDrawReads) {
    // Nothing is read from this address by the test. It has to be distinct enough that it cannot
    // be taken for the place where the bytes landed.
    constexpr uint64_t kTools = 0x0000'0012'3456'7800;
    constexpr uint64_t kSlot = RenderSlot::kTools;
    for (const RenderBindingStage stage : {RenderBindingStage::Vertex, RenderBindingStage::Fragment}) {
        SCOPED_TRACE(static_cast<int>(stage));
        const bool vertex = stage == RenderBindingStage::Vertex;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        RenderContext& context = contextOf(*encoder);
        // Gives up the buffer that the stage's pool has open, so that the bytes set below cannot
        // be placed and are left waiting at the tools slot.
        context.common.allocator.retireBuffer(vertex ? Pool::ShaderData : Pool::FragmentData);
        const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
        failPooledBuffer(1, 6);
        vertex ? encoder->setVertexBytes(bytes.data(), bytes.size(), kSlot)
               : encoder->setFragmentBytes(bytes.data(), bytes.size(), kSlot);
        failPooledBuffer(0);
        // Index 0 among the tools buffers is the slot `RenderSlot::kTools`, the same one at which
        // the bytes wait. The stage mask has to name the stage whose bytes were set.
        encoder->setToolsDispatchBufferSPI(kTools, 0, vertex ? NVXRenderStages::Vertex : NVXRenderStages::Fragment);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        // The two stages keep their driver table at different depths, the fragment stage's inside
        // a `common` part. The pointer makes the check below the same for both.
        const uint64_t* const addresses = vertex ? context.vertexDriver.buffers.addresses.data()
                                                 : context.fragmentDriver.common.buffers.addresses.data();
        // The column starts at the first driver slot, hence the subtraction. The check comes after
        // the draw, which is where waiting bytes are placed and could overwrite the tools address.
        EXPECT_EQ(addresses[kSlot - kFirstDriverBufferSlot], kTools);
        encoder->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
}

// A tools buffer takes only the slot's address: a new offset after it moves the slot back into the bytes that wait
// there, and the next draw or tile dispatch reads them from that offset, in each stage.
TEST_F(RenderBindings, ANewOffsetAfterAToolsBufferReadsTheRefusedBytesUnderIt) {
    constexpr uint64_t kSlot = RenderSlot::kTools;
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = 3}}});
    ASSERT_TRUE(tile);
    // The tile stage joins the other two here. It has its own pipeline and is run by a dispatch
    // instead of a draw.
    enum class Stage { Vertex, Fragment, Tile };
    for (const Stage stage : {Stage::Vertex, Stage::Fragment, Stage::Tile}) {
        SCOPED_TRACE(static_cast<int>(stage));
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        RenderContext& context = contextOf(*encoder);
        // A dispatch per tile needs a tile pipeline, so it replaces the pass's render pipeline
        // before the first piece of work.
        if (stage == Stage::Tile) encoder->setRenderPipelineState(tile.get());
        // Used twice: once before the refusal, so that the open command has work, and once after
        // the setters, so that the waiting bytes are placed.
        const auto work = [&] {
            stage == Stage::Tile ? encoder->dispatchThreadsPerTile({8, 8, 1})
                                 : encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        };
        work();
        const Pool pool = stage == Stage::Vertex ? Pool::ShaderData : Pool::FragmentData;
        context.common.allocator.retireBuffer(pool);
        const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
        failPooledBuffer(1, 100);
        switch (stage) {
            case Stage::Vertex: encoder->setVertexBytes(bytes.data(), bytes.size(), kSlot); break;
            case Stage::Fragment: encoder->setFragmentBytes(bytes.data(), bytes.size(), kSlot); break;
            case Stage::Tile: encoder->setTileBytes(bytes.data(), bytes.size(), kSlot); break;
        }
        failPooledBuffer(0);
        // Put over the waiting bytes first, and followed by the new offset. The order matters:
        // without the offset the slot would keep the tools address.
        encoder->setToolsDispatchBufferSPI(0x0000'0012'3456'7800, 0,
                                           stage == Stage::Vertex     ? NVXRenderStages::Vertex
                                           : stage == Stage::Fragment ? NVXRenderStages::Fragment
                                                                      : NVXRenderStages::Tile);
        switch (stage) {
            // The offset is meant for the bytes and not for the tools buffer, so 2 has to be added
            // to wherever the bytes are placed, not to the tools address.
            case Stage::Vertex: encoder->setVertexBufferOffset(2, kSlot); break;
            case Stage::Fragment: encoder->setFragmentBufferOffset(2, kSlot); break;
            case Stage::Tile: encoder->setTileBufferOffset(2, kSlot); break;
        }
        // The bytes get their room here, as the refusals are over. Until this point the slot has
        // no base to which the offset could be added.
        work();
        // Taken after the work, when the base and resource of the slot are those of the placed
        // bytes.
        const StageBindings& bindings = stage == Stage::Vertex     ? context.vertexBindings
                                        : stage == Stage::Fragment ? context.fragmentBindings
                                                                   : context.tileDispatch.bindings;
        const uint64_t* const addresses = stage == Stage::Vertex ? context.vertexDriver.buffers.addresses.data()
                                          : stage == Stage::Fragment
                                              ? context.fragmentDriver.common.buffers.addresses.data()
                                              : context.tileDispatch.driver.common.buffers.addresses.data();
        EXPECT_NE(bindings.bufferBase(kSlot), 0u) << "the bytes are bound";
        // The address column has to follow the bytes: placed at 0x5000, they are read from 0x5002.
        // Had the tools address stayed, or been moved by the offset, the two sides would differ.
        EXPECT_EQ(addresses[kSlot - kFirstDriverBufferSlot], bindings.bufferBase(kSlot) + 2);
        // The slot also has to name the pool's buffer as its resource. An address from the pool
        // with another resource beside it would leave the wrong memory to be made resident.
        EXPECT_EQ(bindings.bufferResource(kSlot), context.common.allocator.resourceOf(pool));
        encoder->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
}

// Bytes that find no room again as the next command begins wait once more with the tools address and offset set over
// them, and the command after reads what was set, in the order set: the tools address alone, or the bytes from the
// offset set after it.
TEST_F(RenderBindings, AToolsBufferOverRefusedBytesHoldsThroughASecondRefusal) {
    constexpr uint64_t kSlot = RenderSlot::kTools;
    constexpr uint64_t kTools = 0x0000'0012'3456'7800;
    for (const bool vertex : {true, false})
        for (const bool withOffset : {false, true}) {
            SCOPED_TRACE(testing::Message() << "vertex " << vertex << ", offset " << withOffset);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            RenderContext& context = contextOf(*encoder);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            const Pool pool = vertex ? Pool::ShaderData : Pool::FragmentData;
            context.common.allocator.retireBuffer(pool);
            const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
            // Unlike in the two tests before, the refusals stay on past the setters and through
            // the next draw, so the bytes are refused again in the command that this draw begins.
            failPooledBuffer(1, 100);
            vertex ? encoder->setVertexBytes(bytes.data(), bytes.size(), kSlot)
                   : encoder->setFragmentBytes(bytes.data(), bytes.size(), kSlot);
            encoder->setToolsDispatchBufferSPI(kTools, 0, vertex ? NVXRenderStages::Vertex : NVXRenderStages::Fragment);
            // The two forms differ in this one call, and so in what was set last at the slot: the
            // tools address, or an offset into the bytes.
            if (withOffset)
                vertex ? encoder->setVertexBufferOffset(2, kSlot) : encoder->setFragmentBufferOffset(2, kSlot);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            // A base of 0 is how a slot shows that its bytes have no place yet. It confirms that
            // the second refusal did happen, without which the rest would repeat the earlier
            // tests.
            EXPECT_EQ((vertex ? context.vertexBindings : context.fragmentBindings).bufferBase(kSlot), 0u)
                << "still waits";
            // From here there is room again, and the second of the two draws is the one whose slot
            // is checked.
            failPooledBuffer(0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            const StageBindings& bindings = vertex ? context.vertexBindings : context.fragmentBindings;
            const uint64_t* const addresses = vertex ? context.vertexDriver.buffers.addresses.data()
                                                     : context.fragmentDriver.common.buffers.addresses.data();
            // The outcome has to be that of a single refusal. What was set over the bytes must be
            // kept together with them through the second wait, or the draw would read the start of
            // the bytes in both forms.
            if (withOffset) {
                EXPECT_NE(bindings.bufferBase(kSlot), 0u);
                EXPECT_EQ(addresses[kSlot - kFirstDriverBufferSlot], bindings.bufferBase(kSlot) + 2);
                EXPECT_EQ(bindings.bufferResource(kSlot), context.common.allocator.resourceOf(pool));
            } else {
                EXPECT_EQ(addresses[kSlot - kFirstDriverBufferSlot], kTools);
            }
            encoder->endEncoding();
            EXPECT_THAT(commit().problems, testing::IsEmpty());
        }
}

// Bytes that wait for the next draw give way to a buffer bound to their slot before it.
TEST_F(RenderBindings, ABufferBoundAfterRefusedBytesIsWhatTheNextDrawReads) {
    vertexFunction.buffers = {{.index = 3}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    RenderContext& context = contextOf(*encoder);
    context.common.allocator.retireBuffer(Pool::ShaderData);
    const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
    // Six refusals are arranged, but the line after the setter calls off whatever is left, so the
    // later draw is free to place bytes if they still wait.
    failPooledBuffer(1, 6);
    encoder->setVertexBytes(bytes.data(), bytes.size(), 3);
    failPooledBuffer(0);
    // The binding has to cancel the wait, not just write the table. Bytes that still waited would
    // be placed at the draw below and take the slot back.
    encoder->setVertexBuffer(buffer.get(), 16, 3);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    // Checked after the draw for that reason. The offset 16 also shows that the address comes from
    // this binding as a whole.
    EXPECT_EQ(context.vertexBindings.userTable()->bufferAddresses[3], buffer->gpuAddress() + 16);
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, testing::IsEmpty());
}

// Whatever the application binds at a slot whose bytes wait for the next draw or tile dispatch takes their place there,
// in each stage: bytes set later, a buffer range over the slot, a visible or intersection function table, an
// acceleration structure.
TEST_F(RenderBindings, WhatIsBoundOverWaitingBytesIsWhatTheNextDrawReads) {
    vertexFunction.buffers = fragmentFunction.buffers = {{.index = 3}};
    pipeline = newPipeline();
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = 3}}});
    ASSERT_TRUE(pipeline && tile);
    const Ref<NVXBuffer> later = device().newBufferWithLength(256, {});
    const Ref<NVXVisibleFunctionTable> functions =
        pipeline->newVisibleFunctionTableWithDescriptor({.functionCount = 4}, NVXRenderStages::Fragment);
    const Ref<NVXIntersectionFunctionTable> intersections =
        pipeline->newIntersectionFunctionTableWithDescriptor({.functionCount = 4}, NVXRenderStages::Fragment);
    const Ref<NVXAccelerationStructure> structure = device().newAccelerationStructureWithSize(65536);
    ASSERT_TRUE(functions && intersections && structure);
    // Two different contents, so that reading back the bytes shows which of the two calls the draw
    // got. Entries that are not listed are 0.
    const std::array<uint8_t, 20> refused{7, 6, 5, 4, 3}, laterBytes{21, 22, 23, 24, 25, 26};
    // The range is set from slot 2, so its middle entry is the one for slot 3, with offset 16.
    // Slots 2 and 4 are given nil, which puts the waiting slot inside the range instead of at its
    // edge.
    const std::array<NVXBuffer*, 3> buffers{nullptr, later.get(), nullptr};
    const std::array<uint64_t, 3> offsets{0, 16, 0};
    enum class Stage { Vertex, Fragment, Tile };
    // What is bound at the slot after the refused bytes. Each kind goes through a setter of its
    // own, and each of them has to end the wait.
    enum class Then { Bytes, Buffers, FunctionTable, IntersectionTable, AccelerationStructure };
    for (const Stage stage : {Stage::Vertex, Stage::Fragment, Stage::Tile})
        for (const Then then :
             {Then::Bytes, Then::Buffers, Then::FunctionTable, Then::IntersectionTable, Then::AccelerationStructure}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(stage) << ", then " << static_cast<int>(then));
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            RenderContext& context = contextOf(*encoder);
            if (stage == Stage::Tile) encoder->setRenderPipelineState(tile.get());
            const auto work = [&] {
                stage == Stage::Tile ? encoder->dispatchThreadsPerTile({8, 8, 1})
                                     : encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            };
            // The array is a parameter so that the same helper sets both the refused bytes and the
            // later ones. Each case returns the setter's empty result, which leaves the switch.
            const auto setBytes = [&](const std::array<uint8_t, 20>& bytes) {
                switch (stage) {
                    case Stage::Vertex: return encoder->setVertexBytes(bytes.data(), bytes.size(), 3);
                    case Stage::Fragment: return encoder->setFragmentBytes(bytes.data(), bytes.size(), 3);
                    case Stage::Tile: return encoder->setTileBytes(bytes.data(), bytes.size(), 3);
                }
            };
            work();
            // The tile and fragment stages share the fragment data pool, so one test on the vertex
            // stage is enough to pick the right one.
            context.common.allocator.retireBuffer(stage == Stage::Vertex ? Pool::ShaderData : Pool::FragmentData);
            failPooledBuffer(1, 100);
            setBytes(refused);
            failPooledBuffer(0);
            // Stays 0 for later bytes, whose address is not known beforehand. In that case no
            // expected value is passed on, and the contents are compared instead.
            uint64_t expected = 0;
            switch (then) {
                case Then::Bytes: setBytes(laterBytes); break;
                case Then::Buffers:
                    stage == Stage::Vertex     ? encoder->setVertexBuffers(buffers, offsets, 2)
                    : stage == Stage::Fragment ? encoder->setFragmentBuffers(buffers, offsets, 2)
                                               : encoder->setTileBuffers(buffers, offsets, 2);
                    // The address of the range's middle entry: the start of the buffer plus its
                    // own offset of 16.
                    expected = later->gpuAddress() + 16;
                    break;
                case Then::FunctionTable:
                    stage == Stage::Vertex     ? encoder->setVertexVisibleFunctionTable(functions.get(), 3)
                    : stage == Stage::Fragment ? encoder->setFragmentVisibleFunctionTable(functions.get(), 3)
                                               : encoder->setTileVisibleFunctionTable(functions.get(), 3);
                    // For a function table the slot's address word holds the low 32 bits of the
                    // table's resource index, not a GPU address. The intersection table and the
                    // acceleration structure below are expected in the same form.
                    expected = static_cast<uint32_t>(functions->resourceIndex());
                    break;
                case Then::IntersectionTable:
                    stage == Stage::Vertex     ? encoder->setVertexIntersectionFunctionTable(intersections.get(), 3)
                    : stage == Stage::Fragment ? encoder->setFragmentIntersectionFunctionTable(intersections.get(), 3)
                                               : encoder->setTileIntersectionFunctionTable(intersections.get(), 3);
                    expected = static_cast<uint32_t>(intersections->resourceIndex());
                    break;
                case Then::AccelerationStructure:
                    stage == Stage::Vertex     ? encoder->setVertexAccelerationStructure(structure.get(), 3)
                    : stage == Stage::Fragment ? encoder->setFragmentAccelerationStructure(structure.get(), 3)
                                               : encoder->setTileAccelerationStructure(structure.get(), 3);
                    expected = static_cast<uint32_t>(structure->resourceIndex());
                    break;
            }
            // This is where bytes that still waited would be placed, over whatever was bound
            // since. The slot is read after it.
            work();
            StageBindings& bindings = stage == Stage::Vertex     ? context.vertexBindings
                                      : stage == Stage::Fragment ? context.fragmentBindings
                                                                 : context.tileDispatch.bindings;
            const uint64_t address = bindings.userTable()->bufferAddresses[3];
            encoder->endEncoding();

            const Submission submission = commit();
            // Exactly one of the last two arguments decides: an expected word where there is one,
            // the later bytes where it is empty.
            expectTheSlotHoldsWhatWasBoundLast(submission, renderCommands(submission), address,
                                               then == Then::Bytes ? std::nullopt : std::optional(expected),
                                               laterBytes);
        }
}

// A new offset for a slot that holds inline bytes moves the draw into the bytes, with its own stride, whether or not
// their pool was refused and the bytes still wait for the draw.
TEST_F(RenderBindings, AnOffsetAfterBytesMovesIntoThemEvenWhileTheyWait) {
    vertexFunction.buffers = {{.index = 3}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // Without refusals the bytes are placed at once and the offset moves an address that exists.
    // With six they may still wait, and the offset has to be kept until they have a place. Both
    // have to end alike.
    for (const uint64_t refusals : {0, 6}) {
        SCOPED_TRACE(testing::Message() << refusals << " refused");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        RenderContext& context = contextOf(*encoder);
        context.common.allocator.retireBuffer(Pool::ShaderData);
        // Twelve values are given and the remaining eight are 0. From offset 8 the bytes are 11,
        // 12, 13, 14 and eight zeros, which differ from those at the start.
        const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14};
        if (refusals) failPooledBuffer(1, refusals);
        // Here the 4 is the stride and the 3 is the slot. The call below gives offset 8 and stride
        // 12 for the same slot.
        encoder->setVertexBytes(bytes.data(), bytes.size(), 4, 3);
        failPooledBuffer(0);
        encoder->setVertexBufferOffset(8, 12, 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const FixedLayoutUserArgumentTable& table = *context.vertexBindings.userTable();
        const uint64_t address = table.bufferAddresses[3];
        // The stride of the later call replaces the 4 that came with the bytes, also where the
        // bytes were placed after it.
        EXPECT_EQ(table.attributeStrides[3], 12u);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // An assertion, so that the contents are not read from address 0 when the bytes have found
        // no place.
        ASSERT_NE(address, 0u);
        // Twelve bytes are what remains of the 20 from offset 8. An offset that was lost while the
        // bytes waited would give 7, 6, 5 and so on.
        EXPECT_EQ(submission.read(address, 12).bytes, std::vector<uint8_t>(bytes.begin() + 8, bytes.end()));
    }
}

// The view mappings that the driver puts in a vertex slot over an application's buffer are what a new offset there
// moves within, and not the buffer bound before them, also in the command that a barrier begins.
TEST_F(RenderBindings, ANewOffsetMovesWithinTheDriverDataThatTookTheSlot) {
    // A driver slot that the vertex function declares like one of its own buffers, so the draws do
    // read through it.
    constexpr uint32_t kViewMappingSlot = 58;
    vertexFunction.buffers = {{.index = kViewMappingSlot}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> earlier = device().newBufferWithLength(4096, {});
    // Two mappings, of which the second differs from the first, to go with an amplification count
    // of two.
    const std::array<NVXVertexAmplificationViewMapping, 2> mappings{{{0, 0}, {1, 1}}};
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const RenderContext& context = contextOf(*encoder);
    encoder->setVertexBuffer(earlier.get(), 0, kViewMappingSlot);
    // This comes after the buffer, so the mappings take the slot from it. In the other order the
    // buffer would be the last thing bound.
    encoder->setVertexAmplificationCount(mappings.size(), mappings.data());
    // The address at which the driver placed the mappings. It is taken before the first draw and
    // serves as the base for the comparison in the second command.
    const uint64_t upload = context.vertexDriver.buffers.addresses[kViewMappingSlot - kFirstDriverBufferSlot];
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    // The barrier ends the command, so the offset below is set in a new one, where the slot still
    // has to know that it holds the driver's data.
    encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Fragment, NVXRenderStages::Fragment);
    encoder->setVertexBufferOffset(8, kViewMappingSlot);
    const uint64_t read = context.vertexDriver.buffers.addresses[kViewMappingSlot - kFirstDriverBufferSlot];
    // Eight past the mappings. If the slot had gone back to the buffer bound before them, the
    // address would lie eight past the start of `earlier`.
    EXPECT_EQ(read, upload + 8);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    // The right address is not enough. The new command also has to list the pool's memory, which
    // was placed while the first command was open.
    EXPECT_TRUE(commands[1]->usageOf(read).has_value()) << "the draw reads memory its command does not list";
}

// The texture-and-sampler setter puts both on the command's list only when it binds a texture, and the sampler only
// when its slot takes it.
TEST_F(RenderBindings, TheCombinedSetterListsTheSamplerWithItsTextureOnly) {
    const Ref<NVXSamplerState> sampler = device().newSamplerStateWithDescriptor({});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    // A reference to the list that is being filled, so each check sees what the calls up to that
    // point have added.
    const NVXResourceList& list = *contextOf(*encoder).common.apiResourceList;
    // The nil texture with a valid sampler slot. The sampler is bound but not listed, and it has
    // to come before the calls that list it, as the checks for absence rely on an empty start.
    encoder->setFragmentTexture(nullptr, 0, sampler.get(), 1);
    EXPECT_FALSE(list.contains(sampler.get()));
    NVXTexture* const texture = pass.colorAttachments[0].texture.get();
    // `kSamplerSlots` is the first index past the samplers. The texture half of this call is bound
    // while the sampler half is not.
    encoder->setFragmentTexture(texture, 0, sampler.get(), kSamplerSlots);
    EXPECT_FALSE(list.contains(sampler.get())) << "a sampler that no slot took is listed";
    // The case in which both are listed comes last. It shows that the sampler can get on the list
    // at all, which the two checks before it take for granted.
    encoder->setFragmentTexture(texture, 0, sampler.get(), 1);
    EXPECT_TRUE(list.contains(sampler.get()));
    EXPECT_TRUE(list.contains(texture));
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// A fragment function that writes a bound texture with compressed levels tells the command so; one that only reads
// it does not.
TEST_F(RenderBindings, WritingACompressedTextureMarksTheCommand) {
    // The place of the flag in the command's record. Taking it with `offsetof` keeps the test
    // right if the record's layout changes.
    constexpr size_t kWritesCompressed = offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures);
    const Ref<NVXTexture> texture = newCompressedWritableTexture();
    // A texture that has no compressed levels would leave the flag at 0 in both rounds, so this is
    // settled before anything is encoded.
    ASSERT_TRUE(ZVKTexture::implOf(*texture).hasCompressedLevels());
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written);
        // The binding is the same in both rounds. What differs is whether the function declares
        // that it writes the texture.
        fragmentFunction.textures = {{.index = 2, .written = written}};
        pipeline = newPipeline();
        ASSERT_TRUE(pipeline);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setFragmentTexture(texture.get(), 2);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        // Read from the submitted command and not from the encoder, so a flag that was set but not
        // carried into the record fails too.
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kWritesCompressed), written ? 1u : 0u);
    }
}

// A draw that finds the resource list full goes on in a new command, which is told as well that the draw writes a
// compressed texture, whether the texture is bound or only declared.
TEST_F(RenderBindings, ADrawThatSplitsForRoomMarksTheNewCommandsCompressedWrites) {
    constexpr size_t kWritesCompressed = offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures);
    const Ref<NVXTexture> texture = newCompressedWritableTexture();
    ASSERT_TRUE(ZVKTexture::implOf(*texture).hasCompressedLevels());
    fragmentFunction.textures = {{.index = 2, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // In the first round the flag can come from the stage's slot, in the second from the list of
    // resources that the encoder was told about. Both have to be applied again to a new command.
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        if (bound) {
            encoder->setFragmentTexture(texture.get(), 2);
        } else {
            // The texture is in no slot here, although the function declares slot 2 as written.
            // The declared use is what links it to the fragment stage.
            encoder->useResource(texture.get(), NVXResourceUsage::Write, NVXRenderStages::Fragment);
        }
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        // Clearing this makes the kernel resource list take nothing more, as if it were full. It
        // is done between the draws, so the second one has to split.
        contextOf(*encoder).common.kernelResourceList.validity = 0;
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        // Each command holds one of the two draws and each has to carry the flag. The second is
        // the one at risk, since nothing is bound or declared again after the split.
        for (const Command* command : commands) {
            EXPECT_EQ(command->stream.draws.size(), 1u);
            EXPECT_EQ(command->body.at<uint8_t>(kWritesCompressed), 1u);
        }
    }
}

// A written compressed texture that the encoder uses explicitly concerns only the stages that store to textures.
TEST_F(RenderBindings, AnExplicitlyUsedCompressedTextureMarksTheStagesThatStore) {
    // The flags of the two stages lie in different parts of the record, and both are read from the
    // one command.
    constexpr size_t kVertexFlag = offsetof(ZVKRenderCommandRec, vertex.writesCompressedTextures);
    constexpr size_t kFragmentFlag = offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures);
    const Ref<NVXTexture> texture = newCompressedWritableTexture();
    ASSERT_TRUE(ZVKTexture::implOf(*texture).hasCompressedLevels());
    fragmentFunction.textures = {{.index = 2, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    // The texture is declared for the fragment stage, which is also the stage whose function
    // writes a texture.
    encoder->useResource(texture.get(), NVXResourceUsage::Write, NVXRenderStages::Fragment);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    // The vertex function declares no texture that it writes, so its flag stays 0 although the
    // texture is on the same command's list.
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kVertexFlag), 0u);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kFragmentFlag), 1u);
}

// Bytes bound over a grouped buffer live in a pool that no group holds: a draw that writes through the slot reports
// neither a group nor a written range for them. The grouped buffer bound again over the bytes reports both.
TEST_F(RenderBindings, BytesOverAGroupedBufferTakeNoGroup) {
    // The tests that read a command's groups or written ranges set this first, ahead of the
    // pipeline and the command buffer.
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(4096, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    // As long as 256 bytes, and all zeros: their contents are not examined, as the test is about
    // where the write is reported.
    const std::array<uint8_t, 256> bytes{};
    for (const bool bytesLast : {true, false}) {
        SCOPED_TRACE(bytesLast ? "bytes over the buffer" : "the buffer over bytes");
        // Each round commits its command buffer, so the next needs a new one. The group is
        // declared on it before the encoder begins.
        commandBuffer = device().newCommandQueue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        // The two conditions around the bytes give the two orders with one body: buffer then
        // bytes, or bytes then buffer. In both orders slot 3 is set twice before the draw.
        if (bytesLast) encoder->setFragmentBuffer(grouped.get(), 0, 3);
        encoder->setFragmentBytes(bytes.data(), bytes.size(), 3);
        if (!bytesLast) encoder->setFragmentBuffer(grouped.get(), 0, 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        std::vector<uint64_t> starts;
        // A written range begins with its 64-bit start address, so the value at offset 0 tells
        // which memory it covers.
        for (const auto& range : commands[0]->writeRanges) starts.push_back(range.at<uint64_t>(0));
        if (bytesLast) {
            // Neither the group nor the range of the buffer may remain: by the time of the draw
            // the slot holds the bytes, and the buffer is not written.
            EXPECT_THAT(commands[0]->resourceGroups, ::testing::IsEmpty());
            EXPECT_THAT(starts, ::testing::IsEmpty());
        } else {
            EXPECT_EQ(commands[0]->resourceGroups.size(), 1u);
            // Exactly one range, that of the grouped buffer. The bytes that lost the slot must not
            // appear beside it.
            EXPECT_THAT(starts, ::testing::ElementsAre(grouped->gpuAddress()));
        }
    }
}

// A grouped object that a draw reaches through memory of its own: a structure through the buffer made for it (by the
// device or in a heap), an intersection table through the visible table that it calls through. On the fragment stage
// the command reports the object's group with the written range. On the emulated object and mesh stages it reports
// neither: their passes reset the usage as the render command ends, before it is reported.
TEST_F(RenderBindings, AGroupedObjectOverMemoryOfItsOwnIsReportedWhereAFragmentDrawWritesIt) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    // The value in a range's group field when the range belongs to no group. Other tests here
    // compare with 256 for the same purpose.
    constexpr uint16_t kNoGroup = 256;
    fragmentFunction.buffers = {{.index = 4, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // This pipeline has all three functions write slot 4, so an object bound there on either
    // emulated stage is written by the draw as well.
    NVXMeshRenderPipelineDescriptor meshDescriptor;
    meshDescriptor.meshFunction = newFunction({.name = "m",
                                               .type = NVXFunctionType::Mesh,
                                               .buffers = {{.index = 4, .written = true}},
                                               .outputs = {{{"color"}}},
                                               .mesh = {.maxPrimitives = 5}});
    meshDescriptor.objectFunction = newFunction({.name = "o",
                                                 .type = NVXFunctionType::Object,
                                                 .buffers = {{.index = 4, .written = true}},
                                                 .object = {.payloadLength = 48, .maxMeshGrid = {8, 1, 1}}});
    meshDescriptor.fragmentFunction = newFunction(fragmentFunction);
    meshDescriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    Ref<NVXError> error;
    const Ref<NVXRenderPipelineState> mesh =
        device().newRenderPipelineStateWithMeshDescriptor(&meshDescriptor, NVXPipelineOption::None, nullptr, &error);
    ASSERT_TRUE(mesh);
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Placement, .size = 1 << 20, .resourceOptions = NVXResourceOptions::StorageModePrivate});
    const Ref<NVXAccelerationStructure> made = device().newAccelerationStructureWithSize(65536);
    // A heap that could not be made gives a null structure here instead of a null dereference, and
    // the assertion below reports it.
    const Ref<NVXAccelerationStructure> placed = heap ? heap->newAccelerationStructureWithSize(65536, 0) : nullptr;
    const Ref<NVXIntersectionFunctionTable> table =
        pipeline->newIntersectionFunctionTableWithDescriptor({.functionCount = 64}, NVXRenderStages::Fragment);
    ASSERT_TRUE(made && placed && table);
    // A structure is written through its backing buffer, whose address is the one expected in the
    // range. Asking the structure itself for an address would not give that of its memory.
    const auto memoryOf = [](NVXAccelerationStructure& structure) {
        return static_cast<KervoNuvraAccelerationStructure&>(structure).backingBuffer()->gpuAddress();
    };
    // For the intersection table the memory is that of the visible function table that it holds.
    const uint64_t functions = static_cast<KervoNuvraIntersectionFunctionTable&>(*table)
                                   .visibleFunctionTable()
                                   ->kervoResource()
                                   ._res.gpuAddress;
    enum class Stage { Fragment, Object, Mesh };
    // `member` is what is put in the group and bound, `memory` is where the write is expected to
    // be reported. The two belong to different resources, which is the point of the test.
    struct Row {
        const char* name;
        NVXResource* member;
        uint64_t memory;
        Stage stage;
    };
    for (const Row& row : {Row{"made by the device", made.get(), memoryOf(*made), Stage::Fragment},
                           Row{"placed in a heap", placed.get(), memoryOf(*placed), Stage::Fragment},
                           Row{"intersection table", table.get(), functions, Stage::Fragment},
                           Row{"intersection table on the object stage", table.get(), functions, Stage::Object},
                           Row{"intersection table on the mesh stage", table.get(), functions, Stage::Mesh}}) {
        SCOPED_TRACE(row.name);
        // A new group for each row, with that row's object as its one member, so a group that is
        // reported can come from no other row.
        const Ref<NVXResourceGroup> group = device().newResourceGroupFromResources(std::array{row.member});
        ASSERT_TRUE(group);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        // The emulated rows use the mesh pipeline and a mesh draw; the others keep the pipeline
        // that `begin()` sets up for plain draws.
        if (row.stage != Stage::Fragment) {
            encoder->setRenderPipelineState(mesh.get());
            if (row.stage == Stage::Object) {
                encoder->setObjectIntersectionFunctionTable(table.get(), 4);
            } else {
                encoder->setMeshIntersectionFunctionTable(table.get(), 4);
            }
            encoder->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        } else {
            if (row.member == table.get()) {
                encoder->setFragmentIntersectionFunctionTable(table.get(), 4);
            } else {
                // The cast is right because the two rows that reach this line hold structures: the
                // table rows were taken by the branch above.
                encoder->setFragmentAccelerationStructure(static_cast<NVXAccelerationStructure*>(row.member), 4);
            }
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        // All commands of the submission are counted and not just the render ones, so the emulated
        // passes must not show up as commands of their own.
        ASSERT_EQ(submission.commands.size(), 1u);
        const Command& command = submission.commands[0];
        // For these rows the empty lists are the whole expectation, so the checks of the range's
        // contents are passed over.
        if (row.stage != Stage::Fragment) {
            EXPECT_THAT(command.resourceGroups, ::testing::IsEmpty());
            EXPECT_THAT(command.writeRanges, ::testing::IsEmpty());
            continue;
        }
        EXPECT_EQ(command.resourceGroups.size(), 1u);
        // The count is checked before the loop, which would otherwise pass without looking at
        // anything when no range was reported.
        EXPECT_EQ(command.writeRanges.size(), 1u);
        for (const auto& range : command.writeRanges) {
            EXPECT_EQ(range.at<uint64_t>(0), row.memory);
            // The field at offset 22 is the range's group. That it names one shows that the group
            // was found through the object and passed on to the memory behind it.
            EXPECT_NE(range.at<uint16_t>(22), kNoGroup);
        }
    }
}

// The driver's own data put in a slot over a grouped buffer, the pass block again in the command that a split begins
// or each draw's values, lives in a pool that no group holds: no command reports it as written memory, of the group
// or of none, in either stage.
TEST_F(RenderBindings, DriverDataOverAGroupedBufferIsInNoGroup) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(4096, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    // Two kinds of driver data: the pass block at slot 40 and the base vertex at slot 44, whose
    // value is given anew for a draw.
    const struct {
        const char* name;
        uint32_t slot;
    } rows[] = {{"the pass block", 40}, {"the base vertex", 44}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vertexFunction.buffers = {{.index = row.slot, .written = true}};
        fragmentFunction.buffers = {{.index = row.slot, .written = true}};
        pipeline = newPipeline();
        ASSERT_TRUE(pipeline);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        // The application's buffer is bound first in both stages at a slot where the driver will
        // put data of its own. Both functions are declared to write that slot.
        encoder->setVertexBuffer(grouped.get(), 0, row.slot);
        encoder->setFragmentBuffer(grouped.get(), 0, row.slot);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        // Splits the pass between the two draws, so that the driver's data has to be placed again
        // in the second command.
        encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Fragment, NVXRenderStages::Fragment);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        // The first command still knows the group through the buffer bound there. The ranges are
        // what the loop below examines.
        EXPECT_EQ(commands[0]->resourceGroups.size(), 1u);
        for (const Command* command : commands) {
            // A command may report no range at all. Those that it does report have to be the
            // grouped buffer in group 0, so a range for the driver's pool fails on its address.
            for (const auto& range : command->writeRanges) {
                EXPECT_EQ(range.at<uint64_t>(0), grouped->gpuAddress());
                EXPECT_EQ(range.at<uint16_t>(22), 0u);
            }
        }
    }
}

// Buffers shorter than a page share their allocation and its kernel identifier. Two of them in two groups, written by
// one draw, are two ranges in two groups; one of them bound at two slots is still one range.
TEST_F(RenderBindings, GroupedBuffersThatShareAnAllocationAreEachReported) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}, {.index = 4, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // The buffer in the middle is kept to the end of the test, so that the ranges of the other two
    // are not made one after the other.
    const Ref<NVXBuffer> a = device().newBufferWithLength(4096, {}), gap = device().newBufferWithLength(4096, {});
    const Ref<NVXBuffer> b = device().newBufferWithLength(4096, {});
    // The case depends on this: with different identifiers the two buffers could be told apart
    // without looking at their addresses.
    ASSERT_EQ(a->kervoResource().resourceID(), b->kervoResource().resourceID());
    const Ref<NVXResourceGroup> first = device().newResourceGroupFromResources(std::array<NVXResource*, 1>{a.get()});
    const Ref<NVXResourceGroup> second = device().newResourceGroupFromResources(std::array<NVXResource*, 1>{b.get()});
    ASSERT_TRUE(first && second);
    for (const bool twoBuffers : {true, false}) {
        SCOPED_TRACE(twoBuffers ? "two buffers" : "one buffer at two slots");
        commandBuffer = device().newCommandQueue()->commandBuffer();
        // The order given here numbers the groups: 0 for the one that holds `a` and 1 for the one
        // that holds `b`.
        commandBuffer->setResourceGroups(std::array{first.get(), second.get()});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setFragmentBuffer(a.get(), 0, 3);
        // In the second round the same buffer goes into both slots. Both are written by the draw,
        // and the range must not be listed twice.
        encoder->setFragmentBuffer(twoBuffers ? b.get() : a.get(), 0, 4);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        std::vector<std::pair<uint64_t, uint16_t>> ranges;
        // Each range is reduced to its start address and its group, the two things by which the
        // buffers are told apart.
        for (const auto& range : commands[0]->writeRanges)
            ranges.emplace_back(range.at<uint64_t>(0), range.at<uint16_t>(22));
        if (twoBuffers) {
            // The matcher compares in order. The command's group list has 1 ahead of 0, while the
            // ranges follow the slots: the buffer at slot 3 first, then the one at slot 4.
            EXPECT_THAT(commands[0]->resourceGroups, ::testing::ElementsAre(1u, 0u));
            EXPECT_THAT(ranges, ::testing::ElementsAre(std::pair{a->gpuAddress(), uint16_t{0}},
                                                       std::pair{b->gpuAddress(), uint16_t{1}}));
        } else {
            EXPECT_THAT(commands[0]->resourceGroups, ::testing::ElementsAre(0u));
            // One range and one group, although two slots hold the buffer.
            EXPECT_THAT(ranges, ::testing::ElementsAre(std::pair{a->gpuAddress(), uint16_t{0}}));
        }
    }
}

// Once the last declared group has ended, a write is reported as one of no group, whichever call ended the group: a
// finalized dashboard leaves the groups-in-use flag set, but no group is in play.
TEST_F(RenderBindings, AWriteAfterTheLastGroupHasEndedIsReported) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // This buffer is in no group. The group has a member of its own, which no draw touches, so it
    // can affect the report of the write only by being in play.
    const Ref<NVXBuffer> written = device().newBufferWithLength(4096, {});
    const Ref<NVXBuffer> member = device().newBufferWithLength(65536, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{member.get()});
    ASSERT_TRUE(group);
    for (const bool dashboard : {true, false}) {
        SCOPED_TRACE(dashboard ? "a finalized dashboard" : "a dropped group");
        commandBuffer = device().newCommandQueue()->commandBuffer();
        if (dashboard) {
            // Tagged and then finalized on the same command buffer, before the encoder begins. The
            // group was not declared with `setResourceGroups` in this round.
            commandBuffer->encodeDashboardTagForResourceGroup(group.get());
            commandBuffer->encodeDashboardFinalizeForResourceGroup(group.get(), 0, 1, 0);
        } else {
            // Declared and dropped again at once, so no group is left when the encoder begins.
            commandBuffer->setResourceGroups(std::array{group.get()});
            commandBuffer->dropResourceGroups(std::array{group.get()});
        }
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setFragmentBuffer(written.get(), 0, 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_THAT(commands[0]->resourceGroups, ::testing::IsEmpty());
        // The pass can report ranges besides the buffer's, so the buffer is looked for among them
        // and not expected at a fixed place.
        bool reported = false;
        for (const auto& range : commands[0]->writeRanges) {
            // The flag is added to and not assigned, so a range that comes after the right one
            // does not undo the find.
            reported |= range.at<uint64_t>(0) == written->gpuAddress();
            // Holds for every range of the command: with no group in play, each has to carry the
            // value for none.
            EXPECT_EQ(range.at<uint16_t>(22), 256u);
        }
        EXPECT_TRUE(reported);
    }
}

// Two attachments that are slices of one texture, apart in memory: the pass writes both ranges, with groups and
// without.
TEST_F(RenderBindings, TwoSlicesOfOneTextureAreTwoWrittenRanges) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const SlicedTarget target = newSlicedTargetInAGroup();
    ASSERT_TRUE(target.texture && target.group);
    // Slice 1 is left out, so there is a gap between the two ranges. A single range over both
    // would cover memory that the pass does not write.
    renderIntoSlices(target, std::array{0u, 2u});
    ASSERT_TRUE(pipeline);
    for (const bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "grouped" : "no group");
        commandBuffer = device().newCommandQueue()->commandBuffer();
        // The same target and pipeline run in both rounds. The group exists in both, but it is
        // declared to the command buffer in the second alone.
        if (grouped) commandBuffer->setResourceGroups(std::array{target.group.get()});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        // The target's group is the first one declared and so has number 0. Where none is
        // declared, the field holds 256.
        const uint16_t expectedGroup = grouped ? 0 : 256;
        std::vector<std::tuple<uint64_t, uint32_t, uint16_t>> ranges;
        // The fields used are the start address at offset 0, the length at offset 12 and the group
        // at offset 22. The length is counted in units of 128 bytes: a slice of 131072 bytes gives
        // 1024.
        for (const auto& range : commands[0]->writeRanges)
            ranges.emplace_back(range.at<uint64_t>(0), range.at<uint32_t>(12), range.at<uint16_t>(22));
        // The second range starts 2 * 131072 = 262144 bytes after the base, where slice 2 lies.
        EXPECT_THAT(ranges, ::testing::ElementsAre(
                                std::tuple{target.base, kSliceBytes / 128, expectedGroup},
                                std::tuple{target.base + 2 * kSliceBytes, kSliceBytes / 128, expectedGroup}));
    }
}

// A resource bound again at a range that overlaps ranges it holds adds its usage to each of them, with groups and
// without: render-target slices that the encoder also writes from the vertex stage report both usages. The held
// ranges stay as they were bound.
TEST_F(RenderBindings, AWriteOverlappingAHeldRangeAddsItsUsage) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const SlicedTarget target = newSlicedTargetInAGroup();
    ASSERT_TRUE(target.texture && target.group);
    // The usage of an attachment together with that of a vertex-stage write. A range that lost
    // either one would not match.
    constexpr uint32_t kBoth = ResourceUsage::kRenderTarget | ResourceUsage::kReadWrite;
    // One held range first, then two, so that adding the usage to the first overlap alone would
    // pass the first round and fail the second. This order also suits `renderIntoSlices`, which
    // does not clear attachments.
    for (const std::vector<uint32_t>& slices : {std::vector<uint32_t>{0}, std::vector<uint32_t>{0, 2}}) {
        SCOPED_TRACE(::testing::Message() << slices.size() << " attachment(s)");
        // Built from the slices and not from the whole texture: the ranges are expected to keep
        // the start and length of the attachments, although the later use covers all three slices.
        std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> expected;
        for (const uint32_t slice : slices)
            expected.emplace_back(target.base + slice * kSliceBytes, kSliceBytes / 128, kBoth);
        renderIntoSlices(target, slices);
        ASSERT_TRUE(pipeline);
        for (const bool grouped : {false, true}) {
            SCOPED_TRACE(grouped ? "grouped" : "no group");
            commandBuffer = device().newCommandQueue()->commandBuffer();
            if (grouped) commandBuffer->setResourceGroups(std::array{target.group.get()});
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            // A vertex-stage write is used as read and write.
            encoder->useResource(target.texture.get(), NVXResourceUsage::Write, NVXRenderStages::Vertex);
            // The draw does not write the texture from its vertex stage itself. The usage to be
            // added comes from the explicit declaration above.
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
            const Submission submission = commit();
            EXPECT_THAT(submission.problems, ::testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> ranges;
            // Here the field at offset 16 is taken as well, which holds the range's usage. The
            // group is not compared in this test.
            for (const auto& range : commands[0]->writeRanges)
                ranges.emplace_back(range.at<uint64_t>(0), range.at<uint32_t>(12), range.at<uint32_t>(16));
            EXPECT_THAT(ranges, ::testing::ElementsAreArray(expected));
        }
    }
}

// The hint that a pass's fragments sample only linear memory counts the textures that were bound: one that an index
// past the slots kept out counts for nothing, by either fragment texture setter.
TEST_F(RenderBindings, ATextureKeptOutByItsIndexLeavesTheLinearHintAlone) {
    // The offset in the command's body of the two bytes that are compared at the end, this one and
    // the one after it.
    constexpr size_t kTextureHints = 0x7F9;
    fragmentFunction.textures = {{.index = 0}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // One descriptor describes both textures, so they differ in how their memory is laid out and
    // not in size, format or usage.
    NVXTextureDescriptor sampled{.textureType = NVXTextureType::Type2D,
                                 .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                 .width = 64,
                                 .height = 64,
                                 .usage = NVXTextureUsage::ShaderRead};
    const Ref<NVXTexture> twiddled = device().newTextureWithDescriptor(sampled);
    // Holds 64 rows of 256 bytes, and a row of 64 texels at four bytes each takes exactly 256. The
    // length and the row stride passed below have to agree with the descriptor.
    const Ref<NVXBuffer> memory = device().newBufferWithLength(64 * 256, {});
    const Ref<NVXTexture> linear = memory->newTextureWithDescriptor(sampled, 0, 256);
    const Ref<NVXSamplerState> sampler = device().newSamplerStateWithDescriptor({.maxAnisotropy = 1});
    ASSERT_TRUE(twiddled && linear && sampler);
    // The texture that is kept out is the one that is not linear. If it were counted in spite of
    // its index, the hint would change.
    NVXTexture* const outOfRange = twiddled.get();
    const std::pair<const char*, std::function<void(NVXRenderCommandEncoder&)>> cases[] = {
        {"setFragmentTexture", [&](auto& e) { e.setFragmentTexture(outOfRange, 128); }},
        {"setFragmentTextures",
         [&](auto& e) {
             e.setFragmentTextures({&outOfRange, 1}, 200);
         }},
        {"texture and sampler", [&](auto& e) { e.setFragmentTexture(outOfRange, 128, sampler.get(), 0); }},
    };
    for (const auto& [name, bindOutOfRange] : cases) {
        SCOPED_TRACE(name);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        // The linear texture goes in first, at the slot that the function samples. The refused
        // binding then comes after it and could spoil a hint already worked out.
        encoder->setFragmentTexture(linear.get(), 0);
        Platform::startRecordingEvents();
        bindOutOfRange(*encoder);
        // One report shows that the index was in fact refused, so that the hint is tested with a
        // texture that was kept out.
        EXPECT_EQ(Platform::takeRecordedEvents().failureReports.size(), 1u);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        // Both bytes are expected to be the same in all three cases, since the linear texture is
        // the one binding that took effect.
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kTextureHints), 2u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kTextureHints + 1), 2u);
    }
}

// A range that crosses from the application's slots into the driver's writes each slot's own words: a user slot its
// address, second address, length, bound and stride (the fragment stage keeps no stride), a driver slot only its two
// addresses, an empty slot nothing. A new offset moves both addresses from the bound buffer's base and writes the
// stride that it is given, 0 for the form without one; unbinding a slot clears its words but writes its stride.
TEST_F(RenderBindings, ARangeAcrossTheDriversSlotsWritesEachSlotsOwnWords) {
    // Three different lengths, so that a length found in the table also says which buffer it came
    // from.
    const Ref<NVXBuffer> first = device().newBufferWithLength(1000, {}),
                         second = device().newBufferWithLength(2000, {}), last = device().newBufferWithLength(3000, {});
    const auto gpu = [](const Ref<NVXBuffer>& buffer) { return buffer->kervoResource()._res.gpuAddress; };
    // The second address of a slot is the buffer's address on the CPU side, so each offset has to
    // show up in this one as well.
    const auto cpu = [](const Ref<NVXBuffer>& buffer) {
        return reinterpret_cast<uintptr_t>(buffer->kervoResource()._res.cpuAddress);
    };
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    for (const RenderBindingStage stage : {RenderBindingStage::Vertex, RenderBindingStage::Fragment}) {
        SCOPED_TRACE(stage == RenderBindingStage::Vertex ? "vertex" : "fragment");
        const bool vertex = stage == RenderBindingStage::Vertex;
        StageBindings& bindings = vertex ? context.vertexBindings : context.fragmentBindings;
        // References to the live tables, read again after each setter below.
        const FixedLayoutUserArgumentTable& user = *bindings.userTable();
        auto& driver = vertex ? context.vertexDriver.buffers : context.fragmentDriver.common.buffers;
        // Set from slot 29, the entries fall on two application slots, 29 and 30, and on two of
        // the driver's, 31 and 32. The nil entry is for 31, so the driver's part has an empty slot
        // and a filled one.
        const std::array<NVXBuffer*, 4> range{first.get(), second.get(), nullptr, last.get()};
        // Each entry has an offset and a stride of its own, so a value taken from a neighbour
        // would show. The 48 belongs to the nil entry and must not appear anywhere.
        const std::array<uint64_t, 4> offsets{16, 32, 48, 64}, strides{4, 8, 12, 16};
        bindings.dirty = {};
        vertex ? encoder->setVertexBuffers(range, offsets, strides, 29)
               : encoder->setFragmentBuffers(range, offsets, 29);
        EXPECT_EQ(user.bufferAddresses[29], gpu(first) + 16);
        EXPECT_EQ(user.secondAddresses[29], cpu(first) + 16);
        // The length is that of the whole buffer: 1000 and not the 984 that remain after the
        // offset.
        EXPECT_EQ(user.bufferLengths[29], 1000u);
        EXPECT_EQ(user.bufferBounds[29].bound, 1000u);
        // The base of the bound is the buffer's start without the offset, shifted right by 8 and
        // cut to 32 bits: an address of 0x1234567800 gives 0x12345678.
        EXPECT_EQ(user.bufferBounds[29].base, low32(gpu(first) >> 8));
        EXPECT_EQ(user.attributeStrides[29], vertex ? 4u : 0u);
        EXPECT_EQ(user.bufferAddresses[30], gpu(second) + 32);
        EXPECT_EQ(user.bufferLengths[30], 2000u);
        EXPECT_EQ(user.bufferBounds[30].base, low32(gpu(second) >> 8));
        EXPECT_EQ(user.attributeStrides[30], vertex ? 8u : 0u);
        // The nil entry came with offset 48. An address of 0 shows that the offset was dropped
        // along with it.
        EXPECT_EQ(driver.address(31), 0u);
        EXPECT_EQ(driver.address(32), gpu(last) + 64);
        EXPECT_EQ(driver.secondAddress(32), cpu(last) + 64);
        // One slot on either side of the range is looked at too. Slot 31 is marked although it is
        // empty, in both stages.
        for (uint32_t slot = 28; slot < 34; ++slot) {
            const bool inRange = slot >= 29 && slot < 33;
            EXPECT_EQ(bindings.dirty.buffers.test(slot), inRange) << slot;
            EXPECT_EQ(bindings.dirty.bufferResources.test(slot), inRange) << slot;
        }

        // The new offset counts from the buffer's start and not from where the slot stood: 100
        // past it, not 116. The vertex form also takes a stride, here 7.
        vertex ? encoder->setVertexBufferOffset(100, 7, 29) : encoder->setFragmentBufferOffset(100, 29);
        EXPECT_EQ(user.bufferAddresses[29], gpu(first) + 100);
        EXPECT_EQ(user.secondAddresses[29], cpu(first) + 100);
        EXPECT_EQ(user.attributeStrides[29], vertex ? 7u : 0u);
        if (vertex) {
            // The form without a stride writes 0 over the 7 that was there, so keeping the old
            // stride would fail here.
            encoder->setVertexBufferOffset(120, 29);
            EXPECT_EQ(user.attributeStrides[29], 0u);
        }
        // The same on a driver slot, which has two addresses to move and no length, bound or
        // stride to look at.
        vertex ? encoder->setVertexBufferOffset(8, 32) : encoder->setFragmentBufferOffset(8, 32);
        EXPECT_EQ(driver.address(32), gpu(last) + 8);
        EXPECT_EQ(driver.secondAddress(32), cpu(last) + 8);

        // The buffer is nil but the stride 5 is still given. The slot's other words are expected
        // to be cleared while the stride is written, so clearing has to come before the stride or
        // leave it alone.
        vertex ? encoder->setVertexBuffer(nullptr, 0, 5, 30) : encoder->setFragmentBuffer(nullptr, 0, 30);
        EXPECT_EQ(user.bufferAddresses[30], 0u);
        EXPECT_EQ(user.bufferLengths[30], 0u);
        EXPECT_EQ(user.bufferBounds[30].bound, 0u);
        EXPECT_EQ(user.bufferBounds[30].base, 0u);
        EXPECT_EQ(user.attributeStrides[30], vertex ? 5u : 0u);
    }
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// A stage's program that writes what the program before it only read lists it again, written: the command's list
// carries the write.
TEST_F(RenderBindings, AWriteUnderALaterPipelineOfTheSameSlotIsListedWritten) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXTexture> texture =
        device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA8Unorm, NVXTextureUsage::ShaderWrite));
    ASSERT_TRUE(texture);
    struct Row {
        const char* name;
        bool vertex, isTexture;
        // The usage expected on the command's list after both draws, which is that of the second
        // one.
        uint32_t usage;
    };
    const Row rows[] = {
        {"vertex buffer", true, false, ResourceUsage::kReadWrite},
        {"fragment buffer", false, false, ResourceUsage::kFragmentReadWrite},
        {"fragment texture", false, true, ResourceUsage::kFragmentReadWrite},
    };
    // Copies of the fixture's descriptions, from which each pipeline below starts and to which the
    // test returns at its end.
    const NVXFunctionDescription vertexBefore = vertexFunction, fragmentBefore = fragmentFunction;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Builds a pipeline in which one stage has a single binding at index 0, read or written.
        // The descriptions are reset first, because `push_back` would otherwise add a second
        // binding at the same index to the one from the call before.
        const auto stagePipeline = [&](const char* name, bool written) {
            vertexFunction = vertexBefore;
            fragmentFunction = fragmentBefore;
            NVXFunctionDescription& function = row.vertex ? vertexFunction : fragmentFunction;
            // The reading and the writing function get different names, so that they are two
            // functions and not one with two descriptions.
            function.name = name;
            (row.isTexture ? function.textures : function.buffers).push_back({.index = 0, .written = written});
            return newPipeline();
        };
        const auto reads = stagePipeline(row.vertex ? "vertexReads" : "fragmentReads", false);
        const auto writes = stagePipeline(row.vertex ? "vertexWrites" : "fragmentWrites", true);
        ASSERT_TRUE(reads && writes);
        const auto encoder = begin();
        // The resource is bound once, before both pipelines. Nothing is bound between the draws,
        // so the write has to be noticed from the change of pipeline.
        if (row.vertex) {
            encoder->setVertexBuffer(buffer.get(), 0, 0);
        } else if (row.isTexture) {
            encoder->setFragmentTexture(texture.get(), 0);
        } else {
            encoder->setFragmentBuffer(buffer.get(), 0, 0);
        }
        // The reading pipeline has to come first. In the other order the resource would be listed
        // as written from the start. The loop's variable hides the fixture's pipeline, which stays
        // as `newPipeline` left it out of this.
        for (const auto& pipeline : {reads, writes}) {
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        // Both draws share one command and so one list, in which the entry made for the read has
        // to be raised to the write.
        ASSERT_EQ(submission.commands.size(), 1u);
        // The texture's address is taken from its implementation, the buffer's from its public
        // property. Either is the key under which the command lists the resource.
        const uint64_t address = row.isTexture ? ZVKTexture::implOf(*texture).gpuAddress : buffer->gpuAddress();
        EXPECT_EQ(submission.commands.at(0).usageOf(address), row.usage);
    }
    vertexFunction = vertexBefore;
    fragmentFunction = fragmentBefore;
}

}  // namespace

namespace {

// What each draw reads through its slots, bound, emptied, moved or replaced between draws by every form of setter, is
// on the list of each command that holds the draw, whatever splits the pass: under every list size and with each pool
// buffer refused in turn, plain and parallel.
TEST_F(RenderBindings, WhatEachDrawReadsIsListedInTheCommandThatHoldsIt) {
    // The vertex function reads four slots and the fragment function one buffer and two textures,
    // so that each kind of setter used below has a slot that the draw really reads.
    vertexFunction.buffers = {{.index = 0}, {.index = 1}, {.index = 2}, {.index = 3}};
    fragmentFunction.buffers = {{.index = 0}};
    fragmentFunction.textures = {{0}, {1}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    std::vector<Ref<NVXBuffer>> buffers;
    for (int i = 0; i < 6; ++i) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    const auto texture = [&] {
        return device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA8Unorm, NVXTextureUsage::ShaderRead));
    };
    const std::array<Ref<NVXTexture>, 2> textures{texture(), texture()};
    const Ref<NVXSamplerState> sampler = device().newSamplerStateWithDescriptor({.maxAnisotropy = 1});
    // Gives the address under which a command lists a resource. It works on buffers and textures
    // alike, as both are asked through their common base.
    const auto address = [](NVXResource* resource) { return resource->kervoResource()._res.gpuAddress; };
    // By the first vertex of the draw.
    const std::map<uint32_t, std::vector<NVXResource*>> reads{
        {0, {buffers[0].get(), buffers[1].get(), buffers[2].get(), buffers[3].get(), textures[0].get()}},
        {3, {buffers[4].get(), buffers[2].get(), buffers[5].get(), textures[0].get(), textures[1].get()}},
        {6, {buffers[4].get(), buffers[2].get(), buffers[5].get(), textures[0].get(), textures[1].get()}}};

    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        size_t checked = 0;
        // Each setting is a different way to run short of room, and each may split the pass at
        // another place. The expected reads do not depend on where it splits.
        for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
            SCOPED_TRACE(testing::Message() << toUnderlying(kind) << ' ' << setting);
            applyPressure(setting);
            const Submission submission = encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& encoder) {
                encoder.setRenderPipelineState(pipeline.get());
                // The last entry is nil and slot 3 is filled by the single setter that follows, so
                // the first draw sees a range and a later binding over its end.
                const std::array<NVXBuffer*, 4> range{buffers[0].get(), buffers[1].get(), buffers[2].get(), nullptr};
                encoder.setVertexBuffers(range, std::array<uint64_t, 4>{0, 16, 32, 0}, 0);
                encoder.setVertexBuffer(buffers[3].get(), 0, 3);
                encoder.setFragmentBuffer(buffers[3].get(), 0, 0);
                encoder.setFragmentTexture(textures[0].get(), 0);
                // The first draw reads buffers 0 to 3 and texture 0. Its first vertex, 0, is the
                // key to that row of `reads`.
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);

                encoder.setVertexBuffer(nullptr, 0, 0);
                encoder.setVertexBuffer(buffers[4].get(), 0, 1);
                // A new offset alone, without a new buffer. Buffer 2 therefore stays among the
                // reads of the later draws, and a command begun after this has to list it again.
                encoder.setVertexBufferOffset(64, 2);
                const std::array<uint8_t, 20> bytes{1};
                // The bytes take slot 3 from buffer 3. They live in a pool and not in a resource
                // of the test, so the later rows of `reads` have no entry for them.
                encoder.setVertexBytes(bytes.data(), bytes.size(), 3);
                encoder.setFragmentTexture(textures[1].get(), 1, sampler.get(), 0);
                encoder.setFragmentBuffer(buffers[5].get(), 0, 0);
                // By now slot 0 is empty, slot 1 has buffer 4, slot 2 still has buffer 2, and the
                // fragment stage has buffer 5 with textures 0 and 1. Texture 0 was not bound again
                // and still counts.
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 3, 3);
                // Nothing is set before this draw. If the pass splits just ahead of it, the new
                // command has to list everything again from the bindings that it took over.
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 6, 3);
            });
            for (const Command* command : renderCommands(submission)) {
                // A lost command does not run, so what it lists is of no account and its draws are
                // left out of the count.
                if (command->isSkipped) continue;
                for (const Draw& draw : command->stream.draws) {
                    SCOPED_TRACE(draw.start);
                    // The first vertex identifies the draw wherever it ended up. An unknown value
                    // stops the test here instead of throwing from `at` below.
                    ASSERT_TRUE(reads.contains(draw.start));
                    for (NVXResource* resource : reads.at(draw.start))
                        EXPECT_TRUE(command->usageOf(address(resource))) << resource->label();
                    // Counts draws and not resources, over all the settings of this kind of
                    // encoder.
                    ++checked;
                }
            }
        }
        // Guards against passing with little or nothing examined. With all three draws kept the
        // count would be three for each setting; more than one on average is required, which
        // leaves room for commands lost under pressure.
        EXPECT_GT(checked, kPressureSettings);
    }
}

}  // namespace

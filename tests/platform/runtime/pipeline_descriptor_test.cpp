/*
 * Checks what pipeline descriptors accept and how they are serialised. Validation tests compare
 * the complaint text, vertex data tests compare whole byte strings before and after an edit, and
 * script tests read fields at fixed vtable offsets, so a schema change that moves a field is
 * noticed. The last test compares function descriptors by what they are built from. The fixture
 * gives all of them one vertex layout and small one-function libraries.
 */
#include <gmock/gmock.h>

#include "schemas/pipeline_script_generated.h"
#include "testing/device_fixture.h"

namespace {

using enum NVXFunctionType;
using flatbuffers::Table;

// Copies the bytes, because callers pass temporaries that are gone at the end of the expression.
std::vector<uint8_t> bytesOf(const Ref<NVXData>& data) { return {data->bytes().begin(), data->bytes().end()}; }

// Reads a script by vtable offsets, as function identifiers do, and so without trusting the schema.
const Table* pipelineOf(const Ref<NVXData>& script, uint8_t expectedKind) {
    // Reads by offset are not bounds checked, so the buffer is verified before any are made.
    flatbuffers::Verifier verifier(script->data(), script->size());
    EXPECT_TRUE(NVXScript::VerifyPipelineScriptBuffer(verifier));
    const auto* root = flatbuffers::GetRoot<Table>(script->data());
    // A table's first field has vtable offset 4 and each further one adds 2, so 8 is the third
    // field and 10 the fourth.
    EXPECT_EQ(root->GetField<uint8_t>(8, 0), expectedKind);
    return root->GetPointer<const Table*>(10);
}

// The vector must be present and longer than the index; a null is not caught here.
const Table* elementOf(const Table* table, flatbuffers::voffset_t vector, unsigned index) {
    return table->GetPointer<const flatbuffers::Vector<flatbuffers::Offset<Table>>*>(vector)->Get(index);
}

class PipelineDescriptor : public Testing::DeviceFixture {
protected:
    PipelineDescriptor() {
        // Three floats at offset 8 end at byte 20, exactly the stride of layout 5, so any smaller
        // stride is an error.
        layout.attributes[2] = {.format = NVXAttributeFormat::Float3, .offset = 8, .bufferIndex = 5};
        layout.layouts[5] = {.stride = 20, .stepFunction = NVXStepFunction::PerPatchControlPoint, .stepRate = 3};
    }

    Ref<NVXLibrary> library(NVXFunctionType type) {
        return device().newLibraryWithDescription({.functions = {{.name = "f", .type = type}}}, nullptr);
    }
    Ref<NVXFunction> function(NVXFunctionType type) { return library(type)->newFunctionWithName("f"); }

    // Empty for a valid descriptor.
    std::string complaintAbout(const auto& descriptor) {
        Ref<NVXError> error;
        return descriptor.validateWithDevice(&device(), &error) ? "" : error->localizedDescription();
    }

    NVXStageInputOutputDescriptor layout;
};

TEST_F(PipelineDescriptor, NeedsItsMainFunctionOfTheRightType) {
    NVXComputePipelineDescriptor compute;
    NVXRenderPipelineDescriptor render;
    NVXMeshRenderPipelineDescriptor mesh;
    NVXTileRenderPipelineDescriptor tile;
    EXPECT_EQ(complaintAbout(compute), "computeFunction must not be nil");
    EXPECT_EQ(complaintAbout(render), "vertexFunction must not be nil");
    EXPECT_EQ(complaintAbout(mesh), "meshFunction must not be nil");
    EXPECT_EQ(complaintAbout(tile), "tileFunction must not be nil");

    compute.computeFunction = tile.tileFunction = function(Kernel);
    // A render pipeline takes a mesh function in place of the vertex function that it asked for
    // above.
    render.meshFunction = mesh.meshFunction = function(Mesh);
    // The joined text is empty only if none of the four complains.
    EXPECT_EQ(complaintAbout(compute) + complaintAbout(render) + complaintAbout(mesh) + complaintAbout(tile), "");

    mesh.fragmentFunction = tile.tileFunction = function(Vertex);
    EXPECT_EQ(complaintAbout(mesh), "fragmentFunction has the wrong function type");
    EXPECT_EQ(complaintAbout(tile), "tileFunction has the wrong function type");

    // A null in the list is refused rather than skipped.
    render.meshLinkedFunctions.binaryFunctions = {nullptr};
    EXPECT_EQ(complaintAbout(render), "meshFunction is linked with a nil function or library");

    // The functions above were made by the previous device and still refer to it.
    createDevice();
    EXPECT_EQ(complaintAbout(compute), "computeFunction belongs to another device");
}

TEST_F(PipelineDescriptor, ChecksFormatsAndSampleCounts) {
    NVXRenderPipelineDescriptor render;
    render.vertexFunction = function(Vertex);
    render.depthAttachmentPixelFormat = NVXPixelFormat{651};
    render.stencilAttachmentPixelFormat = NVXPixelFormat{652};
    EXPECT_EQ(complaintAbout(render), "");

    render.stencilAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    EXPECT_EQ(complaintAbout(render), "stencilAttachmentPixelFormat is not a stencil format");
    // The stencil format is still wrong here, yet the sample count is what gets reported, so it is
    // checked first.
    render.rasterSampleCount = 3;
    EXPECT_EQ(complaintAbout(render), "rasterSampleCount is not supported");
}

TEST_F(PipelineDescriptor, VertexDataFollowsTheUsedLayoutOnly) {
    NVXRenderPipelineDescriptor render;
    Ref<NVXError> error;
    // The descriptor is captured by reference, so each call serialises its state at that moment.
    const auto data = [&] { return render.newSerializedVertexDataWithFlags(0x21c, {}, &error); };
    render.vertexDescriptor = layout;
    const std::vector<uint8_t> first = bytesOf(data());

    render.label = "other";
    // No attribute reads from buffer 6, so neither its stride nor the label may change the data.
    render.vertexDescriptor->layouts[6].stride = 64;
    EXPECT_EQ(bytesOf(data()), first);
    render.vertexDescriptor->layouts[5].stride = 24;
    EXPECT_NE(bytesOf(data()), first);

    // The attribute needs 8 + 12 = 20 bytes, one more than this stride.
    render.vertexDescriptor->layouts[5].stride = 19;
    EXPECT_FALSE(data());
    EXPECT_EQ(error->localizedDescription(), "attribute 2 ends beyond its buffer's stride");
    // The attribute no longer refers to the layout with the short stride, so the refusal is now
    // about the index.
    render.vertexDescriptor->attributes[2].bufferIndex = 31;
    EXPECT_FALSE(data());

    // Object data can still be made from the descriptor whose vertex data was just refused.
    EXPECT_TRUE(render.newSerializedObjectDataWithFlags(0x21c, {}, nullptr));
}

TEST_F(PipelineDescriptor, RenderScriptKeepsItsOffsets) {
    NVXRenderPipelineDescriptor render;
    render.vertexDescriptor = layout;
    render.tessellationControlPointIndexType = NVXTessellationControlPointIndexType::UInt32;
    // Only the mutable buffer sets its bit in the mask read below; the immutable buffer 0 leaves
    // bit 0 clear.
    render.vertexBuffers[30].mutability = NVXMutability::Mutable;
    render.vertexBuffers[0].mutability = NVXMutability::Immutable;
    const Ref<NVXData> script = render.newPipelineScript();

    const auto* vertex = pipelineOf(script, 1)->GetPointer<const Table*>(8);
    // This index type is stored as 2 for UInt32, while the stage input's index type in the next
    // test stores UInt32 as 1.
    EXPECT_EQ(vertex->GetField<uint8_t>(18, 0), 2);
    EXPECT_EQ(vertex->GetField<uint64_t>(30, 0), 1u << 30);

    const auto* descriptor = vertex->GetPointer<const Table*>(6);
    // Elements keep their index, so attribute 2 is element 2 although the ones before it are
    // unused.
    const Table* attribute = elementOf(descriptor, 4, 2);
    EXPECT_EQ(attribute->GetField<uint8_t>(4, 0), rawValue(NVXAttributeFormat::Float3));
    EXPECT_EQ(attribute->GetField<uint64_t>(6, 0), 8u);
    EXPECT_EQ(attribute->GetField<uint32_t>(8, 0), 5u);
    const Table* buffer = elementOf(descriptor, 6, 5);
    // The second argument is returned when a field is absent. The values in the layout differ from
    // these defaults, so a field that was left out or moved would fail.
    EXPECT_EQ(buffer->GetField<uint8_t>(4, 1), 4);
    EXPECT_EQ(buffer->GetField<uint64_t>(6, 1), 3u);
    EXPECT_EQ(buffer->GetField<uint64_t>(8, 0), 20u);
}

TEST_F(PipelineDescriptor, OtherScriptsKeepTheirOffsets) {
    NVXComputePipelineDescriptor compute;
    layout.indexBufferIndex = 9;
    layout.indexType = NVXIndexType::UInt32;
    compute.stageInputDescriptor = layout;
    const Ref<NVXData> script = compute.newPipelineScript();
    // The path runs from the root through the compute pipeline and its descriptor to the stage
    // input.
    const auto* input = pipelineOf(script, 2)->GetPointer<const Table*>(6)->GetPointer<const Table*>(10);
    EXPECT_EQ(input->GetField<uint16_t>(8, 0), 9);
    EXPECT_EQ(input->GetField<uint8_t>(10, 0), 1);

    // Scripts can be made from empty descriptors, which validation would refuse for lack of a
    // function.
    pipelineOf(NVXTileRenderPipelineDescriptor().newPipelineScript(), 3);
    pipelineOf(NVXMeshRenderPipelineDescriptor().newPipelineScript(), 4);
}

TEST_F(PipelineDescriptor, FunctionDescriptorsCompareByRecipe) {
    const Ref<NVXLibrary> shared = library(Visible);
    // Each call builds new objects, so equality cannot come from comparing pointers. The null in
    // the list makes the comparison deal with missing entries too.
    const auto recipe = [](Ref<NVXLibrary> from, int64_t constant) {
        const auto plain = makeRef<NVX4LibraryFunctionDescriptor>(from, "f");
        const auto specialized =
            makeRef<NVX4SpecializedFunctionDescriptor>(plain, NVXFunctionConstantValues{{"n", constant}});
        return makeRef<NVX4StitchedFunctionDescriptor>(NVXFunctionStitchingGraph{"g", {"f"}},
                                                       NVX4FunctionDescriptors{specialized, nullptr});
    };
    EXPECT_TRUE(recipe(shared, 1)->isEqual(*recipe(shared, 1)));
    EXPECT_FALSE(recipe(shared, 1)->isEqual(*recipe(shared, 2)));
    // A second library with the same content is still a different one, as libraries are compared
    // by identity.
    EXPECT_FALSE(recipe(shared, 1)->isEqual(*recipe(library(Visible), 1)));
    EXPECT_FALSE(recipe(shared, 1)->isEqual(*makeRef<NVX4LibraryFunctionDescriptor>(shared, "f")));
}

}  // namespace

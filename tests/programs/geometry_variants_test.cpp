// The object and mesh variants, which run as compute work of the software geometry stages.
#include "compiler/zvka_vs_state_config.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "stage_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using ::testing::ElementsAre;

// Builds mesh and object variants from compiled replies. A mesh variant holds a compute variant
// for its kernel and a vertex variant for its pass-through function, and an object variant holds a
// compute variant. Finalising, updating and cloning act on the outer variant, so the tests look at
// the inner ones to see how far each step reaches.
class GeometryVariantsTest : public StageFixture {
protected:
    // Overwrites the description's type, so that it agrees with the stream token chosen from it. A
    // type other than Mesh is compiled as an object function.
    static Reply function(NVXFunctionType type, NVXFunctionDescription description = {}) {
        description.type = type;
        return compile(type == NVXFunctionType::Mesh ? _ZVCStreamToken::Mesh : _ZVCStreamToken::Object, description);
    }

    VariantSource source(const Reply& reply, ProgramType type, bool indirect = false) {
        VariantSource source = sourceOf(reply, type);
        source.supportsIndirectCommandBuffers = indirect;
        return source;
    }

    // The source is kept in a local because its remap and reply are passed on too: the variant and
    // its vertex state configuration have to come from the same reply.
    MeshSWProgramVariant mesh(const Reply& reply, bool indirect = false) {
        const VariantSource meshSource = source(reply, ProgramType::Mesh, indirect);
        return {meshSource, meshSource.remap, VsStateConfigGen2(meshSource.reply)};
    }

    ObjectSWProgramVariant object(const Reply& reply, bool indirect = false) {
        return ObjectSWProgramVariant(source(reply, ProgramType::Object, indirect));
    }

    // Bit 8 and bits 24 to 31 of the LdShdr's first word.
    static std::pair<bool, uint32_t> threadgroupBitsOf(const ProgramVariant& variant) {
        // ldShdrOf returns halfwords, so bits 24 to 31 of the first word are the upper byte of
        // halfword 1.
        const auto ldShdr = ldShdrOf(variant);
        return {(ldShdr[0] >> 8 & 1) != 0, uint32_t{ldShdr[1]} >> 8};
    }

    // Returns a copy, so a snapshot keeps the old bytes when a program is later written in place.
    static std::vector<uint8_t> bytesOf(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
    static std::vector<uint8_t> codeOf(const ProgramVariant& variant) {
        return {variant.code().cpuAddress, variant.code().cpuAddress + variant.code().size};
    }
};

TEST_F(GeometryVariantsTest, MeshThreadgroupMemoryCountsTheOutputOfEveryView) {
    Reply reply = function(NVXFunctionType::Mesh, {.threadgroupMemoryLength = 40});
    auto& info = *reply.link.mesh;
    // 100 bytes of output, 4 of indices and three views of 16 make 152, and the function's own 40
    // bring the total to 192. That fits in one block of 256, hence the count of 1 below.
    std::tie(info.threadgroupOutputBytes, info.threadgroupIndexBytes, info.threadgroupBytesPerView, info.viewCount) =
        std::tuple(100, 4, 16, 3);
    const MeshSWProgramVariant variant = mesh(reply);
    EXPECT_EQ(variant.stateLoad().threadgroupMemoryBytes, 192u);
    EXPECT_EQ(threadgroupBitsOf(variant), std::pair(true, 1u));
}

// The count is rounded up, so 257 bytes take two blocks. Its field has eight bits: 65536 bytes are
// 256 blocks and show as 0, and the separate flag tells that case from having no memory.
TEST_F(GeometryVariantsTest, ThreadgroupMemoryIsCountedInBlocksOf256Bytes) {
    const struct {
        uint32_t bytes;
        bool any;
        uint32_t blocks;
    } cases[] = {{0, false, 0}, {1, true, 1}, {256, true, 1}, {257, true, 2}, {65536, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Reply meshReply = function(NVXFunctionType::Mesh);
        meshReply.link.mesh->threadgroupOutputBytes = c.bytes;
        EXPECT_EQ(threadgroupBitsOf(mesh(meshReply)), std::pair(c.any, c.blocks));

        // An object function's is its own, in words.
        if (c.bytes % 4 == 0) {
            // Reached for 0, 256 and 65536 bytes, so the wrap to 0 is checked for object functions
            // as well.
            const ObjectSWProgramVariant variant =
                object(function(NVXFunctionType::Object, {.threadgroupMemoryLength = c.bytes}));
            EXPECT_EQ(threadgroupBitsOf(variant), std::pair(c.any, c.blocks));
        }
    }
}

// Without a declared limit the registers decide. 53 registers give the same 896 as 56, since they
// fill the same granule of four, whereas 52 still allow 1024. A declared limit is taken as it
// stands: 512 holds even with 128 registers, which on their own would allow 384.
TEST_F(GeometryVariantsTest, ThreadLimitsFollowTheRegistersUnlessDeclared) {
    const struct {
        uint32_t registers, declared, maxTotal;
    } cases[] = {{52, 0, 1024}, {53, 0, 896}, {56, 0, 896}, {128, 0, 384}, {128, 512, 512}, {8, 512, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.registers << " registers, " << c.declared << " declared");
        Reply meshReply = function(NVXFunctionType::Mesh, {.maxTotalThreadsPerThreadgroup = c.declared});
        meshReply.backend.shader->temporaryRegisterCount = c.registers;
        EXPECT_EQ(mesh(meshReply).function().maxTotalThreadsPerThreadgroup, c.maxTotal);

        Reply objectReply = function(NVXFunctionType::Object, {.maxTotalThreadsPerThreadgroup = c.declared});
        objectReply.backend.shader->temporaryRegisterCount = c.registers;
        EXPECT_EQ(object(objectReply).function().maxTotalThreadsPerThreadgroup, c.maxTotal);
    }
}

TEST_F(GeometryVariantsTest, MeshTopologyAndVertexRecord) {
    // Code 7 comes out as triangles just like code 2, so a code beyond the three listed topologies
    // still yields a usable vertex count.
    for (const auto& [code, topology, vertices] : {std::tuple{0, MeshTopology::Points, 1u},
                                                   {1, MeshTopology::Lines, 2},
                                                   {2, MeshTopology::Triangles, 3},
                                                   {7, MeshTopology::Triangles, 3}}) {
        Reply reply = function(NVXFunctionType::Mesh);
        reply.link.mesh->topology = uint8_t(code);
        const MeshSWProgramVariant variant = mesh(reply);
        EXPECT_EQ(variant.function().topology, topology) << code;
        EXPECT_EQ(variant.function().verticesPerPrimitive(), vertices) << code;
    }

    Reply reply = function(NVXFunctionType::Mesh);
    // The two sets get different bases so that they can be told apart in the record: the plain
    // counts are the bytes 1 to 6 in its second and third words, the amplified ones 0x11 to 0x16
    // in the last two.
    countVaryings(*reply.link.mesh->varyingCounts, 0);
    countVaryings(*reply.link.mesh->amplifiedVaryingCounts, 0x110);
    const MeshSWProgramVariant variant = mesh(reply);
    const Heap::Allocation& record = variant.vertexRecord().allocation();
    EXPECT_THAT(wordsOf(record.bytes()), ElementsAre(0x100C0000, 0x060504, 0x030201, 0x161514, 0x131211));
    // The record is an allocation of its own, so the state has to list its resource, and in the
    // slot set aside for it.
    EXPECT_EQ(variant.stateLoad().resources[ProgramVariantESLState::kVertexRecordSlot], record.resource());
}

// A mesh function names its outputs only when some of them differ between views. The six built-in outputs are never
// named, nor are outputs without a name, and of two equal names the later holds.
TEST_F(GeometryVariantsTest, MeshOutputsAreNamedWhenAnyOfThemDiffersBetweenViews) {
    Reply reply = function(NVXFunctionType::Mesh);
    ZVCCodeTranslator::MeshInfoT& info = *reply.link.mesh;
    // Drops the outputs that came with the compiled reply, so that the six added below take the
    // first places.
    info.outputs.clear();
    const auto addOutput = [&](std::string name, uint32_t location) {
        auto& output = append(info.outputs);
        output.name = std::move(name);
        output.location = location;
    };
    // Index and location both run from 0 to 5, so these stand where the built-in outputs do.
    for (uint32_t i = 0; i < 6; ++i) addOutput("builtin" + std::to_string(i), i);
    *info.amplifiedVaryingCounts = {};
    // Counts that are the same for each view ask for no names, so the map is absent and not merely
    // empty.
    countVaryings(*info.varyingCounts, 0);
    EXPECT_FALSE(mesh(reply).stateLoad().outputLocations);

    // One amplified count is enough to bring the map into being. It is present but empty, because
    // the six outputs added so far are built-in ones.
    info.amplifiedVaryingCounts->perPrimitiveHalf = 1;
    EXPECT_THAT(mesh(reply).stateLoad().outputLocations.value(), ::testing::IsEmpty());

    // The name a is added at 8 and again at 12, so 12 remains. The output at 9 has no name and is
    // left out.
    for (const auto& [name, location] : {std::pair("a", 8u), {"", 9}, {"b", 10}, {"a", 12}}) addOutput(name, location);
    EXPECT_THAT(mesh(reply).stateLoad().outputLocations.value(),
                ::testing::UnorderedElementsAre(::testing::Pair("a", 12), ::testing::Pair("b", 10)));
}

// All the code of a mesh function, its inner kernel's and pass-through function's included, goes where the indirect
// command buffers reach it only when they may run it. Its execute-indirect program then starts the shader with the
// long form of the instruction, where an object function's has the short one.
TEST_F(GeometryVariantsTest, IndirectCommandBuffersTakeAllTheCodeOfAMeshFunction) {
    for (const bool indirect : {false, true}) {
        SCOPED_TRACE(indirect);
        const MeshSWProgramVariant variant = mesh(function(NVXFunctionType::Mesh, {.buffers = {{1}}}), indirect);
        const Heap* expected = indirect ? &core().heaps().indirectCode : &core().heaps().code;
        // The outer variant is listed with its two inner ones, so a heap choice that is not passed
        // inwards fails here.
        const std::array<const ProgramVariant*, 3> parts{&variant, &variant.computeVariant(), &variant.vertexVariant()};
        for (const ProgramVariant* part : parts) EXPECT_EQ(part->placement().code.heap(), expected);
        ASSERT_EQ(variant.hasExecuteIndirectProgram(), indirect);
        if (indirect) {
            EXPECT_EQ(variant.stateLoad().executeIndirect.encoder->form(), LoadShaderEmitType::Full);
        }
    }
    const ObjectSWProgramVariant objectVariant = object(function(NVXFunctionType::Object, {.buffers = {{1}}}), true);
    ASSERT_TRUE(objectVariant.hasExecuteIndirectProgram());
    EXPECT_EQ(objectVariant.stateLoad().executeIndirect.encoder->form(), LoadShaderEmitType::Short);
}

TEST_F(GeometryVariantsTest, MeshBindingFlagsAfterConstructionAndAfterFinalisation) {
    // Bits 33 and 34, and bit 35. Before finalisation the test asks for bit 35 alone; afterwards
    // it asks for the three together.
    constexpr uint64_t kLoads = uint64_t{3} << 33, kAlways = uint64_t{1} << 35;
    // Calls through function pointers keep construction from finalising the variant, and its inner
    // kernel waits with it.
    MeshSWProgramVariant waiting = mesh(function(NVXFunctionType::Mesh, {.callsFunctionPointers = true}));
    ASSERT_FALSE(waiting.isFinalized());
    EXPECT_TRUE(waiting.stateLoad().bindingFlags & kAlways);
    EXPECT_FALSE(waiting.computeVariant().isFinalized());
    // One call on the outer variant has to finalise both inner ones as well.
    waiting.finalize();
    EXPECT_EQ(waiting.stateLoad().bindingFlags & (kLoads | kAlways), kLoads | kAlways);
    EXPECT_TRUE(waiting.computeVariant().isFinalized());
    EXPECT_TRUE(waiting.vertexVariant().isFinalized());

    // With no function pointers to wait for, the flags are complete after construction, without a
    // call to finalize().
    const MeshSWProgramVariant buffers = mesh(function(NVXFunctionType::Mesh, {.buffers = {{0}}}));
    EXPECT_EQ(buffers.stateLoad().bindingFlags & (kLoads | kAlways), kLoads | kAlways);
    EXPECT_TRUE(buffers.stateLoad().bindingFlags & (uint64_t{1} << 29));  // direct bindings
}

TEST_F(GeometryVariantsTest, UpdatesReachTheInnerKernelButNotThePassThroughFunction) {
    MeshSWProgramVariant variant = mesh(function(NVXFunctionType::Mesh));
    // Taken before the update, as the pass-through function's count is whatever its own code needs
    // and only has to stay the same.
    const uint32_t vertexGranules = granulesOf(variant.vertexVariant());
    // 100 registers are 25 granules of four. The kernel has to follow the outer variant.
    variant.updateWithRuntimeState(linked(100));
    EXPECT_EQ(granulesOf(variant), 25u);
    EXPECT_EQ(granulesOf(variant.computeVariant()), 25u);
    EXPECT_EQ(granulesOf(variant.vertexVariant()), vertexGranules);

    // Four registers would be one granule, but a later update with smaller needs does not lower
    // the count that an earlier one raised.
    variant.updateWithRuntimeState(linked(4));
    EXPECT_EQ(granulesOf(variant), 25u);
}

TEST_F(GeometryVariantsTest, ClonesHaveTheirOwnCodeAndLeaveTheirSourcesAlone) {
    // Gathers copies of the code, the LdShdr and the execute-indirect program, so that a clone's
    // write into memory still shared with its source shows up in the comparison at the end.
    const auto snapshot = [](const StageProgramVariant& variant) {
        const auto& indirect = variant.stateLoad().executeIndirect;
        return std::tuple(codeOf(variant), ldShdrOf(variant), bytesOf(indirect.program.bytes()));
    };
    // A clone needs code at an address of its own and an entry reckoned from that address, with
    // the offset the source recorded. Its execute-indirect program has to be separate too, since
    // updates write into that program where it lies.
    const auto expectOwnCode = [](const ProgramVariant& clone, const ProgramVariant& source) {
        EXPECT_NE(clone.code().gpuAddress, source.code().gpuAddress);
        EXPECT_EQ(entryOf(clone), uint32_t(clone.code().gpuAddress + source.figures().entryOffset));
        EXPECT_NE(clone.stateLoad().executeIndirect.program.gpuAddress(),
                  source.stateLoad().executeIndirect.program.gpuAddress());
    };

    const MeshSWProgramVariant meshSource = mesh(function(NVXFunctionType::Mesh, {.buffers = {{1}}}), true);
    const ObjectSWProgramVariant objectSource = object(function(NVXFunctionType::Object, {.buffers = {{1}}}), true);
    ASSERT_TRUE(meshSource.hasExecuteIndirectProgram());
    ASSERT_TRUE(objectSource.hasExecuteIndirectProgram());
    const auto before =
        std::tuple(snapshot(meshSource), snapshot(meshSource.computeVariant()), snapshot(meshSource.vertexVariant()),
                   snapshot(objectSource), snapshot(objectSource.computeVariant()));
    {
        // The clones live in this block alone, so the comparison after it also covers what their
        // destruction does to the sources.
        MeshSWProgramVariant meshClone(meshSource);
        ObjectSWProgramVariant objectClone(objectSource);
        expectOwnCode(meshClone, meshSource);
        expectOwnCode(meshClone.computeVariant(), meshSource.computeVariant());
        // For the pass-through function the test compares the code address and nothing more.
        EXPECT_NE(meshClone.vertexVariant().code().gpuAddress, meshSource.vertexVariant().code().gpuAddress);
        expectOwnCode(objectClone, objectSource);
        expectOwnCode(objectClone.computeVariant(), objectSource.computeVariant());
        // Unlike the code, the vertex record is shared: both variants return the same object, so a
        // change to it would show in both.
        EXPECT_EQ(&meshClone.vertexRecord(), &meshSource.vertexRecord());

        // The clones are updated while their sources exist, so the granule counts rise to 25 here
        // and the snapshots show whether a source rose with them.
        meshClone.updateWithRuntimeState(linked(100));
        objectClone.updateWithRuntimeState(linked(100));
        EXPECT_EQ(granulesOf(meshClone), 25u);
        EXPECT_EQ(granulesOf(objectClone.computeVariant()), 25u);
    }
    // Lists the snapshots in the order used for the first tuple, which the comparison relies on.
    EXPECT_EQ(
        std::tuple(snapshot(meshSource), snapshot(meshSource.computeVariant()), snapshot(meshSource.vertexVariant()),
                   snapshot(objectSource), snapshot(objectSource.computeVariant())),
        before);
}

}  // namespace
}  // namespace ZVK

/*
 * Checks the exact bytes that go into the hash identifying a compiled function. Each test writes
 * out the expected byte stream by hand, hashes it and compares the result with the digest of a
 * program key, of a serialized vertex format or of both in a row. Since only hashes are compared,
 * the order, width and field number of each item matter, and a failure does not tell which item
 * differs. The last test checks instead how a constant sampler from a flatbuffer becomes packed
 * descriptor words.
 */
#include "compiler/zvka_function_identity.h"

#include <gtest/gtest.h>
#include <nuvra/render_pipeline_descriptor.h>

#include "compiler/metadata.h"
#include "compiler/zvka_stage_keys.h"
#include "hardware/zvka_sampler_descriptor.h"

namespace {

using namespace ZVK;

// Little-endian numbers, each of a given width.
struct Bytes : std::vector<uint8_t> {
    // Appends the low bytes first. Bytes past the eighth are zero and are handled apart, because
    // shifting a 64-bit value by 64 or more is undefined. Returns itself so that calls can be
    // chained.
    Bytes& add(unsigned width, uint64_t value) {
        for (unsigned byte = 0; byte < width; ++byte) push_back(byte < 8 ? uint8_t(value >> 8 * byte) : 0);
        return *this;
    }
    // An item is a two-byte field number followed by the value: item(14, 1, 1) gives the bytes 14,
    // 0, 1.
    Bytes& item(uint16_t field, unsigned width, uint64_t value) { return add(2, field).add(width, value); }
};

template <class Key>
void expectDigest(const Key& key, const Bytes& expected) {
    Platform::Sha256 digest;
    key.addToDigest(digest);
    EXPECT_EQ(digest.finish(), Platform::sha256(expected));
}

// One enabled target, four raster samples and two color samples: 0x601 is 1 | 2 << 8 | 1 << 10.
constexpr _ZVCDrawBufferState kMultisampledTarget{.encoded = {0x83}, .state = 0x601};

TEST(KeyDigests, Compute) {
    ComputeProgramKey key;
    // A key with nothing set adds nothing, so its digest is that of an empty input.
    expectDigest(key, {});
    key.cs = {.mutableBuffers = 5, .maxTotalThreadsPerThreadgroup = 64, .flags = 0x23};
    key.supportIndirectCommandBuffers = true;
    // Items do not come in the order of their field numbers, and the expected order is part of the
    // identity. The one-byte item 14 stands for the indirect command buffer support.
    expectDigest(key, Bytes().item(12, 8, 5).item(6, 4, 64).item(4, 4, 1).item(20, 4, 1).item(14, 1, 1).item(16, 4, 1));
}

TEST(KeyDigests, Tile) {
    TileProgramKey key;
    // The color sample count is written even when it is 1. The raster count, field 10 below, is
    // written only when it differs from 1.
    expectDigest(key, Bytes().item(12, 1, 1));
    key.cs = {.colorMaskState = 0x01010101, .mutableBuffers = 5, .flags = 0x40};
    key.ts = {64, 1};
    key.ds = kMultisampledTarget;
    // Field 14 occurs three times, as the color mask, the eight draw buffer words and the byte of
    // enabled targets, so only width and position tell these apart. The 32-byte item is the single
    // word 0x83 followed by zeros for the other seven targets.
    expectDigest(key, Bytes()
                          .item(14, 8, 0x01010101)
                          .item(4, 4, 1)
                          .item(6, 4, 64)
                          .item(16, 8, 5)
                          .item(18, 4, 1)
                          .item(14, 32, 0x83)
                          .item(14, 1, 1)
                          .item(10, 1, 4)
                          .item(12, 1, 2));
}

TEST(KeyDigests, Fragment) {
    FragmentProgramKey key;
    // The linked names must leave no trace in the digest, unlike those of the vertex and mesh keys
    // below.
    key.vv = {"left", "out"};
    expectDigest(key, Bytes().item(38, 4, 0).item(42, 4, 0).item(18, 4, 0).item(14, 1, 1));
    key.cs = {
        .fragmentState = 0x1047, .colorMaskState = 9, .mutableBuffers = 5, .blendState = {0, 0, 77}, .flags = 0x144};
    key.supportIndirectCommandBuffers = true;
    key.ds = kMultisampledTarget;
    // A blend word that is not zero is preceded by the index of its target, here 2 and then 77.
    // The words of targets 0 and 1 are zero and add nothing.
    expectDigest(key, Bytes()
                          .item(22, 4, 2)
                          .item(22, 4, 77)
                          .item(22, 8, 9)
                          .item(8, 4, 1)
                          .item(10, 4, 1)
                          .item(28, 8, 5)
                          .item(30, 1, 1)
                          .item(50, 4, 1)
                          .item(32, 4, 1)
                          .item(22, 32, 0x83)
                          .item(22, 1, 1)
                          .item(12, 1, 4)
                          .item(14, 1, 2)
                          .item(0x8000, 4, 1));
}

TEST(KeyDigests, Vertex) {
    VertexProgramKey key;
    // This is the flag word that a plain descriptor gets, and it counts as nothing set.
    key.cs.flags = 0x40FF;
    expectDigest(key, {});
    key.cs = {.mutableBuffers = 5, .flags = 0x2589B00};
    key.supportIndirectCommandBuffers = true;
    key.fv = {{"s", "t"}};
    // The two names come last as bare characters, without a field number or a length.
    expectDigest(key, Bytes()
                          .item(20, 8, 2)
                          .item(24, 8, 3)
                          .item(30, 8, 5)
                          .item(32, 4, 1)
                          .item(28, 8, 1)
                          .item(26, 8, 2)
                          .item(42, 8, 1)
                          .item(8, 8, 1)
                          .item(16, 8, 1)
                          .item(34, 8, 1)
                          .add(1, 's')
                          .add(1, 't'));
}

TEST(KeyDigests, MeshAndObject) {
    MeshProgramKey mesh;
    ObjectProgramKey object;
    mesh.cs.flags = 1;
    object.cs.flags = 0xA;  // the counts alone add nothing
    expectDigest(mesh, {});
    expectDigest(object, {});

    // The two stages share this layout: mutable buffers first, the flags in fourth place, then 32
    // threads and 48 bytes of payload, which come back as fields 6 and 8.
    const auto withFlags = [](uint32_t flags) { return ThreadgroupStageState{5, 0, 0x200, flags, 32, 48}; };
    // The mesh and object streams agree up to here except for one field number, which is therefore
    // a parameter.
    const auto shared = [](uint16_t borderColorField) {
        return Bytes()
            .item(20, 1, 1)
            .item(22, 4, 1)
            .item(18, 8, 5)
            .item(borderColorField, 4, 1)
            .item(14, 4, 2)
            .item(6, 4, 32)
            .item(8, 4, 48);
    };
    mesh.cs = {withFlags(0x1A2)};
    object.cs = {withFlags(0x15)};
    mesh.supportIndirectCommandBuffers = object.supportIndirectCommandBuffers = true;
    mesh.fv = {{"s", "t"}};
    expectDigest(mesh, shared(28).item(0x8000, 4, 1).item(0x8001, 4, 1).add(1, 's').add(1, 't'));
    // The object key writes field 0x8000 even with a value of zero, where the mesh key has a one.
    expectDigest(object, shared(26).item(0x8000, 4, 0).item(0x8001, 4, 1));
}

// Of the three attributes only number 3 is active: it reads buffer 2, whose layout has a stride of
// 16. The others must not show up in the result.
NVXStageInputOutputDescriptor oneActiveBuffer(NVXStepFunction step) {
    NVXStageInputOutputDescriptor input;
    input.attributes[0] = {NVXAttributeFormat(3), 0, 31};
    input.attributes[1] = {NVXAttributeFormat(4), 0, 1};  // its buffer has no stride
    input.attributes[3] = {NVXAttributeFormat(5), 12, 2};
    input.layouts[0].stride = 8;  // no attribute uses it
    input.layouts[2] = {16, step, 7};
    return input;
}

// Attribute index, format, buffer and offset of the one active attribute, then index, stride, step
// function and step rate of its buffer. That makes 44 bytes, without field numbers.
Bytes formatOfOneActiveBuffer(uint32_t step) {
    return Bytes().add(4, 3).add(4, 5).add(4, 2).add(8, 12).add(4, 2).add(8, 16).add(4, step).add(8, 7);
}

TEST(VertexFormat, HoldsOnlyWhatIsActive) {
    NVXRenderPipelineDescriptor render;
    const auto format = [&] { return GetSerializedVertexFormat(*render.newPipelineScript()); };
    EXPECT_EQ(format(), std::nullopt);

    // Set from the start, but the index type may only appear once a buffer steps by patch control
    // point, where it adds two bytes.
    render.tessellationControlPointIndexType = NVXTessellationControlPointIndexType::UInt32;
    render.vertexDescriptor = oneActiveBuffer(NVXStepFunction::PerInstance);
    EXPECT_EQ(format(), formatOfOneActiveBuffer(2));
    render.vertexDescriptor = oneActiveBuffer(NVXStepFunction::PerPatchControlPoint);
    EXPECT_EQ(format(), formatOfOneActiveBuffer(4).add(2, 2));
    // Without its one active attribute the descriptor yields no format at all, the same as having
    // no vertex descriptor, and not an empty one.
    render.vertexDescriptor->attributes[3] = {};
    EXPECT_EQ(format(), std::nullopt);
    EXPECT_EQ(GetSerializedVertexFormat(*NVXTileRenderPipelineDescriptor().newPipelineScript()), std::nullopt);
}

TEST(VertexFormat, FollowsTheKeyInAKernelsIdentity) {
    NVXComputePipelineDescriptor compute;
    compute.stageInputDescriptor = oneActiveBuffer(NVXStepFunction::ThreadPositionInGridXIndexed);
    compute.stageInputDescriptor->indexBufferIndex = 9;
    ComputeProgramKey key;
    key.supportIndirectCommandBuffers = true;

    // A step function that goes through an index buffer adds the index type, here 0, and the index
    // of that buffer.
    Bytes expected = formatOfOneActiveBuffer(7).add(2, 0).add(2, 9);
    // The item of the key itself goes in front: field 14 with the value 1, for the indirect
    // command buffer support.
    expected.insert(expected.begin(), {14, 0, 1});
    EXPECT_EQ(functionIdentity(key, *compute.newPipelineScript()), Platform::sha256(expected));
}

TEST(ConstantSampler, BecomesADescriptor) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(ZVCCodeTranslator::CreateConstantSampler(builder, 1, 2, 11, /*magFilter=*/1, /*minFilter=*/2,
                                                            /*mipFilter=*/2, true, /*compareFunction=*/0x16,
                                                            /*maxAnisotropy=*/40, 1, 9, /*borderColor=*/2, 77, -2, 78,
                                                            1));
    // The table points into the builder's memory, so the builder has to be alive while it is read.
    const auto sampler =
        SamplerDescriptor::from(*flatbuffers::GetRoot<ZVCCodeTranslator::ConstantSampler>(builder.GetBufferPointer()));
    EXPECT_EQ(sampler.ss, 0x166);
    EXPECT_EQ(sampler.packed_state, 8u | 1 << 5 | 2 << 8 | 3 << 11 | 1 << 14 | 2 << 16 | 1 << 18 | 2 << 21 | 1 << 25);
    // The bias of -2 lies between the arguments 77 and 78, so reading a neighbor by mistake would
    // show.
    EXPECT_EQ(std::tuple(sampler.lod_min_clamp, sampler.lod_max_clamp, sampler.lod_bias), std::tuple(1.f, 9.f, -2.f));
}

}  // namespace

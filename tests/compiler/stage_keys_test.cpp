/*
 * Checks which bits of the key data each pipeline setting controls, stage by stage, and when two
 * keys count as equal. Most tests hand expectChanges a base descriptor, a way to build the key,
 * the expected words of one record and a list of changes. Every change is applied alone to a fresh
 * copy and compared by XOR with the base words, so the lists read as a map from settings to bits.
 * Later tests cover what sets keys apart beyond those words: framework data, names, pipeline
 * options, linked code and draw buffer targets.
 */
#include <cmath>
#include <map>

#include "compiler/zvka_user_key_factory.h"
#include "key_test_support.h"
#include "testing/device_fixture.h"

namespace {

using namespace ZVK;
using Record = _ZVCRecordType;
using Option = NVXPipelineOption;

// A word of the record, and the bits of it that flip.
using Flips = std::map<unsigned, uint32_t>;

// A change may touch the descriptor, the factory or both. Empty flips claim that the record stays
// as it was, which is how settings without effect are tested.
template <class Descriptor>
struct Change {
    std::function<void(Descriptor&, UserProgramKeyFactory&)> apply;
    Flips flips;
};

// The macro is variadic so that commas in the statement, as in brace lists, do not split it. The
// lambda captures nothing, so changes that need the fixture's newFunction are written out with a
// capture.
#define CHANGE(...) []([[maybe_unused]] auto& d, [[maybe_unused]] auto& f) { __VA_ARGS__; }

// Each change flips just its bits of the record, and gives another key.
template <class Descriptor, class Build>
void expectChanges(const Descriptor& base, Build build, Record record, const Words& baseWords,
                   std::initializer_list<Change<Descriptor>> changes) {
    // The base must match first, as otherwise the flips of every change would be measured from
    // wrong words. The ASSERT leaves only this function, not the test that calls it.
    const auto baseKey = build(UserProgramKeyFactory(), base);
    ASSERT_EQ(recordOf(baseKey, record), baseWords);
    EXPECT_TRUE(baseKey == build(UserProgramKeyFactory(), base));
    for (const auto& change : changes) {
        // Shows the position of the change in its list, as changes have no names.
        SCOPED_TRACE(&change - changes.begin());
        // Both start fresh for each change, so that changes cannot add up.
        Descriptor descriptor = base;
        UserProgramKeyFactory factory;
        change.apply(descriptor, factory);
        const auto key = build(factory, descriptor);
        const Words words = recordOf(key, record);
        Flips flips;
        for (unsigned word = 0; word < words.size(); ++word) {
            // XOR shows which bits differ but not in which direction: a listed bit that is set in
            // the base words is one that the change clears.
            if (words[word] != baseWords[word]) flips[word] = words[word] ^ baseWords[word];
        }
        EXPECT_EQ(flips, change.flips);
        // Equality of the keys is checked only when the record differs. A change without flips may
        // still give another key, which this helper does not report.
        EXPECT_TRUE(flips.empty() || !(key == baseKey));
    }
}

// A dictionary with a single entry, as wanted for the driver's compiler options.
Ref<NVXDictionary> option(std::string name, NVXValue value) {
    return makeRef<NVXDictionary>(NVXDictionary::Entries{{std::move(name), std::move(value)}});
}

// The options word that default descriptors and a default factory give in all stages. Tests of
// analysis keys expect it to be absent.
constexpr uint32_t kPlainOptions = 0x40000100;

class StageKeys : public Testing::DeviceFixture {
protected:
    // Makes a library that holds just this function and looks it up again by name.
    Ref<NVXFunction> newFunction(const std::string& name, NVXFunctionType type = NVXFunctionType::Visible) {
        return device().newLibraryWithDescription({{{.name = name, .type = type}}})->newFunctionWithName(name);
    }
};

TEST_F(StageKeys, Compute) {
    // The first change makes every buffer mutable but number 1, and 0x7FFFFFFD is 31 bits with bit
    // 1 clear. Register limits keep their low 16 bits: 0x18001 becomes 0x8001, placed from bit 10
    // on. A buffer bound of 1 and one of 5 select different bits, and indirect command buffers
    // cancel the effect of the latter. Declaring support for binary functions and linking one look
    // the same. Device flag 1 << 1 clears bit 30, which is set in the base.
    expectChanges(NVXComputePipelineDescriptor(),
                  [](const auto& f, const auto& d) { return f.CreateComputeProgramKey(d); }, Record::ComputeState,
                  {0, 0, 0, kPlainOptions, 0, 0},
                  {
                      {CHANGE(d.buffers.fill({NVXMutability::Mutable}), d.buffers[1] = {NVXMutability::Immutable}),
                       {{0, 0x7FFFFFFD}}},
                      {CHANGE(d.maxTotalThreadsPerThreadgroup = 96), {{2, 96}}},
                      {CHANGE(f.options = Option(0x40000)), {{3, 1}}},
                      {CHANGE(d.driverCompilerOptions = option("disableTextureRWBoundsCheck", true)), {{3, 4}}},
                      {CHANGE(f.options = Option(1 << 24)), {{3, 8}}},
                      {CHANGE(f.device.bufferBounds = {1}), {{3, 0x10}}},
                      {CHANGE(f.device.bufferBounds = {5}), {{3, 0x20}}},
                      {CHANGE(f.device.bufferBounds = {5}, d.supportIndirectCommandBuffers = true), {}},
                      {CHANGE(d.supportAddingBinaryFunctions = true), {{3, 0x200}, {4, 0x20}}},
                      {CHANGE(d.linkedFunctions.binaryFunctions.resize(1)), {{3, 0x200}, {4, 0x20}}},
                      {CHANGE(d.driverCompilerOptions = option("maxNumRegisters", 0x18001)), {{3, 0x8001 << 10}}},
                      {CHANGE(f.device.shaderDebugInfoCaching = true), {{3, 1 << 26}}},
                      {CHANGE(d.driverCompilerOptions = option("zvk_enable_stack_shadow", 1)), {{3, 1 << 27}}},
                      {CHANGE(f.device.flags = {1 << 1}), {{3, 1 << 30}}},
                      {CHANGE(d.needsCustomBorderColorSamplers = true), {{4, 2}}},
                      {CHANGE(f.device.flags = {1 << 6}), {{4, 4}}},
                      {CHANGE(d.textureWriteRoundingMode = NVXTextureWriteRoundingMode(2)), {{4, 0x10}}},
                      {CHANGE(d.textureWriteRoundingMode = NVXTextureWriteRoundingMode(3)), {}},
                      {CHANGE(f.device.flags = {1 << 14}), {{4, 0x40}}},
                      {CHANGE(f.device.flags = {1 << 21}), {{4, 0x80}}},
                      {CHANGE(f.options = Option(1 << 21)), {{4, 0x100}}},
                      {CHANGE(d.driverCompilerOptions = option("zvk_disable_licm", true)), {{4, 0x4000}}},
                  });
    // A limit of three registers adds 3 << 10 = 0xC00 to the plain options. The remaining 0x200 is
    // the bit that support for added binary functions sets in the other stages.
    EXPECT_EQ(streamOf(DynamicLibraryKey({}, option("maxNumRegisters", 3).get())),
              (Words{0x108, 0x54F, 0x40000F00, 0, 0, 96}));
}

TEST_F(StageKeys, Fragment) {
    NVXRenderPipelineDescriptor base;
    // Attachment 1 is the one with a format, so it shows as bit 1 in each of the four channel
    // bytes of word 2. Attachment 2 enables blending without a format, and its blend word must
    // stay zero.
    base.colorAttachments[1].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    base.colorAttachments[2].blendingState = NVXBlendingState::Enabled;
    constexpr auto kOn = NVXBlendingState::Enabled;
    // The blend word for states not known in full: the enable bit and bit 27, with no factors or
    // operations. One open factor or operation is enough to get it.
    constexpr uint32_t kUnknownBlend = 1 << 27 | 1;
    // NaN differs from any number, so it counts as a sample coverage that was set. Inversion
    // matters only in OpenGL mode, and a logic operation or alpha test function only once enabled.
    // Write mask bits are stored in reverse: 0b1010 has bits 3 and 1, which keep channel bytes 0
    // and 2, so bytes 1 and 3 flip. The blend word for attachment 1 is word 7. Factors are stored
    // plus one, so 8 and 18 become 9 and 19 at bits 11 and 16. An inherited mapping turns all
    // eight output nibbles into 0xF, since 0x76543210 ^ 0x89ABCDEF is all ones.
    expectChanges(
        base, [](const auto& f, const auto& d) { return f.CreateFragmentProgramKey(d); }, Record::FragmentState,
        {0, 0, 0x02020202, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kPlainOptions, 0x76543210, 0},
        {
            {CHANGE(d.alphaToCoverageEnabled = true), {{0, 1}}},
            {CHANGE(d.alphaToOneEnabled = true), {{0, 2}}},
            {CHANGE(d.sampleMask = 1), {{0, 4}}},
            {CHANGE(d.sampleCoverage = NAN), {{0, 4}}},
            {CHANGE(d.sampleCoverageInvert = true), {}},
            {CHANGE(d.openGLModeEnabled = d.sampleCoverageInvert = true), {{0, 0xC}, {17, 2}}},
            {CHANGE(d.openGLModeEnabled = d.sampleCoverageInvert = true, d.sampleCoverage = 0), {{0, 8}, {17, 2}}},
            {CHANGE(d.logicOperation = NVXLogicOperation::Xor, d.alphaTestFunction = NVXCompareFunction::Equal), {}},
            {CHANGE(d.logicOperationEnabled = true, d.logicOperation = NVXLogicOperation::Xor), {{0, 0x20 | 6 << 6}}},
            {CHANGE(d.logicOperationEnabled = true, d.logicOperation = NVXLogicOperation(16)), {{0, 0x20}}},
            {CHANGE(d.alphaTestEnabled = true, d.alphaTestFunction = NVXCompareFunction::Equal), {{0, 0x6800}}},
            {CHANGE(d.pointSmoothEnabled = true), {{0, 0x50000}}},
            {CHANGE(d.colorAttachments[1].writeMask = NVXColorWriteMask(0b1010)), {{2, 0x02000200}}},
            {CHANGE(d.colorAttachments[1].writeMask = NVXColorWriteMask(16)), {{2, 0x02020202}, {3, 2}}},
            {CHANGE(d.fragmentBuffers[3] = {NVXMutability::Mutable}), {{4, 8}}},
            {CHANGE(d.colorAttachments[1].blendingState = kOn,
                    d.colorAttachments[1].alphaBlendOperation = NVXBlendOperation::Min,
                    d.colorAttachments[1].sourceAlphaBlendFactor = NVXBlendFactor(8),
                    d.colorAttachments[1].destinationAlphaBlendFactor = NVXBlendFactor(18)),
             {{7, 1 | 2 << 1 | 1 << 6 | 9 << 11 | 19 << 16 | 3 << 21 | 1 << 24}}},
            {CHANGE(d.colorAttachments[1].blendingState = kOn,
                    d.colorAttachments[1].sourceRGBBlendFactor = NVXBlendFactor(19)),
             {{7, kUnknownBlend}}},
            {CHANGE(d.colorAttachments[1].blendingState = kOn,
                    d.colorAttachments[1].alphaBlendOperation = NVXBlendOperation(5)),
             {{7, kUnknownBlend}}},
            {CHANGE(d.colorAttachments[1].blendingState = NVXBlendingState::Unspecialized), {{7, kUnknownBlend}}},
            {CHANGE(d.fragmentDepthCompareClampMask = 9), {{14, 9}}},
            {CHANGE(d.supportAddingFragmentBinaryFunctions = true), {{15, 0x200}, {17, 0x40}}},
            {CHANGE(d.colorAttachmentMappingState = NVXColorAttachmentMappingState::Inherited), {{16, 0x89ABCDEF}}},
            // A map fixed in the pipeline is applied to the draw buffers, so the outputs keep their order.
            {CHANGE(d.colorAttachmentMappingState = NVXColorAttachmentMappingState::Remapped), {}},
            {CHANGE(d.needsCustomBorderColorSamplers = true), {{17, 4}}},
            {CHANGE(f.device.flags = {1 << 10}), {{17, 8}}},
            {CHANGE(d.textureWriteRoundingMode = NVXTextureWriteRoundingMode(1)), {{17, 0x10}}},
            {CHANGE(f.options = Option(1 << 21)), {{17, 0x80}}},
            {[&](auto& d, auto&) { d.meshFunction = newFunction("m"); }, {{17, 0x100}}},
        });

    // Picks the words that overrides reach: the write masks, the targets whose mask is open, the
    // blend word of attachment 1 and the last flags.
    const auto overridden = [&](FragmentOverrides overrides) {
        const Words words =
            recordOf(UserProgramKeyFactory().CreateFragmentProgramKey(base, {}, overrides), Record::FragmentState);
        return Words{words[2], words[3], words[7], words[17]};
    };
    // A call hides the write mask as well as the blending, so the mask bits move from word 2 to
    // the open targets in word 3. A partial call leaves the mask known and hides only the
    // blending.
    EXPECT_EQ(overridden({StatelessPipelineMode::Call}), (Words{0, 2, kUnknownBlend, 0x4000}));
    EXPECT_EQ(overridden({StatelessPipelineMode::PartialCall, _LateBoundRenderTargetOverride::On}),
              (Words{0x02020202, 0, kUnknownBlend, 0x18000}));
}

TEST_F(StageKeys, TranslatorStrategiesGiveWayToMultisamplingWithOneWarningEach) {
    // Returns the strategy that ends up in the key, which is stored from bit 20 of the fragment
    // state. A color sample count of 0 stands for one that was not set.
    const auto strategy = [](uint32_t wanted, uint64_t samples, NVXPixelFormat format, uint64_t colorSamples = 0) {
        NVXRenderPipelineDescriptor descriptor;
        descriptor.rasterSampleCount = samples;
        descriptor.colorSampleCount = colorSamples;
        descriptor.colorAttachments[0].pixelFormat = format;
        const FragmentOverrides overrides{.pridStrategy = RenderTargetMode(wanted)};
        return UserProgramKeyFactory().CreateFragmentProgramKey(descriptor, {}, overrides).cs.fragmentState >> 20;
    };
    constexpr auto kColor = NVXPixelFormat::R8Unorm, kNone = NVXPixelFormat::Invalid;
    testing::internal::CaptureStderr();
    // Strategies 2 and 7 give way as soon as there are several raster samples, even with a single
    // color sample: to 1 with a color target and to 0 without. Strategy 6 is kept. The braces
    // evaluate the calls from left to right, which fixes the order of the warnings checked below.
    EXPECT_EQ((Words{strategy(7, 1, kColor), strategy(6, 4, kColor), strategy(7, 4, kColor), strategy(2, 2, kColor),
                     strategy(7, 4, kColor, 1), strategy(2, 4, kNone), strategy(7, 4, kNone)}),
              (Words{7, 6, 1, 1, 1, 0, 0}));
    // Five calls give way but each message appears once. Every call makes its own factory, so what
    // remembers the warning outlives the factories, and an earlier trigger in the same process
    // would use it up.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ZVK: WARNING: MSAA & logical translator PRID strategy requested, switching to conservative acquire\n\n"
              "ZVK: WARNING: MSAA & logical translator PRID strategy requested & no render targets, switching to "
              "default\n\n");
}

TEST_F(StageKeys, Tile) {
    const auto build = [](const auto& f, const auto& d) { return f.CreateTileProgramKey(d); };
    NVXTileRenderPipelineDescriptor base;
    base.rasterSampleCount = 4;
    // Attachment 7 sets the top bit in all four channel bytes, although its format has only one
    // channel. The last change gathers settings that do have bits in other stages but must leave
    // this record alone.
    expectChanges(
        base, build, Record::FragmentState, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kPlainOptions, 0x76543210, 0},
        {
            {CHANGE(d.colorAttachments[7] = {NVXPixelFormat::R8Unorm}), {{2, 0x80808080}}},
            {CHANGE(d.tileBuffers[0] = {NVXMutability::Mutable}), {{4, 1}}},
            {CHANGE(f.device.bufferBounds = {1}), {{15, 0x10}}},
            {CHANGE(d.supportAddingBinaryFunctions = true), {{15, 0x200}, {17, 0x40}}},
            {CHANGE(d.textureWriteRoundingMode = NVXTextureWriteRoundingMode(2)), {{17, 0x20}}},
            {CHANGE(d.driverCompilerOptions = option("maxNumRegisters", 8), d.needsCustomBorderColorSamplers = true,
                    f.options = Option(1 << 21), f.device.flags = {1 << 10}),
             {}},
        });
    // The same base read through another record. The thread limit and the tile size match are not
    // part of the fragment state above.
    expectChanges(base, build, Record::TileState, {0, 0},
                  {{CHANGE(d.maxTotalThreadsPerThreadgroup = 64), {{0, 64}}},
                   {CHANGE(d.threadgroupSizeMatchesTileSize = true), {{1, 1}}}});
    // The last word but one is the draw buffer state: 0x408A00 is 1 << 22, an imageblock of 8 <<
    // 12 and twice the logarithm 2 for four samples, at bits 8 and 10. A color sample count of 1
    // clears the upper one. With a kernel as the tile function both are cleared.
    expectChanges(
        base, build, Record::DrawBufferState, {0, 0, 0, 0, 0, 0, 0, 0, 0x408A00, 0},
        {{CHANGE(d.colorSampleCount = 1), {{8, 0x800}}},
         {[&](auto& d, auto&) { d.colorSampleCount = 1, d.tileFunction = newFunction("k", NVXFunctionType::Kernel); },
          {{8, 0xA00}}}});
}

TEST_F(StageKeys, Vertex) {
    const NVXRenderPipelineDescriptor base;
    // The low byte of the flags, 0xFF in the base, is the clip distance mask, so enabling only
    // 0x0F clears the upper half. The amplification count has four bits from bit 14: 25 is cut to
    // 9, and from the base value 1 that flips 8. Point topology counts only while rasterization is
    // enabled. Device flag 1 << 22 has no bit here.
    expectChanges(
        base, [](const auto& f, const auto& d) { return f.CreateVertexProgramKey(d); }, Record::VertexState,
        {0, 0, 0, kPlainOptions, 0x40FF, 0},
        {
            {CHANGE(d.vertexBuffers[30] = {NVXMutability::Mutable}), {{0, 1 << 30}}},
            {CHANGE(d.vertexDepthCompareClampMask = 5), {{2, 5}}},
            {CHANGE(d.clipDistanceEnableMask = 0x0F), {{4, 0xF0}}},
            {CHANGE(d.tessellationPartitionMode = NVXTessellationPartitionMode(3)), {{4, 0x300}}},
            {CHANGE(d.tessellationFactorStepFunction = NVXTessellationFactorStepFunction(2)), {{4, 0x800}}},
            {CHANGE(d.vertexAmplificationMode = NVXVertexAmplificationMode(1)), {{4, 0x1000}}},
            {CHANGE(d.maxVertexAmplificationCount = 25), {{4, 8 << 14}}},
            {CHANGE(d.needsCustomBorderColorSamplers = true), {{4, 1 << 19}}},
            {CHANGE(d.inputPrimitiveTopology = NVXPrimitiveTopologyClass::Point), {{4, 1 << 20}}},
            {CHANGE(d.inputPrimitiveTopology = NVXPrimitiveTopologyClass::Point, d.rasterizationEnabled = false), {}},
            {CHANGE(d.tessellationFactorFormat = NVXTessellationFactorFormat::Float), {{4, 1 << 22}}},
            {CHANGE(f.device.flags = {1 << 8}), {{4, 1 << 23}}},
            {CHANGE(f.device.flags = {1 << 9}), {{4, 1 << 24}}},
            {CHANGE(f.device.flags = {1 << 22}), {}},
            {CHANGE(d.supportAddingVertexBinaryFunctions = true), {{3, 0x200}, {4, 1 << 25}}},
            {CHANGE(f.options = Option(1 << 21)), {{4, 1 << 26}}},
        });
    // A key for analysis has no options word at all and is marked by bit 21 of the flags.
    EXPECT_EQ(recordOf(UserProgramKeyFactory::CreateVertexAnalysisKey(base), Record::VertexState),
              (Words{0, 0, 0, 0, 0x2040FF, 0}));

    // Four bytes need no padding; five do.
    EXPECT_EQ(streamOf(UserProgramKeyFactory().CreateVertexProgramKey(base, {{"abcd", "efghi"}, true})),
              (Words{0x103, 0x93C, 0, 0, 0, kPlainOptions, 0x440FF, 0, 0, 0xB4B, 0x64636261, 0xF4C, 0x68676665, 0x69, 0,
                     96}));
}

TEST_F(StageKeys, MeshAndObject) {
    const NVXMeshRenderPipelineDescriptor base;
    // The first change makes a buffer mutable in both stages, and each record may show only its
    // own: bit 2 here, bit 3 in the object record. The amplification count is again cut from 25 to
    // 9 and flips 8 next to the 0x20 of the border colors. Bit 8 is set in the base and cleared
    // once there is an object function.
    expectChanges(
        base, [](const auto& f, const auto& d) { return f.CreateMeshProgramKey(d); }, Record::MeshState,
        {0, 0, 0, kPlainOptions, 0x101, 0, 0, 0},
        {
            {CHANGE(d.meshBuffers[2] = d.objectBuffers[3] = {NVXMutability::Mutable}), {{0, 4}}},
            {CHANGE(d.supportAddingMeshBinaryFunctions = true), {{3, 0x200}}},
            {CHANGE(d.maxVertexAmplificationCount = 25, d.needsCustomBorderColorSamplers = true), {{4, 0x28}}},
            {[&](auto& d, auto&) { d.objectFunction = newFunction("o"); }, {{4, 0x100}}},
            {CHANGE(d.maxTotalThreadsPerMeshThreadgroup = 32, d.payloadMemoryLength = 48), {{5, 32}, {6, 48}}},
        });
    // The same amplification count leaves no trace in the object record. Only the border colors
    // show, at 0x40.
    expectChanges(
        base, [](const auto& f, const auto& d) { return f.CreateObjectProgramKey(d, false, true); },
        Record::ObjectState, {0, 0, 0, kPlainOptions, 0xC, 0, 0, 0},
        {
            {CHANGE(d.meshBuffers[2] = d.objectBuffers[3] = {NVXMutability::Mutable}), {{0, 8}}},
            {CHANGE(d.supportAddingObjectBinaryFunctions = true), {{3, 0x200}}},
            {CHANGE(d.maxVertexAmplificationCount = 25, d.needsCustomBorderColorSamplers = true), {{4, 0x40}}},
            {CHANGE(d.maxTotalThreadsPerObjectThreadgroup = 32, d.payloadMemoryLength = 48), {{5, 32}, {6, 48}}},
        });

    // A mesh key can also be made from a render descriptor. The memory length set here must not
    // appear as the payload size in word 6.
    NVXRenderPipelineDescriptor render;
    render.pipelineMemoryLength = 48;
    const UserProgramKeyFactory factory{.device = {.bufferBounds = {1}}, .options = Option(0x1040000)};
    // Analysis keeps the two options, as 8 | 1, but neither the plain options nor the buffer
    // bound, which would add 0x10. Bit 7 of the flags marks the key as one for analysis.
    EXPECT_EQ(recordOf(factory.CreateMeshAnalysisKey(render), Record::MeshState), (Words{0, 0, 0, 9, 0x81, 0, 0, 0}));
    EXPECT_EQ(recordOf(factory.CreateMeshProgramKey(render, {{}, true}), Record::MeshState)[4], 0x111u);
}

TEST_F(StageKeys, WhatTheCompilerDoesNotSeeInTheKeyDataStillTellsKeysApart) {
    NVXRenderPipelineDescriptor render;
    // The factory gets a bare pointer to this data, so the reference has to be held here for as
    // long as the factory is in use.
    const auto data = makeRef<NVXData>("abc", 3);
    const UserProgramKeyFactory plain{}, withData{.frameworkData = data.get()};
    const UserProgramKeyFactory dumping{.options = Option::PostVertexDump},
        patching{.options = Option::ResourcePatching};
    const auto vertex = plain.CreateVertexProgramKey(render);
    EXPECT_FALSE(vertex == withData.CreateVertexProgramKey(render));
    // The compiler is asked with the options too, so instrumented code is never shared with plain code.
    EXPECT_FALSE(vertex == dumping.CreateVertexProgramKey(render));
    EXPECT_FALSE(vertex == patching.CreateVertexProgramKey(render));
    EXPECT_FALSE(vertex == plain.CreateVertexProgramKey(render, {}, true));
    // Even an empty name next to a nonempty one makes a different key.
    EXPECT_FALSE(vertex == plain.CreateVertexProgramKey(render, {{"", "t"}}));

    const auto fragment = plain.CreateFragmentProgramKey(render);
    EXPECT_FALSE(fragment == patching.CreateFragmentProgramKey(render));
    EXPECT_FALSE(fragment == plain.CreateFragmentProgramKey(render, {"s"}));
    // Dumping vertices and the framework's data do not concern a fragment function, so its
    // variants stay shared.
    EXPECT_TRUE(fragment == dumping.CreateFragmentProgramKey(render));
    EXPECT_TRUE(fragment == withData.CreateFragmentProgramKey(render));
    const NVXMeshRenderPipelineDescriptor mesh;
    EXPECT_FALSE(plain.CreateMeshProgramKey(mesh) == dumping.CreateMeshProgramKey(mesh));
    EXPECT_FALSE(plain.CreateObjectProgramKey(mesh, false, false) ==
                 patching.CreateObjectProgramKey(mesh, false, false));
    render.supportIndirectCommandBuffers = true;
    EXPECT_FALSE(fragment == plain.CreateFragmentProgramKey(render));
    // In OpenGL mode the framework data does count for fragments. Both sides are built from the
    // changed descriptor, so the data is the only difference between them.
    render.openGLModeEnabled = true;
    EXPECT_FALSE(plain.CreateFragmentProgramKey(render) == withData.CreateFragmentProgramKey(render));
}

TEST_F(StageKeys, KeepOnlyThePipelineOptionsThatChangeTheCode) {
    // With every bit set, what remains in a key is exactly the set of options that the stage
    // keeps.
    const UserProgramKeyFactory everything{.options = Option(~uint64_t{0})};
    // Vertex, mesh and object keys keep one bit more than the others, bit 19. The upper 32 bits
    // are dropped in all stages.
    constexpr uint64_t kStageOptions = 0xC0040000, kGeometryOptions = 0xC00C0000;
    const NVXRenderPipelineDescriptor render;
    const NVXMeshRenderPipelineDescriptor mesh;
    EXPECT_EQ(rawValue(everything.CreateComputeProgramKey({}).non_reflection_pipeline_options), kStageOptions);
    EXPECT_EQ(rawValue(everything.CreateTileProgramKey({}).non_reflection_pipeline_options), kStageOptions);
    EXPECT_EQ(rawValue(everything.CreateFragmentProgramKey(render).non_reflection_pipeline_options), kStageOptions);
    EXPECT_EQ(rawValue(everything.CreateVertexProgramKey(render).non_reflection_pipeline_options), kGeometryOptions);
    EXPECT_EQ(rawValue(everything.CreateMeshProgramKey(mesh).non_reflection_pipeline_options), kGeometryOptions);
    EXPECT_EQ(rawValue(everything.CreateObjectProgramKey(mesh, false, false).non_reflection_pipeline_options),
              kGeometryOptions);
}

// Only the enabled targets shape the code, so the words of the others and the spare word never keep a variant from
// being shared.
template <class Key>
void expectOnlyEnabledTargetsCount(const Key& base) {
    // The first word of the stream differs between kinds of keys, so it tells which of the two
    // calls failed.
    SCOPED_TRACE(streamOf(base).front());
    // The cases below assume that target 1 is enabled and no other.
    ASSERT_EQ(base.ds.enabledBits(), 0b10u);
    // Flipping the same bit in the word of target 0 and of target 1 shows that only being enabled
    // makes the difference. The last case changes the size in the summary word and leaves the
    // enabled targets as they are.
    const struct {
        void (*change)(_ZVCDrawBufferState&);
        bool isSame;
    } cases[] = {
        {[](auto& ds) { ds._unused = 7; }, true},      {[](auto& ds) { ds.encoded[0] ^= 0x100; }, true},
        {[](auto& ds) { ds.encoded[7] = 5; }, true},   {[](auto& ds) { ds.encoded[1] ^= 0x100; }, false},
        {[](auto& ds) { ds.state ^= 0x1000; }, false},
    };
    for (size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(index);
        Key other = base;
        cases[index].change(other.ds);
        // Compared in both directions, as the operator might look at the enabled targets of one
        // side only.
        EXPECT_EQ(base == other, cases[index].isSame);
        EXPECT_EQ(other == base, cases[index].isSame);
    }
}

TEST_F(StageKeys, OnlyTheEnabledTargetsOfTheDrawBuffersTellKeysApart) {
    NVXRenderPipelineDescriptor render;
    render.colorAttachments[1].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    expectOnlyEnabledTargetsCount(UserProgramKeyFactory().CreateFragmentProgramKey(render));
    NVXTileRenderPipelineDescriptor tile;
    tile.colorAttachments[1].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    expectOnlyEnabledTargetsCount(UserProgramKeyFactory().CreateTileProgramKey(tile));
}

// Linked code makes a key unequal to everything, itself included, so a lookup by equality never
// finds such a key again.
TEST_F(StageKeys, AKeyWithLinkedCodeMatchesNothingOnEitherSide) {
    const Ref<NVXFunction> first = newFunction("a"), second = newFunction("b");
    NVXComputePipelineDescriptor descriptor;
    const auto plain = UserProgramKeyFactory().CreateComputeProgramKey(descriptor);
    // The first function appears three times: twice among the public ones and once as a private
    // one.
    descriptor.linkedFunctions = {.functions = {first, second, first}, .privateFunctions = {first}};
    const auto linked = UserProgramKeyFactory().CreateComputeProgramKey(descriptor);
    EXPECT_FALSE(linked == plain || plain == linked || linked == linked);

    // Every element is 1, not every bit.
    NVXUINT256_t ones;
    ones.fill(1);
    // Each function is listed once, and its hash is followed by a marker: zeros for a public
    // function, ones for a private one. Being private decides for the function that is listed as
    // both.
    EXPECT_EQ(linked.linkedCode.visible_functions_hash,
              (std::vector<NVXUINT256_t>{second->bitCodeHash(), {}, first->bitCodeHash(), ones}));
}

TEST_F(StageKeys, OlderTargetsGetOlderFormats) {
    // Only the encoded words are set. Formats are converted although no target was marked as
    // enabled.
    FragmentProgramKey key;
    key.ds.encoded = {0x100 | 22, 3};
    // These targets need no change, and the call must then leave the words as they are.
    EXPECT_TRUE(key.legalizeStateForTargetOS({0, 0}) && key.legalizeStateForTargetOS({0x0E00, 0xFFFF}));
    EXPECT_EQ(key.ds.encoded[0], 0x100u | 22);
    // The call rewrites the key in place. Type 22 becomes 15 while bit 8 above the type is kept,
    // and the word with type 3 is not touched.
    EXPECT_TRUE(key.legalizeStateForTargetOS({0x10D00, 0xFFFF}));
    EXPECT_EQ(key.ds.encoded, (std::array<uint32_t, 8>{0x100 | 15, 3}));
    // Type 23 is what an open format is encoded as. It cannot be expressed for this target, so the
    // call reports failure, even though it sits in the last slot.
    key.ds.encoded[7] = 23;
    EXPECT_FALSE(key.legalizeStateForTargetOS({0x0D00, 0xFFFF}));
}

}  // namespace
